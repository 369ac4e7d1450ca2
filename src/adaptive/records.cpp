#include "adaptive/records.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "adaptive/stopping.h"
#include "estimate/intervals.h"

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

// How many of the shown links with a link line ended in each way.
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

// Adds a link with a link line to the count of its state.
void count(course_tally& t, link_course c) {
    switch (state_of(c)) {
    case link_state::settled: t.settled++; break;
    case link_state::beyond_reach: t.beyond++; break;
    case link_state::few_answers: t.few++; break;
    case link_state::unsettled: t.open++; break;
    }
}

// Why the rounds ended, how the links with a link line did, and what was
// not measured when the destination did not answer: the parts there are,
// between semicolons.
std::string stop_text(round_stop stop, const course_tally& t, std::optional<int> unmeasured_beyond) {
    std::string lead;
    switch (stop) {
    case round_stop::done:
        if (t.settled > 0 && t.beyond + t.few + t.open == 0 && !unmeasured_beyond)
            return "every link settled";
        break;
    case round_stop::budget: lead = "budget spent"; break;
    case round_stop::probe_cap: lead = "probe cap reached"; break;
    case round_stop::interrupted: lead = "interrupted"; break;
    case round_stop::no_answer: return "no hop answered";
    case round_stop::error: return "stopped by an error";
    default: return "stopped";
    }
    std::string s = lead;
    auto add = [&s](const std::string& part) {
        if (!part.empty())
            s += (s.empty() ? "" : "; ") + part;
    };
    add(t.text());
    if (unmeasured_beyond)
        add("the destination did not answer; links beyond hop " + std::to_string(*unmeasured_beyond) +
            " not measured");
    return s;
}

// The account of the rounds, for the closing line and the JSON report; its
// words once the links are counted.
rounds_record rounds_record_of(const rounds_result& r, const round_options& opt) {
    rounds_record rounds;
    rounds.probes_sent = r.probes_sent;
    rounds.elapsed_s = r.elapsed_s;
    rounds.total_probes = r.probes_sent;
    rounds.total_s = r.elapsed_s;
    rounds.rounds = r.rounds;
    rounds.stop = stop_key(r.stop);
    if (r.silent_from > 0) {
        rounds.silent_from = r.silent_from;
        rounds.silent_to = r.silent_to;
    }
    if (opt.first_ttl < opt.report_ttl)
        rounds.reference_ttl = opt.first_ttl;
    rounds.probe_cap = opt.probe_cap;
    return rounds;
}

// Whether the search for the destination ended without its answer: it
// stopped at silent hops, or the rounds began after it, and no hop was
// the destination's. Not said after an error: sends that fail draw no
// answer from anything, and the error says why.
bool destination_silent(const rounds_result& r) {
    if (r.stop == round_stop::no_answer || r.stop == round_stop::error || (r.silent_from == 0 && r.rounds == 0))
        return false;
    return std::none_of(r.hops.begin(), r.hops.end(), [](const round_hop& h) { return h.reached; });
}

// A hop as the rounds saw it, its name left to the reports.
hop_record record_of(const round_hop& h) {
    hop_record r = hop_record_of(h.ttl, h.addr, h.samples.size(), h.alt_routes, h.nrtchange, h.probes_sent);
    r.reached = h.reached;
    r.paths = h.paths;
    return r;
}

// The star records of the hops with indices [begin, end) that the report
// shows (from report_ttl on).
void add_stars(adaptive_records& out, const rounds_result& r, std::size_t begin, std::size_t end, int report_ttl) {
    for (std::size_t i = begin; i < end && i < r.hops.size(); i++)
        if (r.hops[i].ttl >= report_ttl)
            out.hops.push_back(record_of(r.hops[i]));
}

// A link as the look that closed it saw it: the samples of its two ends up
// to that look, its intervals at the look's confidence, and its far hop's
// estimate against the near hop's (analysed against this host), with the
// near hop's totals.
struct link_look {
    std::vector<round_sample> prev, hop;
    link_bounds bounds;
    size_reference ref;
    hop_totals from_totals;
    hop_estimate est;
    bool analysed = false;
};

// A link closed at a look is reported as that look saw it: from the rounds
// up to it, at its confidence (later rounds of its hops were probed for
// another link, and an interval on them would be no look's). An open one
// from every round, at the confidence of the look that would have come
// next.
link_look look_at(const rounds_result& r, const round_link& l, const fit_options& fit, double confidence) {
    const round_hop& to = r.hops[static_cast<std::size_t>(l.to)];
    const round_hop* from = l.from >= 0 ? &r.hops[static_cast<std::size_t>(l.from)] : nullptr;
    bool open = l.course == link_course::open;
    int look = open ? looks_by(r.rounds) + 1 : std::max(1, l.look);
    int upto = open ? r.rounds + 1 : l.done_round;
    link_look k;
    if (from != nullptr)
        k.prev = samples_upto(from->samples, upto);
    k.hop = samples_upto(to.samples, upto);
    std::vector<probe> mine = probes_of(k.hop);
    k.bounds = link_intervals(k.prev, k.hop, fit, look_confidence(confidence, look), {}, confidence);
    if (from != nullptr) {
        hop_estimate p;
        if (analyse_hop(probes_of(k.prev), size_reference{}, fit, &p)) {
            k.ref = p.next;
            k.from_totals = totals_of(p, from->lost, from->probes_sent);
        }
    }
    k.analysed = !mine.empty() && analyse_hop(mine, k.ref, fit, &k.est);
    return k;
}

// Why the rounds' stop left an open link unsettled.
state_reason unsettled_by(round_stop s) {
    switch (s) {
    case round_stop::budget: return state_reason::budget;
    case round_stop::probe_cap: return state_reason::probe_cap;
    case round_stop::interrupted: return state_reason::interrupted;
    case round_stop::error: return state_reason::error;
    default: return state_reason::none;
    }
}

// The decision on a shown link as its line gives it: the one judge_link
// made, an open link's reason the rounds' stop, and for a link given up on
// the cap the count of -q that would allow the probes it needs.
link_decision decision_of(const rounds_result& r, const round_link& l, const size_plan& plan) {
    link_decision d = l.decision;
    d.ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
    if (l.course == link_course::open) {
        d = link_decision{};
        d.ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
        d.reason = unsettled_by(r.stop);
    }
    if (d.reason == state_reason::narrows_slowly && plan.nsizes > 0 && std::isfinite(d.probes_needed))
        d.count_needed = static_cast<long long>(std::ceil(d.probes_needed / plan.nsizes));
    if (d.basis == bound_basis::default_cap)
        d.default_count = run_settings{}.nprobes;
    return d;
}

// The record of a link's far hop, analysed: its link's figures, intervals
// and state, and the figures behind the state.
hop_record measured_hop(const rounds_result& r, const round_link& l, const link_look& k, const size_plan& plan,
                        const judge_terms& terms) {
    const round_hop& to = r.hops[static_cast<std::size_t>(l.to)];
    const round_hop* from = l.from >= 0 ? &r.hops[static_cast<std::size_t>(l.from)] : nullptr;
    int links = to.ttl - (from != nullptr ? from->ttl : 0);
    hop_record h = record_of(to);
    h.measured = true;
    // Probes lost to the hop's rate limit are neither the link's loss nor
    // among the probes its share counts.
    h.link = link_record_of(k.est, to.lost, to.counted(), plan.maxsize, links, k.from_totals);
    drop_unmeasured(*h.link, k.est);
    add_intervals(*h.link, k.bounds, terms.confidence);
    h.link->state = decision_of(r, l, plan);
    if (to.gap_ms > 0)
        h.link->paced_ms = to.gap_ms;
    h.link->rate_limited = to.limited;
    return h;
}

// The records as they are made, link after link, and the path summed up so
// far.
struct records_so_far {
    adaptive_records out;
    path_state path;
    double thisslope = 0, thisoffset = 0;
    bool path_line = true;   // that line was measured
    int last = 0;   // the last hop with a link line
    course_tally tally;   // the links with a link line, by state
};

// The samples of the hops with indices [begin, end) that answered some
// probes but lie inside a link (too few answers to end one), for the trace:
// their raw records alone, as the hop-by-hop mode writes a hop it gave up.
void add_inner_traces(records_so_far& so, const rounds_result& r, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < r.hops.size(); i++)
        if (!r.hops[i].samples.empty())
            so.out.trace.push_back(hop_trace{r.hops[i].ttl, probes_of(r.hops[i].samples), std::nullopt, {}});
}

// Link l: the star records of the silent hops inside it, its far hop's
// samples for the trace, and, when the report shows it, its far hop's
// record (a star when its samples give no estimate).
void add_link(records_so_far& so, const rounds_result& r, const round_link& l, const size_plan& plan,
              const fit_options& fit, const round_options& opt, const judge_terms& terms) {
    const round_hop& to = r.hops[static_cast<std::size_t>(l.to)];
    add_stars(so.out, r, static_cast<std::size_t>(l.from + 1), static_cast<std::size_t>(l.to), opt.report_ttl);
    // Every sample goes to the trace, hop after hop, as in the hop-by-hop
    // mode: the raw records, then those of the link's analysis.
    add_inner_traces(so, r, static_cast<std::size_t>(l.from + 1), static_cast<std::size_t>(l.to));
    so.out.trace.push_back(hop_trace{to.ttl, probes_of(to.samples), std::nullopt, {}});
    if (to.ttl < opt.report_ttl)
        return;
    link_look k = look_at(r, l, fit, terms.confidence);
    if (!k.analysed) {
        so.out.hops.push_back(record_of(to));
        return;
    }
    hop_record h = measured_hop(r, l, k, plan, terms);
    // A slope that no line measured has no part in the bottleneck.
    if (k.est.own_line)
        record_hop(so.path, to.ttl, k.est.slope, h.link->links);
    so.thisslope = k.est.thisslope;
    so.thisoffset = k.est.thisoffset;
    so.path_line = k.est.path_line;
    so.last = to.ttl;
    so.out.reached = so.out.reached || to.reached;
    so.out.trace.back().ref = k.ref;
    so.out.trace.back().estimate = std::move(k.est);
    so.out.hops.push_back(std::move(h));
    if (shown(l))
        count(so.tally, l.course);
}

}  // namespace

adaptive_records adaptive_records_of(const rounds_result& r, const size_plan& plan, const fit_options& fit,
                                     const round_options& opt, const judge_terms& terms) {
    records_so_far so;
    so.out.rounds = rounds_record_of(r, opt);
    // The hop before the first reported one, named by the first address
    // that answered it, or a star.
    if (so.out.rounds.reference_ttl && !r.hops.empty()) {
        hop_record ref = record_of(r.hops.front());
        ref.reference = true;
        ref.measured = !r.hops.front().silent();
        so.out.hops.push_back(std::move(ref));
    }
    for (const round_link& l : r.links)
        add_link(so, r, l, plan, fit, opt, terms);
    // Silent hops after the last link.
    std::size_t after = r.links.empty() ? 0 : static_cast<std::size_t>(r.links.back().to + 1);
    add_stars(so.out, r, after, r.hops.size(), opt.report_ttl);
    if (destination_silent(r))
        so.out.rounds.unmeasured_beyond = std::max(so.last, so.out.rounds.reference_ttl.value_or(0));
    so.out.rounds.stop_text = stop_text(r.stop, so.tally, so.out.rounds.unmeasured_beyond);

    bool partial = r.stop == round_stop::interrupted || r.stop == round_stop::error;
    if (so.out.reached || (partial && so.last > 0)) {
        so.out.summary = summary_record_of(so.last, plan.maxsize, so.thisslope, so.thisoffset, so.path);
        drop_unmeasured(*so.out.summary, so.path_line);
        so.out.partial = partial;
    }
    return std::move(so.out);
}

}  // namespace tervalin
