// The records every part shares: one sample, the probe sizes, the path state,
// and an error that ends the run.
#pragma once

#include <string>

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

// The bytes of an IPv6 header, counted in a probe's size and an answer's.
constexpr int ipv6_header_bytes = 40;

// The error that ends the run when samples cannot be stored.
run_error out_of_memory();

}  // namespace tervalin
