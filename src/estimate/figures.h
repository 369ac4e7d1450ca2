// A hop's estimate in the figures the records keep (core/run_record.h): the
// link that ends at the hop, the hop itself, and the path summed up. Both
// modes fill their records here, so that a link line means the same
// whichever mode measured it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/altroute.h"
#include "core/run_record.h"
#include "core/state.h"
#include "estimate/analysis.h"
#include "estimate/intervals.h"

namespace tervalin {

// What the trace file keeps of a hop: its retained samples, in the order of
// the probes, and when it was analysed its estimate and the reference it
// was differenced against.
struct hop_trace {
    int ttl = 0;
    std::vector<probe> raw;
    std::optional<hop_estimate> estimate;
    size_reference ref;
};

// The totals up to a hop that the link after it is set against: queueing
// and loss. This host's are all 0.
struct hop_totals {
    double queue_median_ms = 0.0;
    double queue_upper_ms = 0.0;
    double loss = 0.0;
};

hop_totals totals_of(const hop_estimate& est, int drops, int npack);

// The other addresses that answered a hop, with their counts.
std::vector<other_address> others_of(const std::vector<alt_route_entry>& table);

// A hop as it answered: addr unset for none; `kept` replies from addr, `others`
// from other addresses (counted in nrtchange, listed up to the table's size).
// Its name is the reports' to look up.
hop_record hop_record_of(int ttl, const net_addr& addr, std::size_t kept, const std::vector<alt_route_entry>& others,
                         int nrtchange, int probes_sent);

// The link of a hop analysed with `drops` failed probes of npack, for probes
// up to maxsize bytes, measured against a hop `links` links back, whose
// totals are `from`: its figures, its own share of the queueing and loss,
// and what its line shows of them.
link_record link_record_of(const hop_estimate& est, int drops, int npack, int maxsize, int links = 1,
                           const hop_totals& from = {});

// The adaptive mode's figures of a link are its measurements alone: a
// figure that est's lines did not measure (its samples gave no line, or
// the line up to the hop before it had none) has no value, where the
// hop-by-hop mode's line writes what the unfitted line leaves (0).
void drop_unmeasured(link_record& l, const hop_estimate& est);

// An interval as the records keep it.
interval_record interval_record_of(const bounds& b);

// The adaptive mode's intervals of a link, at the run's confidence, their
// ends held to what the figures can be: no delay below 0, no bandwidth
// below 0 (the estimates stay as fitted).
void add_intervals(link_record& l, const link_bounds& b, double confidence);

// Records a reported hop's slope in the path state: at the hop's own index,
// and as the bottleneck when it is the largest so far (the first one
// reported replaces 0 whatever its sign), with the hop that gave it. The slope of a line that spans
// several links is their times per byte added up; the slowest of them is at
// least as slow as their share each, slope / links, and it is that share
// that competes for the bottleneck, so that links around a silent router
// never read slower than they can be.
void record_hop(path_state& path, int ttl, double slope, int links = 1);

// The summary of a path whose last hop is last_hop, from the cumulative
// line to the last analysed hop (thisslope, thisoffset) and the reported
// hops' slopes, for probes up to maxsize bytes.
summary_record summary_record_of(int last_hop, int maxsize, double thisslope, double thisoffset,
                                 const path_state& path);

// The adaptive mode's summary is its measurements alone: without the line
// up to the last hop (path_line false) it has no round trip, and its pipe
// is pipe_bytes, none without a bottleneck or a round trip, where the
// hop-by-hop mode's line writes 0 or the formula's figure.
void drop_unmeasured(summary_record& s, bool path_line);

}  // namespace tervalin
