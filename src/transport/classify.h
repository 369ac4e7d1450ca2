// The byte-level decision about one received ICMP packet: a pure function over
// the packet's first cc bytes, without messages or state.
#pragma once

#include <cstdint>

#include "core/addr.h"
#include "core/settings.h"

namespace tervalin {

// What a probe carried that the quote of an answer to it must show again.
struct sent_probe {
    int seq = 0;                  // its sequence number; 0: no probe
    probe_method method = probe_method::udp;
    net_addr to;                  // where it went
    net_addr from;                // the source written into it; unset: the kernel's choice, not compared
    // Its UDP or TCP ports; for ICMP echo its identifier (sport) and
    // sequence number (dport).
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::uint16_t ip_id = 0;      // IPv4: its identification; 0: the kernel's numbering, not compared
    // UDP over IPv6: its first payload word, network order (0: none to
    // compare); TCP: its sequence number.
    std::uint32_t tag = 0;
    int size = 0;                 // its bytes, IP header included
    bool dont_fragment = false;   // IPv4: sent with don't-fragment
};

enum class reply_verdict {
    too_short,    // shorter than its own IP header plus 8 bytes: nothing examined
    not_error,    // neither time exceeded in transit nor destination unreachable
    ignored,      // an ICMP error, but not the answer to the outstanding probe
    answer,       // answers the outstanding probe
};

// The result code of the destination's own answer to the probe: an echo
// reply, a SYN-ACK or a RST.
constexpr int reached_result = -2;

struct reply_class {
    reply_verdict verdict = reply_verdict::too_short;
    int result = 0;                   // packet_ok's code: 0, -1 (time exceeded), reached_result, or ICMP code + 1
    std::uint32_t lastdest = 0;       // outer destination (network order), unless too_short
    int icmp_len = 0;                 // cc less the outer header
    const char* reason = nullptr;     // why an ICMP error was ignored
    bool fragment = false;            // answer quoting a datagram with more fragments to come
    int quoted_len = 0;               // quoted total length, host order (answers only)
    std::uint32_t mtu = 0;            // fragmentation needed: the next-hop MTU (answers only)
};

// The smallest MTU an IPv4 link may have: a fragmentation needed claiming
// less is not believed.
constexpr int ipv4_min_mtu = 68;

// Classifies the packet in buf[0..cc) for the probe p. Reads no byte at or
// beyond cc, whatever the length fields say.
//
// An answer's quote must be of a datagram of p's method to p.to (and from
// p.from when that is set): for UDP with p's ports, for an ICMP echo
// request with p's identifier and sequence number, for TCP with p's ports
// and sequence number; and when p.ip_id is not 0, with p's identification.
// To an echo request (p.method icmp) the destination's echo reply is an
// answer too (result reached_result), when it has p's identifier and
// sequence number and p's length; one with another identifier is not_error. It must be the first fragment of the datagram (a later
// one quotes no UDP header) and show the length p was sent with: p.size
// with more-fragments clear, or, for a probe sent without don't-fragment, a
// first fragment a router could have cut from it, shorter than p.size, with
// more-fragments set and a payload of a multiple of 8 bytes (at least 8).
// The don't-fragment bit itself is not compared: a middlebox may clear it.
// A fragmentation needed must give a next-hop MTU from 68 up to below
// p.size: any other is ignored as "impossible mtu".
//
// Either way the quote must reach quote_reach(p.method) bytes past the
// quoted header (routers quote at least 8); a shorter one is "too short",
// however well the rest matches.
reply_class classify_reply(const unsigned char* buf, int cc, const sent_probe& p);

// The IP protocol number of method m's probes, and the reason an answer
// quoting another protocol is ignored ("not udp", "not icmp", "not tcp").
int protocol_of(probe_method m);
const char* not_method(probe_method m);

// How much of a quoted transport header identifies a probe of method m:
// the ports of UDP (4 bytes); the type to the sequence number of an ICMP
// echo request and the ports and sequence number of TCP (8 bytes).
int quote_reach(probe_method m);

// Why the quoted transport header at h (quote_reach(p.method) bytes of it
// at least) is not that of the probe p, or null when it is: its ports, or
// for an ICMP echo request its type (8 or 128), identifier and sequence
// number, and for TCP its ports and sequence number.
const char* header_mismatch(const unsigned char* h, const sent_probe& p);

}  // namespace tervalin
