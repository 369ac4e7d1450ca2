/*
 * Sets the three user ids to the real one, then clears the ambient set and the other capability
 * sets. Ids and sets are read back, so success rests on what the kernel reports. The first failure
 * stops the work with its reason in why, and steps already taken stay in force.
 */
#include "run/privilege.h"

#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tervalin {

namespace {

bool failed(std::string* why, const char* what) {
    *why = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// True when no capability is left in the permitted, effective or inheritable set.
bool no_capabilities_left() {
    cap_t now = cap_get_proc();
    if (now == nullptr)
        return false;
    cap_t none = cap_init();
    // A failed read or allocation gives false, so drop_privilege then fails too.
    bool empty = none != nullptr && cap_compare(now, none) == 0;
    cap_free(none);
    cap_free(now);
    return empty;
}

}  // namespace

bool drop_privilege(std::string* why) {
    uid_t uid = getuid();
    if (setresuid(uid, uid, uid) != 0)
        return failed(why, "setresuid");
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0)
        return failed(why, "getresuid");
    if (r != uid || e != uid || s != uid) {
        *why = "a user id still differs from the real one";
        return false;
    }
    // A kernel that does not know ambient capabilities answers EINVAL: there is no such set to
    // clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return failed(why, "clearing ambient capabilities");
    cap_t none = cap_init();
    if (none == nullptr)
        return failed(why, "cap_init");
    int rc = cap_set_proc(none);
    // Saved because cap_free may change errno, which failed reads.
    int err = errno;
    cap_free(none);
    if (rc != 0) {
        errno = err;
        return failed(why, "cap_set_proc");
    }
    if (!no_capabilities_left()) {
        *why = "capabilities are still held";
        return false;
    }
    return true;
}

}  // namespace tervalin
