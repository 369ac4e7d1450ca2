// A link's one-way delay in the picture of a run (report/svg_report.h): a
// bar from zero on a linear scale of milliseconds, the panel's second axis
// beside the bandwidth's, with the adaptive mode's interval as a whisker
// over it, drawn in the looks of the link's bandwidth dot.
#pragma once

#include <string>
#include <vector>

#include "core/run_record.h"

namespace tervalin {

// Milliseconds from 0 to top, from left to right.
struct linear_scale {
    double top = 1;   // 1, 2 or 5 times a power of ten
    double left = 0;
    double right = 0;
    // Where ms stands, at the nearer end when it lies beyond the axis.
    double x(double ms) const;
};

// The least of 1, 2 or 5 times a power of ten that is not below ms; 1 for
// what is not a positive number.
double nice_top(double ms);

// One scale for every panel, so that their rows compare: up to the largest
// delay of any link drawn, or the upper end of a delay interval up to twice
// that, as nice_top rounds it.
linear_scale delay_scale_for(const std::vector<run_record>& runs, double left, double right);

// The axis with its head: a labelled tick every fifth of the scale (every
// quarter of a top of 2 x 10^k), grid lines from top to bottom.
std::string delay_axis(const linear_scale& s, double heads, double top, double bottom);

// A link's bar and whisker, with cy their middle; and whether they use an
// interval or a mark of a figure beyond the axis, for the legend.
struct delay_drawing {
    std::string svg;
    bool interval = false;
    bool off_scale = false;
};
delay_drawing delay_mark(const link_record& l, double cy, const linear_scale& s);

// The bar of the legend, from x, its middle at cy.
std::string delay_sample(double x, double cy);

}  // namespace tervalin
