// The pieces of a run that one destination and several share: the ways
// out of the JSON report and the picture, the start-up, and the
// measurement of one destination.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/sys.h"
#include "estimate/analysis.h"
#include "run/driver.h"
#include "run/sockets.h"
#include "transport/probe.h"

namespace tervalin {

// A report file open for writing (sys::open_report): it takes the place of
// its target only when committed whole; one that goes out of scope
// uncommitted leaves the target as it was.
class report_stream {
public:
    report_stream() = default;
    ~report_stream() { sys::discard_report(&f_); }
    report_stream(const report_stream&) = delete;
    report_stream& operator=(const report_stream&) = delete;

    // False with errno set when it cannot be opened.
    bool open(const char* name) { return sys::open_report(name, &f_); }
    std::FILE* get() const { return f_.stream; }
    explicit operator bool() const { return f_.stream != nullptr; }
    // False with errno set when a write failed: the target stays as it was.
    bool commit() { return sys::commit_report(&f_); }
    void discard() { sys::discard_report(&f_); }

private:
    sys::report_file f_;
};

// The JSON document's way out: standard output, or a file created once
// privilege is given up.
struct json_out {
    json_request want;
    report_stream file;
    bool failed = false;  // a write to the file failed, and was said
    bool to_file() const { return want.wanted && want.file != nullptr; }
    bool to_stdout() const { return want.wanted && want.file == nullptr; }
};

// The picture's way out (--svg=FILE): a file created once privilege is
// given up, written when the run ends.
struct svg_out {
    const char* name = nullptr;   // none: no picture
    report_stream file;
};

// Where the reports other than the text go.
struct report_outs {
    json_out json;
    svg_out svg;
    // An interrupt came before the measurement began: neither is written.
    bool cancelled = false;
    // Names the text report does not show are looked up for them.
    bool want_names() const { return json.want.wanted || svg.name != nullptr; }
};

long long wall_clock_us();

// The fit the settings ask for.
fit_options fit_from(const run_settings& s);

// A destination as the run measures it: what its probes need (its address,
// its name as the header line and the transport's messages give it, the
// operand as typed when numeric, else its canonical name; and the tally of
// its sends), its canonical name when it was looked up by name, and where
// the routers' answers to this host were last addressed, as hop 0's line
// and the record's source name it.
struct run_destination {
    probe_target target;
    std::string canonical;
    net_addr local;
};

// The answers ignored while the probes to target waited (send_tally), into
// rec, and at -v their count, when there were any, on standard error in one
// line, after the destination's name when named.
void note_ignored_answers(run_record& rec, const probe_target& target, bool named);

// The source the probes left from, into rec: as -s gives it, or local, the
// address the routers sent their ICMP to.
void record_source(run_record& rec, const net_addr& local);

// What every run starts with, before any destination is looked at: the
// outgoing packet, the flow, the sockets (the only work done with
// privilege), privilege given up, and the JSON file and the picture's file
// created without it. 0, or the status that ends the run.
int start_up(const parsed_options& opts, privilege_drop drop, report_outs& out, sockets_opened& opened,
             run_record& rec);

// The report files (run/report_files.cpp). Opens the --json=FILE file (its
// temporary, sys::open_report) and the --svg=FILE file, when asked for, with
// the rights the run has (privilege is given up first): 0, or the status
// that ends the run, said as "FILE: REASON".
int open_json_file(json_out& out, run_record& rec);
int open_svg_file(svg_out& out, run_record& rec);

// Commits file (named name on the command line): false, said on standard
// error as "NAME: REASON", when it could not be written whole.
bool commit_file(report_stream& file, const char* name);

// Writes the document where --json sent it and commits its file. False when
// the file could not be written (said on standard error).
bool write_json(json_out& out, const run_record& rec);

// Commits the JSON Lines file of several destinations once the run has
// ended with status: the status, made 1 if it was 0 when a line or the
// file could not be written (said once on standard error).
int close_json_lines(json_out& out, int status);

// Writes the picture of runs to its file and commits it; nothing when there
// is none. False when the file could not be written (said on standard error).
bool write_svg(svg_out& out, const std::vector<run_record>& runs);

// Looks destination up into d, keeps the sockets of its family (closing the
// other's with close_other), and checks the sockets, the source and the
// smallest size against it. 0, or the status of the failure, said and kept
// in rec; after an interrupt (the lookup cut short, or not made), its status
// with nothing said, the signal kept in rec.
int prepare_destination(const char* argv0, const char* destination, sockets_opened& opened, bool close_other,
                        bool names_for_reports, run_destination& d, run_record& rec);

// The path MTU search towards target: the size found and its line, or why
// it stopped, and where its answers were addressed. Its record goes to rec.
struct mtu_search {
    int mtu = 0;
    std::string line;
    bool interrupted = false;
    run_error error;
    std::optional<net_addr> local;   // as in mtu_result
};
mtu_search search_mtu(probe_target& target, run_record& rec);

// The adaptive mode's lines before the host lines: its sizes, precision,
// limits, and the flow of its probes.
std::string adaptive_head(const size_plan& plan, const method_record& method);

// The destination's method and port, and for TCP the source its checksum
// covers. 0, or the status that ends the run.
int choose_method(probe_target& target, run_record& rec);

// The destination's probe method: for auto asked of the destination
// (ask_methods), else as the run was told; recorded in rec (its asks'
// probes counted in the whole run's). The hop-by-hop mode's header line of
// a method other than the default is said here.
void settle_method(probe_target& target, run_record& rec);

// The measurement of one destination once it is looked up into d
// (prepare_destination): its trace file, the MTU search and the walk over
// the hops, or the adaptive mode. With close_other, the sockets of the
// family it does not need are closed; names_for_reports looks up the names
// the JSON report and the picture show. The exit status; a trace file that
// cannot be written whole makes it 1 if it was 0.
int measure_path(sockets_opened& opened, bool close_other, bool names_for_reports, run_destination& d,
                 run_record& rec);

// Several destinations (opts.many), from start-up to the table that ends
// the run, their JSON documents written as each ends and their picture at
// the end; base holds what every destination's record shares. The exit
// status.
int measure_many(const char* argv0, const parsed_options& opts, privilege_drop drop, report_outs& out,
                 const run_record& base);

}  // namespace tervalin
