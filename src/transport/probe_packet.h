// The outgoing probe datagram: one buffer, a template set once, per-probe fields.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include "core/addr.h"
#include "transport/classify.h"
#include "transport/probe.h"

namespace tervalin {

// Allocates transport.outpacket (once), zero-fills it and writes the fields that
// never change: version and header length, protocol 17 and the type-of-service
// byte. The source address is written apart, once known, and the destination
// with each probe. False when allocation fails.
bool prepare_outpacket(int tos);

// transport.pid = pid; transport.ident = (pid & 0xffff) | 0x8000.
void set_ident(int pid);

// Draws the run's flow secret from sys::ops::secret, and from it the source
// port of every probe: 32768 to 65535 (set_one_flow does this).
void draw_flow_secret();

// Writes a numeric IPv4 source address into the template (an address of
// another family leaves it as it is), and keeps the address, of either
// family, as the source the quotes of answers must name.
void set_source_address(const net_addr& addr);

// Overwrites the payload (byte 32 on, while the next word starts below
// size) with words from the random generator, in host order.
void fill_payload(int size);

// The UDP destination port of probe seq: settings.port, plus the low six bits
// of seq unless transport.one_flow keeps every probe in one flow.
std::uint16_t probe_dport(int seq);

// The IP identification field of probe seq. In one flow: a permutation of
// 1 to 65535 keyed by the run's secret, taken in turn, so that the probes
// of 65535 sequence numbers in a row all differ and none of them can be
// told from the others' without the secret; never 0, since the kernel
// numbers a datagram written with 0 itself (and leaves it 0 when it may not
// be fragmented), which would tell no probe apart. Otherwise 0: the
// kernel's numbering, as a datagram gets by default.
std::uint16_t probe_ip_id(int seq);

// The tag word of IPv6 probe seq in one flow: the first payload word, in
// network order, that routers quote back. IPv6 has no identification field
// to tell the probes of one flow apart. A permutation of 1 to 2^32 - 1
// keyed by the run's secret, like probe_ip_id's, never 0 (0 asks
// classify_reply6 for no tag); 0 when the probes are not in one flow.
std::uint32_t probe_tag6(int seq);

// The ICMP echo sequence number of probe seq: in one flow probe_ip_id's
// permutation, else seq's low 16 bits.
std::uint16_t probe_echo_seq(int seq);

// The TCP sequence number of probe seq: in one flow probe_tag6's
// permutation, else seq.
std::uint32_t probe_tcp_seq(int seq);

// The ones-complement sum that every ICMP echo request of the flow (and over
// IPv6 every UDP datagram to a fixed port) is made to have, without the
// addresses: keyed by the run's secret, so that their checksum, which
// load balancers may hash, is the same for all of them.
std::uint16_t flow_checksum_sum();

// What probe seq carried, as send_probe kept it (with the last 63 before
// it); a record with seq 0 when it is not kept.
const sent_probe& probe_sent(int seq);

// Keeps p as what probe p.seq carried (send_probe does this for each probe).
void remember_sent(const sent_probe& p);

// Writes the per-probe fields of probe seq as rq asks (its destination, time
// to live and fragment word, and the header of its method: UDP, ICMP echo
// request or TCP SYN, with their checksums) and sends the first rq.size bytes
// to rq.to on transport.sndsock (over IPv6 an ICMP echo request leaves on
// transport.rcvsock, a SYN on transport.tcpsock). A size below the method's
// least (least_probe_size) is refused with EINVAL. Returns the send's result unchanged. To an IPv6
// destination a probe of rq.size bytes is its UDP header and payload at byte
// 20 of the buffer, size - 40 bytes, the kernel writing the IPv6 header; the
// hop limit is set on the socket when it changes (a failure to set it is the
// send's failure), the don't-fragment choice is the socket's (IPV6_DONTFRAG,
// always on), and a send that went out returns size, its IPv6 header counted.
ssize_t send_probe(const probe_request& rq, int seq);

}  // namespace tervalin
