// Reducing raw samples to the fastest per size.
#pragma once

#include "core/state.h"

namespace tervalin {

int pcompare(const void* ap, const void* bp);
int tcompare(const void* ap, const void* bp);

// Sorts pp[0..n) by size then time, writes the reduced samples to op (room
// for n), returns their count. Each size keeps its probefilter fastest
// samples, or, when average_probes is non-zero, one sample with the mean of
// its average_probes fastest times.
int cleandata(probe* pp, probe* op, int n, int probefilter, int average_probes);

}  // namespace tervalin
