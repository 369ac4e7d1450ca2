// The command line as the whole program takes it, from the words to the
// exit status and both outputs: refused values, skipped words, and the
// largest count's products.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hop_setup.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

// The whole program, as a fresh process runs it: a refused value, or no
// destination, ends it before any socket is opened, with its status and
// exactly its lines.
TEST(CommandLine, RefusedBeforeAnySocketWithItsStatusAndLines) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    const char* usage_line = "usage: tervalin [options] host; tervalin --help lists the options\n";
    for (const row& c : std::vector<row>{
             {{"-p", "70000", "198.18.3.1"}, 1, "", "port must be >0 & <65536\n"},
             {{"-q", "4294967297", "198.18.3.1"}, 1, "", "nprobes must be >0 & <=16777216\n"},
             {{"--adaptive", "-q", "100000000", "198.18.3.1"}, 1, "", "nprobes must be >0 & <=16777216\n"},
             {{"-m", "1500x", "198.18.3.1"}, 1, "", "max packet size must be >= 0\n"},
             {{"-w", "", "198.18.3.1"}, 1, "", "wait must be >1 sec\n"},
             {{"--targets", "t", "--rate", "1e-300"}, 1, "", "rate must be >=0.001 and <=1000 probes a second\n"},
             {{"--adaptive", "--budget", "1e300", "198.18.3.1"}, 1, "", "budget must be >0 and <=1000000 sec\n"},
             {{"-I", "-T", "198.18.3.1"}, 1, "", "tervalin: -I and -T cannot go together: one probe method a run\n"},
             {{"--method=auto", "198.18.3.1"}, 1, "",
              "tervalin: --method=auto needs the adaptive mode (--adaptive, or several destinations)\n"},
             {{"--method=ud\x9bp", "198.18.3.1"}, 1, "",
              "tervalin: the probe method must be udp, udp-fixed, icmp, tcp or auto, not ud\\x9bp\n"},
             {{}, 1, "tervalin ??\n", usage_line},
             {{"-K", "-n"}, 1, "tervalin ??\n",
              "tervalin: ignored unknown option -K\n"
              "usage: tervalin [options] host; tervalin --help lists the options\n"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        scripted_net net;
        std::vector<std::string> words = c.args;
        words.insert(words.begin(), "tervalin");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_TRUE(net.sent.empty());
    }
}

// A run with something skipped goes on as before, the skipped said first;
// a second host is not probed.
TEST(CommandLine, SkippedWordsAreSaidAndTheRunGoesOn) {
    scripted_path path;
    path.local = local;
    path.links = {{r1, 10000, 1}, {dst, 2000, 5}};
    struct row {
        std::vector<std::string> args;
        const char* err;
    };
    std::string report;
    for (const row& c : std::vector<row>{
             {{"198.18.3.1"}, ""},
             {{"-K", "198.18.3.1"}, "tervalin: ignored unknown option -K\n"},
             {{"198.18.3.1", "198.18.9.9", "-q"},
              "tervalin: ignored option -q without its value\ntervalin: ignored extra operand 198.18.9.9\n"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        scripted_net net;
        attach_path(net, path);
        std::vector<std::string> words = {"tervalin", "-n", "-q", "2", "-m", "300"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, c.err);
        if (report.empty())
            report = o.out;
        EXPECT_EQ(o.out, report);
        for (const sent_datagram& d : net.sent)
            EXPECT_EQ(d.dst, dst);
    }
}

// The largest count: the adaptive mode's cap on a hop's probes is counted
// in a width that holds count times sizes, and shown as the cap it is.
TEST(CommandLine, TheLargestCountIsCappedNotOverflowed) {
    scripted_path path;
    path.local = local;
    path.links = {{r1, 10000, 1}, {dst, 2000, 5}};
    scripted_net net;
    attach_path(net, path);
    outcome o = run_line(net, {"tervalin", "-n", "--adaptive", "--budget", "2", "-q", "16777216", "-m", "1500",
                               "198.18.3.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(", at most 16777216 probes a hop and 2 s\n"), std::string::npos) << o.out;
    // The hop-by-hop mode refuses what it could not keep.
    scripted_net fixed;
    attach_path(fixed, path);
    outcome f = run_line(fixed, {"tervalin", "-n", "-q", "16777216", "-m", "1500", "198.18.3.1"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "tervalin: 754974720 probes per hop is too many (at most 16777216)\n");
}

}  // namespace
}  // namespace tervalin::testing
