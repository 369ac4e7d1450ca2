#include "adaptive/stopping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tervalin {

namespace {

// The k-th checkpoint (1-based): 9, then each the last times 1.5, rounded up.
int checkpoint(int k) {
    int c = first_look_round;
    for (int i = 1; i < k && c < (1 << 28); i++)
        c = (3 * c + 1) / 2;
    return c;
}

}  // namespace

bool checkpoint_round(int round) {
    for (int k = 1;; k++) {
        int c = checkpoint(k);
        if (c >= round)
            return c == round;
    }
}

int looks_by(int round) {
    int k = 0;
    while (checkpoint(k + 1) <= round)
        k++;
    return k;
}

double look_confidence(double confidence, int look) {
    if (look < 1)
        look = 1;
    constexpr double pi = 3.14159265358979323846;
    return 1 - (1 - confidence) * 6 / (pi * pi * look * look);
}

bool link_precise(const link_bounds& b, double precision, double delay_bound_ms) {
    if (!b.bandwidth.known || !b.delay.known || b.bandwidth.value <= 0)
        return false;
    auto within = [&](const bounds& w, const bounds& d) {
        return w.value - w.lo <= precision * w.value && w.hi - w.value <= precision * w.value &&
               d.value - d.lo <= delay_bound_ms && d.hi - d.value <= delay_bound_ms;
    };
    // Intervals within the bounds, allowance and all, are what the bounds ask.
    if (within(b.bandwidth, b.delay))
        return true;
    if (!b.bandwidth_spread.known || !b.delay_spread.known)
        return false;
    // Judged on its spread alone, a link must still have an allowance that
    // leaves the bounds room, or its printed intervals could be far wider.
    return within(b.bandwidth_spread, b.delay_spread) && link_reachable(b, precision, delay_bound_ms);
}

namespace {

// The per-byte time the link is judged at: the top of its slope interval,
// the most it could add; or its estimate, where that is positive and
// `where` asks for it. 0 when neither is known.
double judged_slope(const link_bounds& b, reach_at where) {
    if (!b.slope.known)
        return 0.0;
    if (where == reach_at::estimate && b.slope.value > 0)
        return b.slope.value;
    if (!std::isfinite(b.slope.hi) || !(b.slope.hi > 0))
        return 0.0;
    return b.slope.hi;
}

}  // namespace

reach link_reach(const link_bounds& b, double precision, double delay_bound_ms, reach_at where) {
    reach r;
    double top = judged_slope(b, where);
    if (top <= 0)
        return r;
    // The link at that per-byte time, with its allowance beside a spread as
    // wide as itself: half-widths of the square root of 2 times the
    // allowance. Its bandwidth 8 / top is within the precision p on both
    // sides when the slope's half-width h has top / (top - h) <= 1 + p (the
    // upper side binds), that is h <= top p / (1 + p): when the link's share
    // of the path's time per byte is at least h (1 + p) / (p x path).
    double path = std::max(0.0, b.path_slope - b.slope.value) + top;
    double hs = std::sqrt(2.0) * std::hypot(b.per_byte_share * path, b.stamps_slope);
    r.share = top / path;
    r.share_needed = precision > 0 ? hs * (1 + precision) / (precision * path) : std::numeric_limits<double>::infinity();
    r.bandwidth = r.share >= r.share_needed;
    // Its one-way delay is half the offset: half the offset's half-width.
    r.delay_floor_ms = std::sqrt(2.0) * b.offset_floor / 2;
    r.delay_needed_ms = delay_bound_ms;
    r.delay = r.delay_floor_ms <= r.delay_needed_ms;
    return r;
}

bool link_reachable(const link_bounds& b, double precision, double delay_bound_ms, reach_at where) {
    reach r = link_reach(b, precision, delay_bound_ms, where);
    return r.bandwidth && r.delay;
}

double spread_keep(const link_bounds& b, double precision, double delay_bound_ms) {
    const bounds& w = b.bandwidth_spread;
    const bounds& d = b.delay_spread;
    double s = b.slope.value;
    if (!w.known || !d.known || !(s > 0) || !(w.lo > 0))
        return 0.0;
    // The spread's ends in time per byte, each side of the estimate.
    double below = s - (std::isfinite(w.hi) ? 8 / w.hi : 0), above = 8 / w.lo - s;
    // Bandwidth within (1 +/- precision) of the estimate is time per byte
    // within s / (1 +/- precision).
    double keep = 1;
    auto fit = [&keep](double distance, double room) {
        if (distance > room)
            keep = std::min(keep, room / distance);
    };
    fit(below, s * precision / (1 + precision));
    if (precision < 1)
        fit(above, s * precision / (1 - precision));
    fit(d.value - d.lo, delay_bound_ms);
    fit(d.hi - d.value, delay_bound_ms);
    return keep;
}

double rounds_to_settle(int rounds, double keep, double rate) {
    if (keep >= 1)
        return rounds;
    if (!(keep > 0) || !(rate > 0))
        return std::numeric_limits<double>::infinity();
    return rounds * std::pow(keep, -1 / rate);
}

double narrowing_rate(int rounds1, double keep1, int rounds2, double keep2) {
    if (rounds1 < 1 || rounds2 <= rounds1 || !(keep1 > 0) || !(keep2 > 0))
        return 0.0;
    return std::log(keep2 / keep1) / std::log(static_cast<double>(rounds2) / rounds1);
}

}  // namespace tervalin
