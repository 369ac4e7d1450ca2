// The lines of the report: hops, other routers seen, the path MTU, the
// header, the sizes and the path summary. Formatting only: each line from
// the record of what it shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/run_record.h"
#include "core/state.h"
#include "mtu/mtu.h"

namespace tervalin {

// The link line of a link as its record has it; line end included. A line
// measured against a hop more than one back (the hops between gave no
// estimate) covers several links, and says so.
std::string link_line(const link_record& l);

// The intervals of a link line in the adaptive mode, each in the unit its
// figure (kbit/s, ms; none when the line shows "??") is written in, in plain
// notation: " [lo, hi]" after the bandwidth and after the delay ("?" for an
// end that is unbounded or beyond the bound of interval_ends.h, " [?]" for
// no interval at all).
std::string bandwidth_interval(const interval_record& i, std::optional<double> figure_kbps);
std::string delay_interval(const interval_record& i, std::optional<double> figure_ms);

// The link line of the adaptive mode: the link line with the intervals after
// its bandwidth and delay, then the words of its state (state_words: none
// when it is settled); then ",  rate-limited: 1 probe per X s" when the hop
// at its end held its answers back and its probes were spaced.
std::string adaptive_link_line(const link_record& l);

// The line of a hop given up: "%2d  *".
std::string star_line(int ttl);

// One line for each other router that answered a hop, with its count.
std::string alt_route_lines(const std::vector<other_address>& others);

// The path MTU line; the second form with the limiting router's name
// already looked up (host_name). Names are shown as shown_name gives them.
std::string mtu_line(const mtu_result& r);
std::string mtu_line(const mtu_result& r, const std::optional<std::string>& limit_name);

// The header line: the destination's name and address, and the source as
// typed, both shown as shown_name gives them.
std::string header_line(const char* hostname, const net_addr& dest, const char* source);

// The line that announces the probe sizes.
std::string size_line(int nprobes, const size_plan& plan);

// The summary line of a path.
std::string summary_line(const summary_record& s);

}  // namespace tervalin
