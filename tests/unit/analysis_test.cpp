// The analysis of one hop's retained samples, on hand-made samples: pairing
// with the previous hop by size sent, the fit choice, the next hop's
// reference and the queueing statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/state.h"
#include "estimate/analysis.h"
#include "report/trace.h"

namespace tervalin {
namespace {

// A hand-made sample whose bytes carried stand for its size sent.
probe at(int sent, double time) { return probe{static_cast<double>(sent), time, sent}; }

// The reference of an analysed hop with these times per size sent.
size_reference reference(std::map<int, double> times, double slope = 0.0, double offset = 0.0) {
    size_reference r;
    r.local = false;
    r.time_at = std::move(times);
    r.slope = slope;
    r.offset = offset;
    return r;
}

fit_options with_filter(int probefilter) {
    fit_options o;
    o.probefilter = probefilter;
    return o;
}

TEST(HopAnalysis, MissingSizeIsPairedBySizeSent) {
    // Size 200 got no reply at this hop.
    size_reference prev = reference({{100, 1.0}, {200, 2.0}, {300, 3.0}});
    hop_estimate e;
    ASSERT_TRUE(analyse_hop({at(300, 3.5), at(100, 1.5), at(100, 1.25)}, prev, fit_options{}, &e));
    ASSERT_EQ(e.dif.size(), 2u);
    EXPECT_EQ(e.dif[0].size, 100);
    EXPECT_DOUBLE_EQ(e.dif[0].time, 0.25);
    // Size 300 meets the previous hop's time for size 300.
    EXPECT_EQ(e.dif[1].size, 300);
    EXPECT_DOUBLE_EQ(e.dif[1].time, 0.5);
    // The next hop's reference: this hop's sizes alone, the previous hop's are gone.
    EXPECT_EQ(e.next.time_at, (std::map<int, double>{{100, 1.25}, {300, 3.5}}));
    EXPECT_FALSE(e.next.local);
    // Two of three samples are the fastest of their size: no queueing.
    EXPECT_EQ(e.queue_median, 0.0);
    EXPECT_EQ(e.queue_hinge, 0.0);
}

TEST(HopAnalysis, SeveralSamplesPerSizeShareTheirPreviousTime) {
    size_reference prev = reference({{100, 1.0}, {200, 2.0}});
    hop_estimate e;
    ASSERT_TRUE(analyse_hop({at(100, 1.5), at(200, 2.6), at(100, 1.2), at(200, 4.0), at(100, 1.9),
                             at(200, 2.5), at(200, 2.7)},
                            prev, with_filter(3), &e));
    const double want[6] = {0.2, 0.5, 0.9, 0.5, 0.6, 0.7};
    ASSERT_EQ(e.dif.size(), 6u);
    for (std::size_t k = 0; k < 6; k++) {
        EXPECT_EQ(e.dif[k].size, k < 3 ? 100 : 200);
        EXPECT_NEAR(e.dif[k].time, want[k], 1e-12) << k;
    }
    EXPECT_EQ(e.next.time_at, (std::map<int, double>{{100, 1.2}, {200, 2.5}}));
    // Queueing delays 0, 0, 0.1, 0.2, 0.3, 0.7, 1.5: median at 3, upper value at 6.
    EXPECT_NEAR(e.queue_median, 0.2, 1e-12);
    EXPECT_NEAR(e.queue_hinge, (1.5 - 0.2) / 0.2, 1e-9);
}

// Which fit runs on which samples, and which line is derived from which.
TEST(HopAnalysis, FitChoiceSelectsFitSamplesAndDerivedLine) {
    struct row {
        int alternate_fit;
        double slope, offset, thisslope, thisoffset;
    };
    const double lastslope = 0.001, lastoffset = 0.5;
    // Differenced samples (100, 1.0), (300, 1.4), (500, 1.0); reduced ones
    // (100, 2.0), (300, 2.4), (500, 4.0). With three sizes the robust fit
    // pairs every point and takes the medians; least squares weighs all.
    const row rows[] = {
        {1, 0.0, 1.0, 0.001, 1.5},                                   // robust, differenced
        {2, 0.004, 0.8, 0.005, 1.3},                                 // least squares, reduced
        {3, 0.0, 3.4 / 3, 0.001, 0.5 + 3.4 / 3},                     // least squares, differenced
        {0, 0.004, 1.0, 0.005, 1.5},                                 // robust, reduced
        {7, 0.004, 1.0, 0.005, 1.5},
        {-1, 0.004, 1.0, 0.005, 1.5},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.alternate_fit);
        fit_options opt;
        opt.alternate_fit = w.alternate_fit;
        size_reference prev = reference({{100, 1.0}, {300, 1.0}, {500, 3.0}}, lastslope, lastoffset);
        hop_estimate e;
        ASSERT_TRUE(analyse_hop({at(500, 4.0), at(300, 2.4), at(100, 2.0)}, prev, opt, &e));
        EXPECT_NEAR(e.slope, w.slope, 1e-12);
        EXPECT_NEAR(e.offset, w.offset, 1e-9);
        EXPECT_NEAR(e.thisslope, w.thisslope, 1e-12);
        EXPECT_NEAR(e.thisoffset, w.thisoffset, 1e-9);
        EXPECT_EQ(e.fitted_dif, w.alternate_fit % 2 != 0);
        // The next hop is differenced against this hop's cumulative line.
        EXPECT_EQ(e.next.slope, e.thisslope);
        EXPECT_EQ(e.next.offset, e.thisoffset);
    }
}

// The upper quartile itself is kept too: with a median of 0 the hinge says
// nothing of it.
TEST(HopAnalysis, QueueMedianHingeAndUpperQuartile) {
    struct row {
        const char* name;
        std::vector<double> times;  // all of one size
        double reduced;             // the size's reduced time
        double median, hinge, upper;
    };
    const row rows[] = {
        {"eight samples: median at 4, upper value at 6", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 4, 0.5, 6},
        {"four samples: upper value at 3", {1, 2, 3, 5}, 1, 2, 1, 4},
        // Fewer than four: the slowest retained sample stands in for the upper value.
        {"three samples", {5, 1, 3}, 1, 2, 1, 4},
        {"two samples", {3, 1}, 1, 2, 0, 2},
        {"one sample", {1}, 1, 0, 0, 0},
        {"most at the fastest time", {1, 1, 1, 9}, 1, 0, 0, 8},
        {"averaged reduction leaves negative delays", {1, 3, 4}, 2, 1, 1, 2},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<probe> raw;
        for (double t : w.times)
            raw.push_back(at(100, t));
        double median = -1, hinge = -1, upper = -1;
        queue_stats(raw, {{100, w.reduced}}, &median, &hinge, &upper);
        EXPECT_DOUBLE_EQ(median, w.median);
        EXPECT_DOUBLE_EQ(hinge, w.hinge);
        EXPECT_DOUBLE_EQ(upper, w.upper);
        // Without a place for the quartile the other two are the same.
        double m2 = -1, h2 = -1;
        queue_stats(raw, {{100, w.reduced}}, &m2, &h2);
        EXPECT_EQ(m2, median);
        EXPECT_EQ(h2, hinge);
    }
}

// The bytes an answer carries back for a probe of `sent` bytes.
int quote_28(int) { return 56; }                                   // ICMP error quoting 28 bytes
int quote_576(int sent) { return sent + 28 < 576 ? sent + 28 : 576; }  // up to 576 bytes in all

// A hop one link beyond a previous hop whose times per size sent are
// irregular, so that a sample differenced against another size's time falls
// off the link's line. Every time is exact in binary.
const std::map<int, double> prev_times = {{64, 1.0},  {192, 3.5},  {320, 2.0},
                                          {448, 6.25}, {576, 4.5}, {704, 8.0}};
constexpr double link_slope = 1.0 / 256;  // ms per byte of a sample
constexpr double link_offset = 0.75;

struct pairing_case {
    const char* name;
    std::vector<int> prev_sizes;   // sizes sent the previous hop has
    std::vector<int> this_sizes;   // sizes sent this hop has
    int (*prev_quote)(int);
    int (*this_quote)(int);
};

// The previous hop's reference, as its own analysis hands it on: its samples
// carry its quote, two of each size sent, the fastest at prev_times.
size_reference prev_reference(const pairing_case& c) {
    std::vector<probe> raw;
    for (int s : c.prev_sizes) {
        double size = s + c.prev_quote(s);
        raw.push_back(probe{size, prev_times.at(s), s});
        raw.push_back(probe{size, prev_times.at(s) + 0.25, s});
    }
    hop_estimate e;
    EXPECT_TRUE(analyse_hop(raw, size_reference{}, fit_options{}, &e));
    return e.next;
}

// This hop's samples, two of each size: one on the link's line beyond the
// previous hop's time for its size sent, one 0.5 ms slower. Where the hops
// quote differently, the bytes this hop's exchange carries beyond the
// previous hop's cross the path up to it too, at its cumulative slope.
std::vector<probe> this_hop(const pairing_case& c) {
    size_reference prev = prev_reference(c);
    std::vector<probe> raw;
    for (int s : c.this_sizes) {
        double size = s + c.this_quote(s);
        double t = prev_times.at(s) + link_slope * size + link_offset;
        if (std::optional<double> carried = prev.carried(s))
            t += prev.slope * (size - *carried);
        raw.push_back(probe{size, t + 0.5, s});
        raw.push_back(probe{size, t, s});
    }
    return raw;
}

class SizePairing : public ::testing::TestWithParam<pairing_case> {};

// Each sample is differenced against the previous hop's time for its size
// sent, moved along that hop's line to this hop's bytes where the two quoted
// back differently; a size either hop lacks takes no part.
// Paired by position instead, a size missing at one hop would put every
// larger size of the other against the next size's time.
TEST_P(SizePairing, LinkFitIsExactAndUnpairedSizesTakeNoPart) {
    const pairing_case& c = GetParam();
    size_reference prev = prev_reference(c);
    std::vector<probe> raw = this_hop(c);
    for (int fit : {1, 3}) {  // robust and least squares, both over the differenced samples
        SCOPED_TRACE(fit);
        fit_options opt;
        opt.alternate_fit = fit;
        hop_estimate e;
        ASSERT_TRUE(analyse_hop(raw, prev, opt, &e));

        std::vector<int> both;
        for (int s : c.this_sizes)
            if (std::find(c.prev_sizes.begin(), c.prev_sizes.end(), s) != c.prev_sizes.end())
                both.push_back(s);
        ASSERT_EQ(e.reduced.size(), c.this_sizes.size());
        ASSERT_EQ(e.paired.size(), e.reduced.size());
        ASSERT_EQ(e.dif.size(), both.size());
        std::size_t d = 0;
        for (std::size_t k = 0; k < e.reduced.size(); k++) {
            const probe& r = e.reduced[k];
            bool in_prev = prev.at(r.sent).has_value();
            EXPECT_EQ(e.paired[k], in_prev) << r.sent;
            if (!in_prev)
                continue;
            ASSERT_LT(d, e.dif.size());
            EXPECT_EQ(e.dif[d].sent, r.sent);
            EXPECT_EQ(e.dif[d].size, r.size);
            EXPECT_DOUBLE_EQ(e.dif[d].time, link_slope * r.size + link_offset) << r.sent;
            d++;
        }
        EXPECT_NEAR(e.slope, link_slope, 1e-12);
        EXPECT_NEAR(e.offset, link_offset, 1e-9);
        EXPECT_NEAR(e.thisslope, prev.slope + link_slope, 1e-12);
        EXPECT_NEAR(e.thisoffset, prev.offset + link_offset, 1e-9);
    }
}

// The next hop is differenced against this hop's fastest time of each of its
// own sizes sent, whether or not the previous hop had that size.
TEST_P(SizePairing, NextReferenceHoldsThisHopsFastestTimes) {
    const pairing_case& c = GetParam();
    hop_estimate e;
    ASSERT_TRUE(analyse_hop(this_hop(c), prev_reference(c), fit_options{}, &e));
    std::map<int, double> want;
    for (const probe& p : this_hop(c))
        if (want.count(p.sent) == 0 || p.time < want[p.sent])
            want[p.sent] = p.time;
    EXPECT_EQ(e.next.time_at, want);
    EXPECT_FALSE(e.next.local);
}

const std::vector<int> all_sizes = {64, 192, 320, 448, 576, 704};

INSTANTIATE_TEST_SUITE_P(Rows, SizePairing, ::testing::Values(
    pairing_case{"ThisHopMissesASize", all_sizes, {64, 192, 448, 576, 704}, quote_28, quote_28},
    pairing_case{"ThisHopMissesItsSmallestSize", all_sizes, {192, 320, 448, 576, 704}, quote_576, quote_576},
    pairing_case{"PreviousHopMissesASize", {64, 192, 448, 576, 704}, all_sizes, quote_28, quote_28},
    pairing_case{"EachHopMissesAnotherSize", {64, 192, 320, 576, 704}, {64, 320, 448, 576, 704},
                 quote_576, quote_576},
    // The previous hop's answers quote 28 bytes of the probe, this hop's up to
    // 576 bytes in all: the same size sent carries different bytes at each hop.
    pairing_case{"HopsQuoteDifferently", all_sizes, all_sizes, quote_28, quote_576},
    pairing_case{"HopsQuoteDifferentlyAndThisHopMissesASize", all_sizes, {64, 192, 320, 576, 704},
                 quote_28, quote_576},
    pairing_case{"PreviousHopQuotesMoreAndMissesASize", {64, 320, 448, 576, 704}, all_sizes,
                 quote_576, quote_28}),
    [](const ::testing::TestParamInfo<pairing_case>& i) { return std::string(i.param.name); });

// Which reduced sample stands for its size in the next reference: the first
// of its size, the fastest, or the mean of the fastest when averaging.
TEST(NextReference, FirstReducedSampleOfEachSize) {
    struct row {
        const char* name;
        int probefilter, average_probes;
        std::map<int, double> want;
    };
    const row rows[] = {
        {"fastest kept alone", 1, 0, {{100, 1.25}, {200, 2.0}}},
        {"three fastest kept", 3, 0, {{100, 1.25}, {200, 2.0}}},
        {"mean of the two fastest", 1, 2, {{100, 1.375}, {200, 2.25}}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        fit_options opt;
        opt.probefilter = w.probefilter;
        opt.average_probes = w.average_probes;
        hop_estimate e;
        ASSERT_TRUE(analyse_hop({at(200, 2.5), at(100, 1.5), at(200, 2.0), at(100, 1.25), at(100, 3.0),
                                 at(200, 4.0)},
                                reference({{100, 1.0}, {200, 1.5}}), opt, &e));
        EXPECT_EQ(e.next.time_at, w.want);
    }
}

// Before any hop the reference is the local host: every size at time 0.
TEST(NextReference, LocalHostPairsEverySizeAtTimeZero) {
    hop_estimate e;
    ASSERT_TRUE(analyse_hop({at(100, 1.5), at(300, 2.5), at(700, 4.5)}, size_reference{}, fit_options{}, &e));
    ASSERT_EQ(e.dif.size(), 3u);
    for (std::size_t k = 0; k < 3; k++)
        EXPECT_EQ(e.dif[k].time, e.reduced[k].time);
    EXPECT_EQ(e.paired, (std::vector<bool>{true, true, true}));
}

// The trace of a hop with a size the reference lacks: no record 2 for it.
TEST(HopTraceRecords, UnpairedSampleHasNoDifferencedRecord) {
    size_reference prev = reference({{100, 1.0}, {300, 2.0}}, 0.001, 0.5);
    hop_estimate e;
    ASSERT_TRUE(analyse_hop({at(100, 1.5), at(200, 2.0), at(300, 3.0)}, prev, fit_options{}, &e));
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    trace_estimate(f, 4, e, prev);
    std::fflush(f);
    std::rewind(f);
    std::string types;
    std::vector<double> twos;
    int ttl = 0, type = 0;
    double size = 0, value = 0;
    while (std::fscanf(f, "%d %d %lf %lf", &ttl, &type, &size, &value) == 4) {
        EXPECT_EQ(ttl, 4);
        types += static_cast<char>('0' + type);
        if (type == 2)
            twos.push_back(value);
    }
    std::fclose(f);
    // Sizes 100, 200, 300; then the two fitted (differenced) samples.
    EXPECT_EQ(types, "123" "13" "123" "45" "45");
    EXPECT_EQ(twos, (std::vector<double>{0.5, 1.0}));
}

}  // namespace
}  // namespace tervalin
