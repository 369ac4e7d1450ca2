// The table that ends a run of several destinations: one row each, in the
// order they were given.
#pragma once

#include <string>
#include <vector>

#include "core/run_record.h"

namespace tervalin {

// One destination as the table shows it.
struct destination_row {
    std::string destination;      // as given; the table shows it as shown_name does
    bool measured = false;        // its path was measured, whether or not it was reached
    bool partial = false;         // measured in part: an interrupt or an error ended it
    std::string address;          // the address probed; empty when not resolved
    int hops = 0;                 // hops of its summary; 0: none
    std::string bottleneck;       // "2.0 Mb/s at hop 2"; empty: none
    std::string rtt;              // the summary's round trip; empty: none
    std::string ended;            // how its run ended
};

// The row of a destination's record. Started false: it was never begun (an
// interrupt came first).
destination_row row_of(const run_record& rec, bool started = true);

// The table: a line of counts, a head, and a row each; "-" for what a
// destination has none of.
std::string destinations_table(const std::vector<destination_row>& rows);

}  // namespace tervalin
