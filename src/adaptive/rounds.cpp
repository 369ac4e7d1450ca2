#include "adaptive/rounds.h"

#include <algorithm>
#include <cmath>
#include <limits>


namespace tervalin {

std::vector<int> round_size_indices(const size_plan& plan, int count, int knee) {
    std::vector<int> out;
    if (count < 2)
        count = 2;
    if (plan.nsizes <= count) {
        for (int k = 0; k < plan.nsizes; k++)
            out.push_back(k);
        return out;
    }
    // Nearest plan index to an even spread. With more sizes in the plan than
    // wanted the step is above one, so no index repeats.
    int span = plan.nsizes - 1;
    int steps = count - 1;
    for (int j = 0; j < count; j++)
        out.push_back((j * span + steps / 2) / steps);
    if (count > 2 && knee > plan.minsize && knee < plan.size(span) && plan.incr > 0) {
        int at = std::min(span - 1, std::max(1, (knee - plan.minsize + plan.incr / 2) / plan.incr));
        if (std::find(out.begin(), out.end(), at) == out.end()) {
            // The interior size nearest to it moves there.
            std::size_t nearest = 1;
            for (std::size_t j = 1; j + 1 < out.size(); j++)
                if (std::abs(out[j] - at) < std::abs(out[nearest] - at))
                    nearest = j;
            out[nearest] = at;
            std::sort(out.begin(), out.end());
        }
    }
    return out;
}

int first_verdict_probes(const size_plan& plan, const round_options& opt) {
    int sizes = static_cast<int>(round_size_indices(plan, opt.sizes_per_round, opt.knee).size());
    int rounds = 1;
    while (!checkpoint_round(rounds))
        rounds++;
    return rounds * sizes;
}

double relative_width(const link_bounds& b) {
    const bounds& bw = b.bandwidth;
    if (!bw.known || !(bw.value > 0) || !std::isfinite(bw.hi) || !std::isfinite(bw.lo))
        return std::numeric_limits<double>::infinity();
    return bw.half_width() / bw.value;
}

double exchange_wait(double own_rtt, double before_rtt, double max_wait_ms) {
    double w = max_wait_ms;
    if (own_rtt > 0)
        w = 3 * own_rtt + 250;
    else if (before_rtt > 0)
        w = 3 * before_rtt + 1000;
    return std::min(w, max_wait_ms);
}

double exchange_wait_for(const std::vector<round_hop>& hops, std::size_t index, double max_wait_ms) {
    double before = 0;
    for (std::size_t i = 0; i < index && i < hops.size(); i++)
        before = std::max(before, hops[i].max_rtt);
    return exchange_wait(index < hops.size() ? hops[index].max_rtt : 0.0, before, max_wait_ms);
}

bool judge_pacing(round_hop& hop) {
    if (hop.silent() || hop.recent.empty())
        return false;
    if (hop.recent.size() > static_cast<std::size_t>(pace_window))
        hop.recent.erase(hop.recent.begin());
    double gap = hop.gap_ms;
    int lost = 0;
    if (hop.gap_ms > 0) {
        // Paced already: a loss says the spacing is still too short.
        if (hop.recent.back().answered)
            return false;
        lost = 1;
        gap = 1.25 * hop.gap_ms;
    } else {
        std::size_t first_loss = hop.recent.size();
        int after = 0;   // answers after the first loss: the burst is over
        for (std::size_t k = 0; k < hop.recent.size(); k++) {
            if (hop.recent[k].answered) {
                after += first_loss < k ? 1 : 0;
            } else {
                lost++;
                first_loss = std::min(first_loss, k);
            }
        }
        if (lost < pace_trigger)
            return false;
        double span = hop.recent.back().sent_ms - hop.recent[first_loss].sent_ms;
        gap = after > 0 ? 1.2 * span / after : 1000.0;
    }
    gap = std::min(std::max(gap, 100.0), max_gap_ms);
    bool grew = gap > hop.gap_ms;
    // The losses that showed the limit were its own, unless the spacing can
    // grow no more: then they are the link's.
    if (grew) {
        hop.lost -= lost;
        hop.limited += lost;
    }
    hop.gap_ms = gap;
    hop.recent.clear();
    return grew;
}

bool has_sample(const round_hop& hop, int round, int len) {
    for (const round_sample& r : hop.samples)
        if (r.round == round && r.p.sent == len)
            return true;
    return false;
}

double answer_share(const round_hop* hop) {
    if (hop == nullptr || hop->counted() < few_answers_after)
        return 1.0;
    return hop->answered_share();
}

namespace {

// The probes a link's hops would need to be done, by the projection of
// judge_link; 0 when nothing is projected.
double probes_to_settle(round_link& l, const round_hop* from, const round_hop& to, const link_verdict& v) {
    if (!(v.keep > 0) || v.rounds < 1)
        return 0.0;
    if (l.first_rounds == 0) {
        l.first_rounds = v.rounds;
        l.first_keep = v.keep;
    }
    if (v.rounds < 2 * l.first_rounds)
        return 0.0;
    // The rate is read at the run's confidence, the same at every look.
    double rate = std::max(v.rate, narrowing_rate(l.first_rounds, l.first_keep, v.rounds, v.keep));
    double keep = v.keep;
    if (v.rounds >= look_level_after * l.first_rounds && v.keep_look > 0)
        keep = std::min(keep, v.keep_look);
    int sent = std::max(from != nullptr ? from->probes_sent : 0, to.probes_sent);
    return sent * rounds_to_settle(v.rounds, keep, rate) / v.rounds;
}

}  // namespace

namespace {

// The projection bound of opt's kind from its base; +infinity: none.
double projection_bound(long long base, bound_basis basis) {
    if (base <= 0)
        return std::numeric_limits<double>::infinity();
    return basis == bound_basis::any_cap ? static_cast<double>(base)
                                         : static_cast<double>(projection_times) * static_cast<double>(base);
}

// The decision on a link its judge gave verdict, needs the probes a hop its
// projection says would settle it (0: none): settled, beyond reach (its
// allowance, or a projection beyond the bound), unsettled on the cap, or
// open.
link_decision decide(const link_verdict& verdict, double needs, int ttl, int probe_cap, long long bound_base,
                     bound_basis basis) {
    link_decision d;
    d.ttl = ttl;
    if (verdict.done) {
        d.state = link_state::settled;
        return d;
    }
    if (!verdict.reachable) {
        d.state = link_state::beyond_reach;
        const reach& r = verdict.reach;
        d.reason = r.bandwidth ? state_reason::delay_floor : state_reason::adds_too_little;
        d.path_share = r.share;
        d.share_needed = r.share_needed;
        d.delay_floor_ms = r.delay_floor_ms;
        d.delay_needed_ms = r.delay_needed_ms;
        return d;
    }
    double bound = projection_bound(bound_base, basis);
    bool never = needs > bound;
    bool capped = probe_cap > 0 && needs > probe_cap;
    if (!never && !capped)
        return d;
    d.state = never ? link_state::beyond_reach : link_state::unsettled;
    d.reason = never ? state_reason::never_narrows : state_reason::narrows_slowly;
    d.probes_needed = needs;
    d.probe_cap = probe_cap;
    d.bound_base = bound_base;
    d.bound_times = basis == bound_basis::any_cap ? 1 : projection_times;
    d.basis = basis;
    return d;
}

// The course a decision gives a link.
link_course course_of(const link_decision& d) {
    switch (d.state) {
    case link_state::settled: return link_course::settled;
    case link_state::beyond_reach: return link_course::beyond_reach;
    case link_state::few_answers: return link_course::few_answers;
    default: return d.reason == state_reason::narrows_slowly ? link_course::beyond_cap : link_course::open;
    }
}

// The hop of a link that answered the smaller share of its probes, with
// its answers.
hop_answers scarcer(const round_hop* from, const round_hop& to) {
    const round_hop& h = from != nullptr && from->answered_share() < to.answered_share() ? *from : to;
    return hop_answers{h.ttl, h.counted() - h.lost, h.counted()};
}

}  // namespace

void judge_link(round_link& l, const std::vector<round_hop>& hops, int round, int look, const link_judge& judge,
                const round_options& opt) {
    static const std::vector<round_sample> no_samples;   // this host's
    if (l.course == link_course::settled || l.course == link_course::reference || l.course == link_course::few_answers ||
        l.course == link_course::replaced)
        return;
    const round_hop& to = hops[static_cast<std::size_t>(l.to)];
    const round_hop* from = l.from < 0 ? nullptr : &hops[static_cast<std::size_t>(l.from)];
    if (l.course == link_course::open && std::min(answer_share(from), answer_share(&to)) < min_answer_share) {
        l.course = link_course::few_answers;
        l.done_round = round;
        l.decision = link_decision{};
        l.decision.state = link_state::few_answers;
        l.decision.reason = state_reason::scarce_answers;
        l.decision.ttl = to.ttl;
        l.decision.answers = scarcer(from, to);
        return;
    }
    link_view v{from ? from->ttl : 0, to.ttl, from ? from->samples : no_samples, to.samples, round, look};
    link_verdict verdict = judge(v);
    l.width = verdict.width;
    l.look = look;
    link_course was = l.course;
    double needs = probes_to_settle(l, from, to, verdict);
    link_decision d = decide(verdict, needs, to.ttl, opt.probe_cap, opt.projection_base, opt.projection_basis);
    l.course = course_of(d);
    if (l.course != was) {
        l.decision = d;
        if (l.done())
            l.done_round = round;
    }
}

}  // namespace tervalin
