// When to look at a link, and whether its figures are narrow enough to
// settle it, may yet become so, or would with how many more probes: the
// stopping rules of the adaptive mode, over the intervals of estimate/intervals.h.
#pragma once

#include "estimate/intervals.h"

namespace tervalin {

// The first look's round. A subset of a single round shows nothing of how
// a minimum falls with the rounds, so the first look waits for b1 = 2:
// eight rounds, and the look after the ninth.
constexpr int first_look_round = 9;

// Whether a round ends with a look at the links: rounds 9, 14, 21, 32, 48,
// ... (each about 1.5 times the last).
bool checkpoint_round(int round);
// The looks made up to and including round: how many checkpoints it has passed.
int looks_by(int round);
// The confidence of the look-th look (1-based) when the whole run is to
// hold `confidence`.
double look_confidence(double confidence, int look);

// Whether each figure of the link may yet come within reach (see
// link_reachable): its bandwidth, and its delay; and the figures each is
// decided on, so that whatever says why says it from these. While nothing
// shows the link (no per-byte time to judge at), both are within reach and
// the figures are 0.
struct reach {
    bool bandwidth = true;
    bool delay = true;
    // The share of the path's time per byte up to the link's far hop that
    // the link adds at the per-byte time judged at, and the least share it
    // would need: its allowance beside a spread as wide within the
    // precision. bandwidth is share >= share_needed.
    double share = 0.0;
    double share_needed = 0.0;
    // The half-width (ms) of the one-way delay's allowance beside a spread
    // as wide, and the delay bound. delay is delay_floor_ms <= delay_needed_ms.
    double delay_floor_ms = 0.0;
    double delay_needed_ms = 0.0;
};

// The per-byte time a link's reach is judged at. top: the top of its slope
// interval, the most it could add to the path's, as a settled link must
// pass (its interval then claims nothing it could not keep). estimate: the
// estimate itself, where it is positive (else the top): the likelier
// figure, for the decision to stop probing a link, which claims no coverage
// and is made again at every later look.
enum class reach_at { top, estimate };

reach link_reach(const link_bounds& b, double precision, double delay_bound_ms, reach_at where = reach_at::top);

// A link is done when its bandwidth interval is within `precision` (a
// fraction) of its estimate on either side and its one-way delay interval
// within delay_bound_ms on either side; or when the parts of them that more
// rounds would narrow are, and it is link_reachable: the allowance stays
// whatever the rounds, and reach holds it against the same bounds, so that
// the printed intervals, which include it, stay within about 1.22 times
// them. A link_bounds without those parts (made by hand) is judged on its
// whole intervals alone.
bool link_precise(const link_bounds& b, double precision, double delay_bound_ms);

// Whether the link may yet come within reach of link_precise: whether its
// allowance, beside a spread as wide as itself (the allowance times the
// root of 2), would pass it were the link's per-byte time the one `where`
// names. No spread ever vanishes, and one narrower than the allowance
// takes more probes than any link is worth. True while it has no interval:
// nothing shows it yet.
bool link_reachable(const link_bounds& b, double precision, double delay_bound_ms,
                    reach_at where = reach_at::top);

// The share of its present distance from the estimate that every end of
// the link's spread may keep and be within the bounds of link_precise:
// 1 when it is within them already (the spread need not narrow), below 1 by
// as much as the spread must narrow, 0 when nothing can be told (no spread).
double spread_keep(const link_bounds& b, double precision, double delay_bound_ms);

// The rounds after which a spread that must narrow to the share `keep` of
// itself would do so, were it to go on shrinking as R^-rate from `rounds`
// rounds: rounds * keep^(-1/rate); `rounds` when keep >= 1, +infinity when
// keep or rate is not positive. What more probes would buy, for the decision
// to stop probing a link that narrows too slowly for the probes it may yet
// be sent; it is no claim of coverage.
double rounds_to_settle(int rounds, double keep, double rate);

// The rate at which a spread narrowed, from the share keep1 the bounds
// allowed it after rounds1 rounds to keep2 after rounds2 (> rounds1): the
// beta of keep growing as R^beta; 0 when it cannot be told.
double narrowing_rate(int rounds1, double keep1, int rounds2, double keep2);

}  // namespace tervalin
