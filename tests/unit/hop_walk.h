// Walking a scripted path hop by hop as a run does: each hop is differenced
// against the last analysed one, its trace records are written, and its
// report lines are composed from the formatters.
#pragma once

#include <cstdio>
#include <string>

#include "core/state.h"
#include "estimate/analysis.h"
#include "estimate/figures.h"
#include "hop/sequence.h"
#include "report/trace.h"
#include "report/hop_report.h"
#include "report/hostname.h"

namespace tervalin::testing {

struct hop_walk {
    size_plan plan;
    int nprobes = 0;
    probe_target target;           // where the probes go
    fit_options fit;
    size_reference ref;            // the last analysed hop; the local host at first
    std::FILE* trace = nullptr;    // trace file, or none

    hop_walk(const size_plan& p, int n, const probe_target& t) : plan(p), nprobes(n), target(t) {}

    // Probes hop ttl; an analysed hop becomes the reference of the next one.
    hop_result probe(int ttl) {
        hop_result h = do_probe_sequence(target, ttl, plan, nprobes, ref, fit);
        if (h.error.raised())
            return h;
        trace_raw(trace, ttl, h.raw);
        if (h.status < 0)
            return h;
        trace_estimate(trace, ttl, h.estimate, ref);
        ref = h.estimate.next;
        return h;
    }

    // The report lines of hop ttl as the run prints them: other routers, the
    // link line and the host line, or the star line of a hop given up.
    std::string report(int ttl, const hop_result& h) const {
        if (h.status == -2)
            return "";
        if (h.status == -1)
            return star_line(ttl) + "\n";
        return alt_route_lines(others_of(h.alt_routes)) +
               link_line(link_record_of(h.estimate, h.drops, nprobes * plan.nsizes, plan.maxsize)) +
               host_text(ttl, h.nrtchange > 0 ? '?' : ' ', h.hopaddr) + "\n";
    }
};

}  // namespace tervalin::testing
