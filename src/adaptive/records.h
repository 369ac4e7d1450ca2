// The report of finished rounds as records, made once: each hop's record,
// with the figures, intervals and state of the link that ends there and the
// figures behind that state; the summary; the account of the rounds; and
// what the trace file keeps of each hop. A pure function of the rounds:
// nothing is printed, no name is looked up (the reports name the hosts).
#pragma once

#include <optional>
#include <vector>

#include "adaptive/judge.h"
#include "adaptive/rounds.h"
#include "core/run_record.h"
#include "core/state.h"
#include "estimate/analysis.h"
#include "estimate/figures.h"

namespace tervalin {

struct adaptive_records {
    // In the order of the report: the reference hop first (when the rounds
    // measured one), then every reported hop, with a link or as a star.
    std::vector<hop_record> hops;
    // The path summed up to the last link reported: when the destination
    // was reached, or when an interrupt or an error cut the rounds short
    // after some link.
    std::optional<summary_record> summary;
    bool partial = false;         // that summary is of rounds cut short
    bool reached = false;
    rounds_record rounds;
    std::vector<hop_trace> trace;  // in the order of the trace file
};

// The records of rounds r that ran over plan with opt, their links judged
// at terms; each link's figures as fit makes them from the rounds it was
// last judged on.
adaptive_records adaptive_records_of(const rounds_result& r, const size_plan& plan, const fit_options& fit,
                                     const round_options& opt, const judge_terms& terms);

}  // namespace tervalin
