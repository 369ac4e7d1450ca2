// The adaptive rounds against a scripted path: discovery folded into the
// first round, interleaving, which hops draw probes, the looks at the
// checkpoints, the courses a link ends in, the stop conditions and the
// samples kept. Whether a link is done is scripted, so that the schedule
// alone is tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "adaptive/engine.h"
#include "adaptive/judge.h"
#include "adaptive/rounds.h"
#include "hop_setup.h"
#include "support/packets.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

const net_addr r3 = addr("198.18.2.9");

// Four links, rates and delays that keep every round trip a whole number of
// microseconds: samples then equal path_rtt_ms exactly.
scripted_path four_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 8000, 1.0, 1500, false},
               {r2, 2000, 0.5, 1500, false},
               {r3, 4000, 0.25, 1500, false},
               {dst, 16000, 2.0, 1500, false}};
    return p;
}

scripted_path three_links() {
    scripted_path p = four_links();
    p.links.erase(p.links.begin() + 2);
    return p;
}

// Five sizes from 64 to 576; rounds probe three of them: 64, 320 and 576.
size_plan setup(scripted_net& net, const scripted_path& p) { return setup_run(net, p, 1, 5, 128); }

round_options three_sizes() {
    round_options o;
    o.sizes_per_round = 3;
    o.probe_cap = 200;  // far beyond what the tests need: a run that goes astray still ends
    return o;
}

// A judge that follows a script: the link ending at hop t is done from round
// done_after[t] on (never when absent), out of reach in the rounds
// [from, until) of unreachable[t], and as wide as widths[{t, round}]
// (unknown when absent), with the spread's keep and rate of keeps[t][r]
// from round r on (none before the first). Every call is recorded.
struct scripted_judge {
    std::map<int, int> done_after;
    std::map<int, std::pair<int, int>> unreachable;
    std::map<std::pair<int, int>, double> widths;
    std::map<int, std::map<int, std::pair<double, double>>> keeps;   // keep and rate, from a round on
    std::map<int, std::map<int, double>> look_keeps;                  // keep_look from a round on; else keep
    struct call {
        int from_ttl, to_ttl, round, look;
        std::size_t prev_n, hop_n;
    };
    std::vector<call> calls;

    link_judge fn() {
        return [this](const link_view& v) {
            calls.push_back({v.from_ttl, v.to_ttl, v.round, v.look, v.prev.size(), v.hop.size()});
            link_verdict out;
            auto d = done_after.find(v.to_ttl);
            out.done = d != done_after.end() && v.round >= d->second;
            auto u = unreachable.find(v.to_ttl);
            out.reachable = u == unreachable.end() || v.round < u->second.first || v.round >= u->second.second;
            auto w = widths.find({v.to_ttl, v.round});
            out.width = w == widths.end() ? inf : w->second;
            auto k = keeps.find(v.to_ttl);
            if (k != keeps.end()) {
                auto at = k->second.upper_bound(v.round);
                if (at != k->second.begin()) {
                    --at;
                    out.keep = at->second.first;
                    out.rate = at->second.second;
                    out.rounds = v.round;
                    out.keep_look = out.keep;
                }
            }
            auto kl = look_keeps.find(v.to_ttl);
            if (kl != look_keeps.end()) {
                auto at = kl->second.upper_bound(v.round);
                if (at != kl->second.begin())
                    out.keep_look = (--at)->second;
            }
            return out;
        };
    }

    // The rounds at which the link ending at ttl was looked at.
    std::vector<int> rounds_of(int ttl) const {
        std::vector<int> out;
        for (const call& c : calls)
            if (c.to_ttl == ttl)
                out.push_back(c.round);
        return out;
    }

    static scripted_judge all_done_after(int round, std::initializer_list<int> ttls) {
        scripted_judge j;
        for (int t : ttls)
            j.done_after[t] = round;
        return j;
    }
};

// The rounds on the four-link path, as judge scripts them, with options o.
rounds_result run_four_links(scripted_judge& judge, const round_options& o = three_sizes(),
                             const round_progress_fn& progress = {}) {
    scripted_net net;
    size_plan plan = setup(net, four_links());
    probe_target target = target_of(four_links());
    scripted_scope scope(net);
    return run_rounds(target, plan, o, judge.fn(), progress);
}

// The TTLs of the datagrams sent, as digits.
std::string ttls_of(const scripted_net& net, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::string s;
    for (std::size_t k = from; k < net.sent.size() && k < to; k++)
        s += static_cast<char>('0' + net.sent[k].ttl);
    return s;
}

// Per round, the hops (as digits) that kept samples in it.
std::map<int, std::string> hops_per_round(const rounds_result& r) {
    std::map<int, std::set<int>> seen;
    for (const round_hop& h : r.hops)
        for (const round_sample& s : h.samples)
            seen[s.round].insert(h.ttl);
    std::map<int, std::string> out;
    for (const auto& [round, ttls] : seen)
        for (int t : ttls)
            out[round] += static_cast<char>('0' + t);
    return out;
}

// The course of the link ending at each hop, by its ttl.
std::map<int, link_course> courses(const rounds_result& r) {
    std::map<int, link_course> out;
    for (const round_link& l : r.links)
        out[r.hops[static_cast<std::size_t>(l.to)].ttl] = l.course;
    return out;
}

// The hops of every round from round 1, written as runs: each entry gives
// the hops of every round after the last entry's up to its own round.
std::vector<std::string> through(std::initializer_list<std::pair<int, std::string>> runs) {
    std::vector<std::string> out;
    for (const auto& [last, hops] : runs)
        while (static_cast<int>(out.size()) < last)
            out.push_back(hops);
    return out;
}

// Both ends of the plan and the sizes between them spread evenly; with a
// knee strictly inside the plan, the interior size nearest to it moves to the
// plan size nearest to it (and no further out than the sizes next to the
// ends).
TEST(RoundSizes, BothEndsAnEvenSpreadAndTheKnee) {
    struct row {
        const char* name;
        int nsizes, incr, count, knee;
        std::vector<int> want;
    };
    for (const row& r : std::vector<row>{
             {"nine of 45", 45, 8, 9, 0, {0, 6, 11, 17, 22, 28, 33, 39, 44}},
             {"three of five", 5, 8, 3, 0, {0, 2, 4}},
             {"four of ten", 10, 8, 4, 0, {0, 3, 6, 9}},
             {"no index twice, however the spread rounds", 6, 8, 5, 0, {0, 1, 3, 4, 5}},
             {"fewer sizes than asked: all of them", 4, 8, 9, 0, {0, 1, 2, 3}},
             {"never fewer than the two ends", 7, 8, 1, 0, {0, 6}},
             // 64 to 1472 in steps of 32: the IPv4 knee, 548, is nearest to 544.
             {"the IPv4 knee", 45, 32, 3, 548, {0, 15, 44}},
             {"the IPv6 knee", 45, 32, 3, 1232, {0, 37, 44}},
             {"the nearest interior size moves", 45, 32, 5, 548, {0, 15, 22, 33, 44}},
             {"the nearest, near the top", 45, 32, 5, 64 + 40 * 32, {0, 11, 22, 40, 44}},
             {"a knee already on a size", 45, 32, 5, 64 + 11 * 32, {0, 11, 22, 33, 44}},
             {"a knee half a step off rounds up", 45, 32, 3, 64 + 15 * 32 + 16, {0, 16, 44}},
             {"a knee beyond the plan", 45, 32, 3, 1500, {0, 22, 44}},
             {"a knee at the smallest size", 45, 32, 3, 64, {0, 22, 44}},
             {"a knee at the largest size", 45, 32, 3, 1472, {0, 22, 44}},
             {"no interior size to move", 45, 32, 2, 548, {0, 44}},
             {"every size probed anyway", 3, 32, 3, 100, {0, 1, 2}},
             // 64 to 576 in steps of 128: 548 is nearest to the end, so the
             // interior size goes next to it.
             {"a knee nearest an end", 5, 128, 3, 548, {0, 3, 4}},
         }) {
        SCOPED_TRACE(r.name);
        size_plan plan;
        plan.nsizes = r.nsizes;
        plan.minsize = 64;
        plan.incr = r.incr;
        plan.maxsize = plan.size(r.nsizes - 1);
        EXPECT_EQ(round_size_indices(plan, r.count, r.knee), r.want);
    }
}

// A hop's probes before the first look: the first checkpoint's nine rounds
// of the round's sizes (never fewer than the plan's two ends).
TEST(RoundSizes, ProbesBeforeTheFirstVerdict) {
    struct row {
        int nsizes, count, want;
    };
    for (const row& r : std::vector<row>{{45, 3, 27}, {45, 5, 45}, {2, 3, 18}, {45, 1, 18}}) {
        size_plan plan;
        plan.nsizes = r.nsizes;
        plan.minsize = 64;
        plan.incr = 32;
        round_options o;
        o.sizes_per_round = r.count;
        o.knee = 548;
        EXPECT_EQ(first_verdict_probes(plan, o), r.want) << r.nsizes << " sizes, " << r.count << " a round";
    }
}

TEST(RoundSizes, RelativeWidthOfTheBandwidthInterval) {
    struct row {
        bounds bw;
        double want;
    };
    for (const row& r : std::vector<row>{
             {{1000, 900, 1100, true}, 0.1},
             {{1000, 800, 1300, true}, 0.25},  // lopsided: half the whole width
             {{1000, 900, 1100, false}, inf},  // no interval
             {{1000, 900, inf, true}, inf},    // slope interval reaching 0
             {{0, 0, 0, true}, inf},
         }) {
        link_bounds b;
        b.bandwidth = r.bw;
        EXPECT_DOUBLE_EQ(relative_width(b), r.want) << r.bw.lo << ".." << r.bw.hi;
    }
}

// Hop 2 never answers: the discovery pass tries it three times and gives it
// no more probes; every other hop gets one probe of the smallest size, its
// answer kept as its sample of that size in round 1, which then skips that
// size there. The link across the silent hop runs from hop 1 to hop 3.
// Nothing beyond the destination is probed, and the first look comes after
// round 9.
TEST(Rounds, DiscoveryFindsTheHopsASilentOneAndStopsAtTheDestination) {
    scripted_net net;
    scripted_path p = four_links();
    p.links[1].silent = true;
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(1, {1, 3, 4});
    rounds_result r = run_rounds(target, plan, three_sizes(), judge.fn());

    EXPECT_EQ(r.stop, round_stop::done);
    EXPECT_EQ(r.rounds, 9);
    ASSERT_EQ(r.hops.size(), 4u);
    const net_addr want_addr[] = {r1, net_addr{}, r3, dst};
    for (int i = 0; i < 4; i++) {
        const round_hop& h = r.hops[static_cast<std::size_t>(i)];
        SCOPED_TRACE(h.ttl);
        EXPECT_EQ(h.ttl, i + 1);
        EXPECT_EQ(h.addr, want_addr[i]);
        EXPECT_EQ(h.reached, i == 3);
        EXPECT_EQ(h.lost, i == 1 ? 3 : 0);
        if (i == 1) {
            EXPECT_TRUE(h.samples.empty());
            EXPECT_EQ(h.probes_sent, 3);
            continue;
        }
        // The discovery answer opens round 1, and every round holds each
        // size once.
        ASSERT_FALSE(h.samples.empty());
        EXPECT_EQ(h.samples[0].round, 1);
        EXPECT_EQ(h.samples[0].p.sent, 64);
        EXPECT_NEAR(h.samples[0].p.time, path_rtt_ms(p, i + 1, 64, reply_len(64)), 1e-9);
        std::map<int, std::multiset<int>> sizes;
        for (const round_sample& s : h.samples)
            sizes[s.round].insert(s.p.sent);
        ASSERT_EQ(sizes.size(), 9u);
        for (const auto& [round, lens] : sizes)
            EXPECT_EQ(lens, (std::multiset<int>{64, 320, 576})) << "round " << round;
        EXPECT_EQ(h.probes_sent, 27);
    }

    std::string sent = ttls_of(net);
    EXPECT_EQ(sent.substr(0, 6), "122234");
    for (std::size_t k = 0; k < 6; k++)
        EXPECT_EQ(net.sent[k].len, 64);
    // Round 1 sends the two sizes discovery left.
    for (std::size_t k = 6; k < 12; k++)
        EXPECT_NE(net.sent[k].len, 64) << k;
    EXPECT_EQ(sent.find_first_of("256789", 6), std::string::npos) << sent;
    EXPECT_EQ(net.sent.size(), 6u + 6 + 8 * 9);

    ASSERT_EQ(r.links.size(), 3u);
    EXPECT_EQ(r.links[0].from, -1);
    EXPECT_EQ(r.links[0].to, 0);
    EXPECT_EQ(r.links[1].from, 0);
    EXPECT_EQ(r.links[1].to, 2);
    EXPECT_EQ(r.links[2].from, 2);
    EXPECT_EQ(r.links[2].to, 3);
    // One look, after round 9, at each link with the samples of both its
    // ends; this host has none.
    ASSERT_EQ(judge.calls.size(), 3u);
    for (const scripted_judge::call& c : judge.calls) {
        EXPECT_EQ(c.round, 9);
        EXPECT_EQ(c.look, 1);
    }
    EXPECT_EQ(judge.calls[0].from_ttl, 0);
    EXPECT_EQ(judge.calls[0].prev_n, 0u);
    EXPECT_EQ(judge.calls[0].hop_n, 27u);
    EXPECT_EQ(judge.calls[1].from_ttl, 1);
    EXPECT_EQ(judge.calls[1].to_ttl, 3);
    EXPECT_EQ(judge.calls[1].prev_n, 27u);
    EXPECT_EQ(judge.calls[1].hop_n, 27u);
    EXPECT_EQ(judge.calls[2].prev_n, 27u);
    for (const round_link& l : r.links) {
        EXPECT_EQ(l.course, link_course::settled);
        EXPECT_EQ(l.done_round, 9);
        EXPECT_EQ(l.look, 1);
    }

    // A pause after every answer, none after a probe the silent hop swallowed:
    // its wait was pause enough.
    EXPECT_EQ(net.pauses_ms.size(), net.sent.size() - 3);
}

// A hop whose first discovery probes go unanswered is tried again, up to
// three times: the first answer ends its tries and is its round-1 sample of
// the smallest size.
TEST(Rounds, DiscoveryTriesAHopUntilItAnswers) {
    struct row {
        std::set<std::size_t> lost;   // sends lost, in order
        const char* discovery;        // the discovery pass's ttls
        int hop2_probes;
    };
    for (const row& c : std::vector<row>{
             {{1}, "1223", 28},
             {{1, 2}, "12223", 29},
             {{1, 2, 3}, "12223", 3},   // silent: three tries, then none
         }) {
        SCOPED_TRACE(c.discovery);
        scripted_net net;
        scripted_path p = three_links();
        p.lost = [&net, &c](const sent_datagram&) { return c.lost.count(net.sent.size() - 1) > 0; };
        size_plan plan = setup(net, p);
        probe_target target = target_of(p);
        scripted_scope scope(net);
        scripted_judge judge = scripted_judge::all_done_after(1, {1, 2, 3});
        round_options o = three_sizes();
        rounds_result r = run_rounds(target, plan, o, judge.fn());
        ASSERT_EQ(r.stop, round_stop::done);
        std::size_t n = std::string(c.discovery).size();
        EXPECT_EQ(ttls_of(net, 0, n), c.discovery);
        ASSERT_EQ(r.hops.size(), 3u);
        const round_hop& h2 = r.hops[1];
        EXPECT_EQ(h2.probes_sent, c.hop2_probes);
        EXPECT_EQ(h2.lost, static_cast<int>(c.lost.size()));
        if (c.hop2_probes > 3) {
            // The answer is round 1's 64 bytes: no other probe of that size
            // in round 1.
            ASSERT_FALSE(h2.samples.empty());
            EXPECT_EQ(h2.samples[0].round, 1);
            EXPECT_EQ(h2.samples[0].p.sent, 64);
            int round1_64 = 0;
            for (std::size_t k = n; k < net.sent.size(); k++)
                round1_64 += net.sent[k].ttl == 2 && net.sent[k].len == 64 ? 1 : 0;
            EXPECT_EQ(round1_64, 8);   // rounds 2 to 9
        }
    }
}

// With no destination within max_ttl every hop up to it is tried; with no
// answer at all there is no link and nothing more is sent.
TEST(Rounds, DiscoveryWithoutTheDestination) {
    {
        scripted_net net;
        scripted_path p = four_links();
        size_plan plan = setup(net, p);
        probe_target target = target_of(p);
        scripted_scope scope(net);
        round_options o = three_sizes();
        o.max_ttl = 2;
        scripted_judge judge = scripted_judge::all_done_after(1, {1, 2});
        rounds_result r = run_rounds(target, plan, o, judge.fn());
        EXPECT_EQ(r.stop, round_stop::done);
        ASSERT_EQ(r.hops.size(), 2u);
        EXPECT_FALSE(r.hops[0].reached);
        EXPECT_FALSE(r.hops[1].reached);
        EXPECT_EQ(r.links.size(), 2u);
        EXPECT_EQ(ttls_of(net).find_first_of("3456789"), std::string::npos);
    }
    {
        scripted_net net;
        scripted_path p = four_links();
        for (scripted_link& l : p.links)
            l.silent = true;
        size_plan plan = setup(net, p);
        probe_target target = target_of(p);
        scripted_scope scope(net);
        round_options o = three_sizes();
        o.first_ttl = 2;
        o.max_ttl = 5;
        scripted_judge judge;
        rounds_result r = run_rounds(target, plan, o, judge.fn());
        EXPECT_EQ(r.stop, round_stop::no_answer);
        EXPECT_EQ(ttls_of(net), "222333444555");
        EXPECT_EQ(r.hops.size(), 4u);
        EXPECT_TRUE(r.links.empty());
        EXPECT_TRUE(judge.calls.empty());
        EXPECT_EQ(r.probes_sent, 12);
        EXPECT_EQ(r.first_look_s, 0.0);
    }
}

// A discovery pass cut short keeps what it found: the hops that answered
// make their links, and the run says why it stopped, not that no hop
// answered.
TEST(Rounds, ADiscoveryCutShortKeepsItsHopsAndLinks) {
    struct row {
        const char* name;
        std::function<void(scripted_net&, round_options&)> setup;
        round_stop stop;
        std::size_t hops, links;
    };
    for (const row& c : std::vector<row>{
             // The signal comes with the third datagram: hop 3 is tried, unanswered.
             {"interrupt", [](scripted_net& net, round_options&) { net.interrupt_after_sends = 3; },
              round_stop::interrupted, 3, 2},
             // The first answer and its pause spend it.
             {"budget", [](scripted_net&, round_options& o) { o.budget_s = 0.02; }, round_stop::budget, 1, 1},
             {"interrupt before any answer", [](scripted_net& net, round_options&) { net.interrupt_after_sends = 1; },
              round_stop::interrupted, 1, 0},
         }) {
        SCOPED_TRACE(c.name);
        scripted_net net;
        scripted_path p = four_links();
        size_plan plan = setup(net, p);
        probe_target target = target_of(p);
        round_options o = three_sizes();
        c.setup(net, o);
        scripted_scope scope(net);
        scripted_judge judge;
        rounds_result r = run_rounds(target, plan, o, judge.fn());
        EXPECT_EQ(r.stop, c.stop);
        EXPECT_EQ(r.hops.size(), c.hops);
        ASSERT_EQ(r.links.size(), c.links);
        for (std::size_t k = 0; k < r.links.size(); k++) {
            EXPECT_EQ(r.links[k].to, static_cast<int>(k));
            EXPECT_EQ(r.links[k].course, link_course::open);
        }
        EXPECT_TRUE(judge.calls.empty());
        EXPECT_EQ(r.rounds, 0);
        for (const sent_datagram& d : net.sent)
            EXPECT_EQ(d.len, 64);
    }
}

// In a round each size goes to every hop in turn, once: no hop has a second
// pass, whatever the widths. One probe is out at a time: the next leaves
// only after the answer to the last came in.
TEST(Rounds, HopsAlternateWithOneProbeOutstanding) {
    scripted_net net;
    scripted_path p = three_links();
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(14, {1, 2, 3});
    judge.widths = {{{1, 9}, 0.2}, {{2, 9}, 0.6}, {{3, 9}, 0.4}};
    rounds_result r = run_rounds(target, plan, three_sizes(), judge.fn());

    ASSERT_EQ(r.stop, round_stop::done);
    // Discovery, round 1's two sizes, then rounds 2 to 14 of three.
    std::string want = "123" "123123";
    for (int round = 2; round <= 14; round++)
        want += "123123123";
    EXPECT_EQ(ttls_of(net), want);
    ASSERT_EQ(r.probes_sent, 3 + 6 + 13 * 9);
    // Each round is its sizes in turn, a turn giving its size to every hop;
    // round 1 has the two that discovery left.
    std::size_t k = 3;
    for (int round = 1; round <= 14; round++) {
        std::multiset<int> lens;
        for (std::size_t turn = 0; turn < (round == 1 ? 2u : 3u); turn++, k += 3) {
            lens.insert(net.sent[k].len);
            for (std::size_t h = 1; h < 3; h++)
                EXPECT_EQ(net.sent[k + h].len, net.sent[k].len) << k + h;
        }
        EXPECT_EQ(lens, (round == 1 ? std::multiset<int>{320, 576} : std::multiset<int>{64, 320, 576}))
            << "round " << round;
    }
    for (std::size_t n = 0; n + 1 < net.sent.size(); n++) {
        const sent_datagram& d = net.sent[n];
        double answered = d.at_ms + path_rtt_ms(p, d.ttl, d.len, reply_len(d.len));
        EXPECT_GT(net.sent[n + 1].at_ms, answered) << n;
    }
}

// Links are looked at only after the checkpoint rounds (9, 14, 21, 32): a
// verdict the judge would give earlier waits for the next of them. A hop
// draws probes while a link it starts or ends is open: when a link is done,
// a hop that belongs to no other open link stops, its neighbours go on.
TEST(Rounds, LooksAtTheCheckpointsAndDoneLinksStopDrawingProbes) {
    struct row {
        const char* name;
        std::map<int, int> done_after;            // by the hop ending the link
        std::vector<std::string> hops_by_round;   // from round 1
        std::map<int, int> done_round;            // by the hop ending the link
    };
    const std::string all = "1234";
    for (const row& c : std::vector<row>{
             {"last link first", {{1, 14}, {2, 14}, {3, 14}, {4, 9}}, through({{9, all}, {14, "123"}}),
              {{1, 14}, {2, 14}, {3, 14}, {4, 9}}},
             {"middle links first", {{1, 14}, {2, 9}, {3, 9}, {4, 14}}, through({{9, all}, {14, "134"}}),
              {{1, 14}, {2, 9}, {3, 9}, {4, 14}}},
             {"one after another", {{1, 9}, {2, 14}, {3, 21}, {4, 32}},
              through({{14, all}, {21, "234"}, {32, "34"}}), {{1, 9}, {2, 14}, {3, 21}, {4, 32}}},
             {"verdicts wait for a checkpoint", {{1, 1}, {2, 5}, {3, 10}, {4, 13}}, through({{9, all}, {14, "234"}}),
              {{1, 9}, {2, 9}, {3, 14}, {4, 14}}},
         }) {
        SCOPED_TRACE(c.name);
        scripted_judge judge;
        judge.done_after = c.done_after;
        rounds_result r = run_four_links(judge);

        EXPECT_EQ(r.stop, round_stop::done);
        EXPECT_EQ(r.rounds, static_cast<int>(c.hops_by_round.size()));
        std::map<int, std::string> seen = hops_per_round(r);
        EXPECT_EQ(seen.count(0), 0u);
        for (std::size_t k = 0; k < c.hops_by_round.size(); k++)
            EXPECT_EQ(seen[static_cast<int>(k) + 1], c.hops_by_round[k]) << "round " << k + 1;
        // Each link is looked at at every checkpoint up to the one it is done
        // at, never after, and the look is numbered.
        ASSERT_EQ(r.links.size(), 4u);
        const std::vector<int> checkpoints = {9, 14, 21, 32};
        for (const round_link& l : r.links) {
            int ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
            SCOPED_TRACE(ttl);
            EXPECT_EQ(l.course, link_course::settled);
            EXPECT_EQ(l.done_round, c.done_round.at(ttl));
            std::vector<int> want;
            for (int cp : checkpoints)
                if (cp <= l.done_round)
                    want.push_back(cp);
            EXPECT_EQ(judge.rounds_of(ttl), want);
            EXPECT_EQ(l.look, static_cast<int>(want.size()));
        }
        for (const scripted_judge::call& j : judge.calls)
            EXPECT_EQ(j.look, looks_by(j.round)) << j.round;
    }
}

// A link out of reach is done (its hops draw no probes for it) but not
// settled, and is looked at again at every later checkpoint: once its judge
// finds it within reach it opens again and draws probes; settling wins over
// being out of reach.
TEST(Rounds, LinksBeyondReachAreLookedAtAgainAndReopen) {
    struct row {
        const char* name;
        std::map<int, int> done_after;
        std::map<int, std::pair<int, int>> unreachable;
        std::vector<std::string> hops_by_round;   // from round 1
        std::map<int, link_course> course;        // by the hop ending the link
        std::map<int, int> done_round;
        std::vector<int> last_link_looks;         // rounds link 4 was judged at
    };
    const std::string all = "1234";
    const link_course S = link_course::settled, B = link_course::beyond_reach;
    for (const row& c : std::vector<row>{
             {"the last link out of reach, the rest settle at once", {{1, 9}, {2, 9}, {3, 9}}, {{4, {9, 99}}},
              through({{9, all}}), {{1, S}, {2, S}, {3, S}, {4, B}}, {{1, 9}, {2, 9}, {3, 9}, {4, 9}}, {9}},
             {"out of reach while the others go on", {{1, 21}, {2, 21}, {3, 21}}, {{4, {9, 99}}},
              through({{9, all}, {21, "123"}}), {{1, S}, {2, S}, {3, S}, {4, B}},
              {{1, 21}, {2, 21}, {3, 21}, {4, 9}}, {9, 14, 21}},
             {"back within reach: probed again until it settles", {{1, 21}, {2, 21}, {3, 21}, {4, 21}}, {{4, {9, 14}}},
              through({{9, all}, {14, "123"}, {21, all}}), {{1, S}, {2, S}, {3, S}, {4, S}},
              {{1, 21}, {2, 21}, {3, 21}, {4, 21}}, {9, 14, 21}},
             {"a middle link out of reach keeps both neighbours' hops", {{1, 14}, {3, 14}, {4, 14}}, {{2, {9, 99}}},
              through({{14, all}}), {{1, S}, {2, B}, {3, S}, {4, S}},
              {{1, 14}, {2, 9}, {3, 14}, {4, 14}}, {9, 14}},
             {"settled wins over out of reach", {{1, 9}, {2, 9}, {3, 9}, {4, 9}}, {{2, {9, 99}}}, through({{9, all}}),
              {{1, S}, {2, S}, {3, S}, {4, S}}, {{1, 9}, {2, 9}, {3, 9}, {4, 9}}, {9}},
         }) {
        SCOPED_TRACE(c.name);
        scripted_judge judge;
        judge.done_after = c.done_after;
        judge.unreachable = c.unreachable;
        rounds_result r = run_four_links(judge);

        EXPECT_EQ(r.stop, round_stop::done);
        EXPECT_EQ(r.rounds, static_cast<int>(c.hops_by_round.size()));
        std::map<int, std::string> seen = hops_per_round(r);
        for (std::size_t k = 0; k < c.hops_by_round.size(); k++)
            EXPECT_EQ(seen[static_cast<int>(k) + 1], c.hops_by_round[k]) << "round " << k + 1;
        EXPECT_EQ(courses(r), c.course);
        for (const round_link& l : r.links) {
            int ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
            EXPECT_EQ(l.done_round, c.done_round.at(ttl)) << ttl;
        }
        EXPECT_EQ(judge.rounds_of(4), c.last_link_looks);
    }
}

// A link whose spread would still be too wide after its hops had the probe
// cap (200 here) is given up on the cap (beyond_cap: more probes would do,
// so not beyond reach), once it has twice the rounds
// of its first look (9: the look of round 21), projected at the faster of
// its model's rate and the narrowing seen since that look; the probes it
// would need are kept; from eight times those rounds on, towards its
// spread at the look's confidence where that is the wider. Without a cap
// nothing is projected; a link given up
// so whose hops are still probed opens again when the projection comes
// within the cap. At round 21 a hop has had 63 probes.
TEST(Rounds, ALinkThatWouldNeedMoreThanTheCapIsGivenUp) {
    using keep_script = std::map<int, std::map<int, std::pair<double, double>>>;
    struct row {
        const char* name;
        int cap;
        std::map<int, int> done_after;
        keep_script keeps;
        std::map<int, link_course> course;
        std::map<int, int> done_round;
        std::map<int, int> probes_needed;   // by the hop ending the link
        std::map<int, std::map<int, double>> look_keeps = {};
    };
    const link_course S = link_course::settled, B = link_course::beyond_cap;
    const std::map<int, int> none{{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    // Half too wide from the first look on, at its model's least rate: at
    // round 21, 21 * 0.5^-5 = 672 rounds, 63 * 672 / 21 = 2016 probes.
    const keep_script stuck{{4, {{9, {0.5, 0.2}}}}};
    for (const row& c : std::vector<row>{
             {"narrowing too slowly: given up at round 21", 200, {{1, 9}, {2, 9}, {3, 9}}, stuck,
              {{1, S}, {2, S}, {3, S}, {4, B}}, {{1, 9}, {2, 9}, {3, 9}, {4, 21}},
              {{1, 0}, {2, 0}, {3, 0}, {4, 2016}}},
             // From 0.25 to 0.5 between rounds 9 and 21, a rate of 0.82: about
             // 49 rounds, 147 probes.
             {"narrowing fast enough since its first look", 200, {{1, 9}, {2, 9}, {3, 9}, {4, 32}},
              {{4, {{9, {0.25, 0.2}}, {21, {0.5, 0.2}}}}}, {{1, S}, {2, S}, {3, S}, {4, S}},
              {{1, 9}, {2, 9}, {3, 9}, {4, 32}}, none},
             {"no cap: nothing projected", 0, {{1, 9}, {2, 9}, {3, 9}, {4, 32}}, stuck,
              {{1, S}, {2, S}, {3, S}, {4, S}}, {{1, 9}, {2, 9}, {3, 9}, {4, 32}}, none},
             // Half too wide at the look's confidence counts only from round
             // 72 (eight times the first look's rounds) on.
             {"within the bounds at the run's confidence: not given up before round 72", 200,
              {{1, 9}, {2, 9}, {3, 9}, {4, 32}}, {{4, {{9, {1.0, 0.2}}}}}, {{1, S}, {2, S}, {3, S}, {4, S}},
              {{1, 9}, {2, 9}, {3, 9}, {4, 32}}, none, {{4, {{9, 0.5}}}}},
             // Then a spread that stalls there is given up: 72 * 0.5^-5 = 2304
             // rounds, 216 * 2304 / 72 = 6912 probes, against a cap of 1440.
             {"within the bounds at the run's confidence, stalled at the look's: given up at round 72", 1440,
              {{1, 9}, {2, 9}, {3, 9}}, {{4, {{9, {1.0, 0.2}}}}}, {{1, S}, {2, S}, {3, S}, {4, B}},
              {{1, 9}, {2, 9}, {3, 9}, {4, 72}}, {{1, 0}, {2, 0}, {3, 0}, {4, 6912}}, {{4, {{9, 0.5}}}}},
             // Far too wide at its model's least rate: 21 * 0.2^-5 = 65625
             // rounds, 196875 probes, over ten times the 1440 of the
             // projection's base: beyond reach, not unsettled.
             {"narrowing far too slowly for any cap: beyond reach at round 21", 200, {{1, 9}, {2, 9}, {3, 9}},
              {{4, {{9, {0.2, 0.2}}}}}, {{1, S}, {2, S}, {3, S}, {4, link_course::beyond_reach}},
              {{1, 9}, {2, 9}, {3, 9}, {4, 21}}, {{1, 0}, {2, 0}, {3, 0}, {4, 196875}}},
             // Link 2 given up at 21 while link 3 keeps hop 2 probed; at 32 its
             // spread of 0.9 would need 32 * 0.9^-5 = 54 rounds, 163 probes.
             {"given up, then back within the cap", 200, {{1, 9}, {2, 48}, {3, 48}, {4, 9}},
              {{2, {{9, {0.5, 0.2}}, {32, {0.9, 0.2}}}}}, {{1, S}, {2, S}, {3, S}, {4, S}},
              {{1, 9}, {2, 48}, {3, 48}, {4, 9}}, none},
         }) {
        SCOPED_TRACE(c.name);
        scripted_judge judge;
        judge.done_after = c.done_after;
        judge.keeps = c.keeps;
        judge.look_keeps = c.look_keeps;
        round_options opt = three_sizes();
        opt.probe_cap = c.cap;
        rounds_result r = run_four_links(judge, opt);

        EXPECT_EQ(r.stop, round_stop::done);
        EXPECT_EQ(courses(r), c.course);
        for (const round_link& l : r.links) {
            int ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
            EXPECT_EQ(l.done_round, c.done_round.at(ttl)) << ttl;
            EXPECT_EQ(std::ceil(l.decision.probes_needed), c.probes_needed.at(ttl)) << ttl;
            // The decision says the course and holds what it was held to.
            if (l.course == link_course::beyond_cap || c.probes_needed.at(ttl) > 0) {
                EXPECT_EQ(l.decision.probe_cap, c.cap) << ttl;
                EXPECT_EQ(l.decision.projection_bound(), projection_times * 1440.0) << ttl;
                EXPECT_EQ(l.decision.reason, l.course == link_course::beyond_cap ? state_reason::narrows_slowly
                                                                                 : state_reason::never_narrows)
                    << ttl;
            }
        }
    }
    // The link given up and opened again was given up in between.
    scripted_judge judge;
    judge.done_after = {{1, 9}, {2, 48}, {3, 48}, {4, 9}};
    judge.keeps = {{2, {{9, {0.5, 0.2}}, {32, {0.9, 0.2}}}}};
    std::map<int, std::string> seen;
    run_four_links(judge, three_sizes(),
                   [&](const round_progress& g) { seen[g.round] = std::to_string(g.links_done); });
    EXPECT_EQ(seen[22], "3");   // links 1, 4 settled and link 2 given up
    EXPECT_EQ(seen[33], "2");   // link 2 open again
}

// A hop that answers fewer than half the probes counted against it, once it
// has been sent eight, is passed over at the next checkpoint as a silent
// hop is: its two links give way to one from the hop before it to the hop
// after it, judged from that look on and probed at its two ends, while the
// hop draws no more probes. The destination has no hop after it: its link
// is left with too few answers, never judged, and draws no more probes.
// Half is enough.
TEST(Rounds, AHopThatAnswersTooFewIsSpannedOrLeavesItsLink) {
    struct row {
        const char* name;
        int scarce;                             // the hop that answers every n-th probe (its first too)
        int answer_every;
        std::map<int, link_course> course;      // by the ttl of the far hop
        std::vector<std::string> hops_by_round; // the scarce hop left out
        std::map<int, std::vector<int>> looked; // the rounds each link was judged at, by its far hop
        std::map<int, int> from_ttl;            // where the links judged start, by their far hop
    };
    const std::string all = "1234";
    const link_course S = link_course::settled, F = link_course::few_answers;
    for (const row& c : std::vector<row>{
             {"hop 3 one in four: hops 2 to 4 spanned", 3, 4, {{1, S}, {2, S}, {4, S}},
              through({{9, all}, {14, "124"}}), {{1, {9, 14}}, {2, {9, 14}}, {4, {9, 14}}},
              {{1, 0}, {2, 1}, {4, 2}}},
             {"hop 3 one in two: nothing spanned", 3, 2, {{1, S}, {2, S}, {3, S}, {4, S}}, through({{14, all}}),
              {{1, {9, 14}}, {2, {9, 14}}, {3, {9, 14}}, {4, {9, 14}}}, {{1, 0}, {2, 1}, {3, 2}, {4, 3}}},
             {"the destination one in four", 4, 4, {{1, S}, {2, S}, {3, S}, {4, F}},
              through({{9, all}, {14, "123"}}), {{1, {9, 14}}, {2, {9, 14}}, {3, {9, 14}}, {4, {}}},
              {{1, 0}, {2, 1}, {3, 2}}},
         }) {
        SCOPED_TRACE(c.name);
        scripted_net net;
        scripted_path p = four_links();
        int to_scarce = 0;
        p.lost = [&to_scarce, &c](const sent_datagram& d) {
            return d.ttl == c.scarce && to_scarce++ % c.answer_every != 0;
        };
        size_plan plan = setup(net, p);
        probe_target target = target_of(p);
        scripted_scope scope(net);
        scripted_judge judge = scripted_judge::all_done_after(14, {1, 2, 3, 4});
        round_options o = three_sizes();
        o.pace = false;   // the losses are the link's
        rounds_result r = run_rounds(target, plan, o, judge.fn());

        EXPECT_EQ(r.stop, round_stop::done);
        EXPECT_EQ(courses(r), c.course);
        std::map<int, std::string> seen = hops_per_round(r);
        char scarce = static_cast<char>('0' + c.scarce);
        for (std::size_t k = 0; k < c.hops_by_round.size(); k++) {
            // The scarce hop keeps only the samples it answered.
            std::string want = c.hops_by_round[k];
            std::string got = seen[static_cast<int>(k) + 1];
            got.erase(std::remove(got.begin(), got.end(), scarce), got.end());
            want.erase(std::remove(want.begin(), want.end(), scarce), want.end());
            EXPECT_EQ(got, want) << "round " << k + 1;
        }
        for (const auto& [ttl, rounds] : c.looked)
            EXPECT_EQ(judge.rounds_of(ttl), rounds) << "link to hop " << ttl;
        for (const scripted_judge::call& k : judge.calls)
            EXPECT_EQ(k.from_ttl, c.from_ttl.at(k.to_ttl)) << "link to hop " << k.to_ttl;
        const round_hop& h = r.hops[static_cast<std::size_t>(c.scarce - 1)];
        if (c.answer_every == 4) {
            // Passed over at the first look, after round 9: 27 probes,
            // every fourth answered.
            EXPECT_EQ(h.probes_sent, 27);
            EXPECT_EQ(h.lost, 20);
            EXPECT_EQ(h.limited, 0);
            for (const round_link& l : r.links)
                if (l.course == F) {
                    EXPECT_EQ(l.done_round, 9);
                }
        } else {
            // Half of its 42 probes by the look after round 14: just enough.
            EXPECT_EQ(h.probes_sent, 42);
            EXPECT_EQ(h.lost, 21);
        }
    }
}

// Links that end before the first reported hop are references: never
// judged, and their hops probed only while a reported link needs them.
TEST(Rounds, ReferenceLinksAreNeverJudgedAndProbedOnlyAsNeeded) {
    struct row {
        const char* name;
        int first_ttl, report_ttl;
        std::map<int, int> done_after;
        std::vector<std::string> hops_by_round;   // from round 1
        std::map<int, int> probes;                // sent to each hop
    };
    for (const row& c : std::vector<row>{
             {"the reference hop done before the first reported link", 2, 3, {{3, 14}, {4, 9}},
              through({{9, "234"}, {14, "23"}}), {{2, 42}, {3, 42}, {4, 27}}},
             {"the reference hop left once the first reported link is done", 2, 3, {{3, 9}, {4, 14}},
              through({{9, "234"}, {14, "34"}}), {{2, 27}, {3, 42}, {4, 42}}},
             {"two reference links: the first hop only discovered", 1, 3, {{3, 9}, {4, 9}},
              through({{1, "1234"}, {9, "234"}}), {{1, 1}, {2, 27}, {3, 27}, {4, 27}}},
         }) {
        SCOPED_TRACE(c.name);
        scripted_net net;
        scripted_path p = four_links();
        size_plan plan = setup(net, p);
        probe_target target = target_of(p);
        scripted_scope scope(net);
        scripted_judge judge;
        judge.done_after = c.done_after;
        round_options o = three_sizes();
        o.first_ttl = c.first_ttl;
        o.report_ttl = c.report_ttl;
        rounds_result r = run_rounds(target, plan, o, judge.fn());

        EXPECT_EQ(r.stop, round_stop::done);
        EXPECT_EQ(r.rounds, static_cast<int>(c.hops_by_round.size()));
        std::map<int, std::string> seen = hops_per_round(r);
        for (std::size_t k = 0; k < c.hops_by_round.size(); k++)
            EXPECT_EQ(seen[static_cast<int>(k) + 1], c.hops_by_round[k]) << "round " << k + 1;
        std::map<int, int> probes;
        for (const round_hop& h : r.hops)
            probes[h.ttl] = h.probes_sent;
        EXPECT_EQ(probes, c.probes);
        for (const round_link& l : r.links) {
            int ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
            EXPECT_EQ(l.course, ttl < c.report_ttl ? link_course::reference : link_course::settled) << ttl;
        }
        for (const scripted_judge::call& j : judge.calls)
            EXPECT_GE(j.to_ttl, c.report_ttl);
    }
}

// Every round gives each active hop its sizes once, whatever the widths;
// the progress line names the hop ending the widest open link (an unknown
// width the widest of all, the first of equals), none before the first look.
TEST(Rounds, EveryRoundTheSameSizesAndTheProgressNamesTheWidestLink) {
    scripted_net net;
    scripted_path p = four_links();
    p.links[1].silent = true;
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(21, {1, 3, 4});
    judge.widths = {{{1, 9}, 0.3}, {{3, 9}, 0.8}, {{4, 9}, 0.5},     // after round 9: 1 -> 3
                    {{1, 14}, 0.1}, {{3, 14}, 0.4},                  // after round 14: 3 -> 4, unknown
                    {{1, 21}, 0.05}, {{3, 21}, 0.02}};
    std::vector<round_progress> seen;
    rounds_result r = run_rounds(target, plan, three_sizes(), judge.fn(),
                                 [&seen](const round_progress& pr) { seen.push_back(pr); });

    ASSERT_EQ(r.stop, round_stop::done);
    ASSERT_EQ(r.rounds, 21);
    std::map<std::pair<int, int>, int> count;  // (round, ttl) -> samples
    for (const round_hop& h : r.hops)
        for (const round_sample& s : h.samples)
            count[{s.round, h.ttl}]++;
    std::map<std::pair<int, int>, int> want;
    for (int round = 1; round <= 21; round++)
        for (int ttl : {1, 3, 4})
            want[{round, ttl}] = 3;
    EXPECT_EQ(count, want);
    EXPECT_EQ(r.hops[1].probes_sent, 3);
    EXPECT_EQ(r.links[0].width, 0.05);  // as last judged
    EXPECT_EQ(r.links[1].width, 0.02);
    EXPECT_EQ(r.links[2].width, inf);

    ASSERT_EQ(seen.size(), net.sent.size());
    std::map<int, std::set<int>> refining;
    for (const round_progress& pr : seen)
        refining[pr.round].insert(pr.refining_ttl);
    // None through round 9's probes (the discovery pass is round 0), then
    // what each look found.
    std::map<int, std::set<int>> want_refining;
    for (int round = 0; round <= 21; round++)
        want_refining[round] = {round <= 9 ? 0 : round <= 14 ? 3 : 4};
    EXPECT_EQ(refining, want_refining);
}

// The progress callback comes after every probe, with the count so far, the
// hop probed, the links done and the clock; the discovery pass is round 0,
// with no link yet. After it, the estimate of the first look: about when the
// first checkpoint's round ended.
TEST(Rounds, ProgressAfterEveryProbe) {
    scripted_net net;
    scripted_path p = three_links();
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    const double start = net.clock_ms;
    scripted_judge judge;
    judge.done_after = {{1, 9}, {2, 14}, {3, 14}};
    std::vector<round_progress> seen;
    std::vector<double> clock_at;
    rounds_result r = run_rounds(target, plan, three_sizes(), judge.fn(), [&](const round_progress& pr) {
        seen.push_back(pr);
        clock_at.push_back(net.clock_ms);
    });

    ASSERT_EQ(seen.size(), net.sent.size());
    double end_of_round9 = 0;
    for (std::size_t k = 0; k < seen.size(); k++) {
        const round_progress& pr = seen[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(pr.round, k < 3 ? 0 : k < 9 ? 1 : 2 + static_cast<int>(k - 9) / 9);
        EXPECT_EQ(pr.probes_sent, static_cast<int>(k) + 1);
        EXPECT_EQ(pr.ttl, net.sent[k].ttl);
        EXPECT_EQ(pr.links, pr.round == 0 ? 0 : 3);
        EXPECT_EQ(pr.links_done, pr.round <= 9 ? 0 : 1);
        EXPECT_NEAR(pr.elapsed_s, (clock_at[k] - start) / 1000, 1e-9);
        EXPECT_EQ(pr.first_look_s, pr.round == 0 ? 0.0 : r.first_look_s);
        if (pr.round == 9)
            end_of_round9 = pr.elapsed_s;
    }
    EXPECT_EQ(r.rounds, 14);
    EXPECT_EQ(r.probes_sent, seen.back().probes_sent);
    EXPECT_NEAR(r.elapsed_s, (net.clock_ms - start) / 1000, 1e-9);
    ASSERT_GT(end_of_round9, 0.0);
    EXPECT_NEAR(r.first_look_s, end_of_round9, 0.15 * end_of_round9);
}

// Each hop keeps its own answers, in the order of its probes, under the round
// they were sent in; a reply from another router is counted and set aside, a
// lost probe counted. Round boundaries here: discovery 3 probes (hop 1's
// first lost and tried again), round 1 four, rounds 2 to 9 six.
TEST(Rounds, SamplesCarryTheirRounds) {
    scripted_net net;
    scripted_path p;
    p.local = local;
    p.links = {{r1, 8000, 1.0, 1500, false}, {dst, 2000, 0.5, 1500, false}};
    const std::set<std::size_t> lost = {0, 8, 20};
    constexpr std::size_t set_aside = 13;
    p.lost = [&net, &lost](const sent_datagram&) { return lost.count(net.sent.size() - 1) > 0; };
    p.answerer = [&net](const sent_datagram&, const net_addr& router) {
        return net.sent.size() - 1 == set_aside ? other : router;
    };
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(9, {1, 2});
    rounds_result r = run_rounds(target, plan, three_sizes(), judge.fn());

    ASSERT_EQ(r.stop, round_stop::done);
    ASSERT_EQ(net.sent.size(), 3u + 4 + 8 * 6);
    ASSERT_EQ(r.hops.size(), 2u);
    auto round_of = [](std::size_t k) { return k < 7 ? 1 : 2 + static_cast<int>(k - 7) / 6; };
    std::vector<std::vector<round_sample>> want(2);
    for (std::size_t k = 0; k < net.sent.size(); k++) {
        const sent_datagram& d = net.sent[k];
        if (lost.count(k) || k == set_aside)
            continue;
        probe s{static_cast<double>(d.len + reply_len(d.len)), path_rtt_ms(p, d.ttl, d.len, reply_len(d.len)),
                d.len};
        want[static_cast<std::size_t>(d.ttl - 1)].push_back({s, round_of(k)});
    }
    for (std::size_t h = 0; h < 2; h++) {
        SCOPED_TRACE(h + 1);
        const std::vector<round_sample>& got = r.hops[h].samples;
        ASSERT_EQ(got.size(), want[h].size());
        for (std::size_t k = 0; k < got.size(); k++) {
            EXPECT_EQ(got[k].round, want[h][k].round) << k;
            EXPECT_EQ(got[k].p.sent, want[h][k].p.sent) << k;
            EXPECT_EQ(got[k].p.size, want[h][k].p.size) << k;
            EXPECT_NEAR(got[k].p.time, want[h][k].p.time, 1e-9) << k;
        }
    }
    EXPECT_EQ(ttls_of(net, 0, 3), "112");
    ASSERT_EQ(net.sent[set_aside].ttl, 1);
    EXPECT_EQ(r.hops[0].addr, r1);
    EXPECT_EQ(r.hops[0].nrtchange, 1);
    ASSERT_EQ(r.hops[0].alt_routes.size(), 1u);
    EXPECT_EQ(r.hops[0].alt_routes[0].addr, other);
    EXPECT_EQ(r.hops[0].lost + r.hops[1].lost, 3);
    EXPECT_EQ(r.hops[0].probes_sent + r.hops[1].probes_sent, 55);
}

// Every way the run ends, with the reason, what was sent and the time taken.
TEST(Rounds, StopConditions) {
    struct row {
        const char* name;
        std::function<void(scripted_path&)> path;
        std::function<void(scripted_net&, round_options&, size_plan&)> setup;
        int done_after;        // every link done after this round; 0: never
        round_stop stop;
        int probes;            // probes sent; -1: not fixed by the script
        int pauses;            // pauses taken; -1: not fixed by the script
        std::string message;   // of the error
    };
    auto fail_sends_from = [](std::size_t first) {
        return [first](scripted_net& net, round_options&, size_plan&) {
            net.send_result = [&net, first](const sent_datagram& d) -> ssize_t {
                if (net.sent.size() <= first)
                    return d.len;
                errno = ENETUNREACH;
                return -1;
            };
        };
    };
    auto nothing = [](scripted_net&, round_options&, size_plan&) {};
    auto same_path = [](scripted_path&) {};
    // Discovery 3 probes, round 1 six, later rounds nine.
    for (const row& c : std::vector<row>{
             {"every link done", same_path, nothing, 9, round_stop::done, 3 + 6 + 8 * 9, 3 + 6 + 8 * 9, ""},
             {"time budget", same_path,
              [](scripted_net&, round_options& o, size_plan&) { o.budget_s = 6; }, 0, round_stop::budget, -1, -1,
              ""},
             // 20 probes a hop: round 7 ends after two sizes.
             {"probe cap", same_path,
              [](scripted_net&, round_options& o, size_plan&) { o.probe_cap = 20; }, 0,
              round_stop::probe_cap, 60, 60, ""},
             // No pause after the probe the signal cut short.
             {"interrupt", same_path,
              [](scripted_net& net, round_options&, size_plan&) { net.interrupt_after_sends = 14; }, 0,
              round_stop::interrupted, 14, 13, ""},
             // A failed send waits for nothing: the signal that came with it is
             // noticed in the pause after it, before another probe goes out.
             {"interrupt after a failed send", same_path,
              [fail_sends_from](scripted_net& net, round_options& o, size_plan& plan) {
                  fail_sends_from(13)(net, o, plan);
                  net.interrupt_after_sends = 14;
              },
              0, round_stop::interrupted, 14, 14, ""},
             // A pause after each failed send but the last, which ends the run.
             {"sends keep failing", same_path, fail_sends_from(19), 0, round_stop::error, 29, 28,
              "tervalin: 10 sends in a row failed; stopping\n"},
             {"probe too big for the interface", [](scripted_path& p) { p.links[0].mtu = 400; }, nothing, 0,
              round_stop::error, -1, -1,
              "tervalin: a 576-byte probe does not fit the outgoing interface; use a smaller -m\n"},
             {"probes fragmented",
              same_path,
              [](scripted_net& net, round_options&, size_plan&) {
                  auto inner = net.on_send;
                  net.on_send = [inner](const sent_datagram& d) {
                      if (d.len < 576)
                          return inner(d);
                      bytes frag = d.data;
                      put16(frag, 2, 500);
                      put16(frag, 6, 0x2000);
                      return std::vector<arrival>{{3.0, icmp_error(11, 0, r1, local, frag), r1}};
                  };
              },
              0, round_stop::error, -1, -1,
              "- packets being fragmented to 500 bytes upstream of 198.18.1.1\n"
              "- restart tervalin with `-m 500' flag\n"},
             {"no usable plan", same_path, [](scripted_net&, round_options&, size_plan& plan) { plan.incr = 0; },
              0, round_stop::unusable_plan, 0, 0, ""},
         }) {
        SCOPED_TRACE(c.name);
        scripted_net net;
        scripted_path p = three_links();
        c.path(p);
        size_plan plan = setup(net, p);
        probe_target target = target_of(p);
        round_options o = three_sizes();
        c.setup(net, o, plan);
        scripted_scope scope(net);
        const double start = net.clock_ms;
        scripted_judge judge;
        if (c.done_after > 0)
            judge = scripted_judge::all_done_after(c.done_after, {1, 2, 3});
        ::testing::internal::CaptureStderr();
        rounds_result r = run_rounds(target, plan, o, judge.fn());
        ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(r.stop, c.stop);
        EXPECT_EQ(r.probes_sent, static_cast<int>(net.sent.size()));
        if (c.probes >= 0) {
            EXPECT_EQ(r.probes_sent, c.probes);
        }
        if (c.pauses >= 0) {
            EXPECT_EQ(static_cast<int>(net.pauses_ms.size()), c.pauses);
        }
        EXPECT_NEAR(r.elapsed_s, (net.clock_ms - start) / 1000, 1e-9);
        EXPECT_EQ(r.error.message, c.message);
        EXPECT_EQ(r.error.raised(), c.stop == round_stop::error);
        int per_hop = 0;
        for (const round_hop& h : r.hops)
            per_hop += h.probes_sent;
        EXPECT_EQ(per_hop, r.probes_sent);

        if (c.stop == round_stop::budget) {
            // Nothing leaves once the budget is spent, and it was spent.
            EXPECT_GE(r.elapsed_s, o.budget_s);
            EXPECT_LT(net.sent.back().at_ms, start + o.budget_s * 1000);
        }
        if (c.stop == round_stop::probe_cap) {
            for (const round_hop& h : r.hops)
                EXPECT_EQ(h.probes_sent, o.probe_cap) << h.ttl;
            for (const round_link& l : r.links)
                EXPECT_EQ(l.course, link_course::open);
        }
        if (c.stop == round_stop::interrupted) {
            // On this path every probe is answered or fails to go out, and
            // each is filed and followed by a pause; a probe the signal cut
            // short is neither an answer nor a loss, and gets no pause.
            int filed = 0;
            for (const round_hop& h : r.hops)
                filed += static_cast<int>(h.samples.size()) + h.lost + h.nrtchange;
            EXPECT_EQ(filed, c.pauses);
        }
        if (c.message.find("576-byte") != std::string::npos || c.message.find("fragmented") != std::string::npos) {
            // The run ends at the first probe of the largest size.
            for (std::size_t k = 0; k + 1 < net.sent.size(); k++)
                EXPECT_LT(net.sent[k].len, 576) << k;
            EXPECT_EQ(net.sent.back().len, 576);
        }
    }
}

}  // namespace
}  // namespace tervalin::testing

namespace tervalin::testing {
namespace {

// Waits fitted to the round trips: a hop that answered waits 3 times its
// longest round trip and 250 ms more; one that has not, 3 times the longest
// before it and 1 s more (a link of unknown delay lies between); never more
// than the bound, and the bound while nothing has answered.
TEST(Rounds, ExchangeWaitsFollowTheRoundTrips) {
    struct row {
        const char* name;
        std::vector<double> rtts;   // max_rtt of each hop, ms; 0: not answered
        std::size_t index;
        double bound, wait;
    } rows[] = {
        {"an answered hop", {10, 20, 30}, 1, 5000, 310},
        {"an unanswered hop after answered ones", {10, 40, 0}, 2, 5000, 1120},
        {"an unanswered hop after an unanswered one", {10, 0, 0}, 2, 5000, 1030},
        {"nothing answered yet", {0, 0}, 1, 5000, 5000},
        {"the first hop, before anything", {}, 0, 5000, 5000},
        {"a long round trip meets the bound", {2000}, 0, 5000, 5000},
        {"a short bound", {10}, 0, 200, 200},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<round_hop> hops(w.rtts.size());
        for (std::size_t i = 0; i < hops.size(); i++)
            hops[i].max_rtt = w.rtts[i];
        EXPECT_DOUBLE_EQ(exchange_wait_for(hops, w.index, w.bound), w.wait);
    }
}

// A hop that answers a burst and then holds its answers back is paced: from
// four losses among its last twelve outcomes on, 1.2 times the time per
// answer it gave after the first loss; each later loss stretches that by a
// quarter, up to 5 s. The losses that showed the limit move from lost to
// limited. Random losses, fewer than half of a few, change nothing, and a
// hop that never answered is silent, not limited.
TEST(Rounds, PacingFollowsAHopThatHoldsItsAnswersBack) {
    struct row {
        const char* name;
        std::string outcomes;   // one every 300 ms: a answered, l lost
        double gap_before;
        bool answered_before;
        double gap;
        int lost, limited;
    } rows[] = {
        {"answers only", "aaaaaaaaaa", 0, true, 0, 0, 0},
        {"three losses in eight", "aalaalaal", 0, true, 0, 3, 0},
        {"three losses in twelve", "alaaaalaaaal", 0, true, 0, 3, 0},
        // A limit of two thirds of the probing rate: a third of the probes
        // lost, never two in a row; the fourth loss shows it.
        {"a burst, then two answers in three", "aaaaaalaalaal", 0, true, 0, 3, 0},
        {"and a fourth loss", "aaaaaalaalaalaal", 0, true, 1.2 * 2700 / 6, 0, 4},
        {"a burst, then one answer in four", "aaaaaalllal", 0, true, 1.2 * 1200, 0, 4},
        {"a loss once paced", "aaaaaalllall", 0, true, 1.25 * 1.2 * 1200, 0, 5},
        {"paced and answering", "aaaaaalllalaaa", 0, true, 1.2 * 1200, 0, 4},
        {"nothing after the burst", "aaaallll", 0, true, 1000, 0, 4},
        {"stretched up to 5 s", "l", 4500, true, 5000, 0, 1},
        {"at 5 s a loss is the link's", "l", 5000, true, 5000, 1, 0},
        {"a silent hop", "llllllll", 0, false, 0, 8, 0},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        round_hop h;
        h.addr = w.answered_before ? r1 : net_addr{};
        h.gap_ms = w.gap_before;
        double at = 0;
        for (char c : w.outcomes) {
            h.recent.push_back(probe_outcome{at, c == 'a'});
            h.lost += c == 'l' ? 1 : 0;
            judge_pacing(h);
            at += 300;
        }
        EXPECT_DOUBLE_EQ(h.gap_ms, w.gap);
        EXPECT_EQ(h.lost, w.lost);
        EXPECT_EQ(h.limited, w.limited);
    }
}

// A destination that answers nothing (a firewall) and no router beyond the
// last answering one: after five silent hops in a row the discovery pass
// stops and says where; the links before are measured as usual.
TEST(Rounds, FiveSilentHopsInARowEndTheSearch) {
    scripted_net net;
    scripted_path p = three_links();
    p.links.back().silent = true;
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(1, {1, 2});
    round_options o = three_sizes();
    rounds_result r = run_rounds(target, plan, o, judge.fn());
    EXPECT_EQ(r.stop, round_stop::done);
    EXPECT_EQ(r.silent_from, 3);
    EXPECT_EQ(r.silent_to, 7);
    ASSERT_EQ(r.hops.size(), 7u);
    EXPECT_EQ(r.links.size(), 2u);
    // Hops 1 and 2 answer their first probe; 3 to 7 are tried three times.
    EXPECT_EQ(ttls_of(net, 0, 17), "12333444555666777");
    EXPECT_EQ(ttls_of(net).find('8'), std::string::npos);
}

// A router that answers a burst of 6 and then one probe a second: once its
// answers are held back its probes are spaced, the other hops' probes go
// ahead meanwhile, and when only it is left the run waits for its time; its
// losses are the limit's, and none once paced.
TEST(Rounds, AHopThatHoldsItsAnswersBackIsPacedWhileOthersGoAhead) {
    scripted_net net;
    scripted_path p = three_links();
    double tokens = 6, refilled_at = 0;
    p.lost = [&tokens, &refilled_at](const sent_datagram& d) {
        if (d.ttl != 2)
            return false;
        tokens = std::min(6.0, tokens + (d.at_ms - refilled_at) / 1000);
        refilled_at = d.at_ms;
        if (tokens < 1)
            return true;
        tokens -= 1;
        return false;
    };
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    // Hop 1's link and the last one done at the first look: hop 2 is left alone.
    scripted_judge judge;
    judge.done_after = {{1, 9}, {3, 9}, {2, 14}};
    round_options o = three_sizes();
    rounds_result r = run_rounds(target, plan, o, judge.fn());
    ASSERT_EQ(r.stop, round_stop::done);
    const round_hop& h2 = r.hops[1];
    EXPECT_GT(h2.gap_ms, 1000.0);
    EXPECT_LE(h2.gap_ms, 1.25 * 1.25 * 1000.0 * 1.2);
    EXPECT_GT(h2.limited, 0);
    EXPECT_EQ(h2.lost, 0);
    // Every probe to hop 2 after its last loss left at least a pacing gap
    // after the one before it.
    std::vector<double> at;
    for (const sent_datagram& d : net.sent)
        if (d.ttl == 2)
            at.push_back(d.at_ms);
    ASSERT_GE(at.size(), 10u);
    EXPECT_GE(at.back() - at[at.size() - 2], h2.gap_ms - 1e-6);
    // Every probe to it is a sample, a loss or the limit's.
    EXPECT_EQ(h2.samples.size() + static_cast<std::size_t>(h2.limited + h2.lost),
              static_cast<std::size_t>(h2.probes_sent));
}

}  // namespace
}  // namespace tervalin::testing

namespace tervalin::testing {
namespace {

// Routers that answer like a Linux kernel's default: a token bucket of 6
// answers, refilled by one a second, one bucket per router.
struct token_buckets {
    std::set<int> limited_ttls;
    std::map<int, double> tokens, refilled_at;
    // Whether the answer to d is held back.
    bool holds_back(const sent_datagram& d) {
        if (limited_ttls.count(d.ttl) == 0)
            return false;
        if (tokens.count(d.ttl) == 0) {
            tokens[d.ttl] = 6;
            refilled_at[d.ttl] = d.at_ms;
        }
        double& t = tokens[d.ttl];
        t = std::min(6.0, t + (d.at_ms - refilled_at[d.ttl]) / 1000);
        refilled_at[d.ttl] = d.at_ms;
        if (t < 1)
            return true;
        t -= 1;
        return false;
    }
};

// Two rate-limited routers in a row and a rate-limited destination, on a
// path that loses nothing: each limit is found and its hop paced, and every
// probe a limit held back is the limit's, none the link's.
TEST(Rounds, RateLimitedRoutersInARowAreEachPacedAndLoseNothingOfTheirLinks) {
    scripted_net net;
    scripted_path p = four_links();
    token_buckets buckets{{2, 3, 4}, {}, {}};
    p.lost = [&buckets](const sent_datagram& d) { return buckets.holds_back(d); };
    size_plan plan = setup(net, p);
    probe_target target = target_of(p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(21, {1, 2, 3, 4});
    round_options o = three_sizes();
    rounds_result r = run_rounds(target, plan, o, judge.fn());
    ASSERT_EQ(r.stop, round_stop::done);
    ASSERT_EQ(r.hops.size(), 4u);
    for (const round_hop& h : r.hops) {
        SCOPED_TRACE(h.ttl);
        bool limited = buckets.limited_ttls.count(h.ttl) > 0;
        EXPECT_EQ(h.gap_ms > 0, limited) << h.gap_ms;
        EXPECT_EQ(h.lost, 0);
        EXPECT_EQ(h.limited > 0, limited) << h.limited;
        EXPECT_EQ(static_cast<int>(h.samples.size()) + h.lost + h.limited, h.probes_sent);
        // Once paced, it is never probed faster than one probe a second.
        if (limited) {
            EXPECT_GE(h.gap_ms, 1000.0);
        }
    }
    for (const round_link& l : r.links)
        EXPECT_EQ(l.course, link_course::settled);
}

// What a projection is held against: ten times the probe cap, or ten times
// the default cap (-q 32 of the plan's sizes) above a lower one, and never
// more than any cap may allow a hop.
TEST(Rounds, TheProjectionBoundFromTheSettings) {
    struct row {
        int nprobes;
        long long base;
        bound_basis basis;
    } rows[] = {
        {32, 32 * 45, bound_basis::cap},
        {2, 32 * 45, bound_basis::default_cap},
        {100, 100 * 45, bound_basis::cap},
        {40000, max_probes_per_hop, bound_basis::any_cap},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.nprobes);
        run_settings s;
        s.nprobes = w.nprobes;
        size_plan plan;
        plan.nsizes = 45;
        round_options o = adaptive_options(plan, s, false);
        EXPECT_EQ(o.probe_cap, w.nprobes * 45);
        EXPECT_EQ(o.projection_base, w.base);
        EXPECT_EQ(o.projection_basis, w.basis);
    }
}

}  // namespace
}  // namespace tervalin::testing
