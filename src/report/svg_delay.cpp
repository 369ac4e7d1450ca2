#include "report/svg_delay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "report/interval_ends.h"
#include "report/svg_parts.h"

namespace tervalin {

namespace {

// Into how many steps the axis is cut: fifths of 1 or 5 x 10^k, quarters of 2 x 10^k.
int steps_of(double top) {
    double lead = top / std::pow(10.0, std::floor(std::log10(top) + 1e-9));
    return std::lround(lead) == 2 ? 4 : 5;
}

std::string tick_label(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", ms);
    return buf;
}

bool finite_at_least(const std::optional<double>& v, double least) { return v && std::isfinite(*v) && *v >= least; }

bool finite_at_most(const std::optional<double>& v, double most) { return v && std::isfinite(*v) && *v <= most; }

}  // namespace

double linear_scale::x(double ms) const {
    double share = std::isfinite(ms) ? std::clamp(ms / top, 0.0, 1.0) : (ms > 0 ? 1.0 : 0.0);
    return left + share * (right - left);
}

double nice_top(double ms) {
    if (!std::isfinite(ms) || !(ms > 0))
        return 1;
    double p = std::pow(10.0, std::floor(std::log10(ms)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * p >= ms * (1 - 1e-9))
            return m * p;
    return 10 * p;
}

linear_scale delay_scale_for(const std::vector<run_record>& runs, double left, double right) {
    double largest = 0, reach = 0;
    for (const run_record& r : runs)
        for (const hop_record& h : r.hops) {
            if (!h.link || h.reference || !h.link->delay_ms || !std::isfinite(*h.link->delay_ms))
                continue;
            largest = std::max(largest, *h.link->delay_ms);
            shown_ends e = delay_ends(h.link->delay_ms_interval, h.link->delay_ms);
            if (e.known && e.hi)
                reach = std::max(reach, *e.hi);
        }
    // A bounded interval's upper end widens the scale, so that its whisker
    // does not end in the arrowhead of an unbounded one; up to twice the
    // largest delay, so that one wide interval cannot squash every bar.
    return {nice_top(std::max(largest, std::min(reach, 2 * largest))), left, right};
}

std::string delay_axis(const linear_scale& s, double heads, double top, double bottom) {
    std::string out = text_element((s.left + s.right) / 2, heads, "delay, one way, ms",
                                   std::string(" class=\"delay-axis\" text-anchor=\"middle\" font-size=\"11\""
                                               " font-weight=\"bold\" fill=\"") +
                                       colour::muted + "\"");
    int n = steps_of(s.top);
    // Every step labelled, or the ends alone when the labels would run
    // into each other.
    bool all = true;
    for (int i = 0; i <= n; i++)
        all = all && text_width(tick_label(s.top * i / n), 10) + 6 <= (s.right - s.left) / n;
    std::string tick = std::string(" font-size=\"10\" text-anchor=\"middle\" fill=\"") + colour::muted + "\"";
    for (int i = 0; i <= n; i++) {
        double ms = s.top * i / n, x = s.x(ms);
        out += line_element(x, top, x, bottom, i == 0 ? colour::muted : colour::grid);
        if (all || i == 0 || i == n)
            out += text_element(x, top - 4, tick_label(ms), " class=\"delay-tick\"" + tick);
    }
    return out + line_element(s.left, top, s.right, top, colour::muted);
}

// The bar from zero, tinted when the figure stands and open when it does
// not, as the bandwidth dot is filled or open; the interval over it.
delay_drawing delay_mark(const link_record& l, double cy, const linear_scale& s) {
    delay_drawing d;
    if (!l.delay_ms || !std::isfinite(*l.delay_ms))
        return d;
    double delay = *l.delay_ms;
    kind_look k = look_of(kind_of(l));
    std::string look = std::string(" class=\"delay-bar\" stroke=\"") + k.colour + "\" stroke-width=\"1\"" +
                       (k.filled ? " fill-opacity=\"0.35\"" : "");
    d.svg = "<g class=\"delay-mark\">\n" +
            rect_element(s.left, cy - 3, s.x(delay) - s.left, 6, k.filled ? k.colour : "#ffffff", look);
    if (delay < 0) {
        d.svg += off_scale_mark(s.left, cy, false);
        d.off_scale = true;
    }
    if (l.adaptive && l.delay_ms_interval.known) {
        shown_ends i = delay_ends(l.delay_ms_interval, l.delay_ms);
        // An end unbounded (or beyond the bound of its shown ends), or beyond
        // the axis, is an arrowhead at the axis's end.
        bool lo = finite_at_least(i.lo, 0), hi = finite_at_most(i.hi, s.top * (1 + 1e-9));
        double x1 = lo ? s.x(*i.lo) : s.left, x2 = hi ? s.x(*i.hi) : s.right;
        d.svg += whisker("delay-interval", x1, x2, cy, lo, hi, k);
        d.interval = true;
    }
    d.svg += "</g>\n";
    return d;
}

std::string delay_sample(double x, double cy) {
    return rect_element(x, cy - 3, 24, 6, colour::measured,
                        std::string(" stroke=\"") + colour::measured + "\" stroke-width=\"1\" fill-opacity=\"0.35\"");
}

}  // namespace tervalin
