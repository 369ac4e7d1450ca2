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
#include "core/run_record.h"
#include "run/session.h"

namespace tervalin {

// Runs the rounds over the path to d with the run's settings, prints the
// report (from the host line before the first reported hop to the summary)
// and writes every sample to trace (when not null), and keeps the hops, the
// summary and the rounds in rec; d.local follows the rounds' answers. The
// exit status.
int run_adaptive(run_destination& d, const size_plan& plan, const fit_options& fit, std::FILE* trace,
                 run_record& rec);

// The report of rounds that ran with opt towards the destination named
// dest_name, as run_adaptive prints and keeps it: their records
// (adaptive/records.h) named and kept in rec, the trace written, and the
// text written from rec; local is where the routers' answers to this host
// were last addressed. The exit status.
int report_adaptive(const rounds_result& r, const size_plan& plan, const fit_options& fit, const round_options& opt,
                    std::FILE* trace, const net_addr& local, const std::string& dest_name, run_record& rec);

}  // namespace tervalin
