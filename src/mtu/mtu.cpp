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
#include "transport/classify.h"
#include "transport/classify6.h"
#include "transport/exchange.h"

namespace tervalin {

namespace {

constexpr int mtu_ttl = 250;
constexpr int first_mtu = 8192;
constexpr int attempts = 5;
constexpr int fallback_mtu = 1500;
// Every IPv4 link carries 68 bytes and every IPv6 link 1280: the search goes
// no lower, and for IPv6 falls back to 1280. (An answer claiming a smaller
// MTU, or one not below the size it answers, is no answer: classify_reply.)

}  // namespace

size_answer test_size(probe_target& target, int size, double wait_ms) {
    probe_reply r = exchange_probe({.to = target.addr,
                                    .ttl = mtu_ttl,
                                    .size = size,
                                    .wait_ms = wait_ms,
                                    .frag = dont_fragment,
                                    .method = target.method,
                                    .purpose = probe_purpose::size_test,
                                    .port = target.port},
                                   target.sends);
    size_answer a;
    a.from = r.from;
    a.local = r.local;
    a.error = r.error;
    switch (r.outcome) {
    case reply_outcome::interrupted: a.verdict = size_verdict::interrupted; break;
    case reply_outcome::destination: a.verdict = size_verdict::fits; break;
    case reply_outcome::unreachable: a.verdict = size_verdict::unreachable; break;
    case reply_outcome::send_failed:
        // Refused by the outgoing interface: the limit is local.
        if (r.size_refused)
            a.verdict = size_verdict::too_big;
        break;
    case reply_outcome::too_big:
        // The next-hop MTU, from the family's least to below this size.
        a.verdict = size_verdict::too_big;
        a.mtu = static_cast<int>(std::min<std::uint32_t>(r.mtu, static_cast<std::uint32_t>(size)));
        break;
    default: break;
    }
    return a;
}

namespace {

// Where the bisection stands: the size to try next, the largest known to
// fit, the smallest known too big, and the next step.
struct bisection {
    int mtu = first_mtu;
    int lowmtu = 0;
    int highmtu = first_mtu;
    int incr = 0;
    mtu_limit limit = mtu_limit::local;
    net_addr limithost;
};

// The step after a size found too big: refused by the router that answered,
// or by the local host when none did.
void after_too_big(bisection& b, const size_answer& a) {
    b.limit = is_set(a.from) ? mtu_limit::router : mtu_limit::local;
    b.limithost = a.from;
    // A next-hop MTU not below the size refused, or below a size seen
    // to fit, cannot be right; trying it would repeat or undo what is known,
    // so such a report counts as one without a size.
    int r = a.mtu;
    if (r < 64 || r > b.highmtu || r >= b.mtu || r < b.lowmtu) {
        b.highmtu = b.mtu;
        b.incr = b.lowmtu - b.mtu;
    } else {
        b.highmtu = r;
        b.mtu = r - 4;
        b.incr = 8;
    }
}

}  // namespace

mtu_result find_mtu(probe_target& target, int silent_limit, double wait_ms) {
    mtu_result res;
    bool answered = false;
    int silent = 0;
    int tries = attempts;
    bisection b;
    int floor = target.addr.family == AF_INET6 ? ipv6_min_mtu : ipv4_min_mtu;

    for (;;) {
        size_answer a = test_size(target, b.mtu, wait_ms);
        res.probes++;
        if (a.local)
            res.local = a.local;
        if (a.verdict == size_verdict::interrupted || sys::os->interrupted() != 0) {
            res.interrupted = true;
            return res;
        }
        if (a.error.raised()) {
            res.error = a.error;
            return res;
        }
        // The local host's refusal of a size is no answer from the path.
        if (a.verdict == size_verdict::too_big && !is_set(a.from))
            res.refused++;
        bool none = a.verdict == size_verdict::no_answer;
        answered = answered || (!none && is_set(a.from));
        silent = none ? silent + 1 : 0;
        if (!answered && silent_limit > 0 && silent >= silent_limit) {
            b.limit = mtu_limit::unknown;
            break;
        }
        if (none) {
            if (--tries > 0)
                continue;
            b.limit = mtu_limit::unknown;
            b.highmtu = b.mtu;
            b.incr = b.mtu < 64 ? 0 : b.lowmtu - b.mtu;
        } else if (a.verdict == size_verdict::unreachable) {
            if (--tries > 0)
                continue;
            b.incr = 0;
        } else if (a.verdict == size_verdict::fits) {
            b.lowmtu = b.mtu;
            b.incr = b.highmtu - b.mtu;
        } else {
            after_too_big(b, a);
        }
        b.incr /= 2;
        if (b.incr == 0)
            break;
        b.mtu += b.incr;
        if (b.mtu < floor) {
            // Below the floor only when the floor was not tried yet.
            if (b.highmtu <= floor)
                break;
            b.mtu = floor;
        }
        tries = attempts;
    }

    res.limit = b.limit;
    res.limithost = b.limit == mtu_limit::router ? b.limithost : net_addr{};
    res.found = b.lowmtu != 0;
    res.mtu = res.found ? b.lowmtu : target.addr.family == AF_INET6 ? floor : fallback_mtu;
    return res;
}

}  // namespace tervalin
