// The ends of a link's intervals as every writer shows them, beside the
// figure they are printed with: an end that is unbounded, or so far from
// the figure that it says nothing a person could use, is shown as
// unbounded ("?" in the text, null in JSON, an arrowhead at the axis's end
// in the picture).
#pragma once

#include <optional>
#include <string>

#include "core/run_record.h"

namespace tervalin {

// An end farther from zero than end_bound_ratio times the figure is shown
// as unbounded; for a delay the figure counts as 1 ms at least, so that a
// link of a few microseconds keeps ends up to a second. Beyond what any
// link can be is unbounded too: a bandwidth above top_bandwidth_kbps (10
// Tbit/s, the top of the picture's scale), a delay beyond top_delay_ms
// either side of zero (the longest wait for an answer, -w 3600).
constexpr double end_bound_ratio = 1000;
constexpr double least_delay_scale_ms = 1;
constexpr double top_bandwidth_kbps = 1e10;
constexpr double top_delay_ms = 3.6e6;

// The shown ends: none where the end is unbounded or beyond the bound. No
// interval at all (known false) has none either.
struct shown_ends {
    bool known = false;
    std::optional<double> lo, hi;
};

// i's ends beside its figure (kbit/s, ms): the link line's figure, or the
// interval's own estimate when the line has none.
shown_ends bandwidth_ends(const interval_record& i, std::optional<double> figure_kbps);
shown_ends delay_ends(const interval_record& i, std::optional<double> figure_ms);

// An end in `unit` (the figure's, a multiple of the record's unit), rounded
// away from the figure so that the printed interval holds the computed one:
// three significant digits but no finer than the third of figure / 1000
// (whole units with `whole`), in plain notation without the zeros that end
// a fraction; "?" for none.
std::string end_text(std::optional<double> v, double unit, bool up, double figure, bool whole = false);

}  // namespace tervalin
