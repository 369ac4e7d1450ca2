// Replies from other routers than a hop's first: counted per address.
#include "core/altroute.h"

namespace tervalin {

void alt_route(std::vector<alt_route_entry>& table, const net_addr& addr) {
    for (alt_route_entry& e : table) {
        if (e.addr == addr) {
            e.cnt++;
            return;
        }
    }
    if (static_cast<int>(table.size()) >= max_alt_routes)
        return;  // table full: this address goes unrecorded
    table.push_back(alt_route_entry{addr, 1});
}

}  // namespace tervalin
