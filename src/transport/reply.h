// Receiving ICMP packets and deciding whether they answer the outstanding probe.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <cstdint>
#include <optional>

#include "core/addr.h"
#include "transport/classify.h"
#include "transport/probe.h"

namespace tervalin {

// Waits up to *limit (which the wait may change) for the next packet on sock
// and reads it into transport.packet, the sender into *src and its receive
// time into *rcvtime: the kernel's stamp, or the clock right after the read
// when the packet carries none (always the clock when built with
// TERVALIN_USER_CLOCK). Bytes read; 0 on time-out or a failed wait; negative
// if the read failed.
int wait_for_reply_within(int sock, net_addr* src, timeval* limit, timeval* rcvtime);

// As wait_for_reply_within, for a packet on sock or on other (-1: sock
// alone); *on_other: it was read from other.
int wait_for_reply_either(int sock, int other, net_addr* src, timeval* limit, timeval* rcvtime, bool* on_other);

// As wait_for_reply_within, waiting up to settings.waittime seconds.
int wait_for_reply(int sock, net_addr* src, timeval* rcvtime);

// An exchange's whole wait: wait_ms when above 0, else settings.waittime
// seconds.
double exchange_wait_ms(double wait_ms);
timeval exchange_wait(double wait_ms);

// What is left of the exchange's whole wait (exchange_wait_ms) since *since,
// in *left; false when nothing is. Bounds the later waits of one exchange,
// so that packets which are no answer, arriving one after another, cannot
// keep it waiting.
bool wait_left(const timeval* since, double wait_ms, timeval* left);

// What one received packet is to the outstanding probe.
struct packet_reading {
    // How it answers the probe; lost when it answers nothing.
    reply_outcome outcome = reply_outcome::lost;
    int icmp_code = 0;        // destination unreachable: its code (IPv6's in IPv4's numbering)
    int quoted_len = 0;       // fragmented: the quoted total length
    std::uint32_t mtu = 0;    // too_big: as the message carries it, within the family's bounds
    // An ICMP error that fits no probe sent (none of the last 64), or fits
    // the probe but says what cannot be true: an MTU not below the probe's
    // size or below the family's least, or the destination's own answer
    // (port or protocol unreachable) from another address. Counted, never
    // acted on.
    bool ignored = false;
    // Where the packet was sent: its outer destination (IPv4), or the
    // source its quote names (IPv6). None when the packet was too short to
    // be examined, or (IPv6) is no error quoting a whole header: an echo
    // reply says nothing of it.
    std::optional<net_addr> local;
};

// Reads a received packet against the probe p (probe_sent: what it carried),
// matched on everything its quote keeps (classify_reply, classify_reply6).
// Time exceeded is `router`, port and protocol unreachable `destination`
// when they come from p.to (from another address they are ignored, and said
// at -v), fragmentation needed and packet too big `too_big`, any other
// destination unreachable `unreachable`; with nofrag set, an answer that
// quotes a fragment is `fragmented`. To an IPv6 destination buf is an
// ICMPv6 message, its codes read as those of the IPv4 counterparts.
//
// With segment set, buf is a TCP segment read on the raw TCP socket
// (classify_segment): the destination's SYN-ACK or RST to p is
// `destination`; segments of the host's other connections answer nothing.
// An echo reply to an echo request is `destination` too.
packet_reading packet_ok(const unsigned char* buf, int cc, const net_addr* src, const sent_probe& p, bool nofrag,
                         bool segment = false);

}  // namespace tervalin
