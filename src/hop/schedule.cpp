// The shuffled schedule of probe sizes.
#include "hop/schedule.h"

#include <exception>

#include "core/sys.h"

namespace tervalin {

std::vector<int> gen_size_schedule(int minlen, int incr, int nsizes, int npack) {
    std::vector<int> sched;
    if (npack <= 0)
        return sched;
    try {
        sched.resize(static_cast<std::size_t>(npack));
    } catch (const std::exception&) {
        return {};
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
        shuffle(sched.data() + start, chunk);
    }
    return sched;
}

}  // namespace tervalin
