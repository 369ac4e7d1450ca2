// Reducing a hop's raw samples to the fastest ones of each size.
#include "estimate/reduce.h"

#include <cstdlib>

namespace tervalin {

// Looks at time alone; samples with equal times compare as 0, and qsort leaves their order
// unspecified.
int tcompare(const void* ap, const void* bp) {
    const probe* a = static_cast<const probe*>(ap);
    const probe* b = static_cast<const probe*>(bp);
    if (a->time < b->time)
        return -1;
    if (a->time > b->time)
        return 1;
    return 0;
}

int pcompare(const void* ap, const void* bp) {
    const probe* a = static_cast<const probe*>(ap);
    const probe* b = static_cast<const probe*>(bp);
    if (a->size < b->size)
        return -1;
    if (a->size > b->size)
        return 1;
    // Ties on size go by time, so the fastest sample heads its run and cleandata can take the
    // fastest few as a prefix.
    return tcompare(ap, bp);
}

int cleandata(probe* pp, probe* op, int n, int probefilter, int average_probes) {
    if (n <= 0)
        return 0;
    std::qsort(pp, static_cast<std::size_t>(n), sizeof(probe), pcompare);

    int nout = 0;
    for (int i = 0; i < n;) {
        // The run of equal sizes starting at i, fastest first.
        int m = 1;
        while (i + m < n && pp[i + m].size == pp[i].size)
            m++;
        // For times 3, 4 and 8 at one size, a probefilter of 2 keeps 3 and 4, while an
        // average_probes of 2 gives one sample of 3.5.
        if (average_probes == 0) {
            int nval = m < probefilter ? m : probefilter;
            for (int k = 0; k < nval; k++)
                op[nout++] = pp[i + k];
        } else {
            int nval = m < average_probes ? m : average_probes;
            double sum = 0.0;
            for (int k = 0; k < nval; k++)
                sum += pp[i + k].time;
            // The fastest sample supplies the remaining fields, including the bytes sent that
            // later lookups use.
            op[nout] = pp[i];
            op[nout].time = sum / static_cast<double>(nval);
            nout++;
        }
        i += m;
    }
    return nout;
}

}  // namespace tervalin
