// The engine's sending, pacing and waiting, and its rounds.
#include "adaptive/scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/pacing.h"
#include "core/settings.h"
#include "core/sys.h"
#include "transport/exchange.h"

namespace tervalin {

double tree_engine::elapsed_ms() const {
    timeval now;
    gettime(&now);
    return deltaT(&start_, &now);
}

bool tree_engine::capped(int i) const {
    return ropt_.probe_cap > 0 && res_.hops[static_cast<std::size_t>(i)].probes_sent >= ropt_.probe_cap;
}

// Whether another probe may go out; when not, res_.stop says why. A signal
// that cut the last pause short is noticed here.
bool tree_engine::may_send() {
    if (sys::os->interrupted() != 0) {
        res_.stop = round_stop::interrupted;
        return false;
    }
    if (ropt_.budget_s > 0 && elapsed_ms() >= ropt_.budget_s * 1000.0) {
        res_.stop = round_stop::budget;
        return false;
    }
    return true;
}

// Waits until the run's clock reads at_ms (within the budget). False when
// the run ends meanwhile.
bool tree_engine::wait_until(double at_ms) {
    for (;;) {
        if (!may_send())
            return false;
        double now = elapsed_ms();
        if (now >= at_ms)
            return true;
        double ms = at_ms - now;
        if (ropt_.budget_s > 0)
            ms = std::min(ms, ropt_.budget_s * 1000.0 - now);
        // Whole microseconds, rounded up: a wait that rounded down to
        // nothing would find the hop not ready yet, for ever.
        long long us = std::max(1LL, static_cast<long long>(std::ceil(ms * 1000)));
        timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        sys::os->pause(&tv);
    }
}

// How long an exchange at hop `node` of path p waits (exchange_wait_for,
// over the path's hops); node -1: a hop not known yet, at the end of the path.
double tree_engine::wait_for(std::size_t p, int node) const {
    if (!ropt_.fit_waits)
        return ropt_.max_wait_ms;
    double before = 0;
    for (int h : res_.paths[p].hops) {
        const round_hop& hop = res_.hops[static_cast<std::size_t>(h)];
        if (h == node)
            return exchange_wait(hop.max_rtt, before, ropt_.max_wait_ms);
        before = std::max(before, hop.max_rtt);
    }
    return exchange_wait(0.0, before, ropt_.max_wait_ms);
}

// The pause that follows an answer, in milliseconds (probe_pause), taken
// here as the time before the same hop's next probe.
double tree_engine::pause_ms(double rttest) {
    long u = sys::os->random() % 1000 + 500;
    timeval tv = probe_pause(rttest, u);
    return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

// One probe of len bytes with time to live ttl towards path p's
// destination, in its turn under the run's rate; what it drew in s. False
// when the run ends here (s.sent: with this probe).
bool tree_engine::send(std::size_t p, int ttl, int len, int node, shot& s) {
    if (!wait_until(next_send_ms_))
        return false;
    tree_path& path = res_.paths[p];
    double wait_ms = wait_for(p, node);
    res_.probes_sent++;
    path.probes_sent++;
    if (opt_.rate > 0)
        next_send_ms_ = elapsed_ms() + 1000.0 / opt_.rate;
    // Sends fail in a row for one destination (no route to it) while
    // those to the others go: each path counts its own.
    s.sent = true;
    s.reply = exchange_probe(
        {.to = path.target.addr,
         .ttl = ttl,
         .size = len,
         .wait_ms = wait_ms,
         .frag = settings.probeflag,
         .method = path.target.method,
         .port = path.target.port},
        path.target.sends);
    if (s.reply.local)
        res_.local = s.reply.local;
    if (s.reply.error.raised()) {
        path.error = s.reply.error;
        drop_path(p);
        if (res_.stop == round_stop::error)
            return false;
    }
    if (s.reply.outcome == reply_outcome::interrupted) {
        res_.stop = round_stop::interrupted;
        return false;
    }
    return true;
}

// The live line's figures after a probe to hop ttl.
void tree_engine::show_progress(int ttl) const {
    if (!progress_)
        return;
    round_progress pr;
    // The discovery pass's samples belong to round 1, but its progress is
    // the pass's own.
    pr.round = discovering_ ? 0 : round_;
    pr.ttl = ttl;
    for (const round_link& l : res_.links) {
        if (l.course == link_course::replaced)
            continue;
        pr.links++;
        pr.links_done += l.done() ? 1 : 0;
    }
    pr.refining_ttl = widest_ < 0 ? 0 : res_.hops[static_cast<std::size_t>(res_.links[widest_].to)].ttl;
    pr.probes_sent = res_.probes_sent;
    pr.elapsed_s = elapsed_ms() / 1000.0;
    pr.first_look_s = res_.first_look_s;
    progress_(pr);
}

// A path that failed: its hops are probed through another path that
// shares them, or no more, and its links that no other path needs are
// left as they stand. Every path failed: the run ends with the error.
void tree_engine::drop_path(std::size_t p) {
    for (std::size_t i = 0; i < res_.hops.size(); i++) {
        if (res_.hop_path[i] != static_cast<int>(p))
            continue;
        for (std::size_t q = 0; q < res_.paths.size(); q++)
            if (!res_.paths[q].error.raised() &&
                std::find(res_.paths[q].hops.begin(), res_.paths[q].hops.end(), static_cast<int>(i)) !=
                    res_.paths[q].hops.end()) {
                res_.hop_path[i] = static_cast<int>(q);
                break;
            }
    }
    bool all = std::all_of(res_.paths.begin(), res_.paths.end(), [](const tree_path& t) { return t.error.raised(); });
    if (all) {
        res_.error = res_.paths[p].error;
        res_.stop = round_stop::error;
    }
}

// Whether hop i is probed through a path that failed (and no other).
bool tree_engine::orphaned(int i) const {
    return res_.paths[static_cast<std::size_t>(res_.hop_path[static_cast<std::size_t>(i)])].error.raised();
}

// Files a probe's outcome at hop i: its pacing, its pause, the running
// round trip, and the sample (with keep) or, when another router answered,
// that router; a loss counts.
void tree_engine::file(int i, const shot& s, bool keep) {
    round_hop& h = res_.hops[static_cast<std::size_t>(i)];
    if (ropt_.pace && !s.send_failed()) {
        h.recent.push_back(probe_outcome{h.last_sent_ms, s.answered()});
        judge_pacing(h);
        paced_[h.addr] = std::max(paced_[h.addr], h.gap_ms);
    }
    if (!s.answered()) {
        h.lost++;
        if (s.reply.marked)
            h.marked = true;
        rest(i, s, h.rttest);
        return;
    }
    const probe& pr = s.reply.sample;
    h.rttest += (pr.time - h.rttest) * rtt_gain;
    h.max_rtt = std::max(h.max_rtt, pr.time);
    rest(i, s, h.rttest);
    if (s.reply.from != h.addr) {
        // Another router answered for this hop: counted, not kept. Nothing
        // is repeated: the rounds go on until the links are done anyway.
        h.nrtchange++;
        alt_route(h.alt_routes, s.reply.from);
        return;
    }
    if (keep)
        h.samples.push_back(round_sample{pr, round_});
}

// The pause after a probe of hop i (i < 0: a hop not found yet), for a
// running round trip of rttest: before the hop's next probe, or, pacing
// the whole run, at once after an answer or a failed send (a failed send
// spent no time waiting, and failures must not follow one another at full
// speed; a loss has waited out its answer already).
void tree_engine::rest(int i, const shot& s, double rttest) {
    if (opt_.pace == pacing::per_hop) {
        if (i >= 0)
            ready_[static_cast<std::size_t>(i)] = elapsed_ms() + pause_ms(rttest);
    } else if (s.answered() || s.send_failed()) {
        pause_after_reply(rttest);
    }
}

// The sizes of every round: both ends of the plan, which pin the slope,
// and as few between them as show whether the line is straight, one of
// them where the reply stops growing with the probe, every one probed
// once at every active hop in every round.
//
// Every round is then a small copy of the same design: each set of rounds
// has as many samples at every size, at both hops of a link, so that an
// estimate from any subset of the rounds (see link_intervals) is the whole
// one's on fewer samples, and every size of a hop finds its partner at the
// hop before it. The smallest size is the discovery pass's, so its samples
// join the first round.
std::vector<int> tree_engine::round_sizes() const {
    std::vector<int> lens;
    for (int k : round_size_indices(plan_, ropt_.sizes_per_round, ropt_.knee))
        lens.push_back(plan_.size(k));
    return lens;
}

// The hops a round probes: every hop that an open link starts or ends at,
// but those that had their probe cap. *any_needed: whether an open link
// needs any hop at all.
std::vector<int> tree_engine::active_hops(bool* any_needed) const {
    std::vector<bool> needed(res_.hops.size(), false);
    for (const round_link& l : res_.links) {
        if (l.done() || orphaned(l.to) || (l.from >= 0 && orphaned(l.from)))
            continue;
        if (l.from >= 0)
            needed[static_cast<std::size_t>(l.from)] = true;
        needed[static_cast<std::size_t>(l.to)] = true;
    }
    std::vector<int> active;
    *any_needed = false;
    for (std::size_t i = 0; i < needed.size(); i++) {
        if (!needed[i])
            continue;
        *any_needed = true;
        if (!capped(static_cast<int>(i)))
            active.push_back(static_cast<int>(i));
    }
    return active;
}

// Rounds: in each, the round's sizes in a fresh random order (so that no
// size lines up with a load that comes and goes with the round), and for
// each size one probe at every active hop in turn, each shared hop probed
// once. Links are looked at after the rounds that are checkpoints.
void tree_engine::probe_rounds() {
    std::vector<int> lens = round_sizes();
    for (round_ = 1;; round_++) {
        bool any_needed = false;
        std::vector<int> active = active_hops(&any_needed);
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

// When hop i may next be probed, on the run's clock: its pause after its
// last answer, and its router's pacing (by address, whichever path it lies
// on).
double tree_engine::ready_at(int i) const {
    const round_hop& h = res_.hops[static_cast<std::size_t>(i)];
    double at = ready_[static_cast<std::size_t>(i)];
    auto gap = paced_.find(h.addr);
    auto last = router_sent_.find(h.addr);
    if (gap != paced_.end() && gap->second > 0 && last != router_sent_.end())
        at = std::max(at, last->second + gap->second);
    return at;
}

// Sends a round's probes in their order, except that a hop not ready yet
// lets the next ones go ahead; when none is ready the run waits. False
// when the run ends.
bool tree_engine::probe_pending(std::vector<std::pair<int, int>>& pending) {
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
            if (!wait_until(earliest))
                return false;
            continue;
        }
        auto [i, len] = pending[pick];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pick));
        if (capped(i) || orphaned(i))
            continue;
        round_hop& h = res_.hops[static_cast<std::size_t>(i)];
        std::size_t p = static_cast<std::size_t>(res_.hop_path[static_cast<std::size_t>(i)]);
        shot s;
        h.probes_sent++;
        h.last_sent_ms = elapsed_ms();
        router_sent_[h.addr] = h.last_sent_ms;
        bool go_on = send(p, h.ttl, len, i, s);
        if (!s.sent)
            h.probes_sent--;   // the run ended before it could go
        else if (res_.stop == round_stop::error || (go_on && res_.paths[p].error.raised()))
            h.lost++;
        else if (go_on)
            file(i, s, true);
        if (s.sent)
            show_progress(h.ttl);
        if (!go_on)
            return false;
    }
    return true;
}

// The link from hop index `from` (-1: this host) to hop index `to`: the
// one known, or a new one, a reference when it ends before the first
// reported hop.
int tree_engine::link_between(int from, int to) {
    for (std::size_t k = 0; k < res_.links.size(); k++) {
        const round_link& l = res_.links[k];
        if (l.from == from && l.to == to && l.course != link_course::replaced)
            return static_cast<int>(k);
    }
    return add_link(from, to);
}

// A new link from hop index `from` to hop index `to`, a reference when it
// ends before the first reported hop; its index.
int tree_engine::add_link(int from, int to) {
    round_link l;
    l.from = from;
    l.to = to;
    if (res_.hops[static_cast<std::size_t>(to)].ttl < ropt_.report_ttl)
        l.course = link_course::reference;
    res_.links.push_back(l);
    return static_cast<int>(res_.links.size()) - 1;
}

// Each path's links joined across every hop that answers too few of its
// probes (answer_share below min_answer_share) while a link it ends or
// starts is open: as around a silent hop, the two links of the path that
// meet there give way to one from the hop before it to the hop after it,
// judged from then on like any other, and the hop draws no more probes for
// them. A hop that ends its path (the destination) has no link after it:
// judge_link leaves the link it ends with too few answers. A link that no
// path takes any more is replaced.
void tree_engine::span_scarce_hops() {
    bool joined = false;
    for (tree_path& p : res_.paths) {
        if (p.error.raised())
            continue;
        for (std::size_t k = 0; k + 1 < p.links.size();) {
            const round_link& in = res_.links[static_cast<std::size_t>(p.links[k])];
            const round_link& out = res_.links[static_cast<std::size_t>(p.links[k + 1])];
            bool open = in.course == link_course::open || out.course == link_course::open;
            if (!open || answer_share(&res_.hops[static_cast<std::size_t>(in.to)]) >= min_answer_share) {
                k++;
                continue;
            }
            int from = in.from, to = out.to;
            p.links[k] = link_between(from, to);   // in and out may move
            p.links.erase(p.links.begin() + static_cast<std::ptrdiff_t>(k) + 1);
            joined = true;
            // The joined link meets the one before it at another hop.
            if (k > 0)
                k--;
        }
    }
    if (!joined)
        return;
    std::vector<bool> taken(res_.links.size(), false);
    for (const tree_path& p : res_.paths)
        for (int k : p.links)
            taken[static_cast<std::size_t>(k)] = true;
    for (std::size_t k = 0; k < res_.links.size(); k++)
        if (!taken[k])
            res_.links[k].course = link_course::replaced;
}

// Looks at every link at a checkpoint (judge_link), once the links across
// hops that answer too few are made. The widest of the open links (the
// first of equals) is the one the progress line shows.
void tree_engine::judge_links(int look) {
    span_scarce_hops();
    widest_ = -1;
    for (std::size_t k = 0; k < res_.links.size(); k++) {
        round_link& l = res_.links[k];
        judge_link(l, res_.hops, round_, look, judge_, ropt_);
        if (l.done())
            continue;
        if (widest_ < 0 || l.width > res_.links[static_cast<std::size_t>(widest_)].width)
            widest_ = static_cast<int>(k);
    }
}

}  // namespace tervalin
