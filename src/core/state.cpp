/*
 * Builds a ready-raised run_error for memory exhaustion.
 */
#include "core/state.h"

#include <cerrno>
#include <cstring>

namespace tervalin {

run_error out_of_memory() {
    // Uses ENOMEM, not errno, which may have changed; status 1 makes raised() true.
    return run_error{std::string("tervalin: malloc: ") + std::strerror(ENOMEM) + "\n", 1};
}

}  // namespace tervalin
