#include "run/report_out.h"

#include <cstdio>

namespace tervalin {

namespace {

bool on = true;

}  // namespace

void set_text_report(bool report) { on = report; }

bool text_report_on() { return on; }

void say(const std::string& text) {
    if (!on)
        return;
    // A line at a time: standard output is line-buffered, so that each
    // write holds whole lines, and a second interrupt, which ends the
    // process at once, never cuts one.
    std::string::size_type from = 0;
    while (from < text.size()) {
        std::string::size_type end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        std::fwrite(text.data() + from, 1, end - from, stdout);
        from = end;
    }
}

void say_flush() {
    if (on)
        std::fflush(stdout);
}

void say_message(const std::string& text) { std::fputs(text.c_str(), on ? stdout : stderr); }

int end_run(run_record& rec, const std::string& message, int status) {
    std::fputs(message.c_str(), stderr);
    std::string kept = message;
    // Strips every trailing newline, so a message of newlines alone leaves an empty error.
    while (!kept.empty() && kept.back() == '\n')
        kept.pop_back();
    rec.error = kept;
    return status;
}

}  // namespace tervalin
