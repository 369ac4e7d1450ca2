// The words of an adaptive link's state: what its line says after its
// figures, made from the decision on it alone (link_decision), so that they
// say what the decision was made on.
#pragma once

#include <string>

#include "core/run_record.h"

namespace tervalin {

// ",  unsettled", ",  beyond reach" or ",  too few answers", then ": " and
// the reason in the decision's figures where it has one; empty for a
// settled link.
std::string state_words(const link_decision& d);

}  // namespace tervalin
