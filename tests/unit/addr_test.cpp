// Addresses of both families: their text, their socket addresses, their order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/addr.h"
#include "support/packets.h"

namespace tervalin {
namespace {

// An IPv4 address from its dotted text.
net_addr v4(const char* text) { return ipv4_addr(inet_addr(text)); }

// An IPv6 address from its eight groups, as written.
net_addr v6(std::vector<std::uint16_t> groups) {
    in6_addr a{};
    for (std::size_t i = 0; i < 8 && i < groups.size(); i++) {
        a.s6_addr[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        a.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return ipv6_addr(a);
}

struct text_case {
    const char* name;
    net_addr a;
    const char* text;
    bool unspecified;
};

class AddrText : public ::testing::TestWithParam<text_case> {};

TEST_P(AddrText, Text) {
    const text_case& c = GetParam();
    EXPECT_EQ(addr_text(c.a), c.text);
    EXPECT_EQ(is_unspecified(c.a), c.unspecified);
}

INSTANTIATE_TEST_SUITE_P(Rows, AddrText, ::testing::Values(
    text_case{"Unset", net_addr{}, "0.0.0.0", false},
    text_case{"V4", v4("198.18.0.1"), "198.18.0.1", false},
    text_case{"V4Zero", ipv4_addr(0), "0.0.0.0", true},
    text_case{"V4AllOnes", ipv4_addr(0xffffffffu), "255.255.255.255", false},
    text_case{"V4HighBytes", v4("198.19.255.254"), "198.19.255.254", false},
    text_case{"V6Unspecified", v6({}), "::", true},
    text_case{"V6Loopback", v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1", false},
    text_case{"V6MiddleRun", v6({0x2001, 2, 0, 0, 0, 0, 0, 1}), "2001:2::1", false},
    text_case{"V6TrailingRun", v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::", false},
    // A single zero group stays as it is.
    text_case{"V6SingleZero", v6({0x2001, 2, 0, 1, 1, 1, 1, 1}), "2001:2:0:1:1:1:1:1", false},
    // Of two runs of equal length the first is compressed; of unequal the longer.
    text_case{"V6FirstOfEqualRuns", v6({0x2001, 2, 0, 0, 1, 0, 0, 1}), "2001:2::1:0:0:1", false},
    text_case{"V6LongerRun", v6({0x2001, 2, 0, 0, 1, 0, 0, 0}), "2001:2:0:0:1::", false},
    text_case{"V6LowerCaseNoLeadingZeros", v6({0x2001, 2, 0xabcd, 0x0ef0, 0, 0, 0, 0x00a}),
              "2001:2:abcd:ef0::a", false},
    text_case{"V4Mapped", v6({0, 0, 0, 0, 0, 0xffff, 0xc612, 0x0001}), "::ffff:198.18.0.1", false}),
    [](const ::testing::TestParamInfo<text_case>& i) { return std::string(i.param.name); });

struct sockaddr_case {
    const char* name;
    net_addr a;
    std::uint16_t port;
    int family;            // of the socket address
    socklen_t len;
};

class AddrSockaddr : public ::testing::TestWithParam<sockaddr_case> {};

// The socket address holds the address and the port in network order, and
// reads back as the same address and port.
TEST_P(AddrSockaddr, RoundTrip) {
    const sockaddr_case& c = GetParam();
    sockaddr_storage ss;
    std::memset(&ss, 0xa5, sizeof ss);
    socklen_t len = to_sockaddr(c.a, c.port, &ss);
    ASSERT_EQ(len, c.len);
    EXPECT_EQ(ss.ss_family, c.family);
    if (c.family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, &ss, sizeof sin);
        EXPECT_EQ(sin.sin_port, htons(c.port));
        EXPECT_EQ(sin.sin_addr.s_addr, ipv4_of(c.a));
    } else if (c.family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, &ss, sizeof sin6);
        EXPECT_EQ(sin6.sin6_port, htons(c.port));
        EXPECT_EQ(std::memcmp(&sin6.sin6_addr, c.a.bytes, 16), 0);
        EXPECT_EQ(sin6.sin6_flowinfo, 0u);
        EXPECT_EQ(sin6.sin6_scope_id, 0u);
    }
    std::uint16_t port = 1;
    EXPECT_EQ(from_sockaddr(ss, len, &port), c.a);
    EXPECT_EQ(port, c.family == AF_UNSPEC ? 0 : c.port);
}

INSTANTIATE_TEST_SUITE_P(Rows, AddrSockaddr, ::testing::Values(
    sockaddr_case{"V4", v4("198.18.1.2"), 33434, AF_INET, sizeof(sockaddr_in)},
    sockaddr_case{"V4PortZero", v4("198.19.0.1"), 0, AF_INET, sizeof(sockaddr_in)},
    sockaddr_case{"V6", v6({0x2001, 2, 0, 0, 0, 0, 0x12, 0x3456}), 0x8001, AF_INET6, sizeof(sockaddr_in6)},
    sockaddr_case{"V4Mapped", v6({0, 0, 0, 0, 0, 0xffff, 0xc612, 1}), 53, AF_INET6, sizeof(sockaddr_in6)},
    sockaddr_case{"Unset", net_addr{}, 80, AF_UNSPEC, 0}),
    [](const ::testing::TestParamInfo<sockaddr_case>& i) { return std::string(i.param.name); });

// A socket address of another family, or cut short of its own, is no address.
TEST(AddrSockaddrRefused, OtherFamilyOrShortLength) {
    sockaddr_storage ss;
    socklen_t len4 = to_sockaddr(v4("198.18.1.2"), 7, &ss);
    std::uint16_t port = 1;
    EXPECT_FALSE(is_set(from_sockaddr(ss, len4 - 1, &port)));
    EXPECT_EQ(port, 0);
    socklen_t len6 = to_sockaddr(v6({0x2001, 2, 0, 0, 0, 0, 0, 1}), 7, &ss);
    EXPECT_FALSE(is_set(from_sockaddr(ss, len6 - 1)));
    ss.ss_family = AF_UNIX;
    EXPECT_FALSE(is_set(from_sockaddr(ss, sizeof ss)));
}

// In order: unset first, then IPv4, then IPv6, each by its bytes in network
// order (198.18.0.2 before 198.19.0.1, whatever the host's byte order).
TEST(AddrOrder, AcrossFamilies) {
    const std::vector<net_addr> sorted = {
        net_addr{},
        ipv4_addr(0),
        v4("198.18.0.1"),
        v4("198.18.0.2"),
        v4("198.19.0.1"),
        ipv4_addr(0xffffffffu),
        v6({}),
        v6({0, 0, 0, 0, 0, 0xffff, 0xc612, 1}),
        v6({0x2001, 2, 0, 0, 0, 0, 0, 1}),
        v6({0x2001, 2, 0, 0, 0, 0, 0, 2}),
    };
    for (std::size_t i = 0; i < sorted.size(); i++) {
        net_addr copy = sorted[i];
        EXPECT_TRUE(copy == sorted[i]) << i;
        EXPECT_FALSE(copy != sorted[i]) << i;
        EXPECT_EQ(copy <=> sorted[i], std::strong_ordering::equal) << i;
        for (std::size_t j = i + 1; j < sorted.size(); j++) {
            EXPECT_TRUE(sorted[i] < sorted[j]) << i << " < " << j;
            EXPECT_TRUE(sorted[i] != sorted[j]) << i << " != " << j;
            EXPECT_TRUE(sorted[j] > sorted[i]) << j << " > " << i;
        }
    }
    // As keys: one entry per address, an IPv4 address apart from its mapped form.
    std::map<net_addr, int> seen;
    for (const net_addr& a : sorted)
        seen[a]++;
    seen[v4("198.18.0.1")]++;
    EXPECT_EQ(seen.size(), sorted.size());
    EXPECT_EQ(seen[v4("198.18.0.1")], 2);
    EXPECT_EQ(seen[v6({0, 0, 0, 0, 0, 0xffff, 0xc612, 1})], 1);
}

TEST(AddrV4, NetworkOrderKept) {
    net_addr a = v4("198.18.0.1");
    EXPECT_EQ(a.family, AF_INET);
    const std::uint8_t want[16] = {198, 18, 0, 1};
    EXPECT_EQ(std::memcmp(a.bytes, want, 16), 0);
    EXPECT_EQ(ipv4_of(a), inet_addr("198.18.0.1"));
    EXPECT_EQ(ipv4_of(v6({0, 0, 0, 0, 0, 0xffff, 0xc612, 1})), 0u);
    EXPECT_TRUE(is_set(a));
    EXPECT_FALSE(is_set(net_addr{}));
}

}  // namespace
}  // namespace tervalin
