// The lines of the report: hops, other routers seen, the path MTU, the
// header, the sizes and the path summary. Formatting only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/state.h"
#include "hop/altroute.h"
#include "hop/analysis.h"
#include "mtu/mtu.h"

namespace tervalin {

// The link line of a hop analysed with `drops` failed probes of npack, for
// probes up to maxsize bytes; line end included. A line measured against a
// hop more than one back (the hops between gave no estimate) covers `links`
// links, and says so.
std::string link_line(const hop_estimate& est, int drops, int npack, int maxsize, int links = 1);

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
