#include "transport/classify.h"

#include <cstring>

namespace tervalin {

namespace {

std::uint16_t net16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

reply_class classify_reply(const unsigned char* buf, int cc, std::uint16_t sport, std::uint16_t dport,
                           std::uint16_t ip_id) {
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
    if (!((type == 11 && code == 0) || type == 3)) {
        r.verdict = reply_verdict::not_error;
        return r;
    }

    r.verdict = reply_verdict::ignored;
    int q = h + 8;
    int qhl = q < cc ? 4 * (buf[q] & 0x0f) : 0;
    int u = q + qhl;
    // The quote must hold its ports and, for a header length below 20 bytes,
    // still the fields read from a real header (up to the protocol byte).
    if (r.icmp_len < qhl + 12 || cc < u + 4 || cc < q + 10) {
        r.reason = "too short";
        return r;
    }
    if (buf[q + 9] != 17) {
        r.reason = "not udp";
        return r;
    }
    // The fragment offset (its low 13 bits): only the first fragment holds the
    // UDP header. (Its bytes are within the q + 10 checked above.)
    if (ip_id != 0 && (net16(buf + q + 6) & 0x1fff) != 0) {
        r.reason = "later fragment";
        return r;
    }
    if (net16(buf + u) != sport) {
        r.reason = "wrong sport";
        return r;
    }
    if (net16(buf + u + 2) != dport) {
        r.reason = "wrong dport";
        return r;
    }
    if (ip_id != 0 && net16(buf + q + 4) != ip_id) {
        r.reason = "wrong id";
        return r;
    }

    r.verdict = reply_verdict::answer;
    r.quoted_len = net16(buf + q + 2);
    r.fragment = (net16(buf + q + 6) & 0x2000) != 0;
    r.result = type == 11 ? -1 : code + 1;
    return r;
}

}  // namespace tervalin
