// Replies from other routers than a hop's first.
#pragma once

#include <cstdint>
#include <vector>

#include "core/addr.h"

namespace tervalin {

struct alt_route_entry {
    net_addr addr;
    std::uint32_t cnt;
};

// At most this many other addresses are recorded for one hop.
constexpr int max_alt_routes = 128;

// Counts a reply from addr in table, in the order the addresses first answered.
// A full table leaves a new address unrecorded.
void alt_route(std::vector<alt_route_entry>& table, const net_addr& addr);

}  // namespace tervalin
