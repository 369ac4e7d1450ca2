// The scripted network itself: replies, clock and random sequence behave as the tests assume.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "run/sys.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

TEST(ScriptedNet, PathAnswersPerTtlWithStoreAndForwardTimes) {
    scripted_net net;
    scripted_path p;
    p.local = addr("198.18.0.1");
    p.links = {{addr("198.18.1.1"), 8000, 1.0, 1500, false}, {addr("198.18.2.2"), 800, 2.0, 1006, false}};
    attach_path(net, p);
    scripted_scope scope(net);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr("198.18.2.2");

    bytes probe = probe_datagram(0, to.sin_addr.s_addr, 100, 1, 0x8001, 33435);
    double t0 = net.clock_ms;
    ASSERT_EQ(sys::os->send(4, probe.data(), probe.size(), &to), 100);
    timeval tmo{5, 0};
    ASSERT_GT(sys::os->wait(3, &tmo), 0);
    unsigned char buf[1024];
    sockaddr_in from{};
    timeval stamp{};
    ssize_t cc = sys::os->recv(3, buf, sizeof buf, &from, &stamp);
    EXPECT_EQ(cc, 128);  // 100 + 28
    EXPECT_EQ(buf[20], 11);
    EXPECT_EQ(from.sin_addr.s_addr, addr("198.18.1.1"));
    EXPECT_NEAR(net.clock_ms - t0, 2.0 + 228 * 8.0 / 8000, 1e-3);

    // A don't-fragment datagram above the second link's MTU: refused by hop 1.
    bytes big = probe_datagram(0, to.sin_addr.s_addr, 1200, 250, 0x8001, 33436, 0x4000);
    ASSERT_EQ(sys::os->send(4, big.data(), big.size(), &to), 1200);
    ASSERT_GT(sys::os->wait(3, &tmo), 0);
    cc = sys::os->recv(3, buf, sizeof buf, &from, &stamp);
    EXPECT_EQ(cc, 576);
    EXPECT_EQ(buf[20], 3);
    EXPECT_EQ(buf[21], 4);
    EXPECT_EQ(buf[26] << 8 | buf[27], 1006);

    // Above the first link: refused locally.
    bytes huge = probe_datagram(0, to.sin_addr.s_addr, 2000, 250, 0x8001, 33437, 0x4000);
    errno = 0;
    EXPECT_EQ(sys::os->send(4, huge.data(), huge.size(), &to), -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

TEST(ScriptedNet, SilenceRunsTheClockOutAndRandomMatchesTheLibrary) {
    scripted_net net;
    scripted_scope scope(net);
    double t0 = net.clock_ms;
    timeval tmo{2, 500000};
    EXPECT_EQ(sys::os->wait(3, &tmo), 0);
    EXPECT_DOUBLE_EQ(net.clock_ms - t0, 2500.0);
    // An unseeded C library generator starts with the state of seed 1.
    srandom(1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(sys::os->random(), random());
}

}  // namespace
}  // namespace tervalin::testing
