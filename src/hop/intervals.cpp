#include "hop/intervals.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tervalin {

namespace {

// The continued fraction of the regularised incomplete beta function,
// evaluated by the modified Lentz method.
double beta_fraction(double a, double b, double x) {
    const double tiny = 1e-300;
    double qab = a + b, qap = a + 1, qam = a - 1;
    auto floor_tiny = [tiny](double v) { return std::fabs(v) < tiny ? tiny : v; };
    double c = 1, d = 1 / floor_tiny(1 - qab * x / qap);
    double h = d;
    // One term of the fraction: the factor it multiplies h by.
    auto term = [&](double aa) {
        d = 1 / floor_tiny(1 + aa * d);
        c = floor_tiny(1 + aa / c);
        return d * c;
    };
    for (int m = 1; m <= 300; m++) {
        int m2 = 2 * m;
        h *= term(m * (b - m) * x / ((qam + m2) * (a + m2)));
        double del = term(-(a + m) * (qab + m) * x / ((a + m2) * (qap + m2)));
        h *= del;
        if (std::fabs(del - 1) < 1e-15)
            break;
    }
    return h;
}

// I_x(a, b).
double incomplete_beta(double a, double b, double x) {
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                            b * std::log(1 - x));
    if (x < (a + 1) / (a + b + 2))
        return front * beta_fraction(a, b, x) / a;
    return 1 - front * beta_fraction(b, a, 1 - x) / b;
}

// P(|T| <= t) for Student's t with df degrees of freedom, t >= 0.
double t_within(double t, int df) {
    double v = df;
    return 1 - incomplete_beta(v / 2, 0.5, v / (v + t * t));
}

// The estimate of one set of samples against the previous hop's.
struct line {
    double slope = 0, offset = 0;
    double path_slope = 0;          // the far hop's cumulative per-byte time
    double size_range = 0;          // of the fitted sizes
    double size_mean = 0;
    bool ok = false;
};

std::vector<probe> probes_of(const std::vector<round_sample>& s, int group, int groups) {
    std::vector<probe> out;
    for (const round_sample& r : s)
        if (group < 0 || r.round % groups == group)
            out.push_back(r.p);
    return out;
}

// The link's line from hop samples against prev samples (none: this host).
// It needs two sizes fitted.
line link_line_of(const std::vector<probe>& prev, const std::vector<probe>& hop, const fit_options& fit) {
    line l;
    if (hop.empty())
        return l;
    size_reference ref;
    if (!prev.empty()) {
        hop_estimate p;
        if (!analyse_hop(prev, size_reference{}, fit, &p))
            return l;
        ref = p.next;
    }
    hop_estimate e;
    if (!analyse_hop(hop, ref, fit, &e))
        return l;
    const std::vector<probe>& f = e.fitted();
    double lo = f.front().size, hi = lo, sum = 0;
    for (const probe& p : f) {
        lo = std::min(lo, p.size);
        hi = std::max(hi, p.size);
        sum += p.size;
    }
    if (hi == lo)
        return l;
    l.slope = e.slope;
    l.offset = e.offset;
    l.path_slope = e.thisslope;
    l.size_range = hi - lo;
    l.size_mean = sum / static_cast<double>(f.size());
    l.ok = true;
    return l;
}

// Mean and sample standard deviation.
void spread(const std::vector<double>& v, double* mean, double* sd) {
    double m = 0;
    for (double x : v)
        m += x;
    m /= static_cast<double>(v.size());
    double ss = 0;
    for (double x : v)
        ss += (x - m) * (x - m);
    *mean = m;
    *sd = std::sqrt(ss / static_cast<double>(v.size() - 1));
}

// The intervals of b's estimates with half-widths hs (slope) and ho (offset).
void set_widths(link_bounds* b, double hs, double ho) {
    double slope = b->slope.value, offset = b->offset.value;
    b->slope = {slope, slope - hs, slope + hs, true};
    b->offset = {offset, offset - ho, offset + ho, true};
    b->delay = {offset / 2, (offset - ho) / 2, (offset + ho) / 2, true};
    // The bandwidth is 8 over the slope: the slope's upper end gives its
    // lower end, and a slope interval that reaches 0 leaves it unbounded above.
    b->bandwidth = {slope > 0 ? 8 / slope : 0, 0, 0, false};
    if (slope + hs > 0) {
        double inf = std::numeric_limits<double>::infinity();
        b->bandwidth.lo = 8 / (slope + hs);
        b->bandwidth.hi = slope - hs > 0 ? 8 / (slope - hs) : inf;
        b->bandwidth.known = true;
    }
}

}  // namespace

double t_quantile(double confidence, int df) {
    if (df < 1)
        df = 1;
    double lo = 0, hi = 1;
    while (t_within(hi, df) < confidence && hi < 1e12)
        hi *= 2;
    for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; i++) {
        double mid = (lo + hi) / 2;
        if (t_within(mid, df) < confidence)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

link_bounds link_intervals(const std::vector<round_sample>& prev, const std::vector<round_sample>& hop,
                           const fit_options& fit, double confidence, const systematic& sys) {
    link_bounds b;
    line whole = link_line_of(probes_of(prev, -1, 1), probes_of(hop, -1, 1), fit);
    if (!whole.ok)
        return b;
    b.slope.value = whole.slope;
    b.offset.value = whole.offset;
    b.bandwidth.value = whole.slope > 0 ? 8 / whole.slope : 0;
    b.delay.value = whole.offset / 2;

    std::vector<double> slopes, offsets;
    for (int g = 0; g < interval_groups; g++) {
        std::vector<probe> pg = probes_of(prev, g, interval_groups);
        if (!prev.empty() && pg.empty())
            continue;
        line l = link_line_of(pg, probes_of(hop, g, interval_groups), fit);
        if (!l.ok)
            continue;
        slopes.push_back(l.slope);
        offsets.push_back(l.offset);
    }
    b.groups = static_cast<int>(slopes.size());
    if (b.groups < 3)
        return b;

    double t = t_quantile(confidence, b.groups - 1);
    double root = std::sqrt(static_cast<double>(b.groups));
    double mean = 0, sd = 0;
    spread(slopes, &mean, &sd);
    double hs = t * sd / root;
    spread(offsets, &mean, &sd);
    double ho = t * sd / root;

    // The allowance: a per-byte error shifts the fitted offset too, by as
    // much as it adds up to at the mean size.
    double per_byte = sys.per_byte * std::fabs(whole.path_slope);
    b.slope_floor = std::hypot(per_byte, sys.stamps_ms / whole.size_range);
    b.offset_floor = std::hypot(2 * sys.delay_ms, per_byte * whole.size_mean);
    hs = std::hypot(hs, b.slope_floor);
    ho = std::hypot(ho, b.offset_floor);

    set_widths(&b, hs, ho);
    return b;
}

bool link_precise(const link_bounds& b, double precision, double delay_bound_ms) {
    if (!b.bandwidth.known || !b.delay.known || b.bandwidth.value <= 0)
        return false;
    const bounds& w = b.bandwidth;
    if (w.value - w.lo > precision * w.value || w.hi - w.value > precision * w.value)
        return false;
    const bounds& d = b.delay;
    return d.value - d.lo <= delay_bound_ms && d.hi - d.value <= delay_bound_ms;
}

bool link_reachable(const link_bounds& b, double precision, double delay_bound_ms) {
    if (!b.slope.known)
        return false;
    // The allowance beside a spread as wide as itself: were the allowance
    // wider than that leaves room for, the spread would have to shrink below
    // the allowance, which takes more probes than any link is worth.
    link_bounds floor = b;
    set_widths(&floor, std::sqrt(2.0) * b.slope_floor, std::sqrt(2.0) * b.offset_floor);
    return link_precise(floor, precision, delay_bound_ms);
}

}  // namespace tervalin
