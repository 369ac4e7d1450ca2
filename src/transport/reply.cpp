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
#include "transport/classify_tcp.h"
#include "transport/exchange.h"
#include "transport/probe_packet.h"
#include "transport/transport.h"

namespace tervalin {

namespace {

// Reads the packet waiting on sock into transport.packet, as
// wait_for_reply_within says.
int read_reply(int sock, net_addr* src, timeval* rcvtime) {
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

}  // namespace

int wait_for_reply_within(int sock, net_addr* src, timeval* limit, timeval* rcvtime) {
    if (sys::os->wait(sock, limit) <= 0)
        return 0;
    return read_reply(sock, src, rcvtime);
}

int wait_for_reply_either(int sock, int other, net_addr* src, timeval* limit, timeval* rcvtime, bool* on_other) {
    *on_other = false;
    if (other < 0)
        return wait_for_reply_within(sock, src, limit, rcvtime);
    int which = sys::os->wait_either(sock, other, limit);
    if (which <= 0)
        return 0;
    *on_other = which == 2;
    return read_reply(*on_other ? other : sock, src, rcvtime);
}

int wait_for_reply(int sock, net_addr* src, timeval* rcvtime) {
    // The limit is built afresh for each call because the wait may change it.
    timeval limit{settings.waittime, 0};
    return wait_for_reply_within(sock, src, &limit, rcvtime);
}

double exchange_wait_ms(double wait_ms) { return wait_ms > 0 ? wait_ms : settings.waittime * 1000.0; }

timeval exchange_wait(double wait_ms) {
    long long us = static_cast<long long>(exchange_wait_ms(wait_ms) * 1000.0);
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

bool wait_left(const timeval* since, double wait_ms, timeval* left) {
    timeval now{};
    gettime(&now);
    double left_ms = exchange_wait_ms(wait_ms) - deltaT(since, &now);
    if (left_ms <= 0)
        return false;
    long long left_us = static_cast<long long>(left_ms * 1000.0);
    *left = timeval{static_cast<time_t>(left_us / 1000000), static_cast<suseconds_t>(left_us % 1000000)};
    return true;
}

namespace {

// The reading of an answer with classify_reply's code (or classify_reply6's
// in the same scheme): fragmentation needed and packet too big carry mtu.
packet_reading answer_reading(int code, bool fragment, int quoted_len, bool nofrag, std::uint32_t mtu) {
    packet_reading r;
    if (nofrag && fragment) {
        r.outcome = reply_outcome::fragmented;
        r.quoted_len = quoted_len;
        return r;
    }
    if (code == -1) {
        r.outcome = reply_outcome::router;
        return r;
    }
    if (code == reached_result) {
        r.outcome = reply_outcome::destination;
        return r;
    }
    r.icmp_code = code - 1;
    if (code == 3 || code == 4) {
        r.outcome = reply_outcome::destination;
    } else if (code == 5) {
        r.outcome = reply_outcome::too_big;
        r.mtu = mtu;
    } else {
        r.outcome = reply_outcome::unreachable;
    }
    return r;
}

// Whether the packet in buf (a TCP segment when segment is set, else an
// ICMP error) answers one of the probes kept before p: a late answer,
// which is no forgery.
bool fits_earlier(const unsigned char* buf, int n, const sent_probe& p, bool segment = false) {
    bool ipv6 = p.to.family == AF_INET6;
    for (int k = 1; k < static_cast<int>(transport.sent.size()) && p.seq - k > 0; k++) {
        const sent_probe& e = probe_sent(p.seq - k);
        if (e.seq == 0 || e.to.family != p.to.family)
            continue;
        reply_verdict v = segment ? classify_segment(buf, n, e, ipv6).verdict
                          : ipv6  ? classify_reply6(buf, n, e).verdict
                                  : classify_reply(buf, n, e).verdict;
        if (v == reply_verdict::answer)
            return true;
    }
    return false;
}

// The reading of an ICMP error that is no answer to p, said at -vv.
packet_reading not_an_answer(const unsigned char* buf, int n, const sent_probe& p, const net_addr& sender,
                             int len, const char* reason) {
    if (settings.verbose > 1)
        std::fprintf(stderr, "%s from %s (%d bytes) ignored: %s\n", p.to.family == AF_INET6 ? "icmp6" : "icmp",
                     addr_text(sender).c_str(), len, reason);
    packet_reading none;
    none.ignored = !fits_earlier(buf, n, p);
    return none;
}

// An answer with classify_reply's code `code` that claims to come from the
// destination (port or protocol unreachable, whatever it quotes) must come
// from it: from any other address it is ignored.
void check_destination_claim(packet_reading& a, int code, const sent_probe& p, const net_addr& sender) {
    if ((code != 3 && code != 4 && code != reached_result) || sender == p.to)
        return;
    if (settings.verbose > 0 && code != reached_result)
        std::fprintf(stderr, "tervalin: %s unreachable from %s for %s: not from the destination, ignored\n",
                     code == 3 ? "protocol" : "port", addr_text(sender).c_str(), addr_text(p.to).c_str());
    a = packet_reading{};
    a.ignored = true;
}

// packet_ok for an ICMPv6 message (without its IPv6 header). The source the
// probe left from is read from the quoted IPv6 header of an error that
// quotes one whole; any other message leaves none.
packet_reading packet_ok6(const unsigned char* buf, int n, const net_addr& sender, const sent_probe& p,
                          bool nofrag) {
    reply_class6 r = classify_reply6(buf, n, p);
    if (r.verdict == reply_verdict::too_short) {
        std::fprintf(stderr, "packet too short (%d bytes) src %s\n", n, addr_text(sender).c_str());
        return {};
    }
    // Only an error quotes the probe (an echo reply's payload is the probe's
    // own bytes): another message says nothing of where it was sent.
    std::optional<net_addr> local;
    bool error = buf[0] == 1 || buf[0] == 2 || buf[0] == 3;
    if (error && r.verdict != reply_verdict::not_error && n >= icmp6_header_len + ip6_header_len &&
        (buf[icmp6_header_len] >> 4) == 6) {
        in6_addr quoted_src;
        std::memcpy(&quoted_src, buf + icmp6_header_len + 8, 16);
        local = ipv6_addr(quoted_src);
    }
    packet_reading none;
    none.local = local;
    if (r.verdict == reply_verdict::not_error)
        return none;
    if (r.verdict == reply_verdict::ignored) {
        packet_reading a = not_an_answer(buf, n, p, sender, n, r.reason);
        a.local = local;
        return a;
    }
    packet_reading a = answer_reading(r.result, r.fragment, r.quoted_len, nofrag, r.mtu);
    check_destination_claim(a, r.result, p, sender);
    a.local = local;
    return a;
}

}  // namespace

namespace {

// packet_ok for a TCP segment: the destination's SYN-ACK or RST, or nothing
// to this probe (without a word: the host's other connections).
packet_reading segment_ok(const unsigned char* buf, int n, const net_addr& sender, const sent_probe& p) {
    bool ipv6 = p.to.family == AF_INET6;
    reply_class r = classify_segment(buf, n, p, ipv6);
    packet_reading a;
    if (!ipv6 && r.verdict != reply_verdict::too_short)
        a.local = ipv4_addr(r.lastdest);
    if (r.verdict == reply_verdict::ignored) {
        if (settings.verbose > 1)
            std::fprintf(stderr, "tcp from %s (%d bytes) ignored: %s\n", addr_text(sender).c_str(), n, r.reason);
        a.ignored = !fits_earlier(buf, n, p, true);
        return a;
    }
    if (r.verdict != reply_verdict::answer)
        return a;
    packet_reading answer = answer_reading(r.result, false, 0, false, 0);
    check_destination_claim(answer, r.result, p, sender);
    answer.local = a.local;
    return answer;
}

}  // namespace

packet_reading packet_ok(const unsigned char* buf, int cc, const net_addr* src, const sent_probe& p, bool nofrag,
                         bool segment) {
    // No packet is longer than the receive buffer it was read into.
    int n = cc > packet_size ? packet_size : cc;
    net_addr sender = src != nullptr ? *src : net_addr{};
    if (segment)
        return segment_ok(buf, n, sender, p);
    if (p.to.family == AF_INET6)
        return packet_ok6(buf, n, sender, p, nofrag);
    reply_class r = classify_reply(buf, n, p);
    if (r.verdict == reply_verdict::too_short) {
        std::fprintf(stderr, "packet too short (%d bytes) src %s\n", cc, addr_text(sender).c_str());
        return {};
    }
    net_addr local = ipv4_addr(r.lastdest);
    packet_reading none;
    none.local = local;
    if (r.verdict == reply_verdict::not_error)
        return none;
    if (r.verdict == reply_verdict::ignored) {
        packet_reading a = not_an_answer(buf, n, p, sender, r.icmp_len, r.reason);
        a.local = local;
        return a;
    }
    packet_reading a = answer_reading(r.result, r.fragment, r.quoted_len, nofrag, r.mtu);
    check_destination_claim(a, r.result, p, sender);
    a.local = local;
    return a;
}

}  // namespace tervalin
