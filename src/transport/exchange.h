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
