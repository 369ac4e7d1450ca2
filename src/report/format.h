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

}  // namespace tervalin
