// Turning one hop's retained samples into its estimates.
#pragma once

#include "run/state.h"

namespace tervalin {

// Analyses the nraw (at least 1) retained samples at the start of
// hop.rawprobes for hop ttl. lastslope and lastoffset are the cumulative line
// up to the previous analysed hop, whose per-size times hop.lastprobe holds.
// Reduces the samples into hop.probes, differences them into hop.probedif,
// fits the line chosen by settings.alternate_fit, sets slope, offset,
// thisslope, thisoffset, queue_median and queue_hinge, and brings
// hop.lastprobe up to date. Leaves hop.rawprobes holding the queueing delays
// in ascending order.
void analyse_hop(int ttl, int nraw, double lastslope, double lastoffset);

// The queueing statistics of the nraw raw samples at raw, sorted by size and
// time, against one reduced time per distinct size in ascending order at
// reduced: rewrites each raw time as its excess over its size's reduced time,
// sorts them, and sets hop.queue_median and hop.queue_hinge.
void queue_stats(probe* raw, int nraw, const probe* reduced);

}  // namespace tervalin
