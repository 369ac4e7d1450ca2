/*
 * Decides whether a received TCP segment answers a given SYN probe. The length checks come first,
 * since every later read relies on them. The verdict is then set ahead of each group of tests, so
 * an early return carries it: not_error until the ports match, ignored until flags and
 * acknowledgement fit.
 */
#include "transport/classify_tcp.h"

#include <cstring>

#include "transport/net_bytes.h"

namespace tervalin {

namespace {

constexpr int tcp_header_len = 20;
constexpr int flag_syn = 0x02;
constexpr int flag_rst = 0x04;
constexpr int flag_ack = 0x10;

}  // namespace

reply_class classify_segment(const unsigned char* buf, int cc, const sent_probe& p, bool ipv6) {
    reply_class r;
    int h = 0;
    if (!ipv6) {
        h = (buf != nullptr && cc > 0) ? 4 * (buf[0] & 0x0f) : 0;
        // A length nibble of 5 gives h = 20, so cc must be at least 40.
        if (buf == nullptr || cc < 20 || h < 20 || cc < h + tcp_header_len) {
            r.verdict = reply_verdict::too_short;
            return r;
        }
        std::memcpy(&r.lastdest, buf + 16, 4);
        r.icmp_len = cc - h;
    } else if (buf == nullptr || cc < tcp_header_len) {
        r.verdict = reply_verdict::too_short;
        return r;
    }
    r.verdict = reply_verdict::not_error;
    if (p.method != probe_method::tcp)
        return r;
    if (!ipv6) {
        std::uint32_t src = 0;
        std::memcpy(&src, buf + 12, 4);
        if (buf[0] >> 4 != 4 || buf[9] != 6 || p.to.family != AF_INET || src != ipv4_of(p.to))
            return r;
    }
    const unsigned char* t = buf + h;
    // Ports are crossed: the answer comes from the probe's destination port.
    if (net16(t) != p.dport || net16(t + 2) != p.sport)
        return r;
    r.verdict = reply_verdict::ignored;
    int flags = t[13];
    bool syn_ack = (flags & (flag_syn | flag_ack | flag_rst)) == (flag_syn | flag_ack);
    bool reset = (flags & flag_rst) != 0 && (flags & flag_syn) == 0;
    if (!syn_ack && !reset) {
        r.reason = "wrong flags";
        return r;
    }
    // A 60-byte probe carries 20 data bytes over IPv4, none over IPv6.
    std::uint32_t data = static_cast<std::uint32_t>(p.size - (ipv6 ? 40 : 20) - tcp_header_len);
    std::uint32_t ack = net32(t + 8);
    // Without the ACK flag the acknowledgement number means nothing.
    if ((flags & flag_ack) == 0 || (ack != p.tag + 1 && ack != p.tag + 1 + data)) {
        r.reason = "wrong ack";
        return r;
    }
    r.verdict = reply_verdict::answer;
    r.result = reached_result;
    return r;
}

}  // namespace tervalin
