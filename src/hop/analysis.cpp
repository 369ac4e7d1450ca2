#include "hop/analysis.h"

#include <cstdlib>

#include "estimate/fit.h"
#include "estimate/reduce.h"
#include "hop/trace.h"
#include "run/settings.h"

namespace tervalin {

namespace {

// Subtracts the previous hop's time for each size from the i reduced samples,
// pairing the k-th distinct size of this hop with the previous hop's k-th
// record, and leaves this hop's fastest time per size in lastprobe.
void difference(int ttl, int i, double lastslope, double lastoffset) {
    probe* probes = hop.probes.data();
    probe* last = hop.lastprobe.data();
    probe* dif = hop.probedif.data();
    int p = 0;
    double lp = last[0].time;
    last[0] = probes[0];
    for (int j = 0; j < i; j++) {
        if (probes[j].size != last[p].size) {
            p++;
            lp = last[p].time;
            last[p] = probes[j];
        }
        dif[j].size = probes[j].size;
        dif[j].time = probes[j].time - lp;
        trace_reduced(ttl, probes[j], dif[j], lastoffset, lastslope);
    }
}

void fit(int i, double lastslope, double lastoffset) {
    switch (settings.alternate_fit) {
    case 1:
        rfit(hop.probedif.data(), i, &hop.offset, &hop.slope);
        break;
    case 2:
        linfit(hop.probes.data(), i, &hop.thisoffset, &hop.thisslope);
        break;
    case 3:
        linfit(hop.probedif.data(), i, &hop.offset, &hop.slope);
        break;
    default:
        rfit(hop.probes.data(), i, &hop.thisoffset, &hop.thisslope);
        break;
    }
    if (settings.alternate_fit == 1 || settings.alternate_fit == 3) {
        // The per-hop line was fitted: the cumulative one adds it to the last hop's.
        hop.thisslope = lastslope + hop.slope;
        hop.thisoffset = lastoffset + hop.offset;
    } else {
        hop.slope = hop.thisslope - lastslope;
        hop.offset = hop.thisoffset - lastoffset;
    }
}

}  // namespace

void queue_stats(probe* raw, int nraw, const probe* reduced) {
    int p = 0;
    double lp = reduced[0].time;
    for (int k = 0; k < nraw; k++) {
        if (raw[k].size != reduced[p].size) {
            p++;
            lp = reduced[p].time;
        }
        raw[k].time -= lp;
    }
    std::qsort(raw, static_cast<std::size_t>(nraw), sizeof(probe), tcompare);
    hop.queue_median = raw[nraw / 2].time;
    if (hop.queue_median == 0.0) {
        hop.queue_hinge = 0.0;
        return;
    }
    // The upper quartile; with fewer than four samples it would lie past the
    // end, and the slowest retained sample stands in for it.
    int upper = nraw - nraw / 4;
    if (upper > nraw - 1)
        upper = nraw - 1;
    hop.queue_hinge = (raw[upper].time - hop.queue_median) / hop.queue_median;
}

void analyse_hop(int ttl, int nraw, double lastslope, double lastoffset) {
    int i = cleandata(hop.rawprobes.data(), hop.probes.data(), nraw);
    if (i <= 0)
        return;
    difference(ttl, i, lastslope, lastoffset);
    fit(i, lastslope, lastoffset);
    // Odd choices fit the differenced samples with the per-hop line, even
    // ones the reduced samples with the cumulative line.
    if (settings.alternate_fit % 2 != 0)
        trace_fit(ttl, hop.probedif.data(), i, hop.offset, hop.slope);
    else
        trace_fit(ttl, hop.probes.data(), i, hop.thisoffset, hop.thisslope);
    queue_stats(hop.rawprobes.data(), nraw, hop.lastprobe.data());
}

}  // namespace tervalin
