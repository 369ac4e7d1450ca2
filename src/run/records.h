// The record of the path MTU search, made from what the search found and
// the name its line showed.
#pragma once

#include <optional>
#include <string>

#include "core/run_record.h"
#include "mtu/mtu.h"

namespace tervalin {

// The MTU search's record; limit_name is the name its line showed.
mtu_record mtu_record_of(const mtu_result& m, const std::optional<std::string>& limit_name);

}  // namespace tervalin
