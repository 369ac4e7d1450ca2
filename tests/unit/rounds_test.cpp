// The adaptive rounds against a scripted path: discovery, interleaving,
// which hops draw probes, the extra pass, the stop conditions and the samples
// kept. Whether a link is done is scripted, so that the schedule alone is tried.
#include <gtest/gtest.h>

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
#include "hop/rounds.h"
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
    o.first_verdict_round = 1;  // the script's verdicts count at once
    return o;
}

// A judge that follows a script: the link ending at hop t is done after round
// done_after[t] (never when absent), and as wide as widths[{t, round}]
// (unknown when absent). Every call is recorded.
struct scripted_judge {
    std::map<int, int> done_after;
    std::map<int, int> unreachable_after;   // as done_after, for "no probe would do"
    std::map<std::pair<int, int>, double> widths;
    struct call {
        int from_ttl, to_ttl, round;
        std::size_t prev_n, hop_n;
    };
    std::vector<call> calls;

    link_judge fn() {
        return [this](const link_view& v) {
            calls.push_back({v.from_ttl, v.to_ttl, v.round, v.prev.size(), v.hop.size()});
            link_verdict out;
            auto d = done_after.find(v.to_ttl);
            out.done = d != done_after.end() && v.round >= d->second;
            auto u = unreachable_after.find(v.to_ttl);
            out.reachable = u == unreachable_after.end() || v.round < u->second;
            auto w = widths.find({v.to_ttl, v.round});
            out.width = w == widths.end() ? inf : w->second;
            return out;
        };
    }

    static scripted_judge all_done_after(int round, std::initializer_list<int> ttls) {
        scripted_judge j;
        for (int t : ttls)
            j.done_after[t] = round;
        return j;
    }
};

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

TEST(RoundSizes, AnEvenSpreadWithBothEnds) {
    struct row {
        int nsizes, count;
        std::vector<int> want;
    };
    for (const row& r : std::vector<row>{
             {45, 9, {0, 6, 11, 17, 22, 28, 33, 39, 44}},
             {5, 3, {0, 2, 4}},
             {10, 4, {0, 3, 6, 9}},
             {6, 5, {0, 1, 3, 4, 5}},  // no index twice, however the spread rounds
             {4, 9, {0, 1, 2, 3}},     // fewer sizes than asked: all of them
             {7, 1, {0, 6}},           // never fewer than the two ends
         }) {
        SCOPED_TRACE(::testing::Message() << r.nsizes << " sizes, " << r.count << " asked");
        size_plan plan;
        plan.nsizes = r.nsizes;
        plan.incr = 8;
        EXPECT_EQ(round_size_indices(plan, r.count), r.want);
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

// Hop 2 never answers: the discovery pass records it as silent and gives it no
// more probes; the link across it runs from hop 1 to hop 3. Nothing beyond the
// destination is probed.
TEST(Rounds, DiscoveryFindsTheHopsASilentOneAndStopsAtTheDestination) {
    scripted_net net;
    scripted_path p = four_links();
    p.links[1].silent = true;
    size_plan plan = setup(net, p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(1, {1, 3, 4});
    rounds_result r = run_rounds(plan, three_sizes(), judge.fn());

    EXPECT_EQ(r.stop, round_stop::done);
    EXPECT_EQ(r.rounds, 1);
    ASSERT_EQ(r.hops.size(), 4u);
    const net_addr want_addr[] = {r1, net_addr{}, r3, dst};
    for (int i = 0; i < 4; i++) {
        const round_hop& h = r.hops[static_cast<std::size_t>(i)];
        SCOPED_TRACE(h.ttl);
        EXPECT_EQ(h.ttl, i + 1);
        EXPECT_EQ(h.addr, want_addr[i]);
        EXPECT_EQ(h.reached, i == 3);
        EXPECT_EQ(h.lost, i == 1 ? 3 : 0);
        // Three probes of the smallest size while discovering, kept under round 0.
        std::size_t n0 = 0;
        for (const round_sample& s : h.samples) {
            if (s.round != 0)
                continue;
            n0++;
            EXPECT_EQ(s.p.sent, 64);
            EXPECT_NEAR(s.p.time, path_rtt_ms(p, i + 1, 64, reply_len(64)), 1e-9);
        }
        EXPECT_EQ(n0, i == 1 ? 0u : 3u);
    }
    EXPECT_TRUE(r.hops[1].samples.empty());
    EXPECT_EQ(r.hops[1].probes_sent, 3);

    std::string sent = ttls_of(net);
    EXPECT_EQ(sent.substr(0, 12), "111222333444");
    for (std::size_t k = 0; k < 12; k++)
        EXPECT_EQ(net.sent[k].len, 64);
    EXPECT_EQ(sent.find_first_of("256789", 12), std::string::npos) << sent;

    ASSERT_EQ(r.links.size(), 3u);
    EXPECT_EQ(r.links[0].from, -1);
    EXPECT_EQ(r.links[0].to, 0);
    EXPECT_EQ(r.links[1].from, 0);
    EXPECT_EQ(r.links[1].to, 2);
    EXPECT_EQ(r.links[2].from, 2);
    EXPECT_EQ(r.links[2].to, 3);
    // The judge saw each link with the samples of both its ends; this host has none.
    ASSERT_EQ(judge.calls.size(), 3u);
    EXPECT_EQ(judge.calls[0].from_ttl, 0);
    EXPECT_EQ(judge.calls[0].prev_n, 0u);
    EXPECT_EQ(judge.calls[0].hop_n, r.hops[0].samples.size());
    EXPECT_EQ(judge.calls[1].from_ttl, 1);
    EXPECT_EQ(judge.calls[1].to_ttl, 3);
    EXPECT_EQ(judge.calls[1].prev_n, r.hops[0].samples.size());
    EXPECT_EQ(judge.calls[1].hop_n, r.hops[2].samples.size());
    EXPECT_EQ(judge.calls[2].prev_n, r.hops[2].samples.size());

    // A pause after every answer, none after a probe the silent hop swallowed:
    // its wait was pause enough.
    EXPECT_EQ(net.pauses_ms.size(), net.sent.size() - 3);
}

// With no destination within max_ttl every hop up to it is tried; with no
// answer at all there is no link and nothing more is sent.
TEST(Rounds, DiscoveryWithoutTheDestination) {
    {
        scripted_net net;
        scripted_path p = four_links();
        size_plan plan = setup(net, p);
        scripted_scope scope(net);
        round_options o = three_sizes();
        o.max_ttl = 2;
        scripted_judge judge = scripted_judge::all_done_after(1, {1, 2});
        rounds_result r = run_rounds(plan, o, judge.fn());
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
        scripted_scope scope(net);
        round_options o = three_sizes();
        o.first_ttl = 2;
        o.max_ttl = 5;
        scripted_judge judge;
        rounds_result r = run_rounds(plan, o, judge.fn());
        EXPECT_EQ(r.stop, round_stop::no_answer);
        EXPECT_EQ(ttls_of(net), "222333444555");
        EXPECT_EQ(r.hops.size(), 4u);
        EXPECT_TRUE(r.links.empty());
        EXPECT_TRUE(judge.calls.empty());
        EXPECT_EQ(r.probes_sent, 12);
    }
}

// In a round each size goes to every hop in turn; the second pass goes to the
// ends of the widest link only. One probe is out at a time: the next leaves
// only after the answer to the last came in.
TEST(Rounds, HopsAlternateWithOneProbeOutstanding) {
    scripted_net net;
    scripted_path p = three_links();
    size_plan plan = setup(net, p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(2, {1, 2, 3});
    judge.widths = {{{1, 1}, 0.2}, {{2, 1}, 0.6}, {{3, 1}, 0.4}};
    rounds_result r = run_rounds(plan, three_sizes(), judge.fn());

    ASSERT_EQ(r.stop, round_stop::done);
    EXPECT_EQ(ttls_of(net), "111222333" "123123123" "123123123121212");
    ASSERT_EQ(r.probes_sent, 33);
    // Each pass is three turns, one per size of the round; a turn gives its
    // size to every hop of the pass.
    struct pass {
        std::size_t start, hops;
    };
    for (pass ps : {pass{9, 3}, pass{18, 3}, pass{27, 2}}) {
        std::multiset<int> lens;
        for (std::size_t turn = 0; turn < 3; turn++) {
            std::size_t k = ps.start + turn * ps.hops;
            lens.insert(net.sent[k].len);
            for (std::size_t h = 1; h < ps.hops; h++)
                EXPECT_EQ(net.sent[k + h].len, net.sent[k].len) << k + h;
        }
        EXPECT_EQ(lens, (std::multiset<int>{64, 320, 576})) << ps.start;
    }
    for (std::size_t k = 0; k + 1 < net.sent.size(); k++) {
        const sent_datagram& d = net.sent[k];
        double answered = d.at_ms + path_rtt_ms(p, d.ttl, d.len, reply_len(d.len));
        EXPECT_GT(net.sent[k + 1].at_ms, answered) << k;
    }
}

// A hop draws probes while a link it starts or ends is open: when a link is
// done, a hop that belongs to no other open link stops, its neighbours go on.
TEST(Rounds, DoneLinksStopDrawingProbes) {
    struct row {
        const char* name;
        std::map<int, int> done_after;            // by the hop ending the link
        std::vector<std::string> hops_by_round;   // from round 1
    };
    for (const row& c : std::vector<row>{
             {"last link first", {{1, 3}, {2, 3}, {3, 3}, {4, 1}}, {"1234", "123", "123"}},
             {"middle links first", {{1, 3}, {2, 1}, {3, 1}, {4, 3}}, {"1234", "134", "134"}},
             {"one after another", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {"1234", "1234", "234", "34"}},
             {"all at once", {{1, 2}, {2, 2}, {3, 2}, {4, 2}}, {"1234", "1234"}},
         }) {
        SCOPED_TRACE(c.name);
        scripted_net net;
        scripted_path p = four_links();
        size_plan plan = setup(net, p);
        scripted_scope scope(net);
        scripted_judge judge;
        judge.done_after = c.done_after;
        rounds_result r = run_rounds(plan, three_sizes(), judge.fn());

        EXPECT_EQ(r.stop, round_stop::done);
        EXPECT_EQ(r.rounds, static_cast<int>(c.hops_by_round.size()));
        std::map<int, std::string> seen = hops_per_round(r);
        EXPECT_EQ(seen[0], "1234");
        for (std::size_t k = 0; k < c.hops_by_round.size(); k++)
            EXPECT_EQ(seen[static_cast<int>(k) + 1], c.hops_by_round[k]) << "round " << k + 1;
        // Each link is judged up to the round it is done in, never after.
        ASSERT_EQ(r.links.size(), 4u);
        std::map<int, int> calls;
        for (const scripted_judge::call& j : judge.calls)
            calls[j.to_ttl]++;
        for (const round_link& l : r.links) {
            int ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
            EXPECT_TRUE(l.done);
            EXPECT_EQ(l.done_round, c.done_after.at(ttl));
            EXPECT_EQ(calls[ttl], c.done_after.at(ttl)) << ttl;
        }
    }
}

// No verdict counts before the first verdict round; a link given up as beyond
// reach is done (no more probes for it) but not settled, and settling wins
// over giving up.
TEST(Rounds, VerdictsFromTheirFirstRoundAndLinksBeyondReach) {
    struct row {
        const char* name;
        int first_verdict_round;
        std::map<int, int> done_after, unreachable_after;
        std::vector<std::string> hops_by_round;   // from round 1
        std::map<int, int> done_round;            // by the hop ending the link
        std::set<int> beyond;
    };
    for (const row& c : std::vector<row>{
             {"verdicts wait for round 3", 3, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {}, {"1234", "1234", "1234"},
              {{1, 3}, {2, 3}, {3, 3}, {4, 3}}, {}},
             {"the last link given up at once", 1, {{1, 2}, {2, 2}, {3, 2}}, {{4, 1}}, {"1234", "123"},
              {{1, 2}, {2, 2}, {3, 2}, {4, 1}}, {4}},
             {"given up only from round 2", 2, {{1, 3}, {2, 3}}, {{3, 1}, {4, 1}}, {"1234", "1234", "12"},
              {{1, 3}, {2, 3}, {3, 2}, {4, 2}}, {3, 4}},
             {"settled wins over given up", 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {{2, 1}}, {"1234"},
              {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {}},
         }) {
        SCOPED_TRACE(c.name);
        scripted_net net;
        scripted_path p = four_links();
        size_plan plan = setup(net, p);
        scripted_scope scope(net);
        scripted_judge judge;
        judge.done_after = c.done_after;
        judge.unreachable_after = c.unreachable_after;
        round_options o = three_sizes();
        o.first_verdict_round = c.first_verdict_round;
        rounds_result r = run_rounds(plan, o, judge.fn());

        EXPECT_EQ(r.stop, round_stop::done);
        EXPECT_EQ(r.rounds, static_cast<int>(c.hops_by_round.size()));
        std::map<int, std::string> seen = hops_per_round(r);
        for (std::size_t k = 0; k < c.hops_by_round.size(); k++)
            EXPECT_EQ(seen[static_cast<int>(k) + 1], c.hops_by_round[k]) << "round " << k + 1;
        ASSERT_EQ(r.links.size(), 4u);
        for (const round_link& l : r.links) {
            int ttl = r.hops[static_cast<std::size_t>(l.to)].ttl;
            EXPECT_TRUE(l.done) << ttl;
            EXPECT_EQ(l.done_round, c.done_round.at(ttl)) << ttl;
            EXPECT_EQ(l.beyond_reach, c.beyond.count(ttl) != 0) << ttl;
        }
    }
}

// The open link with the widest interval (an unknown one the widest of all)
// gets a second pass at both its ends in the next round: across a silent hop,
// the answering hops on either side of it.
TEST(Rounds, TheWidestLinkGetsTheExtraPass) {
    scripted_net net;
    scripted_path p = four_links();
    p.links[1].silent = true;
    size_plan plan = setup(net, p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(3, {1, 3, 4});
    judge.widths = {{{1, 1}, 0.3}, {{3, 1}, 0.8}, {{4, 1}, 0.5},   // after round 1: 1 -> 3
                    {{1, 2}, 0.1}, {{3, 2}, 0.4},                   // after round 2: 3 -> 4, unknown
                    {{3, 3}, 0.05}};
    std::vector<round_progress> seen;
    rounds_result r = run_rounds(plan, three_sizes(), judge.fn(),
                                 [&seen](const round_progress& pr) { seen.push_back(pr); });

    ASSERT_EQ(r.stop, round_stop::done);
    ASSERT_EQ(r.rounds, 3);
    std::map<std::pair<int, int>, int> count;  // (round, ttl) -> samples
    for (const round_hop& h : r.hops)
        for (const round_sample& s : h.samples)
            count[{s.round, h.ttl}]++;
    std::map<std::pair<int, int>, int> want = {
        {{0, 1}, 3}, {{0, 3}, 3}, {{0, 4}, 3},
        {{1, 1}, 3}, {{1, 3}, 3}, {{1, 4}, 3},
        {{2, 1}, 6}, {{2, 3}, 6}, {{2, 4}, 3},
        {{3, 1}, 3}, {{3, 3}, 6}, {{3, 4}, 6},
    };
    EXPECT_EQ(count, want);
    EXPECT_EQ(r.hops[1].probes_sent, 3);
    EXPECT_EQ(r.links[1].width, 0.05);  // as last judged
    EXPECT_EQ(r.links[2].width, inf);

    // The progress line names the link being refined: none before the first
    // judgement, then the hop ending the widest.
    ASSERT_EQ(seen.size(), net.sent.size());
    std::map<int, std::set<int>> refining;
    for (const round_progress& pr : seen)
        refining[pr.round].insert(pr.refining_ttl);
    EXPECT_EQ(refining[0], std::set<int>{0});
    EXPECT_EQ(refining[1], std::set<int>{0});
    EXPECT_EQ(refining[2], std::set<int>{3});
    EXPECT_EQ(refining[3], std::set<int>{4});
}

// The progress callback comes after every probe, with the count so far, the
// hop probed, the links done and the clock.
TEST(Rounds, ProgressAfterEveryProbe) {
    scripted_net net;
    scripted_path p = three_links();
    size_plan plan = setup(net, p);
    scripted_scope scope(net);
    const double start = net.clock_ms;
    scripted_judge judge;
    judge.done_after = {{1, 1}, {2, 2}, {3, 2}};
    std::vector<round_progress> seen;
    std::vector<double> clock_at;
    rounds_result r = run_rounds(plan, three_sizes(), judge.fn(), [&](const round_progress& pr) {
        seen.push_back(pr);
        clock_at.push_back(net.clock_ms);
    });

    ASSERT_EQ(seen.size(), net.sent.size());
    for (std::size_t k = 0; k < seen.size(); k++) {
        const round_progress& pr = seen[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(pr.probes_sent, static_cast<int>(k) + 1);
        EXPECT_EQ(pr.ttl, net.sent[k].ttl);
        EXPECT_EQ(pr.links, pr.round == 0 ? 0 : 3);
        EXPECT_EQ(pr.links_done, pr.round <= 1 ? 0 : 1);
        EXPECT_NEAR(pr.elapsed_s, (clock_at[k] - start) / 1000, 1e-9);
    }
    EXPECT_EQ(r.probes_sent, seen.back().probes_sent);
    EXPECT_NEAR(r.elapsed_s, (net.clock_ms - start) / 1000, 1e-9);
}

// Each hop keeps its own answers, in the order of its probes, under the round
// they were sent in; a reply from another router is counted and set aside, a
// lost probe counted. Round boundaries here: discovery 6 probes, round 1 six,
// rounds 2 and 3 nine (the first link, unknown like the other, is the widest
// by coming first, and hop 1 gets the extra pass).
TEST(Rounds, SamplesCarryTheirRounds) {
    scripted_net net;
    scripted_path p;
    p.local = local;
    p.links = {{r1, 8000, 1.0, 1500, false}, {dst, 2000, 0.5, 1500, false}};
    const std::set<std::size_t> lost = {7, 22};
    constexpr std::size_t set_aside = 14;
    p.lost = [&net, &lost](const sent_datagram&) { return lost.count(net.sent.size() - 1) > 0; };
    p.answerer = [&net](const sent_datagram&, const net_addr& router) {
        return net.sent.size() - 1 == set_aside ? other : router;
    };
    size_plan plan = setup(net, p);
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(3, {1, 2});
    rounds_result r = run_rounds(plan, three_sizes(), judge.fn());

    ASSERT_EQ(r.stop, round_stop::done);
    ASSERT_EQ(net.sent.size(), 30u);
    ASSERT_EQ(r.hops.size(), 2u);
    auto round_of = [](std::size_t k) { return k < 6 ? 0 : k < 12 ? 1 : k < 21 ? 2 : 3; };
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
    ASSERT_EQ(net.sent[set_aside].ttl, 1);
    EXPECT_EQ(r.hops[0].addr, r1);
    EXPECT_EQ(r.hops[0].nrtchange, 1);
    ASSERT_EQ(r.hops[0].alt_routes.size(), 1u);
    EXPECT_EQ(r.hops[0].alt_routes[0].addr, other);
    EXPECT_EQ(r.hops[0].lost + r.hops[1].lost, 2);
    EXPECT_EQ(r.hops[0].probes_sent + r.hops[1].probes_sent, 30);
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
    // Discovery 9 probes, round 1 nine, later rounds twelve (the extra pass at hop 1).
    for (const row& c : std::vector<row>{
             {"every link done", same_path, nothing, 2, round_stop::done, 30, 30, ""},
             {"time budget", same_path,
              [](scripted_net&, round_options& o, size_plan&) { o.budget_s = 6; }, 0, round_stop::budget, -1, -1,
              ""},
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
        round_options o = three_sizes();
        c.setup(net, o, plan);
        scripted_scope scope(net);
        const double start = net.clock_ms;
        scripted_judge judge;
        if (c.done_after > 0)
            judge = scripted_judge::all_done_after(c.done_after, {1, 2, 3});
        ::testing::internal::CaptureStderr();
        rounds_result r = run_rounds(plan, o, judge.fn());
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
// four losses among its last eight outcomes on, 1.2 times the time per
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
    scripted_scope scope(net);
    scripted_judge judge = scripted_judge::all_done_after(1, {1, 2});
    round_options o = three_sizes();
    rounds_result r = run_rounds(plan, o, judge.fn());
    EXPECT_EQ(r.stop, round_stop::done);
    EXPECT_EQ(r.silent_from, 3);
    EXPECT_EQ(r.silent_to, 7);
    ASSERT_EQ(r.hops.size(), 7u);
    EXPECT_EQ(r.links.size(), 2u);
    EXPECT_EQ(ttls_of(net, 0, 21), "111222333444555666777");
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
    scripted_scope scope(net);
    // Hop 1's link and the last one done early: hop 2 is left alone.
    scripted_judge judge;
    judge.done_after = {{1, 1}, {3, 1}, {2, 6}};
    round_options o = three_sizes();
    rounds_result r = run_rounds(plan, o, judge.fn());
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
    // Paced hops get no second pass, and the others went on meanwhile.
    EXPECT_EQ(h2.samples.size() + static_cast<std::size_t>(h2.limited + h2.lost),
              static_cast<std::size_t>(h2.probes_sent));
}

}  // namespace
}  // namespace tervalin::testing
