// Start-up and the measurement of each destination, in either mode, with
// its reports: the only place that decides messages and exit statuses.
#pragma once

#include <string>

#include "core/state.h"
#include "run/size_plan.h"

namespace tervalin {

// Gives up the privilege that opened the sockets; false, with the reason, on failure.
using privilege_drop = bool (*)(std::string* why);

// Runs one measurement; returns the exit status. `drop` gives up privilege
// once the sockets are open.
int run(int argc, char** argv, privilege_drop drop);

}  // namespace tervalin
