// How far to trust a link's figures: intervals from the spread between
// disjoint groups of rounds.
//
// The fastest-per-size reduction is a sample minimum, and the bootstrap of a
// minimum is inconsistent: resampled minima can never fall below the one
// observed. Instead the rounds of the adaptive mode are dealt into
// `interval_groups` groups (round r into group r mod groups); each group
// gives an estimate of its own from its own minima, and the spread of those
// independent estimates, with Student's t for their number, sets the
// interval around the estimate from every sample. A group holds a fraction
// of the samples, so its minima err more than those of the whole: the
// spread overstates the error of the whole, and the interval errs on the
// wide side.
//
// Some error no spread shows: the time stamps' own error, and rate errors
// that every round repeats alike. Those enter as a fixed allowance
// (`systematic`), added in quadrature to the spread's half-width. The
// per-byte part scales with the path's whole per-byte time up to the hop,
// not the link's own: a link's per-byte time is the difference of two
// cumulative ones, so behind a slow link a small share of error in either
// is a large share of a fast link's. No number of probes narrows that
// allowance, so a link whose allowance leaves the spread too little room
// cannot settle (link_reachable).
#pragma once

#include <vector>

#include "core/state.h"
#include "hop/analysis.h"

namespace tervalin {

// A sample of the adaptive mode and the round it was taken in.
struct round_sample {
    probe p;
    int round = 0;
};

// A figure and its interval; `known` is false when the samples give none
// (then lo and hi mean nothing). hi may be +infinity (a bandwidth whose
// slope interval reaches 0 or below).
struct bounds {
    double value = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    bool known = false;
    // Half the interval's width; +infinity when hi is.
    double half_width() const { return (hi - lo) / 2; }
};

// One link's figures with their intervals.
struct link_bounds {
    bounds slope;       // ms per byte
    bounds offset;      // fixed round-trip delay of the link, ms
    bounds bandwidth;   // kbit/s: 8 / slope
    bounds delay;       // one-way fixed delay, ms: offset / 2
    int groups = 0;     // groups that gave an estimate
    // The systematic allowance in slope's and offset's half-widths (ms per
    // byte, ms); part of the intervals above.
    double slope_floor = 0.0;
    double offset_floor = 0.0;
};

// The allowance for what the spread between rounds cannot show, at about
// 95 % (it does not follow the confidence asked for). Set from runs across
// emulated links of exactly known rate and delay: with it the intervals held
// the truth where the spread alone missed by a few microseconds or a
// fraction of a percent.
struct systematic {
    // Share of the whole path's per-byte time up to the far hop that either
    // end's per-byte time may be off by.
    double per_byte = 0.004;
    // Time stamps' error across the size range, ms.
    double stamps_ms = 0.002;
    // A link's one-way delay: host and reply overheads that differ from hop
    // to hop, ms.
    double delay_ms = 0.015;
};

constexpr int interval_groups = 5;

// The two-sided Student's t quantile: the t that a t-distributed variable
// with df degrees of freedom stays within with probability `confidence`
// (0.5 to 0.999). df >= 1.
double t_quantile(double confidence, int df);

// The link that ends at the hop with samples `hop`, measured against the
// hop with samples `prev` (empty: the link starts at this host). The
// estimates come from every sample, as analyse_hop gives them; the intervals
// from the groups of rounds, each analysed against the same group of `prev`.
// Fewer than three groups with an estimate give no interval.
link_bounds link_intervals(const std::vector<round_sample>& prev, const std::vector<round_sample>& hop,
                           const fit_options& fit, double confidence, const systematic& sys = {});

// A link is done when its bandwidth interval is within `precision` (a
// fraction) of its estimate on either side, and its one-way delay interval
// within delay_bound_ms on either side.
bool link_precise(const link_bounds& b, double precision, double delay_bound_ms);

// Whether the link is within reach of link_precise: whether its systematic
// allowance, beside a spread as wide as itself (the allowance times the root
// of 2), passes it. No spread ever vanishes, and one narrower than the
// allowance takes more probes than any link is worth. False too while it
// has no interval.
bool link_reachable(const link_bounds& b, double precision, double delay_bound_ms);

}  // namespace tervalin
