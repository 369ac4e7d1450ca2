// The byte-level reply classifier on arbitrary packets. libFuzzer hands over a
// buffer of exactly the input's size, so any read past cc is an overflow.
//
// Each packet is classified twice: by the ports alone, and in one flow, for
// the probe numbered 7. The one-flow match is the ports' match narrowed to
// quotes of a first fragment that carry the number: anything more or less
// is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/classify.h"

namespace {

constexpr std::uint16_t sport = 0x9234;  // the seed corpus's probes: ident 0x9234,
constexpr std::uint16_t dport = 33441;   // destination port 33441,
constexpr std::uint16_t flow_id = 7;     // and in one flow identification 7

void check_fields(const tervalin::reply_class& r) {
    using tervalin::reply_verdict;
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
        if (r.result != 0 || r.reason == nullptr)
            std::abort();
        break;
    case reply_verdict::answer:
        if (r.result < -1 || r.result == 0 || r.result > 256 || r.reason != nullptr)
            std::abort();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536)
        return 0;
    int cc = static_cast<int>(size);
    using tervalin::reply_verdict;
    tervalin::reply_class r = tervalin::classify_reply(data, cc, sport, dport);
    tervalin::reply_class f = tervalin::classify_reply(data, cc, sport, dport, flow_id);
    check_fields(r);
    check_fields(f);
    if (f.lastdest != r.lastdest || f.icmp_len != r.icmp_len)
        std::abort();
    if (r.verdict != reply_verdict::answer) {
        if (f.verdict != r.verdict)
            std::abort();
        return 0;
    }
    // An answer by the ports holds its quoted header up to the protocol byte,
    // so the identification and the fragment word can be read.
    int q = 4 * (data[0] & 0x0f) + 8;
    if (q + 10 > cc)
        std::abort();
    unsigned id = static_cast<unsigned>(data[q + 4] << 8 | data[q + 5]);
    unsigned offset = static_cast<unsigned>((data[q + 6] << 8 | data[q + 7]) & 0x1fff);
    bool ours = id == flow_id && offset == 0;
    if ((f.verdict == reply_verdict::answer) != ours)
        std::abort();
    if (ours && (f.result != r.result || f.fragment != r.fragment || f.quoted_len != r.quoted_len))
        std::abort();
    return 0;
}
