// The link emulator's reading of a queued packet's header: a table of IPv4
// and IPv6 packets (extension headers included) -> size on the wire, log
// fields, hop count and destination; and for every one cut at every length,
// nothing read past the bytes copied.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ipheader.h"

namespace tervalin::linkemu {
namespace {

using bytes = std::vector<unsigned char>;

bytes ipv4(unsigned total, unsigned id, unsigned ttl, unsigned proto)
{
    return {0x45, 0, uint8_t(total >> 8), uint8_t(total), uint8_t(id >> 8), uint8_t(id), 0x40, 0,
            uint8_t(ttl), uint8_t(proto), 0, 0, 198, 18, 1, 1, 198, 18, 3, 2};
}

// An IPv6 header from 2001:2:0:1::1 to 2001:2:0:3::2 with traffic class 0xa5
// (whose low nibble shares a byte with the flow label).
bytes ipv6(unsigned flow, unsigned payload, unsigned next, unsigned hops)
{
    bytes b = {0x6a, uint8_t(0x50 | flow >> 16), uint8_t(flow >> 8), uint8_t(flow), uint8_t(payload >> 8),
               uint8_t(payload), uint8_t(next), uint8_t(hops)};
    const unsigned char src[16] = {0x20, 0x01, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char dst[16] = {0x20, 0x01, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2};
    b.insert(b.end(), src, src + 16);
    b.insert(b.end(), dst, dst + 16);
    return b;
}

// An extension header of `len` bytes whose next header is `next`; its length
// byte as the header's kind counts it (AH in 4-byte units less 2, the fragment
// header none, the rest in 8-byte units less 1).
bytes ext(unsigned kind, unsigned next, unsigned len)
{
    bytes b(len, 0xee);
    b[0] = uint8_t(next);
    b[1] = kind == 44 ? 0 : kind == 51 ? uint8_t(len / 4 - 2) : uint8_t(len / 8 - 1);
    return b;
}

// The first n bytes of b.
bytes head(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + n); }

bytes cat(std::vector<bytes> parts)
{
    bytes all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct header_case {
    std::string name;
    bytes packet;  // the bytes the queue copied
    int family;
    int64_t size;
    uint32_t ident;
    unsigned proto, hops;
    unsigned dst_last;  // the destination's last byte
};

std::vector<header_case> cases()
{
    const bytes udp(8, 0x11);
    return {
        {"ipv4_udp", cat({ipv4(1500, 0x1234, 5, 17), udp}), 4, 1500, 0x1234, 17, 5, 2},
        {"ipv4_icmp_ttl1", ipv4(84, 0xfffe, 1, 1), 4, 84, 0xfffe, 1, 1, 2},
        {"ipv6_udp", cat({ipv6(0xabcde, 1452, 17, 3), udp}), 6, 1492, 0xabcde, 17, 3, 2},
        {"ipv6_icmp_empty_payload", ipv6(0, 0, 58, 64), 6, 40, 0, 58, 64, 2},
        {"ipv6_largest_payload", ipv6(0xfffff, 65535, 17, 255), 6, 65575, 0xfffff, 17, 255, 2},
        // Hop-by-hop (8 bytes), then a fragment header (8), then UDP.
        {"ipv6_hop_by_hop_fragment", cat({ipv6(1, 1000, 0, 9), ext(0, 44, 8), ext(44, 17, 8), udp}), 6, 1040, 1, 17,
         9, 2},
        // A routing header of 24 bytes (length byte 2), then ICMPv6.
        {"ipv6_routing", cat({ipv6(2, 200, 43, 9), ext(43, 58, 24), udp}), 6, 240, 2, 58, 9, 2},
        // AH of 24 bytes (length byte 4), destination options of 16, then UDP.
        {"ipv6_ah_options", cat({ipv6(3, 300, 51, 9), ext(51, 60, 24), ext(60, 17, 16)}), 6, 340, 3, 17, 9, 2},
        // The copy ends inside the chain: destination options of 16 bytes of
        // which 8 were copied, followed by a fragment header not copied.
        {"ipv6_chain_cut", cat({ipv6(4, 400, 60, 9), head(ext(60, 44, 16), 8)}), 6,
         440, 4, 44, 9, 2},
        // Nothing walks past "no next header".
        {"ipv6_no_next_header", cat({ipv6(5, 8, 59, 9), ext(0, 17, 8)}), 6, 48, 5, 59, 9, 2},
        {"version_5", cat({bytes{0x50}, bytes(47, 0)}), 0, 48, 0, 0, 0, 0},
        {"ipv4_short", head(ipv4(60, 1, 9, 17), 19), 0, 19, 0, 0, 0, 0},
        {"ipv6_short", head(ipv6(1, 8, 17, 9), 39), 0, 39, 0, 0, 0, 0},
        {"empty", {}, 0, 0, 0, 0, 0, 0},
    };
}

void PrintTo(const header_case &c, std::ostream *os) { *os << c.name; }

class Header : public ::testing::TestWithParam<header_case> {};

TEST_P(Header, Fields)
{
    const auto &c = GetParam();
    ipheader h = read_ipheader(c.packet.data(), c.packet.size());
    EXPECT_EQ(h.family, c.family);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.ident, c.ident);
    EXPECT_EQ(h.proto, c.proto);
    EXPECT_EQ(h.hops, c.hops);
    if (c.family == 4) {
        const unsigned char want[4] = {198, 18, 3, 2};
        EXPECT_EQ(memcmp(h.dst, want, 4), 0);
    } else if (c.family == 6) {
        const unsigned char want[16] = {0x20, 0x01, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2};
        EXPECT_EQ(memcmp(h.dst, want, 16), 0);
    }
}

// Every cut of the packet is read alike whatever follows the cut (two
// different fillings past it), and in a buffer that ends at the cut (which
// AddressSanitizer builds watch): nothing past the copied bytes is read.
TEST_P(Header, NothingReadPastTheCopy)
{
    const auto &c = GetParam();
    for (size_t n = 0; n <= c.packet.size(); n++) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        bytes a = head(c.packet, n), b = a;
        a.resize(n + 64, 0x00);
        b.resize(n + 64, 0xff);
        ipheader ha = read_ipheader(a.data(), n), hb = read_ipheader(b.data(), n);
        EXPECT_EQ(ha.family, hb.family);
        EXPECT_EQ(ha.size, hb.size);
        EXPECT_EQ(ha.proto, hb.proto);
        EXPECT_EQ(ha.ident, hb.ident);
        EXPECT_EQ(ha.hops, hb.hops);
        EXPECT_EQ(memcmp(ha.dst, hb.dst, sizeof ha.dst), 0);
        // Too short for its whole header: not taken for IP at all.
        if (n < (c.family == 6 ? 40u : 20u)) {
            EXPECT_EQ(ha.family, 0);
        }
        auto exact = std::make_unique<unsigned char[]>(n);
        if (n) memcpy(exact.get(), c.packet.data(), n);
        EXPECT_EQ(read_ipheader(exact.get(), n).size, ha.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, Header, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace tervalin::linkemu
