// How far to trust a link's figures: intervals for estimates built from
// per-size minima, by subsampling the rounds.
//
// Every round of the adaptive mode probes the same sizes once at every hop
// it probes, so any set of rounds is a smaller copy of the same design. The
// estimate from all R rounds keeps each size's fastest; so does the estimate
// from a subset of b rounds, which errs more, by how much depends on the
// noise: a minimum over exponential queueing converges like 1/n, one over
// noise whose density thins out towards its floor more slowly, and a mean
// like 1/sqrt(n). No single rate can be assumed, so it is measured, on the
// minima themselves: at two subset sizes, b1 = R/4 and b2 = R/2, how far
// the subsets' per-size minima lie above the whole set's (a bias
// B (b^-beta - R^-beta)) and how widely they spread (sd(b) =
// C sqrt(b^-2beta - R^-2beta)), each pooled over every size of both hops,
// so that the rate rests on many minima rather than on one noisy figure;
// the slower of the two rates, held within [min_rate, max_rate], is taken for
// both figures. Each figure's whole spread is then C R^-beta, C read from
// its own subset estimates' spread at b1, and its bias, read from how far
// their mean lies from it, B R^-beta. The interval spans the estimate and the
// bias-corrected one, each widened by Student's t for R - 1 degrees of
// freedom times that spread. (The bootstrap, which resamples with
// replacement, is no use here: resampled minima never fall below the
// observed one.)
//
// Some error no spread shows: stamping errors that every round repeats,
// rate errors of the path that every round repeats, and answer overheads
// that differ from router to router. They enter as an allowance stated as
// standard deviations (`systematic`), scaled to the confidence asked for
// and added in quadrature. Its per-byte part scales with the path's whole
// per-byte time up to the far hop, not the link's own: a link's per-byte
// time is the difference of two cumulative ones, so behind a slow link a
// small share of error in either is a large share of a fast link's. No
// number of probes narrows it, so a link whose allowance leaves the spread
// too little room cannot settle (link_reachable).
//
// Looking after every round and stopping at the first narrow interval would
// pick the rounds whose spread came out small by chance. So links are
// judged only at fixed checkpoints (checkpoint_round), and the k-th look
// spends a share 6 / (pi^2 k^2) of the error allowed (look_confidence),
// which over every look adds up to no more than it.
#pragma once

#include <vector>

#include "core/state.h"
#include "estimate/analysis.h"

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
    int rounds = 0;     // rounds the samples came from
    double rate = 0.0;  // the convergence rate solved for (beta); 0: none
    // The far hop's cumulative per-byte time (ms per byte): the path's time
    // per byte up to the link's end.
    double path_slope = 0.0;
    // The systematic allowance in slope's and offset's half-widths (ms per
    // byte, ms), at the confidence of the intervals; part of them.
    double slope_floor = 0.0;
    double offset_floor = 0.0;
    // The bandwidth and delay intervals without the allowance: the part of
    // them that more rounds narrow. Unknown while there is no interval.
    bounds bandwidth_spread;
    bounds delay_spread;
    // What the allowance is made of, for link_reachable: its per-byte share
    // and the stamping term of the slope, both at that confidence.
    double per_byte_share = 0.0;
    double stamps_slope = 0.0;
};

// What the spread between rounds cannot show, each as one standard
// deviation; link_intervals scales them to the confidence asked for.
//  - per_byte: a share of the path's whole per-byte time up to the far hop
//    by which either end's per-byte time may be off. Kernel receive stamps
//    and the lab's emulator each hold a link's rate to within about 1 % at
//    the extremes; 0.2 % as one standard deviation puts that at 5 sigma.
//  - stamps_ms: a stamping error that stays with one size, ms; it tilts the
//    line by itself over the size range.
//  - delay_ms: one-way, the overheads of answering that differ from hop to
//    hop (a router's making of its ICMP error beside its forwarding, the
//    host's reading of the clock): 8 to 16 us on the first link with
//    kernel stamps; 7.5 us as one standard deviation.
struct systematic {
    double per_byte = 0.002;
    double stamps_ms = 0.001;
    double delay_ms = 0.0075;
};

// The least convergence rate taken: a minimum over symmetric noise hardly
// converges at all, and a rate near 0 would make any interval unbounded.
constexpr double min_rate = 0.2;

// The greatest rate taken. A minimum over noise dense at its floor falls as
// 1/R, a rate of 1, but solved from subsets of two to five rounds (the
// first looks) the rate comes out at 1 by chance often enough to halve an
// interval that should not be: on calibration paths whose routers answer
// from a slow path (0 to 600 us, uniform), every interval that settled
// without holding the truth had been given a rate of 1, and none did with
// the rate held to 0.7, which changed nothing on the quiet ones.
constexpr double max_rate = 0.7;

// The fewest rounds that give an interval.
constexpr int min_interval_rounds = 3;

// The two-sided Student's t quantile: the t that a t-distributed variable
// with df degrees of freedom stays within with probability `confidence`
// (0.5 to 0.999999). df >= 1.
double t_quantile(double confidence, int df);

// The two-sided normal quantile for `confidence`.
double z_quantile(double confidence);

// The link that ends at the hop with samples `hop`, measured against the
// hop with samples `prev` (empty: the link starts at this host): the spread
// at `confidence`, the allowance at allowance_confidence (the same when not
// positive). A look spends its share of the error on the spread alone: the
// errors the allowance stands for are not drawn anew at every look, so it
// stays at the run's confidence. Only the rounds that both hops hold count
// (a hop probed on for another link has more); the estimates come from
// every sample of those, as analyse_hop gives them, the intervals from
// subsets of them. Fewer than min_interval_rounds rounds give no interval.
link_bounds link_intervals(const std::vector<round_sample>& prev, const std::vector<round_sample>& hop,
                           const fit_options& fit, double confidence, const systematic& sys = {},
                           double allowance_confidence = 0);

// Whether the fastest samples of a link's hops stand near their floors: for
// each size at each hop, the chance that all of its samples missed a band
// `band_ms` wide above the floor, read from the share of them within
// band_ms of their fastest (1 - share)^count, is at most (1 - confidence)
// spread over every size of both hops. A hop whose answers scatter (a
// router that answers from a slow path, queueing) needs that many more
// samples before its minima are trusted to the band; tight answers pass at
// once. prev may be empty (this host).
bool floors_reached(const std::vector<round_sample>& prev, const std::vector<round_sample>& hop, double band_ms,
                    double confidence);

// Sets b's slope and offset intervals to [slo, shi] and [olo, ohi] around
// their values, and its bandwidth and delay intervals from them.
void set_ends(link_bounds* b, double slo, double shi, double olo, double ohi);

}  // namespace tervalin
