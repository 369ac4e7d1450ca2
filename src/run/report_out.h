// Where the text report goes: standard output, or nowhere while standard
// output carries the JSON document instead (--json). Progress and
// diagnostics go to standard error either way.
#pragma once

#include <string>

#include "core/run_record.h"

namespace tervalin {

// Sends the text report to standard output (on) or nowhere.
void set_text_report(bool on);
bool text_report_on();

// Adds text to the report.
void say(const std::string& text);
void say_flush();

// A message that the text report carries on standard output (an unknown
// host, the usage): there when the report is, else on standard error.
void say_message(const std::string& text);

// Ends the run with an error: its message on standard error, kept in rec
// without its last line end for the JSON report. Returns status.
int end_run(run_record& rec, const std::string& message, int status);

}  // namespace tervalin
