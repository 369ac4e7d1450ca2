// Naming hosts on the report: by reverse lookup, shortened by the local
// domain, or by address.
#include "report/hostname.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/addr.h"
#include "core/name_text.h"
#include "core/settings.h"
#include "core/sys.h"

namespace tervalin {

namespace {

// The result of inetname. A reverse name is kept whole up to the longest a
// domain name can be, and shown as text, never as the bytes it may hold.
std::string line;
char domain[65];  // the local domain, or empty
int first = 1;    // the local domain is still to be read
// Every reverse lookup's answer (a name, or none), the only names used once
// an interrupt has come: from then on nothing is looked up.
std::map<net_addr, std::optional<std::string>> known;

}  // namespace

std::optional<std::string> host_name(const net_addr& in) {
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

    if (settings.nflag || !is_set(in) || is_unspecified(in))
        return std::nullopt;
    if (sys::os->interrupted() != 0) {
        auto it = known.find(in);
        return it != known.end() ? it->second : std::nullopt;
    }
    std::string name;
    // A lookup that an interrupt cut short found nothing, and is not kept.
    bool found = sys::os->name_of(in, &name);
    if (sys::os->interrupted() != 0)
        return std::nullopt;
    std::optional<std::string> shown;
    if (found) {
        std::string::size_type dot = name.find('.');
        if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, domain) == 0)
            name.resize(dot);
        shown = name;
    }
    known[in] = shown;
    return shown;
}

const char* inetname(const net_addr& in) {
    std::optional<std::string> name = host_name(in);
    line = name ? shown_name(*name) : addr_text(in);
    return line.c_str();
}

std::string host_text(int ttl, char flag, const net_addr& addr, const std::optional<std::string>& name) {
    char num[16];
    std::snprintf(num, sizeof num, "%2d", ttl);
    std::string s = num;
    s += flag;
    if (!is_set(addr))
        s += "localhost";
    else if (settings.nflag)
        s += addr_text(addr);
    else
        s += (name ? shown_name(*name) : addr_text(addr)) + " (" + addr_text(addr) + ")";
    return s;
}

std::string host_text(int ttl, char flag, const net_addr& addr) {
    // Looked up only where the line shows a name.
    std::optional<std::string> name;
    if (is_set(addr) && !settings.nflag)
        name = host_name(addr);
    return host_text(ttl, flag, addr, name);
}

void reset_hostname() {
    line.clear();
    std::memset(domain, 0, sizeof domain);
    first = 1;
    known.clear();
}

}  // namespace tervalin
