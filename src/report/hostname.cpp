// Naming hosts on the report: by reverse lookup, shortened by the local
// domain, or by dotted-decimal address.
#include "report/hostname.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "run/settings.h"
#include "run/state.h"
#include "run/sys.h"

namespace tervalin {

namespace {

// The result of inetname. A reverse name is kept whole, however long: a cut
// name would name another host, or none.
std::string line;
char domain[65];  // the local domain, or empty
int first = 1;    // the local domain is still to be read

std::string dotted(std::uint32_t in) {
    unsigned char b[4];
    std::memcpy(b, &in, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

const char* inetname(std::uint32_t in) {
    if (first && !settings.nflag) {
        first = 0;
        std::memset(domain, 0, sizeof domain);
        const char* dot = nullptr;
        if (sys::os->hostname(domain, sizeof domain - 1) == 0)
            dot = std::strchr(domain, '.');
        if (dot != nullptr)
            std::memmove(domain, dot + 1, std::strlen(dot + 1) + 1);
        else
            domain[0] = '\0';
    }

    std::string name;
    if (!settings.nflag && in != 0 && sys::os->name_of(in, &name)) {
        std::string::size_type dot = name.find('.');
        if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, domain) == 0)
            name.resize(dot);
        line = name;
    } else {
        line = dotted(in);
    }
    return line.c_str();
}

void print_host(int ttl, std::uint32_t addr) {
    std::printf("%2d", ttl);
    if (addr == 0)
        std::printf("%clocalhost", hop.routeflaps);
    else if (settings.nflag)
        std::printf("%c%s", hop.routeflaps, dotted(addr).c_str());
    else {
        const char* name = inetname(addr);
        std::printf("%c%s (%s)", hop.routeflaps, name, dotted(addr).c_str());
    }
}

void reset_hostname() {
    line.clear();
    std::memset(domain, 0, sizeof domain);
    first = 1;
}

}  // namespace tervalin
