// Path MTU search: a bisection between the largest size known to reach the
// destination and the smallest known too big, with a jump straight to the
// next-hop MTU when a router reports one.
#include "mtu/mtu.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/settings.h"
#include "core/state.h"
#include "core/sys.h"
#include "transport/exchange.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"
#include "transport/transport.h"

namespace tervalin {

namespace {

constexpr int mtu_ttl = 250;
constexpr int dont_fragment = 0x4000;
constexpr int first_mtu = 8192;
constexpr int attempts = 5;
constexpr int fallback_mtu = 1500;
// Every IPv6 link carries 1280 bytes: the IPv6 search goes no lower, takes
// a smaller reported MTU for 1280, and falls back to it.
constexpr int ipv6_min_mtu = 1280;

// The answers an MTU probe acts on: destination unreachable codes 0 to 5
// (time exceeded, other codes and foreign packets are passed over).
bool mtu_answer(int code) { return code >= 1 && code <= 6; }

}  // namespace

int do_mtu_probe(net_addr* from, run_error* fatal) {
    exchange_result x = probe_exchange(mtu_ttl, dont_fragment, 0, mtu_answer);
    *from = x.from;
    if (x.interrupted)
        return mtu_probe_interrupted;
    if (!x.sent) {
        if (x.send_errno == EMSGSIZE) {
            // Refused by the outgoing interface: the limit is local.
            *from = net_addr{};
            return 1;
        }
        run_error e = send_failure(x);
        if (e.raised() && fatal != nullptr)
            *fatal = e;
        return -1;
    }
    switch (x.code) {
    case 0:
        return -1;
    case 3:  // protocol unreachable
    case 4:  // port unreachable: the destination itself answered
        return 0;
    case 5: {  // fragmentation needed: next-hop MTU in bytes 6-7 of the ICMP message
        if (probing_ipv6()) {
            // Packet too big: the MTU is the 32-bit word after the checksum.
            const unsigned char* p = transport.packet;
            std::uint32_t m = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
            return m < ipv6_min_mtu ? ipv6_min_mtu : static_cast<int>(std::min<std::uint32_t>(m, 1u << 30));
        }
        // packet_ok accepted the packet, so the ICMP header (8 bytes) is present.
        int h = 4 * (transport.packet[0] & 0x0f);
        int nexthopmtu = transport.packet[h + 6] << 8 | transport.packet[h + 7];
        return nexthopmtu > 64 ? nexthopmtu : 1;
    }
    default:  // network or host unreachable, source route failed
        return -2;
    }
}

mtu_result find_mtu(int silent_limit) {
    mtu_result res;
    bool answered = false;
    int silent = 0;
    int tries = attempts;
    int mtu = first_mtu;
    int lowmtu = 0;
    int highmtu = first_mtu;
    int incr = 0;
    mtu_limit limit = mtu_limit::local;
    net_addr limithost;
    int floor = probing_ipv6() ? ipv6_min_mtu : 0;

    for (;;) {
        transport.datalen = mtu;
        net_addr from;
        int r = do_mtu_probe(&from, &res.error);
        res.probes++;
        if (r == mtu_probe_interrupted || sys::os->interrupted() != 0) {
            res.interrupted = true;
            return res;
        }
        if (res.error.raised())
            return res;
        // The local host's refusal of a size is no answer from the path.
        answered = answered || (r != -1 && is_set(from));
        silent = r == -1 ? silent + 1 : 0;
        if (!answered && silent_limit > 0 && silent >= silent_limit) {
            limit = mtu_limit::unknown;
            break;
        }
        if (r == -1) {
            if (--tries > 0)
                continue;
            limit = mtu_limit::unknown;
            highmtu = mtu;
            incr = mtu < 64 ? 0 : lowmtu - mtu;
        } else if (r == -2) {
            if (--tries > 0)
                continue;
            incr = 0;
        } else if (r == 0) {
            lowmtu = mtu;
            incr = highmtu - mtu;
        } else {
            // Too big: refused by the router that answered, or by the local
            // host when none did.
            limit = is_set(from) ? mtu_limit::router : mtu_limit::local;
            limithost = from;
            // A next-hop MTU not below the size refused cannot be right (some
            // routers report the refused length itself); trying it again would
            // repeat forever, so such a report counts as one without a size.
            if (r < 64 || r > highmtu || r >= mtu) {
                highmtu = mtu;
                incr = lowmtu - mtu;
            } else {
                highmtu = r;
                mtu = r - 4;
                incr = 8;
            }
        }
        incr /= 2;
        if (incr == 0)
            break;
        mtu += incr;
        if (mtu < floor) {
            // Below the floor only when the floor was not tried yet.
            if (highmtu <= floor)
                break;
            mtu = floor;
        }
        tries = attempts;
    }

    res.limit = limit;
    res.limithost = limit == mtu_limit::router ? limithost : net_addr{};
    res.found = lowmtu != 0;
    res.mtu = res.found ? lowmtu : floor > 0 ? floor : fallback_mtu;
    return res;
}

}  // namespace tervalin
