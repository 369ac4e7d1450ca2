// Naming hosts on the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervalin {

// "%2d", the route-change flag and the host (by name and address, or by
// address alone with -n; 0 is the local host); no line end.
std::string host_text(int ttl, char flag, std::uint32_t addr);

// The same with the host's name already looked up (host_name), so that a
// report that also keeps the name asks the name service once.
std::string host_text(int ttl, char flag, std::uint32_t addr, const std::optional<std::string>& name);

// The host's name, shortened by the local domain; none with -n, for address
// 0, or when the lookup finds no name.
std::optional<std::string> host_name(std::uint32_t in);

// The host's name, shortened by the local domain, or its dotted-decimal form.
const char* inetname(std::uint32_t in);

// Forgets the local domain, which the first lookup reads (tests).
void reset_hostname();

}  // namespace tervalin
