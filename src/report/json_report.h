// The JSON report: one document of the whole run, from its records. The
// layout is published as docs/tervalin.schema.json; FORMAT_VERSION changes
// with any change a reader must know of.
#pragma once

#include <string>

#include "core/run_record.h"

namespace tervalin {

constexpr int json_format_version = 2;

// The document, indented, with its line end.
std::string json_document(const run_record& r);

// The same document on one line, with its line end: one line of JSON Lines,
// as a run of several destinations writes one for each.
std::string json_line(const run_record& r);

// A wall-clock time in microseconds since the epoch as RFC 3339 in UTC, to
// the microsecond: "2026-05-01T12:00:00.250000Z".
std::string rfc3339(long long us);

}  // namespace tervalin
