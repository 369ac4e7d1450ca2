// Line fits of round-trip time against probe size.
#include "estimate/fit.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

namespace tervalin {

namespace {

// Median of the first c values of v (c > 0), sorting them.
double median(double* v, std::size_t c) {
    std::qsort(v, c, sizeof(double), dcompare);
    if (c % 2 == 1)
        return v[c / 2];
    return (v[c / 2 - 1] + v[c / 2]) / 2;
}

}  // namespace

int dcompare(const void* ap, const void* bp) {
    double a = *static_cast<const double*>(ap);
    double b = *static_cast<const double*>(bp);
    if (a < b)
        return -1;
    if (a == b)
        return 0;
    return 1;
}

bool rfit(const probe* pp, int ndata, double* offsetp, double* slopep, double fit_locality,
          double fit_spacing, bool* line) {
    *offsetp = 0.0;
    *slopep = 0.0;
    if (line != nullptr)
        *line = false;
    if (ndata <= 0)
        return true;  // no points: nothing to fit (and no first or last point to span)
    std::vector<double> fitbuf;
    try {
        fitbuf.resize(static_cast<std::size_t>(ndata) * static_cast<std::size_t>(ndata));
    } catch (const std::exception&) {
        return false;
    }

    int last = ndata - 1;
    double span = pp[last].size - pp[0].size;
    double minsep = span * fit_spacing;
    double maxsep = span * fit_locality;

    int distinct = 1;
    for (int i = 1; i < ndata && distinct < rfit_few_sizes; i++)
        if (pp[i].size != pp[i - 1].size)
            distinct++;
    // Slopes between pairs neither too close nor too far apart. The last
    // point spans the range but takes part in no pair, unless there are so
    // few sizes that the pairs would be too few without it.
    int paired = distinct < rfit_few_sizes ? ndata : last;
    std::size_t c = 0;
    for (int i = 0; i < paired; i++) {
        for (int j = 0; j < paired; j++) {
            double d = pp[i].size - pp[j].size;
            double ad = std::fabs(d);
            if (d == 0 || ad < minsep || ad > maxsep)
                continue;
            fitbuf[c++] = (pp[i].time - pp[j].time) / d;
        }
    }
    if (c == 0)
        return true;
    double slope = median(fitbuf.data(), c);
    *slopep = slope;
    if (line != nullptr)
        *line = true;

    for (int i = 0; i <= last; i++)
        fitbuf[static_cast<std::size_t>(i)] = pp[i].time - slope * pp[i].size;
    *offsetp = median(fitbuf.data(), static_cast<std::size_t>(ndata));
    return true;
}

void linfit(const probe* pp, int ndata, double* offsetp, double* slopep, bool* line) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < ndata; i++) {
        sx += pp[i].size;
        sy += pp[i].time;
        sxx += pp[i].size * pp[i].size;
        sxy += pp[i].size * pp[i].time;
    }
    double n = ndata > 0 ? ndata : 0;
    double d = n * sxx - sx * sx;
    if (d == 0) {
        // Fewer than two distinct sizes: no slope can be told. The flat line
        // through the mean time is the least-squares fit that remains.
        *slopep = 0.0;
        *offsetp = n > 0 ? sy / n : 0.0;
        if (line != nullptr)
            *line = false;
        return;
    }
    if (line != nullptr)
        *line = true;
    *offsetp = (sxx * sy - sx * sxy) / d;
    *slopep = (n * sxy - sx * sy) / d;
}

}  // namespace tervalin
