// Numbers with units. Each returns its own static buffer, overwritten by its next call.
#pragma once

namespace tervalin {

const char* fmttime(double t);   // t in milliseconds
const char* fmtbw(double b);     // b in kilobits per second
const char* fmtsize(double s);   // s in bytes

}  // namespace tervalin
