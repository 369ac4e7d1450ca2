#include "hop/walk.h"

#include <utility>

#include "core/settings.h"
#include "hop/sequence.h"

namespace tervalin {

namespace {

// What the walk over the hops keeps from hop to hop.
struct walk {
    probe_target& target;
    const walk_options& opt;
    size_reference ref;      // the last analysed hop
    int ref_ttl = 0;         // its number (0, the source, before any hop was analysed)
    hop_totals ref_totals;   // its queueing and loss
    path_state path;
    bool reached = false;    // the destination answered an analysed hop
    int reported = 0;        // the last hop with a link line, or 0
    int interrupted = 0;     // the hop a signal interrupted, or 0
    bool line_open = false;  // it left a progress line or a mark on standard error unended
    std::optional<net_addr> local;   // where the last ICMP packet read was addressed

    walk(probe_target& t, const walk_options& o) : target(t), opt(o) {}
    int probes_per_hop() const { return opt.nprobes * opt.plan.nsizes; }
};

// Probes hop ttl and carries what it gave forward: when it was analysed, the
// reference for the next hop, the one it was itself differenced against
// going to `against`.
hop_result probe_hop(walk& w, int ttl, size_reference* against) {
    hop_result h = do_probe_sequence(w.target, ttl, w.opt.plan, w.opt.nprobes, w.ref, w.opt.fit);
    if (h.local)
        w.local = h.local;
    if (h.error.raised())
        return h;
    if (h.status == hop_interrupted) {
        w.interrupted = ttl;
        w.line_open = h.marked || (settings.verbose > 0 && h.probes_sent > 0);
    }
    if (h.status < 0)
        return h;
    *against = std::exchange(w.ref, h.estimate.next);
    w.ref_ttl = ttl;
    if (h.reached)
        w.reached = true;
    return h;
}

// The record of a hop probed, whatever it gave.
hop_record record_of(int ttl, const hop_result& h) {
    hop_record r = hop_record_of(ttl, h.hopaddr, h.raw.size(), h.alt_routes, h.nrtchange, h.probes_sent);
    r.measured = h.status >= 0;
    r.reached = r.measured && h.reached;
    return r;
}

// Hands hop ttl on: its samples and, when it was analysed, its estimate and
// the reference it was differenced against, with its record when it has one.
void hand_on(const walk& w, const hop_sink& sink, int ttl, hop_result& h, size_reference against,
             std::optional<hop_record> record) {
    walked_hop out{hop_trace{ttl, std::move(h.raw), std::nullopt, std::move(against)}, std::move(record), w.local};
    if (h.status >= 0)
        out.trace.estimate = std::move(h.estimate);
    sink(out);
}

// The hop before the first reported one, measured only as its reference.
run_error probe_reference(walk& w, const hop_sink& sink) {
    int ttl = w.opt.first_ttl - 1;
    size_reference against;
    hop_result h = probe_hop(w, ttl, &against);
    if (h.error.raised())
        return h.error;
    if (w.interrupted != 0) {
        hand_on(w, sink, ttl, h, {}, std::nullopt);
        return {};
    }
    hop_record r = record_of(ttl, h);
    r.reference = true;
    if (h.status >= 0)
        w.ref_totals = totals_of(h.estimate, h.drops, w.probes_per_hop());
    hand_on(w, sink, ttl, h, std::move(against), std::move(r));
    return {};
}

// Measures hop ttl: its link against the last analysed hop, or a star.
run_error probe_one_hop(walk& w, int ttl, const hop_sink& sink) {
    int links = ttl - w.ref_ttl;  // the links this hop's line will cover
    hop_totals from = w.ref_totals;
    size_reference against;
    hop_result h = probe_hop(w, ttl, &against);
    if (h.error.raised())
        return h.error;
    if (h.status == -2 || h.status == hop_interrupted) {
        hand_on(w, sink, ttl, h, {}, std::nullopt);
        return {};
    }
    hop_record r = record_of(ttl, h);
    if (h.status >= 0) {
        int npack = w.probes_per_hop();
        record_hop(w.path, ttl, h.estimate.slope, links);
        w.reported = ttl;
        w.ref_totals = totals_of(h.estimate, h.drops, npack);
        r.link = link_record_of(h.estimate, h.drops, npack, w.opt.plan.maxsize, links, from);
    }
    hand_on(w, sink, ttl, h, std::move(against), std::move(r));
    return {};
}

// The path summed up to hop last, from the last analysed hop's cumulative line.
summary_record summary_of(const walk& w, int last) {
    return summary_record_of(last, w.opt.plan.maxsize, w.ref.slope, w.ref.offset, w.path);
}

// How a walk cut short ended: by an error, or by a signal, with the hops
// analysed so far summed up once some hop has had its link line (a
// reference hop alone has no link to sum up).
walk_result cut_short(const walk& w, run_error e) {
    walk_result out;
    out.error = std::move(e);
    out.interrupted = w.interrupted;
    out.line_open = w.line_open;
    out.local = w.local;
    if (!out.error.raised() && w.reported != 0)
        out.summary = summary_of(w, w.ref_ttl);
    return out;
}

}  // namespace

walk_result walk_path(probe_target& target, const walk_options& opt, const hop_sink& sink) {
    walk w{target, opt};
    if (opt.first_ttl >= 2) {
        run_error e = probe_reference(w, sink);
        if (e.raised() || w.interrupted != 0)
            return cut_short(w, std::move(e));
    }
    int ttl = opt.first_ttl;
    for (; ttl <= opt.last_ttl && !w.reached; ttl++) {
        run_error e = probe_one_hop(w, ttl, sink);
        if (e.raised() || w.interrupted != 0)
            return cut_short(w, std::move(e));
    }
    walk_result out;
    out.reached = w.reached;
    out.local = w.local;
    if (w.reached)
        out.summary = summary_of(w, ttl - 1);
    return out;
}

}  // namespace tervalin
