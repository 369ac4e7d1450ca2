// Probing and analysing one hop.
#pragma once

namespace tervalin {

// -2 no usable size step, -1 half or more of the probes failed, otherwise the
// number of failed probes, with the hop estimate updated.
int do_probe_sequence(int ttl);

}  // namespace tervalin
