// The run state shared by the subsystems: transport, hop, hop estimate and path.
// One record each, with its initial values here; reset_run_state() restores them all.
#pragma once

#include <netinet/in.h>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tervalin {

// One sample: bytes the exchange carried, and its round trip in milliseconds.
struct probe {
    double size;
    double time;
};

constexpr int packet_size = 32768;      // receive buffer
constexpr int outpacket_size = 32773;   // outgoing datagram buffer
constexpr int opacket_size = 32;        // IP header, UDP header and the pid word
constexpr int max_datalen = 32768;      // largest datagram the buffer holds with the word filler

struct transport_state {
    unsigned char packet[packet_size] = {};   // the last ICMP packet read, IP header included
    unsigned char* outpacket = nullptr;       // outgoing datagram, outpacket_size bytes
    int pid = 0;
    std::uint16_t ident = 0;                  // UDP source port of every probe
    int rcvsock = 0;
    int sndsock = 0;
    sockaddr_in whereto = {};
    int datalen = 0;                          // length of the next datagram to send
    int next_seq = 0;
    sockaddr_in from = {};                    // sender of the last packet read
    std::uint32_t lastdest = 0;               // destination of the last ICMP packet examined
    timeval rcvtime = {};                     // receive time of the last packet read
    const char* hostname = nullptr;
    char hnamebuf[64] = {};
    std::FILE* debug = nullptr;               // trace file
};

struct hop_state {
    int got_to_dest = 0;
    char routeflaps = ' ';
    std::uint32_t hopaddr = 0;      // first address that answered the hop probed last (network order)
    std::vector<probe> rawprobes;
    std::vector<probe> probes;
    std::vector<probe> lastprobe;
    std::vector<probe> probedif;
    // Hop estimate: per-hop line (slope, offset) and cumulative line.
    double slope = 0.0;
    double offset = 0.0;
    double thisslope = 0.0;
    double thisoffset = 0.0;
    double queue_median = 0.0;
    double queue_hinge = 0.0;
};

struct path_state {
    double hopinvbandw[255] = {};
    double bottleneck = 0.0;
};

extern transport_state transport;
extern hop_state hop;
extern path_state path;

// Puts the settings and every state record back to their initial values.
// The outgoing buffer, if allocated, is kept and zero-filled.
void reset_run_state();

}  // namespace tervalin
