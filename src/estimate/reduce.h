// Reducing raw samples to the fastest per size.
#pragma once

#include "run/state.h"

namespace tervalin {

int pcompare(const void* ap, const void* bp);
int tcompare(const void* ap, const void* bp);

// Sorts pp[0..n) by size then time, writes the reduced samples to op, returns their count.
int cleandata(probe* pp, probe* op, int n);

}  // namespace tervalin
