#include "hop/altroute.h"
namespace tervalin {
alt_route_entry alt_routes[max_alt_routes];  // placeholder
int nalt_routes = 0;
void alt_route(std::uint32_t) {}
void print_alt_routes() {}
}  // namespace tervalin
