// Receiving ICMP packets and deciding whether they answer the outstanding probe.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <cstdint>
#include <optional>

#include "core/addr.h"
#include "transport/probe.h"

namespace tervalin {

// Waits up to *limit (which the wait may change) for the next packet on sock
// and reads it into transport.packet, the sender into *src and its receive
// time into *rcvtime: the kernel's stamp, or the clock right after the read
// when the packet carries none (always the clock when built with
// TERVALIN_USER_CLOCK). Bytes read; 0 on time-out or a failed wait; negative
// if the read failed.
int wait_for_reply_within(int sock, net_addr* src, timeval* limit, timeval* rcvtime);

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
    std::uint32_t mtu = 0;    // too_big: as the message carries it, unchecked
    // Where the packet was sent: its outer destination (IPv4), or the
    // source its quote names (IPv6; unset when it quotes no whole header).
    // None when the packet was too short to be examined.
    std::optional<net_addr> local;
};

// Reads a received packet against the probe with sequence number seq sent to
// dest, matched by that probe's ports and, in one flow, its identification
// (probe_packet.h). Time exceeded is `router`, port and protocol unreachable
// `destination`, fragmentation needed and packet too big `too_big`, any other
// destination unreachable `unreachable`; with nofrag set, an answer that
// quotes a fragment is `fragmented`. To an IPv6 destination buf is an ICMPv6
// message, classified by classify_reply6 with the probe's ports and, in one
// flow, its tag, its codes those of the IPv4 counterparts.
packet_reading packet_ok(const unsigned char* buf, int cc, const net_addr* src, const net_addr& dest, int seq,
                         bool nofrag);

}  // namespace tervalin
