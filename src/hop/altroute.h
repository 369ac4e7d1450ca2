// Replies from other routers than a hop's first.
#pragma once

#include <cstdint>

namespace tervalin {

struct alt_route_entry {
    std::uint32_t addr;  // network order
    std::uint32_t cnt;
};

constexpr int max_alt_routes = 128;
extern alt_route_entry alt_routes[max_alt_routes];
extern int nalt_routes;

void alt_route(std::uint32_t addr);
void print_alt_routes();

}  // namespace tervalin
