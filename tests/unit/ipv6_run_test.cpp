// Whole IPv6 runs against a scripted path: the family chosen by -4, -6 and
// the destination, the probes as they leave, the hops and the path MTU read
// from ICMPv6 answers, and the adaptive mode's one flow told apart by tags.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "run/sockets.h"
#include "transport/probe_packet.h"
#include "support/packets.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

net_addr v6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return ipv6_addr(a);
}

const net_addr local6 = v6("2001:2::1");
const net_addr r1_6 = v6("2001:2:0:1::1");
const net_addr r2_6 = v6("2001:2:0:2::1");
const net_addr dst6 = v6("2001:2:0:3::2");
const net_addr dst4 = addr("198.18.3.1");

// Three links: 10 Mbit/s and 1 ms, 2 Mbit/s and 5 ms, 40 Mbit/s and 0.5 ms.
scripted_path three_links6(int mtu2 = 1500) {
    scripted_path p;
    p.local = local6;
    p.links = {{r1_6, 10000, 1}, {r2_6, 2000, 5, mtu2}, {dst6, 40000, 0.5}};
    return p;
}

// The family follows -4 and -6, else the numeric address, else the name's
// first address; a name or address of the other family only is refused
// after the lookup with its own message, and -4 with -6 before any socket.
TEST(Ipv6Start, TheFamilyComesFromTheOptionsOrTheDestination) {
    struct row {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* out;   // its start
        const char* err;
        int family;        // of the datagrams sent; 0: none sent
    } rows[] = {
        {"numeric IPv6", {"2001:2:0:3::2"}, 0, "tervalin to 2001:2:0:3::2 (2001:2:0:3::2)\n", "", AF_INET6},
        {"numeric IPv4", {"198.18.3.1"}, 0, "tervalin to 198.18.3.1 (198.18.3.1)\n", "", AF_INET},
        {"name of IPv6", {"dst6.lab.example"}, 0, "tervalin to dst6.lab.example (2001:2:0:3::2)\n", "", AF_INET6},
        {"-6 and a name of IPv6", {"-6", "dst6.lab.example"}, 0, "tervalin to dst6.lab.example (2001:2:0:3::2)\n",
         "", AF_INET6},
        {"-4 and a name of IPv4", {"-4", "dst4.lab.example"}, 0, "tervalin to dst4.lab.example (198.18.3.1)\n", "",
         AF_INET},
        {"-6 and a name of IPv4 only", {"-6", "dst4.lab.example"}, 1,
         "tervalin: dst4.lab.example has no IPv6 address\n", "", 0},
        {"-4 and a name of IPv6 only", {"-4", "dst6.lab.example"}, 1,
         "tervalin: dst6.lab.example has no IPv4 address\n", "", 0},
        {"-6 and an IPv4 address", {"-6", "198.18.3.1"}, 1, "tervalin: 198.18.3.1 has no IPv6 address\n", "", 0},
        {"-6 and an unknown name", {"-6", "nowhere.example"}, 1, "tervalin: unknown host nowhere.example\n", "", 0},
        {"-4 and -6", {"-4", "-6", "dst6.lab.example"}, 1, "", "tervalin: -4 and -6 cannot go together\n", 0},
        {"-6 and too small a size", {"-6", "-M", "48", "dst6.lab.example"}, 1, "",
         "min packet size must be >=52 for IPv6\n", 0},
        {"too small a size for an IPv6 name", {"-M", "48", "dst6.lab.example"}, 1, "", "tervalin: min packet size must be >=52 for IPv6\n", 0},
        {"IPv4 source to IPv6", {"-s", "198.18.0.1", "2001:2:0:3::2"}, 1,
         "tervalin: source 198.18.0.1 is not of the destination's family\n", "", 0},
        {"IPv6 source to IPv6", {"-s", "2001:2::1", "2001:2:0:3::2"}, 0,
         "tervalin to 2001:2:0:3::2 (2001:2:0:3::2) from 2001:2::1\n", "", AF_INET6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        scripted_path p6 = three_links6();
        scripted_path both = p6;
        attach_path(net, both);
        net.addresses["dst6.lab.example"] = dst6;
        net.addresses["dst4.lab.example"] = dst4;
        // IPv4 datagrams cross a path of IPv4 routers, IPv6 ones the IPv6 path.
        scripted_path p4;
        p4.local = addr("198.18.0.1");
        p4.links = {{addr("198.18.1.1"), 10000, 1}, {addr("198.18.2.1"), 2000, 5}, {dst4, 40000, 0.5}};
        scripted_net net4;
        attach_path(net4, p4);
        auto on_send6 = net.on_send;
        auto on_send4 = net4.on_send;
        net.on_send = [=](const sent_datagram& d) { return d.dst.family == AF_INET6 ? on_send6(d) : on_send4(d); };
        std::vector<std::string> words = {"tervalin", "-n", "-q", "1", "-m", "1500"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.out.rfind(r.out, 0), 0u) << o.out;
        EXPECT_EQ(o.err, r.err);
        if (r.family == 0) {
            EXPECT_TRUE(net.sent.empty());
            continue;
        }
        ASSERT_FALSE(net.sent.empty());
        EXPECT_EQ(net.sent.back().dst.family, r.family);
        // An IPv6 source is the sending socket's, bound to it.
        if (r.words[0] == "-s") {
            ASSERT_EQ(net.bound.size(), 1u);
            EXPECT_EQ(net.bound.begin()->second, local6);
        }
        // The unused family's sockets were closed; with -4 or -6 none was opened.
        bool asked = r.words[0] == "-4" || r.words[0] == "-6";
        EXPECT_EQ(net.closed.size(), asked ? 0u : 2u);
    }
}

// A failure to open the IPv6 sockets leaves an IPv4 run as it was, and ends
// an IPv6 one as an IPv4 socket failure would.
TEST(Ipv6Start, Ipv6SocketFailuresMatterOnlyToIpv6Runs) {
    scripted_net plain;
    attach_path(plain, three_links6());
    scripted_path p4;
    p4.local = addr("198.18.0.1");
    p4.links = {{addr("198.18.1.1"), 10000, 1}, {dst4, 10000, 1}};
    scripted_net whole4;
    attach_path(whole4, p4);
    outcome ok4 = run_line(whole4, {"tervalin", "-n", "-q", "1", "-m", "1500", "198.18.3.1"});
    ASSERT_EQ(ok4.status, 0) << ok4.err;
    for (int at : {3, 4}) {
        SCOPED_TRACE(at);
        scripted_net net4;
        attach_path(net4, p4);
        net4.open_fails_at = at;
        outcome o4 = run_line(net4, {"tervalin", "-n", "-q", "1", "-m", "1500", "198.18.3.1"});
        EXPECT_EQ(o4.status, 0);
        EXPECT_EQ(o4.out, ok4.out);
        EXPECT_EQ(o4.err, "");

        scripted_net net6;
        attach_path(net6, three_links6());
        net6.open_fails_at = at;
        outcome o6 = run_line(net6, {"tervalin", "-n", "-q", "1", "-m", "1500", "2001:2:0:3::2"});
        EXPECT_EQ(o6.status, 5);
        EXPECT_EQ(o6.err, std::string(at == 3 ? "tervalin: icmp6 socket: Operation not permitted\n"
                                              : "tervalin: raw6 socket: Operation not permitted\n") +
                              privilege_advice);
        EXPECT_TRUE(net6.sent.empty());
    }
    // With -6 only the IPv6 sockets are opened, and set as the kernel needs.
    scripted_net net;
    attach_path(net, three_links6());
    outcome o = run_line(net, {"tervalin", "-6", "-n", "-q", "1", "-m", "1500", "2001:2:0:3::2"});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(net.opened.size(), 2u);
    EXPECT_EQ(net.opened[0].domain, AF_INET6);
    EXPECT_EQ(net.opened[0].protocol, IPPROTO_ICMPV6);
    EXPECT_EQ(net.opened[1].protocol, IPPROTO_UDP);
    std::set<std::pair<int, int>> set;
    for (const scripted_net::option_set& s : net.options)
        set.insert({s.level, s.name});
    const std::pair<int, int> wanted[] = {{IPPROTO_ICMPV6, ICMP6_FILTER},
                                          {IPPROTO_IPV6, IPV6_CHECKSUM},
                                          {IPPROTO_IPV6, IPV6_DONTFRAG},
                                          {IPPROTO_IPV6, IPV6_UNICAST_HOPS}};
    for (std::pair<int, int> want : wanted)
        EXPECT_EQ(set.count(want), 1u) << want.first << "/" << want.second;
}

// Every link read as over IPv4 (the same rates and delays), the sizes
// counting the IPv6 header of the probe and of the answer; and each
// datagram handed to the send is the UDP header and payload alone, with
// its hop limit set on the socket.
TEST(Ipv6Run, WalksTheHopsWithProbesOfTheSizesAsked) {
    scripted_net net;
    attach_path(net, three_links6());
    outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "2001:2:0:3::2"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "tervalin to 2001:2:0:3::2 (2001:2:0:3::2)\n"
                     " mtu limited to 1500 bytes at local host\n"
                     " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n"
                     " 0 2001:2::1\n"
                     " |    10 Mb/s,   1.00 ms (3.20 ms)\n"
                     " 1 2001:2:0:1::1\n"
                     " |   2.0 Mb/s,   5.00 ms (19.2 ms)\n"
                     " 2 2001:2:0:2::1\n"
                     " |    40 Mb/s,   500 us (20.5 ms)\n"
                     " 3 2001:2:0:3::2\n"
                     "3 hops, rtt 13.0 ms (20.5 ms), bottleneck 2.0 Mb/s, pipe 5624 bytes\n");
    ASSERT_FALSE(net.sent.empty());
    std::set<int> sizes, ttls;
    for (std::size_t k = 0; k < net.sent.size(); k++) {
        const sent_datagram& d = net.sent[k];
        SCOPED_TRACE(k);
        ASSERT_EQ(d.dst, dst6);
        ASSERT_EQ(static_cast<int>(d.data.size()), d.size - 40);
        ASSERT_EQ(d.sport, 0x8000 | 4242);
        ASSERT_EQ(d.dport, 33434 + ((k + 1) & 0x3f));  // probe k + 1
        ASSERT_EQ(get16(d.data, 4), d.size - 40);      // UDP length
        ASSERT_EQ(get16(d.data, 6), 0);                // checksum: the kernel's
        std::int32_t pid = 0;
        std::memcpy(&pid, d.data.data() + 8, 4);
        ASSERT_EQ(pid, 4242);
        sizes.insert(d.size);
        ttls.insert(d.ttl);
    }
    // The MTU search at hop limit 250, then the hops; the sizes 64 to 1500.
    EXPECT_EQ(ttls, (std::set<int>{1, 2, 3, 250}));
    EXPECT_EQ(*sizes.begin(), 64);
    EXPECT_TRUE(sizes.count(1500));
    // The hop limit is set once for each change, not for each probe.
    int hop_sets = 0;
    for (const scripted_net::option_set& s : net.options)
        hop_sets += s.level == IPPROTO_IPV6 && s.name == IPV6_UNICAST_HOPS;
    EXPECT_EQ(hop_sets, 4);
}

// -t gives every probe of either family its type-of-service byte: IPv4's in
// the header written, IPv6's as the sending socket's traffic class, the
// kernel writing that header; the MTU search's probes alike.
TEST(Ipv6Run, EveryProbeCarriesTheTypeOfServiceAsked) {
    scripted_path p4;
    p4.local = addr("198.18.0.1");
    p4.links = {{addr("198.18.1.1"), 10000, 1}, {dst4, 10000, 1}};
    struct row {
        const char* name;
        std::vector<std::string> words;
        int tos;
    } rows[] = {
        {"IPv4, -t 32", {"-t", "32", "198.18.3.1"}, 32},
        {"IPv6, -t 32", {"-t", "32", "2001:2:0:3::2"}, 32},
        {"IPv6, -t 255, adaptive", {"-t", "255", "--adaptive", "--budget", "2", "2001:2:0:3::2"}, 255},
        {"IPv6 without -t", {"2001:2:0:3::2"}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_path(net, r.words.back() == "198.18.3.1" ? p4 : three_links6());
        std::vector<std::string> line = {"tervalin", "-n", "-q", "1", "-Q", "4"};
        line.insert(line.end(), r.words.begin(), r.words.end());
        outcome o = run_line(net, line);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(net.sent.empty());
        for (const sent_datagram& d : net.sent)
            ASSERT_EQ(d.tos, r.tos) << "hop limit " << d.ttl << ", " << d.size << " bytes";
    }
}

// Packet too big gives the search the router's MTU; one below 1280 cannot be
// true and is ignored (the sizes above it go unanswered, blamed on no one),
// the search never probes below 1280, and the local interface's refusal
// (EMSGSIZE) puts the limit at the local host.
TEST(Ipv6Run, PathMtuFromPacketTooBigNeverBelow1280) {
    struct row {
        const char* name;
        int first_mtu, second_mtu;
        std::uint32_t reported;  // the MTU packet too big carries; 0: the link's
        const char* line;
    } rows[] = {
        {"router", 1500, 1400, 0, " mtu limited to 1400 bytes at 2001:2:0:1::1\n"},
        {"local host", 1400, 1500, 0, " mtu limited to 1400 bytes at local host\n"},
        {"reported below 1280", 1500, 1280, 1000, " mtu limited to 1280 bytes at ??\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        scripted_path p = three_links6(r.second_mtu);
        p.links[0].mtu = r.first_mtu;
        attach_path(net, p);
        if (r.reported != 0) {
            auto answer = net.on_send;
            std::uint32_t m = r.reported;
            net.on_send = [answer, m](const sent_datagram& d) {
                std::vector<arrival> a = answer(d);
                for (arrival& x : a)
                    if (x.data[0] == 2) {
                        put16(x.data, 4, static_cast<std::uint16_t>(m >> 16));
                        put16(x.data, 6, static_cast<std::uint16_t>(m));
                    }
                return a;
            };
        }
        outcome o = run_line(net, {"tervalin", "-n", "-q", "1", "-Q", "4", "2001:2:0:3::2"});
        EXPECT_EQ(o.status, 0) << o.err;
        std::size_t line_end = o.out.find('\n');
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_EQ(o.out.substr(line_end + 1, std::string(r.line).size()), r.line);
        EXPECT_TRUE(o.out.find("3 hops") != std::string::npos) << o.out;
        for (const sent_datagram& d : net.sent) {
            if (d.ttl == 250) {
                ASSERT_GE(d.size, 1280);
            }
        }
    }
}

// A destination that answers no size: the search falls back to 1280 bytes,
// having probed none below it.
TEST(Ipv6Run, ASilentSearchFallsBackTo1280) {
    scripted_net net;
    scripted_path p = three_links6();
    p.links[2].silent = true;
    attach_path(net, p);
    outcome o = run_line(net, {"tervalin", "-n", "-q", "1", "-Q", "4", "-l", "2", "2001:2:0:3::2"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\n can't find path mtu - using 1280 bytes.\n doing 1 probes at each of 4 sizes (64 to 1280"),
              std::string::npos)
        << o.out;
    int searched = 0;
    for (const sent_datagram& d : net.sent) {
        if (d.ttl == 250) {
            searched++;
            ASSERT_GE(d.size, 1280);
        }
    }
    EXPECT_GT(searched, 0);
}

// A measurement probe above the path's MTU draws packet too big: the run
// ends at once with the size to use, in either mode, as an IPv4 run ends
// on fragmented probes.
TEST(Ipv6Run, MeasurementProbesTooBigEndTheRun) {
    for (const char* mode : {"--adaptive", "-q1"}) {
        SCOPED_TRACE(mode);
        scripted_net net;
        attach_path(net, three_links6(1400));
        outcome o = run_line(net, {"tervalin", "-n", mode, "-m", "1500", "2001:2:0:3::2"});
        EXPECT_EQ(o.status, 1);
        // The largest size of 64 by 32 up to -m 1500 is 1472.
        EXPECT_EQ(o.err, "- packets too big (1472 bytes) for the path beyond 2001:2:0:1::1, mtu 1400\n"
                         "- restart tervalin with `-m 1400' flag\n");
    }
}

// The adaptive mode keeps one flow over IPv6 too: fixed ports, and each
// probe told by its tag, the first payload word, which the answers quote.
TEST(Ipv6Run, AdaptiveRunTagsEachProbeOfItsOneFlow) {
    scripted_net net;
    attach_path(net, three_links6());
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "--budget", "20", "2001:2:0:3::2"});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* piece : {
             "tervalin to 2001:2:0:3::2 (2001:2:0:3::2)\n"
             " mtu limited to 1500 bytes at local host\n"
             " adaptive: 3 sizes a round (64 to 1472), links to 5% at 95% confidence, at most 1440 probes a hop"
             " and 20 s\n"
             " adaptive: one flow, UDP ports 57630 to 33434\n"
             " 0 2001:2::1\n"
             " |   10.0 Mb/s [",
             " 1 2001:2:0:1::1\n |   2.0 Mb/s [",
             " 2 2001:2:0:2::1\n |    40 Mb/s [",
             ",  beyond reach: adds about ",
             " 3 2001:2:0:3::2\n3 hops, rtt 13.0 ms (20.5 ms), bottleneck 2.0 Mb/s, pipe 5625 bytes\n"
             // The path MTU search's 5 probes that left this host, and
             // their time, with the rounds'.
             " adaptive: 86 probes in 9.34 sec; 2 settled, 1 beyond reach\n"})
        EXPECT_NE(o.out.find(piece), std::string::npos) << piece << "\n" << o.out;
    // The rounds' sizes: both ends, and the one nearest where an ICMPv6
    // answer stops growing (1232 bytes), 1248.
    std::set<int> lens;
    for (const sent_datagram& d : net.sent)
        if (d.ttl < 250)
            lens.insert(d.size);
    EXPECT_EQ(lens, (std::set<int>{64, 1248, 1472}));
    ASSERT_GT(net.sent.size(), 40u);
    for (std::size_t k = 0; k < net.sent.size(); k++) {
        const sent_datagram& d = net.sent[k];
        SCOPED_TRACE(k);
        ASSERT_EQ(d.sport, 57630);  // the run's, from the scripted secret
        ASSERT_EQ(d.dport, 33434);
        std::uint32_t tag = static_cast<std::uint32_t>(get16(d.data, 8) << 16 | get16(d.data, 10));
        ASSERT_EQ(tag, probe_tag6(static_cast<int>(k + 1)));
    }
}

// An answer that quotes another probe's tag is not this probe's, though its
// ports match: a late answer in one flow is passed over, not taken.
TEST(Ipv6Run, AnswersQuotingAnotherTagArePassedOver) {
    scripted_net net;
    attach_path(net, three_links6());
    auto answer = net.on_send;
    net.on_send = [answer](const sent_datagram& d) {
        std::vector<arrival> a = answer(d);
        for (arrival& x : a)
            if (x.data.size() >= 8 + 40 + 12)
                x.data[8 + 40 + 8 + 3] ^= 0x40;  // the quoted tag's low byte
        return a;
    };
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "--budget", "5", "-m", "1500", "2001:2:0:3::2"});
    EXPECT_EQ(o.out.find(" 1 2001:2:0:1::1"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace tervalin::testing
