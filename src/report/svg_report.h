// The picture of a run (--svg=FILE): one self-contained SVG document, drawn
// from the same records as the JSON report. A run of several destinations
// is one picture too, a panel per destination stacked top to bottom in the
// order they were given, all on one bandwidth scale and one delay scale
// (up to the largest link delay of any panel) so that the panels can be
// compared at a glance.
#pragma once

#include <string>
#include <vector>

#include "core/run_record.h"

namespace tervalin {

// The whole document, with its line end: a panel for each record.
std::string svg_picture(const std::vector<run_record>& runs);

// Text as SVG text or an attribute value may hold it: the five markup
// characters as entities, and every byte that would not leave well-formed
// XML (control characters, bytes that are not UTF-8, code points XML
// forbids) as "?". Tabs and line ends become spaces.
std::string xml_text(const std::string& s);

}  // namespace tervalin
