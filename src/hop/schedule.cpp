// The shuffled schedule of probe sizes.
#include "hop/schedule.h"

#include <cstdio>
#include <cstdlib>

#include "run/sys.h"

namespace tervalin {

namespace {

// The schedule buffer: one allocation that only grows, kept until exit.
int* sched = nullptr;
int nsched = 0;  // capacity in entries

}  // namespace

void shuffle(int* list, int nitems) {
    if (nitems <= 0)
        return;
    for (int i = 14 * nitems; i > 0; i--) {
        int a = static_cast<int>(sys::os->random() % nitems);
        int b = static_cast<int>(sys::os->random() % nitems);
        if (a != b) {
            int t = list[a];
            list[a] = list[b];
            list[b] = t;
        }
    }
}

int* gen_size_schedule(int minlen, int incr, int nsizes, int npack) {
    if (nsched < npack) {
        void* p = std::realloc(sched, static_cast<std::size_t>(npack) * sizeof(int));
        if (p == nullptr) {
            // Without a schedule no hop can be probed: end the run as any
            // other failed allocation does.
            std::perror("tervalin: malloc");
            std::exit(1);
        }
        sched = static_cast<int*>(p);
        nsched = npack;
    }

    // One ascending block, then copies of it. Writes stay within npack
    // entries even for a npack that is not a whole multiple of nsizes.
    for (int k = 0; k < nsizes && k < npack; k++)
        sched[k] = minlen + k * incr;
    for (int start = nsizes; nsizes > 0 && start < npack; start += nsizes) {
        for (int k = 0; k < nsizes && start + k < npack; k++)
            sched[start + k] = sched[k];
    }

    // Shuffle within eight chunks (and a shorter ninth for the remainder).
    // A list shorter than eight entries is one chunk.
    int chunk = npack >> 3;
    if (chunk == 0)
        chunk = npack;
    for (int start = 0; start < npack; start += chunk) {
        if (npack - start < chunk)
            chunk = npack - start;
        shuffle(sched + start, chunk);
    }
    return sched;
}

void reset_schedule() {
    std::free(sched);
    sched = nullptr;
    nsched = 0;
}

}  // namespace tervalin
