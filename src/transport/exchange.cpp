#include "transport/exchange.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "run/settings.h"
#include "run/state.h"
#include "run/sys.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"

namespace tervalin {

void gettime(timeval* tv) { sys::os->now(tv); }

double deltaT(const timeval* t1p, const timeval* t2p) {
    long long ds = static_cast<long long>(t2p->tv_sec) - static_cast<long long>(t1p->tv_sec);
    long long du = static_cast<long long>(t2p->tv_usec) - static_cast<long long>(t1p->tv_usec);
    return static_cast<double>(ds) * 1000.0 + static_cast<double>(du) / 1000.0;
}

namespace {

void print_mark(int code, const sockaddr_in& who) {
    const char* addr = inet_ntoa(who.sin_addr);
    switch (code) {
    case 1: std::fprintf(stderr, " !N (%s)", addr); break;
    case 2: std::fprintf(stderr, " !H (%s)", addr); break;
    case 5: std::fprintf(stderr, " !F (%s)", addr); break;
    case 6: std::fprintf(stderr, " !S (%s)", addr); break;
    default: std::fprintf(stderr, " !?%d (%s)", code - 1, addr); break;
    }
}


}  // namespace

int do_probe(int ttl, probe* pp) {
    timeval t1{};
    timeval t2{};
    fill_payload();
    gettime(&t1);
    int seq = ++transport.next_seq;
    ssize_t sent = send_probe(seq, ttl, settings.probeflag);
    // Where the kernel stamped the datagram as it left, that is its departure;
    // a stamp older than the clock read before the send is an earlier datagram's.
    timeval left_at{};
    if (sent > 0 && sys::os->sent_at(transport.sndsock, &left_at) && deltaT(&t1, &left_at) >= 0)
        t1 = left_at;
    if (sent < 0)
        std::perror("sendto");
    if (sent != transport.datalen) {
        std::fprintf(stderr, "tervalin: wrote %s %d chars, ret=%d\n", transport.hostname, transport.datalen,
                     static_cast<int>(sent));
        return -1;
    }

    // The whole exchange is bounded by the wait: foreign packets arriving one
    // after another do not keep it going past waittime seconds after the send.
    // The first wait is the full waittime; each later one what is left of it.
    int code = 0;
    int cc = 0;
    for (bool first = true;; first = false) {
        timeval left{settings.waittime, 0};
        if (!first && !wait_left(&t1, &left))
            return -1;
        cc = wait_for_reply_within(transport.rcvsock, &transport.from, &left);
        if (cc == 0)
            return -1;
        t2 = transport.rcvtime;
        code = packet_ok(transport.packet, cc, &transport.from, seq, 1);
        if (code == 0)
            continue;
        // A packet that was already waiting before this probe left cannot be its
        // answer, though its ports match (a late reply to a probe 64 earlier).
        if (deltaT(&t1, &t2) < 0)
            continue;
        break;
    }

    pp->size = cc + transport.datalen;
    pp->time = deltaT(&t1, &t2);

    switch (code) {
    case -1:
        return 0;
    case 3:
    case 4:
        return 1;
    default:
        print_mark(code, transport.from);
        return -2;
    }
}

}  // namespace tervalin
