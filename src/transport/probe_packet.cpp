#include "transport/probe_packet.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "core/state.h"
#include "core/sys.h"
#include "transport/transport.h"

namespace tervalin {

namespace {

// Byte offsets of the fields of the outgoing datagram.
constexpr int off_tos = 1;
constexpr int off_len = 2;
constexpr int off_id = 4;
constexpr int off_frag = 6;
constexpr int off_ttl = 8;
constexpr int off_proto = 9;
constexpr int off_src = 12;
constexpr int off_dst = 16;
constexpr int off_sport = 20;
constexpr int off_dport = 22;
constexpr int off_ulen = 24;
constexpr int off_ucheck = 26;
constexpr int off_pid = 28;

void store16(int off, std::uint16_t v) { std::memcpy(transport.outpacket + off, &v, 2); }
void store32(int off, std::uint32_t v) { std::memcpy(transport.outpacket + off, &v, 4); }

}  // namespace

bool prepare_outpacket(int tos) {
    if (transport.outpacket == nullptr) {
        transport.outpacket = static_cast<unsigned char*>(std::malloc(outpacket_size));
        if (transport.outpacket == nullptr)
            return false;
    }
    std::memset(transport.outpacket, 0, outpacket_size);
    transport.outpacket[0] = 0x45;  // version 4, header of 5 words
    transport.outpacket[off_tos] = static_cast<unsigned char>(tos);
    transport.outpacket[off_proto] = IPPROTO_UDP;
    return true;
}

void set_ident(int pid) {
    transport.pid = pid;
    transport.ident = static_cast<std::uint16_t>((pid & 0xffff) | 0x8000);
}

void set_source_address(const net_addr& addr) {
    transport.source = addr;
    if (transport.outpacket != nullptr && addr.family == AF_INET)
        store32(off_src, ipv4_of(addr));
}

namespace {

// A mixing of 64 bits (the finaliser of splitmix64).
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A permutation of the numbers of 2 * half bits, keyed by the run's secret:
// a Feistel network of keyed rounds over the two halves.
std::uint32_t permute(std::uint32_t x, int half) {
    constexpr int rounds = 6;
    std::uint32_t mask = (1u << half) - 1;
    std::uint32_t left = (x >> half) & mask;
    std::uint32_t right = x & mask;
    for (int i = 0; i < rounds; i++) {
        std::uint64_t k = transport.flow_secret ^ (static_cast<std::uint64_t>(i + 1) << 56) ^
                          (static_cast<std::uint64_t>(half) << 48);
        std::uint32_t f = static_cast<std::uint32_t>(mix64(k ^ right)) & mask;
        std::uint32_t next = left ^ f;
        left = right;
        right = next;
    }
    return (left << half) | right;
}

// The permutation of the non-zero numbers of 2 * half bits that walks the
// keyed one's cycles past 0: x (not 0) never maps to 0, and no two do alike.
std::uint32_t permute_nonzero(std::uint32_t x, int half) {
    std::uint32_t y = permute(x, half);
    while (y == 0)
        y = permute(y, half);
    return y;
}

}  // namespace

void draw_flow_secret() {
    transport.flow_secret = sys::os->secret();
    transport.ident = static_cast<std::uint16_t>(0x8000 | (mix64(transport.flow_secret) & 0x7fff));
}

const sent_probe& probe_sent(int seq) {
    static const sent_probe none{};
    const sent_probe& p = transport.sent[static_cast<std::size_t>(seq) % transport.sent.size()];
    return seq > 0 && p.seq == seq ? p : none;
}

void remember_sent(const sent_probe& p) {
    if (p.seq > 0)
        transport.sent[static_cast<std::size_t>(p.seq) % transport.sent.size()] = p;
}

void fill_payload(int size) {
    if (transport.outpacket == nullptr)
        return;
    // Whole words from byte 32 while the next one starts below size; the last
    // may reach up to 3 bytes past it, never past the buffer.
    for (int i = opacket_size; i < size && i + 4 <= outpacket_size; i += 4) {
        std::uint32_t w = static_cast<std::uint32_t>(sys::os->random());
        std::memcpy(transport.outpacket + i, &w, 4);
    }
}

std::uint16_t probe_dport(int seq) {
    if (transport.one_flow)
        return settings.port;
    return static_cast<std::uint16_t>(settings.port + (seq & 0x3f));
}

std::uint16_t probe_ip_id(int seq) {
    if (!transport.one_flow)
        return 0;
    long long k = (static_cast<long long>(seq) - 1) % 65535;
    if (k < 0)
        k += 65535;
    return static_cast<std::uint16_t>(permute_nonzero(static_cast<std::uint32_t>(k + 1), 8));
}

std::uint32_t probe_tag6(int seq) {
    if (!transport.one_flow)
        return 0;
    std::uint32_t n = static_cast<std::uint32_t>(seq);
    return permute_nonzero(n != 0 ? n : 1, 16);
}

namespace {

// What probe seq as rq asks for carries.
sent_probe record_of(const probe_request& rq, int seq) {
    sent_probe p;
    p.seq = seq;
    p.to = rq.to;
    p.from = transport.source.family == rq.to.family ? transport.source : net_addr{};
    p.sport = transport.ident;
    p.dport = probe_dport(seq);
    p.size = rq.size;
    if (rq.to.family == AF_INET6) {
        p.tag = probe_tag6(seq);
        p.dont_fragment = true;  // IPV6_DONTFRAG: IPv6 routers never fragment
    } else {
        p.ip_id = probe_ip_id(seq);
        p.dont_fragment = (rq.frag & dont_fragment) != 0;
    }
    return p;
}

}  // namespace

namespace {

ssize_t send_probe6(const probe_request& rq, int seq) {
    int len = rq.size;
    int ttl = rq.ttl;
    if (len < min_probe_size6) {
        errno = EINVAL;
        return -1;
    }
    if (ttl != transport.hop_limit6) {
        if (sys::os->set_option(transport.sndsock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) < 0)
            return -1;
        transport.hop_limit6 = ttl;
    }
    int udplen = len - ipv6_header_bytes;
    // The UDP checksum (mandatory in IPv6) is the kernel's: IPV6_CHECKSUM.
    store16(off_sport, htons(transport.ident));
    store16(off_dport, htons(probe_dport(seq)));
    store16(off_ulen, htons(static_cast<std::uint16_t>(udplen)));
    store16(off_ucheck, 0);
    if (transport.one_flow) {
        store32(off_pid, htonl(probe_tag6(seq)));
    } else {
        std::int32_t pidword = transport.pid;
        std::memcpy(transport.outpacket + off_pid, &pidword, 4);
    }
    sockaddr_storage to;
    socklen_t tolen = to_sockaddr(rq.to, 0, &to);
    ssize_t r = sys::os->send(transport.sndsock, transport.outpacket + off_sport, static_cast<std::size_t>(udplen),
                              &to, tolen);
    return r == udplen ? len : r;
}

}  // namespace

ssize_t send_probe(const probe_request& rq, int seq) {
    int len = rq.size;
    if (transport.outpacket == nullptr || len < 0 || len > max_datalen) {
        // More than the buffer holds (or nothing to send): refused like an oversized datagram.
        errno = transport.outpacket == nullptr ? EINVAL : EMSGSIZE;
        return -1;
    }
    remember_sent(record_of(rq, seq));
    if (rq.to.family == AF_INET6)
        return send_probe6(rq, seq);
    unsigned char* p = transport.outpacket;
    store32(off_dst, ipv4_of(rq.to));
    // The kernel rewrites the total length itself, so its byte order is immaterial;
    // the fragment word it takes as it will go on the wire, in network order.
    store16(off_frag, htons(static_cast<std::uint16_t>(rq.frag)));
    p[off_proto] = IPPROTO_UDP;
    store16(off_len, static_cast<std::uint16_t>(len));
    store16(off_id, htons(probe_ip_id(seq)));
    p[off_ttl] = static_cast<unsigned char>(rq.ttl);
    store16(off_sport, htons(transport.ident));
    store16(off_dport, htons(probe_dport(seq)));
    store16(off_ulen, htons(static_cast<std::uint16_t>(len - 20)));
    store16(off_ucheck, 0);
    std::int32_t pidword = transport.pid;
    std::memcpy(p + off_pid, &pidword, 4);
    sockaddr_storage to;
    socklen_t tolen = to_sockaddr(rq.to, 0, &to);
    return sys::os->send(transport.sndsock, p, static_cast<std::size_t>(len), &to, tolen);
}

}  // namespace tervalin
