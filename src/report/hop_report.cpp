#include "report/hop_report.h"

#include <cstdio>

#include "hop/sequence.h"
#include "report/format.h"
#include "report/hostname.h"
#include "run/settings.h"
#include "run/state.h"

namespace tervalin {

namespace {

void append(std::string& s, const char* fmt, const char* a, const char* b = nullptr) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    s += buf;
}

}  // namespace

std::string link_line(int drops) {
    std::string s = " |  ";
    double bw = hop.slope != 0.0 ? 8.0 / hop.slope : 0.0;
    append(s, " %s", fmtbw(bw));
    append(s, ",   %s", fmttime(hop.offset / 2));
    append(s, " (%s)", fmttime(hop.thisslope * settings.maxsize + hop.thisoffset));
    if (hop.slope != 0.0 && hop.queue_median > 1.0) {
        // The queueing delay as the bytes that wait ahead of a probe on this link.
        double q = hop.queue_median / hop.slope;
        if (q > settings.maxsize) {
            append(s, ",  +q %s (%s)", fmttime(hop.queue_median), fmtsize(q));
            if (hop.queue_hinge > 1.0) {
                char buf[64];
                std::snprintf(buf, sizeof buf, " *%.f", hop.queue_hinge + 0.5);
                s += buf;
            }
        }
    }
    int npack = settings.nprobes * settings.nsizes;
    if (100 * drops > npack) {
        char buf[64];
        std::snprintf(buf, sizeof buf, ",  %d%% dropped", (100 * drops) / npack);
        s += buf;
    }
    s += "\n";
    return s;
}

void probe_one_hop(int ttl) {
    hop.routeflaps = ' ';
    int drops = do_probe_sequence(ttl);
    if (drops == -2)
        return;
    if (drops == -1) {
        std::printf("%2d  *\n", ttl);
        std::fflush(stdout);
        return;
    }
    if (ttl >= 0 && ttl < 255)
        path.hopinvbandw[ttl] = hop.slope;
    if (path.bottleneck == 0.0 || hop.slope > path.bottleneck)
        path.bottleneck = hop.slope;
    std::fputs(link_line(drops).c_str(), stdout);
    print_host(ttl, transport.from.sin_addr.s_addr);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace tervalin
