// The probe sizes a run's settings give: how many, the largest and the step.
#pragma once

#include "core/state.h"

namespace tervalin {

// Derives the number of sizes, the largest size and the step. Sets `error`
// instead when the settings leave no schedule of two or more sizes that fit
// the outgoing buffer.
size_plan derive_sizes(int nsizes, int minsize, int maxsize);

}  // namespace tervalin
