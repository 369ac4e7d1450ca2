// The transport's own state: its sockets, its buffers and its counters,
// which the rest of the program sets through the functions below.
#pragma once

#include <sys/time.h>
#include <array>
#include <cstdint>
#include <vector>

#include "core/addr.h"
#include "core/state.h"
#include "transport/classify.h"

namespace tervalin {

// The sockets, buffers and identifiers of the probe transport.
struct transport_state {
    unsigned char packet[packet_size] = {};   // the last ICMP packet read, IP header included
    unsigned char* outpacket = nullptr;       // outgoing datagram, outpacket_size bytes
    int pid = 0;
    std::uint16_t ident = 0;                  // UDP source port of every probe
    // Every probe in one UDP flow: the destination port fixed as well, and
    // the IP identification field telling the probes apart (probe_packet.h).
    // Off: the destination port carries six bits of the sequence number.
    bool one_flow = false;
    // In one flow, the run's secret (sys::ops::secret), drawn when the flow
    // is set: the source port and the probes' identifications come from it.
    std::uint64_t flow_secret = 0;
    net_addr source;                          // the source written into the probes; unset: the kernel's
    // What the last 64 probes carried, probe seq at seq modulo 64: an
    // answer must fit the one it answers (probe_sent).
    std::array<sent_probe, 64> sent{};
    int rcvsock = 0;
    int sndsock = 0;
    // The sockets of the other methods, -1 where not open: TCP answers come
    // in on tcpsock (a raw TCP socket; over IPv6 the TCP probes leave on it
    // too), and over IPv6 ICMP echo requests leave on the receiving socket.
    int tcpsock = -1;
    // Over IPv6 SYNs leave on a socket of their own, whole with their IPv6
    // header (IPPROTO_RAW): a raw TCP socket's sends are fragmented above
    // the MTU, IPV6_DONTFRAG or not.
    int tcp6_sndsock = -1;
    // Where TCP probes leave from, as the route to their destination gives
    // it: their checksum, this program's to write, covers it.
    net_addr route_source;
    int next_seq = 0;
    std::uint32_t next_tx_id = 0;             // the kernel's number of the next datagram sent
    // The hop limit last set on the IPv6 sending sockets of UDP, ICMP and
    // TCP probes (probe_method's order, udp_fixed with udp); -1 none.
    std::array<int, 3> hop_limit6{-1, -1, -1};
    // The least time between two probes leaving this host, ms; 0: none.
    // Runs of several destinations hold every probe to their rate with it,
    // their MTU searches' too.
    double min_send_gap_ms = 0.0;
    timeval last_send{};                      // when the last probe left (before its send)
    std::vector<int> send_failures_reported;  // errors (0: short send) already reported
};

// Read and written by src/transport alone (and by tests, which look inside).
extern transport_state transport;

// The sockets the probes go out on and their answers come in on; tcpsock
// those of TCP answers (-1: none).
void use_sockets(int rcvsock, int sndsock, int tcpsock = -1, int tcp6_sndsock = -1);

// The address TCP probes leave from (of the destination's family), which
// their checksum covers.
void set_route_source(const net_addr& addr);
int sending_socket();
int receiving_socket();

// The kernel's number of the next datagram the sending socket in use sends
// (transmit stamps are found by it), as the transport counts it: kept for a
// socket put aside, given back when it comes into use again.
std::uint32_t next_transmit_id();
void set_next_transmit_id(std::uint32_t id);

// Every probe in one UDP flow from now on, or not (transport_state::one_flow).
// On, the run's secret is drawn from sys::ops::secret, and with it a source
// port (32768 to 65535) and the identifications of the flow's probes
// (probe_packet.h), which no one who does not see the probes can guess.
void set_one_flow(bool on);

// The least time between two probes leaving this host, ms; 0: none.
void set_min_send_gap(double ms);

// The UDP source port of every probe, and the destination port the next
// probe will have.
std::uint16_t probe_sport();
std::uint16_t next_probe_dport();

// Each kind of send failure is said once (exchange_probe): from now on as
// if none had been said yet.
void forget_send_failures();

// Puts the settings and the transport state back to their initial values.
// The outgoing buffer, if allocated, is kept and zero-filled.
void reset_run_state();

}  // namespace tervalin
