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

void append(std::string& s, const char* fmt, const char* a, const char* b = nullptr) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    s += buf;
}

}  // namespace

std::string link_line(const hop_estimate& est, int drops, int npack, int maxsize, int links) {
    std::string s = " |  ";
    double bw = est.slope != 0.0 ? 8.0 / est.slope : 0.0;
    append(s, " %s", fmtbw(bw));
    append(s, ",   %s", fmttime(est.offset / 2));
    append(s, " (%s)", fmttime(est.thisslope * maxsize + est.thisoffset));
    if (est.slope != 0.0 && est.queue_median > 1.0) {
        // The queueing delay as the bytes that wait ahead of a probe on this link.
        double q = est.queue_median / est.slope;
        if (q > maxsize) {
            append(s, ",  +q %s (%s)", fmttime(est.queue_median), fmtsize(q));
            if (est.queue_hinge > 1.0) {
                char buf[64];
                std::snprintf(buf, sizeof buf, " *%.f", est.queue_hinge + 0.5);
                s += buf;
            }
        }
    }
    if (npack > 0 && 100LL * drops > npack) {
        char buf[64];
        std::snprintf(buf, sizeof buf, ",  %d%% dropped", static_cast<int>((100LL * drops) / npack));
        s += buf;
    }
    if (links > 1) {
        // Its figures are those of the links together: their times per byte
        // and their delays add up.
        char buf[32];
        std::snprintf(buf, sizeof buf, ",  spans %d links", links);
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

}  // namespace

std::string bandwidth_interval(const bounds& b) {
    if (!b.known)
        return " [?]";
    // The unit fmtbw gives the estimate.
    double unit = b.value >= 1e3 ? 1e3 : 1;
    return " [" + interval_end(b.lo, unit, false) + ", " + interval_end(b.hi, unit, true) + "]";
}

std::string delay_interval(const bounds& b) {
    if (!b.known)
        return " [?]";
    // Microseconds below 0.9 ms, as fmttime shows the estimate.
    if (b.value < 0.9)
        return " [" + interval_end(b.lo, 0.001, false, true) + ", " + interval_end(b.hi, 0.001, true, true) + "]";
    return " [" + interval_end(b.lo, 1, false) + ", " + interval_end(b.hi, 1, true) + "]";
}

std::string adaptive_link_line(const hop_estimate& est, const link_bounds& b, int drops, int npack, int maxsize,
                               int links, link_state state) {
    std::string s = link_line(est, drops, npack, maxsize, links);
    s.pop_back();  // the line end
    // The bandwidth piece ends at the first comma, the delay piece before " (".
    std::string::size_type comma = s.find(',');
    s.insert(comma, bandwidth_interval(b.bandwidth));
    std::string::size_type paren = s.find(" (", comma);
    s.insert(paren, delay_interval(b.delay));
    if (state == link_state::unsettled)
        s += ",  unsettled";
    if (state == link_state::beyond_reach)
        s += ",  beyond reach";
    return s + "\n";
}

std::string star_line(int ttl) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2d  *", ttl);
    return buf;
}

std::string alt_route_lines(const std::vector<alt_route_entry>& table) {
    std::string s;
    for (const alt_route_entry& e : table) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "                        -> %s (%u)       \n", dotted(e.addr).c_str(), e.cnt);
        s += buf;
    }
    return s;
}

std::string mtu_line(const mtu_result& r) {
    char buf[96];
    if (!r.found) {
        std::snprintf(buf, sizeof buf, " can't find path mtu - using %d bytes.\n", r.mtu);
        return buf;
    }
    std::snprintf(buf, sizeof buf, " mtu limited to %d bytes at ", r.mtu);
    std::string s = buf;
    if (r.limithost == limit_local)
        s += "local host";
    else if (r.limithost == limit_unknown)
        s += "??";
    else if (settings.nflag)
        s += dotted(r.limithost);
    else
        s += std::string(inetname(r.limithost)) + " (" + dotted(r.limithost) + ")";
    return s + "\n";
}

std::string header_line(const char* hostname, std::uint32_t dest, const char* source) {
    std::string s = std::string("tervalin to ") + hostname + " (" + dotted(dest) + ")";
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

std::string path_summary(int last_hop, int maxsize, double thisslope, double thisoffset,
                         const path_state& path) {
    double del = thisslope * maxsize + thisoffset;
    double bneck = path.bottleneck;
    double bw = bneck != 0.0 ? 8.0 / bneck : 0.0;  // 0 shows as "?? b/s"
    long long pipe = 0;
    if (bneck != 0.0) {
        double s = 0.0;
        for (int i = 1; i <= last_hop && i < 255; i++)
            if (path.hopinvbandw[i] > 0)
                s += path.hopinvbandw[i] / bneck;
        double sfh = 2.0 * maxsize * s;
        double delbw = thisoffset / bneck;
        if (delbw < sfh)
            delbw = sfh;
        delbw += 0.5 * sfh;
        if (std::isnan(delbw))
            pipe = 0;
        else if (delbw >= static_cast<double>(INT_MAX))
            pipe = INT_MAX;
        else if (delbw <= static_cast<double>(INT_MIN))
            pipe = INT_MIN;
        else
            pipe = static_cast<int>(delbw);
    }
    char tbuf[64];
    std::snprintf(tbuf, sizeof tbuf, "%s", fmttime(del));
    char line[256];
    std::snprintf(line, sizeof line, "%d hops, rtt %s (%s), bottleneck %s, pipe %d bytes\n", last_hop,
                  fmttime(thisoffset), tbuf, fmtbw(bw), static_cast<int>(pipe));
    return line;
}

}  // namespace tervalin
