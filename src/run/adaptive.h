// The adaptive mode's walk: the whole path probed in interleaved rounds, then
// reported with intervals.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "core/state.h"
#include "estimate/analysis.h"
#include "adaptive/judge.h"
#include "adaptive/rounds.h"

namespace tervalin {

// Runs the rounds over the path with the run's settings, prints the report
// (from the host line before the first reported hop to the summary) and
// writes every sample to trace (when not null), and keeps the hops, the
// summary and the rounds in rec. The exit status.
int run_adaptive(const size_plan& plan, const fit_options& fit, std::FILE* trace, run_record& rec);

// The report of rounds that ran with opt, as run_adaptive prints and keeps
// it: their records (adaptive/records.h) named and kept in rec, the trace
// written, and the text written from rec. The exit status.
int report_adaptive(const rounds_result& r, const size_plan& plan, const fit_options& fit, const round_options& opt,
                    std::FILE* trace, run_record& rec);

}  // namespace tervalin
