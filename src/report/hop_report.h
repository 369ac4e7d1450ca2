// Measuring and reporting one hop.
#pragma once

namespace tervalin {

void probe_one_hop(int ttl);

}  // namespace tervalin
