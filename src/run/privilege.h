// Giving up the privilege that opened the raw sockets.
#pragma once

#include <string>

namespace tervalin {

// Sets the real, effective and saved user ids to the real user's and clears
// every capability set the process may clear (permitted, effective,
// inheritable, ambient), then checks that nothing is left. False, with the
// reason, when any step fails.
bool drop_privilege(std::string* why);

}  // namespace tervalin
