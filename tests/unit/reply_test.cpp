// The classification of received IPv4 packets: which quotes answer the
// probe as it was sent, and what each answer and each forgery reads as.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "support/packets.h"
#include "support/scripted_net.h"
#include "transport/classify.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"
#include "transport/transport.h"

namespace tervalin::testing {
namespace {

constexpr std::uint16_t test_ident = 0x9234;

struct ReplyFixture : public ::testing::Test {
    void SetUp() override {
        reset_run_state();
        set_ident(test_ident);
        settings.verbose = 2;
        sender = addr("198.18.1.1");
    }
    // A probe with sequence number seq as it left, quoted by an ICMP error.
    static bytes probe_for(int seq, int len = 100, std::uint16_t frag = 0) {
        return probe_datagram(addr("198.18.0.1"), addr("198.18.2.2"), len, 3, test_ident,
                              static_cast<std::uint16_t>(33434 + (seq & 0x3f)), frag);
    }
    static bytes error_for(std::uint8_t type, std::uint8_t code, const bytes& quoted, std::uint16_t mtu = 0) {
        return icmp_error(type, code, addr("198.18.1.1"), addr("198.18.0.9"), quoted, mtu);
    }
    // What probe seq carried, as send_probe keeps it: sent_len bytes to
    // 198.18.2.2, with don't-fragment when sent_df.
    sent_probe sent(int seq) const {
        sent_probe p;
        p.seq = seq;
        p.to = addr("198.18.2.2");
        p.sport = transport.ident;
        p.dport = probe_dport(seq);
        p.ip_id = probe_ip_id(seq);
        p.size = sent_len;
        p.dont_fragment = sent_df;
        return p;
    }
    // packet_ok on the bytes copied into the receive buffer, for probe p
    // (kept as sent); stderr captured.
    packet_reading read_for(const bytes& pkt, const sent_probe& p, bool nofrag = true, int cc = -2) {
        remember_sent(p);
        std::memcpy(transport.packet, pkt.data(), std::min<std::size_t>(pkt.size(), packet_size));
        if (cc == -2)
            cc = static_cast<int>(pkt.size());
        ::testing::internal::CaptureStderr();
        packet_reading r = packet_ok(transport.packet, cc, &sender, p, nofrag);
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    packet_reading read(const bytes& pkt, int seq, bool nofrag = true, int cc = -2) {
        return read_for(pkt, sent(seq), nofrag, cc);
    }
    reply_outcome classify(const bytes& pkt, int seq, bool nofrag = true, int cc = -2) {
        return read(pkt, seq, nofrag, cc).outcome;
    }
    net_addr sender;
    int sent_len = 100;
    bool sent_df = false;
    std::string err;
    scripted_net net;  // the source of the flow's secret
    scripted_scope scope{net};
};

constexpr reply_outcome router = reply_outcome::router;
constexpr reply_outcome destination = reply_outcome::destination;
constexpr reply_outcome no_answer = reply_outcome::lost;
constexpr reply_outcome unreachable = reply_outcome::unreachable;
constexpr reply_outcome fragmented = reply_outcome::fragmented;
constexpr reply_outcome too_big = reply_outcome::too_big;

// Each answer's outcome and code. Port and protocol unreachable say the
// destination was reached: from the destination they are, from any other
// address (a forger, or a router that should not send them) they are
// ignored and counted, and at -v said.
TEST_F(ReplyFixture, AnswersGiveTheirOutcomesAndCodes) {
    struct row {
        std::uint8_t type, code;
        reply_outcome outcome;
        std::uint16_t mtu;
    };
    for (const row& r : std::vector<row>{{11, 0, router, 0},
                                         {3, 0, unreachable, 0},
                                         {3, 1, unreachable, 0},
                                         {3, 2, destination, 0},
                                         {3, 3, destination, 0},
                                         {3, 4, too_big, 96},
                                         {3, 5, unreachable, 0},
                                         {3, 6, unreachable, 0},
                                         {3, 13, unreachable, 0},
                                         {3, 255, unreachable, 0}}) {
        std::string what = std::to_string(r.type) + "/" + std::to_string(r.code);
        bytes pkt = error_for(r.type, r.code, probe_for(7), r.mtu);
        bool claims_destination = r.outcome == destination;
        sender = claims_destination ? addr("198.18.2.2") : addr("198.18.1.1");
        packet_reading a = read(pkt, 7);
        EXPECT_EQ(a.outcome, r.outcome) << what;
        EXPECT_EQ(a.icmp_code, r.type == 3 ? r.code : 0) << what;
        EXPECT_FALSE(a.ignored) << what;
        EXPECT_EQ(err, "") << what;
        EXPECT_EQ(a.local, addr("198.18.0.9")) << what;
        if (!claims_destination)
            continue;
        sender = addr("198.18.99.9");
        settings.verbose = 1;
        a = read(pkt, 7);
        EXPECT_EQ(a.outcome, no_answer) << what;
        EXPECT_TRUE(a.ignored) << what;
        EXPECT_EQ(err, std::string("tervalin: ") + (r.code == 2 ? "protocol" : "port") +
                           " unreachable from 198.18.99.9 for 198.18.2.2: not from the destination, ignored\n")
            << what;
        settings.verbose = 0;
        EXPECT_TRUE(read(pkt, 7).ignored) << what;
        EXPECT_EQ(err, "") << what;
        settings.verbose = 2;
    }    // Nor does quoting a fragment make such a claim a router's: from another
    // address it does not end the run as fragmented either.
    settings.verbose = 0;
    sender = addr("198.18.99.9");
    packet_reading a = read(error_for(3, 3, probe_for(7, 92, 0x2000)), 7);
    EXPECT_EQ(a.outcome, no_answer);
    EXPECT_TRUE(a.ignored);
    sender = addr("198.18.2.2");
    EXPECT_EQ(read(error_for(3, 3, probe_for(7, 92, 0x2000)), 7).outcome, fragmented);
}

// Fragmentation needed carries the next-hop MTU in bytes 6 and 7 of the ICMP
// header, whatever the header's length before it. An MTU that cannot be true
// (not below the probe that drew it, or below the 68 bytes every IPv4 link
// carries) is no answer: forged, or a router's mistake, and counted.
TEST_F(ReplyFixture, FragmentationNeededCarriesTheNextHopMtuWhenItCanBeTrue) {
    sent_len = 1500;
    sent_df = true;
    struct row {
        std::uint16_t mtu;
        bool believed;
    };
    for (const row& r : std::vector<row>{{1006, true},
                                         {68, true},
                                         {1499, true},
                                         {1500, false},   // the probe's own size
                                         {65535, false},  // larger than the probe
                                         {67, false},     // below the least IPv4 MTU
                                         {0, false}}) {    // none given
        packet_reading a = read(error_for(3, 4, probe_for(7, 1500, 0x4000), r.mtu), 7);
        EXPECT_EQ(a.outcome, r.believed ? too_big : no_answer) << r.mtu;
        EXPECT_EQ(a.mtu, r.believed ? r.mtu : 0u) << r.mtu;
        EXPECT_EQ(a.ignored, !r.believed) << r.mtu;
        EXPECT_EQ(err, r.believed ? "" : "icmp from 198.18.1.1 (556 bytes) ignored: impossible mtu\n") << r.mtu;
    }
    // A forged MTU of 300 for a probe of 64 bytes.
    sent_len = 64;
    EXPECT_TRUE(read(error_for(3, 4, probe_for(7, 64, 0x4000), 300), 7).ignored);
    bytes opt = ipv4_header(1, sender, addr("198.18.0.9"), 24 + 8 + 1500, 64, 0, 6);
    opt.resize(32, 0);
    opt[24] = 3;
    opt[25] = 4;
    put16(opt, 24 + 6, 1280);
    sent_len = 1500;
    bytes p = probe_for(7, 1500, 0x4000);
    opt.insert(opt.end(), p.begin(), p.end());
    EXPECT_EQ(read(opt, 7).mtu, 1280u);
}

// Every field the quote keeps must be the probe's as sent; whatever differs
// is another datagram's, or forged, and counted as ignored.
TEST_F(ReplyFixture, NonAnswersAreIgnoredWithTheirReason) {
    bytes p = probe_for(7);
    bytes tcp = p;
    tcp[9] = 6;
    bytes icmp = p;
    icmp[9] = 1;
    bytes other_sport = p;
    put16(other_sport, 20, 0x8123);
    bytes other_dest = probe_datagram(addr("198.18.0.1"), addr("198.18.2.3"), 100, 3, test_ident, 33441);
    bytes swapped = probe_datagram(addr("198.18.2.2"), addr("198.18.0.1"), 100, 3, test_ident, 33441);
    bytes exact = error_for(11, 0, p);
    exact.resize(28);  // exactly the outer header and 8 bytes
    bytes no_ports = error_for(3, 3, p);
    no_ports.resize(28 + 20 + 3);  // one byte short of the quoted ports
    auto with_length = [&p](int len, std::uint16_t frag) {
        bytes q = p;
        put16(q, 2, static_cast<std::uint16_t>(len));
        put16(q, 6, frag);
        return q;
    };
    bytes v6 = p;
    v6[0] = 0x65;

    struct row {
        const char* what;
        bytes pkt;
        const char* reason;
        bool df = false;   // the probe was sent with don't-fragment
        const char* source = nullptr;  // the source written into the probe (-s)
    };
    std::vector<row> rows = {
        {"reply to the previous probe", error_for(11, 0, probe_for(6)), "wrong dport"},
        {"reply to the next probe", error_for(3, 3, probe_for(8)), "wrong dport"},
        {"another program's datagram", error_for(11, 0, other_sport), "wrong sport"},
        {"quotes tcp", error_for(3, 3, tcp), "not udp"},
        {"quotes icmp", error_for(11, 0, icmp), "not udp"},
        {"quotes version 6", error_for(11, 0, v6), "not ipv4"},
        {"exactly H+8 bytes", exact, "too short"},
        {"ports cut off", no_ports, "too short"},
        {"another destination", error_for(11, 0, other_dest), "wrong destination"},
        {"source and destination swapped", error_for(3, 3, swapped), "wrong destination"},
        {"another source than written", error_for(11, 0, p), "wrong source", false, "198.18.0.2"},
        {"length 65535 with more fragments", error_for(11, 0, with_length(65535, 0x2000)), "wrong length"},
        {"length 65535", error_for(11, 0, with_length(65535, 0)), "wrong length"},
        {"longer than sent", error_for(11, 0, with_length(101, 0)), "wrong length"},
        {"shorter than sent, no more fragments", error_for(11, 0, with_length(92, 0)), "wrong length"},
        {"a fragment not cut at 8 bytes", error_for(11, 0, with_length(90, 0x2000)), "wrong length"},
        {"a fragment as long as sent", error_for(11, 0, with_length(100, 0x2000)), "wrong length"},
        {"a fragment of a don't-fragment probe", error_for(11, 0, with_length(92, 0x2000)), "wrong length", true},
        {"the reserved flag", error_for(11, 0, with_length(100, 0x8000)), "wrong length"},
        {"a later fragment", error_for(11, 0, with_length(100, 0x0001)), "later fragment"},
    };
    for (const row& r : rows) {
        sent_df = r.df;
        sent_probe probe = sent(7);
        if (r.source != nullptr)
            probe.from = addr(r.source);
        settings.verbose = 2;
        packet_reading a = read_for(r.pkt, probe);
        EXPECT_EQ(a.outcome, no_answer) << r.what;
        EXPECT_TRUE(a.ignored) << r.what;
        int len = static_cast<int>(r.pkt.size()) - 20;
        EXPECT_EQ(err, "icmp from 198.18.1.1 (" + std::to_string(len) + " bytes) ignored: " + r.reason + "\n")
            << r.what;
        settings.verbose = 1;
        EXPECT_EQ(read_for(r.pkt, probe).outcome, no_answer) << r.what;
        EXPECT_EQ(err, "") << r.what;
    }
    // The source the probes were written with, quoted back: an answer.
    sent_probe probe = sent(7);
    probe.from = addr("198.18.0.1");
    EXPECT_EQ(read_for(error_for(11, 0, p), probe).outcome, router);
}

// A late answer to a probe still kept (the 63 before the one awaited) is no
// forgery: ignored, but not counted.
TEST_F(ReplyFixture, LateAnswersToKeptProbesAreNotCounted) {
    settings.verbose = 0;
    remember_sent(sent(6));
    packet_reading a = read(error_for(11, 0, probe_for(6)), 7);
    EXPECT_EQ(a.outcome, no_answer);
    EXPECT_FALSE(a.ignored);
    // Probe 5 was never kept: its answer fits nothing sent.
    a = read(error_for(11, 0, probe_for(5)), 7);
    EXPECT_EQ(a.outcome, no_answer);
    EXPECT_TRUE(a.ignored);
    // Nor is a probe 64 before kept: its place is probe 70's. (In one flow,
    // where the identification tells them apart.)
    set_one_flow(true);
    remember_sent(sent(6));
    bytes six = probe_datagram(addr("198.18.0.1"), addr("198.18.2.2"), 100, 3, transport.ident, 33434);
    put16(six, 4, probe_ip_id(6));
    EXPECT_FALSE(read(error_for(11, 0, six), 7).ignored);
    remember_sent(sent(6 + 64));
    EXPECT_EQ(probe_sent(6).seq, 0);
    EXPECT_TRUE(read(error_for(11, 0, six), 71).ignored);
}

TEST_F(ReplyFixture, ReplyToAProbe64EarlierIsAccepted) {
    sender = addr("198.18.2.2");
    EXPECT_EQ(classify(error_for(11, 0, probe_for(7)), 71), router);
    EXPECT_EQ(classify(error_for(3, 3, probe_for(7)), 135), destination);
}

// In one flow every probe has the same ports: the quoted identification
// tells which probe an answer is for. Only the first fragment of a datagram
// quotes its ports, so a later one is passed over though its identification
// matches; a quote that stops before the ports is too short, as ever.
TEST_F(ReplyFixture, OneFlowMatchesTheQuotedIdentification) {
    set_one_flow(true);
    const std::uint16_t ident = transport.ident;
    // A probe of the flow as it left: base port, the given identification.
    auto flow_probe = [ident](std::uint16_t id, int len = 100, std::uint16_t frag = 0) {
        bytes p = probe_datagram(addr("198.18.0.1"), addr("198.18.2.2"), len, 3, ident, 33434, frag);
        put16(p, 4, id);
        return p;
    };
    const std::uint16_t id7 = probe_ip_id(7);
    bytes other_sport = flow_probe(id7);
    put16(other_sport, 20, 0x8123);
    bytes cycling = flow_probe(id7);
    put16(cycling, 22, 33441);  // the port probe 7 has outside one flow
    bytes cut = error_for(11, 0, flow_probe(id7));
    cut.resize(28 + 20 + 3);  // identification quoted, ports one byte short
    // A later fragment: bytes where the ports would be that happen to match.
    bytes later = flow_probe(id7, 416, 0x007d);
    const std::uint16_t swapped = static_cast<std::uint16_t>(id7 << 8 | id7 >> 8);

    struct row {
        const char* what;
        bytes pkt;
        int seq;             // the probe awaited
        reply_outcome outcome;
        const char* reason;  // why it was ignored (no answer)
    };
    const std::vector<row> rows = {
        {"time exceeded for probe 7", error_for(11, 0, flow_probe(id7)), 7, router, nullptr},
        {"net unreachable for probe 7", error_for(3, 0, flow_probe(id7)), 7, unreachable, nullptr},
        {"the same number 65535 probes on", error_for(11, 0, flow_probe(id7)), 7 + 65535, router, nullptr},
        {"probe 65535", error_for(11, 0, flow_probe(probe_ip_id(65535))), 65535, router, nullptr},
        {"late answer to probe 6", error_for(11, 0, flow_probe(probe_ip_id(6))), 7, no_answer, "wrong id"},
        {"answer to probe 8", error_for(3, 3, flow_probe(probe_ip_id(8))), 7, no_answer, "wrong id"},
        {"answer to probe 7 while 71 is awaited", error_for(11, 0, flow_probe(id7)), 71, no_answer, "wrong id"},
        {"the next number, as a counter would give", error_for(11, 0, flow_probe(static_cast<std::uint16_t>(id7 + 1))),
         7, no_answer, "wrong id"},
        {"identification in host order", error_for(11, 0, flow_probe(swapped)), 7, no_answer, "wrong id"},
        {"identification the kernel chose", error_for(11, 0, flow_probe(0)), 7, no_answer, "wrong id"},
        {"another program's source port", error_for(11, 0, other_sport), 7, no_answer, "wrong sport"},
        {"a port outside the flow", error_for(11, 0, cycling), 7, no_answer, "wrong dport"},
        {"a later fragment of probe 7", error_for(11, 0, later), 7, no_answer, "later fragment"},
        {"ports cut off", cut, 7, no_answer, "too short"},
        {"first fragment of probe 7", error_for(11, 0, flow_probe(id7, 92, 0x2000)), 7, fragmented, nullptr},
    };
    for (const row& r : rows) {
        EXPECT_EQ(classify(r.pkt, r.seq), r.outcome) << r.what;
        std::string want = r.reason == nullptr ? ""
                                                : "icmp from 198.18.1.1 (" + std::to_string(r.pkt.size() - 20) +
                                                      " bytes) ignored: " + r.reason + "\n";
        EXPECT_EQ(err, want) << r.what;
    }

    // Outside one flow the identification is not looked at.
    set_one_flow(false);
    set_ident(test_ident);
    bytes numbered = probe_for(7);
    put16(numbered, 4, 0x1234);
    EXPECT_EQ(classify(error_for(11, 0, numbered), 7), router);
    bytes base_port = probe_datagram(addr("198.18.0.1"), addr("198.18.2.2"), 100, 3, test_ident, 33434);
    EXPECT_EQ(classify(error_for(11, 0, base_port), 7), no_answer);  // the base port is probe 64's, not 7's
    EXPECT_EQ(err, "icmp from 198.18.1.1 (108 bytes) ignored: wrong dport\n");
}

TEST_F(ReplyFixture, OtherTypesAndCodesAreIgnoredSilently) {
    settings.verbose = 9;
    bytes reassembly = error_for(11, 1, probe_for(7));
    bytes redirect = error_for(5, 1, probe_for(7));
    bytes quench = error_for(4, 0, probe_for(7));
    for (const bytes& b : {reassembly, redirect, quench, icmp_echo_reply(addr("198.18.1.1"), addr("198.18.0.9"))}) {
        packet_reading a = read(b, 7);
        EXPECT_EQ(a.outcome, no_answer);
        EXPECT_EQ(err, "");
        EXPECT_EQ(a.local, addr("198.18.0.9"));  // examined, so recorded
    }
}

TEST_F(ReplyFixture, ShortPacketsAndFailedReads) {
    settings.verbose = 0;
    bytes p = error_for(11, 0, probe_for(7));
    packet_reading a = read(p, 7, true, 27);
    EXPECT_EQ(a.outcome, no_answer);
    EXPECT_EQ(err, "packet too short (27 bytes) src 198.18.1.1\n");
    EXPECT_EQ(a.local, std::nullopt);  // not examined
    // Outer header with options: 24 + 8 needed.
    bytes opt = ipv4_header(1, addr("198.18.1.1"), addr("198.18.0.9"), 40, 64, 0, 6);
    opt.resize(40, 0);
    opt[24] = 11;
    EXPECT_EQ(classify(opt, 7, true, 31), no_answer);
    EXPECT_EQ(err, "packet too short (31 bytes) src 198.18.1.1\n");
    // A failed read reports -1 and the address last held.
    a = read(p, 7, true, -1);
    EXPECT_EQ(a.outcome, no_answer);
    EXPECT_EQ(err, "packet too short (-1 bytes) src 198.18.1.1\n");
    EXPECT_EQ(a.local, std::nullopt);
    EXPECT_EQ(classify(p, 7, true, 0), no_answer);
    EXPECT_EQ(err, "packet too short (0 bytes) src 198.18.1.1\n");
}

TEST_F(ReplyFixture, EveryExaminedPacketNamesWhereItWasSent) {
    bytes other = icmp_error(11, 0, addr("198.18.1.1"), addr("198.18.5.5"), probe_for(3));
    packet_reading a = read(other, 7);
    EXPECT_EQ(a.outcome, no_answer);  // wrong dport, still examined
    EXPECT_EQ(a.local, addr("198.18.5.5"));
    a = read(error_for(11, 0, probe_for(7)), 7);
    EXPECT_EQ(a.outcome, router);
    EXPECT_EQ(a.local, addr("198.18.0.9"));
}

TEST_F(ReplyFixture, HeadersWithOptionsAreWalkedByTheirLengths) {
    sender = addr("198.18.2.2");
    sent_len = 108;
    // Outer header of 6 words and a quoted header of 7 words.
    bytes probe = ipv4_header(17, addr("198.18.0.1"), addr("198.18.2.2"), 108, 3, 0, 7);
    probe.resize(108, 0);
    put16(probe, 28, test_ident);
    put16(probe, 30, 33441);
    bytes pkt = ipv4_header(1, addr("198.18.1.1"), addr("198.18.0.9"), 24 + 8 + 108, 64, 0, 6);
    pkt.resize(32, 0);
    pkt[24] = 3;
    pkt[25] = 3;
    pkt.insert(pkt.end(), probe.begin(), probe.end());
    EXPECT_EQ(classify(pkt, 7), destination);
    // Cut so that the quoted ports are just missing: L = 8 + 28 + 3.
    EXPECT_EQ(classify(pkt, 7, true, 24 + 8 + 28 + 3), no_answer);
    EXPECT_EQ(err, "icmp from 198.18.2.2 (39 bytes) ignored: too short\n");
    EXPECT_EQ(classify(pkt, 7, true, 24 + 8 + 28 + 4), destination);
}

TEST_F(ReplyFixture, BadHeaderLengthNibblesNeverReadPastTheCount) {
    // The classifier sees only cc bytes: a copy of exactly that size lets the
    // address sanitizer (fuzz build) and these checks catch any over-read.
    bytes good = error_for(11, 0, probe_for(7));
    put16(good, 28 + 4, 7);  // identification 7, for the one-flow match
    for (int outer = 0; outer < 16; outer++) {
        for (int quoted = 0; quoted < 16; quoted++) {
            for (int cc = 0; cc <= static_cast<int>(good.size()); cc++) {
                bytes b(good.begin(), good.begin() + cc);
                if (cc > 0)
                    b[0] = static_cast<std::uint8_t>(0x40 | outer);
                if (cc > 28)
                    b[28] = static_cast<std::uint8_t>(0x40 | quoted);
                std::vector<unsigned char> exact(b.begin(), b.end());
                reply_class r = classify_reply(cc ? exact.data() : nullptr, cc, sent(7));
                if (r.verdict == reply_verdict::answer) {
                    int h = 4 * outer, q = h + 8, u = q + 4 * quoted;
                    EXPECT_LE(u + 4, cc);
                    EXPECT_LE(q + 10, cc);
                }
                if (r.verdict != reply_verdict::too_short) {
                    EXPECT_GE(cc, 20);
                }
                // The one-flow match reads nothing more, and is stricter.
                sent_probe flow = sent(7);
                flow.ip_id = 7;
                reply_class f = classify_reply(cc ? exact.data() : nullptr, cc, flow);
                if (f.verdict == reply_verdict::answer) {
                    EXPECT_EQ(r.verdict, reply_verdict::answer);
                    EXPECT_EQ(f.result, r.result);
                }
            }
        }
    }
    // A quoted header length of 0 words: the ports would sit at the quote's
    // start, but a packet too short to hold the quoted protocol is "too short".
    bytes b = good;
    b[28] = 0x40;
    EXPECT_EQ(classify(b, 7, true, 28 + 9), no_answer);
    EXPECT_EQ(err, "icmp from 198.18.1.1 (17 bytes) ignored: too short\n");
    // An outer length nibble below 5 with fewer than 20 bytes is short.
    b = good;
    b[0] = 0x41;
    EXPECT_EQ(classify(b, 7, true, 19), no_answer);
    EXPECT_EQ(err, "packet too short (19 bytes) src 198.18.1.1\n");
}

// A router that fragments a 1500-byte probe quotes its first fragment: a
// length below 1500 whose payload is a multiple of 8 bytes, more fragments
// set, offset 0.
TEST_F(ReplyFixture, FragmentedProbeIsReportedWithItsQuotedLengthWhenNofragIsSet) {
    settings.verbose = 0;
    sent_len = 1500;
    sender = addr("198.18.2.2");
    struct row {
        const char* what;
        bytes quoted;   // the probe as the ICMP error quotes it
        bool nofrag;
        bool fragmented;
        int quoted_len; // what the reading reports
        bool answer = true;
    };
    const std::vector<row> rows = {
        {"more fragments, nofrag", probe_for(7, 1004, 0x2000), true, true, 1004},
        {"more fragments, short quote", probe_for(7, 572, 0x2000), true, true, 572},
        {"more fragments, the least fragment", probe_for(7, 28, 0x2000), true, true, 28},
        // Without nofrag it is classified like any other answer.
        {"more fragments, no nofrag", probe_for(7, 1004, 0x2000), false, false, 0},
        // Don't-fragment alone is no fragment.
        {"don't fragment", probe_for(7, 1500, 0x4000), true, false, 0},
        // An offset is a later fragment's, which quotes no ports.
        {"offset only", probe_for(7, 1500, 0x1fff), true, false, 0, false},
    };
    for (const row& r : rows) {
        for (std::uint8_t type : {11, 3}) {
            packet_reading a = read(error_for(type, type == 3 ? 3 : 0, r.quoted), 7, r.nofrag);
            reply_outcome expect = !r.answer ? no_answer : r.fragmented ? fragmented : type == 3 ? destination : router;
            EXPECT_EQ(a.outcome, expect) << r.what << ", type " << int(type);
            EXPECT_EQ(a.quoted_len, r.quoted_len) << r.what << ", type " << int(type);
            // The message is the driver's to print, from the reply's run_error.
            EXPECT_EQ(err, "") << r.what << ", type " << int(type);
        }
    }
    // A fragment that does not answer this probe is only ignored.
    EXPECT_EQ(classify(error_for(11, 0, probe_for(6, 1004, 0x2000)), 7), no_answer);
}

}  // namespace
}  // namespace tervalin::testing
