#include "run/driver.h"

#include <arpa/inet.h>
#ifdef TERVALIN_TX_STAMP
#include <linux/net_tstamp.h>
#endif
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "mtu/mtu.h"
#include "report/format.h"
#include "report/hop_report.h"
#include "report/hostname.h"
#include "hop/sequence.h"
#include "run/privilege.h"
#include "run/settings.h"
#include "run/state.h"
#include "run/sys.h"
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
    p.maxsize = maxsize;
    p.incr = incr;
    return p;
}

std::string path_summary(int last_hop, int maxsize) {
    double del = hop.thisslope * maxsize + hop.thisoffset;
    double bneck = path.bottleneck;
    double bw = bneck != 0.0 ? 8.0 / bneck : 0.0;  // 0 shows as "?? b/s"
    long long pipe = 0;
    if (bneck != 0.0) {
        double s = 0.0;
        for (int i = 1; i <= last_hop && i < 255; i++)
            if (path.hopinvbandw[i] > 0)
                s += path.hopinvbandw[i] / bneck;
        double sfh = 2.0 * maxsize * s;
        double delbw = hop.thisoffset / bneck;
        if (delbw < sfh)
            delbw = sfh;
        delbw += 0.5 * sfh;
        if (std::isnan(delbw))
            pipe = 0;
        else if (delbw >= static_cast<double>(INT_MAX))
            pipe = INT_MAX;
        else if (delbw <= static_cast<double>(INT_MIN))
            pipe = INT_MIN;
        else
            pipe = static_cast<int>(delbw);
    }
    char tbuf[64];
    std::snprintf(tbuf, sizeof tbuf, "%s", fmttime(del));
    char line[256];
    std::snprintf(line, sizeof line, "%d hops, rtt %s (%s), bottleneck %s, pipe %d bytes\n",
                  last_hop, fmttime(hop.thisoffset), tbuf, fmtbw(bw), static_cast<int>(pipe));
    return line;
}

namespace {

[[noreturn]] void fail(const char* what, int status) {
    std::perror(what);
    std::exit(status);
}

void resolve_destination(const char* prog, const char* operand) {
    transport.whereto = sockaddr_in{};
    transport.whereto.sin_family = AF_INET;
    in_addr_t addr = inet_addr(operand);
    if (addr != INADDR_NONE) {
        transport.whereto.sin_addr.s_addr = addr;
        if (std::strlen(operand) < sizeof transport.hnamebuf) {
            std::strcpy(transport.hnamebuf, operand);
        } else {
            // Too long to keep as typed (leading zeros): keep its dotted-decimal form.
            in_addr a{addr};
            std::snprintf(transport.hnamebuf, sizeof transport.hnamebuf, "%s", inet_ntoa(a));
        }
        transport.hostname = transport.hnamebuf;
        return;
    }
    static std::string canonical;
    std::uint32_t found = 0;
    // A name that resolves to the all-ones address would send probes to the
    // limited broadcast; it is as unusable as no address at all.
    if (!sys::os->address_of(operand, &found, &canonical) || found == INADDR_NONE) {
        std::printf("%s: unknown host %s\n", prog, operand);
        std::exit(1);
    }
    transport.whereto.sin_addr.s_addr = found;
    transport.hostname = canonical.c_str();
}

void allocate_samples(int n) {
    try {
        hop.rawprobes.assign(n, probe{});
        hop.probes.assign(n, probe{});
        hop.lastprobe.assign(n, probe{});
        hop.probedif.assign(n, probe{});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        fail("tervalin: malloc", 1);
    } catch (const std::length_error&) {
        errno = ENOMEM;
        fail("tervalin: malloc", 1);
    }
}

}  // namespace

int run(int argc, char** argv) {
    parsed_options opts = parse_options(argc, argv, isatty(2) != 0);
    if (opts.exit_status >= 0) {
        std::fputs(opts.out_text.c_str(), stdout);
        std::fputs(opts.err_text.c_str(), stderr);
        return opts.exit_status;
    }
    settings = opts.values;

    setlinebuf(stdout);
    resolve_destination(argv[0], opts.destination);

    if (!prepare_outpacket(opts.tos))
        fail("tervalin: malloc", 1);
    set_ident(getpid());

    protoent* pe = getprotobyname("icmp");
    if (pe == nullptr) {
        std::fputs("icmp: unknown protocol\n", stderr);
        return 10;
    }
    transport.rcvsock = socket(AF_INET, SOCK_RAW, pe->p_proto);
    if (transport.rcvsock < 0)
        fail("tervalin: icmp socket", 5);
    transport.sndsock = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (transport.sndsock < 0)
        fail("tervalin: raw socket", 5);
    int sockbufsize = 32768;
    if (setsockopt(transport.sndsock, SOL_SOCKET, SO_SNDBUF, &sockbufsize, sizeof sockbufsize) < 0)
        fail("tervalin: SO_SNDBUF", 6);
    int on = 1;
    if (setsockopt(transport.sndsock, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0)
        fail("tervalin: IP_HDRINCL", 6);
#ifndef TERVALIN_USER_CLOCK
    // Replies carry the kernel's receive time; without it they are timed after the read.
    setsockopt(transport.rcvsock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
#endif
#ifdef TERVALIN_TX_STAMP
    // Each probe's departure is stamped by the kernel as the device takes it;
    // the stamp waits on the sending socket's error queue.
    int tsflags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    setsockopt(transport.sndsock, SOL_SOCKET, SO_TIMESTAMPING, &tsflags, sizeof tsflags);
#endif

    if (settings.source != nullptr) {
        in_addr_t src = inet_addr(settings.source);
        if (src == INADDR_NONE) {
            std::printf("tervalin: unknown host %s\n", settings.source);
            return 1;
        }
        transport.from = sockaddr_in{};
        transport.from.sin_family = AF_INET;
        transport.from.sin_addr.s_addr = src;
        set_source_address(src);
    }

    std::string why;
    if (!drop_privilege(&why)) {
        std::fprintf(stderr, "tervalin: cannot give up privilege: %s\n", why.c_str());
        return 1;
    }

    if (settings.debugname != nullptr) {
        transport.debug = std::fopen(settings.debugname, "w");
        if (transport.debug == nullptr)
            fail(settings.debugname, 1);
    }

    std::printf("tervalin to %s (%s)", transport.hostname, inet_ntoa(transport.whereto.sin_addr));
    if (settings.source != nullptr)
        std::printf(" from %s", settings.source);
    std::printf("\n");
    std::fflush(stdout);

    if (settings.maxsize == 0)
        find_mtu();

    size_plan plan = derive_sizes(settings.nsizes, settings.minsize, settings.maxsize);
    if (!plan.error.empty()) {
        std::fprintf(stderr, "tervalin: %s", plan.error.c_str());
        return 1;
    }
    settings.nsizes = plan.nsizes;
    settings.maxsize = plan.maxsize;
    std::printf(" doing %d probes at each of %d sizes (%d to %d by %d)\n", settings.nprobes,
                settings.nsizes, settings.minsize, settings.maxsize, plan.incr);

    // Each probe of a hop keeps a sample in four arrays; beyond this many a hop
    // would take days and gigabytes.
    constexpr long long max_probes_per_hop = 1LL << 24;
    long long n = static_cast<long long>(settings.nprobes) * settings.nsizes;
    if (n > max_probes_per_hop) {
        std::fprintf(stderr, "tervalin: %lld probes per hop is too many (at most %lld)\n", n,
                     max_probes_per_hop);
        return 1;
    }
    allocate_samples(static_cast<int>(n));

    if (settings.min_ttl >= 2) {
        do_probe_sequence(settings.min_ttl - 1);
        // Named by the first address that answered it; a hop nobody answered
        // is shown as a star rather than as this host.
        if (hop.hopaddr != 0)
            print_host(settings.min_ttl - 1, hop.hopaddr);
        else
            std::printf("%2d  *", settings.min_ttl - 1);
    } else {
        print_host(0, transport.lastdest);
    }
    std::printf("\n");

    int ttl = settings.min_ttl;
    while (ttl <= settings.max_ttl && !hop.got_to_dest) {
        probe_one_hop(ttl);
        ttl++;
    }
    int last = ttl - 1;
    if (!hop.got_to_dest) {
        std::fflush(stdout);
        return 0;
    }
    std::fputs(path_summary(last, settings.maxsize).c_str(), stdout);
    std::fflush(stdout);
    if (transport.debug != nullptr)
        std::fflush(transport.debug);
    return 0;
}

}  // namespace tervalin
