// The report of one hop: the link line, the star line, and the lines of
// measured hops composed from them.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "estimate/figures.h"
#include "estimate/intervals.h"
#include "hop/sequence.h"
#include "hop_setup.h"
#include "hop_walk.h"
#include "report/hop_report.h"
#include "core/settings.h"
#include "core/state.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// The estimate of the worked example: a link of 8192 kbit/s, probes up to
// 1500 bytes, 32 probes at each of 45 sizes.
hop_estimate worked_example() {
    hop_estimate e;
    e.slope = 0.0009765625;
    e.offset = 0.5;
    e.thisslope = 0.001953125;
    e.thisoffset = 1.25;
    e.queue_median = 3;
    e.queue_hinge = 1.7;
    return e;
}
constexpr int npack = 32 * 45;
constexpr int maxsize = 1500;

TEST(LinkLine, WorkedExample) {
    EXPECT_EQ(link_line(link_record_of(worked_example(), 20, npack, maxsize)),
              " |   8.2 Mb/s,   250 us (4.18 ms),  +q 3.00 ms (3.08 KB) *2,  1% dropped\n");
}

// Every piece is left out at its bound: all comparisons are strict.
TEST(LinkLine, PiecesAndTheirBounds) {
    struct row {
        const char* name;
        double slope, queue_median, queue_hinge;
        int drops;
        const char* line;
    };
    const char* head = " |   8.2 Mb/s,   250 us (4.18 ms)";
    const row rows[] = {
        {"queue median of exactly 1 ms", 0.0009765625, 1.0, 5, 0, ""},
        {"queue of exactly maxsize bytes", 0.0009765625, 1500 / 1024.0, 5, 0, ""},
        {"queue of a little more than maxsize", 0.0009765625, 1504 / 1024.0, 0, 0, ",  +q 1.47 ms (1.51 KB)"},
        {"hinge of exactly 1", 0.0009765625, 3, 1.0, 0, ",  +q 3.00 ms (3.08 KB)"},
        {"hinge of 1.5 rounds to 2", 0.0009765625, 3, 1.5, 0, ",  +q 3.00 ms (3.08 KB) *2"},
        {"14 drops of 1440", 0.0009765625, 0, 0, 14, ""},
        {"15 drops of 1440", 0.0009765625, 0, 0, 15, ",  1% dropped"},
        {"720 drops of 1440", 0.0009765625, 0, 0, 719, ",  49% dropped"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        hop_estimate e = worked_example();
        e.slope = w.slope;
        e.queue_median = w.queue_median;
        e.queue_hinge = w.queue_hinge;
        EXPECT_EQ(link_line(link_record_of(e, w.drops, npack, maxsize)), std::string(head) + w.line + "\n");
    }
}

// A line over several links says how many, after every other piece; one
// link says nothing.
TEST(LinkLine, ALineOverSeveralLinksSaysSo) {
    const char* full = " |   8.2 Mb/s,   250 us (4.18 ms),  +q 3.00 ms (3.08 KB) *2,  1% dropped";
    EXPECT_EQ(link_line(link_record_of(worked_example(), 20, npack, maxsize, 1)), std::string(full) + "\n");
    EXPECT_EQ(link_line(link_record_of(worked_example(), 20, npack, maxsize, 2)),
              std::string(full) + ",  spans 2 links\n");
    EXPECT_EQ(link_line(link_record_of(worked_example(), 0, npack, maxsize, 12)),
              " |   8.2 Mb/s,   250 us (4.18 ms),  +q 3.00 ms (3.08 KB) *2,  spans 12 links\n");
}

TEST(LinkLine, ZeroOrNegativeSlopeShowsNoBandwidthAndNoQueue) {
    for (double slope : {0.0, -0.0009765625}) {
        SCOPED_TRACE(slope);
        hop_estimate e = worked_example();
        e.slope = slope;
        e.queue_median = 50;
        e.queue_hinge = 3;
        EXPECT_EQ(link_line(link_record_of(e, 0, npack, maxsize)), " |   ?? b/s,   250 us (4.18 ms)\n");
    }
}

// The printed interval holds the computed one: its ends round away from the
// estimate, to three significant digits in the unit the figure is written
// in (whole microseconds for a delay below 0.9 ms), never finer than a
// thousandth of the figure, in plain notation; an end already on that grid
// stays. An end more than 1000 times the figure (a delay's taken as 1 ms at
// least), or beyond any link (10 Tbit/s, 3600 s), is "?" as an unbounded one.
TEST(IntervalText, EndsRoundOutward) {
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        const char* name;
        bool delay;
        bounds b;
        const char* text;
    };
    const row rows[] = {
        {"Mb/s, ends inside the estimate's digits", false, {2000, 1999.4, 2000.3, true}, " [1.99, 2.01]"},
        {"Mb/s, ends on the grid", false, {2000, 1990, 2010, true}, " [1.99, 2.01]"},
        {"kb/s, an end rounding up to a new digit", false, {900, 851.2, 999.7, true}, " [851, 1000]"},
        {"unbounded above", false, {93000, 86540, inf, true}, " [86.5, ?]"},
        {"no interval", false, {93000, 0, 0, false}, " [?]"},
        {"delay in us", true, {0.489, 0.4874, 0.4916, true}, " [487, 492]"},
        {"delay in ms", true, {0.9925, 0.99215, 0.99295, true}, " [0.992, 0.993]"},
        {"delay reaching below zero", true, {0.002, -0.0003, 0.0043, true}, " [-1, 5]"},
        {"delay of exactly zero at an end", true, {0.002, 0, 0.004, true}, " [0, 4]"},
        {"b/s, in b/s as the figure", false, {0.5, 0.4123, 0.6789, true}, " [412, 679]"},
        {"Kb/s, trailing zeros dropped", false, {56.32, 50.04, 61.26, true}, " [50, 61.3]"},
        {"Mb/s, a tiny lower end", false, {57000, 0.0123, 80000, true}, " [0, 80]"},
        {"Mb/s, a huge upper end within the bound", false, {57000, 34000, 2.34e7, true}, " [34, 23400]"},
        {"Mb/s, an upper end at the bound", false, {57000, 34000, 5.7e7, true}, " [34, 57000]"},
        {"Mb/s, an upper end beyond the bound", false, {57000, 34000, 5.71e7, true}, " [34, ?]"},
        {"Gb/s, written in Mb/s", false, {2.5e6, 2.4e6, 2.61e6, true}, " [2400, 2610]"},
        {"beyond any link", false, {2e7, 1.9e7, 1.5e10, true}, " [19000, ?]"},
        {"bandwidth wholly beyond the bound", false, {1000, 2e6, 3e6, true}, " [?, ?]"},
        {"us, a huge upper end within the bound", true, {0.05, 0.01, 800, true}, " [10, 800000]"},
        {"us, ends beyond the bound either side", true, {0.05, -2000, 1500, true}, " [?, ?]"},
        {"ms, a huge upper end within the bound", true, {25, 24.9, 23400, true}, " [24.9, 23400]"},
        {"ms, a tiny lower end", true, {5, 0.0000123, 5.1, true}, " [0.00001, 5.1]"},
        {"sec, in sec as the figure", true, {1500, 1400, 1600, true}, " [1.4, 1.6]"},
        {"sec, beyond any wait", true, {2e6, 1.9e6, 4e6, true}, " [1900, ?]"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        interval_record i = interval_record_of(w.b);
        EXPECT_EQ(w.delay ? delay_interval(i, w.b.value) : bandwidth_interval(i, w.b.value), w.text);
    }
}

TEST(StarLine, TwoColumnsThenAStar) {
    EXPECT_EQ(star_line(2), " 2  *");
    EXPECT_EQ(star_line(30), "30  *");
    EXPECT_EQ(star_line(255), "255  *");
}

scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 500, 1.0, 1500, false}, {r2, 2000, 0.5, 1500, false}, {dst, 8000, 0.25, 1500, false}};
    return p;
}

// Two 8000 kbit/s links whose first router is slow to answer large probes:
// 0.01 ms a probe byte, 0.005 ms a sample byte, which hop 2 then appears to
// win back. Sizes 64, 192 and 320, replies of probe + 28 bytes.
size_plan slow_first_router(scripted_net& net) {
    scripted_path p = three_links();
    p.links[0].kbps = 8000;
    p.links[1].kbps = 8000;
    size_plan plan = setup_run(net, p, 2, 3, 128);
    auto routed = net.on_send;
    net.on_send = [routed](const sent_datagram& d) {
        std::vector<arrival> v = routed(d);
        if (d.ttl == 1)
            for (arrival& a : v)
                a.after_ms += 0.01 * d.len;
        return v;
    };
    return plan;
}

// Probes hops from..to, and returns their report lines and each hop's result.
std::string run_hops(hop_walk& w, int from, int to, std::vector<hop_result>* results = nullptr) {
    std::string out;
    for (int ttl = from; ttl <= to; ttl++) {
        hop_result h = w.probe(ttl);
        EXPECT_FALSE(h.error.raised()) << ttl;
        out += w.report(ttl, h);
        if (results != nullptr)
            results->push_back(h);
    }
    return out;
}

TEST(HopReport, LinkLineThenHostLineAndTheSlopes) {
    scripted_net net;
    scripted_path p = three_links();
    hop_walk w(setup_run(net, p, 2, 3, 256), 2, target_of(p));  // sizes 64, 320 and 576
    scripted_scope scope(net);
    ::testing::internal::CaptureStdout();
    std::vector<hop_result> h;
    std::string out = run_hops(w, 1, 3, &h);
    // Probing prints nothing itself.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out,
              " |    500 Kb/s,   1.00 ms (11.2 ms)\n"
              " 1 198.18.1.1\n"
              " |   2.0 Mb/s,   500 us (14.5 ms)\n"
              " 2 198.18.2.1\n"
              " |   8.0 Mb/s,   250 us (15.6 ms)\n"
              " 3 198.18.3.1\n");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_NEAR(h[0].estimate.slope, 8.0 / 500, 1e-12);
    EXPECT_NEAR(h[1].estimate.slope, 8.0 / 2000, 1e-12);
    EXPECT_NEAR(h[2].estimate.slope, 8.0 / 8000, 1e-12);
    EXPECT_FALSE(h[1].reached);
    EXPECT_TRUE(h[2].reached);
}

TEST(HopReport, FailedHopGivesOnlyItsStarLine) {
    scripted_net net;
    scripted_path p = three_links();
    p.lost = [](const sent_datagram& d) { return d.ttl == 2; };
    hop_walk w(setup_run(net, p, 2, 3, 256), 2, target_of(p));
    scripted_scope scope(net);
    std::vector<hop_result> h;
    std::string out = run_hops(w, 1, 3, &h);
    // Hop 3 is measured against hop 1: links 2 and 3 together.
    EXPECT_EQ(out,
              " |    500 Kb/s,   1.00 ms (11.2 ms)\n"
              " 1 198.18.1.1\n"
              " 2  *\n"
              " |   1.6 Mb/s,   750 us (15.6 ms)\n"
              " 3 198.18.3.1\n");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].status, -1);
    EXPECT_NEAR(h[2].estimate.slope, 8.0 / 2000 + 8.0 / 8000, 1e-12);
}

TEST(HopReport, HopAnsweredFromTwoAddressesIsMarkedAndNamedByTheFirst) {
    scripted_net net;
    scripted_path p = three_links();
    auto replies = std::make_shared<int>(0);
    p.answerer = [replies](const sent_datagram& d, const net_addr& router) {
        if (d.ttl != 2)
            return router;
        return (*replies)++ % 3 == 1 ? other : router;
    };
    hop_walk w(setup_run(net, p, 2, 3, 256), 2, target_of(p));
    scripted_scope scope(net);
    EXPECT_EQ(run_hops(w, 1, 3),
              " |    500 Kb/s,   1.00 ms (11.2 ms)\n"
              " 1 198.18.1.1\n"
              "                        -> 198.18.9.9 (3)       \n"
              " |   2.0 Mb/s,   500 us (14.5 ms)\n"
              " 2?198.18.2.1\n"
              " |   8.0 Mb/s,   250 us (15.6 ms)\n"
              " 3 198.18.3.1\n");
}

// A router slow to answer large probes makes the next link look faster than
// nothing: its slope is negative, and its line shows no bandwidth.
TEST(HopReport, HopAfterASlowRouterHasANegativeSlope) {
    scripted_net net;
    hop_walk w(slow_first_router(net), 2, target_of(three_links()));
    scripted_scope scope(net);
    hop_result first = w.probe(1);  // the unreported hop before the first
    ASSERT_EQ(first.status, 0);
    EXPECT_NEAR(first.estimate.thisslope, 0.001 + 0.005, 1e-12);
    std::vector<hop_result> h;
    std::string out = run_hops(w, 2, 3, &h);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_NEAR(h[0].estimate.slope, -0.004, 1e-12);
    EXPECT_NEAR(h[1].estimate.slope, 0.001, 1e-12);
    EXPECT_EQ(out.substr(0, 12), " |   ?? b/s,");
}

}  // namespace
}  // namespace tervalin::testing
