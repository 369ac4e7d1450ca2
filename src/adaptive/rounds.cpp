#include "adaptive/rounds.h"

#include <sys/time.h>
#include <algorithm>
#include <cmath>
#include <new>

#include "core/settings.h"
#include "core/sys.h"
#include "core/pacing.h"
#include "transport/exchange.h"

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

double exchange_wait_for(const std::vector<round_hop>& hops, std::size_t index, double max_wait_ms) {
    double w = max_wait_ms;
    if (index < hops.size() && hops[index].max_rtt > 0) {
        w = 3 * hops[index].max_rtt + 250;
    } else {
        double before = 0;
        for (std::size_t i = 0; i < index && i < hops.size(); i++)
            before = std::max(before, hops[i].max_rtt);
        if (before > 0)
            w = 3 * before + 1000;
    }
    return std::min(w, max_wait_ms);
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

void judge_link(round_link& l, const std::vector<round_hop>& hops, int round, int look, const link_judge& judge,
                int probe_cap) {
    static const std::vector<round_sample> no_samples;   // this host's
    if (l.course == link_course::settled || l.course == link_course::reference || l.course == link_course::few_answers)
        return;
    const round_hop& to = hops[static_cast<std::size_t>(l.to)];
    const round_hop* from = l.from < 0 ? nullptr : &hops[static_cast<std::size_t>(l.from)];
    if (l.course == link_course::open && std::min(answer_share(from), answer_share(&to)) < min_answer_share) {
        l.course = link_course::few_answers;
        l.done_round = round;
        return;
    }
    link_view v{from ? from->ttl : 0, to.ttl, from ? from->samples : no_samples, to.samples, round, look};
    link_verdict verdict = judge(v);
    l.width = verdict.width;
    l.look = look;
    link_course was = l.course;
    double needs = probes_to_settle(l, from, to, verdict);
    bool beyond_cap = !verdict.done && verdict.reachable && probe_cap > 0 && needs > probe_cap;
    l.probes_needed = beyond_cap ? static_cast<int>(std::min(needs, 1e9)) : 0;
    l.course = verdict.done         ? link_course::settled
               : !verdict.reachable ? link_course::beyond_reach
               : beyond_cap         ? link_course::beyond_cap
                                    : link_course::open;
    if (l.course != was && l.done())
        l.done_round = round;
}

namespace {

class runner {
public:
    runner(probe_target& target, const size_plan& plan, const round_options& opt, const link_judge& judge,
           const round_progress_fn& progress)
        : target_(target), plan_(plan), opt_(opt), judge_(judge), progress_(progress) {
        gettime(&start_);
    }

    rounds_result run() {
        if (!plan_.usable()) {
            res_.stop = round_stop::unusable_plan;
            return res_;
        }
        try {
            // What an interrupted discovery found is still reported.
            bool went_on = discover();
            discovering_ = false;
            bool any = find_links();
            if (went_on && !any)
                res_.stop = round_stop::no_answer;
            if (went_on && any) {
                res_.first_look_s = first_look_estimate();
                probe_rounds();
            }
        } catch (const std::bad_alloc&) {
            res_.error = out_of_memory();
            res_.stop = round_stop::error;
        }
        res_.elapsed_s = elapsed_ms() / 1000.0;
        return std::move(res_);
    }

private:
    double elapsed_ms() const {
        timeval now;
        gettime(&now);
        return deltaT(&start_, &now);
    }

    bool capped(const round_hop& h) const { return opt_.probe_cap > 0 && h.probes_sent >= opt_.probe_cap; }

    // Whether another probe may go out; when not, res_.stop says why. A signal
    // that cut the last pause short is noticed here.
    bool may_send() {
        if (sys::os->interrupted() != 0) {
            res_.stop = round_stop::interrupted;
            return false;
        }
        if (opt_.budget_s > 0 && elapsed_ms() >= opt_.budget_s * 1000.0) {
            res_.stop = round_stop::budget;
            return false;
        }
        return true;
    }

    // One probe of len bytes to hop i, its answer filed, and the pause that
    // follows an answer. False when the run ends here.
    bool probe_hop(std::size_t i, int len) {
        if (!may_send())
            return false;
        round_hop& h = res_.hops[i];
        double wait_ms = opt_.fit_waits ? exchange_wait_for(res_.hops, i, opt_.max_wait_ms) : opt_.max_wait_ms;
        h.probes_sent++;
        res_.probes_sent++;
        h.last_sent_ms = elapsed_ms();
        probe_reply r = exchange_probe(
            {.to = target_.addr, .ttl = h.ttl, .size = len, .wait_ms = wait_ms, .frag = settings.probeflag},
            target_.sends);
        if (r.local)
            res_.local = r.local;
        if (r.error.raised())
            res_.error = r.error;
        const probe& p = r.sample;
        const net_addr& replier = r.from;
        if (opt_.pace && r.outcome != reply_outcome::send_failed && r.outcome != reply_outcome::interrupted &&
            !res_.error.raised()) {
            h.recent.push_back(probe_outcome{h.last_sent_ms, sampled(r)});
            judge_pacing(h);
        }
        bool go_on = true;
        if (res_.error.raised()) {
            h.lost++;
            res_.stop = round_stop::error;
            go_on = false;
        } else if (r.outcome == reply_outcome::interrupted) {
            res_.stop = round_stop::interrupted;
            go_on = false;
        } else if (!sampled(r)) {
            h.lost++;
            if (r.marked)
                h.marked = true;
            // A failed send spent no time waiting: pause all the same, so
            // that failures do not follow one another at full speed.
            if (r.outcome == reply_outcome::send_failed)
                pause_after_reply(h.rttest);
        } else {
            h.rttest += (p.time - h.rttest) * rtt_gain;
            h.max_rtt = std::max(h.max_rtt, p.time);
            if (is_set(h.addr) && replier != h.addr) {
                // Another router answered for this hop: counted, not kept.
                // Nothing is repeated: the rounds go on until the links are
                // done anyway.
                h.nrtchange++;
                alt_route(h.alt_routes, replier);
            } else {
                if (!is_set(h.addr))
                    h.addr = replier;
                if (r.outcome == reply_outcome::destination)
                    h.reached = true;
                h.samples.push_back(round_sample{p, round_});
            }
            pause_after_reply(h.rttest);
        }
        if (progress_)
            progress_(progress_at(h.ttl));
        return go_on;
    }

    round_progress progress_at(int ttl) const {
        round_progress pr;
        // The discovery pass's samples belong to round 1, but its progress
        // is the pass's own.
        pr.round = discovering_ ? 0 : round_;
        pr.ttl = ttl;
        pr.links = static_cast<int>(res_.links.size());
        for (const round_link& l : res_.links)
            pr.links_done += l.done() ? 1 : 0;
        pr.refining_ttl = widest_ < 0 ? 0 : res_.hops[static_cast<std::size_t>(res_.links[widest_].to)].ttl;
        pr.probes_sent = res_.probes_sent;
        pr.elapsed_s = elapsed_ms() / 1000.0;
        pr.first_look_s = res_.first_look_s;
        return pr;
    }

    // The discovery pass: the smallest size at each hop, tried until it
    // answers (discovery_probes tries at most), up to the first hop the
    // destination answers. Its answer is the hop's sample of that size in
    // round 1, so that every round holds the same sizes. Silent hops in a
    // row end the pass short of the destination (it may drop the probes, or
    // lie beyond routers that never answer).
    bool discover() {
        double rttest = 0.0;
        int silent = 0;
        round_ = 1;
        discovering_ = true;
        for (int ttl = opt_.first_ttl; ttl <= opt_.max_ttl; ttl++) {
            res_.hops.push_back(round_hop{});
            std::size_t i = res_.hops.size() - 1;
            res_.hops[i].ttl = ttl;
            // The next hop is at least as far as this one.
            res_.hops[i].rttest = rttest;
            for (int k = 0; k < opt_.discovery_probes && !capped(res_.hops[i]) && res_.hops[i].samples.empty(); k++)
                if (!probe_hop(i, plan_.minsize)) {
                    // A hop the run ended before probing is none of the path's.
                    if (res_.hops[i].probes_sent == 0)
                        res_.hops.pop_back();
                    return false;
                }
            const round_hop& h = res_.hops[i];
            rttest = h.rttest;
            if (h.reached)
                break;
            silent = h.silent() ? silent + 1 : 0;
            if (opt_.silent_run > 0 && silent >= opt_.silent_run) {
                res_.silent_from = ttl - silent + 1;
                res_.silent_to = ttl;
                break;
            }
        }
        return true;
    }

    // A link joins each answering hop to the answering hop before it, or to
    // this host; silent hops lie inside links. Links that end before the
    // first reported hop are references. False when there is none.
    bool find_links() {
        int last = -1;
        for (std::size_t i = 0; i < res_.hops.size(); i++) {
            if (res_.hops[i].silent())
                continue;
            round_link l;
            l.from = last;
            l.to = static_cast<int>(i);
            if (res_.hops[i].ttl < opt_.report_ttl)
                l.course = link_course::reference;
            res_.links.push_back(l);
            last = static_cast<int>(i);
        }
        return !res_.links.empty();
    }

    // The sizes of every round: both ends of the plan, which pin the slope,
    // and as few between them as show whether the line is straight, one of
    // them where the reply stops growing with the probe, every one probed
    // once at every active hop in every round.
    //
    // Every round is then a small copy of the same design: each set of
    // rounds has as many samples at every size, at both hops of a link, so
    // that an estimate from any subset of the rounds (see link_intervals) is
    // the whole one's on fewer samples, and every size of a hop finds its
    // partner at the hop before it. The smallest size is the discovery
    // pass's, so its samples join the first round.
    std::vector<int> round_sizes() const {
        std::vector<int> lens;
        for (int k : round_size_indices(plan_, opt_.sizes_per_round, opt_.knee))
            lens.push_back(plan_.size(k));
        return lens;
    }

    // Rounds: in each, the round's sizes in a fresh random order (so that no
    // size lines up with a load that comes and goes with the round), and for
    // each size one probe at every active hop in turn. A hop is active while
    // a link that it ends or starts is open. Links are looked at after the
    // rounds that are checkpoints.
    void probe_rounds() {
        std::vector<int> lens = round_sizes();
        for (round_ = 1;; round_++) {
            std::vector<bool> needed(res_.hops.size(), false);
            for (const round_link& l : res_.links) {
                if (l.done())
                    continue;
                if (l.from >= 0)
                    needed[static_cast<std::size_t>(l.from)] = true;
                needed[static_cast<std::size_t>(l.to)] = true;
            }
            std::vector<int> active;
            bool any_needed = false;
            for (std::size_t i = 0; i < needed.size(); i++) {
                if (!needed[i])
                    continue;
                any_needed = true;
                if (!capped(res_.hops[i]))
                    active.push_back(static_cast<int>(i));
            }
            if (!any_needed) {
                res_.stop = round_stop::done;
                return;
            }
            if (active.empty()) {
                res_.stop = round_stop::probe_cap;
                return;
            }

            res_.rounds = round_;
            shuffle(lens.data(), static_cast<int>(lens.size()));
            std::vector<std::pair<int, int>> pending;   // hop index and size, in order
            for (int len : lens)
                for (int i : active)
                    if (!has_sample(res_.hops[static_cast<std::size_t>(i)], round_, len))
                        pending.emplace_back(i, len);
            if (!probe_pending(pending))
                return;
            if (checkpoint_round(round_))
                judge_links(looks_by(round_));
        }
    }

    // When hop i may next be probed, on the run's clock.
    double ready_at(int i) const {
        const round_hop& h = res_.hops[static_cast<std::size_t>(i)];
        return h.gap_ms > 0 && h.last_sent_ms >= 0 ? h.last_sent_ms + h.gap_ms : 0.0;
    }

    // Sends a round's probes in their order, except that a paced hop's probe
    // waits for its time while the next probes of other hops go ahead; when
    // every hop left is waiting, so does the run. False when the run ends.
    bool probe_pending(std::vector<std::pair<int, int>>& pending) {
        while (!pending.empty()) {
            double now = elapsed_ms();
            std::size_t pick = pending.size();
            double earliest = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < pending.size() && pick == pending.size(); k++) {
                double at = ready_at(pending[k].first);
                if (at <= now)
                    pick = k;
                earliest = std::min(earliest, at);
            }
            if (pick == pending.size()) {
                if (!may_send())
                    return false;
                double ms = earliest - now;
                if (opt_.budget_s > 0)
                    ms = std::min(ms, opt_.budget_s * 1000.0 - now);
                // Whole microseconds, rounded up: a wait that rounded down to
                // nothing would find the hop not ready yet, for ever.
                long long us = std::max(1LL, static_cast<long long>(std::ceil(ms * 1000)));
                timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
                sys::os->pause(&tv);
                continue;
            }
            auto [i, len] = pending[pick];
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pick));
            if (capped(res_.hops[static_cast<std::size_t>(i)]))
                continue;
            if (!probe_hop(static_cast<std::size_t>(i), len))
                return false;
        }
        return true;
    }

    // Seconds from the start to the first look, were every hop of a link
    // probed in turn: a probe's round trip and the mean pause after it.
    double first_look_estimate() const {
        double ms = 0;
        int per_hop = first_verdict_probes(plan_, opt_);
        for (const round_hop& h : res_.hops) {
            if (h.silent())
                continue;
            double pause = std::max(4 * h.rttest, settings.intersampletime);
            int left = std::max(0, per_hop - static_cast<int>(h.samples.size()));
            ms += left * (h.rttest + std::max(pause, h.gap_ms));
        }
        return (elapsed_ms() + ms) / 1000.0;
    }

    // Looks at every link at a checkpoint (judge_link). The widest of the
    // open links (the first of equals) is the one the progress line shows.
    void judge_links(int look) {
        widest_ = -1;
        for (std::size_t k = 0; k < res_.links.size(); k++) {
            round_link& l = res_.links[k];
            judge_link(l, res_.hops, round_, look, judge_, opt_.probe_cap);
            if (l.done())
                continue;
            if (widest_ < 0 || l.width > res_.links[static_cast<std::size_t>(widest_)].width)
                widest_ = static_cast<int>(k);
        }
    }

    probe_target& target_;
    const size_plan& plan_;
    const round_options& opt_;
    const link_judge& judge_;
    const round_progress_fn& progress_;
    timeval start_{};
    rounds_result res_;
    int round_ = 0;
    bool discovering_ = false;
    int widest_ = -1;   // index into res_.links of the widest open link; -1: none
};

}  // namespace

rounds_result run_rounds(probe_target& target, const size_plan& plan, const round_options& opt,
                         const link_judge& judge, const round_progress_fn& progress) {
    runner r(target, plan, opt, judge, progress);
    return r.run();
}

}  // namespace tervalin
