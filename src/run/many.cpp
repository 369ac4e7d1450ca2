// Several destinations in one run, each measured in turn with the adaptive
// mode (measure_many in run/session.h).
#include "run/session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "core/sys.h"
#include "report/json_report.h"
#include "report/table_report.h"
#include "run/report_out.h"
#include "run/targets.h"

namespace tervalin {

namespace {

// The status of a run of several destinations some of which could not be
// measured (a name that does not resolve, a family with no socket, sending
// that fails).
constexpr int some_unmeasured_status = 2;

// Writes one destination's document as a line of JSON Lines where --json
// sent it, as soon as its run ends. False when the file could not be written.
bool write_json_line(json_out& out, const run_record& rec) {
    std::string line = json_line(rec);
    std::FILE* f = out.to_stdout() ? stdout : out.file.get();
    if (f == nullptr)
        return true;  // never created: the reason is already on standard error
    bool ok = std::fputs(line.c_str(), f) >= 0 && std::fflush(f) == 0;
    if (!ok && out.to_file())
        std::fprintf(stderr, "%s: %s\n", out.want.file, std::strerror(errno));
    return ok;
}

// What one destination leaves in the transport, cleared for the next: the
// sockets, the flow's numbering and the outgoing buffer stay.
void clear_destination() {
    transport.whereto = net_addr{};
    transport.lastdest = net_addr{};
    transport.hostname = nullptr;
    transport.hnamebuf[0] = '\0';
    transport.canonical.clear();
    transport.wait_ms = 0.0;
    transport.failed_sends = 0;
    transport.send_failures_reported.clear();
}

}  // namespace

// Several destinations, one after another, each with the adaptive mode:
// each one's report as it ends (text, and a line of JSON Lines with
// --json), then a table of them all. The list of --targets is read once
// privilege is given up, like any file the run touches. The exit status: 0
// when every destination was measured, reached or not; an interrupt's
// status after an interrupt; some_unmeasured_status when some could not be.
int measure_many(const char* argv0, const parsed_options& opts, privilege_drop drop, json_out& out,
                 const run_record& base) {
    auto finish = [&out](run_record& rec, int status) {
        rec.end_us = wall_clock_us();
        rec.exit_status = status;
        if (out.want.wanted && !write_json_line(out, rec) && status == 0)
            status = 1;
        return status;
    };
    run_record first = base;
    sockets_opened opened;
    if (int status = start_up(opts, drop, out, opened, first))
        return finish(first, status);

    std::vector<std::string> list;
    for (const char* d : opts.destinations)
        list.emplace_back(d);
    std::string why;
    if (opts.targets != nullptr && !read_targets(opts.targets, &list, &why))
        return finish(first, end_run(first, "tervalin: " + why + "\n", 1));
    if (list.empty())
        return finish(first, end_run(first, std::string("tervalin: no destinations in ") + opts.targets + "\n", 1));

    sys::os->catch_interrupts();
    char line[160];
    std::snprintf(line, sizeof line, "tervalin: %zu destination%s, each measured in turn with the adaptive mode\n",
                  list.size(), list.size() == 1 ? "" : "s");
    say(line);

    std::vector<destination_row> rows;
    int unmeasured = 0, interrupted = 0;
    for (std::size_t i = 0; i < list.size(); i++) {
        run_record rec = base;
        rec.start_us = wall_clock_us();
        if (interrupted != 0) {
            // Never begun: a record that says so.
            rec.destination_given = list[i];
            rec.interrupted_by = interrupted;
            rec.error = "tervalin: interrupted before it was measured";
            finish(rec, 128 + interrupted);
            rows.push_back(row_of(rec, false));
            continue;
        }
        settings = opts.values;
        clear_destination();
        say("\n");
        int status = measure_path(argv0, list[i].c_str(), opened, false, out.want.wanted, rec);
        if (out.want.wanted)
            record_source(rec);
        status = finish(rec, status);
        destination_row row = row_of(rec);
        row.measured = status == 0;
        row.partial = !row.measured && rec.partial;
        rows.push_back(row);
        interrupted = sys::os->interrupted();
        if (status != 0 && interrupted == 0)
            unmeasured++;
    }
    say("\n" + destinations_table(rows));
    say_flush();
    if (interrupted != 0)
        return 128 + interrupted;
    if (unmeasured > 0) {
        std::fprintf(stderr, "tervalin: %d of %zu destinations could not be measured\n", unmeasured, list.size());
        return some_unmeasured_status;
    }
    return 0;
}

}  // namespace tervalin
