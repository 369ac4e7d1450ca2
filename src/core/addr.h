// A host's address, IPv4 or IPv6, as every part of the program keeps it: its
// printed form, its order, and its way to and from the socket interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <compare>
#include <cstdint>
#include <string>

namespace tervalin {

// family is AF_INET or AF_INET6, or AF_UNSPEC while no address is set. An
// IPv4 address takes the first 4 bytes in network order; every byte an
// address does not use stays zero.
struct net_addr {
    sa_family_t family = AF_UNSPEC;
    std::uint8_t bytes[16] = {};
};

// An IPv4 address in network order.
net_addr ipv4_addr(std::uint32_t addr);

// An IPv6 address.
net_addr ipv6_addr(const in6_addr& addr);

// The IPv4 address in network order; 0 for any other family.
std::uint32_t ipv4_of(const net_addr& a);

// Whether an address is set (of either family).
bool is_set(const net_addr& a);

// The unspecified address of its family (0.0.0.0 or ::), which names no host.
bool is_unspecified(const net_addr& a);

// The address of a socket address of len bytes, and its port (host order)
// in *port when asked; unset for another family or a length too short for its own.
net_addr from_sockaddr(const sockaddr_storage& ss, socklen_t len, std::uint16_t* port = nullptr);

// Fills *ss with a and port (host order); the socket address's length, or 0
// (*ss zero-filled) when a is unset.
socklen_t to_sockaddr(const net_addr& a, std::uint16_t port, sockaddr_storage* ss);

// Equal when of one family and, set, the same address. Ordered by family
// number (unset, then IPv4, then IPv6), then byte by byte in network order.
bool operator==(const net_addr& a, const net_addr& b);
std::strong_ordering operator<=>(const net_addr& a, const net_addr& b);

// Dotted decimal for IPv4, the compressed form of RFC 5952 for IPv6
// (lower-case hex, the longest run of two or more zero groups as "::", an
// IPv4-mapped address ending in dotted decimal). An unset address reads as
// 0.0.0.0, as the program has always shown a missing one.
std::string addr_text(const net_addr& a);

}  // namespace tervalin
