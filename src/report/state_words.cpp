#include "report/state_words.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace tervalin {

namespace {

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Two figures of a reason that differ, with `digits` decimals, or as many
// more (up to 6) as it takes for the printed figures to differ too: a share
// just short of what it needs never reads as equal to it.
std::pair<std::string, std::string> apart(double x, double y, int digits) {
    for (int d = digits;; d++) {
        std::string a = fixed(x, d), b = fixed(y, d);
        if (a != b || d >= digits + 6)
            return {a, b};
    }
}

// A count of probes, rounded up: a projection just above the cap or the
// bound reads as above it.
std::string probes(double n) { return fixed(std::ceil(n), 0); }

// The bound a projection went beyond.
std::string bound_words(const link_decision& d) {
    switch (d.basis) {
    case bound_basis::cap:
        return "over " + std::to_string(d.bound_times) + " times the " + std::to_string(d.bound_base) + " allowed";
    case bound_basis::default_cap:
        return "over " + std::to_string(d.bound_times) + " times the " + std::to_string(d.bound_base) + " of -q " +
               std::to_string(d.default_count);
    default: return "over the " + std::to_string(d.bound_base) + " any cap allows";
    }
}

// The reason in figures; empty when the decision has none.
std::string reason_words(const link_decision& d) {
    switch (d.reason) {
    case state_reason::budget: return "budget spent";
    case state_reason::probe_cap: return "probe cap reached";
    case state_reason::interrupted: return "interrupted";
    case state_reason::error: return "stopped by an error";
    case state_reason::narrows_slowly: {
        std::string s = "narrows too slowly: about " + probes(d.probes_needed) + " probes a hop would settle it, " +
                        std::to_string(d.probe_cap) + " allowed";
        if (d.count_needed > 0)
            s += "; -q " + std::to_string(d.count_needed) + " would allow them";
        return s;
    }
    case state_reason::never_narrows:
        if (!std::isfinite(d.probes_needed))
            return "narrows too slowly: its spread is not seen to narrow";
        return "narrows too slowly: about " + probes(d.probes_needed) + " probes a hop would settle it, " +
               bound_words(d);
    case state_reason::adds_too_little: {
        auto [share, needed] = apart(100 * d.path_share, 100 * d.share_needed, 1);
        return "adds about " + share + "% of the path's time per byte to hop " + std::to_string(d.ttl) + ", " +
               needed + "% needed";
    }
    case state_reason::delay_floor: {
        auto [floor, needed] = apart(1000 * d.delay_floor_ms, 1000 * d.delay_needed_ms, 0);
        return "its delay cannot narrow below +/-" + floor + " us, " + needed + " us needed";
    }
    case state_reason::scarce_answers: {
        const hop_answers& a = d.answers;
        return "hop " + std::to_string(a.ttl) + " answered " + std::to_string(a.answered) + " of " +
               std::to_string(a.counted) + " probes";
    }
    default: return "";
    }
}

}  // namespace

std::string state_words(const link_decision& d) {
    std::string s;
    switch (d.state) {
    case link_state::settled: return "";
    case link_state::beyond_reach: s = ",  beyond reach"; break;
    case link_state::few_answers: s = ",  too few answers"; break;
    default: s = ",  unsettled"; break;
    }
    std::string why = reason_words(d);
    return why.empty() ? s : s + ": " + why;
}

}  // namespace tervalin
