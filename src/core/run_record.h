// What a run found, kept as plain records while it goes: the measurement
// fills them (src/hop, src/adaptive), and every report is written from them
// alone, the text lines, the JSON document and the picture, so that no two
// reports can disagree. A record keeps some figures that only the text lines
// show (the JSON document writes what its schema names). Figures are in the
// units the tool measures in (milliseconds, kilobits per second, bytes); an
// absent optional is a figure the run has no value for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/settings.h"

namespace tervalin {

// A host: its address and its name from a reverse lookup.
struct host_record {
    std::optional<net_addr> addr;
    std::optional<std::string> name;
};

// The path MTU search.
struct mtu_record {
    bool finished = false;         // false: an interrupt or an error ended it
    bool found = false;            // some size reached the destination
    std::optional<int> size;       // the size used: the path MTU, or the fallback when not found
    enum class limit { none, local, router, unknown };
    limit limited_at = limit::none;   // none when not found or not finished
    host_record router;            // with limit::router
    int probes = 0;
    int refused = 0;               // of them, sizes the local host refused: none left it
};

// The probe sizes of every hop, as the size line (or the adaptive line) gives them.
struct sizes_record {
    int count = 0;
    int smallest = 0;
    int largest = 0;
    int step = 0;
    int probes_per_size = 0;
};

// The adaptive mode's intervals of a link; an absent end is unbounded or unknown.
struct interval_record {
    bool known = false;
    std::optional<double> lo, hi;
    // The figure the interval was made around, from the rounds both hops
    // hold (the link line's own figure may come from more); it picks the
    // unit of the text line's interval.
    double estimate = 0.0;
};

// A hop's answers to the probes counted against it.
struct hop_answers {
    int ttl = 0;
    int answered = 0;
    int counted = 0;
};

// How an adaptive link ended.
enum class link_state {
    settled,        // its intervals are narrow enough
    unsettled,      // the run stopped before they were, or more probes than the cap would do
    beyond_reach,   // no number of probes within reason would narrow them enough
    few_answers,    // a hop of it answered too few probes to settle it
};

// Why, in the terms its figures are given in.
enum class state_reason {
    none,             // settled; or unsettled in a run that gives no reason
    budget,           // unsettled: the run's budget was spent first
    probe_cap,        // unsettled: its hops had the probe cap first
    interrupted,      // unsettled: a signal ended the run first
    error,            // unsettled: an error ended the run first
    narrows_slowly,   // unsettled: projected to need more probes than the cap, within projection_bound
    adds_too_little,  // beyond reach: too small a share of the path's time per byte
    delay_floor,      // beyond reach: its delay's allowance is wider than the delay bound
    never_narrows,    // beyond reach: projected to need more probes than projection_bound
    scarce_answers,   // too few answers
};

// What a projection bound is a multiple of (link_decision::projection_bound).
enum class bound_basis {
    cap,            // the run's probe cap
    default_cap,    // what -q at its default gives the plan's sizes, above a lower cap
    any_cap,        // the most probes a hop may be given by any cap
};

// The decision on an adaptive link: its state and reason, and the figures
// the decision was made on, as it made it. Only the figures its reason
// names are set.
struct link_decision {
    link_state state = link_state::unsettled;
    state_reason reason = state_reason::none;
    int ttl = 0;                       // the link's far hop
    // adds_too_little: the share of the path's time per byte up to ttl that
    // the link adds at its estimate, and the least share that would be
    // within reach (the link's allowance beside a spread as wide, within the
    // precision). Beyond reach exactly when path_share < share_needed.
    double path_share = 0.0;
    double share_needed = 0.0;
    // delay_floor: the half-width (ms) the one-way delay's allowance beside
    // a spread as wide comes to, and the delay bound. Beyond reach exactly
    // when delay_floor_ms > delay_needed_ms.
    double delay_floor_ms = 0.0;
    double delay_needed_ms = 0.0;
    // narrows_slowly, never_narrows: the probes a hop the projection says
    // would settle it (+infinity: its spread is not seen to narrow), the
    // probe cap (0: none), and the projection bound with its basis: a
    // projection above bound_times x bound_base (any_cap: above bound_base)
    // is no forecast any run could meet.
    double probes_needed = 0.0;
    int probe_cap = 0;
    long long bound_base = 0;
    int bound_times = 0;
    bound_basis basis = bound_basis::cap;
    // narrows_slowly: the count of -q that would allow probes_needed; 0: not known.
    long long count_needed = 0;
    int default_count = 0;             // default_cap: the default -q
    hop_answers answers;               // scarce_answers: the hop of it that answered the smaller share

    bool settled() const { return state == link_state::settled; }
    bool beyond_reach() const { return state == link_state::beyond_reach; }
    bool few_answers() const { return state == link_state::few_answers; }
    double projection_bound() const {
        return basis == bound_basis::any_cap ? static_cast<double>(bound_base)
                                             : static_cast<double>(bound_times) * static_cast<double>(bound_base);
    }
};

// The link that ends at a hop, as its link line shows it.
struct link_record {
    int links = 1;                       // more than one after silent hops
    std::optional<double> bandwidth_kbps;  // none when the slope is not positive
    // None where the adaptive mode's samples gave no line: the delay when
    // the link's own line was not fitted, the round trips when the line up
    // to the hop was not.
    std::optional<double> delay_ms;      // one-way fixed delay
    std::optional<double> rtt_ms;        // round trip to the hop, zero-size probe
    std::optional<double> rtt_largest_ms;  // and largest probe
    // Queueing: the totals up to the hop, and the link's own share (this
    // hop's totals less those of the hop the link starts at).
    double queue_median_ms = 0.0;
    double queue_upper_ms = 0.0;
    double queue_median_increment_ms = 0.0;
    double queue_upper_increment_ms = 0.0;
    std::optional<double> queue_bytes;   // the median queueing as bytes on this link
    double queue_hinge = 0.0;            // upper quartile over median, less one
    bool queue_shown = false;            // the link line carries the queueing piece
    // Loss: the share of probes with no usable answer, total and the link's share.
    std::optional<double> loss;
    std::optional<double> loss_increment;
    int probes_lost = 0;                 // the loss's count: probes with no usable answer
    int probes_counted = 0;              // of these
    bool loss_shown = false;             // the link line carries the loss piece
    // The adaptive mode alone.
    bool adaptive = false;
    interval_record bandwidth_kbps_interval;
    interval_record delay_ms_interval;
    double confidence = 0.0;
    // How it ended, and the figures that decided it: its line's words are
    // made from this alone.
    link_decision state;
    // The hop held its answers back: the spacing its probes were given, and
    // how many were lost to its limit (not counted in the loss above).
    std::optional<double> paced_ms;
    int rate_limited = 0;
};

// Another address that answered a hop's probes, and how many.
struct other_address {
    net_addr addr;
    unsigned count = 0;
};

// One hop probed, in the order of the report.
struct hop_record {
    int ttl = 0;
    bool reference = false;        // measured only as the first reported hop's reference (-f)
    bool measured = false;         // it has figures (not a star line)
    bool reached = false;          // the destination answered here
    host_record host;              // the first address that answered, if any
    unsigned host_answers = 0;     // replies from it that were kept
    std::vector<other_address> others;
    int probes_sent = 0;
    int probes_answered = 0;       // by any address
    int paths = 1;                 // paths of a run of several destinations that share it
    std::optional<link_record> link;
};

// The path summary, when the report has one.
struct summary_record {
    int hops = 0;
    // None in the adaptive mode when the line up to the last hop was not
    // fitted.
    std::optional<double> rtt_ms;
    std::optional<double> rtt_largest_ms;
    std::optional<double> bottleneck_kbps;
    int bottleneck_ttl = 0;
    int bottleneck_links = 0;
    std::optional<int> pipe_bytes;
    // The pipe as the summary line writes it. The hop-by-hop mode's: 0 with
    // no slope at all, and the formula's figure even where the largest slope
    // is not positive. The adaptive mode's: pipe_bytes, none when it has no
    // bottleneck or no round trip.
    std::optional<int> line_pipe_bytes = 0;
};

// The adaptive mode's account of its rounds.
struct rounds_record {
    int probes_sent = 0;           // the discovery pass's and the rounds'
    double elapsed_s = 0.0;        // from the discovery pass's start to the rounds' end
    // The closing line's figures, of the whole run: the probes above and
    // the path MTU search's, and the time from the search's start (in the
    // many-destination mode, that of its group's first search) to the
    // rounds' end. The rounds' alone until the run adds the search.
    int total_probes = 0;
    double total_s = 0.0;
    int rounds = 0;
    std::string stop;              // done, budget, probe_cap, interrupted, no_answer, error
    std::string stop_text;         // as the report's last line says it
    // The silent hops in a row that ended the discovery pass short of the
    // destination; none when it did not end so.
    std::optional<int> silent_from, silent_to;
    // The destination did not answer: the links beyond this hop, the last
    // with a link line (0: this host), were not measured. None when it
    // answered, or when the run ended while the search for it went on.
    std::optional<int> unmeasured_beyond;
    // The hop measured only as the first reported hop's reference; none
    // when the report starts at hop 1.
    std::optional<int> reference_ttl{};
    int probe_cap = 0;             // probes a hop may be sent; 0: no limit
};

// What the destination answered when asked by one method.
struct method_ask {
    probe_method method = probe_method::udp;
    int asked = 0;
    int answered = 0;
};

// How the probes went: the method, its ports, and for a method the run chose
// (auto) what the destination answered to each method asked, in the order
// asked.
struct method_record {
    probe_method method = probe_method::udp;
    std::uint16_t port = 0;          // the destination port (UDP's base); 0 for ICMP echo
    std::uint16_t source_port = 0;   // the source port, or ICMP echo's identifier
    bool one_flow = false;           // every probe in one flow (UDP's port fixed)
    bool chosen = false;
    std::vector<method_ask> asks;
    int probes = 0;                  // the asks' probes, part of the whole run's
};

// The whole run.
struct run_record {
    std::vector<std::string> arguments;     // the command line after the program's name
    long long start_us = 0;                 // wall clock, microseconds since the epoch
    long long end_us = 0;
    bool adaptive = false;
    std::optional<run_settings> settings;   // none when the options were refused
    int tos = 0;
    std::optional<std::string> destination_given;
    host_record destination;
    std::optional<std::string> source_given;
    host_record source;
    std::optional<method_record> method;    // none before a destination was known
    std::optional<mtu_record> mtu;          // none when -m gave the largest size
    std::optional<sizes_record> sizes;
    std::vector<hop_record> hops;
    std::optional<summary_record> summary;
    bool reached = false;
    bool partial = false;                   // the summary is marked partial
    int interrupted_by = 0;                 // the signal, or 0
    int interrupted_at = 0;                 // the hop being measured then, or 0
    std::optional<rounds_record> rounds;
    std::optional<std::string> error;       // the message that ended the run, without its last line end
    int exit_status = 0;
    // ICMP errors read while the destination's probes waited that fit no
    // probe sent, or fit one but could not be true: ignored.
    int ignored_answers = 0;
};

}  // namespace tervalin
