// The byte-level reply classifier on arbitrary packets. libFuzzer hands over a
// buffer of exactly the input's size, so any read past cc is an overflow.
//
// Each packet is classified against the probe the seed corpus quotes (100
// bytes to 198.18.2.2, ports 0x9234 and 33441) and against that probe as it
// is in other runs: in one flow numbered 7, sent with don't-fragment, with
// its source written. Each of these matches is the first one narrowed by
// what it adds: anything more or less is a fault. An answer must quote what
// was sent (the destination, a first fragment, the length as sent or a
// router's first fragment of it) and a fragmentation needed must give an
// MTU that can be true.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/classify.h"

namespace {

using tervalin::reply_class;
using tervalin::reply_verdict;
using tervalin::sent_probe;

constexpr std::uint32_t dest_be = 0x020212c6;    // 198.18.2.2 in network order
constexpr std::uint32_t source_be = 0x010012c6;  // 198.18.0.1
constexpr int probe_size = 100;

sent_probe probe() {
    sent_probe p;
    p.seq = 7;
    p.to = tervalin::ipv4_addr(dest_be);
    p.sport = 0x9234;
    p.dport = 33441;
    p.size = probe_size;
    return p;
}

unsigned net16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

void check_fields(const reply_class& r) {
    switch (r.verdict) {
    case reply_verdict::too_short:
        if (r.result != 0 || r.lastdest != 0)
            std::abort();
        break;
    case reply_verdict::not_error:
        if (r.result != 0)
            std::abort();
        break;
    case reply_verdict::ignored:
        if (r.result != 0 || r.reason == nullptr || r.mtu != 0)
            std::abort();
        break;
    case reply_verdict::answer:
        if (r.result < -1 || r.result == 0 || r.result > 256 || r.reason != nullptr)
            std::abort();
        break;
    }
}

bool answers(const reply_class& r) { return r.verdict == reply_verdict::answer; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536)
        return 0;
    int cc = static_cast<int>(size);
    sent_probe p = probe();
    sent_probe flow = p;
    flow.ip_id = 7;
    sent_probe df = p;
    df.dont_fragment = true;
    sent_probe sourced = p;
    sourced.from = tervalin::ipv4_addr(source_be);
    reply_class r = tervalin::classify_reply(data, cc, p);
    reply_class f = tervalin::classify_reply(data, cc, flow);
    reply_class d = tervalin::classify_reply(data, cc, df);
    reply_class s = tervalin::classify_reply(data, cc, sourced);
    for (const reply_class* c : {&r, &f, &d, &s}) {
        check_fields(*c);
        if (c->lastdest != r.lastdest || c->icmp_len != r.icmp_len)
            std::abort();
        if (!answers(r) && (answers(*c) || c->verdict != r.verdict))
            std::abort();
    }
    if (!answers(r))
        return 0;
    // An answer holds its quoted header whole (20 bytes at the least).
    int h = 4 * (data[0] & 0x0f);
    int q = h + 8;
    if (q + 20 > cc)
        std::abort();
    std::uint32_t qdst = 0, qsrc = 0;
    std::memcpy(&qsrc, data + q + 12, 4);
    std::memcpy(&qdst, data + q + 16, 4);
    unsigned len = net16(data + q + 2);
    unsigned frag = net16(data + q + 6);
    int qhl = 4 * (data[q] & 0x0f);
    bool more = (frag & 0x2000) != 0;
    if (qdst != dest_be || data[q + 9] != 17 || (frag & 0x9fff) != 0 || data[q] >> 4 != 4)
        std::abort();
    if (more ? !(len < probe_size && static_cast<int>(len) >= qhl + 8 && (len - static_cast<unsigned>(qhl)) % 8 == 0)
             : len != probe_size)
        std::abort();
    if (r.fragment != more || static_cast<int>(len) != r.quoted_len)
        std::abort();
    if (data[h] == 3 && data[h + 1] == 4) {
        unsigned mtu = net16(data + h + 4 + 2);
        if (mtu < 68 || mtu >= probe_size || r.mtu != mtu)
            std::abort();
    } else if (r.mtu != 0) {
        std::abort();
    }
    // Each narrowing takes away exactly what it asks for.
    if (answers(f) != (net16(data + q + 4) == 7))
        std::abort();
    if (answers(d) == more)
        std::abort();
    if (answers(s) != (qsrc == source_be))
        std::abort();
    return 0;
}
