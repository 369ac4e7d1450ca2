// The shuffled schedule of probe sizes.
#pragma once

namespace tervalin {

// npack sizes, each of minlen + k * incr (k < nsizes) npack / nsizes times,
// shuffled within eight chunks. Valid until the next call.
int* gen_size_schedule(int minlen, int incr, int nsizes, int npack);

// Mixes nitems sizes in place: 14 * nitems swaps of two random positions.
void shuffle(int* sched, int nitems);

// Forgets the schedule buffer (tests).
void reset_schedule();

}  // namespace tervalin
