#include "transport/classify6.h"

#include <cstring>

#include "transport/net_bytes.h"

namespace tervalin {

namespace {

constexpr int type_unreachable = 1;
constexpr int type_too_big = 2;
constexpr int type_time_exceeded = 3;
constexpr int type_echo_reply = 129;

constexpr int next_hop_by_hop = 0;
constexpr int next_routing = 43;
constexpr int next_fragment = 44;
constexpr int next_dest_options = 60;

constexpr int fragment_header_len = 8;


// classify_reply's result for destination unreachable code c, 0 for a code
// with no meaning assigned.
int unreachable_result(int c) {
    switch (c) {
    case 0: return 0 + 1;       // no route: network unreachable
    case 2:                     // beyond scope of source address
    case 3: return 1 + 1;       // address unreachable: host unreachable
    case 4: return 3 + 1;       // port unreachable
    case 7: return 5 + 1;       // error in source routing header: source route failed
    case 1:                     // administratively prohibited
    case 5:                     // source address failed ingress/egress policy
    case 6: return 13 + 1;      // reject route: communication administratively prohibited
    default: return 0;
    }
}

// Where the quoted UDP header starts, past the quoted IPv6 header at q and
// its extension headers, each checked to lie within the quote before any
// of it is read: every step moves on by at least 8 bytes, so the walk ends.
// -1, with the reason in *reason, when the quote holds no first fragment of
// a UDP datagram; *more_fragments: a fragment header said more are to come.
int udp_offset(const unsigned char* buf, int cc, int q, const sent_probe& p, bool* more_fragments,
               const char** reason) {
    int next = buf[q + 6];
    int off = q + ip6_header_len;
    int want = p.method == probe_method::icmp ? 58 : protocol_of(p.method);
    while (next != want) {
        if (next == next_hop_by_hop || next == next_routing || next == next_dest_options) {
            if (cc - off < 2 || cc - off < 8 * (1 + buf[off + 1])) {
                *reason = "too short";
                return -1;
            }
            int len = 8 * (1 + buf[off + 1]);
            next = buf[off];
            off += len;
        } else if (next == next_fragment) {
            if (cc - off < fragment_header_len) {
                *reason = "too short";
                return -1;
            }
            // The offset is the word's top 13 bits, more-fragments its lowest.
            std::uint16_t word = net16(buf + off + 2);
            if ((word & 0xfff8) != 0) {
                *reason = "later fragment";
                return -1;
            }
            *more_fragments = *more_fragments || (word & 1) != 0;
            next = buf[off];
            off += fragment_header_len;
        } else {
            *reason = not_method(p.method);
            return -1;
        }
    }
    return off;
}

// Why the quoted UDP header at off is not the probe's (its ports, and in
// one flow its tag), or null when it is.
const char* ports_mismatch(const unsigned char* buf, int cc, int off, const sent_probe& p) {
    if (cc - off < quote_reach(p.method))
        return "too short";
    if (const char* why = header_mismatch(buf + off, p))
        return why;
    if (p.method == probe_method::icmp || p.method == probe_method::tcp)
        return nullptr;
    std::uint32_t tag = p.tag;
    if (tag != 0 && cc - off < 12)
        return "too short";
    if (tag != 0 && net32(buf + off + 8) != tag)
        return "wrong tag";
    return nullptr;
}

// Whether the UDP datagram's bytes that a quote's payload length gives
// (data) are those p sent, or a first fragment's of them.
bool length_as_sent(const sent_probe& p, int data, bool more_fragments) {
    int udp = p.size - ip6_header_len;
    if (!more_fragments)
        return data == udp;
    return data >= 8 && data < udp && data % 8 == 0;
}

// An ICMPv6 echo reply: the destination's answer to the echo request p when
// it carries p's identifier, sequence number and length (as classify_reply's
// echo replies).
reply_class6 classify_echo_reply6(const unsigned char* buf, int cc, const sent_probe& p) {
    reply_class6 r;
    r.verdict = reply_verdict::not_error;
    if (net16(buf + 4) != p.sport)
        return r;
    r.verdict = reply_verdict::ignored;
    if (net16(buf + 6) != p.dport) {
        r.reason = "wrong seq";
        return r;
    }
    if (cc != p.size - ip6_header_len) {
        r.reason = "wrong length";
        return r;
    }
    r.verdict = reply_verdict::answer;
    r.result = reached_result;
    r.quoted_len = p.size;
    return r;
}

}  // namespace

reply_class6 classify_reply6(const unsigned char* buf, int cc, const sent_probe& p) {
    reply_class6 r;
    if (buf == nullptr || cc < icmp6_header_len) {
        r.verdict = reply_verdict::too_short;
        return r;
    }

    int type = buf[0];
    int code = buf[1];
    if (type == type_echo_reply && p.method == probe_method::icmp)
        return classify_echo_reply6(buf, cc, p);
    int result = 0;
    if (type == type_time_exceeded && code == 0)
        result = -1;
    else if (type == type_unreachable)
        result = unreachable_result(code);
    else if (type == type_too_big)
        result = 4 + 1;  // its code is 0 as sent, and ignored as received
    else {
        r.verdict = reply_verdict::not_error;
        return r;
    }

    r.verdict = reply_verdict::ignored;
    if (result == 0) {
        r.reason = "unknown code";
        return r;
    }
    const int q = icmp6_header_len;
    if (cc - q < ip6_header_len) {
        r.reason = "too short";
        return r;
    }
    if (buf[q] >> 4 != 6) {
        r.reason = "not ipv6";
        return r;
    }
    if (std::memcmp(buf + q + 24, p.to.bytes, 16) != 0) {
        r.reason = "wrong destination";
        return r;
    }
    if (is_set(p.from) && std::memcmp(buf + q + 8, p.from.bytes, 16) != 0) {
        r.reason = "wrong source";
        return r;
    }

    bool more_fragments = false;
    int off = udp_offset(buf, cc, q, p, &more_fragments, &r.reason);
    if (off < 0)
        return r;
    r.reason = ports_mismatch(buf, cc, off, p);
    if (r.reason == nullptr && !length_as_sent(p, net16(buf + q + 4) - (off - q - ip6_header_len), more_fragments))
        r.reason = "wrong length";
    std::uint32_t mtu = type == type_too_big ? net32(buf + 4) : 0;
    if (r.reason == nullptr && type == type_too_big &&
        (mtu < static_cast<std::uint32_t>(ipv6_min_mtu) || mtu >= static_cast<std::uint32_t>(p.size)))
        r.reason = "impossible mtu";
    if (r.reason != nullptr)
        return r;

    r.verdict = reply_verdict::answer;
    r.result = result;
    r.fragment = more_fragments;
    r.quoted_len = ip6_header_len + net16(buf + q + 4);
    r.mtu = mtu;
    r.udp_offset = off;
    return r;
}

}  // namespace tervalin
