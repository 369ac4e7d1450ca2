/*
 * Plays one command line through run on a scripted network, resetting the state an earlier call
 * may have left and capturing both output streams around the call.
 */
#include "support/run_line.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/state.h"
#include "transport/transport.h"
#include "report/hostname.h"

namespace tervalin::testing {

bool no_drop(std::string*) { return true; }

bool failing_drop(std::string* why) {
    *why = "setresuid: Operation not permitted";
    return false;
}

outcome run_line(scripted_net& net, std::vector<std::string> words, privilege_drop drop) {
    reset_run_state();
    reset_hostname();
    std::vector<char*> argv;
    // argv points into words, this call's own copy, so run may write to its arguments without
    // touching the caller's strings.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    scripted_scope scope(net);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    outcome o;
    o.status = run(static_cast<int>(words.size()), argv.data(), drop);
    std::fflush(stdout);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

}  // namespace tervalin::testing
