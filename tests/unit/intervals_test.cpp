// Link intervals from the spread between groups of rounds, the t quantiles
// under them, and the rule that says a link is measured well enough.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "hop/intervals.h"

namespace tervalin::testing {
namespace {

TEST(TQuantile, AgreesWithTheTables) {
    struct row {
        double confidence;
        int df;
        double t;
    } rows[] = {
        {0.95, 1, 12.7062}, {0.95, 2, 4.3027}, {0.95, 4, 2.7764}, {0.95, 10, 2.2281},
        {0.99, 5, 4.0321},  {0.90, 30, 1.6973}, {0.95, 100000, 1.9600}, {0.5, 3, 0.7649},
    };
    for (const row& r : rows)
        EXPECT_NEAR(t_quantile(r.confidence, r.df), r.t, 5e-4) << r.confidence << " " << r.df;
}

constexpr int reply_bytes = 56;
const std::vector<int> sizes_sent = {64, 400, 800, 1200, 1500};

// One sample per size in each of `rounds` rounds, on the line
// offset + slope x (bytes sent and received), the slope of round r
// raised by slope_of_group[r mod 5].
std::vector<round_sample> samples(double offset, double slope, int rounds,
                                  const std::vector<double>& slope_of_group = {0, 0, 0, 0, 0}) {
    std::vector<round_sample> out;
    for (int r = 0; r < rounds; r++)
        for (int sent : sizes_sent) {
            double size = sent + reply_bytes;
            double s = slope + slope_of_group[r % interval_groups];
            out.push_back({probe{size, offset + s * size, sent}, r});
        }
    return out;
}

// The per-link sum of two hops' lines: the second hop's samples are the
// first's plus the link's own line.
std::vector<round_sample> plus_line(std::vector<round_sample> s, double offset, double slope) {
    for (round_sample& r : s)
        r.p.time += offset + slope * r.p.size;
    return s;
}

const fit_options fit;  // the defaults: robust fit of the differenced samples
const systematic none{0, 0, 0};  // no allowance: the spread alone
const systematic allowance{};

TEST(LinkIntervals, RoundsThatAgreeGiveAPointAndTheLink) {
    // 10 Mbit/s and 1 ms one way from this host; then 2 Mbit/s and 5 ms
    // behind it, differenced against the first hop's samples.
    std::vector<round_sample> hop1 = samples(2.0, 0.0008, 10);
    link_bounds first = link_intervals({}, hop1, fit, 0.95, none);
    EXPECT_EQ(first.groups, 5);
    EXPECT_NEAR(first.bandwidth.value, 10000, 1e-6);
    EXPECT_NEAR(first.delay.value, 1.0, 1e-9);
    EXPECT_TRUE(first.bandwidth.known && first.delay.known);
    EXPECT_NEAR(first.bandwidth.hi - first.bandwidth.lo, 0, 1e-6);
    EXPECT_TRUE(link_precise(first, 0.05, 0.025));

    link_bounds second = link_intervals(hop1, plus_line(hop1, 10.0, 0.004), fit, 0.95, none);
    EXPECT_NEAR(second.bandwidth.value, 2000, 1e-6);
    EXPECT_NEAR(second.delay.value, 5.0, 1e-9);
    EXPECT_NEAR(second.delay.hi - second.delay.lo, 0, 1e-9);
}

// Groups whose slopes differ by -2, -1, 0, 1 and 2 steps: the estimate from
// every sample keeps each size's fastest, those of the lowest slope; the
// interval is t(4) x their standard deviation over the root of 5 around it.
TEST(LinkIntervals, TheSpreadBetweenGroupsSetsTheWidth) {
    const double slope = 0.0008, step = 0.00001;
    std::vector<round_sample> hop = samples(2.0, slope, 10, {-2 * step, -step, 0, step, 2 * step});
    link_bounds b = link_intervals({}, hop, fit, 0.95, none);
    ASSERT_EQ(b.groups, 5);
    double centre = slope - 2 * step;
    double half = 2.776445 * std::sqrt(2.5) * step / std::sqrt(5.0);
    EXPECT_NEAR(b.slope.value, centre, 1e-12);
    EXPECT_NEAR(b.slope.lo, centre - half, 1e-9);
    EXPECT_NEAR(b.slope.hi, centre + half, 1e-9);
    EXPECT_NEAR(b.bandwidth.value, 8 / centre, 1e-6);
    EXPECT_NEAR(b.bandwidth.lo, 8 / (centre + half), 1e-3);
    EXPECT_NEAR(b.bandwidth.hi, 8 / (centre - half), 1e-3);
    // All groups share the offset at size 0: no spread there.
    EXPECT_NEAR(b.delay.hi - b.delay.lo, 0, 1e-9);
    // About +/-2.5 % of the bandwidth: done at 5 %, not at 2 %.
    EXPECT_TRUE(link_precise(b, 0.05, 0.025));
    EXPECT_FALSE(link_precise(b, 0.02, 0.025));
}

// Rounds that agree leave the allowance alone: per byte, its share of the
// whole path's time per byte up to the hop beside the time stamps' error
// over the size range; on the delay, the host's share beside what the
// per-byte error adds up to at the mean size. Behind a slow link the
// allowance outgrows a fast link's precision, and no probe changes that.
TEST(LinkIntervals, TheAllowanceWidensWhatTheSpreadCannotShow) {
    const double mean_size = (120 + 456 + 856 + 1256 + 1556) / 5.0, range = 1556 - 120;
    struct row {
        const char* name;
        double slope1, slope2;   // the two links, ms per byte
        double precision;
        bool precise, reachable;
    } rows[] = {
        {"10 Mbit/s behind 10 Mbit/s", 0.0008, 0.0008, 0.05, true, true},
        {"50 Mbit/s behind 2 Mbit/s", 0.004, 0.00016, 0.05, false, false},
        // About +/-10.4 %: precise with no spread at all, but it leaves a
        // spread less room than the allowance itself.
        {"the same at 12 %", 0.004, 0.00016, 0.12, true, false},
        {"the same at 20 %", 0.004, 0.00016, 0.20, true, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<round_sample> hop1 = samples(2.0, w.slope1, 10);
        link_bounds first = link_intervals({}, hop1, fit, 0.95, allowance);
        double per_byte = allowance.per_byte * w.slope1;
        EXPECT_NEAR(first.slope.half_width(), std::hypot(per_byte, allowance.stamps_ms / range), 1e-12);
        EXPECT_NEAR(first.offset.half_width(), std::hypot(2 * allowance.delay_ms, per_byte * mean_size), 1e-9);
        EXPECT_NEAR(first.delay.half_width(), first.offset.half_width() / 2, 1e-12);

        link_bounds second = link_intervals(hop1, plus_line(hop1, 1.0, w.slope2), fit, 0.95, allowance);
        per_byte = allowance.per_byte * (w.slope1 + w.slope2);
        EXPECT_NEAR(second.slope.value, w.slope2, 1e-12);
        EXPECT_NEAR(second.slope.half_width(), std::hypot(per_byte, allowance.stamps_ms / range), 1e-12);
        EXPECT_NEAR(second.bandwidth.lo, 8 / (w.slope2 + second.slope.half_width()), 1e-6);
        EXPECT_EQ(link_precise(second, w.precision, 0.025), w.precise);
        EXPECT_EQ(link_reachable(second, w.precision, 0.025), w.reachable);
    }
    // No interval: not reachable yet either.
    EXPECT_FALSE(link_reachable(link_intervals({}, samples(2.0, 0.0008, 2), fit, 0.95), 0.5, 1.0));
}

// The spread and the allowance add in quadrature; reachability looks at the
// allowance alone.
TEST(LinkIntervals, SpreadAndAllowanceAddInQuadrature) {
    const double slope = 0.0008, step = 0.00001;
    std::vector<round_sample> hop = samples(2.0, slope, 10, {-2 * step, -step, 0, step, 2 * step});
    link_bounds spread = link_intervals({}, hop, fit, 0.95, none);
    link_bounds both = link_intervals({}, hop, fit, 0.95, allowance);
    EXPECT_NEAR(both.slope.half_width(), std::hypot(spread.slope.half_width(), both.slope_floor), 1e-12);
    EXPECT_NEAR(both.offset.half_width(), std::hypot(spread.offset.half_width(), both.offset_floor), 1e-12);
    // About +/-2.6 % with the allowance: not done at 2 %, but within reach.
    EXPECT_FALSE(link_precise(both, 0.02, 0.025));
    EXPECT_TRUE(link_reachable(both, 0.02, 0.025));
}

TEST(LinkIntervals, TooFewGroupsOrAnUnboundedBandwidthAreNotDone) {
    // Two rounds: two groups, an estimate but no interval.
    link_bounds two = link_intervals({}, samples(2.0, 0.0008, 2), fit, 0.95);
    EXPECT_EQ(two.groups, 2);
    EXPECT_NEAR(two.bandwidth.value, 10000, 1e-6);
    EXPECT_FALSE(two.bandwidth.known);
    EXPECT_FALSE(link_precise(two, 0.5, 1.0));

    // A slope interval that reaches below 0: the bandwidth has no upper end.
    const double slope = 0.00001;
    link_bounds wide =
        link_intervals({}, samples(2.0, slope, 10, {0, 0, 4 * slope, 8 * slope, 12 * slope}), fit, 0.95, none);
    ASSERT_TRUE(wide.bandwidth.known);
    EXPECT_LT(wide.slope.lo, 0);
    EXPECT_EQ(wide.bandwidth.hi, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(link_precise(wide, 0.5, 1.0));

    // Nothing, or a single size, gives nothing at all.
    EXPECT_EQ(link_intervals({}, {}, fit, 0.95).groups, 0);
    std::vector<round_sample> one_size;
    for (int r = 0; r < 10; r++)
        one_size.push_back({probe{120, 1.0, 64}, r});
    link_bounds none = link_intervals({}, one_size, fit, 0.95);
    EXPECT_FALSE(none.bandwidth.known);
    EXPECT_EQ(none.bandwidth.value, 0);
}

TEST(LinkPrecise, BothSidesOfBothFiguresCount) {
    auto make = [](double bw, double lo, double hi, double d, double dlo, double dhi) {
        link_bounds b;
        b.bandwidth = {bw, lo, hi, true};
        b.delay = {d, dlo, dhi, true};
        return b;
    };
    struct row {
        const char* name;
        link_bounds b;
        bool done;
    } rows[] = {
        {"inside on every side", make(1000, 960, 1040, 1.0, 0.875, 1.125), true},
        {"at the bounds exactly", make(1000, 950, 1050, 1.0, 0.75, 1.25), true},
        {"bandwidth too far below", make(1000, 940, 1010, 1.0, 0.875, 1.125), false},
        {"bandwidth too far above", make(1000, 990, 1060, 1.0, 0.875, 1.125), false},
        {"delay too far above", make(1000, 990, 1010, 1.0, 0.875, 1.5), false},
        {"delay too far below", make(1000, 990, 1010, 1.0, 0.5, 1.125), false},
        {"no bandwidth", make(0, 0, 0, 1.0, 1.0, 1.0), false},
    };
    for (const row& r : rows)
        EXPECT_EQ(link_precise(r.b, 0.05, 0.25), r.done) << r.name;
}

}  // namespace
}  // namespace tervalin::testing
