// The answers of every probe method on arbitrary packets: classify_segment,
// classify_reply or classify_reply6 and packet_ok, for a probe sent by UDP
// to a changing port, UDP to a fixed port, ICMP echo or TCP SYN. The first
// input byte chooses the method (bits 0-1, in probe_method's order), the
// family (bit 2: IPv6) and the sender (bit 3: the destination, else a
// router); the rest is the packet, copied into a buffer of exactly its size.
// The probe is the seed corpus's: 100 bytes from 198.18.0.1 to 198.18.2.2
// (2001:2::1 to 2001:2:0:2::2), its source port or echo identifier 0x9234,
// its destination port 33441 (53 to a fixed port, 80 for TCP) or echo
// sequence number 7, its TCP sequence number or IPv6 tag 0x01020304.
//
// An answer must hold what tells the probe, within the bytes read: the
// destination's own (an echo reply, a SYN-ACK or RST) only to the probe of
// its method, each with the probe's numbers; a router's quote of the
// probe's protocol with its ports, identifier and sequence number. A
// segment answers nothing but a SYN, and packet_ok takes one from the
// destination alone.
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/settings.h"
#include "transport/classify.h"
#include "transport/classify6.h"
#include "transport/classify_tcp.h"
#include "transport/reply.h"

namespace {

using namespace tervalin;

constexpr std::uint32_t dest_be = 0x020212c6;    // 198.18.2.2 in network order
constexpr std::uint32_t router_be = 0x010112c6;  // 198.18.1.1
constexpr int probe_size = 100;
constexpr std::uint32_t probe_tag = 0x01020304;

unsigned net16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

std::uint32_t net32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

net_addr v6(const char* hex16) {
    in6_addr a{};
    for (int i = 0; i < 16; i++) {
        unsigned v = 0;
        std::sscanf(hex16 + 2 * i, "%2x", &v);
        a.s6_addr[i] = static_cast<std::uint8_t>(v);
    }
    return ipv6_addr(a);
}

sent_probe probe_of(probe_method m, bool ipv6) {
    sent_probe p;
    p.seq = 7;
    p.method = m;
    p.to = ipv6 ? v6("20010002000000020000000000000002") : ipv4_addr(dest_be);
    p.sport = 0x9234;
    switch (m) {
    case probe_method::udp: p.dport = 33441; break;
    case probe_method::udp_fixed: p.dport = 53; break;
    case probe_method::icmp: p.dport = 7; break;
    case probe_method::tcp: p.dport = 80; break;
    }
    if (m == probe_method::tcp || (ipv6 && m != probe_method::icmp))
        p.tag = probe_tag;
    p.size = probe_size;
    return p;
}

// Whether the transport header at h (reach bytes of it within the packet)
// is the probe p's: its ports and, for TCP, sequence number; for an echo
// request its type, identifier and sequence number.
bool header_is_probes(const std::uint8_t* h, const sent_probe& p) {
    if (p.method == probe_method::icmp)
        return (h[0] == 8 || h[0] == 128) && net16(h + 4) == p.sport && net16(h + 6) == p.dport;
    if (net16(h) != p.sport || net16(h + 2) != p.dport)
        return false;
    return p.method != probe_method::tcp || net32(h + 4) == p.tag;
}

int reach(probe_method m) { return m == probe_method::icmp || m == probe_method::tcp ? 8 : 4; }

void check_segment(const std::uint8_t* data, int cc, const sent_probe& p, bool ipv6, const reply_class& r) {
    int h = ipv6 ? 0 : (cc > 0 ? 4 * (data[0] & 0x0f) : 0);
    bool short_ = ipv6 ? cc < 20 : (cc < 20 || h < 20 || cc < h + 20);
    if ((r.verdict == reply_verdict::too_short) != short_)
        std::abort();
    if (p.method != probe_method::tcp && r.verdict != reply_verdict::too_short &&
        r.verdict != reply_verdict::not_error)
        std::abort();
    if ((r.verdict == reply_verdict::ignored) != (r.reason != nullptr))
        std::abort();
    if (r.verdict != reply_verdict::answer && r.verdict != reply_verdict::ignored) {
        if (r.result != 0)
            std::abort();
        return;
    }
    // On the probe's ports, from its destination.
    const std::uint8_t* t = data + h;
    if (net16(t) != p.dport || net16(t + 2) != p.sport)
        std::abort();
    if (!ipv6) {
        std::uint32_t src = 0;
        std::memcpy(&src, data + 12, 4);
        if (data[0] >> 4 != 4 || data[9] != 6 || src != dest_be)
            std::abort();
    }
    if (r.verdict == reply_verdict::ignored) {
        if (r.result != 0)
            std::abort();
        return;
    }
    int flags = t[13];
    bool syn_ack = (flags & 0x16) == 0x12;
    bool reset = (flags & 0x14) == 0x14 && (flags & 0x02) == 0;
    std::uint32_t ack = net32(t + 8);
    std::uint32_t data_len = static_cast<std::uint32_t>(probe_size - (ipv6 ? 40 : 20) - 20);
    if (r.result != reached_result || !(syn_ack || reset) ||
        (ack != p.tag + 1 && ack != p.tag + 1 + data_len))
        std::abort();
}

// An ICMP (IPv4: IP header and all) or ICMPv6 packet's answer to p.
void check_icmp(const std::uint8_t* data, int cc, const sent_probe& p, bool ipv6, reply_verdict verdict,
                int result, const char* reason, int udp_offset) {
    if ((verdict == reply_verdict::ignored) != (reason != nullptr))
        std::abort();
    if (verdict != reply_verdict::answer)
        return;
    int h = ipv6 ? 0 : 4 * (data[0] & 0x0f);
    if (result == reached_result) {
        // The echo reply to an echo request, as long as it was.
        if (p.method != probe_method::icmp || data[h] != (ipv6 ? 129 : 0) || cc < h + 8 ||
            net16(data + h + 4) != p.sport || net16(data + h + 6) != p.dport)
            std::abort();
        if (cc - h != probe_size - (ipv6 ? 40 : 20) || (!ipv6 && net16(data + 2) != probe_size))
            std::abort();
        return;
    }
    int type = data[h];
    if (ipv6 ? !(type == 1 || type == 2 || (type == 3 && data[1] == 0))
             : !(type == 3 || (type == 11 && data[h + 1] == 0)))
        std::abort();
    int u = udp_offset;
    if (!ipv6) {
        int q = h + 8;
        if (data[q + 9] != protocol_of(p.method))
            std::abort();
        u = q + 4 * (data[q] & 0x0f);
    }
    if (u + reach(p.method) > cc || !header_is_probes(data + u, p))
        std::abort();
}

}  // namespace

// packet_ok's messages would flood the log: the C stream goes to /dev/null,
// while the sanitizers and libFuzzer keep writing to descriptor 2.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::FILE* null = std::fopen("/dev/null", "w"))
        stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 1 || size > 40000)
        return 0;
    auto m = static_cast<probe_method>(input[0] & 3);
    bool ipv6 = (input[0] & 4) != 0;
    sent_probe p = probe_of(m, ipv6);
    net_addr from = (input[0] & 8) != 0 ? p.to
                    : ipv6              ? v6("20010002000000010000000000000001")
                                        : ipv4_addr(router_be);
    std::size_t n = size - 1;
    auto* buf = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
    if (n > 0)
        std::memcpy(buf, input + 1, n);
    int cc = static_cast<int>(n);

    reply_class s = classify_segment(buf, cc, p, ipv6);
    check_segment(buf, cc, p, ipv6, s);
    if (ipv6) {
        reply_class6 r = classify_reply6(buf, cc, p);
        check_icmp(buf, cc, p, true, r.verdict, r.result, r.reason, r.udp_offset);
    } else {
        reply_class r = classify_reply(buf, cc, p);
        check_icmp(buf, cc, p, false, r.verdict, r.result, r.reason, 0);
    }
    // A segment read on the TCP socket is the destination's answer when it
    // answers the SYN and comes from the destination, else nothing.
    packet_reading a = packet_ok(buf, cc, &from, p, true, true);
    bool answered = s.verdict == reply_verdict::answer && from == p.to;
    if (a.outcome != (answered ? reply_outcome::destination : reply_outcome::lost))
        std::abort();
    if (a.ignored && a.outcome != reply_outcome::lost)
        std::abort();
    // An ICMP packet: only the destination's own answers claim it.
    packet_reading b = packet_ok(buf, cc, &from, p, true, false);
    if ((b.outcome == reply_outcome::destination && from != p.to) || (b.ignored && b.outcome != reply_outcome::lost))
        std::abort();
    std::free(buf);
    return 0;
}
