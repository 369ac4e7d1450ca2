// Settings: every value the command line can change, with its built-in initial value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tervalin {

// The smallest IPv6 probe: its 40-byte header, the 8-byte UDP header and
// the first payload word (the pid, or the tag of one flow).
constexpr int min_probe_size6 = 52;

// The most probes one hop may take (count times sizes), and so the most of
// each count an option gives.
constexpr long long max_probes_per_hop = 1LL << 24;

// How probes are carried, and what answers them at the destination.
enum class probe_method {
    udp,        // UDP, the destination port changing with the probe: port unreachable
    udp_fixed,  // UDP to one fixed port (-U): port unreachable, or nothing
    icmp,       // ICMP echo request (-I): echo reply
    tcp,        // TCP SYN (-T): SYN-ACK from an open port, RST from a closed one
};

// The method asked for: one of them, or auto (the adaptive and many modes
// ask the destination by each during discovery and keep the best).
enum class method_choice { udp, udp_fixed, icmp, tcp, automatic };

// The smallest probe of method m (its IP header included): its headers,
// and the payload words that tell the probes of one flow apart and keep
// their checksum.
int least_probe_size(probe_method m, bool ipv6);

// The method's name as the reports give it: "udp", "udp-fixed", "icmp", "tcp".
const char* method_name(probe_method m);

struct run_settings {
    int nprobes = 32;              // probes at each size at each hop
    int nsizes = -32;              // number of sizes, or minus the step in bytes
    int probefilter = 1;           // fastest samples kept per size
    int average_probes = 0;        // non-zero: mean of that many fastest per size
    int min_ttl = 1;               // first hop with a report line
    int max_ttl = 30;              // last hop probed
    int maxsize = 0;               // largest probe, bytes; 0 asks for the path MTU search
    int minsize = 64;              // smallest probe, bytes
    double intersampletime = 100.0;  // least mean pause between probes, ms
    std::uint16_t port = 33434;    // base UDP destination port; with -U or -T their port
    bool port_given = false;       // -p was given: port is the user's, whatever the method
    method_choice method = method_choice::udp;
    int waittime = 5;              // seconds to wait for one reply
    int alternate_fit = 1;         // which fit, on which samples
    double fit_locality = 1.0;     // robust fit: largest pair distance, fraction of the size range
    double fit_spacing = 0.5;      // robust fit: smallest pair distance, fraction of the size range
    int verbose = 0;
    int nflag = 0;                 // numeric addresses only, no reverse lookups
    int probeflag = 0;             // IP fragment word of measurement probes: 0 or 0x4000
    const char* debugname = nullptr;  // trace file, or none
    const char* source = nullptr;     // numeric source address text, or none
    int family = 0;                // -4 AF_INET, -6 AF_INET6; 0 (AF_UNSPEC): as the destination gives it
    // The adaptive mode: the whole path probed in interleaved rounds until
    // every link is known well enough or the budget is spent.
    bool adaptive = false;
    double precision = 0.05;       // bandwidth interval within this fraction of the estimate
    double confidence = 0.95;      // of the intervals
    double budget = 600.0;         // seconds
    // Several destinations: paths measured side by side, and the most
    // probes a second that leave this host for all of them.
    int parallel = 8;
    double rate = 20.0;
};

extern run_settings settings;

// The destination port of a method's probes: the user's -p when given, else
// the method's own (33434, the base of the changing UDP ports; 53 for UDP
// to a fixed port; 80 for TCP). ICMP echo has none: 0.
std::uint16_t method_port(probe_method m, const run_settings& s);

// The method a run starts with: the one asked for, or for auto UDP until
// the destination is asked by each.
probe_method first_method(method_choice c);

// Whether --json was given, and where the document goes.
struct json_request {
    bool wanted = false;
    const char* file = nullptr;    // --json=FILE; null: standard output
};

// Outcome of the option loop. When exit_status >= 0 the process must print
// out_text on standard output, err_text on standard error and exit with it.
struct parsed_options {
    run_settings values;
    int tos = 0;                   // type-of-service byte, held by start-up alone
    const char* destination = nullptr;   // the first operand; none with only --targets
    std::vector<const char*> destinations;   // every operand
    const char* targets = nullptr;       // --targets FILE ("-": standard input)
    // Several destinations, each measured with the adaptive mode: --targets,
    // or more than one operand with --adaptive.
    bool many = false;
    json_request json;
    const char* svg = nullptr;           // --svg=FILE: the picture's file; none: no picture
    int exit_status = -1;
    std::string out_text;
    std::string err_text;
    // Lines for standard error whatever the outcome: what was skipped, and
    // after the usage text a word on --help.
    std::string notes;
};

// The text of --help: every option with its argument, meaning and default.
std::string help_text();
// The text of --version: the version, and how this build times the probes.
std::string version_text();
// Its parts: the version, and the clock source ("kernel receive and
// transmit timestamps", ...).
const char* tool_version();
const char* clock_source();

// Finds --json or --json=FILE wherever getopt_long would read one, the last
// one given, whatever else the command line holds: a run whose options are
// refused (and so never read to the end) still reports in JSON when asked.
// "--json=" with no name counts as none.
json_request find_json(int argc, char** argv);

// Reads the options as the command line gives them. stderr_is_tty decides
// whether progress output is switched on by itself. Never exits.
parsed_options parse_options(int argc, char** argv, bool stderr_is_tty);

}  // namespace tervalin
