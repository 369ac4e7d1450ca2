// Replies from other routers than a hop's first.
#pragma once

#include <cstdint>
#include <vector>

namespace tervalin {

struct alt_route_entry {
    std::uint32_t addr;  // network order
    std::uint32_t cnt;
};

// At most this many other addresses are recorded for one hop.
constexpr int max_alt_routes = 128;

// Counts a reply from addr in table, in the order the addresses first answered.
// A full table leaves a new address unrecorded.
void alt_route(std::vector<alt_route_entry>& table, std::uint32_t addr);

}  // namespace tervalin
