// The judge of the adaptive mode's links: whether a link is narrow enough to
// settle, still worth probing, or beyond reach, at the precision and
// confidence the run asks for; and the rounds' options from the settings.
#pragma once

#include <vector>

#include "adaptive/rounds.h"
#include "core/settings.h"
#include "core/state.h"
#include "estimate/analysis.h"
#include "estimate/intervals.h"

namespace tervalin {

// What a run holds its links to.
struct judge_terms {
    double precision = 0.05;    // bandwidth interval within this fraction of the estimate
    double confidence = 0.95;   // of the intervals
};

judge_terms judge_terms_of(const run_settings& s);

// The half-width (ms) a link's one-way delay interval must come within to
// settle, for a delay of delay_ms at `precision` (a fraction): that share of
// the delay, of 1 ms at the most (50 us at 5 %), and 25 us at the least.
double delay_bound_ms(double delay_ms, double precision);

// The delay bound of a link at that precision.
double delay_bound(const link_bounds& b, double precision);

// Whether a link's intervals are narrow enough to settle it (link_precise).
bool settled(const link_bounds& b, double precision);

// The probe size at which the answer stops growing with the probe: an ICMP
// error quotes at most 576 bytes with its IPv4 header, an ICMPv6 one 1280
// with its IPv6 header; below it, 28 and 48 bytes more than the probe.
int adaptive_knee(bool ipv6);

// The rounds' options from the run's settings, for plan, towards a
// destination of IPv6 or not.
round_options adaptive_options(const size_plan& plan, const run_settings& s, bool ipv6);

// The judge of the links: settled at the look's confidence; still worth
// probing while its estimate is within reach. With refining, each link's
// bandwidth and interval so far, by the ttl of its far hop, for the live
// line.
link_judge adaptive_judge(const fit_options& fit, const judge_terms& terms,
                          std::vector<bounds>* refining = nullptr);

}  // namespace tervalin
