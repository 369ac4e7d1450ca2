// Sample reduction: the fastest samples per size, the averaging variant, and the comparators.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "estimate/reduce.h"
#include "core/state.h"

namespace tervalin {
namespace {

using samples = std::vector<probe>;

// Times are compared exactly, which works because the expected means, such as 1.5 and 2.5, have
// exact binary forms. Only size and time are looked at, and a NaN time would never match.
bool same(const samples& a, const samples& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (a[i].size != b[i].size || a[i].time != b[i].time)
            return false;
    return true;
}

// Used for failure messages only; times are shown to six decimals, so a smaller difference does
// not show.
std::string show(const samples& v) {
    std::string s;
    for (const probe& p : v)
        s += "(" + std::to_string(p.size) + ", " + std::to_string(p.time) + ") ";
    return s;
}

// A nonzero average_probes replaces the filter: each size then gives one mean instead of its
// fastest samples.
struct reduce_case {
    const char* name;
    int probefilter;
    int average_probes;
    samples in;
    samples out;     // reduced samples
    samples sorted;  // the input afterwards
};

class Cleandata : public ::testing::TestWithParam<reduce_case> {};

TEST_P(Cleandata, ReducesRunsBySize) {
    const reduce_case& c = GetParam();
    // A copy, because the reduction sorts its input in place and the test checks that order too.
    samples pp = c.in;
    // One slot more than the input, all marked with size -7, which no row uses, so a write past
    // the returned count shows up.
    samples op(pp.size() + 1, probe{-7, -7});
    int n = cleandata(pp.data(), op.data(), static_cast<int>(pp.size()), c.probefilter, c.average_probes);
    // Must hold before going on, since n sets how much of op is read.
    ASSERT_EQ(n, static_cast<int>(c.out.size()));
    samples got(op.begin(), op.begin() + n);
    EXPECT_TRUE(same(got, c.out)) << show(got);
    EXPECT_TRUE(same(pp, c.sorted)) << show(pp);
    // Nothing is written beyond the count.
    for (std::size_t i = static_cast<std::size_t>(n); i < op.size(); i++)
        EXPECT_EQ(op[i].size, -7);
}

const samples mixed = {{64, 3}, {100, 5}, {64, 1}, {64, 2}};
const samples mixed_sorted = {{64, 1}, {64, 2}, {64, 3}, {100, 5}};

INSTANTIATE_TEST_SUITE_P(Rows, Cleandata, ::testing::Values(
    reduce_case{"FastestPerSize", 1, 0, mixed, {{64, 1}, {100, 5}}, mixed_sorted},
    reduce_case{"TwoFastest", 2, 0, mixed, {{64, 1}, {64, 2}, {100, 5}}, mixed_sorted},
    reduce_case{"MeanOfTwoFastest", 1, 2, mixed, {{64, 1.5}, {100, 5}}, mixed_sorted},
    reduce_case{"MeanOfAllWhenRunsAreShorter", 1, 10, mixed, {{64, 2}, {100, 5}}, mixed_sorted},
    reduce_case{"AveragingIgnoresFilter", 3, 1, mixed, {{64, 1}, {100, 5}}, mixed_sorted},
    reduce_case{"SingleSample", 1, 0, {{128, 4.25}}, {{128, 4.25}}, {{128, 4.25}}},
    reduce_case{"OneSizeFilterBelowCount", 3, 0, {{64, 5}, {64, 4}, {64, 3}, {64, 2}, {64, 1}},
                {{64, 1}, {64, 2}, {64, 3}}, {{64, 1}, {64, 2}, {64, 3}, {64, 4}, {64, 5}}},
    reduce_case{"OneSizeFilterAboveCount", 9, 0, {{64, 2}, {64, 1}}, {{64, 1}, {64, 2}},
                {{64, 1}, {64, 2}}},
    reduce_case{"OneSizeAveraged", 1, 4, {{64, 5}, {64, 4}, {64, 3}, {64, 2}, {64, 1}},
                {{64, 2.5}}, {{64, 1}, {64, 2}, {64, 3}, {64, 4}, {64, 5}}},
    reduce_case{"EqualTimesDifferentSizesStayApart", 1, 0, {{100, 2}, {64, 2}},
                {{64, 2}, {100, 2}}, {{64, 2}, {100, 2}}},
    reduce_case{"SizesOrderedWithNegativeTimes", 1, 0, {{300, -1}, {200, 0.5}, {300, -2}, {100, 7}},
                {{100, 7}, {200, 0.5}, {300, -2}}, {{100, 7}, {200, 0.5}, {300, -2}, {300, -1}}}),
    [](const ::testing::TestParamInfo<reduce_case>& i) { return std::string(i.param.name); });

// With a count of 0 the result is 0 and both arrays keep their contents, although they have room.
TEST(CleandataEdges, NoSamplesTouchesNothing) {
    probe pp[2] = {{9, 9}, {1, 1}};
    probe op[2] = {{-7, -7}, {-7, -7}};
    EXPECT_EQ(cleandata(pp, op, 0, 1, 0), 0);
    EXPECT_EQ(pp[0].size, 9);
    EXPECT_EQ(pp[1].size, 1);
    EXPECT_EQ(op[0].size, -7);
    EXPECT_EQ(op[1].size, -7);
}

// A count of -2 still gives one entry per size, timed at the negative zero that dividing 0 by -2
// yields.
TEST(CleandataEdges, NegativeAverageGivesNegativeZeroPerSize) {
    samples pp = mixed;
    samples op(pp.size());
    ASSERT_EQ(cleandata(pp.data(), op.data(), 4, 1, -2), 2);
    EXPECT_EQ(op[0].size, 64);
    EXPECT_EQ(op[1].size, 100);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(op[i].time, 0.0);
        // -0.0 equals 0.0, so only the sign bit tells them apart.
        EXPECT_TRUE(std::signbit(op[i].time));
    }
}

struct compare_case {
    probe a, b;
    int pcmp, tcmp;
};

// pcompare orders by size and then by time, tcompare by time alone: {64, 9} against {100, 1} gives
// -1 and 1. NaN is neither less nor greater than a number, so such a pair counts as equal once
// time decides.
TEST(Comparators, ReturnExactlyMinusOneZeroOrOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const compare_case cases[] = {
        {{64, 9}, {100, 1}, -1, 1},   // size decides before time
        {{100, 1}, {64, 9}, 1, -1},
        {{64, 1}, {64, 2}, -1, -1},   // equal sizes: time decides
        {{64, 2}, {64, 1}, 1, 1},
        {{64, 2}, {64, 2}, 0, 0},
        {{64, -3}, {64, 2}, -1, -1},
        {{64, nan}, {64, 2}, 0, 0},   // times that do not compare
        {{64, 2}, {64, nan}, 0, 0},
        {{1e9, 0}, {-1e9, 1e9}, 1, -1},
    };
    for (const compare_case& c : cases) {
        EXPECT_EQ(pcompare(&c.a, &c.b), c.pcmp) << c.a.size << "," << c.a.time << " vs " << c.b.size << "," << c.b.time;
        EXPECT_EQ(tcompare(&c.a, &c.b), c.tcmp) << c.a.time << " vs " << c.b.time;
    }
}

}  // namespace
}  // namespace tervalin
