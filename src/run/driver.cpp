#include "run/driver.h"

#include <arpa/inet.h>
#ifdef TERVALIN_TX_STAMP
#include <linux/net_tstamp.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/addr.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/sys.h"
#include "hop/rounds.h"
#include "hop/sequence.h"
#include "hop/trace.h"
#include "mtu/mtu.h"
#include "report/hop_report.h"
#include "report/hostname.h"
#include "run/adaptive.h"
#include "transport/probe_packet.h"

namespace tervalin {

size_plan derive_sizes(int nsizes, int minsize, int maxsize) {
    size_plan p;
    char msg[160];
    if (nsizes < 0) {
        long long step = -static_cast<long long>(nsizes) & ~3LL;
        if (step <= 0) {
            p.error = "size step must be at least 4 bytes\n";
            return p;
        }
        nsizes = static_cast<int>((maxsize - minsize) / step + 1);
    }
    long long biggest = maxsize;
    if (maxsize <= 255)
        biggest = minsize + 128LL * (nsizes - 1);
    if (biggest > max_datalen || minsize > max_datalen) {
        std::snprintf(msg, sizeof msg, "probe sizes must not exceed %d bytes\n", max_datalen);
        p.error = msg;
        return p;
    }
    maxsize = static_cast<int>(biggest);
    if (maxsize - minsize < 4) {
        std::snprintf(msg, sizeof msg,
                      "max packet size (%d) must exceed min packet size (%d) by 4 or more\n",
                      maxsize, minsize);
        p.error = msg;
        return p;
    }
    if (nsizes == 1) {
        p.error = "number of sizes must be at least 2\n";
        return p;
    }
    int incr = ((maxsize - minsize) / (nsizes - 1)) & ~3;
    if (incr <= 0)
        incr = 4;
    p.nsizes = (maxsize - minsize) / incr + 1;
    p.minsize = minsize;
    p.maxsize = maxsize;
    p.incr = incr;
    return p;
}

void record_hop(path_state& path, int ttl, double slope, int links) {
    if (ttl >= 0 && ttl < 255)
        path.hopinvbandw[ttl] = slope;
    double share = links > 1 ? slope / links : slope;
    if (path.bottleneck == 0.0 || share > path.bottleneck)
        path.bottleneck = share;
}

namespace {

// A failed system call: its report, as perror gives it, and the status.
int fail(const char* what, int status) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return status;
}

// The same report kept for later, as an error of the run.
run_error failure(const char* what, int status) {
    return run_error{std::string(what) + ": " + std::strerror(errno) + "\n", status};
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What the walk over the hops keeps from hop to hop.
struct walk {
    size_plan plan;
    fit_options fit;
    size_reference ref;      // the last analysed hop
    int ref_ttl = 0;         // its number (0, the source, before any hop was analysed)
    path_state path;
    std::FILE* trace = nullptr;
    bool reached = false;    // the destination answered an analysed hop
    int reported = 0;        // the last hop with a link line, or 0
    int interrupted = 0;     // the hop a signal interrupted, or 0
    bool line_open = false;  // it left a progress line or a mark on standard error unended
};

fit_options fit_from(const run_settings& s) {
    fit_options f;
    f.alternate_fit = s.alternate_fit;
    f.fit_locality = s.fit_locality;
    f.fit_spacing = s.fit_spacing;
    f.probefilter = s.probefilter;
    f.average_probes = s.average_probes;
    return f;
}

// Probes hop ttl and carries what it gave forward: its trace records, the
// lines of other routers seen, and, when it was analysed, the reference for
// the next hop.
hop_result probe_hop(walk& w, int ttl) {
    hop_result h = do_probe_sequence(ttl, w.plan, settings.nprobes, w.ref, w.fit);
    if (h.error.raised())
        return h;
    trace_raw(w.trace, ttl, h.raw);
    if (h.status == hop_interrupted) {
        w.interrupted = ttl;
        w.line_open = h.marked || (settings.verbose > 0 && h.probes_sent > 0);
    }
    if (h.status < 0)
        return h;
    trace_estimate(w.trace, ttl, h.estimate, w.ref);
    std::fputs(alt_route_lines(h.alt_routes).c_str(), stdout);
    w.ref = h.estimate.next;
    w.ref_ttl = ttl;
    if (h.reached)
        w.reached = true;
    return h;
}

char route_flag(const hop_result& h) { return h.nrtchange > 0 ? '?' : ' '; }

// Measures and reports hop ttl: its link line and host line, or its star line.
run_error probe_one_hop(walk& w, int ttl) {
    int links = ttl - w.ref_ttl;  // the links this hop's line will cover
    hop_result h = probe_hop(w, ttl);
    if (h.error.raised() || h.status == -2 || h.status == hop_interrupted)
        return h.error;
    if (h.status == -1) {
        std::printf("%s\n", star_line(ttl).c_str());
        std::fflush(stdout);
        return {};
    }
    record_hop(w.path, ttl, h.estimate.slope, links);
    w.reported = ttl;
    std::fputs(
        link_line(h.estimate, h.drops, settings.nprobes * w.plan.nsizes, w.plan.maxsize, links).c_str(),
        stdout);
    std::printf("%s\n", host_text(ttl, route_flag(h), h.hopaddr).c_str());
    std::fflush(stdout);
    return {};
}

// Ends a run that a signal interrupted: says where on standard error, sums
// up the hops analysed so far as a partial summary, and gives the status of
// a process that the signal ended (128 + its number). The trace file keeps
// what was written, the interrupted hop's raw samples last.
int stop_interrupted(const walk& w) {
    if (w.line_open)
        std::fputc('\n', stderr);
    if (w.interrupted != 0)
        std::fprintf(stderr, "tervalin: interrupted at hop %d\n", w.interrupted);
    else
        std::fputs("tervalin: interrupted\n", stderr);
    // Summed up to the last analysed hop, once some hop has had its link
    // line: a reference hop alone has no link to sum up.
    if (w.reported != 0)
        std::fputs(("partial: " + path_summary(w.ref_ttl, settings.maxsize, w.ref.slope, w.ref.offset, w.path))
                       .c_str(),
                   stdout);
    else
        std::fputs("partial: no hop measured\n", stdout);
    std::fflush(stdout);
    if (w.trace != nullptr)
        std::fflush(w.trace);
    return 128 + sys::os->interrupted();
}

// Resolves the destination operand into transport.whereto and its printable
// name; false when it names no usable address.
bool resolve_destination(const char* operand) {
    transport.whereto = sockaddr_in{};
    transport.whereto.sin_family = AF_INET;
    in_addr_t addr = inet_addr(operand);
    if (addr != INADDR_NONE) {
        transport.whereto.sin_addr.s_addr = addr;
        if (std::strlen(operand) < sizeof transport.hnamebuf) {
            std::strcpy(transport.hnamebuf, operand);
        } else {
            // Too long to keep as typed (leading zeros): keep its dotted-decimal form.
            std::snprintf(transport.hnamebuf, sizeof transport.hnamebuf, "%s", dotted(addr).c_str());
        }
        transport.hostname = transport.hnamebuf;
        return true;
    }
    std::uint32_t found = 0;
    // A name that resolves to the all-ones address would send probes to the
    // limited broadcast; it is as unusable as no address at all.
    if (!sys::os->address_of(operand, &found, &transport.canonical) || found == INADDR_NONE)
        return false;
    transport.whereto.sin_addr.s_addr = found;
    transport.hostname = transport.canonical.c_str();
    return true;
}

// What opening the sockets gave: the first failure, which ends the run, and
// notices of timing that is less exact than it could be.
struct socket_setup {
    run_error failure;
    std::string notices;
};

// Opens the receiving and the sending socket and sets their options. This is
// all that needs privilege; a failure is kept, not reported, since the
// destination is looked up (without privilege) and judged first.
socket_setup open_sockets() {
    socket_setup s;
    int proto = sys::os->icmp_protocol();
    if (proto < 0) {
        s.failure = run_error{"icmp: unknown protocol\n", 10};
        return s;
    }
    transport.rcvsock = sys::os->open_socket(AF_INET, SOCK_RAW, proto);
    if (transport.rcvsock < 0) {
        s.failure = failure("tervalin: icmp socket", 5);
        return s;
    }
    transport.sndsock = sys::os->open_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (transport.sndsock < 0) {
        s.failure = failure("tervalin: raw socket", 5);
        return s;
    }
    int sockbufsize = 32768;
    if (sys::os->set_option(transport.sndsock, SOL_SOCKET, SO_SNDBUF, &sockbufsize, sizeof sockbufsize) < 0) {
        s.failure = failure("tervalin: SO_SNDBUF", 6);
        return s;
    }
    int on = 1;
    if (sys::os->set_option(transport.sndsock, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0) {
        s.failure = failure("tervalin: IP_HDRINCL", 6);
        return s;
    }
#ifndef TERVALIN_USER_CLOCK
    // Replies carry the kernel's receive time; without it they are timed after the read.
    if (sys::os->set_option(transport.rcvsock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
        s.notices += std::string("tervalin: kernel receive timestamps unavailable (") + std::strerror(errno) +
                     "); timing replies by the user clock\n";
    }
#endif
#ifdef TERVALIN_TX_STAMP
    // Each probe's departure is stamped by the kernel as the device takes it;
    // the stamp waits on the sending socket's error queue, numbered by the
    // kernel's count of datagrams sent. Without it the clock read before the
    // send is the departure.
    int tsflags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY |
                  SOF_TIMESTAMPING_OPT_ID;
    if (sys::os->set_option(transport.sndsock, SOL_SOCKET, SO_TIMESTAMPING, &tsflags, sizeof tsflags) < 0) {
        s.notices += std::string("tervalin: kernel transmit timestamps unavailable (") + std::strerror(errno) +
                     "); timing departures by the user clock\n";
    }
#endif
    return s;
}

}  // namespace

int run(int argc, char** argv, privilege_drop drop) {
    parsed_options opts = parse_options(argc, argv, sys::os->stderr_is_tty());
    if (opts.exit_status >= 0) {
        std::fputs(opts.out_text.c_str(), stdout);
        std::fputs(opts.err_text.c_str(), stderr);
        return opts.exit_status;
    }
    settings = opts.values;

    setlinebuf(stdout);
    reset_hostname();  // the local domain is read afresh by each run
    if (!prepare_outpacket(opts.tos)) {
        errno = ENOMEM;
        return fail("tervalin: malloc", 1);
    }
    set_ident(sys::os->process_id());
    // The adaptive mode differences the hops of one path, so all its probes,
    // those of the MTU search too, keep to one flow: a per-flow load balancer
    // then sends every one of them down the same branch.
    transport.one_flow = settings.adaptive;

    // Only the sockets are opened with privilege; the destination's name is
    // looked up after it is given up.
    socket_setup sockets = open_sockets();
    std::string why;
    if (!drop(&why)) {
        // Nothing more is done with privilege held: what failed before the
        // drop is reported first, as it was met first.
        if (sockets.failure.raised()) {
            std::fputs(sockets.failure.message.c_str(), stderr);
            return sockets.failure.status;
        }
        std::fprintf(stderr, "tervalin: cannot give up privilege: %s\n", why.c_str());
        return 1;
    }

    if (!resolve_destination(opts.destination)) {
        std::printf("%s: unknown host %s\n", argv[0], opts.destination);
        return 1;
    }
    set_destination_address(transport.whereto.sin_addr.s_addr);
    if (sockets.failure.raised()) {
        std::fputs(sockets.failure.message.c_str(), stderr);
        return sockets.failure.status;
    }

    if (settings.source != nullptr) {
        in_addr_t src = inet_addr(settings.source);
        if (src == INADDR_NONE) {
            std::printf("tervalin: unknown host %s\n", settings.source);
            return 1;
        }
        set_source_address(src);
    }

    walk w;
    std::unique_ptr<std::FILE, file_closer> trace;
    if (settings.debugname != nullptr) {
        trace.reset(std::fopen(settings.debugname, "w"));
        if (!trace)
            return fail(settings.debugname, 1);
        w.trace = trace.get();
    }
    // From here on an interrupt ends the run with what was measured.
    sys::os->catch_interrupts();

    std::fputs(sockets.notices.c_str(), stderr);
    std::fputs(header_line(transport.hostname, transport.whereto.sin_addr.s_addr, settings.source).c_str(),
               stdout);
    std::fflush(stdout);

    if (settings.maxsize == 0) {
        mtu_result m = find_mtu();
        if (m.interrupted)
            return stop_interrupted(w);
        if (m.error.raised()) {
            std::fputs(m.error.message.c_str(), stderr);
            return m.error.status;
        }
        settings.maxsize = m.mtu;
        std::fputs(mtu_line(m).c_str(), stdout);
        std::fflush(stdout);
    }

    w.plan = derive_sizes(settings.nsizes, settings.minsize, settings.maxsize);
    if (!w.plan.error.empty()) {
        std::fprintf(stderr, "tervalin: %s", w.plan.error.c_str());
        return 1;
    }
    settings.nsizes = w.plan.nsizes;
    settings.maxsize = w.plan.maxsize;
    if (settings.adaptive) {
        std::printf(" adaptive: %d sizes a round (%d to %d), links to %g%% at %g%% confidence,"
                    " at most %d probes a hop and %g s\n",
                    std::min(w.plan.nsizes, round_options{}.sizes_per_round), w.plan.minsize,
                    w.plan.minsize + (w.plan.nsizes - 1) * w.plan.incr, settings.precision * 100,
                    settings.confidence * 100, settings.nprobes * w.plan.nsizes, settings.budget);
        // The flow every probe has taken and will take.
        std::printf(" adaptive: one flow, UDP ports %u to %u\n", unsigned{transport.ident},
                    unsigned{probe_dport(transport.next_seq + 1)});
        return run_adaptive(w.plan, fit_from(settings), w.trace);
    }
    std::fputs(size_line(settings.nprobes, w.plan).c_str(), stdout);

    // Each probe of a hop keeps a sample; beyond this many a hop would take
    // days and gigabytes.
    constexpr long long max_probes_per_hop = 1LL << 24;
    long long n = static_cast<long long>(settings.nprobes) * w.plan.nsizes;
    if (n > max_probes_per_hop) {
        std::fprintf(stderr, "tervalin: %lld probes per hop is too many (at most %lld)\n", n,
                     max_probes_per_hop);
        return 1;
    }
    w.fit = fit_from(settings);

    std::string first;
    if (settings.min_ttl >= 2) {
        // Measured without a report, as the reference of the first reported
        // hop; named by the first address that answered it, or a star.
        int ttl = settings.min_ttl - 1;
        hop_result h = probe_hop(w, ttl);
        if (h.error.raised()) {
            std::fputs(h.error.message.c_str(), stderr);
            return h.error.status;
        }
        if (w.interrupted != 0)
            return stop_interrupted(w);
        first = h.hopaddr != 0 ? host_text(ttl, route_flag(h), h.hopaddr) : star_line(ttl);
    } else {
        first = host_text(0, ' ', transport.lastdest);
    }
    std::printf("%s\n", first.c_str());

    int ttl = settings.min_ttl;
    while (ttl <= settings.max_ttl && !w.reached) {
        run_error e = probe_one_hop(w, ttl);
        if (e.raised()) {
            std::fflush(stdout);
            std::fputs(e.message.c_str(), stderr);
            return e.status;
        }
        if (w.interrupted != 0)
            return stop_interrupted(w);
        ttl++;
    }
    int last = ttl - 1;
    if (w.reached)
        std::fputs(path_summary(last, settings.maxsize, w.ref.slope, w.ref.offset, w.path).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tervalin
