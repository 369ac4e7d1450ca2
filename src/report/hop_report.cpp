#include "report/hop_report.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/addr.h"
#include "core/name_text.h"
#include "core/settings.h"
#include "report/format.h"
#include "report/hostname.h"
#include "report/state_words.h"

namespace tervalin {

namespace {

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

namespace {

// An end of an interval in the unit chosen for the estimate, rounded away
// from the estimate so that the printed interval holds the computed one:
// three significant digits, or whole units with `whole`.
std::string interval_end(double v, double unit, bool up, bool whole = false) {
    if (std::isinf(v))
        return "?";
    double x = v / unit;
    double step = 1;
    if (!whole && x != 0)
        step = std::pow(10.0, std::floor(std::log10(std::fabs(x))) - 2);
    // A hair of slack, so that a value already on the grid stays put.
    double k = x / step;
    double r = (up ? std::ceil(k - 1e-9) : std::floor(k + 1e-9)) * step + 0.0;  // no "-0"
    char buf[32];
    std::snprintf(buf, sizeof buf, whole ? "%.0f" : "%.4g", r);
    return buf;
}

constexpr double inf = std::numeric_limits<double>::infinity();

// An end of an interval record, infinite where it is unbounded.
double end_of(const std::optional<double>& v, double unbounded) { return v.value_or(unbounded); }

}  // namespace

std::string bandwidth_interval(const interval_record& i, double estimate) {
    if (!i.known)
        return " [?]";
    // The unit fmtbw gives the estimate.
    double unit = estimate >= 1e3 ? 1e3 : 1;
    return " [" + interval_end(end_of(i.lo, -inf), unit, false) + ", " + interval_end(end_of(i.hi, inf), unit, true) +
           "]";
}

std::string delay_interval(const interval_record& i, double estimate) {
    if (!i.known)
        return " [?]";
    double lo = end_of(i.lo, -inf), hi = end_of(i.hi, inf);
    // Microseconds below 0.9 ms, as fmttime shows the estimate.
    if (estimate < 0.9)
        return " [" + interval_end(lo, 0.001, false, true) + ", " + interval_end(hi, 0.001, true, true) + "]";
    return " [" + interval_end(lo, 1, false) + ", " + interval_end(hi, 1, true) + "]";
}

std::string adaptive_link_line(const link_record& l) {
    std::string s = link_line(l);
    s.pop_back();  // the line end
    // The bandwidth piece ends at the first comma, the delay piece before " (".
    std::string::size_type comma = s.find(',');
    s.insert(comma, bandwidth_interval(l.bandwidth_kbps_interval, l.bandwidth_kbps_interval.estimate));
    std::string::size_type paren = s.find(" (", comma);
    s.insert(paren, delay_interval(l.delay_ms_interval, l.delay_ms_interval.estimate));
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
    std::snprintf(tbuf, sizeof tbuf, "%s", fmttime(s.rtt_largest_ms));
    std::string pipe = s.line_pipe_bytes ? std::to_string(*s.line_pipe_bytes) : "??";
    char line[256];
    std::snprintf(line, sizeof line, "%d hops, rtt %s (%s), bottleneck %s, pipe %s bytes\n", s.hops,
                  fmttime(s.rtt_ms), tbuf, fmtbw(s.bottleneck_kbps.value_or(0.0)), pipe.c_str());
    return line;
}

}  // namespace tervalin
