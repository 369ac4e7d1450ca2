/*
 * Holds the transport state and resets it together with the settings, carrying an allocated
 * outgoing buffer over.
 */
#include "core/state.h"

#include <cstring>

#include "core/settings.h"

namespace tervalin {

transport_state transport;

void reset_run_state() {
    settings = run_settings{};
    // Saved first, because the assignment below clears the pointer.
    unsigned char* out = transport.outpacket;
    transport = transport_state{};
    if (out != nullptr) {
        std::memset(out, 0, outpacket_size);
        transport.outpacket = out;
    }
}

}  // namespace tervalin
