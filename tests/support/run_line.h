// A whole run of the tool against a scripted network, as a fresh process
// would make it: the command line in, the exit status and both outputs out.
#pragma once

#include <string>
#include <vector>

#include "run/driver.h"
#include "support/scripted_net.h"

namespace tervalin::testing {

// Privilege drops: one that works, one refused as setresuid refuses it
// without the right to.
bool no_drop(std::string* why);
bool failing_drop(std::string* why);

struct outcome {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the command line against net with the run state and name cache reset
// first; standard output and standard error are captured.
outcome run_line(scripted_net& net, std::vector<std::string> words, privilege_drop drop = no_drop);

}  // namespace tervalin::testing
