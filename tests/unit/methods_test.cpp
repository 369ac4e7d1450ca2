// Whole runs by each probe method against a scripted path: the probes as
// they leave (one flow a method, each probe told apart, checksums as the
// wire needs them), the destination's link read from answers of every size
// model, and the sockets each method opens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/packets.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

using nlohmann::json;

net_addr v6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return ipv6_addr(a);
}

const net_addr local4 = addr("198.18.0.1");
const net_addr dst4 = addr("198.18.3.1");
const net_addr local6 = v6("2001:2::1");
const net_addr dst6 = v6("2001:2:0:3::2");

// Three links: 10 Mbit/s and 1 ms, 2 Mbit/s and 5 ms, 40 Mbit/s and 0.5 ms,
// the last ending at the destination.
scripted_path three_links(bool ipv6) {
    scripted_path p;
    if (ipv6) {
        p.local = local6;
        p.links = {{v6("2001:2:0:1::1"), 10000, 1}, {v6("2001:2:0:2::1"), 2000, 5}, {dst6, 40000, 0.5}};
    } else {
        p.local = local4;
        p.links = {{addr("198.18.1.1"), 10000, 1}, {addr("198.18.2.1"), 2000, 5}, {dst4, 40000, 0.5}};
    }
    return p;
}

std::string dest_text(bool ipv6) { return ipv6 ? "2001:2:0:3::2" : "198.18.3.1"; }

// The ones-complement sum of the 16-bit words of b[from, to), an odd last
// byte padded with a zero, folded to 16 bits.
std::uint32_t fold(std::uint32_t s) {
    while (s > 0xffff)
        s = (s & 0xffff) + (s >> 16);
    return s;
}

std::uint32_t word_sum(const std::uint8_t* b, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
    if (n % 2 != 0)
        s += static_cast<std::uint32_t>(b[n - 1] << 8);
    return fold(s);
}

std::uint32_t address_sum(const net_addr& a) {
    if (a.family == AF_INET6)
        return word_sum(a.bytes, 16);
    std::uint32_t v = ipv4_of(a);
    return word_sum(reinterpret_cast<const std::uint8_t*>(&v), 4);
}

// The sum of the pseudo-header of a transport message of len bytes and
// protocol proto from src to dst (IPv4's and IPv6's sum alike: the length
// and protocol words differ only in width, not in their sum).
std::uint32_t pseudo_sum(const net_addr& src, const net_addr& dst, std::size_t len, int proto) {
    return fold(address_sum(src) + address_sum(dst) + fold(static_cast<std::uint32_t>(len)) +
                static_cast<std::uint32_t>(proto));
}

// The checksum the kernel writes over an IPv6 message (its checksum field at
// at, zero as sent): the pseudo-header's and the message's sum, complemented.
std::uint16_t kernel_checksum6(bytes msg, std::size_t at, const net_addr& src, const net_addr& dst, int proto) {
    put16(msg, at, 0);
    std::uint32_t s = fold(pseudo_sum(src, dst, msg.size(), proto) + word_sum(msg.data(), msg.size()));
    std::uint16_t c = static_cast<std::uint16_t>(~s & 0xffff);
    return proto == IPPROTO_UDP && c == 0 ? 0xffff : c;
}

// The transport message of a sent datagram: past the IPv4 header, or all of
// an IPv6 one (the kernel writes that header, or the scripted send took off
// the one written whole).
bytes message_of(const sent_datagram& d, bool ipv6) {
    if (ipv6)
        return d.data;
    return bytes(d.data.begin() + 20, d.data.end());
}

std::uint32_t get32(const bytes& b, std::size_t off) {
    return static_cast<std::uint32_t>(get16(b, off)) << 16 | get16(b, off + 2);
}

// The sizes -M min -m max give with the default step of 32 bytes.
std::set<int> sizes_from(int min, int max) {
    std::set<int> s;
    for (int k = min; k <= max; k += 32)
        s.insert(k);
    return s;
}

// Every probe of a method keeps the fields a per-flow load balancer hashes
// (ICMP echo: identifier and checksum; TCP: ports; UDP to a fixed port:
// ports and, over IPv6, the kernel's checksum) while each carries its own
// identifier (echo sequence, TCP sequence number, IPv4 identification or
// IPv6 tag), in sizes as asked, odd ones too; the checksums this program
// writes are valid, the TCP one over the route's source.
TEST(MethodWire, EveryProbeOfAMethodInOneFlowEachToldApart) {
    struct row {
        const char* option;
        int proto4, proto6;
    };
    const row rows[] = {{"-I", IPPROTO_ICMP, IPPROTO_ICMPV6}, {"-T", IPPROTO_TCP, IPPROTO_TCP},
                        {"-U", IPPROTO_UDP, IPPROTO_UDP}};
    for (const row& r : rows) {
        for (bool ipv6 : {false, true}) {
            for (int least : {64, 61}) {
                std::string option = r.option;
                SCOPED_TRACE(option + (ipv6 ? " IPv6" : " IPv4") + " from " + std::to_string(least));
                scripted_net net;
                scripted_path path = three_links(ipv6);
                attach_path(net, path);
                const net_addr& src = path.local;
                const net_addr dst = ipv6 ? dst6 : dst4;
                outcome o = run_line(net, {"tervalin", "-n", "-q", "1", "-M", std::to_string(least), "-m",
                                           std::to_string(least + 512), option, dest_text(ipv6)});
                ASSERT_EQ(o.status, 0) << o.err;
                EXPECT_EQ(o.err, "");
                ASSERT_FALSE(net.sent.empty());
                int proto = ipv6 ? r.proto6 : r.proto4;
                std::set<int> sizes;
                std::set<std::uint32_t> flow, sums, ids, ip_ids;
                for (std::size_t k = 0; k < net.sent.size(); k++) {
                    SCOPED_TRACE(k);
                    const sent_datagram& d = net.sent[k];
                    ASSERT_EQ(d.protocol, proto);
                    ASSERT_EQ(d.dst, dst);
                    bytes m = message_of(d, ipv6);
                    ASSERT_EQ(static_cast<int>(m.size()), d.size - (ipv6 ? 40 : 20));
                    sizes.insert(d.size);
                    if (!ipv6)
                        ip_ids.insert(d.ip_id);
                    if (proto == IPPROTO_ICMP || proto == IPPROTO_ICMPV6) {
                        ASSERT_EQ(m[0], ipv6 ? 128 : 8);
                        ASSERT_EQ(m[1], 0);
                        flow.insert(get16(m, 4));
                        ids.insert(get16(m, 6));
                        if (ipv6) {
                            ASSERT_EQ(get16(m, 2), 0);  // the kernel's to write
                            sums.insert(kernel_checksum6(m, 2, src, dst, IPPROTO_ICMPV6));
                        } else {
                            ASSERT_EQ(word_sum(m.data(), m.size()), 0xffffu) << "echo request checksum";
                            sums.insert(get16(m, 2));
                        }
                    } else if (proto == IPPROTO_TCP) {
                        flow.insert(get32(m, 0));
                        ids.insert(get32(m, 4));
                        ASSERT_EQ(get16(m, 2), 80);
                        ASSERT_EQ(get32(m, 8), 0u);     // no acknowledgement
                        ASSERT_EQ(m[12], 5 << 4);       // a header of 5 words
                        ASSERT_EQ(m[13], 0x02);         // SYN alone
                        ASSERT_EQ(fold(pseudo_sum(src, dst, m.size(), IPPROTO_TCP) + word_sum(m.data(), m.size())),
                                  0xffffu)
                            << "TCP checksum over the route's source";
                        if (!ipv6) {
                            std::uint32_t written = 0;
                            std::memcpy(&written, d.data.data() + 12, 4);
                            ASSERT_EQ(written, ipv4_of(src)) << "the source the checksum covers";
                        }
                    } else {
                        flow.insert(get32(m, 0));
                        ASSERT_EQ(get16(m, 2), 53);
                        ASSERT_EQ(get16(m, 4), m.size());
                        if (ipv6) {
                            ASSERT_EQ(get16(m, 6), 0);  // the kernel's to write
                            ids.insert(get32(m, 8));
                            sums.insert(kernel_checksum6(m, 6, src, dst, IPPROTO_UDP));
                        } else {
                            sums.insert(get16(m, 6));
                        }
                    }
                }
                std::size_t n = net.sent.size();
                EXPECT_EQ(sizes, sizes_from(least, least + 512));
                EXPECT_EQ(flow.size(), 1u) << "one flow: identifier or ports";
                if (proto != IPPROTO_TCP)
                    EXPECT_EQ(sums.size(), 1u) << "one checksum";
                // Each probe its own identifier; over IPv4 its own
                // identification too, which one flow numbers.
                if (proto != IPPROTO_UDP || ipv6)
                    EXPECT_EQ(ids.size(), n);
                if (!ipv6)
                    EXPECT_EQ(ip_ids.size(), n);
            }
        }
    }
}

// The default run keeps its wire format: UDP, the destination port one on
// from the base with each probe (six bits of the sequence number), the
// source port the pid's.
TEST(MethodWire, TheDefaultRunChangesItsPortWithEachProbe) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        scripted_net net;
        attach_path(net, three_links(ipv6));
        outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "-m", "576", dest_text(ipv6)});
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_GT(net.sent.size(), 64u);
        std::set<int> dports;
        for (std::size_t k = 0; k < net.sent.size(); k++) {
            const sent_datagram& d = net.sent[k];
            ASSERT_EQ(d.protocol, IPPROTO_UDP) << k;
            ASSERT_EQ(d.sport, 0x8000 | 4242) << k;
            ASSERT_EQ(d.dport, 33434 + ((k + 1) & 0x3f)) << k;
            dports.insert(d.dport);
        }
        EXPECT_EQ(dports.size(), 64u);
    }
}

// A run's JSON document, on standard output with --json.
json document_of(const outcome& o) {
    json d = json::parse(o.out, nullptr, false);
    EXPECT_FALSE(d.is_discarded()) << o.out;
    return d;
}

// A destination that drops UDP is reached by ICMP echo and by TCP, whether
// its port is open (a SYN-ACK) or closed (a RST), in the fixed mode and the
// adaptive one, over either family; every link, the destination's too, is
// read to within 1 % of its rate. The answers differ in size from hop to
// hop (a router's time exceeded stops growing at its quote, an echo reply
// is as long as the probe, a SYN-ACK or RST is short whatever the probe),
// and each hop's line is differenced against the last hop's moved to the
// bytes this hop's exchange carried.
TEST(MethodRuns, ADestinationSilentToUdpIsMeasuredByEchoAndByTcp) {
    struct row {
        const char* name;
        std::vector<std::string> words;
        bool tcp_open;
    };
    const row rows[] = {
        {"-I", {"-I"}, false},
        {"-T, closed port", {"-T"}, false},
        {"-T, open port", {"-T"}, true},
    };
    const std::vector<std::string> modes[] = {{"-q", "2"}, {"--adaptive", "--budget", "60"}};
    for (const row& r : rows) {
        for (bool ipv6 : {false, true}) {
            for (const std::vector<std::string>& mode : modes) {
                SCOPED_TRACE(std::string(r.name) + (ipv6 ? ", IPv6, " : ", IPv4, ") + mode[0]);
                scripted_net net;
                scripted_path path = three_links(ipv6);
                path.drops_udp = true;
                path.tcp_open = r.tcp_open;
                attach_path(net, path);
                std::vector<std::string> words = {"tervalin", "-n", "--json"};
                words.insert(words.end(), mode.begin(), mode.end());
                words.insert(words.end(), r.words.begin(), r.words.end());
                words.push_back(dest_text(ipv6));
                outcome o = run_line(net, words);
                ASSERT_EQ(o.status, 0) << o.err;
                json d = document_of(o);
                const json& hops = d["hops"];
                ASSERT_EQ(hops.size(), 3u) << o.out;
                EXPECT_EQ(hops[2]["reached"], true);
                EXPECT_EQ(d["summary"]["reached"], true);
                for (std::size_t k = 0; k < 3; k++) {
                    SCOPED_TRACE(k);
                    const json& l = hops[k]["link"];
                    ASSERT_TRUE(l.is_object()) << hops[k];
                    ASSERT_TRUE(l["bandwidth_bps"].is_number()) << l;
                    double want = path.links[k].kbps * 1e3;
                    EXPECT_NEAR(l["bandwidth_bps"].get<double>(), want, 0.01 * want);
                    EXPECT_NEAR(l["delay_s"].get<double>(), path.links[k].delay_ms * 1e-3, 20e-6);
                }
            }
        }
    }
}

// By UDP, the default run's method, the same destination never answers:
// the routers' links are read, the destination's is not, and the run does
// not claim to have reached it.
TEST(MethodRuns, ByUdpTheSameDestinationStaysUnmeasured) {
    const std::vector<std::string> modes[] = {{"-q", "2", "-m", "1500"},
                                              {"--adaptive", "--budget", "60", "--method=udp"}};
    for (bool ipv6 : {false, true}) {
        for (const std::vector<std::string>& mode : modes) {
            SCOPED_TRACE(std::string(ipv6 ? "IPv6, " : "IPv4, ") + mode[0]);
            scripted_net net;
            scripted_path path = three_links(ipv6);
            path.drops_udp = true;
            attach_path(net, path);
            std::vector<std::string> words = {"tervalin", "-n", "--json"};
            words.insert(words.end(), mode.begin(), mode.end());
            words.push_back(dest_text(ipv6));
            outcome o = run_line(net, words);
            EXPECT_EQ(o.status, 0) << o.err;
            json d = document_of(o);
            EXPECT_EQ(d["summary"]["reached"], false);
            EXPECT_TRUE(d["summary"]["bottleneck_bandwidth_bps"].is_null());
            const json& hops = d["hops"];
            ASSERT_GE(hops.size(), 3u);
            for (std::size_t k = 0; k < hops.size(); k++) {
                SCOPED_TRACE(k);
                EXPECT_EQ(hops[k]["measured"], k < 2);
                EXPECT_EQ(hops[k]["answered"], k < 2);
                EXPECT_EQ(hops[k]["reached"], false);
            }
            for (const sent_datagram& s : net.sent)
                ASSERT_EQ(s.protocol, IPPROTO_UDP);
        }
    }
}

}  // namespace
}  // namespace tervalin::testing
