// The discovery pass of the engine: the hops of every path, found a probe
// at a time, and the links between them.
#include <algorithm>
#include <map>
#include <utility>

#include "adaptive/scheduler.h"
#include "core/pacing.h"
#include "core/settings.h"
#include "transport/exchange.h"

namespace tervalin {

namespace {

// How the discovery pass treats a try, as each way of pacing was measured
// (bench/conditions for one path, bench/many for several): one path waits at
// a new hop as at one not known yet, pauses only after an answer or a failed
// send, gives a hop the tries it left unanswered and the departure of its
// answer for its pacing, and starts its round trip at the hop before it's;
// a tree waits as at the last hop found, pauses after every try, starts
// each new hop afresh, and keeps no hop that the run ended in before it
// answered.
struct discovery_rules {
    bool wait_as_unknown;
    bool pause_after_loss;
    bool file_misses;
    bool inherit_rtt;
    bool stamp_at_send;
    bool keep_cut_hop;   // a hop the run ended in, tried without an answer, is kept as silent
};

discovery_rules rules_of(pacing p) {
    if (p == pacing::whole_run)
        return {true, false, true, true, true, true};
    return {false, true, false, false, false, false};
}

}  // namespace

// The discovery pass of every path, in turn, a probe at a time: the
// smallest size at each hop until it answers (discovery_probes tries at
// most, and never more than a hop's cap), up to the destination. An answer
// from the router that another path found behind the same routers joins
// that path's hop; the answer of a new hop is its sample of round 1, so that
// every round holds the same sizes. Silent hops in a row end a path's pass
// short of its destination (it may drop the probes, or lie beyond routers
// that never answer). False when the run ended during the pass; the hops
// it found are kept, and one being tried is kept as silent.
bool tree_engine::discover() {
    round_ = 1;
    discovering_ = true;
    std::vector<finding> f(res_.paths.size());
    for (finding& x : f)
        x.ttl = ropt_.first_ttl;
    for (;;) {
        std::size_t pick = next_finding(f);
        if (pick == f.size())
            return true;
        finding& x = f[pick];
        shot s;
        if (!wait_until(x.ready_ms)) {
            cut_short(f, f.size(), s);
            return false;
        }
        // A hop not known yet, at the end of the path, waits as such.
        x.sent_ms = elapsed_ms();
        if (!send(pick, x.ttl, plan_.minsize, rules_of(opt_.pace).wait_as_unknown ? -1 : x.before, s)) {
            cut_short(f, pick, s);
            show_progress(x.ttl);
            return false;
        }
        if (res_.paths[pick].error.raised())
            continue;
        int probed = x.ttl;
        x.tries++;
        if (s.answered()) {
            found(pick, x, s);
        } else {
            x.lost++;
            if (!s.send_failed() && rules_of(opt_.pace).file_misses)
                x.missed.push_back(probe_outcome{x.sent_ms, false});
            if (opt_.pace == pacing::whole_run)
                rest(-1, s, x.rttest);
            if (x.tries >= ropt_.discovery_probes || (ropt_.probe_cap > 0 && x.tries >= ropt_.probe_cap))
                tried(pick, x);
        }
        show_progress(probed);
        // A try that went unanswered has waited out its answer: that was
        // pause enough before the next. A failed send waited for nothing.
        if (opt_.pace == pacing::per_hop)
            x.ready_ms = elapsed_ms() + (s.answered() || s.send_failed() || rules_of(opt_.pace).pause_after_loss
                                             ? pause_ms(x.rttest)
                                             : 0.0);
        if (x.ttl > ropt_.max_ttl)
            x.done = true;
    }
}

// The path whose next probe is due first, or f.size() when every path is done.
std::size_t tree_engine::next_finding(std::vector<finding>& f) const {
    std::size_t pick = f.size();
    for (std::size_t p = 0; p < f.size(); p++) {
        if (res_.paths[p].error.raised())
            f[p].done = true;
        if (!f[p].done && (pick == f.size() || f[p].ready_ms < f[pick].ready_ms))
            pick = p;
    }
    return pick;
}

// An answer at x's ttl: the hop it names (another path's, or a new one),
// joined to path p, and the next ttl.
void tree_engine::found(std::size_t p, finding& x, const shot& s) {
    double before_rtt = x.rttest;
    x.rttest += (s.reply.sample.time - x.rttest) * rtt_gain;
    bool reached = s.reply.outcome == reply_outcome::destination;
    int node = x.shared ? known_hop(x.before, s.reply.from, reached) : -1;
    bool fresh = node < 0;
    if (fresh) {
        node = add_hop(p, x.ttl, s.reply.from, reached);
        // The next hop is at least as far as the one before it.
        if (rules_of(opt_.pace).inherit_rtt)
            res_.hops[static_cast<std::size_t>(node)].rttest = before_rtt;
    }
    round_hop& h = res_.hops[static_cast<std::size_t>(node)];
    h.probes_sent += x.tries;
    h.lost += x.lost;
    h.last_sent_ms = rules_of(opt_.pace).stamp_at_send ? x.sent_ms : elapsed_ms();
    if (ropt_.pace)
        h.recent.insert(h.recent.end(), x.missed.begin(), x.missed.end());
    file(node, s, fresh);
    join(p, node);
    x.before = node;
    x.silent = 0;
    x.done = reached;
    x.ttl++;
    x.tries = x.lost = 0;
    x.missed.clear();
}

// x's ttl has had all its tries without an answer: a silent hop of path p.
void tree_engine::tried(std::size_t p, finding& x) {
    int node = add_hop(p, x.ttl, net_addr{}, false);
    round_hop& h = res_.hops[static_cast<std::size_t>(node)];
    h.probes_sent = x.tries;
    h.lost = x.lost;
    join(p, node);
    x.before = node;
    x.shared = false;
    x.silent++;
    x.ttl++;
    x.tries = x.lost = 0;
    x.missed.clear();
    if (ropt_.silent_run > 0 && x.silent >= ropt_.silent_run) {
        res_.paths[p].silent_from = x.ttl - x.silent;
        res_.paths[p].silent_to = x.ttl - 1;
        x.done = true;
    }
}

// The run ended in the pass: each path's hop that had been tried without
// an answer is kept as a silent hop, with its probes; shot s was path
// `last`'s, sent or not (f.size(): none).
void tree_engine::cut_short(const std::vector<finding>& f, std::size_t last, const shot& s) {
    if (!rules_of(opt_.pace).keep_cut_hop)
        return;
    for (std::size_t p = 0; p < f.size(); p++) {
        const finding& x = f[p];
        int tries = x.tries + (p == last && s.sent ? 1 : 0);
        int lost = x.lost + (p == last && s.sent && res_.stop == round_stop::error ? 1 : 0);
        if (x.done || tries == 0)
            continue;
        int node = add_hop(p, x.ttl, net_addr{}, false);
        round_hop& h = res_.hops[static_cast<std::size_t>(node)];
        h.probes_sent = tries;
        h.lost = lost;
        join(p, node);
    }
}

// A new hop, its first answer in hand (or none: silent).
int tree_engine::add_hop(std::size_t p, int ttl, const net_addr& addr, bool reached) {
    round_hop h;
    h.ttl = ttl;
    h.addr = addr;
    h.reached = reached;
    res_.hops.push_back(h);
    res_.hop_path.push_back(static_cast<int>(p));
    res_.hop_users.push_back(0);
    ready_.push_back(0.0);
    return static_cast<int>(res_.hops.size()) - 1;
}

// The hop already found behind `before` (-1: this host) whose router
// answered as addr, as the destination or not; -1 when none.
int tree_engine::known_hop(int before, const net_addr& addr, bool reached) const {
    auto it = found_.find(std::make_tuple(before, addr, reached));
    return it == found_.end() ? -1 : it->second;
}

// Hop `node` is the next hop of path p.
void tree_engine::join(std::size_t p, int node) {
    tree_path& path = res_.paths[p];
    int before = path.hops.empty() ? -1 : path.hops.back();
    path.hops.push_back(node);
    res_.hop_users[static_cast<std::size_t>(node)]++;
    const round_hop& h = res_.hops[static_cast<std::size_t>(node)];
    if (!h.silent())
        found_.emplace(std::make_tuple(before, h.addr, h.reached), node);
}

// Each path's links: a link joins each answering hop to the answering hop
// before it, or to this host; silent hops lie inside links. A link that two
// paths share (the same two hops) is one link. Links that end before the
// first reported hop are references. False when there is none.
bool tree_engine::find_links() {
    std::map<std::pair<int, int>, int> known;
    for (tree_path& p : res_.paths) {
        int last = -1;
        for (int h : p.hops) {
            if (res_.hops[static_cast<std::size_t>(h)].silent())
                continue;
            auto key = std::make_pair(last, h);
            auto it = known.find(key);
            if (it == known.end())
                it = known.emplace(key, add_link(last, h)).first;
            p.links.push_back(it->second);
            last = h;
        }
    }
    return !res_.links.empty();
}

// Seconds from the start to the first look, were every hop of a link
// probed in turn: a probe's round trip and the mean pause after it.
double tree_engine::first_look_estimate() const {
    double ms = 0;
    int per_hop = first_verdict_probes(plan_, ropt_);
    for (const round_hop& h : res_.hops) {
        if (h.silent())
            continue;
        double pause = std::max(4 * h.rttest, settings.intersampletime);
        int left = std::max(0, per_hop - static_cast<int>(h.samples.size()));
        ms += left * (h.rttest + std::max(pause, h.gap_ms));
    }
    return (elapsed_ms() + ms) / 1000.0;
}

}  // namespace tervalin
