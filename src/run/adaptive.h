// The adaptive mode's walk: the whole path probed in interleaved rounds, then
// reported with intervals.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/state.h"
#include "hop/analysis.h"
#include "hop/rounds.h"
#include "report/run_record.h"

namespace tervalin {

// Runs the rounds over the path with the run's settings, prints the report
// (from the host line before the first reported hop to the summary) and
// writes every sample to trace (when not null), and keeps the hops, the
// summary and the rounds in rec. The exit status.
int run_adaptive(const size_plan& plan, const fit_options& fit, std::FILE* trace, run_record& rec);

// The rounds' options from the run's settings, for plan.
round_options adaptive_options(const size_plan& plan);

// The half-width (ms) a link's one-way delay interval must come within to
// settle, for a delay of delay_ms at `precision` (a fraction): that share of
// the delay, of 1 ms at the most (50 us at 5 %), and 25 us at the least.
double delay_bound_ms(double delay_ms, double precision);

// The judge of the links: settled at the look's confidence; still worth
// probing while its estimate is within reach. With refining, each link's
// bandwidth and interval so far, by the ttl of its far hop, for the live
// line.
link_judge adaptive_judge(const fit_options& fit, std::vector<std::string>* refining = nullptr);

// The report of rounds that ran with opt, as run_adaptive prints and keeps
// it; the exit status.
int report_adaptive(const rounds_result& r, const size_plan& plan, const fit_options& fit, const round_options& opt,
                    std::FILE* trace, run_record& rec);

}  // namespace tervalin
