// packet_ok, with its messages and state, on arbitrary packets. The first two
// input bytes choose the outstanding probe's sequence number, the verbosity
// (bits 0-1 of the second) and one flow (its bit 2); the rest is the packet,
// copied into a buffer of exactly its size.
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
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
    transport.ident = 0x9234;
    settings.port = 33434;
    settings.verbose = data[1] & 3;
    transport.one_flow = (data[1] & 4) != 0;
    int seq = data[0];
    std::size_t n = size - 2;
    auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
    if (n > 0)
        std::memcpy(buf, data + 2, n);
    net_addr src = ipv4_addr(0x010112c6);  // 198.18.1.1
    // Without nofrag every code is 0, -1 or an unreachable code + 1; with it,
    // an answer quoting a fragment gives reply_fragmented and the quoted
    // length (a 16-bit field), and any other packet the same code as without.
    int cc = n > static_cast<std::size_t>(packet_size) ? packet_size : static_cast<int>(n);
    int quoted = -1;
    int r = packet_ok(buf, cc, &src, seq, 0, &quoted);
    if (r < -1 || r > 256 || quoted != -1)
        std::abort();
    int rf = packet_ok(buf, cc, &src, seq, 1, &quoted);
    std::free(buf);
    if (rf == reply_fragmented) {
        if (r == 0 || quoted < 0 || quoted > 0xffff)
            std::abort();
    } else if (rf != r || quoted != -1) {
        std::abort();
    }
    return 0;
}
