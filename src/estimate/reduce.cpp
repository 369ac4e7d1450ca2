#include "estimate/reduce.h"
namespace tervalin {
int pcompare(const void*, const void*) { return 0; }  // placeholder
int tcompare(const void*, const void*) { return 0; }
int cleandata(probe*, probe*, int) { return 0; }
}  // namespace tervalin
