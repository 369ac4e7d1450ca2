#include "run/privilege.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tervalin {

bool drop_privilege(std::string* why) {
    uid_t uid = getuid();
    if (setuid(uid) != 0) {
        *why = std::string("setuid: ") + std::strerror(errno);
        return false;
    }
    if (geteuid() != uid) {
        *why = "effective user id still differs from the real one";
        return false;
    }
    return true;
}

}  // namespace tervalin
