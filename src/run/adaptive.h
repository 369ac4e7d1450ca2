// The adaptive mode's walk: the whole path probed in interleaved rounds, then
// reported with intervals.
#pragma once

#include <sys/time.h>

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

// The whole run of a destination beside its rounds, for the closing line:
// the probes of its path MTU search (none with -m), and the time from the
// search's start (in the many-destination mode, from its group's first
// search) to the rounds' end.
struct whole_run {
    int mtu_probes = 0;
    double seconds = 0.0;
};

// The whole run of the destination of rec, whose measurement (or group)
// began at `started` and whose rounds ended at `ended`, on the seam's
// clock: the probes of its path MTU search that left this host, and the
// time between the two.
whole_run whole_run_of(const run_record& rec, const timeval& started, const timeval& ended);

// Seconds on the seam's clock since `started`.
double seconds_since(const timeval& started);

// What is left of a budget (0: none) once spent_s of it went to the path
// MTU search: the budget holds for the whole run. Never 0 when there was a
// budget, which would mean none.
double budget_left(double budget_s, double spent_s);

// Runs the rounds over the path to d with the run's settings, prints the
// report (from the host line before the first reported hop to the summary)
// and writes every sample to trace (when not null), and keeps the hops, the
// summary and the rounds in rec; d.local follows the rounds' answers.
// `started` is when the measurement of d began, its path MTU search (in
// rec.mtu) included. The exit status.
int run_adaptive(run_destination& d, const size_plan& plan, const fit_options& fit, std::FILE* trace,
                 const timeval& started, run_record& rec);

// The report of rounds that ran with opt towards the destination named
// dest_name, as run_adaptive prints and keeps it: their records
// (adaptive/records.h) named and kept in rec, their closing line's figures
// the whole run's, the trace written, and the text written from rec; local
// is where the routers' answers to this host were last addressed. The exit
// status.
int report_adaptive(const rounds_result& r, const size_plan& plan, const fit_options& fit, const round_options& opt,
                    std::FILE* trace, const net_addr& local, const std::string& dest_name, const whole_run& whole,
                    run_record& rec);

}  // namespace tervalin
