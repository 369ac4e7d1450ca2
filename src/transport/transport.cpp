/*
 * Holds the transport's single global state and the small functions that set and read it; sockets
 * are only recorded here, not opened or closed.
 */
#include "transport/transport.h"

#include <cstring>

#include "core/settings.h"
#include "core/sys.h"
#include "transport/probe_packet.h"

namespace tervalin {

transport_state transport;

void use_sockets(int rcvsock, int sndsock, int tcpsock, int tcp6_sndsock) {
    transport.tcp6_sndsock = tcp6_sndsock;
    transport.rcvsock = rcvsock;
    transport.sndsock = sndsock;
    transport.tcpsock = tcpsock;
}

void set_route_source(const net_addr& addr) { transport.route_source = addr; }

int sending_socket() { return transport.sndsock; }

int receiving_socket() { return transport.rcvsock; }

std::uint32_t next_transmit_id() { return transport.next_tx_id; }

void set_next_transmit_id(std::uint32_t id) { transport.next_tx_id = id; }

// Switching off leaves the secret and source port drawn earlier in place.
void set_one_flow(bool on) {
    transport.one_flow = on;
    if (on)
        draw_flow_secret();
}

void set_min_send_gap(double ms) { transport.min_send_gap_ms = ms; }

std::uint16_t probe_sport() { return transport.ident; }

// With next_seq at 63 and one_flow off, probe 64 has low six bits 0, giving settings.port itself.
std::uint16_t next_probe_dport() { return probe_dport(transport.next_seq + 1); }

void forget_send_failures() { transport.send_failures_reported.clear(); }

void reset_run_state() {
    settings = run_settings{};
    // The fresh state below has a null outpacket, so without this saved pointer the buffer would
    // leak. Its zeroed template needs prepare_outpacket again.
    unsigned char* out = transport.outpacket;
    transport = transport_state{};
    if (out != nullptr) {
        std::memset(out, 0, outpacket_size);
        transport.outpacket = out;
    }
}

}  // namespace tervalin
