// Path MTU search: a bisection between the largest size known to reach the
// destination and the smallest known too big, with a jump straight to the
// next-hop MTU when a router reports one.
#include "mtu/mtu.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>

#include "report/hostname.h"
#include "run/settings.h"
#include "run/state.h"
#include "transport/exchange.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"

namespace tervalin {

std::uint32_t limithost = 0;

namespace {

constexpr int mtu_ttl = 250;
constexpr int dont_fragment = 0x4000;
constexpr int first_mtu = 8192;
constexpr int attempts = 5;
constexpr int fallback_mtu = 1500;
constexpr std::uint32_t unknown_host = 0xffffffffu;

}  // namespace

int do_mtu_probe() {
    timeval t1{};
    gettime(&t1);
    transport.next_seq++;
    ssize_t sent = send_probe(transport.next_seq, mtu_ttl, dont_fragment);
    if (sent < 0) {
        if (errno == EMSGSIZE) {
            // Refused by the outgoing interface: the limit is local.
            transport.from.sin_addr.s_addr = 0;
            return 1;
        }
        std::perror("sendto");
        std::fprintf(stderr, "tervalin: wrote %s %d chars, ret=%d\n", transport.hostname,
                     transport.datalen, static_cast<int>(sent));
        return -1;
    }

    // As for a measurement probe, the whole wait is bounded: packets that are
    // no answer, arriving one after another (a ping running beside us), must
    // not keep an unanswered probe waiting past waittime seconds after its send.
    for (bool first = true;; first = false) {
        timeval left{settings.waittime, 0};
        if (!first && !wait_left(&t1, &left))
            return -1;
        int cc = wait_for_reply_within(transport.rcvsock, &transport.from, &left);
        if (cc == 0)
            return -1;
        int code = packet_ok(transport.packet, cc, &transport.from, transport.next_seq, 0);
        if (code < 1 || code > 6)
            continue;  // not ours, time exceeded, or an unreachable code we do not act on
        switch (code) {
        case 3:  // protocol unreachable
        case 4:  // port unreachable: the destination itself answered
            return 0;
        case 5: {  // fragmentation needed: next-hop MTU in bytes 6-7 of the ICMP message
            // packet_ok accepted the packet, so the ICMP header (8 bytes) is present.
            int h = 4 * (transport.packet[0] & 0x0f);
            int nexthopmtu = transport.packet[h + 6] << 8 | transport.packet[h + 7];
            return nexthopmtu > 64 ? nexthopmtu : 1;
        }
        default:  // network or host unreachable, source route failed
            return -2;
        }
    }
}

void find_mtu() {
    int tries = attempts;
    int mtu = first_mtu;
    int lowmtu = 0;
    int highmtu = first_mtu;
    int incr = 0;
    limithost = 0;

    for (;;) {
        transport.datalen = mtu;
        int r = do_mtu_probe();
        if (r == -1) {
            if (--tries > 0)
                continue;
            limithost = unknown_host;
            highmtu = mtu;
            incr = mtu < 64 ? 0 : lowmtu - mtu;
        } else if (r == -2) {
            if (--tries > 0)
                continue;
            incr = 0;
        } else if (r == 0) {
            lowmtu = mtu;
            incr = highmtu - mtu;
        } else {
            limithost = transport.from.sin_addr.s_addr;
            // A next-hop MTU not below the size refused cannot be right (some
            // routers report the refused length itself); trying it again would
            // repeat forever, so such a report counts as one without a size.
            if (r < 64 || r > highmtu || r >= mtu) {
                highmtu = mtu;
                incr = lowmtu - mtu;
            } else {
                highmtu = r;
                mtu = r - 4;
                incr = 8;
            }
        }
        incr /= 2;
        if (incr == 0)
            break;
        mtu += incr;
        tries = attempts;
    }

    if (lowmtu == 0) {
        settings.maxsize = fallback_mtu;
        std::printf(" can't find path mtu - using %d bytes.\n", fallback_mtu);
        return;
    }
    settings.maxsize = lowmtu;
    std::printf(" mtu limited to %d bytes at ", lowmtu);
    if (limithost == 0) {
        std::printf("local host\n");
    } else if (limithost == unknown_host) {
        std::printf("??\n");
    } else {
        in_addr a{};
        a.s_addr = limithost;
        if (settings.nflag)
            std::printf("%s\n", inet_ntoa(a));
        else
            std::printf("%s (%s)\n", inetname(limithost), inet_ntoa(a));
    }
    std::fflush(stdout);
}

}  // namespace tervalin
