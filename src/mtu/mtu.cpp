#include "mtu/mtu.h"
namespace tervalin {
int do_mtu_probe() { return -1; }  // placeholder
void find_mtu() {}
}  // namespace tervalin
