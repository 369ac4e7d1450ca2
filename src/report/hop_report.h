// The lines of the report: hops, other routers seen, the path MTU, the
// header, the sizes and the path summary. Formatting only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "core/altroute.h"
#include "estimate/analysis.h"
#include "estimate/intervals.h"
#include "mtu/mtu.h"

namespace tervalin {

// The figures of a link line, before they are formatted: the text line and
// the JSON report both take theirs from here.
struct link_figures {
    double bandwidth_kbps = 0.0;   // 8 / slope; 0 for a zero slope (shown as "?? b/s")
    double delay_ms = 0.0;         // one-way fixed delay: half the link's own intercept
    double rtt_ms = 0.0;           // the cumulative line at the largest size
    double queue_ms = 0.0;         // median queueing delay, total up to the hop
    double queue_hinge = 0.0;      // upper quartile over median, less one
    double queue_bytes = 0.0;      // the median queueing as bytes waiting on this link
    bool queue_shown = false;      // the line carries the queueing piece
    int drops = 0;                 // probes with no usable answer
    int npack = 0;                 // of these
    bool loss_shown = false;       // the line carries the loss piece
    int links = 1;
};

link_figures link_figures_of(const hop_estimate& est, int drops, int npack, int maxsize, int links = 1);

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
// intervals were narrow enough, ",  beyond reach" when it was given up,
// ",  too few answers" when a hop of it answered too few probes, each
// followed by ": " and why when why is not empty; then ",  rate-limited: 1
// probe per X s" when the hop at its end held its answers back and its
// probes were spaced by paced_ms.
enum class link_state {
    settled,        // its intervals are narrow enough
    unsettled,      // the run stopped before they were
    beyond_reach,   // given up: no number of probes would narrow them enough
    few_answers,    // a hop of it answered too few probes to settle it
};
std::string adaptive_link_line(const hop_estimate& est, const link_bounds& b, int drops, int npack, int maxsize,
                               int links, link_state state, double paced_ms = 0, const std::string& why = "");

// The line of a hop given up: "%2d  *".
std::string star_line(int ttl);

// One line for each other router that answered a hop, with its count.
std::string alt_route_lines(const std::vector<alt_route_entry>& table);

// The path MTU line; the second form with the limiting router's name
// already looked up (host_name).
std::string mtu_line(const mtu_result& r);
std::string mtu_line(const mtu_result& r, const std::optional<std::string>& limit_name);

// The header line: the destination's name and address, and the source as typed.
std::string header_line(const char* hostname, const net_addr& dest, const char* source);

// The line that announces the probe sizes.
std::string size_line(int nprobes, const size_plan& plan);

// The figures of the summary line, before they are formatted.
struct path_figures {
    int hops = 0;
    double rtt_ms = 0.0;           // the cumulative line's intercept: a probe of no size
    double rtt_largest_ms = 0.0;   // the cumulative line at the largest size
    double bottleneck_kbps = 0.0;  // 0 when no hop gave a slope ("?? b/s")
    int pipe_bytes = 0;            // 0 without a bottleneck
};

path_figures path_figures_of(int last_hop, int maxsize, double thisslope, double thisoffset,
                             const path_state& path);

// The summary line for a path whose last hop is last_hop, from the cumulative
// line to the last analysed hop and the reported hops' slopes.
std::string path_summary(int last_hop, int maxsize, double thisslope, double thisoffset,
                         const path_state& path);

}  // namespace tervalin
