// Probing one hop, and analysing it when enough probes were answered.
#pragma once

#include <sys/time.h>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/addr.h"
#include "core/state.h"
#include "core/altroute.h"
#include "estimate/analysis.h"
#include "transport/probe.h"

namespace tervalin {

// hop_result's status when a signal interrupted the hop: `raw` holds what was
// answered before it, nothing is analysed.
constexpr int hop_interrupted = -3;

// What probing a hop gave.
struct hop_result {
    // -2 the plan has no usable size step (nothing was sent); -1 half or more
    // of the probes failed (not analysed); hop_interrupted; otherwise the
    // number of failed probes, with `estimate` set.
    int status = 0;
    int drops = 0;
    int probes_sent = 0;
    net_addr hopaddr;                          // first address that answered, or unset
    int nrtchange = 0;                         // replies from other addresses
    std::vector<alt_route_entry> alt_routes;   // those addresses, with their counts
    bool reached = false;                      // four or more retained replies came from the destination
    std::vector<probe> raw;                    // retained samples, in the order of the probes
    bool marked = false;                       // an unreachable mark went to standard error
    hop_estimate estimate;
    run_error error;                           // raised: the run cannot go on
    std::optional<net_addr> local;             // where the last ICMP packet read was addressed (probe_reply::local)
};

// Probes hop ttl of the path to target with nprobes probes at each size of
// plan, differenced against prev, and analyses it with fit when more than
// half were answered.
hop_result do_probe_sequence(probe_target& target, int ttl, const size_plan& plan, int nprobes,
                             const size_reference& prev, const fit_options& fit);

}  // namespace tervalin
