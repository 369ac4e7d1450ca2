// What the link emulator reads of a queued packet: its network header, from
// the bytes the queue copied (the start of the packet), never past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tervalin::linkemu {

struct ipheader {
    int family = 0;          // 4 or 6; 0 when the bytes hold neither header whole
    int64_t size = 0;        // bytes on the wire, IP header included (family 0: the bytes copied)
    uint32_t ident = 0;      // for the log: IPv4 identification, IPv6 flow label
    unsigned proto = 0;      // IPv4 protocol; IPv6 upper-layer header (see read_ipheader)
    unsigned hops = 0;       // IPv4 time to live, IPv6 hop limit
    unsigned char dst[16]{}; // destination address: 4 bytes (IPv4) or 16 (IPv6)
};

// IPv6 extension headers that the walk to the upper-layer header steps over.
inline bool ipv6_extension(unsigned nh)
{
    return nh == 0 || nh == 43 || nh == 44 || nh == 51 || nh == 60;  // hop-by-hop, routing, fragment, AH, options
}

// Reads the header of a packet whose first `copied` bytes are at p.  IPv4:
// the size is the total length field.  IPv6: 40 + the payload length field,
// and the protocol is the upper-layer header found by stepping over the
// extension headers; where the copied bytes end inside that chain, the last
// next-header value they show.
inline ipheader read_ipheader(const unsigned char *p, size_t copied)
{
    ipheader h;
    h.size = int64_t(copied);
    if (copied >= 20 && (p[0] >> 4) == 4) {
        h.family = 4;
        h.size = int64_t(p[2]) << 8 | p[3];
        h.ident = uint32_t(p[4]) << 8 | p[5];
        h.hops = p[8];
        h.proto = p[9];
        memcpy(h.dst, p + 16, 4);
    } else if (copied >= 40 && (p[0] >> 4) == 6) {
        h.family = 6;
        h.size = 40 + (int64_t(p[4]) << 8 | p[5]);
        h.ident = uint32_t(p[1] & 0x0f) << 16 | uint32_t(p[2]) << 8 | p[3];
        h.hops = p[7];
        memcpy(h.dst, p + 24, 16);
        unsigned nh = p[6];
        size_t at = 40;
        while (ipv6_extension(nh) && at + 2 <= copied) {
            size_t len = nh == 44 ? 8 : nh == 51 ? (size_t(p[at + 1]) + 2) * 4 : (size_t(p[at + 1]) + 1) * 8;
            nh = p[at];
            at += len;
        }
        h.proto = nh;
    }
    return h;
}

}  // namespace tervalin::linkemu
