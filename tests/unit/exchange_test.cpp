// One timed probe exchange against the scripted network.
#include <gtest/gtest.h>

#include <optional>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
#include "support/packets.h"
#include "support/scripted_net.h"
#include "transport/exchange.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"

namespace tervalin::testing {
namespace {

TEST(DeltaT, MillisecondsAcrossSecondBoundaries) {
    struct row {
        timeval t1, t2;
        double ms;
    };
    for (const row& r : std::vector<row>{{{10, 999000}, {11, 2000}, 3.0},
                                         {{10, 0}, {10, 1}, 0.001},
                                         {{10, 500}, {10, 500}, 0.0},
                                         {{12, 0}, {10, 999999}, -1000.001},
                                         {{1700000000, 250000}, {1700000005, 0}, 4750.0}}) {
        EXPECT_NEAR(deltaT(&r.t1, &r.t2), r.ms, 1e-9);
    }
}

TEST(Gettime, ReadsTheClockBehindTheSeam) {
    scripted_net net;
    scripted_scope scope(net);
    net.clock_ms = 5000.25;
    timeval tv{};
    gettime(&tv);
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 250);
}

const net_addr local = addr("198.18.0.1");
const net_addr router = addr("198.18.1.1");
const net_addr dest = addr("198.18.2.2");

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        ASSERT_TRUE(prepare_outpacket(0));
        set_ident(4321);
        use_sockets(3, 4);
        settings.waittime = 5;
    }
    // What arrives for each datagram sent.
    void answer_with(std::function<std::vector<arrival>(const sent_datagram&)> f) { net.on_send = f; }
    // One measurement probe of `size` bytes with fragment word frag to target;
    // its reply is left in r, its sample in pp, its sender in from and its
    // error in fatal, what it wrote to standard error in err.
    reply_outcome probe_once(int ttl = 3) {
        ::testing::internal::CaptureStderr();
        r = exchange_probe({.to = target.addr, .ttl = ttl, .size = size, .frag = frag}, target.sends);
        err = ::testing::internal::GetCapturedStderr();
        pp = r.sample;
        from = r.from;
        fatal = r.error;
        return r.outcome;
    }
    static arrival reply(double after, std::uint8_t type, std::uint8_t code, const net_addr& from,
                         const sent_datagram& d, std::uint16_t mtu = 0) {
        arrival a;
        a.after_ms = after;
        a.data = icmp_error(type, code, from, local, d.data, mtu);
        a.from = from;
        return a;
    }
    scripted_net net;
    scripted_scope scope{net};
    probe_target target{dest, {"dst.example", 0}};
    int size = 100;
    int frag = 0;
    probe_reply r;
    probe pp{0, 0};
    net_addr from;
    run_error fatal;
    std::string err;
};

using ro = reply_outcome;

// No sample was taken: the reply's is all zero.
bool no_sample(const probe& p) { return p.size == 0 && p.time == 0 && p.sent == 0; }

TEST_F(Exchange, RouterAndDestinationAnswersAcrossAPath) {
    scripted_path path;
    path.local = local;
    path.links = {{router, 8000, 1.0, 1500, false}, {dest, 800, 2.0, 1500, false}};
    attach_path(net, path);
    EXPECT_EQ(probe_once(1), ro::router);
    EXPECT_EQ(pp.size, 128 + 100);
    EXPECT_EQ(pp.sent, 100);
    EXPECT_NEAR(pp.time, path_rtt_ms(path, 1, 100, 128), 1e-3);
    EXPECT_EQ(from, router);
    EXPECT_EQ(r.local, local);
    EXPECT_EQ(probe_once(2), ro::destination);
    EXPECT_NEAR(pp.time, path_rtt_ms(path, 2, 100, 128), 1e-3);
    EXPECT_EQ(from, dest);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fatal.raised());
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(transport.next_seq, 2);
    EXPECT_EQ(net.sent[0].dport, 33435);
    EXPECT_EQ(net.sent[1].dport, 33436);
    EXPECT_EQ(net.sent[0].ttl, 1);
    EXPECT_EQ(net.sent[1].ttl, 2);
}

TEST_F(Exchange, PayloadIsFreshRandomWordsEachProbe) {
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(1, 11, 0, router, d)}; });
    probe_once();
    probe_once();
    ASSERT_EQ(net.sent.size(), 2u);
    srandom(1);
    for (const sent_datagram& d : net.sent) {
        for (int i = 32; i < 100; i += 4) {
            std::uint32_t w;
            std::memcpy(&w, d.data.data() + i, 4);
            EXPECT_EQ(w, static_cast<std::uint32_t>(random()));
        }
    }
}

TEST_F(Exchange, SampleSizeIsReplyPlusProbe) {
    answer_with([](const sent_datagram& d) {
        arrival a = reply(2.5, 11, 0, router, d);
        a.data = icmp_error(11, 0, router, local, d.data, 0, 56);
        return std::vector<arrival>{a};
    });
    EXPECT_EQ(probe_once(), ro::router);
    EXPECT_EQ(pp.size, 156);
    EXPECT_EQ(pp.sent, 100);  // size - sent is what came back
    EXPECT_DOUBLE_EQ(pp.time, 2.5);
    EXPECT_DOUBLE_EQ(deltaT(&r.departed, &r.arrived), 2.5);
    // At another size the bytes sent follow the datagram.
    size = 1000;
    EXPECT_EQ(probe_once(), ro::router);
    EXPECT_EQ(pp.size, 1056);
    EXPECT_EQ(pp.sent, 1000);
}

TEST_F(Exchange, ForeignPacketsBeforeTheAnswerAreSkipped) {
    settings.verbose = 2;
    answer_with([](const sent_datagram& d) {
        bytes other_port = d.data;
        put16(other_port, 22, static_cast<std::uint16_t>(get16(other_port, 22) - 1));
        arrival echo;
        echo.after_ms = 1;
        echo.data = icmp_echo_reply(router, local);
        echo.from = router;
        arrival earlier = reply(2, 11, 0, router, d);
        earlier.data = icmp_error(11, 0, router, local, other_port);
        return std::vector<arrival>{echo, earlier, reply(7.25, 3, 3, dest, d)};
    });
    EXPECT_EQ(probe_once(), ro::destination);
    EXPECT_DOUBLE_EQ(pp.time, 7.25);
    EXPECT_EQ(err, "icmp from 198.18.1.1 (108 bytes) ignored: wrong dport\n");
    EXPECT_EQ(net.waits_ms.size(), 3u);
}

TEST_F(Exchange, KernelReceiveTimeOrClockAfterTheRead) {
    net.stamp_lag_ms = 0.05;  // the reader sees each packet 50 us after it arrived
    bool stamped = true;
    answer_with([&stamped](const sent_datagram& d) {
        arrival a = reply(4, 11, 0, router, d);
        a.stamped = stamped;
        return std::vector<arrival>{a};
    });
    EXPECT_EQ(probe_once(), ro::router);
#ifdef TERVALIN_USER_CLOCK
    EXPECT_NEAR(pp.time, 4.05, 1e-9);
#else
    EXPECT_NEAR(pp.time, 4.0, 1e-9);
#endif
    stamped = false;
    EXPECT_EQ(probe_once(), ro::router);
    EXPECT_NEAR(pp.time, 4.05, 1e-9);
}

TEST_F(Exchange, DepartureIsTheKernelTransmitStampWhenThereIsOne) {
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(4, 11, 0, router, d)}; });
    struct row {
        std::optional<double> lag_ms;
        double time_ms;
    };
    for (const row& c : {row{std::nullopt, 4.0},  // no stamp: the clock read before the send
                         row{0.02, 3.98},         // left 20 us after the clock was read
                         row{-0.5, 4.0}}) {       // before the send's clock (set back): not taken
        net.tx_stamp_lag_ms = c.lag_ms;
        EXPECT_EQ(probe_once(), ro::router);
        EXPECT_NEAR(pp.time, c.time_ms, 1e-9) << c.lag_ms.value_or(-99);
    }
}

// Stamps are matched to datagrams by the kernel's number, not by the order
// they arrive in. One probe after another, each with what befalls the stamps
// as it is sent; every answer comes 4 ms after the send, so a probe timed by
// its own stamp (20 us after the clock was read) takes 3.98 ms.
TEST_F(Exchange, TransmitStampIsFoundByTheDatagramsNumber) {
    enum class befalls { nothing, held_back, late_one_behind, refused_using_a_number, two_late_ahead };
    struct row {
        const char* name;
        befalls what;
        reply_outcome result;
        double time_ms;
    };
    const row rows[] = {
        {"in order", befalls::nothing, ro::router, 3.98},
        {"own stamp held back", befalls::held_back, ro::router, 4.0},
        {"the held one arrives behind this one's", befalls::late_one_behind, ro::router, 3.98},
        {"refused after using a number up", befalls::refused_using_a_number, ro::send_failed, 0},
        {"after the gap", befalls::nothing, ro::router, 3.98},
        {"own stamp held back again", befalls::held_back, ro::router, 4.0},
        {"the held one and an older arrive ahead", befalls::two_late_ahead, ro::router, 3.98},
        {"in order again", befalls::nothing, ro::router, 3.98},
    };
    net.tx_stamp_lag_ms = 0.02;
    std::vector<scripted_net::tx_stamp> held;
    befalls what = befalls::nothing;
    net.send_result = [this, &what](const sent_datagram& d) -> ssize_t {
        if (what != befalls::refused_using_a_number)
            return d.len;
        net.tx_ids++;  // as a datagram a firewall refused after it was numbered
        errno = EPERM;
        return -1;
    };
    answer_with([this, &what, &held](const sent_datagram& d) {
        auto& q = net.tx_queue;
        switch (what) {
        case befalls::held_back:
            held.push_back(q.back());
            q.pop_back();
            break;
        case befalls::late_one_behind:
            q.push_back(held.back());
            break;
        case befalls::two_late_ahead:
            q.push_front(held.back());
            q.push_front(held.front());
            break;
        default:
            break;
        }
        return std::vector<arrival>{reply(4, 11, 0, router, d)};
    });
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        what = r.what;
        EXPECT_EQ(probe_once(), r.result);
        EXPECT_NEAR(pp.time, r.time_ms, 1e-9);
    }
}

TEST_F(Exchange, NoAnswerWithinTheWait) {
    EXPECT_EQ(probe_once(), ro::lost);
    EXPECT_TRUE(no_sample(pp));
    EXPECT_FALSE(is_set(from));
    EXPECT_EQ(r.local, std::nullopt);  // nothing was read
    EXPECT_FALSE(fatal.raised());
    EXPECT_EQ(err, "");
    ASSERT_EQ(net.waits_ms.size(), 1u);
    EXPECT_DOUBLE_EQ(net.waits_ms[0], 5000.0);
    EXPECT_EQ(transport.next_seq, 1);
    // An answer later than the wait is not read.
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(5001, 11, 0, router, d)}; });
    EXPECT_EQ(probe_once(), ro::lost);
}

TEST_F(Exchange, ForeignStreamCannotStretchTheExchangePastTheWait) {
    // An unrelated ICMP error every 900 ms for a minute, and this probe's answer
    // after 6 s: the exchange gives up 5 s after the send.
    double t0 = net.clock_ms;
    bytes foreign = icmp_error(3, 3, router, local, probe_datagram(local, dest, 60, 64, 0x1111, 53));
    for (int i = 1; i < 67; i++)
        net.inject(t0 + 900.0 * i, foreign, router);
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(6000, 11, 0, router, d)}; });
    EXPECT_EQ(probe_once(), ro::lost);
    EXPECT_LE(net.clock_ms - t0, 5000.0 + 1e-6);
    EXPECT_TRUE(no_sample(pp));
    EXPECT_EQ(r.local, local);  // the stream was read, though none of it answered
    EXPECT_GE(net.waits_ms.size(), 5u);
    EXPECT_LE(net.waits_ms.back(), 900.0 + 1e-6);

    // Within the bound, the answer behind the stream is taken.
    net.inbox.clear();
    net.waits_ms.clear();
    t0 = net.clock_ms;
    for (int i = 1; i < 67; i++)
        net.inject(t0 + 900.0 * i, foreign, router);
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(4950, 11, 0, router, d)}; });
    EXPECT_EQ(probe_once(), ro::router);
    EXPECT_DOUBLE_EQ(pp.time, 4950.0);
    EXPECT_EQ(net.waits_ms.size(), 6u);
}

TEST_F(Exchange, PacketQueuedBeforeTheSendIsNotItsAnswer) {
#ifdef TERVALIN_USER_CLOCK
    GTEST_SKIP() << "without the kernel's receive time a queued packet looks fresh";
#endif
    // A late answer to the probe 64 sequence numbers earlier carries the same
    // ports; it was received before this probe left, so it is passed over.
    sent_datagram fake;
    fake.data = probe_datagram(local, dest, 100, 3, transport.ident, 33435);
    net.inject(net.clock_ms - 20, icmp_error(11, 0, router, local, fake.data), router);
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(3, 3, 3, dest, d)}; });
    EXPECT_EQ(probe_once(), ro::destination);
    EXPECT_DOUBLE_EQ(pp.time, 3.0);
    EXPECT_EQ(from, dest);
}

// In one flow the answer to the probe before, come late, carries this
// probe's ports; its identification tells it apart, and it is passed over
// whether this probe's own answer follows or never comes.
TEST_F(Exchange, OneFlowPassesOverALateAnswerToTheProbeBefore) {
    set_one_flow(true);
    settings.verbose = 2;
    for (bool own_answer : {true, false}) {
        SCOPED_TRACE(own_answer ? "own answer behind it" : "no answer of its own");
        net.sent.clear();
        net.inbox.clear();
        // The first probe's answer comes 1.5 ms after the second probe left.
        answer_with([this, own_answer](const sent_datagram& d) {
            std::vector<arrival> a;
            if (net.sent.size() == 2) {
                a.push_back(reply(1.5, 11, 0, router, net.sent[0]));
                if (own_answer)
                    a.push_back(reply(6.5, 11, 0, router, d));
            }
            return a;
        });
        EXPECT_EQ(probe_once(), ro::lost);
        double t0 = net.clock_ms;
        EXPECT_EQ(probe_once(), own_answer ? ro::router : ro::lost);
        ASSERT_EQ(net.sent.size(), 2u);
        EXPECT_EQ(net.sent[0].dport, net.sent[1].dport);
        EXPECT_EQ(net.sent[0].sport, net.sent[1].sport);
        EXPECT_NE(net.sent[0].ip_id, net.sent[1].ip_id);
        EXPECT_EQ(err, "icmp from 198.18.1.1 (108 bytes) ignored: wrong id\n");
        if (own_answer) {
            EXPECT_DOUBLE_EQ(pp.time, 6.5);
        } else {
            EXPECT_TRUE(no_sample(pp));
            EXPECT_FALSE(is_set(from));
            EXPECT_DOUBLE_EQ(net.clock_ms - t0, 5000.0);  // waited the whole wait
        }
    }
}

// A failed or short send is a lost probe without a wait; each kind of
// failure is reported once in a run, however often it repeats.
TEST_F(Exchange, ShortAndFailedSendsAreReportedOnceEach) {
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(1, 11, 0, router, d)}; });
    int fail_with = 0;  // errno of the next sends; 0: short by a byte
    net.send_result = [&fail_with](const sent_datagram& d) -> ssize_t {
        if (fail_with == 0)
            return d.len - 1;
        errno = fail_with;
        return -1;
    };
    struct row {
        int fail_with;
        std::string err;  // what this send reports
    };
    const std::string nobufs = std::string("tervalin: cannot send probes to dst.example: ") +
                               std::strerror(ENOBUFS) + "\n";
    const std::string perm = std::string("tervalin: cannot send probes to dst.example: ") +
                             std::strerror(EPERM) + "\n";
    for (const row& c : std::vector<row>{{0, "tervalin: wrote dst.example 100 chars, ret=99\n"},
                                         {0, ""},
                                         {ENOBUFS, nobufs},
                                         {ENOBUFS, ""},
                                         {EPERM, perm},
                                         {ENOBUFS, ""},
                                         {0, ""}}) {
        fail_with = c.fail_with;
        EXPECT_EQ(probe_once(), ro::send_failed) << c.fail_with;
        EXPECT_EQ(err, c.err) << c.fail_with;
        EXPECT_EQ(r.send_errno, c.fail_with);
        EXPECT_FALSE(r.size_refused);
        EXPECT_TRUE(no_sample(pp));
        EXPECT_FALSE(is_set(from));
        EXPECT_FALSE(fatal.raised());
    }
    EXPECT_TRUE(net.waits_ms.empty());
    EXPECT_EQ(transport.next_seq, 7);  // counted whether or not the send worked
}

// Sends that keep failing end the run: the tenth failure in a row, not ten
// failures spread among sends that worked.
TEST_F(Exchange, SendsThatKeepFailingEndTheRun) {
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(1, 11, 0, router, d)}; });
    bool failing = true;
    net.send_result = [&failing](const sent_datagram& d) -> ssize_t {
        if (!failing)
            return d.len;
        errno = ENETUNREACH;
        return -1;
    };
    for (int i = 0; i < max_failed_sends - 1; i++)
        EXPECT_EQ(probe_once(), ro::send_failed);
    EXPECT_FALSE(fatal.raised());
    failing = false;
    EXPECT_EQ(probe_once(), ro::router);
    failing = true;
    for (int i = 0; i < max_failed_sends - 1; i++) {
        EXPECT_EQ(probe_once(), ro::send_failed);
        EXPECT_FALSE(fatal.raised()) << i;
    }
    EXPECT_EQ(probe_once(), ro::send_failed);
    EXPECT_EQ(fatal.status, 1);
    EXPECT_EQ(fatal.message, "tervalin: 10 sends in a row failed; stopping\n");
    EXPECT_EQ(err, "");  // the cause was reported at its first failure
}

// Each destination's tally counts its own sends and names it: failures to
// one (no route to it) do not count against another whose sends go out
// between them, nor does that one's success clear them.
TEST_F(Exchange, EachDestinationCountsItsOwnFailedSends) {
    const net_addr nowhere = addr("198.18.7.7");
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(1, 11, 0, router, d)}; });
    net.send_result = [nowhere](const sent_datagram& d) -> ssize_t {
        if (d.dst != nowhere)
            return d.len;
        errno = ENETUNREACH;
        return -1;
    };
    probe_target dead{nowhere, {"nowhere.example", 0}};
    for (int i = 0; i < max_failed_sends; i++) {
        ::testing::internal::CaptureStderr();
        probe_reply f = exchange_probe({.to = nowhere, .ttl = 3, .size = 100}, dead.sends);
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, i == 0 ? "tervalin: cannot send probes to nowhere.example: " +
                                     std::string(std::strerror(ENETUNREACH)) + "\n"
                               : "")
            << i;
        EXPECT_EQ(f.error.raised(), i == max_failed_sends - 1) << i;
        EXPECT_EQ(probe_once(), ro::router) << i;
    }
    EXPECT_EQ(dead.sends.failed, max_failed_sends);
    EXPECT_EQ(target.sends.failed, 0);
}

// A probe larger than the outgoing interface allows can never be sent: the
// run ends at once, naming the size.
TEST_F(Exchange, AProbeTooBigForTheInterfaceEndsTheRun) {
    net.send_result = [](const sent_datagram& d) -> ssize_t {
        if (d.len <= 1500)
            return d.len;
        errno = EMSGSIZE;
        return -1;
    };
    size = 1504;
    EXPECT_EQ(probe_once(), ro::send_failed);
    EXPECT_TRUE(r.size_refused);
    EXPECT_EQ(r.send_errno, EMSGSIZE);
    EXPECT_EQ(target.sends.failed, 0);  // no failure of the path: counted nowhere
    EXPECT_EQ(fatal.status, 1);
    EXPECT_EQ(fatal.message,
              "tervalin: a 1504-byte probe does not fit the outgoing interface; use a smaller -m\n");
    EXPECT_EQ(err, "");

    // So is a size the buffer cannot hold, refused before anything is sent.
    net.send_result = nullptr;
    size = 40000;
    EXPECT_EQ(probe_once(), ro::send_failed);
    EXPECT_EQ(fatal.message,
              "tervalin: a 40000-byte probe does not fit the outgoing interface; use a smaller -m\n");
    EXPECT_EQ(net.sent.size(), 1u);
}

TEST_F(Exchange, FailedReadIsReportedAndTheWaitGoesOn) {
    answer_with([](const sent_datagram& d) {
        arrival bad;
        bad.after_ms = 1;
        bad.from = router;
        bad.read_fails = true;
        return std::vector<arrival>{bad, reply(2, 11, 0, router, d)};
    });
    // A failed read names no sender: not the one of an earlier answer either.
    EXPECT_EQ(probe_once(), ro::router);
    EXPECT_EQ(probe_once(), ro::router);
    EXPECT_EQ(err, "packet too short (-1 bytes) src 0.0.0.0\n");
    EXPECT_DOUBLE_EQ(pp.time, 2.0);
    EXPECT_EQ(from, router);
}

// Port and protocol unreachable come from the destination: from another
// address they are not answers (AnswersGiveTheirOutcomesAndCodes).
TEST_F(Exchange, EveryAnswerCodeWithItsOutcomeAndMark) {
    struct row {
        std::uint8_t type, code;
        reply_outcome outcome;
        const char* mark;
    };
    const net_addr far = addr("10.1.2.3");
    target.addr = far;
    for (const row& c : std::vector<row>{{11, 0, ro::router, ""},
                                         {3, 2, ro::destination, ""},
                                         {3, 3, ro::destination, ""},
                                         {3, 0, ro::unreachable, " !N (10.1.2.3)"},
                                         {3, 1, ro::unreachable, " !H (10.1.2.3)"},
                                         {3, 4, ro::too_big, " !F (10.1.2.3)"},
                                         {3, 5, ro::unreachable, " !S (10.1.2.3)"},
                                         {3, 6, ro::unreachable, " !?6 (10.1.2.3)"},
                                         {3, 13, ro::unreachable, " !?13 (10.1.2.3)"},
                                         {3, 255, ro::unreachable, " !?255 (10.1.2.3)"}}) {
        answer_with([&c, far](const sent_datagram& d) {
            return std::vector<arrival>{reply(9, c.type, c.code, far, d, c.code == 4 ? 96 : 0)};
        });
        EXPECT_EQ(probe_once(), c.outcome) << int(c.type) << "/" << int(c.code);
        EXPECT_EQ(err, c.mark);
        EXPECT_EQ(r.marked, *c.mark != '\0');
        EXPECT_EQ(r.icmp_code, c.type == 3 ? c.code : 0);
        EXPECT_EQ(pp.size, 228);  // the sample is written for every answer
        EXPECT_EQ(pp.sent, 100);
        EXPECT_DOUBLE_EQ(pp.time, 9.0);
        EXPECT_EQ(from, far);
        EXPECT_FALSE(fatal.raised());
    }
}

TEST_F(Exchange, TheFragmentWordReachesTheDatagram) {
    answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(1, 11, 0, router, d)}; });
    probe_once();
    frag = dont_fragment;
    probe_once();
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(net.sent[0].frag, 0);
    EXPECT_EQ(net.sent[1].frag, 0x4000);
}

// An answer quoting a fragment of the probe (more fragments to come) shows
// that the probes are being fragmented on the way: the run cannot go on. The
// probe says so through its outcome and the error, whose message the driver
// prints before it exits with the status.
TEST_F(Exchange, AnswerQuotingAFragmentEndsTheRun) {
    struct row {
        std::uint8_t type, code;
        net_addr who;
        std::uint16_t quoted_len;
        const char* message;
    };
    for (const row& c : std::vector<row>{
             {11, 0, router, 1004,
              "- packets being fragmented to 1004 bytes upstream of 198.18.1.1\n"
              "- restart tervalin with `-m 1004' flag\n"},
             {3, 3, dest, 572,
              "- packets being fragmented to 572 bytes upstream of 198.18.2.2\n"
              "- restart tervalin with `-m 572' flag\n"}}) {
        SCOPED_TRACE(c.message);
        net.inbox.clear();
        answer_with([&c](const sent_datagram& d) {
            bytes fragment = d.data;
            put16(fragment, 2, c.quoted_len);
            put16(fragment, 6, 0x2000);
            arrival a = reply(1, c.type, c.code, c.who, d);
            a.data = icmp_error(c.type, c.code, c.who, local, fragment);
            return std::vector<arrival>{a};
        });
        size = 1400;
        EXPECT_EQ(probe_once(), ro::fragmented);
        EXPECT_EQ(fatal.status, 1);
        EXPECT_TRUE(fatal.raised());
        EXPECT_EQ(fatal.message, c.message);
        EXPECT_EQ(err, "");  // nothing printed below the driver
        EXPECT_EQ(from, c.who);
        EXPECT_EQ(r.quoted_len, c.quoted_len);
        EXPECT_TRUE(no_sample(pp));
    }

    // The don't-fragment bit alone in the quote is no fragment.
    answer_with([](const sent_datagram& d) {
        bytes df = d.data;
        put16(df, 6, 0x4000);
        arrival a = reply(1, 11, 0, router, d);
        a.data = icmp_error(11, 0, router, local, df);
        return std::vector<arrival>{a};
    });
    EXPECT_EQ(probe_once(), ro::router);
    EXPECT_FALSE(fatal.raised());
}

// The measurement probe and the MTU probe wait the same way: one bound of
// waittime seconds from the send, which a stream of packets that are no
// answer (an unrelated error every 900 ms) cannot stretch, and within which
// an answer behind the stream is still taken.
TEST_F(Exchange, MeasurementAndMtuProbesShareTheBoundedWait) {
    const bytes foreign = icmp_error(3, 3, router, local, probe_datagram(local, dest, 60, 64, 0x1111, 53));
    // Stream from the send on: 900, 1800, ... 4500 ms, then the bound.
    const std::vector<double> waits = {5000, 4100, 3200, 2300, 1400, 500};
    for (probe_purpose purpose : {probe_purpose::sample, probe_purpose::size_test}) {
        SCOPED_TRACE(purpose == probe_purpose::sample ? "measurement probe" : "MTU probe");
        for (bool answered : {false, true}) {
            net.inbox.clear();
            net.waits_ms.clear();
            double t0 = net.clock_ms;
            for (int i = 1; i < 67; i++)
                net.inject(t0 + 900.0 * i, foreign, router);
            if (answered)
                answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(4950, 3, 3, dest, d)}; });
            else
                answer_with([](const sent_datagram& d) { return std::vector<arrival>{reply(6000, 3, 3, dest, d)}; });
            ::testing::internal::CaptureStderr();
            probe_reply got = exchange_probe({.to = dest, .ttl = 3, .size = 100, .purpose = purpose}, target.sends);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(got.outcome, answered ? ro::destination : ro::lost) << "answered " << answered;
            EXPECT_EQ(net.waits_ms, waits) << "answered " << answered;
            EXPECT_DOUBLE_EQ(net.clock_ms - t0, answered ? 4950.0 : 5000.0);
        }
    }
}

// A size test acts on destination unreachable answers alone: time exceeded
// and the unreachable codes above 5 are passed over while its wait lasts,
// and an answer quoting a fragment of the don't-fragment probe, which no
// router makes, is ignored. Its payload is left as it is, and nothing is
// marked.
TEST_F(Exchange, SizeTestsWaitForTheAnswersTheSearchActsOn) {
    settings.verbose = 0;
    struct row {
        const char* what;
        std::uint8_t type, code;
        bool quotes_fragment;
        reply_outcome outcome;
    };
    for (const row& c : std::vector<row>{{"port unreachable", 3, 3, false, ro::destination},
                                         {"fragmentation needed", 3, 4, false, ro::too_big},
                                         {"host unreachable", 3, 1, false, ro::unreachable},
                                         {"source route failed", 3, 5, false, ro::unreachable},
                                         {"code 6", 3, 6, false, ro::lost},
                                         {"time exceeded", 11, 0, false, ro::lost},
                                         {"port unreachable quoting a fragment", 3, 3, true, ro::lost}}) {
        SCOPED_TRACE(c.what);
        answer_with([&c](const sent_datagram& d) {
            bytes quoted = d.data;
            if (c.quotes_fragment) {
                put16(quoted, 2, 1004);
                put16(quoted, 6, 0x2000);
            }
            net_addr who = c.type == 3 && c.code == 3 ? dest : router;
            arrival a = reply(2, c.type, c.code, who, d);
            a.data = icmp_error(c.type, c.code, who, local, quoted, 1006);
            return std::vector<arrival>{a};
        });
        ::testing::internal::CaptureStderr();
        probe_reply got = exchange_probe(
            {.to = dest, .ttl = 250, .size = 1200, .frag = dont_fragment, .purpose = probe_purpose::size_test},
            target.sends);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.mtu, c.outcome == ro::too_big ? 1006u : 0u);
        EXPECT_FALSE(got.marked);
        EXPECT_FALSE(got.error.raised());
        bool zero = true;
        for (std::size_t b = 32; b < net.sent.back().data.size(); b++)
            zero = zero && net.sent.back().data[b] == 0;
        EXPECT_TRUE(zero);
    }
}

}  // namespace
}  // namespace tervalin::testing
