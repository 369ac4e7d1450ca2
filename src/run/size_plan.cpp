/*
 * Turns the requested sizes into a plan, checking the range before dividing it into steps that are
 * multiples of 4.
 */
#include "run/size_plan.h"

#include <cstdio>

namespace tervalin {

size_plan derive_sizes(int nsizes, int minsize, int maxsize) {
    size_plan p;
    char msg[160];
    if (nsizes < 0) {
        // A negative count is a step, rounded down: -10 gives 8, -3 gives 0 and fails.
        long long step = -static_cast<long long>(nsizes) & ~3LL;
        if (step <= 0) {
            p.error = "size step must be at least 4 bytes\n";
            return p;
        }
        nsizes = static_cast<int>((maxsize - minsize) / step + 1);
    }
    long long biggest = maxsize;
    // A maximum this small is replaced: minsize 64 with 5 sizes gives 576.
    if (maxsize <= 255)
        biggest = minsize + 128LL * (nsizes - 1);
    if (biggest > max_datalen || minsize > max_datalen) {
        std::snprintf(msg, sizeof msg, "probe sizes must not exceed %d bytes\n", max_datalen);
        p.error = msg;
        return p;
    }
    maxsize = static_cast<int>(biggest);
    if (maxsize - minsize < 4) {
        std::snprintf(msg, sizeof msg,
                      "max packet size (%d) must exceed min packet size (%d) by 4 or more\n",
                      maxsize, minsize);
        p.error = msg;
        return p;
    }
    if (nsizes == 1) {
        p.error = "number of sizes must be at least 2\n";
        return p;
    }
    // One size was refused above, as it would divide by zero here. Rounding can add sizes: 64 to
    // 1500 in 32 gives step 44, 33 sizes, the last 1472.
    int incr = ((maxsize - minsize) / (nsizes - 1)) & ~3;
    if (incr <= 0)
        incr = 4;
    p.nsizes = (maxsize - minsize) / incr + 1;
    p.minsize = minsize;
    p.maxsize = maxsize;
    p.incr = incr;
    return p;
}

}  // namespace tervalin
