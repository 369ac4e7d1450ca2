// The records of the JSON report, made from what the walk measured and the
// same figures its text lines are made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "core/state.h"
#include "core/altroute.h"
#include "estimate/analysis.h"
#include "estimate/intervals.h"
#include "mtu/mtu.h"
#include "report/hop_report.h"

namespace tervalin {

// The totals up to a hop that the link after it is set against: queueing
// and loss. This host's are all 0.
struct hop_totals {
    double queue_median_ms = 0.0;
    double queue_upper_ms = 0.0;
    double loss = 0.0;
};

hop_totals totals_of(const hop_estimate& est, int drops, int npack);

// A hop as it answered: addr unset for none; `kept` replies from addr, `others`
// from other addresses (counted in nrtchange, listed up to the table's size).
hop_record hop_record_of(int ttl, const net_addr& addr, std::optional<std::string> name, std::size_t kept,
                         const std::vector<alt_route_entry>& others, int nrtchange, int probes_sent);

// The link line's record: f as link_line shows it, the estimate's queueing,
// and the link's own share against the totals of the hop it starts at.
link_record link_record_of(const link_figures& f, const hop_estimate& est, const hop_totals& from);

// The adaptive mode's intervals of a link, at the run's confidence.
void add_intervals(link_record& l, const link_bounds& b, double confidence, bool settled, bool beyond_reach);

// The summary line's record.
summary_record summary_record_of(const path_figures& f, const path_state& path);

// The MTU search's record; limit_name is the name its line showed.
mtu_record mtu_record_of(const mtu_result& m, const std::optional<std::string>& limit_name);

}  // namespace tervalin
