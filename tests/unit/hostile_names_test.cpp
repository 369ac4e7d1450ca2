// Hostile names in whole runs: reverse names, the destination's name as
// given and as the name service gives it back, each holding control
// characters, terminal sequences, bytes that are not UTF-8 or more bytes
// than a domain name can have. Every writer (the text report, the table of
// several destinations, the progress line and the messages on standard
// error, the JSON document, the picture) shows each in its escaped form:
// no control byte or stray byte leaves, and no line is added or taken.
// With TERVALIN_JSON_DOCS set, every document read is also written there,
// for the schema check (tests/json_schema_check.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/name_text.h"
#include "hop_setup.h"
#include "support/run_line.h"
#include "support/scripted_net.h"
#include "svg_reading.h"

namespace tervalin::testing {
namespace {

using json = nlohmann::json;

struct hostile_name {
    const char* what;
    std::string name;
    std::string shown;  // as every writer shows it
};

const std::vector<hostile_name>& hostile_names() {
    static const std::vector<hostile_name> names = {
        {"CSI clearing the screen", "\x1b[2J\x1b[Hgw", "\\x1b[2J\\x1b[Hgw"},
        {"BEL", "gw\a", "gw\\x07"},
        {"OSC window title", "\x1b]0;owned\agw", "\\x1b]0;owned\\x07gw"},
        {"OSC hyperlink ended by ST", "\x1b]8;;http://x/\x1b\\gw", "\\x1b]8;;http://x/\\x1b\\\\gw"},
        {"CR over the line", "gw\rfake", "gw\\x0dfake"},
        {"LF forging a hop line", "gw\n 9 fake (198.18.9.9)", "gw\\x0a 9 fake (198.18.9.9)"},
        {"DEL", "gw\x7f\x7f", "gw\\x7f\\x7f"},
        {"C1 CSI", "gw\xc2\x9b" "2J", "gw\\xc2\\x9b" "2J"},
        {"right-to-left override", "gw\xe2\x80\xae" "lab", "gw\\xe2\\x80\\xae" "lab"},
        {"300 bytes", std::string(300, 'h'), std::string(253, 'h') + "..."},
        {"lone continuation byte", "gw\x80", "gw\\x80"},
        {"overlong dot", "gw\xc0\xae" "x", "gw\\xc0\\xae" "x"},
        {"truncated sequence", "gw\xe2\x82", "gw\\xe2\\x82"},
        {"surrogate", "gw\xed\xa0\x80", "gw\\xed\\xa0\\x80"},
    };
    return names;
}

// The name every run is also made with, for its lines to be counted.
const std::string ordinary = "gw.example.net";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where text has a byte that is not UTF-8 or a character that a terminal
// acts on or that reorders the line (C0 other than those in allowed, DEL,
// C1, the separators, the bidirectional controls); empty when nowhere.
std::string fault_in(const std::string& text, const std::string& allowed) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t n = decode(text, i, &c);
        bool control = (c < 0x20 && allowed.find(static_cast<char>(c)) == std::string::npos) ||
                       (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                       (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (n == 0 || control)
            return (n == 0 ? "not UTF-8 at " : "control at ") + std::to_string(i) + ": " +
                   ::testing::PrintToString(text.substr(i > 20 ? i - 20 : 0, 40));
        i += n;
    }
    return "";
}

// Reads the document in text; kept for the schema check when
// TERVALIN_JSON_DOCS names a folder. Throws on bytes that are not UTF-8.
json document(const std::string& text) {
    if (const char* dir = std::getenv("TERVALIN_JSON_DOCS")) {
        static int n = 0;
        std::ofstream(std::string(dir) + "/hostile_names." + std::to_string(++n) + ".json") << text;
    }
    return json::parse(text);
}

std::size_t count(const std::string& s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Files of one process, so that tests run side by side do not write each other's.
std::string file_of(const char* ext) {
    return ::testing::TempDir() + "hostile_names_test." + std::to_string(getpid()) + "." + ext;
}

// Three links, the last one's MTU 1006 bytes (the search finds it at r2).
scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 5}, {dst, 40000, 0.5}};
    return p;
}

// A run of the tool: how the network is set up and the command line, both
// for a name; and what its outputs hold for a hostile one (name, shown).
struct scene {
    const char* what;
    std::function<void(scripted_net&, const std::string&)> setup;
    std::function<std::vector<std::string>(const std::string&)> words;
    std::function<void(const outcome&, const hostile_name&)> expect;
};

// Every host on the path named so, and the destination given by that name.
void all_named(scripted_net& net, const std::string& name) {
    scripted_path p = three_links();
    p.links[2].mtu = 1006;
    attach_path(net, p);
    net.names = {{local, name}, {r1, name}, {r2, name}, {dst, name}};
    net.addresses = {{name, dst}};
}

// The default run with both reports written to files: the text report's
// lines, the document and the picture each show the name escaped.
void default_run_expect(const outcome& o, const hostile_name& h) {
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string& s = h.shown;
    for (const std::string& line :
         {"tervalin to " + s + " (198.18.3.1)\n", " mtu limited to 1006 bytes at " + s + " (198.18.2.1)\n",
          " 0 " + s + " (198.18.0.1)\n", " 1 " + s + " (198.18.1.1)\n", " 2 " + s + " (198.18.2.1)\n",
          " 3 " + s + " (198.18.3.1)\n"})
        EXPECT_TRUE(has(o.out, line)) << ::testing::PrintToString(line) << "\n" << o.out;

    std::string text = read_file(file_of("json"));
    EXPECT_EQ(fault_in(text, "\n"), "");
    json d = document(text);
    EXPECT_EQ(d["destination"], json({{"given", s}, {"address", "198.18.3.1"}, {"name", s}}));
    EXPECT_EQ(d["source"]["name"], s);
    EXPECT_EQ(d["mtu"]["router"]["name"], s);
    ASSERT_EQ(d["hops"].size(), 3u);
    for (const json& hop : d["hops"])
        EXPECT_EQ(hop["name"], s);
    EXPECT_EQ(d["run"]["arguments"].back(), shown_text(h.name));  // whole, not cut

    std::string svg = read_file(file_of("svg"));
    EXPECT_EQ(fault_in(svg, "\n"), "");
    expect_sound(svg);
    // Whole in the hosts' tooltips (or texts, when short).
    for (const char* a : {"198.18.0.1", "198.18.1.1", "198.18.2.1", "198.18.3.1"})
        EXPECT_TRUE(has(svg, s + " (" + a + ")")) << a;
}

// The adaptive mode on a terminal, its progress line live, to a destination
// that answers nothing: the hops' names and the message that it was not
// reached.
void adaptive_expect(const outcome& o, const hostile_name& h) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.err, "\rtervalin: " + h.shown +
                               " not reached: hops 3 to 7 did not answer; the search stopped there\n"))
        << ::testing::PrintToString(o.err);
    EXPECT_TRUE(has(o.out, "tervalin to " + h.shown + " (198.18.3.1)\n"));
    EXPECT_TRUE(has(o.out, " 1 " + h.shown + " (198.18.1.1)\n"));
    EXPECT_TRUE(has(o.out, " 2 " + h.shown + " (198.18.2.1)\n"));
}

// Several destinations: one by the name, to which every send fails, beside
// one that is measured; the table, the headers and the messages.
const net_addr nowhere = addr("198.18.7.1");

void many_setup(scripted_net& net, const std::string& name) {
    attach_path(net, three_links());
    net.names = {{r1, name}, {r2, name}, {dst, name}};
    net.addresses = {{name, nowhere}};
    auto plain = net.send_result;
    net.send_result = [plain](const sent_datagram& d) -> ssize_t {
        if (d.dst == nowhere) {
            errno = ENETUNREACH;
            return -1;
        }
        return plain(d);
    };
}

void many_expect(const outcome& o, const hostile_name& h) {
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(has(o.err, "tervalin: cannot send probes to " + h.shown + ": " + std::strerror(ENETUNREACH) + "\n"))
        << ::testing::PrintToString(o.err);
    EXPECT_TRUE(has(o.out, "tervalin to " + h.shown + " (198.18.7.1)\n"));
    EXPECT_TRUE(has(o.out, " 2 " + h.shown + " (198.18.2.1)\n"));
    EXPECT_TRUE(has(o.out, "\n " + h.shown + " ")) << o.out;  // its row of the table
}

// A destination the name service does not know: the message (where the
// text report would be), and the document's record of what was given.
void unknown_expect(const outcome& o, const hostile_name& h) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "tervalin: unknown host " + h.shown + "\n");
    std::string text = read_file(file_of("json"));
    EXPECT_EQ(fault_in(text, "\n"), "");
    json d = document(text);
    EXPECT_EQ(d["destination"]["given"], h.shown);
    EXPECT_EQ(d["error"]["message"], "tervalin: unknown host " + h.shown);
    EXPECT_EQ(d["run"]["arguments"].back(), shown_text(h.name));
}

const std::vector<scene>& scenes() {
    static const std::vector<scene> all = {
        {"default run, text, JSON and picture", all_named,
         [](const std::string& n) {
             return std::vector<std::string>{"tervalin", "-q", "2", "--json=" + file_of("json"),
                                             "--svg=" + file_of("svg"), n};
         },
         default_run_expect},
        {"adaptive run with its progress line",
         [](scripted_net& net, const std::string& name) {
             scripted_path p = three_links();
             p.links.back().silent = true;
             attach_path(net, p);
             net.names = {{r1, name}, {r2, name}};
             net.addresses = {{name, dst}};
             net.stderr_is_tty = true;
         },
         [](const std::string& n) { return std::vector<std::string>{"tervalin", "--adaptive", "-w", "5", n}; },
         adaptive_expect},
        {"several destinations", many_setup,
         [](const std::string& n) {
             return std::vector<std::string>{"tervalin", "--adaptive", "-m", "1500", n, "198.18.3.1"};
         },
         many_expect},
        {"unknown destination", [](scripted_net& net, const std::string&) { attach_path(net, three_links()); },
         [](const std::string& n) { return std::vector<std::string>{"tervalin", "--json=" + file_of("json"), n}; },
         unknown_expect},
    };
    return all;
}

// Each scene with each hostile name, and with an ordinary name: the
// hostile run's outputs hold no control byte but their own line ends (and
// the progress line's returns), are UTF-8, have as many lines as the
// ordinary run's, and show the name escaped.
TEST(HostileNames, EveryWriterShowsThemEscaped) {
    for (const scene& sc : scenes()) {
        SCOPED_TRACE(sc.what);
        scripted_net plain_net;
        sc.setup(plain_net, ordinary);
        outcome plain = run_line(plain_net, sc.words(ordinary));
        for (const hostile_name& h : hostile_names()) {
            SCOPED_TRACE(h.what);
            scripted_net net;
            sc.setup(net, h.name);
            outcome o = run_line(net, sc.words(h.name));
            EXPECT_EQ(fault_in(o.out, "\n"), "");
            EXPECT_EQ(fault_in(o.err, "\n\r"), "");
            EXPECT_EQ(count(o.out, '\n'), count(plain.out, '\n')) << o.out;
            EXPECT_EQ(count(o.err, '\n'), count(plain.err, '\n')) << ::testing::PrintToString(o.err);
            EXPECT_EQ(count(o.err, '\r'), count(plain.err, '\r')) << ::testing::PrintToString(o.err);
            sc.expect(o, h);
        }
    }
    std::remove(file_of("json").c_str());
    std::remove(file_of("svg").c_str());
}

}  // namespace
}  // namespace tervalin::testing
