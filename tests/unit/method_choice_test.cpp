// The adaptive mode's choice of probe method: the destination asked by UDP,
// ICMP echo and TCP SYN in turn before the path MTU search, the first
// method it answers every time taken for every probe of the run, and the
// header's words for the flow and the choice. Whole runs over scripted
// destinations that drop one method or another, or limit their port
// unreachables as Linux does, and the words alone.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hop_setup.h"
#include "report/method_words.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 5000, 2}, {dst, 8000, 1.5}};
    return p;
}

net_addr v6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return ipv6_addr(a);
}

const net_addr local6 = v6("2001:2::1");
const net_addr dst6 = v6("2001:2:0:3::2");

scripted_path three_links6() {
    scripted_path p;
    p.local = local6;
    p.links = {{v6("2001:2:0:1::1"), 10000, 1}, {v6("2001:2:0:2::1"), 5000, 2}, {dst6, 8000, 1.5}};
    return p;
}

// Wraps net.on_send so that the port unreachables from `from` are limited as
// a Linux host limits them to each source: a bucket of 6 s that fills at
// one ms a ms of the scripted clock, full at the start, each unreachable
// sent taking 1 s from it (a burst of 6, then one a second).
void limit_port_unreachables(scripted_net& net, const net_addr& from) {
    auto inner = net.on_send;
    auto bucket = std::make_shared<std::pair<double, double>>(6000.0, net.clock_ms);  // ms held, when
    net.on_send = [inner, from, bucket](const sent_datagram& d) {
        std::vector<arrival> all = inner(d);
        std::vector<arrival> kept;
        for (arrival& a : all) {
            bool unreachable = a.from == from && !a.tcp && a.data.size() > 21 && a.data[20] == 3 && a.data[21] == 3;
            if (unreachable) {
                bucket->first = std::min(6000.0, bucket->first + d.at_ms - bucket->second);
                bucket->second = d.at_ms;
                if (bucket->first < 1000.0)
                    continue;
                bucket->first -= 1000.0;
            }
            kept.push_back(std::move(a));
        }
        return kept;
    };
}

// The probes of a run in a row of one protocol: each protocol and how many.
std::vector<std::pair<int, int>> runs_of(const std::vector<sent_datagram>& sent) {
    std::vector<std::pair<int, int>> runs;
    for (const sent_datagram& d : sent) {
        if (runs.empty() || runs.back().first != d.protocol)
            runs.emplace_back(d.protocol, 0);
        runs.back().second++;
    }
    return runs;
}

// The probe count of the adaptive closing line, or -1 without one.
int closing_probes(const std::string& out) {
    std::string::size_type at = out.find("\n adaptive: ");
    while (at != std::string::npos) {
        std::string::size_type n = at + 12;
        std::string::size_type end = out.find(" probes in ", n);
        if (end != std::string::npos && out.find('\n', n) > end &&
            out.find_first_not_of("0123456789", n) == end)
            return std::atoi(out.c_str() + n);
        at = out.find("\n adaptive: ", n);
    }
    return -1;
}

constexpr int udp = IPPROTO_UDP, icmp = IPPROTO_ICMP, tcp = IPPROTO_TCP;

// Each destination asked before the MTU search (none with -m): the asks of
// each method as the destination answers them, the method every later
// probe takes (the MTU search's too), the header's words, and the closing
// line's count of every datagram that left, the asks' included. A method
// the command line names asks nothing.
TEST(MethodChoice, EachDestinationProbedByTheFirstMethodItAnswersEveryTime) {
    struct row {
        const char* name;
        std::vector<std::string> options;
        bool search;                               // no -m: the path MTU searched for
        scripted_path path;
        // What the row adds to the scripted path (given its destination).
        std::function<void(scripted_net&, const net_addr&)> tweak;
        std::vector<std::pair<int, int>> asks;     // protocol, asks in a row
        int chosen;                                // the protocol of every later probe
        std::string lines;                         // the header's lines of the method
    };
    scripted_path answers_all = three_links();
    scripted_path drops_udp = three_links();
    drops_udp.drops_udp = true;
    scripted_path answers_tcp = drops_udp;
    answers_tcp.drops_echo = true;
    scripted_path open_tcp = answers_tcp;
    open_tcp.tcp_open = true;
    scripted_path silent = three_links();
    silent.links.back().silent = true;
    scripted_path drops_udp6 = three_links6();
    drops_udp6.drops_udp = true;
    const std::string udp_flow = " adaptive: one flow, UDP ports 57630 to 33434\n";
    const std::string icmp_flow = " adaptive: one flow, ICMP echo, identifier 57630\n";
    const std::string tcp_flow = " adaptive: one flow, TCP ports 57630 to 80\n";
    const auto limited = limit_port_unreachables;
    // This host refuses to send UDP (a firewall of its own).
    const auto no_udp_out = [](scripted_net& net, const net_addr&) {
        auto inner = net.send_result;
        net.send_result = [inner](const sent_datagram& d) -> ssize_t {
            if (d.protocol == IPPROTO_UDP) {
                errno = EPERM;
                return -1;
            }
            return inner(d);
        };
    };
    const row rows[] = {
        {"answers every method", {}, false, answers_all, nullptr, {{udp, 8}}, udp, udp_flow},
        {"drops UDP", {}, false, drops_udp, nullptr, {{udp, 2}, {icmp, 8}}, icmp,
         icmp_flow + " adaptive: probing by ICMP echo: the destination does not answer UDP\n"},
        {"drops UDP, the MTU searched for by echo requests", {}, true, drops_udp, nullptr, {{udp, 2}, {icmp, 8}},
         icmp, icmp_flow + " adaptive: probing by ICMP echo: the destination does not answer UDP\n"},
        {"limits its port unreachables", {}, false, answers_all, limited, {{udp, 8}, {icmp, 8}}, icmp,
         icmp_flow + " adaptive: probing by ICMP echo: the destination limits its port unreachables"
                     " (7 of 8 answered)\n"},
        {"UDP refused by this host", {}, false, answers_all, no_udp_out, {{udp, 1}, {icmp, 8}}, icmp,
         icmp_flow + " adaptive: probing by ICMP echo: UDP could not be sent\n"},
        {"answers SYNs alone, by RST", {}, false, answers_tcp, nullptr, {{udp, 2}, {icmp, 2}, {tcp, 8}}, tcp,
         tcp_flow + " adaptive: probing by TCP SYN: the destination does not answer UDP, does not answer ICMP echo\n"},
        {"answers SYNs alone, by SYN-ACK", {}, false, open_tcp, nullptr, {{udp, 2}, {icmp, 2}, {tcp, 8}}, tcp,
         tcp_flow + " adaptive: probing by TCP SYN: the destination does not answer UDP, does not answer ICMP echo\n"},
        {"answers nothing", {}, false, silent, nullptr, {{udp, 2}, {icmp, 2}, {tcp, 2}}, udp,
         udp_flow + " adaptive: probing by UDP: the destination answered no method asked\n"},
        {"IPv6, drops UDP", {}, false, drops_udp6, nullptr, {{udp, 2}, {IPPROTO_ICMPV6, 8}}, IPPROTO_ICMPV6,
         icmp_flow + " adaptive: probing by ICMP echo: the destination does not answer UDP\n"},
        {"-I", {"-I"}, false, drops_udp, nullptr, {}, icmp, icmp_flow},
        {"--method=udp", {"--method=udp"}, false, drops_udp, nullptr, {}, udp, udp_flow},
        {"--method=tcp", {"--method=tcp"}, false, answers_all, nullptr, {}, tcp, tcp_flow},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_net net;
        attach_path(net, r.path);
        net_addr to = r.path.links.back().router;
        if (r.tweak)
            r.tweak(net, to);
        // The sends this host refused: none of them left.
        auto refused = std::make_shared<int>(0);
        auto send = net.send_result;
        net.send_result = [send, refused](const sent_datagram& d) {
            ssize_t n = send(d);
            *refused += n < 0 ? 1 : 0;
            return n;
        };
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive"};
        if (!r.search)
            words.insert(words.end(), {"-m", "1500"});
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.push_back(addr_text(to));
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0) << o.err;

        // The asks: the datagrams to the destination at the MTU search's
        // time to live before the search (whose probes may not be
        // fragmented) or the rounds, each method's in a row, at least
        // 50 ms apart; every probe after them is the chosen method's.
        std::size_t asks = 0;
        while (asks < net.sent.size() && net.sent[asks].ttl == 250 && (net.sent[asks].frag & 0x4000) == 0) {
            if (asks > 0) {
                EXPECT_GE(net.sent[asks].at_ms - net.sent[asks - 1].at_ms, 50.0 - 0.001) << "ask " << asks;
            }
            asks++;
        }
        EXPECT_EQ(runs_of({net.sent.begin(), net.sent.begin() + static_cast<std::ptrdiff_t>(asks)}), r.asks);
        ASSERT_LT(asks, net.sent.size());
        for (std::size_t i = asks; i < net.sent.size(); i++)
            ASSERT_EQ(net.sent[i].protocol, r.chosen) << "probe " << i;
        std::string::size_type flow = o.out.find(" adaptive: one flow, ");
        ASSERT_NE(flow, std::string::npos) << o.out;
        std::string::size_type end = o.out.find(" 0 ", flow);
        EXPECT_EQ(o.out.substr(flow, end - flow), r.lines) << o.out;
        // The closing line counts every datagram that left, the asks'
        // included (the search's sizes above the first link's MTU did not).
        EXPECT_EQ(closing_probes(o.out), static_cast<int>(net.sent.size()) - *refused) << o.out;
        if (r.search) {
            EXPECT_GT(*refused, 0);
        }
    }
}

// Two destinations, each its own path: b's probes (to its last router)
// cross b, every other probe a.
void attach_paths(scripted_net& net, const scripted_path& a, const scripted_path& b) {
    scripted_net other;
    attach_path(other, b);
    attach_path(net, a);
    auto to_a = net.on_send;
    auto to_b = other.on_send;
    net_addr b_end = b.links.back().router;
    net.on_send = [to_a, to_b, b_end](const sent_datagram& d) { return d.dst == b_end ? to_b(d) : to_a(d); };
}

// Several destinations: each asked in turn before its search, and each
// probed by the method it chose, in the flow its header names.
TEST(MethodChoice, SeveralDestinationsEachChooseTheirOwn) {
    const net_addr dst2 = addr("198.18.4.1");
    scripted_path a = three_links();
    scripted_path b = three_links();
    b.links.back().router = dst2;
    b.drops_udp = true;
    scripted_net net;
    attach_paths(net, a, b);
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "198.18.3.1", "198.18.4.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    struct want {
        net_addr to;
        std::vector<std::pair<int, int>> asks;
        int chosen;
        std::string lines;
    } wants[] = {
        {dst, {{udp, 8}}, udp, " adaptive: one flow, UDP ports 57630 to 33434\n"},
        {dst2, {{udp, 2}, {icmp, 8}}, icmp,
         " adaptive: one flow, ICMP echo, identifier 57630\n"
         " adaptive: probing by ICMP echo: the destination does not answer UDP\n"},
    };
    for (const want& w : wants) {
        SCOPED_TRACE(addr_text(w.to));
        std::vector<sent_datagram> to;
        for (const sent_datagram& d : net.sent)
            if (d.dst == w.to)
                to.push_back(d);
        std::size_t asks = 0;
        while (asks < to.size() && to[asks].ttl == 250 && (to[asks].frag & 0x4000) == 0)
            asks++;
        EXPECT_EQ(runs_of({to.begin(), to.begin() + static_cast<std::ptrdiff_t>(asks)}), w.asks);
        ASSERT_GT(to.size(), asks + 20);
        for (std::size_t i = asks; i < to.size(); i++)
            ASSERT_EQ(to[i].protocol, w.chosen) << "probe " << i;
        std::string head = "\ntervalin to " + addr_text(w.to) + " (" + addr_text(w.to) + ")\n";
        std::string::size_type at = o.out.find(head);
        ASSERT_NE(at, std::string::npos) << o.out;
        std::string::size_type flow = o.out.find(" adaptive: one flow, ", at);
        ASSERT_NE(flow, std::string::npos) << o.out;
        EXPECT_EQ(o.out.substr(flow, o.out.find(" 0 ", flow) - flow), w.lines) << o.out;
    }
}

// An interrupt while the destination is asked ends the run there, with the
// interrupt's status: no probe after it, no wait for its answer, and no
// header claiming a choice, with one destination or several, whether the
// MTU search or the rounds would come next.
TEST(MethodChoice, AnInterruptWhileAskingEndsTheRunAtOnce) {
    // The report of two destinations interrupted while `at` was asked.
    auto several = [](const std::string& at, const std::string& first, const std::string& second) {
        return "tervalin: 2 destinations, up to 8 side by side at 20 probes a second, with the adaptive mode\n\n"
               "tervalin to " + at + " (" + at + ")\n\n"
               "destinations: 2, measured 0, partial 0, not measured 2\n"
               " destination  hops  bottleneck                  rtt  ended\n"
               " 198.18.3.1      -  -                             -  " + first + "\n"
               " 198.18.4.1      -  -                             -  " + second + "\n";
    };
    struct row {
        const char* name;
        std::vector<std::string> words;
        int after_sends;
        std::string out;
    } rows[] = {
        {"one destination, the MTU search next", {"198.18.3.1"}, 3,
         "tervalin to 198.18.3.1 (198.18.3.1)\npartial: no hop measured\n"},
        {"one destination, the rounds next", {"-m", "1500", "198.18.3.1"}, 3,
         "tervalin to 198.18.3.1 (198.18.3.1)\npartial: no hop measured\n"},
        {"several, the MTU search next", {"198.18.3.1", "198.18.4.1"}, 3,
         several("198.18.3.1", "interrupted", "not started")},
        {"several, the rounds next", {"-m", "1500", "198.18.3.1", "198.18.4.1"}, 3,
         several("198.18.3.1", "interrupted", "not started")},
        {"several, the second one's asks", {"-m", "1500", "198.18.3.1", "198.18.4.1"}, 12,
         several("198.18.4.1", "not started", "interrupted")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_path a = three_links();
        a.drops_udp = true;
        scripted_path b = a;
        b.links.back().router = addr("198.18.4.1");
        scripted_net net;
        attach_paths(net, a, b);
        net.interrupt_after_sends = r.after_sends;
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 130);
        EXPECT_EQ(net.sent.size(), static_cast<std::size_t>(r.after_sends));
        ASSERT_FALSE(net.sent.empty());
        EXPECT_EQ(net.clock_ms, net.sent.back().at_ms);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, "tervalin: interrupted\n");
    }
}

// The header's words from a method's record alone, for what the runs above
// do not reach: answers partly given to a method passed over, a method the
// run was told, and the hop-by-hop mode's one line.
TEST(MethodWords, TheFlowAndWhyTheRunChoseIt) {
    using m = probe_method;
    auto record = [](m method, std::uint16_t port, bool chosen, std::vector<method_ask> asks, bool one_flow = true) {
        method_record r;
        r.method = method;
        r.port = port;
        r.source_port = 57630;
        r.one_flow = one_flow;
        r.chosen = chosen;
        r.asks = std::move(asks);
        return r;
    };
    struct row {
        const char* name;
        method_record rec;
        bool adaptive;
        std::string lines;
    } rows[] = {
        {"UDP answered every time: no why", record(m::udp, 33434, true, {{m::udp, 8, 8}}), true,
         " adaptive: one flow, UDP ports 57630 to 33434\n"},
        {"UDP answered most, the others less: no why", record(m::udp, 33434, true,
                                                                  {{m::udp, 8, 5}, {m::icmp, 8, 4}, {m::tcp, 2, 0}}),
         true, " adaptive: one flow, UDP ports 57630 to 33434\n"},
        {"echo requests answered in part, SYNs every time",
         record(m::tcp, 443, true, {{m::udp, 2, 0}, {m::icmp, 8, 5}, {m::tcp, 8, 8}}), true,
         " adaptive: one flow, TCP ports 57630 to 443\n"
         " adaptive: probing by TCP SYN: the destination does not answer UDP, answers some echo requests"
         " (5 of 8 answered)\n"},
        {"echo chosen answered in part: the methods after it unsaid",
         record(m::icmp, 0, true, {{m::udp, 8, 3}, {m::icmp, 8, 6}, {m::tcp, 8, 4}}), true,
         " adaptive: one flow, ICMP echo, identifier 57630\n"
         " adaptive: probing by ICMP echo: the destination limits its port unreachables (3 of 8 answered)\n"},
        {"UDP not sent, echo requests unanswered",
         record(m::tcp, 80, true, {{m::udp, 0, 0}, {m::icmp, 2, 0}, {m::tcp, 8, 8}}), true,
         " adaptive: one flow, TCP ports 57630 to 80\n"
         " adaptive: probing by TCP SYN: UDP could not be sent, the destination does not answer ICMP echo\n"},
        {"told -I: no asks, no why", record(m::icmp, 0, false, {}), true,
         " adaptive: one flow, ICMP echo, identifier 57630\n"},
        {"hop by hop, UDP by changing ports: no line", record(m::udp, 33434, false, {}, false), false, ""},
        {"hop by hop, -U", record(m::udp_fixed, 53, false, {}), false, " one flow, UDP ports 57630 to 53\n"},
        {"hop by hop, -T", record(m::tcp, 80, false, {}), false, " one flow, TCP ports 57630 to 80\n"},
        {"hop by hop, -I", record(m::icmp, 0, false, {}), false, " one flow, ICMP echo, identifier 57630\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(method_lines(r.rec, r.adaptive), r.lines);
    }
}

}  // namespace
}  // namespace tervalin::testing
