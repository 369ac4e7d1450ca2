// The byte-level decision about one TCP segment read on a raw TCP socket:
// whether it is the destination's answer to a SYN probe. A pure function
// over the segment's first cc bytes, as classify_reply is for ICMP.
#pragma once

#include "transport/classify.h"

namespace tervalin {

// Classifies the segment in buf[0..cc) for the probe p: over IPv4 with its
// IP header (a raw IPv4 socket hands that over), over IPv6 (ipv6) the TCP
// header alone. Reads no byte at or beyond cc.
//
// The answer to a SYN is a SYN-ACK (the port is open) or a RST (closed),
// from p.to, from p's destination port to its source port, acknowledging
// p's sequence number: plus 1 for the SYN, or plus 1 and p's data (a RST
// acknowledges the whole segment). Such a segment is an answer with result
// reached_result. One between other ports or from another address, or of
// no probe of p's kind (p not TCP) is not_error: the host's other
// connections. One on p's ports that acknowledges anything else, or
// answers with other flags, is ignored with a reason ("wrong ack", "wrong
// flags"); too_short when cc holds no whole header.
reply_class classify_segment(const unsigned char* buf, int cc, const sent_probe& p, bool ipv6);

}  // namespace tervalin
