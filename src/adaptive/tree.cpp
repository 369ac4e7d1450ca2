#include "adaptive/tree.h"

#include <sys/time.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <tuple>

#include "core/settings.h"
#include "core/sys.h"
#include "core/pacing.h"
#include "transport/exchange.h"

namespace tervalin {

rounds_result path_rounds(const tree_result& t, std::size_t path) {
    rounds_result r;
    const tree_path& p = t.paths[path];
    std::map<int, int> at;   // tree hop index -> index in r.hops
    for (int h : p.hops) {
        at[h] = static_cast<int>(r.hops.size());
        r.hops.push_back(t.hops[static_cast<std::size_t>(h)]);
        r.hops.back().paths = t.hop_users[static_cast<std::size_t>(h)];
    }
    bool all_done = true;
    for (int k : p.links) {
        round_link l = t.links[static_cast<std::size_t>(k)];
        l.from = l.from < 0 ? -1 : at[l.from];
        l.to = at[l.to];
        all_done = all_done && l.done();
        r.links.push_back(l);
    }
    for (const round_hop& h : r.hops)
        r.probes_sent += h.probes_sent;
    // A path whose links were all done before the tree stopped is done.
    r.stop = all_done && !r.links.empty() && (t.stop == round_stop::budget || t.stop == round_stop::probe_cap)
                 ? round_stop::done
                 : t.stop;
    if (r.links.empty() && t.stop == round_stop::done)
        r.stop = round_stop::no_answer;
    r.error = t.error;
    r.local = t.local;
    if (p.error.raised()) {
        r.stop = round_stop::error;
        r.error = p.error;
    }
    r.rounds = t.rounds;
    r.elapsed_s = t.elapsed_s;
    r.silent_from = p.silent_from;
    r.silent_to = p.silent_to;
    return r;
}

namespace {

class tree_runner {
public:
    tree_runner(const std::vector<net_addr>& dests, const size_plan& plan, const tree_options& opt,
                const link_judge& judge, const tree_progress_fn& progress, const std::vector<std::string>& names)
        : plan_(plan), opt_(opt), ropt_(opt.rounds), judge_(judge), progress_(progress) {
        gettime(&start_);
        for (std::size_t k = 0; k < dests.size(); k++) {
            tree_path p;
            p.dest = dests[k];
            p.name = k < names.size() ? names[k] : addr_text(dests[k]);
            res_.paths.push_back(p);
        }
    }

    tree_result run() {
        if (!plan_.usable()) {
            res_.stop = round_stop::unusable_plan;
            return std::move(res_);
        }
        try {
            bool went_on = discover();
            bool any = find_links();
            if (went_on && !any)
                res_.stop = round_stop::no_answer;
            if (went_on && any)
                probe_rounds();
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

    bool capped(int i) const {
        return ropt_.probe_cap > 0 && res_.hops[static_cast<std::size_t>(i)].probes_sent >= ropt_.probe_cap;
    }

    bool may_send() {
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
    bool wait_until(double at_ms) {
        for (;;) {
            if (!may_send())
                return false;
            double now = elapsed_ms();
            if (now >= at_ms)
                return true;
            double ms = at_ms - now;
            if (ropt_.budget_s > 0)
                ms = std::min(ms, ropt_.budget_s * 1000.0 - now);
            long long us = std::max(1LL, static_cast<long long>(std::ceil(ms * 1000)));
            timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            sys::os->pause(&tv);
        }
    }

    // How long an exchange at hop `node` of path p waits (exchange_wait_for,
    // over the path's hops); node -1: a hop not known yet, at the end of the path.
    double wait_for(std::size_t p, int node) const {
        std::vector<round_hop> view;
        std::size_t index = 0;
        for (int h : res_.paths[p].hops) {
            if (h == node)
                index = view.size();
            view.push_back(res_.hops[static_cast<std::size_t>(h)]);
        }
        if (node < 0)
            index = view.size();
        return ropt_.fit_waits ? exchange_wait_for(view, index, ropt_.max_wait_ms) : ropt_.max_wait_ms;
    }

    // The pause that follows an answer, in milliseconds: what one path's
    // rounds would sleep (probe_pause), taken here as the time before the
    // same hop's next probe.
    static double pause_ms(double rttest) {
        long u = sys::os->random() % 1000 + 500;
        timeval tv = probe_pause(rttest, u);
        return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
    }

    // One probe of len bytes with time to live ttl towards path p's
    // destination, at most `rate` a second, and its reply.
    // False when the run ends here.
    bool send(std::size_t p, int ttl, int len, int node, probe_reply* reply) {
        if (!wait_until(next_send_ms_))
            return false;
        const net_addr& dest = res_.paths[p].dest;
        double wait_ms = wait_for(p, node);
        res_.probes_sent++;
        res_.paths[p].probes_sent++;
        next_send_ms_ = elapsed_ms() + 1000.0 / opt_.rate;
        tree_path& path = res_.paths[p];
        // Sends fail in a row for one destination (no route to it) while
        // those to the others go: each path counts its own.
        send_tally sends{path.name, path.failed_sends};
        *reply = exchange_probe(
            {.to = dest, .ttl = ttl, .size = len, .wait_ms = wait_ms, .frag = settings.probeflag}, sends);
        path.failed_sends = sends.failed;
        if (reply->local)
            res_.local = reply->local;
        const run_error& fatal = reply->error;
        if (fatal.raised()) {
            path.error = fatal;
            drop_path(p);
            if (res_.stop == round_stop::error)
                return false;
        }
        if (progress_) {
            tree_progress tp;
            tp.probes_sent = res_.probes_sent;
            tp.elapsed_s = elapsed_ms() / 1000.0;
            tp.links = static_cast<int>(res_.links.size());
            for (const round_link& l : res_.links)
                tp.links_done += l.done() ? 1 : 0;
            progress_(tp);
        }
        if (reply->outcome == reply_outcome::interrupted) {
            res_.stop = round_stop::interrupted;
            return false;
        }
        return true;
    }

    // A path that failed: its hops are probed through another path that
    // shares them, or no more, and its links that no other path needs are
    // left as they stand. Every path failed: the run ends with the error.
    void drop_path(std::size_t p) {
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
    bool orphaned(int i) const {
        return res_.paths[static_cast<std::size_t>(res_.hop_path[static_cast<std::size_t>(i)])].error.raised();
    }

    // Files an answered probe at hop i (or sets it aside when another
    // router answered), with the running round trip; a loss counts.
    void file(int i, const probe_reply& r, bool keep) {
        round_hop& h = res_.hops[static_cast<std::size_t>(i)];
        const probe& pr = r.sample;
        const net_addr& replier = r.from;
        if (ropt_.pace && r.outcome != reply_outcome::send_failed) {
            h.recent.push_back(probe_outcome{h.last_sent_ms, sampled(r)});
            judge_pacing(h);
            paced_[h.addr] = std::max(paced_[h.addr], h.gap_ms);
        }
        if (!sampled(r)) {
            h.lost++;
            if (r.marked)
                h.marked = true;
            ready_[static_cast<std::size_t>(i)] = elapsed_ms() + pause_ms(h.rttest);
            return;
        }
        h.rttest += (pr.time - h.rttest) * rtt_gain;
        h.max_rtt = std::max(h.max_rtt, pr.time);
        ready_[static_cast<std::size_t>(i)] = elapsed_ms() + pause_ms(h.rttest);
        if (replier != h.addr) {
            h.nrtchange++;
            alt_route(h.alt_routes, replier);
            return;
        }
        if (keep)
            h.samples.push_back(round_sample{pr, round_});
    }

    // A new hop, its first answer in hand (or none: silent).
    int add_hop(std::size_t p, int ttl, const net_addr& addr, bool reached) {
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

    // Where a path stands in the discovery pass.
    struct finding {
        int ttl = 0;
        int tries = 0;
        int lost = 0;          // tries of this ttl that went unanswered
        int silent = 0;        // silent hops in a row
        int before = -1;       // its last hop; -1 none yet
        bool shared = true;    // every hop so far answered, so the next may be shared
        bool done = false;
        double ready_ms = 0;   // its next probe's time
        double rttest = 0;
    };

    // The discovery pass of every path, in turn, a probe at a time: the
    // smallest size at each hop until it answers (discovery_probes tries at
    // most), up to the destination. An answer from the router that another
    // path found behind the same routers joins that path's hop; the answer
    // of a new hop is its sample of round 1.
    bool discover() {
        round_ = 1;
        std::vector<finding> f(res_.paths.size());
        for (finding& x : f)
            x.ttl = ropt_.first_ttl;
        for (;;) {
            // The path whose next probe is due first.
            std::size_t pick = f.size();
            for (std::size_t p = 0; p < f.size(); p++) {
                if (res_.paths[p].error.raised())
                    f[p].done = true;
                if (!f[p].done && (pick == f.size() || f[p].ready_ms < f[pick].ready_ms))
                    pick = p;
            }
            if (pick == f.size())
                return true;
            finding& x = f[pick];
            if (!wait_until(x.ready_ms))
                return false;
            probe_reply r;
            if (!send(pick, x.ttl, plan_.minsize, x.before, &r))
                return false;
            if (res_.paths[pick].error.raised())
                continue;
            x.tries++;
            double now = elapsed_ms();
            if (sampled(r)) {
                x.rttest += (r.sample.time - x.rttest) * rtt_gain;
                bool reached = r.outcome == reply_outcome::destination;
                int node = x.shared ? known_hop(x.before, r.from, reached) : -1;
                bool fresh = node < 0;
                if (fresh)
                    node = add_hop(pick, x.ttl, r.from, reached);
                round_hop& h = res_.hops[static_cast<std::size_t>(node)];
                h.probes_sent += x.tries;
                h.lost += x.lost;
                h.last_sent_ms = now;
                file(node, r, fresh);
                join(pick, node);
                x.before = node;
                x.silent = 0;
                x.done = reached;
                x.ttl++;
                x.tries = x.lost = 0;
            } else {
                x.lost++;
                if (x.tries >= ropt_.discovery_probes) {
                    int node = add_hop(pick, x.ttl, net_addr{}, false);
                    round_hop& h = res_.hops[static_cast<std::size_t>(node)];
                    h.probes_sent = x.tries;
                    h.lost = x.lost;
                    join(pick, node);
                    x.before = node;
                    x.shared = false;
                    x.silent++;
                    x.ttl++;
                    x.tries = x.lost = 0;
                    if (ropt_.silent_run > 0 && x.silent >= ropt_.silent_run) {
                        res_.paths[pick].silent_from = x.ttl - x.silent;
                        res_.paths[pick].silent_to = x.ttl - 1;
                        x.done = true;
                    }
                }
            }
            x.ready_ms = now + pause_ms(x.rttest);
            if (x.ttl > ropt_.max_ttl)
                x.done = true;
        }
    }

    // The hop already found behind `before` (-1: this host) whose router
    // answered as addr, as the destination or not; -1 when none.
    int known_hop(int before, const net_addr& addr, bool reached) const {
        auto it = found_.find(std::make_tuple(before, addr, reached));
        return it == found_.end() ? -1 : it->second;
    }

    // Hop `node` is the next hop of path p.
    void join(std::size_t p, int node) {
        tree_path& path = res_.paths[p];
        int before = path.hops.empty() ? -1 : path.hops.back();
        path.hops.push_back(node);
        res_.hop_users[static_cast<std::size_t>(node)]++;
        const round_hop& h = res_.hops[static_cast<std::size_t>(node)];
        if (!h.silent())
            found_.emplace(std::make_tuple(before, h.addr, h.reached), node);
    }

    // Each path's links, as one path's rounds make them; a link that two
    // paths share (the same two hops) is one link.
    bool find_links() {
        std::map<std::pair<int, int>, int> known;
        for (tree_path& p : res_.paths) {
            int last = -1;
            for (int h : p.hops) {
                if (res_.hops[static_cast<std::size_t>(h)].silent())
                    continue;
                auto key = std::make_pair(last, h);
                auto it = known.find(key);
                if (it == known.end()) {
                    round_link l;
                    l.from = last;
                    l.to = h;
                    if (res_.hops[static_cast<std::size_t>(h)].ttl < ropt_.report_ttl)
                        l.course = link_course::reference;
                    res_.links.push_back(l);
                    it = known.emplace(key, static_cast<int>(res_.links.size()) - 1).first;
                }
                p.links.push_back(it->second);
                last = h;
            }
        }
        return !res_.links.empty();
    }

    // When hop i may next be probed: its pause after its last answer, and
    // its router's pacing (by address, whichever path it lies on).
    double ready_at(int i) const {
        const round_hop& h = res_.hops[static_cast<std::size_t>(i)];
        double at = ready_[static_cast<std::size_t>(i)];
        auto gap = paced_.find(h.addr);
        auto last = router_sent_.find(h.addr);
        if (gap != paced_.end() && gap->second > 0 && last != router_sent_.end())
            at = std::max(at, last->second + gap->second);
        return at;
    }

    // Rounds over every hop that an open link needs, as one path's rounds
    // go, each shared hop probed once.
    void probe_rounds() {
        std::vector<int> lens;
        for (int k : round_size_indices(plan_, ropt_.sizes_per_round, ropt_.knee))
            lens.push_back(plan_.size(k));
        for (round_ = 1;; round_++) {
            std::vector<bool> needed(res_.hops.size(), false);
            for (const round_link& l : res_.links) {
                if (l.done() || orphaned(l.to) || (l.from >= 0 && orphaned(l.from)))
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
                if (!capped(static_cast<int>(i)))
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
            std::vector<std::pair<int, int>> pending;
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

    // Sends the round's probes in their order, except that a hop not ready
    // yet lets the next ones go ahead; when none is ready the run waits.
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
            probe_reply r;
            h.probes_sent++;
            h.last_sent_ms = elapsed_ms();
            router_sent_[h.addr] = h.last_sent_ms;
            if (!send(p, h.ttl, len, i, &r)) {
                if (res_.stop == round_stop::error)
                    h.lost++;
                return false;
            }
            if (res_.paths[p].error.raised()) {
                h.lost++;
                continue;
            }
            file(i, r, true);
        }
        return true;
    }

    // Looks at every link at a checkpoint, as one path's rounds do.
    void judge_links(int look) {
        for (round_link& l : res_.links)
            judge_link(l, res_.hops, round_, look, judge_, ropt_.probe_cap);
    }

    const size_plan& plan_;
    const tree_options& opt_;
    const round_options& ropt_;
    const link_judge& judge_;
    const tree_progress_fn& progress_;
    timeval start_{};
    tree_result res_;
    int round_ = 0;
    double next_send_ms_ = 0.0;
    std::vector<double> ready_;                    // each hop's next probe time
    std::map<net_addr, double> paced_;             // a router's spacing, by address
    std::map<net_addr, double> router_sent_;       // and its last probe's time
    std::map<std::tuple<int, net_addr, bool>, int> found_;   // hop behind a hop, by its answer
};

}  // namespace

tree_result run_tree(const std::vector<net_addr>& dests, const size_plan& plan, const tree_options& opt,
                     const link_judge& judge, const tree_progress_fn& progress,
                     const std::vector<std::string>& names) {
    tree_runner r(dests, plan, opt, judge, progress, names);
    return r.run();
}

}  // namespace tervalin
