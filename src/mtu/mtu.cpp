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
constexpr int first_mtu = 8192;
constexpr int attempts = 5;
constexpr int fallback_mtu = 1500;
// Every IPv6 link carries 1280 bytes: the IPv6 search goes no lower, takes
// a smaller reported MTU for 1280, and falls back to it.
constexpr int ipv6_min_mtu = 1280;

}  // namespace

int do_mtu_probe(net_addr* from, run_error* fatal) {
    send_tally t{transport.hostname != nullptr ? transport.hostname : "(null)", transport.failed_sends};
    probe_request rq;
    rq.to = transport.whereto;
    rq.ttl = mtu_ttl;
    rq.size = transport.datalen;
    rq.wait_ms = transport.wait_ms;
    rq.frag = dont_fragment;
    rq.purpose = probe_purpose::size_test;
    probe_reply r = exchange_probe(rq, t);
    transport.failed_sends = t.failed;
    if (r.local)
        transport.lastdest = *r.local;
    *from = r.from;
    if (r.error.raised() && fatal != nullptr)
        *fatal = r.error;
    switch (r.outcome) {
    case reply_outcome::interrupted: return mtu_probe_interrupted;
    case reply_outcome::send_failed: return r.size_refused ? 1 : -1;
    case reply_outcome::destination: return 0;
    case reply_outcome::too_big:
        if (probing_ipv6())
            return r.mtu < ipv6_min_mtu ? ipv6_min_mtu : static_cast<int>(std::min<std::uint32_t>(r.mtu, 1u << 30));
        return r.mtu > 64 ? static_cast<int>(r.mtu) : 1;
    case reply_outcome::unreachable: return -2;
    default: return -1;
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
