/*
 * Writes the samples and fitted lines of a hop as plain records of hop, record type, size and
 * value. A null stream means no trace is wanted, and nothing is written.
 */
#include "report/trace.h"

namespace tervalin {

namespace {

void record(std::FILE* f, int ttl, int type, double size, double value) {
    std::fprintf(f, "%d %d %g %g\n", ttl, type, size, value);
}

}  // namespace

void trace_raw(std::FILE* f, int ttl, const std::vector<probe>& raw) {
    if (f == nullptr)
        return;
    for (const probe& p : raw)
        record(f, ttl, 0, p.size, p.time);
}

void trace_estimate(std::FILE* f, int ttl, const hop_estimate& est, const size_reference& prev) {
    if (f == nullptr)
        return;
    // Counts the differences used so far: est.dif is read in step with the paired samples only, so
    // an unpaired one must not advance it.
    std::size_t d = 0;
    for (std::size_t j = 0; j < est.reduced.size(); j++) {
        const probe& r = est.reduced[j];
        record(f, ttl, 1, r.size, r.time);
        if (j < est.paired.size() && est.paired[j] && d < est.dif.size())
            record(f, ttl, 2, r.size, est.dif[d++].time);
        record(f, ttl, 3, r.size, r.time - prev.offset - prev.slope * r.size);
    }
    // The line has to match the samples it was fitted to, differenced or not.
    double slope = est.fitted_dif ? est.slope : est.thisslope;
    double offset = est.fitted_dif ? est.offset : est.thisoffset;
    const std::vector<probe>& pp = est.fitted();
    for (std::size_t j = 0; j < pp.size(); j++) {
        double fitval = slope * pp[j].size + offset;
        record(f, ttl, 4, pp[j].size, pp[j].time - fitval);
        // Compares neighbours only, so equal sizes must be adjacent to give a single record.
        if (j == 0 || pp[j].size != pp[j - 1].size)
            record(f, ttl, 5, pp[j].size, fitval);
    }
}

void trace_hop(std::FILE* f, const hop_trace& h) {
    trace_raw(f, h.ttl, h.raw);
    if (h.estimate)
        trace_estimate(f, h.ttl, *h.estimate, h.ref);
}

}  // namespace tervalin
