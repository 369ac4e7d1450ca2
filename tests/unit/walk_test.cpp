// The hop-by-hop walk against a scripted path: each hop is handed on as soon
// as its probing ends, before the next hop's first probe, with its record
// and its trace; a signal ends the walk with the interrupted hop's samples
// and the path summed up to the last analysed hop.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "hop/walk.h"
#include "hop_setup.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// Three links: 10 Mbit/s and 1 ms, 2 Mbit/s and 5 ms, 40 Mbit/s and 0.5 ms.
scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 5}, {dst, 40000, 0.5}};
    return p;
}

// A hop as the sink saw it, and how many probes had left by then.
struct handed {
    std::size_t sent = 0;
    hop_trace trace;
    std::optional<hop_record> record;
};

struct walked {
    walk_result result;
    std::vector<handed> hops;
};

// Walks the three links with 2 probes at each of 3 sizes, from first_ttl.
walked walk_three(scripted_net& net, int first_ttl) {
    size_plan plan = setup_run(net, three_links(), 2, 3, 128);
    scripted_scope scope(net);
    walked w;
    walk_options opt{plan, fit_options{}, 2, first_ttl, 30};
    probe_target target = target_of(three_links());
    w.result = walk_path(target, opt, [&](walked_hop& h) { w.hops.push_back({net.sent.size(), h.trace, h.record}); });
    return w;
}

TEST(Walk, EachHopIsHandedOnAsItEndsTheReferenceFirst) {
    scripted_net net;
    walked w = walk_three(net, 2);
    ASSERT_EQ(w.hops.size(), 3u);
    for (std::size_t i = 0; i < w.hops.size(); i++) {
        const handed& h = w.hops[i];
        SCOPED_TRACE(i);
        // Six probes a hop, none of the next hop's sent yet.
        EXPECT_EQ(h.sent, 6 * (i + 1));
        EXPECT_EQ(h.trace.ttl, static_cast<int>(i) + 1);
        EXPECT_EQ(h.trace.raw.size(), 6u);
        ASSERT_TRUE(h.trace.estimate);
        ASSERT_TRUE(h.record);
        EXPECT_EQ(h.record->ttl, static_cast<int>(i) + 1);
        EXPECT_TRUE(h.record->measured);
        EXPECT_FALSE(h.record->host.name);  // names are the report's to look up
        // The reference hop has no link; the others are differenced
        // against the hop before: their trace keeps its reference.
        EXPECT_EQ(h.record->reference, i == 0);
        EXPECT_EQ(h.record->link.has_value(), i > 0);
        EXPECT_EQ(h.trace.ref.local, i == 0);
    }
    EXPECT_NEAR(*w.hops[1].record->link->bandwidth_kbps, 2000, 1);
    EXPECT_NEAR(*w.hops[2].record->link->bandwidth_kbps, 40000, 400);
    EXPECT_TRUE(w.hops[2].record->reached);
    EXPECT_TRUE(w.result.reached);
    EXPECT_FALSE(w.result.error.raised());
    EXPECT_EQ(w.result.interrupted, 0);
    ASSERT_TRUE(w.result.summary);
    EXPECT_EQ(w.result.summary->hops, 3);
    EXPECT_EQ(w.result.summary->bottleneck_ttl, 2);
}

// A signal in hop 3: its samples so far go to the trace without a record,
// and the path is summed up to hop 2.
TEST(Walk, ASignalEndsTheWalkWithTheInterruptedHopsSamples) {
    scripted_net net;
    net.interrupt_after_sends = 15;
    walked w = walk_three(net, 1);
    ASSERT_EQ(w.hops.size(), 3u);
    EXPECT_TRUE(w.hops[1].record);
    const handed& cut = w.hops[2];
    EXPECT_EQ(cut.trace.ttl, 3);
    EXPECT_FALSE(cut.record);
    EXPECT_FALSE(cut.trace.estimate);
    EXPECT_GT(cut.trace.raw.size(), 0u);
    EXPECT_LT(cut.trace.raw.size(), 6u);
    EXPECT_EQ(w.result.interrupted, 3);
    EXPECT_FALSE(w.result.reached);
    ASSERT_TRUE(w.result.summary);
    EXPECT_EQ(w.result.summary->hops, 2);
}

}  // namespace
}  // namespace tervalin::testing
