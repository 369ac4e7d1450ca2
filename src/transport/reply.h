// Receiving ICMP packets and deciding whether they answer the outstanding probe.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <cstdint>

#include "core/addr.h"

namespace tervalin {

// packet_ok's code for an answer that quotes a fragment while fragmentation
// is not allowed: the probes are being fragmented on the way.
constexpr int reply_fragmented = -3;

// Waits up to *limit (which the wait may change) for the next packet on sock
// and reads it into transport.packet, the sender into *src and its receive
// time into *rcvtime: the kernel's stamp, or the clock right after the read
// when the packet carries none (always the clock when built with
// TERVALIN_USER_CLOCK). Bytes read; 0 on time-out or a failed wait; negative
// if the read failed.
int wait_for_reply_within(int sock, net_addr* src, timeval* limit, timeval* rcvtime);

// As wait_for_reply_within, waiting up to settings.waittime seconds.
int wait_for_reply(int sock, net_addr* src, timeval* rcvtime);

// What is left of the exchange's wait (exchange_wait_ms) since *since, in
// *left; false when nothing is. Bounds the later waits of one exchange, so
// that packets which are no answer, arriving one after another, cannot keep
// it waiting.
bool wait_left(const timeval* since, timeval* left);

// An exchange's whole wait: transport.wait_ms when set, else
// settings.waittime seconds.
double exchange_wait_ms();
timeval exchange_wait();

// Result code of a received packet for the probe with sequence number seq,
// matched by that probe's ports and, in one flow, its identification
// (probe_packet.h): 0 not an answer, -1 time exceeded, code + 1 for
// destination unreachable, reply_fragmented when nofrag is set and the answer
// quotes a fragment (its quoted total length then goes to *quoted_len).
// To an IPv6 destination buf is an ICMPv6 message, classified by
// classify_reply6 with the probe's ports and, in one flow, its tag, its
// codes those of the IPv4 counterparts.
int packet_ok(const unsigned char* buf, int cc, const net_addr* src, int seq, int nofrag,
              int* quoted_len = nullptr);

}  // namespace tervalin
