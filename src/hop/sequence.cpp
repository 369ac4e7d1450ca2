#include "hop/sequence.h"
namespace tervalin {
int do_probe_sequence(int) { return -2; }  // placeholder
}  // namespace tervalin
