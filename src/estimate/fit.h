// Line fits of time against size.
#pragma once

#include "core/state.h"

namespace tervalin {

int dcompare(const void* ap, const void* bp);

// Fewer distinct sizes than this, and the robust fit pairs every point, the
// largest size included: left out, it would leave two sizes no pair at all
// and three or four sizes a single one.
constexpr int rfit_few_sizes = 5;

// Robust fit over pp[0..ndata) in ascending order of size: the median slope
// of the pairs whose size difference lies within [fit_spacing, fit_locality]
// of the size range, then the median offset. The largest point spans the
// range but takes part in no pair, unless the points have fewer than
// rfit_few_sizes distinct sizes. Slope and offset 0 when no pair qualifies,
// and then *line, when line is not null, is false (no line was fitted).
// False, with both 0, when its scratch space cannot be had.
bool rfit(const probe* pp, int ndata, double* offsetp, double* slopep, double fit_locality,
          double fit_spacing, bool* line = nullptr);

// Least-squares fit. With fewer than two distinct sizes no slope can be
// told: *line, when line is not null, is then false.
void linfit(const probe* pp, int ndata, double* offsetp, double* slopep, bool* line = nullptr);

}  // namespace tervalin
