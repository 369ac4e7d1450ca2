// The trace file: every sample, differenced sample, residual and fitted value
// of every hop, one text record a line, for plotting after the run.
#pragma once

#include <cstdio>
#include <vector>

#include "core/state.h"
#include "estimate/analysis.h"
#include "estimate/figures.h"

namespace tervalin {

// Record 0 of every retained raw sample, in the order of the probes.
void trace_raw(std::FILE* f, int ttl, const std::vector<probe>& raw);

// The records of an analysed hop, against the reference it was differenced
// against: for every reduced sample record 1 (its time), record 2 (its time
// less the reference's time for its size; only when the reference has that
// size) and record 3 (its time less the reference's cumulative line); then for
// every fitted sample record 4 (its residual) and, at each new size, record 5
// (the fitted line's value).
void trace_estimate(std::FILE* f, int ttl, const hop_estimate& est, const size_reference& prev);

// The records of a hop as the measurement handed it on: record 0 of its
// samples, then, when it was analysed, those of its estimate.
void trace_hop(std::FILE* f, const hop_trace& h);

}  // namespace tervalin
