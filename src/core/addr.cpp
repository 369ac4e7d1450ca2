/*
 * Converts IPv4 and IPv6 addresses between socket structures, a family-tagged byte array and text.
 * Address bytes stay in network order throughout, while ports are in host order outside the socket
 * structures. The family decides how many bytes count, so comparisons and zero tests ignore the
 * rest of the array.
 */
#include "core/addr.h"

#include <arpa/inet.h>
#include <cstring>

namespace tervalin {

namespace {

// The bytes an address of family f uses.
std::size_t length_of(sa_family_t f) { return f == AF_INET ? 4 : f == AF_INET6 ? 16 : 0; }

}  // namespace

// Takes the value in network order, as s_addr holds it; the bytes are copied unswapped.
net_addr ipv4_addr(std::uint32_t addr) {
    net_addr a;
    a.family = AF_INET;
    std::memcpy(a.bytes, &addr, 4);
    return a;
}

net_addr ipv6_addr(const in6_addr& addr) {
    net_addr a;
    a.family = AF_INET6;
    std::memcpy(a.bytes, &addr, 16);
    return a;
}

std::uint32_t ipv4_of(const net_addr& a) {
    std::uint32_t v = 0;
    if (a.family == AF_INET)
        std::memcpy(&v, a.bytes, 4);
    return v;
}

bool is_set(const net_addr& a) { return a.family == AF_INET || a.family == AF_INET6; }

bool is_unspecified(const net_addr& a) {
    // Without this check, a zero length would skip the loop and report an unset address as
    // unspecified.
    if (!is_set(a))
        return false;
    for (std::size_t i = 0; i < length_of(a.family); i++)
        if (a.bytes[i] != 0)
            return false;
    return true;
}

net_addr from_sockaddr(const sockaddr_storage& ss, socklen_t len, std::uint16_t* port) {
    net_addr a;
    std::uint16_t p = 0;
    if (len >= static_cast<socklen_t>(sizeof(sockaddr_in)) && ss.ss_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, &ss, sizeof sin);
        a = ipv4_addr(sin.sin_addr.s_addr);
        p = ntohs(sin.sin_port);
    } else if (len >= static_cast<socklen_t>(sizeof(sockaddr_in6)) && ss.ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, &ss, sizeof sin6);
        a = ipv6_addr(sin6.sin6_addr);
        p = ntohs(sin6.sin6_port);
    }
    // The port is written even when nothing matched, so the caller then reads 0.
    if (port != nullptr)
        *port = p;
    return a;
}

socklen_t to_sockaddr(const net_addr& a, std::uint16_t port, sockaddr_storage* ss) {
    // Clears the whole storage, so nothing stale remains past the shorter IPv4 structure or when 0
    // is returned.
    std::memset(ss, 0, sizeof *ss);
    if (a.family == AF_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr, a.bytes, 4);
        std::memcpy(ss, &sin, sizeof sin);
        return sizeof sin;
    }
    if (a.family == AF_INET6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(&sin6.sin6_addr, a.bytes, 16);
        std::memcpy(ss, &sin6, sizeof sin6);
        return sizeof sin6;
    }
    return 0;
}

bool operator==(const net_addr& a, const net_addr& b) {
    return a.family == b.family && std::memcmp(a.bytes, b.bytes, length_of(a.family)) == 0;
}

std::strong_ordering operator<=>(const net_addr& a, const net_addr& b) {
    if (a.family != b.family)
        return a.family <=> b.family;
    int c = std::memcmp(a.bytes, b.bytes, length_of(a.family));
    return c <=> 0;
}

std::string addr_text(const net_addr& a) {
    char text[INET6_ADDRSTRLEN];
    if (!is_set(a) || inet_ntop(a.family, a.bytes, text, sizeof text) == nullptr)
        return "0.0.0.0";
    return text;
}

}  // namespace tervalin
