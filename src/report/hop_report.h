// Measuring and reporting one hop.
#pragma once

#include <string>

namespace tervalin {

void probe_one_hop(int ttl);

// The link line of a hop analysed with `drops` failed probes, from the hop
// estimate state and the settings, newline included.
std::string link_line(int drops);

}  // namespace tervalin
