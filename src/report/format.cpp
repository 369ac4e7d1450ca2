// Numbers with units: the row of each table is chosen on the value itself,
// before any scaling or rounding.
#include "report/format.h"

#include <cstdio>
#include <cstring>

namespace tervalin {

namespace {

constexpr std::size_t tbuf_size = 64;

constexpr int sig3 = -1;  // "%.3g" instead of a count of decimals

// Writes lead, v with the given decimals ("%.*f") or in "%.3g", and unit into
// tbuf. A text that would not fit (only values far outside any measurement
// get there) is written with v in "%.3g" instead, keeping the unit, so that
// it is neither cut nor misread.
void put(char* tbuf, const char* lead, int decimals, double v, const char* unit) {
    char num[512];
    int len = decimals == sig3 ? std::snprintf(num, sizeof num, "%.3g", v)
                               : std::snprintf(num, sizeof num, "%.*f", decimals, v);
    std::size_t nlead = std::strlen(lead), nunit = std::strlen(unit);
    if (len < 0 || nlead + static_cast<std::size_t>(len) + nunit >= tbuf_size)
        len = std::snprintf(num, sizeof num, "%.3g", v);
    std::size_t nnum = static_cast<std::size_t>(len);
    std::memcpy(tbuf, lead, nlead);
    std::memcpy(tbuf + nlead, num, nnum);
    std::memcpy(tbuf + nlead + nnum, unit, nunit + 1);
}

}  // namespace

const char* fmttime(double t) {
    static char tbuf[tbuf_size];
    if (t > 1000)
        put(tbuf, "", sig3, t / 1000, " sec");
    else if (t >= 100)
        put(tbuf, "", 0, t, " ms");
    else if (t >= 10)
        put(tbuf, "", 1, t, " ms");
    else if (t >= 0.9)
        put(tbuf, "", 2, t, " ms");
    else
        put(tbuf, "", 0, t * 1000, " us");
    return tbuf;
}

const char* fmtbw(double b) {
    static char tbuf[tbuf_size];
    if (b >= 100000)
        put(tbuf, "", 0, b / 1000, " Mb/s");
    else if (b >= 10000)
        put(tbuf, " ", 0, b / 1000, " Mb/s");
    else if (b >= 1000)
        put(tbuf, "", 1, b / 1000 + 0.005, " Mb/s");
    else if (b >= 100)
        put(tbuf, " ", 0, b + 0.5, " Kb/s");
    else if (b >= 10)
        put(tbuf, "", 1, b + 0.05, " Kb/s");
    else if (b >= 1)
        put(tbuf, "", 2, b + 0.005, " Kb/s");
    else if (b > 0)
        put(tbuf, "", 1, b * 1000, " b/s");
    else
        std::snprintf(tbuf, tbuf_size, "?? b/s");  // 0, negative, or not a number
    return tbuf;
}

const char* fmttime(const std::optional<double>& t) { return t ? fmttime(*t) : "?? ms"; }

double bw_unit(double b) {
    if (b >= 1000)
        return 1000;
    if (b >= 1)
        return 1;
    return 0.001;  // b/s, and "?? b/s"
}

double time_unit(const std::optional<double>& t) {
    if (!t || *t >= 0.9)
        return t && *t > 1000 ? 1000 : 1;
    return 0.001;
}

const char* fmtsize(double s) {
    static char tbuf[tbuf_size];
    if (s >= 10000000)
        put(tbuf, "", 0, s / 1000000, " MB");
    else if (s >= 1000000)
        put(tbuf, "", 1, s / 1000000 + 0.005, " MB");
    else if (s >= 100000)
        put(tbuf, "", 0, s / 1000 + 0.5, " KB");
    else if (s >= 10000)
        put(tbuf, "", 1, s / 1000 + 0.05, " KB");
    else if (s >= 1000)
        put(tbuf, "", 2, s / 1000 + 0.005, " KB");
    else
        put(tbuf, "", 1, s, " B");
    return tbuf;
}

}  // namespace tervalin
