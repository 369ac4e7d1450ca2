// What the privilege to send raw packets may be used for, and what a run
// without it says: a source (-s) is taken only when it is this host's own,
// before any probe; raw sockets refused for want of privilege say what to do,
// and stop a run of several destinations once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hop_setup.h"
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
const net_addr dst6 = v6("2001:2:0:3::2");

const std::string advice =
    "tervalin: raw sockets need root or the capability CAP_NET_RAW: run it as root,\n"
    "tervalin: or give the binary the capability, as root: setcap cap_net_raw+ep /path/to/tervalin,\n"
    "tervalin: or install the tervalin package, which does that\n";

// One host with an IPv4 path and an IPv6 path of two links each; datagrams
// cross the path of their family.
void attach_both(scripted_net& net) {
    scripted_path p4;
    p4.local = local;
    p4.links = {{r1, 10000, 1}, {dst, 10000, 1}};
    scripted_path p6;
    p6.local = local6;
    p6.links = {{v6("2001:2:0:1::1"), 10000, 1}, {dst6, 10000, 1}};
    scripted_net net6;
    attach_path(net6, p6);
    attach_path(net, p4);
    auto on_send4 = net.on_send;
    auto on_send6 = net6.on_send;
    net.on_send = [=](const sent_datagram& d) { return d.dst.family == AF_INET6 ? on_send6(d) : on_send4(d); };
}

// The source of an IPv4 datagram as its header carries it.
net_addr header_source(const sent_datagram& d) {
    std::uint32_t src = 0;
    std::memcpy(&src, d.data.data() + 12, 4);
    return ipv4_addr(src);
}

// A source this host could bind a socket to is taken: written into every
// IPv4 header, bound to the IPv6 sending socket. Any other is refused with
// status 1 before a probe leaves: one of no interface (the bind refused),
// a group's address or an IPv4-mapped one (never asked). What the run
// checked before still comes first: the sockets, then the source's family.
TEST(Source, TakenOnlyWhenThisHostCouldBindIt) {
    struct row {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string err;
        const char* out;            // stdout exactly, when the run is refused
        std::vector<net_addr> checked;  // the binds asked about
        int open_fails_at = 0;
    } rows[] = {
        {"IPv4 of this host", {"-s", "198.18.0.1", "198.18.3.1"}, 0, "", nullptr, {local}},
        {"IPv6 of this host", {"-s", "2001:2::1", "2001:2:0:3::2"}, 0, "", nullptr, {local6}},
        {"IPv4 of no interface", {"-s", "198.18.77.7", "198.18.3.1"}, 1,
         "tervalin: source 198.18.77.7 is not an address of this host (Cannot assign requested address)\n", "",
         {addr("198.18.77.7")}},
        {"IPv6 of no interface", {"-s", "2001:2::77", "2001:2:0:3::2"}, 1,
         "tervalin: source 2001:2::77 is not an address of this host (Cannot assign requested address)\n", "",
         {v6("2001:2::77")}},
        {"IPv4 multicast", {"-s", "224.0.0.9", "198.18.3.1"}, 1,
         "tervalin: source 224.0.0.9 is not an address of this host (a multicast address)\n", "", {}},
        {"IPv6 multicast", {"-s", "ff02::1", "2001:2:0:3::2"}, 1,
         "tervalin: source ff02::1 is not an address of this host (a multicast address)\n", "", {}},
        {"IPv4-mapped", {"-s", "::ffff:198.18.0.1", "2001:2:0:3::2"}, 1,
         "tervalin: source ::ffff:198.18.0.1 is not an address of this host (an IPv4-mapped address)\n", "", {}},
        {"the other family's, refused as ever", {"-s", "2001:2::77", "198.18.3.1"}, 1, "",
         "tervalin: source 2001:2::77 is not of the destination's family\n", {}},
        {"a name, refused as ever", {"-s", "src.lab.example", "198.18.3.1"}, 1, "",
         "tervalin: unknown host src.lab.example\n", {}},
        {"no privilege comes first", {"-s", "198.18.77.7", "198.18.3.1"}, 5,
         "tervalin: icmp socket: Operation not permitted\n" + advice, "", {}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_both(net);
        net.foreign = {addr("198.18.77.7"), v6("2001:2::77")};
        net.open_fails_at = r.open_fails_at;
        std::vector<std::string> words = {"tervalin", "-n", "-q", "1", "-m", "1500"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(net.bind_checks, r.checked);
        if (r.status != 0) {
            EXPECT_EQ(o.out, r.out);
            EXPECT_TRUE(net.sent.empty());
            EXPECT_TRUE(net.bound.empty());
            continue;
        }
        ASSERT_FALSE(net.sent.empty());
        for (const sent_datagram& d : net.sent) {
            if (d.dst.family == AF_INET) {
                ASSERT_EQ(header_source(d), local);
            }
        }
        if (net.sent.front().dst.family == AF_INET6) {
            ASSERT_EQ(net.bound.size(), 1u);
            EXPECT_EQ(net.bound.begin()->second, local6);
        }
    }
}

// Only a raw socket refused for want of privilege (EPERM, EACCES) says what
// to do, after the system's own line; any other failure is its line alone.
TEST(Privilege, ARefusedRawSocketSaysWhatToDo) {
    struct row {
        const char* name;
        const char* destination;
        int open_fails_at;
        int open_errno;
        std::string err;
    } rows[] = {
        {"IPv4 receiving, not permitted", "198.18.3.1", 1, EPERM,
         "tervalin: icmp socket: Operation not permitted\n" + advice},
        {"IPv4 sending, access denied", "198.18.3.1", 2, EACCES, "tervalin: raw socket: Permission denied\n" + advice},
        {"IPv6 receiving, not permitted", "2001:2:0:3::2", 3, EPERM,
         "tervalin: icmp6 socket: Operation not permitted\n" + advice},
        {"IPv4, no memory", "198.18.3.1", 1, ENOBUFS,
         std::string("tervalin: icmp socket: ") + std::strerror(ENOBUFS) + "\n"},
        {"IPv6, not supported", "2001:2:0:3::2", 4, EAFNOSUPPORT,
         std::string("tervalin: raw6 socket: ") + std::strerror(EAFNOSUPPORT) + "\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_both(net);
        net.open_fails_at = r.open_fails_at;
        net.open_errno = r.open_errno;
        outcome o = run_line(net, {"tervalin", "-n", "-q", "1", "-m", "1500", r.destination});
        EXPECT_EQ(o.status, 5);
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(net.sent.empty());
    }
}

// The JSON Lines of a run written to standard output: one document a line.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::string::size_type from = 0;
    while (from < out.size()) {
        std::string::size_type end = out.find('\n', from);
        if (end == std::string::npos)
            end = out.size();
        lines.push_back(out.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// With several destinations (operands with --adaptive, or a list), want of
// privilege and a foreign source concern them all: the run stops once,
// before any destination is looked up or probed, with the one message and
// its status (5 or 1), not a failure of each (2); with --json, one document.
TEST(Privilege, SeveralDestinationsStopOnceForACauseTheyShare) {
    std::string list = ::testing::TempDir() + "privilege_use_targets.list";
    {
        std::ofstream f(list);
        f << "dst.lab.example\n198.18.3.1\n2001:2:0:3::2\n";
    }
    const std::string foreign_line =
        "tervalin: source 198.18.77.7 is not an address of this host (Cannot assign requested address)\n";
    struct row {
        const char* name;
        std::vector<std::string> words;
        int open_fails_at;
        int status;
        std::string err;
        const char* message;   // the document's error
    } rows[] = {
        {"operands, no privilege", {"--adaptive", "dst.lab.example", "2001:2:0:3::2"}, 1, 5,
         "tervalin: icmp socket: Operation not permitted\n" + advice, "tervalin: icmp socket: Operation not permitted"},
        {"a list, no privilege", {"--targets", list}, 2, 5, "tervalin: raw socket: Operation not permitted\n" + advice,
         "tervalin: raw socket: Operation not permitted"},
        {"IPv6 alone, no privilege", {"-6", "--targets", list}, 1, 5,
         "tervalin: icmp6 socket: Operation not permitted\n" + advice,
         "tervalin: icmp6 socket: Operation not permitted"},
        {"a foreign source", {"-s", "198.18.77.7", "--targets", list}, 0, 1, foreign_line,
         "tervalin: source 198.18.77.7 is not an address of this host (Cannot assign requested address)"},
    };
    for (const row& r : rows) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (json ? ", --json" : ""));
            scripted_net net;
            attach_both(net);
            net.addresses["dst.lab.example"] = dst;
            net.foreign = {addr("198.18.77.7")};
            net.open_fails_at = r.open_fails_at;
            std::vector<std::string> words = {"tervalin", "-n", "-m", "1500"};
            words.insert(words.end(), r.words.begin(), r.words.end());
            if (json)
                words.push_back("--json");
            outcome o = run_line(net, words);
            EXPECT_EQ(o.status, r.status);
            EXPECT_EQ(o.err, r.err);
            EXPECT_TRUE(net.sent.empty());
            for (const std::string& e : net.events)
                EXPECT_EQ(e.rfind("lookup", 0), std::string::npos) << e;
            if (!json) {
                EXPECT_EQ(o.out, "");
                continue;
            }
            std::vector<std::string> docs = lines_of(o.out);
            ASSERT_EQ(docs.size(), 1u) << o.out;
            nlohmann::json d = nlohmann::json::parse(docs[0]);
            EXPECT_EQ(d["error"], nlohmann::json({{"message", r.message}, {"status", r.status}}));
            EXPECT_EQ(d["run"]["exit_status"], r.status);
        }
    }
    // Want of privilege for the family of none of them is theirs alone: an
    // IPv6 socket refused leaves IPv4 destinations measured.
    scripted_net net;
    attach_both(net);
    // The ICMPv6 socket, opened after IPv4's three (ICMP, raw and, for the
    // adaptive mode's choice of method, TCP).
    net.open_fails_at = 4;
    outcome o = run_line(net, {"tervalin", "-n", "-m", "1500", "-q", "1", "--adaptive", "198.18.3.1", "2001:2:0:3::2"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "tervalin: icmp6 socket: Operation not permitted\n" + advice +
                         "tervalin: 1 of 2 destinations could not be measured\n");
    EXPECT_FALSE(net.sent.empty());
    std::remove(list.c_str());
}

}  // namespace
}  // namespace tervalin::testing
