#include "transport/exchange.h"
namespace tervalin {
void gettime(timeval*) {}  // placeholder
double deltaT(const timeval*, const timeval*) { return 0; }
int do_probe(int, probe*) { return -1; }
}  // namespace tervalin
