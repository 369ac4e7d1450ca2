// Replies from other routers than a hop's first: counted per address, listed at the hop's end.
#include "hop/altroute.h"

#include <cstdio>

namespace tervalin {

alt_route_entry alt_routes[max_alt_routes];
int nalt_routes = 0;

void alt_route(std::uint32_t addr) {
    for (int i = 0; i < nalt_routes; i++) {
        if (alt_routes[i].addr == addr) {
            alt_routes[i].cnt++;
            return;
        }
    }
    if (nalt_routes >= max_alt_routes)
        return;  // table full: this address goes unrecorded
    alt_routes[nalt_routes].addr = addr;
    alt_routes[nalt_routes].cnt = 1;
    nalt_routes++;
}

void print_alt_routes() {
    for (int i = 0; i < nalt_routes; i++) {
        const auto* b = reinterpret_cast<const unsigned char*>(&alt_routes[i].addr);
        std::printf("                        -> %u.%u.%u.%u (%u)       \n", b[0], b[1], b[2], b[3],
                    alt_routes[i].cnt);
    }
}

}  // namespace tervalin
