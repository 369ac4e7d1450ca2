// The report of one hop: the link line, the star line, the host line and the
// path state that the summary reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hop/sequence.h"
#include "hop_setup.h"
#include "report/hop_report.h"
#include "run/settings.h"
#include "run/state.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// The estimate of the worked example: a link of 8192 kbit/s.
void worked_example() {
    reset_run_state();
    hop.slope = 0.0009765625;
    hop.offset = 0.5;
    hop.thisslope = 0.001953125;
    hop.thisoffset = 1.25;
    hop.queue_median = 3;
    hop.queue_hinge = 1.7;
    settings.maxsize = 1500;
    settings.nprobes = 32;
    settings.nsizes = 45;
}

TEST(LinkLine, WorkedExample) {
    worked_example();
    EXPECT_EQ(link_line(20), " |   8.2 Mb/s,   250 us (4.18 ms),  +q 3.00 ms (3.08 KB) *2,  1% dropped\n");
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
        worked_example();
        hop.slope = w.slope;
        hop.queue_median = w.queue_median;
        hop.queue_hinge = w.queue_hinge;
        EXPECT_EQ(link_line(w.drops), std::string(head) + w.line + "\n");
    }
}

TEST(LinkLine, ZeroOrNegativeSlopeShowsNoBandwidthAndNoQueue) {
    for (double slope : {0.0, -0.0009765625}) {
        SCOPED_TRACE(slope);
        worked_example();
        hop.slope = slope;
        hop.queue_median = 50;
        hop.queue_hinge = 3;
        EXPECT_EQ(link_line(0), " |   ?? b/s,   250 us (4.18 ms)\n");
    }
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
void slow_first_router(scripted_net& net) {
    scripted_path p = three_links();
    p.links[0].kbps = 8000;
    p.links[1].kbps = 8000;
    setup_run(net, p, 2, 3, 128);
    auto routed = net.on_send;
    net.on_send = [routed](const sent_datagram& d) {
        std::vector<arrival> v = routed(d);
        if (d.ttl == 1)
            for (arrival& a : v)
                a.after_ms += 0.01 * d.len;
        return v;
    };
}

std::string run_hops(int from, int to) {
    ::testing::internal::CaptureStdout();
    for (int ttl = from; ttl <= to; ttl++)
        probe_one_hop(ttl);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ProbeOneHop, LinkLineThenHostLineAndThePathState) {
    scripted_net net;
    scripted_path p = three_links();
    setup_run(net, p, 2, 3, 256);  // sizes 64, 320 and 576
    scripted_scope scope(net);
    std::string out = run_hops(1, 3);
    EXPECT_EQ(out,
              " |    500 Kb/s,   1.00 ms (11.2 ms)\n"
              " 1 198.18.1.1\n"
              " |   2.0 Mb/s,   500 us (14.5 ms)\n"
              " 2 198.18.2.1\n"
              " |   8.0 Mb/s,   250 us (15.6 ms)\n"
              " 3 198.18.3.1\n");
    EXPECT_NEAR(path.hopinvbandw[1], 8.0 / 500, 1e-12);
    EXPECT_NEAR(path.hopinvbandw[2], 8.0 / 2000, 1e-12);
    EXPECT_NEAR(path.hopinvbandw[3], 8.0 / 8000, 1e-12);
    EXPECT_NEAR(path.bottleneck, 8.0 / 500, 1e-12);
    EXPECT_EQ(hop.got_to_dest, 1);
}

TEST(ProbeOneHop, FailedHopPrintsOnlyItsStarLine) {
    scripted_net net;
    scripted_path p = three_links();
    p.lost = [](const sent_datagram& d) { return d.ttl == 2; };
    setup_run(net, p, 2, 3, 256);
    scripted_scope scope(net);
    std::string out = run_hops(1, 3);
    // Hop 3 is measured against hop 1: links 2 and 3 together.
    EXPECT_EQ(out,
              " |    500 Kb/s,   1.00 ms (11.2 ms)\n"
              " 1 198.18.1.1\n"
              " 2  *\n"
              " |   1.6 Mb/s,   750 us (15.6 ms)\n"
              " 3 198.18.3.1\n");
    EXPECT_EQ(path.hopinvbandw[2], 0.0);
    EXPECT_NEAR(path.hopinvbandw[3], 8.0 / 2000 + 8.0 / 8000, 1e-12);
    EXPECT_NEAR(path.bottleneck, 8.0 / 500, 1e-12);
}

TEST(ProbeOneHop, HopAnsweredFromTwoAddressesIsMarkedAndNamedByTheFirst) {
    scripted_net net;
    scripted_path p = three_links();
    auto replies = std::make_shared<int>(0);
    p.answerer = [replies](const sent_datagram& d, std::uint32_t router) {
        if (d.ttl != 2)
            return router;
        return (*replies)++ % 3 == 1 ? other : router;
    };
    setup_run(net, p, 2, 3, 256);
    scripted_scope scope(net);
    std::string out = run_hops(1, 3);
    EXPECT_EQ(out,
              " |    500 Kb/s,   1.00 ms (11.2 ms)\n"
              " 1 198.18.1.1\n"
              "                        -> 198.18.9.9 (3)       \n"
              " |   2.0 Mb/s,   500 us (14.5 ms)\n"
              " 2?198.18.2.1\n"
              " |   8.0 Mb/s,   250 us (15.6 ms)\n"
              " 3 198.18.3.1\n");
}

// The first reported hop sets the bottleneck whatever its slope; a later,
// larger slope replaces it.
TEST(ProbeOneHop, BottleneckFromTheFirstReportedHopEvenWhenNegative) {
    scripted_net net;
    slow_first_router(net);
    scripted_scope scope(net);
    ASSERT_EQ(do_probe_sequence(1), 0);  // the unreported hop before the first
    EXPECT_NEAR(hop.thisslope, 0.001 + 0.005, 1e-12);
    std::string out = run_hops(2, 3);
    EXPECT_NEAR(path.hopinvbandw[2], -0.004, 1e-12);
    EXPECT_NEAR(path.hopinvbandw[3], 0.001, 1e-12);
    EXPECT_NEAR(path.bottleneck, 0.001, 1e-12);
    EXPECT_EQ(out.substr(0, 12), " |   ?? b/s,");
}

TEST(ProbeOneHop, NegativeFirstSlopeStaysBottleneckWhenNothingLarger) {
    scripted_net net;
    slow_first_router(net);
    scripted_scope scope(net);
    ASSERT_EQ(do_probe_sequence(1), 0);
    run_hops(2, 2);
    EXPECT_NEAR(path.bottleneck, -0.004, 1e-12);
}

}  // namespace
}  // namespace tervalin::testing
