// The records of the adaptive rounds: what they may spend, the hops and
// links as they saw them, what a judge is shown and says, and why they
// ended; and the rules of the schedule that need no sending: the sizes of
// a round, the waits and the pacing of a hop, and the course of a link at
// a look (engine.h sends the probes).
//
// Whether a link is narrow enough is not decided here: the caller passes a
// judge, so that the schedule does not depend on how intervals are made.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "core/addr.h"
#include "core/state.h"
#include "core/altroute.h"
#include "core/run_record.h"
#include "adaptive/stopping.h"
#include "transport/probe.h"

namespace tervalin {

// What the rounds may spend.
struct round_options {
    int first_ttl = 1;            // first hop probed
    int max_ttl = 30;             // last hop the discovery pass tries
    // Links that end before this hop are only references for the links
    // after them: never judged, and probed only as those need.
    int report_ttl = 1;
    // Tries of the smallest size at each hop while discovering; the first
    // answer ends them (and is the hop's first sample of round 1).
    int discovery_probes = 3;
    int sizes_per_round = 3;      // sizes of the plan probed in every round (at least 2)
    // The probe size at which the reply stops growing with the probe (it
    // quotes no more), in the bytes a plan size counts; 0: none. A round's
    // interior size sits there when it lies inside the plan.
    int knee = 0;
    double budget_s = 0.0;        // seconds the whole run may take; 0: no limit
    // Probes one hop may be sent, discovery included; 0: no limit. The
    // default is what the hop-by-hop mode spends on a hop of its defaults.
    int probe_cap = 32 * 45;
    // What a projection of the probes a link would need is held against
    // (judge_link): above projection_times x projection_base probes a hop
    // (any_cap: above projection_base) the link is beyond reach, below it
    // and above the cap unsettled. 0: no bound. The basis says what the
    // base is, for the words.
    long long projection_base = 32 * 45;
    bound_basis projection_basis = bound_basis::cap;
    // Hops in a row that answer none of their discovery probes, after which
    // the discovery pass stops looking for the destination; 0: no limit.
    int silent_run = 5;
    // Each exchange waits as long as the hop's round trips justify (see
    // exchange_wait_for), at most max_wait_ms; false: always max_wait_ms.
    bool fit_waits = true;
    double max_wait_ms = 5000.0;
    // Slow the probes to a hop whose answers a rate limit holds back.
    bool pace = true;
};

// A hop that answers fewer than this share of the probes counted against it
// (those lost to its rate limit left out), once it has been sent
// few_answers_after of them, is passed over as a silent hop is: its two links
// give way to one across it (the engine joins them at a look). At the end
// of a path, where no link follows it, it leaves its link with too few
// answers to settle.
constexpr double min_answer_share = 0.5;
constexpr int few_answers_after = 8;

// The probes one hop needs before its links' first look: the first
// checkpoint's rounds of sizes_per_round sizes (fewer when the plan has
// fewer).
int first_verdict_probes(const size_plan& plan, const round_options& opt);

// A probe's outcome at its hop, kept while the hop's pacing is judged.
struct probe_outcome {
    double sent_ms = 0.0;         // on the run's clock
    bool answered = false;
};

// Pacing: a hop with at least pace_trigger lost among its last pace_window
// outcomes, having answered before, is taken to hold its answers back (a
// lossy link loses at random, and seldom a third of a dozen in a row; a
// limit probed at under twice its rate loses less than half, and with
// every hop of a path probed in turn, each probe it loses slowing the
// rounds, it is probed at about that); its
// probes are then spaced by 1.2 times the time per answer it gave after the
// first of those losses (1 s when it gave none), and each later loss
// stretches the spacing by a quarter, up to max_gap_ms. Those losses were
// the limit's, not the link's.
constexpr int pace_window = 12;
constexpr int pace_trigger = 4;
constexpr double max_gap_ms = 5000.0;

// One hop as the rounds saw it.
struct round_hop {
    int ttl = 0;
    net_addr addr;                // first address that answered; unset: a silent hop
    bool reached = false;         // the destination answered here
    std::vector<round_sample> samples;        // retained samples, in the order of the probes
    int probes_sent = 0;
    int lost = 0;                 // probes with no usable answer
    int nrtchange = 0;            // replies from other addresses, set aside
    std::vector<alt_route_entry> alt_routes;  // those addresses, with their counts
    bool marked = false;          // an unreachable mark went to standard error
    double rttest = 0.0;          // running round-trip estimate, ms: sets the pauses
    double max_rtt = 0.0;         // longest answered round trip, ms
    int limited = 0;              // probes lost to the hop's rate limit: not in lost
    double gap_ms = 0.0;          // least time between two probes to it; 0: not paced
    double last_sent_ms = -1.0;   // on the run's clock; negative: none yet
    std::vector<probe_outcome> recent;   // outcomes since its pacing was last judged
    int paths = 1;                // paths of the run that share it (several destinations)

    bool silent() const { return !is_set(addr); }
    // Probes counted against it: those lost to its rate limit left out.
    int counted() const { return probes_sent - limited; }
    // The share of its counted probes it answered; 1 before any.
    double answered_share() const {
        return counted() > 0 ? static_cast<double>(counted() - lost) / counted() : 1.0;
    }
};

// A link: from the last answering hop before an answering hop (or from this
// host) to that hop. The first link starts at this host whatever first_ttl
// is: to measure from hop n, start the rounds at hop n - 1 and leave its link
// out of the report.
enum class link_course {
    open,           // still probed for itself
    settled,        // its judge found it narrow enough
    beyond_reach,   // its judge found that no number of probes would do, or its projection is beyond the
                    // projection bound; looked at again at every checkpoint
    beyond_cap,     // it narrows too slowly: more probes than a hop may be sent would do, within the
                    // projection bound; looked at again too
    few_answers,    // one of its ends answers too few probes (min_answer_share), with no link across it
    reference,      // ends before report_ttl: measured only for the links after it
    replaced,       // an end of it answered too few probes: the link across that hop stands for it
};

struct round_link {
    int from = -1;                // index of the starting hop in rounds_result::hops; -1: this host
    int to = 0;                   // index of the ending hop
    link_course course = link_course::open;
    int done_round = 0;           // the round of the checkpoint that last closed it
    int look = 0;                 // the checkpoint (1-based) of its last verdict; 0: none yet
    bool done() const { return course != link_course::open; }
    // Relative half-width of its bandwidth interval at the last judgement;
    // +infinity while it has none.
    double width = std::numeric_limits<double>::infinity();
    // The decision that gave it its course, with the figures it was made
    // on: set by judge_link whenever the course changes (with done_round),
    // so that it is the decision of the look that the report shows. An
    // open link's says unsettled with no reason (the run's stop gives one).
    link_decision decision;
    // Its first verdict's keep and rounds (link_verdict), the start of the
    // narrowing seen since; 0 rounds: none yet.
    double first_keep = 0.0;
    int first_rounds = 0;
};

// What a judge is shown: one link and the samples of its two ends.
struct link_view {
    int from_ttl = 0;             // 0: the link starts at this host
    int to_ttl = 0;
    const std::vector<round_sample>& prev;   // empty when it starts at this host
    const std::vector<round_sample>& hop;
    int round = 0;                // the round just ended
    int look = 0;                 // the checkpoint it ends (1-based)
};

struct link_verdict {
    bool done = false;
    double width = std::numeric_limits<double>::infinity();  // as round_link::width
    // False: no number of probes could make it done.
    bool reachable = true;
    // The figures reachable was decided on, at the link's estimate; both
    // figures within reach and 0 when nothing showed the link yet.
    tervalin::reach reach;
    // For the projection of what more probes would buy: the share of its
    // spread, at the run's confidence, that the bounds allow (spread_keep;
    // 0: none known), the rate the spread shrinks at by its own model
    // (link_bounds::rate), and the rounds they come from.
    double keep = 0.0;
    double rate = 0.0;
    int rounds = 0;
    // The same share at the look's own confidence, at which the link is
    // judged (0: none known).
    double keep_look = 0.0;
};

// From this many times the rounds of a link's first verdict on, the
// projection of what more probes would buy aims at the spread at the look's
// confidence (link_verdict::keep_look) rather than at the run's: a spread
// that stalls between the two, within the bounds at the run's confidence but
// not at the look's, is otherwise projected to settle at once, look after
// look, and holds its hops up to the cap. Earlier, the look's spread moves
// too much from look to look to give a link up on.
constexpr int look_level_after = 8;

// A projection of more than this many times the probe cap (or the default
// cap, when the run's is lower) is no forecast any run could meet: it
// carries the narrowing seen over a few dozen rounds on over a hundred
// times as many and more, and on lab paths a spread that far from its
// bounds stalls long before, on floors that drift by microseconds over a
// run. A link projected beyond it is beyond reach; one projected between
// the cap and it is unsettled, and says the cap that would do.
constexpr int projection_times = 10;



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
    double first_look_s = 0.0;    // rounds_result::first_look_s, once known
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
    // The silent hops that ended the discovery pass short of the
    // destination (silent_run of them in a row); 0: it did not end so.
    int silent_from = 0, silent_to = 0;
    // After the discovery pass: about how long from the run's start the
    // links' first look would come (every hop of a link given its
    // first_verdict_probes at the mean pause); 0: not known.
    double first_look_s = 0.0;
    std::optional<net_addr> local;    // where the last ICMP packet read was addressed (probe_reply::local)
};

// How long an exchange with hop `index` of hops waits for its answer:
// 3 times the longest round trip it answered in plus 250 ms; at a hop that
// has not answered, 3 times the longest at the hops before it plus 1 s (a
// link of unknown delay lies between); at most max_wait_ms, and max_wait_ms
// when nothing has answered yet.
double exchange_wait_for(const std::vector<round_hop>& hops, std::size_t index, double max_wait_ms);
// The same from the longest round trip the hop answered in (0: none) and
// the longest at the hops before it (0: none).
double exchange_wait(double own_rtt, double before_rtt, double max_wait_ms);

// Judges a hop's pacing after an outcome was added to hop.recent (see
// pace_window); true when its spacing grew.
bool judge_pacing(round_hop& hop);

// The indices into plan of the sizes every round probes, ascending: both
// ends of the plan, and count - 2 sizes between them (all of them when the
// plan has no more), the first at the plan size nearest to knee when that
// lies strictly inside, the rest spread evenly.
std::vector<int> round_size_indices(const size_plan& plan, int count, int knee = 0);

// Whether hop already has its sample of len bytes in round (the discovery
// pass gave it).
bool has_sample(const round_hop& hop, int round, int len);

// The share of its counted probes that hop answered; 1 before
// few_answers_after of them, and for this host (null).
double answer_share(const round_hop* hop);

// Looks at link l of hops at the checkpoint `look`, after `round`, and
// gives it its course and the decision behind it (round_link::decision). A
// settled or replaced link stays so; a link beyond reach is looked at again,
// and opens again when its figures have moved into reach; a link one of
// whose hops answers too few probes (min_answer_share) is left with too few
// answers. Once its rounds are twice its first verdict's, what more probes
// would buy is projected (rounds_to_settle) at the faster of the rate its
// verdict's model gives and the rate it has narrowed at since its first
// verdict (narrowing_rate), so that the narrowing seen rests on more than
// one look's chance; from look_level_after times them on, towards the
// spread at the look's confidence. A link projected to need more probes a
// hop than the projection bound of opt (projection_times) is beyond reach;
// one projected to need more than opt's probe_cap (0: none) is given up on
// the cap (beyond_cap), unsettled; each is looked at again like any link
// beyond reach. Waiting for probes that will not be sent buys nothing.
void judge_link(round_link& l, const std::vector<round_hop>& hops, int round, int look, const link_judge& judge,
                const round_options& opt);

// The relative half-width of a link's bandwidth interval: half its width over
// the estimate; +infinity when there is no interval or it is unbounded.
double relative_width(const link_bounds& b);

}  // namespace tervalin
