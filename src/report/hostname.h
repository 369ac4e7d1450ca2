// Naming hosts on the report.
#pragma once

#include <cstdint>

namespace tervalin {

// Prints "%2d", routeflaps and the host (by name and address, or address alone); no newline.
void print_host(int ttl, std::uint32_t addr);

// The host's name, shortened by the local domain, or its dotted-decimal form.
const char* inetname(std::uint32_t in);

// Forgets the local domain (tests).
void reset_hostname();

}  // namespace tervalin
