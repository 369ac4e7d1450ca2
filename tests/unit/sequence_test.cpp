// Probing one hop against a scripted path: schedule, drops, route changes,
// the destination, the pause, the naming of the hop and the trace file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/altroute.h"
#include "estimate/analysis.h"
#include "estimate/figures.h"
#include "core/pacing.h"
#include "hop/sequence.h"
#include "report/hop_report.h"
#include "hop_setup.h"
#include "hop_walk.h"
#include "core/settings.h"
#include "core/state.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// Rates and delays chosen so that every round trip is a whole number of
// microseconds, the scripted clock's resolution: the fits are then exact.
scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 8000, 1.0, 1500, false}, {r2, 2000, 0.5, 1500, false}, {dst, 16000, 2.0, 1500, false}};
    return p;
}

scripted_path one_link() {
    scripted_path p;
    p.local = local;
    p.links = {{dst, 8000, 1.0, 1500, false}};
    return p;
}

struct trace_line {
    int ttl;
    int type;
    double size;
    double value;
};

std::vector<trace_line> read_trace(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::vector<trace_line> out;
    trace_line t{};
    while (std::fscanf(f, "%d %d %lf %lf", &t.ttl, &t.type, &t.size, &t.value) == 4)
        out.push_back(t);
    return out;
}

std::string types_of(const std::vector<trace_line>& lines, int ttl) {
    std::string s;
    for (const trace_line& t : lines)
        if (t.ttl == ttl)
            s += static_cast<char>('0' + t.type);
    return s;
}

TEST(HopSequence, RecoversExactRatesAndDelaysOfEveryLink) {
    scripted_net net;
    scripted_path p = three_links();
    hop_walk w(setup_run(net, p, 2, 4, 128), 2, target_of(p));
    scripted_scope scope(net);
    double cumslope = 0, cumoffset = 0;
    for (int ttl = 1; ttl <= 3; ttl++) {
        const scripted_link& l = p.links[static_cast<std::size_t>(ttl - 1)];
        SCOPED_TRACE(ttl);
        hop_result h = w.probe(ttl);
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.drops, 0);
        EXPECT_EQ(h.probes_sent, 8);
        EXPECT_EQ(h.raw.size(), 8u);
        const hop_estimate& e = h.estimate;
        cumslope += 8.0 / l.kbps;
        cumoffset += 2 * l.delay_ms;
        // One byte of a sample, probe or reply, costs 8 / rate milliseconds.
        EXPECT_NEAR(e.slope, 8.0 / l.kbps, 1e-12);
        EXPECT_NEAR(e.offset, 2 * l.delay_ms, 1e-9);
        EXPECT_NEAR(e.thisslope, cumslope, 1e-12);
        EXPECT_NEAR(e.thisoffset, cumoffset, 1e-9);
        EXPECT_EQ(e.queue_median, 0.0);
        EXPECT_EQ(e.queue_hinge, 0.0);
        // One reduced sample per size, sized probe plus reply; the next hop's
        // reference holds its time under the bytes sent.
        ASSERT_EQ(e.reduced.size(), 4u);
        ASSERT_EQ(e.next.time_at.size(), 4u);
        for (int k = 0; k < 4; k++) {
            int len = 64 + 128 * k;
            const probe& r = e.reduced[static_cast<std::size_t>(k)];
            EXPECT_EQ(r.size, len + reply_len(len));
            EXPECT_EQ(r.sent, len);
            EXPECT_EQ(e.next.at(len), r.time);
        }
        EXPECT_EQ(e.next.slope, e.thisslope);
        EXPECT_EQ(e.next.offset, e.thisoffset);
        EXPECT_EQ(h.reached, ttl == 3);
        EXPECT_EQ(h.hopaddr, l.router);
        EXPECT_EQ(h.nrtchange, 0);
        EXPECT_TRUE(h.alt_routes.empty());
    }
    // Every size sent nprobes times at each hop, with the hop's TTL.
    ASSERT_EQ(net.sent.size(), 24u);
    for (int ttl = 1; ttl <= 3; ttl++) {
        std::vector<int> sizes;
        for (std::size_t k = 8 * static_cast<std::size_t>(ttl - 1); k < 8u * ttl; k++) {
            EXPECT_EQ(net.sent[k].ttl, ttl);
            sizes.push_back(net.sent[k].len);
        }
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, (std::vector<int>{64, 64, 192, 192, 320, 320, 448, 448}));
    }
}

TEST(HopSequence, RepliesFromAnotherAddressAreSetAsideAndRepeated) {
    scripted_net net;
    scripted_path p = three_links();
    // Replies 1, 4, 7, ... of hop 1 come from another router.
    auto replies = std::make_shared<int>(0);
    p.answerer = [replies](const sent_datagram& d, const net_addr& router) {
        if (d.ttl != 1)
            return router;
        int n = (*replies)++;
        return n % 3 == 1 ? other : router;
    };
    hop_walk w(setup_run(net, p, 2, 3, 128), 2, target_of(p));
    settings.verbose = 1;
    scripted_scope scope(net);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    hop_result h = w.probe(1);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(h.status, 0);
    // Six retained replies from the first router need nine probes: three came from the other.
    ASSERT_EQ(net.sent.size(), 9u);
    EXPECT_EQ(h.probes_sent, 9);
    EXPECT_EQ(h.raw.size(), 6u);
    // Probing prints nothing; the other router is in the result for the report.
    EXPECT_EQ(out, "");
    EXPECT_EQ(alt_route_lines(others_of(h.alt_routes)), "                        -> 198.18.9.9 (3)       \n");
    ASSERT_EQ(h.alt_routes.size(), 1u);
    EXPECT_EQ(h.alt_routes[0].addr, other);
    EXPECT_EQ(h.alt_routes[0].cnt, 3u);
    EXPECT_EQ(h.nrtchange, 3);
    EXPECT_EQ(h.hopaddr, r1);
    EXPECT_NEAR(h.estimate.slope, 8.0 / 8000, 1e-12);
    // The first schedule is used up before a fresh one is fetched.
    std::vector<int> first;
    for (std::size_t k = 0; k < 6; k++)
        first.push_back(net.sent[k].len);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{64, 64, 192, 192, 320, 320}));
    // Progress: one line per pass, the repeated ones included, and a note per route change.
    for (int n = 1; n <= 3; n++)
        EXPECT_NE(err.find("\t\t\t\t->198.18.9.9 (" + std::to_string(n) + ")    \r"), std::string::npos);
    std::istringstream lines(err);
    std::string line;
    std::vector<std::string> progress;
    while (std::getline(lines, line, '\r'))
        if (line.rfind(" 1:", 0) == 0)
            progress.push_back(line);
    ASSERT_EQ(progress.size(), 9u);
    char expect_first[64];
    std::snprintf(expect_first, sizeof expect_first, " 1:   2 %5d   0       0", net.sent[0].len);
    EXPECT_EQ(progress[0], expect_first);
    // Passes over the sizes still to go: 2 for the first three counted passes, then 1.
    int passes[9];
    for (int k = 0; k < 9; k++)
        std::sscanf(progress[static_cast<std::size_t>(k)].c_str(), " 1: %d", &passes[k]);
    // Replies 1, 4 and 7 repeat their pass.
    int expect_passes[9] = {2, 2, 2, 2, 1, 1, 1, 1, 1};
    for (int k = 0; k < 9; k++)
        EXPECT_EQ(passes[k], expect_passes[k]) << k;

    // The next hop starts with no other router of its own.
    ::testing::internal::CaptureStderr();
    hop_result next = w.probe(2);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.nrtchange, 0);
    EXPECT_TRUE(next.alt_routes.empty());
}

TEST(HopSequence, ARouteThatChangedForGoodEndsTheHop) {
    scripted_net net;
    scripted_path p = three_links();
    // Only the first reply comes from the hop's router; every later one from another.
    auto replies = std::make_shared<int>(0);
    p.answerer = [replies](const sent_datagram&, const net_addr& router) {
        return (*replies)++ == 0 ? router : other;
    };
    size_plan plan = setup_run(net, p, 2, 3, 128);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    ::testing::internal::CaptureStdout();
    hop_result h = do_probe_sequence(target, 1, plan, 2, size_reference{}, fit_options{});
    std::string out = ::testing::internal::GetCapturedStdout();

    // Six planned probes: one kept, 160 repeated passes (ten times the planned
    // probes and 100), then five failed ones.
    EXPECT_EQ(h.status, -1);
    EXPECT_EQ(net.sent.size(), 166u);
    EXPECT_EQ(h.probes_sent, 166);
    EXPECT_EQ(h.drops, 5);
    EXPECT_EQ(h.nrtchange, 165);
    EXPECT_EQ(out, "");
    ASSERT_EQ(h.alt_routes.size(), 1u);
    EXPECT_EQ(h.alt_routes[0].cnt, 165u);
    EXPECT_EQ(h.hopaddr, r1);
}

TEST(HopSequence, HalfTheProbesLostGivesUpTheHop) {
    struct row {
        const char* name;
        std::vector<int> lost_sends;  // by send index
        int result;
        bool reached;
    };
    // One link: every reply comes from the destination.
    const row rows[] = {
        {"four of eight lost", {1, 3, 5, 7}, -1, false},
        {"three of eight lost", {1, 3, 5}, 3, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        scripted_net net;
        scripted_path p = one_link();
        auto sends = std::make_shared<int>(0);
        std::vector<int> lost = w.lost_sends;
        p.lost = [sends, lost](const sent_datagram&) {
            int n = (*sends)++;
            return std::find(lost.begin(), lost.end(), n) != lost.end();
        };
        size_plan plan = setup_run(net, p, 2, 4, 128);
        probe_target target = target_of(p);
        // A previous hop's line and times, which the hop is differenced against.
        size_reference prev;
        prev.local = false;
        prev.slope = 1e-6;
        prev.offset = 0.25;
        prev.time_at = {{64, 0.125}, {192, 0.25}, {320, 0.375}, {448, 0.5}};
        scripted_scope scope(net);
        ::testing::internal::CaptureStdout();
        hop_result h = do_probe_sequence(target, 1, plan, 2, prev, fit_options{});
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(h.status, w.result);
        EXPECT_EQ(h.drops, static_cast<int>(w.lost_sends.size()));
        EXPECT_EQ(out, "");
        EXPECT_EQ(net.sent.size(), 8u);
        EXPECT_EQ(h.raw.size(), 8u - w.lost_sends.size());
        // A pause after every reply and after no loss.
        EXPECT_EQ(net.pauses_ms.size(), 8u - w.lost_sends.size());
        EXPECT_EQ(h.reached, w.reached);
        EXPECT_EQ(h.hopaddr, dst);
        const hop_estimate& e = h.estimate;
        if (h.status == -1) {
            // Not analysed: no estimate and no reference for the next hop.
            EXPECT_EQ(e.slope, 0.0);
            EXPECT_EQ(e.thisslope, 0.0);
            EXPECT_TRUE(e.reduced.empty());
            EXPECT_TRUE(e.next.time_at.empty());
        } else {
            // Analysed against the previous hop's line and times.
            EXPECT_DOUBLE_EQ(e.thisslope, 1e-6 + e.slope);
            EXPECT_DOUBLE_EQ(e.thisoffset, 0.25 + e.offset);
            ASSERT_FALSE(e.reduced.empty());
            ASSERT_FALSE(e.dif.empty());
            EXPECT_EQ(e.next.at(e.reduced[0].sent), e.reduced[0].time);
            EXPECT_DOUBLE_EQ(e.dif[0].time, e.reduced[0].time - *prev.at(e.reduced[0].sent));
        }
    }
}

TEST(HopSequence, GivenUpHopReportsNoAlternateRoutes) {
    scripted_net net;
    scripted_path p = three_links();
    auto sends = std::make_shared<int>(0);
    p.lost = [sends](const sent_datagram&) {
        int n = (*sends)++;
        return n % 2 == 1;
    };
    auto replies = std::make_shared<int>(0);
    p.answerer = [replies](const sent_datagram&, const net_addr& router) {
        return (*replies)++ == 1 ? other : router;
    };
    hop_walk w(setup_run(net, p, 2, 4, 128), 2, target_of(p));
    scripted_scope scope(net);
    ::testing::internal::CaptureStdout();
    hop_result h = w.probe(1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.status, -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(net.sent.size(), 9u);
    // The other router is counted, but the report of the given-up hop is its star line alone.
    EXPECT_EQ(h.alt_routes.size(), 1u);
    EXPECT_EQ(h.nrtchange, 1);
    EXPECT_EQ(h.hopaddr, r1);
    EXPECT_EQ(w.report(1, h), " 1  *\n");
}

TEST(HopSequence, DestinationReachedAfterFourReplies) {
    struct row {
        int lost;  // probes lost of the four
        bool reached;
    };
    for (row w : {row{1, false}, row{0, true}}) {
        SCOPED_TRACE(w.lost);
        scripted_net net;
        scripted_path p = one_link();
        auto sends = std::make_shared<int>(0);
        int nlost = w.lost;
        p.lost = [sends, nlost](const sent_datagram&) { return (*sends)++ < nlost; };
        hop_walk walk(setup_run(net, p, 2, 2, 128), 2, target_of(p));
        scripted_scope scope(net);
        hop_result h = walk.probe(1);
        EXPECT_EQ(h.status, w.lost);
        EXPECT_EQ(h.reached, w.reached);
    }
}

// A plan without two sizes and a positive step sends nothing.
TEST(HopSequence, UnusablePlanSendsNothing) {
    struct row {
        const char* name;
        int nsizes, incr;
    };
    const row rows[] = {{"one size", 1, 128}, {"no step", 4, 0}, {"negative step", 4, -4}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        scripted_net net;
        scripted_path p = one_link();
        size_plan plan = setup_run(net, p, 2, 4, 128);
        probe_target target = target_of(p);
        plan.nsizes = w.nsizes;
        plan.incr = w.incr;
        scripted_scope scope(net);
        hop_result h = do_probe_sequence(target, 1, plan, 2, size_reference{}, fit_options{});
        EXPECT_EQ(h.status, -2);
        EXPECT_EQ(h.probes_sent, 0);
        EXPECT_TRUE(net.sent.empty());
        EXPECT_FALSE(h.error.raised());
    }
}

TEST(HopSequence, HopAfterFailedHopIsComparedWithTheLastAnalysedHop) {
    scripted_net net;
    scripted_path p = three_links();
    p.lost = [](const sent_datagram& d) { return d.ttl == 2; };
    hop_walk w(setup_run(net, p, 2, 4, 128), 2, target_of(p));
    scripted_scope scope(net);
    hop_result h1 = w.probe(1);
    ASSERT_EQ(h1.status, 0);
    const size_reference after1 = h1.estimate.next;
    hop_result h2 = w.probe(2);
    ASSERT_EQ(h2.status, -1);
    EXPECT_TRUE(h2.estimate.reduced.empty());
    hop_result h3 = w.probe(3);
    ASSERT_EQ(h3.status, 0);
    const hop_estimate& e = h3.estimate;
    // Links 2 and 3 together, against hop 1.
    EXPECT_NEAR(e.slope, 8.0 / 2000 + 8.0 / 16000, 1e-12);
    EXPECT_NEAR(e.offset, 2 * (0.5 + 2.0), 1e-9);
    EXPECT_NEAR(e.thisslope, 8.0 / 8000 + 8.0 / 2000 + 8.0 / 16000, 1e-12);
    EXPECT_NEAR(e.thisoffset, 7.0, 1e-9);
    ASSERT_EQ(e.reduced.size(), 4u);
    ASSERT_EQ(e.dif.size(), 4u);
    for (std::size_t k = 0; k < 4; k++) {
        ASSERT_TRUE(after1.at(e.reduced[k].sent).has_value());
        EXPECT_DOUBLE_EQ(e.dif[k].time, e.reduced[k].time - *after1.at(e.reduced[k].sent));
    }
}

// A hop is named by its first answering address, even when its last probe
// ended with a packet from somewhere else.
TEST(HopSequence, HopIsNamedByItsFirstAddressWhateverTheLastProbeRead) {
    for (bool unreachable : {false, true}) {
        SCOPED_TRACE(unreachable ? "host unreachable from another host" : "foreign echo reply, then time-out");
        scripted_net net;
        scripted_path p = three_links();
        scripted_net* np = &net;
        if (!unreachable) {
            p.lost = [np](const sent_datagram& d) {
                if (np->sent.size() < 8)
                    return false;
                // A ping beside the tool: its reply reaches the raw socket during the wait.
                np->inject(d.at_ms + 1.0, icmp_echo_reply(other, local), other);
                return true;
            };
        }
        size_plan plan = setup_run(net, p, 2, 4, 128);
        probe_target target = target_of(p);
        if (unreachable) {
            auto routed = net.on_send;
            net.on_send = [routed, np](const sent_datagram& d) {
                std::vector<arrival> v = routed(d);
                if (np->sent.size() == 8 && !v.empty()) {
                    v[0].data = icmp_error(3, 1, other, local, d.data);
                    v[0].from = other;
                }
                return v;
            };
        }
        scripted_scope scope(net);
        ::testing::internal::CaptureStderr();
        hop_result h = do_probe_sequence(target, 1, plan, 2, size_reference{}, fit_options{});
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(h.status, 1);
        EXPECT_EQ(net.sent.size(), 8u);
        EXPECT_EQ(h.hopaddr, r1);
        EXPECT_EQ(h.nrtchange, 0);
        EXPECT_TRUE(h.alt_routes.empty());
        if (unreachable) {
            EXPECT_NE(err.find(" !H (198.18.9.9)"), std::string::npos);
        }
    }
}

TEST(HopSequence, PauseIsTheBaseTimesTheDrawInMicroseconds) {
    struct row {
        double rttest;
        double intersampletime;
        long u;
        long sec;
        long usec;
    };
    const row rows[] = {
        {0.0, 100.0, 500, 0, 50000},      // first hop: the intersample time alone
        {25.0, 100.0, 1000, 0, 100000},   // 4 x rttest equal to it: still the intersample time
        {300.0, 100.0, 1499, 1, 798800},  // 1200 ms base: 1.7988 s
        {51.3, 100.0, 777, 0, 159440},    // 205.2 x 777 = 159440.4 us, truncated
        {0.0, 51.0, 1499, 0, 76449},
        {1000.0, 100.0, 1250, 5, 0},      // a whole number of seconds
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.rttest);
        settings.intersampletime = w.intersampletime;
        timeval tv = probe_pause(w.rttest, w.u);
        EXPECT_EQ(tv.tv_sec, w.sec);
        EXPECT_EQ(tv.tv_usec, w.usec);
    }
    settings = run_settings{};
}

// The pauses of real hops follow the running estimate with its 1/32 gain.
TEST(HopSequence, PausesFollowTheRunningRoundTripEstimate) {
    scripted_net net;
    scripted_path p;
    p.local = local;
    p.links = {{r1, 8000, 20.0, 1500, false}, {dst, 8000, 1.0, 1500, false}};
    hop_walk w(setup_run(net, p, 3, 4, 128), 3, target_of(p));
    scripted_scope scope(net);
    ASSERT_EQ(w.probe(1).status, 0);
    ASSERT_EQ(w.probe(2).status, 0);
    ASSERT_EQ(net.pauses_ms.size(), 24u);
    double rttest = 0;
    for (std::size_t k = 0; k < 24; k++) {
        const sent_datagram& d = net.sent[k];
        if (k == 12)
            rttest = 40.0 + 8.0 / 8000 * 448;  // hop 1's fitted line at the largest probe size
        double t = path_rtt_ms(p, d.ttl, d.len, reply_len(d.len));
        rttest += (t - rttest) * 0.03125;
        double base = std::max(4 * rttest, 100.0);
        double us = std::round(net.pauses_ms[k] * 1000);
        double u = std::round(us / base);
        SCOPED_TRACE(k);
        EXPECT_GE(u, 500);
        EXPECT_LE(u, 1499);
        EXPECT_NEAR(std::floor(base * u), us, 1.0);
        if (k < 12) {
            EXPECT_EQ(base, 100.0);
        } else {
            EXPECT_GT(base, 160.0);
        }
    }
}

TEST(HopTrace, RecordCountsAndOrder) {
    for (int filter : {1, 2}) {
        SCOPED_TRACE(filter);
        scripted_net net;
        scripted_path p = three_links();
        auto sends = std::make_shared<int>(0);
        // Hop 2 loses three of its six probes and is given up.
        p.lost = [sends](const sent_datagram& d) { return d.ttl == 2 && (*sends)++ % 2 == 0; };
        hop_walk w(setup_run(net, p, 2, 3, 128), 2, target_of(p));
        w.fit.probefilter = filter;
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        w.trace = f;
        scripted_scope scope(net);
        hop_result h1 = w.probe(1);
        ASSERT_EQ(h1.status, 0);
        double slope1 = h1.estimate.thisslope, offset1 = h1.estimate.thisoffset;
        ASSERT_EQ(w.probe(2).status, -1);
        ASSERT_EQ(w.probe(3).status, 0);
        std::vector<trace_line> lines = read_trace(f);
        std::fclose(f);

        std::string reduced, fitted;
        for (int k = 0; k < 3 * filter; k++)
            reduced += "123";
        for (int k = 0; k < 3; k++)
            fitted += filter == 1 ? "45" : "454";
        EXPECT_EQ(types_of(lines, 1), "000000" + reduced + fitted);
        EXPECT_EQ(types_of(lines, 2), "000");
        EXPECT_EQ(types_of(lines, 3), "000000" + reduced + fitted);
        ASSERT_EQ(lines.size(), 2 * (6 + 9 * filter + (filter == 1 ? 6 : 9)) + 3);

        // Raw samples in the order of the probes: sizes and round trips as sent.
        std::vector<sent_datagram> answered;
        int ttl2 = 0;
        for (const sent_datagram& d : net.sent)
            if (d.ttl != 2 || ttl2++ % 2 == 1)
                answered.push_back(d);
        std::size_t next = 0;
        for (const trace_line& t : lines) {
            if (t.type != 0)
                continue;
            ASSERT_LT(next, answered.size());
            const sent_datagram& d = answered[next++];
            EXPECT_EQ(t.ttl, d.ttl);
            EXPECT_EQ(t.size, d.len + reply_len(d.len));
            EXPECT_NEAR(t.value, path_rtt_ms(p, t.ttl, d.len, reply_len(d.len)), 1e-5 * t.value);
        }
        EXPECT_EQ(next, answered.size());
        for (std::size_t k = 0; k + 2 < lines.size(); k++) {
            const trace_line& a = lines[k];
            if (a.type != 1)
                continue;
            const trace_line& b = lines[k + 1];
            const trace_line& c = lines[k + 2];
            ASSERT_EQ(b.type, 2);
            ASSERT_EQ(c.type, 3);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.size, c.size);
            if (a.ttl == 1) {
                // Compared with nothing: all three alike.
                EXPECT_EQ(b.value, a.value);
                EXPECT_EQ(c.value, a.value);
            } else {
                // Hop 3 against hop 1, the last hop analysed.
                double want = a.value - offset1 - slope1 * a.size;
                EXPECT_NEAR(c.value, want, 1e-5 * std::fabs(a.value));
                EXPECT_NEAR(b.value, (8.0 / 2000 + 8.0 / 16000) * a.size + 5.0, 1e-5 * a.value);
            }
        }
    }
}

TEST(HopTrace, FitRecordsFollowTheParityOfTheFitChoice) {
    for (int fit : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(fit);
        scripted_net net;
        scripted_path p = three_links();
        hop_walk w(setup_run(net, p, 2, 3, 128), 2, target_of(p));
        w.fit.alternate_fit = fit;
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        w.trace = f;
        scripted_scope scope(net);
        ASSERT_EQ(w.probe(1).status, 0);
        hop_result h = w.probe(2);
        ASSERT_EQ(h.status, 0);
        std::vector<trace_line> lines = read_trace(f);
        std::fclose(f);
        const hop_estimate& e = h.estimate;
        // Every fit finds the exact lines of a path without noise.
        EXPECT_NEAR(e.slope, 8.0 / 2000, 1e-12);
        EXPECT_NEAR(e.offset, 1.0, 1e-9);
        EXPECT_NEAR(e.thisslope, 8.0 / 8000 + 8.0 / 2000, 1e-12);
        EXPECT_NEAR(e.thisoffset, 3.0, 1e-9);
        EXPECT_EQ(e.fitted_dif, fit % 2 != 0);
        int fives = 0;
        for (const trace_line& t : lines) {
            if (t.ttl != 2)
                continue;
            if (t.type == 4) {
                EXPECT_NEAR(t.value, 0.0, 1e-6);
            }
            if (t.type == 5) {
                fives++;
                double want = fit % 2 != 0 ? 8.0 / 2000 * t.size + 1.0
                                           : (8.0 / 8000 + 8.0 / 2000) * t.size + 3.0;
                EXPECT_NEAR(t.value, want, 1e-5 * want);
            }
        }
        EXPECT_EQ(fives, 3);
    }
}

}  // namespace
}  // namespace tervalin::testing
