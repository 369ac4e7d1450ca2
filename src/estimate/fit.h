// Line fits of time against size.
#pragma once

#include "run/state.h"

namespace tervalin {

int dcompare(const void* ap, const void* bp);

// Robust fit: median of pairwise slopes, median of offsets.
void rfit(const probe* pp, int ndata, double* offsetp, double* slopep);

// Least-squares fit.
void linfit(const probe* pp, int ndata, double* offsetp, double* slopep);

// Releases the robust fit's scratch array (tests).
void reset_fit();

}  // namespace tervalin
