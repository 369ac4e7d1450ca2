// Turning one hop's samples into its estimates: a pure function of the
// samples, the previous hop's per-size times and the fit options.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/state.h"

namespace tervalin {

// How a hop's samples are reduced and fitted.
struct fit_options {
    int alternate_fit = 1;       // 1 robust fit of the differenced samples; 2 least squares of
                                 // the reduced ones; 3 least squares of the differenced ones;
                                 // any other value robust fit of the reduced ones
    double fit_locality = 1.0;   // robust fit: largest pair distance, fraction of the size range
    double fit_spacing = 0.5;    // robust fit: smallest pair distance, fraction of the size range
    int probefilter = 1;         // fastest samples kept per size
    int average_probes = 0;      // non-zero: mean of that many fastest per size
};

// What the next hop is differenced against: the last analysed hop's fastest
// time for each probe size (by the bytes sent, which do not depend on how
// much of the probe a router quotes back), and its cumulative line. Before
// any hop it is the local host: every size at time 0, the line 0.
struct size_reference {
    bool local = true;
    std::map<int, double> time_at;   // bytes sent -> time, milliseconds
    // bytes sent -> bytes the exchange carried both ways (the probe and its
    // answer), the x of the cumulative line
    std::map<int, double> bytes_at;
    double slope = 0.0;              // cumulative line up to that hop
    double offset = 0.0;
    bool line = true;                // that line was fitted (this host's, 0, is exact)

    // The time for a probe of `sent` bytes, or none when that size is missing.
    std::optional<double> at(int sent) const;
    // The bytes carried by a probe of `sent` bytes; none for this host or
    // a missing size.
    std::optional<double> carried(int sent) const;
};

// One hop's estimates.
struct hop_estimate {
    double slope = 0.0;          // the link's own line: ms per byte (inverse bandwidth)
    double offset = 0.0;         // and fixed round-trip delay, ms
    double thisslope = 0.0;      // the cumulative line from the source to this hop
    double thisoffset = 0.0;
    double queue_median = 0.0;   // median queueing delay of the raw samples, ms
    double queue_hinge = 0.0;    // upper quartile over median, less one (0 for a 0 median)
    double queue_upper = 0.0;    // upper quartile of the queueing delay, ms
    std::vector<probe> reduced;  // the reduced samples, ascending size then time
    std::vector<bool> paired;    // per reduced sample: its size was found in the reference
    std::vector<probe> dif;      // the paired reduced samples less the reference's time
    size_reference next;         // what the next hop is differenced against
    bool fitted_dif = true;      // the fit ran over `dif` (else over `reduced`)
    // Whether the lines were measured: the fit found a line (its samples
    // had sizes to pair), and the line derived from it has the reference's
    // line to go with. A line not measured is left at 0 (or at the
    // reference's), which is no figure.
    bool own_line = true;        // slope and offset
    bool path_line = true;       // thisslope and thisoffset (next.line)

    // The samples the fit ran over.
    const std::vector<probe>& fitted() const { return fitted_dif ? dif : reduced; }
};

// Analyses one hop's retained samples (at least one). A size missing at this
// hop or at the reference hop takes no part in a fit of differenced samples.
// False only when there is nothing to analyse or no memory to do it with.
bool analyse_hop(const std::vector<probe>& raw, const size_reference& prev, const fit_options& opt,
                 hop_estimate* est);

// The queueing statistics of raw samples against one reduced time for each
// size sent: each raw time less its size's reduced time, then the median of
// those excesses and the upper quartile's relative distance above it.
// With fewer than four samples the slowest one stands in for the quartile,
// which goes to *upper when upper is not null.
void queue_stats(std::vector<probe> raw, const std::map<int, double>& reduced_at, double* median,
                 double* hinge, double* upper = nullptr);

}  // namespace tervalin
