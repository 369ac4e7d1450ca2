#include "report/hostname.h"
namespace tervalin {
void print_host(int, std::uint32_t) {}  // placeholder
const char* inetname(std::uint32_t) { return ""; }
void reset_hostname() {}
}  // namespace tervalin
