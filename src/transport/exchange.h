// One timed probe exchange.
#pragma once

#include <sys/time.h>

#include "run/state.h"

namespace tervalin {

void gettime(timeval* tv);

// Milliseconds from *t1p to *t2p.
double deltaT(const timeval* t1p, const timeval* t2p);

// Sends one measurement probe of transport.datalen bytes with time-to-live ttl
// and waits for its answer. 1 destination answered, 0 a router answered,
// -1 send failed or no answer, -2 another unreachable answer (a mark was printed).
int do_probe(int ttl, probe* pp);

}  // namespace tervalin
