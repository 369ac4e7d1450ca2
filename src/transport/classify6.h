// The byte-level decision about one received ICMPv6 message: a pure function
// over the message's first cc bytes, without messages or state. What
// classify_reply (classify.h) is to IPv4, with its verdicts and result codes,
// so that an answer is marked the same way whichever the family.
#pragma once

#include <cstdint>

#include "transport/classify.h"

namespace tervalin {

// What a raw ICMPv6 socket hands over is the ICMPv6 message alone, without
// the IPv6 header it came in (the sender comes from recvfrom):
//   0  type, code, checksum; 4  a 32-bit word (packet too big: the MTU);
//   8  the quoted probe: its 40-byte IPv6 header, any extension headers,
//      the UDP header and as much of the payload as fitted.
constexpr int icmp6_header_len = 8;
constexpr int ip6_header_len = 40;

struct reply_class6 {
    reply_verdict verdict = reply_verdict::too_short;
    int result = 0;                // classify_reply's code: 0, -1, or the IPv4 equivalent code + 1
    const char* reason = nullptr;  // why an ICMPv6 error was ignored
    bool fragment = false;         // answer quoting a datagram with more fragments to come
    int quoted_len = 0;            // 40 + the quoted payload length (answers only)
    std::uint32_t mtu = 0;         // packet too big: the MTU it gives, within the bounds below
    int udp_offset = 0;            // where the quoted UDP header starts in buf (answers only)
};

// The smallest MTU an IPv6 link may have: a packet too big claiming less
// is not believed.
constexpr int ipv6_min_mtu = 1280;

// Classifies the ICMPv6 message in buf[0..cc) for the probe p (sent to the
// IPv6 address p.to). Reads no byte at or beyond cc, whatever the length
// fields say.
//
// Verdicts: too_short when cc cannot hold the 8-byte ICMPv6 header; not_error
// for anything but time exceeded in transit (3/0), destination unreachable
// (1) and packet too big (2); ignored, with a reason, for such an error that
// does not answer this probe; answer otherwise.
//
// Results, in classify_reply's scheme (IPv4 ICMP code + 1):
//   time exceeded 3/0                          -1
//   no route 1/0                                1  (network unreachable, 0)
//   beyond scope of source address 1/2          2  (host unreachable, 1): the
//       destination cannot be reached from this source, as the kernel reads it
//   address unreachable 1/3                     2  (host unreachable, 1)
//   port unreachable 1/4                        4  (port unreachable, 3)
//   error in source routing header 1/7          6  (source route failed, 5)
//   administratively prohibited 1/1, source address failed policy 1/5,
//   reject route 1/6                           14  (communication administratively prohibited, 13)
//   packet too big 2 (any code)                 5  (fragmentation needed, 4), with mtu
// Time exceeded in reassembly (3/1), echo replies, neighbour discovery and
// every other type are not_error; a destination unreachable code above 7 has
// no meaning assigned here and is ignored as "unknown code".
//
// The quote must hold the whole 40-byte IPv6 header, of version 6, with
// p.to as its destination (and p.from as its source, when that is set).
// Hop-by-hop (0), routing (43) and destination options (60) headers are
// stepped over by their length bytes, in any order and number, and a
// fragment header (44) by its fixed 8 bytes; the quote of a later fragment
// (non-zero offset) holds no UDP header and is ignored as "later fragment";
// a first one with more fragments to come sets fragment. Any other next
// header is "not udp". Each header must be wholly within the quote: one
// whose length runs past cc makes the quote "too short".
//
// The quoted payload length, less the extension headers, must be the UDP
// datagram p sent (p.size less 40 bytes), or for a first fragment with more
// to come a multiple of 8 bytes below it: else "wrong length". A packet too
// big must give an MTU from 1280 up to below p.size: else "impossible mtu".
//
// A non-zero p.tag is the 32-bit word (network order) that the sender writes
// into the first 4 payload bytes, right after the UDP header, when all its
// probes share one UDP flow: the quote must then hold and match it too. 0:
// the ports alone tell the probe. Either way a quote that stops before the
// end of the ports (and of the tag, when one is asked for) is ignored as
// "too short", however well the rest matches: the message was read, but not
// enough of the probe was quoted to tell it.
reply_class6 classify_reply6(const unsigned char* buf, int cc, const sent_probe& p);

}  // namespace tervalin
