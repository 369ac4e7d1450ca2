// Naming hosts on the report.
#pragma once

#include <optional>
#include <string>

#include "core/addr.h"

namespace tervalin {

// "%2d", the route-change flag and the host (by name and address, or by
// address alone with -n; an unset address is the local host); no line end.
// A name is shown as shown_name gives it.
std::string host_text(int ttl, char flag, const net_addr& addr);

// The same with the host's name already looked up (host_name), so that a
// report that also keeps the name asks the name service once.
std::string host_text(int ttl, char flag, const net_addr& addr, const std::optional<std::string>& name);

// The host's name, shortened by the local domain; none with -n, for an
// unset or unspecified address, or when the lookup finds no name. Once an
// interrupt has come nothing is looked up: the name an earlier lookup found
// for the address, or none.
std::optional<std::string> host_name(const net_addr& in);

// The host's name, shortened by the local domain and shown as shown_name
// gives it, or its address's text.
const char* inetname(const net_addr& in);

// Forgets the local domain, which the first lookup reads (tests).
void reset_hostname();

}  // namespace tervalin
