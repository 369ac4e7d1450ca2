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
// ICMP echo request, from byte 20: type, code, checksum, identifier,
// sequence number, then the word that keeps the checksum of the flow.
constexpr int off_icmp_type = 20;
constexpr int off_icmp_sum = 22;
constexpr int off_icmp_id = 24;
constexpr int off_icmp_seq = 26;
constexpr int off_icmp_fill = 28;
// TCP SYN, from byte 20: ports, sequence and acknowledgement numbers,
// header length and flags, window, checksum, urgent pointer, data at 40.
constexpr int off_tcp_seq = 24;
constexpr int off_tcp_ack = 28;
constexpr int off_tcp_flags = 32;
constexpr int off_tcp_window = 34;
constexpr int off_tcp_sum = 36;
constexpr int off_tcp_urgent = 38;
// UDP to a fixed port over IPv6: after the tag word, the word that keeps
// the kernel's checksum the same for every probe of the flow.
constexpr int off_udp6_fill = 32;

// The value's bytes are stored as they lie in memory, so a caller that needs network order
// converts first. memcpy puts no alignment demand on the offset.
void store16(int off, std::uint16_t v) { std::memcpy(transport.outpacket + off, &v, 2); }
void store32(int off, std::uint32_t v) { std::memcpy(transport.outpacket + off, &v, 4); }

// The ones-complement sum of the 16-bit words of buf[from, to), folded to
// 16 bits; an odd last byte is padded with a zero.
std::uint32_t fold(std::uint32_t sum) {
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

std::uint32_t sum16(const unsigned char* buf, int from, int to) {
    std::uint32_t sum = 0;
    int i = from;
    for (; i + 1 < to; i += 2)
        sum += static_cast<std::uint32_t>(buf[i] << 8 | buf[i + 1]);
    if (i < to)
        sum += static_cast<std::uint32_t>(buf[i] << 8);
    return fold(sum);
}

// The word that, added to a ones-complement sum of `sum`, makes it `want`.
std::uint16_t complement_to(std::uint32_t sum, std::uint32_t want) {
    return static_cast<std::uint16_t>(fold(want + (0xffff - fold(sum))));
}

void store_net16(int off, std::uint16_t v) { store16(off, htons(v)); }

}  // namespace

bool prepare_outpacket(int tos) {
    if (transport.outpacket == nullptr) {
        transport.outpacket = static_cast<unsigned char*>(std::malloc(outpacket_size));
        if (transport.outpacket == nullptr)
            return false;
    }
    // A second call clears the kept buffer too, so the addresses and the payload have to be
    // written again after it.
    std::memset(transport.outpacket, 0, outpacket_size);
    transport.outpacket[0] = 0x45;  // version 4, header of 5 words
    transport.outpacket[off_tos] = static_cast<unsigned char>(tos);
    transport.outpacket[off_proto] = IPPROTO_UDP;
    return true;
}

void set_ident(int pid) {
    transport.pid = pid;
    // Setting the top bit keeps the source port within 32768 to 65535. Process id 70000 is
    // 0x11170: its low 16 bits are 0x1170, and the ident becomes 0x9170, or 37232.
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
    // The ports repeat every 64 probes: with port 33434, seq 1 and seq 65 both go to 33435.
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

std::uint16_t probe_echo_seq(int seq) {
    return transport.one_flow ? probe_ip_id(seq) : static_cast<std::uint16_t>(seq);
}

std::uint32_t probe_tcp_seq(int seq) {
    return transport.one_flow ? probe_tag6(seq) : static_cast<std::uint32_t>(seq);
}

std::uint16_t flow_checksum_sum() {
    // Neither 0 nor 0xffff, the two forms of a ones-complement zero.
    std::uint16_t v = static_cast<std::uint16_t>(mix64(transport.flow_secret ^ 0x636b73756dULL));
    return v == 0 || v == 0xffff ? 0x5a5a : v;
}

namespace {

// The destination port of probe seq as rq asks for it.
std::uint16_t dport_of(const probe_request& rq, int seq) {
    if (rq.method == probe_method::udp_fixed || rq.method == probe_method::tcp)
        return rq.port != 0 ? rq.port : settings.port;
    return probe_dport(seq);
}

// What probe seq as rq asks for carries.
sent_probe record_of(const probe_request& rq, int seq) {
    sent_probe p;
    p.seq = seq;
    p.method = rq.method;
    p.to = rq.to;
    p.from = transport.source.family == rq.to.family ? transport.source : net_addr{};
    p.sport = transport.ident;
    p.dport = dport_of(rq, seq);
    p.size = rq.size;
    bool ipv6 = rq.to.family == AF_INET6;
    if (rq.method == probe_method::icmp)
        p.dport = probe_echo_seq(seq);
    if (rq.method == probe_method::tcp)
        p.tag = probe_tcp_seq(seq);
    else if (ipv6 && rq.method != probe_method::icmp)
        p.tag = probe_tag6(seq);
    if (ipv6) {
        p.dont_fragment = true;  // IPV6_DONTFRAG: IPv6 routers never fragment
    } else {
        p.ip_id = probe_ip_id(seq);
        p.dont_fragment = (rq.frag & dont_fragment) != 0;
    }
    return p;
}

// The UDP header of probe p, and the word after it (the pid, or over IPv6
// in one flow the tag); a fixed port over IPv6 also gets the word that keeps
// the kernel's checksum that of the flow.
void write_udp(const sent_probe& p, int udplen, bool ipv6) {
    store_net16(off_sport, p.sport);
    store_net16(off_dport, p.dport);
    store_net16(off_ulen, static_cast<std::uint16_t>(udplen));
    store16(off_ucheck, 0);
    if (ipv6 && transport.one_flow) {
        store32(off_pid, htonl(p.tag));
    } else {
        std::int32_t pidword = transport.pid;
        std::memcpy(transport.outpacket + off_pid, &pidword, 4);
    }
    if (ipv6 && p.method == probe_method::udp_fixed) {
        // The kernel's sum: the pseudo-header's length and protocol, then
        // the header (its length field among it) and the payload.
        store16(off_udp6_fill, 0);
        std::uint32_t sum = sum16(transport.outpacket, off_sport, off_sport + udplen) +
                            fold(static_cast<std::uint32_t>(udplen)) + 17u;
        store_net16(off_udp6_fill, complement_to(sum, flow_checksum_sum()));
    }
}

// The ICMP echo request of probe p, len bytes from byte 20. Its checksum is
// the flow's whatever the sequence number and payload: over IPv4 this
// program writes it, the word after the header making the sum come right;
// over IPv6 the kernel computes it over a pseudo-header as well, and that
// word keeps the part this program controls the flow's.
void write_echo(const sent_probe& p, int len, bool ipv6) {
    unsigned char* b = transport.outpacket;
    b[off_icmp_type] = ipv6 ? 128 : 8;
    b[off_icmp_type + 1] = 0;
    store_net16(off_icmp_id, p.sport);
    store_net16(off_icmp_seq, p.dport);
    store16(off_icmp_fill, 0);
    int end = off_icmp_type + len;
    if (ipv6) {
        store16(off_icmp_sum, 0);
        std::uint32_t sum = sum16(b, off_icmp_type, end) + fold(static_cast<std::uint32_t>(len)) + 58u;
        store_net16(off_icmp_fill, complement_to(sum, flow_checksum_sum()));
    } else {
        store_net16(off_icmp_sum, flow_checksum_sum());
        store_net16(off_icmp_fill, complement_to(sum16(b, off_icmp_type, end), 0xffff));
    }
}

// The ones-complement sum of the address bytes of a (4 or 16 of them).
std::uint32_t address_sum(const net_addr& a) {
    if (a.family == AF_INET6)
        return sum16(a.bytes, 0, 16);
    std::uint32_t v4 = ipv4_of(a);
    return sum16(reinterpret_cast<const unsigned char*>(&v4), 0, 4);
}

// The TCP SYN of probe p, len bytes from byte 20 with its data, its
// checksum over the pseudo-header of src and p.to.
void write_syn(const sent_probe& p, int len, const net_addr& src) {
    unsigned char* b = transport.outpacket;
    store_net16(off_sport, p.sport);
    store_net16(off_dport, p.dport);
    store32(off_tcp_seq, htonl(p.tag));
    store32(off_tcp_ack, 0);
    b[off_tcp_flags] = 5 << 4;  // a header of 5 words, no options
    b[off_tcp_flags + 1] = 0x02;  // SYN
    store_net16(off_tcp_window, 65535);
    store16(off_tcp_sum, 0);
    store16(off_tcp_urgent, 0);
    std::uint32_t sum = sum16(b, off_sport, off_sport + len) + 6u + fold(static_cast<std::uint32_t>(len)) +
                        address_sum(src) + address_sum(p.to);
    store_net16(off_tcp_sum, static_cast<std::uint16_t>(~fold(sum) & 0xffff));
}

// The IPv6 socket probes of method m leave on (SYNs aside: send_syn6),
// its hop limit's slot.
int socket6_of(probe_method m, std::size_t* slot) {
    if (m == probe_method::icmp) {
        *slot = 1;
        return transport.rcvsock;
    }
    *slot = 0;
    return transport.sndsock;
}

// A SYN to an IPv6 destination, whole with its IPv6 header: hop limit,
// traffic class and source written here (the source the route gives, or
// the one given), the flow label 0 for every probe.
ssize_t send_syn6(const probe_request& rq, const sent_probe& p) {
    int len = rq.size;
    if (transport.tcp6_sndsock < 0) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    net_addr src = transport.source.family == AF_INET6 ? transport.source : transport.route_source;
    write_syn(p, len - ipv6_header_bytes, src);
    static unsigned char whole[outpacket_size + ipv6_header_bytes];
    unsigned char tclass = transport.outpacket[off_tos];
    std::memset(whole, 0, ipv6_header_bytes);
    whole[0] = static_cast<unsigned char>(0x60 | (tclass >> 4));
    whole[1] = static_cast<unsigned char>((tclass & 0x0f) << 4);
    std::uint16_t plen = htons(static_cast<std::uint16_t>(len - ipv6_header_bytes));
    std::memcpy(whole + 4, &plen, 2);
    whole[6] = IPPROTO_TCP;
    whole[7] = static_cast<unsigned char>(rq.ttl);
    std::memcpy(whole + 8, src.bytes, 16);
    std::memcpy(whole + 24, rq.to.bytes, 16);
    std::memcpy(whole + ipv6_header_bytes, transport.outpacket + off_sport,
                static_cast<std::size_t>(len - ipv6_header_bytes));
    sockaddr_storage to;
    socklen_t tolen = to_sockaddr(rq.to, 0, &to);
    return sys::os->send(transport.tcp6_sndsock, whole, static_cast<std::size_t>(len), &to, tolen);
}

ssize_t send_probe6(const probe_request& rq, const sent_probe& p) {
    int len = rq.size;
    int ttl = rq.ttl;
    if (len < least_probe_size(rq.method, true)) {
        errno = EINVAL;
        return -1;
    }
    if (rq.method == probe_method::tcp)
        return send_syn6(rq, p);
    std::size_t slot = 0;
    int sock = socket6_of(rq.method, &slot);
    if (sock < 0) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    if (ttl != transport.hop_limit6[slot]) {
        if (sys::os->set_option(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) < 0)
            return -1;
        transport.hop_limit6[slot] = ttl;
    }
    int l4len = len - ipv6_header_bytes;
    if (rq.method == probe_method::icmp)
        write_echo(p, l4len, true);
    else
        write_udp(p, l4len, true);  // the checksum is the kernel's: IPV6_CHECKSUM
    sockaddr_storage to;
    socklen_t tolen = to_sockaddr(rq.to, 0, &to);
    ssize_t r = sys::os->send(sock, transport.outpacket + off_sport, static_cast<std::size_t>(l4len), &to, tolen);
    return r == l4len ? len : r;
}

}  // namespace

ssize_t send_probe(const probe_request& rq, int seq) {
    int len = rq.size;
    if (transport.outpacket == nullptr || len < 0 || len > max_datalen) {
        // More than the buffer holds (or nothing to send): refused like an oversized datagram.
        errno = transport.outpacket == nullptr ? EINVAL : EMSGSIZE;
        return -1;
    }
    sent_probe sent = record_of(rq, seq);
    remember_sent(sent);
    if (rq.to.family == AF_INET6)
        return send_probe6(rq, sent);
    if (rq.method != probe_method::udp && len < least_probe_size(rq.method, false)) {
        errno = EINVAL;
        return -1;
    }
    unsigned char* p = transport.outpacket;
    store32(off_dst, ipv4_of(rq.to));
    // The kernel rewrites the total length itself, so its byte order is immaterial;
    // the fragment word it takes as it will go on the wire, in network order.
    store16(off_frag, htons(static_cast<std::uint16_t>(rq.frag)));
    store16(off_len, static_cast<std::uint16_t>(len));
    store16(off_id, htons(sent.ip_id));
    p[off_ttl] = static_cast<unsigned char>(rq.ttl);
    // A TCP checksum covers the source, so a TCP probe names it; the others
    // leave it to the kernel unless one was given.
    net_addr src = transport.source.family == AF_INET ? transport.source : net_addr{};
    if (rq.method == probe_method::tcp && src.family != AF_INET)
        src = transport.route_source;
    store32(off_src, src.family == AF_INET ? ipv4_of(src) : 0);
    switch (rq.method) {
    case probe_method::icmp:
        p[off_proto] = IPPROTO_ICMP;
        write_echo(sent, len - 20, false);
        break;
    case probe_method::tcp:
        p[off_proto] = IPPROTO_TCP;
        write_syn(sent, len - 20, src);
        break;
    default:
        p[off_proto] = IPPROTO_UDP;
        write_udp(sent, len - 20, false);
        break;
    }
    sockaddr_storage to;
    socklen_t tolen = to_sockaddr(rq.to, 0, &to);
    return sys::os->send(transport.sndsock, p, static_cast<std::size_t>(len), &to, tolen);
}

}  // namespace tervalin
