// The JSON report: whole runs in-process against a scripted path, their
// documents read back and held against the text report of the same run and
// against the path the script plays. With TERVALIN_JSON_DOCS set, every
// document read is also written there, for the schema check
// (tests/json_schema_check.py).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/addr.h"
#include "core/state.h"
#include "hop_setup.h"
#include "report/format.h"
#include "report/hop_report.h"
#include "report/hostname.h"
#include "run/driver.h"
#include "run/sockets.h"
#include "support/packets.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

using json = nlohmann::json;

// Reads a document: the whole of text must be one. Kept for the schema
// check when TERVALIN_JSON_DOCS names a folder.
json document(const std::string& text) {
    json d = json::parse(text);
    if (const char* dir = std::getenv("TERVALIN_JSON_DOCS")) {
        static int n = 0;
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::ofstream(std::string(dir) + "/" + t->test_suite_name() + "." + t->name() + "." + std::to_string(++n) +
                      ".json")
            << text;
    }
    return d;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Three links: 10 Mbit/s and 1 ms, 2 Mbit/s and 5 ms, 40 Mbit/s and 0.5 ms.
scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 5}, {dst, 40000, 0.5}};
    return p;
}

// The formatters of the text report, applied to a document's figures
// (null: the figure was not measured).
std::string ms(const json& seconds) {
    return seconds.is_null() ? fmttime(std::nullopt) : fmttime(seconds.get<double>() * 1000);
}
std::string kb(const json& bps) { return fmtbw(bps.is_null() ? 0.0 : bps.get<double>() / 1000); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The interval of an adaptive figure, as bandwidth_interval and
// delay_interval take it: both ends null is no interval, one end null an
// unbounded one.
interval_record interval_of(const json& a, const char* lo, const char* hi, double scale) {
    interval_record i;
    if (a[lo].is_null() && a[hi].is_null())
        return i;
    i.known = true;
    if (!a[lo].is_null())
        i.lo = a[lo].get<double>() * scale;
    if (!a[hi].is_null())
        i.hi = a[hi].get<double>() * scale;
    return i;
}

// The link line the text report must show for a link of the document,
// probes up to `largest` bytes.
std::string link_line_of(const json& l, int largest) {
    std::string s = " |   " + kb(l["bandwidth_bps"]);
    const json& a = l["adaptive"];
    if (!a.is_null())
        s += bandwidth_interval(interval_of(a, "bandwidth_lo_bps", "bandwidth_hi_bps", 1e-3),
                                l["bandwidth_bps"].is_null() ? std::nullopt
                                                             : std::optional<double>(l["bandwidth_bps"].get<double>() / 1e3));
    s += ",   " + ms(l["delay_s"]);
    if (!a.is_null())
        s += delay_interval(interval_of(a, "delay_lo_s", "delay_hi_s", 1e3),
                            l["delay_s"].is_null() ? std::nullopt
                                                   : std::optional<double>(l["delay_s"].get<double>() * 1e3));
    s += " (" + ms(l["rtt_largest_s"]) + ")";
    double queue_ms = l["queue_median_s"].get<double>() * 1000;
    if (queue_ms > 1 && !l["queue_median_bytes"].is_null() && l["queue_median_bytes"].get<double>() > largest) {
        s += ",  +q " + ms(l["queue_median_s"]) + " (" + fmtsize(l["queue_median_bytes"].get<double>()) + ")";
        double upper_ms = l["queue_upper_quartile_s"].get<double>() * 1000;
        double hinge = (upper_ms - queue_ms) / queue_ms;
        if (hinge > 1.0)
            s += " *" + std::to_string(static_cast<int>(hinge + 0.5));
    }
    if (!l["loss_ratio"].is_null() && l["loss_ratio"].get<double>() > 0.01)
        s += ",  " + std::to_string(static_cast<int>(l["loss_ratio"].get<double>() * 100 + 1e-9)) + "% dropped";
    if (l["links"].get<int>() > 1)
        s += ",  spans " + std::to_string(l["links"].get<int>()) + " links";
    if (!a.is_null() && a["beyond_reach"].get<bool>())
        s += ",  beyond reach";
    else if (!a.is_null() && a["few_answers"].get<bool>())
        s += ",  too few answers";
    else if (!a.is_null() && !a["settled"].get<bool>())
        s += ",  unsettled";
    return s;
}

// The host line of a measured hop (numeric with -n: name null).
std::string host_line_of(const json& h) {
    char num[8];
    std::snprintf(num, sizeof num, "%2d", h["ttl"].get<int>());
    std::string s = std::string(num) + (h["other_addresses"].empty() ? " " : "?");
    if (h["name"].is_null())
        return s + h["address"].get<std::string>();
    return s + h["name"].get<std::string>() + " (" + h["address"].get<std::string>() + ")";
}

// Every hop of the document in the text report, in order: a star line for
// a hop without figures, else its link line and host line one after the
// other; the summary line when the document has one. The text lines left
// over are the header's and the other routers'.
void expect_text_agrees(const json& doc, const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    int largest = doc["probe_sizes"]["largest_bytes"].get<int>();
    std::size_t at = 0;
    auto find = [&](const std::string& line) {
        for (std::size_t i = at; i < lines.size(); i++)
            // An adaptive link's state may be followed by why, which the
            // document gives only in figures.
            if (lines[i] == line || (line.back() != ' ' && lines[i].rfind(line + ": ", 0) == 0 &&
                                     (line.find(",  beyond reach") != std::string::npos ||
                                      line.find(",  unsettled") != std::string::npos ||
                                      line.find(",  too few answers") != std::string::npos))) {
                at = i + 1;
                return true;
            }
        return false;
    };
    for (const json& h : doc["hops"]) {
        SCOPED_TRACE("hop " + std::to_string(h["ttl"].get<int>()));
        char star[16];
        std::snprintf(star, sizeof star, "%2d  *", h["ttl"].get<int>());
        if (h["reference"].get<bool>()) {
            EXPECT_TRUE(find(h["measured"].get<bool>() ? host_line_of(h) : std::string(star))) << text;
        } else if (h["link"].is_null()) {
            EXPECT_FALSE(h["measured"].get<bool>());
            EXPECT_TRUE(find(star)) << text;
        } else {
            EXPECT_TRUE(find(link_line_of(h["link"], largest))) << link_line_of(h["link"], largest) << "\n" << text;
            ASSERT_LT(at, lines.size());
            EXPECT_EQ(lines[at], host_line_of(h));
            // Other routers' lines stand above the link line.
            for (const json& o : h["other_addresses"]) {
                std::string arrow = "                        -> " + o["address"].get<std::string>() + " (" +
                                    std::to_string(o["answers"].get<int>()) + ")       ";
                EXPECT_NE(text.find(arrow + "\n" + lines[at - 1]), std::string::npos) << arrow;
            }
        }
    }
    const json& s = doc["summary"];
    if (s["hops"].is_null())
        return;
    // A pipe the document has none for: the adaptive mode's line says it
    // is unknown, the hop-by-hop mode's writes 0.
    std::string pipe = !s["pipe_bytes"].is_null() ? std::to_string(s["pipe_bytes"].get<int>())
                       : doc["run"]["mode"] == "adaptive" ? "??"
                                                          : "0";
    std::string line = (s["partial"].get<bool>() ? "partial: " : "") + std::to_string(s["hops"].get<int>()) +
                       " hops, rtt " + ms(s["rtt_s"]) + " (" + ms(s["rtt_largest_s"]) + "), bottleneck " +
                       kb(s["bottleneck_bandwidth_bps"]) + ", pipe " + pipe + " bytes";
    EXPECT_TRUE(find(line)) << line << "\n" << text;
}

// The same command line three ways: plain, with --json=FILE and with
// --json (added last). The first two must say the same on standard output and error and
// send the same datagrams; the last two must give the same document, the
// arguments aside. The document of --json=FILE, and the text.
struct three_ways {
    outcome plain, file, stdout_only;
    json doc;
};

// The --json=FILE document of run_three_ways: one per process, so that tests
// run side by side do not write each other's.
std::string doc_path() { return ::testing::TempDir() + "json_report_test." + std::to_string(getpid()) + ".json"; }

three_ways run_three_ways(const std::function<void(scripted_net&)>& setup, std::vector<std::string> words,
                          privilege_drop drop = no_drop) {
    three_ways r;
    std::string path = doc_path();
    std::remove(path.c_str());
    scripted_net plain, file, only;
    for (scripted_net* n : {&plain, &file, &only})
        setup(*n);
    // Last: a refused option before it must not keep the document away.
    auto with = [&words](const std::string& option) {
        std::vector<std::string> w = words;
        w.push_back(option);
        return w;
    };
    r.plain = run_line(plain, words, drop);
    r.file = run_line(file, with("--json=" + path), drop);
    r.stdout_only = run_line(only, with("--json"), drop);
    EXPECT_EQ(r.file.status, r.plain.status);
    EXPECT_EQ(r.file.out, r.plain.out);
    EXPECT_EQ(r.file.err, r.plain.err);
    EXPECT_EQ(r.stdout_only.status, r.plain.status);
    EXPECT_EQ(file.sent.size(), plain.sent.size());
    for (std::size_t i = 0; i < file.sent.size() && i < plain.sent.size(); i++)
        EXPECT_EQ(file.sent[i].data, plain.sent[i].data) << "datagram " << i;
    r.doc = document(read_file(path));
    json alone = document(r.stdout_only.out);
    json a = r.doc, b = alone;
    a["run"].erase("arguments");
    b["run"].erase("arguments");
    EXPECT_EQ(a, b);
    EXPECT_EQ(r.doc["run"]["exit_status"], r.plain.status);
    std::remove(path.c_str());
    return r;
}

// A named path whose last link has a 1006-byte MTU: the search finds it at
// r2; every figure of the document is the text report's, and the path's.
TEST(JsonReport, ARunAgreesWithItsTextReportAndThePath) {
    auto setup = [](scripted_net& net) {
        scripted_path p = three_links();
        p.links[2].mtu = 1006;
        attach_path(net, p);
        net.names = {{local, "src.lab.example"}, {r1, "r1.lab.example"}, {r2, "r2.lab.example"},
                     {dst, "dst.lab.example"}};
    };
    three_ways r = run_three_ways(setup, {"tervalin", "-q", "2", "198.18.3.1"});
    ASSERT_EQ(r.plain.status, 0) << r.plain.err;
    const json& d = r.doc;
    EXPECT_EQ(d["format_version"], 2);
    EXPECT_EQ(d["run"]["mode"], "default");
    EXPECT_EQ(d["run"]["version"], TERVALIN_VERSION);
    EXPECT_EQ(r.plain.err, "");
    EXPECT_EQ(r.stdout_only.err, "");
    EXPECT_EQ(d["run"]["arguments"],
              json({"-q", "2", "198.18.3.1", "--json=" + doc_path()}));
    EXPECT_EQ(d["run"]["settings"]["probes_per_size"], 2);
    EXPECT_EQ(d["run"]["settings"]["largest_size_bytes"], 0);
    EXPECT_EQ(d["run"]["start_time"], "1970-01-12T13:46:40.000000Z");
    EXPECT_GT(d["run"]["duration_s"].get<double>(), 0);
    EXPECT_EQ(d["destination"], json({{"given", "198.18.3.1"}, {"address", "198.18.3.1"}, {"name", "dst"}}));
    EXPECT_EQ(d["source"], json({{"given", nullptr}, {"address", "198.18.0.1"}, {"name", "src"}}));

    // The search: 1006 bytes, limited at r2, in as many probes as it sent.
    int searched = 0;
    scripted_net net;
    setup(net);
    run_line(net, {"tervalin", "-q", "2", "198.18.3.1"});
    for (const sent_datagram& s : net.sent)
        searched += s.ttl == 250 ? 1 : 0;
    EXPECT_EQ(d["mtu"], json({{"finished", true},
                              {"found", true},
                              {"size_bytes", 1006},
                              {"limited_at", "router"},
                              {"router", {{"address", "198.18.2.1"}, {"name", "r2"}}},
                              {"probes", searched}}));
    EXPECT_NE(r.plain.out.find(" mtu limited to 1006 bytes at r2 (198.18.2.1)\n"), std::string::npos);
    EXPECT_EQ(d["probe_sizes"], json({{"count", 30},
                                      {"smallest_bytes", 64},
                                      {"largest_bytes", 1006},
                                      {"step_bytes", 32},
                                      {"probes_per_size", 2}}));

    expect_text_agrees(d, r.plain.out);
    // The path's truth, within what the microsecond clock leaves.
    const double rate[] = {10e6, 2e6, 40e6}, delay[] = {1e-3, 5e-3, 0.5e-3}, rtt[] = {2e-3, 12e-3, 13e-3};
    const char* name[] = {"r1", "r2", "dst"};
    ASSERT_EQ(d["hops"].size(), 3u);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k + 1);
        const json& h = d["hops"][k];
        EXPECT_EQ(h["ttl"], k + 1);
        EXPECT_EQ(h["name"], name[k]);
        EXPECT_TRUE(h["answered"].get<bool>());
        EXPECT_TRUE(h["measured"].get<bool>());
        EXPECT_FALSE(h["reference"].get<bool>());
        EXPECT_EQ(h["reached"], k == 2);
        EXPECT_EQ(h["probes_sent"], 60);
        EXPECT_EQ(h["probes_answered"], 60);
        EXPECT_EQ(h["answers_from_address"], 60);
        const json& l = h["link"];
        EXPECT_EQ(l["links"], 1);
        EXPECT_NEAR(l["bandwidth_bps"].get<double>(), rate[k], rate[k] * 0.03);
        EXPECT_NEAR(l["delay_s"].get<double>(), delay[k], 20e-6);
        EXPECT_NEAR(l["rtt_s"].get<double>(), rtt[k], 40e-6);
        EXPECT_EQ(l["loss_ratio"], 0.0);
        EXPECT_EQ(l["queue_median_s"], 0.0);
        EXPECT_TRUE(l["adaptive"].is_null());
    }
    const json& s = d["summary"];
    EXPECT_TRUE(s["reached"].get<bool>());
    EXPECT_FALSE(s["partial"].get<bool>());
    EXPECT_FALSE(s["cut_short"].get<bool>());
    EXPECT_EQ(s["hops"], 3);
    EXPECT_EQ(s["bottleneck_hop"], 2);
    EXPECT_EQ(s["bottleneck_links"], 1);
    EXPECT_NEAR(s["bottleneck_bandwidth_bps"].get<double>(), 2e6, 2e4);
    EXPECT_NEAR(s["rtt_s"].get<double>(), 13e-3, 40e-6);
    EXPECT_TRUE(s["adaptive"].is_null());
    EXPECT_TRUE(d["error"].is_null());
}

// Queueing on link 2 (the first probe of each size to a hop beyond it
// passes, the rest wait 10 ms) and hop 2's 608-byte probes lost: totals up
// to each hop, and each link's own share, in both reports.
// An IPv6 run: every address in its RFC 5952 text, the search limited at
// a router by packet too big, the names looked up as for IPv4.
TEST(JsonReport, AnIpv6RunCarriesItsAddressesAsText) {
    auto v6 = [](const char* text) {
        in6_addr a{};
        EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
        return ipv6_addr(a);
    };
    const net_addr local6 = v6("2001:2::1"), r1_6 = v6("2001:2:0:1::1"), r2_6 = v6("2001:2:0:2::1"),
                   dst6 = v6("2001:2:0:3::2");
    auto setup = [&](scripted_net& net) {
        scripted_path p;
        p.local = local6;
        p.links = {{r1_6, 10000, 1}, {r2_6, 2000, 5, 1400}, {dst6, 40000, 0.5}};
        attach_path(net, p);
        net.names = {{local6, "src.lab.example"}, {r1_6, "r1.lab.example"}, {r2_6, "r2.lab.example"},
                     {dst6, "dst.lab.example"}};
        net.addresses["dst.lab.example"] = dst6;
    };
    three_ways r = run_three_ways(setup, {"tervalin", "-q", "2", "-s", "2001:2::1", "dst.lab.example"});
    ASSERT_EQ(r.plain.status, 0) << r.plain.err;
    const json& d = r.doc;
    EXPECT_EQ(d["destination"],
              json({{"given", "dst.lab.example"}, {"address", "2001:2:0:3::2"}, {"name", "dst.lab.example"}}));
    EXPECT_EQ(d["source"], json({{"given", "2001:2::1"}, {"address", "2001:2::1"}, {"name", "src"}}));
    EXPECT_EQ(d["mtu"]["size_bytes"], 1400);
    EXPECT_EQ(d["mtu"]["router"], json({{"address", "2001:2:0:1::1"}, {"name", "r1"}}));
    EXPECT_NE(r.plain.out.find(" mtu limited to 1400 bytes at r1 (2001:2:0:1::1)\n"), std::string::npos);
    const char* addresses[] = {"2001:2:0:1::1", "2001:2:0:2::1", "2001:2:0:3::2"};
    ASSERT_EQ(d["hops"].size(), 3u);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(d["hops"][k]["address"], addresses[k]);
        EXPECT_EQ(d["hops"][k]["reached"], k == 2);
    }
    expect_text_agrees(d, r.plain.out);
}

TEST(JsonReport, QueueingAndLossTotalsAndTheLinksOwnShare) {
    auto setup = [](scripted_net& net) {
        scripted_path p = three_links();
        p.lost = [](const sent_datagram& d) { return d.ttl == 2 && d.len == 608; };
        attach_path(net, p);
        auto plain = net.on_send;
        auto seen = std::make_shared<std::map<std::pair<int, int>, int>>();
        net.on_send = [plain, seen](const sent_datagram& d) {
            std::vector<arrival> a = plain(d);
            if (d.ttl >= 2 && (*seen)[{d.ttl, d.len}]++ > 0)
                for (arrival& x : a)
                    x.after_ms += 10;
            return a;
        };
    };
    three_ways r = run_three_ways(setup, {"tervalin", "-n", "-q", "4", "-m", "1500", "198.18.3.1"});
    ASSERT_EQ(r.plain.status, 0) << r.plain.err;
    expect_text_agrees(r.doc, r.plain.out);
    EXPECT_NE(r.plain.out.find(",  +q 10.0 ms (2.5"), std::string::npos) << r.plain.out;
    EXPECT_NE(r.plain.out.find(",  2% dropped\n 2 198.18.2.1\n"), std::string::npos) << r.plain.out;
    struct want {
        double queue, queue_share, loss, loss_share;
    } w[] = {{0, 0, 0, 0}, {10e-3, 10e-3, 4.0 / 180, 4.0 / 180}, {10e-3, 0, 0, -4.0 / 180}};
    ASSERT_EQ(r.doc["hops"].size(), 3u);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k + 1);
        const json& l = r.doc["hops"][k]["link"];
        EXPECT_NEAR(l["queue_median_s"].get<double>(), w[k].queue, 2e-6);
        EXPECT_NEAR(l["queue_upper_quartile_s"].get<double>(), w[k].queue, 2e-6);
        EXPECT_NEAR(l["queue_median_increment_s"].get<double>(), w[k].queue_share, 2e-6);
        EXPECT_NEAR(l["queue_upper_quartile_increment_s"].get<double>(), w[k].queue_share, 2e-6);
        EXPECT_NEAR(l["loss_ratio"].get<double>(), w[k].loss, 1e-9);
        EXPECT_NEAR(l["loss_increment_ratio"].get<double>(), w[k].loss_share, 1e-9);
        EXPECT_EQ(r.doc["hops"][k]["probes_answered"], k == 1 ? 176 : 180);
    }
    // 10 ms at 2 Mbit/s: 2500 bytes wait ahead on link 2.
    EXPECT_NEAR(r.doc["hops"][1]["link"]["queue_median_bytes"].get<double>(), 2500, 5);
}

// A silent router: its hop is there, unanswered, with no figures; the next
// line spans both links and is the bottleneck at their share each.
TEST(JsonReport, ASilentHopIsListedWithoutFigures) {
    auto setup = [](scripted_net& net) {
        scripted_path p;
        p.local = local;
        p.links = {{r1, 10000, 1}, {r2, 2000, 2}, {dst, 2000, 3}};
        p.links[1].silent = true;
        attach_path(net, p);
    };
    three_ways r = run_three_ways(setup, {"tervalin", "-n", "-q", "2", "-w", "2", "-m", "1500", "198.18.3.1"});
    ASSERT_EQ(r.plain.status, 0) << r.plain.err;
    expect_text_agrees(r.doc, r.plain.out);
    const json& silent = r.doc["hops"][1];
    EXPECT_EQ(silent["ttl"], 2);
    EXPECT_FALSE(silent["answered"].get<bool>());
    EXPECT_FALSE(silent["measured"].get<bool>());
    EXPECT_TRUE(silent["address"].is_null());
    EXPECT_TRUE(silent["link"].is_null());
    EXPECT_EQ(silent["probes_sent"], 90);
    EXPECT_EQ(silent["probes_answered"], 0);
    const json& l = r.doc["hops"][2]["link"];
    EXPECT_EQ(l["links"], 2);
    EXPECT_NEAR(l["bandwidth_bps"].get<double>(), 1e6, 1e4);
    EXPECT_NEAR(l["delay_s"].get<double>(), 5e-3, 20e-6);
    EXPECT_EQ(r.doc["summary"]["bottleneck_hop"], 3);
    EXPECT_EQ(r.doc["summary"]["bottleneck_links"], 2);
    EXPECT_NEAR(r.doc["summary"]["bottleneck_bandwidth_bps"].get<double>(), 2e6, 2e4);
}

// Another router answers every third probe to hop 2: it is listed with its
// count, the probes it answered were repeated, and only the first
// router's replies were kept.
TEST(JsonReport, ARouteChangeListsTheOtherAddressWithItsCount) {
    auto setup = [](scripted_net& net) {
        scripted_path p = three_links();
        auto replies = std::make_shared<int>(0);
        p.answerer = [replies](const sent_datagram& d, const net_addr& router) {
            if (d.ttl != 2)
                return router;
            return (*replies)++ % 3 == 1 ? other : router;
        };
        attach_path(net, p);
    };
    three_ways r = run_three_ways(setup, {"tervalin", "-n", "-q", "2", "-m", "1500", "198.18.3.1"});
    ASSERT_EQ(r.plain.status, 0) << r.plain.err;
    expect_text_agrees(r.doc, r.plain.out);
    const json& h = r.doc["hops"][1];
    ASSERT_EQ(h["other_addresses"].size(), 1u);
    EXPECT_EQ(h["other_addresses"][0]["address"], "198.18.9.9");
    int others = h["other_addresses"][0]["answers"].get<int>();
    EXPECT_GT(others, 0);
    EXPECT_EQ(h["address"], "198.18.2.1");
    EXPECT_EQ(h["answers_from_address"], 90);
    EXPECT_EQ(h["probes_sent"], 90 + others);
    EXPECT_EQ(h["probes_answered"], 90 + others);
    EXPECT_TRUE(r.doc["hops"][0]["other_addresses"].empty());
    EXPECT_TRUE(r.doc["hops"][2]["other_addresses"].empty());
}

// A router that answers large probes late makes the next link's slope
// negative: the text shows "?? b/s", the document null, never a number.
TEST(JsonReport, AFigureWithNoValueIsNull) {
    auto setup = [](scripted_net& net) {
        attach_path(net, three_links());
        auto plain = net.on_send;
        net.on_send = [plain](const sent_datagram& d) {
            std::vector<arrival> a = plain(d);
            if (d.ttl == 1)
                for (arrival& x : a)
                    x.after_ms += d.len * 0.01;
            return a;
        };
    };
    three_ways r = run_three_ways(setup, {"tervalin", "-n", "-q", "2", "-m", "1500", "198.18.3.1"});
    ASSERT_EQ(r.plain.status, 0) << r.plain.err;
    expect_text_agrees(r.doc, r.plain.out);
    EXPECT_NE(r.plain.out.find(" |   ?? b/s,"), std::string::npos) << r.plain.out;
    const json& l = r.doc["hops"][1]["link"];
    EXPECT_TRUE(l["bandwidth_bps"].is_null());
    EXPECT_TRUE(l["queue_median_bytes"].is_null());
    EXPECT_TRUE(r.doc["mtu"].is_null());  // -m gave the largest size
    EXPECT_EQ(r.doc["source"]["address"], "198.18.0.1");
}

// An interrupt: the status of the signal, the hops measured before it, the
// partial summary, and an error object that says so.
TEST(JsonReport, AnInterruptedRunSaysWhereAndKeepsWhatWasMeasured) {
    struct row {
        const char* name;
        std::vector<std::string> options;
        int after_sends, signal, status;
        const char* message;
        std::size_t hops;
        json summary_hops, at_hop;
    } rows[] = {
        {"mid hop 2, SIGINT", {"-m", "1500"}, 130, SIGINT, 130, "tervalin: interrupted at hop 2", 1, 1, 2},
        {"mid hop 2, SIGTERM", {"-m", "1500"}, 130, SIGTERM, 143, "tervalin: interrupted at hop 2", 1, 1, 2},
        {"MTU search", {}, 5, SIGINT, 130, "tervalin: interrupted", 0, nullptr, nullptr},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2"};
        words.insert(words.end(), w.options.begin(), w.options.end());
        words.push_back("198.18.3.1");
        three_ways r = run_three_ways(
            [&w](scripted_net& net) {
                attach_path(net, three_links());
                net.interrupt_after_sends = w.after_sends;
                net.interrupt_signal = w.signal;
            },
            words);
        EXPECT_EQ(r.plain.status, w.status);
        EXPECT_EQ(r.stdout_only.err, std::string(w.message) + "\n");
        const json& d = r.doc;
        EXPECT_EQ(d["error"], json({{"message", w.message}, {"status", w.status}}));
        EXPECT_EQ(d["run"]["exit_status"], w.status);
        EXPECT_EQ(d["hops"].size(), w.hops);
        const json& s = d["summary"];
        EXPECT_TRUE(s["cut_short"].get<bool>());
        EXPECT_EQ(s["cut_short_reason"], "interrupt");
        EXPECT_EQ(s["signal"], w.signal == SIGINT ? "SIGINT" : "SIGTERM");
        EXPECT_TRUE(s["partial"].get<bool>());
        EXPECT_FALSE(s["reached"].get<bool>());
        EXPECT_EQ(s["hops"], w.summary_hops);
        EXPECT_EQ(s["interrupted_at_hop"], w.at_hop);
        if (w.hops > 0) {
            expect_text_agrees(d, r.plain.out);
        } else {
            EXPECT_EQ(d["mtu"]["finished"], false);
            EXPECT_TRUE(d["mtu"]["size_bytes"].is_null());
            EXPECT_EQ(d["mtu"]["probes"], 5);
            EXPECT_TRUE(d["probe_sizes"].is_null());
        }
    }
}

// Errors that end the run before anything is measured: the same status and
// message as without --json, and a document whose error object holds them.
// A message the text report carries on standard output goes to standard
// error when standard output is the document's.
TEST(JsonReport, ErrorsBeforeMeasuringStillGiveADocument) {
    const std::string perm = std::string("tervalin: cannot send probes to 198.18.3.1: ") + std::strerror(EPERM) + "\n";
    struct row {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* message;
        bool on_stdout;       // the text report carries the message
        bool options_read;    // the settings are known
        int open_fails_at = 0;
        privilege_drop drop = no_drop;
        bool sends_fail = false;
        const char* after = "";  // lines on standard error after the message
    } rows[] = {
        {"value refused before --json is read", {"tervalin", "-q", "0", "198.18.3.1"}, 1, "nprobes must be >0",
         false, false},
        {"unknown long option", {"tervalin", "198.18.3.1", "--foo"}, 1, "tervalin: unknown option --foo", false,
         false},
        {"no host", {"tervalin", "-n"}, 1, "tervalin ??", true, false, 0, no_drop, false,
         "usage: tervalin [options] host; tervalin --help lists the options\n"},
        {"unknown host", {"tervalin", "-n", "nowhere.example"}, 1, "tervalin: unknown host nowhere.example", true,
         true},
        {"no privilege", {"tervalin", "-n", "198.18.3.1"}, 5, "tervalin: icmp socket: Operation not permitted",
         false, true, 1},
        {"privilege kept", {"tervalin", "-n", "198.18.3.1"}, 1,
         "tervalin: cannot give up privilege: setresuid: Operation not permitted", false, true, 0, failing_drop},
        {"sends refused", {"tervalin", "-n", "198.18.3.1"}, 1, "tervalin: 10 sends in a row failed; stopping",
         false, true, 0, no_drop, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        auto setup = [&w](scripted_net& net) {
            attach_path(net, three_links());
            net.open_fails_at = w.open_fails_at;
            if (w.sends_fail)
                net.send_result = [](const sent_datagram&) -> ssize_t {
                    errno = EPERM;
                    return -1;
                };
        };
        // A socket refused for want of privilege says what to do after its
        // line; the document keeps the line alone.
        std::string line = std::string(w.message) + "\n" + (w.open_fails_at != 0 ? privilege_advice : "");
        if (w.drop == failing_drop) {
            // The file is written only by a process that gave up its
            // privilege: here --json alone.
            scripted_net plain, only;
            setup(plain);
            setup(only);
            outcome p = run_line(plain, w.words, w.drop);
            std::vector<std::string> words = w.words;
            words.push_back("--json");
            outcome o = run_line(only, words, w.drop);
            EXPECT_EQ(p.status, w.status);
            EXPECT_EQ(o.status, w.status);
            EXPECT_EQ(o.err, line);
            json d = document(o.out);
            EXPECT_EQ(d["error"], json({{"message", w.message}, {"status", w.status}}));
            continue;
        }
        three_ways r = run_three_ways(setup, w.words, w.drop);
        EXPECT_EQ(r.plain.status, w.status);
        EXPECT_EQ(w.on_stdout ? r.plain.out : r.plain.err, w.sends_fail ? perm + line : line);
        EXPECT_EQ(r.stdout_only.err, (w.sends_fail ? perm + line : line) + w.after);
        const json& d = r.doc;
        EXPECT_EQ(d["error"], json({{"message", w.message}, {"status", w.status}}));
        EXPECT_EQ(d["run"]["exit_status"], w.status);
        EXPECT_EQ(d["run"]["settings"].is_null(), !w.options_read);
        EXPECT_EQ(d["run"]["mode"].is_null(), !w.options_read);
        EXPECT_TRUE(d["hops"].empty());
        EXPECT_TRUE(d["summary"]["cut_short"].get<bool>());
        EXPECT_EQ(d["summary"]["cut_short_reason"], "error");
        EXPECT_TRUE(d["summary"]["hops"].is_null());
        if (w.options_read) {
            EXPECT_EQ(d["destination"]["given"], w.words.back());
        }
        if (w.sends_fail) {
            EXPECT_EQ(d["mtu"]["finished"], false);
            EXPECT_EQ(d["mtu"]["probes"], 10);
        }
    }
}

// --help and --version print their text whatever --json says; a --json=
// without a name is refused.
// The probe method: as given, with its flow; as the run chose it, with what
// the destination answered to each method asked before it.
TEST(JsonReport, TheProbeMethodAndWhatTheDestinationAnsweredToEach) {
    struct method_case {
        const char* what;
        std::vector<std::string> words;
        bool drops_udp;
        json want;  // the document's probe_method, source port and identifier aside
    };
    const std::vector<method_case> cases = {
        {"the default run", {"tervalin", "-q", "1", "--json", "198.18.3.1"}, false,
         json({{"name", "udp"}, {"port", 33434}, {"identifier", nullptr}, {"one_flow", false}, {"chosen", false},
               {"asks", json::array()}})},
        {"TCP given, its port", {"tervalin", "-q", "1", "-T", "-p", "443", "--json", "198.18.3.1"}, false,
         json({{"name", "tcp"}, {"port", 443}, {"identifier", nullptr}, {"one_flow", true}, {"chosen", false},
               {"asks", json::array()}})},
        {"ICMP echo chosen: the destination drops UDP",
         {"tervalin", "-q", "1", "--adaptive", "--budget", "30", "--json", "198.18.3.1"}, true,
         json({{"name", "icmp"}, {"port", nullptr}, {"source_port", nullptr}, {"one_flow", true}, {"chosen", true},
               {"asks", json::array({json({{"method", "udp"}, {"asked", 2}, {"answered", 0}}),
                                     json({{"method", "icmp"}, {"asked", 8}, {"answered", 8}})})}})},
    };
    for (const method_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_net net;
        scripted_path p = three_links();
        p.drops_udp = c.drops_udp;
        attach_path(net, p);
        outcome o = run_line(net, c.words);
        ASSERT_EQ(o.status, 0) << o.err;
        json m = document(o.out)["probe_method"];
        ASSERT_TRUE(m.is_object()) << o.out;
        bool icmp = m["name"] == "icmp";
        // The flow's source port (or identifier) is the run's secret's or the process's.
        EXPECT_TRUE(icmp ? m["identifier"].is_number_integer() : m["source_port"].is_number_integer()) << m;
        m.erase(icmp ? "identifier" : "source_port");
        EXPECT_EQ(m, c.want);
    }
}

TEST(JsonReport, HelpVersionAndAnEmptyFileName) {
    scripted_net net;
    attach_path(net, three_links());
    outcome o = run_line(net, {"tervalin", "--json", "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, help_text());
    o = run_line(net, {"tervalin", "--version", "--json"});
    EXPECT_EQ(o.out, version_text());
    o = run_line(net, {"tervalin", "--json=", "198.18.3.1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tervalin: --json= needs a file name\n");
    EXPECT_TRUE(net.sent.empty());
}

// The adaptive mode: each link with its intervals as the text shows them,
// whether it settled or was given up as beyond reach, and the rounds'
// account; at its edges too.
TEST(JsonReport, AdaptiveRunsCarryIntervalsAndTheRounds) {
    struct row {
        const char* name;
        std::vector<std::string> options;
        bool silent2;
        int interrupt_after;
        int status;
        const char* stop;
        std::string states;   // per link: settled, beyond reach, unsettled
    } rows[] = {
        {"done", {}, false, 0, 0, "done", "ssb"},
        {"silent router", {}, true, 0, 0, "done", "ss"},
        {"budget spent", {"--budget", "2"}, false, 0, 0, "budget", "uuu"},
        {"interrupt", {}, false, 20, 130, "interrupted", "uuu"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500", "-w", "2"};
        words.insert(words.end(), w.options.begin(), w.options.end());
        words.push_back("198.18.3.1");
        three_ways r = run_three_ways(
            [&w](scripted_net& net) {
                scripted_path p = three_links();
                p.links[1].silent = w.silent2;
                attach_path(net, p);
                net.interrupt_after_sends = w.interrupt_after;
            },
            words);
        EXPECT_EQ(r.plain.status, w.status) << r.plain.err;
        const json& d = r.doc;
        EXPECT_EQ(d["run"]["mode"], "adaptive");
        expect_text_agrees(d, r.plain.out);
        std::size_t links = 0;
        for (const json& h : d["hops"]) {
            if (h["link"].is_null())
                continue;
            char state = links < w.states.size() ? w.states[links] : '-';
            links++;
            const json& a = h["link"]["adaptive"];
            ASSERT_FALSE(a.is_null());
            EXPECT_EQ(a["confidence_ratio"], 0.95);
            EXPECT_EQ(a["settled"], state == 's');
            EXPECT_EQ(a["beyond_reach"], state == 'b');
            ASSERT_TRUE(a["few_answers"].is_boolean());
            EXPECT_EQ(a["few_answers"], state == 'f');
            if (state != 'u') {
                double bw = h["link"]["bandwidth_bps"].get<double>();
                EXPECT_LE(a["bandwidth_lo_bps"].get<double>(), bw);
                EXPECT_GE(a["bandwidth_hi_bps"].get<double>(), bw);
                double delay = h["link"]["delay_s"].get<double>();
                EXPECT_LE(a["delay_lo_s"].get<double>(), delay);
                EXPECT_GE(a["delay_hi_s"].get<double>(), delay);
            } else if (w.status == 0) {
                // Too few rounds for any interval: "[?]", null ends.
                EXPECT_TRUE(a["bandwidth_lo_bps"].is_null());
                EXPECT_TRUE(a["bandwidth_hi_bps"].is_null());
            }
        }
        EXPECT_EQ(links, w.states.size());
        const json& s = d["summary"];
        const json& rounds = s["adaptive"];
        ASSERT_FALSE(rounds.is_null());
        EXPECT_EQ(rounds["stop_reason"], w.stop);
        // The report's last line, from the document's figures of the whole
        // run: with -m, the rounds' alone.
        EXPECT_EQ(rounds["total_probes_sent"], rounds["probes_sent"]);
        EXPECT_EQ(rounds["total_time_s"], rounds["time_s"]);
        std::string last = " adaptive: " + std::to_string(rounds["total_probes_sent"].get<int>()) + " probes in " +
                           ms(rounds["total_time_s"]) + "; " + rounds["stop_text"].get<std::string>() + "\n";
        EXPECT_TRUE(r.plain.out.size() >= last.size() &&
                    r.plain.out.compare(r.plain.out.size() - last.size(), last.size(), last) == 0)
            << last << r.plain.out;
        if (w.status == 130) {
            EXPECT_EQ(d["error"], json({{"message", "tervalin: interrupted"}, {"status", 130}}));
            EXPECT_TRUE(s["partial"].get<bool>());
            EXPECT_EQ(s["signal"], "SIGINT");
            EXPECT_TRUE(s["interrupted_at_hop"].is_null());
        } else {
            EXPECT_TRUE(d["error"].is_null());
            EXPECT_TRUE(s["reached"].get<bool>());
        }
        if (w.silent2) {
            EXPECT_FALSE(d["hops"][1]["answered"].get<bool>());
            EXPECT_EQ(d["hops"][2]["link"]["links"], 2);
        }
        if (std::string(w.name) == "done") {
            // Discovery and nine rounds of 3 sizes at 3 hops: 27 probes a
            // hop bring the first look, which settles or gives up every link.
            EXPECT_EQ(rounds["probes_sent"], 81);
            EXPECT_EQ(rounds["stop_text"], "2 settled, 1 beyond reach");
        }
    }
}

// What the adaptive mode did not measure is null in the document and
// unknown in the text, never 0. A hop that answers 15 % of its probes has
// no figures: the line across it and the summary come from the hops either
// side of it, the destination answering every probe. A run interrupted
// after its first two probes has one sample: no line, so no delay, round
// trip or pipe. A delay interval that would reach below 0 (a 20 us link
// behind answers up to 1 ms late) has its lower end at 0, its estimate as
// fitted.
TEST(JsonReport, WhatTheAdaptiveModeDidNotMeasureIsNullNeverZero) {
    const net_addr r3 = addr("198.18.2.9");
    struct row {
        const char* name;
        std::function<void(scripted_net&)> setup;
        std::vector<std::string> options;   // the destination last
        int status;
        std::vector<std::string> has;   // pieces of standard output
        std::function<void(const json& doc)> check;
    } rows[] = {
        {"hop 3 of four answers 15 %",
         [r3](scripted_net& net) {
             scripted_path p;
             p.local = local;
             p.links = {{r1, 8000, 1.0}, {r2, 2000, 0.5}, {r3, 4000, 0.25}, {dst, 16000, 2.0}};
             auto to_hop3 = std::make_shared<int>(0);
             p.lost = [to_hop3](const sent_datagram& d) { return d.ttl == 3 && (*to_hop3)++ % 20 >= 3; };
             attach_path(net, p);
         },
         {"198.18.3.1"}, 0, {" 2 198.18.2.1\n 3  *\n |   3.2 Mb/s [", ",  spans 2 links\n 4 198.18.3.1\n4 hops, rtt 7.50 ms (18.8 ms), "},
         [](const json& d) {
             ASSERT_EQ(d["hops"].size(), 4u);
             const json& h3 = d["hops"][2];
             EXPECT_TRUE(h3["answered"].get<bool>());
             EXPECT_FALSE(h3["measured"].get<bool>());
             EXPECT_TRUE(h3["link"].is_null());
             EXPECT_LT(h3["probes_answered"].get<int>() * 2, h3["probes_sent"].get<int>());
             const json& l = d["hops"][3]["link"];
             EXPECT_EQ(l["links"], 2);
             EXPECT_NEAR(l["bandwidth_bps"].get<double>(), 8e6 / 2.5, 0.02 * 3.2e6);   // 4 and 16 Mbit/s
             EXPECT_NEAR(l["delay_s"].get<double>(), 2.25e-3, 20e-6);
             EXPECT_TRUE(l["adaptive"]["settled"].get<bool>());
             EXPECT_LE(l["adaptive"]["delay_lo_s"].get<double>(), l["delay_s"].get<double>());
             EXPECT_GE(l["adaptive"]["delay_hi_s"].get<double>(), l["delay_s"].get<double>());
             const json& s = d["summary"];
             EXPECT_NEAR(s["rtt_s"].get<double>(), 7.5e-3, 40e-6);
             EXPECT_NEAR(s["rtt_largest_s"].get<double>(), 18.75e-3, 40e-6);
             EXPECT_NEAR(s["bottleneck_bandwidth_bps"].get<double>(), 2e6, 2e4);
             EXPECT_FALSE(s["pipe_bytes"].is_null());
         }},
        {"interrupted after two probes",
         [](scripted_net& net) {
             attach_path(net, three_links());
             net.interrupt_after_sends = 2;
         },
         {"198.18.3.1"}, 130,
         {" 0 198.18.0.1\n |   ?? b/s [?],   ?? ms [?] (?? ms),  unsettled: interrupted\n 1 198.18.1.1\n 2  *\n"
          "partial: 1 hops, rtt ?? ms (?? ms), bottleneck ?? b/s, pipe ?? bytes\n"},
         [](const json& d) {
             ASSERT_EQ(d["hops"].size(), 2u);
             const json& l = d["hops"][0]["link"];
             for (const char* f : {"bandwidth_bps", "delay_s", "rtt_s", "rtt_largest_s"})
                 EXPECT_TRUE(l[f].is_null()) << f;
             for (const char* f : {"bandwidth_lo_bps", "bandwidth_hi_bps", "delay_lo_s", "delay_hi_s"})
                 EXPECT_TRUE(l["adaptive"][f].is_null()) << f;
             const json& s = d["summary"];
             EXPECT_EQ(s["hops"], 1);
             EXPECT_TRUE(s["partial"].get<bool>());
             for (const char* f : {"rtt_s", "rtt_largest_s", "bottleneck_bandwidth_bps", "pipe_bytes"})
                 EXPECT_TRUE(s[f].is_null()) << f;
         }},
        {"a delay interval reaching below 0",
         [](scripted_net& net) {
             scripted_path p;
             p.local = local;
             p.links = {{r1, 10000, 1}, {r2, 5000, 0.02}};
             attach_path(net, p);
             std::function<double()> draw = fixed_draws(1);
             delay_answers(net, [draw](int ttl) { return ttl == 2 ? draw() : 0.0; });
         },
         {"-q", "1", "198.18.2.1"}, 0, {" us [0, "},
         [](const json& d) {
             const json& l = d["hops"][1]["link"];
             EXPECT_EQ(l["adaptive"]["delay_lo_s"], 0.0);
             EXPECT_GT(l["delay_s"].get<double>(), 0.0);
             EXPECT_GT(l["adaptive"]["delay_hi_s"].get<double>(), l["delay_s"].get<double>());
         }},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500"};
        words.insert(words.end(), w.options.begin(), w.options.end());
        three_ways r = run_three_ways(w.setup, words);
        EXPECT_EQ(r.plain.status, w.status) << r.plain.err;
        for (const std::string& piece : w.has)
            EXPECT_NE(r.plain.out.find(piece), std::string::npos) << piece << "\n" << r.plain.out;
        expect_text_agrees(r.doc, r.plain.out);
        w.check(r.doc);
    }
}

// A link given up because it narrows too slowly for the probe cap (wide
// noise on the last hop's answers, 90 probes a hop) is unsettled, not beyond
// reach, and carries the probes it would need, as its line says; the links
// that settled carry none. The document goes to the schema check with the
// others.
TEST(JsonReport, ALinkGivenUpOnTheCapCarriesTheProbesItWouldNeed) {
    three_ways r = run_three_ways(
        [](scripted_net& net) {
            scripted_path p;
            p.local = local;
            p.links = {{r1, 10000, 1}, {r2, 5000, 2}, {dst, 20000, 0.5}};
            attach_path(net, p);
            std::function<double()> draw = fixed_draws(777);
            delay_answers(net, [draw](int ttl) { return ttl == 3 ? 2.0 * draw() : 0.0; });
        },
        {"tervalin", "-n", "--adaptive", "-q", "2", "-m", "1500", "198.18.3.1"});
    EXPECT_EQ(r.plain.status, 0) << r.plain.err;
    const char* words = ",  unsettled: narrows too slowly: about ";
    std::string::size_type at = r.plain.out.find(words);
    ASSERT_NE(at, std::string::npos) << r.plain.out;
    int needed = std::atoi(r.plain.out.c_str() + at + std::strlen(words));
    std::vector<json> given;
    for (const json& h : r.doc["hops"]) {
        if (h["link"].is_null())
            continue;
        const json& a = h["link"]["adaptive"];
        EXPECT_EQ(a.contains("probes_needed"), !a["settled"].get<bool>()) << a;
        EXPECT_FALSE(a["beyond_reach"].get<bool>()) << a;
        if (a.contains("probes_needed"))
            given.push_back(a);
    }
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0]["probes_needed"], needed);
    EXPECT_GT(needed, 90);
}

// The datagrams of a run that left this host: those the scripted first
// link took (it refuses any above its MTU, as the local host does), all
// of them or the path MTU search's alone (time to live 250).
int left_host(const scripted_net& net, int first_mtu, bool search_only) {
    int n = 0;
    for (const sent_datagram& d : net.sent)
        n += d.size <= first_mtu && (!search_only || d.ttl == 250) ? 1 : 0;
    return n;
}

// The closing line and the document count the whole run as the scripted
// clock counts it: the path MTU search (ten unanswered waits of 2 s before
// a firewalled destination; before one that answers, the sizes the local
// host refuses, which never leave it and are not counted, then sizes that
// reach it), the discovery pass and the rounds. Its probes are the
// datagrams that left this host. When the destination did not answer, the
// line counts the links measured and says which were not, and the document
// says so too; when the run ends before the search for it does, neither
// says it. The budget holds for the whole run, the path MTU search's share
// included.
TEST(JsonReport, TheClosingLineCountsTheWholeRunAndWhatWasNotMeasured) {
    struct row {
        const char* name;
        bool firewalled;
        std::vector<std::string> options;
        double search_lo, search_hi;   // the search's share of the run, in seconds
        std::string words;   // the closing line's after its time
        json unmeasured;
    } rows[] = {
        {"a firewalled destination", true, {}, 20, 21,
         "2 settled; the destination did not answer; links beyond hop 2 not measured", 2},
        {"a firewalled destination, the budget spent in the rounds", true, {"--budget", "37"}, 20, 21,
         "budget spent; 2 unsettled; the destination did not answer; links beyond hop 2 not measured", 2},
        {"a firewalled destination, the budget spent while it was sought", true, {"--budget", "22"}, 20, 21,
         "budget spent; 2 unsettled", nullptr},
        {"a firewalled destination, the budget spent by the search", true, {"--budget", "17"}, 20, 21,
         "budget spent; 1 unsettled", nullptr},
        {"an answering destination", false, {}, 0.01, 1, "2 settled, 1 beyond reach", nullptr},
        {"no search", false, {"-m", "1500"}, 0, 0, "2 settled, 1 beyond reach", nullptr},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        scripted_net net;
        scripted_path p = three_links();
        p.links.back().silent = w.firewalled;
        attach_path(net, p);
        std::string path = doc_path();
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive", "--method=udp", "-w", "5", "--json=" + path};
        words.insert(words.end(), w.options.begin(), w.options.end());
        words.push_back("198.18.3.1");
        double from_ms = net.clock_ms;
        outcome o = run_line(net, words);
        double whole_s = (net.clock_ms - from_ms) / 1000;
        EXPECT_EQ(o.status, 0) << o.err;
        json d = document(read_file(path));
        std::remove(path.c_str());
        const json& rounds = d["summary"]["adaptive"];
        ASSERT_FALSE(rounds.is_null()) << o.out;
        int left = left_host(net, 1500, false);
        int searched = left_host(net, 1500, true);
        std::string last = " adaptive: " + std::to_string(left) + " probes in " + fmttime(whole_s * 1000) + "; " +
                           w.words + "\n";
        EXPECT_TRUE(o.out.size() >= last.size() && o.out.compare(o.out.size() - last.size(), last.size(), last) == 0)
            << last << o.out;
        EXPECT_EQ(rounds["total_probes_sent"], left);
        EXPECT_EQ(rounds["probes_sent"], left - searched);
        EXPECT_NEAR(rounds["total_time_s"].get<double>(), whole_s, 1e-6);
        EXPECT_NEAR(d["run"]["duration_s"].get<double>(), whole_s, 1e-6);
        double search_s = rounds["total_time_s"].get<double>() - rounds["time_s"].get<double>();
        EXPECT_GE(search_s, w.search_lo - 1e-6);
        EXPECT_LE(search_s, w.search_hi + 1e-6);
        EXPECT_EQ(rounds["stop_text"], w.words);
        EXPECT_EQ(rounds["unmeasured_beyond_ttl"], w.unmeasured);
        EXPECT_EQ(d["summary"]["reached"], !w.firewalled);
    }
}

}  // namespace
}  // namespace tervalin::testing
