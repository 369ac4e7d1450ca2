// The byte-level reply classifier on arbitrary packets. libFuzzer hands over a
// buffer of exactly the input's size, so any read past cc is an overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/classify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536)
        return 0;
    int cc = static_cast<int>(size);
    // Ports of the probes the seed corpus quotes: ident 0x9234, destination port 33441.
    tervalin::reply_class r = tervalin::classify_reply(data, cc, 0x9234, 33441);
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
    return 0;
}
