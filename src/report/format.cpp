#include "report/format.h"
namespace tervalin {
const char* fmttime(double) { return "?"; }  // placeholder
const char* fmtbw(double) { return "?"; }
const char* fmtsize(double) { return "?"; }
}  // namespace tervalin
