#include "report/interval_ends.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tervalin {

namespace {

// The figure an interval's bound is taken from: the line's, else the
// interval's own estimate; none when neither has a value.
std::optional<double> scale_of(std::optional<double> figure, const interval_record& i) {
    if (figure && std::isfinite(*figure) && *figure != 0)
        return std::fabs(*figure);
    if (std::isfinite(i.estimate) && i.estimate != 0)
        return std::fabs(i.estimate);
    return std::nullopt;
}

std::optional<double> within(std::optional<double> end, double limit) {
    if (end && std::isfinite(*end) && std::fabs(*end) <= limit)
        return end;
    return std::nullopt;
}

shown_ends ends_within(const interval_record& i, double limit) {
    shown_ends s;
    s.known = i.known;
    if (i.known) {
        s.lo = within(i.lo, limit);
        s.hi = within(i.hi, limit);
    }
    return s;
}

}  // namespace

shown_ends bandwidth_ends(const interval_record& i, std::optional<double> figure_kbps) {
    if (figure_kbps && !(*figure_kbps > 0))
        figure_kbps.reset();  // shown as "?? b/s": no figure
    double limit = top_bandwidth_kbps;
    if (std::optional<double> scale = scale_of(figure_kbps, i))
        limit = std::min(limit, end_bound_ratio * *scale);
    return ends_within(i, limit);
}

shown_ends delay_ends(const interval_record& i, std::optional<double> figure_ms) {
    double scale = std::max(scale_of(figure_ms, i).value_or(0.0), least_delay_scale_ms);
    return ends_within(i, std::min(end_bound_ratio * scale, top_delay_ms));
}

std::string end_text(std::optional<double> v, double unit, bool up, double figure, bool whole) {
    if (!v || !std::isfinite(*v))
        return "?";
    double x = *v / unit;
    // The step: the end's third significant digit, or that of a
    // thousandth of the figure when the end is nearer zero, never below
    // 1e-9 of the unit; 1 with `whole`.
    double f = std::isfinite(figure) ? std::fabs(figure / unit) : 0.0;
    double m = std::max({std::fabs(x), f / end_bound_ratio, 1e-7});
    int e = whole ? 0 : static_cast<int>(std::floor(std::log10(m))) - 2;
    double step = std::pow(10.0, e);
    int decimals = std::max(0, -e);
    // A hair of slack, so that a value already on the grid stays put.
    double k = x / step;
    double r = (up ? std::ceil(k - 1e-9) : std::floor(k + 1e-9)) * step + 0.0;  // no "-0"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, r);
    // Without the zeros that end a fraction: 9.9, not 9.90.
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.')
            s.pop_back();
    }
    return s;
}

}  // namespace tervalin
