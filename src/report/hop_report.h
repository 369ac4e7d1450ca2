// The lines of the report: hops, other routers seen, the path MTU, the
// header, the sizes and the path summary. Formatting only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/state.h"
#include "hop/altroute.h"
#include "hop/analysis.h"
#include "hop/intervals.h"
#include "mtu/mtu.h"

namespace tervalin {

// The link line of a hop analysed with `drops` failed probes of npack, for
// probes up to maxsize bytes; line end included. A line measured against a
// hop more than one back (the hops between gave no estimate) covers `links`
// links, and says so.
std::string link_line(const hop_estimate& est, int drops, int npack, int maxsize, int links = 1);

// The intervals of a link line in the adaptive mode, each in its figure's
// unit: " [lo, hi]" after the bandwidth and after the delay ("?" for an end
// that is unbounded, " [?]" for no interval at all).
std::string bandwidth_interval(const bounds& b);
std::string delay_interval(const bounds& b);

// The link line of the adaptive mode: the link line with the intervals after
// its bandwidth and delay, then ",  unsettled" when the run stopped before its
// intervals were narrow enough, ",  beyond reach" when it was given up.
enum class link_state {
    settled,        // its intervals are narrow enough
    unsettled,      // the run stopped before they were
    beyond_reach,   // given up: no number of probes would narrow them enough
};
std::string adaptive_link_line(const hop_estimate& est, const link_bounds& b, int drops, int npack, int maxsize,
                               int links, link_state state);

// The line of a hop given up: "%2d  *".
std::string star_line(int ttl);

// One line for each other router that answered a hop, with its count.
std::string alt_route_lines(const std::vector<alt_route_entry>& table);

// The path MTU line.
std::string mtu_line(const mtu_result& r);

// The header line: the destination's name and address, and the source as typed.
std::string header_line(const char* hostname, std::uint32_t dest, const char* source);

// The line that announces the probe sizes.
std::string size_line(int nprobes, const size_plan& plan);

// The summary line for a path whose last hop is last_hop, from the cumulative
// line to the last analysed hop and the reported hops' slopes.
std::string path_summary(int last_hop, int maxsize, double thisslope, double thisoffset,
                         const path_state& path);

}  // namespace tervalin
