// The pauses between probes, and the random order of their sizes: what
// both modes share of how probes are spaced.
#pragma once

#include <sys/time.h>

namespace tervalin {

// The pause after a reply, for a running round-trip estimate of rttest
// milliseconds and a draw u from 500 to 1499: (the larger of 4 * rttest and
// the intersample time) * u microseconds, as a select timeout.
timeval probe_pause(double rttest, long u);

// Gain of the running round-trip estimate: one reply moves it by 1/32 of its error.
constexpr double rtt_gain = 0.03125;

// The pause after a reply (or a failed send), with one fresh draw from the
// shared generator for probe_pause.
void pause_after_reply(double rttest);

// Mixes nitems sizes in place: 14 * nitems swaps of two random positions.
void shuffle(int* sched, int nitems);

}  // namespace tervalin
