// Whole runs in-process, from the command line to the exit status, against a
// scripted path: sockets, clock and pauses all behind the seam.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "transport/probe_packet.h"
#include "core/state.h"
#include "hop_setup.h"
#include "report/hostname.h"
#include "run/adaptive.h"
#include "run/driver.h"
#include "run/sockets.h"
#include "support/packets.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// Drops that note themselves among the events of the net in use.
scripted_net* noting_net = nullptr;
bool noting_drop(std::string*) {
    noting_net->events.push_back("drop");
    return true;
}
bool noting_failing_drop(std::string* why) {
    noting_net->events.push_back("drop");
    return failing_drop(why);
}

// The bandwidths of the link lines of a report, in Mbit/s.
std::vector<double> link_rates(const std::string& out) {
    std::vector<double> rates;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        double v = 0;
        char unit[8] = {};
        if (std::sscanf(line.c_str(), " | %lf %7s", &v, unit) == 2)
            rates.push_back(std::string(unit) == "Kb/s" ? v / 1000 : v);
    }
    return rates;
}

// The pipe of the summary line, or -1.
int pipe_of(const std::string& out) {
    std::string::size_type at = out.rfind(", pipe ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

// Three links: 10 Mbit/s and 1 ms, 2 Mbit/s and 5 ms, 40 Mbit/s and 0.5 ms.
scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 5}, {dst, 40000, 0.5}};
    return p;
}

// Link lines show the cumulative line at 1500 bytes: 2 + 1500 x 8 / 10000 =
// 3.2 ms, then 12 + 7.2 ms, then 13 + 7.5 ms.
const char* const plain_links =
    " |    10 Mb/s,   1.00 ms (3.20 ms)\n"
    " 1 198.18.1.1\n"
    " |   2.0 Mb/s,   5.00 ms (19.2 ms)\n"
    " 2 198.18.2.1\n"
    " |    40 Mb/s,   500 us (20.5 ms)\n"
    " 3 198.18.3.1\n";

TEST(WholeRun, SearchesTheMtuMeasuresEveryLinkAndSumsUp) {
    scripted_net net;
    attach_path(net, three_links());
    std::string trace = ::testing::TempDir() + "run_test.trace";
    outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "-D", trace, "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string("tervalin to 198.18.3.1 (198.18.3.1)\n"
                                 " mtu limited to 1500 bytes at local host\n"
                                 " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n") +
                         " 0 198.18.0.1\n" + plain_links +
                         "3 hops, rtt 13.0 ms (20.5 ms), bottleneck 2.0 Mb/s, pipe 5624 bytes\n");
    // The pipe is 2 x 1500 x S, S = 1.25 the path's slopes over the
    // bottleneck's 0.004 ms/byte, plus half: 5625 bytes with exact slopes,
    // one less by the microsecond clock.
    // The sockets were opened and set through the seam, receive socket
    // first, IPv4 then IPv6; the IPv6 ones closed once the destination
    // was known to be IPv4.
    ASSERT_EQ(net.opened.size(), 4u);
    EXPECT_EQ(net.opened[0].protocol, 1);
    EXPECT_EQ(net.opened[1].protocol, IPPROTO_RAW);
    EXPECT_EQ(net.opened[2].domain, AF_INET6);
    EXPECT_EQ(net.opened[2].protocol, IPPROTO_ICMPV6);
    EXPECT_EQ(net.opened[3].domain, AF_INET6);
    EXPECT_EQ(net.opened[3].protocol, IPPROTO_UDP);
    EXPECT_EQ(net.closed, (std::vector<int>{5, 6}));
    // The trace holds every hop's records, in order of the hops.
    std::ifstream in(trace);
    std::string line;
    int records[4][6] = {};
    int last_hop = 0;
    while (std::getline(in, line)) {
        int hop = 0, type = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &hop, &type), 2) << line;
        ASSERT_GE(hop, last_hop);
        last_hop = hop;
        records[hop][type]++;
    }
    for (int hop = 1; hop <= 3; hop++) {
        EXPECT_EQ(records[hop][0], 90) << hop;
        EXPECT_EQ(records[hop][1], 45) << hop;
        EXPECT_EQ(records[hop][2], 45) << hop;
        EXPECT_EQ(records[hop][5], 45) << hop;
    }
    std::remove(trace.c_str());
}

TEST(WholeRun, TheHopBeforeTheFirstReportedOneIsItsReference) {
    scripted_net net;
    attach_path(net, three_links());
    outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "-m", "1500", "-f", "3", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, o.out.rfind("pipe")),
              "tervalin to 198.18.3.1 (198.18.3.1)\n"
              " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n"
              " 2 198.18.2.1\n"
              " |    40 Mb/s,   500 us (20.5 ms)\n"
              " 3 198.18.3.1\n"
              "3 hops, rtt 13.0 ms (20.5 ms), bottleneck  40 Mb/s, ");
    // 13 ms over 0.0002 ms/byte, plus half of 2 x 1500: 66500 bytes, within
    // what the microsecond clock leaves of the offset.
    EXPECT_NEAR(pipe_of(o.out), 66500, 100);
}

// Two sizes, and two to four: the fit still gives each link its rate.
TEST(WholeRun, FewSizesStillMeasureEveryLink) {
    struct row {
        std::vector<std::string> options;
        const char* size_line;
    } rows[] = {
        {{"-Q", "2"}, " doing 2 probes at each of 2 sizes (64 to 1500 by 1436)\n"},
        {{"-m", "100"}, " doing 2 probes at each of 2 sizes (64 to 192 by 128)\n"},
        {{"-Q", "3"}, " doing 2 probes at each of 3 sizes (64 to 1500 by 716)\n"},
        {{"-Q", "4"}, " doing 2 probes at each of 4 sizes (64 to 1500 by 476)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.size_line);
        scripted_net net;
        attach_path(net, three_links());
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2"};
        if (r.options[0] == "-Q")
            words.insert(words.end(), {"-m", "1500"});
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find(r.size_line), std::string::npos) << o.out;
        // Within what the microsecond clock allows over the smallest span,
        // 128 bytes: about 2 % at 40 Mbit/s.
        std::vector<double> rates = link_rates(o.out);
        ASSERT_EQ(rates.size(), 3u) << o.out;
        EXPECT_NEAR(rates[0], 10, 0.2) << o.out;
        EXPECT_NEAR(rates[1], 2, 0.05) << o.out;
        EXPECT_NEAR(rates[2], 40, 1.5) << o.out;
        EXPECT_NE(o.out.find("bottleneck 2.0 Mb/s"), std::string::npos) << o.out;
    }
}

// Every probe of one size to hop 2 is lost (4 of 180, shown as dropped): hop
// 2 has no sample of that size, and both links around it must still read true.
TEST(WholeRun, AHopMissingOneSizeSpoilsNoLink) {
    for (int missing : {96, 608, 1472}) {
        SCOPED_TRACE(missing);
        scripted_net net;
        scripted_path p = three_links();
        p.lost = [missing](const sent_datagram& d) { return d.ttl == 2 && d.len == missing; };
        attach_path(net, p);
        outcome o = run_line(net, {"tervalin", "-n", "-q", "4", "-m", "1500", "198.18.3.1"});
        EXPECT_EQ(o.status, 0) << o.err;
        // The summary too, but for the last digit of the pipe: the fits run
        // over one size less.
        std::string links = plain_links;
        links.replace(links.find("(19.2 ms)") + 9, 0, ",  2% dropped");
        std::string head = std::string("tervalin to 198.18.3.1 (198.18.3.1)\n"
                                       " doing 4 probes at each of 45 sizes (64 to 1500 by 32)\n") +
                           " 0 198.18.0.1\n" + links + "3 hops, rtt 13.0 ms (20.5 ms), bottleneck 2.0 Mb/s, pipe 562";
        EXPECT_EQ(o.out.substr(0, head.size()), head);
    }
}

// Answers that show the probes are being fragmented on the way end the run
// with the message and status 1, after the hops measured before.
TEST(WholeRun, FragmentedProbesEndTheRunAfterWhatWasMeasured) {
    scripted_net net;
    attach_path(net, three_links());
    auto plain = net.on_send;
    net.on_send = [plain](const sent_datagram& d) {
        std::vector<arrival> a = plain(d);
        // The quoted header: a first fragment a router cut from the probe,
        // more fragments to come.
        if (d.ttl == 2)
            for (arrival& r : a) {
                r.data[28 + 6] |= 0x20;
                put16(r.data, 28 + 2, static_cast<std::uint16_t>(20 + (d.len - 20) / 16 * 8));
            }
        return a;
    };
    outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "-m", "1500", "198.18.3.1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find(" 1 198.18.1.1\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("\n 2 "), std::string::npos) << o.out;
    EXPECT_EQ(o.err.rfind("- packets being fragmented to ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(" bytes upstream of 198.18.2.1\n- restart tervalin with `-m "), std::string::npos)
        << o.err;
}

// A send that can never work ends the run with one message naming the cause
// and status 1, after the pause between attempts and the hops measured
// before; it is never a finished run.
TEST(WholeRun, SendsThatCannotWorkEndTheRunWithOneMessage) {
    const std::string perm = std::string("tervalin: cannot send probes to 198.18.3.1: ") +
                             std::strerror(EPERM) + "\n";
    struct row {
        const char* name;
        std::vector<std::string> options;
        bool fail_all;                 // else: EMSGSIZE above the first link's 1500
        std::string out;               // standard output
        std::string err;               // standard error, from its start
    } rows[] = {
        {"refused during the MTU search", {}, true, "tervalin to 198.18.3.1 (198.18.3.1)\n",
         perm + "tervalin: 10 sends in a row failed; stopping\n"},
        {"refused while measuring", {"-m", "1500"}, true,
         "tervalin to 198.18.3.1 (198.18.3.1)\n"
         " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n"
         " 0 localhost\n",
         perm + "tervalin: 10 sends in a row failed; stopping\n"},
        {"larger than the interface", {"-m", "3000"}, false,
         "tervalin to 198.18.3.1 (198.18.3.1)\n"
         " doing 2 probes at each of 92 sizes (64 to 3000 by 32)\n"
         " 0 198.18.0.1\n",
         "tervalin: a "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_path(net, three_links());
        if (r.fail_all)
            net.send_result = [](const sent_datagram&) -> ssize_t {
                errno = EPERM;
                return -1;
            };
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2"};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err.rfind(r.err, 0), 0u) << o.err;
        if (r.fail_all) {
            EXPECT_EQ(o.err, r.err);
            EXPECT_EQ(net.sent.size(), 10u);
        } else {
            int size = 0;
            ASSERT_EQ(std::sscanf(o.err.c_str(), "tervalin: a %d-byte probe", &size), 1) << o.err;
            EXPECT_GT(size, 1500);
            EXPECT_NE(o.err.find("-byte probe does not fit the outgoing interface; use a smaller -m\n"),
                      std::string::npos) << o.err;
        }
        if (r.options.empty())
            continue;
        // Failed measurement probes are paced like answered ones.
        if (r.fail_all) {
            EXPECT_EQ(net.pauses_ms.size(), 9u);
            for (double p : net.pauses_ms)
                EXPECT_GE(p, 50.0);
        }
    }
}

// A silent router between two 2 Mbit/s links: the next line covers both and
// says so, and the summary's bottleneck is not read off their sum.
TEST(WholeRun, ALineAfterAStarHopSpansItsLinks) {
    scripted_net net;
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 2}, {dst, 2000, 3}};
    p.links[1].silent = true;
    attach_path(net, p);
    outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "-w", "2", "-m", "1500", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, o.out.rfind("pipe")),
              "tervalin to 198.18.3.1 (198.18.3.1)\n"
              " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n"
              " 0 198.18.0.1\n"
              " |    10 Mb/s,   1.00 ms (3.20 ms)\n"
              " 1 198.18.1.1\n"
              " 2  *\n"
              " |   1.0 Mb/s,   5.00 ms (25.2 ms),  spans 2 links\n"
              " 3 198.18.3.1\n"
              "3 hops, rtt 12.0 ms (25.2 ms), bottleneck 2.0 Mb/s, ");
}

// Hops before the first reported one count too: with hop 2 silent and -f 3,
// the first line runs from the source.
TEST(WholeRun, ASilentHopBeforeTheFirstReportedOneSpansFromTheSource) {
    scripted_net net;
    scripted_path p = three_links();
    p.links[1].silent = true;
    attach_path(net, p);
    outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "-w", "2", "-m", "1500", "-f", "3", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(" 2  *\n |  "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(",  spans 3 links\n 3 198.18.3.1\n"), std::string::npos) << o.out;
}

// The highest first hop, 255: only hop 254 is probed, as its reference, and
// the walk ends there, the last probe TTL a byte holds. 256 is refused before
// any socket is opened (it would probe hop 255 under the name 256).
TEST(WholeRun, FirstHopAtTheTopOfTheTtlRange) {
    scripted_net net;
    attach_path(net, three_links());
    outcome o = run_line(net, {"tervalin", "-n", "-q", "2", "-m", "1500", "-f", "255", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string head = "tervalin to 198.18.3.1 (198.18.3.1)\n"
                             " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n"
                             "254 198.18.3.1\n";
    EXPECT_EQ(o.out.substr(0, head.size()), head);
    EXPECT_EQ(o.out.find(" | "), std::string::npos) << o.out;
    ASSERT_FALSE(net.sent.empty());
    for (const sent_datagram& d : net.sent)
        ASSERT_EQ(d.ttl, 254);

    scripted_net refused;
    attach_path(refused, three_links());
    o = run_line(refused, {"tervalin", "-n", "-q", "2", "-m", "1500", "-f", "256", "198.18.3.1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "min ttl must be >1 & <256\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(refused.opened.empty());
    EXPECT_TRUE(refused.sent.empty());
}

// Hop 0's line names this host by the address the routers sent their ICMP
// to, though nothing of the MTU search answered (the destination is silent)
// or no search ran: in the hop-by-hop mode the line waits for hop 1's
// answers. With no answer at all it stays localhost.
TEST(WholeRun, HopZeroIsNamedByTheAddressTheRoutersAnswered) {
    struct row {
        const char* name;
        std::vector<std::string> options;
        bool all_silent;
        const char* first_lines;  // hop 0's line and what follows it
    } rows[] = {
        {"silent destination", {}, false, " 0 198.18.0.1\n |    10 Mb/s,   1.00 ms (3.20 ms)\n 1 198.18.1.1\n"},
        {"no MTU search", {"-m", "1500"}, false, " 0 198.18.0.1\n |    10 Mb/s,   1.00 ms (3.20 ms)\n 1 198.18.1.1\n"},
        {"adaptive", {"--adaptive", "--method=udp"}, false, " 0 198.18.0.1\n |    10 Mb/s ["},
        {"nothing answers", {"-m", "1500"}, true, " 0 localhost\n 1  *\n 2  *\n 3  *\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        scripted_path p = three_links();
        for (std::size_t k = r.all_silent ? 0 : p.links.size() - 1; k < p.links.size(); k++)
            p.links[k].silent = true;
        attach_path(net, p);
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2", "-w", "2", "-l", "3"};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0) << o.err;
        std::string::size_type at = o.out.find("\n 0 ");
        ASSERT_NE(at, std::string::npos) << o.out;
        EXPECT_EQ(o.out.substr(at + 1, std::strlen(r.first_lines)), r.first_lines) << o.out;
    }
}

// One record of a trace file.
struct trace_record {
    int hop = 0, type = 0;
    double size = 0, value = 0;
};

std::vector<trace_record> read_trace(const std::string& path) {
    std::vector<trace_record> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        trace_record r;
        if (std::sscanf(line.c_str(), "%d %d %lf %lf", &r.hop, &r.type, &r.size, &r.value) == 4)
            out.push_back(r);
    }
    return out;
}

// How many records of each (hop, type) a trace holds.
std::map<std::pair<int, int>, int> record_counts(const std::vector<trace_record>& trace) {
    std::map<std::pair<int, int>, int> n;
    for (const trace_record& r : trace)
        n[{r.hop, r.type}]++;
    return n;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Hop 1 takes sends 1 to 90; the signal comes with hop 2's 40th probe. The
// hop lines printed stay, the summary is hop 1's and says it is partial, the
// trace keeps hop 2's answered probes as raw records, nothing more is sent,
// and a progress line or unreachable mark left open on standard error is
// ended before the message.
TEST(Interrupt, MidHopKeepsWhatWasMeasured) {
    struct row {
        const char* name;
        int signal;
        bool verbose;
        bool marks;        // hop 2 answers its 64-byte probes with host unreachable
        int status;
        const char* err;   // standard error, or its end when verbose or marked
    } rows[] = {
        {"SIGINT", SIGINT, false, false, 130, "tervalin: interrupted at hop 2\n"},
        {"SIGTERM", SIGTERM, false, false, 143, "tervalin: interrupted at hop 2\n"},
        {"progress line open", SIGINT, true, false, 130, "\r\ntervalin: interrupted at hop 2\n"},
        {"unreachable mark open", SIGTERM, false, true, 143, " !H (198.18.2.1)\ntervalin: interrupted at hop 2\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_path(net, three_links());
        if (r.marks) {
            auto plain = net.on_send;
            net.on_send = [plain](const sent_datagram& d) {
                std::vector<arrival> a = plain(d);
                if (d.ttl == 2 && d.len == 64)
                    for (arrival& x : a)
                        x.data = icmp_error(3, 1, x.from, local, d.data);
                return a;
            };
        }
        net.interrupt_after_sends = 130;
        net.interrupt_signal = r.signal;
        std::string trace = ::testing::TempDir() + "run_test_interrupt.trace";
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2", "-m", "1500", "-D", trace, "198.18.3.1"};
        if (r.verbose)
            words.insert(words.begin() + 1, "-v");
        outcome o = run_line(net, words);
        EXPECT_TRUE(net.catching);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.out, "tervalin to 198.18.3.1 (198.18.3.1)\n"
                         " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n"
                         " 0 198.18.0.1\n"
                         " |    10 Mb/s,   1.00 ms (3.20 ms)\n"
                         " 1 198.18.1.1\n"
                         // 2 ms over 0.0008 ms/byte is below 2 x 1500 x 1,
                         // so the pipe is 3000 plus half.
                         "partial: 1 hops, rtt 2.00 ms (3.20 ms), bottleneck  10 Mb/s, pipe 4500 bytes\n");
        if (r.verbose || r.marks) {
            EXPECT_TRUE(ends_with(o.err, r.err)) << o.err.substr(o.err.size() > 200 ? o.err.size() - 200 : 0);
        } else {
            EXPECT_EQ(o.err, r.err);
        }
        EXPECT_EQ(net.sent.size(), 130u);

        // Hop 1 whole; hop 2 only the samples of its probes answered before
        // the signal (sends 91 to 129), in their order; no estimate for it.
        std::vector<trace_record> t = read_trace(trace);
        std::map<std::pair<int, int>, int> n = record_counts(t);
        EXPECT_EQ(n[std::make_pair(1, 0)], 90);
        EXPECT_EQ(n[std::make_pair(1, 5)], 45);
        std::vector<double> want, got;
        for (std::size_t k = 90; k < 129; k++)
            if (!(r.marks && net.sent[k].len == 64))
                want.push_back(net.sent[k].len + reply_len(net.sent[k].len));
        for (const trace_record& x : t)
            if (x.hop == 2)
                got.push_back(x.type == 0 ? x.size : -x.type);
        EXPECT_EQ(got, want);
        EXPECT_EQ(n.count({3, 0}), 0u);
        std::remove(trace.c_str());
    }
}

// Interrupts before any link line: during the MTU search (the fifth size),
// during the unreported hop before -f's first hop, and during the first
// reported hop (the reference hop alone has no link to sum up; its records
// are in the trace all the same).
TEST(Interrupt, BeforeTheFirstReportedHop) {
    const std::string head = "tervalin to 198.18.3.1 (198.18.3.1)\n";
    const std::string sizes = " doing 2 probes at each of 45 sizes (64 to 1500 by 32)\n";
    struct row {
        const char* name;
        std::vector<std::string> options;
        int after_sends;
        std::string out;
        const char* err;
        std::map<std::pair<int, int>, int> records;   // (hop, type): count, of those kept
    } rows[] = {
        {"MTU search", {}, 5, head + "partial: no hop measured\n", "tervalin: interrupted\n", {}},
        {"hop before -f 3", {"-m", "1500", "-f", "3"}, 50, head + sizes + "partial: no hop measured\n",
         "tervalin: interrupted at hop 2\n", {{{2, 0}, 49}, {{2, 1}, 0}}},
        {"first hop of -f 3", {"-m", "1500", "-f", "3"}, 100,
         head + sizes + " 2 198.18.2.1\npartial: no hop measured\n",
         "tervalin: interrupted at hop 3\n", {{{2, 0}, 90}, {{2, 5}, 45}, {{3, 0}, 9}, {{3, 1}, 0}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_path(net, three_links());
        net.interrupt_after_sends = r.after_sends;
        std::string trace = ::testing::TempDir() + "run_test_early.trace";
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2", "-D", trace};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 130);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(net.sent.size(), static_cast<std::size_t>(r.after_sends));
        std::map<std::pair<int, int>, int> n = record_counts(read_trace(trace));
        for (const auto& [key, count] : r.records)
            EXPECT_EQ(n[key], count) << "hop " << key.first << " type " << key.second;
        if (r.records.empty()) {
            EXPECT_TRUE(n.empty());
        }
        std::remove(trace.c_str());
    }
}

// A report with every interval's figures taken out ("[..]"), for the
// lines' words; and the bandwidth intervals in Mbit/s, in order.
std::string without_intervals(const std::string& out) {
    std::string s;
    bool in = false;
    for (char c : out) {
        if (c == '[') {
            in = true;
            s += "[..";
        }
        if (c == ']')
            in = false;
        if (!in)
            s += c;
    }
    return s;
}

std::vector<std::pair<double, double>> bandwidth_intervals(const std::string& out) {
    std::vector<std::pair<double, double>> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        double rate = 0, lo = 0, hi = 0;
        char unit[8] = {};
        if (std::sscanf(line.c_str(), " | %lf %7s [%lf, %lf]", &rate, unit, &lo, &hi) == 4)
            v.emplace_back(lo, hi);
    }
    return v;
}

// The adaptive mode on an exact path: the discovery pass (a probe a hop,
// answered) and nine rounds of 3 sizes, 27 probes a hop, bring the first
// look, which leaves every link no spread at all, only the allowance for
// what a spread cannot show. That settles the first two links; the 40 Mbit/s
// link behind a 2 Mbit/s one inherits a share of the path's whole per-byte
// time too wide for 5 %, so it is beyond reach, said in figures, and the run
// stops there with the summary and the counts.
TEST(Adaptive, AnExactPathSettlesOrIsBeyondReachAtTheFirstLook) {
    scripted_net net;
    attach_path(net, three_links());
    std::string trace = ::testing::TempDir() + "adaptive_test.trace";
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500", "-D", trace, "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::string words = without_intervals(o.out);
    std::string::size_type at = words.find("beyond reach: adds about ");
    ASSERT_NE(at, std::string::npos) << o.out;
    std::string::size_type end = words.find('\n', at);
    std::string beyond = words.substr(at, end - at);
    double share = 0, needed = 0;
    int hop = 0;
    ASSERT_EQ(std::sscanf(beyond.c_str(), "beyond reach: adds about %lf%% of the path's time per byte to hop %d, %lf%% needed",
                          &share, &hop, &needed),
              3)
        << beyond;
    EXPECT_EQ(hop, 3);
    EXPECT_LT(share, needed);   // beyond reach: it adds too little to be told apart
    words.replace(at, end - at, "beyond reach: ...");
    EXPECT_EQ(words,
              "tervalin to 198.18.3.1 (198.18.3.1)\n"
              " adaptive: 3 sizes a round (64 to 1472), links to 5% at 95% confidence, at most 1440 probes a hop"
              " and 600 s\n"
              " adaptive: one flow, UDP ports 57630 to 33434\n"
              " 0 198.18.0.1\n"
              " |   10.0 Mb/s [..],   1.00 ms [..] (3.20 ms)\n"
              " 1 198.18.1.1\n"
              " |   2.0 Mb/s [..],   5.00 ms [..] (19.2 ms)\n"
              " 2 198.18.2.1\n"
              " |    40 Mb/s [..],   500 us [..] (20.5 ms),  beyond reach: ...\n"
              " 3 198.18.3.1\n"
              "3 hops, rtt 13.0 ms (20.5 ms), bottleneck 2.0 Mb/s, pipe 5626 bytes\n"
              " adaptive: 81 probes in 9.26 sec; 2 settled, 1 beyond reach\n");
    // The settled links' intervals hold the scripted rates within 5 %.
    std::vector<std::pair<double, double>> iv = bandwidth_intervals(o.out);
    ASSERT_EQ(iv.size(), 3u) << o.out;
    const double rates[] = {10, 2, 40};
    for (std::size_t k = 0; k < 3; k++) {
        EXPECT_LE(iv[k].first, rates[k]) << k;
        EXPECT_GE(iv[k].second, rates[k]) << k;
        if (k < 2) {
            EXPECT_LE(iv[k].second - iv[k].first, 2 * 0.05 * rates[k] * 1.02) << k;
        }
    }
    // Every sample of every hop is in the trace, with the link's records,
    // hop after hop: 27 samples, one record for each of the 3 sizes.
    std::vector<trace_record> records = read_trace(trace);
    for (std::size_t i = 1; i < records.size(); i++)
        ASSERT_GE(records[i].hop, records[i - 1].hop) << i;
    std::map<std::pair<int, int>, int> n = record_counts(records);
    for (int h = 1; h <= 3; h++) {
        EXPECT_EQ(n[std::make_pair(h, 0)], 27) << h;
        EXPECT_EQ(n[std::make_pair(h, 1)], 3) << h;
    }
    std::remove(trace.c_str());
}

// Every datagram of an adaptive run, the MTU search's included, goes in one
// flow: the run's source port (57630 from the scripted secret) to the base
// port, each told by its identification field, the keyed permutation of its
// sequence number. The hop-by-hop mode keeps its own wire format: the ident
// (37010 for pid 4242) to the destination port that carries six bits of the
// sequence number, and the identification left to the kernel.
TEST(Adaptive, EveryProbeOfTheRunInOneFlow) {
    struct row {
        std::vector<std::string> options;
        bool one_flow;
        int port;
        const char* flow_line;  // expected in the report, or nullptr: none
    } rows[] = {
        {{"--adaptive", "--method=udp"}, true, 33434, " adaptive: one flow, UDP ports 57630 to 33434\n"},
        {{"--adaptive", "--method=udp", "-p", "40000"}, true, 40000, " adaptive: one flow, UDP ports 57630 to 40000\n"},
        {{"-q", "8", "-Q", "4"}, false, 33434, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.options));
        scripted_net net;
        attach_path(net, three_links());
        std::vector<std::string> words = {"tervalin", "-n"};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_GT(net.sent.size(), 40u);
        // The MTU search came first: don't-fragment probes at TTL 250.
        EXPECT_EQ(net.sent[0].frag, 0x4000);
        EXPECT_EQ(net.sent[0].ttl, 250);
        for (std::size_t i = 0; i < net.sent.size(); i++) {
            const sent_datagram& d = net.sent[i];
            int seq = static_cast<int>(i) + 1;
            ASSERT_EQ(d.sport, r.one_flow ? 57630 : 37010) << "datagram " << i;
            if (r.one_flow) {
                ASSERT_EQ(d.dport, r.port) << "datagram " << i;
                ASSERT_EQ(d.ip_id, probe_ip_id(seq)) << "datagram " << i;
                ASSERT_NE(d.ip_id, 0) << "datagram " << i;
            } else {
                ASSERT_EQ(d.dport, r.port + (seq & 0x3f)) << "datagram " << i;
                ASSERT_EQ(d.ip_id, 0) << "datagram " << i;
            }
        }
        if (r.flow_line != nullptr) {
            EXPECT_NE(o.out.find(r.flow_line), std::string::npos) << o.out;
        } else {
            EXPECT_EQ(o.out.find("one flow"), std::string::npos) << o.out;
        }
    }
}

// Hop 2 behind a per-flow balancer: the main branch is 10 Mbit/s all the way,
// the other (r2b) 2 Mbit/s into r2b and 20 Mbit/s out of it, and the
// destination answers both from its one address. An odd destination port
// takes the other branch. The adaptive mode's one flow takes one branch for
// the whole run: every hop answers from one address, and the links read that
// branch's rates. The hop-by-hop mode's probes spread over both (the "->"
// line), which shows the balancer is there.
TEST(Adaptive, APerFlowBalancerGivesTheWholeRunOneBranch) {
    const net_addr r2b = addr("198.19.2.1");
    scripted_path p = three_links();
    p.links = {{r1, 10000, 1}, {r2, 10000, 1}, {dst, 10000, 1}};
    p.branch = {{r1, 10000, 1}, {r2b, 2000, 1}, {dst, 20000, 1}};
    p.takes_branch = [](const sent_datagram& d) { return (d.dport & 1) != 0; };
    struct row {
        std::vector<std::string> options;
        const char* hop2;            // host line of hop 2
        std::vector<double> rates;   // Mbit/s; empty: not checked
        bool other_router;           // a "->" line
    } rows[] = {
        {{"--adaptive", "-p", "33434"}, " 2 198.18.2.1\n", {10, 10, 10}, false},
        {{"--adaptive", "-p", "33435"}, " 2 198.19.2.1\n", {10, 2, 20}, false},
        {{"-q", "2", "-Q", "4", "-p", "33434"}, nullptr, {}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.options));
        scripted_net net;
        attach_path(net, p);
        std::vector<std::string> words = {"tervalin", "-n", "-m", "1500"};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.find("->") != std::string::npos, r.other_router) << o.out;
        if (r.other_router) {
            EXPECT_NE(o.out.find(" 2?"), std::string::npos) << o.out;
            continue;
        }
        EXPECT_EQ(o.out.find('?'), std::string::npos) << o.out;  // no flag, no unbounded interval
        EXPECT_NE(o.out.find(r.hop2), std::string::npos) << o.out;
        std::vector<double> rates = link_rates(o.out);
        ASSERT_EQ(rates.size(), r.rates.size()) << o.out;
        for (std::size_t k = 0; k < rates.size(); k++)
            EXPECT_NEAR(rates[k], r.rates[k], 0.02 * r.rates[k]) << "link " << k + 1 << "\n" << o.out;
    }
}

// On a terminal, one live line on standard error while the rounds run,
// rewritten in place and cleared at the end; the report is the same. With
// -V, or when standard error is no terminal, not a character of it.
TEST(Adaptive, ALiveLineOnlyOnATerminal) {
    struct row {
        bool tty;
        std::vector<std::string> extra;
        bool live;
    } rows[] = {{true, {}, true}, {true, {"-V"}, false}, {false, {}, false}};
    std::string report;
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.extra) + (r.tty ? " tty" : " no tty"));
        scripted_net net;
        net.stderr_is_tty = r.tty;
        attach_path(net, three_links());
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive", "-m", "1500"};
        words.insert(words.end(), r.extra.begin(), r.extra.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0);
        if (report.empty())
            report = o.out;
        EXPECT_EQ(o.out, report);
        if (!r.live) {
            EXPECT_EQ(o.err, "");
            continue;
        }
        // One rewrite per probe: 81 of them, then the clearing one.
        std::size_t lines = 0;
        for (char c : o.err)
            lines += c == '\r' ? 1 : 0;
        EXPECT_EQ(lines, 2u * 82u);
        EXPECT_EQ(o.err.find('\n'), std::string::npos);
        // Discovery is its own, before any link is known; then the rounds,
        // none refining a link before the first look (which settles or gives
        // up every link here).
        EXPECT_NE(o.err.find("\r0/0 links done, discovering, 1 probes, 0 s, at most 600 s left"),
                  std::string::npos);
        EXPECT_EQ(o.err.find("\r0/0 links done, discovering, 4 probes"), std::string::npos);
        EXPECT_NE(o.err.find("\r0/3 links done, round 1, 4 probes, "), std::string::npos);
        EXPECT_EQ(o.err.find("refining"), std::string::npos);
        std::string::size_type at = o.err.rfind("\r0/3 links done");
        ASSERT_NE(at, std::string::npos);
        std::string last = "\r0/3 links done, round 9, 81 probes, ";
        EXPECT_EQ(o.err.substr(at, last.size()), last);
    }
}

// The adaptive report at its edges: a silent router (its star line, and a
// line over both links around it), a first reported hop (the hop before it
// measured as its reference), a budget spent before any interval (lines
// marked unsettled), an interrupt (what was measured, a partial summary,
// status 130), and sends that start failing for good (what was measured, a
// partial summary, then the error and its status).
TEST(Adaptive, SilenceFirstHopBudgetAndInterrupt) {
    struct row {
        const char* name;
        std::vector<std::string> options;
        bool silent2;
        int interrupt_after;
        int status;
        std::vector<std::string> has;       // pieces of standard output, its intervals' figures left out
        std::vector<std::string> has_not;
        int fail_after = 0;                 // sends after which every send fails
    } rows[] = {
        {"silent router", {}, true, 0, 0,
         {" 1 198.18.1.1\n 2  *\n |   1.9 Mb/s [..],   5.50 ms [..] (20.5 ms),  spans 2 links\n"
          " 3 198.18.3.1\n3 hops, rtt ",
          "; every link settled\n"},
         {"unsettled", "beyond reach"}},
        // The reference link's hop only for the first reported link: its
        // line and count are not the report's.
        {"first reported hop", {"-f", "3"}, false, 0, 0,
         {" 2 198.18.2.1\n |    40 Mb/s [..],   500 us [..] (20.5 ms),  beyond reach: adds about ",
          " 3 198.18.3.1\n3 hops, rtt ", "; 1 beyond reach\n"},
         {" 1 198.18.1.1", " 0 ", "settled"}},
        {"budget", {"--budget", "2"}, false, 0, 0,
         {" |   10.0 Mb/s [..],   1.00 ms [..] (3.20 ms),  unsettled: budget spent\n",
          " adaptive: 18 probes in 2.02 sec; budget spent; 3 unsettled\n"},
         {"every link settled"}},
        {"interrupt", {}, false, 20, 130,
         {"\npartial: 3 hops, rtt ", "; interrupted; 3 unsettled\n", ",  unsettled: interrupted\n"},
         {"\n3 hops"}},
        {"sends failing", {}, false, 0, 1,
         {" 2 198.18.2.1\n |", "\npartial: 3 hops, rtt ", "; stopped by an error\n",
          ",  unsettled: stopped by an error\n"},
         {"\n3 hops"}, 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        scripted_path p = three_links();
        p.links[1].silent = r.silent2;
        attach_path(net, p);
        net.interrupt_after_sends = r.interrupt_after;
        if (r.fail_after > 0) {
            auto plain = net.send_result;
            net.send_result = [plain, &net, fail = r.fail_after](const sent_datagram& d) -> ssize_t {
                if (static_cast<int>(net.sent.size()) <= fail)
                    return plain(d);
                errno = EPERM;
                return -1;
            };
        }
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500", "-w", "2"};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, r.status) << o.err;
        std::string out = without_intervals(o.out);
        for (const std::string& piece : r.has)
            EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << o.out;
        for (const std::string& piece : r.has_not)
            EXPECT_EQ(out.find(piece), std::string::npos) << piece << "\n" << o.out;
        if (r.status == 130) {
            EXPECT_EQ(o.err, "tervalin: interrupted\n");
            EXPECT_EQ(net.sent.size(), 20u);
        }
        if (r.fail_after > 0) {
            EXPECT_EQ(o.err, std::string("tervalin: cannot send probes to 198.18.3.1: ") + std::strerror(EPERM) +
                                 "\ntervalin: 10 sends in a row failed; stopping\n");
            EXPECT_EQ(net.sent.size(), 30u);
        }
        if (std::string(r.name) == "budget") {
            EXPECT_EQ(o.err,
                      "tervalin: warning: a budget of 2 s is too short for a first verdict on this path;"
                      " about 9 s would do\n");
        } else if (r.status == 0) {
            EXPECT_EQ(o.err, "");
        }
    }
}

// A hop that answers too few probes, evenly, whatever their pace (taken
// first for a rate limit and paced, it goes on losing once its spacing can
// grow no more): inside the path it is passed over as a silent router is,
// its star line and one line over both links around it, measured from the
// hops either side of it to their own intervals, and the summary from the
// hops measured, not from what the scarce hop's few answers give. At the
// destination there is no hop beyond it: its link is left with too few
// answers, said in its figures, and the links before it settle.
TEST(Adaptive, AHopAnsweringTooFewIsSpannedOrSaysSo) {
    struct row {
        const char* name;
        bool four_links;                 // else three_links()
        int scarce;                      // the hop that answers too few
        int answered, of;                // it answers `answered` of every `of` probes, from its first
        std::vector<std::string> has;    // pieces of standard output, its intervals' figures left out
        std::vector<std::string> has_not;
    } rows[] = {
        {"hop 3 of four links answers 15 %", true, 3, 3, 20,
         {" 0 198.18.0.1\n |   8.0 Mb/s [..],   1.00 ms [..] (3.50 ms)\n 1 198.18.1.1\n"
          " |   2.0 Mb/s [..],   500 us [..] (10.5 ms)\n 2 198.18.2.1\n 3  *\n"
          " |   3.2 Mb/s [..],   2.25 ms [..] (18.8 ms),  spans 2 links\n 4 198.18.3.1\n"
          "4 hops, rtt 7.50 ms (18.8 ms), bottleneck 2.0 Mb/s, pipe 8437 bytes\n",
          "; every link settled\n"},
         {"too few answers", "??", "rate-limited"}},
        {"hop 2 of three links answers one in seven", false, 2, 1, 7,
         {" 1 198.18.1.1\n 2  *\n |   1.9 Mb/s [..],   5.50 ms [..] (20.5 ms),  spans 2 links\n 3 198.18.3.1\n"
          "3 hops, rtt 13.0 ms (20.5 ms), ",
          "; every link settled\n"},
         {"too few answers", "??"}},
        {"the destination answers one in seven", false, 3, 1, 7,
         {" 0 198.18.0.1\n |   10.0 Mb/s [..],   1.00 ms [..] (3.20 ms)\n 1 ", " 2 198.18.2.1\n |  ",
          ",  too few answers: hop 3 answered ", "; 2 settled, 1 with too few answers\n"},
         {"spans"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        scripted_path p = three_links();
        if (r.four_links)
            p.links = {{r1, 8000, 1.0}, {r2, 2000, 0.5}, {addr("198.18.2.9"), 4000, 0.25}, {dst, 16000, 2.0}};
        int to_scarce = 0;
        p.lost = [&to_scarce, &r](const sent_datagram& d) {
            return d.ttl == r.scarce && to_scarce++ % r.of >= r.answered;
        };
        attach_path(net, p);
        outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "-m", "1500", "198.18.3.1"});
        EXPECT_EQ(o.status, 0) << o.err;
        std::string out = without_intervals(o.out);
        for (const std::string& piece : r.has)
            EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << o.out;
        for (const std::string& piece : r.has_not)
            EXPECT_EQ(out.find(piece), std::string::npos) << piece << "\n" << o.out;
        std::string::size_type at = out.find(",  too few answers: hop ");
        if (at == std::string::npos)
            continue;
        int hop = 0, answered = 0, counted = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + at, ",  too few answers: hop %d answered %d of %d probes", &hop, &answered,
                              &counted),
                  3);
        EXPECT_EQ(hop, r.scarce);
        EXPECT_LT(2 * answered, counted);
        EXPECT_GE(counted, 8);
    }
}

// Queueing noise on the answers of hops 2 and 3 (up to 3 ms, thin near its
// floor, drawn the same way every run): at the first look the 40 Mbit/s link
// behind the 2 Mbit/s one has an interval still wide enough that its top
// (8.6 Mbit/s) would keep it within reach, yet its estimate shows it adds
// far too little of the path's time per byte. It is given up there, after
// the 27 probes of nine rounds (judged at the top: 75), with the share of
// its estimate in its words.
TEST(Adaptive, AFastLinkIsGivenUpAtItsFirstLookOnItsEstimate) {
    scripted_net net;
    scripted_path path = three_links();
    path.links.back().delay_ms = 1.0;   // a delay bound of 50 us, which its allowance is within
    attach_path(net, path);
    std::function<double()> draw = fixed_draws(12345);
    delay_answers(net, [draw](int ttl) {
        if (ttl < 2)
            return 0.0;
        double u = draw();
        return 3.0 * u * u * u;   // thin near the floor: slow to converge
    });
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "-m", "1500", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string::size_type at = o.out.find(",  beyond reach: adds about ");
    ASSERT_NE(at, std::string::npos) << o.out;
    double share = 0, needed = 0;
    int hop = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str() + at, ",  beyond reach: adds about %lf%% of the path's time per byte to hop %d,"
                                              " %lf%% needed", &share, &hop, &needed), 3) << o.out;
    EXPECT_EQ(hop, 3);
    EXPECT_LT(share, needed / 2) << o.out;
    int to_dst = 0;
    for (const sent_datagram& d : net.sent)
        to_dst += d.ttl == 3 ? 1 : 0;
    // The MTU search's probes (-m: none) aside, nine rounds of three sizes.
    EXPECT_EQ(to_dst, 27) << o.out;
}

// Wide noise on the answers of the last hop (up to 2 ms, even), behind
// links slow enough to keep its 20 Mbit/s within reach, and a cap of 90
// probes a hop (-q 2 of 45 sizes): at round 21 its spread is still far too
// wide for the 30 rounds the cap allows, so it is given up there, after 63
// probes, with the probes it would need in its words and in the JSON
// report, instead of being probed up to the cap.
TEST(Adaptive, ALinkThatNarrowsTooSlowlyForTheCapIsGivenUp) {
    scripted_net net;
    scripted_path path;
    path.local = local;
    path.links = {{r1, 10000, 1}, {r2, 5000, 2}, {dst, 20000, 0.5}};
    attach_path(net, path);
    std::function<double()> draw = fixed_draws(777);
    delay_answers(net, [draw](int ttl) { return ttl == 3 ? 2.0 * draw() : 0.0; });
    std::string json = ::testing::TempDir() + "run_test_slow.json";
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "-q", "2", "-m", "1500", "--json=" + json, "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string::size_type at = o.out.find(",  unsettled: narrows too slowly: about ");
    ASSERT_NE(at, std::string::npos) << o.out;
    int needed = 0, allowed = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str() + at, ",  unsettled: narrows too slowly: about %d probes a hop would settle it,"
                                              " %d allowed", &needed, &allowed), 2) << o.out;
    EXPECT_EQ(allowed, 90);
    EXPECT_GT(needed, allowed);
    int to_dst = 0;
    for (const sent_datagram& d : net.sent)
        to_dst += d.ttl == 3 ? 1 : 0;
    EXPECT_EQ(to_dst, 63) << o.out;
    EXPECT_NE(o.out.find("; 2 settled, 1 unsettled\n"), std::string::npos) << o.out;
    std::ifstream in(json);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(doc.find("\"probes_needed\": " + std::to_string(needed)), std::string::npos) << doc;
}

// An exact path whose last link's delay allowance (about 19 us one-way,
// from the path's time per byte up to it) is too wide for more probes to be
// worth it beside a spread as wide (27 us against 25), yet with no spread
// at all its interval, allowance and all, is within the 25 us asked: it is
// settled, not given up as beyond reach.
TEST(Adaptive, AnIntervalWithinTheBoundsSettlesWhateverItsAllowance) {
    scripted_net net;
    scripted_path p;
    p.local = local;
    p.links = {{r1, 20000, 0.5}, {addr("198.18.2.1"), 10000, 2}, {addr("198.18.3.1"), 5000, 1},
               {addr("198.18.4.1"), 3000, 0.5}};
    attach_path(net, p);
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500", "198.18.4.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find("beyond reach"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" adaptive: 108 probes in "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("; every link settled\n"), std::string::npos) << o.out;
}

// A router that answers from a slow path: hop 2's answers come 0 to 0.3 ms
// late, in even steps, except that its first 30 all come 0.15 ms late or
// more. From those alone, the first look's intervals are as narrow as from
// answers on their floor, and put both of its links' delays 70 us off,
// outside them. Too few of the answers lie near their fastest for the
// floor to be trusted, so both links wait for more rounds, and settle with
// the truth inside their intervals, within the 5 % and the 50 us asked.
TEST(Adaptive, ARouterAnsweringFromASlowPathHoldsItsLinksBack) {
    scripted_net net;
    scripted_path path;
    path.local = local;
    path.links = {{r1, 10000, 1}, {r2, 5000, 2}, {dst, 8000, 1.5}};
    attach_path(net, path);
    int answers = 0;
    delay_answers(net, [&answers](int ttl) {
        if (ttl != 2)
            return 0.0;
        int k = answers++;
        return k < 30 ? 0.15 + 0.15 * (k % 10) / 9 : 0.3 * (k % 10) / 9;
    });
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("; every link settled\n"), std::string::npos) << o.out;
    EXPECT_GT(answers, 30) << o.out;
    const double rates[] = {10, 5, 8}, delays[] = {1, 2, 1.5};
    std::istringstream in(o.out);
    std::string line;
    std::size_t k = 0;
    while (std::getline(in, line)) {
        double rate = 0, rlo = 0, rhi = 0, delay = 0, dlo = 0, dhi = 0;
        if (std::sscanf(line.c_str(), " | %lf Mb/s [%lf, %lf], %lf ms [%lf, %lf]", &rate, &rlo, &rhi, &delay, &dlo,
                        &dhi) != 6)
            continue;
        ASSERT_LT(k, 3u) << o.out;
        EXPECT_NEAR(rate, rates[k], 0.05 * rates[k]) << line;
        EXPECT_NEAR(delay, delays[k], 0.05) << line;
        EXPECT_LE(dlo, delays[k]) << line;
        EXPECT_GE(dhi, delays[k]) << line;
        EXPECT_LE(rlo, rates[k]) << line;
        EXPECT_GE(rhi, rates[k]) << line;
        k++;
    }
    EXPECT_EQ(k, 3u) << o.out;
}

// A delay settles within the precision's share of itself, but of 1 ms at
// the most, and never narrower than 25 us: long links are held to tens of
// microseconds, as the path's round trip is, not to a share of their length.
TEST(Adaptive, TheDelayBoundIsAShareOfTheDelayUpToAMillisecond) {
    struct row {
        double delay_ms, precision, bound_ms;
    } rows[] = {
        {0.1, 0.05, 0.025}, {0.5, 0.05, 0.025}, {0.8, 0.05, 0.040}, {1.0, 0.05, 0.050},
        {10.0, 0.05, 0.050}, {-2.0, 0.05, 0.050}, {10.0, 0.10, 0.100}, {10.0, 0.01, 0.025},
    };
    for (const row& r : rows)
        EXPECT_NEAR(delay_bound_ms(r.delay_ms, r.precision), r.bound_ms, 1e-12)
            << r.delay_ms << " ms at " << r.precision;
}

// A probe cap below the probes a hop needs for its first look is said before
// the run, with the -q that would do: nine rounds of 3 sizes are 27 probes,
// and 4 probes at each of the 8 sizes the first that reach them.
TEST(Adaptive, AProbeCapTooLowForAVerdictIsSaid) {
    scripted_net net;
    attach_path(net, three_links());
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "-q", "1", "-Q", "8", "-m", "1500", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "tervalin: warning: at most 8 probes a hop leave no link a verdict; 27 would (-q 4)\n");
    EXPECT_NE(o.out.find("; probe cap reached; 3 unsettled\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(",  unsettled: probe cap reached\n"), std::string::npos) << o.out;
}

// A destination that answers nothing (a firewall): the adaptive mode's MTU
// search waits 2 s, not -w, for each answer and gives up after ten probes
// without one; the discovery pass stops after five silent hops in a row; the
// links before them are measured, the closing line says that those beyond
// were not, and standard error says what did not answer. Each wait of the
// rounds fits the round trips seen.
TEST(Adaptive, ADestinationThatAnswersNothing) {
    scripted_net net;
    scripted_path p = three_links();
    p.links.back().silent = true;
    attach_path(net, p);
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "-w", "5", "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "tervalin: 198.18.3.1 not reached: hops 3 to 7 did not answer; the search stopped there\n");
    EXPECT_NE(o.out.find(" can't find path mtu - using 1500 bytes.\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" 2 198.18.2.1\n 3  *\n 4  *\n 5  *\n 6  *\n 7  *\n adaptive: "), std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("\n 8  *"), std::string::npos);
    EXPECT_NE(o.out.find("; 2 settled; the destination did not answer; links beyond hop 2 not measured\n"),
              std::string::npos)
        << o.out;
    // The search's ten silent waits of 2 s, after the local refusals.
    ASSERT_GE(net.waits_ms.size(), 10u);
    EXPECT_EQ(std::vector<double>(net.waits_ms.begin(), net.waits_ms.begin() + 10), std::vector<double>(10, 2000.0));
    // After it, only hop 1's first probe, before anything has answered,
    // waits the full -w.
    int full = 0;
    for (std::size_t k = 10; k < net.waits_ms.size(); k++)
        full += net.waits_ms[k] >= 5000.0 ? 1 : 0;
    EXPECT_EQ(full, 1);
}

// What a raw socket refused for want of privilege adds, after its line.
const std::string advice = privilege_advice;

TEST(StartUp, FailuresInTheOrderTheyAreMet) {
    struct row {
        const char* name;
        int icmp_protocol, open_fails_at, option_fails_at;
        privilege_drop drop;
        int status;
        std::string err;
    } rows[] = {
        {"no icmp protocol", -1, 0, 0, no_drop, 10, "icmp: unknown protocol\n"},
        {"receive socket", 1, 1, 0, no_drop, 5, "tervalin: icmp socket: Operation not permitted\n" + advice},
        {"send socket", 1, 2, 0, no_drop, 5, "tervalin: raw socket: Operation not permitted\n" + advice},
        {"send buffer", 1, 0, 1, no_drop, 6, "tervalin: SO_SNDBUF: Protocol not available\n"},
        {"header inclusion", 1, 0, 2, no_drop, 6, "tervalin: IP_HDRINCL: Protocol not available\n"},
        {"privilege", 1, 0, 0, failing_drop, 1,
         "tervalin: cannot give up privilege: setresuid: Operation not permitted\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_path(net, three_links());
        net.icmp_protocol = r.icmp_protocol;
        net.open_fails_at = r.open_fails_at;
        net.option_fails_at = r.option_fails_at;
        outcome o = run_line(net, {"tervalin", "-n", "198.18.3.1"}, r.drop);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(net.sent.empty());
    }
}

TEST(StartUp, NamesAndSourcesThatGiveNoAddress) {
    scripted_net net;
    attach_path(net, three_links());
    net.addresses["dst.lab.example"] = dst;
    outcome o = run_line(net, {"tervalin", "-n", "nowhere.example"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "tervalin: unknown host nowhere.example\n");
    o = run_line(net, {"tervalin", "-n", "-s", "src.lab.example", "dst.lab.example"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "tervalin: unknown host src.lab.example\n");
    // Both runs opened their sockets, of both families, before judging either name.
    EXPECT_EQ(net.opened.size(), 8u);
}

// Nothing but the opening of the sockets is done with privilege: the name is
// looked up after the drop, whatever the sockets gave, and not at all when the
// drop fails. An unknown name is still reported before a socket failure.
TEST(StartUp, TheDestinationIsLookedUpOnlyAfterPrivilegeIsGivenUp) {
    struct row {
        const char* name;
        const char* destination;
        int open_fails_at;
        privilege_drop drop;
        int status;
        const char* out;   // its start
        std::string err;
        bool looked_up;
    } rows[] = {
        {"measured run", "dst.lab.example", 0, noting_drop, 0, "tervalin to dst.lab.example (198.18.3.1)\n", "",
         true},
        {"socket failure", "dst.lab.example", 1, noting_drop, 5, "",
         "tervalin: icmp socket: Operation not permitted\n" + advice, true},
        {"socket failure and unknown name", "nowhere.example", 2, noting_drop, 1,
         "tervalin: unknown host nowhere.example\n", "", true},
        {"privilege kept", "dst.lab.example", 0, noting_failing_drop, 1, "",
         "tervalin: cannot give up privilege: setresuid: Operation not permitted\n", false},
        {"privilege kept after a socket failure", "nowhere.example", 2, noting_failing_drop, 5, "",
         "tervalin: raw socket: Operation not permitted\n" + advice, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        noting_net = &net;
        attach_path(net, three_links());
        net.addresses["dst.lab.example"] = dst;
        net.open_fails_at = r.open_fails_at;
        outcome o = run_line(net, {"tervalin", "-n", "-q", "1", "-m", "1500", r.destination}, r.drop);
        noting_net = nullptr;
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.out.rfind(r.out, 0), 0u) << o.out;
        if (r.status != 0) {
            EXPECT_EQ(o.out, r.out);
        }
        EXPECT_EQ(o.err, r.err);

        std::vector<std::string> want;
        for (const std::string& e : net.events)
            if (e == "socket" || e == "option")
                want.push_back(e);
        want.push_back("drop");
        if (r.looked_up)
            want.push_back(std::string("lookup ") + r.destination);
        EXPECT_EQ(net.events, want);
        // The IPv4 sockets were opened (when they could be) before the drop.
        std::size_t ipv4 = 0;
        for (const scripted_net::opening& op : net.opened)
            ipv4 += op.domain == AF_INET;
        EXPECT_EQ(ipv4, r.open_fails_at != 0 ? static_cast<std::size_t>(r.open_fails_at) : 2u);
    }
}

// The destination is known only after the sockets are open; every datagram
// still carries it in its header, not only in the send's address.
TEST(StartUp, DatagramsCarryTheDestinationLookedUp) {
    scripted_net net;
    attach_path(net, three_links());
    net.addresses["dst.lab.example"] = dst;
    outcome o = run_line(net, {"tervalin", "-n", "-q", "1", "-m", "1500", "-f", "3", "dst.lab.example"});
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_FALSE(net.sent.empty());
    for (const sent_datagram& d : net.sent) {
        ASSERT_GE(d.data.size(), 20u);
        std::uint32_t in_header;
        std::memcpy(&in_header, d.data.data() + 16, 4);
        ASSERT_EQ(in_header, ipv4_of(dst));
        ASSERT_EQ(d.dst, dst);
    }
}

// A timestamp option the kernel refuses is said once on standard error, and
// the run goes on timed by the clock instead, its report as complete as ever.
TEST(StartUp, RefusedTimestampsAreSaidOnceAndTheRunGoesOn) {
    std::vector<std::string> line = {"tervalin", "-n", "-q", "1", "-m", "1500", "198.18.3.1"};
    scripted_net plain;
    attach_path(plain, three_links());
    outcome whole = run_line(plain, line);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.err, "");

    struct row {
        const char* name;
        int level, option;
        const char* err;
    } rows[] = {
        {"receive", SOL_SOCKET, SO_TIMESTAMP,
         "tervalin: kernel receive timestamps unavailable (Protocol not available); timing replies by the user "
         "clock\n"},
        {"transmit", SOL_SOCKET, SO_TIMESTAMPING,
         "tervalin: kernel transmit timestamps unavailable (Protocol not available); timing departures by the "
         "user clock\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The IPv4 socket's option: the first of its name.
        int at = 0;
        for (std::size_t i = 0; i < plain.options.size() && at == 0; i++)
            if (plain.options[i].level == r.level && plain.options[i].name == r.option)
                at = static_cast<int>(i) + 1;
        if (at == 0) {
            // Not asked for in this build (user clock, or no transmit stamps).
            continue;
        }
        scripted_net net;
        attach_path(net, three_links());
        net.option_fails_at = at;
        outcome o = run_line(net, line);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(o.out, whole.out);
        // The options after the refused one are still set.
        EXPECT_EQ(net.options.size(), plain.options.size());
    }
}

}  // namespace
}  // namespace tervalin::testing
