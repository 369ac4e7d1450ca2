// The outgoing probe datagram: one buffer, a template set once, per-probe fields.
#pragma once

#include <sys/types.h>
#include <cstdint>

namespace tervalin {

// Allocates transport.outpacket (once), zero-fills it and writes the fields that
// never change: version and header length, protocol 17 and the type-of-service
// byte. The addresses are written apart, once known. False when allocation fails.
bool prepare_outpacket(int tos);

// Writes the destination address (network order) into the template.
void set_destination_address(std::uint32_t addr);

// transport.pid = pid; transport.ident = (pid & 0xffff) | 0x8000.
void set_ident(int pid);

// Writes a numeric source address (network order) into the template.
void set_source_address(std::uint32_t addr);

// Overwrites the payload (byte 32 on, while the next word starts below
// transport.datalen) with words from the random generator, in host order.
void fill_payload();

// Writes the per-probe fields and sends the first transport.datalen bytes to
// transport.whereto on transport.sndsock. Returns the send's result unchanged.
ssize_t send_probe(int seq, int ttl, int dontfrag);

}  // namespace tervalin
