/*
 * Writes a hop's samples and fitted line as four-column text records (ttl, record type, size,
 * value) to transport.debug. The entry points return early while that stream is null, because
 * record itself doesn't check it.
 */
#include "hop/trace.h"

#include <cstdio>

namespace tervalin {

namespace {

void record(int ttl, int type, double size, double value) {
    std::fprintf(transport.debug, "%d %d %g %g\n", ttl, type, size, value);
}

}  // namespace

void trace_raw(int ttl, const probe& sample) {
    if (transport.debug == nullptr)
        return;
    record(ttl, 0, sample.size, sample.time);
}

void trace_reduced(int ttl, const probe& reduced, const probe& dif, double lastoffset,
                   double lastslope) {
    if (transport.debug == nullptr)
        return;
    record(ttl, 1, reduced.size, reduced.time);
    record(ttl, 2, reduced.size, dif.time);
    record(ttl, 3, reduced.size, reduced.time - lastoffset - lastslope * reduced.size);
}

void trace_fit(int ttl, const probe* pp, int n, double offset, double slope) {
    if (transport.debug == nullptr)
        return;
    for (int j = 0; j < n; j++) {
        double fitval = slope * pp[j].size + offset;
        record(ttl, 4, pp[j].size, pp[j].time - fitval);
        // Only neighbours are compared, so equal sizes must be adjacent: 64, 64, 128 gives two
        // fitted values, 64, 128, 64 three.
        if (j == 0 || pp[j].size != pp[j - 1].size)
            record(ttl, 5, pp[j].size, fitval);
    }
}

}  // namespace tervalin
