/*
 * Holds the shared run records and resets them together with the settings, route count, schedule,
 * fit and hostname state.
 */
#include "run/state.h"

#include <cstring>

#include "estimate/fit.h"
#include "hop/altroute.h"
#include "hop/schedule.h"
#include "report/hostname.h"
#include "run/settings.h"

namespace tervalin {

transport_state transport;
hop_state hop;
path_state path;

void reset_run_state() {
    settings = run_settings{};
    // Saved first, since the fresh record's null pointer would otherwise lose the allocated
    // buffer.
    unsigned char* out = transport.outpacket;
    transport = transport_state{};
    if (out != nullptr) {
        std::memset(out, 0, outpacket_size);
        transport.outpacket = out;
    }
    hop = hop_state{};
    path = path_state{};
    nalt_routes = 0;
    reset_schedule();
    reset_fit();
    reset_hostname();
}

}  // namespace tervalin
