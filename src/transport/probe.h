// A probe as the transport takes it and its reply as the transport gives it
// back: plain values, the destination's own tally aside.
#pragma once

#include <sys/time.h>
#include <cstdint>
#include <optional>
#include <string>

#include "core/addr.h"
#include "core/settings.h"
#include "core/state.h"

namespace tervalin {

// What a probe is for, which decides the answers that end its wait.
enum class probe_purpose {
    // A sample: any answer ends the wait; one that quotes a fragment of the
    // probe is `fragmented`. The payload is fresh random words, and an
    // unreachable answer is marked on standard error.
    sample,
    // A size test of the path MTU search: only destination unreachable
    // answers with codes 0 to 5 end the wait (time exceeded and the other
    // codes are passed over). The payload is left as it is.
    size_test,
};

// One probe to send: where, with what time to live and size (the datagram's
// bytes, IP header included), how long to wait for its answer, and the
// fragment word of its IPv4 header.
struct probe_request {
    net_addr to;
    int ttl = 0;
    int size = 0;
    double wait_ms = 0.0;   // 0: settings.waittime seconds
    int frag = 0;           // 0, or dont_fragment
    probe_method method = probe_method::udp;
    probe_purpose purpose = probe_purpose::sample;
    // The destination port of UDP to a fixed port and of TCP; 0: settings.port.
    std::uint16_t port = 0;
};

constexpr int dont_fragment = 0x4000;

// What became of a probe.
enum class reply_outcome {
    router,        // time exceeded in transit: a router answered
    destination,   // the destination answered: port (or protocol) unreachable, echo reply, SYN-ACK or RST
    lost,          // no answer within the wait
    unreachable,   // another destination unreachable answer (icmp_code)
    fragmented,    // the answer quotes a fragment of the probe (quoted_len)
    too_big,       // fragmentation needed, or for IPv6 packet too big (mtu)
    send_failed,   // the datagram did not go out whole (send_errno, size_refused)
    interrupted,   // a signal ended the exchange before an answer came
};

// The reply to one probe.
struct probe_reply {
    reply_outcome outcome = reply_outcome::lost;
    int icmp_code = 0;          // destination unreachable: its code, in IPv4's numbering
    int quoted_len = 0;         // fragmented: the quoted datagram's total length
    std::uint32_t mtu = 0;      // too_big: the MTU it gives, below the probe's size and not below the family's least
    int send_errno = 0;         // send_failed: the send's error; 0 for a short send
    bool size_refused = false;  // send_failed: the outgoing interface refused the size
    bool marked = false;        // an unreachable mark went to standard error
    run_error error;            // raised: probing this destination cannot go on
    net_addr from;              // the answer's sender; unset when none came
    // The destination of the last ICMP packet read during the exchange,
    // answer or not: this host's address as the routers sent to it. None
    // when no packet was read.
    std::optional<net_addr> local;
    timeval departed{};         // the probe's departure
    timeval arrived{};          // the answer's arrival
    // The sample of an answer (all but fragmented and IPv6's packet too big):
    // the bytes the exchange carried, the round trip in ms, the bytes sent.
    probe sample{0, 0};
};

// Whether the reply gives a sample of the path: a router or the destination
// answered.
inline bool sampled(const probe_reply& r) {
    return r.outcome == reply_outcome::router || r.outcome == reply_outcome::destination;
}

// Sends failing one after another that end the probing of a destination:
// the cause is local (no route, a firewall, an interface down) and no probe
// is getting out.
constexpr int max_failed_sends = 10;

// What the probes to one destination keep from one to the next, held by
// whoever probes it: the name the transport's messages give it, its sends
// that failed one after another, and the ICMP errors read while its probes
// waited that fit no probe sent or could not be true (packet_reading::ignored).
struct send_tally {
    std::string name;
    int failed = 0;
    int ignored = 0;
};

// A destination as its prober keeps it: where its probes go, and their tally.
struct probe_target {
    net_addr addr;
    send_tally sends;
    // How its probes go, and the port of UDP to a fixed port or TCP.
    probe_method method = probe_method::udp;
    std::uint16_t port = 0;
};

}  // namespace tervalin
