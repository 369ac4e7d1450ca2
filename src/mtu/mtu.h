// Path MTU search.
#pragma once

#include <cstdint>

namespace tervalin {

// The host blamed for the path MTU (network order): 0 the local host,
// 255.255.255.255 unidentified (a size got no answer), else the router that
// reported the probe too big. Set by find_mtu.
extern std::uint32_t limithost;

// One don't-fragment probe of transport.datalen bytes with time-to-live 250.
// 0 fits, 1 too big without a usable MTU, M > 64 too big with next-hop MTU M,
// -1 no answer, -2 destination unreachable.
int do_mtu_probe();

// Finds the largest size that crosses the path unfragmented, sets
// settings.maxsize and prints the result line.
void find_mtu();

}  // namespace tervalin
