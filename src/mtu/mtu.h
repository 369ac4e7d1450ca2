// Path MTU search.
#pragma once

#include <optional>

#include "core/addr.h"
#include "core/state.h"
#include "transport/probe.h"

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
    int refused = 0;               // of them, sizes the local host refused: none left it
    run_error error;               // the search could not go on (sends keep failing)
    bool interrupted = false;      // a signal ended the search: nothing found
    std::optional<net_addr> local; // where the last ICMP packet read was addressed (probe_reply::local)
};

// What one size test says of its size.
enum class size_verdict {
    fits,         // the destination answered
    too_big,      // refused by a router, or by the outgoing interface
    no_answer,    // nothing answered within the wait, or the send failed
    unreachable,  // network or host unreachable, source route failed
    interrupted,  // a signal came
};

struct size_answer {
    size_verdict verdict = size_verdict::no_answer;
    // too_big: the next-hop MTU the router gives, at least the family's
    // least (68, 1280) and below the size tested; 0 when the local host refused.
    int mtu = 0;
    net_addr from;                 // the answer's sender; unset when none, or the local host refused
    std::optional<net_addr> local; // as in probe_reply
    run_error error;               // raised: sends to the destination keep failing
};

// One don't-fragment probe of size bytes to target with time-to-live 250
// (to an IPv6 destination: hop limit 250), waiting wait_ms for its answer
// (0: settings.waittime seconds).
size_answer test_size(probe_target& target, int size, double wait_ms = 0);

// Finds the largest size that crosses the path to target unfragmented,
// unless a signal interrupts it; it sends no size below the family's least
// MTU, 68 for IPv4 and 1280 for IPv6 (the size when none is found: 1280 for
// IPv6, else 1500). Each probe waits wait_ms for its
// answer (0: settings.waittime seconds). With silent_limit above 0, it gives
// up (found false, the limit unknown) once that many probes in a row have
// had no answer while no probe has had one yet: a destination that answers
// nothing.
mtu_result find_mtu(probe_target& target, int silent_limit = 0, double wait_ms = 0);

}  // namespace tervalin
