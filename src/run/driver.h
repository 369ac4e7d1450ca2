// Start-up, the walk over the hops and the path summary: the only place that
// decides messages and exit statuses and keeps the path's state.
#pragma once

#include <string>

#include "core/state.h"

namespace tervalin {

// Derives the number of sizes, the largest size and the step. Sets `error`
// instead when the settings leave no schedule of two or more sizes that fit
// the outgoing buffer.
size_plan derive_sizes(int nsizes, int minsize, int maxsize);

// Records a reported hop's slope in the path state: at the hop's own index,
// and as the bottleneck when it is the largest so far (the first one
// reported replaces 0 whatever its sign), with the hop that gave it. The slope of a line that spans
// several links is their times per byte added up; the slowest of them is at
// least as slow as their share each, slope / links, and it is that share
// that competes for the bottleneck, so that links around a silent router
// never read slower than they can be.
void record_hop(path_state& path, int ttl, double slope, int links = 1);

// Gives up the privilege that opened the sockets; false, with the reason, on failure.
using privilege_drop = bool (*)(std::string* why);

// Runs one measurement; returns the exit status. `drop` gives up privilege
// once the sockets are open.
int run(int argc, char** argv, privilege_drop drop);

}  // namespace tervalin
