// Path MTU search.
#pragma once

#include "core/addr.h"
#include "core/state.h"

namespace tervalin {

// Where find_mtu puts the path MTU's limit: the local host, a router (named
// by its address), or nowhere known (a size that got no answer).
enum class mtu_limit { local, router, unknown };

// What the search found.
struct mtu_result {
    bool found = false;            // false: no size reached the destination
    int mtu = 0;                   // the path MTU, or the fallback size when not found
    mtu_limit limit = mtu_limit::local;
    net_addr limithost;            // the router, with mtu_limit::router
    int probes = 0;                // probes sent
    run_error error;               // the search could not go on (sends keep failing)
    bool interrupted = false;      // a signal ended the search: nothing found
};

// do_mtu_probe's result when a signal interrupted it.
constexpr int mtu_probe_interrupted = -3;

// One don't-fragment probe of transport.datalen bytes with time-to-live 250
// (to an IPv6 destination: hop limit 250; packet too big gives its MTU, 1280
// for any smaller one).
// 0 fits, 1 too big without a usable MTU, M > 64 too big with next-hop MTU M,
// -1 no answer, -2 destination unreachable, mtu_probe_interrupted. The
// answer's sender (unset when the local host refused the size) goes to *from.
// When sends keep failing, *fatal says so.
int do_mtu_probe(net_addr* from, run_error* fatal = nullptr);

// Finds the largest size that crosses the path unfragmented, unless a signal
// interrupts it; for IPv6 never below 1280 (the size when none is found:
// 1280 for IPv6, else 1500). With silent_limit above 0, it gives up (found false, the
// limit unknown) once that many probes in a row have had no answer while no
// probe has had one yet: a destination that answers nothing.
mtu_result find_mtu(int silent_limit = 0);

}  // namespace tervalin
