// The command line: every option's conversion, bound and message, and what
// happens after the last option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"

namespace tervalin {
namespace {

// Builds the argument vector a C program receives: the program name first, one writable char
// pointer a word, and a null pointer after the last. For {"-q", "0"} that makes argc 3 and four
// entries in argv. Standard output counts as no terminal unless the caller passes true, so
// verbosity stays as the options leave it.
parsed_options parse(std::vector<std::string> args, bool tty = false) {
    std::vector<char*> argv;
    // Static, so that the words outlive the call: the caller reads the result through char
    // pointers such as destination, debugname and source, and one that points into argv stays good
    // only until the next parse. Compare or copy such strings before parsing again.
    static std::vector<std::string> keep;
    keep = std::move(args);
    // Must come before any pointer is taken: inserting at the front shifts the strings and may
    // reallocate them, which would leave earlier data() pointers pointing at the wrong or at freed
    // characters.
    keep.insert(keep.begin(), "tervalin");
    for (auto& a : keep)
        argv.push_back(a.data());
    // Not counted in argc, which is taken from keep and not from argv. getopt-style parsers expect
    // argv[argc] to be null.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(keep.size()), argv.data(), tty);
}

// One command line that must be refused. The operand is left out of args because the test adds it,
// and message is compared whole, its newline included.
struct rejected_case {
    std::vector<std::string> args;
    const char* message;
};

class Rejected : public ::testing::TestWithParam<rejected_case> {};

// Each row gets a destination at its end, so that a missing operand cannot be the reason for
// status 1: without one the parser also ends with 1, but with the usage text in out_text and
// nothing in err_text. The three checks together tell a refusal from that case.
TEST_P(Rejected, PrintsItsMessageAndEndsWithStatusOne) {
    // A copy, since GetParam() gives a const reference to the row shared by the suite.
    auto args = GetParam().args;
    args.push_back("198.18.0.1");
    parsed_options r = parse(args);
    // Status 1 is a refusal, 0 the end after --help or --version, and -1 means that the run goes
    // on.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, GetParam().message);
    EXPECT_EQ(r.out_text, "");
}

// No name generator is given, so a failing row is known by its index from 0, and a row put in the
// middle renumbers those after it. Many messages depend on the end that was missed: -q 0 and -q 5x
// get "nprobes must be >0", -q 16777217 gets the text with both ends. Some numbers are picked to
// look valid once narrowed: 4294967297 is 2^32 + 1 and would become 1 in 32 bits, 65538 would
// become 2 in 16 bits, and 70000 would become port 4464.
INSTANTIATE_TEST_SUITE_P(
    Options, Rejected,
    ::testing::Values(
        rejected_case{{"-f", "1"}, "min ttl must be >1\n"},
        rejected_case{{"-f", "0"}, "min ttl must be >1\n"},
        // A probe's TTL is one byte: 256 would probe hop 255 and label it 256.
        rejected_case{{"-f", "256"}, "min ttl must be >1 & <256\n"},
        rejected_case{{"-f", "65538"}, "min ttl must be >1 & <256\n"},
        rejected_case{{"-F", "0"}, "probefilter must be >0\n"},
        rejected_case{{"-i", "50"}, "intersampletime must be >50ms\n"},
        rejected_case{{"-l", "1"}, "max ttl must be >1 & <255\n"},
        rejected_case{{"-l", "255"}, "max ttl must be >1 & <255\n"},
        rejected_case{{"-L", "0"}, "fit locality must be >0\n"},
        rejected_case{{"-m", "-1"}, "max packet size must be >= 0\n"},
        rejected_case{{"-M", "31"}, "min packet size must be >=32\n"},
        rejected_case{{"-p", "65536"}, "port must be >0 & <65536\n"},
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
        rejected_case{{"-w1"}, "wait must be >1 sec\n"},
        // Long options are whole words: none but --help and --version, no
        // abbreviation, no argument.
        rejected_case{{"--foo"}, "tervalin: unknown option --foo\n"},
        rejected_case{{"--hel"}, "tervalin: unknown option --hel\n"},
        rejected_case{{"--v"}, "tervalin: unknown option --v\n"},
        rejected_case{{"--help=1"}, "tervalin: unknown option --help=1\n"},
        rejected_case{{"--version=x"}, "tervalin: unknown option --version=x\n"},
        rejected_case{{"---"}, "tervalin: unknown option ---\n"},
        // A word is shown, never played to the terminal.
        rejected_case{{"--foo\x1b]0;x\a"}, "tervalin: unknown option --foo\\x1b]0;x\\x07\n"},
        rejected_case{{"--foo", "-q", "0"}, "tervalin: unknown option --foo\n"},
        rejected_case{{"-q", "0", "--foo"}, "nprobes must be >0\n"},
        rejected_case{{"-q", "0", "--help"}, "nprobes must be >0\n"},
        // The adaptive mode's options: whole numbers or decimals in range,
        // whole names, and only with --adaptive.
        rejected_case{{"--adaptive", "--precision", "0"}, "precision must be >0 and <=100 percent\n"},
        rejected_case{{"--adaptive", "--precision=101"}, "precision must be >0 and <=100 percent\n"},
        rejected_case{{"--adaptive", "--precision", "5%"}, "precision must be >0 and <=100 percent\n"},
        rejected_case{{"--adaptive", "--confidence", "49.9"}, "confidence must be 50 to 99.9 percent\n"},
        rejected_case{{"--adaptive", "--confidence", "100"}, "confidence must be 50 to 99.9 percent\n"},
        rejected_case{{"--adaptive", "--budget", "0"}, "budget must be >0 sec\n"},
        rejected_case{{"--adaptive", "--budget", "inf"}, "budget must be >0 sec\n"},
        rejected_case{{"--adaptive", "--budget="}, "budget must be >0 sec\n"},
        rejected_case{{"--adapt"}, "tervalin: unknown option --adapt\n"},
        rejected_case{{"--adaptive", "--prec", "5"}, "tervalin: unknown option --prec\n"},
        rejected_case{{"--adaptive=1"}, "tervalin: unknown option --adaptive=1\n"},
        rejected_case{{"--precision", "5"}, "tervalin: --precision, --confidence and --budget go with --adaptive\n"},
        // --json: a file name attached with "=", never empty; whole name only.
        rejected_case{{"--json="}, "tervalin: --json= needs a file name\n"},
        rejected_case{{"--jso"}, "tervalin: unknown option --jso\n"},
        rejected_case{{"--json-file=x"}, "tervalin: unknown option --json-file=x\n"},
        // Each value is checked as it comes, not only the last of an option.
        rejected_case{{"-q", "0", "-q", "3"}, "nprobes must be >0\n"},
        rejected_case{{"-q", "3", "-q", "0"}, "nprobes must be >0\n"},
        // Just past the closed ends of the adaptive mode's ranges.
        rejected_case{{"--adaptive", "--precision", "100.1"}, "precision must be >0 and <=100 percent\n"},
        rejected_case{{"--adaptive", "--confidence", "99.91"}, "confidence must be 50 to 99.9 percent\n"},
        rejected_case{{"--adaptive", "--budget", "-1"}, "budget must be >0 sec\n"},
        // Several destinations: --parallel a whole number of paths, --rate
        // up to 1000 a second; both refused with one destination.
        rejected_case{{"--targets", "t", "--parallel", "0"}, "parallel paths must be 1 to 1024\n"},
        rejected_case{{"--targets", "t", "--parallel", "1025"}, "parallel paths must be 1 to 1024\n"},
        rejected_case{{"--targets", "t", "--parallel", "2.5"}, "parallel paths must be 1 to 1024\n"},
        rejected_case{{"--targets", "t", "--parallel", "4x"}, "parallel paths must be 1 to 1024\n"},
        rejected_case{{"--targets", "t", "--rate", "0"}, "rate must be >=0.001 and <=1000 probes a second\n"},
        rejected_case{{"--targets", "t", "--rate", "1000.5"}, "rate must be >=0.001 and <=1000 probes a second\n"},
        rejected_case{{"--parallel", "4"}, "tervalin: --parallel and --rate go with several destinations\n"},
        rejected_case{{"--adaptive", "--rate", "5"}, "tervalin: --parallel and --rate go with several destinations\n"},
        rejected_case{{"--targets", "t", "-D", "trace"}, "tervalin: -D traces one destination, not several\n"},
        rejected_case{{"--svg", ""}, "tervalin: --svg= needs a file name\n"},
        // Every value before any combination, and the combinations in order.
        rejected_case{{"--precision", "0"}, "precision must be >0 and <=100 percent\n"},
        rejected_case{{"-6", "-M", "40"}, "min packet size must be >=52 for IPv6\n"},
        rejected_case{{"-4", "-6", "-M", "40"}, "tervalin: -4 and -6 cannot go together\n"},
        rejected_case{{"--precision", "5", "-6", "-4"}, "tervalin: -4 and -6 cannot go together\n"},
        rejected_case{{"--precision", "5", "-6", "-M", "40"}, "min packet size must be >=52 for IPv6\n"},
        rejected_case{{"--parallel", "4", "-4", "-6"}, "tervalin: --parallel and --rate go with several destinations\n"},
        // Every number is read whole and checked before it is stored: no
        // value wraps, nothing after the digits is passed over, and each
        // range has two ends.
        rejected_case{{"-p", "70000"}, "port must be >0 & <65536\n"},
        rejected_case{{"-p", "-1"}, "port must be >0\n"},
        rejected_case{{"-p", "33434x"}, "port must be >0\n"},
        rejected_case{{"-q", "4294967297"}, "nprobes must be >0 & <=16777216\n"},
        rejected_case{{"-q", "16777217"}, "nprobes must be >0 & <=16777216\n"},
        rejected_case{{"-q", "99999999999999999999"}, "nprobes must be >0 & <=16777216\n"},
        rejected_case{{"-q", "-99999999999999999999"}, "nprobes must be >0\n"},
        rejected_case{{"-q", "5x"}, "nprobes must be >0\n"},
        rejected_case{{"-q", ""}, "nprobes must be >0\n"},
        rejected_case{{"-q", " 5"}, "nprobes must be >0\n"},
        rejected_case{{"-q", "5.0"}, "nprobes must be >0\n"},
        rejected_case{{"-q", "+-5"}, "nprobes must be >0\n"},
        rejected_case{{"-q", "0x10"}, "nprobes must be >0\n"},
        rejected_case{{"-f", "4294967298"}, "min ttl must be >1 & <256\n"},
        rejected_case{{"-l", "4294967298"}, "max ttl must be >1 & <255\n"},
        rejected_case{{"-a", "-1"}, "average must be 0 to 16777216\n"},
        rejected_case{{"-a", "16777217"}, "average must be 0 to 16777216\n"},
        rejected_case{{"-a", "x"}, "average must be 0 to 16777216\n"},
        rejected_case{{"-A", "2147483648"}, "alternate fit must be an integer\n"},
        rejected_case{{"-A", "-2147483649"}, "alternate fit must be an integer\n"},
        rejected_case{{"-A", "2x"}, "alternate fit must be an integer\n"},
        rejected_case{{"-F", "16777217"}, "probefilter must be >0 & <=16777216\n"},
        rejected_case{{"-i", "3600001"}, "intersampletime must be >50ms & <=3600000ms\n"},
        rejected_case{{"-i", "51.5"}, "intersampletime must be >50ms\n"},
        rejected_case{{"-L", "10001"}, "fit locality must be >0 & <=10000\n"},
        rejected_case{{"-S", "10001"}, "fit spacing must be >0 & <=10000\n"},
        rejected_case{{"-m", "32769"}, "probe sizes must not exceed 32768 bytes\n"},
        // (atoi made this 0: the path MTU search.)
        rejected_case{{"-m", "4294967296"}, "probe sizes must not exceed 32768 bytes\n"},
        rejected_case{{"-M", "32769"}, "probe sizes must not exceed 32768 bytes\n"},
        rejected_case{{"-Q", "x"}, "nsizes must be -32768 to 32768\n"},
        rejected_case{{"-Q", "-32769"}, "nsizes must be -32768 to 32768\n"},
        rejected_case{{"-Q", "32769"}, "nsizes must be -32768 to 32768\n"},
        rejected_case{{"-t", "4294967296"}, "tos must be 0 to 255\n"},
        rejected_case{{"-w", "3601"}, "wait must be >1 sec & <=3600 sec\n"},
        rejected_case{{"-w", "4294967298"}, "wait must be >1 sec & <=3600 sec\n"},
        rejected_case{{"--adaptive", "--budget", "1000001"}, "budget must be >0 and <=1000000 sec\n"},
        rejected_case{{"--adaptive", "--budget", "1e300"}, "budget must be >0 and <=1000000 sec\n"},
        rejected_case{{"--adaptive", "--budget", "nan"}, "budget must be >0 sec\n"},
        rejected_case{{"--adaptive", "--budget", " 5"}, "budget must be >0 sec\n"},
        rejected_case{{"--adaptive", "--budget", "0x10"}, "budget must be >0 sec\n"},
        rejected_case{{"--adaptive", "--precision", "-inf"}, "precision must be >0 and <=100 percent\n"},
        rejected_case{{"--targets", "t", "--rate", "1e-300"}, "rate must be >=0.001 and <=1000 probes a second\n"},
        rejected_case{{"--targets", "t", "--rate", "0.0009"}, "rate must be >=0.001 and <=1000 probes a second\n"},
        rejected_case{{"--targets", "t", "--rate", "nan"}, "rate must be >=0.001 and <=1000 probes a second\n"},
        rejected_case{{"--targets", "t", "--rate", "inf"}, "rate must be >=0.001 and <=1000 probes a second\n"},
        rejected_case{{"--targets", "t", "--parallel", "1e300"}, "parallel paths must be 1 to 1024\n"},
        // One probe method a run: two different choices, however spelled,
        // are refused by the words given; auto only in the adaptive mode.
        rejected_case{{"-I", "-T"}, "tervalin: -I and -T cannot go together: one probe method a run\n"},
        rejected_case{{"-U", "-U", "--method=udp"},
                      "tervalin: -U and --method=udp cannot go together: one probe method a run\n"},
        rejected_case{{"--method", "tcp", "-I", "-T"},
                      "tervalin: --method=tcp and -I cannot go together: one probe method a run\n"},
        rejected_case{{"--adaptive", "--method=auto", "-I"},
                      "tervalin: --method=auto and -I cannot go together: one probe method a run\n"},
        rejected_case{{"--method=auto"},
                      "tervalin: --method=auto needs the adaptive mode (--adaptive, or several destinations)\n"},
        rejected_case{{"-4", "-6", "-I", "-T"}, "tervalin: -4 and -6 cannot go together\n"},
        // A method word whole, as written: no prefix, no other case; the
        // word refused is shown, never played to the terminal, and its
        // refusal comes before any combination.
        rejected_case{{"--method=bogus"},
                      "tervalin: the probe method must be udp, udp-fixed, icmp, tcp or auto, not bogus\n"},
        rejected_case{{"--method", "icm"},
                      "tervalin: the probe method must be udp, udp-fixed, icmp, tcp or auto, not icm\n"},
        rejected_case{{"--method=ICMP"},
                      "tervalin: the probe method must be udp, udp-fixed, icmp, tcp or auto, not ICMP\n"},
        rejected_case{{"--method="}, "tervalin: the probe method must be udp, udp-fixed, icmp, tcp or auto\n"},
        rejected_case{{"-I", "-T", "--method=tcp\x1b]0;x\a"},
                      "tervalin: the probe method must be udp, udp-fixed, icmp, tcp or auto, not "
                      "tcp\\x1b]0;x\\x07\n"},
        rejected_case{{"--meth=icmp"}, "tervalin: unknown option --meth=icmp\n"}));

// The first value taken at each end of a range, and how it is stored: an
// open end just inside it, a closed one on it.
TEST(Options, ValuesAtTheEdgesOfTheirRangesAreTaken) {
    using held_by = double (*)(const parsed_options&);
    // One table serves fields of different types because each is read as a double. The integers
    // here reach at most 2^31 in size, well under the 2^53 up to which a double holds every
    // integer exactly, so nothing is lost in the comparison.
    struct row {
        std::vector<std::string> args;
        // A plain function pointer, which is why the lambdas for it capture nothing.
        held_by held;
        // The value in the unit it is stored in, not the one typed: -L 1 is held as 0.01, -L 10000
        // as 100, and --precision 100 as 1.
        double value;
    };
    // The return type is spelled out because a lambda converts to a function pointer only if the
    // return types are the same; without it the integer field's own type would be deduced and the
    // line would not compile.
    const held_by min_ttl = [](const parsed_options& r) -> double { return r.values.min_ttl; };
    const held_by max_ttl = [](const parsed_options& r) -> double { return r.values.max_ttl; };
    const held_by port = [](const parsed_options& r) -> double { return r.values.port; };
    // No return type is needed here since the field is a double already. If its type is changed,
    // this line stops compiling until "-> double" is added.
    const held_by precision = [](const parsed_options& r) { return r.values.precision; };
    const held_by confidence = [](const parsed_options& r) { return r.values.confidence; };
    const held_by parallel = [](const parsed_options& r) -> double { return r.values.parallel; };
    const held_by rate = [](const parsed_options& r) { return r.values.rate; };
    // Most rows pair with a refused neighbour in the Rejected table: -f 2 here with -f 1 there, -q
    // 16777216 with 16777217, --confidence 99.9 with 99.91. When a bound moves, both tables and
    // the message have to follow.
    for (const row& c : std::vector<row>{
             {{"-f", "2"}, min_ttl, 2},
             {{"-l", "2"}, max_ttl, 2},
             {{"-F", "1"}, [](const parsed_options& r) -> double { return r.values.probefilter; }, 1},
             {{"-L", "1"}, [](const parsed_options& r) { return r.values.fit_locality; }, 0.01},
             {{"-p", "1"}, port, 1},
             {{"-p", "65535"}, port, 65535},
             {{"-q", "1"}, [](const parsed_options& r) -> double { return r.values.nprobes; }, 1},
             {{"-t", "0"}, [](const parsed_options& r) -> double { return r.tos; }, 0},
             {{"--adaptive", "--precision", "0.001"}, precision, 0.00001},
             {{"--adaptive", "--precision", "100"}, precision, 1},
             {{"--adaptive", "--confidence", "50"}, confidence, 0.5},
             {{"--adaptive", "--confidence", "99.9"}, confidence, 0.999},
             {{"--adaptive", "--budget", "0.001"}, [](const parsed_options& r) { return r.values.budget; }, 0.001},
             {{"--targets", "t", "--parallel", "1"}, parallel, 1},
             {{"--targets", "t", "--parallel", "1024"}, parallel, 1024},
             {{"--targets", "t", "--parallel", "3.0"}, parallel, 3},
             {{"--targets", "t", "--rate", "0.001"}, rate, 0.001},
             {{"--targets", "t", "--rate", "1000"}, rate, 1000},
             // The upper ends of the ranges that bound what the fields hold.
             {{"-q", "16777216"}, [](const parsed_options& r) -> double { return r.values.nprobes; }, 16777216},
             {{"-q", "+7"}, [](const parsed_options& r) -> double { return r.values.nprobes; }, 7},
             {{"-F", "16777216"}, [](const parsed_options& r) -> double { return r.values.probefilter; }, 16777216},
             {{"-a", "0"}, [](const parsed_options& r) -> double { return r.values.average_probes; }, 0},
             {{"-a", "16777216"}, [](const parsed_options& r) -> double { return r.values.average_probes; }, 16777216},
             {{"-A", "-2147483648"}, [](const parsed_options& r) -> double { return r.values.alternate_fit; }, -2147483648.0},
             {{"-A", "2147483647"}, [](const parsed_options& r) -> double { return r.values.alternate_fit; }, 2147483647},
             {{"-i", "3600000"}, [](const parsed_options& r) { return r.values.intersampletime; }, 3600000},
             {{"-L", "10000"}, [](const parsed_options& r) { return r.values.fit_locality; }, 100},
             {{"-S", "10000"}, [](const parsed_options& r) { return r.values.fit_spacing; }, 100},
             {{"-m", "32768"}, [](const parsed_options& r) -> double { return r.values.maxsize; }, 32768},
             {{"-M", "32768"}, [](const parsed_options& r) -> double { return r.values.minsize; }, 32768},
             {{"-Q", "-32768"}, [](const parsed_options& r) -> double { return r.values.nsizes; }, -32768},
             {{"-Q", "32768"}, [](const parsed_options& r) -> double { return r.values.nsizes; }, 32768},
             {{"-t", "255"}, [](const parsed_options& r) -> double { return r.tos; }, 255},
             {{"-w", "3600"}, [](const parsed_options& r) -> double { return r.values.waittime; }, 3600},
             {{"--adaptive", "--budget", "1000000"}, [](const parsed_options& r) { return r.values.budget; }, 1000000},
         }) {
        // Adds the row's words to any failure below, which otherwise would show just the numbers
        // and not the option they belong to.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto args = c.args;
        // For the rows with --targets this operand is one more destination; for the others it is
        // the single one the run needs.
        args.push_back("198.18.0.1");
        parsed_options r = parse(args);
        // An ASSERT leaves the whole test, not just this round of the loop: the first row refused
        // hides the result of those after it. The parser's message is printed to tell why.
        ASSERT_EQ(r.exit_status, -1) << r.err_text;
        // Compared within a few units in the last place, because turning a percentage into a
        // fraction, as 99.9 into 0.999, may round differently from the literal.
        EXPECT_DOUBLE_EQ(c.held(r), c.value);
    }
}

// The probe method each option and word chooses, the same one given more
// than once, and the mode's own when none is: UDP by changing port hop by
// hop (the run as it always was), auto in the adaptive mode and with
// several destinations.
TEST(Options, ProbeMethodByOptionAndMode) {
    // The choice as parsed, before any probing: automatic is expected to stay automatic here and
    // is not resolved to a concrete method.
    struct row {
        std::vector<std::string> args;
        method_choice method;
    };
    // The operands are written in the rows, since where they stand and how many there are is part
    // of the case: a second operand alone leaves udp, and with --adaptive the choice is automatic
    // for one or two. In "-nIv" the method letter counts from the middle of a cluster. "-I -I
    // --method=icmp" names one method three times and is taken, while "-I -T" names two and is
    // refused in the Rejected table.
    for (const row& c : std::vector<row>{
             {{"h"}, method_choice::udp},
             {{"h", "h2"}, method_choice::udp},
             {{"--adaptive", "h"}, method_choice::automatic},
             {{"--adaptive", "h", "h2"}, method_choice::automatic},
             {{"--targets", "t"}, method_choice::automatic},
             {{"-I", "h"}, method_choice::icmp},
             {{"-T", "h"}, method_choice::tcp},
             {{"-U", "h"}, method_choice::udp_fixed},
             {{"-nIv", "h"}, method_choice::icmp},
             {{"--method=udp", "h"}, method_choice::udp},
             {{"--method=udp-fixed", "h"}, method_choice::udp_fixed},
             {{"--method", "icmp", "h"}, method_choice::icmp},
             {{"h", "--method=tcp"}, method_choice::tcp},
             {{"-I", "-I", "--method=icmp", "h"}, method_choice::icmp},
             {{"-T", "--method", "tcp", "-T", "h"}, method_choice::tcp},
             // A method given holds in the adaptive mode too.
             {{"--adaptive", "--method=udp", "h"}, method_choice::udp},
             {{"--adaptive", "-U", "h"}, method_choice::udp_fixed},
             {{"--targets", "t", "-T"}, method_choice::tcp},
             {{"--adaptive", "--method=auto", "h"}, method_choice::automatic},
             {{"--method", "auto", "--targets", "t"}, method_choice::automatic},
             {{"--method=auto", "--adaptive", "h", "h2"}, method_choice::automatic},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The words go in unchanged, without the operand other tests add, so a row that names no
        // destination and no --targets would fail at the status check below.
        parsed_options r = parse(c.args);
        ASSERT_EQ(r.exit_status, -1) << r.err_text;
        EXPECT_EQ(r.values.method, c.method);
    }
}

// The port of each method: -p, given, for every method that has a port,
// whatever its value (the default one included); otherwise the method's
// own. ICMP echo has none.
TEST(Options, MethodPortIsTheGivenOneOrTheMethodsOwn) {
    // What port_given must say, and the port that each method would use on this command line,
    // whichever method the line itself chooses.
    struct row {
        std::vector<std::string> args;
        bool given;
        std::uint16_t udp, udp_fixed, tcp;
    };
    // "-T h" expects the same three ports as "h" alone, for the method chosen does not change what
    // the others would use. "-p 33434" is the telling row: the number equals the default of plain
    // UDP, yet TCP must then get 33434 and not 80. The port's value alone could not show that it
    // was given, so port_given has to.
    for (const row& c : std::vector<row>{
             {{"h"}, false, 33434, 53, 80},
             {{"-T", "h"}, false, 33434, 53, 80},
             {{"-T", "-p", "443", "h"}, true, 443, 443, 443},
             {{"-U", "-p5353", "h"}, true, 5353, 5353, 5353},
             {{"-p", "33434", "h"}, true, 33434, 33434, 33434},
             {{"--adaptive", "-p", "1", "h"}, true, 1, 1, 1},
             {{"-p", "65535", "-I", "h"}, true, 65535, 65535, 65535},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        parsed_options r = parse(c.args);
        ASSERT_EQ(r.exit_status, -1) << r.err_text;
        // Checked apart from the ports, because a wrong flag would go unseen for plain UDP, where
        // 33434 is expected either way.
        EXPECT_EQ(r.values.port_given, c.given);
        EXPECT_EQ(method_port(probe_method::udp, r.values), c.udp);
        EXPECT_EQ(method_port(probe_method::udp_fixed, r.values), c.udp_fixed);
        EXPECT_EQ(method_port(probe_method::tcp, r.values), c.tcp);
        // Zero in every row, even in the last, where -p 65535 goes with -I: a given port must not
        // leak into a method without ports.
        EXPECT_EQ(method_port(probe_method::icmp, r.values), 0);
    }
}

// The option is the last word, so nothing is left to be its value. This ends the run with status
// 1, unlike a letter in the same place: a final -q is skipped with a note and the run goes on, as
// WhatIsSkippedIsSaid shows.
TEST(Options, AdaptiveOptionWithoutItsValue) {
    std::vector<std::string> words = {"tervalin", "--adaptive", "h", "--budget"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // argc is 4 and leaves out the closing null pointer, so the parser must find the value missing
    // by the count or by that null and not read beyond it.
    parsed_options r = parse_options(static_cast<int>(words.size()), argv.data(), false);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, "tervalin: option --budget needs a value\n");
}

// Percentages are stored as fractions, 2.5 as 0.025 and 99 as 0.99, while the budget stays in
// seconds. The rows also show that the values may come before --adaptive or after the operand, and
// that the settings have these defaults even when the mode is off.
TEST(Options, AdaptiveModeSettings) {
    struct row {
        std::vector<std::string> args;
        bool adaptive;
        double precision, confidence, budget;
    };
    for (const row& c : std::vector<row>{
             {{"h"}, false, 0.05, 0.95, 600},
             {{"--adaptive", "h"}, true, 0.05, 0.95, 600},
             {{"h", "--adaptive", "--precision", "2.5", "--confidence=99", "--budget", "90"}, true, 0.025, 0.99, 90},
             {{"--budget", "0.5", "--adaptive", "h"}, true, 0.05, 0.95, 0.5},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        parsed_options r = parse(c.args);
        ASSERT_EQ(r.exit_status, -1) << r.err_text;
        // Each row has the same single operand, at the front or the back, so this also catches an
        // option's value taken for the destination.
        EXPECT_STREQ(r.destination, "h");
        EXPECT_EQ(r.values.adaptive, c.adaptive);
        EXPECT_DOUBLE_EQ(r.values.precision, c.precision);
        EXPECT_DOUBLE_EQ(r.values.confidence, c.confidence);
        EXPECT_DOUBLE_EQ(r.values.budget, c.budget);
    }
}

// --json as the option loop reads it, and as the search before it finds it
// on a command line the loop may never read to the end: the same word for
// both, wherever it stands, and none where getopt_long would see another
// option's value or an operand.
TEST(Options, JsonIsFoundWhereverTheParserWouldReadIt) {
    // What both readers must find: whether a report is wanted, and the file name, null when --json
    // came without one.
    struct row {
        std::vector<std::string> args;
        bool wanted;
        const char* file;
        bool parsed;   // the loop reads to the end
    };
    // The last --json decides alone: after "--json=a" a bare "--json" drops the name, and the
    // other way round "--json=b" sets it. In "-nD --json" the D ends its cluster and takes the
    // next word as its value, so no report is wanted. "--json=" and "--jso" are refused by the
    // loop, and the search must not count them as a wish either.
    for (const row& c : std::vector<row>{
             {{"h"}, false, nullptr, true},
             {{"--json", "h"}, true, nullptr, true},
             {{"h", "--json=out.json"}, true, "out.json", true},
             {{"--json=a", "h", "--json"}, true, nullptr, true},
             {{"--json", "--json=b", "h"}, true, "b", true},
             // A blank is no "=": the name is the operand.
             {{"--json", "out.json", "h"}, true, nullptr, true},
             {{"-D", "--json", "h"}, false, nullptr, true},
             {{"-nD", "--json", "h"}, false, nullptr, true},
             {{"--", "--json", "h"}, false, nullptr, true},
             {{"--adaptive", "--budget", "--json", "h"}, false, nullptr, false},
             // After a refused value the loop stops; the search goes on.
             {{"-q", "0", "h", "--json=x"}, true, "x", false},
             {{"--foo", "--json", "h"}, true, nullptr, false},
             {{"--jso", "h"}, false, nullptr, false},
             {{"--json=", "h"}, false, nullptr, false},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A list of its own for the search, separate from the one inside parse. It lives until the
        // end of this round, so j.file can still be read after the parser has run on its own copy.
        std::vector<std::string> words = c.args;
        words.insert(words.begin(), "tervalin");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        json_request j = find_json(static_cast<int>(words.size()), argv.data());
        EXPECT_EQ(j.wanted, c.wanted);
        // Compares the characters and takes two null pointers as equal, but null and an empty
        // string as different, which keeps "no name" apart from an empty name.
        EXPECT_STREQ(j.file, c.file);
        parsed_options r = parse(c.args);
        // Any status but -1 counts as a loop that stopped early, so a row cannot claim a full
        // parse when its line was refused.
        EXPECT_EQ(r.exit_status == -1, c.parsed) << r.err_text;
        // A loop that stopped early may not have reached the word: for "-q 0 h --json=x" the
        // search finds x while the parser ended at the 0. The two can be held to the same answer
        // only when the loop read everything.
        if (c.parsed) {
            EXPECT_EQ(r.json.wanted, j.wanted);
            // By content, since the two names come from different copies of the words and their
            // addresses differ.
            EXPECT_STREQ(r.json.file, j.file);
        }
    }
}

// A refused value serves as the proof: had the parser stopped at the operand, -q 0 would have gone
// unseen and the status would be -1.
TEST(Options, AfterTheOperandAreReadToo) {
    parsed_options r = parse({"198.18.0.1", "-q", "0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, "nprobes must be >0\n");
}

// The closed upper end, next to the refused 256. It is taken even though no -l is given and the
// default last hop is 30, so the parser does not refuse a first hop beyond the default last one.
TEST(Options, HighestFirstHopIs255) {
    parsed_options r = parse({"-f", "255", "198.18.0.1"});
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.values.min_ttl, 255);
}

// --help and --version print on standard output and end with status 0
// wherever they stand among the options and operands, as the letters may;
// a word that is an option's argument or follows "--" is none.
TEST(LongOptions, WhereverTheyStand) {
    // Status 0 goes with a text in out, and -1 with an empty out and a destination to compare.
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
        // Null where the run ends at the printed text; the destination is then not looked at.
        const char* destination;
    };
    // Taken from the functions themselves, so these rows test which text is printed and when, and
    // do not break when its wording changes. The wording has its own tests below.
    const std::string help = help_text(), version = version_text();
    // The first of the two options met wins: "--version --help" prints the version. Reading ends
    // there, so "--help -q 0" is no error, while "-q 0 --help" is refused in the Rejected table
    // because the bad value comes first. After "--" both are operands: "-- --help" makes --help
    // the destination, and in the last row --version is just an extra operand.
    for (const row& c : std::vector<row>{
             {{"--help"}, 0, help, nullptr},
             {{"--version"}, 0, version, nullptr},
             {{"198.18.0.1", "--help"}, 0, help, nullptr},
             {{"-n", "198.18.0.1", "extra", "--version"}, 0, version, nullptr},
             {{"-q", "3", "--version", "198.18.0.1"}, 0, version, nullptr},
             {{"--version", "--help"}, 0, version, nullptr},
             {{"--help", "-q", "0"}, 0, help, nullptr},
             {{"-x", "--help"}, 0, help, nullptr},
             {{"-D", "--help", "198.18.0.1"}, -1, "", "198.18.0.1"},
             {{"--", "--help"}, -1, "", "--help"},
             {{"--", "--foo"}, -1, "", "--foo"},
             {{"-n", "--", "198.18.0.1", "--version"}, -1, "", "198.18.0.1"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        parsed_options r = parse(c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out_text, c.out);
        // Holds for "-x --help" as well: an unknown letter is reported in notes, not here.
        EXPECT_EQ(r.err_text, "");
        if (c.destination != nullptr) {
            EXPECT_STREQ(r.destination, c.destination);
        }
    }
    // The other half of the "-D --help" row: the word was not merely passed over, it became the
    // file name of -D.
    EXPECT_STREQ(parse({"-D", "--help", "h"}).values.debugname, "--help");
}

// The usage text names every letter of the option string and both long
// options, each with the default the settings start from.
TEST(LongOptions, HelpListsEveryOptionWithItsDefault) {
    const std::string help = help_text();
    // The entry of an option: from its line to the next option's.
    auto entry_of = [&help](const std::string& opt) {
        // The newline and two blanks before the name match an entry's start and not a mention
        // within a text; the blank after it keeps a name from matching a longer one that begins
        // with it. The layout of the help text must keep this indentation for the test to find
        // anything.
        std::string::size_type at = help.find("\n  " + opt + " ");
        if (at == std::string::npos)
            return std::string();
        // Starts one past the newline at which this entry was found, or the search would match the
        // entry itself.
        std::string::size_type end = help.find("\n  -", at + 1);
        // Leaves out the newline at both ends: with at 30 and end 90 it returns 59 characters,
        // positions 31 to 89. Continuation lines belong to the entry as long as they do not start
        // with two blanks and a dash, and the last entry runs to the end of the text.
        return help.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    };
    // The list is written out by hand, so a new letter has to be added here to be covered. An
    // option without an entry gives an empty string, which is what fails.
    for (char letter : std::string("aAdDfFiIlLmMnpqQsStTUvVw"))
        EXPECT_NE(entry_of(std::string("-") + letter), "") << letter;
    EXPECT_NE(entry_of("--help"), "");
    EXPECT_NE(entry_of("--version"), "");
    EXPECT_NE(entry_of("--method"), "");
    // A piece of text that must stand somewhere in the option's own entry; the same words under
    // another option do not count.
    struct row {
        const char* opt;
        const char* shows;
    };
    // The defaults are shown in the units the user types, not as stored: -L shows 100 for 1.0, -S
    // 50 for 0.5, --precision 5 for 0.05. A changed default must be changed here and in
    // DefaultsWhenNoOptionIsGiven. The entry of -p has three rows, one for each method's own port:
    // 33434, 80 for -T and 53 for -U.
    for (const row& c : std::vector<row>{
             {"-a", "(default 0)"},
             {"-A", "(default 1)"},
             {"-d", "(default off)"},
             {"-D", "(default none)"},
             {"-f", "(default 1)"},
             {"-F", "(default 1)"},
             {"-i", "(default 100)"},
             {"-l", "(default 30)"},
             {"-L", "(default 100)"},
             {"-m", "(default 0)"},
             {"-M", "(default 64)"},
             {"-n", "(default off)"},
             {"-p", "(default 33434)"},
             {"-p", "-T (default 80)"},
             {"-p", "-U (default 53)"},
             {"--method", "default udp, with --adaptive or several"},
             {"-q", "(default 32)"},
             {"-Q", "(default -32)"},
             {"-s", "(default chosen by the system)"},
             {"-S", "(default 50)"},
             {"-t", "(default 0)"},
             {"-v", "(default 0,"},
             {"-w", "(default 5)"},
             {"--adaptive", "(default off)"},
             {"--precision", "(default 5)"},
             {"--confidence", "(default 95)"},
             {"--budget", "(default 600)"},
         })
        EXPECT_NE(entry_of(c.opt).find(c.shows), std::string::npos) << entry_of(c.opt);
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(help.rfind("usage: tervalin [options] host\n", 0), 0u);
    std::string::size_type start = 0;
    // Walks the text line by line: nl is the next newline, nl - start the line's length without
    // it, and start moves to the character after it. A line of exactly 80 characters still passes.
    for (std::string::size_type nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1)
        EXPECT_LE(nl - start, 80u) << help.substr(start, nl - start);
    // After the loop start is one past the last newline, which is the size only if nothing follows
    // it: for "ab\n" it is 3, the size. Text after the last newline would have escaped the length
    // check above, and is caught here.
    EXPECT_EQ(start, help.size()) << "ends with a newline";
}

// Two lines: the version CMake gives, and how this build times probes.
TEST(LongOptions, VersionNamesTheBuildsClock) {
#if defined(TERVALIN_USER_CLOCK) && defined(TERVALIN_TX_STAMP)
    // The case with both macros has to be tested first, because either of the single tests below
    // would also be true for it. The expected line is chosen when this test is compiled, so the
    // test and the code it checks must be built with the same two macros.
    const char* clock = "clock: kernel transmit timestamps, user clock at receive\n";
#elif defined(TERVALIN_USER_CLOCK)
    const char* clock = "clock: user clock\n";
#elif defined(TERVALIN_TX_STAMP)
    const char* clock = "clock: kernel receive and transmit timestamps\n";
#else
    // Neither macro defined: the kernel stamps what is received and the user clock what is sent.
    const char* clock = "clock: kernel receive timestamps, user clock at send\n";
#endif
    // The version is joined to its neighbours as adjacent string literals, so TERVALIN_VERSION
    // must be defined as a quoted string; a bare number would not compile.
    EXPECT_EQ(version_text(), std::string("tervalin " TERVALIN_VERSION "\n") + clock);
}

// The numbers given differ from the defaults, except for -m, whose 0 is the default too, so a
// value that was read but not stored would show. -M 32, -l 254, -p 65535 and -t 255 also sit at
// the ends of their ranges.
TEST(Options, AcceptedValuesAreConvertedAndStored) {
    // The "-7" after -A is its value and not an option, although it begins with a dash. Of the two
    // operands at the end the first must become the destination.
    parsed_options r = parse({"-a", "3", "-A", "-7", "-d", "-D", "trace.out", "-f", "2", "-F", "2",
                              "-i", "51", "-l", "254", "-L", "150", "-m", "0", "-M", "32", "-n",
                              "-n", "-p", "65535", "-q", "5", "-Q", "7", "-s", "10.0.0.7", "-S", "1",
                              "-t", "255", "-w", "2", "dest.example", "ignored"});
    ASSERT_EQ(r.exit_status, -1);
    const run_settings& s = r.values;
    EXPECT_EQ(s.average_probes, 3);
    EXPECT_EQ(s.alternate_fit, -7);
    // -d takes no value: it stores this constant in a field that is 0 without it.
    EXPECT_EQ(s.probeflag, 0x4000);
    EXPECT_STREQ(s.debugname, "trace.out");
    EXPECT_EQ(s.min_ttl, 2);
    EXPECT_EQ(s.probefilter, 2);
    EXPECT_DOUBLE_EQ(s.intersampletime, 51.0);
    EXPECT_EQ(s.max_ttl, 254);
    // Typed in hundredths: 150 becomes 1.5, and below -S 1 becomes 0.01.
    EXPECT_DOUBLE_EQ(s.fit_locality, 1.5);
    EXPECT_EQ(s.maxsize, 0);
    EXPECT_EQ(s.minsize, 32);
    // A count and not a switch: the -n given twice makes 2.
    EXPECT_EQ(s.nflag, 2);
    EXPECT_EQ(s.port, 65535);
    EXPECT_EQ(s.nprobes, 5);
    EXPECT_EQ(s.nsizes, 7);
    EXPECT_STREQ(s.source, "10.0.0.7");
    EXPECT_DOUBLE_EQ(s.fit_spacing, 0.01);
    // The type of service is a member of the parse result itself and not of the run settings,
    // unlike the other values here.
    EXPECT_EQ(r.tos, 255);
    EXPECT_EQ(s.waittime, 2);
    EXPECT_STREQ(r.destination, "dest.example");
}

// The starting values in stored form, to be kept in step with what the help text shows:
// fit_locality 1.0 is "default 100" there and fit_spacing 0.5 is "default 50". The adaptive mode's
// defaults are checked in AdaptiveModeSettings.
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
    // Null and not an empty string is what stands for "not given", here and for source below.
    EXPECT_EQ(s.debugname, nullptr);
    EXPECT_EQ(s.source, nullptr);
    EXPECT_EQ(r.tos, 0);
}

// Unknown letters, letters missing their value and operands after the
// first are skipped as ever, each with its line on standard error; the run
// goes on.
TEST(Options, WhatIsSkippedIsSaid) {
    struct row {
        std::vector<std::string> args;
        const char* notes;
    };
    // Each skipped thing gets a line of its own, in the order met: "-nxy" gives two, for x and y,
    // while n is taken. A -q at the very end has no word left for its value. Control bytes in what
    // is quoted come out escaped, so "b\a\x7f" is shown as b\x07\x7f.
    for (const row& c : std::vector<row>{
             {{"198.18.0.1"}, ""},
             {{"-K", "198.18.0.1"}, "tervalin: ignored unknown option -K\n"},
             {{"-x", "-v", "198.18.0.1", "-q"},
              "tervalin: ignored unknown option -x\ntervalin: ignored option -q without its value\n"},
             {{"-nxy", "198.18.0.1"}, "tervalin: ignored unknown option -x\ntervalin: ignored unknown option -y\n"},
             {{"-\x1b", "198.18.0.1"}, "tervalin: ignored unknown option -\\x1b\n"},
             {{"198.18.0.1", "a.example", "b\a\x7f"},
              "tervalin: ignored extra operand a.example\ntervalin: ignored extra operand b\\x07\\x7f\n"},
             // With several destinations every operand is one.
             {{"--adaptive", "198.18.0.1", "a.example"}, ""},
             {{"--targets", "t", "198.18.0.1", "a.example"}, ""},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        parsed_options r = parse(c.args);
        EXPECT_EQ(r.exit_status, -1) << r.err_text;
        // Refusals go to err_text and skipped words to notes, so a run that goes on has this one
        // empty whatever was skipped.
        EXPECT_EQ(r.err_text, "");
        EXPECT_EQ(r.notes, c.notes);
        EXPECT_STREQ(r.destination, "198.18.0.1");
    }
    // The same words as in the third row, now for their effect: the -q without a value leaves
    // nprobes at its default of 32, and the -v between the two skipped options still counts.
    parsed_options r = parse({"-x", "-v", "198.18.0.1", "-q"});
    EXPECT_EQ(r.values.nprobes, 32);
    EXPECT_EQ(r.values.verbose, 1);
}

// The usage text on standard output, then a word on --help on standard
// error, after the lines of anything skipped.
TEST(Options, UsageGoesToStandardOutputWithStatusOne) {
    const std::string help_line = "usage: tervalin [options] host; tervalin --help lists the options\n";
    // Three ways to have no destination: no words at all, good options only, and an unknown letter
    // only.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-q", "3", "-n"},
                      std::vector<std::string>{"-x"}}) {
        parsed_options r = parse(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out_text, "tervalin ??\n");
        // Empty although the status is 1, which sets this case apart from a refused option.
        EXPECT_EQ(r.err_text, "");
        // The line on --help is in notes in each case and comes last, after the line for -x where
        // there is one.
        EXPECT_EQ(r.notes, (args == std::vector<std::string>{"-x"} ? "tervalin: ignored unknown option -x\n" : "") +
                               help_line);
    }
}

TEST(Options, VerbosityCountsAndATerminalRaisesOnlyZero) {
    struct row {
        std::vector<std::string> args;
        bool tty;
        int verbose;
    };
    // Each -v adds one and each -V takes one away, and the terminal is looked at after the
    // counting: "-vvV" gives 2 - 1 = 1. "-V" on a terminal stays at -1; were the terminal's 1 set
    // first, it would end at 0. "-v -V" comes back to 0 and is then raised to 1, just as if no
    // letter had been given.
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
        // Keeps these lines from being parsed as runs without a destination.
        args.push_back("h");
        EXPECT_EQ(parse(args, c.tty).values.verbose, c.verbose) << ::testing::PrintToString(c.args);
    }
}

// The last value wins, for a number as for a string. The earlier ones are still checked: "-q 0 -q
// 3" is refused in the Rejected table.
TEST(Options, RepeatedOptionOverwrites) {
    parsed_options r = parse({"-q", "3", "-q", "7", "-s", "1.1.1.1", "-s", "2.2.2.2", "h"});
    EXPECT_EQ(r.values.nprobes, 7);
    EXPECT_STREQ(r.values.source, "2.2.2.2");
}

}  // namespace
}  // namespace tervalin
