#include "core/addr.h"

#include <cstdio>
#include <cstring>

namespace tervalin {

std::string dotted(std::uint32_t addr) {
    unsigned char b[4];
    std::memcpy(b, &addr, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace tervalin
