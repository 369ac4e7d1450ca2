#include "transport/probe_packet.h"
#include "run/state.h"
namespace tervalin {
bool prepare_outpacket(int) { return false; }  // placeholder
void set_ident(int) {}
void set_source_address(std::uint32_t) {}
void fill_payload() {}
ssize_t send_probe(int, int, int) { return -1; }
}  // namespace tervalin
