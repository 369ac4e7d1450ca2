// One timed probe exchange: the primitive under both the measurement probes
// and the path MTU probes, and the measurement probe built on it.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <cstdint>

#include "core/addr.h"
#include "core/state.h"

namespace tervalin {

void gettime(timeval* tv);

// Milliseconds from *t1p to *t2p.
double deltaT(const timeval* t1p, const timeval* t2p);

// Which packet_ok codes end an exchange (0, no answer, never does).
using reply_filter = bool (*)(int code);

// What one exchange gave.
struct exchange_result {
    bool sent = false;        // the whole datagram went out
    ssize_t send_result = 0;  // what the send returned
    int send_errno = 0;       // and its error, when it failed
    int code = 0;             // packet_ok's code of the answer; 0 when none came in time
    int cc = 0;               // the answer's length
    net_addr from;            // its sender
    int quoted_len = 0;       // quoted total length of an answer that quotes a fragment
    bool interrupted = false; // a signal ended the exchange before an answer came
    timeval t1{};             // the probe's departure
    timeval t2{};             // the answer's arrival
};

// Sends transport.datalen bytes as probe `seq` (the next sequence number is
// taken here) with time-to-live ttl and fragment word dontfrag, then waits
// for an answer whose code `wanted` accepts (or, with nofrag set, one that
// quotes a fragment), for at most the exchange's wait (exchange_wait_ms: the
// caller's transport.wait_ms, or settings.waittime seconds) after the send
// however many other packets arrive. The departure is the kernel's transmit
// stamp where there is one, else the clock read before the send; an answer
// that arrived before it cannot be this probe's and is passed over. A signal
// ends the wait at once (`interrupted`, no answer).
exchange_result probe_exchange(int ttl, int dontfrag, int nofrag, reply_filter wanted);

// Sends failing one after another that end the run: the cause is local
// (no route, a firewall, an interface down) and no probe is getting out.
constexpr int max_failed_sends = 10;

// A failed send: its message on standard error, once for each kind of failure
// in a run. The error that ends the run when sends have now failed
// max_failed_sends times in a row; else none.
run_error send_failure(const exchange_result& x);

// do_probe's result for a send that failed: a lost probe, but no time was
// spent waiting, so the caller pauses before the next one.
constexpr int send_failed = -5;

// do_probe's result when a signal interrupted the exchange: neither an answer
// nor a loss.
constexpr int probe_interrupted = -4;

// Sends one measurement probe of transport.datalen bytes with time-to-live ttl
// and waits for its answer. 1 destination answered, 0 a router answered,
// -1 no answer, send_failed when the send failed, -2 another unreachable
// answer (a mark was printed), reply_fragmented when the answer shows the
// probes are being fragmented on the way (for IPv6: packet too big, which
// ends the run too), probe_interrupted. When the run
// cannot go on (probes fragmented, a probe larger than the outgoing interface
// allows, sends that keep failing) *fatal says why. The answer's sender goes
// to *from.
int do_probe(int ttl, probe* pp, net_addr* from = nullptr, run_error* fatal = nullptr);

}  // namespace tervalin
