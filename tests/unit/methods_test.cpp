// Whole runs by each probe method against a scripted path: the probes as
// they leave (one flow a method, each probe told apart, checksums as the
// wire needs them), the destination's link read from answers of every size
// model, and the sockets each method opens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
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
    struct mode {
        std::vector<std::string> words;
        int least;     // the smallest size asked for; 0: none asked, the path MTU searched
    };
    // The fixed mode's sizes are the asked ones; the adaptive mode's are
    // its own choice among them; the MTU search's probes are the method's
    // too.
    const mode modes[] = {{{"-q", "1"}, 64},
                          {{"-q", "1"}, 61},
                          {{"--adaptive", "--budget", "20"}, 61},
                          {{"--adaptive", "--budget", "20"}, 0}};
    for (const row& r : rows) {
        for (bool ipv6 : {false, true}) {
            for (const mode& md : modes) {
                int least = md.least;
                std::string option = r.option;
                SCOPED_TRACE(option + (ipv6 ? " IPv6 " : " IPv4 ") + md.words[0] + " from " + std::to_string(least));
                scripted_net net;
                scripted_path path = three_links(ipv6);
                attach_path(net, path);
                const net_addr& src = path.local;
                const net_addr dst = ipv6 ? dst6 : dst4;
                std::vector<std::string> words = {"tervalin", "-n"};
                words.insert(words.end(), md.words.begin(), md.words.end());
                if (least != 0)
                    words.insert(words.end(), {"-M", std::to_string(least), "-m", std::to_string(least + 512)});
                words.insert(words.end(), {option, dest_text(ipv6)});
                outcome o = run_line(net, words);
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
                if (least == 0) {
                    EXPECT_EQ(sizes.count(1500), 1u);  // the path's MTU, found
                } else if (md.words[0] == "-q") {
                    EXPECT_EQ(sizes, sizes_from(least, least + 512));
                } else {
                    EXPECT_GE(*sizes.begin(), least);
                    EXPECT_LE(*sizes.rbegin(), least + 512);
                    EXPECT_GE(sizes.size(), 3u);
                }
                EXPECT_EQ(flow.size(), 1u) << "one flow: identifier or ports";
                if (proto != IPPROTO_TCP) {
                    EXPECT_EQ(sums.size(), 1u) << "one checksum";
                }
                // Each probe its own identifier; over IPv4 its own
                // identification too, which one flow numbers.
                if (proto != IPPROTO_UDP || ipv6) {
                    EXPECT_EQ(ids.size(), n);
                }
                if (!ipv6) {
                    EXPECT_EQ(ip_ids.size(), n);
                }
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

// The privilege drop, noted among the events of the net in use.
scripted_net* noting_net = nullptr;
bool noting_drop(std::string*) {
    noting_net->events.push_back("drop");
    return true;
}

using opening = std::tuple<int, int>;          // domain, protocol (every one SOCK_RAW)
using option = std::tuple<int, int, int>;      // socket, level, name

// The options the default run sets on its IPv4 sockets (the ICMP socket
// rcv and the raw one snd) and on its IPv6 ones (the ICMPv6 socket rcv and
// the UDP one snd), before any probe.
std::vector<option> default_options4(int rcv, int snd) {
    std::vector<option> v = {{snd, SOL_SOCKET, SO_SNDBUF}, {snd, IPPROTO_IP, IP_HDRINCL}};
#ifndef TERVALIN_USER_CLOCK
    v.push_back({rcv, SOL_SOCKET, SO_TIMESTAMP});
#endif
#ifdef TERVALIN_TX_STAMP
    v.push_back({snd, SOL_SOCKET, SO_TIMESTAMPING});
#endif
    return v;
}

std::vector<option> default_options6(int rcv, int snd) {
    std::vector<option> v = {{rcv, IPPROTO_ICMPV6, ICMP6_FILTER},
                             {snd, SOL_SOCKET, SO_SNDBUF},
                             {snd, IPPROTO_IPV6, IPV6_CHECKSUM},
                             {snd, IPPROTO_IPV6, IPV6_DONTFRAG},
                             {snd, IPPROTO_IPV6, IPV6_TCLASS}};
#ifndef TERVALIN_USER_CLOCK
    v.push_back({rcv, SOL_SOCKET, SO_TIMESTAMP});
#endif
#ifdef TERVALIN_TX_STAMP
    v.push_back({snd, SOL_SOCKET, SO_TIMESTAMPING});
#endif
    return v;
}

// The options of a raw TCP socket: its receive stamps.
std::vector<option> tcp_options(int sock) {
#ifndef TERVALIN_USER_CLOCK
    return {{sock, SOL_SOCKET, SO_TIMESTAMP}};
#else
    (void)sock;
    return {};
#endif
}

std::vector<option> cat(std::vector<option> a, const std::vector<option>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every raw socket a method needs is opened before privilege is given up:
// the default run and UDP to a fixed port the four of before (ICMP and raw,
// ICMPv6 and UDP), set as before, the ICMPv6 filter passing errors alone;
// ICMP echo the same sockets, the ICMPv6 one set to send echo requests and
// passing echo replies; TCP a raw TCP socket of each family besides, and
// over IPv6 a raw socket that sends SYNs whole. The other family's are
// closed once the destination's is known, TCP's too; with -4 or -6 none is
// opened.
TEST(MethodSockets, EachMethodOpensWhatItNeedsBeforeThePrivilegeDrop) {
    const opening icmp4{AF_INET, IPPROTO_ICMP}, raw4{AF_INET, IPPROTO_RAW}, tcp4{AF_INET, IPPROTO_TCP},
        icmp6{AF_INET6, IPPROTO_ICMPV6}, udp6{AF_INET6, IPPROTO_UDP}, tcp6{AF_INET6, IPPROTO_TCP},
        raw6{AF_INET6, IPPROTO_RAW};
    struct row {
        const char* name;
        std::vector<std::string> words;
        bool ipv6;                      // the destination's family
        std::vector<opening> opened;    // in order, sockets 3, 4, ...
        std::vector<option> options;    // in order, all before the drop
        bool echo_replies;              // the ICMPv6 filter passes them
        std::vector<int> closed;
    };
    const std::vector<opening> plain = {icmp4, raw4, icmp6, udp6};
    const std::vector<option> options = cat(default_options4(3, 4), default_options6(5, 6));
    // Echo requests leave on the ICMPv6 socket, set as a sending one.
    const std::vector<option> echo = cat(
        options, {{5, SOL_SOCKET, SO_SNDBUF}, {5, IPPROTO_IPV6, IPV6_DONTFRAG}, {5, IPPROTO_IPV6, IPV6_TCLASS}});
    const std::vector<opening> with_tcp = {icmp4, raw4, tcp4, icmp6, udp6, tcp6, raw6};
    const std::vector<option> tcp = cat(cat(cat(default_options4(3, 4), tcp_options(5)), default_options6(6, 7)),
                                        cat(tcp_options(8), {{9, SOL_SOCKET, SO_SNDBUF}}));
    const row rows[] = {
        {"default", {}, false, plain, options, false, {5, 6}},
        {"default, IPv6", {}, true, plain, options, false, {3, 4}},
        {"-U", {"-U"}, false, plain, options, false, {5, 6}},
        {"-U, IPv6", {"-U"}, true, plain, options, false, {3, 4}},
        {"-I", {"-I"}, false, plain, echo, true, {5, 6}},
        {"-I, IPv6", {"-I"}, true, plain, echo, true, {3, 4}},
        {"-T", {"-T"}, false, with_tcp, tcp, false, {6, 7, 8, 9}},
        {"-T, IPv6", {"-T"}, true, with_tcp, tcp, false, {3, 4, 5}},
        // One family asked for: its sockets alone.
        {"-6 -I", {"-6", "-I"}, true, {icmp6, udp6},
         cat(default_options6(3, 4),
             {{3, SOL_SOCKET, SO_SNDBUF}, {3, IPPROTO_IPV6, IPV6_DONTFRAG}, {3, IPPROTO_IPV6, IPV6_TCLASS}}),
         true, {}},
        {"-6 -T", {"-6", "-T"}, true, {icmp6, udp6, tcp6, raw6},
         cat(cat(default_options6(3, 4), tcp_options(5)), {{6, SOL_SOCKET, SO_SNDBUF}}), false, {}},
        {"-4 -T", {"-4", "-T"}, false, {icmp4, raw4, tcp4}, cat(default_options4(3, 4), tcp_options(5)), false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        noting_net = &net;
        attach_path(net, three_links(r.ipv6));
        std::vector<std::string> words = {"tervalin", "-n", "-q", "1", "-m", "576"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        words.push_back(dest_text(r.ipv6));
        outcome o = run_line(net, words, noting_drop);
        noting_net = nullptr;
        ASSERT_EQ(o.status, 0) << o.err;
        std::vector<opening> opened;
        for (const scripted_net::opening& op : net.opened) {
            EXPECT_EQ(op.type, SOCK_RAW);
            opened.push_back({op.domain, op.protocol});
        }
        EXPECT_EQ(opened, r.opened);
        // Each socket's options are set as it is opened, before the drop.
        std::size_t drop = static_cast<std::size_t>(std::find(net.events.begin(), net.events.end(), "drop") -
                                                    net.events.begin());
        ASSERT_LT(drop, net.events.size());
        std::size_t before = 0;
        for (std::size_t k = 0; k < drop; k++)
            before += net.events[k] == "option";
        std::vector<option> set;
        for (std::size_t k = 0; k < before; k++)
            set.push_back({net.options[k].sock, net.options[k].level, net.options[k].name});
        EXPECT_EQ(std::count(net.events.begin(), net.events.begin() + static_cast<std::ptrdiff_t>(drop), "socket"),
                  static_cast<std::ptrdiff_t>(r.opened.size()));
        EXPECT_EQ(set, r.options);
        // The ICMPv6 socket's filter, when it was opened.
        auto six = std::find(r.opened.begin(), r.opened.end(), icmp6);
        if (six == r.opened.end()) {
            EXPECT_TRUE(net.icmp6_filters.empty());
        } else {
            int at6 = 3 + static_cast<int>(six - r.opened.begin());
            ASSERT_EQ(net.icmp6_filters.count(at6), 1u);
            icmp6_filter filter{};
            ASSERT_EQ(net.icmp6_filters[at6].size(), sizeof filter);
            std::memcpy(&filter, net.icmp6_filters[at6].data(), sizeof filter);
            for (int type = 0; type < 256; type++) {
                bool pass = type == ICMP6_DST_UNREACH || type == ICMP6_PACKET_TOO_BIG ||
                            type == ICMP6_TIME_EXCEEDED || (r.echo_replies && type == ICMP6_ECHO_REPLY);
                EXPECT_EQ(ICMP6_FILTER_WILLPASS(type, &filter) != 0, pass) << "type " << type;
            }
        }
        EXPECT_EQ(net.closed, r.closed);
    }
}

// Hop 0 is named by the address the routers' errors were sent to, whatever
// answered last: over IPv6 an echo reply quotes nothing, and its payload (the
// probe's own bytes) names no address.
TEST(Methods, HopZeroIsTheLocalAddressWhenTheDestinationAnswersEchoes) {
    for (const char* mode : {"-q", "--adaptive"}) {
        SCOPED_TRACE(mode);
        scripted_net net;
        scripted_path p = three_links(true);
        p.drops_udp = true;
        attach_path(net, p);
        std::vector<std::string> words = {"tervalin", "-n", "-I", "-m", "1500", mode};
        if (std::string(mode) == "-q")
            words.push_back("2");
        words.push_back(dest_text(true));
        outcome o = run_line(net, words);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("\n 0 2001:2::1\n"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("localhost"), std::string::npos) << o.out;
    }
}

}  // namespace
}  // namespace tervalin::testing
