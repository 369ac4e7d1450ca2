// Path MTU search.
#pragma once

namespace tervalin {

// One don't-fragment probe of transport.datalen bytes with time-to-live 250.
// 0 fits, 1 too big without a usable MTU, M > 64 too big with next-hop MTU M,
// -1 no answer, -2 destination unreachable.
int do_mtu_probe();

// Finds the largest size that crosses the path unfragmented, sets
// settings.maxsize and prints the result line.
void find_mtu();

}  // namespace tervalin
