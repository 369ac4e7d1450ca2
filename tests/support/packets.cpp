/*
 * Assembles test packets byte by byte. The probe, error and echo builders each start from
 * ipv4_header, grow the result to hold the next header and then write fields at fixed offsets from
 * the start of the packet. The growing has to come first, because put16 throws on an offset beyond
 * the end. Checksums stay zero.
 */
#include "support/packets.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>

namespace tervalin::testing {

net_addr addr(const char* dotted) { return ipv4_addr(inet_addr(dotted)); }

std::uint16_t get16(const bytes& b, std::size_t off) {
    return static_cast<std::uint16_t>(b.at(off) << 8 | b.at(off + 1));
}

void put16(bytes& b, std::size_t off, std::uint16_t v) {
    b.at(off) = static_cast<std::uint8_t>(v >> 8);
    b.at(off + 1) = static_cast<std::uint8_t>(v & 0xff);
}

// The value is copied as it stands, since it is already in network order.
static void put32n(bytes& b, std::size_t off, std::uint32_t network_order) {
    std::memcpy(&b.at(off), &network_order, 4);
}

bytes ipv4_header(std::uint8_t proto, const net_addr& src, const net_addr& dst, int total_len,
                  std::uint8_t ttl, std::uint16_t frag, int ihl) {
    bytes h(static_cast<std::size_t>(4 * ihl), 0);
    // The low half of the byte is the header length in words: ihl 5 gives 0x45 and 20 bytes, ihl 6
    // gives 0x46 and 24.
    h[0] = static_cast<std::uint8_t>(0x40 | (ihl & 0x0f));
    put16(h, 2, static_cast<std::uint16_t>(total_len));
    put16(h, 6, frag);
    h[8] = ttl;
    h[9] = proto;
    put32n(h, 12, ipv4_of(src));
    put32n(h, 16, ipv4_of(dst));
    return h;
}

bytes probe_datagram(const net_addr& src, const net_addr& dst, int len, int ttl, std::uint16_t sport,
                     std::uint16_t dport, std::uint16_t frag) {
    bytes p = ipv4_header(17, src, dst, len, static_cast<std::uint8_t>(ttl), frag);
    // Both headers are present even for a len below 28, while the length field still says len.
    p.resize(static_cast<std::size_t>(std::max(len, 28)), 0);
    put16(p, 20, sport);
    put16(p, 22, dport);
    put16(p, 24, static_cast<std::uint16_t>(len - 20));
    return p;
}

bytes icmp_error(std::uint8_t type, std::uint8_t code, const net_addr& from, const net_addr& to,
                 const bytes& quoted, std::uint16_t nexthopmtu, std::size_t max_total) {
    // At the default limit of 576 up to 548 bytes are quoted. A limit of 28 or less quotes
    // nothing, which also keeps the unsigned subtraction from wrapping.
    std::size_t quote = std::min(quoted.size(), max_total > 28 ? max_total - 28 : 0);
    bytes p = ipv4_header(1, from, to, static_cast<int>(28 + quote));
    p.resize(28, 0);
    p[20] = type;
    p[21] = code;
    put16(p, 26, nexthopmtu);
    p.insert(p.end(), quoted.begin(), quoted.begin() + static_cast<long>(quote));
    return p;
}

bytes icmp_echo_reply(const net_addr& from, const net_addr& to, int payload) {
    bytes p = ipv4_header(1, from, to, 28 + payload);
    p.resize(static_cast<std::size_t>(28 + payload), 0);
    p[20] = 0;  // echo reply
    return p;
}

}  // namespace tervalin::testing
