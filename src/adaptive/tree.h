// The adaptive probing of several paths side by side: one discovery pass
// and one series of rounds for all of them, the hops that paths share
// measured once, and the probes leaving this host held to one rate.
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
// fastest time is its own. The probes leave at most `rate` a second, and each
// hop waits the usual pause after its own answer before its next probe;
// routers that hold their answers back are paced by their address, once for
// every path that crosses them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/state.h"
#include "adaptive/rounds.h"

namespace tervalin {

struct tree_options {
    round_options rounds;   // as for one path; the budget and probe cap hold for the whole tree and each hop
    double rate = 20.0;     // probes a second leaving this host, at most
};

// One destination's path through the tree.
struct tree_path {
    net_addr dest;
    std::string name;        // as messages name the destination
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
    int failed_sends = 0;    // sends to its destination that failed in a row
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
    std::optional<net_addr> local;   // where the last ICMP packet read was addressed (probe_reply::local)
};

// Shown after every probe, for a live progress line.
struct tree_progress {
    int probes_sent = 0;
    double elapsed_s = 0.0;
    int links = 0;          // links known so far (0 while discovering)
    int links_done = 0;
};
using tree_progress_fn = std::function<void(const tree_progress&)>;

// What a path's report is made of: its own hops and links, as one path's
// rounds would have given them, with the run's account.
rounds_result path_rounds(const tree_result& t, std::size_t path);

// Discovers the paths to dests (of one family) and probes them in rounds
// until every link is done or one of the other round_stop conditions. The
// judge sees each link once, whichever paths share it.
// names: as messages name each destination (default: its address).
tree_result run_tree(const std::vector<net_addr>& dests, const size_plan& plan, const tree_options& opt,
                     const link_judge& judge, const tree_progress_fn& progress = {},
                     const std::vector<std::string>& names = {});

}  // namespace tervalin
