// Line fits: the robust fit's pair window and medians, least squares, and the scratch array.
#include <gtest/gtest.h>

#include "support/alloc_limit.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "estimate/fit.h"
#include "core/state.h"

namespace tervalin {
namespace {

using samples = std::vector<probe>;

struct fit_case {
    const char* name;
    double spacing;
    double locality;
    samples pts;
    double offset;
    double slope;
};

class Rfit : public ::testing::TestWithParam<fit_case> {};

TEST_P(Rfit, SlopeAndOffset) {
    const fit_case& c = GetParam();
    double offset = -99, slope = -99;
    EXPECT_TRUE(rfit(c.pts.data(), static_cast<int>(c.pts.size()), &offset, &slope, c.locality, c.spacing));
    EXPECT_NEAR(slope, c.slope, 1e-12);
    EXPECT_NEAR(offset, c.offset, 1e-12);
}

// Four sizes 100, 150 and 250 bytes apart, spanning 500 bytes. So few sizes
// pair the largest one too: slopes 0.01 (100 apart), 0.016 and 0.064 (250
// apart), 0.02 (150 apart), 0.016 (500 apart).
const samples uneven = {{0, 0}, {100, 1}, {250, 4}, {500, 20}};
const samples spec3 = {{128, 1}, {256, 2}, {384, 10}};
// Five sizes on the line 0.01 ms per byte, the largest 45 ms above it.
const samples five = {{100, 1}, {200, 2}, {300, 3}, {400, 4}, {500, 50}};

INSTANTIATE_TEST_SUITE_P(Rows, Rfit, ::testing::Values(
    fit_case{"OnePoint", 0.5, 1.0, {{64, 3}}, 0, 0},
    // Two sizes are one pair, and the line through them.
    fit_case{"TwoSizesGiveTheirLine", 0.5, 1.0, {{64, 1}, {1500, 9}}, 1 - 64 * 8.0 / 1436, 8.0 / 1436},
    fit_case{"TwoSizesTwiceEach", 0.5, 1.0, {{64, 1}, {64, 1.5}, {1500, 9}, {1500, 9.5}}, 1.25 - 64 * 8.0 / 1436,
             8.0 / 1436},
    // Three sizes are three pairs (1/128, 9/256, 1/16): the median is the middle one.
    fit_case{"ThreeSizesMedianOfAllPairs", 0.5, 1.0, spec3, -3.5, 9.0 / 256},
    fit_case{"AllOneSize", 0.5, 1.0, {{64, 1}, {64, 2}, {64, 3}, {64, 4}}, 0, 0},
    fit_case{"EmptyWindow", 0.6, 0.5, spec3, 0, 0},
    // From five sizes on, the largest spans the range but pairs with none: 45
    // ms above the line, it moves neither median.
    fit_case{"OutlierAtTheEnd", 0.5, 1.0, five, 0, 0.01},
    // Both ends of the window count: 100 .. 250; slopes 0.01, 0.016, 0.02, 0.064.
    fit_case{"WindowEndsIncluded", 0.2, 0.5, uneven, -0.25, 0.018},
    // Upper end 245: the 250-byte pairs drop out, leaving an even count of
    // slopes 0.01, 0.01, 0.02, 0.02 whose median is the mean of the middle two.
    fit_case{"PairTooFarApart", 0.2, 0.49, uneven, 0.125, 0.015},
    // Lower end 105: the 100-byte pair drops out; slopes 0.016, 0.02, 0.064.
    fit_case{"PairTooClose", 0.21, 0.5, uneven, -0.5, 0.02},
    // Four pairs (200, 300, 150 and 250 apart; 50 and 100 are too close):
    // slopes 1/150, 0.01, 0.012, 1/75 whose median is (0.01 + 0.012) / 2;
    // offsets -0.3, -0.1, 0.35 and 0.6, whose median is (-0.1 + 0.35) / 2.
    fit_case{"EvenMedians", 0.5, 1.0, {{100, 1}, {150, 2}, {300, 3}, {400, 5}}, 0.125, 0.011}),
    [](const ::testing::TestParamInfo<fit_case>& i) { return std::string(i.param.name); });

// A line of 40 sizes in which a few samples met queueing: the robust fit
// finds the line, least squares does not.
samples queued_line() {
    samples v;
    for (int k = 0; k < 40; k++)
        v.push_back({100.0 + 36 * k, 0.5 + 0.01 * (100.0 + 36 * k)});
    v[3].time += 4;
    v[17].time += 9;
    v[18].time += 2.5;
    v[30].time += 6;
    return v;
}

TEST(RfitRobust, QueuedSamplesMoveNeitherMedian) {
    samples v = queued_line();
    double offset, slope;
    rfit(v.data(), 40, &offset, &slope, 1.0, 0.5);
    EXPECT_NEAR(slope, 0.01, 1e-12);
    EXPECT_NEAR(offset, 0.5, 1e-9);
    linfit(v.data(), 40, &offset, &slope);
    EXPECT_GT(std::fabs(offset - 0.5), 0.1);
}

TEST(RfitCalls, EachCallStandsAlone) {
    samples big = queued_line();
    double offset, slope;
    // Small, then larger, then small again: nothing carries over.
    rfit(five.data(), 5, &offset, &slope, 1.0, 0.5);
    EXPECT_DOUBLE_EQ(slope, 0.01);
    rfit(big.data(), 40, &offset, &slope, 1.0, 0.5);
    EXPECT_NEAR(slope, 0.01, 1e-12);
    rfit(spec3.data(), 3, &offset, &slope, 1.0, 0.5);
    EXPECT_DOUBLE_EQ(slope, 9.0 / 256);
    EXPECT_DOUBLE_EQ(offset, -3.5);
    // No points at all: nothing to span, both results 0.
    offset = slope = -1;
    EXPECT_TRUE(rfit(big.data(), 0, &offset, &slope, 1.0, 0.5));
    EXPECT_EQ(offset, 0.0);
    EXPECT_EQ(slope, 0.0);
}

#ifndef TERVALIN_NO_ALLOC_LIMIT
// Exits 0 when the fit reports its scratch unobtainable, with both results 0.
[[noreturn]] void fit_within_1gb(const samples& v) {
    testing::limit_address_space(1UL << 30);
    double o = -1, s = -1;
    bool ok = rfit(v.data(), static_cast<int>(v.size()), &o, &s, 1.0, 0.5);
    std::exit(!ok && o == 0.0 && s == 0.0 ? 0 : 3);
}
#endif

TEST(RfitScratchDeathTest, UnobtainableScratchIsReportedNotFatal) {
#ifdef TERVALIN_NO_ALLOC_LIMIT
    GTEST_SKIP() << "address-space limits do not combine with the address sanitizer";
#else
    samples v(20000);
    for (int k = 0; k < 20000; k++)
        v[k] = {64.0 + k, 1.0};
    // 20000 x 20000 doubles are 3.2 GB, beyond a 1 GB address space.
    EXPECT_EXIT(fit_within_1gb(v), ::testing::ExitedWithCode(0), "");
#endif
}

struct linfit_case {
    const char* name;
    samples pts;
    double offset;
    double slope;
};

class Linfit : public ::testing::TestWithParam<linfit_case> {};

TEST_P(Linfit, SlopeAndOffset) {
    const linfit_case& c = GetParam();
    double offset = -99, slope = -99;
    linfit(c.pts.data(), static_cast<int>(c.pts.size()), &offset, &slope);
    EXPECT_NEAR(slope, c.slope, 1e-12);
    EXPECT_NEAR(offset, c.offset, 1e-12);
    EXPECT_FALSE(std::isnan(slope));
    EXPECT_FALSE(std::isnan(offset));
}

INSTANTIATE_TEST_SUITE_P(Rows, Linfit, ::testing::Values(
    linfit_case{"ThreePoints", spec3, -14.0 / 3, 9.0 / 256},
    linfit_case{"ExactLine", {{64, 1.64}, {500, 6}, {1500, 16}}, 1, 0.01},
    // Fewer than two distinct sizes: no slope can be told; the flat line
    // through the mean time.
    linfit_case{"AllOneSize", {{64, 1}, {64, 2}, {64, 6}}, 3, 0},
    linfit_case{"OnePoint", {{64, 2.5}}, 2.5, 0},
    linfit_case{"NoPoints", {}, 0, 0}),
    [](const ::testing::TestParamInfo<linfit_case>& i) { return std::string(i.param.name); });

TEST(Dcompare, ReturnsExactlyMinusOneZeroOrOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct { double a, b; int r; } cases[] = {
        {1, 2, -1}, {2, 1, 1}, {2, 2, 0}, {-0.0, 0.0, 0}, {-5, -4, -1},
        {nan, 1, 1}, {1, nan, 1}, {1e-300, 2e-300, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dcompare(&c.a, &c.b), c.r) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tervalin
