// The analysis of one hop's retained samples, on hand-made samples.
#include <gtest/gtest.h>

#include <vector>

#include "hop/analysis.h"
#include "run/settings.h"
#include "run/state.h"

namespace tervalin {
namespace {

void start(int n) {
    reset_run_state();
    auto sz = static_cast<std::size_t>(n);
    hop.rawprobes.assign(sz, probe{});
    hop.probes.assign(sz, probe{});
    hop.lastprobe.assign(sz, probe{});
    hop.probedif.assign(sz, probe{});
}

void set_raw(const std::vector<probe>& raw) {
    for (std::size_t k = 0; k < raw.size(); k++)
        hop.rawprobes[k] = raw[k];
}

TEST(HopAnalysis, MissingSizeIsPairedByPosition) {
    start(8);
    hop.lastprobe[0] = {100, 1.0};
    hop.lastprobe[1] = {200, 2.0};
    hop.lastprobe[2] = {300, 3.0};
    // Size 200 got no reply at this hop.
    set_raw({{300, 3.5}, {100, 1.5}, {100, 1.25}});
    analyse_hop(1, 3, 0.0, 0.0);
    EXPECT_EQ(hop.probedif[0].size, 100);
    EXPECT_DOUBLE_EQ(hop.probedif[0].time, 0.25);
    // Size 300 meets the previous hop's second record, that of size 200.
    EXPECT_EQ(hop.probedif[1].size, 300);
    EXPECT_DOUBLE_EQ(hop.probedif[1].time, 1.5);
    EXPECT_EQ(hop.lastprobe[0].size, 100);
    EXPECT_EQ(hop.lastprobe[0].time, 1.25);
    EXPECT_EQ(hop.lastprobe[1].size, 300);
    EXPECT_EQ(hop.lastprobe[1].time, 3.5);
    // The previous hop's largest size stays.
    EXPECT_EQ(hop.lastprobe[2].size, 300);
    EXPECT_EQ(hop.lastprobe[2].time, 3.0);
    // Two of three samples are the fastest of their size: no queueing.
    EXPECT_EQ(hop.queue_median, 0.0);
    EXPECT_EQ(hop.queue_hinge, 0.0);
}

TEST(HopAnalysis, SeveralSamplesPerSizeShareTheirPreviousTime) {
    start(8);
    settings.probefilter = 3;
    hop.lastprobe[0] = {100, 1.0};
    hop.lastprobe[1] = {200, 2.0};
    set_raw({{100, 1.5}, {200, 2.6}, {100, 1.2}, {200, 4.0}, {100, 1.9}, {200, 2.5}, {200, 2.7}});
    analyse_hop(1, 7, 0.0, 0.0);
    const double want[6] = {0.2, 0.5, 0.9, 0.5, 0.6, 0.7};
    for (std::size_t k = 0; k < 6; k++) {
        EXPECT_EQ(hop.probedif[k].size, k < 3 ? 100 : 200);
        EXPECT_NEAR(hop.probedif[k].time, want[k], 1e-12) << k;
    }
    EXPECT_EQ(hop.lastprobe[0].time, 1.2);
    EXPECT_EQ(hop.lastprobe[1].time, 2.5);
    // Queueing delays 0, 0, 0.1, 0.2, 0.3, 0.7, 1.5: median at 3, upper value at 6.
    EXPECT_NEAR(hop.queue_median, 0.2, 1e-12);
    EXPECT_NEAR(hop.queue_hinge, (1.5 - 0.2) / 0.2, 1e-9);
    EXPECT_NEAR(hop.rawprobes[6].time, 1.5, 1e-12);
}

// Which fit runs on which samples, and which line is derived from which.
TEST(HopAnalysis, FitChoiceSelectsFitSamplesAndDerivedLine) {
    struct row {
        int alternate_fit;
        double slope, offset, thisslope, thisoffset;
    };
    const double lastslope = 0.001, lastoffset = 0.5;
    // Differenced samples (100, 1.0), (300, 1.4), (500, 1.0); reduced ones
    // (100, 2.0), (300, 2.4), (500, 4.0). The robust fit pairs only the first
    // two points of three; least squares weighs all.
    const row rows[] = {
        {1, 0.002, 0.8, 0.003, 1.3},                                 // robust, differenced
        {2, 0.004, 0.8, 0.005, 1.3},                                 // least squares, reduced
        {3, 0.0, 3.4 / 3, 0.001, 0.5 + 3.4 / 3},                     // least squares, differenced
        {0, 0.001, 1.3, 0.002, 1.8},                                 // robust, reduced
        {7, 0.001, 1.3, 0.002, 1.8},
        {-1, 0.001, 1.3, 0.002, 1.8},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.alternate_fit);
        start(8);
        settings.alternate_fit = w.alternate_fit;
        hop.lastprobe[0] = {100, 1.0};
        hop.lastprobe[1] = {300, 1.0};
        hop.lastprobe[2] = {500, 3.0};
        set_raw({{500, 4.0}, {300, 2.4}, {100, 2.0}});
        analyse_hop(2, 3, lastslope, lastoffset);
        EXPECT_NEAR(hop.slope, w.slope, 1e-12);
        EXPECT_NEAR(hop.offset, w.offset, 1e-9);
        EXPECT_NEAR(hop.thisslope, w.thisslope, 1e-12);
        EXPECT_NEAR(hop.thisoffset, w.thisoffset, 1e-9);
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
            raw.push_back({100, t});
        probe reduced{100, w.reduced};
        hop = hop_state{};
        queue_stats(raw.data(), static_cast<int>(raw.size()), &reduced);
        EXPECT_DOUBLE_EQ(hop.queue_median, w.median);
        EXPECT_DOUBLE_EQ(hop.queue_hinge, w.hinge);
        for (std::size_t k = 1; k < raw.size(); k++)
            EXPECT_LE(raw[k - 1].time, raw[k].time);
    }
}

}  // namespace
}  // namespace tervalin
