// The probe size schedule: contents per chunk, the shuffle's draws, and a failed allocation.
#include <gtest/gtest.h>

#include "support/alloc_limit.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "hop/schedule.h"
#include "core/state.h"
#include "transport/transport.h"
#include "core/sys.h"
#include "support/scripted_net.h"

namespace tervalin {
namespace {

using testing::scripted_net;
using testing::scripted_scope;

// The value that an unseeded generator yields at draw number k (0-based):
// tells how many draws the code under test has made.
long libc_draw(int k) {
    srandom(1);
    long r = 0;
    for (int i = 0; i <= k; i++)
        r = random();
    return r;
}

struct schedule_case {
    int minlen, incr, nsizes, npack;
    std::vector<int> chunks;  // expected chunk lengths
};

class GenSizeSchedule : public ::testing::TestWithParam<schedule_case> {};

// Every chunk holds exactly the sizes the unshuffled list had there, and the
// whole schedule draws 28 numbers per entry.
TEST_P(GenSizeSchedule, ChunksHoldTheirOwnSizes) {
    const schedule_case& c = GetParam();
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    std::vector<int> got = gen_size_schedule(c.minlen, c.incr, c.nsizes, c.npack);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.npack));

    int start = 0;
    for (int len : c.chunks) {
        std::vector<int> want;
        for (int k = start; k < start + len; k++)
            want.push_back(c.minlen + (k % c.nsizes) * c.incr);
        std::sort(want.begin(), want.end());
        std::vector<int> have(got.begin() + start, got.begin() + start + len);
        std::sort(have.begin(), have.end());
        EXPECT_EQ(have, want) << "chunk at " << start;
        start += len;
    }
    EXPECT_EQ(start, c.npack);
    EXPECT_EQ(sys::os->random(), libc_draw(28 * c.npack)) << "draw count";
}

INSTANTIATE_TEST_SUITE_P(Rows, GenSizeSchedule, ::testing::Values(
    // 45 sizes x 32 probes: eight chunks of 180, four whole blocks each.
    schedule_case{64, 32, 45, 1440, std::vector<int>(8, 180)},
    // 100 entries: eight chunks of 12 and a last one of 4 (entries 96 to 99).
    schedule_case{64, 10, 10, 100, {12, 12, 12, 12, 12, 12, 12, 12, 4}},
    // Below eight entries the whole list is one chunk.
    schedule_case{64, 32, 2, 6, {6}},
    schedule_case{200, 1, 1, 1, {1}}));

TEST(GenSizeScheduleOrder, EachSizeEveryProbeAndActuallyShuffled) {
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    std::vector<int> s = gen_size_schedule(64, 32, 45, 1440);
    ASSERT_EQ(s.size(), 1440u);
    std::map<int, int> count;
    for (int k = 0; k < 1440; k++)
        count[s[k]]++;
    ASSERT_EQ(count.size(), 45u);
    for (auto [size, n] : count) {
        EXPECT_EQ((size - 64) % 32, 0);
        EXPECT_EQ(n, 32) << size;
    }
    int moved = 0;
    for (int k = 0; k < 1440; k++)
        moved += s[k] != 64 + (k % 45) * 32;
    EXPECT_GT(moved, 1000);
}

TEST(GenSizeScheduleOrder, SameFirstScheduleInEveryRun) {
    std::vector<int> first[2];
    for (auto& v : first) {
        reset_run_state();
        scripted_net net;
        scripted_scope scope(net);
        v = gen_size_schedule(64, 32, 10, 80);
        ASSERT_EQ(v.size(), 80u);
    }
    EXPECT_EQ(first[0], first[1]);
    // A second call in the same run rebuilds from scratch with later draws.
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    gen_size_schedule(64, 32, 10, 80);
    EXPECT_NE(gen_size_schedule(64, 32, 10, 80), first[0]);
}

TEST(Shuffle, FollowsTheDrawsOfTheGenerator) {
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    int list[5] = {10, 20, 30, 40, 50};
    shuffle(list, 5);

    // The same mixing by hand: 70 steps, a then b, swap when they differ.
    int want[5] = {10, 20, 30, 40, 50};
    srandom(1);
    for (int i = 0; i < 70; i++) {
        int a = static_cast<int>(random() % 5);
        int b = static_cast<int>(random() % 5);
        std::swap(want[a], want[b]);
    }
    EXPECT_TRUE(std::equal(list, list + 5, want));
    EXPECT_EQ(sys::os->random(), libc_draw(140));
}

TEST(Shuffle, OneEntryDrawsButStaysAndNoEntryDrawsNothing) {
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    int one = 77;
    shuffle(&one, 1);
    EXPECT_EQ(one, 77);
    shuffle(&one, 0);
    shuffle(&one, -3);
    EXPECT_EQ(sys::os->random(), libc_draw(28));
}

// Each call returns a list of its own: a smaller one after a larger, and a
// much larger one, each holds exactly its own sizes.
TEST(ScheduleList, EachCallHoldsItsOwnSizes) {
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    std::vector<int> big = gen_size_schedule(64, 32, 10, 100);
    std::vector<int> small = gen_size_schedule(64, 32, 5, 20);
    EXPECT_EQ(big.size(), 100u);
    std::vector<int> v = small;
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<int>{64, 64, 64, 64, 96, 96, 96, 96, 128, 128, 128, 128,
                                   160, 160, 160, 160, 192, 192, 192, 192}));
    std::vector<int> w = gen_size_schedule(100, 1, 50, 5000);
    ASSERT_EQ(w.size(), 5000u);
    std::sort(w.begin(), w.end());
    for (int k = 0; k < 5000; k++)
        ASSERT_EQ(w[k], 100 + k / 100);
}

TEST(ScheduleList, NoEntriesGiveAnEmptyListAndNoDraws) {
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    EXPECT_TRUE(gen_size_schedule(64, 32, 10, 0).empty());
    EXPECT_TRUE(gen_size_schedule(64, 32, 10, -5).empty());
    EXPECT_EQ(sys::os->random(), libc_draw(0));
}

#ifndef TERVALIN_NO_ALLOC_LIMIT
// In a child process: exits 0 when the unobtainable list comes back empty.
void schedule_within_1gb() {
    testing::limit_address_space(1UL << 30);
    std::vector<int> s = gen_size_schedule(64, 1, 1, INT_MAX);
    std::exit(s.empty() ? 0 : 2);
}
#endif

TEST(ScheduleListDeathTest, UnobtainableListIsEmpty) {
#ifdef TERVALIN_NO_ALLOC_LIMIT
    GTEST_SKIP() << "address-space limits do not combine with the address sanitizer";
#else
    reset_run_state();
    EXPECT_EXIT(schedule_within_1gb(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace tervalin
