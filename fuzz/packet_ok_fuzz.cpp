// packet_ok, with its messages, on arbitrary packets. The first two
// input bytes choose the outstanding probe's sequence number, the verbosity
// (bits 0-1 of the second), one flow (its bit 2) and the sender (its bit 3:
// the destination, else a router); the rest is the packet, copied into a
// buffer of exactly its size. The probe (100 bytes, as the seed corpus
// quotes it) is kept as sent, and 63 before it, so that the search for a
// late answer runs too.
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"

#include <cstdio>

// packet_ok's messages would flood the log: the C stream goes to /dev/null,
// while the sanitizers and libFuzzer keep writing to descriptor 2.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::FILE* null = std::fopen("/dev/null", "w"))
        stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 40000)
        return 0;
    using namespace tervalin;
    set_ident(0x9234);
    settings.port = 33434;
    settings.verbose = data[1] & 3;
    set_one_flow((data[1] & 4) != 0);
    int seq = data[0];
    std::size_t n = size - 2;
    auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
    if (n > 0)
        std::memcpy(buf, data + 2, n);
    net_addr dest = ipv4_addr(0x020212c6);  // 198.18.2.2
    net_addr src = (data[1] & 8) != 0 ? dest : ipv4_addr(0x010112c6);  // or 198.18.1.1
    sent_probe p;
    for (int k = seq > 63 ? seq - 63 : 1; k <= seq; k++) {
        p.seq = k;
        p.to = dest;
        p.sport = transport.ident;
        p.dport = probe_dport(k);
        p.ip_id = probe_ip_id(k);
        p.size = 100;
        remember_sent(p);
    }
    p = probe_sent(seq);
    if (seq == 0)
        p.to = dest;
    // Without nofrag no answer is `fragmented` and none reports a quoted
    // length; with it, an answer quoting a fragment is `fragmented` with the
    // quoted length (a 16-bit field), and any other packet reads as without.
    int cc = n > static_cast<std::size_t>(packet_size) ? packet_size : static_cast<int>(n);
    packet_reading r = packet_ok(buf, cc, &src, p, false);
    if (r.outcome == reply_outcome::fragmented || r.quoted_len != 0 || r.icmp_code < 0 || r.icmp_code > 255)
        std::abort();
    if (r.outcome != reply_outcome::too_big && r.mtu != 0)
        std::abort();
    packet_reading rf = packet_ok(buf, cc, &src, p, true);
    // Only an ICMP error that is no answer is ignored; an answer that claims
    // the destination is taken from it alone.
    if ((r.ignored && r.outcome != reply_outcome::lost) || rf.ignored != r.ignored ||
        (r.outcome == reply_outcome::destination && src != dest))
        std::abort();
    std::free(buf);
    if (rf.outcome == reply_outcome::fragmented) {
        if (r.outcome == reply_outcome::lost || rf.quoted_len < 0 || rf.quoted_len > 0xffff)
            std::abort();
    } else if (rf.outcome != r.outcome || rf.icmp_code != r.icmp_code || rf.quoted_len != 0) {
        std::abort();
    }
    if (rf.local != r.local)
        std::abort();
    return 0;
}
