// The answers to probes of each method, built from probes the transport
// really sent: a router's time exceeded quoting the probe, the
// destination's echo reply, SYN-ACK or RST, and the look-alikes that answer
// no probe in flight, classified by classify_reply, classify_reply6 and
// classify_segment, and read by packet_ok.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/settings.h"
#include "run/sockets.h"
#include "support/packets.h"
#include "support/scripted_net.h"
#include "transport/classify.h"
#include "transport/classify6.h"
#include "transport/classify_tcp.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"
#include "transport/transport.h"

namespace tervalin::testing {
namespace {

net_addr v6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return ipv6_addr(a);
}

const net_addr local4 = addr("198.18.0.1");
const net_addr router4 = addr("198.18.1.1");
const net_addr dst4 = addr("198.18.3.1");
const net_addr local6 = v6("2001:2::1");
const net_addr router6 = v6("2001:2:0:1::1");
const net_addr dst6 = v6("2001:2:0:3::2");

void put32(bytes& b, std::size_t off, std::uint32_t v) {
    put16(b, off, static_cast<std::uint16_t>(v >> 16));
    put16(b, off + 2, static_cast<std::uint16_t>(v));
}

// A probe as it went out, and what the transport kept of it.
struct sent_one {
    sent_probe p;
    bytes message;   // its ICMP, TCP or UDP message, after the IP header
    bytes quote;     // what a router quotes of it: the datagram, IP header and all
};

// The transport of one family, its sockets those a run opens for every
// method, in one flow, sending through a scripted network that answers
// nothing.
class prober {
public:
    explicit prober(bool ipv6) : ipv6_(ipv6) {
        reset_run_state();
        EXPECT_TRUE(prepare_outpacket(0));
        set_ident(4242);
        set_one_flow(true);
        int family = ipv6 ? AF_INET6 : AF_INET;
        sockets_opened o = open_sockets(family, 0, method_choice::automatic);
        keep_sockets(o, family, false);
        set_route_source(local());
    }
    const net_addr& local() const { return ipv6_ ? local6 : local4; }
    const net_addr& dst() const { return ipv6_ ? dst6 : dst4; }
    const net_addr& router() const { return ipv6_ ? router6 : router4; }

    // Sends the next probe of method m and size bytes to the destination.
    sent_one send(probe_method m, int size) {
        probe_request rq{.to = dst(), .ttl = 3, .size = size, .method = m};
        rq.port = m == probe_method::tcp ? 80 : 53;
        int seq = ++transport.next_seq;
        EXPECT_EQ(send_probe(rq, seq), size);
        sent_one s;
        s.p = probe_sent(seq);
        EXPECT_EQ(s.p.seq, seq);
        const sent_datagram& d = net_.sent.back();
        if (ipv6_) {
            s.message = d.data;
            s.quote = ipv6_probe(local6, dst6, 1, d.data, d.protocol);
        } else {
            s.message.assign(d.data.begin() + 20, d.data.end());
            s.quote = d.data;
        }
        return s;
    }

private:
    scripted_net net_;
    scripted_scope scope_{net_};
    bool ipv6_;
};

// The verdict, result and reason of either family's classification.
struct reading {
    reply_verdict verdict;
    int result;
    const char* reason;
};

reading classify(const bytes& b, const sent_probe& p, bool ipv6) {
    if (ipv6) {
        reply_class6 r = classify_reply6(b.data(), static_cast<int>(b.size()), p);
        return {r.verdict, r.result, r.reason};
    }
    reply_class r = classify_reply(b.data(), static_cast<int>(b.size()), p);
    return {r.verdict, r.result, r.reason};
}

// A router's time exceeded quoting q (its first `cut` bytes past the IP
// header, when above 0), as each family's router sends it.
bytes time_exceeded(const prober& pr, bool ipv6, bytes q, int cut = 0) {
    std::size_t head = ipv6 ? 40 : 20;
    if (cut > 0)
        q.resize(head + static_cast<std::size_t>(cut));
    if (ipv6)
        return icmp6_error(3, 0, q);
    return icmp_error(11, 0, pr.router(), pr.local(), q);
}

// The destination's echo reply to the echo request m: the same message,
// type 0 (129 over IPv6), over IPv4 with its IP header.
bytes echo_reply(const prober& pr, bool ipv6, bytes m) {
    m[0] = ipv6 ? 129 : 0;
    if (ipv6)
        return m;
    bytes r = ipv4_header(IPPROTO_ICMP, pr.dst(), pr.local(), static_cast<int>(20 + m.size()));
    r.insert(r.end(), m.begin(), m.end());
    return r;
}

const char* verdict_name(reply_verdict v) {
    switch (v) {
    case reply_verdict::too_short: return "too_short";
    case reply_verdict::not_error: return "not_error";
    case reply_verdict::ignored: return "ignored";
    case reply_verdict::answer: return "answer";
    }
    return "?";
}

void expect_reading(const reading& got, reply_verdict verdict, int result, const char* reason) {
    EXPECT_STREQ(verdict_name(got.verdict), verdict_name(verdict));
    EXPECT_EQ(got.result, result);
    if (reason == nullptr) {
        EXPECT_EQ(got.reason, nullptr) << got.reason;
    } else {
        EXPECT_STREQ(got.reason != nullptr ? got.reason : "(none)", reason);
    }
}

// An ICMP echo request is answered by a router's time exceeded quoting it
// and by the destination's echo reply carrying its identifier, sequence
// number and length; an echo reply of another identifier is some other
// program's, one of another sequence number or length answers no probe in
// flight; an error quoting a probe of another protocol, or too little of
// the echo request to hold its sequence number, answers nothing.
TEST(MethodAnswers, EchoRequestsByTheirIdentifierAndSequence) {
    for (bool ipv6 : {false, true}) {
        for (int size : {64, 1001}) {
            SCOPED_TRACE(std::string(ipv6 ? "IPv6 " : "IPv4 ") + std::to_string(size));
            prober pr(ipv6);
            sent_one udp = pr.send(probe_method::udp, size);
            sent_one s = pr.send(probe_method::icmp, size);
            std::size_t head = ipv6 ? 0 : 20;   // the reply's IP header, over IPv4
            bytes other_id = echo_reply(pr, ipv6, s.message);
            put16(other_id, head + 4, static_cast<std::uint16_t>(s.p.sport ^ 1));
            bytes other_seq = echo_reply(pr, ipv6, s.message);
            put16(other_seq, head + 6, static_cast<std::uint16_t>(s.p.dport + 1));
            bytes shorter = echo_reply(pr, ipv6, bytes(s.message.begin(), s.message.end() - 1));
            bytes wrong_quote = s.quote;   // the echo request of another sequence number
            put16(wrong_quote, (ipv6 ? 40 : 20) + 6, static_cast<std::uint16_t>(s.p.dport + 1));
            struct row {
                const char* name;
                bytes packet;
                reply_verdict verdict;
                int result;
                const char* reason;
            };
            const row rows[] = {
                {"time exceeded", time_exceeded(pr, ipv6, s.quote), reply_verdict::answer, -1, nullptr},
                {"echo reply", echo_reply(pr, ipv6, s.message), reply_verdict::answer, reached_result, nullptr},
                {"another identifier", other_id, reply_verdict::not_error, 0, nullptr},
                {"another sequence number", other_seq, reply_verdict::ignored, 0, "wrong seq"},
                {"a byte short", shorter, reply_verdict::ignored, 0, "wrong length"},
                {"quoting another sequence number", time_exceeded(pr, ipv6, wrong_quote), reply_verdict::ignored, 0,
                 "wrong seq"},
                {"quoting a UDP probe", time_exceeded(pr, ipv6, udp.quote), reply_verdict::ignored, 0, "not icmp"},
                {"quote cut before the sequence number", time_exceeded(pr, ipv6, s.quote, 6),
                 reply_verdict::ignored, 0, "too short"},
            };
            for (const row& r : rows) {
                SCOPED_TRACE(r.name);
                expect_reading(classify(r.packet, s.p, ipv6), r.verdict, r.result, r.reason);
            }
            // The same echo reply is nothing to a UDP probe.
            expect_reading(classify(echo_reply(pr, ipv6, s.message), udp.p, ipv6), reply_verdict::not_error, 0,
                           nullptr);
        }
    }
}

// A SYN's quote in a router's answer is told by the ports and the sequence
// number, the whole 8 bytes of them; a UDP probe's, to a fixed port, by its
// ports (and over IPv6 its tag).
TEST(MethodAnswers, RoutersQuotesOfSynsAndOfFixedPortDatagrams) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        prober pr(ipv6);
        sent_one syn = pr.send(probe_method::tcp, 120);
        sent_one fixed = pr.send(probe_method::udp_fixed, 120);
        std::size_t at = ipv6 ? 40 : 20;
        bytes other_seq = syn.quote;
        put32(other_seq, at + 4, syn.p.tag + 1);
        bytes other_port = fixed.quote;
        put16(other_port, at + 2, 54);
        struct row {
            const char* name;
            bytes packet;
            const sent_one* probe;
            reply_verdict verdict;
            int result;
            const char* reason;
        };
        const row rows[] = {
            {"SYN: time exceeded", time_exceeded(pr, ipv6, syn.quote), &syn, reply_verdict::answer, -1, nullptr},
            {"SYN: another sequence number", time_exceeded(pr, ipv6, other_seq), &syn, reply_verdict::ignored, 0,
             "wrong seq"},
            {"SYN: quote cut before the sequence number", time_exceeded(pr, ipv6, syn.quote, 6), &syn,
             reply_verdict::ignored, 0, "too short"},
            {"SYN: the quote of a UDP probe", time_exceeded(pr, ipv6, fixed.quote), &syn, reply_verdict::ignored, 0,
             "not tcp"},
            {"fixed port: time exceeded", time_exceeded(pr, ipv6, fixed.quote), &fixed, reply_verdict::answer, -1,
             nullptr},
            {"fixed port: another port", time_exceeded(pr, ipv6, other_port), &fixed, reply_verdict::ignored, 0,
             "wrong dport"},
            {"fixed port: the quote of a SYN", time_exceeded(pr, ipv6, syn.quote), &fixed, reply_verdict::ignored, 0,
             "not udp"},
        };
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            expect_reading(classify(r.packet, r.probe->p, ipv6), r.verdict, r.result, r.reason);
        }
    }
}

constexpr std::uint8_t syn_ack = 0x12, rst = 0x04, rst_ack = 0x14, ack = 0x10;

// A TCP segment from the destination to the SYN s: from its port to the
// SYN's, with flags and acknowledgement number; over IPv4 with its IP
// header from `from`.
bytes segment(const prober& pr, bool ipv6, const sent_one& s, std::uint8_t flags, std::uint32_t acked,
              const net_addr& from) {
    bytes t(20, 0);
    put16(t, 0, s.p.dport);
    put16(t, 2, s.p.sport);
    put32(t, 4, 0x12345678u);
    put32(t, 8, acked);
    t[12] = 5 << 4;
    t[13] = flags;
    if (ipv6)
        return t;
    bytes r = ipv4_header(IPPROTO_TCP, from, pr.local(), 40);
    r.insert(r.end(), t.begin(), t.end());
    return r;
}

// The destination answers a SYN with a SYN-ACK acknowledging it, or a RST
// acknowledging it or it and its data; any other acknowledgement or flags
// on the probe's ports answer no probe in flight, and a segment on other
// ports or from another address is the host's other traffic.
TEST(MethodAnswers, TheDestinationsSynAckOrRst) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        prober pr(ipv6);
        sent_one udp = pr.send(probe_method::udp_fixed, 120);
        sent_one s = pr.send(probe_method::tcp, 120);
        std::uint32_t isn = s.p.tag;
        std::uint32_t data = static_cast<std::uint32_t>(120 - (ipv6 ? 40 : 20) - 20);
        const net_addr& d = pr.dst();
        bytes other_ports = segment(pr, ipv6, s, syn_ack, isn + 1, d);
        put16(other_ports, ipv6 ? 2 : 22, static_cast<std::uint16_t>(s.p.sport + 1));
        struct row {
            const char* name;
            bytes packet;
            reply_verdict verdict;
            const char* reason;
        };
        std::vector<row> rows = {
            {"SYN-ACK", segment(pr, ipv6, s, syn_ack, isn + 1, d), reply_verdict::answer, nullptr},
            {"RST-ACK of the data", segment(pr, ipv6, s, rst_ack, isn + 1 + data, d), reply_verdict::answer, nullptr},
            {"RST-ACK of the SYN", segment(pr, ipv6, s, rst_ack, isn + 1, d), reply_verdict::answer, nullptr},
            {"another acknowledgement", segment(pr, ipv6, s, syn_ack, isn + 2, d), reply_verdict::ignored,
             "wrong ack"},
            {"RST without ACK", segment(pr, ipv6, s, rst, isn + 1, d), reply_verdict::ignored, "wrong ack"},
            {"a pure ACK", segment(pr, ipv6, s, ack, isn + 1, d), reply_verdict::ignored, "wrong flags"},
            {"other ports", other_ports, reply_verdict::not_error, nullptr},
            {"cut short", bytes(other_ports.begin(), other_ports.end() - 1), reply_verdict::too_short, nullptr},
        };
        if (!ipv6)
            rows.push_back({"from another address", segment(pr, ipv6, s, syn_ack, isn + 1, router4),
                            reply_verdict::not_error, nullptr});
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            reply_class c = classify_segment(r.packet.data(), static_cast<int>(r.packet.size()), s.p, ipv6);
            int result = r.verdict == reply_verdict::answer ? reached_result : 0;
            expect_reading({c.verdict, c.result, c.reason}, r.verdict, result, r.reason);
        }
        // The SYN-ACK is nothing to a probe of another method.
        bytes answer = segment(pr, ipv6, s, syn_ack, isn + 1, d);
        EXPECT_STREQ(
            verdict_name(classify_segment(answer.data(), static_cast<int>(answer.size()), udp.p, ipv6).verdict),
            "not_error");
    }
}

// packet_ok takes the destination's own answers (an echo reply, a SYN-ACK
// or a RST) as `destination` from the destination alone: from another
// address the same answer is ignored and counted, or over IPv4, where a
// segment's address is in its header, another host's traffic.
TEST(MethodAnswers, TheDestinationsOwnAnswersComeFromItAlone) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        prober pr(ipv6);
        sent_one echo = pr.send(probe_method::icmp, 200);
        sent_one syn = pr.send(probe_method::tcp, 200);
        bytes reply = echo_reply(pr, ipv6, echo.message);
        const net_addr& d = pr.dst();
        const net_addr& elsewhere = pr.router();
        struct row {
            const char* name;
            bytes packet;
            const sent_one* probe;
            bool segment;
            net_addr from;
            reply_outcome outcome;
            bool ignored;
        };
        std::vector<row> rows = {
            {"echo reply", reply, &echo, false, d, reply_outcome::destination, false},
            {"echo reply from elsewhere", reply, &echo, false, elsewhere, reply_outcome::lost, true},
            {"time exceeded", time_exceeded(pr, ipv6, echo.quote), &echo, false, elsewhere, reply_outcome::router,
             false},
            {"SYN-ACK", segment(pr, ipv6, syn, syn_ack, syn.p.tag + 1, d), &syn, true, d,
             reply_outcome::destination, false},
            {"RST", segment(pr, ipv6, syn, rst_ack, syn.p.tag + 1, d), &syn, true, d, reply_outcome::destination,
             false},
            {"the time exceeded of a SYN", time_exceeded(pr, ipv6, syn.quote), &syn, false, elsewhere,
             reply_outcome::router, false},
        };
        if (ipv6)
            rows.push_back({"RST from elsewhere", segment(pr, ipv6, syn, rst_ack, syn.p.tag + 1, d), &syn, true,
                            elsewhere, reply_outcome::lost, true});
        else
            rows.push_back({"RST from elsewhere", segment(pr, ipv6, syn, rst_ack, syn.p.tag + 1, elsewhere), &syn,
                            true, elsewhere, reply_outcome::lost, false});
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            packet_reading a =
                packet_ok(r.packet.data(), static_cast<int>(r.packet.size()), &r.from, r.probe->p, true, r.segment);
            EXPECT_EQ(a.outcome, r.outcome);
            EXPECT_EQ(a.ignored, r.ignored);
        }
    }
}

}  // namespace
}  // namespace tervalin::testing
