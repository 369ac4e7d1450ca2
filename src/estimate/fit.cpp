#include "estimate/fit.h"
namespace tervalin {
int dcompare(const void*, const void*) { return 0; }  // placeholder
void rfit(const probe*, int, double* o, double* s) { *o = *s = 0; }
void linfit(const probe*, int, double* o, double* s) { *o = *s = 0; }
void reset_fit() {}
}  // namespace tervalin
