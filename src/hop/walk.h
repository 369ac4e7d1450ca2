// The hop-by-hop mode: every hop probed in turn from the first reported one
// (after the hop before it, measured without a report as its reference),
// each differenced against the last analysed hop, until the destination
// answers or the last hop is done. Each hop is handed on as it ends, with
// its record and what the trace file keeps of it, so that the report can
// show it at once; the walk itself prints nothing and names nothing.
#pragma once

#include <functional>
#include <optional>

#include "core/run_record.h"
#include "core/state.h"
#include "estimate/analysis.h"
#include "estimate/figures.h"
#include "transport/probe.h"

namespace tervalin {

// A hop as the walk hands it on once probed: what the trace file keeps of
// it, and its record when the report has lines for it (none for a hop that
// a signal interrupted, or one of a plan with nothing to send).
struct walked_hop {
    hop_trace trace;
    std::optional<hop_record> record;
    // Where the last ICMP packet read so far, this hop's or an earlier
    // one's, was addressed (probe_reply::local): this host as the routers
    // reach it.
    std::optional<net_addr> local;
};

// Takes each hop as it ends; it may keep what it is handed.
using hop_sink = std::function<void(walked_hop&)>;

struct walk_options {
    size_plan plan;
    fit_options fit;
    int nprobes = 0;      // at each size at each hop
    int first_ttl = 1;    // the first hop reported; from 2, the hop before it is the reference
    int last_ttl = 30;
};

// How the walk ended.
struct walk_result {
    run_error error;              // raised: it ended the walk
    int interrupted = 0;          // the hop a signal interrupted, or 0
    bool line_open = false;       // that hop left a progress line or a mark on standard error unended
    bool reached = false;         // the destination answered an analysed hop
    // The path summed up: to the destination when it was reached; to the
    // last analysed hop when a signal came once some hop had its link line.
    std::optional<summary_record> summary;
    std::optional<net_addr> local;  // where the last ICMP packet read was addressed (probe_reply::local)
};

// Walks the path to target, its sends counted in its tally.
walk_result walk_path(probe_target& target, const walk_options& opt, const hop_sink& sink);

}  // namespace tervalin
