// The adaptive probing of a whole path: a short discovery pass finds the
// hops, then rounds of probes interleaved across the hops go on until every
// link's figures are narrow enough, or time, probes or the user run out.
//
// Whether a link is narrow enough is not decided here: the caller passes a
// judge, so that the schedule does not depend on how intervals are made.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/state.h"
#include "hop/altroute.h"
#include "hop/intervals.h"

namespace tervalin {

// What the rounds may spend.
struct round_options {
    int first_ttl = 1;            // first hop probed
    int max_ttl = 30;             // last hop the discovery pass tries
    int discovery_probes = 3;     // probes of the smallest size at each hop while discovering
    int sizes_per_round = 9;      // sizes of the plan probed in every round (at least 2)
    double budget_s = 0.0;        // seconds the whole run may take; 0: no limit
    // Probes one hop may be sent, discovery included; 0: no limit. The
    // default is what the hop-by-hop mode spends on a hop of its defaults.
    int probe_cap = 32 * 45;
    // Verdicts count from this round on: by then every group of rounds has
    // a sample of every size, so that one early look at a few groups
    // decides nothing.
    int first_verdict_round = interval_groups;
};

// One hop as the rounds saw it.
struct round_hop {
    int ttl = 0;
    std::uint32_t addr = 0;       // first address that answered (network order); 0: a silent hop
    bool reached = false;         // the destination answered here
    std::vector<round_sample> samples;        // retained samples, in the order of the probes
    int probes_sent = 0;
    int lost = 0;                 // probes with no usable answer
    int nrtchange = 0;            // replies from other addresses, set aside
    std::vector<alt_route_entry> alt_routes;  // those addresses, with their counts
    bool marked = false;          // an unreachable mark went to standard error
    double rttest = 0.0;          // running round-trip estimate, ms: sets the pauses

    bool silent() const { return addr == 0; }
};

// A link: from the last answering hop before an answering hop (or from this
// host) to that hop. The first link starts at this host whatever first_ttl
// is: to measure from hop n, start the rounds at hop n - 1 and leave its link
// out of the report.
struct round_link {
    int from = -1;                // index of the starting hop in rounds_result::hops; -1: this host
    int to = 0;                   // index of the ending hop
    bool done = false;            // settled, or beyond reach: probed no more for itself
    bool beyond_reach = false;    // given up: its judge said it could never settle
    int done_round = 0;           // the round after which it was judged done
    // Relative half-width of its bandwidth interval at the last judgement;
    // +infinity while it has none.
    double width = std::numeric_limits<double>::infinity();
};

// What a judge is shown: one link and the samples of its two ends.
struct link_view {
    int from_ttl = 0;             // 0: the link starts at this host
    int to_ttl = 0;
    const std::vector<round_sample>& prev;   // empty when it starts at this host
    const std::vector<round_sample>& hop;
    int round = 0;                // the round just ended
};

struct link_verdict {
    bool done = false;
    double width = std::numeric_limits<double>::infinity();  // as round_link::width
    // False: no number of probes could make it done.
    bool reachable = true;
};



// Says whether a link is done and how wide its interval still is.
using link_judge = std::function<link_verdict(const link_view&)>;

// Why the rounds ended.
enum class round_stop {
    done,           // every link was judged done (settled or beyond reach)
    budget,         // the time budget was spent
    probe_cap,      // every hop still needed has had its probes
    interrupted,    // a signal came
    error,          // a fatal condition (rounds_result::error)
    unusable_plan,  // the size plan has no usable step: nothing was sent
    no_answer,      // no hop answered the discovery pass: no link to measure
};

// Shown after every probe, for a live progress line.
struct round_progress {
    int round = 0;                // 0: the discovery pass
    int ttl = 0;                  // the hop just probed
    int links = 0;                // links known so far (0 while discovering)
    int links_done = 0;
    int refining_ttl = 0;         // the hop ending the widest link still open; 0: none yet
    int probes_sent = 0;          // in the whole run
    double elapsed_s = 0.0;
};

using round_progress_fn = std::function<void(const round_progress&)>;

struct rounds_result {
    round_stop stop = round_stop::done;
    run_error error;                  // set when stop is round_stop::error
    std::vector<round_hop> hops;      // every hop tried, from first_ttl up
    std::vector<round_link> links;
    int rounds = 0;                   // rounds begun after the discovery pass
    int probes_sent = 0;
    double elapsed_s = 0.0;           // on the seam's clock
};

// The indices into plan of the sizes every round probes: count of them (all
// of them when the plan has fewer), spread evenly over the plan, both ends
// included, ascending.
std::vector<int> round_size_indices(const size_plan& plan, int count);

// The relative half-width of a link's bandwidth interval: half its width over
// the estimate; +infinity when there is no interval or it is unbounded.
double relative_width(const link_bounds& b);

// Discovers the path and probes it in rounds until one of the round_stop
// conditions. progress may be empty.
rounds_result run_rounds(const size_plan& plan, const round_options& opt, const link_judge& judge,
                         const round_progress_fn& progress = {});

}  // namespace tervalin
