// Whole runs with a forger beside the path: every probe also draws ICMP
// errors from an address on no path that claim to answer it but cannot (a
// quote of another datagram, a length no router's cut gives, an impossible
// MTU, the destination's answer from elsewhere, another probe's
// identification). The run must be the run without the forger, to the byte,
// with every forgery counted as ignored.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/packets.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

const net_addr local = addr("198.18.0.1");
const net_addr forger = addr("198.18.99.9");

net_addr addr6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return ipv6_addr(a);
}

const net_addr local6 = addr6("2001:2::1");
const net_addr forger6 = addr6("2001:2:0:99::9");

scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{addr("198.18.1.1"), 10000, 1}, {addr("198.18.2.1"), 2000, 5}, {addr("198.18.3.1"), 40000, 0.5}};
    return p;
}

scripted_path three_links6() {
    scripted_path p;
    p.local = local6;
    p.links = {{addr6("2001:2:0:1::1"), 10000, 1},
               {addr6("2001:2:0:2::1"), 2000, 5},
               {addr6("2001:2:0:3::2"), 40000, 0.5}};
    return p;
}

arrival forged(const bytes& data, const net_addr& from) { return arrival{0.1, data, from}; }

// What the forger sends for one IPv4 datagram d, quoting it.
std::vector<arrival> forgeries4(const sent_datagram& d) {
    bytes longest = d.data;  // length 65535, more fragments
    put16(longest, 2, 65535);
    put16(longest, 6, static_cast<std::uint16_t>(get16(longest, 6) | 0x2000));
    bytes elsewhere = d.data;  // to another destination
    elsewhere[19] ^= 1;
    bytes next_id = d.data;  // the identification one on (in one flow: another probe's)
    put16(next_id, 4, static_cast<std::uint16_t>(get16(next_id, 4) + 1));
    std::vector<arrival> v = {
        forged(icmp_error(3, 3, forger, local, d.data), forger),
        forged(icmp_error(11, 0, forger, local, longest), forger),
        forged(icmp_error(3, 4, forger, local, d.data, static_cast<std::uint16_t>(d.len)), forger),
        forged(icmp_error(3, 4, forger, local, d.data, 40), forger),
        forged(icmp_error(11, 0, forger, local, elsewhere), forger),
    };
    if (d.ip_id != 0)
        v.push_back(forged(icmp_error(11, 0, forger, local, next_id), forger));
    return v;
}

// What the forger sends for one IPv6 datagram d; in one flow, where the tag
// tells the probes apart, the quote of another probe's tag too.
std::vector<arrival> forgeries6(const sent_datagram& d, bool one_flow) {
    bytes quote = ipv6_probe(local6, d.dst, d.ttl, d.data);
    bytes elsewhere = quote;
    elsewhere[39] ^= 1;
    bytes next_tag = quote;  // the tag one on: another probe's
    next_tag[40 + 11] = static_cast<std::uint8_t>(next_tag[40 + 11] + 1);
    std::vector<arrival> v = {
        forged(icmp6_error(1, 4, quote), forger6),
        // Packet too big claiming 1280 for a probe no larger, or less than 1280.
        forged(icmp6_error(2, 0, quote, d.size <= 1280 ? 1280u : 1279u), forger6),
        forged(icmp6_error(3, 0, elsewhere), forger6),
    };
    if (one_flow)
        v.push_back(forged(icmp6_error(3, 0, next_tag), forger6));
    return v;
}

// Puts the forger beside the path of net: every datagram sent draws its
// forgeries before the path's answer; *sent counts them.
void add_forger(scripted_net& net, int* sent, bool one_flow = false) {
    auto path = net.on_send;
    net.on_send = [path, sent, one_flow](const sent_datagram& d) {
        std::vector<arrival> v = d.dst.family == AF_INET6 ? forgeries6(d, one_flow) : forgeries4(d);
        *sent += static_cast<int>(v.size());
        for (arrival& a : path(d))
            v.push_back(a);
        return v;
    };
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The document's top-level "ignored_answers" count, or -1.
int ignored_in(const std::string& doc) {
    std::string key = "\n  \"ignored_answers\": ";
    std::string::size_type at = doc.find(key);
    return at == std::string::npos ? -1 : std::atoi(doc.c_str() + at + key.size());
}

TEST(ForgedAnswers, ARunWithAForgerBesideThePathIsTheRunWithout) {
    struct row {
        const char* what;
        std::vector<std::string> options;
        bool ipv6;
    };
    for (const row& r : std::vector<row>{{"default", {"-q", "2"}, false},
                                         {"adaptive", {"--adaptive", "--budget", "20"}, false},
                                         {"default over IPv6", {"-q", "2"}, true},
                                         {"adaptive over IPv6", {"--adaptive", "--budget", "20"}, true}}) {
        SCOPED_TRACE(r.what);
        std::string json = ::testing::TempDir() + "forged_test.json";
        std::vector<std::string> words = {"tervalin", "-n", "--json=" + json};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back(r.ipv6 ? "2001:2:0:3::2" : "198.18.3.1");

        scripted_net quiet;
        attach_path(quiet, r.ipv6 ? three_links6() : three_links());
        outcome plain = run_line(quiet, words);
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(ignored_in(file_text(json)), 0);

        scripted_net net;
        attach_path(net, r.ipv6 ? three_links6() : three_links());
        int forgeries = 0;
        add_forger(net, &forgeries, r.options.front() == "--adaptive");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, plain.out);
        EXPECT_EQ(o.err, plain.err);
        EXPECT_GT(forgeries, 0);
        EXPECT_EQ(ignored_in(file_text(json)), forgeries);
        std::remove(json.c_str());
    }
}

// At -v the count closes the run on standard error, and each claim of the
// destination from the forger's address is said as it is read; without any
// answer ignored there is no such line.
TEST(ForgedAnswers, TheCountIsSaidAtVerbose) {
    scripted_net quiet;
    attach_path(quiet, three_links());
    outcome plain = run_line(quiet, {"tervalin", "-n", "-v", "-q", "1", "-m", "1500", "198.18.3.1"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("answers ignored"), std::string::npos) << plain.err;

    scripted_net net;
    attach_path(net, three_links());
    int forgeries = 0;
    add_forger(net, &forgeries);
    outcome o = run_line(net, {"tervalin", "-n", "-v", "-q", "1", "-m", "1500", "198.18.3.1"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string last = "tervalin: answers ignored, that fit no probe sent or could not be true: " +
                       std::to_string(forgeries) + "\n";
    ASSERT_GE(o.err.size(), last.size());
    EXPECT_EQ(o.err.substr(o.err.size() - last.size()), last) << o.err;
    EXPECT_NE(o.err.find("tervalin: port unreachable from 198.18.99.9 for 198.18.3.1: not from the destination, "
                         "ignored\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, plain.out);
}

}  // namespace
}  // namespace tervalin::testing
