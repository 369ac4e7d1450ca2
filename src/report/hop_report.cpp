#include "report/hop_report.h"
namespace tervalin {
void probe_one_hop(int) {}  // placeholder
}  // namespace tervalin
