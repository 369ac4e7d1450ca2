// The adaptive mode's choice of probe method: the destination asked a few
// times by each method, in the order of preference, and the first one it
// answers every time taken for every hop of the run.
#pragma once

#include <vector>

#include "core/run_record.h"
#include "transport/probe.h"

namespace tervalin {

// Asks per method, and the time between two asks (ms): 20 a second outrun a
// Linux destination's limit on port unreachables (a burst of 6, then one a
// second), which the asks must show.
constexpr int asks_per_method = 8;
constexpr double ask_gap_ms = 50.0;
// Asks to a method lost one after another that give it up, and how long
// each waits for its answer (ms).
constexpr int asks_lost_in_a_row = 2;
constexpr double ask_wait_ms = 1000.0;

// The methods in the order they are asked: UDP first, whose answers at
// every hop are alike (time exceeded and port unreachable both quote the
// probe), so that a link's line is the difference of two hops' minima at
// the same bytes; then ICMP echo, never rate-limited, whose reply as large
// as the probe doubles the bytes on the destination's line; then TCP SYN,
// answered by a small RST or SYN-ACK.
const std::vector<probe_method>& asked_methods();

// Asks the destination by each method of asked_methods() in turn, with
// probes of size bytes (each at least the method's least; a method whose
// least is above size is not asked) and a time to live of ttl, and sets
// target.method and target.port to the first method every ask of which was
// answered, else to the one answered most (the earlier on a tie), else to
// UDP. The record names the method, its port and the asks; its probes
// count every datagram sent. An interrupt ends the asking at once, the
// method then the one answered most so far.
method_record ask_methods(probe_target& target, int size, int ttl, const run_settings& s);

}  // namespace tervalin
