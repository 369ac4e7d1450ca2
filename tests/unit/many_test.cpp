// Several destinations in one run: the list a --targets file gives, the
// table that ends the run, and whole runs over a scripted tree of paths,
// from the command line to the exit status. With TERVALIN_JSON_DOCS set,
// every JSON document read is also written there, for the schema check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "hop_setup.h"
#include "report/format.h"
#include "report/table_report.h"
#include "run/targets.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// The names of a list's destinations, each refused line as "name | error".
std::vector<std::string> shown(const target_list& l) {
    std::vector<std::string> out;
    for (const target_entry& e : l.entries)
        out.push_back(e.error.empty() ? e.name : e.name + " | " + e.error);
    return out;
}

// A list, read whole and fed in pieces of a few bytes: the same
// destinations, notes and refusal, wherever the pieces break the lines.
TEST(Targets, OneDestinationALineCommentsAfterABlankEachOnce) {
    const std::string long_name(1024, 'n'), other_name(1024, 'm');
    struct row {
        const char* name;
        std::string text;
        std::vector<std::string> want;
        std::vector<std::string> notes = {};
        std::string refused = {};
    } rows[] = {
        {"names and addresses", "a.example\n198.18.3.1\n2001:2::1\n", {"a.example", "198.18.3.1", "2001:2::1"}},
        {"no last line end", "a\nb", {"a", "b"}},
        {"comments whole, after a name, after a tab", "# sites\na # the first\n  # indented\nc\t#x\n", {"a", "c"}},
        {"a # inside a word is part of it", "b#tight\nd#\n", {"b#tight", "d#"}},
        {"blanks around and blank lines", "\n\t a \t\r\n\n   \nb  \n\f\v\n", {"a", "b"}},
        {"windows line ends", "a\r\nb\r\n", {"a", "b"}},
        {"nothing at all", "", {}},
        {"only comments", "# none\n#\n", {}},
        {"more than one word: that line refused, the others taken",
         "198.18.3.2 extra words\nb\n  c\td # two\n",
         {"198.18.3.2 extra words | tervalin: the list line 1: more than one destination", "b",
          "c\td | tervalin: the list line 3: more than one destination"}},
        {"a NUL byte: shown, not taken", std::string("a\0b\nc\n", 6),
         {"a\\x00b | tervalin: the list line 1: a NUL byte in the name", "c"}},
        {"given again: measured once, each later mention said",
         "a\nb\na\n a # again\n",
         {"a", "b"},
         {"tervalin: the list line 3: a given again, measured once\n",
          "tervalin: the list line 4: a given again, measured once\n"}},
        {"a refused line is no destination to repeat", "a b\na b\n",
         {"a b | tervalin: the list line 1: more than one destination",
          "a b | tervalin: the list line 2: more than one destination"}},
        {"1024 bytes, with a CR LF too", long_name + "\n" + other_name + "\r\n", {long_name, other_name}},
        {"1025 bytes", "a\n" + long_name + "x\nb\n", {"a"}, {}, "the list line 2: longer than 1024 bytes"},
        {"1025 bytes at the end, no line end", "a\n" + long_name + "x", {"a"}, {}, "the list line 2: longer than 1024 bytes"},
        {"1025 bytes of a comment", "#" + long_name + "\n", {}, {}, "the list line 1: longer than 1024 bytes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        target_list whole = parse_targets(r.text);
        EXPECT_EQ(shown(whole), r.want);
        EXPECT_EQ(whole.notes, r.notes);
        EXPECT_EQ(whole.refused, r.refused);
        for (std::size_t piece : {1u, 2u, 3u, 1023u, 1024u, 1025u}) {
            target_list fed;
            std::string_view rest = r.text;
            while (!rest.empty() && feed_targets(fed, rest.substr(0, piece)))
                rest.remove_prefix(std::min(piece, rest.size()));
            if (rest.empty())
                end_targets(fed);
            EXPECT_EQ(shown(fed), r.want) << piece;
            EXPECT_EQ(fed.notes, r.notes) << piece;
            EXPECT_EQ(fed.refused, r.refused) << piece;
        }
    }
}

// A million destinations are taken, the next refuses the list.
TEST(Targets, AMillionDestinationsAtMost) {
    std::string text;
    for (int i = 0; i <= 1000000; i++)
        text += std::to_string(i) + (i % 3 == 0 ? "\n# a comment\n\n" : "\n");
    target_list l = parse_targets(text, "big.list");
    EXPECT_EQ(l.refused, "big.list: more than 1000000 destinations");
    EXPECT_EQ(l.entries.size(), 1000000u);
    EXPECT_EQ(l.entries.back().name, "999999");
}

TEST(Targets, ReadFromAFileAfterTheOperandsOrSayWhyNot) {
    std::string file = ::testing::TempDir() + "targets_test.list";
    {
        std::ofstream f(file);
        f << "b.example\n# skipped\nc.example\na.example\n";
    }
    target_list list;
    add_operands(list, {"a.example", "b.example", "a.example"});
    std::string why;
    ASSERT_TRUE(read_targets(file.c_str(), list, &why)) << why;
    EXPECT_EQ(shown(list), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(list.notes, (std::vector<std::string>{
                              "tervalin: a.example given again, measured once\n",
                              "tervalin: " + file + " line 1: b.example given again, measured once\n",
                              "tervalin: " + file + " line 4: a.example given again, measured once\n",
                          }));
    std::remove(file.c_str());
    target_list none;
    EXPECT_FALSE(read_targets(file.c_str(), none, &why));
    EXPECT_EQ(why, file + ": No such file or directory");
    EXPECT_FALSE(read_targets(::testing::TempDir().c_str(), none, &why));
    EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
    EXPECT_TRUE(none.entries.empty());
    // An endless line is refused once its bound is passed, not read to its end.
    target_list zeros;
    EXPECT_FALSE(read_targets("/dev/zero", zeros, &why));
    EXPECT_EQ(why, "/dev/zero line 1: longer than 1024 bytes");
}

TEST(Options, SeveralDestinationsOnlyWithAListOrTheAdaptiveMode) {
    struct row {
        std::vector<std::string> words;
        bool many;
        std::size_t destinations;
        int status;
    } rows[] = {
        // Without the adaptive mode further operands are ignored, as ever.
        {{"tervalin", "a", "b"}, false, 2, -1},
        {{"tervalin", "--adaptive", "a"}, false, 1, -1},
        {{"tervalin", "--adaptive", "a", "b"}, true, 2, -1},
        {{"tervalin", "a", "b", "--adaptive"}, true, 2, -1},
        {{"tervalin", "--targets", "list"}, true, 0, -1},
        {{"tervalin", "--targets", "list", "a"}, true, 1, -1},
        // A trace file holds one path.
        {{"tervalin", "--targets", "list", "-D", "trace"}, true, 0, 1},
        {{"tervalin", "-n"}, false, 0, 1},
    };
    for (const row& r : rows) {
        std::vector<char*> argv;
        for (const std::string& w : r.words)
            argv.push_back(const_cast<char*>(w.c_str()));
        parsed_options o = parse_options(static_cast<int>(argv.size()), argv.data(), false);
        SCOPED_TRACE(r.words.back());
        EXPECT_EQ(o.exit_status, r.status) << o.err_text;
        if (o.exit_status >= 0)
            continue;
        EXPECT_EQ(o.many, r.many);
        EXPECT_EQ(o.destinations.size(), r.destinations);
        EXPECT_EQ(o.values.adaptive, r.many || o.values.adaptive);
    }
}

TEST(Table, ARowEachInTheOrderGivenWithDashesForWhatIsMissing) {
    std::vector<destination_row> rows(4);
    rows[0] = {"dst.lab.example", true, false, "198.18.3.1", 3, "2.0 Mb/s at hop 2", "13.0 ms", "every link settled"};
    rows[1] = {"nowhere.example", false, false, "", 0, "", "", "unknown host nowhere.example"};
    rows[2] = {"198.18.9.9", false, true, "198.18.9.9", 2, "", "4.00 ms", "interrupted; 2 unsettled"};
    rows[3] = {"198.18.4.1", false, false, "", 0, "", "", "not started"};
    EXPECT_EQ(destinations_table(rows),
              "destinations: 4, measured 1, partial 1, not measured 2\n"
              " destination      hops  bottleneck                  rtt  ended\n"
              " dst.lab.example     3  2.0 Mb/s at hop 2       13.0 ms  every link settled\n"
              " nowhere.example     -  -                             -  unknown host nowhere.example\n"
              " 198.18.9.9          2  -                       4.00 ms  interrupted; 2 unsettled\n"
              " 198.18.4.1          -  -                             -  not started\n");
}

// A tree: the trunk to r1 and r2, then either 40 Mbit/s to dst, or, for
// datagrams to 198.18.4.1, 20 Mbit/s to that host.
const net_addr dst2 = addr("198.18.4.1");
scripted_path tree() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 5}, {dst, 40000, 0.5}};
    p.branch = {{r1, 10000, 1}, {r2, 2000, 5}, {dst2, 20000, 2}};
    p.takes_branch = [](const sent_datagram& d) { return d.dst == dst2; };
    return p;
}

// The documents of JSON Lines text; with TERVALIN_JSON_DOCS naming a
// folder, each is also written there for the schema check.
std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> docs;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        docs.push_back(nlohmann::json::parse(line));
        if (const char* dir = std::getenv("TERVALIN_JSON_DOCS")) {
            static int n = 0;
            const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
            std::ofstream(std::string(dir) + "/" + t->test_suite_name() + "." + t->name() + "." + std::to_string(++n) +
                          ".json")
                << line << "\n";
        }
    }
    return docs;
}

// Two destinations behind the same two routers, and a name that does not
// resolve: the name said at once without stopping the others, both paths
// measured side by side with the trunk's hops measured once (marked in both
// reports, the same figures in both), each report in the order given, and
// the table; the status says one could not be measured.
TEST(ManyRun, SideBySideTheSharedHopsOnceThenTheTable) {
    scripted_net net;
    attach_path(net, tree());
    net.addresses["dst.lab.example"] = dst;
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500", "dst.lab.example", "nowhere.example",
                               "198.18.4.1"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "tervalin: 1 of 3 destinations could not be measured\n");
    std::string::size_type head =
        o.out.find("tervalin: 3 destinations, up to 8 side by side at 20 probes a second, with the adaptive mode\n");
    std::string::size_type unknown = o.out.find("\ntervalin: unknown host nowhere.example\n");
    std::string::size_type first = o.out.find("\ntervalin to dst.lab.example (198.18.3.1)\n");
    std::string::size_type second = o.out.find("\ntervalin to 198.18.4.1 (198.18.4.1)\n");
    std::string::size_type table = o.out.find("\ndestinations: 3, measured 2, partial 0, not measured 1\n");
    EXPECT_EQ(head, 0u) << o.out;
    EXPECT_LT(head, unknown);
    EXPECT_LT(unknown, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, table) << o.out;
    ASSERT_NE(table, std::string::npos) << o.out;
    std::string reports[2] = {o.out.substr(first, second - first), o.out.substr(second, table - second)};
    // The trunk: its two hops marked, its two links the same in both.
    std::string trunk[2];
    for (int k = 0; k < 2; k++) {
        std::string::size_type from = reports[k].find(" 0 198.18.0.1\n");
        std::string::size_type to = reports[k].find(" 2 198.18.2.1  (shared by 2 paths)\n");
        ASSERT_NE(from, std::string::npos) << reports[k];
        ASSERT_NE(to, std::string::npos) << reports[k];
        trunk[k] = reports[k].substr(from, to - from);
        EXPECT_NE(trunk[k].find(" 1 198.18.1.1  (shared by 2 paths)\n"), std::string::npos) << trunk[k];
    }
    EXPECT_EQ(trunk[0], trunk[1]);
    EXPECT_NE(reports[0].find(" 3 198.18.3.1\n"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find(" |    20 Mb/s ["), std::string::npos) << reports[1];
    EXPECT_NE(reports[1].find(" 3 198.18.4.1\n"), std::string::npos) << reports[1];
    // Discovery: three probes a path (the second path's answers at the
    // trunk join the first's hops, set aside); then nine rounds of three
    // sizes at the four hops, less the four round-1 samples discovery gave:
    // 6 + 108 - 4. Measured apart, the trunk would take its 54 again.
    EXPECT_EQ(net.sent.size(), 110u);
    std::string rows = o.out.substr(table);
    EXPECT_NE(rows.find(" dst.lab.example     3  2.0 Mb/s at hop 2       13.0 ms  2 settled, 1 beyond reach\n"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find(" nowhere.example     -  -                             -  unknown host nowhere.example\n"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find(" 198.18.4.1          3  2.0 Mb/s at hop 2       16.0 ms  "), std::string::npos) << rows;
}

// The trunk's second router answers one probe in four, to both paths: in
// each report it is passed over as a silent router is, its star line and
// one line from hop 1 across it to that path's own last hop, measured and
// settled, and each path's summary from the hops measured.
TEST(ManyRun, ASharedHopAnsweringTooFewIsSpannedOnEveryPath) {
    scripted_net net;
    scripted_path p = tree();
    int to_hop2 = 0;
    p.lost = [&to_hop2](const sent_datagram& d) { return d.ttl == 2 && to_hop2++ % 4 != 0; };
    attach_path(net, p);
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "-m", "1500", "198.18.3.1", "198.18.4.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string::size_type second = o.out.find("\ntervalin to 198.18.4.1 (198.18.4.1)\n");
    std::string::size_type table = o.out.find("\ndestinations: 2, measured 2, partial 0, not measured 0\n");
    ASSERT_NE(second, std::string::npos) << o.out;
    ASSERT_NE(table, std::string::npos) << o.out;
    struct want {
        std::string report;
        const char* span;   // the line across hop 2 (1/(1/2 + 1/40) and 1/(1/2 + 1/20) Mbit/s)
        const char* summary;
    } paths[] = {
        {o.out.substr(0, second), " |   1.9 Mb/s [", " 3 198.18.3.1\n3 hops, rtt 13.0 ms (20.5 ms), "},
        {o.out.substr(second, table - second), " |   1.8 Mb/s [", " 3 198.18.4.1\n3 hops, rtt 16.0 ms (23.8 ms), "},
    };
    for (const want& w : paths) {
        std::string::size_type star = w.report.find(" 1 198.18.1.1  (shared by 2 paths)\n 2  *\n");
        ASSERT_NE(star, std::string::npos) << w.report;
        std::string::size_type span = w.report.find('\n', w.report.find(" 2  *\n", star)) + 1;
        EXPECT_EQ(w.report.compare(span, std::strlen(w.span), w.span), 0) << w.report;
        std::string::size_type end = w.report.find('\n', span);
        std::string line = w.report.substr(span, end - span);
        EXPECT_EQ(line.substr(line.size() - std::strlen(",  spans 2 links")), ",  spans 2 links") << line;
        EXPECT_NE(w.report.find(std::string(",  spans 2 links\n") + w.summary), std::string::npos) << w.report;
        EXPECT_NE(w.report.find("; every link settled\n"), std::string::npos) << w.report;
        EXPECT_EQ(w.report.find("too few answers"), std::string::npos) << w.report;
    }
}

// A list with a destination given twice, a line of two words and a
// comment: the destination measured once (its later mention said), the
// line of two words said and recorded in order as one that could not be
// measured, the others measured; the status says one could not be.
TEST(ManyRun, AListsRefusedLineAndRepeatedDestination) {
    std::string file = ::testing::TempDir() + "many_list_test.list";
    {
        std::ofstream f(file);
        f << "198.18.3.1 # the first\n198.18.3.1\n198.18.4.1 extra words\n198.18.4.1\n";
    }
    scripted_net net;
    attach_path(net, tree());
    outcome o = run_line(net, {"tervalin", "-n", "-m", "1500", "--targets", file});
    std::remove(file.c_str());
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "tervalin: " + file + " line 2: 198.18.3.1 given again, measured once\n" +
                         "tervalin: 1 of 3 destinations could not be measured\n");
    EXPECT_EQ(o.out.rfind("tervalin: 3 destinations, up to 8 side by side", 0), 0u) << o.out;
    std::string::size_type refused = o.out.find("\ntervalin: " + file + " line 3: more than one destination\n");
    std::string::size_type first = o.out.find("\ntervalin to 198.18.3.1 (198.18.3.1)\n");
    EXPECT_LT(refused, first) << o.out;
    EXPECT_EQ(o.out.find("\ntervalin to 198.18.3.1 (198.18.3.1)\n", first + 1), std::string::npos) << o.out;
    std::string::size_type table = o.out.find("\ndestinations: 3, measured 2, partial 0, not measured 1\n");
    ASSERT_NE(table, std::string::npos) << o.out;
    std::string rows = o.out.substr(table);
    EXPECT_NE(rows.find(" 198.18.4.1 extra words     -  -                             -  " + file +
                        " line 3: more than one destination\n"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find(" 198.18.4.1                 3  2.0 Mb/s at hop 2       16.0 ms  "), std::string::npos)
        << rows;
}

// A destination with no route (every send to it fails) ends alone, said
// and recorded as not measured; the paths beside it are measured in full.
TEST(ManyRun, ADestinationWithNoRouteEndsAloneTheOthersGoOn) {
    scripted_net net;
    attach_path(net, tree());
    const net_addr nowhere = addr("198.18.7.1");
    auto plain = net.send_result;
    net.send_result = [plain, nowhere](const sent_datagram& d) -> ssize_t {
        if (d.dst == nowhere) {
            errno = ENETUNREACH;
            return -1;
        }
        return plain(d);
    };
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--method=udp", "-m", "1500", "198.18.3.1", "198.18.7.1", "198.18.4.1"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, std::string("tervalin: cannot send probes to 198.18.7.1: ") + std::strerror(ENETUNREACH) +
                         "\ntervalin: 10 sends in a row failed; stopping\n"
                         "tervalin: 1 of 3 destinations could not be measured\n");
    int to_nowhere = 0;
    for (const sent_datagram& d : net.sent)
        to_nowhere += d.dst == nowhere ? 1 : 0;
    EXPECT_EQ(to_nowhere, 10);
    std::string::size_type table = o.out.find("\ndestinations: 3, measured 2, partial 0, not measured 1\n");
    ASSERT_NE(table, std::string::npos) << o.out;
    std::string rows = o.out.substr(table);
    EXPECT_NE(rows.find(" 198.18.3.1      3  2.0 Mb/s at hop 2       13.0 ms  2 settled, 1 beyond reach\n"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find(" 198.18.7.1      -  -                             -  stopped by an error: 10 sends in a row "
                        "failed; stopping\n"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find(" 198.18.4.1      3  2.0 Mb/s at hop 2       16.0 ms  "), std::string::npos) << rows;
}

// The probes of all paths leave one at a time, at most --rate a second
// (the MTU searches' too), and no hop is probed again before its pause
// after its last answer.
TEST(ManyRun, ProbesHeldToTheRateAndEachHopToItsPause) {
    struct row {
        double rate;
        double least_gap_ms;
        bool search;   // the path MTU searched for
    } rows[] = {{20, 50, false}, {5, 200, false}, {20, 50, true}};
    for (const row& r : rows) {
        scripted_net net;
        attach_path(net, tree());
        char rate[16];
        std::snprintf(rate, sizeof rate, "%g", r.rate);
        std::vector<std::string> words = {"tervalin", "-n", "--rate", rate, "--targets", "/dev/null", "198.18.3.1",
                                          "198.18.4.1"};
        if (!r.search)
            words.insert(words.begin() + 2, {"-m", "1500"});
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_GT(net.sent.size(), 100u);
        std::map<std::pair<int, net_addr>, double> last;   // by ttl and destination
        // The clock reads whole microseconds.
        for (std::size_t k = 1; k < net.sent.size(); k++)
            EXPECT_GE(net.sent[k].at_ms - net.sent[k - 1].at_ms, r.least_gap_ms - 0.001) << k;
        for (const sent_datagram& d : net.sent) {
            // The MTU search's probes (to the destination at the top of the
            // ttl range) are held to the rate alone.
            if (d.ttl >= 30)
                continue;
            auto key = std::make_pair(d.ttl, d.dst);
            auto it = last.find(key);
            // The pause after an answer: at least half of -i's 100 ms.
            if (it != last.end()) {
                EXPECT_GE(d.at_ms - it->second, 50.0) << d.ttl;
            }
            last[key] = d.at_ms;
        }
    }
}

// On a terminal, one live line rewritten after every probe, with what is
// done, in flight and waiting, the probes, the time and the time left
// (from the share of links done, in the first batch), cleared before the
// reports; none off a terminal or with -V, and the reports the same.
TEST(ManyRun, ALiveLineOnlyOnATerminal) {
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
        attach_path(net, tree());
        std::vector<std::string> words = {"tervalin", "-n", "--adaptive", "-m", "1500", "--parallel", "1"};
        words.insert(words.end(), r.extra.begin(), r.extra.end());
        words.push_back("198.18.3.1");
        words.push_back("198.18.4.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0);
        if (report.empty())
            report = o.out;
        EXPECT_EQ(o.out, report);
        if (!r.live) {
            EXPECT_EQ(o.err, "");
            continue;
        }
        EXPECT_EQ(o.err.find('\n'), std::string::npos);
        // One path at a time: the first in flight and the second waiting,
        // then the second in flight; the time left known once links are done.
        EXPECT_NE(o.err.find("\r0 done, 1 in flight, 1 waiting; 1 probes, 0 s, time left unknown"), std::string::npos)
            << o.err.substr(0, 300);
        EXPECT_NE(o.err.find("\r1 done, 1 in flight, 0 waiting; 82 probes, "), std::string::npos);
        std::string::size_type at = o.err.rfind("\r1 done, 1 in flight, 0 waiting; ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(o.err.substr(at, 100).find(" s left"), std::string::npos) << o.err.substr(at, 100);
        EXPECT_EQ(o.err.find("about", at + 100), std::string::npos);
    }
}

// With --json, one document a line as each destination ends, each the
// single-destination document; the unresolved one carries its error.
TEST(ManyRun, JsonLinesOneDocumentEach) {
    scripted_net net;
    attach_path(net, tree());
    std::string list = ::testing::TempDir() + "many_test.list";
    {
        std::ofstream f(list);
        f << "# the tree's two ends\n198.18.3.1\nnowhere.example\n198.18.4.1\n";
    }
    outcome o = run_line(net, {"tervalin", "-n", "-m", "1500", "--json", "--targets", list});
    std::remove(list.c_str());
    EXPECT_EQ(o.status, 2) << o.err;
    std::vector<nlohmann::json> docs = json_lines(o.out);
    ASSERT_EQ(docs.size(), 3u) << o.out;
    // The name that does not resolve is written at once, the paths as they end.
    const char* given[] = {"nowhere.example", "198.18.3.1", "198.18.4.1"};
    for (std::size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(docs[i]["destination"]["given"], given[i]);
        EXPECT_EQ(docs[i]["run"]["mode"], "adaptive");
        bool ok = i != 0;
        EXPECT_EQ(docs[i]["run"]["exit_status"], ok ? 0 : 1);
        EXPECT_EQ(docs[i]["error"].is_null(), ok);
        EXPECT_EQ(docs[i]["hops"].empty(), !ok);
    }
    EXPECT_EQ(docs[0]["error"]["message"], "tervalin: unknown host nowhere.example");
    EXPECT_EQ(docs[2]["summary"]["hops"], 3);
    // The hops both paths share, marked in both.
    for (std::size_t i = 1; i < 3; i++) {
        ASSERT_EQ(docs[i]["hops"].size(), 3u);
        EXPECT_EQ(docs[i]["hops"][0]["shared_paths"], 2);
        EXPECT_EQ(docs[i]["hops"][1]["shared_paths"], 2);
        EXPECT_FALSE(docs[i]["hops"][2].contains("shared_paths"));
    }
}

// Each destination's closing line counts its group's time, the path MTU
// searches of the group included, as the scripted clock counts it (one
// group here: the whole run's), and its own path's probes with the probes
// of its own search that left this host. Behind a firewall, the second end
// of the tree has a search of ten unanswered waits of 2 s and no answer at
// all: its line and its document say that the links beyond its last router
// were not measured; the first end's say nothing of the kind.
TEST(ManyRun, EachClosingLineCountsItsGroupsWholeTimeAndItsOwnSearch) {
    scripted_net net;
    scripted_path p = tree();
    p.branch.back().silent = true;
    attach_path(net, p);
    std::string json = ::testing::TempDir() + "many_test." + std::to_string(getpid()) + ".json";
    double from_ms = net.clock_ms;
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--json=" + json, "198.18.3.1", "198.18.4.1"});
    double whole_s = (net.clock_ms - from_ms) / 1000;
    EXPECT_EQ(o.status, 0) << o.err;
    std::ifstream in(json);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(json.c_str());
    std::vector<nlohmann::json> docs = json_lines(text);
    ASSERT_EQ(docs.size(), 2u) << text;
    const net_addr ends[] = {dst, dst2};
    const char* words[] = {"2 settled, 1 beyond reach",
                           "2 settled; the destination did not answer; links beyond hop 2 not measured"};
    double searched_s = 0;
    for (std::size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const nlohmann::json& rounds = docs[i]["summary"]["adaptive"];
        ASSERT_FALSE(rounds.is_null());
        // Its search's probes that left this host: time to live 250, to it,
        // not above the first link's MTU.
        int searched = 0;
        for (const sent_datagram& d : net.sent)
            searched += d.ttl == 250 && d.dst == ends[i] && d.size <= 1500 ? 1 : 0;
        EXPECT_GT(searched, 0);
        int n = rounds["probes_sent"].get<int>() + searched;
        EXPECT_EQ(rounds["total_probes_sent"], n);
        EXPECT_NEAR(rounds["total_time_s"].get<double>(), whole_s, 1e-6);
        searched_s = rounds["total_time_s"].get<double>() - rounds["time_s"].get<double>();
        std::string line = " adaptive: " + std::to_string(n) + " probes in " + fmttime(whole_s * 1000) + "; " +
                           words[i] + "\n";
        EXPECT_NE(o.out.find("\n" + line), std::string::npos) << line << o.out;
        EXPECT_EQ(rounds["stop_text"], words[i]);
        EXPECT_EQ(rounds["unmeasured_beyond_ttl"], i == 0 ? nlohmann::json(nullptr) : nlohmann::json(2));
    }
    // The searches of both ends came before the group's rounds.
    EXPECT_GE(searched_s, 20.0);
}

// Answers ignored are counted for the destination whose probe they came in
// for: a forger that answers the probes to one end of the tree (the
// destination's answer from its own address, another probe's
// identification) leaves the run as it is, and only that end's document
// counts them.
TEST(ManyRun, EachDestinationCountsTheAnswersIgnoredForItsProbes) {
    std::string list = ::testing::TempDir() + "many_test_forged.list";
    {
        std::ofstream f(list);
        f << "198.18.3.1\n198.18.4.1\n";
    }
    const std::vector<std::string> words = {"tervalin", "-n", "-m", "1500", "--json", "--targets", list};
    scripted_net quiet;
    attach_path(quiet, tree());
    outcome plain = run_line(quiet, words);
    ASSERT_EQ(plain.status, 0) << plain.err;

    scripted_net net;
    attach_path(net, tree());
    int forged = 0;
    auto path = net.on_send;
    net.on_send = [path, &forged](const sent_datagram& d) {
        std::vector<arrival> v;
        if (d.dst == dst2) {
            const net_addr forger = addr("198.18.99.9");
            bytes other = d.data;
            put16(other, 4, static_cast<std::uint16_t>(d.ip_id + 1));
            v.push_back(arrival{0.1, icmp_error(3, 3, forger, local, d.data), forger});
            v.push_back(arrival{0.1, icmp_error(11, 0, forger, local, other), forger});
            forged += 2;
        }
        for (arrival& a : path(d))
            v.push_back(a);
        return v;
    };
    outcome o = run_line(net, words);
    std::remove(list.c_str());
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<nlohmann::json> docs = json_lines(o.out), before = json_lines(plain.out);
    ASSERT_EQ(docs.size(), 2u) << o.out;
    ASSERT_EQ(before.size(), 2u) << plain.out;
    EXPECT_GT(forged, 0);
    for (std::size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(docs[i]["ignored_answers"], docs[i]["destination"]["given"] == "198.18.4.1" ? forged : 0);
        EXPECT_EQ(before[i]["ignored_answers"], 0);
        EXPECT_EQ(docs[i]["hops"], before[i]["hops"]);
        EXPECT_EQ(docs[i]["summary"], before[i]["summary"]);
    }
}

// An interrupt in the first destination's rounds (one path at a time): its
// partial report, a record for each destination never begun, the table,
// and the signal's status.
TEST(ManyRun, AnInterruptKeepsWhatWasMeasuredAndSaysWhatWasNot) {
    scripted_net net;
    attach_path(net, tree());
    net.interrupt_after_sends = 40;
    std::string list = ::testing::TempDir() + "many_test_json.lines";
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "-m", "1500", "--parallel", "1", "--json=" + list,
                               "198.18.3.1", "198.18.4.1"});
    EXPECT_EQ(o.status, 130);
    EXPECT_EQ(o.err, "tervalin: interrupted\n");
    EXPECT_NE(o.out.find("\npartial: 3 hops, rtt "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\ndestinations: 2, measured 0, partial 1, not measured 1\n"
                         " destination  hops  bottleneck                  rtt  ended\n"
                         " 198.18.3.1      3  2.0 Mb/s at hop 2       13.0 ms  interrupted; 3 unsettled\n"
                         " 198.18.4.1      -  -                             -  not started\n"),
              std::string::npos)
        << o.out;
    std::ifstream f(list);
    std::stringstream text;
    text << f.rdbuf();
    std::remove(list.c_str());
    std::vector<nlohmann::json> docs = json_lines(text.str());
    ASSERT_EQ(docs.size(), 2u) << text.str();
    EXPECT_EQ(docs[0]["run"]["exit_status"], 130);
    EXPECT_EQ(docs[1]["destination"]["given"], "198.18.4.1");
    EXPECT_EQ(docs[1]["error"]["message"], "tervalin: interrupted before it was measured");
    EXPECT_TRUE(docs[1]["hops"].empty());
}

}  // namespace
}  // namespace tervalin::testing
