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

// An IPv4 address from dotted text.
net_addr addr(const char* dotted);

// An IPv4 header of ihl words (options zero-filled), fields in network order.
// The addresses are IPv4 ones; an unset one is written as 0.0.0.0.
bytes ipv4_header(std::uint8_t proto, const net_addr& src, const net_addr& dst, int total_len,
                  std::uint8_t ttl = 64, std::uint16_t frag = 0, int ihl = 5);

// A probe datagram as it leaves the host: IP header, UDP header, payload of zeros.
bytes probe_datagram(const net_addr& src, const net_addr& dst, int len, int ttl, std::uint16_t sport,
                     std::uint16_t dport, std::uint16_t frag = 0);

// An ICMP error as a Linux router or host sends it: IP header, ICMP header
// (with nexthopmtu in the low 16 bits of the second word), and as much of the
// quoted datagram as keeps the packet within max_total bytes.
bytes icmp_error(std::uint8_t type, std::uint8_t code, const net_addr& from, const net_addr& to,
                 const bytes& quoted, std::uint16_t nexthopmtu = 0, std::size_t max_total = 576);

// An ICMP echo reply with payload bytes of data.
bytes icmp_echo_reply(const net_addr& from, const net_addr& to, int payload = 56);

// Reads a 16-bit field in network order.
std::uint16_t get16(const bytes& b, std::size_t off);
void put16(bytes& b, std::size_t off, std::uint16_t v);

}  // namespace tervalin::testing
