// Giving up the privilege that opened the raw sockets.
#pragma once

#include <string>

namespace tervalin {

// Sets every user id to the real user's. False, with the reason, when that fails.
bool drop_privilege(std::string* why);

}  // namespace tervalin
