// The state of an adaptive link, from the scripted path it was measured on
// to the words of its line: for each wording, a run whose link ends in it,
// with the decision's state and reason, the figures it was made on, and
// the words, which must say those figures and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adaptive/engine.h"
#include "adaptive/judge.h"
#include "adaptive/records.h"
#include "adaptive/stopping.h"
#include "core/run_record.h"
#include "core/settings.h"
#include "estimate/intervals.h"
#include "hop_setup.h"
#include "report/hop_report.h"
#include "report/state_words.h"
#include "run/session.h"
#include "support/packets.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// A run's setting and its path: links with their rates (kbit/s) and delays,
// the extra delay of each answer by its hop, the probes lost.
struct scene {
    std::vector<scripted_link> links;
    std::function<double(int ttl)> extra;     // none: an exact path
    std::function<bool(const sent_datagram&)> lost;
    int nprobes = 32;                          // -q, of 45 sizes from 64 to 1472
    double budget_s = 600;
    int interrupt_after = 0;                   // sends; 0: none
};

struct measured {
    rounds_result rounds;
    adaptive_records records;
    size_plan plan;
    round_options opt;
};

measured measure(const scene& s) {
    scripted_net net;
    scripted_path p;
    p.local = local;
    p.links = s.links;
    p.lost = s.lost;
    measured m;
    m.plan = setup_run(net, p, s.nprobes, 45, 32);
    if (s.extra)
        delay_answers(net, s.extra);
    net.interrupt_after_sends = s.interrupt_after;
    settings.budget = s.budget_s;
    m.opt = adaptive_options(m.plan, settings, false);
    fit_options fit = fit_from(settings);
    judge_terms terms = judge_terms_of(settings);
    scripted_scope scope(net);
    probe_target target = target_of(p);
    m.rounds = run_rounds(target, m.plan, m.opt, adaptive_judge(fit, terms));
    m.records = adaptive_records_of(m.rounds, m.plan, fit, m.opt, terms);
    return m;
}

// The record of the link that ends at hop ttl.
const hop_record* hop_at(const adaptive_records& a, int ttl) {
    for (const hop_record& h : a.hops)
        if (h.ttl == ttl && h.link)
            return &h;
    return nullptr;
}

// The samples of a hop up to a round.
std::vector<round_sample> upto(const std::vector<round_sample>& s, int round) {
    std::vector<round_sample> out;
    for (const round_sample& r : s)
        if (r.round <= round)
            out.push_back(r);
    return out;
}

// The reach of link l as its closing look saw it: from the samples of
// its hops up to that look, at the run's confidence, judged at its estimate.
reach reach_at_close(const measured& m, const round_link& l) {
    const rounds_result& r = m.rounds;
    std::vector<round_sample> prev;
    if (l.from >= 0)
        prev = upto(r.hops[static_cast<std::size_t>(l.from)].samples, l.done_round);
    std::vector<round_sample> hop = upto(r.hops[static_cast<std::size_t>(l.to)].samples, l.done_round);
    link_bounds b = link_intervals(prev, hop, fit_from(settings), settings.confidence);
    return link_reach(b, settings.precision, delay_bound(b, settings.precision), reach_at::estimate);
}

const round_link& link_to(const rounds_result& r, int ttl) {
    for (const round_link& l : r.links)
        if (r.hops[static_cast<std::size_t>(l.to)].ttl == ttl && l.course != link_course::replaced)
            return l;
    ADD_FAILURE() << "no link to hop " << ttl;
    return r.links.front();
}

// Noise on the answers of the hops from `from` on: amp x u^(1/k), u drawn
// evenly from a sequence of its own; the larger k, the more seldom an
// answer comes near its floor, and the more slowly minima close in.
std::function<double(int)> noise(int from, double amp, int k, unsigned seed) {
    std::function<double()> draw = fixed_draws(seed);
    return [=](int ttl) { return ttl >= from ? amp * std::pow(draw(), 1.0 / k) : 0.0; };
}

// Checks that the decision's figures say its state, and that its words say
// those figures: each reason's figures are read back from its words, at the
// precision they are printed with.
void check_words(const measured& m, const link_decision& d, const std::string& words) {
    double a = 0, b = 0;
    long long n = 0, cap = 0, q = 0;
    int hop = 0, times = 0, answered = 0, counted = 0;
    switch (d.reason) {
    case state_reason::adds_too_little:
        EXPECT_LT(d.path_share, d.share_needed);
        ASSERT_EQ(std::sscanf(words.c_str(), ",  beyond reach: adds about %lf%% of the path's time per byte to hop %d, "
                                             "%lf%% needed", &a, &hop, &b), 3) << words;
        EXPECT_EQ(hop, d.ttl);
        EXPECT_NEAR(a, 100 * d.path_share, 0.05);
        EXPECT_NEAR(b, 100 * d.share_needed, 0.05);
        EXPECT_LT(a, b) << words;
        break;
    case state_reason::delay_floor:
        EXPECT_GT(d.delay_floor_ms, d.delay_needed_ms);
        ASSERT_EQ(std::sscanf(words.c_str(), ",  beyond reach: its delay cannot narrow below +/-%lf us, %lf us needed",
                              &a, &b), 2) << words;
        EXPECT_NEAR(a, 1000 * d.delay_floor_ms, 0.5);
        EXPECT_NEAR(b, 1000 * d.delay_needed_ms, 0.5);
        EXPECT_GT(a, b) << words;
        break;
    case state_reason::never_narrows:
        EXPECT_GT(d.probes_needed, d.projection_bound());
        if (d.basis == bound_basis::cap) {
            ASSERT_EQ(std::sscanf(words.c_str(), ",  beyond reach: narrows too slowly: about %lld probes a hop would settle it, over %d "
                                                 "times the %lld allowed", &n, &times, &cap), 3) << words;
            EXPECT_EQ(cap, m.opt.probe_cap);
        } else {
            ASSERT_EQ(std::sscanf(words.c_str(), ",  beyond reach: narrows too slowly: about %lld probes a hop would settle it, over %d "
                                                 "times the %lld of -q %lld", &n, &times, &cap, &q), 4) << words;
            EXPECT_EQ(q, run_settings{}.nprobes);
            EXPECT_EQ(cap, q * m.plan.nsizes);
            EXPECT_GT(cap, m.opt.probe_cap);
        }
        EXPECT_EQ(n, static_cast<long long>(std::ceil(d.probes_needed)));
        EXPECT_GT(n, times * cap) << words;
        break;
    case state_reason::narrows_slowly:
        EXPECT_GT(d.probes_needed, d.probe_cap);
        EXPECT_LE(d.probes_needed, d.projection_bound());
        ASSERT_EQ(std::sscanf(words.c_str(), ",  unsettled: narrows too slowly: about %lld probes a hop would settle "
                                             "it, %lld allowed; -q %lld would allow them", &n, &cap, &q), 3) << words;
        EXPECT_EQ(n, static_cast<long long>(std::ceil(d.probes_needed)));
        EXPECT_EQ(cap, m.opt.probe_cap);
        EXPECT_GT(n, cap);
        // The -q named gives the probes needed, and one less would not.
        EXPECT_GE(q * m.plan.nsizes, n);
        EXPECT_LT((q - 1) * m.plan.nsizes, n);
        break;
    case state_reason::scarce_answers:
        ASSERT_EQ(std::sscanf(words.c_str(), ",  too few answers: hop %d answered %d of %d probes", &hop, &answered,
                              &counted), 3) << words;
        EXPECT_EQ(hop, d.answers.ttl);
        EXPECT_EQ(answered, d.answers.answered);
        EXPECT_EQ(counted, d.answers.counted);
        EXPECT_LT(answered, min_answer_share * counted);
        break;
    case state_reason::budget: EXPECT_EQ(words, ",  unsettled: budget spent"); break;
    case state_reason::probe_cap: EXPECT_EQ(words, ",  unsettled: probe cap reached"); break;
    case state_reason::interrupted: EXPECT_EQ(words, ",  unsettled: interrupted"); break;
    default: EXPECT_EQ(words, d.settled() ? "" : ",  unsettled"); break;
    }
}

// One run for each wording a link's line can end in (an error's aside,
// which no scripted path brings about once links are measured): the link's
// state and reason are those of its run, the figures the decision holds
// are the ones that decided it, and its words say them. Where the link was
// given up on its own figures, they are those its closing look's samples
// give, as its intervals are.
TEST(LinkState, EveryWordingSaysTheFiguresOfItsDecision) {
    using S = link_state;
    using R = state_reason;
    const net_addr r3 = addr("198.18.2.9");
    // Two fast links behind two slower ones: each fast one adds too small a
    // share of the path's time per byte for its allowance to leave a spread
    // room, counting the stamping term (a share of 16 % against 34 %
    // needed on the second link; without that term it would have read as
    // 11.6 % needed, less than it adds).
    const std::vector<scripted_link> fast_behind_slow = {
        {r1, 100000, 1}, {r2, 500000, 1}, {r3, 100000, 1}, {dst, 500000, 1}};
    const std::vector<scripted_link> three = {{r1, 10000, 1}, {r2, 5000, 2}, {dst, 20000, 0.5}};
    struct row {
        const char* name;
        scene s;
        int ttl;
        S state;
        R reason;
    };
    const row rows[] = {
        {"settled", {fast_behind_slow, {}, {}}, 1, S::settled, R::none},
        {"beyond reach: adds too little, 100/500/100/500 Mbit/s", {fast_behind_slow, {}, {}}, 2, S::beyond_reach,
         R::adds_too_little},
        {"beyond reach: adds too little, the last link", {fast_behind_slow, {}, {}}, 4, S::beyond_reach,
         R::adds_too_little},
        // A link of 0.3 ms (a bound of 25 us) behind a 1 Mbit/s one: the
        // allowance on its delay alone, beside a spread as wide, is wider.
        {"beyond reach: its delay", {{{r1, 1000, 1}, {r2, 1000, 0.3}}, noise(2, 0.2, 1, 777), {}}, 2, S::beyond_reach,
         R::delay_floor},
        // Answers that seldom come near their floor: some 700000 probes a
        // hop by the projection.
        {"beyond reach: far beyond ten times the cap", {three, noise(3, 1.0, 8, 777), {}}, 3, S::beyond_reach,
         R::never_narrows},
        {"beyond reach: far beyond ten times the default cap, above a lower cap",
         {three, noise(3, 1.0, 8, 777), {}, 2}, 3, S::beyond_reach, R::never_narrows},
        // About 1600 probes: a larger cap would do, and is named.
        {"unsettled: narrows too slowly for the cap", {three, noise(3, 1.0, 2, 777), {}}, 3, S::unsettled,
         R::narrows_slowly},
        {"unsettled: narrows too slowly for a low cap", {three, noise(3, 2.0, 1, 777), {}, 2}, 3, S::unsettled,
         R::narrows_slowly},
        {"too few answers", {three, {}, [n = std::make_shared<int>(0)](const sent_datagram& d) {
                                 return d.ttl == 3 && (*n)++ % 7 != 0;
                             }},
         3, S::few_answers, R::scarce_answers},
        {"unsettled: budget spent", {three, noise(2, 1.0, 1, 5), {}, 32, 2.0}, 3, S::unsettled, R::budget},
        {"unsettled: probe cap reached", {three, noise(2, 1.0, 1, 5), {}, 1}, 3, S::unsettled, R::probe_cap},
        {"unsettled: interrupted", {three, noise(2, 1.0, 1, 5), {}, 32, 600, 40}, 3, S::unsettled,
         R::interrupted},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        measured m = measure(w.s);
        const hop_record* h = hop_at(m.records, w.ttl);
        ASSERT_NE(h, nullptr);
        const link_decision& d = h->link->state;
        EXPECT_EQ(d.state, w.state);
        EXPECT_EQ(d.reason, w.reason);
        EXPECT_EQ(d.ttl, w.ttl);
        std::string words = state_words(d);
        check_words(m, d, words);
        // The line ends with those words (before the pacing of its hop).
        std::string line = adaptive_link_line(*h->link);
        EXPECT_NE(line.find(words + (h->link->paced_ms ? ",  rate-limited: " : "\n")), std::string::npos) << line;
        const round_link& l = link_to(m.rounds, w.ttl);
        if (w.reason == R::adds_too_little || w.reason == R::delay_floor) {
            reach r = reach_at_close(m, l);
            EXPECT_DOUBLE_EQ(d.path_share, r.share);
            EXPECT_DOUBLE_EQ(d.share_needed, r.share_needed);
            EXPECT_DOUBLE_EQ(d.delay_floor_ms, r.delay_floor_ms);
            EXPECT_DOUBLE_EQ(d.delay_needed_ms, r.delay_needed_ms);
        }
        if (w.reason == R::scarce_answers) {
            const round_hop& scarce = m.rounds.hops[static_cast<std::size_t>(l.to)];
            EXPECT_EQ(d.answers.counted, scarce.counted());
            EXPECT_EQ(d.answers.answered, scarce.counted() - scarce.lost);
        }
        if (w.reason == R::never_narrows || w.reason == R::narrows_slowly) {
            EXPECT_EQ(d.basis, w.s.nprobes < run_settings{}.nprobes ? bound_basis::default_cap : bound_basis::cap);
        }
    }
}

}  // namespace
}  // namespace tervalin::testing
