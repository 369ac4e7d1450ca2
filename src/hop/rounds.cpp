#include "hop/rounds.h"

#include <sys/time.h>
#include <cmath>
#include <new>

#include "core/sys.h"
#include "hop/schedule.h"
#include "hop/sequence.h"
#include "transport/exchange.h"

namespace tervalin {

std::vector<int> round_size_indices(const size_plan& plan, int count) {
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
    return out;
}

double relative_width(const link_bounds& b) {
    const bounds& bw = b.bandwidth;
    if (!bw.known || !(bw.value > 0) || !std::isfinite(bw.hi) || !std::isfinite(bw.lo))
        return std::numeric_limits<double>::infinity();
    return bw.half_width() / bw.value;
}

namespace {

const std::vector<round_sample> no_samples;

class runner {
public:
    runner(const size_plan& plan, const round_options& opt, const link_judge& judge,
           const round_progress_fn& progress)
        : plan_(plan), opt_(opt), judge_(judge), progress_(progress) {
        gettime(&start_);
    }

    rounds_result run() {
        if (!plan_.usable()) {
            res_.stop = round_stop::unusable_plan;
            return res_;
        }
        try {
            if (discover() && find_links())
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

    // One probe of len bytes to hop h, its answer filed, and the pause that
    // follows an answer. False when the run ends here.
    bool probe_hop(round_hop& h, int len) {
        if (!may_send())
            return false;
        transport.datalen = len;
        probe p{0, 0};
        std::uint32_t replier = 0;
        h.probes_sent++;
        res_.probes_sent++;
        int pstat = do_probe(h.ttl, &p, &replier, &res_.error);
        bool go_on = true;
        if (res_.error.raised()) {
            h.lost++;
            res_.stop = round_stop::error;
            go_on = false;
        } else if (pstat == probe_interrupted) {
            res_.stop = round_stop::interrupted;
            go_on = false;
        } else if (pstat < 0) {
            h.lost++;
            if (pstat == -2)
                h.marked = true;
            // A failed send spent no time waiting: pause all the same, so
            // that failures do not follow one another at full speed.
            if (pstat == send_failed)
                pause_after_reply(h.rttest);
        } else {
            h.rttest += (p.time - h.rttest) * rtt_gain;
            if (h.addr != 0 && replier != h.addr) {
                // Another router answered for this hop: counted, not kept.
                // Nothing is repeated: the rounds go on until the links are
                // done anyway.
                h.nrtchange++;
                alt_route(h.alt_routes, replier);
            } else {
                if (h.addr == 0)
                    h.addr = replier;
                if (pstat == 1)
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
        pr.round = round_;
        pr.ttl = ttl;
        pr.links = static_cast<int>(res_.links.size());
        for (const round_link& l : res_.links)
            pr.links_done += l.done ? 1 : 0;
        pr.refining_ttl = widest_ < 0 ? 0 : res_.hops[static_cast<std::size_t>(res_.links[widest_].to)].ttl;
        pr.probes_sent = res_.probes_sent;
        pr.elapsed_s = elapsed_ms() / 1000.0;
        return pr;
    }

    // Round 0: a few probes of the smallest size at each hop, up to the first
    // one the destination answers. Its samples are kept like any others.
    bool discover() {
        double rttest = 0.0;
        for (int ttl = opt_.first_ttl; ttl <= opt_.max_ttl; ttl++) {
            res_.hops.push_back(round_hop{});
            round_hop& h = res_.hops.back();
            h.ttl = ttl;
            // The next hop is at least as far as this one.
            h.rttest = rttest;
            for (int k = 0; k < opt_.discovery_probes && !capped(h); k++)
                if (!probe_hop(h, plan_.minsize))
                    return false;
            rttest = h.rttest;
            if (h.reached)
                break;
        }
        return true;
    }

    // A link joins each answering hop to the answering hop before it, or to
    // this host; silent hops lie inside links.
    bool find_links() {
        int last = -1;
        for (std::size_t i = 0; i < res_.hops.size(); i++) {
            if (res_.hops[i].silent())
                continue;
            round_link l;
            l.from = last;
            l.to = static_cast<int>(i);
            res_.links.push_back(l);
            last = static_cast<int>(i);
        }
        if (res_.links.empty()) {
            res_.stop = round_stop::no_answer;
            return false;
        }
        return true;
    }

    bool ends_widest(int hop) const {
        if (widest_ < 0)
            return false;
        const round_link& l = res_.links[static_cast<std::size_t>(widest_)];
        return l.from == hop || l.to == hop;
    }

    // The sizes of every round: a fixed set spread evenly over the plan,
    // ends included, every one of them probed once at every active hop in
    // every round.
    //
    // Every size is then in every round, hence in every group of rounds, with
    // as many samples as any other: each group's per-size minima rest on the
    // same number of samples at every size and at both hops of a link, so
    // neither a group nor a size is biased upward by having fewer tries at
    // its minimum, and every size of a hop finds its partner at the hop
    // before it. A subset rather than the whole plan puts more samples
    // behind each minimum for the same probes, and an even spread keeps the
    // ends of the range, which pin the slope, at 2 of `sizes_per_round`
    // sizes while leaving enough sizes between them for the robust fit's
    // pairs and for a kink in the line to show. The smallest size is the
    // discovery pass's, so its samples join the same minima.
    std::vector<int> round_sizes() const {
        std::vector<int> lens;
        for (int k : round_size_indices(plan_, opt_.sizes_per_round))
            lens.push_back(plan_.size(k));
        return lens;
    }

    // Rounds: in each, the round's sizes in a fresh random order (so that no
    // size lines up with a load that comes and goes with the round), and for
    // each size one probe at every active hop in turn; then a second pass
    // over the same sizes at the two ends of the widest open link.
    void probe_rounds() {
        std::vector<int> lens = round_sizes();
        for (;;) {
            std::vector<bool> needed(res_.hops.size(), false);
            for (const round_link& l : res_.links) {
                if (l.done)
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

            round_++;
            res_.rounds = round_;
            shuffle(lens.data(), static_cast<int>(lens.size()));
            for (int pass = 0; pass < 2; pass++) {
                for (int len : lens) {
                    for (int i : active) {
                        if (pass == 1 && !ends_widest(i))
                            continue;
                        round_hop& h = res_.hops[static_cast<std::size_t>(i)];
                        if (capped(h))
                            continue;
                        if (!probe_hop(h, len))
                            return;
                    }
                }
            }
            judge_links();
        }
    }

    // Judges every open link after a round. A link once done stays done, and
    // so does one given up as beyond reach; the widest of the rest (the
    // first of equals) gets the next extra pass.
    void judge_links() {
        widest_ = -1;
        for (std::size_t k = 0; k < res_.links.size(); k++) {
            round_link& l = res_.links[k];
            if (l.done)
                continue;
            const round_hop& to = res_.hops[static_cast<std::size_t>(l.to)];
            const round_hop* from = l.from < 0 ? nullptr : &res_.hops[static_cast<std::size_t>(l.from)];
            link_view v{from ? from->ttl : 0, to.ttl, from ? from->samples : no_samples, to.samples, round_};
            link_verdict verdict = judge_(v);
            l.width = verdict.width;
            if (round_ >= opt_.first_verdict_round && (verdict.done || !verdict.reachable)) {
                l.done = true;
                l.beyond_reach = !verdict.done;
                l.done_round = round_;
                continue;
            }
            if (widest_ < 0 || l.width > res_.links[static_cast<std::size_t>(widest_)].width)
                widest_ = static_cast<int>(k);
        }
    }

    const size_plan& plan_;
    const round_options& opt_;
    const link_judge& judge_;
    const round_progress_fn& progress_;
    timeval start_{};
    rounds_result res_;
    int round_ = 0;
    int widest_ = -1;   // index into res_.links of the widest open link; -1: none
};

}  // namespace

rounds_result run_rounds(const size_plan& plan, const round_options& opt, const link_judge& judge,
                         const round_progress_fn& progress) {
    runner r(plan, opt, judge, progress);
    return r.run();
}

}  // namespace tervalin
