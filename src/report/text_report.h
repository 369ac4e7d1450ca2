// The text report's lines about the path, written from the records alone:
// the host lines, the link lines with their intervals and the words of
// their states, the star lines, the lines of other routers, the summary and
// the adaptive mode's closing line. Nothing is measured or looked up here;
// the names are in the records already.
#pragma once

#include <string>

#include "core/run_record.h"

namespace tervalin {

// The host line of this host, hop 0, that opens the hops of a report that
// starts at hop 1; line end included.
std::string source_line(const host_record& source);

// The lines of a hop of the hop-by-hop mode as it ends, line ends included:
// for the reference hop, the other routers that answered it when it was
// analysed, then its host line, or a star line when it did not answer; for
// any other, its star line, or the other routers, its link line and its
// host line.
std::string hop_lines(const hop_record& h);

// The adaptive mode's report of rec, from the host line before the first
// reported hop to the closing line, " adaptive: N probes in T; why", N and
// T the whole run's (rounds_record::total_probes, total_s).
std::string adaptive_lines(const run_record& rec);

}  // namespace tervalin
