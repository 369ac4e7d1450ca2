#include "core/settings.h"
#include "core/name_text.h"

#include <getopt.h>
#include <sys/socket.h>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "core/state.h"

// CMake passes the project's version; builds outside it (the fuzzers) have none.
#ifndef TERVALIN_VERSION
#define TERVALIN_VERSION "unknown"
#endif

namespace tervalin {

int least_probe_size(probe_method m, bool ipv6) {
    int ip = ipv6 ? 40 : 20;
    switch (m) {
    case probe_method::udp: return ipv6 ? min_probe_size6 : 32;
    case probe_method::udp_fixed: return ipv6 ? min_probe_size6 + 2 : 32;
    case probe_method::icmp: return ip + 8 + 2;
    case probe_method::tcp: return ip + 20;
    }
    return ip;
}

probe_method first_method(method_choice c) {
    switch (c) {
    case method_choice::udp_fixed: return probe_method::udp_fixed;
    case method_choice::icmp: return probe_method::icmp;
    case method_choice::tcp: return probe_method::tcp;
    default: return probe_method::udp;
    }
}

const char* method_name(probe_method m) {
    switch (m) {
    case probe_method::udp: return "udp";
    case probe_method::udp_fixed: return "udp-fixed";
    case probe_method::icmp: return "icmp";
    case probe_method::tcp: return "tcp";
    }
    return "udp";
}


// parse_options does not write this object, so a refused command line leaves it as it was.
run_settings settings;

namespace {

using namespace cli;

// The bounds the table gives in words.
constexpr double max_count = static_cast<double>(max_probes_per_hop);
static_assert(max_probes_per_hop == 16777216);
constexpr double max_fit_percent = 10000;
static_assert(max_datalen == 32768);
constexpr const char* too_big = "probe sizes must not exceed 32768 bytes\n";

constexpr int choice(method_choice m) { return static_cast<int>(m); }
// The words of --method, in the order its refusal names them.
constexpr word_value method_words[] = {
    {"udp", choice(method_choice::udp)},
    {"udp-fixed", choice(method_choice::udp_fixed)},
    {"icmp", choice(method_choice::icmp)},
    {"tcp", choice(method_choice::tcp)},
    {"auto", choice(method_choice::automatic)},
};

// Every option once: its long name or letter, its argument, how the argument
// is read and the field it goes to; then the bounds of its value, its message
// on a bad one, the runs it goes with, and its message above the bounds when
// that reads otherwise. The letters stand in the order of the option string.
constexpr row option_rows[] = {
    {nullptr,      no_argument,       '4', set_to(AF_INET),  &run_settings::family},
    {nullptr,      no_argument,       '6', set_to(AF_INET6), &run_settings::family},
    {nullptr,      required_argument, 'a', integer,          &run_settings::average_probes,
     from(0).up_to(max_count), "average must be 0 to 16777216\n"},
    // Any choice but 1, 2 and 3 is the fourth fit.
    {nullptr,      required_argument, 'A', integer,          &run_settings::alternate_fit,
     from(std::numeric_limits<int>::min()).up_to(std::numeric_limits<int>::max()),
     "alternate fit must be an integer\n"},
    {nullptr,      no_argument,       'd', set_to(0x4000),   &run_settings::probeflag},
    {nullptr,      required_argument, 'D', text,             &run_settings::debugname},
    // A probe's TTL is one byte.
    {nullptr,      required_argument, 'f', integer,          &run_settings::min_ttl,
     above(1).up_to(255), "min ttl must be >1\n", goes_with::anything, "min ttl must be >1 & <256\n"},
    {nullptr,      required_argument, 'F', integer,          &run_settings::probefilter,
     above(0).up_to(max_count), "probefilter must be >0\n", goes_with::anything,
     "probefilter must be >0 & <=16777216\n"},
    // An hour's pause at most.
    {nullptr,      required_argument, 'i', integer,          &run_settings::intersampletime,
     above(50).up_to(3600000), "intersampletime must be >50ms\n", goes_with::anything,
     "intersampletime must be >50ms & <=3600000ms\n"},
    {nullptr,      no_argument,       'I', set_to(choice(method_choice::icmp)), &run_settings::method},
    {nullptr,      required_argument, 'l', integer,          &run_settings::max_ttl,
     above(1).below(255), "max ttl must be >1 & <255\n"},
    {nullptr,      required_argument, 'L', percent(integer), &run_settings::fit_locality,
     above(0).up_to(max_fit_percent), "fit locality must be >0\n", goes_with::anything,
     "fit locality must be >0 & <=10000\n"},
    {nullptr,      required_argument, 'm', integer,          &run_settings::maxsize,
     from(0).up_to(max_datalen), "max packet size must be >= 0\n", goes_with::anything, too_big},
    {nullptr,      required_argument, 'M', integer,          &run_settings::minsize,
     from(32).up_to(max_datalen), "min packet size must be >=32\n", goes_with::anything, too_big},
    {nullptr,      no_argument,       'n', add(1),           &run_settings::nflag},
    {nullptr,      required_argument, 'p', integer,          &run_settings::port,
     above(0).up_to(65535), "port must be >0\n", goes_with::anything, "port must be >0 & <65536\n"},
    {nullptr,      required_argument, 'q', integer,          &run_settings::nprobes,
     above(0).up_to(max_count), "nprobes must be >0\n", goes_with::anything, "nprobes must be >0 & <=16777216\n"},
    // A count of sizes, or minus a step, no larger than the largest datagram.
    {nullptr,      required_argument, 'Q', integer,          &run_settings::nsizes,
     from(-max_datalen).up_to(max_datalen), "nsizes must be -32768 to 32768\n"},
    {nullptr,      required_argument, 's', text,             &run_settings::source},
    {nullptr,      required_argument, 'S', percent(integer), &run_settings::fit_spacing,
     above(0).up_to(max_fit_percent), "fit spacing must be >0\n", goes_with::anything,
     "fit spacing must be >0 & <=10000\n"},
    {nullptr,      required_argument, 't', integer,          &parsed_options::tos,
     from(0).up_to(255), "tos must be 0 to 255\n"},
    {nullptr,      no_argument,       'T', set_to(choice(method_choice::tcp)), &run_settings::method},
    {nullptr,      no_argument,       'U', set_to(choice(method_choice::udp_fixed)), &run_settings::method},
    {nullptr,      no_argument,       'v', add(1),           &run_settings::verbose},
    {nullptr,      no_argument,       'V', add(-1),          &run_settings::verbose},
    // An hour's wait at most.
    {nullptr,      required_argument, 'w', integer,          &run_settings::waittime,
     above(1).up_to(3600), "wait must be >1 sec\n", goes_with::anything, "wait must be >1 sec & <=3600 sec\n"},
    {"help",       no_argument,       0,   prints,           &help_text},
    {"version",    no_argument,       0,   prints,           &version_text},
    {"adaptive",   no_argument,       0,   set_to(true),     &run_settings::adaptive},
    {"precision",  required_argument, 0,   percent(number),  &run_settings::precision,
     above(0).up_to(100), "precision must be >0 and <=100 percent\n", goes_with::adaptive},
    {"confidence", required_argument, 0,   percent(number),  &run_settings::confidence,
     from(50).up_to(99.9), "confidence must be 50 to 99.9 percent\n", goes_with::adaptive},
    // Some eleven days at most: every wait of the run stays a whole number
    // of microseconds.
    {"budget",     required_argument, 0,   number,           &run_settings::budget,
     above(0).up_to(1000000), "budget must be >0 sec\n", goes_with::adaptive,
     "budget must be >0 and <=1000000 sec\n"},
    // A file only with "=": "--json word" makes the word an operand.
    {"json",       optional_argument, 0,   name,             &parsed_options::json,
     any_value, "tervalin: --json= needs a file name\n"},
    {"targets",    required_argument, 0,   text,             &parsed_options::targets},
    {"parallel",   required_argument, 0,   whole,            &run_settings::parallel,
     from(1).up_to(1024), "parallel paths must be 1 to 1024\n", goes_with::several},
    // A probe every 1000 s at the slowest: the gap between sends stays a
    // whole number of microseconds.
    {"rate",       required_argument, 0,   number,           &run_settings::rate,
     from(0.001).up_to(1000), "rate must be >=0.001 and <=1000 probes a second\n", goes_with::several},
    {"svg",        required_argument, 0,   name,             &parsed_options::svg,
     any_value, "tervalin: --svg= needs a file name\n"},
    // Beside -I, -T and -U, and the one way to ask for auto.
    {"method",     required_argument, 0,   one_of(method_words), &run_settings::method,
     any_value, "tervalin: the probe method must be"},
};
static_assert(well_formed(option_rows));

constexpr auto letters = letters_of(option_rows);
constexpr auto longs = longs_of(option_rows);
constexpr table option_table{option_rows, letters.data(), longs.data()};
// The option string, written out for the manual page's and the bash
// completion's checks, which read it from this file.
static_assert(std::string_view(letters.data()) == "46a:A:dD:f:F:i:Il:L:m:M:np:q:Q:s:S:t:TUvVw:");

constexpr std::size_t json_row = index_of(option_rows, "json");
static_assert(json_row < std::size(option_rows));

// The options that choose the probe method, in the order given.
std::vector<const given*> method_options(const read_line& line) {
    std::vector<const given*> out;
    for (const given& g : line.options)
        if (g.entry != nullptr && std::holds_alternative<setting<method_choice>>(g.entry->into))
            out.push_back(&g);
    return out;
}

// The probe method: one a run, given once or more, or the mode's own when
// none is: UDP by changing port hop by hop, as ever; auto in the adaptive
// mode and with several destinations. Auto needs the adaptive mode. The
// refusal, or empty.
std::string settle_method(run_settings& s, const read_line& line) {
    const std::vector<const given*> given_methods = method_options(line);
    for (const given* g : given_methods)
        if (chosen(*g) != chosen(*given_methods.front()))
            return "tervalin: " + spelled(*given_methods.front()) + " and " + spelled(*g) +
                   " cannot go together: one probe method a run\n";
    if (given_methods.empty())
        s.method = s.adaptive ? method_choice::automatic : method_choice::udp;
    else if (s.method == method_choice::automatic && !s.adaptive)
        return "tervalin: --method=auto needs the adaptive mode (--adaptive, or several destinations)\n";
    return {};
}

// After the options: the operands, then the options against each other and
// against the operands, refused in this order.
void settle(parsed_options& r, const read_line& line, int argc, char** argv, bool stderr_is_tty) {
    run_settings& s = r.values;
    auto refuse = [&r](std::string message) {
        r.exit_status = 1;
        r.err_text = std::move(message);
    };
    for (const std::string& skipped : line.skipped)
        r.notes += skipped;
    if (line.operands >= argc && r.targets == nullptr) {
        r.exit_status = 1;
        r.out_text = "tervalin ??\n";
        r.notes += "usage: tervalin [options] host; tervalin --help lists the options\n";
        return;
    }
    for (int i = line.operands; i < argc; i++)
        r.destinations.push_back(argv[i]);
    // Several destinations: a list, or more than one host in the adaptive
    // mode (without it further operands are ignored, as they always were,
    // each said).
    r.many = r.targets != nullptr || (s.adaptive && r.destinations.size() > 1);
    if (!r.many)
        for (std::size_t i = 1; i < r.destinations.size(); i++)
            r.notes += "tervalin: ignored extra operand " + shown_text(r.destinations[i]) + "\n";
    if (r.many)
        s.adaptive = true;
    if (r.many && s.debugname != nullptr)
        return refuse("tervalin: -D traces one destination, not several\n");
    if (!r.many && has(line, goes_with::several))
        return refuse("tervalin: --parallel and --rate go with several destinations\n");
    if (has(line, '4') && has(line, '6'))
        return refuse("tervalin: -4 and -6 cannot go together\n");
    if (std::string refused = settle_method(s, line); !refused.empty())
        return refuse(refused);
    // An IPv6 probe holds its 40-byte header, the UDP header and the tag word.
    if (s.family == AF_INET6 && s.minsize < min_probe_size6)
        return refuse("min packet size must be >=" + std::to_string(min_probe_size6) + " for IPv6\n");
    if (!s.adaptive && has(line, goes_with::adaptive))
        return refuse("tervalin: --precision, --confidence and --budget go with --adaptive\n");
    s.port_given = has(line, 'p');
    if (s.verbose == 0 && stderr_is_tty)
        s.verbose = 1;
    r.destination = r.destinations.empty() ? nullptr : r.destinations.front();
}

// One entry of the usage text: option and argument, then its meaning.
void entry(std::string& out, const char* opt, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Puts the option in a column of 14 characters, two blanks and 12 padded, with the meaning after
// it. An option longer than 12 characters would push its meaning out of line, so the long options
// pass an empty meaning and give it in further entries whose option is "". The meaning is cut at
// 199 characters and the head at 23.
void entry(std::string& out, const char* opt, const char* fmt, ...) {
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    char head[24];
    std::snprintf(head, sizeof head, "  %-12s", opt);
    out += head;
    out += line;
    // "--rate n" has 8 characters and gets 4 blanks of padding, which go again here. The loop
    // stops at the option's last letter, so it does not reach the entry before.
    while (!out.empty() && out.back() == ' ')  // an option whose meaning follows below
        out.pop_back();
    out += '\n';
}

// The usage text's entries of the letters, then of the long options, each
// default from the initial values.
void letter_entries(std::string& s) {
    const run_settings d;         // the initial values are the defaults
    const parsed_options initial;  // and the type-of-service byte's
    entry(s, "-4", "IPv4 only: a name's IPv4 address, an IPv4 source");
    entry(s, "-6", "IPv6 only (default: the family of the address given, or of a");
    entry(s, "", "name's first address in the resolver's order)");
    entry(s, "-a count", "mean of the count fastest samples of each size, 0 to 16777216;");
    entry(s, "", "0 off (default %d)", d.average_probes);
    entry(s, "-A fit", "line fit: 1 robust, own samples; 2 least squares, cumulative;");
    entry(s, "", "3 least squares, own; other robust, cumulative (default %d)", d.alternate_fit);
    entry(s, "-d", "don't-fragment bit on measurement probes (default %s)", d.probeflag ? "on" : "off");
    entry(s, "-D file", "trace file of every sample and fit (default %s)", d.debugname ? d.debugname : "none");
    entry(s, "-f hop", "first hop reported, 2 to 255; the hop before it is measured");
    entry(s, "", "without a report, as its reference (default %d)", d.min_ttl);
    entry(s, "-F count", "fastest of each size kept for the fit, 1 to 16777216 (default %d)", d.probefilter);
    entry(s, "-i ms", "least mean pause between probes, 51 to 3600000 (default %g)", d.intersampletime);
    entry(s, "-I", "probe by ICMP echo: the destination answers with echo replies");
    entry(s, "-l hop", "last hop probed, 2 to 254 (default %d)", d.max_ttl);
    entry(s, "-L percent", "robust fit: widest pair, %% of size range, 1 to 10000 (default %g)",
          d.fit_locality * 100);
    entry(s, "-m bytes", "largest probe, up to 32768; 0 searches the path MTU (default %d)", d.maxsize);
    entry(s, "-M bytes", "smallest probe, 32 (52 for IPv6) to 32768 (default %d)", d.minsize);
    entry(s, "-n", "numeric addresses, no name lookups (default %s)", d.nflag ? "on" : "off");
    entry(s, "-p port", "destination port, 1 to 65535: the first of UDP's changing ports");
    entry(s, "", "(default %u), the port of -T (default %u), of -U (default %u)", unsigned{d.port},
          unsigned{method_port(probe_method::tcp, d)}, unsigned{method_port(probe_method::udp_fixed, d)});
    entry(s, "-q count", "probes at each size at each hop, 1 to 16777216 (default %d)", d.nprobes);
    entry(s, "-Q n", "number of sizes, or minus the step, -32768 to 32768 (default %d)", d.nsizes);
    entry(s, "-s address", "numeric source address of probes (default %s)",
          d.source ? d.source : "chosen by the system");
    entry(s, "-S percent", "robust fit: narrowest pair, %% of size range, 1 to 10000");
    entry(s, "", "(default %g)", d.fit_spacing * 100);
    entry(s, "-t tos", "type-of-service byte (IPv6: traffic class), 0 to 255 (default %d)", initial.tos);
    entry(s, "-T", "probe by TCP SYN to one port: answered by SYN-ACK (open) or RST");
    entry(s, "-U", "probe by UDP to one port: answered by port unreachable, if at all");
    entry(s, "-v", "more progress on stderr; repeatable (default %d, 1 on a terminal)", d.verbose);
    entry(s, "-V", "less progress");
    entry(s, "-w seconds", "wait for each reply, 2 to 3600 (default %d)", d.waittime);
}

void long_entries(std::string& s) {
    const run_settings d;
    entry(s, "--adaptive", "probe the whole path in rounds until every link is known well");
    entry(s, "", "enough; the figures come with intervals (default off)");
    entry(s, "--precision pct", "%s", "");
    entry(s, "", "adaptive: bandwidth interval within pct of estimate, delay");
    entry(s, "", "interval within pct of the delay up to 1 ms, and 25 us at least");
    entry(s, "", "(default %g)", d.precision * 100);
    entry(s, "--confidence pct", "%s", "");
    entry(s, "", "adaptive: confidence of the intervals (default %g)", d.confidence * 100);
    entry(s, "--budget sec", "%s", "");
    entry(s, "", "adaptive: the most time the run may take, up to 1000000");
    entry(s, "", "(default %g)", d.budget);
    entry(s, "--method m", "%s", "");
    entry(s, "", "probe method: udp (ports changing), udp-fixed (-U), icmp (-I),");
    entry(s, "", "tcp (-T), or auto: the first the destination answers every time");
    entry(s, "", "(adaptive mode only); default udp, with --adaptive or several");
    entry(s, "", "destinations auto");
    entry(s, "--json[=file]", "%s", "");
    entry(s, "", "the report as one JSON document on stdout instead of text; with");
    entry(s, "", "=file, written to file beside the text report (default off)");
    entry(s, "--svg=file", "%s", "");
    entry(s, "", "the run drawn as one SVG picture in file, beside the text report;");
    entry(s, "", "several destinations: a panel each, in one picture (default off)");
    entry(s, "--targets file", "%s", "");
    entry(s, "", "destinations, one name or address a line (# comments; - for");
    entry(s, "", "stdin), after any given as operands, each measured once; several");
    entry(s, "", "destinations, or several hosts with --adaptive, run the adaptive");
    entry(s, "", "mode on each");
    entry(s, "--parallel n", "%s", "");
    entry(s, "", "several destinations: paths measured side by side, 1 to 1024");
    entry(s, "", "(default %d)", d.parallel);
    entry(s, "--rate n", "%s", "");
    entry(s, "", "several destinations: most probes a second, all paths, 0.001 to");
    entry(s, "", "1000 (default %g)", d.rate);
    entry(s, "--help", "print this text");
    entry(s, "--version", "print the version and the build's clock source");
}

}  // namespace

std::string help_text() {
    std::string s =
        "usage: tervalin [options] host\n"
        "       tervalin --adaptive [options] host host...\n"
        "       tervalin --targets file [options] [host...]\n"
        "Measures bandwidth, delay, queueing and loss of each link on the path to host.\n"
        "Sizes are whole datagrams in bytes.\n";
    letter_entries(s);
    long_entries(s);
    return s;
}

std::uint16_t method_port(probe_method m, const run_settings& s) {
    switch (m) {
    case probe_method::udp:
        return s.port_given ? s.port : 33434;
    case probe_method::udp_fixed:
        return s.port_given ? s.port : 53;
    case probe_method::tcp:
        return s.port_given ? s.port : 80;
    case probe_method::icmp:
        break;
    }
    return 0;
}

// Two macros, each defined or not, select one of four texts at compile time. Each is a string
// literal, so the pointer stays valid for the whole run.
const char* clock_source() {
#if defined(TERVALIN_USER_CLOCK) && defined(TERVALIN_TX_STAMP)
    return "kernel transmit timestamps, user clock at receive";
#elif defined(TERVALIN_USER_CLOCK)
    return "user clock";
#elif defined(TERVALIN_TX_STAMP)
    return "kernel receive and transmit timestamps";
#else
    return "kernel receive timestamps, user clock at send";
#endif
}

const char* tool_version() { return TERVALIN_VERSION; }

std::string version_text() {
    // TERVALIN_VERSION is joined to its neighbours as adjacent literals, so it must be defined as
    // a quoted string; a bare number would not compile.
    return std::string("tervalin " TERVALIN_VERSION "\n") + "clock: " + clock_source() + "\n";
}

json_request find_json(int argc, char** argv) {
    json_request j;
    // getopt_long moves the operands behind the options: it reads a copy.
    std::vector<char*> words(argv, argv + argc);
    words.push_back(nullptr);
    for (const given& g : read_words(argc, words.data(), option_table).options)
        if (g.entry == &option_rows[json_row] && (g.arg == nullptr || *g.arg != '\0'))
            j = {true, g.arg};
    optind = 0;
    return j;
}

parsed_options parse_options(int argc, char** argv, bool stderr_is_tty) {
    parsed_options r;
    const read_line line = read_words(argc, argv, option_table);
    if (take_values(r, line))
        settle(r, line, argc, argv, stderr_is_tty);
    return r;
}

}  // namespace tervalin
