// One timed probe exchange: a request in, its reply out. The primitive under
// both the measurement probes and the path MTU search's size tests.
#pragma once

#include <sys/time.h>

#include "transport/probe.h"

namespace tervalin {

void gettime(timeval* tv);

// Milliseconds from *t1p to *t2p.
double deltaT(const timeval* t1p, const timeval* t2p);

// Sends the probe rq asks for (the next sequence number is taken here) and
// waits for its answer, for at most rq's wait after the send however many
// other packets arrive. The departure is the kernel's transmit stamp where
// there is one, else the clock read before the send; an answer that arrived
// before it cannot be this probe's and is passed over. A signal ends the
// wait at once.
//
// A failed send is said once for each kind of failure in a run, naming the
// destination by sends.name, and counted in sends (a send that goes out
// clears the count); max_failed_sends in a row raise the reply's error. So
// does, for a sample, a size the outgoing interface refuses, an answer that
// quotes a fragment, and for IPv6 packet too big. A size test's refused size
// is no failure: the limit is local.
probe_reply exchange_probe(const probe_request& rq, send_tally& sends);

}  // namespace tervalin

namespace tervalin {

// The measurement probe of transport.datalen bytes to transport.whereto, its
// reply as a code: 1 destination, 0 router, -1 no answer, send_failed, -2
// another unreachable answer (marked), reply_fragmented (also IPv6's packet
// too big), probe_interrupted.
constexpr int send_failed = -5;
constexpr int probe_interrupted = -4;
constexpr int reply_fragmented = -3;
int do_probe(int ttl, probe* pp, net_addr* from = nullptr, run_error* fatal = nullptr);

}  // namespace tervalin
