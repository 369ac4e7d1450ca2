// Reading the fields of a received packet: 16- and 32-bit words in network
// order, from bytes the caller has checked are there.
#pragma once

#include <cstdint>

namespace tervalin {

inline std::uint16_t net16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::uint32_t net32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace tervalin
