// The source address that -s gives: read as a number, never looked up, and
// taken only when it is one of this host's.
#pragma once

#include <optional>

#include "core/addr.h"
#include "core/run_record.h"

namespace tervalin {

// A numeric source address of either family, as -s gives it.
std::optional<net_addr> source_address(const char* text);

// Whether the probes may leave from src (typed as text): when this host
// would let any program, privileged or not, bind a socket to it, and it
// names a host, not a group (multicast) nor an IPv4 host in IPv6 clothes.
// 0, or status 1 with the reason said and kept in rec; called before any
// probe is sent, since an IPv4 probe carries its source in the header it
// writes and the kernel sends that as it is.
int refuse_foreign_source(const char* text, const net_addr& src, run_record& rec);

}  // namespace tervalin
