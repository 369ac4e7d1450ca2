#include "estimate/intervals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <utility>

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

// The samples of s taken in the given rounds (sorted); all of them when
// rounds is null.
std::vector<probe> probes_in(const std::vector<round_sample>& s, const std::vector<int>* rounds) {
    std::vector<probe> out;
    for (const round_sample& r : s)
        if (rounds == nullptr || std::binary_search(rounds->begin(), rounds->end(), r.round))
            out.push_back(r.p);
    return out;
}

// v ascending, each value once.
std::vector<int> distinct(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The rounds that samples come from, ascending, each once.
std::vector<int> rounds_of(const std::vector<round_sample>& samples) {
    std::vector<int> out;
    for (const round_sample& r : samples)
        out.push_back(r.round);
    return distinct(std::move(out));
}

// Both hops' samples from the rounds they share (all of hop's when prev is
// empty: this host). A hop goes on being probed for its other link, or for
// other paths, after the far hop of this one has stopped (or the other way
// round); minima of many rounds against minima of few would tilt the link's
// line, and no subset would be a copy of the whole.
void shared_rounds(const std::vector<round_sample>& prev, const std::vector<round_sample>& hop,
                   std::vector<round_sample>& p_out, std::vector<round_sample>& h_out) {
    if (prev.empty()) {
        h_out = hop;
        return;
    }
    std::vector<int> in_prev = rounds_of(prev), in_hop = rounds_of(hop), both;
    std::set_intersection(in_prev.begin(), in_prev.end(), in_hop.begin(), in_hop.end(), std::back_inserter(both));
    auto shared = [&both](const round_sample& r) { return std::binary_search(both.begin(), both.end(), r.round); };
    std::copy_if(prev.begin(), prev.end(), std::back_inserter(p_out), shared);
    std::copy_if(hop.begin(), hop.end(), std::back_inserter(h_out), shared);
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
    if (f.empty())
        return l;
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

// The subsets of b rounds out of `rounds` that are analysed: every one when
// they are few, else max_subsets drawn at random by a generator of fixed
// seed, so that the same samples always give the same interval.
constexpr std::size_t max_subsets = 64;

std::vector<std::vector<int>> subsets_of(const std::vector<int>& rounds, int b) {
    std::vector<std::vector<int>> out;
    int n = static_cast<int>(rounds.size());
    // n choose b, stopping once it passes the cap.
    double count = 1;
    for (int k = 1; k <= b && count <= static_cast<double>(max_subsets); k++)
        count = count * (n - b + k) / k;
    if (count <= static_cast<double>(max_subsets)) {
        std::vector<int> pick(static_cast<std::size_t>(b));
        for (int k = 0; k < b; k++)
            pick[static_cast<std::size_t>(k)] = k;
        for (;;) {
            std::vector<int> s;
            for (int k : pick)
                s.push_back(rounds[static_cast<std::size_t>(k)]);
            out.push_back(std::move(s));
            int k = b - 1;
            while (k >= 0 && pick[static_cast<std::size_t>(k)] == n - b + k)
                k--;
            if (k < 0)
                break;
            pick[static_cast<std::size_t>(k)]++;
            for (int j = k + 1; j < b; j++)
                pick[static_cast<std::size_t>(j)] = pick[static_cast<std::size_t>(j - 1)] + 1;
        }
        return out;
    }
    std::mt19937 gen(static_cast<std::uint32_t>(1000003u * static_cast<unsigned>(n) + static_cast<unsigned>(b)));
    std::vector<int> deck = rounds;
    for (std::size_t m = 0; m < max_subsets; m++) {
        for (int k = 0; k < b; k++) {
            std::uniform_int_distribution<int> pick(k, n - 1);
            std::swap(deck[static_cast<std::size_t>(k)], deck[static_cast<std::size_t>(pick(gen))]);
        }
        std::vector<int> s(deck.begin(), deck.begin() + b);
        std::sort(s.begin(), s.end());
        out.push_back(std::move(s));
    }
    return out;
}

// The fastest sample of each of `sizes` (sizes sent, ascending), in their
// order; +infinity for a size with no sample.
std::vector<double> minima_of(const std::vector<probe>& ps, const std::vector<int>& sizes) {
    std::vector<double> m(sizes.size(), std::numeric_limits<double>::infinity());
    for (const probe& p : ps) {
        auto it = std::lower_bound(sizes.begin(), sizes.end(), p.sent);
        if (it != sizes.end() && *it == p.sent) {
            double& v = m[static_cast<std::size_t>(it - sizes.begin())];
            v = std::min(v, p.time);
        }
    }
    return m;
}

std::vector<int> sizes_of(const std::vector<probe>& ps) {
    std::vector<int> out;
    for (const probe& p : ps)
        out.push_back(p.sent);
    return distinct(std::move(out));
}

// How far the subsets' per-size minima lie above the whole set's, pooled
// over every size of both hops: their mean excess (a subset's minimum can
// only lie at or above the whole one), and the spread of each size's
// minima about their own mean, summed as variances. Both shrink with the
// subset's rounds at the rate the minima converge, whatever the noise.
struct minima_excess {
    std::vector<double> whole;   // the whole set's minima, both hops in a row
    std::vector<double> sum, sum_sq;
    std::vector<int> seen;       // subsets that had a sample of each
    int count = 0;               // subsets added
    void add(const std::vector<double>& m) {
        sum.resize(whole.size(), 0.0);
        sum_sq.resize(whole.size(), 0.0);
        seen.resize(whole.size(), 0);
        for (std::size_t i = 0; i < whole.size() && i < m.size(); i++)
            if (std::isfinite(whole[i]) && std::isfinite(m[i])) {
                double d = m[i] - whole[i];
                sum[i] += d;
                sum_sq[i] += d * d;
                seen[i]++;
            }
        count++;
    }
    // A size that lost its probes in some subsets counts over the rest.
    double mean() const {
        double total = 0;
        for (std::size_t i = 0; i < sum.size(); i++)
            if (seen[i] > 0)
                total += sum[i] / seen[i];
        return total;
    }
    double sd() const {
        double var = 0;
        for (std::size_t i = 0; i < sum.size(); i++)
            if (seen[i] > 1)
                var += std::max(0.0, sum_sq[i] - sum[i] * sum[i] / seen[i]) / (seen[i] - 1);
        return std::sqrt(var);
    }
};

// How the subset estimates of one figure lie about the whole one: the mean
// and the standard deviation of their differences from it.
struct deviation {
    double mean = 0, sd = 0;
    int count = 0;
};

deviation deviation_of(const std::vector<double>& v, double whole) {
    deviation d;
    d.count = static_cast<int>(v.size());
    if (d.count < 2)
        return d;
    double m = 0;
    for (double x : v)
        m += x - whole;
    m /= d.count;
    double ss = 0;
    for (double x : v)
        ss += (x - whole - m) * (x - whole - m);
    d.mean = m;
    d.sd = std::sqrt(ss / (d.count - 1));
    return d;
}

// sd(b)^2 / C^2 under the model: b^-2beta - R^-2beta.
double spread_term(double b, double rounds, double beta) {
    return std::pow(b, -2 * beta) - std::pow(rounds, -2 * beta);
}

// The rate beta in [min_rate, 1] at which ratio(beta), rising with beta,
// reaches want; an end of the range when it lies beyond it.
template <typename Ratio>
double solve_rate(double want, const Ratio& ratio) {
    double lo = min_rate, hi = 1.0;
    if (want <= ratio(lo))
        return lo;
    if (want >= ratio(hi))
        return hi;
    for (int i = 0; i < 60; i++) {
        double mid = (lo + hi) / 2;
        if (ratio(mid) < want)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

// The rate beta in [min_rate, 1] that makes sd(b1) / sd(b2) what was seen.
double rate_of(double s1, double s2, double b1, double b2, double rounds) {
    if (!(s2 > 0))
        return 1.0;
    if (!(s1 > 0))
        return min_rate;
    return solve_rate((s1 / s2) * (s1 / s2), [&](double beta) {
        return spread_term(b1, rounds, beta) / spread_term(b2, rounds, beta);
    });
}

// The rate beta in [min_rate, 1] that makes the subsets' mean distance from
// the whole estimate shrink from m1 at b1 rounds to m2 at b2 as a bias
// B b^-beta does; 1 when the means show no such shrinking (of one sign,
// smaller at b2).
double bias_rate_of(double m1, double m2, double b1, double b2, double rounds) {
    if (!(m1 * m2 > 0) || !(std::fabs(m1) > std::fabs(m2)))
        return 1.0;
    return solve_rate(m1 / m2, [&](double beta) {
        double r = std::pow(rounds, -beta);
        return (std::pow(b1, -beta) - r) / (std::pow(b2, -beta) - r);
    });
}

// One figure's interval from the spread of its subset estimates, before
// the allowance: the ends of the estimate and of the bias-corrected one,
// and the half-width t x sd(R) to put beyond them.
struct spread_interval {
    double low = 0, high = 0;   // min and max of the estimate and the corrected one
    double half = 0;
};

spread_interval interval_of(double whole, const deviation& d2, double b2, double rounds, double beta, double t) {
    spread_interval s;
    double c = d2.sd / std::sqrt(spread_term(b2, rounds, beta));
    double shrink = std::pow(rounds, -beta);
    double bias = d2.mean * shrink / (std::pow(b2, -beta) - shrink);
    s.low = std::min(whole, whole - bias);
    s.high = std::max(whole, whole - bias);
    s.half = t * c * shrink;
    return s;
}


}  // namespace

// The intervals of b's figures, slope from slo to shi and offset from olo to
// ohi.
void set_ends(link_bounds* b, double slo, double shi, double olo, double ohi) {
    double slope = b->slope.value, offset = b->offset.value;
    b->slope = {slope, slo, shi, true};
    b->offset = {offset, olo, ohi, true};
    b->delay = {offset / 2, olo / 2, ohi / 2, true};
    // The bandwidth is 8 over the slope: the slope's upper end gives its
    // lower end, and a slope interval that reaches 0 leaves it unbounded above.
    b->bandwidth = {slope > 0 ? 8 / slope : 0, 0, 0, false};
    if (shi > 0) {
        double inf = std::numeric_limits<double>::infinity();
        b->bandwidth.lo = 8 / shi;
        b->bandwidth.hi = slo > 0 ? 8 / slo : inf;
        b->bandwidth.known = true;
    }
}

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

double z_quantile(double confidence) {
    // The normal quantile by bisection on erf.
    double lo = 0, hi = 40;
    for (int i = 0; i < 200 && hi - lo > 1e-12; i++) {
        double mid = (lo + hi) / 2;
        if (std::erf(mid / std::sqrt(2.0)) < confidence)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

namespace {

// What the subsets of the rounds show: the lines of the subsets of b1
// rounds, and how far the per-size minima of the subsets of b1 and of b2
// rounds lie above the whole set's.
struct subset_reading {
    std::vector<double> slopes, offsets;
    minima_excess excess[2];
};

subset_reading read_subsets(const std::vector<round_sample>& prev, const std::vector<round_sample>& hop,
                            const std::vector<int>& rounds, int b1, int b2, const fit_options& fit) {
    subset_reading r;
    std::vector<probe> prev_all = probes_in(prev, nullptr), hop_all = probes_in(hop, nullptr);
    std::vector<int> sent = sizes_of(hop_all);
    auto both_minima = [&sent](const std::vector<probe>& p, const std::vector<probe>& h) {
        std::vector<double> m = minima_of(p, sent), mh = minima_of(h, sent);
        m.insert(m.end(), mh.begin(), mh.end());
        return m;
    };
    r.excess[0].whole = r.excess[1].whole = both_minima(prev_all, hop_all);
    int sizes[2] = {b1, b2};
    for (int k = 0; k < 2; k++)
        for (const std::vector<int>& s : subsets_of(rounds, sizes[k])) {
            std::vector<probe> ps = probes_in(prev, &s);
            if (!prev.empty() && ps.empty())
                continue;
            std::vector<probe> hs = probes_in(hop, &s);
            r.excess[k].add(both_minima(ps, hs));
            if (k > 0)
                continue;
            line l = link_line_of(ps, hs, fit);
            if (!l.ok)
                continue;
            r.slopes.push_back(l.slope);
            r.offsets.push_back(l.offset);
        }
    return r;
}

// Sets b's intervals from the spreads si and oi of its slope and offset and
// the allowance at z standard deviations: a per-byte error shifts the fitted
// offset too, by as much as it adds up to at the mean size.
void add_allowance(link_bounds& b, const line& whole, const spread_interval& si, const spread_interval& oi,
                   const systematic& sys, double z) {
    b.per_byte_share = z * sys.per_byte;
    b.stamps_slope = z * sys.stamps_ms / whole.size_range;
    double per_byte = b.per_byte_share * std::fabs(whole.path_slope);
    b.slope_floor = std::hypot(per_byte, b.stamps_slope);
    b.offset_floor = std::hypot(2 * z * sys.delay_ms, per_byte * whole.size_mean);
    double hs = std::hypot(si.half, b.slope_floor);
    double ho = std::hypot(oi.half, b.offset_floor);
    link_bounds spread = b;
    set_ends(&spread, si.low - si.half, si.high + si.half, oi.low - oi.half, oi.high + oi.half);
    b.bandwidth_spread = spread.bandwidth;
    b.delay_spread = spread.delay;
    set_ends(&b, si.low - hs, si.high + hs, oi.low - ho, oi.high + ho);
}

}  // namespace

link_bounds link_intervals(const std::vector<round_sample>& prev_all_rounds,
                           const std::vector<round_sample>& hop_all_rounds, const fit_options& fit,
                           double confidence, const systematic& sys, double allowance_confidence) {
    std::vector<round_sample> prev, hop;
    shared_rounds(prev_all_rounds, hop_all_rounds, prev, hop);
    link_bounds b;
    line whole = link_line_of(probes_in(prev, nullptr), probes_in(hop, nullptr), fit);
    if (!whole.ok)
        return b;
    b.slope.value = whole.slope;
    b.offset.value = whole.offset;
    b.bandwidth.value = whole.slope > 0 ? 8 / whole.slope : 0;
    b.delay.value = whole.offset / 2;
    b.path_slope = whole.path_slope;

    std::vector<int> rounds = rounds_of(hop);
    int n = static_cast<int>(rounds.size());
    b.rounds = n;
    if (n < min_interval_rounds)
        return b;

    // Two subset sizes, b1 < b2 < n.
    int b2 = std::max(2, n / 2);
    int b1 = std::max(1, b2 / 2);
    subset_reading sub = read_subsets(prev, hop, rounds, b1, b2, fit);
    deviation s1 = deviation_of(sub.slopes, whole.slope), o1 = deviation_of(sub.offsets, whole.offset);
    if (s1.count < 2 || sub.excess[1].count < 2)
        return b;

    double R = n;
    // One rate for both figures, from the minima they are made of: how far
    // the subsets' minima lie above the whole set's, and how widely they
    // spread, each pooled over every size of both hops, shrink between b1
    // and b2 rounds; the slower of the two, the safer.
    double beta = std::min({bias_rate_of(sub.excess[0].mean(), sub.excess[1].mean(), b1, b2, R),
                            rate_of(sub.excess[0].sd(), sub.excess[1].sd(), b1, b2, R), max_rate});
    b.rate = beta;
    double t = t_quantile(confidence, n - 1);
    // Each figure's spread and bias are read at b1: a subset of a quarter of
    // the rounds misses the fastest ones more often than one of half, so
    // what it shows rests on more of the fastest samples, and varies less
    // from run to run, than what half of them show.
    spread_interval si = interval_of(whole.slope, s1, b1, R, beta, t);
    spread_interval oi = interval_of(whole.offset, o1, b1, R, beta, t);
    add_allowance(b, whole, si, oi, sys, z_quantile(allowance_confidence > 0 ? allowance_confidence : confidence));
    return b;
}

namespace {

// Each size's chance, at one hop, that every sample missed the band above
// its floor; appended to `out`.
void floor_misses(const std::vector<round_sample>& samples, double band_ms, std::vector<double>& out) {
    std::vector<probe> ps = probes_in(samples, nullptr);
    std::vector<int> sizes = sizes_of(ps);
    std::vector<double> fastest = minima_of(ps, sizes);
    std::vector<int> count(sizes.size(), 0), near(sizes.size(), 0);
    for (const probe& p : ps) {
        std::size_t k = static_cast<std::size_t>(std::lower_bound(sizes.begin(), sizes.end(), p.sent) - sizes.begin());
        count[k]++;
        near[k] += p.time <= fastest[k] + band_ms ? 1 : 0;
    }
    for (std::size_t k = 0; k < sizes.size(); k++)
        out.push_back(std::pow(1 - static_cast<double>(near[k]) / count[k], count[k]));
}

}  // namespace

bool floors_reached(const std::vector<round_sample>& prev, const std::vector<round_sample>& hop, double band_ms,
                    double confidence) {
    std::vector<round_sample> p, h;
    shared_rounds(prev, hop, p, h);
    std::vector<double> misses;
    floor_misses(p, band_ms, misses);
    floor_misses(h, band_ms, misses);
    if (misses.empty())
        return false;
    double each = (1 - confidence) / static_cast<double>(misses.size());
    return std::all_of(misses.begin(), misses.end(), [each](double m) { return m <= each; });
}

}  // namespace tervalin
