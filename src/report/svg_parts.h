// What the picture of a run (report/svg_report.h) is drawn with: its
// colours and sizes, text made safe for XML, SVG elements as text, the
// logarithmic bandwidth scale, and the looks a link's marks share on both
// of a panel's axes.
#pragma once

#include <cstddef>
#include <string>

#include "core/run_record.h"

namespace tervalin {

namespace colour {
inline constexpr const char* ink = "#1a1a1a";
inline constexpr const char* muted = "#6b6b6b";
inline constexpr const char* grid = "#d5dbe1";
inline constexpr const char* stripe = "#f3f5f7";
inline constexpr const char* measured = "#1f5fa8";
inline constexpr const char* beyond_reach = "#d9730d";
inline constexpr const char* few_answers = "#7a7a7a";
inline constexpr const char* rate_limited = "#8e44ad";
inline constexpr const char* bottleneck = "#c0392b";
inline constexpr const char* bottleneck_band = "#fbe3e0";
inline constexpr const char* error = "#b03a2e";
}  // namespace colour

// A sans-serif family every system has one of.
inline constexpr const char* font_family =
    "'DejaVu Sans', 'Liberation Sans', Verdana, Arial, Helvetica, sans-serif";
inline constexpr double margin = 16;
inline constexpr double font_size = 12;
inline constexpr double title_size = 16;

// About the width of text in that font at size px: there is no font at
// hand to measure it with, and the layout only needs to leave room.
double text_width(const std::string& s, double px, bool bold = false);

// s cut to at most n characters, a cut one ending in "..." within them;
// a UTF-8 sequence is never split.
std::string shortened(const std::string& s, std::size_t n);

// A wall-clock time in microseconds since the epoch, to the second, in UTC:
// "2026-05-01 12:00:00 UTC".
std::string utc_time(long long us);

// A coordinate or a length, to a tenth of a pixel.
std::string px(double v);

// Elements, one a line. attrs: more attributes, each with a blank before
// it; they never hold text of the run. text is escaped here; with a
// tooltip (escaped too), the element carries it as its title.
std::string text_element(double x, double y, const std::string& text, const std::string& attrs = "",
                         const std::string& tooltip = "");
std::string line_element(double x1, double y1, double x2, double y2, const char* stroke,
                         const std::string& attrs = "");
std::string rect_element(double x, double y, double w, double h, const char* fill, const std::string& attrs = "");
std::string circle_element(double cx, double cy, double r, const std::string& attrs);
// A piece of a text element with its own colour (and weight).
std::string tspan(const std::string& text, const char* fill, bool bold = false);

// The bandwidth axis: decades of bit/s from 10^lo to 10^hi, from left to
// right; a bandwidth outside is drawn at the nearer end.
struct log_scale {
    int lo = 3;
    int hi = 10;
    double left = 0;
    double right = 0;
    double x(double bps) const;
    bool holds(double bps) const;
};

// The label of 10^e bit/s, in the text report's units: "1 Mb/s", "100 Kb/s".
std::string decade_label(int e);

// The way a link's marks are drawn, its bandwidth dot and its delay bar alike.
enum class link_kind { measured, unsettled, beyond_reach, few_answers };

struct kind_look {
    const char* colour;
    bool filled;
    const char* dash;   // of its whiskers; empty: solid
    const char* note;   // empty: none
};

kind_look look_of(link_kind k);

// In the order the text report's link line tells them apart.
link_kind kind_of(const link_record& l);

// A stroke of width w in the look's dashes.
std::string stroke_of(const kind_look& k, double w);

// The end of a whisker at x: a bar for a bounded end, an open arrowhead
// pointing out (dir -1 left, 1 right) for an unbounded one.
std::string whisker_end(double x, double cy, bool bounded, int dir, const kind_look& k);

// An interval from x1 to x2 at height cy as a group of class cls, each end
// as whisker_end draws it.
std::string whisker(const char* cls, double x1, double x2, double cy, bool lo_bounded, bool hi_bounded,
                    const kind_look& k);

// A small triangle at an end of an axis (the right one or the left one),
// for a figure that lies beyond it.
std::string off_scale_mark(double x, double cy, bool right);

}  // namespace tervalin
