#include "adaptive/judge.h"

#include <algorithm>
#include <cmath>

#include "adaptive/stopping.h"

namespace tervalin {

namespace {

// The least one-way delay half-width a link needs: the clock reads
// microseconds, and 25 us either side is as near as a link's delay is worth
// measuring.
constexpr double delay_floor_ms = 0.025;

// The delay whose share the precision is up to: above it the bound on a
// delay stops growing, so that at 5 % no link's delay settles wider than
// 50 us either side, whatever its length. A path's round trip is known to
// the microseconds its links' delays add up to, not to a share of it.
constexpr double delay_scale_ms = 1.0;

}  // namespace

judge_terms judge_terms_of(const run_settings& s) { return judge_terms{s.precision, s.confidence}; }

double delay_bound_ms(double delay_ms, double precision) {
    return std::max(delay_floor_ms, precision * std::min(std::fabs(delay_ms), delay_scale_ms));
}

double delay_bound(const link_bounds& b, double precision) { return delay_bound_ms(b.delay.value, precision); }

bool settled(const link_bounds& b, double precision) {
    return link_precise(b, precision, delay_bound(b, precision));
}

int adaptive_knee(bool ipv6) { return ipv6 ? 1280 - 48 : 576 - 28; }

round_options adaptive_options(const size_plan& plan, const run_settings& s, bool ipv6) {
    round_options opt;
    // The hop before the first reported one is measured as its reference.
    opt.first_ttl = s.min_ttl >= 2 ? s.min_ttl - 1 : 1;
    opt.report_ttl = s.min_ttl;
    opt.knee = adaptive_knee(ipv6);
    opt.max_ttl = s.max_ttl;
    opt.budget_s = s.budget;
    opt.max_wait_ms = s.waittime * 1000.0;
    // Never more probes on a hop than the hop-by-hop mode would send.
    opt.probe_cap = static_cast<int>(std::min<long long>(static_cast<long long>(s.nprobes) * plan.nsizes,
                                                         max_probes_per_hop));
    // A projection is held against ten times the cap, or ten times the
    // default cap when the run's is lower (what a default run could settle
    // is within reach, whatever cap this one was given), and never against
    // more than any cap may allow.
    long long default_cap = std::min<long long>(static_cast<long long>(run_settings{}.nprobes) * plan.nsizes,
                                                max_probes_per_hop);
    long long base = std::max<long long>(opt.probe_cap, default_cap);
    opt.projection_basis = base > opt.probe_cap ? bound_basis::default_cap : bound_basis::cap;
    opt.projection_base = base;
    if (projection_times * base > max_probes_per_hop) {
        opt.projection_basis = bound_basis::any_cap;
        opt.projection_base = max_probes_per_hop;
    }
    return opt;
}

link_judge adaptive_judge(const fit_options& fit, const judge_terms& terms, std::vector<bounds>* refining) {
    return [fit, terms, refining](const link_view& v) {
        const double precision = terms.precision, confidence = terms.confidence;
        link_bounds b = link_intervals(v.prev, v.hop, fit, look_confidence(confidence, v.look), {}, confidence);
        if (refining != nullptr && v.to_ttl >= 0 && v.to_ttl < static_cast<int>(refining->size()))
            (*refining)[static_cast<std::size_t>(v.to_ttl)] = b.bandwidth;
        // Whether to go on probing it is no claim of coverage: judged at its
        // estimate, and again at every later look while its hops are probed.
        // Settled also needs minima that stand near their floors: within the
        // delay bound, as round trips (half of it in the one-way delay), at
        // the run's confidence. Intervals from minima that all came late are
        // as narrow as those from minima on the floor, and the subsets of a
        // few rounds cannot tell them apart.
        bool done = settled(b, precision) && floors_reached(v.prev, v.hop, delay_bound(b, precision), confidence);
        link_verdict out;
        out.done = done;
        out.width = relative_width(b);
        out.reach = link_reach(b, precision, delay_bound(b, precision), reach_at::estimate);
        out.reachable = out.reach.bandwidth && out.reach.delay;
        // What more probes would buy is told from the spread at the run's
        // confidence, which stays the same from look to look, and, late in
        // the run, from the spread at the look's.
        if (!out.done && out.reachable) {
            link_bounds run = link_intervals(v.prev, v.hop, fit, confidence);
            out.keep = spread_keep(run, precision, delay_bound(run, precision));
            out.rate = run.rate;
            out.rounds = run.rounds;
            out.keep_look = spread_keep(b, precision, delay_bound(b, precision));
        }
        return out;
    };
}

}  // namespace tervalin
