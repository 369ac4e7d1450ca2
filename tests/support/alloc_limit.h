// Limiting the address space, so that a test can make an allocation fail.
// AddressSanitizer reserves far more address space than any such limit, so
// under it the limit cannot be used: TERVALIN_NO_ALLOC_LIMIT is then defined.
#pragma once

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#define TERVALIN_NO_ALLOC_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERVALIN_NO_ALLOC_LIMIT 1
#endif
#endif

namespace tervalin::testing {

// Caps this process's address space at bytes.
inline void limit_address_space(unsigned long bytes) {
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = bytes;
    setrlimit(RLIMIT_AS, &lim);
}

}  // namespace tervalin::testing
