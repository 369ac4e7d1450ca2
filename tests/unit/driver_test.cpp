// The size derivation and the path summary line.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "run/driver.h"
#include "core/state.h"
#include "estimate/figures.h"
#include "report/hop_report.h"

namespace tervalin {
namespace {

TEST(DeriveSizes, WorkedExamples) {
    struct row {
        int nsizes, minsize, maxsize;
        int want_nsizes, want_maxsize, want_incr;
    };
    for (const row& c : {
             row{-32, 64, 1500, 45, 1500, 32},   // defaults with a 1500-byte path
             row{10, 64, 1500, 10, 1500, 156},    // -Q 10
             row{-32, 64, 200, 5, 576, 128},      // -m 200: raised by the small-maximum rule
             row{-100, 64, 1500, 15, 1500, 100},  // step 100 is a multiple of 4
             row{-101, 64, 1500, 15, 1500, 100},  // a step is rounded down to a multiple of 4
             row{0, 64, 1500, 360, 1500, 4},      // -Q x: no usable count, step 4
         }) {
        size_plan p = derive_sizes(c.nsizes, c.minsize, c.maxsize);
        EXPECT_EQ(p.error, "") << c.nsizes << " " << c.maxsize;
        EXPECT_EQ(p.nsizes, c.want_nsizes) << c.nsizes;
        EXPECT_EQ(p.maxsize, c.want_maxsize) << c.nsizes;
        EXPECT_EQ(p.incr, c.want_incr) << c.nsizes;
    }
}

TEST(DeriveSizes, UnusableSettingsAreRefusedWithAMessage) {
    struct row {
        int nsizes, minsize, maxsize;
        const char* message;
    };
    for (const row& c : {
             row{-1, 64, 1500, "size step must be at least 4 bytes\n"},
             row{-3, 64, 1500, "size step must be at least 4 bytes\n"},
             row{INT_MIN, 64, 1500, "number of sizes must be at least 2\n"},
             row{1, 64, 1500, "number of sizes must be at least 2\n"},
             row{-32, 990, 1000, "number of sizes must be at least 2\n"},
             row{-32, 1500, 1500, "max packet size (1500) must exceed min packet size (1500) by 4 or more\n"},
             row{-32, 1000, 800, "max packet size (800) must exceed min packet size (1000) by 4 or more\n"},
             row{-32, 64, 40000, "probe sizes must not exceed 32768 bytes\n"},
             row{-32, 40000, 0, "probe sizes must not exceed 32768 bytes\n"},
             // The small-maximum rule must not overflow or exceed the buffer either.
             row{2000000000, 64, 100, "probe sizes must not exceed 32768 bytes\n"},
             row{300, 64, 100, "probe sizes must not exceed 32768 bytes\n"},
         }) {
        size_plan p = derive_sizes(c.nsizes, c.minsize, c.maxsize);
        EXPECT_EQ(p.error, c.message) << c.nsizes << " " << c.minsize << " " << c.maxsize;
    }
}

TEST(DeriveSizes, EveryAcceptedPlanGivesTheHopAPositiveStep) {
    // The hop sequence recomputes the step from the final count; it must stay >= 4.
    for (int nsizes : {-4, -8, -32, -400, 0, 2, 3, 7, 45, 1000})
        for (int maxsize : {68, 100, 256, 1000, 1500, 8192, 32768}) {
            size_plan p = derive_sizes(nsizes, 64, maxsize);
            if (!p.error.empty())
                continue;
            ASSERT_GE(p.nsizes, 2);
            EXPECT_GE(((p.maxsize - 64) / (p.nsizes - 1)) & ~3, 4) << nsizes << " " << maxsize;
            EXPECT_LE(64 + (p.nsizes - 1) * p.incr, p.maxsize);
        }
}

TEST(RecordHop, TheLargestSlopeIsTheBottleneckAndTheFirstTakesZerosPlace) {
    struct row {
        const char* name;
        std::vector<double> slopes;  // hops 1, 2, ...
        double bottleneck;
        std::vector<int> links = {};  // links each line covers; empty: one each
    } rows[] = {
        {"slowest wins", {0.001, 0.004, 0.002}, 0.004},
        {"a negative first slope still replaces 0", {-0.004}, -0.004},
        {"and a larger one replaces it", {-0.004, 0.001}, 0.001},
        {"a zero slope leaves the next to replace it", {0.0, -0.002}, -0.002},
        // A line over several links competes with its links' share; its
        // whole slope is still what the hop holds.
        {"a span's share, not its sum", {0.001, 0.008}, 0.004, {1, 2}},
        {"a span's share that beats the rest", {0.001, 0.009}, 0.003, {1, 3}},
        {"a span's share below a single link's", {0.004, 0.006}, 0.004, {1, 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        path_state path;
        for (std::size_t i = 0; i < r.slopes.size(); i++)
            record_hop(path, static_cast<int>(i) + 1, r.slopes[i], r.links.empty() ? 1 : r.links[i]);
        EXPECT_DOUBLE_EQ(path.bottleneck, r.bottleneck);
        for (std::size_t i = 0; i < r.slopes.size(); i++)
            EXPECT_EQ(path.hopinvbandw[i + 1], r.slopes[i]);
    }
}

class Summary : public ::testing::Test {
protected:
    path_state path;
    double thisslope = 0.0;
    double thisoffset = 0.0;
    std::string summary(int last_hop, int maxsize) {
        return summary_line(summary_record_of(last_hop, maxsize, thisslope, thisoffset, path));
    }
};

TEST_F(Summary, ArithmeticOfTheLine) {
    // Two hops: 8 Mb/s then 2 Mb/s; cumulative line 0.005 ms/byte, 10 ms.
    path.hopinvbandw[1] = 0.001;
    path.hopinvbandw[2] = 0.004;
    path.bottleneck = 0.004;
    thisslope = 0.005;
    thisoffset = 10.0;
    // del = 0.005 * 1500 + 10 = 17.5 ms; bw = 2000 kb/s; S = 0.25 + 1 = 1.25;
    // sfh = 2 * 1500 * 1.25 = 3750; delbw = 10 / 0.004 = 2500 -> 3750 -> + 1875 = 5625.
    EXPECT_EQ(summary(2, 1500), "2 hops, rtt 10.0 ms (17.5 ms), bottleneck 2.0 Mb/s, pipe 5625 bytes\n");
}

TEST_F(Summary, HopsWithoutEstimateAddNothing) {
    path.hopinvbandw[1] = 0.001;
    path.hopinvbandw[2] = 0.0;    // failed hop
    path.hopinvbandw[3] = -0.01;  // negative slope: not counted
    path.bottleneck = 0.001;
    thisslope = 0.001;
    thisoffset = 4.0;
    // S = 1; sfh = 2 * 1000 = 2000; delbw = 4000 -> 4000 + 1000 = 5000.
    EXPECT_EQ(summary(3, 1000), "3 hops, rtt 4.00 ms (5.00 ms), bottleneck 8.0 Mb/s, pipe 5000 bytes\n");
}

TEST_F(Summary, NoBottleneckShowsUnknownBandwidthAndNoPipe) {
    thisoffset = 2.0;
    EXPECT_EQ(summary(0, 1500), "0 hops, rtt 2.00 ms (2.00 ms), bottleneck ?? b/s, pipe 0 bytes\n");
}

TEST_F(Summary, APipeBeyondIntIsClamped) {
    path.hopinvbandw[1] = 1e-12;
    path.bottleneck = 1e-12;
    thisoffset = 1.0;
    std::string line = summary(1, 1500);
    EXPECT_NE(line.find("pipe " + std::to_string(INT_MAX) + " bytes"), std::string::npos) << line;
}

}  // namespace
}  // namespace tervalin
