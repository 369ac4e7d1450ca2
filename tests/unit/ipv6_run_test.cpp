// Whole IPv6 runs against a scripted path: the family chosen by -4, -6 and
// the destination, the probes as they leave, the hops and the path MTU read
// from ICMPv6 answers, and the adaptive mode's one flow told apart by tags.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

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
        EXPECT_EQ(o6.err, at == 3 ? "tervalin: icmp6 socket: Operation not permitted\n"
                                  : "tervalin: raw6 socket: Operation not permitted\n");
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

}  // namespace
}  // namespace tervalin::testing
