#include "core/state.h"

#include <cerrno>
#include <cstring>

#include "core/settings.h"

namespace tervalin {

transport_state transport;

run_error out_of_memory() {
    return run_error{std::string("tervalin: malloc: ") + std::strerror(ENOMEM) + "\n", 1};
}


void reset_run_state() {
    settings = run_settings{};
    unsigned char* out = transport.outpacket;
    transport = transport_state{};
    if (out != nullptr) {
        std::memset(out, 0, outpacket_size);
        transport.outpacket = out;
    }
}

}  // namespace tervalin
