// Probing and analysing one hop.
#pragma once

#include <sys/time.h>

namespace tervalin {

// -2 no usable size step, -1 half or more of the probes failed, otherwise the
// number of failed probes, with the hop estimate updated.
int do_probe_sequence(int ttl);

// The pause after a reply, for a running round-trip estimate of rttest
// milliseconds and a draw u from 500 to 1499: (the larger of 4 * rttest and
// the intersample time) * u microseconds, as a select timeout.
timeval probe_pause(double rttest, long u);

}  // namespace tervalin
