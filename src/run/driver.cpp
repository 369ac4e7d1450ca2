#include "run/driver.h"

#include <arpa/inet.h>
#ifdef TERVALIN_TX_STAMP
#include <linux/net_tstamp.h>
#endif
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/name_text.h"
#include "core/run_record.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/sys.h"
#include "adaptive/rounds.h"
#include "hop/walk.h"
#include "report/trace.h"
#include "mtu/mtu.h"
#include "report/hop_report.h"
#include "report/hostname.h"
#include "report/text_report.h"
#include "run/adaptive.h"
#include "run/records.h"
#include "run/report_out.h"
#include "run/session.h"
#include "run/sockets.h"
#include "run/source.h"
#include "transport/exchange.h"
#include "transport/probe_packet.h"
#include "transport/transport.h"

namespace tervalin {

namespace {

// A failed system call: its report, as perror gives it, and the status.
int fail(run_record& rec, const char* what, int status) {
    return end_run(rec, std::string(what) + ": " + std::strerror(errno) + "\n", status);
}


// A hop of the hop-by-hop mode as the walk hands it on: its trace records,
// then at once its lines, named as its host line names it (a hop without a
// host line only when the JSON report or the picture is made), its name
// looked up once for every report; its record is kept in rec.
void report_hop(walked_hop& h, std::FILE* trace, bool names_for_reports, run_record& rec) {
    trace_hop(trace, h.trace);
    if (!h.record)
        return;
    hop_record& r = *h.record;
    bool shown = r.reference || r.measured;
    if (r.host.addr && !settings.nflag && (shown || names_for_reports))
        r.host.name = host_name(*r.host.addr);
    say(hop_lines(r));
    say_flush();
    rec.hops.push_back(std::move(r));
}

// Ends a run that a signal interrupted: says where on standard error, sums
// up the hops analysed so far as a partial summary, and gives the status of
// a process that the signal ended (128 + its number). The trace file keeps
// what was written, the interrupted hop's raw samples last.
int stop_interrupted(const walk_result& w, std::FILE* trace, run_record& rec) {
    if (w.line_open)
        std::fputc('\n', stderr);
    rec.interrupted_by = sys::os->interrupted();
    rec.interrupted_at = w.interrupted;
    int status = end_run(rec,
                         w.interrupted != 0 ? "tervalin: interrupted at hop " + std::to_string(w.interrupted) + "\n"
                                            : std::string("tervalin: interrupted\n"),
                         128 + sys::os->interrupted());
    // Summed up to the last analysed hop, once some hop has had its link
    // line: a reference hop alone has no link to sum up.
    rec.partial = true;
    if (w.summary) {
        rec.summary = w.summary;
        say("partial: " + summary_line(*w.summary));
    } else {
        say("partial: no hop measured\n");
    }
    say_flush();
    if (trace != nullptr)
        std::fflush(trace);
    return status;
}

// Why a destination operand gave no address to probe.
enum class resolve_fault { none, unknown, other_family };

// The other address family than family (AF_INET or AF_INET6).
int other_family(int family) { return family == AF_INET ? AF_INET6 : AF_INET; }

// The longest numeric operand a destination's name keeps as typed.
constexpr std::size_t max_typed_name = 63;

// Resolves the destination operand into d's address and its printable name,
// of family (AF_UNSPEC: a numeric address's own, or a name's first address
// in the resolver's order). other_family when the operand has addresses only
// of the family not asked for.
resolve_fault resolve_destination(const char* operand, int family, run_destination& d) {
    d.target.addr = net_addr{};
    in_addr_t addr = inet_addr(operand);
    in6_addr addr6{};
    bool numeric6 = inet_pton(AF_INET6, operand, &addr6) == 1;
    if (addr != INADDR_NONE || numeric6) {
        net_addr a = numeric6 ? ipv6_addr(addr6) : ipv4_addr(addr);
        if (family != AF_UNSPEC && a.family != family)
            return resolve_fault::other_family;
        d.target.addr = a;
        // Too long to keep as typed (leading zeros): its printed form.
        d.target.sends.name = std::strlen(operand) <= max_typed_name ? std::string(operand) : addr_text(a);
        return resolve_fault::none;
    }
    net_addr found;
    if (sys::os->interrupted() != 0)
        return resolve_fault::unknown;  // not looked up: the caller sees the interrupt
    if (!sys::os->address_of(operand, family, &found, &d.canonical)) {
        std::string canonical;
        if (family != AF_UNSPEC && sys::os->interrupted() == 0 &&
            sys::os->address_of(operand, other_family(family), &found, &canonical))
            return resolve_fault::other_family;
        return resolve_fault::unknown;
    }
    // A name that resolves to the all-ones address would send probes to the
    // limited broadcast; it is as unusable as no address at all.
    if (found == ipv4_addr(INADDR_NONE))
        return resolve_fault::unknown;
    d.target.addr = found;
    d.target.sends.name = d.canonical;
    return resolve_fault::none;
}

}  // namespace

namespace {

// The path MTU search of the adaptive mode: its longest wait for an answer,
// and the probes in a row with no answer at all after which it gives up.
constexpr double adaptive_mtu_wait_ms = 2000.0;
constexpr int adaptive_mtu_silence = 10;


// An interrupt that came before the measurement began (while the sockets
// were opened, the files created, the destination looked up): the run ends
// with the interrupt's message and status, and writes no document and no
// picture, leaving their files as they were.
int stop_before_start(report_outs& out, run_record& rec) {
    int sig = sys::os->interrupted();
    rec.interrupted_by = sig;
    out.cancelled = true;
    out.json.file.discard();
    out.svg.file.discard();
    return end_run(rec, "tervalin: interrupted\n", 128 + sig);
}






// The measurement of the one destination given, into d.
int measure(const char* argv0, const parsed_options& opts, privilege_drop drop, report_outs& out,
            run_destination& d, run_record& rec) {
    rec.destination_given = opts.destination;
    if (settings.source != nullptr)
        rec.source_given = settings.source;
    sockets_opened opened;
    if (int status = start_up(opts, drop, out, opened, rec))
        return status;
    if (sys::os->interrupted() != 0)
        return stop_before_start(out, rec);
    int status = prepare_destination(argv0, opts.destination, opened, true, out.want_names(), d, rec);
    if (sys::os->interrupted() != 0)
        return stop_before_start(out, rec);
    if (status != 0)
        return status;
    return measure_path(opened, true, out.want_names(), d, rec);
}

}  // namespace

fit_options fit_from(const run_settings& s) {
    fit_options f;
    f.alternate_fit = s.alternate_fit;
    f.fit_locality = s.fit_locality;
    f.fit_spacing = s.fit_spacing;
    f.probefilter = s.probefilter;
    f.average_probes = s.average_probes;
    return f;
}

long long wall_clock_us() {
    timeval tv{};
    sys::os->now(&tv);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The source the probes left from: as -s gives it, or the address the
// routers sent their ICMP to; named as hop 0's line named it, else looked up.
void record_source(run_record& rec, const net_addr& local) {
    std::optional<net_addr> addr;
    if (settings.source != nullptr && source_address(settings.source))
        addr = source_address(settings.source);
    else if (is_set(local))
        addr = local;
    if (addr == rec.source.addr)
        return;
    rec.source.addr = addr;
    rec.source.name.reset();
    if (addr)
        rec.source.name = host_name(*addr);
}

void note_ignored_answers(run_record& rec, const probe_target& target, bool named) {
    const send_tally& sends = target.sends;
    rec.ignored_answers = sends.ignored;
    if (settings.verbose > 0 && is_set(target.addr) && sends.ignored > 0)
        std::fprintf(stderr, "tervalin: %s%sanswers ignored, that fit no probe sent or could not be true: %d\n",
                     named ? shown_name(sends.name).c_str() : "", named ? ": " : "", sends.ignored);
}

// What every run starts with, before any destination is looked at: the
// outgoing packet, the flow, the sockets (the only work done with
// privilege), privilege given up, and the JSON file and the picture's file
// created without it. 0, or the status that ends the run.
int start_up(const parsed_options& opts, privilege_drop drop, report_outs& out, sockets_opened& opened,
             run_record& rec) {
    setlinebuf(stdout);
    reset_hostname();  // the local domain is read afresh by each run
    if (!prepare_outpacket(opts.tos)) {
        errno = ENOMEM;
        return fail(rec, "tervalin: malloc", 1);
    }
    set_ident(sys::os->process_id());
    // The adaptive mode differences the hops of one path, so all its probes,
    // those of the MTU search too, keep to one flow: a per-flow load balancer
    // then sends every one of them down the same branch.
    // So do the probes of every method but UDP by changing ports, whatever the mode.
    set_one_flow(settings.adaptive || settings.method != method_choice::udp);

    // Only the sockets are opened with privilege; the destination's name is
    // looked up after it is given up.
    opened = open_sockets(settings.family, opts.tos, settings.method);
    std::string why;
    if (!drop(&why)) {
        // Nothing more is done with privilege held, the JSON file not
        // written either: what failed before the drop is reported first, as
        // it was met first (for IPv6 alone when only IPv6 was asked for).
        const socket_setup& first = opened.has_v4 ? opened.v4 : opened.v6;
        if (first.failure.raised())
            return end_on_socket_failure(rec, first);
        return end_run(rec, "tervalin: cannot give up privilege: " + why + "\n", 1);
    }
    if (int status = open_json_file(out.json, rec))
        return status;
    return open_svg_file(out.svg, rec);
}

int prepare_destination(const char* argv0, const char* destination, sockets_opened& opened, bool close_other,
                        bool names_for_reports, run_destination& d, run_record& rec) {
    rec.destination_given = destination;
    if (settings.source != nullptr)
        rec.source_given = settings.source;
    resolve_fault fault = resolve_destination(destination, settings.family, d);
    // A lookup that an interrupt cut short found nothing; nor is one looked
    // up after an interrupt.
    if (int sig = sys::os->interrupted()) {
        rec.interrupted_by = sig;
        return 128 + sig;
    }
    if (fault != resolve_fault::none) {
        std::string message = fault == resolve_fault::unknown
                                  ? std::string(argv0) + ": unknown host " + shown_name(destination) + "\n"
                                  : std::string(argv0) + ": " + shown_name(destination) + " has no " +
                                        (settings.family == AF_INET6 ? "IPv6" : "IPv4") + " address\n";
        say_message(message);
        message.pop_back();
        rec.error = message;
        return 1;
    }
    const net_addr& to = d.target.addr;
    socket_setup& sockets = keep_sockets(opened, to.family, close_other);
    rec.destination.addr = to;
    if (!d.canonical.empty())
        rec.destination.name = d.canonical;
    else if (names_for_reports && !settings.nflag)
        rec.destination.name = host_name(to);
    if (sockets.failure.raised())
        return end_on_socket_failure(rec, sockets);

    if (settings.source != nullptr) {
        std::optional<net_addr> src = source_address(settings.source);
        std::string message;
        if (!src)
            message = "tervalin: unknown host " + shown_name(settings.source) + "\n";
        else if (src->family != to.family)
            message = "tervalin: source " + shown_name(settings.source) + " is not of the destination's family\n";
        if (!message.empty()) {
            say_message(message);
            message.pop_back();
            rec.error = message;
            return 1;
        }
        if (int status = refuse_foreign_source(settings.source, *src, rec))
            return status;
        if (src->family == AF_INET6) {
            sockaddr_storage ss;
            socklen_t len = to_sockaddr(*src, 0, &ss);
            if (sys::os->bind_socket(sending_socket(), &ss, len) < 0)
                return fail(rec, "tervalin: bind", 1);
            // Echo requests leave on the ICMPv6 socket.
            if (needs_echo(settings.method) && sys::os->bind_socket(receiving_socket(), &ss, len) < 0)
                return fail(rec, "tervalin: bind", 1);
        }
        set_source_address(*src);
    }
    if (to.family == AF_INET6 && settings.minsize < min_probe_size6)
        return end_run(rec, "tervalin: min packet size must be >=" + std::to_string(min_probe_size6) + " for IPv6\n",
                       1);
    return choose_method(d.target, rec);
}

mtu_search search_mtu(probe_target& target, run_record& rec) {
    // The adaptive mode does not wait out a destination that answers
    // nothing: its search waits at most 2 s for each answer, and gives up
    // after two sizes' worth of probes with none at all.
    double wait_ms = settings.adaptive ? std::min(adaptive_mtu_wait_ms, settings.waittime * 1000.0) : 0.0;
    mtu_result m = find_mtu(target, settings.adaptive ? adaptive_mtu_silence : 0, wait_ms);
    std::optional<std::string> limit_name;
    if (m.found && m.limit == mtu_limit::router && !settings.nflag)
        limit_name = host_name(m.limithost);
    rec.mtu = mtu_record_of(m, limit_name);
    mtu_search r;
    r.interrupted = m.interrupted;
    r.error = m.error;
    r.mtu = m.mtu;
    r.local = m.local;
    if (!m.interrupted && !m.error.raised())
        r.line = mtu_line(m, limit_name);
    return r;
}

namespace {

// The hop-by-hop mode over plan, once the sizes are known: the size line,
// the host line before the first reported hop (this host's, when no hop is
// measured as its reference), each hop's lines as its probing ends, and the
// summary. The exit status.
int walk_hops(run_destination& d, const size_plan& plan, std::FILE* trace, bool names_for_reports,
              run_record& rec) {
    say(size_line(settings.nprobes, plan));

    // Each probe of a hop keeps a sample; beyond max_probes_per_hop a hop
    // would take days and gigabytes.
    long long n = static_cast<long long>(settings.nprobes) * plan.nsizes;
    if (n > max_probes_per_hop)
        return end_run(rec,
                       "tervalin: " + std::to_string(n) + " probes per hop is too many (at most " +
                           std::to_string(max_probes_per_hop) + ")\n",
                       1);

    // This host's line, hop 0's, names it by the address the routers sent
    // their ICMP to. When the MTU search read none (it was not run, or the
    // destination is silent), the line waits for the first hop, whose
    // routers' answers show that address.
    bool source_due = settings.min_ttl < 2;
    auto say_source = [&](const std::optional<net_addr>& local) {
        if (!source_due)
            return;
        source_due = false;
        if (local)
            d.local = *local;
        if (is_set(d.local)) {
            rec.source.addr = d.local;
            if (!settings.nflag)
                rec.source.name = host_name(d.local);
        }
        say(source_line(rec.source));
    };
    if (is_set(d.local))
        say_source(std::nullopt);
    walk_options opt{plan, fit_from(settings), settings.nprobes, settings.min_ttl, settings.max_ttl};
    walk_result w = walk_path(d.target, opt, [&](walked_hop& h) {
        say_source(h.local);
        report_hop(h, trace, names_for_reports, rec);
    });
    say_source(w.local);
    if (w.local)
        d.local = *w.local;
    if (w.error.raised()) {
        say_flush();
        return end_run(rec, w.error.message, w.error.status);
    }
    if (w.interrupted != 0)
        return stop_interrupted(w, trace, rec);
    rec.reached = w.reached;
    if (w.summary) {
        rec.summary = w.summary;
        say(summary_line(*w.summary));
    }
    say_flush();
    return 0;
}

}  // namespace

namespace {

// The measurement of destination d, looked up, with its trace file open (or
// none): the header line, the MTU search and the walk over the hops, or the
// adaptive mode. The exit status.
int measure_traced(socket_setup& sockets, bool names_for_reports, std::FILE* trace, run_destination& d,
                   run_record& rec) {
    std::fputs(sockets.notices.c_str(), stderr);
    sockets.notices.clear();  // said once, before the first destination of its family
    say(header_line(d.target.sends.name.c_str(), d.target.addr, settings.source));
    say_flush();

    // The largest size: as -m gives it, or the path MTU found. The adaptive
    // mode's closing line counts the search's time.
    timeval started;
    gettime(&started);
    settle_method(d.target, rec);
    if (sys::os->interrupted() != 0)
        return stop_interrupted(walk_result{}, trace, rec);
    int maxsize = settings.maxsize;
    if (maxsize == 0) {
        mtu_search m = search_mtu(d.target, rec);
        if (m.local)
            d.local = *m.local;
        if (m.interrupted)
            return stop_interrupted(walk_result{}, trace, rec);
        if (m.error.raised())
            return end_run(rec, m.error.message, m.error.status);
        maxsize = m.mtu;
        say(m.line);
        say_flush();
    }

    size_plan plan = derive_sizes(settings.nsizes, settings.minsize, maxsize);
    if (!plan.error.empty())
        return end_run(rec, "tervalin: " + plan.error, 1);
    rec.sizes = sizes_record{plan.nsizes, plan.minsize, plan.maxsize, plan.incr, settings.nprobes};
    if (settings.adaptive) {
        say(adaptive_head(plan, *rec.method));
        return run_adaptive(d, plan, fit_from(settings), trace, started, rec);
    }
    return walk_hops(d, plan, trace, names_for_reports, rec);
}

}  // namespace

// The measurement of one destination once it is looked up: the trace file
// created, then the MTU search and the walk over the hops, or the adaptive
// mode; the trace file takes its name at the end, whatever ended the run.
// With close_other, the sockets of the family it does not need are closed.
// The exit status.
int measure_path(sockets_opened& opened, bool close_other, bool names_for_reports, run_destination& d,
                 run_record& rec) {
    socket_setup& sockets = keep_sockets(opened, d.target.addr.family, close_other);
    report_stream trace;
    if (settings.debugname != nullptr && !trace.open(settings.debugname))
        return fail(rec, settings.debugname, 1);
    int status = measure_traced(sockets, names_for_reports, trace.get(), d, rec);
    if (trace && !trace.commit()) {
        // The run's own failure, when it has one, stays the one it ends with.
        std::string message = std::string(settings.debugname) + ": " + std::strerror(errno) + "\n";
        if (status == 0)
            return end_run(rec, message, 1);
        std::fputs(message.c_str(), stderr);
    }
    return status;
}


// A refused command line: its usage text and messages, what was skipped,
// and the JSON file of the refusal opened when one was asked for. Whether
// the refusal's report is to be written.
bool refuse_options(const parsed_options& opts, privilege_drop drop, report_outs& out, run_record& rec) {
    say_message(opts.out_text);
    std::fputs(opts.err_text.c_str(), stderr);
    // After the usage text (on standard output), what was skipped and
    // the word on --help.
    std::fflush(stdout);
    std::fputs(opts.notes.c_str(), stderr);
    std::string message = opts.out_text + opts.err_text;
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    rec.error = message;
    if (!out.json.to_file())
        return true;
    // The file is created without privilege, as on any other run.
    std::string why;
    if (!drop(&why)) {
        std::fprintf(stderr, "tervalin: cannot give up privilege: %s\n", why.c_str());
        return false;
    }
    return open_json_file(out.json, rec) == 0;
}

int run(int argc, char** argv, privilege_drop drop) {
    // From here on an interrupt is recorded and ends the run soon after,
    // with what was measured: before any name is looked up, any socket
    // opened or any file created.
    sys::os->catch_interrupts();
    run_record rec;
    rec.start_us = wall_clock_us();
    for (int i = 1; i < argc; i++)
        rec.arguments.push_back(argv[i]);
    report_outs out;
    // Looked for first: a refused option ends the reading of the others.
    out.json.want = find_json(argc, argv);
    set_text_report(!out.json.to_stdout());

    parsed_options opts = parse_options(argc, argv, sys::os->stderr_is_tty());
    int status = 0;
    if (opts.exit_status == 0) {
        // --help and --version: their text, and no report.
        std::fputs(opts.out_text.c_str(), stdout);
        return 0;
    }
    if (opts.exit_status > 0) {
        status = opts.exit_status;
        if (!refuse_options(opts, drop, out, rec))
            return status;
    } else {
        std::fputs(opts.notes.c_str(), stderr);
        settings = opts.values;
        rec.settings = opts.values;
        rec.tos = opts.tos;
        rec.adaptive = opts.values.adaptive;
        // A picture only of a run whose options were read: one refused has nothing to draw.
        out.svg.name = opts.svg;
        if (opts.many)
            return close_json_lines(out.json, measure_many(argv[0], opts, drop, out, rec));
        run_destination d;
        status = measure(argv[0], opts, drop, out, d, rec);
        note_ignored_answers(rec, d.target, false);
        if (out.want_names())
            record_source(rec, d.local);
    }
    if (out.cancelled || (!out.json.want.wanted && !out.svg.file))
        return status;
    rec.end_us = wall_clock_us();
    rec.exit_status = status;
    bool written = !out.json.want.wanted || write_json(out.json, rec);
    written = write_svg(out.svg, {rec}) && written;
    if (!written && status == 0)
        return 1;
    return status;
}

}  // namespace tervalin
