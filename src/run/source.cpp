#include "run/source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include <string>

#include "core/sys.h"
#include "run/report_out.h"

namespace tervalin {

namespace {

// Why src can be no host's own source whatever the host says: a group's
// address, or an IPv4-mapped IPv6 one. Empty when it can be.
std::string never_a_source(const net_addr& src) {
    if (src.family == AF_INET && (src.bytes[0] & 0xf0) == 0xe0)
        return "a multicast address";
    if (src.family == AF_INET6 && src.bytes[0] == 0xff)
        return "a multicast address";
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (src.family == AF_INET6 && std::memcmp(src.bytes, mapped, sizeof mapped) == 0)
        return "an IPv4-mapped address";
    return {};
}

}  // namespace

std::optional<net_addr> source_address(const char* text) {
    in_addr_t v4 = inet_addr(text);
    if (v4 != INADDR_NONE)
        return ipv4_addr(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1)
        return ipv6_addr(v6);
    return std::nullopt;
}

int refuse_foreign_source(const char* text, const net_addr& src, run_record& rec) {
    std::string why = never_a_source(src);
    if (why.empty()) {
        int err = sys::os->bind_check(src);
        if (err == 0)
            return 0;
        why = std::strerror(err);
    }
    return end_run(rec, std::string("tervalin: source ") + text + " is not an address of this host (" + why + ")\n",
                   1);
}

}  // namespace tervalin
