// The command line: every option's conversion, bound and message, and what
// happens after the last option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"

namespace tervalin {
namespace {

parsed_options parse(std::vector<std::string> args, bool tty = false) {
    std::vector<char*> argv;
    static std::vector<std::string> keep;
    keep = std::move(args);
    keep.insert(keep.begin(), "tervalin");
    for (auto& a : keep)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(keep.size()), argv.data(), tty);
}

struct rejected_case {
    std::vector<std::string> args;
    const char* message;
};

class Rejected : public ::testing::TestWithParam<rejected_case> {};

TEST_P(Rejected, PrintsItsMessageAndEndsWithStatusOne) {
    auto args = GetParam().args;
    args.push_back("198.18.0.1");
    parsed_options r = parse(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, GetParam().message);
    EXPECT_EQ(r.out_text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, Rejected,
    ::testing::Values(
        rejected_case{{"-f", "1"}, "min ttl must be >1\n"},
        rejected_case{{"-f", "0"}, "min ttl must be >1\n"},
        rejected_case{{"-F", "0"}, "probefilter must be >0\n"},
        rejected_case{{"-i", "50"}, "intersampletime must be >50ms\n"},
        rejected_case{{"-l", "1"}, "max ttl must be >1 & <255\n"},
        rejected_case{{"-l", "255"}, "max ttl must be >1 & <255\n"},
        rejected_case{{"-L", "0"}, "fit locality must be >0\n"},
        rejected_case{{"-m", "-1"}, "max packet size must be >= 0\n"},
        rejected_case{{"-M", "31"}, "min packet size must be >=32\n"},
        rejected_case{{"-p", "65536"}, "port must be >0\n"},
        rejected_case{{"-p", "0"}, "port must be >0\n"},
        rejected_case{{"-q", "x"}, "nprobes must be >0\n"},
        rejected_case{{"-q", "0"}, "nprobes must be >0\n"},
        rejected_case{{"-S", "0"}, "fit spacing must be >0\n"},
        rejected_case{{"-t", "-1"}, "tos must be 0 to 255\n"},
        rejected_case{{"-t", "256"}, "tos must be 0 to 255\n"},
        rejected_case{{"-w", "1"}, "wait must be >1 sec\n"},
        // The first bad value ends the loop: later options are not looked at.
        rejected_case{{"-q", "0", "-w", "1"}, "nprobes must be >0\n"},
        // Attached arguments and options after the operand are read too.
        rejected_case{{"-w1"}, "wait must be >1 sec\n"}));

TEST(Options, AfterTheOperandAreReadToo) {
    parsed_options r = parse({"198.18.0.1", "-q", "0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, "nprobes must be >0\n");
}

TEST(Options, AcceptedValuesAreConvertedAndStored) {
    parsed_options r = parse({"-a", "3", "-A", "-7", "-d", "-D", "trace.out", "-f", "2", "-F", "2",
                              "-i", "51", "-l", "254", "-L", "150", "-m", "0", "-M", "32", "-n",
                              "-n", "-p", "-1", "-q", "5", "-Q", "x", "-s", "10.0.0.7", "-S", "1",
                              "-t", "255", "-w", "2", "dest.example", "ignored"});
    ASSERT_EQ(r.exit_status, -1);
    const run_settings& s = r.values;
    EXPECT_EQ(s.average_probes, 3);
    EXPECT_EQ(s.alternate_fit, -7);
    EXPECT_EQ(s.probeflag, 0x4000);
    EXPECT_STREQ(s.debugname, "trace.out");
    EXPECT_EQ(s.min_ttl, 2);
    EXPECT_EQ(s.probefilter, 2);
    EXPECT_DOUBLE_EQ(s.intersampletime, 51.0);
    EXPECT_EQ(s.max_ttl, 254);
    EXPECT_DOUBLE_EQ(s.fit_locality, 1.5);
    EXPECT_EQ(s.maxsize, 0);
    EXPECT_EQ(s.minsize, 32);
    EXPECT_EQ(s.nflag, 2);
    EXPECT_EQ(s.port, 65535);
    EXPECT_EQ(s.nprobes, 5);
    EXPECT_EQ(s.nsizes, 0);
    EXPECT_STREQ(s.source, "10.0.0.7");
    EXPECT_DOUBLE_EQ(s.fit_spacing, 0.01);
    EXPECT_EQ(r.tos, 255);
    EXPECT_EQ(s.waittime, 2);
    EXPECT_STREQ(r.destination, "dest.example");
}

TEST(Options, DefaultsWhenNoOptionIsGiven) {
    parsed_options r = parse({"198.18.0.1"});
    ASSERT_EQ(r.exit_status, -1);
    const run_settings& s = r.values;
    EXPECT_EQ(s.nprobes, 32);
    EXPECT_EQ(s.nsizes, -32);
    EXPECT_EQ(s.probefilter, 1);
    EXPECT_EQ(s.average_probes, 0);
    EXPECT_EQ(s.min_ttl, 1);
    EXPECT_EQ(s.max_ttl, 30);
    EXPECT_EQ(s.maxsize, 0);
    EXPECT_EQ(s.minsize, 64);
    EXPECT_DOUBLE_EQ(s.intersampletime, 100.0);
    EXPECT_EQ(s.port, 33434);
    EXPECT_EQ(s.waittime, 5);
    EXPECT_EQ(s.alternate_fit, 1);
    EXPECT_DOUBLE_EQ(s.fit_locality, 1.0);
    EXPECT_DOUBLE_EQ(s.fit_spacing, 0.5);
    EXPECT_EQ(s.verbose, 0);
    EXPECT_EQ(s.nflag, 0);
    EXPECT_EQ(s.probeflag, 0);
    EXPECT_EQ(s.debugname, nullptr);
    EXPECT_EQ(s.source, nullptr);
    EXPECT_EQ(r.tos, 0);
}

TEST(Options, PortIsKeptModulo65536) {
    EXPECT_EQ(parse({"-p", "65537", "h"}).values.port, 1);
    EXPECT_EQ(parse({"-p", "-65535", "h"}).values.port, 1);
}

TEST(Options, UnknownLettersAndMissingArgumentsAreSkippedSilently) {
    parsed_options r = parse({"-x", "-v", "198.18.0.1", "-q"});
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.err_text, "");
    EXPECT_EQ(r.values.nprobes, 32);
    EXPECT_EQ(r.values.verbose, 1);
}

TEST(Options, UsageGoesToStandardOutputWithStatusOne) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-q", "3", "-n"}}) {
        parsed_options r = parse(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out_text, "tervalin ??\n");
        EXPECT_EQ(r.err_text, "");
    }
}

TEST(Options, VerbosityCountsAndATerminalRaisesOnlyZero) {
    struct row {
        std::vector<std::string> args;
        bool tty;
        int verbose;
    };
    for (const row& c : std::vector<row>{
             {{}, false, 0},
             {{}, true, 1},
             {{"-v", "-v"}, false, 2},
             {{"-v", "-V"}, false, 0},
             {{"-v", "-V"}, true, 1},
             {{"-V"}, true, -1},
             {{"-vvV"}, true, 1},
         }) {
        auto args = c.args;
        args.push_back("h");
        EXPECT_EQ(parse(args, c.tty).values.verbose, c.verbose) << ::testing::PrintToString(c.args);
    }
}

TEST(Options, RepeatedOptionOverwrites) {
    parsed_options r = parse({"-q", "3", "-q", "7", "-s", "1.1.1.1", "-s", "2.2.2.2", "h"});
    EXPECT_EQ(r.values.nprobes, 7);
    EXPECT_STREQ(r.values.source, "2.2.2.2");
}

}  // namespace
}  // namespace tervalin
