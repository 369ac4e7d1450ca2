// The picture's file (--svg=FILE) in whole runs against a scripted path,
// from the command line to the file: created after privilege is given up,
// the text report's figures in it, written at the end of every run whose
// options were read (cut short or not, one destination or several), and
// the option itself. With TERVALIN_SVG_DOCS set, every picture read is also
// written there, for the rendering check (tests/svg_render_check.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "hop_setup.h"
#include "support/run_line.h"
#include "support/scripted_net.h"
#include "svg_reading.h"

namespace tervalin::testing {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Three links: 10 Mbit/s and 1 ms, 2 Mbit/s and 5 ms, 40 Mbit/s and 0.5 ms.
scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 5}, {dst, 40000, 0.5}};
    return p;
}

// The picture's file: one per process, so that tests run side by side do
// not write each other's.
std::string svg_path() { return ::testing::TempDir() + "svg_file_test." + std::to_string(getpid()) + ".svg"; }

// A drop that notes whether the picture's file was there already.
bool file_before_drop = false;
bool noting_drop(std::string*) {
    file_before_drop = access(svg_path().c_str(), F_OK) == 0;
    return true;
}

// The picture in the file, checked and removed; empty when there is none.
std::string take_picture() {
    std::string path = svg_path();
    if (access(path.c_str(), F_OK) != 0)
        return "";
    std::string svg = read_file(path);
    std::remove(path.c_str());
    expect_sound(svg);
    return svg;
}

// Every link line of the text report in the picture, its pieces as they
// stand there, each host line's host, and the summary line.
TEST(SvgFile, AfterThePrivilegeDropTheTextReportsFigures) {
    auto setup = [](scripted_net& net) {
        scripted_path p = three_links();
        p.links[2].mtu = 1006;
        attach_path(net, p);
        net.names = {{local, "src.lab.example"}, {r1, "r1.lab.example"}, {r2, "r2.lab.example"},
                     {dst, "dst.lab.example"}};
    };
    std::remove(svg_path().c_str());
    scripted_net plain, drawn;
    setup(plain);
    setup(drawn);
    outcome p = run_line(plain, {"tervalin", "-q", "2", "198.18.3.1"});
    file_before_drop = true;
    outcome o = run_line(drawn, {"tervalin", "-q", "2", "--svg=" + svg_path(), "198.18.3.1"}, noting_drop);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(file_before_drop);
    // The text report and what goes on the wire are those of a run without it.
    EXPECT_EQ(o.out, p.out);
    EXPECT_EQ(o.err, p.err);
    EXPECT_EQ(drawn.sent.size(), plain.sent.size());
    std::string svg = take_picture();
    ASSERT_FALSE(svg.empty());

    std::vector<std::string> bandwidths, delays, hosts;
    std::string summary;
    for (const std::string& line : lines_of(o.out)) {
        if (line.rfind(" |  ", 0) == 0) {
            std::size_t comma = line.find(','), paren = line.find(" (");
            bandwidths.push_back(line.substr(line.find_first_not_of(' ', 4), comma - line.find_first_not_of(' ', 4)));
            std::size_t d = line.find_first_not_of(' ', comma + 1);
            delays.push_back(line.substr(d, paren - d));
        } else if (line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[1]))) {
            hosts.push_back(line.substr(3));
        } else if (line.find(" hops, rtt ") != std::string::npos) {
            summary = line;
        }
    }
    ASSERT_EQ(bandwidths.size(), 3u) << o.out;
    EXPECT_EQ(texts(svg, "bandwidth"), bandwidths);
    EXPECT_EQ(texts(svg, "delay"), delays);
    EXPECT_EQ(texts(svg, "host"), hosts);
    ASSERT_FALSE(summary.empty());
    for (std::size_t two; (two = summary.find("  ")) != std::string::npos;)
        summary.erase(two, 1);
    EXPECT_EQ(texts(svg, "closing"), std::vector<std::string>{summary});
    // The scripted clock starts at 10^6 s; the destination named by its
    // reverse lookup, as the JSON report names it.
    EXPECT_EQ(texts(svg, "title"), std::vector<std::string>{"tervalin to dst (198.18.3.1), 1970-01-12 13:46:40 UTC"});
    EXPECT_EQ(texts(svg, "notes"), std::vector<std::string>{"bottleneck"});
}

// Whether the file is written, and what it then says: at the end of any
// run whose options were read, cut short or not; never by a process that
// kept its privilege; a file that cannot be created ends the run before a
// probe is sent, as the JSON file's does.
TEST(SvgFile, WrittenAtTheEndOfEveryRunThatGotThatFar) {
    const std::string missing = ::testing::TempDir() + "no-such-folder/x.svg";
    struct row {
        const char* name;
        std::vector<std::string> words;
        int interrupt_after;
        privilege_drop drop;
        int status;
        bool written;
        std::vector<std::string> closing;
        std::string err = "";
    } rows[] = {
        {"interrupted in hop 2", {"-m", "1500", "198.18.3.1"}, 130, no_drop, 130, true,
         {"partial: 1 hops, rtt 2.00 ms (", "tervalin: interrupted at hop 2"}},
        {"interrupted in the adaptive mode", {"--adaptive", "-m", "1500", "198.18.3.1"}, 20, no_drop, 130, true,
         {"partial: 3 hops, rtt ", "adaptive: 20 probes in ", "tervalin: interrupted"}},
        {"unknown host", {"nowhere.example"}, 0, no_drop, 1, true, {"tervalin: unknown host nowhere.example"}},
        {"privilege kept", {"198.18.3.1"}, 0, failing_drop, 1, false, {}},
        {"options refused", {"-q", "0", "198.18.3.1"}, 0, no_drop, 1, false, {}},
        {"no file name", {"198.18.3.1", "--svg="}, 0, no_drop, 1, false, {}, "tervalin: --svg= needs a file name\n"},
        {"file cannot be created", {"198.18.3.1", "--svg=" + missing}, 0, no_drop, 1, false, {},
         missing + ": " + std::strerror(ENOENT) + "\n"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::remove(svg_path().c_str());
        scripted_net net;
        attach_path(net, three_links());
        net.interrupt_after_sends = w.interrupt_after;
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2", "-w", "2", "--svg=" + svg_path()};
        words.insert(words.end(), w.words.begin(), w.words.end());
        outcome o = run_line(net, words, w.drop);
        EXPECT_EQ(o.status, w.status) << o.err;
        if (!w.err.empty()) {
            EXPECT_EQ(o.err, w.err);
            EXPECT_TRUE(net.sent.empty());
        }
        std::string svg = take_picture();
        EXPECT_EQ(!svg.empty(), w.written);
        if (svg.empty())
            continue;
        std::vector<std::string> closing = texts(svg, "closing");
        ASSERT_EQ(closing.size(), w.closing.size()) << ::testing::PrintToString(closing);
        for (std::size_t i = 0; i < closing.size(); i++)
            EXPECT_EQ(closing[i].rfind(w.closing[i], 0), 0u) << closing[i];
        bool partial = w.interrupt_after > 0;
        EXPECT_EQ(count(svg, ">partial</text>"), partial ? 1u : 0u);
    }
}

// Several destinations: one picture, a panel each in the order given
// (one that could not be looked up, or was never begun, says so), written
// at the end of the run, interrupted or not.
TEST(SvgFile, SeveralDestinationsOnePanelEachInTheOrderGiven) {
    const net_addr dst2 = addr("198.18.4.1");
    struct row {
        const char* name;
        int interrupt_after;
        int status;
        std::vector<std::string> closing;   // the start of each panel's last line
        std::size_t links;
    } rows[] = {
        {"measured", 0, 2, {"adaptive: ", "tervalin: unknown host nowhere.example", "adaptive: "}, 6},
        {"interrupted", 40, 130,
         {"tervalin: interrupted", "tervalin: unknown host nowhere.example",
          "tervalin: interrupted before it was measured"},
         3},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::remove(svg_path().c_str());
        scripted_net net;
        scripted_path p = three_links();
        p.branch = {{r1, 10000, 1}, {r2, 2000, 5}, {dst2, 20000, 2}};
        p.takes_branch = [dst2](const sent_datagram& d) { return d.dst == dst2; };
        attach_path(net, p);
        net.addresses["dst.lab.example"] = dst;
        net.interrupt_after_sends = w.interrupt_after;
        outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "-m", "1500", "--parallel", "1",
                                   "--svg=" + svg_path(), "dst.lab.example", "nowhere.example", "198.18.4.1"});
        EXPECT_EQ(o.status, w.status) << o.err;
        std::string svg = take_picture();
        ASSERT_FALSE(svg.empty());
        std::vector<std::string> titles = texts(svg, "title");
        ASSERT_EQ(titles.size(), 4u);
        EXPECT_EQ(titles[0].rfind("tervalin: 3 destinations, 1970-01-12 13:46:40 UTC", 0), 0u) << titles[0];
        EXPECT_EQ(titles[1].rfind("tervalin to dst.lab.example (198.18.3.1), ", 0), 0u) << titles[1];
        EXPECT_EQ(titles[2].rfind("tervalin to nowhere.example, ", 0), 0u) << titles[2];
        EXPECT_EQ(titles[3].rfind("tervalin to 198.18.4.1, ", 0), 0u) << titles[3];
        EXPECT_EQ(texts(svg, "bandwidth").size(), w.links);
        EXPECT_EQ(bars(svg).size(), w.links);
        // The last line of each panel, in order.
        std::vector<std::string> closing = texts(svg, "closing");
        std::size_t at = 0;
        for (const std::string& want : w.closing) {
            while (at < closing.size() && closing[at].rfind(want, 0) != 0)
                at++;
            EXPECT_LT(at, closing.size()) << want << "\n" << ::testing::PrintToString(closing);
        }
        EXPECT_EQ(count(svg, ">partial</text>"), w.interrupt_after > 0 ? 1u : 0u);
    }
}

// --svg takes its file name attached or as the next word, never empty.
TEST(Options, SvgNeedsAFileName) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* svg;
        const char* err;
    } rows[] = {
        {{"--svg=run.svg", "h"}, -1, "run.svg", ""},
        {{"h", "--svg", "run.svg"}, -1, "run.svg", ""},
        {{"--svg=a.svg", "--svg=b.svg", "h"}, -1, "b.svg", ""},
        {{"h"}, -1, nullptr, ""},
        {{"--svg=", "h"}, 1, nullptr, "tervalin: --svg= needs a file name\n"},
        {{"h", "--svg"}, 1, nullptr, "tervalin: option --svg needs a value\n"},
        {{"--sv=x", "h"}, 1, nullptr, "tervalin: unknown option --sv=x\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        std::vector<std::string> words = r.args;
        words.insert(words.begin(), "tervalin");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        parsed_options o = parse_options(static_cast<int>(words.size()), argv.data(), false);
        EXPECT_EQ(o.exit_status, r.status);
        EXPECT_EQ(o.err_text, r.err);
        if (o.exit_status < 0) {
            EXPECT_STREQ(o.svg, r.svg);
        }
    }
}

}  // namespace
}  // namespace tervalin::testing
