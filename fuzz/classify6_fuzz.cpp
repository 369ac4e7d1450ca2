// The byte-level ICMPv6 reply classifier on arbitrary messages. libFuzzer
// hands over a buffer of exactly the input's size, so any read past cc is an
// overflow; the copies cut shorter below are likewise exactly their size.
//
// Each message is classified against probes of three sizes (108, 1448 and
// 1500 bytes, those the seed corpus quotes) by the ports alone, and with the
// tag 7 asked for. The tagged match is the ports' match narrowed to quotes
// that hold the tag word and carry 7 in it: anything more or less is a
// fault. An answer must be what the bytes say (the type and code, the
// quoted version, destination and ports where it says the UDP header is,
// the probe's length or a first fragment's of it, a packet too big's MTU
// from 1280 to below the probe's size), and must depend on nothing past the
// ports (or the tag): cut there it is the same answer, one byte shorter it
// is none.
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/classify6.h"

namespace {

using tervalin::reply_class6;
using tervalin::reply_verdict;

// The seed corpus's probes: to 2001:2:0:2::2, ports 0x9234 and 33441, tag 7.
constexpr unsigned char dest[16] = {0x20, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr std::uint16_t sport = 0x9234;
constexpr std::uint16_t dport = 33441;
constexpr std::uint32_t tag = 7;

std::uint32_t net16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] << 8 | p[1]); }
std::uint32_t net32(const std::uint8_t* p) { return net16(p) << 16 | net16(p + 2); }

constexpr int probe_sizes[] = {108, 1448, 1500};

tervalin::sent_probe probe(int size, std::uint32_t t) {
    tervalin::sent_probe p;
    p.seq = 7;
    p.to.family = AF_INET6;
    std::memcpy(p.to.bytes, dest, 16);
    p.sport = sport;
    p.dport = dport;
    p.tag = t;
    p.size = size;
    p.dont_fragment = true;
    return p;
}

reply_class6 classify_cut(const std::uint8_t* data, int cc, int size, std::uint32_t t) {
    auto* buf = static_cast<unsigned char*>(std::malloc(cc == 0 ? 1 : static_cast<std::size_t>(cc)));
    if (cc > 0)
        std::memcpy(buf, data, static_cast<std::size_t>(cc));
    reply_class6 r = tervalin::classify_reply6(buf, cc, probe(size, t));
    std::free(buf);
    return r;
}

bool same_answer(const reply_class6& a, const reply_class6& b) {
    return a.verdict == reply_verdict::answer && b.verdict == reply_verdict::answer && a.result == b.result &&
           a.fragment == b.fragment && a.quoted_len == b.quoted_len && a.mtu == b.mtu && a.udp_offset == b.udp_offset;
}

bool is_reason(const reply_class6& r, const char* why) {
    return r.verdict == reply_verdict::ignored && r.reason != nullptr && std::strcmp(r.reason, why) == 0;
}

void check_fields(const reply_class6& r, const std::uint8_t* data, int cc, int size) {
    bool empty = r.result == 0 && r.mtu == 0 && !r.fragment && r.quoted_len == 0 && r.udp_offset == 0;
    switch (r.verdict) {
    case reply_verdict::too_short:
        if (cc >= 8 || !empty || r.reason != nullptr)
            std::abort();
        return;
    case reply_verdict::not_error:
        if (!empty || r.reason != nullptr)
            std::abort();
        return;
    case reply_verdict::ignored:
        if (!empty || r.reason == nullptr)
            std::abort();
        return;
    case reply_verdict::answer:
        break;
    }
    if (r.reason != nullptr)
        std::abort();
    int type = data[0], code = data[1];
    switch (r.result) {
    case -1:
        if (type != 3 || code != 0)
            std::abort();
        break;
    case 5:
        if (type != 2 || r.mtu != net32(data + 4) || r.mtu < 1280 || r.mtu >= static_cast<std::uint32_t>(size))
            std::abort();
        break;
    case 1:
    case 2:
    case 4:
    case 6:
    case 14:
        if (type != 1 || code > 7)
            std::abort();
        break;
    default:
        std::abort();
    }
    if (r.result != 5 && r.mtu != 0)
        std::abort();
    // The quoted IPv6 header is whole, of version 6 and to dest; the UDP
    // header lies past it, in the quote, with the probe's ports.
    if (cc < 48 || data[8] >> 4 != 6 || std::memcmp(data + 32, dest, 16) != 0)
        std::abort();
    if (r.quoted_len != 40 + static_cast<int>(net16(data + 12)))
        std::abort();
    if (r.udp_offset < 48 || r.udp_offset > cc - 4 || (r.udp_offset - 48) % 8 != 0)
        std::abort();
    if (net16(data + r.udp_offset) != sport || net16(data + r.udp_offset + 2) != dport)
        std::abort();
    if (r.fragment && r.udp_offset < 56)
        std::abort();
    // The UDP datagram's bytes the quote says it carried: those sent, or a
    // first fragment's (a multiple of 8, fewer).
    int data_len = r.quoted_len - (r.udp_offset - 8);
    int udp = size - 40;
    if (r.fragment ? !(data_len >= 8 && data_len < udp && data_len % 8 == 0) : data_len != udp)
        std::abort();
}

// An answer depends on nothing at or past end: cut there, it is the same
// answer; one byte shorter, the quote is too short.
void check_cut(const std::uint8_t* data, const reply_class6& r, int end, int size, std::uint32_t t) {
    if (!same_answer(classify_cut(data, end, size, t), r))
        std::abort();
    if (!is_reason(classify_cut(data, end - 1, size, t), "too short"))
        std::abort();
}

void check_size(const std::uint8_t* data, int cc, int size) {
    reply_class6 r = tervalin::classify_reply6(data, cc, probe(size, 0));
    reply_class6 f = tervalin::classify_reply6(data, cc, probe(size, tag));
    check_fields(r, data, cc, size);
    check_fields(f, data, cc, size);
    if (r.verdict != reply_verdict::answer) {
        // The tag is looked at only after the ports matched, and before the length.
        bool tag_first = f.reason != nullptr && std::strcmp(f.reason, "wrong tag") == 0 && r.reason != nullptr &&
                         (std::strcmp(r.reason, "wrong length") == 0 || std::strcmp(r.reason, "impossible mtu") == 0);
        if (tag_first)
            return;
        if (f.verdict != r.verdict || (r.reason == nullptr) != (f.reason == nullptr) ||
            (r.reason != nullptr && std::strcmp(r.reason, f.reason) != 0 &&
             !(std::strcmp(f.reason, "too short") == 0 &&
               (std::strcmp(r.reason, "wrong length") == 0 || std::strcmp(r.reason, "impossible mtu") == 0))))
            std::abort();
        return;
    }
    check_cut(data, r, r.udp_offset + 4, size, 0);
    bool holds = r.udp_offset + 12 <= cc;
    bool ours = holds && net32(data + r.udp_offset + 8) == tag;
    if ((f.verdict == reply_verdict::answer) != ours)
        std::abort();
    if (ours) {
        if (!same_answer(f, r))
            std::abort();
        check_cut(data, f, f.udp_offset + 12, size, tag);
    } else if (!is_reason(f, holds ? "wrong tag" : "too short")) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536)
        return 0;
    for (int probe_size : probe_sizes)
        check_size(data, static_cast<int>(size), probe_size);
    return 0;
}
