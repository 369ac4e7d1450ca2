#include "hop/schedule.h"
namespace tervalin {
int* gen_size_schedule(int, int, int, int) { return nullptr; }  // placeholder
void shuffle(int*, int) {}
void reset_schedule() {}
}  // namespace tervalin
