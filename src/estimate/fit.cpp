// Line fits of round-trip time against probe size.
#include "estimate/fit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "run/settings.h"

namespace tervalin {

namespace {

// Scratch for the robust fit's slopes and offsets; only grows, kept until exit.
double* fitbuf = nullptr;
std::size_t fitbufsize = 0;  // capacity in elements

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

void rfit(const probe* pp, int ndata, double* offsetp, double* slopep) {
    if (ndata <= 0) {
        // No points: nothing to fit (and no first or last point to span).
        *offsetp = 0.0;
        *slopep = 0.0;
        return;
    }
    std::size_t need = static_cast<std::size_t>(ndata) * static_cast<std::size_t>(ndata);
    if (fitbufsize < need) {
        void* p = std::realloc(fitbuf, need * sizeof(double));
        if (p == nullptr) {
            // No estimate can be made: end the run as any other failed allocation does.
            std::perror("tervalin: malloc");
            std::exit(1);
        }
        fitbuf = static_cast<double*>(p);
        fitbufsize = need;
    }

    int last = ndata - 1;
    double span = pp[last].size - pp[0].size;
    double minsep = span * settings.fit_spacing;
    double maxsep = span * settings.fit_locality;

    // Slopes between pairs neither too close nor too far apart. The last
    // point spans the range but takes part in no pair.
    std::size_t c = 0;
    for (int i = 0; i < last; i++) {
        for (int j = 0; j < last; j++) {
            double d = pp[i].size - pp[j].size;
            double ad = std::fabs(d);
            if (d == 0 || ad < minsep || ad > maxsep)
                continue;
            fitbuf[c++] = (pp[i].time - pp[j].time) / d;
        }
    }
    if (c == 0) {
        *slopep = 0.0;
        *offsetp = 0.0;
        return;
    }
    double slope = median(fitbuf, c);
    *slopep = slope;

    for (int i = 0; i <= last; i++)
        fitbuf[i] = pp[i].time - slope * pp[i].size;
    *offsetp = median(fitbuf, static_cast<std::size_t>(ndata));
}

void linfit(const probe* pp, int ndata, double* offsetp, double* slopep) {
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
        return;
    }
    *offsetp = (sxx * sy - sx * sxy) / d;
    *slopep = (n * sxy - sx * sy) / d;
}

void reset_fit() {
    std::free(fitbuf);
    fitbuf = nullptr;
    fitbufsize = 0;
}

}  // namespace tervalin
