#include "transport/exchange.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/sys.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"
#include "transport/transport.h"

namespace tervalin {

void gettime(timeval* tv) { sys::os->now(tv); }

double deltaT(const timeval* t1p, const timeval* t2p) {
    long long ds = static_cast<long long>(t2p->tv_sec) - static_cast<long long>(t1p->tv_sec);
    long long du = static_cast<long long>(t2p->tv_usec) - static_cast<long long>(t1p->tv_usec);
    return static_cast<double>(ds) * 1000.0 + static_cast<double>(du) / 1000.0;
}

namespace {

void print_mark(int code, const net_addr& who) {
    std::string addr = addr_text(who);
    switch (code) {
    case 1: std::fprintf(stderr, " !N (%s)", addr.c_str()); break;
    case 2: std::fprintf(stderr, " !H (%s)", addr.c_str()); break;
    case 5: std::fprintf(stderr, " !F (%s)", addr.c_str()); break;
    case 6: std::fprintf(stderr, " !S (%s)", addr.c_str()); break;
    default: std::fprintf(stderr, " !?%d (%s)", code - 1, addr.c_str()); break;
    }
}

bool any_answer(int code) { return code != 0; }

}  // namespace

exchange_result probe_exchange(int ttl, int dontfrag, int nofrag, reply_filter wanted) {
    exchange_result x;
    gettime(&x.t1);
    if (transport.min_send_gap_ms > 0 && (transport.last_send.tv_sec != 0 || transport.last_send.tv_usec != 0)) {
        // Held to the run's rate: the probe waits for its turn.
        double early = transport.min_send_gap_ms - deltaT(&transport.last_send, &x.t1);
        if (early > 0) {
            long long us = static_cast<long long>(std::ceil(early * 1000));
            timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            sys::os->pause(&tv);
            gettime(&x.t1);
        }
    }
    transport.last_send = x.t1;
    int seq = ++transport.next_seq;
    x.send_result = send_probe(seq, ttl, dontfrag);
    x.send_errno = x.send_result < 0 ? errno : 0;
    // Where the kernel stamped the datagram as it left, that is its departure.
    // The stamp is found by the kernel's number of the datagram (one for each
    // datagram the send accepted), whatever order stamps come in. A send a
    // firewall refused has used a number up and never gets a stamp, so the
    // first stamp numbered at or after the expected one is still this
    // datagram's, and its number sets the count right. A stamp before the
    // clock read above cannot be this departure (the clock was set back).
    if (x.send_result >= 0) {
        timeval left_at{};
        std::uint32_t id = 0;
        if (sys::os->sent_at(transport.sndsock, transport.next_tx_id, &left_at, &id)) {
            transport.next_tx_id = id;
            if (deltaT(&x.t1, &left_at) >= 0)
                x.t1 = left_at;
        }
        transport.next_tx_id++;
    }
    x.sent = x.send_result == transport.datalen;
    if (!x.sent) {
        x.interrupted = x.send_errno == EINTR;
        return x;
    }
    transport.failed_sends = 0;

    // The whole exchange is bounded by the wait: foreign packets arriving one
    // after another do not keep it going past waittime seconds after the send.
    // The first wait is the full waittime; each later one what is left of it.
    for (bool first = true;; first = false) {
        timeval left = exchange_wait();
        if (!first && !wait_left(&x.t1, &left))
            return x;
        net_addr src;
        timeval t2{};
        // A signal that came before the wait began would not cut it short.
        x.interrupted = sys::os->interrupted() != 0;
        if (x.interrupted)
            return x;
        int cc = wait_for_reply_within(transport.rcvsock, &src, &left, &t2);
        if (cc == 0) {
            x.interrupted = sys::os->interrupted() != 0;
            return x;
        }
        int quoted = 0;
        int code = packet_ok(transport.packet, cc, &src, seq, nofrag, &quoted);
        if (code != reply_fragmented && !wanted(code))
            continue;
        // A packet that was already waiting before this probe left cannot be its
        // answer, though its ports match (a late reply to a probe 64 earlier,
        // or in one flow to the probe 65535 earlier: the same identification).
        if (deltaT(&x.t1, &t2) < 0)
            continue;
        x.code = code;
        x.cc = cc;
        x.from = src;
        x.quoted_len = quoted;
        x.t2 = t2;
        return x;
    }
}

run_error send_failure(const exchange_result& x) {
    int kind = x.send_result < 0 ? x.send_errno : 0;
    std::vector<int>& seen = transport.send_failures_reported;
    if (std::find(seen.begin(), seen.end(), kind) == seen.end()) {
        seen.push_back(kind);
        if (x.send_result < 0)
            std::fprintf(stderr, "tervalin: cannot send probes to %s: %s\n", transport.hostname,
                         std::strerror(x.send_errno));
        else
            std::fprintf(stderr, "tervalin: wrote %s %d chars, ret=%d\n", transport.hostname,
                         transport.datalen, static_cast<int>(x.send_result));
    }
    if (++transport.failed_sends < max_failed_sends)
        return {};
    char msg[128];
    std::snprintf(msg, sizeof msg, "tervalin: %d sends in a row failed; stopping\n", transport.failed_sends);
    return run_error{msg, 1};
}

int do_probe(int ttl, probe* pp, net_addr* from, run_error* fatal) {
    fill_payload();
    exchange_result x = probe_exchange(ttl, settings.probeflag, 1, any_answer);
    if (x.interrupted)
        return probe_interrupted;
    if (!x.sent) {
        run_error e;
        if (x.send_result < 0 && x.send_errno == EMSGSIZE) {
            // The outgoing interface refuses this size: every probe of it would
            // be lost, and the sizes the fit needs most with them.
            char msg[160];
            std::snprintf(msg, sizeof msg,
                          "tervalin: a %d-byte probe does not fit the outgoing interface; use a smaller -m\n",
                          transport.datalen);
            e = run_error{msg, 1};
        } else {
            e = send_failure(x);
        }
        if (e.raised() && fatal != nullptr)
            *fatal = e;
        return send_failed;
    }
    if (x.code == 0)
        return -1;
    if (from != nullptr)
        *from = x.from;
    if (x.code == reply_fragmented) {
        if (fatal != nullptr) {
            char msg[256];
            std::snprintf(msg, sizeof msg,
                          "- packets being fragmented to %d bytes upstream of %s\n"
                          "- restart tervalin with `-m %d' flag\n",
                          x.quoted_len, addr_text(x.from).c_str(), x.quoted_len);
            *fatal = run_error{msg, 1};
        }
        return reply_fragmented;
    }

    // The bytes the exchange carried: the datagram sent and the packet
    // received, an ICMPv6 message with its IPv6 header.
    if (x.code == 5 && probing_ipv6()) {
        // Packet too big: IPv6 routers never fragment, so every probe of
        // this size and above would be lost beyond that router. Its MTU is
        // the 32-bit word after the checksum, 1280 at the least.
        if (fatal != nullptr) {
            const unsigned char* p = transport.packet;
            unsigned long mtu = static_cast<unsigned long>(p[4]) << 24 | static_cast<unsigned long>(p[5]) << 16 |
                                static_cast<unsigned long>(p[6]) << 8 | p[7];
            mtu = std::clamp(mtu, 1280UL, static_cast<unsigned long>(max_datalen));
            char msg[256];
            std::snprintf(msg, sizeof msg,
                          "- packets too big (%d bytes) for the path beyond %s, mtu %lu\n"
                          "- restart tervalin with `-m %lu' flag\n",
                          transport.datalen, addr_text(x.from).c_str(), mtu, mtu);
            *fatal = run_error{msg, 1};
        }
        return reply_fragmented;
    }

    pp->size = x.cc + transport.datalen + (probing_ipv6() ? ipv6_header_bytes : 0);
    pp->time = deltaT(&x.t1, &x.t2);
    pp->sent = transport.datalen;

    switch (x.code) {
    case -1:
        return 0;
    case 3:
    case 4:
        return 1;
    default:
        print_mark(x.code, x.from);
        return -2;
    }
}

}  // namespace tervalin
