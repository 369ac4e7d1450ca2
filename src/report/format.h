// Numbers with units. Each returns its own static buffer, overwritten by its next call.
#pragma once

#include <optional>

namespace tervalin {

const char* fmttime(double t);   // t in milliseconds
const char* fmtbw(double b);     // b in kilobits per second
const char* fmtsize(double s);   // s in bytes

// A time that may be unknown: fmttime's text, or "?? ms" for none, as
// fmtbw writes "?? b/s" for a bandwidth it has no value for.
const char* fmttime(const std::optional<double>& t);

// The unit fmtbw writes b in, in kilobits per second (b/s 0.001, Kb/s 1,
// Mb/s 1000), and the unit fmttime writes t in, in milliseconds (us 0.001,
// ms 1, sec 1000; ms for none).
double bw_unit(double b);
double time_unit(const std::optional<double>& t);

}  // namespace tervalin
