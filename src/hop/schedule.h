// The shuffled schedule of probe sizes.
#pragma once

#include <vector>

#include "core/pacing.h"

namespace tervalin {

// npack sizes, each of minlen + k * incr (k < nsizes) npack / nsizes times,
// shuffled within eight chunks. Empty when npack is not positive or the list
// cannot be allocated.
std::vector<int> gen_size_schedule(int minlen, int incr, int nsizes, int npack);

}  // namespace tervalin
