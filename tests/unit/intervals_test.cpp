// Link intervals from subsets of the rounds, the quantiles under them, the
// checkpoints and the error spent across them, the allowance, and the rule
// that says a link is measured well enough; the intervals' coverage measured
// by simulation on noise of several shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "adaptive/stopping.h"
#include "estimate/intervals.h"

namespace tervalin::testing {
namespace {

TEST(Quantiles, AgreeWithTheTables) {
    struct row {
        double confidence;
        int df;
        double t;
    } rows[] = {
        {0.95, 1, 12.7062}, {0.95, 2, 4.3027}, {0.95, 4, 2.7764}, {0.95, 10, 2.2281},
        {0.99, 5, 4.0321},  {0.90, 30, 1.6973}, {0.95, 100000, 1.9600}, {0.5, 3, 0.7649},
        {0.999, 3, 12.924},
    };
    for (const row& r : rows)
        EXPECT_NEAR(t_quantile(r.confidence, r.df), r.t, 5e-4) << r.confidence << " " << r.df;
    struct zrow {
        double confidence, z;
    } zs[] = {{0.90, 1.6449}, {0.95, 1.9600}, {0.99, 2.5758}, {0.999, 3.2905}};
    for (const zrow& r : zs)
        EXPECT_NEAR(z_quantile(r.confidence), r.z, 5e-4) << r.confidence;
}

// Looks come at rounds 9, 14, 21, 32, 48, ...; the error allowed is spent
// across them and adds up to no more than the whole run's.
TEST(Checkpoints, FixedRoundsAndTheErrorSpentAcrossThem) {
    std::string seen;
    for (int r = 1; r <= 50; r++)
        if (checkpoint_round(r))
            seen += std::to_string(r) + " ";
    EXPECT_EQ(seen, "9 14 21 32 48 ");
    struct row {
        int round, looks;
    } rows[] = {{1, 0}, {8, 0}, {9, 1}, {13, 1}, {14, 2}, {20, 2}, {21, 3}, {48, 5}, {71, 5}, {72, 6}};
    for (const row& r : rows)
        EXPECT_EQ(looks_by(r.round), r.looks) << r.round;

    EXPECT_NEAR(look_confidence(0.95, 1), 1 - 0.05 * 6 / (M_PI * M_PI), 1e-12);
    double spent = 0;
    for (int k = 1; k <= 10000; k++) {
        EXPECT_GT(look_confidence(0.95, k), 0.95);
        spent += 1 - look_confidence(0.95, k);
    }
    EXPECT_LE(spent, 0.05);
    EXPECT_GT(spent, 0.0499);
}

// The sizes a round probes (bytes sent) and what a router answers with: the
// probe plus 28 bytes, at most 576.
const std::vector<int> sizes_sent = {64, 548, 1500};
double exchanged(int sent) { return sent + std::min(sent + 28, 576); }

// One sample per size in each of `rounds` rounds, on the line offset +
// slope x (bytes exchanged), plus what noise draws for each sample.
std::vector<round_sample> samples(double offset, double slope, int rounds,
                                  const std::function<double()>& noise = {}) {
    std::vector<round_sample> out;
    for (int r = 1; r <= rounds; r++)
        for (int sent : sizes_sent) {
            double size = exchanged(sent);
            out.push_back({probe{size, offset + slope * size + (noise ? noise() : 0.0), sent}, r});
        }
    return out;
}

// The second hop's samples: the first's plus the link's own line.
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
    EXPECT_EQ(first.rounds, 10);
    EXPECT_NEAR(first.bandwidth.value, 10000, 1e-6);
    EXPECT_NEAR(first.delay.value, 1.0, 1e-9);
    EXPECT_TRUE(first.bandwidth.known && first.delay.known);
    EXPECT_NEAR(first.bandwidth.hi - first.bandwidth.lo, 0, 1e-6);
    EXPECT_TRUE(link_precise(first, 0.05, 0.025));

    link_bounds second = link_intervals(hop1, plus_line(hop1, 10.0, 0.004), fit, 0.95, none);
    EXPECT_NEAR(second.bandwidth.value, 2000, 1e-6);
    EXPECT_NEAR(second.delay.value, 5.0, 1e-9);
    EXPECT_NEAR(second.delay.hi - second.delay.lo, 0, 1e-9);
    EXPECT_NEAR(second.path_slope, 0.0048, 1e-12);
}

// Minima over one-sided noise: the whole estimate lies above the truth of
// each size, the subsets' further still, and the interval reaches down
// past the estimate towards the truth by the bias their distance shows.
TEST(LinkIntervals, TheBiasOfMinimaIsCorrectedTowardsTheTruth) {
    std::mt19937 gen(7);
    std::exponential_distribution<double> queue(1 / 0.3);
    std::vector<round_sample> hop = samples(2.0, 0.0008, 12, [&] { return queue(gen); });
    link_bounds b = link_intervals({}, hop, fit, 0.95, none);
    ASSERT_TRUE(b.offset.known);
    EXPECT_GT(b.offset.value, 2.0);
    EXPECT_LT(b.offset.lo, 2.0);
    EXPECT_GE(b.rate, min_rate);
    EXPECT_LE(b.rate, 1.0);
    // Below the estimate the interval reaches further than above it.
    EXPECT_GT(b.offset.value - b.offset.lo, b.offset.hi - b.offset.value);
}

// Rounds that agree leave the allowance alone, at the confidence asked
// for: per byte, its share of the whole path's time per byte up to the hop
// beside the time stamps' error over the size range; on the delay, the
// answer overheads beside what the per-byte error adds up to at the mean
// size. Behind a slow link the allowance outgrows a fast link's precision.
TEST(LinkIntervals, TheAllowanceFollowsTheConfidenceAndThePath) {
    const double mean_size = (exchanged(64) + exchanged(548) + exchanged(1500)) / 3, range = exchanged(1500) - exchanged(64);
    struct row {
        const char* name;
        double slope1, slope2;   // the two links, ms per byte
        double confidence, precision;
        bool precise, reachable;
    } rows[] = {
        {"10 Mbit/s behind 10 Mbit/s", 0.0008, 0.0008, 0.95, 0.05, true, true},
        {"50 Mbit/s behind 2 Mbit/s", 0.004, 0.00016, 0.95, 0.05, false, false},
        // About +/-10.3 %: the allowance leaves a spread less room than
        // itself, so more probes are not worth it; but with no spread at all
        // the interval, allowance and all, is within 12 %, and that settles it.
        {"the same at 12 %", 0.004, 0.00016, 0.95, 0.12, true, false},
        {"the same at 10 %", 0.004, 0.00016, 0.95, 0.10, false, false},
        {"the same at 20 %", 0.004, 0.00016, 0.95, 0.20, true, true},
        // At 99 % the allowance is wider by 2.576 / 1.96: +/-13.5 %.
        {"the same at 20 % and 99 %", 0.004, 0.00016, 0.99, 0.20, true, false},
        {"the same at 13 % and 99 %", 0.004, 0.00016, 0.99, 0.13, false, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        double z = z_quantile(w.confidence);
        std::vector<round_sample> hop1 = samples(2.0, w.slope1, 10);
        link_bounds first = link_intervals({}, hop1, fit, w.confidence, allowance);
        double per_byte = z * allowance.per_byte * w.slope1;
        EXPECT_NEAR(first.slope.half_width(), std::hypot(per_byte, z * allowance.stamps_ms / range), 1e-12);
        EXPECT_NEAR(first.offset.half_width(), std::hypot(2 * z * allowance.delay_ms, per_byte * mean_size), 1e-9);
        EXPECT_NEAR(first.delay.half_width(), first.offset.half_width() / 2, 1e-12);

        link_bounds second = link_intervals(hop1, plus_line(hop1, 1.0, w.slope2), fit, w.confidence, allowance);
        per_byte = z * allowance.per_byte * (w.slope1 + w.slope2);
        EXPECT_NEAR(second.slope.value, w.slope2, 1e-12);
        EXPECT_NEAR(second.slope.half_width(), std::hypot(per_byte, z * allowance.stamps_ms / range), 1e-12);
        EXPECT_NEAR(second.bandwidth.lo, 8 / (w.slope2 + second.slope.half_width()), 1e-6);
        EXPECT_EQ(link_precise(second, w.precision, 0.025), w.precise);
        EXPECT_EQ(link_reachable(second, w.precision, 0.025), w.reachable);
        // The figures the decision is made on, which a link given up is told
        // by: the share of the path's per-byte time it adds, against the
        // share it would need, its stamping term counted, at its estimate.
        reach r = link_reach(second, w.precision, 0.025, reach_at::estimate);
        EXPECT_EQ(r.share >= r.share_needed, r.bandwidth);
        EXPECT_EQ(r.delay_floor_ms <= r.delay_needed_ms, r.delay);
        EXPECT_NEAR(r.share, w.slope2 / (w.slope1 + w.slope2), 1e-12);
        double hs = std::sqrt(2.0) * std::hypot(per_byte, z * allowance.stamps_ms / range);
        EXPECT_NEAR(r.share_needed, hs * (1 + w.precision) / w.precision / (w.slope1 + w.slope2), 1e-12);
    }
}

// A look's own confidence widens the spread, not the allowance, which may
// be held at the run's confidence.
TEST(LinkIntervals, TheAllowanceMayKeepTheRunsConfidence) {
    std::vector<round_sample> hop1 = samples(2.0, 0.004, 10);
    link_bounds at95 = link_intervals({}, hop1, fit, 0.95, allowance);
    link_bounds look = link_intervals({}, hop1, fit, 0.9999, allowance, 0.95);
    EXPECT_DOUBLE_EQ(look.slope_floor, at95.slope_floor);
    EXPECT_DOUBLE_EQ(look.offset_floor, at95.offset_floor);
    EXPECT_GT(link_intervals({}, hop1, fit, 0.9999, allowance).offset_floor, 1.5 * at95.offset_floor);
    // The delay of a first link: +/-14.7 us of allowance at 95 %, 20.8 us
    // beside a spread as wide, within a 25 us bound; at 99.99 % not.
    EXPECT_TRUE(link_reach(look, 0.05, 0.025).delay);
    EXPECT_FALSE(link_reach(link_intervals({}, hop1, fit, 0.9999, allowance), 0.05, 0.025).delay);
}

// Reach is judged at the top of the link's slope interval for settling: a
// link whose interval still allows it to be slow enough stays within reach,
// whatever its estimate, and one wholly too fast is given up. The decision
// to stop probing is made at the estimate: an interval still wide at the
// first look, whose top alone keeps a fast link in reach, gives it up all
// the same; an estimate of no time per byte at all falls back to the top.
TEST(LinkIntervals, ReachIsJudgedAtTheTopOrAtTheEstimate) {
    std::vector<round_sample> hop1 = samples(2.0, 0.004, 10);
    link_bounds fast = link_intervals(hop1, plus_line(hop1, 1.0, 0.00016), fit, 0.95, allowance);
    ASSERT_FALSE(link_reachable(fast, 0.05, 0.025));
    link_bounds maybe = fast;
    maybe.slope.hi = 0.004;   // as slow as the link before it, at the most
    struct row {
        const char* name;
        double value;         // the slope's estimate, ms per byte
        reach_at where;
        bool reachable;
        double share;         // the share of the path's per-byte time judged
    } rows[] = {
        {"the top, a wide interval", 0.00016, reach_at::top, true, 0.004 / (0.004 + 0.004)},
        {"the estimate, a wide interval", 0.00016, reach_at::estimate, false, 0.00016 / (0.004 + 0.00016)},
        {"an estimate of nothing: the top", 0.0, reach_at::estimate, true, 0.004 / (0.00416 + 0.004)},
        {"a negative estimate: the top", -0.0001, reach_at::estimate, true, 0.004 / (0.00426 + 0.004)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        link_bounds b = maybe;
        b.slope.value = r.value;
        EXPECT_EQ(link_reachable(b, 0.05, 0.025, r.where), r.reachable);
        EXPECT_NEAR(link_reach(b, 0.05, 0.025, r.where).share, r.share, 1e-9);
    }
    // Nothing known yet: nothing shows it out of reach, at either.
    EXPECT_TRUE(link_reachable(link_bounds{}, 0.05, 0.025));
    EXPECT_TRUE(link_reachable(link_bounds{}, 0.05, 0.025, reach_at::estimate));
}

// What more rounds would buy: the share of its spread a link may keep and
// be within the bounds (here 5 % and 25 us, of an 8 Mbit/s link of 1 ms),
// the rounds after which a spread shrinking as R^-rate would keep no more,
// and the rate a spread was seen to narrow at between two looks.
TEST(LinkIntervals, WhatMoreRoundsWouldBuy) {
    const double inf = std::numeric_limits<double>::infinity();
    auto link = [](double bw_lo, double bw_hi, double d_lo, double d_hi) {
        link_bounds b;
        b.slope = {0.001, 0, 0, true};
        b.bandwidth_spread = {8000, bw_lo, bw_hi, true};
        b.delay = {1.0, 0, 0, true};
        b.delay_spread = {1.0, d_lo, d_hi, true};
        return b;
    };
    // 5 % above 8 Mbit/s is 0.001 / 1.05 ms per byte, 5 % below 0.001 / 0.95.
    const double room_up = 0.001 * 0.05 / 1.05, room_down = 0.001 * 0.05 / 0.95;
    struct row {
        const char* name;
        link_bounds b;
        double keep;
    } rows[] = {
        {"within the bounds", link(7700, 8300, 0.98, 1.02), 1.0},
        {"twice too low a bandwidth end", link(8 / (0.001 + 2 * room_down), 8300, 0.98, 1.02), 0.5},
        {"four times too high a bandwidth end", link(7700, 8 / (0.001 - 4 * room_up), 0.98, 1.02), 0.25},
        {"the delay's end the widest", link(7700, 8300, 0.9, 1.02), 0.25},
        {"no upper bandwidth end", link(7700, inf, 0.98, 1.02), room_up / 0.001},
        {"no spread known", link_bounds{}, 0.0},
    };
    for (const row& r : rows)
        EXPECT_NEAR(spread_keep(r.b, 0.05, 0.025), r.keep, 1e-9) << r.name;

    struct projection {
        int rounds;
        double keep, rate, needed;
    } projections[] = {
        {9, 0.5, 0.5, 36}, {9, 0.5, 1.0, 18}, {9, 0.5, 0.2, 288}, {9, 1.0, 0.2, 9},
        {9, 1.5, 0.2, 9},  {9, 0.0, 0.5, inf}, {9, 0.5, 0.0, inf},
    };
    for (const projection& p : projections) {
        double needed = rounds_to_settle(p.rounds, p.keep, p.rate);
        if (std::isinf(p.needed))
            EXPECT_EQ(needed, p.needed) << p.keep << " " << p.rate;
        else
            EXPECT_NEAR(needed, p.needed, 1e-9) << p.keep << " " << p.rate;
    }

    EXPECT_NEAR(narrowing_rate(9, 0.25, 36, 0.5), 0.5, 1e-12);   // halved over 4 times the rounds
    EXPECT_NEAR(narrowing_rate(9, 0.5, 21, 0.5), 0.0, 1e-12);    // not narrowed at all
    EXPECT_LT(narrowing_rate(9, 0.5, 21, 0.4), 0.0);            // widened
    EXPECT_EQ(narrowing_rate(9, 0.5, 9, 0.6), 0.0);             // no rounds between
    EXPECT_EQ(narrowing_rate(9, 0.0, 21, 0.6), 0.0);            // nothing known at first
}

TEST(LinkIntervals, TooFewRoundsOrAnUnboundedBandwidthAreNotDone) {
    // Two rounds: an estimate but no interval.
    link_bounds two = link_intervals({}, samples(2.0, 0.0008, 2), fit, 0.95);
    EXPECT_EQ(two.rounds, 2);
    EXPECT_NEAR(two.bandwidth.value, 10000, 1e-6);
    EXPECT_FALSE(two.bandwidth.known);
    EXPECT_FALSE(link_precise(two, 0.5, 1.0));

    // A slope as small as the noise: its interval reaches below 0, and the
    // bandwidth has no upper end.
    std::mt19937 gen(3);
    std::exponential_distribution<double> queue(1 / 0.5);
    link_bounds wide = link_intervals({}, samples(2.0, 0.00001, 8, [&] { return queue(gen); }), fit, 0.95, none);
    ASSERT_TRUE(wide.bandwidth.known);
    EXPECT_LT(wide.slope.lo, 0);
    EXPECT_EQ(wide.bandwidth.hi, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(link_precise(wide, 0.5, 1.0));

    // Nothing, or a single size, gives nothing at all.
    EXPECT_EQ(link_intervals({}, {}, fit, 0.95).rounds, 0);
    std::vector<round_sample> one_size;
    for (int r = 1; r <= 10; r++)
        one_size.push_back({probe{120, 1.0, 64}, r});
    link_bounds nothing = link_intervals({}, one_size, fit, 0.95);
    EXPECT_FALSE(nothing.bandwidth.known);
    EXPECT_EQ(nothing.bandwidth.value, 0);
}

// The same samples give the same interval, however many subsets there are.
TEST(LinkIntervals, TheSameSamplesGiveTheSameInterval) {
    std::mt19937 gen(11);
    std::exponential_distribution<double> queue(1 / 0.2);
    std::vector<round_sample> hop = samples(2.0, 0.0008, 30, [&] { return queue(gen); });
    link_bounds a = link_intervals({}, hop, fit, 0.95), b = link_intervals({}, hop, fit, 0.95);
    EXPECT_EQ(a.slope.lo, b.slope.lo);
    EXPECT_EQ(a.offset.hi, b.offset.hi);
}

// The hop before a link probed on for another link after the link's far hop
// stopped: its first nine rounds came 0.1 ms late (a queue both hops'
// answers crossed, so the far hop's came as late), its later ones on time.
// Minima of 30 rounds against minima of nine would put the link's delay
// 50 us long; the link is measured on the rounds both hops hold, as if the
// near hop had stopped with it, and reads true. Rounds only the far hop
// holds count no more than those only the near one does.
TEST(LinkIntervals, OnlyTheRoundsBothHopsHoldCount) {
    int k = 0;
    std::vector<round_sample> near30 = samples(2.0, 0.0008, 30, [&k] { return k++ < 27 ? 0.1 : 0.0; });
    std::vector<round_sample> near9(near30.begin(), near30.begin() + 27);
    std::vector<round_sample> far9 = plus_line(near9, 1.0, 0.00016);
    link_bounds got = link_intervals(near30, far9, fit, 0.95, none);
    link_bounds alike = link_intervals(near9, far9, fit, 0.95, none);
    ASSERT_TRUE(got.delay.known);
    EXPECT_NEAR(got.delay.value, 0.5, 1e-6);
    EXPECT_NEAR(got.bandwidth.value, 8 / 0.00016, 1e-3);
    EXPECT_EQ(got.rounds, 9);
    EXPECT_EQ(got.delay.lo, alike.delay.lo);
    EXPECT_EQ(got.bandwidth.hi, alike.bandwidth.hi);
    // The far hop probed on instead: its later rounds are no partner's.
    std::vector<round_sample> far30 = plus_line(near30, 1.0, 0.00016);
    link_bounds other = link_intervals(near9, far30, fit, 0.95, none);
    EXPECT_EQ(other.rounds, 9);
    EXPECT_NEAR(other.delay.value, 0.5, 1e-6);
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

// Minima are trusted to a band above their floors only when enough of the
// samples lie within it of the fastest: answers scattered over 0.3 ms (a
// router answering from a slow path) leave the first look's nine rounds
// short, and the same scatter over more rounds, or tight answers at once,
// do not. Either hop of the link may hold the link back.
TEST(FloorsReached, ScatteredAnswersNeedMoreRounds) {
    // Noise in ten even steps from 0 to 0.3 ms, in turn; ten is prime to
    // the three sizes of a round, so every size meets every step.
    auto scatter = [] {
        auto k = std::make_shared<int>(0);
        return [k] { return 0.3 * ((*k)++ % 10) / 9; };
    };
    auto tight = [] {
        auto k = std::make_shared<int>(0);
        return [k] { return 0.001 * ((*k)++ % 5); };
    };
    auto hop_after = [](const std::vector<round_sample>& prev, int rounds, const std::function<double()>& noise) {
        std::vector<round_sample> own = samples(0, 0, rounds, noise);
        std::vector<round_sample> out = plus_line(prev, 1.0, 0.0002);
        for (std::size_t i = 0; i < out.size(); i++)
            out[i].p.time += own[i].p.time;
        return out;
    };
    std::vector<round_sample> first9 = samples(1.0, 0.001, 9, tight());
    std::vector<round_sample> first27 = samples(1.0, 0.001, 27, tight());
    std::vector<round_sample> first45 = samples(1.0, 0.001, 45, tight());
    struct row {
        const char* name;
        std::vector<round_sample> prev, hop;
        double confidence;
        bool reached;
    } rows[] = {
        {"tight answers at the first look", first9, hop_after(first9, 9, tight()), 0.95, true},
        {"this host before a hop of tight answers", {}, first9, 0.95, true},
        {"the far hop scattered, first look", first9, hop_after(first9, 9, scatter()), 0.95, false},
        {"the near hop scattered, first look", samples(1.0, 0.001, 9, scatter()),
         hop_after(samples(1.0, 0.001, 9, scatter()), 9, tight()), 0.95, false},
        {"the same scatter, 27 rounds", first27, hop_after(first27, 27, scatter()), 0.95, true},
        {"27 rounds, at 99.9 %", first27, hop_after(first27, 27, scatter()), 0.999, false},
        {"the same scatter, 45 rounds, at 99.9 %", first45, hop_after(first45, 45, scatter()), 0.999, true},
        {"no samples", {}, {}, 0.95, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(floors_reached(r.prev, r.hop, 0.05, r.confidence), r.reached) << r.name;
}

// Coverage by simulation: two links (10 Mbit/s, 1 ms; 50 Mbit/s, 0.5 ms),
// noise of one shape on every sample, and the share of runs whose
// intervals hold each link's true bandwidth and delay. The shapes are the
// ones the method must not depend on: exponential queueing (a minimum that
// converges like 1/n), a slow path that adds a uniform delay to one hop's
// answers, queueing whose density thins out at its floor (converging more
// slowly), and the mean-like case of a term common to a whole round.
struct noise_shape {
    const char* name;
    // The noise of one sample at hop (1 or 2) in a round whose common term is `common`.
    std::function<double(std::mt19937&, int hop, double common)> draw;
    std::function<double(std::mt19937&)> round_common;
};

const noise_shape shapes[] = {
    {"exponential queueing, 50 us mean",
     [](std::mt19937& g, int, double) { return std::exponential_distribution<double>(1 / 0.05)(g); }, {}},
    {"slow path at hop 1: 0 to 0.4 ms more",
     [](std::mt19937& g, int hop, double) {
         double q = std::exponential_distribution<double>(1 / 0.01)(g);
         return hop == 1 ? q + std::uniform_real_distribution<double>(0, 0.4)(g) : q;
     },
     {}},
    {"slow paths at both hops: 0 to 0.6 ms, uniform",
     [](std::mt19937& g, int, double) { return std::uniform_real_distribution<double>(0, 0.6)(g); }, {}},
    {"queueing thin at its floor (gamma, shape 2)",
     [](std::mt19937& g, int, double) { return std::gamma_distribution<double>(2.0, 0.025)(g); }, {}},
    {"a round's common term beside small queueing",
     [](std::mt19937& g, int, double common) { return common + std::exponential_distribution<double>(1 / 0.005)(g); },
     [](std::mt19937& g) { return std::abs(std::normal_distribution<double>(0, 0.02)(g)); }},
};

const double slope1 = 0.0008, offset1 = 2.0, slope2 = 0.00016, offset2 = 1.0;

// One more round of both hops' samples.
void add_round(const noise_shape& shape, std::mt19937& gen, int r, std::vector<round_sample>& hop1,
               std::vector<round_sample>& hop2) {
    double common = shape.round_common ? shape.round_common(gen) : 0.0;
    for (int sent : sizes_sent) {
        double size = exchanged(sent);
        double t1 = offset1 + slope1 * size;
        hop1.push_back({probe{size, t1 + shape.draw(gen, 1, common), sent}, r});
        hop2.push_back({probe{size, t1 + offset2 + slope2 * size + shape.draw(gen, 2, common), sent}, r});
    }
}

struct coverage_result {
    int links = 0, bandwidth_in = 0, delay_in = 0;
    double bandwidth() const { return static_cast<double>(bandwidth_in) / links; }
    double delay() const { return static_cast<double>(delay_in) / links; }
    void score(const link_bounds& b, double slope, double offset) {
        auto in = [](const bounds& x, double truth) { return x.known && x.lo <= truth && truth <= x.hi; };
        links++;
        bandwidth_in += in(b.bandwidth, 8 / slope);
        delay_in += in(b.delay, offset / 2);
    }
};

// The runs as the adaptive mode makes them: links looked at only at the
// checkpoints, each look at its own confidence, a link stopping at the
// first look that finds it within 5 % and 25 us (or 5 % of its delay) on
// minima that stand near their floors (floors_reached), and
// scored on the interval it stopped with; one still open after max_rounds
// on the interval of the look that would have come next.
coverage_result sequential_coverage(const noise_shape& shape, int runs, int max_rounds, unsigned seed) {
    static const std::vector<round_sample> none_before;
    std::mt19937 gen(seed);
    coverage_result c;
    for (int k = 0; k < runs; k++) {
        std::vector<round_sample> hop1, hop2;
        bool done[2] = {false, false};
        int r = 0;
        while (!(done[0] && done[1]) && r < max_rounds) {
            add_round(shape, gen, ++r, hop1, hop2);
            if (!checkpoint_round(r))
                continue;
            double conf = look_confidence(0.95, looks_by(r));
            link_bounds b[2] = {link_intervals({}, hop1, fit, conf), link_intervals(hop1, hop2, fit, conf)};
            for (int l = 0; l < 2; l++) {
                if (done[l])
                    continue;
                double dbound = std::max(0.025, 0.05 * std::fabs(b[l].delay.value));
                if (link_precise(b[l], 0.05, dbound) && floors_reached(l == 0 ? none_before : hop1,
                                                                      l == 0 ? hop1 : hop2, dbound, 0.95)) {
                    done[l] = true;
                    c.score(b[l], l == 0 ? slope1 : slope2, l == 0 ? offset1 : offset2);
                }
            }
        }
        double conf = look_confidence(0.95, looks_by(r) + 1);
        if (!done[0])
            c.score(link_intervals({}, hop1, fit, conf), slope1, offset1);
        if (!done[1])
            c.score(link_intervals(hop1, hop2, fit, conf), slope2, offset2);
    }
    return c;
}

// At the stop, with the error spent across the looks, every shape holds
// the 95 % asked for; the allowance (part of these intervals) covers only
// the errors that no spread shows, and none are simulated here.
TEST(LinkIntervals, HoldTheirConfidenceAtTheStopWhateverTheShapeOfTheNoise) {
    for (const noise_shape& s : shapes) {
        coverage_result c = sequential_coverage(s, 120, 48, 99);
        std::printf("%-46s at the stop: bandwidth %.3f, delay %.3f\n", s.name, c.bandwidth(), c.delay());
        EXPECT_GE(c.bandwidth(), 0.92) << s.name;
        EXPECT_GE(c.delay(), 0.92) << s.name;
    }
}

// One look at a fixed number of rounds, at 95 % and without the allowance:
// what the subsets alone achieve. Shapes whose minima have not yet settled
// into their rate are the method's weak spot at few rounds (90 % at 9
// rounds of the common term, 92.7 % of the gamma shape's delay). A rate
// solved at 1 by chance from so few rounds narrows intervals that should
// not be: with the rate not held to max_rate the common term's 9 and 21
// rounds fall to 85.7 % and 84.7 %, below these bounds; the promise is the
// one at the stop, above.
TEST(LinkIntervals, OneLookHoldsCloseToItsConfidence) {
    const int round_counts[] = {4, 9, 21};
    for (const noise_shape& s : shapes)
        for (int rounds : round_counts) {
            std::mt19937 gen(1234 + static_cast<unsigned>(rounds));
            coverage_result c;
            for (int k = 0; k < 150; k++) {
                std::vector<round_sample> hop1, hop2;
                for (int r = 1; r <= rounds; r++)
                    add_round(s, gen, r, hop1, hop2);
                c.score(link_intervals({}, hop1, fit, 0.95, none), slope1, offset1);
                c.score(link_intervals(hop1, hop2, fit, 0.95, none), slope2, offset2);
            }
            std::printf("%-46s %2d rounds: bandwidth %.3f, delay %.3f\n", s.name, rounds, c.bandwidth(), c.delay());
            EXPECT_GE(c.bandwidth(), 0.88) << s.name << ", " << rounds << " rounds";
            EXPECT_GE(c.delay(), 0.88) << s.name << ", " << rounds << " rounds";
        }
}

}  // namespace
}  // namespace tervalin::testing
