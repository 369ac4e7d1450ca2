/*
 * Picks the probe method for a run by trying each candidate on the destination and counting its
 * answers. The methods are tried in turn until one answers every ask or an interrupt comes, and
 * the best count wins. The departure time of the last probe is carried through all the asks, so
 * the spacing holds across a change of method too. The target is rewritten for each trial and must
 * be set to the winner at the end.
 */
#include "adaptive/method_ask.h"

#include <sys/time.h>
#include <cmath>

#include "core/sys.h"
#include "transport/exchange.h"

namespace tervalin {

const std::vector<probe_method>& asked_methods() {
    static const std::vector<probe_method> order = {probe_method::udp, probe_method::icmp, probe_method::tcp};
    return order;
}

namespace {

// Waits until ask_gap_ms have passed since *last (not at all for the first).
void keep_gap(const timeval& last) {
    // A zero time means nothing has been sent yet.
    if (last.tv_sec == 0 && last.tv_usec == 0)
        return;
    timeval now{};
    gettime(&now);
    double early = ask_gap_ms - deltaT(&last, &now);
    if (early <= 0)
        return;
    // Rounded up so the pause is never shorter than what is left of the gap: 12.5 ms after the
    // last departure, 37.5 ms remain, which is 37500 us.
    long long us = static_cast<long long>(std::ceil(early * 1000));
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    sys::os->pause(&tv);
}

// Asks the destination by the method target holds; the asks and answers.
method_ask ask_one(probe_target& target, int size, int ttl, int* probes, timeval* last) {
    method_ask a;
    a.method = target.method;
    int lost = 0;
    // Two losses in a row give the method up, so a silent one costs 2 probes instead of 8, while
    // one that answers every other ask still gets all 8.
    while (a.asked < asks_per_method && lost < asks_lost_in_a_row && sys::os->interrupted() == 0) {
        keep_gap(*last);
        probe_reply r = exchange_probe({.to = target.addr,
                                        .ttl = ttl,
                                        .size = size,
                                        .wait_ms = ask_wait_ms,
                                        .method = target.method,
                                        .port = target.port},
                                       target.sends);
        *last = r.departed;
        if (r.outcome == reply_outcome::interrupted) {
            ++*probes;   // it left; its answer is not waited for
            break;
        }
        if (r.outcome == reply_outcome::send_failed) {
            // Nothing went out: no ask, and none of this method will.
            if (r.error.raised() || !r.size_refused)
                lost = asks_lost_in_a_row;
            break;
        }
        ++*probes;
        a.asked++;
        // Only the destination's own answer counts; a reply from another hop is as much a loss as
        // silence.
        if (r.outcome == reply_outcome::destination) {
            a.answered++;
            lost = 0;
        } else {
            lost++;
        }
    }
    return a;
}

}  // namespace

method_record ask_methods(probe_target& target, int size, int ttl, const run_settings& s) {
    method_record rec;
    rec.chosen = true;
    rec.one_flow = true;
    timeval last{};
    int best = -1;
    for (probe_method m : asked_methods()) {
        // A method skipped here leaves no entry, so positions in the asks need not match those in
        // the order of methods.
        if (size < least_probe_size(m, target.addr.family == AF_INET6))
            continue;
        target.method = m;
        target.port = method_port(m, s);
        rec.asks.push_back(ask_one(target, size, ttl, &rec.probes, &last));
        const method_ask& a = rec.asks.back();
        // Strictly more answers are needed to take the lead, which keeps the earlier method on a
        // tie. The best is held as an index because a later push_back may move the entries.
        if (best < 0 || a.answered > rec.asks[static_cast<std::size_t>(best)].answered)
            best = static_cast<int>(rec.asks.size()) - 1;
        // The full count is required as well: 3 answers to 3 asks before an interrupt do not show
        // a method that answers every time.
        if (a.asked > 0 && a.answered == a.asked && a.asked == asks_per_method)
            break;
        if (sys::os->interrupted() != 0)
            break;
    }
    // The one answered every time ends the asking; else the one answered most.
    probe_method chosen = probe_method::udp;
    if (best >= 0 && rec.asks[static_cast<std::size_t>(best)].answered > 0)
        chosen = rec.asks[static_cast<std::size_t>(best)].method;
    // The target still holds the last method tried: after UDP answered 6 of 8, ICMP 5 and TCP
    // none, it stands at TCP and goes back to UDP here.
    target.method = chosen;
    target.port = method_port(chosen, s);
    rec.method = chosen;
    rec.port = target.port;
    return rec;
}

}  // namespace tervalin
