// Start-up, the walk over the hops and the path summary.
#pragma once

#include <string>

namespace tervalin {

// The probe sizes derived from the settings.
struct size_plan {
    int nsizes = 0;
    int maxsize = 0;
    int incr = 0;
    std::string error;  // non-empty: the settings give no usable schedule
};

// Derives the number of sizes, the largest size and the step. Sets `error`
// instead when the settings leave no schedule of two or more sizes that fit
// the outgoing buffer.
size_plan derive_sizes(int nsizes, int minsize, int maxsize);

// The summary line for a path whose last hop is last_hop, from the hop
// estimate and path state.
std::string path_summary(int last_hop, int maxsize);

// Runs one measurement; returns the exit status.
int run(int argc, char** argv);

}  // namespace tervalin
