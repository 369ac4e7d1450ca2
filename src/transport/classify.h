// The byte-level decision about one received ICMP packet: a pure function over
// the packet's first cc bytes, without messages or state.
#pragma once

#include <cstdint>

namespace tervalin {

enum class reply_verdict {
    too_short,    // shorter than its own IP header plus 8 bytes: nothing examined
    not_error,    // neither time exceeded in transit nor destination unreachable
    ignored,      // an ICMP error, but not the answer to the outstanding probe
    answer,       // answers the outstanding probe
};

struct reply_class {
    reply_verdict verdict = reply_verdict::too_short;
    int result = 0;                   // packet_ok's code: 0, -1, or ICMP code + 1
    std::uint32_t lastdest = 0;       // outer destination (network order), unless too_short
    int icmp_len = 0;                 // cc less the outer header
    const char* reason = nullptr;     // why an ICMP error was ignored
    bool fragment = false;            // answer quoting a datagram with more fragments to come
    int quoted_len = 0;               // quoted total length, host order (answers only)
};

// Classifies the packet in buf[0..cc) for the probe whose UDP ports are sport
// and dport. Reads no byte at or beyond cc, whatever the length fields say.
//
// A non-zero ip_id is the IP identification field of the probe awaited, all
// of whose probes share one flow: the quote must carry that id as well as the
// ports, and be the first fragment of its datagram, since a later fragment
// quotes no UDP header (its id alone could be any datagram's with that
// number). 0: the ports alone tell the probe, whatever the quoted id.
//
// Either way the quote must reach the end of the ports, 4 bytes past the
// quoted header (routers quote at least 8); a shorter one is "too short",
// however well its id matches.
reply_class classify_reply(const unsigned char* buf, int cc, std::uint16_t sport, std::uint16_t dport,
                           std::uint16_t ip_id = 0);

}  // namespace tervalin
