// The adaptive engine: the paths to one destination or several probed side
// by side, one discovery pass and one series of rounds for all of them, the
// hops that paths share measured once. A single path is a tree of one.
//
// A short discovery pass finds the hops of every path; then rounds of
// probes interleaved across the hops go on until every link's figures are
// narrow enough, or time, probes or the user run out.
//
// Paths share a hop when the same routers, in the same order, answered for
// every hop up to it on both: a hop is known by the hop before it and the
// address that answered. A silent hop is never shared, nor is anything
// behind it, since nothing shows which router it is. (A load balancer that
// spreads traffic by flow may send the probes of two destinations through
// different routers; the rule shares only what both flows showed alike.)
//
// One probe is outstanding at a time, so that the probes of different paths
// never queue behind one another on the links they share: each probe's
// fastest time is its own. Each hop waits the usual pause after its own
// answer before its next probe while the other hops go ahead; routers that
// hold their answers back are paced by their address, once for every path
// that crosses them; and the probes of several paths leave at most `rate`
// a second.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adaptive/rounds.h"
#include "core/addr.h"
#include "core/state.h"
#include "transport/probe.h"

namespace tervalin {

// Where the pause after an answer falls.
enum class pacing {
    // Before the same hop's next probe, while the other hops go ahead.
    per_hop,
    // Before the run's next probe, whatever its hop: every answer (and every
    // failed send) holds the whole run up for its pause.
    whole_run,
};

struct tree_options {
    round_options rounds;   // the budget and probe cap hold for the whole tree and each hop
    double rate = 0.0;      // probes a second leaving this host, at most; 0: no shared limit
    pacing pace = pacing::per_hop;
};

// One destination's path through the tree.
struct tree_path {
    // Its destination, as messages name it, with its sends that failed one
    // after another.
    probe_target target;
    std::vector<int> hops;   // indices into tree_result::hops, one a ttl from first_ttl on
    std::vector<int> links;  // indices into tree_result::links, in the order of the path
    // The silent hops in a row that ended its discovery short of the
    // destination; 0: it did not end so.
    int silent_from = 0, silent_to = 0;
    int probes_sent = 0;     // probes addressed to its destination
    // What ended this path alone (sends to its destination that keep
    // failing, its probes fragmented on the way): its hops are probed no
    // more for it, and the other paths go on.
    run_error error;
};

struct tree_result {
    round_stop stop = round_stop::done;
    run_error error;
    std::vector<round_hop> hops;     // every hop of every path, each shared one once
    std::vector<int> hop_path;       // the path whose destination and ttl reach each hop
    std::vector<int> hop_users;      // how many paths each hop is on
    std::vector<round_link> links;   // every link, each shared one once
    std::vector<tree_path> paths;
    int rounds = 0;
    int probes_sent = 0;
    double elapsed_s = 0.0;
    // After the discovery pass: about how long from the run's start the
    // links' first look would come; 0: not known (rounds_result::first_look_s).
    double first_look_s = 0.0;
    std::optional<net_addr> local;   // where the last ICMP packet read was addressed (probe_reply::local)
};

// What a path's report is made of: its own hops and links, as one path's
// rounds would have given them, with the run's account.
rounds_result path_rounds(const tree_result& t, std::size_t path);

// Discovers the paths to targets (of one family) and probes them in rounds
// until every link is done or one of the other round_stop conditions. The
// judge sees each link once, whichever paths share it. progress may be
// empty. The paths of the result hold the targets with their tallies.
tree_result run_tree(std::vector<probe_target> targets, const size_plan& plan, const tree_options& opt,
                     const link_judge& judge, const round_progress_fn& progress = {});

// The path to target: a tree of one, with no shared rate, paced by the
// whole run; its sends are counted in its tally.
rounds_result run_rounds(probe_target& target, const size_plan& plan, const round_options& opt,
                         const link_judge& judge, const round_progress_fn& progress = {});

}  // namespace tervalin
