#include "hop/sequence.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "hop/altroute.h"
#include "hop/analysis.h"
#include "hop/schedule.h"
#include "hop/trace.h"
#include "run/settings.h"
#include "run/state.h"
#include "run/sys.h"
#include "transport/exchange.h"

namespace tervalin {

namespace {

// Gain of the running round-trip estimate: one reply moves it by 1/32 of its error.
constexpr double rtt_gain = 0.03125;

// The driver allocates the sample arrays for nprobes * nsizes records; make
// sure a hop never writes past them when a caller has not.
void ensure_sample_room(int npack) {
    auto n = static_cast<std::size_t>(npack);
    if (hop.rawprobes.size() < n)
        hop.rawprobes.resize(n);
    if (hop.probes.size() < n)
        hop.probes.resize(n);
    if (hop.lastprobe.size() < n)
        hop.lastprobe.resize(n);
    if (hop.probedif.size() < n)
        hop.probedif.resize(n);
}

void pause_after_reply(double rttest) {
    long u = sys::os->random() % 1000 + 500;
    timeval tv = probe_pause(rttest, u);
    sys::os->pause(&tv);
}

}  // namespace

timeval probe_pause(double rttest, long u) {
    double base = 4 * rttest > settings.intersampletime ? 4 * rttest : settings.intersampletime;
    double sleeptime = base * static_cast<double>(u);  // microseconds
    timeval tv;
    tv.tv_sec = static_cast<time_t>(sleeptime / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(std::fmod(sleeptime, 1000000));
    return tv;
}

int do_probe_sequence(int ttl) {
    int drops = 0;
    int got_there = 0;
    int npack = settings.nsizes * settings.nprobes;
    double lastslope = hop.thisslope;
    double lastoffset = hop.thisoffset;
    double rttest = lastoffset + lastslope * settings.maxsize;
    std::uint32_t lastaddr = 0;
    int nrtchange = 0;
    const int max_route_changes = 10 * npack + 100;
    nalt_routes = 0;

    if (settings.nsizes < 2)
        return -2;
    int incr = ((settings.maxsize - settings.minsize) / (settings.nsizes - 1)) & ~3;
    if (incr <= 0)
        return -2;
    ensure_sample_room(npack);

    probe* pp = hop.rawprobes.data();
    const int* sizesched = nullptr;
    const int* schedend = nullptr;

    for (int i = npack - 1; i >= 0; i--) {
        if (sizesched == nullptr || sizesched >= schedend) {
            sizesched = gen_size_schedule(settings.minsize, incr, settings.nsizes, npack);
            schedend = sizesched + npack;
        }
        transport.datalen = *sizesched++;
        if (settings.verbose > 0)
            std::fprintf(stderr, "%2d: %3d %5d %3d %7.f\r", ttl, i / settings.nsizes + 1,
                         transport.datalen, drops, rttest);

        int pstat = do_probe(ttl, pp);
        if (pstat < 0) {
            drops++;
            continue;
        }
        std::uint32_t replier = transport.from.sin_addr.s_addr;
        rttest += (pp->time - rttest) * rtt_gain;
        if (lastaddr != 0 && replier != lastaddr) {
            // Another router answered: count it, keep nothing, and repeat the
            // pass. Multipath routes make many such replies; but a route that
            // changed for good would keep the hop going forever, so past ten
            // times the planned probes they count as failed passes.
            nrtchange++;
            hop.routeflaps = '?';
            alt_route(replier);
            if (settings.verbose > 0)
                std::fprintf(stderr, "\t\t\t\t->%s (%d)    \r", inet_ntoa(transport.from.sin_addr),
                             nrtchange);
            if (nrtchange <= max_route_changes)
                i++;
            else
                drops++;
        } else {
            if (lastaddr == 0)
                lastaddr = replier;
            if (pstat != 0)
                got_there++;
            trace_raw(ttl, *pp);
            pp++;
        }
        pause_after_reply(rttest);
    }

    // The hop is named by the first address that answered it, whatever
    // packets were read after that one.
    hop.hopaddr = lastaddr;
    if (drops >= npack / 2)
        return -1;
    if (nrtchange > 0)
        print_alt_routes();
    transport.from.sin_family = AF_INET;
    transport.from.sin_addr.s_addr = lastaddr;
    if (got_there > 3)
        hop.got_to_dest = 1;
    analyse_hop(ttl, npack - drops, lastslope, lastoffset);
    return drops;
}

}  // namespace tervalin
