/*
 * Turns the estimates and counts of a run into the lines of the text report. The work has two
 * steps: link_figures_of and path_figures_of compute plain numbers, then link_line and
 * path_summary format them. adaptive_link_line starts from the finished text of link_line and
 * finds its insertion points by punctuation, so a change to that format has to be carried into it.
 * Texts from fmttime, fmtbw and fmtsize lie in static buffers, so they are copied before the same
 * formatter is called again.
 */
#include "report/hop_report.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "core/addr.h"
#include "core/settings.h"
#include "report/format.h"
#include "report/hostname.h"

namespace tervalin {

namespace {

// Copies a and b at once, so a formatter's static buffer may be reused after the call. A format
// with one %s still gets b, which snprintf ignores. A piece longer than 159 characters is cut.
void append(std::string& s, const char* fmt, const char* a, const char* b = nullptr) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    s += buf;
}

}  // namespace

link_figures link_figures_of(const hop_estimate& est, int drops, int npack, int maxsize, int links) {
    link_figures f;
    // The slope is in milliseconds per byte, so 8 / slope is bits per millisecond, which is
    // kilobits per second: 0.008 gives 1000.
    f.bandwidth_kbps = est.slope != 0.0 ? 8.0 / est.slope : 0.0;
    f.delay_ms = est.offset / 2;
    f.rtt_ms = est.thisslope * maxsize + est.thisoffset;
    f.queue_ms = est.queue_median;
    f.queue_hinge = est.queue_hinge;
    if (est.slope != 0.0) {
        // The queueing delay as the bytes that wait ahead of a probe on this link.
        f.queue_bytes = est.queue_median / est.slope;
        // Shown only above 1 ms and above one largest probe: with slope 0.008 and maxsize 1500, a
        // median of 10 ms is 1250 bytes and stays hidden, 13 ms is 1625 and is shown.
        f.queue_shown = est.queue_median > 1.0 && f.queue_bytes > maxsize;
    }
    f.drops = drops;
    f.npack = npack;
    // Strictly more than one percent: 1 of 100 is not shown, 2 of 100 is. The long long factor
    // keeps the product from overflowing an int.
    f.loss_shown = npack > 0 && 100LL * drops > npack;
    f.links = links;
    return f;
}

std::string link_line(const hop_estimate& est, int drops, int npack, int maxsize, int links) {
    link_figures f = link_figures_of(est, drops, npack, maxsize, links);
    std::string s = " |  ";
    append(s, " %s", fmtbw(f.bandwidth_kbps));
    append(s, ",   %s", fmttime(f.delay_ms));
    append(s, " (%s)", fmttime(f.rtt_ms));
    if (f.queue_shown) {
        append(s, ",  +q %s (%s)", fmttime(f.queue_ms), fmtsize(f.queue_bytes));
        // The hinge is a ratio less one, so above 1 the upper quartile is more than twice the
        // median.
        if (f.queue_hinge > 1.0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " *%.f", f.queue_hinge + 0.5);
            s += buf;
        }
    }
    if (f.loss_shown) {
        char buf[64];
        // loss_shown implies npack > 0, so the division is defined. It truncates, 5 of 300 giving
        // 1%, and the threshold keeps the result from being 0%.
        std::snprintf(buf, sizeof buf, ",  %d%% dropped", static_cast<int>((100LL * f.drops) / f.npack));
        s += buf;
    }
    if (f.links > 1) {
        // Its figures are those of the links together: their times per byte
        // and their delays add up.
        char buf[32];
        std::snprintf(buf, sizeof buf, ",  spans %d links", f.links);
        s += buf;
    }
    s += "\n";
    return s;
}

namespace {

// An end of an interval in the unit chosen for the estimate, rounded away
// from the estimate so that the printed interval holds the computed one:
// three significant digits, or whole units with `whole`.
std::string interval_end(double v, double unit, bool up, bool whole = false) {
    if (std::isinf(v))
        return "?";
    double x = v / unit;
    // The step is the place of the third significant digit: 12.34 gives 0.1, so it prints as 12.3
    // downward and 12.4 upward. Zero has no logarithm and keeps step 1.
    double step = 1;
    if (!whole && x != 0)
        step = std::pow(10.0, std::floor(std::log10(std::fabs(x))) - 2);
    // A hair of slack, so that a value already on the grid stays put.
    double k = x / step;
    double r = (up ? std::ceil(k - 1e-9) : std::floor(k + 1e-9)) * step + 0.0;  // no "-0"
    char buf[32];
    // Four digits, because rounding up can carry 999.5 to 1000, which %.3g would print as 1e+03.
    std::snprintf(buf, sizeof buf, whole ? "%.0f" : "%.4g", r);
    return buf;
}

}  // namespace

std::string bandwidth_interval(const bounds& b) {
    if (!b.known)
        return " [?]";
    // The unit fmtbw gives the estimate.
    double unit = b.value >= 1e3 ? 1e3 : 1;
    // The ends print without a unit, so both use the estimate's: around 94000 kb/s, ends of 91234
    // and 97111 print as [91.2, 97.2].
    return " [" + interval_end(b.lo, unit, false) + ", " + interval_end(b.hi, unit, true) + "]";
}

// The unit follows the estimate and not the ends. For an estimate of 0.5 ms, ends of 0.3427 and
// 1.2 ms print as [342, 1200].
std::string delay_interval(const bounds& b) {
    if (!b.known)
        return " [?]";
    // Microseconds below 0.9 ms, as fmttime shows the estimate.
    if (b.value < 0.9)
        return " [" + interval_end(b.lo, 0.001, false, true) + ", " + interval_end(b.hi, 0.001, true, true) + "]";
    return " [" + interval_end(b.lo, 1, false) + ", " + interval_end(b.hi, 1, true) + "]";
}

std::string adaptive_link_line(const hop_estimate& est, const link_bounds& b, int drops, int npack, int maxsize,
                               int links, link_state state, double paced_ms, const std::string& why) {
    std::string s = link_line(est, drops, npack, maxsize, links);
    s.pop_back();  // the line end
    // The bandwidth piece ends at the first comma, the delay piece before " (".
    std::string::size_type comma = s.find(',');
    s.insert(comma, bandwidth_interval(b.bandwidth));
    // The search starts where the bandwidth interval now stands. That interval holds a comma but
    // no parenthesis, so the first " (" found is the one before the round trip time.
    std::string::size_type paren = s.find(" (", comma);
    s.insert(paren, delay_interval(b.delay));
    if (state == link_state::unsettled)
        s += ",  unsettled";
    if (state == link_state::beyond_reach)
        s += ",  beyond reach";
    if (state == link_state::few_answers)
        s += ",  too few answers";
    // A reason passed with a settled link is ignored, since there is no state text for it to
    // follow.
    if (state != link_state::settled && !why.empty())
        s += ": " + why;
    if (paced_ms > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, ",  rate-limited: 1 probe per %.1f s", paced_ms / 1000);
        s += buf;
    }
    return s + "\n";
}

std::string star_line(int ttl) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2d  *", ttl);
    return buf;
}

// Keeps the table's order; an empty table gives an empty string.
std::string alt_route_lines(const std::vector<alt_route_entry>& table) {
    std::string s;
    for (const alt_route_entry& e : table) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "                        -> %s (%u)       \n", addr_text(e.addr).c_str(),
                      e.cnt);
        s += buf;
    }
    return s;
}

std::string mtu_line(const mtu_result& r) {
    std::optional<std::string> name;
    // These conditions mirror the branches of the other overload, so the name service is asked
    // only when the line would print a name.
    if (r.found && r.limit == mtu_limit::router && !settings.nflag)
        name = host_name(r.limithost);
    return mtu_line(r, name);
}

std::string mtu_line(const mtu_result& r, const std::optional<std::string>& limit_name) {
    char buf[96];
    if (!r.found) {
        std::snprintf(buf, sizeof buf, " can't find path mtu - using %d bytes.\n", r.mtu);
        return buf;
    }
    std::snprintf(buf, sizeof buf, " mtu limited to %d bytes at ", r.mtu);
    std::string s = buf;
    // The local and unknown cases come before the nflag test because they print words even in
    // numeric mode. Without a name, the address stands in both places.
    if (r.limit == mtu_limit::local)
        s += "local host";
    else if (r.limit == mtu_limit::unknown)
        s += "??";
    else if (settings.nflag)
        s += addr_text(r.limithost);
    else
        s += (limit_name ? *limit_name : addr_text(r.limithost)) + " (" + addr_text(r.limithost) + ")";
    return s + "\n";
}

std::string header_line(const char* hostname, const net_addr& dest, const char* source) {
    std::string s = std::string("tervalin to ") + hostname + " (" + addr_text(dest) + ")";
    if (source != nullptr)
        s += std::string(" from ") + source;
    return s + "\n";
}

std::string size_line(int nprobes, const size_plan& plan) {
    char buf[160];
    std::snprintf(buf, sizeof buf, " doing %d probes at each of %d sizes (%d to %d by %d)\n", nprobes,
                  plan.nsizes, plan.minsize, plan.maxsize, plan.incr);
    return buf;
}

path_figures path_figures_of(int last_hop, int maxsize, double thisslope, double thisoffset,
                             const path_state& path) {
    path_figures f;
    f.hops = last_hop;
    f.rtt_ms = thisoffset;
    f.rtt_largest_ms = thisslope * maxsize + thisoffset;
    double bneck = path.bottleneck;
    f.bottleneck_kbps = bneck != 0.0 ? 8.0 / bneck : 0.0;
    long long pipe = 0;
    if (bneck != 0.0) {
        // s is the sum of the hops' slopes in units of the bottleneck's; hops without a positive
        // slope are left out. For slopes 0.008 and 0.004 it is 1.5, so with maxsize 1500 sfh is
        // 4500. An offset of 20 ms gives 2500 bytes, which is raised to 4500, and half of sfh on
        // top makes 6750.
        double s = 0.0;
        for (int i = 1; i <= last_hop && i < 255; i++)
            if (path.hopinvbandw[i] > 0)
                s += path.hopinvbandw[i] / bneck;
        double sfh = 2.0 * maxsize * s;
        double delbw = thisoffset / bneck;
        if (delbw < sfh)
            delbw = sfh;
        delbw += 0.5 * sfh;
        // Converting a NaN or an out-of-range double to int is undefined, so the value is clamped
        // first. NaN needs its own test because it compares false with both limits.
        if (std::isnan(delbw))
            pipe = 0;
        else if (delbw >= static_cast<double>(INT_MAX))
            pipe = INT_MAX;
        else if (delbw <= static_cast<double>(INT_MIN))
            pipe = INT_MIN;
        else
            pipe = static_cast<int>(delbw);
    }
    f.pipe_bytes = static_cast<int>(pipe);
    return f;
}

std::string path_summary(int last_hop, int maxsize, double thisslope, double thisoffset,
                         const path_state& path) {
    path_figures f = path_figures_of(last_hop, maxsize, thisslope, thisoffset, path);
    char tbuf[64];
    // fmttime is needed twice in the summary line, and both calls return the same buffer, so the
    // first text is saved here. fmtbw has its own buffer and can share the call below.
    std::snprintf(tbuf, sizeof tbuf, "%s", fmttime(f.rtt_largest_ms));
    char line[256];
    std::snprintf(line, sizeof line, "%d hops, rtt %s (%s), bottleneck %s, pipe %d bytes\n", f.hops,
                  fmttime(f.rtt_ms), tbuf, fmtbw(f.bottleneck_kbps), f.pipe_bytes);
    return line;
}

}  // namespace tervalin
