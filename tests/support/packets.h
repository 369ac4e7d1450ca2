// Building received and sent packets as bytes, for fixtures.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/addr.h"

namespace tervalin {

// How a test failure shows an address.
inline void PrintTo(const net_addr& a, std::ostream* os) {
    *os << (is_set(a) ? addr_text(a) : std::string("(unset)"));
}

}  // namespace tervalin

namespace tervalin::testing {

using bytes = std::vector<std::uint8_t>;

// Address in network order from dotted text.
std::uint32_t addr(const char* dotted);

// An IPv4 header of ihl words (options zero-filled), fields in network order.
bytes ipv4_header(std::uint8_t proto, std::uint32_t src, std::uint32_t dst, int total_len,
                  std::uint8_t ttl = 64, std::uint16_t frag = 0, int ihl = 5);

// A probe datagram as it leaves the host: IP header, UDP header, payload of zeros.
bytes probe_datagram(std::uint32_t src, std::uint32_t dst, int len, int ttl, std::uint16_t sport,
                     std::uint16_t dport, std::uint16_t frag = 0);

// An ICMP error as a Linux router or host sends it: IP header, ICMP header
// (with nexthopmtu in the low 16 bits of the second word), and as much of the
// quoted datagram as keeps the packet within max_total bytes.
bytes icmp_error(std::uint8_t type, std::uint8_t code, std::uint32_t from, std::uint32_t to,
                 const bytes& quoted, std::uint16_t nexthopmtu = 0, std::size_t max_total = 576);

// An ICMP echo reply with payload bytes of data.
bytes icmp_echo_reply(std::uint32_t from, std::uint32_t to, int payload = 56);

// Reads a 16-bit field in network order.
std::uint16_t get16(const bytes& b, std::size_t off);
void put16(bytes& b, std::size_t off, std::uint16_t v);

}  // namespace tervalin::testing
