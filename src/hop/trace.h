// The trace file: every sample, differenced sample, residual and fitted value
// of every hop, one text record a line, for plotting after the run.
#pragma once

#include "run/state.h"

namespace tervalin {

// Record 0: a retained raw sample, written right after its reply.
void trace_raw(int ttl, const probe& sample);

// Records 1, 2 and 3 of one reduced sample: its time, its time less the
// previous hop's time for its size (dif), and its time less the previous
// hop's cumulative line at its size.
void trace_reduced(int ttl, const probe& reduced, const probe& dif, double lastoffset,
                   double lastslope);

// Records 4 and 5 of the n fitted samples at pp against the line
// offset + slope * size: a residual for every sample, and the line's value
// once for each distinct size, after the residual of its first sample.
void trace_fit(int ttl, const probe* pp, int n, double offset, double slope);

}  // namespace tervalin
