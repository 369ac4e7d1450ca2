// The analysis of one hop's retained samples, on hand-made samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/state.h"
#include "hop/analysis.h"
#include "hop/trace.h"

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

TEST(HopAnalysis, QueueMedianAndHinge) {
    struct row {
        const char* name;
        std::vector<double> times;  // all of one size
        double reduced;             // the size's reduced time
        double median, hinge;
    };
    const row rows[] = {
        {"eight samples: median at 4, upper value at 6", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 4, 0.5},
        {"four samples: upper value at 3", {1, 2, 3, 5}, 1, 2, 1},
        // Fewer than four: the slowest retained sample stands in for the upper value.
        {"three samples", {5, 1, 3}, 1, 2, 1},
        {"two samples", {3, 1}, 1, 2, 0},
        {"one sample", {1}, 1, 0, 0},
        {"most at the fastest time", {1, 1, 1, 9}, 1, 0, 0},
        {"averaged reduction leaves negative delays", {1, 3, 4}, 2, 1, 1},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<probe> raw;
        for (double t : w.times)
            raw.push_back(at(100, t));
        double median = -1, hinge = -1;
        queue_stats(raw, {{100, w.reduced}}, &median, &hinge);
        EXPECT_DOUBLE_EQ(median, w.median);
        EXPECT_DOUBLE_EQ(hinge, w.hinge);
    }
}

}  // namespace
}  // namespace tervalin
