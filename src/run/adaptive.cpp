#include "run/adaptive.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/sys.h"
#include "adaptive/judge.h"
#include "adaptive/rounds.h"
#include "adaptive/stopping.h"
#include "estimate/intervals.h"
#include "report/trace.h"
#include "report/format.h"
#include "report/hop_report.h"
#include "report/hostname.h"
#include "run/driver.h"
#include "run/records.h"
#include "run/report_out.h"

namespace tervalin {

namespace {

std::vector<probe> probes_of(const std::vector<round_sample>& s) {
    std::vector<probe> out;
    out.reserve(s.size());
    for (const round_sample& r : s)
        out.push_back(r.p);
    return out;
}

// The samples of the rounds up to and including `round`.
std::vector<round_sample> samples_upto(const std::vector<round_sample>& s, int round) {
    std::vector<round_sample> out;
    for (const round_sample& r : s)
        if (r.round <= round)
            out.push_back(r);
    return out;
}

// The reason the rounds stopped, as the JSON report names it.
const char* stop_key(round_stop s) {
    switch (s) {
    case round_stop::done: return "done";
    case round_stop::budget: return "budget";
    case round_stop::probe_cap: return "probe_cap";
    case round_stop::interrupted: return "interrupted";
    case round_stop::no_answer: return "no_answer";
    case round_stop::error: return "error";
    default: return "stopped";
    }
}

// The links the report shows: those that are not references.
bool shown(const round_link& l) { return l.course != link_course::reference; }

// The state a shown link's line and the closing line give it. Given up on
// the probe cap is unsettled: more probes would do.
link_state state_of(link_course c) {
    switch (c) {
    case link_course::settled: return link_state::settled;
    case link_course::beyond_reach: return link_state::beyond_reach;
    case link_course::few_answers: return link_state::few_answers;
    default: return link_state::unsettled;
    }
}

// How many of the shown links ended in each way.
struct course_tally {
    int settled = 0, beyond = 0, few = 0, open = 0;

    // The counts, the ways with none left out.
    std::string text() const {
        std::string s;
        auto add = [&s](int n, const char* what) {
            if (n > 0)
                s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        };
        add(settled, "settled");
        add(beyond, "beyond reach");
        add(few, "with too few answers");
        add(open, "unsettled");
        return s;
    }
};

course_tally tally_of(const rounds_result& r) {
    course_tally t;
    for (const round_link& l : r.links) {
        if (!shown(l))
            continue;
        switch (state_of(l.course)) {
        case link_state::settled: t.settled++; break;
        case link_state::beyond_reach: t.beyond++; break;
        case link_state::few_answers: t.few++; break;
        case link_state::unsettled: t.open++; break;
        }
    }
    return t;
}

// Why the rounds ended, and how the shown links did.
std::string stop_text(const rounds_result& r) {
    course_tally t = tally_of(r);
    std::string counts = t.text();
    switch (r.stop) {
    case round_stop::done:
        return t.settled > 0 && t.beyond + t.few + t.open == 0 ? "every link settled" : counts;
    case round_stop::budget: return "budget spent; " + counts;
    case round_stop::probe_cap: return "probe cap reached; " + counts;
    case round_stop::interrupted: return counts.empty() ? "interrupted" : "interrupted; " + counts;
    case round_stop::no_answer: return "no hop answered";
    case round_stop::error: return "stopped by an error";
    default: return "stopped";
    }
}

// What an open link's line says when the run stopped before it settled.
std::string unsettled_why(round_stop s) {
    switch (s) {
    case round_stop::budget: return "budget spent";
    case round_stop::probe_cap: return "probe cap reached";
    case round_stop::interrupted: return "interrupted";
    case round_stop::error: return "stopped by an error";
    default: return "";
    }
}

// The reason a link was given up on the probe cap, in figures: the probes a
// hop it would need at the rate its figures narrow, against the cap.
std::string cap_why(const round_link& l, int probe_cap) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "narrows too slowly: about %d probes a hop would settle it, %d allowed",
                  l.probes_needed, probe_cap);
    return buf;
}

// The reason a link was given up as beyond reach, in figures: the share of
// the path's time per byte it adds, or its delay's allowance, against what
// it would need.
std::string beyond_why(const link_bounds& b, int ttl) {
    char buf[160];
    if (!link_reach(b, settings.precision, delay_bound(b, settings.precision), reach_at::estimate).bandwidth)
        std::snprintf(buf, sizeof buf, "adds about %.1f%% of the path's time per byte to hop %d, %.1f%% needed",
                      100 * link_share(b, reach_at::estimate), ttl, 100 * needed_share(b, settings.precision));
    else
        std::snprintf(buf, sizeof buf, "its delay cannot narrow below +/-%.0f us, %.0f us needed",
                      1000 * std::sqrt(2.0) * b.offset_floor / 2, 1000 * delay_bound(b, settings.precision));
    return buf;
}

// The answers of the hop that left a link with too few of them.
std::string few_answers_why(const round_hop& h) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "hop %d answered %d of %d probes", h.ttl, h.counted() - h.lost, h.counted());
    return buf;
}

// A link's bandwidth and its interval so far, for the live line.
std::string refining_text(const bounds& b) { return std::string(fmtbw(b.value)) + bandwidth_interval(b); }

// The live line on a terminal: links done (settled or beyond reach), the
// link being refined with its estimate and interval so far, probes sent,
// time spent and left.
struct progress_line {
    const std::vector<bounds>* refining = nullptr;  // each hop's link so far
    void operator()(const round_progress& p) const {
        char buf[240];
        double left = settings.budget - p.elapsed_s;
        std::string what = "discovering";
        if (p.round > 0 && p.refining_ttl == 0)
            what = "round " + std::to_string(p.round);
        if (p.round > 0 && p.refining_ttl > 0)
            what = "refining hop " + std::to_string(p.refining_ttl) +
                   (refining != nullptr && p.refining_ttl < static_cast<int>(refining->size())
                        ? " " + refining_text((*refining)[static_cast<std::size_t>(p.refining_ttl)])
                        : std::string());
        std::snprintf(buf, sizeof buf, "%d/%d links done, %s, %d probes, %.0f s, at most %.0f s left",
                      p.links_done, p.links, what.c_str(), p.probes_sent, p.elapsed_s, left > 0 ? left : 0);
        std::fprintf(stderr, "\r%-100.100s\r", buf);
    }
};

// A hop as the rounds saw it, named as its host line names it.
hop_record record_of(const round_hop& h, const std::optional<std::string>& name) {
    hop_record r = hop_record_of(h.ttl, h.addr, name, h.samples.size(), h.alt_routes, h.nrtchange, h.probes_sent);
    r.reached = h.reached;
    r.paths = h.paths;
    return r;
}

// The name of an answering hop's host line, looked up once for both reports.
std::optional<std::string> name_of(const net_addr& addr) {
    if (!is_set(addr) || settings.nflag)
        return std::nullopt;
    return host_name(addr);
}

// What a host line adds for a hop that paths of several destinations
// share, measured once for all of them.
std::string shared_mark(const round_hop& h) {
    return h.paths > 1 ? "  (shared by " + std::to_string(h.paths) + " paths)" : std::string();
}

// A hop with a star line.
void star(const round_hop& h, run_record& rec) {
    say(star_line(h.ttl) + "\n");
    rec.hops.push_back(record_of(h, std::nullopt));
}

}  // namespace

int run_adaptive(run_destination& d, const size_plan& plan, const fit_options& fit, std::FILE* trace,
                 run_record& rec) {
    round_options opt = adaptive_options(plan, settings, d.target.addr.family == AF_INET6);
    std::vector<bounds> refining(256);
    link_judge judge = adaptive_judge(fit, judge_terms_of(settings), &refining);
    round_progress_fn progress;
    bool live = sys::os->stderr_is_tty() && settings.verbose >= 0;
    if (live)
        progress = progress_line{&refining};

    int need = first_verdict_probes(plan, opt);
    if (opt.probe_cap > 0 && opt.probe_cap < need)
        std::fprintf(stderr,
                     "tervalin: warning: at most %d probes a hop leave no link a verdict; %d would (-q %d)\n",
                     opt.probe_cap, need, (need + plan.nsizes - 1) / plan.nsizes);
    // A budget that the path shows too short for any verdict is said once,
    // as soon as the discovery pass has shown the path.
    bool warned = false;
    round_progress_fn watch = [&](const round_progress& p) {
        if (!warned && p.first_look_s > 0) {
            warned = true;
            if (opt.budget_s > 0 && p.first_look_s > opt.budget_s)
                std::fprintf(stderr,
                             "tervalin: warning: a budget of %g s is too short for a first verdict on this path;"
                             " about %.0f s would do\n",
                             opt.budget_s, std::ceil(p.first_look_s));
        }
        if (progress)
            progress(p);
    };

    rounds_result r = run_rounds(d.target, plan, opt, judge, watch);
    if (r.local)
        d.local = *r.local;
    if (live && r.probes_sent > 0)
        std::fprintf(stderr, "\r%-100s\r", "");
    if (r.stop == round_stop::unusable_plan)
        return 0;
    return report_adaptive(r, plan, fit, opt, trace, d.local, d.target.sends.name, rec);
}

int report_adaptive(const rounds_result& r, const size_plan& plan, const fit_options& fit, const round_options& opt,
                    std::FILE* trace, const net_addr& local, const std::string& dest_name, run_record& rec) {

    // The host line before the first reported hop.
    std::string first;
    if (opt.first_ttl < settings.min_ttl) {
        const round_hop* h = r.hops.empty() ? nullptr : &r.hops.front();
        if (h != nullptr && !h->silent()) {
            std::optional<std::string> name = name_of(h->addr);
            first = host_text(h->ttl, h->nrtchange > 0 ? '?' : ' ', h->addr, name) + shared_mark(*h);
            hop_record ref = record_of(*h, name);
            ref.reference = true;
            ref.measured = true;
            rec.hops.push_back(std::move(ref));
        } else {
            first = star_line(opt.first_ttl);
            if (h != nullptr) {
                hop_record ref = record_of(*h, std::nullopt);
                ref.reference = true;
                rec.hops.push_back(std::move(ref));
            }
        }
    } else {
        std::optional<std::string> name = name_of(local);
        if (is_set(local)) {
            rec.source.addr = local;
            rec.source.name = name;
        }
        first = host_text(0, ' ', local, name);
    }
    say(first + "\n");

    path_state path;
    double thisslope = 0, thisoffset = 0;
    int last = 0;
    bool reached = false;
    for (const round_link& l : r.links) {
        const round_hop& to = r.hops[static_cast<std::size_t>(l.to)];
        const round_hop* from = l.from >= 0 ? &r.hops[static_cast<std::size_t>(l.from)] : nullptr;
        int from_ttl = from != nullptr ? from->ttl : 0;
        // Star lines for the silent hops inside the link.
        for (int i = l.from + 1; i < l.to; i++)
            if (r.hops[static_cast<std::size_t>(i)].ttl >= settings.min_ttl)
                star(r.hops[static_cast<std::size_t>(i)], rec);
        // Every sample goes to the trace, hop after hop, as in the hop-by-hop
        // mode: the raw records, then those of the link's analysis.
        trace_raw(trace, to.ttl, probes_of(to.samples));
        if (to.ttl < settings.min_ttl)
            continue;
        // A link closed at a look is reported as that look saw it: from the
        // rounds up to it, at its confidence (later rounds of its hops were
        // probed for another link, and an interval on them would be no
        // look's). An open one from every round, at the confidence of the
        // look that would have come next.
        bool open = l.course == link_course::open;
        int look = open ? looks_by(r.rounds) + 1 : std::max(1, l.look);
        int upto = open ? r.rounds + 1 : l.done_round;
        static const std::vector<round_sample> none;
        std::vector<round_sample> prev_s = from != nullptr ? samples_upto(from->samples, upto) : none;
        std::vector<round_sample> hop_s = samples_upto(to.samples, upto);
        std::vector<probe> mine = probes_of(hop_s);
        link_bounds b = link_intervals(prev_s, hop_s, fit, look_confidence(settings.confidence, look), {},
                                       settings.confidence);
        size_reference ref;
        hop_totals from_totals;
        if (from != nullptr) {
            hop_estimate p;
            if (analyse_hop(probes_of(prev_s), size_reference{}, fit, &p)) {
                ref = p.next;
                from_totals = totals_of(p, from->lost, from->probes_sent);
            }
        }
        hop_estimate est;
        if (mine.empty() || !analyse_hop(mine, ref, fit, &est)) {
            star(to, rec);
            continue;
        }
        trace_estimate(trace, to.ttl, est, ref);
        say(alt_route_lines(to.alt_routes));
        int links = to.ttl - from_ttl;
        record_hop(path, to.ttl, est.slope, links);
        link_state state = state_of(l.course);
        std::string why;
        switch (l.course) {
        case link_course::settled: break;
        case link_course::beyond_reach:
            why = beyond_why(link_intervals(prev_s, hop_s, fit, settings.confidence), to.ttl);
            break;
        case link_course::beyond_cap: why = cap_why(l, opt.probe_cap); break;
        case link_course::few_answers:
            why = few_answers_why(from != nullptr && from->answered_share() < to.answered_share() ? *from : to);
            break;
        default: why = unsettled_why(r.stop); break;
        }
        // Probes lost to the hop's rate limit are neither the link's loss nor
        // among the probes its share counts.
        int counted = to.counted();
        say(adaptive_link_line(est, b, to.lost, counted, plan.maxsize, links, state, to.gap_ms, why));
        std::optional<std::string> name = name_of(to.addr);
        say(host_text(to.ttl, to.nrtchange > 0 ? '?' : ' ', to.addr, name) + shared_mark(to) + "\n");
        hop_record h = record_of(to, name);
        h.measured = true;
        h.link = link_record_of(link_figures_of(est, to.lost, counted, plan.maxsize, links), est, from_totals);
        add_intervals(*h.link, b, settings.confidence, state == link_state::settled,
                      state == link_state::beyond_reach);
        h.link->few_answers = state == link_state::few_answers;
        if (l.course == link_course::beyond_cap)
            h.link->probes_needed = l.probes_needed;
        if (to.gap_ms > 0)
            h.link->paced_ms = to.gap_ms;
        h.link->rate_limited = to.limited;
        rec.hops.push_back(std::move(h));
        thisslope = est.thisslope;
        thisoffset = est.thisoffset;
        last = to.ttl;
        reached = reached || to.reached;
    }
    // Silent hops after the last link.
    int after = r.links.empty() ? 0 : r.links.back().to + 1;
    for (std::size_t i = static_cast<std::size_t>(after); i < r.hops.size(); i++)
        if (r.hops[i].ttl >= settings.min_ttl)
            star(r.hops[i], rec);

    bool interrupted = r.stop == round_stop::interrupted;
    bool partial = interrupted || r.stop == round_stop::error;
    rec.reached = reached;
    if (reached || (partial && last > 0)) {
        std::string summary = path_summary(last, plan.maxsize, thisslope, thisoffset, path);
        say((partial ? "partial: " : "") + summary);
        rec.summary = summary_record_of(path_figures_of(last, plan.maxsize, thisslope, thisoffset, path), path);
        rec.partial = partial;
    }
    std::string why = stop_text(r);
    char line[160];
    std::snprintf(line, sizeof line, " adaptive: %d probes in %s; %s\n", r.probes_sent, fmttime(r.elapsed_s * 1000),
                  why.c_str());
    say(line);
    rounds_record rounds{r.probes_sent, r.elapsed_s, r.rounds, stop_key(r.stop), why, {}, {}};
    if (r.silent_from > 0) {
        rounds.silent_from = r.silent_from;
        rounds.silent_to = r.silent_to;
    }
    rec.rounds = rounds;
    say_flush();
    // Where the search for the destination ended, and why.
    if (r.silent_from > 0)
        std::fprintf(stderr, "tervalin: %s not reached: hops %d to %d did not answer; the search stopped there\n",
                     dest_name.c_str(), r.silent_from, r.silent_to);
    if (trace != nullptr)
        std::fflush(trace);
    // What was measured before the error is reported above; the error ends
    // the run after it.
    if (r.stop == round_stop::error)
        return end_run(rec, r.error.message, r.error.status);
    if (interrupted) {
        rec.interrupted_by = sys::os->interrupted();
        return end_run(rec, "tervalin: interrupted\n", 128 + sys::os->interrupted());
    }
    return 0;
}

}  // namespace tervalin
