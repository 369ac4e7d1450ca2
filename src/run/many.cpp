// Several destinations in one run, each measured in turn with the adaptive
// mode (measure_many in run/session.h).
#include "run/session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "core/sys.h"
#include "report/json_report.h"
#include "report/table_report.h"
#include "run/report_out.h"
#include "run/size_plan.h"
#include "run/source.h"
#include "run/targets.h"
#include "run/adaptive.h"
#include "adaptive/engine.h"
#include "report/hop_report.h"
#include "transport/transport.h"
#include "transport/exchange.h"
#include <functional>
#include <algorithm>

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
    // Said once; the file keeps its old content (run/driver.cpp, close_json_lines).
    if (!ok && out.to_file() && !out.failed)
        std::fprintf(stderr, "%s: %s\n", out.want.file, std::strerror(errno));
    return ok;
}

}  // namespace

namespace {

// Where one destination of the run stands.
struct destination {
    std::string given;
    run_record rec;
    run_destination where;  // its address, its name as its header line gives it, its sends
    std::string head;       // its lines before the host lines, said with its report
    int status = 0;
    bool ended = false;     // its record is written
    bool started = false;
};

// The live line of a run of several destinations, on a terminal:
// destinations done, in flight and waiting, probes sent, time spent, and
// about how long is left, from the batches done (or, in the first, from
// the share of its links done so far).
struct many_progress {
    bool live = false;
    long long start_us = 0;
    std::size_t total = 0, done = 0, in_flight = 0;
    int probes_before = 0;     // sent by the batches before this one
    double batch_s = 0;        // the batches done, their time in all
    int batches_done = 0;
    int batches_left = 0;      // after this one
    void show(const round_progress& p) const {
        if (!live)
            return;
        double elapsed = static_cast<double>(wall_clock_us() - start_us) / 1e6;
        double per_batch = batches_done > 0 ? batch_s / batches_done : 0.0;
        if (per_batch == 0.0 && p.links > 0 && p.links_done > 0)
            per_batch = p.elapsed_s * p.links / p.links_done;
        char left[40] = "time left unknown";
        if (per_batch > 0)
            std::snprintf(left, sizeof left, "about %.0f s left",
                          std::max(0.0, per_batch - p.elapsed_s) + batches_left * per_batch);
        char buf[200];
        std::snprintf(buf, sizeof buf, "%zu done, %zu in flight, %zu waiting; %d probes, %.0f s, %s", done, in_flight,
                      total - done - in_flight, probes_before + p.probes_sent, elapsed, left);
        std::fprintf(stderr, "\r%-100.100s\r", buf);
    }
    void clear() const {
        if (live)
            std::fprintf(stderr, "\r%-100s\r", "");
    }
};

// The destinations of batch (of one family), side by side: the MTU search
// of each in turn (the smallest size found serves them all, so that the
// hops they share have the same sizes), then their paths in one series of
// rounds, then each one's report, in order. local follows where the
// routers' answers to this host were addressed, whichever destination's
// probes they answered.
void measure_batch(std::vector<destination>& ds, const std::vector<std::size_t>& batch,
                   sockets_opened& opened, const fit_options& fit, many_progress& shown, net_addr& local,
                   const std::function<void(destination&, int)>& end_one) {
    if (batch.empty())
        return;
    int family = ds[batch.front()].where.target.addr.family;
    socket_setup& sockets = keep_sockets(opened, family, false);
    std::fputs(sockets.notices.c_str(), stderr);
    sockets.notices.clear();
    std::vector<std::size_t> going;
    int maxsize = 0;
    // Each destination's closing line counts the time of its group, these
    // searches included.
    timeval started;
    gettime(&started);
    for (std::size_t i : batch) {
        destination& d = ds[i];
        d.head = header_line(d.where.target.sends.name.c_str(), d.where.target.addr, settings.source);
        settle_method(d.where.target, d.rec);
        // An interrupt while the method was asked for ends the run as one
        // during the search does.
        mtu_search m;
        m.interrupted = sys::os->interrupted() != 0;
        if (settings.maxsize == 0 && !m.interrupted) {
            m = search_mtu(d.where.target, d.rec);
            if (m.local)
                local = *m.local;
        }
        if (m.interrupted || m.error.raised()) {
            say("\n" + d.head);
            int sig = sys::os->interrupted();
            if (m.interrupted)
                d.rec.interrupted_by = sig;
            end_one(d, m.interrupted ? end_run(d.rec, "tervalin: interrupted\n", 128 + sig)
                                     : end_run(d.rec, m.error.message, m.error.status));
            if (m.interrupted)
                return;
            continue;
        }
        int size = settings.maxsize;
        if (size == 0) {
            d.head += m.line;
            size = m.mtu;
        }
        maxsize = maxsize == 0 ? size : std::min(maxsize, size);
        going.push_back(i);
    }
    if (going.empty())
        return;
    size_plan plan = derive_sizes(settings.nsizes, settings.minsize, maxsize);
    if (!plan.error.empty() || !plan.usable()) {
        for (std::size_t i : going) {
            say("\n" + ds[i].head);
            end_one(ds[i], end_run(ds[i].rec, "tervalin: " + (plan.error.empty() ? std::string("no usable sizes\n")
                                                                                    : plan.error),
                                   1));
        }
        return;
    }
    tree_options topt;
    topt.rounds = adaptive_options(plan, settings, family == AF_INET6);
    topt.rounds.budget_s = budget_left(topt.rounds.budget_s, seconds_since(started));
    topt.rate = settings.rate;
    // Each path counts its failed sends afresh.
    std::vector<probe_target> targets;
    for (std::size_t i : going) {
        probe_target t = ds[i].where.target;
        t.sends = send_tally{t.sends.name, 0};
        targets.push_back(t);
    }
    shown.in_flight = going.size();
    tree_result t = run_tree(std::move(targets), plan, topt, adaptive_judge(fit, judge_terms_of(settings)),
                             [&shown](const round_progress& p) { shown.show(p); });
    timeval ended;
    gettime(&ended);
    if (t.local)
        local = *t.local;
    shown.clear();
    shown.in_flight = 0;
    shown.done += batch.size();
    shown.probes_before += t.probes_sent;
    shown.batch_s += t.elapsed_s;
    shown.batches_done++;
    for (std::size_t k = 0; k < going.size(); k++) {
        destination& d = ds[going[k]];
        d.where.target.sends.ignored += t.paths[k].target.sends.ignored;
        d.rec.sizes = sizes_record{plan.nsizes, plan.minsize, plan.maxsize, plan.incr, settings.nprobes};
        say("\n" + d.head + adaptive_head(plan, *d.rec.method));
        whole_run whole = whole_run_of(d.rec, started, ended);
        end_one(d, report_adaptive(path_rounds(t, k), plan, fit, topt.rounds, nullptr, local,
                                   d.where.target.sends.name, whole, d.rec));
    }
}

}  // namespace

// Several destinations, side by side: each looked up on its own, then, a
// family at a time and up to settings.parallel at once, their paths
// discovered and probed in one series of rounds (run_tree), the hops they
// share measured once. Each one's report as its batch ends (text, and a
// line of JSON Lines with --json), then a table of them all, and with --svg
// one picture of them all. The list of --targets is read once privilege is
// given up, like any file the run touches. The exit status: 0 when every
// destination was measured, reached or not; an interrupt's status after an
// interrupt; some_unmeasured_status when some could not be; 1 when all were
// but the picture could not be written. Raw sockets refused for want of
// privilege (5), or a source that is not this host's (1), stop the run
// before any destination is looked up.
int measure_many(const char* argv0, const parsed_options& opts, privilege_drop drop, report_outs& out,
                 const run_record& base) {
    auto finish = [&out](run_record& rec, int status) {
        rec.end_us = wall_clock_us();
        rec.exit_status = status;
        // A line that cannot be written leaves the destination measured; the
        // run's status says it (run/driver.cpp, close_json_lines).
        if (out.json.want.wanted && !write_json_line(out.json, rec))
            out.json.failed = true;
        return status;
    };
    // A run that ends in an error before any destination is looked at: its
    // record alone, in the picture too.
    auto end_early = [&out, &finish](run_record& rec, int status) {
        status = finish(rec, status);
        write_svg(out.svg, {rec});
        return status;
    };
    run_record first = base;
    sockets_opened opened;
    if (int status = start_up(opts, drop, out, opened, first))
        return end_early(first, status);

    // The operands, then the list: each destination once.
    target_list given;
    add_operands(given, std::vector<std::string>(opts.destinations.begin(), opts.destinations.end()));
    std::string why;
    if (opts.targets != nullptr && !read_targets(opts.targets, given, &why))
        return end_early(first, end_run(first, "tervalin: " + why + "\n", 1));
    for (const std::string& note : given.notes)
        std::fputs(note.c_str(), stderr);
    const std::vector<target_entry>& list = given.entries;
    if (list.empty())
        return end_early(first,
                         end_run(first, std::string("tervalin: no destinations in ") + opts.targets + "\n", 1));
    // Causes that no destination escapes stop the run once, before any is
    // looked up: raw sockets refused for want of privilege, a source that
    // is not this host's.
    if (const socket_setup* refused = unprivileged(opened))
        return end_early(first, end_on_socket_failure(first, *refused));
    if (std::optional<net_addr> src = settings.source != nullptr ? source_address(settings.source) : std::nullopt)
        if (int status = refuse_foreign_source(settings.source, *src, first))
            return end_early(first, status);

    // Every probe from here on, the MTU searches' too, at most --rate a second.
    set_min_send_gap(1000.0 / opts.values.rate);
    long long start_us = wall_clock_us();
    char line[200];
    std::snprintf(line, sizeof line,
                  "tervalin: %zu destination%s, up to %d side by side at %g probes a second, with the adaptive mode\n",
                  list.size(), list.size() == 1 ? "" : "s", opts.values.parallel, opts.values.rate);
    say(line);
    say_flush();

    std::vector<destination> ds(list.size());
    // Where the routers' answers to this host were last addressed, by the
    // probes to any destination.
    net_addr local;
    auto end_one = [&](destination& d, int status) {
        note_ignored_answers(d.rec, d.where.target, true);
        if (out.want_names())
            record_source(d.rec, local);
        d.status = finish(d.rec, status);
        d.ended = true;
    };
    // The look-ups, in order; one that fails is said and written at once.
    for (std::size_t i = 0; i < list.size() && sys::os->interrupted() == 0; i++) {
        destination& d = ds[i];
        d.given = list[i].name;
        d.rec = base;
        d.rec.start_us = wall_clock_us();
        d.started = true;
        if (!list[i].error.empty()) {
            // A line of the list that names no destination: said and
            // recorded like a name that does not resolve.
            d.rec.destination_given = d.given;
            say_message(list[i].error + "\n");
            d.rec.error = list[i].error;
            end_one(d, 1);
            continue;
        }
        // What a destination leaves in the transport is cleared for the
        // next: the kinds of send failure already said.
        forget_send_failures();
        if (int status =
                prepare_destination(argv0, d.given.c_str(), opened, false, out.want_names(), d.where, d.rec)) {
            // One whose lookup an interrupt cut short was never begun.
            if (sys::os->interrupted() == 0)
                end_one(d, status);
            continue;
        }
    }

    fit_options fit = fit_from(settings);
    // The batches: a family at a time, up to --parallel destinations each.
    std::vector<std::vector<std::size_t>> batches;
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<std::size_t> all;
        for (std::size_t i = 0; i < ds.size(); i++)
            if (ds[i].started && !ds[i].ended && ds[i].where.target.addr.family == family)
                all.push_back(i);
        std::size_t n = static_cast<std::size_t>(opts.values.parallel);
        for (std::size_t from = 0; from < all.size(); from += n)
            batches.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(from),
                                 all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + n)));
    }
    many_progress shown;
    shown.live = sys::os->stderr_is_tty() && settings.verbose >= 0;
    shown.start_us = start_us;
    shown.total = list.size();
    for (const destination& d : ds)
        shown.done += d.ended ? 1 : 0;
    for (std::size_t b = 0; b < batches.size() && sys::os->interrupted() == 0; b++) {
        shown.batches_left = static_cast<int>(batches.size() - b - 1);
        measure_batch(ds, batches[b], opened, fit, shown, local, end_one);
    }

    // Rows in the order given; destinations never begun get a record that
    // says so.
    int interrupted = sys::os->interrupted();
    std::vector<destination_row> rows;
    int unmeasured = 0;
    for (std::size_t i = 0; i < ds.size(); i++) {
        destination& d = ds[i];
        if (!d.ended) {
            d.rec = base;
            d.rec.start_us = wall_clock_us();
            d.rec.destination_given = list[i].name;
            d.rec.interrupted_by = interrupted;
            d.rec.error = "tervalin: interrupted before it was measured";
            finish(d.rec, 128 + interrupted);
            rows.push_back(row_of(d.rec, false));
            continue;
        }
        destination_row row = row_of(d.rec);
        row.measured = d.status == 0;
        row.partial = !row.measured && d.rec.partial;
        rows.push_back(row);
        if (d.status != 0 && d.rec.interrupted_by == 0)
            unmeasured++;
    }
    say("\n" + destinations_table(rows));
    say_flush();
    // The picture: a panel each, in the order given.
    std::vector<run_record> records;
    for (const destination& d : ds)
        records.push_back(d.rec);
    bool drawn = write_svg(out.svg, records);
    if (interrupted != 0)
        return 128 + interrupted;
    if (unmeasured > 0) {
        std::fprintf(stderr, "tervalin: %d of %zu destinations could not be measured\n", unmeasured, list.size());
        return some_unmeasured_status;
    }
    return drawn ? 0 : 1;
}

}  // namespace tervalin
