#include "run/adaptive.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/name_text.h"
#include "core/settings.h"
#include "core/sys.h"
#include "adaptive/judge.h"
#include "adaptive/engine.h"
#include "adaptive/records.h"
#include "adaptive/rounds.h"
#include "estimate/figures.h"
#include "estimate/intervals.h"
#include "report/format.h"
#include "report/hop_report.h"
#include "report/hostname.h"
#include "report/text_report.h"
#include "report/trace.h"
#include "run/report_out.h"
#include "transport/exchange.h"

namespace tervalin {

namespace {

// A link's bandwidth and its interval so far, for the live line.
std::string refining_text(const bounds& b) {
    return std::string(fmtbw(b.value)) + bandwidth_interval(interval_record_of(b), b.value);
}

// The live line on a terminal: links done (settled or beyond reach), the
// link being refined with its estimate and interval so far, probes sent,
// time spent and left.
struct progress_line {
    const std::vector<bounds>* refining = nullptr;  // each hop's link so far
    double before_s = 0.0;   // the run's time before the rounds began (the path MTU search)
    void operator()(const round_progress& p) const {
        char buf[240];
        double elapsed = before_s + p.elapsed_s;
        double left = settings.budget - elapsed;
        std::string what = "discovering";
        if (p.round > 0 && p.refining_ttl == 0)
            what = "round " + std::to_string(p.round);
        if (p.round > 0 && p.refining_ttl > 0)
            what = "refining hop " + std::to_string(p.refining_ttl) +
                   (refining != nullptr && p.refining_ttl < static_cast<int>(refining->size())
                        ? " " + refining_text((*refining)[static_cast<std::size_t>(p.refining_ttl)])
                        : std::string());
        std::snprintf(buf, sizeof buf, "%d/%d links done, %s, %d probes, %.0f s, at most %.0f s left",
                      p.links_done, p.links, what.c_str(), p.probes_sent, elapsed, left > 0 ? left : 0);
        std::fprintf(stderr, "\r%-100.100s\r", buf);
    }
};

// The name of an answering hop's host line, looked up once for every report.
std::optional<std::string> name_of(const net_addr& addr) {
    if (!is_set(addr) || settings.nflag)
        return std::nullopt;
    return host_name(addr);
}

// The records of the rounds into rec, named as their host lines name them:
// this host when no hop is measured as the first reported hop's reference,
// and every hop with a host line. Every sample goes to the trace, hop after
// hop, as in the hop-by-hop mode: the raw records, then those of the link's
// analysis.
void keep_records(adaptive_records a, std::FILE* trace, const net_addr& local, run_record& rec) {
    if (!a.rounds.reference_ttl && is_set(local)) {
        rec.source.addr = local;
        rec.source.name = name_of(local);
    }
    for (hop_record& h : a.hops)
        if (h.measured && h.host.addr)
            h.host.name = name_of(*h.host.addr);
    for (const hop_trace& t : a.trace)
        trace_hop(trace, t);
    for (hop_record& h : a.hops)
        rec.hops.push_back(std::move(h));
    rec.reached = a.reached;
    if (a.summary) {
        rec.summary = a.summary;
        rec.partial = a.partial;
    }
    rec.rounds = std::move(a.rounds);
}

}  // namespace

double seconds_since(const timeval& started) {
    timeval now;
    gettime(&now);
    return deltaT(&started, &now) / 1000.0;
}

double budget_left(double budget_s, double spent_s) {
    if (budget_s <= 0)
        return budget_s;
    // Spent already: the rounds stop at their first look at the clock.
    return std::max(budget_s - spent_s, 1e-3);
}

whole_run whole_run_of(const run_record& rec, const timeval& started, const timeval& ended) {
    int before = (rec.mtu ? rec.mtu->probes - rec.mtu->refused : 0) + (rec.method ? rec.method->probes : 0);
    return whole_run{before, deltaT(&started, &ended) / 1000.0};
}

int run_adaptive(run_destination& d, const size_plan& plan, const fit_options& fit, std::FILE* trace,
                 const timeval& started, run_record& rec) {
    round_options opt = adaptive_options(plan, settings, d.target.addr.family == AF_INET6);
    double before_s = seconds_since(started);
    opt.budget_s = budget_left(opt.budget_s, before_s);
    std::vector<bounds> refining(256);
    link_judge judge = adaptive_judge(fit, judge_terms_of(settings), &refining);
    round_progress_fn progress;
    bool live = sys::os->stderr_is_tty() && settings.verbose >= 0;
    if (live)
        progress = progress_line{&refining, before_s};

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
                             settings.budget, std::ceil(before_s + p.first_look_s));
        }
        if (progress)
            progress(p);
    };

    rounds_result r = run_rounds(d.target, plan, opt, judge, watch);
    timeval ended;
    gettime(&ended);
    whole_run whole = whole_run_of(rec, started, ended);
    if (r.local)
        d.local = *r.local;
    if (live && r.probes_sent > 0)
        std::fprintf(stderr, "\r%-100s\r", "");
    if (r.stop == round_stop::unusable_plan)
        return 0;
    return report_adaptive(r, plan, fit, opt, trace, d.local, d.target.sends.name, whole, rec);
}

int report_adaptive(const rounds_result& r, const size_plan& plan, const fit_options& fit, const round_options& opt,
                    std::FILE* trace, const net_addr& local, const std::string& dest_name, const whole_run& whole,
                    run_record& rec) {
    adaptive_records a = adaptive_records_of(r, plan, fit, opt, judge_terms_of(settings));
    a.rounds.total_probes = whole.mtu_probes + r.probes_sent;
    a.rounds.total_s = whole.seconds;
    keep_records(std::move(a), trace, local, rec);
    say(adaptive_lines(rec));
    say_flush();
    // Where the search for the destination ended, and why.
    if (r.silent_from > 0)
        std::fprintf(stderr, "tervalin: %s not reached: hops %d to %d did not answer; the search stopped there\n",
                     shown_name(dest_name).c_str(), r.silent_from, r.silent_to);
    if (trace != nullptr)
        std::fflush(trace);
    // What was measured before the error is reported above; the error ends
    // the run after it.
    if (r.stop == round_stop::error)
        return end_run(rec, r.error.message, r.error.status);
    if (r.stop == round_stop::interrupted) {
        rec.interrupted_by = sys::os->interrupted();
        return end_run(rec, "tervalin: interrupted\n", 128 + sys::os->interrupted());
    }
    return 0;
}

}  // namespace tervalin
