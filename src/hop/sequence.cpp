#include "hop/sequence.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/addr.h"
#include "core/settings.h"
#include "core/sys.h"
#include "core/pacing.h"
#include "hop/schedule.h"
#include "transport/exchange.h"

namespace tervalin {

hop_result do_probe_sequence(probe_target& target, int ttl, const size_plan& plan, int nprobes,
                             const size_reference& prev, const fit_options& fit) {
    hop_result res;
    if (!plan.usable()) {
        res.status = -2;
        return res;
    }
    int npack = plan.nsizes * nprobes;
    double rttest = prev.offset + prev.slope * plan.maxsize;
    net_addr lastaddr;
    int got_there = 0;
    // Replies from other routers repeat their pass; but a route that changed
    // for good would keep the hop going forever, so past ten times the
    // planned probes they count as failed passes.
    const int max_route_changes = 10 * npack + 100;
    try {
        res.raw.reserve(static_cast<std::size_t>(npack));
    } catch (const std::exception&) {
        res.error = out_of_memory();
        return res;
    }

    std::vector<int> sched;
    std::size_t next = 0;
    bool interrupted = false;
    for (int i = npack - 1; i >= 0; i--) {
        // A signal cuts the pause short and is noticed here, as is one that
        // came while an answer was being read.
        interrupted = sys::os->interrupted() != 0;
        if (interrupted)
            break;
        if (next >= sched.size()) {
            sched = gen_size_schedule(plan.minsize, plan.incr, plan.nsizes, npack);
            next = 0;
            if (sched.empty()) {
                res.error = out_of_memory();
                return res;
            }
        }
        int size = sched[next++];
        if (settings.verbose > 0)
            std::fprintf(stderr, "%2d: %3d %5d %3d %7.f\r", ttl, i / plan.nsizes + 1, size, res.drops, rttest);

        res.probes_sent++;
        probe_reply r =
            exchange_probe({.to = target.addr,
                            .ttl = ttl,
                            .size = size,
                            .frag = settings.probeflag,
                            .method = target.method,
                            .port = target.port},
                           target.sends);
        if (r.local)
            res.local = r.local;
        if (r.error.raised()) {
            res.error = r.error;
            return res;
        }
        interrupted = r.outcome == reply_outcome::interrupted;
        if (interrupted)
            break;
        if (r.marked)
            res.marked = true;
        if (!sampled(r)) {
            res.drops++;
            // A failed send spent no time waiting: the pause still comes, so
            // that failures do not follow one another at full speed.
            if (r.outcome == reply_outcome::send_failed)
                pause_after_reply(rttest);
            continue;
        }
        const probe& p = r.sample;
        const net_addr& replier = r.from;
        rttest += (p.time - rttest) * rtt_gain;
        if (is_set(lastaddr) && replier != lastaddr) {
            // Another router answered: count it, keep nothing, and repeat the pass.
            res.nrtchange++;
            alt_route(res.alt_routes, replier);
            if (settings.verbose > 0)
                std::fprintf(stderr, "\t\t\t\t->%s (%d)    \r", addr_text(replier).c_str(), res.nrtchange);
            if (res.nrtchange <= max_route_changes)
                i++;
            else
                res.drops++;
        } else {
            if (!is_set(lastaddr))
                lastaddr = replier;
            if (r.outcome == reply_outcome::destination)
                got_there++;
            res.raw.push_back(p);
        }
        pause_after_reply(rttest);
    }

    // The hop is named by the first address that answered it, whatever
    // packets were read after that one.
    res.hopaddr = lastaddr;
    if (interrupted) {
        res.status = hop_interrupted;
        return res;
    }
    if (res.drops >= npack / 2) {
        res.status = -1;
        return res;
    }
    res.reached = got_there > 3;
    if (!analyse_hop(res.raw, prev, fit, &res.estimate)) {
        res.error = out_of_memory();
        return res;
    }
    res.status = res.drops;
    return res;
}

}  // namespace tervalin
