#include "transport/classify.h"

#include <cstring>

#include "transport/net_bytes.h"

namespace tervalin {

namespace {

constexpr int more_fragments = 0x2000;
constexpr int offset_mask = 0x1fff;

}  // namespace

const char* header_mismatch(const unsigned char* h, const sent_probe& p) {
    if (p.method == probe_method::icmp) {
        if (h[0] != 8 && h[0] != 128)
            return "not echo";
        if (net16(h + 4) != p.sport)
            return "wrong id";
        if (net16(h + 6) != p.dport)
            return "wrong seq";
        return nullptr;
    }
    if (net16(h) != p.sport)
        return "wrong sport";
    if (net16(h + 2) != p.dport)
        return "wrong dport";
    if (p.method == probe_method::tcp && net32(h + 4) != p.tag)
        return "wrong seq";
    return nullptr;
}

namespace {

// Whether a quoted total length and fragment word are what p was sent with,
// or what a router's fragmentation of it gives its first fragment. qhl is
// the quoted header's length.
bool length_as_sent(const sent_probe& p, int quoted_len, int frag, int qhl) {
    if ((frag & more_fragments) == 0)
        return quoted_len == p.size;
    int payload = quoted_len - qhl;
    return !p.dont_fragment && quoted_len < p.size && payload >= 8 && payload % 8 == 0;
}

// Why the quote at q (its header qhl bytes, the UDP header at u) is not of
// the probe p, or null when it is.
const char* quote_mismatch(const unsigned char* buf, int q, int qhl, int u, const sent_probe& p) {
    if (buf[q] >> 4 != 4 || qhl < 20)
        return "not ipv4";
    if (buf[q + 9] != protocol_of(p.method))
        return not_method(p.method);
    std::uint32_t dst = 0;
    std::uint32_t src = 0;
    std::memcpy(&src, buf + q + 12, 4);
    std::memcpy(&dst, buf + q + 16, 4);
    if (dst != ipv4_of(p.to))
        return "wrong destination";
    if (is_set(p.from) && src != ipv4_of(p.from))
        return "wrong source";
    // Only the first fragment (offset 0) holds the UDP header.
    int frag = net16(buf + q + 6);
    if ((frag & offset_mask) != 0)
        return "later fragment";
    if (const char* why = header_mismatch(buf + u, p))
        return why;
    if (p.ip_id != 0 && net16(buf + q + 4) != p.ip_id)
        return "wrong id";
    if ((frag & 0x8000) != 0 || !length_as_sent(p, net16(buf + q + 2), frag, qhl))
        return "wrong length";
    return nullptr;
}

// An ICMP echo reply at h in buf (cc bytes, h its outer header's length):
// the destination's answer to the echo request p when it carries p's
// identifier and sequence number and is as long as p was. One with another
// identifier is some other program's; one with p's identifier but not its
// sequence number or length answers no probe in flight.
reply_class classify_echo_reply(const unsigned char* buf, int cc, int h, const sent_probe& p, reply_class r) {
    if (cc < h + 8 || net16(buf + h + 4) != p.sport) {
        r.verdict = reply_verdict::not_error;
        return r;
    }
    r.verdict = reply_verdict::ignored;
    if (net16(buf + h + 6) != p.dport) {
        r.reason = "wrong seq";
        return r;
    }
    if (net16(buf + 2) != p.size || cc - h != p.size - 20) {
        r.reason = "wrong length";
        return r;
    }
    r.verdict = reply_verdict::answer;
    r.result = reached_result;
    r.quoted_len = p.size;
    return r;
}

}  // namespace

int protocol_of(probe_method m) {
    switch (m) {
    case probe_method::icmp: return 1;
    case probe_method::tcp: return 6;
    default: return 17;
    }
}

const char* not_method(probe_method m) {
    switch (m) {
    case probe_method::icmp: return "not icmp";
    case probe_method::tcp: return "not tcp";
    default: return "not udp";
    }
}

int quote_reach(probe_method m) { return m == probe_method::udp || m == probe_method::udp_fixed ? 4 : 8; }

reply_class classify_reply(const unsigned char* buf, int cc, const sent_probe& p) {
    reply_class r;
    int h = (buf != nullptr && cc > 0) ? 4 * (buf[0] & 0x0f) : 0;
    // A header length below 20 bytes still needs the 20 bytes of a real header
    // before the destination address can be read.
    if (buf == nullptr || cc < h + 8 || cc < 20) {
        r.verdict = reply_verdict::too_short;
        return r;
    }
    std::memcpy(&r.lastdest, buf + 16, 4);
    r.icmp_len = cc - h;

    int type = buf[h];
    int code = buf[h + 1];
    if (type == 0 && p.method == probe_method::icmp)
        return classify_echo_reply(buf, cc, h, p, r);
    if (!((type == 11 && code == 0) || type == 3)) {
        r.verdict = reply_verdict::not_error;
        return r;
    }

    r.verdict = reply_verdict::ignored;
    int q = h + 8;
    int qhl = q < cc ? 4 * (buf[q] & 0x0f) : 0;
    int u = q + qhl;
    // The quote must hold its ports and, whatever its header length says,
    // the 20 bytes of a real header (up to the destination address).
    int reach = quote_reach(p.method);
    if (r.icmp_len < qhl + 8 + reach || cc < u + reach || cc < q + 20) {
        r.reason = "too short";
        return r;
    }
    r.reason = quote_mismatch(buf, q, qhl, u, p);
    if (r.reason != nullptr)
        return r;
    std::uint32_t mtu = type == 3 && code == 4 ? net16(buf + h + 6) : 0;
    if (type == 3 && code == 4 && (mtu < ipv4_min_mtu || mtu >= static_cast<std::uint32_t>(p.size))) {
        r.reason = "impossible mtu";
        return r;
    }

    r.verdict = reply_verdict::answer;
    r.quoted_len = net16(buf + q + 2);
    r.fragment = (net16(buf + q + 6) & more_fragments) != 0;
    r.result = type == 11 ? -1 : code + 1;
    r.mtu = mtu;
    return r;
}

}  // namespace tervalin
