#include "transport/exchange.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/name_text.h"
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

// What one exchange gave.
struct exchange_result {
    bool sent = false;        // the whole datagram went out
    ssize_t send_result = 0;  // what the send returned
    int send_errno = 0;       // and its error, when it failed
    packet_reading answer;    // the answer taken; outcome lost when none came in time
    int cc = 0;               // its length
    net_addr from;            // its sender
    std::optional<net_addr> local;  // where the last packet read was sent
    bool interrupted = false; // a signal ended the exchange before an answer came
    int ignored = 0;          // ICMP errors read that fit no probe sent, or could not be true
    timeval t1{};             // the probe's departure
    timeval t2{};             // the answer's arrival
};

// Whether an answer ends the wait of a probe for purpose. A size test acts
// on destination unreachable codes 0 to 5 alone.
bool ends_wait(const packet_reading& a, probe_purpose purpose) {
    if (a.outcome == reply_outcome::lost)
        return false;
    if (purpose == probe_purpose::sample)
        return true;
    return a.outcome == reply_outcome::destination || a.outcome == reply_outcome::too_big ||
           (a.outcome == reply_outcome::unreachable && a.icmp_code <= 5);
}

// The departure of the probe about to be sent, held to the run's rate:
// the probe waits for its turn.
void take_turn(timeval* t1) {
    gettime(t1);
    if (transport.min_send_gap_ms > 0 && (transport.last_send.tv_sec != 0 || transport.last_send.tv_usec != 0)) {
        double early = transport.min_send_gap_ms - deltaT(&transport.last_send, t1);
        if (early > 0) {
            long long us = static_cast<long long>(std::ceil(early * 1000));
            timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            sys::os->pause(&tv);
            gettime(t1);
        }
    }
    transport.last_send = *t1;
}

// Where the kernel stamped the datagram as it left, that is its departure.
// The stamp is found by the kernel's number of the datagram (one for each
// datagram the send accepted), whatever order stamps come in. A send a
// firewall refused has used a number up and never gets a stamp, so the
// first stamp numbered at or after the expected one is still this
// datagram's, and its number sets the count right. A stamp before the
// clock read before the send cannot be this departure (the clock was set back).
void take_transmit_stamp(timeval* t1) {
    timeval left_at{};
    std::uint32_t id = 0;
    if (sys::os->sent_at(transport.sndsock, transport.next_tx_id, &left_at, &id)) {
        transport.next_tx_id = id;
        if (deltaT(t1, &left_at) >= 0)
            *t1 = left_at;
    }
    transport.next_tx_id++;
}

// Waits for the answer to probe seq that ends rq's wait.
void await_answer(const probe_request& rq, int seq, exchange_result& x) {
    bool nofrag = rq.purpose == probe_purpose::sample;
    // The whole exchange is bounded by the wait: foreign packets arriving one
    // after another do not keep it going past waittime seconds after the send.
    // The first wait is the full waittime; each later one what is left of it.
    for (bool first = true;; first = false) {
        timeval left = exchange_wait(rq.wait_ms);
        if (!first && !wait_left(&x.t1, rq.wait_ms, &left))
            return;
        net_addr src;
        timeval t2{};
        // An interrupt already come ends the exchange without a wait (one
        // that comes between this look and the wait ends the wait at once:
        // sys::ops::wait).
        x.interrupted = sys::os->interrupted() != 0;
        if (x.interrupted)
            return;
        // TCP answers come in on a socket of their own.
        int other = rq.method == probe_method::tcp ? transport.tcpsock : -1;
        bool segment = false;
        int cc = wait_for_reply_either(transport.rcvsock, other, &src, &left, &t2, &segment);
        if (cc == 0) {
            x.interrupted = sys::os->interrupted() != 0;
            return;
        }
        packet_reading a = packet_ok(transport.packet, cc, &src, probe_sent(seq), nofrag, segment);
        if (a.local)
            x.local = a.local;
        if (a.ignored)
            x.ignored++;
        if (a.outcome != reply_outcome::fragmented && !ends_wait(a, rq.purpose))
            continue;
        // A packet that was already waiting before this probe left cannot be its
        // answer, though its ports match (a late reply to a probe 64 earlier,
        // or in one flow to the probe 65535 earlier: the same identification).
        if (deltaT(&x.t1, &t2) < 0)
            continue;
        x.answer = a;
        x.cc = cc;
        x.from = src;
        x.t2 = t2;
        return;
    }
}

// Sends the probe rq asks for and waits for its answer.
exchange_result exchange(const probe_request& rq, send_tally& sends) {
    exchange_result x;
    take_turn(&x.t1);
    int seq = ++transport.next_seq;
    x.send_result = send_probe(rq, seq);
    x.send_errno = x.send_result < 0 ? errno : 0;
    // Over IPv6 echo requests and SYNs leave on sockets of their own, which
    // carry no transmit stamps: their departure is the clock's.
    bool on_sending_socket =
        rq.to.family != AF_INET6 || rq.method == probe_method::udp || rq.method == probe_method::udp_fixed;
    if (x.send_result >= 0 && on_sending_socket)
        take_transmit_stamp(&x.t1);
    x.sent = x.send_result == rq.size;
    if (!x.sent) {
        x.interrupted = x.send_errno == EINTR;
        return x;
    }
    sends.failed = 0;
    await_answer(rq, seq, x);
    return x;
}

// A failed send: its message on standard error, once for each kind of failure
// in a run. The error that ends the probing of the destination when its sends
// have now failed max_failed_sends times in a row; else none.
run_error send_failure(const probe_request& rq, const exchange_result& x, send_tally& sends) {
    int kind = x.send_result < 0 ? x.send_errno : 0;
    std::vector<int>& seen = transport.send_failures_reported;
    if (std::find(seen.begin(), seen.end(), kind) == seen.end()) {
        seen.push_back(kind);
        if (x.send_result < 0)
            std::fprintf(stderr, "tervalin: cannot send probes to %s: %s\n", shown_name(sends.name).c_str(),
                         std::strerror(x.send_errno));
        else
            std::fprintf(stderr, "tervalin: wrote %s %d chars, ret=%d\n", shown_name(sends.name).c_str(), rq.size,
                         static_cast<int>(x.send_result));
    }
    if (++sends.failed < max_failed_sends)
        return {};
    char msg[128];
    std::snprintf(msg, sizeof msg, "tervalin: %d sends in a row failed; stopping\n", sends.failed);
    return run_error{msg, 1};
}

// The reply to a send that failed. A sample of a size the outgoing interface
// refuses ends the run: every probe of it would be lost, and the sizes the
// fit needs most with them. For a size test that refusal is its answer.
void failed_send(const probe_request& rq, const exchange_result& x, send_tally& sends, probe_reply& r) {
    r.outcome = reply_outcome::send_failed;
    r.send_errno = x.send_result < 0 ? x.send_errno : 0;
    r.size_refused = x.send_result < 0 && x.send_errno == EMSGSIZE;
    if (!r.size_refused) {
        r.error = send_failure(rq, x, sends);
    } else if (rq.purpose == probe_purpose::sample) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "tervalin: a %d-byte probe does not fit the outgoing interface; use a smaller -m\n", rq.size);
        r.error = run_error{msg, 1};
    }
}

// The error of a sample's answer that shows the run cannot go on: probes
// fragmented on the way, or for IPv6 too big for the path (IPv6 routers never
// fragment, so every probe of this size and above would be lost beyond that
// router). Its MTU is 1280 at the least.
run_error fatal_answer(const probe_request& rq, const probe_reply& r) {
    char msg[256];
    if (r.outcome == reply_outcome::fragmented) {
        std::snprintf(msg, sizeof msg,
                      "- packets being fragmented to %d bytes upstream of %s\n"
                      "- restart tervalin with `-m %d' flag\n",
                      r.quoted_len, addr_text(r.from).c_str(), r.quoted_len);
        return run_error{msg, 1};
    }
    unsigned long mtu = std::clamp(static_cast<unsigned long>(r.mtu), 1280UL, static_cast<unsigned long>(max_datalen));
    std::snprintf(msg, sizeof msg,
                  "- packets too big (%d bytes) for the path beyond %s, mtu %lu\n"
                  "- restart tervalin with `-m %lu' flag\n",
                  rq.size, addr_text(r.from).c_str(), mtu, mtu);
    return run_error{msg, 1};
}

void print_mark(int icmp_code, const net_addr& who) {
    std::string addr = addr_text(who);
    switch (icmp_code) {
    case 0: std::fprintf(stderr, " !N (%s)", addr.c_str()); break;
    case 1: std::fprintf(stderr, " !H (%s)", addr.c_str()); break;
    case 4: std::fprintf(stderr, " !F (%s)", addr.c_str()); break;
    case 5: std::fprintf(stderr, " !S (%s)", addr.c_str()); break;
    default: std::fprintf(stderr, " !?%d (%s)", icmp_code, addr.c_str()); break;
    }
}

}  // namespace

probe_reply exchange_probe(const probe_request& rq, send_tally& sends) {
    if (rq.purpose == probe_purpose::sample)
        fill_payload(rq.size);
    exchange_result x = exchange(rq, sends);
    sends.ignored += x.ignored;
    probe_reply r;
    r.local = x.local;
    r.departed = x.t1;
    if (x.interrupted) {
        r.outcome = reply_outcome::interrupted;
        return r;
    }
    if (!x.sent) {
        failed_send(rq, x, sends, r);
        return r;
    }
    r.outcome = x.answer.outcome;
    if (r.outcome == reply_outcome::lost)
        return r;
    r.icmp_code = x.answer.icmp_code;
    r.quoted_len = x.answer.quoted_len;
    r.mtu = x.answer.mtu;
    r.from = x.from;
    r.arrived = x.t2;
    bool ipv6 = rq.to.family == AF_INET6;
    if (r.outcome == reply_outcome::fragmented || (r.outcome == reply_outcome::too_big && ipv6)) {
        if (rq.purpose == probe_purpose::sample)
            r.error = fatal_answer(rq, r);
        if (r.outcome == reply_outcome::fragmented || rq.purpose == probe_purpose::sample)
            return r;
    }
    // The bytes the exchange carried: the datagram sent and the packet
    // received, an ICMPv6 message with its IPv6 header.
    r.sample.size = x.cc + rq.size + (ipv6 ? ipv6_header_bytes : 0);
    r.sample.time = deltaT(&x.t1, &x.t2);
    r.sample.sent = rq.size;
    if (rq.purpose == probe_purpose::sample &&
        (r.outcome == reply_outcome::unreachable || r.outcome == reply_outcome::too_big)) {
        print_mark(r.icmp_code, r.from);
        r.marked = true;
    }
    return r;
}

}  // namespace tervalin
