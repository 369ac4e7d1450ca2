// The one printed form of an IPv4 address.
#pragma once

#include <cstdint>
#include <string>

namespace tervalin {

// Dotted-decimal text of an address in network order.
std::string dotted(std::uint32_t addr);

}  // namespace tervalin
