// The path MTU search against a scripted network: the sizes it tries, in
// order, what it finds and the line the driver prints of it, and what one MTU
// probe makes of each answer.
#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mtu/mtu.h"
#include "report/hop_report.h"
#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
#include "support/scripted_net.h"
#include "transport/probe_packet.h"

namespace tervalin::testing {
namespace {

const net_addr local_addr = addr("198.18.0.1");
const net_addr r1 = addr("198.18.1.2");
const net_addr r2 = addr("198.18.2.2");
const net_addr dest = addr("198.18.9.9");

// Sends beyond this many mean the search does not end; from then on every
// send is refused locally, which makes any bisection finish, so that a
// failing test reports instead of hanging.
constexpr std::size_t runaway = 300;

class MtuSearch : public ::testing::Test {
protected:
    scripted_net net;

    void SetUp() override {
        reset_run_state();
        ASSERT_TRUE(prepare_outpacket(0));
        set_ident(4242);
        use_sockets(3, 4);
        net.names[r2] = "r2.lab.example";  // the local host is src.lab.example
    }

    probe_target target{dest, {"dst", 0}};

    // Guards every script against a search that never ends.
    void guard_runaway() {
        auto inner = net.send_result;
        net.send_result = [this, inner](const sent_datagram& d) -> ssize_t {
            if (net.sent.size() > runaway) {
                errno = EMSGSIZE;
                return -1;
            }
            return inner ? inner(d) : d.len;
        };
    }

    // Runs the search, keeps its result in res and returns the line the
    // driver prints of it. The search itself prints nothing and leaves the
    // settings alone: the driver takes the size from the result.
    std::string search(int silent_limit = 0) {
        guard_runaway();
        scripted_scope scope(net);
        int maxsize = settings.maxsize;
        ::testing::internal::CaptureStdout();
        res = find_mtu(target, silent_limit);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(settings.maxsize, maxsize);
        EXPECT_EQ(res.probes, static_cast<int>(net.sent.size()));
        return mtu_line(res);
    }

    mtu_result res;

    std::vector<int> sizes_tried() const {
        std::vector<int> v;
        for (const sent_datagram& d : net.sent)
            v.push_back(d.len);
        return v;
    }

    // An answer to d from `who`, quoting it as a Linux host does.
    static arrival answer(const sent_datagram& d, std::uint8_t type, std::uint8_t code, const net_addr& who,
                          std::uint16_t nexthopmtu = 0) {
        return arrival{3.0, icmp_error(type, code, who, local_addr, d.data, nexthopmtu), who};
    }

    // A path whose router r2 refuses don't-fragment datagrams above `limit`
    // and reports `report(size)` as the next-hop MTU; the destination answers
    // everything else. Nothing is refused locally.
    void refusing_router(int limit, std::function<int(int)> report) {
        net.on_send = [limit, report](const sent_datagram& d) -> std::vector<arrival> {
            if (d.len > limit)
                return {answer(d, 3, 4, r2, static_cast<std::uint16_t>(report(d.len)))};
            return {answer(d, 3, 3, dest)};
        };
    }
};

std::vector<int> repeated(std::initializer_list<int> sizes, int times) {
    std::vector<int> v;
    for (int s : sizes)
        v.insert(v.end(), static_cast<std::size_t>(times), s);
    return v;
}

// A local interface of 1500 bytes and a router (r2) in front of a 1006-byte
// link: three local refusals, the jump to the reported MTU, and a fit there.
TEST_F(MtuSearch, JumpsToTheReportedNextHopMtuAndNamesTheRouter) {
    scripted_path p;
    p.local = local_addr;
    p.links = {{r1, 10000, 1, 1500, false}, {r2, 10000, 1, 1500, false}, {dest, 10000, 1, 1006, false}};
    attach_path(net, p);
    transport.next_seq = 70;

    EXPECT_EQ(search(), " mtu limited to 1006 bytes at r2 (198.18.2.2)\n");
    EXPECT_EQ(sizes_tried(), (std::vector<int>{8192, 4096, 2048, 1024, 1006}));
    EXPECT_TRUE(res.found);
    EXPECT_EQ(res.mtu, 1006);
    EXPECT_EQ(res.limit, mtu_limit::router);
    EXPECT_EQ(res.limithost, r2);
    EXPECT_EQ(res.probes, 5);
    EXPECT_EQ(res.local, local_addr);
    EXPECT_EQ(transport.next_seq, 75);

    // Every MTU probe: TTL 250, don't fragment, its own sequence number in
    // the destination port, and the untouched (zero) payload.
    for (std::size_t i = 0; i < net.sent.size(); i++) {
        const sent_datagram& d = net.sent[i];
        SCOPED_TRACE(d.len);
        EXPECT_EQ(d.ttl, 250);
        EXPECT_EQ(d.frag, 0x4000);
        EXPECT_EQ(d.dport, 33434 + ((71 + static_cast<int>(i)) & 0x3f));
        EXPECT_EQ(d.sport, (4242 & 0xffff) | 0x8000);
        bool zero = true;
        for (std::size_t b = 32; b < d.data.size(); b++)
            zero = zero && d.data[b] == 0;
        EXPECT_TRUE(zero);
    }
}

TEST_F(MtuSearch, PlainPathEndsAtTheLocalInterface) {
    scripted_path p;
    p.local = local_addr;
    p.links = {{r1, 10000, 1, 1500, false}, {dest, 10000, 1, 1500, false}};
    attach_path(net, p);

    EXPECT_EQ(search(), " mtu limited to 1500 bytes at local host\n");
    EXPECT_EQ(sizes_tried(), (std::vector<int>{8192, 4096, 2048, 1024, 1536, 1280, 1408, 1472, 1504, 1488,
                                               1496, 1500, 1502, 1501}));
    EXPECT_TRUE(res.found);
    EXPECT_EQ(res.mtu, 1500);
    EXPECT_EQ(res.limit, mtu_limit::local);
}

TEST_F(MtuSearch, PathCarrying8192EndsAfterOneProbe) {
    scripted_path p;
    p.local = local_addr;
    p.links = {{r1, 10000, 1, 9000, false}, {dest, 10000, 1, 9000, false}};
    attach_path(net, p);

    EXPECT_EQ(search(), " mtu limited to 8192 bytes at local host\n");
    EXPECT_EQ(sizes_tried(), std::vector<int>{8192});
    EXPECT_TRUE(res.found);
    EXPECT_EQ(res.mtu, 8192);
    EXPECT_EQ(res.limit, mtu_limit::local);
    EXPECT_EQ(res.probes, 1);
}

// Halving on silence stops at 68 bytes, the least MTU of IPv4: no smaller
// size is sent.
TEST_F(MtuSearch, SilentDestinationFallsBackTo1500) {
    settings.waittime = 2;
    EXPECT_EQ(search(), " can't find path mtu - using 1500 bytes.\n");
    EXPECT_EQ(sizes_tried(), repeated({8192, 4096, 2048, 1024, 512, 256, 128, 68}, 5));
    EXPECT_EQ(net.waits_ms, std::vector<double>(40, 2000.0));
    EXPECT_FALSE(res.found);
    EXPECT_EQ(res.mtu, 1500);
    EXPECT_EQ(res.limit, mtu_limit::unknown);
    EXPECT_EQ(res.probes, 40);
}

// A forger (or a broken router) answering every size with a fragmentation
// needed: whatever MTU it claims, the search never sends below 68 bytes, and
// a claim not below the size it answers is ignored and counted.
TEST_F(MtuSearch, ForgedTinyMtusNeverTakeItBelowTheLeastMtu) {
    settings.waittime = 1;
    struct claim_case {
        const char* what;
        std::function<int(int)> claim;  // the MTU claimed for a size
    } cases[] = {
        {"300, then as small as can be believed", [](int len) { return len > 300 ? 300 : std::max(68, len - 8); }},
        {"300 always", [](int) { return 300; }},
        {"68 always", [](int) { return 68; }},
        {"0 always", [](int) { return 0; }},
    };
    for (const claim_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        net = scripted_net{};
        target.sends = {};
        settings.waittime = 1;
        net.on_send = [&c](const sent_datagram& d) -> std::vector<arrival> {
            return {answer(d, 3, 4, r2, static_cast<std::uint16_t>(c.claim(d.len)))};
        };
        search();
        std::vector<int> sizes = sizes_tried();
        ASSERT_FALSE(sizes.empty());
        EXPECT_GE(*std::min_element(sizes.begin(), sizes.end()), 68);
        EXPECT_FALSE(res.found);
        int believed = 0;
        for (int len : sizes)
            believed += c.claim(len) >= 68 && c.claim(len) < len;
        EXPECT_EQ(target.sends.ignored, static_cast<int>(sizes.size()) - believed);
    }
}

// Given a limit, the search gives up on a destination that answers nothing
// once that many probes in a row had no answer; the local host's refusals of
// sizes are no answer from the path and do not count either way. An answer
// from the path lifts the limit: silence after it is searched as ever.
TEST_F(MtuSearch, WithALimitASilentDestinationIsGivenUpEarly) {
    struct row {
        const char* name;
        int local_mtu;      // 0: none
        int answers_upto;   // the destination answers probes this size or smaller; 0: none
        std::vector<int> sizes;   // empty: searched as without a limit, to 1024
        bool found;
    } rows[] = {
        {"silent throughout", 0, 0, repeated({8192, 4096}, 5), false},
        {"refusals, then silence", 1500, 0, [] {
             std::vector<int> v{8192, 4096, 2048};
             std::vector<int> s = repeated({1024, 512}, 5);
             v.insert(v.end(), s.begin(), s.end());
             return v;
         }(), false},
        {"an answer lifts the limit", 1500, 1024, {}, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        net = scripted_net{};
        net.names[r2] = "r2.lab.example";
        int local_mtu = w.local_mtu, upto = w.answers_upto;
        net.send_result = [local_mtu](const sent_datagram& d) -> ssize_t {
            if (local_mtu > 0 && d.len > local_mtu) {
                errno = EMSGSIZE;
                return -1;
            }
            return d.len;
        };
        net.on_send = [upto](const sent_datagram& d) -> std::vector<arrival> {
            if (d.len > upto)
                return {};
            return {answer(d, 3, 3, dest)};
        };
        search(10);
        EXPECT_EQ(res.found, w.found);
        if (!w.found) {
            EXPECT_EQ(sizes_tried(), w.sizes);
            EXPECT_EQ(res.limit, mtu_limit::unknown);
            continue;
        }
        EXPECT_EQ(res.mtu, 1024);
        // Far more than ten probes went unanswered after the first answer.
        EXPECT_GT(res.probes, 30);
    }
}

TEST_F(MtuSearch, UnreachableDestinationEndsTheSearch) {
    net.on_send = [](const sent_datagram& d) -> std::vector<arrival> { return {answer(d, 3, 1, dest)}; };

    EXPECT_EQ(search(), " can't find path mtu - using 1500 bytes.\n");
    EXPECT_EQ(sizes_tried(), repeated({8192}, 5));
    EXPECT_FALSE(res.found);
    EXPECT_EQ(res.mtu, 1500);
}

// Silence and unreachable answers share the five attempts at one size, and
// the fifth decides. The first five probes follow the script; everything
// after them reaches the destination.
TEST_F(MtuSearch, SilenceAndUnreachableShareTheAttempts) {
    struct scripted_case {
        const char* script;  // S silent, U host, N network, R source route unreachable, P port unreachable
        std::vector<int> sizes;
        const char* line;
    } cases[] = {
        {"SSSSU", repeated({8192}, 5), " can't find path mtu - using 1500 bytes.\n"},
        {"NRSSU", repeated({8192}, 5), " can't find path mtu - using 1500 bytes.\n"},
        {"SUSNP", repeated({8192}, 5), " mtu limited to 8192 bytes at local host\n"},
        // The size left unanswered stays the upper bound and the blame stays unidentified.
        {"UUUUS",
         [] {
             std::vector<int> v = repeated({8192}, 5);
             for (int s : {4096, 6144, 7168, 7680, 7936, 8064, 8128, 8160, 8176, 8184, 8188, 8190, 8191})
                 v.push_back(s);
             return v;
         }(),
         " mtu limited to 8191 bytes at ??\n"},
    };
    for (const scripted_case& c : cases) {
        SCOPED_TRACE(c.script);
        SetUp();
        net = scripted_net{};
        std::string script = c.script;
        net.on_send = [this, script](const sent_datagram& d) -> std::vector<arrival> {
            std::size_t i = net.sent.size() - 1;
            char what = i < script.size() ? script[i] : 'P';
            switch (what) {
            case 'S': return {};
            case 'U': return {answer(d, 3, 1, dest)};
            case 'N': return {answer(d, 3, 0, r1)};
            case 'R': return {answer(d, 3, 5, r1)};
            default: return {answer(d, 3, 3, dest)};
            }
        };
        EXPECT_EQ(search(), c.line);
        EXPECT_EQ(sizes_tried(), c.sizes);
    }
}

// A router that refuses everything above 1200 (or 1400) and reports a
// next-hop MTU that cannot be true (none, below 68, not below the size
// refused): its answers are ignored, as a forger's would be, so each such
// size goes unanswered its five times and the search bisects as after
// silence, blaming no one.
TEST_F(MtuSearch, ImpossibleReportsAreIgnoredAndTheSearchBisectsOnTheSilence) {
    const std::vector<int> above_1200 = {8192, 4096, 2048, 1024, 1536, 1280, 1152,
                                         1216, 1184, 1200, 1208, 1204, 1202, 1201};
    struct report_case {
        const char* what;
        int limit;
        std::function<int(int)> report;
        std::vector<int> sizes;
        const char* line;
    } cases[] = {
        {"no next-hop MTU (field 0)", 1200, [](int) { return 0; }, above_1200,
         " mtu limited to 1200 bytes at ??\n"},
        {"next-hop MTU of 64", 1200, [](int) { return 64; }, above_1200,
         " mtu limited to 1200 bytes at ??\n"},
        {"next-hop MTU above every size", 1400, [](int) { return 9000; },
         {8192, 4096, 2048, 1024, 1536, 1280, 1408, 1344, 1376, 1392, 1400, 1404, 1402, 1401},
         " mtu limited to 1400 bytes at ??\n"},
        {"the refused size itself", 1200, [](int len) { return len; }, above_1200,
         " mtu limited to 1200 bytes at ??\n"},
    };
    for (const report_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        net = scripted_net{};
        net.names[r2] = "r2.lab.example";
        target.sends = {};
        settings.waittime = 1;
        refusing_router(c.limit, c.report);
        EXPECT_EQ(search(), c.line);
        std::vector<int> want;
        int refused = 0;
        for (int len : c.sizes) {
            want.insert(want.end(), len > c.limit ? 5 : 1, len);
            refused += len > c.limit ? 5 : 0;
        }
        EXPECT_EQ(sizes_tried(), want);
        EXPECT_TRUE(res.found);
        EXPECT_EQ(res.limit, mtu_limit::unknown);
        EXPECT_FALSE(is_set(res.limithost));
        EXPECT_EQ(target.sends.ignored, refused);
    }
}

// The refused-size report on a path with a 1500-byte local interface and a
// 1006-byte link behind r2: after the local refusals the report at 1024 is
// ignored, the search bisects below it on the silence and still finds 1006.
TEST_F(MtuSearch, RefusedSizeReportedBackStillConverges) {
    settings.waittime = 1;
    scripted_path p;
    p.local = local_addr;
    p.links = {{r1, 10000, 1, 1500, false}, {r2, 10000, 1, 1500, false}, {dest, 10000, 1, 1006, false}};
    attach_path(net, p);
    auto path_reply = net.on_send;
    net.on_send = [path_reply](const sent_datagram& d) {
        std::vector<arrival> v = path_reply(d);
        for (arrival& a : v)
            if (a.data[20] == 3 && a.data[21] == 4)
                put16(a.data, 26, static_cast<std::uint16_t>(d.len));
        return v;
    };

    EXPECT_EQ(search(), " mtu limited to 1006 bytes at ??\n");
    std::vector<int> want = {8192, 4096, 2048};
    for (int len : {1024, 512, 768, 896, 960, 992, 1008, 1000, 1004, 1006, 1007})
        want.insert(want.end(), len > 1006 ? 5 : 1, len);
    EXPECT_EQ(sizes_tried(), want);
}

TEST_F(MtuSearch, LimitingRouterIsNamedAsSettingsAndLookupsAllow) {
    struct naming_case {
        const char* what;
        int nflag;
        const char* name;  // reverse name of r2, or none
        const char* line;
    } cases[] = {
        {"name in the local domain", 0, "r2.lab.example", " mtu limited to 1006 bytes at r2 (198.18.2.2)\n"},
        {"name elsewhere", 0, "edge.example.net",
         " mtu limited to 1006 bytes at edge.example.net (198.18.2.2)\n"},
        {"no reverse name", 0, nullptr, " mtu limited to 1006 bytes at 198.18.2.2 (198.18.2.2)\n"},
        {"numeric only", 1, "r2.lab.example", " mtu limited to 1006 bytes at 198.18.2.2\n"},
    };
    for (const naming_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        net = scripted_net{};
        if (c.name != nullptr)
            net.names[r2] = c.name;
        settings.nflag = c.nflag;
        refusing_router(1006, [](int) { return 1006; });
        EXPECT_EQ(search(), c.line);
        if (c.nflag) {
            EXPECT_EQ(net.reverse_lookups, 0);
        }
    }
}

constexpr size_verdict fits = size_verdict::fits;
constexpr size_verdict too_big = size_verdict::too_big;
constexpr size_verdict no_answer = size_verdict::no_answer;
constexpr size_verdict unreachable = size_verdict::unreachable;

// One size test and the answer it gets, as a verdict with the MTU reported.
TEST_F(MtuSearch, ProbeResultPerAnswer) {
    struct answer_case {
        const char* what;
        int type, code, nexthopmtu;
        size_verdict verdict;
        int mtu;
        net_addr who = r1;  // the answer's sender
    } cases[] = {
        {"port unreachable", 3, 3, 0, fits, 0, dest},
        {"protocol unreachable", 3, 2, 0, fits, 0, dest},
        {"port unreachable from a router", 3, 3, 0, no_answer, 0},
        {"fragmentation needed, 1006", 3, 4, 1006, too_big, 1006},
        {"fragmentation needed, 68", 3, 4, 68, too_big, 68},
        {"fragmentation needed, 1199", 3, 4, 1199, too_big, 1199},
        {"fragmentation needed, 67", 3, 4, 67, no_answer, 0},
        {"fragmentation needed, 0", 3, 4, 0, no_answer, 0},
        {"fragmentation needed, the size itself", 3, 4, 1200, no_answer, 0},
        {"fragmentation needed, 65535", 3, 4, 65535, no_answer, 0},
        {"network unreachable", 3, 0, 0, unreachable, 0},
        {"host unreachable", 3, 1, 0, unreachable, 0},
        {"source route failed", 3, 5, 0, unreachable, 0},
        {"unreachable code 6 is passed over", 3, 6, 0, no_answer, 0},
        {"unreachable code 13 is passed over", 3, 13, 0, no_answer, 0},
        {"time exceeded is passed over", 11, 0, 0, no_answer, 0},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        net = scripted_net{};
        target.sends = {};
        net.on_send = [&c](const sent_datagram& d) -> std::vector<arrival> {
            return {answer(d, static_cast<std::uint8_t>(c.type), static_cast<std::uint8_t>(c.code), c.who,
                           static_cast<std::uint16_t>(c.nexthopmtu))};
        };
        scripted_scope scope(net);
        size_answer a = test_size(target, 1200);
        EXPECT_EQ(a.verdict, c.verdict);
        EXPECT_EQ(a.mtu, c.mtu);
        // The sender of the answer acted on; none when every packet was passed over.
        EXPECT_EQ(a.from, c.verdict != no_answer ? c.who : net_addr{});
        // What cannot be true is counted; what the size test passes over is not.
        EXPECT_EQ(target.sends.ignored, c.verdict == no_answer && c.type == 3 && c.code <= 4 ? 1 : 0);
        EXPECT_EQ(a.local, local_addr);  // the packet was read, acted on or not
    }
}

// Packets that do not answer the probe are passed over; each further wait
// lasts what is left of the wait that began at the send.
TEST_F(MtuSearch, ProbeWaitsPastOtherPackets) {
    settings.waittime = 3;
    net.on_send = [](const sent_datagram& d) -> std::vector<arrival> {
        // The answer to the probe before this one (the previous port).
        bytes earlier = probe_datagram(net_addr{}, dest, 600, 250, d.sport, static_cast<std::uint16_t>(d.dport - 1), 0x4000);
        arrival stale{1000, icmp_error(3, 3, dest, local_addr, earlier), dest};
        arrival odd{2500, icmp_error(3, 13, r1, local_addr, d.data), r1};
        arrival answer{2900, icmp_error(3, 3, dest, local_addr, d.data), dest};
        return {stale, odd, answer};
    };
    scripted_scope scope(net);
    size_answer a = test_size(target, 600);
    EXPECT_EQ(a.verdict, fits);
    EXPECT_EQ(a.from, dest);
    EXPECT_EQ(net.waits_ms, (std::vector<double>{3000, 2000, 500}));
}

// A fragmentation-needed report already queued before the probe left (the
// answer to the probe 64 sequence numbers earlier, same ports) is not this
// probe's answer: the MTU probe passes it over as the measurement probe does.
TEST_F(MtuSearch, AnswerQueuedBeforeTheSendIsPassedOver) {
#ifdef TERVALIN_USER_CLOCK
    GTEST_SKIP() << "without the kernel's receive time a queued packet looks fresh";
#endif
    transport.next_seq = 64;  // the probe goes out as 65, with the ports of probe 1
    bytes earlier = probe_datagram(local_addr, dest, 1200, 250, transport.ident, 33435, 0x4000);
    net.inject(net.clock_ms - 20, icmp_error(3, 4, r2, local_addr, earlier, 576), r2);
    net.on_send = [](const sent_datagram& d) -> std::vector<arrival> { return {answer(d, 3, 3, dest)}; };
    scripted_scope scope(net);
    size_answer a = test_size(target, 1200);
    EXPECT_EQ(a.verdict, fits);
    EXPECT_EQ(a.from, dest);
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].dport, 33435);
}

// A steady stream of packets that are no answers (here an unrelated error
// every 900 ms for a minute) cannot keep an unanswered MTU probe waiting: it
// gives up waittime seconds after its send, and the search against a silent
// destination still ends with its 40 probes, not with the stream.
TEST_F(MtuSearch, ForeignStreamCannotStretchTheWait) {
    settings.waittime = 5;
    double t0 = net.clock_ms;
    bytes foreign = icmp_error(3, 3, r1, local_addr, probe_datagram(local_addr, dest, 60, 64, 0x1111, 53));
    for (int i = 1; i < 67; i++)
        net.inject(t0 + 900.0 * i, foreign, r1);
    {
        scripted_scope scope(net);
        EXPECT_EQ(test_size(target, 1200).verdict, no_answer);
    }
    EXPECT_LE(net.clock_ms - t0, 5000.0 + 1e-6);
    EXPECT_GE(net.waits_ms.size(), 5u);

    // Within the bound, the answer behind the stream is taken.
    net.inbox.clear();
    net.waits_ms.clear();
    t0 = net.clock_ms;
    for (int i = 1; i < 67; i++)
        net.inject(t0 + 900.0 * i, foreign, r1);
    net.on_send = [](const sent_datagram& d) -> std::vector<arrival> {
        return {arrival{4950, icmp_error(3, 4, r1, local_addr, d.data, 1006), r1}};
    };
    {
        scripted_scope scope(net);
        size_answer a = test_size(target, 1200);
        EXPECT_EQ(a.verdict, too_big);
        EXPECT_EQ(a.mtu, 1006);
        EXPECT_EQ(a.from, r1);
    }

    // A whole search against a silent destination, the stream running for
    // longer than all its waits: the fallback after 40 probes, 5 s each.
    // Each foreign error read is counted as an answer that fits no probe.
    net = scripted_net{};
    target.sends = {};
    t0 = net.clock_ms;
    for (int i = 1; i < 400; i++)
        net.inject(t0 + 900.0 * i, foreign, r1);
    EXPECT_EQ(search(), " can't find path mtu - using 1500 bytes.\n");
    EXPECT_EQ(net.sent.size(), 40u);
    EXPECT_EQ(res.probes, 40);
    EXPECT_EQ(res.limit, mtu_limit::unknown);
    EXPECT_LE(net.clock_ms - t0, 40 * 5000.0 + 1e-6);
    EXPECT_EQ(target.sends.ignored, static_cast<int>((net.clock_ms - t0) / 900.0));
}

TEST_F(MtuSearch, ProbeSendFailures) {
    // Refused by the outgoing interface: too big, blamed on the local host.
    net.send_result = [](const sent_datagram&) -> ssize_t {
        errno = EMSGSIZE;
        return -1;
    };
    {
        scripted_scope scope(net);
        ::testing::internal::CaptureStderr();
        size_answer a = test_size(target, 1200);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no failure to report
        EXPECT_EQ(a.verdict, too_big);
        EXPECT_EQ(a.mtu, 0);
        EXPECT_EQ(a.from, net_addr{});
        EXPECT_EQ(target.sends.failed, 0);
    }
    EXPECT_TRUE(net.waits_ms.empty());

    // Any other failure is reported (once in a run) and counts as no answer,
    // without a wait.
    net = scripted_net{};
    net.send_result = [](const sent_datagram&) -> ssize_t {
        errno = ENOBUFS;
        return -1;
    };
    {
        scripted_scope scope(net);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(test_size(target, 1200).verdict, no_answer);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "tervalin: cannot send probes to dst: No buffer space available\n");
        EXPECT_EQ(target.sends.failed, 1);
    }
    EXPECT_TRUE(net.waits_ms.empty());

    // A short send, as for a measurement probe, is a failed send: the datagram
    // that left was not of the size under test, so its answer could not show
    // that the size fits.
    net = scripted_net{};
    net.send_result = [](const sent_datagram&) -> ssize_t { return 100; };
    net.on_send = [](const sent_datagram& d) -> std::vector<arrival> { return {answer(d, 3, 3, dest)}; };
    {
        scripted_scope scope(net);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(test_size(target, 1200).verdict, no_answer);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tervalin: wrote dst 1200 chars, ret=100\n");
        EXPECT_EQ(target.sends.failed, 2);
    }
    EXPECT_TRUE(net.waits_ms.empty());
}

// A send that fails other than by size is an attempt without answer; but
// ten of them in a row end the search, and the run, with one message.
TEST_F(MtuSearch, SendsThatKeepFailingEndTheSearch) {
    net.send_result = [](const sent_datagram&) -> ssize_t {
        errno = ENETUNREACH;
        return -1;
    };
    ::testing::internal::CaptureStderr();
    search();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("tervalin: cannot send probes to dst: ") + std::strerror(ENETUNREACH) + "\n");
    EXPECT_EQ(sizes_tried(), repeated({8192, 4096}, 5));
    EXPECT_EQ(res.error.status, 1);
    EXPECT_EQ(res.error.message, "tervalin: 10 sends in a row failed; stopping\n");
}

}  // namespace
}  // namespace tervalin::testing
