/*
 * Builds the report's lines as strings from records already filled in, and leaves the printing to
 * the caller. link_line lays out the basic link line; adaptive_link_line takes that finished text
 * and splices the intervals in by searching for its punctuation, so a change to the first layout
 * can break the second. A missing bandwidth or delay is shown with question marks. The number
 * formatters return static buffers, so two texts from the same formatter must not meet in one
 * printf call.
 */
#include "report/hop_report.h"

#include <cstdio>

#include "core/addr.h"
#include "core/name_text.h"
#include "core/settings.h"
#include "report/format.h"
#include "report/hostname.h"
#include "report/interval_ends.h"
#include "report/state_words.h"

namespace tervalin {

namespace {

// fmt holds one or two %s, and b may stay null only when it holds one. A piece longer than 159
// characters is cut.
void append(std::string& s, const char* fmt, const char* a, const char* b = nullptr) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    s += buf;
}

}  // namespace

std::string link_line(const link_record& l) {
    std::string s = " |  ";
    append(s, " %s", fmtbw(l.bandwidth_kbps.value_or(0.0)));
    append(s, ",   %s", fmttime(l.delay_ms));
    // Needs a call of its own: fmttime reuses one buffer, so formatting this together with the
    // delay would print one time twice.
    append(s, " (%s)", fmttime(l.rtt_largest_ms));
    if (l.queue_shown) {
        append(s, ",  +q %s (%s)", fmttime(l.queue_median_ms), fmtsize(l.queue_bytes.value_or(0.0)));
        if (l.queue_hinge > 1.0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " *%.f", l.queue_hinge + 0.5);
            s += buf;
        }
    }
    if (l.loss_shown) {
        char buf[64];
        // Integer division drops the fraction: 1 lost of 300 shows 0%, 2 of 3 shows 66%.
        // probes_counted must not be 0 when loss_shown is set.
        std::snprintf(buf, sizeof buf, ",  %d%% dropped",
                      static_cast<int>((100LL * l.probes_lost) / l.probes_counted));
        s += buf;
    }
    if (l.links > 1) {
        // Its figures are those of the links together: their times per byte
        // and their delays add up.
        char buf[32];
        std::snprintf(buf, sizeof buf, ",  spans %d links", l.links);
        s += buf;
    }
    s += "\n";
    return s;
}

std::string bandwidth_interval(const interval_record& i, std::optional<double> figure_kbps) {
    if (!i.known)
        return " [?]";
    shown_ends e = bandwidth_ends(i, figure_kbps);
    double figure = figure_kbps.value_or(0.0), unit = bw_unit(figure);
    return " [" + end_text(e.lo, unit, false, figure) + ", " + end_text(e.hi, unit, true, figure) + "]";
}

std::string delay_interval(const interval_record& i, std::optional<double> figure_ms) {
    if (!i.known)
        return " [?]";
    shown_ends e = delay_ends(i, figure_ms);
    // Whole microseconds where fmttime shows the figure in microseconds.
    double unit = time_unit(figure_ms), figure = figure_ms.value_or(0.0);
    bool whole = unit < 1;
    return " [" + end_text(e.lo, unit, false, figure, whole) + ", " + end_text(e.hi, unit, true, figure, whole) +
           "]";
}

std::string adaptive_link_line(const link_record& l) {
    std::string s = link_line(l);
    s.pop_back();  // the line end
    // The bandwidth piece ends at the first comma, the delay piece before " (".
    std::string::size_type comma = s.find(',');
    s.insert(comma, bandwidth_interval(l.bandwidth_kbps_interval, l.bandwidth_kbps));
    // comma now marks the start of the inserted interval, which uses square brackets, so the first
    // " (" after it is the one that follows the delay.
    std::string::size_type paren = s.find(" (", comma);
    s.insert(paren, delay_interval(l.delay_ms_interval, l.delay_ms));
    s += state_words(l.state);
    if (l.paced_ms) {
        char buf[64];
        std::snprintf(buf, sizeof buf, ",  rate-limited: 1 probe per %.1f s", *l.paced_ms / 1000);
        s += buf;
    }
    return s + "\n";
}

std::string star_line(int ttl) {
    char buf[32];
    // Alone among the line builders, this one leaves out the line end: hop 7 gives " 7  *".
    std::snprintf(buf, sizeof buf, "%2d  *", ttl);
    return buf;
}

std::string alt_route_lines(const std::vector<other_address>& others) {
    std::string s;
    for (const other_address& e : others) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "                        -> %s (%u)       \n", addr_text(e.addr).c_str(),
                      e.count);
        s += buf;
    }
    return s;
}

std::string mtu_line(const mtu_result& r) {
    std::optional<std::string> name;
    // Only this case can print a name, so the other results cost no reverse lookup.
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
    if (r.limit == mtu_limit::local)
        s += "local host";
    else if (r.limit == mtu_limit::unknown)
        s += "??";
    else if (settings.nflag)
        s += addr_text(r.limithost);
    else
        s += (limit_name ? shown_name(*limit_name) : addr_text(r.limithost)) + " (" + addr_text(r.limithost) + ")";
    return s + "\n";
}

std::string header_line(const char* hostname, const net_addr& dest, const char* source) {
    std::string s = "tervalin to " + shown_name(hostname) + " (" + addr_text(dest) + ")";
    if (source != nullptr)
        s += " from " + shown_name(source);
    return s + "\n";
}

std::string size_line(int nprobes, const size_plan& plan) {
    char buf[160];
    std::snprintf(buf, sizeof buf, " doing %d probes at each of %d sizes (%d to %d by %d)\n", nprobes,
                  plan.nsizes, plan.minsize, plan.maxsize, plan.incr);
    return buf;
}

std::string summary_line(const summary_record& s) {
    char tbuf[64];
    // Copied out because formatting rtt_ms below can overwrite the buffer fmttime returns.
    std::snprintf(tbuf, sizeof tbuf, "%s", fmttime(s.rtt_largest_ms));
    std::string pipe = s.line_pipe_bytes ? std::to_string(*s.line_pipe_bytes) : "??";
    char line[256];
    std::snprintf(line, sizeof line, "%d hops, rtt %s (%s), bottleneck %s, pipe %s bytes\n", s.hops,
                  fmttime(s.rtt_ms), tbuf, fmtbw(s.bottleneck_kbps.value_or(0.0)), pipe.c_str());
    return line;
}

}  // namespace tervalin
