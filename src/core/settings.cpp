#include "core/settings.h"

#include <getopt.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// CMake passes the project's version; builds outside it (the fuzzers) have none.
#ifndef TERVALIN_VERSION
#define TERVALIN_VERSION "unknown"
#endif

namespace tervalin {

run_settings settings;

namespace {

// A rejected option: its message and exit status 1.
parsed_options& reject(parsed_options& r, const char* message) {
    r.exit_status = 1;
    r.err_text = message;
    return r;
}

// Values getopt_long returns for the long options: outside any letter.
constexpr int opt_help = 0x100;
constexpr int opt_version = 0x101;
constexpr int opt_adaptive = 0x102;
constexpr int opt_precision = 0x103;
constexpr int opt_confidence = 0x104;
constexpr int opt_budget = 0x105;
constexpr int opt_json = 0x106;
constexpr int opt_targets = 0x107;
constexpr int opt_parallel = 0x108;
constexpr int opt_rate = 0x109;
constexpr int opt_svg = 0x10a;

const option long_options[] = {
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"adaptive", no_argument, nullptr, opt_adaptive},
    {"precision", required_argument, nullptr, opt_precision},
    {"confidence", required_argument, nullptr, opt_confidence},
    {"budget", required_argument, nullptr, opt_budget},
    {"json", optional_argument, nullptr, opt_json},
    {"targets", required_argument, nullptr, opt_targets},
    {"parallel", required_argument, nullptr, opt_parallel},
    {"rate", required_argument, nullptr, opt_rate},
    {"svg", required_argument, nullptr, opt_svg},
    {nullptr, 0, nullptr, 0},
};

bool ours(int ch) { return ch >= opt_help && ch <= opt_svg; }

constexpr const char* optstring = "46a:A:dD:f:F:i:l:L:m:M:np:q:Q:s:S:t:vVw:";

// Whether the word that gave a long option spells its name out whole
// (getopt_long also takes any unambiguous prefix): "--name" or "--name=...".
bool spelled_out(const char* word, int ch) {
    for (const option* o = long_options; o->name != nullptr; o++) {
        if (o->val != ch)
            continue;
        std::size_t n = std::strlen(o->name);
        return std::strncmp(word, "--", 2) == 0 && std::strncmp(word + 2, o->name, n) == 0 &&
               (word[2 + n] == '\0' || (o->has_arg != no_argument && word[2 + n] == '='));
    }
    return false;
}

// A number in the whole of text, or false.
bool number(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(*value);
}

// One entry of the usage text: option and argument, then its meaning.
void entry(std::string& out, const char* opt, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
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
    while (!out.empty() && out.back() == ' ')  // an option whose meaning follows below
        out.pop_back();
    out += '\n';
}

}  // namespace

std::string help_text() {
    const run_settings d;         // the initial values are the defaults
    const parsed_options initial;  // and the type-of-service byte's
    std::string s =
        "usage: tervalin [options] host\n"
        "       tervalin --adaptive [options] host host...\n"
        "       tervalin --targets file [options] [host...]\n"
        "Measures bandwidth, delay, queueing and loss of each link on the path to host.\n"
        "Sizes are whole datagrams in bytes.\n";
    entry(s, "-4", "IPv4 only: a name's IPv4 address, an IPv4 source");
    entry(s, "-6", "IPv6 only (default: the family of the address given, or of a");
    entry(s, "", "name's first address in the resolver's order)");
    entry(s, "-a count", "mean of the count fastest samples of each size; 0 off (default %d)",
          d.average_probes);
    entry(s, "-A fit", "line fit: 1 robust, own samples; 2 least squares, cumulative;");
    entry(s, "", "3 least squares, own; other robust, cumulative (default %d)", d.alternate_fit);
    entry(s, "-d", "don't-fragment bit on measurement probes (default %s)", d.probeflag ? "on" : "off");
    entry(s, "-D file", "trace file of every sample and fit (default %s)", d.debugname ? d.debugname : "none");
    entry(s, "-f hop", "first hop reported, 2 to 255; the hop before it is measured");
    entry(s, "", "without a report, as its reference (default %d)", d.min_ttl);
    entry(s, "-F count", "fastest samples of each size kept for the fit, >0 (default %d)", d.probefilter);
    entry(s, "-i ms", "least mean pause between probes, >50 (default %g)", d.intersampletime);
    entry(s, "-l hop", "last hop probed, 2 to 254 (default %d)", d.max_ttl);
    entry(s, "-L percent", "robust fit: widest pair, %% of the size range, >0 (default %g)",
          d.fit_locality * 100);
    entry(s, "-m bytes", "largest probe; 0 searches the path MTU (default %d)", d.maxsize);
    entry(s, "-M bytes", "smallest probe, 32 or more, 52 for IPv6 (default %d)", d.minsize);
    entry(s, "-n", "numeric addresses, no name lookups (default %s)", d.nflag ? "on" : "off");
    entry(s, "-p port", "base UDP destination port, 1 to 65535 (default %u)", unsigned{d.port});
    entry(s, "-q count", "probes at each size at each hop, >0 (default %d)", d.nprobes);
    entry(s, "-Q n", "number of sizes, or minus the step when negative (default %d)", d.nsizes);
    entry(s, "-s address", "numeric source address of probes (default %s)",
          d.source ? d.source : "chosen by the system");
    entry(s, "-S percent", "robust fit: narrowest pair, %% of the size range, >0 (default %g)",
          d.fit_spacing * 100);
    entry(s, "-t tos", "type-of-service byte (IPv6: traffic class), 0 to 255 (default %d)", initial.tos);
    entry(s, "-v", "more progress on stderr; repeatable (default %d, 1 on a terminal)", d.verbose);
    entry(s, "-V", "less progress");
    entry(s, "-w seconds", "wait for each reply, >1 (default %d)", d.waittime);
    entry(s, "--adaptive", "probe the whole path in rounds until every link is known well");
    entry(s, "", "enough; the figures come with intervals (default off)");
    entry(s, "--precision pct", "%s", "");
    entry(s, "", "adaptive: bandwidth interval within pct of estimate, delay");
    entry(s, "", "interval within pct of the delay up to 1 ms, and 25 us at least");
    entry(s, "", "(default %g)", d.precision * 100);
    entry(s, "--confidence pct", "%s", "");
    entry(s, "", "adaptive: confidence of the intervals (default %g)", d.confidence * 100);
    entry(s, "--budget sec", "%s", "");
    entry(s, "", "adaptive: the most time the run may take (default %g)", d.budget);
    entry(s, "--json[=file]", "%s", "");
    entry(s, "", "the report as one JSON document on stdout instead of text; with");
    entry(s, "", "=file, written to file beside the text report (default off)");
    entry(s, "--svg=file", "%s", "");
    entry(s, "", "the run drawn as one SVG picture in file, beside the text report;");
    entry(s, "", "several destinations: a panel each, in one picture (default off)");
    entry(s, "--targets file", "%s", "");
    entry(s, "", "destinations, one name or address a line (# comments; - for");
    entry(s, "", "stdin), after any given as operands; several destinations, or");
    entry(s, "", "several hosts with --adaptive, run the adaptive mode on each");
    entry(s, "--parallel n", "%s", "");
    entry(s, "", "several destinations: paths measured side by side (default %d)", d.parallel);
    entry(s, "--rate n", "%s", "");
    entry(s, "", "several destinations: most probes a second, all paths (default %g)", d.rate);
    entry(s, "--help", "print this text");
    entry(s, "--version", "print the version and the build's clock source");
    return s;
}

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
    return std::string("tervalin " TERVALIN_VERSION "\n") + "clock: " + clock_source() + "\n";
}

json_request find_json(int argc, char** argv) {
    json_request j;
    // getopt_long moves the operands behind the options: it reads a copy.
    std::vector<char*> words(argv, argv + argc);
    words.push_back(nullptr);
    opterr = 0;
    optind = 0;
    int ch;
    while ((ch = getopt_long(argc, words.data(), optstring, long_options, nullptr)) != -1) {
        if (ch != opt_json)
            continue;
        const char* word = words[static_cast<std::size_t>(optind) - 1];
        if (!spelled_out(word, ch) || (optarg != nullptr && *optarg == '\0'))
            continue;
        j.wanted = true;
        j.file = optarg;
    }
    optind = 0;
    return j;
}

parsed_options parse_options(int argc, char** argv, bool stderr_is_tty) {
    parsed_options r;
    run_settings& s = r.values;
    opterr = 0;
    optind = 0;  // glibc: start a fresh scan, so the parser can be called more than once
    bool adaptive_only = false;  // an option of the adaptive mode was given
    bool many_only = false;      // an option of runs of several destinations was given
    bool four = false, six = false;  // -4, -6 given
    int ch;
    while ((ch = getopt_long(argc, argv, optstring, long_options, nullptr)) != -1) {
        // Only the whole name of a long option counts. Its argument, when
        // given as the next word, is the last word read.
        const char* word = argv[optind - 1];
        if (ours(ch)) {
            if (optarg != nullptr && optarg == argv[optind - 1])
                word = argv[optind - 2];
            if (!spelled_out(word, ch))
                ch = '?', optopt = 0;
        }
        switch (ch) {
        case opt_help:
            r.exit_status = 0;
            r.out_text = help_text();
            return r;
        case opt_version:
            r.exit_status = 0;
            r.out_text = version_text();
            return r;
        case opt_adaptive:
            s.adaptive = true;
            break;
        case opt_json:
            if (optarg != nullptr && *optarg == '\0')
                return reject(r, "tervalin: --json= needs a file name\n");
            r.json.wanted = true;
            r.json.file = optarg;
            break;
        case opt_svg:
            if (*optarg == '\0')
                return reject(r, "tervalin: --svg= needs a file name\n");
            r.svg = optarg;
            break;
        case opt_targets:
            r.targets = optarg;
            break;
        case opt_parallel: {
            many_only = true;
            double v = 0;
            if (!number(optarg, &v) || v < 1 || v > 1024 || v != std::floor(v))
                return reject(r, "parallel paths must be 1 to 1024\n");
            s.parallel = static_cast<int>(v);
            break;
        }
        case opt_rate: {
            many_only = true;
            double v = 0;
            if (!number(optarg, &v) || v <= 0 || v > 1000)
                return reject(r, "rate must be >0 and <=1000 probes a second\n");
            s.rate = v;
            break;
        }
        case opt_precision: {
            adaptive_only = true;
            double v = 0;
            if (!number(optarg, &v) || v <= 0 || v > 100)
                return reject(r, "precision must be >0 and <=100 percent\n");
            s.precision = v / 100;
            break;
        }
        case opt_confidence: {
            adaptive_only = true;
            double v = 0;
            if (!number(optarg, &v) || v < 50 || v > 99.9)
                return reject(r, "confidence must be 50 to 99.9 percent\n");
            s.confidence = v / 100;
            break;
        }
        case opt_budget: {
            adaptive_only = true;
            double v = 0;
            if (!number(optarg, &v) || v <= 0)
                return reject(r, "budget must be >0 sec\n");
            s.budget = v;
            break;
        }
        case '4':
            four = true;
            s.family = AF_INET;
            break;
        case '6':
            six = true;
            s.family = AF_INET6;
            break;
        case 'a':
            s.average_probes = std::atoi(optarg);
            break;
        case 'A':
            s.alternate_fit = std::atoi(optarg);
            break;
        case 'd':
            s.probeflag = 0x4000;
            break;
        case 'D':
            s.debugname = optarg;
            break;
        case 'f':
            s.min_ttl = std::atoi(optarg);
            if (s.min_ttl <= 1)
                return reject(r, "min ttl must be >1\n");
            if (s.min_ttl > 255)  // a probe's TTL is one byte
                return reject(r, "min ttl must be >1 & <256\n");
            break;
        case 'F':
            s.probefilter = std::atoi(optarg);
            if (s.probefilter <= 0)
                return reject(r, "probefilter must be >0\n");
            break;
        case 'i':
            s.intersampletime = std::atoi(optarg);
            if (s.intersampletime <= 50)
                return reject(r, "intersampletime must be >50ms\n");
            break;
        case 'l':
            s.max_ttl = std::atoi(optarg);
            if (s.max_ttl <= 1 || s.max_ttl >= 255)
                return reject(r, "max ttl must be >1 & <255\n");
            break;
        case 'L':
            s.fit_locality = std::atoi(optarg) / 100.0;
            if (s.fit_locality <= 0)
                return reject(r, "fit locality must be >0\n");
            break;
        case 'm':
            s.maxsize = std::atoi(optarg);
            if (s.maxsize < 0)
                return reject(r, "max packet size must be >= 0\n");
            break;
        case 'M':
            s.minsize = std::atoi(optarg);
            if (s.minsize < 32)
                return reject(r, "min packet size must be >=32\n");
            break;
        case 'n':
            s.nflag++;
            break;
        case 'p':
            s.port = static_cast<std::uint16_t>(std::atoi(optarg));
            if (s.port == 0)
                return reject(r, "port must be >0\n");
            break;
        case 'q':
            s.nprobes = std::atoi(optarg);
            if (s.nprobes <= 0)
                return reject(r, "nprobes must be >0\n");
            break;
        case 'Q':
            s.nsizes = std::atoi(optarg);
            break;
        case 's':
            s.source = optarg;
            break;
        case 'S':
            s.fit_spacing = std::atoi(optarg) / 100.0;
            if (s.fit_spacing <= 0)
                return reject(r, "fit spacing must be >0\n");
            break;
        case 't':
            r.tos = std::atoi(optarg);
            if (r.tos < 0 || r.tos > 255)
                return reject(r, "tos must be 0 to 255\n");
            break;
        case 'v':
            s.verbose++;
            break;
        case 'V':
            s.verbose--;
            break;
        case 'w':
            s.waittime = std::atoi(optarg);
            if (s.waittime <= 1)
                return reject(r, "wait must be >1 sec\n");
            break;
        case '?':
            // A long option that is not ours (optopt 0), or one of ours given
            // an argument: an error. Unknown letters and missing arguments are
            // skipped silently.
            if (optopt == 0 || ours(optopt)) {
                r.exit_status = 1;
                bool wants_value = false;
                for (const option* o = long_options; o->name != nullptr; o++)
                    wants_value |= o->val == optopt && o->has_arg == required_argument;
                r.err_text = wants_value ? std::string("tervalin: option ") + word + " needs a value\n"
                                         : std::string("tervalin: unknown option ") + word + "\n";
                return r;
            }
            break;
        default:
            break;
        }
    }
    if (optind >= argc && r.targets == nullptr) {
        r.exit_status = 1;
        r.out_text = "tervalin ??\n";
        return r;
    }
    for (int i = optind; i < argc; i++)
        r.destinations.push_back(argv[i]);
    // Several destinations: a list, or more than one host in the adaptive
    // mode (without it further operands are ignored, as they always were).
    r.many = r.targets != nullptr || (s.adaptive && r.destinations.size() > 1);
    if (r.many) {
        s.adaptive = true;
        if (s.debugname != nullptr)
            return reject(r, "tervalin: -D traces one destination, not several\n");
    } else if (many_only) {
        return reject(r, "tervalin: --parallel and --rate go with several destinations\n");
    }
    if (four && six) {
        r.exit_status = 1;
        r.err_text = "tervalin: -4 and -6 cannot go together\n";
        return r;
    }
    // An IPv6 probe holds its 40-byte header, the UDP header and the tag word.
    if (s.family == AF_INET6 && s.minsize < min_probe_size6) {
        r.exit_status = 1;
        r.err_text = "min packet size must be >=" + std::to_string(min_probe_size6) + " for IPv6\n";
        return r;
    }
    if (!s.adaptive && adaptive_only) {
        r.exit_status = 1;
        r.err_text = "tervalin: --precision, --confidence and --budget go with --adaptive\n";
        return r;
    }
    if (s.verbose == 0 && stderr_is_tty)
        s.verbose = 1;
    r.destination = r.destinations.empty() ? nullptr : r.destinations.front();
    return r;
}

}  // namespace tervalin
