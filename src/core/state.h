// The records every part shares: one sample, the probe sizes, the path state,
// an error that ends the run, and the transport state of the session.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <cstdint>
#include <string>
#include <vector>

#include "core/addr.h"

namespace tervalin {

// One sample: the bytes the exchange carried (the datagram sent plus the ICMP
// packet received, IP headers included), its round trip in milliseconds, and
// the bytes sent alone. `size` - `sent` is what came back.
struct probe {
    double size;
    double time;
    int sent = 0;
};

constexpr int packet_size = 32768;      // receive buffer
constexpr int outpacket_size = 32773;   // outgoing datagram buffer
constexpr int opacket_size = 32;        // IP header, UDP header and the pid word
constexpr int max_datalen = 32768;      // largest datagram the buffer holds with the word filler

// The probe sizes of every hop: nsizes sizes from minsize up by incr.
struct size_plan {
    int nsizes = 0;
    int minsize = 0;
    int maxsize = 0;   // the printed maximum; the largest size need not reach it
    int incr = 0;
    std::string error;  // non-empty: the settings give no usable schedule

    int size(int k) const { return minsize + k * incr; }
    bool usable() const { return nsizes >= 2 && incr > 0; }
};

// What the path summary needs of the reported hops.
struct path_state {
    double hopinvbandw[255] = {};   // each reported hop's slope, at its own index
    double bottleneck = 0.0;        // the largest slope reported
    int bottleneck_ttl = 0;         // the hop whose line gave it, or 0
    int bottleneck_links = 0;       // the links that line spans
};

// A condition that makes the run meaningless: the message for standard error
// (line end included) and the exit status. Raised below the driver, acted on by it.
struct run_error {
    std::string message;
    int status = 0;
    bool raised() const { return status != 0; }
};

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
    int rcvsock = 0;
    int sndsock = 0;
    net_addr whereto;                         // the destination
    int datalen = 0;                          // length of the next datagram to send
    double wait_ms = 0.0;                     // the next exchange's wait; 0: settings.waittime
    int next_seq = 0;
    std::uint32_t next_tx_id = 0;             // the kernel's number of the next datagram sent
    net_addr lastdest;                        // destination of the last ICMP packet examined
    const char* hostname = nullptr;           // printable name of the destination
    char hnamebuf[64] = {};
    std::string canonical;                    // the destination's name when looked up
    int hop_limit6 = -1;                      // the IPv6 sending socket's hop limit as last set; -1 none
    int failed_sends = 0;                     // sends that failed one after another
    // The least time between two probes leaving this host, ms; 0: none.
    // Runs of several destinations hold every probe to their rate with it,
    // their MTU searches' too.
    double min_send_gap_ms = 0.0;
    timeval last_send{};                      // when the last probe left (before its send)
    std::vector<int> send_failures_reported;  // errors (0: short send) already reported
};

extern transport_state transport;

// Whether the probes go to an IPv6 destination: the kernel writes their
// IPv6 header, and the answers are ICMPv6 messages without theirs.
inline bool probing_ipv6() { return transport.whereto.family == AF_INET6; }

// The bytes of an IPv6 header, counted in a probe's size and an answer's.
constexpr int ipv6_header_bytes = 40;

// The error that ends the run when samples cannot be stored.
run_error out_of_memory();

// Puts the settings and the transport state back to their initial values.
// The outgoing buffer, if allocated, is kept and zero-filled.
void reset_run_state();

}  // namespace tervalin
