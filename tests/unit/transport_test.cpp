// The probe datagram as sent, and the reading of one packet from the socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
#include "core/sys.h"
#include "support/packets.h"
#include "support/scripted_net.h"
#include "transport/classify.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"

namespace tervalin::testing {
namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, i + 1 < n ? "%02x " : "%02x", p[i]);
        s += b;
    }
    return s;
}

// A prepared datagram towards 198.18.2.2, with the scripted network behind the seam.
class SendProbe : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        ASSERT_TRUE(prepare_outpacket(0));
        set_ident(0x12345);
        use_sockets(3, 7);
    }
    // A request for a probe of len bytes to `to`.
    probe_request request(int ttl, int frag, int len = 60) const {
        probe_request rq;
        rq.to = to;
        rq.ttl = ttl;
        rq.size = len;
        rq.frag = frag;
        return rq;
    }
    const sent_datagram& send(int seq, int ttl, int frag, int len = 60) {
        EXPECT_EQ(send_probe(request(ttl, frag, len), seq), len);
        return net.sent.back();
    }
    net_addr to = addr("198.18.2.2");
    scripted_net net;
    scripted_scope scope{net};
};

TEST_F(SendProbe, HeaderBytesAsWritten) {
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "expected bytes are written for a little-endian host";
    ASSERT_TRUE(prepare_outpacket(0x10));
    set_source_address(addr("198.18.0.1"));
    const sent_datagram& d = send(1, 3, 0x4000, 60);
    ASSERT_EQ(d.data.size(), 60u);
    // ip_len in host order (the kernel rewrites it: the bytes on the wire
    // have it in network order), ip_off in network order, then ports and UDP
    // length in network order and the pid word in host order.
    EXPECT_EQ(d.ip_len, 60);
    EXPECT_EQ(hex(d.data.data(), 32),
              "45 10 00 3c 00 00 40 00 03 11 00 00 c6 12 00 01 c6 12 02 02 "
              "a3 45 82 9b 00 28 00 00 45 23 01 00");
    EXPECT_EQ(d.dst, to);

    const sent_datagram& plain = send(2, 300, 0, 100);
    EXPECT_EQ(hex(plain.data.data(), 28),
              "45 10 00 64 00 00 00 00 2c 11 00 00 c6 12 00 01 c6 12 02 02 "
              "a3 45 82 9c 00 50 00 00");
}

// To an IPv6 destination the send gets the UDP header and payload alone
// (the kernel writes the IPv6 header and the checksum): datalen - 40 bytes,
// the pid word after the ports, or in one flow the tag in network order;
// the hop limit is set on the socket before the send, once per change.
TEST_F(SendProbe, Ipv6ProbesAreTheUdpDatagramWithTheHopLimitSet) {
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "expected bytes are written for a little-endian host";
    in6_addr a{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:2:0:2::2", &a), 1);
    to = ipv6_addr(a);
    EXPECT_EQ(send_probe(request(3, 0x4000), 1), 60);
    const sent_datagram& d = net.sent.back();
    EXPECT_EQ(d.dst, to);
    EXPECT_EQ(hex(d.data.data(), d.data.size()),
              "a3 45 82 9b 00 14 00 00 45 23 01 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(d.ttl, 3);
    send_probe(request(3, 0), 2);
    send_probe(request(4, 0), 3);
    int sets = 0;
    for (const scripted_net::option_set& o : net.options)
        sets += o.level == IPPROTO_IPV6 && o.name == IPV6_UNICAST_HOPS;
    EXPECT_EQ(sets, 2);
    EXPECT_EQ(net.sent.back().ttl, 4);

    set_one_flow(true);
    EXPECT_EQ(send_probe(request(4, 0, 52), 0x01020304), 52);
    std::uint32_t tag = probe_tag6(0x01020304);
    char want[64];
    std::snprintf(want, sizeof want, "%02x %02x 82 9a 00 0c 00 00 %02x %02x %02x %02x", transport.ident >> 8,
                  transport.ident & 0xff, tag >> 24, (tag >> 16) & 0xff, (tag >> 8) & 0xff, tag & 0xff);
    EXPECT_EQ(hex(net.sent.back().data.data(), net.sent.back().data.size()), want);
    EXPECT_NE(tag, 0u);
    // Too small to hold the UDP header and the word: refused unsent.
    EXPECT_EQ(send_probe(request(4, 0, 51), 5), -1);
    EXPECT_EQ(net.sent.size(), 4u);
}

// The sum the kernel puts into an IPv6 datagram's checksum, less the
// addresses (the same for every probe to one destination): the pseudo-
// header's length and next header, and the bytes as sent.
std::uint16_t kernel_sum6(const std::vector<std::uint8_t>& d, int next_header) {
    std::uint32_t sum = static_cast<std::uint32_t>(d.size()) + static_cast<std::uint32_t>(next_header);
    for (std::size_t i = 0; i < d.size(); i += 2)
        sum += static_cast<std::uint32_t>(d[i] << 8 | (i + 1 < d.size() ? d[i + 1] : 0));
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Over IPv6 the kernel writes the checksum of UDP to a fixed port and of
// ICMPv6 echo, over the pseudo-header too: every probe of the flow, of any
// size and sequence number, comes to the flow's sum, so that the checksum
// that load balancers may hash is one for the run.
TEST_F(SendProbe, Ipv6FixedPortAndEchoKeepTheFlowsChecksumAtEverySize) {
    in6_addr a{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:2:0:2::2", &a), 1);
    to = ipv6_addr(a);
    set_one_flow(true);
    for (probe_method m : {probe_method::udp_fixed, probe_method::icmp}) {
        int seq = 1;
        for (int len : {54, 55, 100, 1000, 1281, 1500}) {
            probe_request rq = request(5, 0, len);
            rq.method = m;
            rq.port = 53;
            ASSERT_EQ(send_probe(rq, seq++), len) << method_name(m) << " of " << len;
            EXPECT_EQ(kernel_sum6(net.sent.back().data, m == probe_method::icmp ? 58 : 17), flow_checksum_sum())
                << method_name(m) << " of " << len << " bytes";
        }
    }
}

TEST_F(SendProbe, TemplateWithoutSourceLeavesItZero) {
    const sent_datagram& d = send(1, 1, 0);
    EXPECT_EQ(hex(d.data.data(), 20), "45 00 00 3c 00 00 00 00 01 11 00 00 00 00 00 00 c6 12 02 02");
    EXPECT_EQ(d.ttl, 1);
    EXPECT_EQ(d.ip_len, 60);
    EXPECT_EQ(d.frag, 0);
}

TEST_F(SendProbe, DestinationPortCarriesSixBitsOfTheSequence) {
    struct row {
        int port, seq, dport;
    };
    for (const row& r : std::vector<row>{{33434, 1, 33435},
                                         {33434, 65, 33435},
                                         {33434, 129, 33435},
                                         {33434, 64, 33434},
                                         {33434, 0, 33434},
                                         {33434, 63, 33497},
                                         {65500, 40, 4},
                                         {65500, 35, 65535},
                                         {65500, 36, 0}}) {
        settings.port = static_cast<std::uint16_t>(r.port);
        const sent_datagram& d = send(r.seq, 5, 0);
        EXPECT_EQ(d.dport, r.dport) << "port " << r.port << " seq " << r.seq;
    }
}

// In one flow every probe has the base port and the run's source port, and
// its identification field (network order) tells it apart: the number of
// its sequence number (1 to 65535, then round again) under the run's keyed
// permutation, never 0, with or without don't-fragment. Elsewhere the field
// stays 0 (HeaderBytesAsWritten), for the kernel to fill.
TEST_F(SendProbe, OneFlowFixesThePortsAndNumbersTheIdentification) {
    set_one_flow(true);
    settings.port = 40000;
    EXPECT_GE(transport.ident, 0x8000);
    struct row {
        int seq, frag, same_as;  // same_as: the sequence number with the same identification
    };
    for (const row& r : std::vector<row>{{1, 0, 65536},
                                         {2, 0x4000, 65537},
                                         {65535, 0x4000, 0},
                                         {131071, 0, 1}}) {
        const sent_datagram& d = send(r.seq, 5, r.frag);
        EXPECT_EQ(d.ip_id, probe_ip_id(r.seq)) << "seq " << r.seq;
        EXPECT_EQ(probe_ip_id(r.seq), probe_ip_id(r.same_as)) << "seq " << r.seq;
        EXPECT_EQ(d.sport, transport.ident) << "seq " << r.seq;
        EXPECT_EQ(d.dport, 40000) << "seq " << r.seq;
        EXPECT_EQ(d.frag, r.frag) << "seq " << r.seq;
        EXPECT_EQ(probe_sent(r.seq).ip_id, d.ip_id) << "kept as sent, seq " << r.seq;
    }
    // 65535 probes in a row all differ, none is 0, and they do not count up.
    std::vector<bool> seen(65536, false);
    int in_turn = 0;
    for (int seq = 1; seq <= 65535; seq++) {
        std::uint16_t id = probe_ip_id(seq);
        ASSERT_NE(id, 0) << "seq " << seq;
        ASSERT_FALSE(seen[id]) << "seq " << seq;
        seen[id] = true;
        in_turn += seq > 1 && id == static_cast<std::uint16_t>(probe_ip_id(seq - 1) + 1);
    }
    EXPECT_LT(in_turn, 100);
    // The IPv6 tags likewise, over a stretch.
    std::vector<std::uint32_t> tags;
    for (int seq = 1; seq <= 4096; seq++)
        tags.push_back(probe_tag6(seq));
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
    EXPECT_NE(tags.front(), 0u);
}

// The flow's identifiers come from the run's secret: another secret (another
// run) gives another source port and other identifications and tags, the
// same secret the same ones. Outside one flow nothing is drawn.
TEST(FlowIdentifiers, DifferFromRunToRun) {
    struct drawn {
        std::uint16_t sport;
        std::vector<std::uint32_t> ids;
    };
    auto run_with = [](std::uint64_t seed) {
        scripted_net net;
        net.secret_seed = seed;
        scripted_scope scope{net};
        reset_run_state();
        set_ident(4242);
        set_one_flow(true);
        drawn d{transport.ident, {}};
        for (int seq = 1; seq <= 8; seq++) {
            d.ids.push_back(probe_ip_id(seq));
            d.ids.push_back(probe_tag6(seq));
        }
        return d;
    };
    drawn a = run_with(1), b = run_with(2), again = run_with(1);
    EXPECT_NE(a.sport, b.sport);
    EXPECT_EQ(a.sport, again.sport);
    EXPECT_EQ(a.ids, again.ids);
    for (std::size_t i = 0; i < a.ids.size(); i++)
        EXPECT_NE(a.ids[i], b.ids[i]) << i;
    {
        scripted_net net;
        scripted_scope scope{net};
        reset_run_state();
        set_ident(4242);
        set_one_flow(false);
        EXPECT_EQ(net.secrets_drawn, 0u);
        EXPECT_EQ(transport.ident, 0x8000 | 4242);
    }
}

TEST_F(SendProbe, IdentIsLowPidBitsWithBit15SetHighByteFirst) {
    struct row {
        int pid;
        std::uint16_t ident;
    };
    for (const row& r : std::vector<row>{{0x1234, 0x9234}, {0x9234, 0x9234}, {0x7fff0000, 0x8000},
                                         {0x3ffff, 0xffff}, {1, 0x8001}}) {
        set_ident(r.pid);
        EXPECT_EQ(transport.pid, r.pid);
        EXPECT_EQ(transport.ident, r.ident);
        const sent_datagram& d = send(1, 5, 0);
        EXPECT_EQ(d.data[20], r.ident >> 8);
        EXPECT_EQ(d.data[21], r.ident & 0xff);
        std::int32_t word;
        std::memcpy(&word, d.data.data() + 28, 4);
        EXPECT_EQ(word, r.pid);
    }
}

TEST_F(SendProbe, DontFragmentOnlyForTheFragmentWord0x4000) {
    EXPECT_EQ(send(1, 5, 0x4000).frag, 0x4000);
    EXPECT_EQ(send(2, 5, 0).frag, 0);
    // Only the low 16 bits are used.
    EXPECT_EQ(send(3, 5, 0x14000).frag, 0x4000);
}

TEST_F(SendProbe, UdpLengthIsDatalenLess20) {
    EXPECT_EQ(get16(send(1, 5, 0, 32).data, 24), 12);
    EXPECT_EQ(get16(send(1, 5, 0, 1500).data, 24), 1480);
    EXPECT_EQ(send(1, 5, 0, 1500).ip_len, 1500);
}

TEST_F(SendProbe, SizesTheBufferCannotHoldAreRefusedUnsent) {
    for (int len : {max_datalen + 1, 40000, -1, -100000}) {
        errno = 0;
        EXPECT_EQ(send_probe(request(5, 0, len), 1), -1) << len;
        EXPECT_EQ(errno, EMSGSIZE) << len;
    }
    EXPECT_TRUE(net.sent.empty());
    const sent_datagram& d = send(1, 5, 0, max_datalen);
    EXPECT_EQ(d.data.size(), static_cast<std::size_t>(max_datalen));
}

TEST_F(SendProbe, SendFailureIsReturnedWithErrno) {
    net.send_result = [](const sent_datagram&) -> ssize_t {
        errno = ENOBUFS;
        return -1;
    };
    errno = 0;
    EXPECT_EQ(send_probe(request(5, 0, 100), 1), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

// The payload filler: words of the unseeded generator, host order, from byte 32
// while the next word starts below datalen.
class FillPayload : public SendProbe {
protected:
    // Number of words filled; on the generator's first fill, each checked
    // against the library generator's sequence.
    int filled_words(bool first_fill = true) {
        srandom(1);
        int n = 0;
        for (int i = 32; i + 4 <= outpacket_size; i += 4) {
            std::uint32_t w;
            std::memcpy(&w, transport.outpacket + i, 4);
            if (w == 0)
                break;
            std::uint32_t expect = static_cast<std::uint32_t>(random());
            if (first_fill) {
                EXPECT_EQ(w, expect) << "word at " << i;
            }
            n++;
        }
        return n;
    }
};

TEST_F(FillPayload, ThirtyTwoBytesHaveNoPayload) {
    fill_payload(32);
    EXPECT_EQ(filled_words(), 0);
    // No value drawn: the generator still gives its first value.
    srandom(1);
    EXPECT_EQ(sys::os->random(), random());
    EXPECT_TRUE(send(1, 5, 0, 32).data.size() == 32u);
}

TEST_F(FillPayload, LastWordReachesPastDatalenButIsNotSent) {
    fill_payload(1006);
    EXPECT_EQ(filled_words(), (1004 - 32) / 4 + 1);  // the last word covers 1004 to 1007
    EXPECT_EQ(transport.outpacket[1008], 0);
    const sent_datagram& d = send(1, 5, 0, 1006);
    ASSERT_EQ(d.data.size(), 1006u);
    EXPECT_EQ(0, std::memcmp(d.data.data() + 32, transport.outpacket + 32, 1006 - 32));
}

TEST_F(FillPayload, NeverWritesPastTheBuffer) {
    struct row {
        int len, words;
    };
    // The last word that fits the buffer starts at 32768 and ends at 32771.
    for (const row& r : std::vector<row>{{max_datalen, (32764 - 32) / 4 + 1},
                                         {max_datalen + 3, (32768 - 32) / 4 + 1},
                                         {1 << 30, (32768 - 32) / 4 + 1}}) {
        std::memset(transport.outpacket, 0, outpacket_size);
        fill_payload(r.len);
        EXPECT_EQ(filled_words(r.len == max_datalen), r.words) << r.len;
    }
}

// ---------------------------------------------------------------------------
// Waiting for and reading one packet.

double ms_of(const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; }

TEST(WaitForReply, ReadsOnePacketWithItsKernelTime) {
    reset_run_state();
    settings.waittime = 3;
    scripted_net net;
    scripted_scope scope(net);
    net.stamp_lag_ms = 0.05;
    bytes pkt = icmp_echo_reply(addr("198.18.1.1"), addr("198.18.0.9"));
    double t0 = net.clock_ms;
    net.inject(t0 + 10, pkt, addr("198.18.1.1"));
    net_addr src;
    timeval rcv{};
    EXPECT_EQ(wait_for_reply(3, &src, &rcv), static_cast<int>(pkt.size()));
    EXPECT_EQ(src, addr("198.18.1.1"));
    EXPECT_EQ(0, std::memcmp(transport.packet, pkt.data(), pkt.size()));
    ASSERT_EQ(net.waits_ms.size(), 1u);
    EXPECT_DOUBLE_EQ(net.waits_ms[0], 3000.0);
#ifdef TERVALIN_USER_CLOCK
    EXPECT_NEAR(ms_of(rcv), t0 + 10.05, 1e-6);
#else
    EXPECT_NEAR(ms_of(rcv), t0 + 10, 1e-6);
#endif

    // Without a kernel time the clock is read after the read.
    arrival a;
    a.data = pkt;
    a.from = addr("198.18.1.1");
    a.stamped = false;
    net.inbox.emplace(net.clock_ms + 5, a);
    EXPECT_GT(wait_for_reply(3, &src, &rcv), 0);
    EXPECT_NEAR(ms_of(rcv), t0 + 15.1, 1e-6);

    // Nothing within the wait; a failed read is returned as is.
    EXPECT_EQ(wait_for_reply(3, &src, &rcv), 0);
    EXPECT_DOUBLE_EQ(net.waits_ms.back(), 3000.0);
    a.read_fails = true;
    net.inbox.emplace(net.clock_ms + 1, a);
    EXPECT_LT(wait_for_reply(3, &src, &rcv), 0);
}

TEST(WaitForReply, WithinWaitsOnlyTheLimitGiven) {
    reset_run_state();
    settings.waittime = 3;
    scripted_net net;
    scripted_scope scope(net);
    bytes pkt = icmp_echo_reply(addr("198.18.1.1"), addr("198.18.0.9"));
    double t0 = net.clock_ms;
    net.inject(t0 + 800, pkt, addr("198.18.1.1"));
    net_addr src;
    timeval rcv{};
    timeval limit{0, 500000};
    EXPECT_EQ(wait_for_reply_within(3, &src, &limit, &rcv), 0);
    EXPECT_DOUBLE_EQ(net.waits_ms.back(), 500.0);
    EXPECT_DOUBLE_EQ(net.clock_ms, t0 + 500);
    limit = timeval{0, 300000};
    EXPECT_EQ(wait_for_reply_within(3, &src, &limit, &rcv), static_cast<int>(pkt.size()));
    EXPECT_NEAR(ms_of(rcv), t0 + 800, 1e-6);
}

TEST(WaitForReply, LongPacketsAreCutToTheBuffer) {
    reset_run_state();
    scripted_net net;
    scripted_scope scope(net);
    bytes big(40000, 0xab);
    net.inject(net.clock_ms + 1, big, addr("198.18.1.1"));
    net_addr src;
    timeval rcv{};
    EXPECT_EQ(wait_for_reply(3, &src, &rcv), packet_size);
}

}  // namespace
}  // namespace tervalin::testing
