// The scripted network itself: replies, clock and random sequence behave as the tests assume.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/sys.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// Sends three datagrams over a two-link path and checks what comes back: an expiry at hop 1, a
// refusal by hop 1 for size, and a local send failure. Reply bytes are read at fixed offsets, with
// the ICMP header starting at byte 20, after the IP header.
TEST(ScriptedNet, PathAnswersPerTtlWithStoreAndForwardTimes) {
    scripted_net net;
    scripted_path p;
    p.local = addr("198.18.0.1");
    p.links = {{addr("198.18.1.1"), 8000, 1.0, 1500, false}, {addr("198.18.2.2"), 800, 2.0, 1006, false}};
    attach_path(net, p);
    scripted_scope scope(net);
    sockaddr_storage to;
    socklen_t tolen = to_sockaddr(addr("198.18.2.2"), 0, &to);

    bytes probe = probe_datagram(net_addr{}, addr("198.18.2.2"), 100, 1, 0x8001, 33435);
    double t0 = net.clock_ms;
    ASSERT_EQ(sys::os->send(4, probe.data(), probe.size(), &to, tolen), 100);
    timeval tmo{5, 0};
    ASSERT_GT(sys::os->wait(3, &tmo), 0);
    unsigned char buf[1024];
    sockaddr_storage from{};
    socklen_t fromlen = 0;
    timeval stamp{};
    ssize_t cc = sys::os->recv(3, buf, sizeof buf, &from, &fromlen, &stamp);
    EXPECT_EQ(cc, 128);  // 100 + 28
    EXPECT_EQ(buf[20], 11);
    EXPECT_EQ(from_sockaddr(from, fromlen), addr("198.18.1.1"));
    // The clock moves by the round trip: 1 ms of delay each way, plus 100 probe and 128 reply
    // bytes at 8000 bits per millisecond, so 2 + 0.228 = 2.228 ms.
    EXPECT_NEAR(net.clock_ms - t0, 2.0 + 228 * 8.0 / 8000, 1e-3);

    // A don't-fragment datagram above the second link's MTU: refused by hop 1.
    bytes big = probe_datagram(net_addr{}, addr("198.18.2.2"), 1200, 250, 0x8001, 33436, 0x4000);
    // The send itself succeeds, because 1200 bytes fit the first link's 1500; the refusal arrives
    // later as a reply. A TTL of 250 keeps the datagram from expiring at hop 1 instead.
    ASSERT_EQ(sys::os->send(4, big.data(), big.size(), &to, tolen), 1200);
    ASSERT_GT(sys::os->wait(3, &tmo), 0);
    cc = sys::os->recv(3, buf, sizeof buf, &from, &fromlen, &stamp);
    // Quoting all 1200 bytes would give 1228, so the error reply is cut at 576.
    EXPECT_EQ(cc, 576);
    EXPECT_EQ(buf[20], 3);
    EXPECT_EQ(buf[21], 4);
    // Bytes 26 and 27 carry the next link's MTU, high byte first.
    EXPECT_EQ(buf[26] << 8 | buf[27], 1006);

    // Above the first link: refused locally.
    bytes huge = probe_datagram(net_addr{}, addr("198.18.2.2"), 2000, 250, 0x8001, 33437, 0x4000);
    errno = 0;
    EXPECT_EQ(sys::os->send(4, huge.data(), huge.size(), &to, tolen), -1);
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
    // The draws interleave, so they agree only if the scripted sequence keeps its own state;
    // sharing the library's generator would make each side skip every other value.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(sys::os->random(), random());
}

// Sockets and options: every call recorded in order, the n-th one failing
// when the script says so, with the errno a caller would report.
TEST(ScriptedNet, SocketsAndOptionsAreRecordedAndFailOnRequest) {
    struct row {
        // Both positions count from 1, and 0 means that no call fails.
        int open_fails_at, option_fails_at;
        std::vector<int> open_results;    // of three openings
        std::vector<int> option_results;  // of two options set
    };
    for (const row& r : std::vector<row>{{0, 0, {3, 4, 5}, {0, 0}},
                                         {1, 0, {-1, 4, 5}, {0, 0}},
                                         {3, 2, {3, 4, -1}, {0, -1}}}) {
        scripted_net net;
        scripted_scope scope(net);
        std::vector<int> opened;
        for (int type : {SOCK_RAW, SOCK_RAW, SOCK_DGRAM}) {
            // Setting the same position again must not restart the count, or a failure at 3 would
            // never come.
            net.open_fails_at = r.open_fails_at;
            errno = 0;
            int fd = sys::os->open_socket(AF_INET, type, type == SOCK_RAW ? IPPROTO_RAW : 0);
            opened.push_back(fd);
            EXPECT_EQ(errno, fd < 0 ? EPERM : 0);
        }
        EXPECT_EQ(opened, r.open_results);
        // Failed openings are recorded too, so the count is 3 in every row.
        ASSERT_EQ(net.opened.size(), 3u);
        EXPECT_EQ(net.opened[1].type, SOCK_RAW);
        EXPECT_EQ(net.opened[1].protocol, IPPROTO_RAW);
        EXPECT_EQ(net.opened[2].type, SOCK_DGRAM);

        net.option_fails_at = r.option_fails_at;
        int on = 1;
        std::vector<int> set;
        errno = 0;
        // Descriptor 3 is accepted even in the row where its opening failed.
        set.push_back(sys::os->set_option(3, IPPROTO_IP, IP_HDRINCL, &on, sizeof on));
        set.push_back(sys::os->set_option(4, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on));
        EXPECT_EQ(set, r.option_results);
        // The only failing option is the second and last call, so errno is still the one it set.
        if (r.option_fails_at != 0) {
            EXPECT_EQ(errno, ENOPROTOOPT);
        }
        ASSERT_EQ(net.options.size(), 2u);
        EXPECT_EQ(net.options[0].sock, 3);
        EXPECT_EQ(net.options[0].name, IP_HDRINCL);
        EXPECT_EQ(net.options[1].level, SOL_SOCKET);
    }
}

TEST(ScriptedNet, ProtocolProcessIdAndTerminalAreTheScripts) {
    scripted_net net;
    // A value wider than 16 bits shows that the id is passed on uncut.
    net.pid = 0x12345;
    net.icmp_protocol = -1;
    {
        // The inner block ends the scope before the final check, while the network it uses is
        // still alive.
        scripted_scope scope(net);
        EXPECT_EQ(sys::os->process_id(), 0x12345);
        EXPECT_EQ(sys::os->icmp_protocol(), -1);
        EXPECT_FALSE(sys::os->stderr_is_tty());
    }
    // Out of scope the real system answers again.
    EXPECT_EQ(sys::os, &sys::real);
}

}  // namespace
}  // namespace tervalin::testing
