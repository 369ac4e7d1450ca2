#include "transport/reply.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <cstdio>
#include <cstring>

#include "core/addr.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/sys.h"
#include "transport/classify.h"
#include "transport/classify6.h"
#include "transport/exchange.h"
#include "transport/probe_packet.h"
#include "transport/transport.h"

namespace tervalin {

int wait_for_reply_within(int sock, net_addr* src, timeval* limit, timeval* rcvtime) {
    if (sys::os->wait(sock, limit) <= 0)
        return 0;
    timeval stamp{0, 0};
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    ssize_t cc = sys::os->recv(sock, transport.packet, packet_size, &from, &fromlen, &stamp);
    *src = from_sockaddr(from, fromlen);
#ifdef TERVALIN_USER_CLOCK
    gettime(rcvtime);
#else
    // The kernel's receive time is the packet's true arrival; reading the clock
    // now would add the time select and the read took.
    if (stamp.tv_sec != 0 || stamp.tv_usec != 0)
        *rcvtime = stamp;
    else
        gettime(rcvtime);
#endif
    return static_cast<int>(cc);
}

int wait_for_reply(int sock, net_addr* src, timeval* rcvtime) {
    timeval limit{settings.waittime, 0};
    return wait_for_reply_within(sock, src, &limit, rcvtime);
}

double exchange_wait_ms() {
    return transport.wait_ms > 0 ? transport.wait_ms : settings.waittime * 1000.0;
}

timeval exchange_wait() {
    long long us = static_cast<long long>(exchange_wait_ms() * 1000.0);
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

bool wait_left(const timeval* since, timeval* left) {
    timeval now{};
    gettime(&now);
    double left_ms = exchange_wait_ms() - deltaT(since, &now);
    if (left_ms <= 0)
        return false;
    long long left_us = static_cast<long long>(left_ms * 1000.0);
    *left = timeval{static_cast<time_t>(left_us / 1000000), static_cast<suseconds_t>(left_us % 1000000)};
    return true;
}

namespace {

// packet_ok for an ICMPv6 message (without its IPv6 header). The source the
// probe left from is read from the quoted IPv6 header of an error that
// quotes one whole; any other message leaves none.
int packet_ok6(const unsigned char* buf, int n, const net_addr& sender, int seq, int nofrag, int* quoted_len) {
    reply_class6 r = classify_reply6(buf, n, transport.whereto.bytes, transport.ident, probe_dport(seq),
                                     probe_tag6(seq));
    if (r.verdict == reply_verdict::too_short) {
        std::fprintf(stderr, "packet too short (%d bytes) src %s\n", n, addr_text(sender).c_str());
        return 0;
    }
    transport.lastdest = net_addr{};
    if (r.verdict == reply_verdict::not_error)
        return 0;
    if (n >= icmp6_header_len + ip6_header_len && (buf[icmp6_header_len] >> 4) == 6) {
        in6_addr quoted_src;
        std::memcpy(&quoted_src, buf + icmp6_header_len + 8, 16);
        transport.lastdest = ipv6_addr(quoted_src);
    }
    if (r.verdict == reply_verdict::ignored) {
        if (settings.verbose > 1)
            std::fprintf(stderr, "icmp6 from %s (%d bytes) ignored: %s\n", addr_text(sender).c_str(), n, r.reason);
        return 0;
    }
    if (nofrag != 0 && r.fragment) {
        if (quoted_len != nullptr)
            *quoted_len = r.quoted_len;
        return reply_fragmented;
    }
    return r.result;
}

}  // namespace

int packet_ok(const unsigned char* buf, int cc, const net_addr* src, int seq, int nofrag,
              int* quoted_len) {
    // No packet is longer than the receive buffer it was read into.
    int n = cc > packet_size ? packet_size : cc;
    if (probing_ipv6())
        return packet_ok6(buf, n, src != nullptr ? *src : net_addr{}, seq, nofrag, quoted_len);
    reply_class r = classify_reply(buf, n, transport.ident, probe_dport(seq), probe_ip_id(seq));
    net_addr sender = src != nullptr ? *src : net_addr{};

    if (r.verdict == reply_verdict::too_short) {
        std::fprintf(stderr, "packet too short (%d bytes) src %s\n", cc, addr_text(sender).c_str());
        return 0;
    }
    transport.lastdest = ipv4_addr(r.lastdest);
    if (r.verdict == reply_verdict::not_error)
        return 0;
    if (r.verdict == reply_verdict::ignored) {
        if (settings.verbose > 1)
            std::fprintf(stderr, "icmp from %s (%d bytes) ignored: %s\n", addr_text(sender).c_str(), r.icmp_len,
                         r.reason);
        return 0;
    }
    if (nofrag != 0 && r.fragment) {
        if (quoted_len != nullptr)
            *quoted_len = r.quoted_len;
        return reply_fragmented;
    }
    return r.result;
}

}  // namespace tervalin
