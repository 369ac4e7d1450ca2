// tervalin-linkemu: store-and-forward link emulator on netfilter queues.
//
// Each emulated link direction is fed by one or more NFQUEUE queues.  A packet
// that arrives at time A on a direction whose line is busy until B leaves at
//     max(A, B) + size * 8 / rate + delay
// and the line stays busy until max(A, B) + size * 8 / rate, so packets queue
// behind each other first-in first-out as on a real serial line, while the
// propagation delay is pipelined.  A packet is held by not issuing its verdict
// until its release time.
//
// IPv4 and IPv6 packets of a link come through the same queues (lab.sh's
// iptables and ip6tables rules name the same numbers), so both families
// share one line in arrival order.  A packet's size is its IPv4 total length,
// or 40 + its IPv6 payload length (lab/ipheader.h reads the header).
//
// Arrival times come from the kernel's receive timestamp when the packet
// carries one (packets held where they enter a namespace), which removes this
// process's wake-up latency.  Packets without one were made by this
// namespace's kernel (a router's ICMP error, an echo reply, a port
// unreachable); nearly always while it carried out one of our verdicts, since
// the kernel forwards or delivers the released packet inside the verdict call.
// Those read right after the call take the time the call began as their
// arrival (the moment the packet that set them off reached this node); others
// take the clock when they are read.
//
// The kernel's work after a verdict (forwarding, output, the transfer to the
// next namespace up to its receive stamp) takes tens of microseconds on these
// machines, and would add to every link's delay.  Each packet is therefore
// released earlier than its exact time by a lead: the steady part of that
// work for what lies ahead of the packet (forwarded on towards the
// destination, forwarded on towards the source, made here; nothing for a
// packet that ends here, since what it sets off is timed from the verdict).
// A packet is never released before its own serialization has ended nor
// ahead of one queued before it, and the line's busy-until stays on the exact
// times.  The defaults are the 20th percentiles measured by lab/calibrate.sh
// on the lab's 2-core VM (the middle one of three calibrations each, at the
// emulator's ordinary priority); --lead-* change them (0 turns one off).  On the
// first link the source's transfer into this namespace, before the stamp, is
// made up for likewise (--from-source, given by lab.sh to hop 1's emulator).
//
// Timer wake-ups on these machines are 50 to 120 us late (poll wake-ups on a
// packet arrival alike), so the loop sleeps until shortly before a release
// time and spins for the rest, and keeps spinning for a while after a
// release.  A packet that reaches an idle emulator is read that late, so
// links whose size * 8 / rate + delay is below about 0.3 ms can be held too
// long when packets come rarely.
//
// The emulator runs at an ordinary priority (nice -10), not a real-time one:
// with SCHED_FIFO on the lab's 2-core VM, 4 to 40 % of the verdict calls
// that hand a packet on to another node's emulator or to the source took
// some 2.7 ms instead of tens of microseconds (the log's "call"), and the
// packets behind them were released that much late; without it, 2 calls in
// some 5000.  Such stalls during one hop's measurement read as a wrong link.
// --realtime asks for SCHED_FIFO all the same.
//
// Every packet in flight on a link is a packet held on a queue, so a long
// link holds many: at 100 Mbit/s and 40 ms one way, up to some 25000 of the
// smallest IPv4 packets.  The buffer in front of the line (--limit) counts
// only the packets waiting for the line or on it; each queue's kernel limit
// is that buffer plus all the packets the line can have in flight, so the
// kernel never drops one that the line has already carried.  A node's own
// packets (its ICMP errors, echo replies) are the exception: while held they
// count against its kernel's ICMP socket's send buffer, which lets about 590
// of them be in flight from one node at a time (measured on this kernel; a
// router answering probes never comes near it).
//
// A node's slow path (--slowpath): lab.sh sends the ICMP errors that this
// node's kernel makes itself to a queue of their own, ahead of the link's
// queue in the OUTPUT hook (forwarded packets never pass OUTPUT).  That queue
// is one server: each error waits for the one before it to be released, then
// for FLOOR plus a random time drawn uniformly from [0, RAND], so that a
// burst of errors leaves one at a time, at least FLOOR apart.  Its arrival
// time is the start of the verdict call that made it, as for any packet made
// here; once released, the kernel carries it on, inside that verdict call,
// to the link's queue towards the source, which times it from when it was
// due (the call may come a little late).  The
// draws come from a generator seeded with SEED (default 1), the same
// sequence on every run.
//
// Usage: tervalin-linkemu [--ready FILE] [--limit PACKETS] [--margin US] [--linger US] [--log FILE]
//                         [--lead-onward US] [--lead-back US] [--lead-local US] [--lead-source US]
//                         [--from-source] [--realtime] [--late FILE] [--late-us US]
//                         [--slowpath QUEUES,FLOOR,RAND[,SEED]] LINK...
//   LINK = FWDQUEUES,REVQUEUES,RATE,DELAY[,LOSS]
//     FWDQUEUES, REVQUEUES: queue numbers joined by '+' (e.g. 1+3), or '-' for none
//     RATE: 500kbit, 10mbit, 1gbit (or plain bit/s), or TOWARDS:BACK with one
//     rate per direction (towards the destination first), e.g. 1mbit:8mbit;
//     DELAY: 1ms, 0.5ms, 200us, 1s;
//     LOSS: 10% (each packet of the direction towards the destination is lost
//     with this probability; it still occupies the line).
//   --from-source: the first LINK's direction towards the destination is fed
//     by the source host itself.
//   --slowpath QUEUES,FLOOR,RAND[,SEED]: the node's slow path (above) on
//     QUEUES (as FWDQUEUES); FLOOR and RAND as DELAY (200us), SEED a number.
//   --late FILE: keeps "COUNT WORST THRESHOLD" in FILE: how many releases came
//     more than THRESHOLD us (--late-us, default 1000) after their time, and the
//     latest of them in us; rewritten while idle whenever it changes.
// The process runs until it is killed.  A packet that finds PACKETS (default
// 1000) packets of its direction waiting for the line or on it is dropped
// (tail drop); the queue never fails open.

// netinet/in.h must come before the kernel headers that the queue library pulls in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <ifaddrs.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include "ipheader.h"

namespace tervalin {

using linkemu::ipheader;
using linkemu::read_ipheader;

struct heldpacket {
    nfq_q_handle *qh;
    uint32_t id;
    int64_t release;  // ns, CLOCK_REALTIME
    int64_t arrival;  // ns, for the log
    int64_t readlag;  // ns between arrival and our reading it, for the log
    int64_t size;
    int64_t lead;     // ns released ahead of the exact time, for the log
    int64_t sent;     // ns, when its serialization ends (the line's busy-until after it)
    char origin;      // for the log: arrival from the kernel's 's'tamp, the 'v'erdict call, our 'r'ead
    int family;       // for the log: 4, 6 or 0 (neither)
    uint32_t ident;   // for the log: IPv4 identification, IPv6 flow label
    unsigned proto;   // for the log: IPv4 protocol, IPv6 upper-layer header
};

struct linkdirection {
    const char *name = "";  // for the log: "fwd" or "rev" with the link's number
    bool towards_destination = false;
    bool from_source = false;  // fed by the (unemulated) source host
    bool slowpath = false;     // the node's slow path for its own ICMP errors: no rate, no delay
    int64_t floor = 0;         // ns, slow path: every error's least service time
    int64_t spread = 0;        // ns, slow path: the most its random part adds
    std::mt19937_64 draws;     // slow path: the random parts, from --slowpath's seed
    double rate = 0;        // bit/s
    int64_t delay = 0;      // ns
    double loss = 0;        // probability
    int64_t busy_until = 0; // ns
    int64_t last_release = 0; // ns, of the packet queued last: releases keep the line's order
    std::deque<heldpacket> held;
    uint64_t packets = 0, lost = 0, overflowed = 0, stamped = 0;
};

struct queuebinding {
    linkdirection *dir;
    nfq_q_handle *qh;
};

static std::mt19937_64 lossrng{std::random_device{}()};
static FILE *logfile = nullptr;  // --log: one line per released packet
static std::string pendinglog;
// --late: how many releases came later than --late-us after their time, and
// the latest of them, written to a file while idle so that a test can tell a
// late lab from a fault of the program it measures.
static std::string latefile;
static int64_t late_threshold = 1000000;  // ns: ten times a wake-up's usual lateness
static uint64_t late_count = 0;
static int64_t late_worst = 0;  // ns
static bool late_unwritten = true;
static int64_t last_verdict = 0;  // ns, when the last accept verdict call returned
static int64_t verdict_start = 0; // ns, when it began
static bool after_verdict = false; // reading what was queued during that call
// This namespace's addresses, as they stand in a packet's header.
struct localaddr {
    int family;
    unsigned char bytes[16];
};
static std::vector<localaddr> local_addrs;
// Leads, in ns: how much earlier than its exact time a packet is released, to
// make up for the kernel's steady work after our verdict (see on_packet).
// Defaults: see the comment at the top.
static int64_t lead_onward = 10000;  // --lead-onward: received, forwarded on towards the destination
static int64_t lead_back = 7000;     // --lead-back: received, forwarded on towards the source
static int64_t lead_local = 6000;    // --lead-local: made by this node's kernel
static int64_t lead_source = 11000;  // --lead-source: the source's transmission into this node
static size_t buffer_limit = 1000;   // --limit: packets waiting for the line or on it, per direction

static int64_t clock_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Parses "10mbit", "500kbit", "1gbit", "64000bit" or "64000" into bit/s.
static bool parse_rate(const std::string &s, double *out)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    std::string unit(end);
    double mult;
    if (unit == "" || unit == "bit" || unit == "bps") mult = 1;
    else if (unit == "kbit") mult = 1e3;
    else if (unit == "mbit") mult = 1e6;
    else if (unit == "gbit") mult = 1e9;
    else return false;
    if (end == s.c_str() || !(v > 0) || !std::isfinite(v)) return false;
    *out = v * mult;
    return true;
}

// Parses "1ms", "0.5ms", "200us", "1s" into nanoseconds.
static bool parse_delay(const std::string &s, int64_t *out)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    std::string unit(end);
    double mult;
    if (unit == "us") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else return false;
    if (end == s.c_str() || !(v >= 0) || v * mult > 1e11) return false;
    *out = int64_t(std::llround(v * mult));
    return true;
}

static bool parse_loss(const std::string &s, double *out)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (end == s.c_str() || std::string(end) != "%" || !(v >= 0) || v > 100) return false;
    *out = v / 100.0;
    return true;
}

static bool parse_queues(const std::string &s, std::vector<int> *out)
{
    if (s == "-") return true;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t plus = s.find('+', pos);
        std::string item = s.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        char *end = nullptr;
        long q = strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || q < 0 || q > 65535) return false;
        out->push_back(int(q));
        if (plus == std::string::npos) break;
        pos = plus + 1;
    }
    return true;
}

static std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(sep, pos);
        parts.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return parts;
        pos = at + 1;
    }
}

// Whether a packet is addressed to this node.
static bool addressed_here(const ipheader &h)
{
    size_t len = h.family == 4 ? 4 : 16;
    return std::any_of(local_addrs.begin(), local_addrs.end(), [&](const localaddr &a) {
        return a.family == h.family && memcmp(a.bytes, h.dst, len) == 0;
    });
}

// Netlink callback: one packet entered a queue.  Computes its release time
// and keeps it; a lost packet gets its drop verdict at once.
static int on_packet(nfq_q_handle *qh, nfgenmsg *, nfq_data *nfa, void *data)
{
    auto *dir = static_cast<linkdirection *>(data);
    nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    int64_t now = clock_ns();

    // Both families share the line: an IPv6 packet queues behind an IPv4 one
    // and the other way round, each taking 40 + its payload length or its
    // total length in bytes.
    unsigned char *payload = nullptr;
    int copied = nfq_get_payload(nfa, &payload);
    ipheader ip = read_ipheader(payload, copied > 0 ? size_t(copied) : 0);
    int64_t size = ip.size;

    int64_t arrival = now;
    char origin = 'r';
    timeval tv;
    if (nfq_get_timestamp(nfa, &tv) == 0) {
        // The stamp comes in whole microseconds: the middle of that microsecond
        // is the best guess.
        int64_t stamp = int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000 + 500;
        // Trust the kernel's stamp unless it is implausible (not a receive time).
        if (stamp <= now + 500 && now - stamp < 1000000000) {
            arrival = std::min(stamp, now);
            origin = 's';
            dir->stamped++;
        }
    } else if (after_verdict) {
        // Made by this namespace's kernel while it carried out our last verdict
        // (a router's ICMP error, an echo reply, a port unreachable): the
        // packet that set it off reached this node when that call began.
        arrival = verdict_start;
        origin = 'v';
    }

    // How far ahead of its exact time the packet is released: the kernel's
    // own work after our verdict, until the packet is stamped on arrival in
    // the next namespace, would otherwise add to the link's delay.  A packet
    // made here has the rest of the output path and the transfer ahead of
    // it; a received one that this node forwards has the routing before that
    // too; a received one that ends here (addressed to this node, or its
    // time to live or hop limit runs out) has nothing: what it sets off is timed from the
    // verdict call (above).  On the first link, the source's own transfer
    // into this namespace (before the stamp) is made up for here as well,
    // since no emulator sits in the source.
    int64_t lead = 0;
    if (origin != 's') {
        lead = lead_local;
    } else if (ip.family != 0 && ip.hops > 1 && !addressed_here(ip)) {
        lead = dir->towards_destination ? lead_onward : lead_back;
    }
    if (origin == 's' && dir->from_source) lead += lead_source;

    dir->packets++;
    if (dir->slowpath) {
        // One error at a time: served once the one before has been released,
        // for the floor and a uniform draw from [0, spread].  Released exactly
        // then: the link's own queue, which it enters inside the verdict call,
        // makes up for the kernel's work after it.
        int64_t service = dir->floor + std::uniform_int_distribution<int64_t>(0, dir->spread)(dir->draws);
        int64_t release = std::max(arrival, dir->busy_until) + service;
        dir->busy_until = release;
        dir->last_release = release;
        dir->held.push_back({qh, id, release, arrival, now - arrival, size, 0, release, origin, ip.family, ip.ident,
                             ip.proto});
        return 0;
    }
    // Tail drop: the buffer is full when PACKETS held ones are still waiting
    // for the line or on it at this arrival (their serialization ends in
    // queue order, so they are the last ones held).
    auto waiting_from = std::partition_point(dir->held.begin(), dir->held.end(),
                                             [arrival](const heldpacket &p) { return p.sent <= arrival; });
    if (size_t(dir->held.end() - waiting_from) >= buffer_limit) {
        dir->overflowed++;
        nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
        return 0;
    }
    int64_t start = std::max(arrival, dir->busy_until);
    dir->busy_until = start + int64_t(std::llround(double(size) * 8.0 * 1e9 / dir->rate));
    if (dir->loss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(lossrng) < dir->loss) {
        dir->lost++;
        nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
        return 0;
    }
    // Never before the packet's own serialization has ended, and never ahead
    // of a packet queued earlier on the same line; the line's busy-until
    // stays on the exact times.
    int64_t release = std::max({dir->busy_until + dir->delay - lead, dir->busy_until, dir->last_release});
    dir->last_release = release;
    dir->held.push_back({qh, id, release, arrival, now - arrival, size, dir->busy_until + dir->delay - release,
                         dir->busy_until, origin, ip.family, ip.ident, ip.proto});
    return 0;
}

// Reads every message waiting on the netlink socket without blocking.
static void drain(nfq_handle *h, int fd, std::vector<char> &buf)
{
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            nfq_handle_packet(h, buf.data(), int(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            // The socket overran: packets whose messages were lost stay queued
            // in the kernel without a verdict.  Say so loudly; it means the
            // receive buffer or the queue limit needs changing.
            fprintf(stderr, "tervalin-linkemu: netlink receive buffer overrun, packets lost\n");
            continue;
        }
        return;
    }
}

static int64_t earliest_release(const std::vector<linkdirection *> &dirs)
{
    int64_t next = INT64_MAX;
    for (auto *d : dirs)
        if (!d->held.empty() && d->held.front().release < next) next = d->held.front().release;
    return next;
}

// Issues the verdicts of every packet due by `now`, in release order.
static bool release_due(const std::vector<linkdirection *> &dirs, int64_t now, nfq_handle *h, int fd,
                        std::vector<char> &buf)
{
    bool any = false;
    for (;;) {
        linkdirection *best = nullptr;
        for (auto *d : dirs)
            if (!d->held.empty() && d->held.front().release <= now &&
                (!best || d->held.front().release < best->held.front().release))
                best = d;
        if (!best) return any;
        heldpacket p = best->held.front();
        best->held.pop_front();
        int64_t t0 = clock_ns();
        int64_t late = t0 - p.release;
        if (late > late_threshold) {
            late_count++;
            late_worst = std::max(late_worst, late);
            late_unwritten = true;
        }
        nfq_set_verdict(p.qh, p.id, NF_ACCEPT, 0, nullptr);
        last_verdict = clock_ns();
        // An error let out of the slow path goes on, inside this call, to the
        // link's queue, which times it from the start of the call: from when
        // it was due, since the call came late by the time the kernel took
        // to hand it to this queue (some 15 us; a slow path of floor 0 would
        // otherwise add that to the hop's answers).
        verdict_start = best->slowpath ? std::min(t0, p.release) : t0;
        any = true;
        // What the kernel made while carrying out the verdict is queued by now.
        after_verdict = true;
        drain(h, fd, buf);
        after_verdict = false;
        if (logfile) {
            // Kept in memory and written while idle, so that logging does not
            // disturb the timing it records.
            char line[256];
            snprintf(line, sizeof line,
                     "%s size %lld held %.1f us late %.1f us read-lag %.1f us lead %.1f us from %c %s %u proto %u "
                     "arrival %lld.%09lld release %lld.%09lld call %.1f us\n",
                     best->name, (long long)p.size, double(p.release - p.arrival) / 1e3, double(late) / 1e3,
                     double(p.readlag) / 1e3, double(p.lead) / 1e3, p.origin, p.family == 6 ? "flow" : "ipid", p.ident,
                     p.proto, (long long)(p.arrival / 1000000000),
                     (long long)(p.arrival % 1000000000), (long long)(p.release / 1000000000),
                     (long long)(p.release % 1000000000), double(last_verdict - t0) / 1e3);
            pendinglog += line;
        }
    }
}

// "COUNT WORST_US THRESHOLD_US", replaced whole (a reader never sees half of it).
static void write_late()
{
    late_unwritten = false;
    std::string tmp = latefile + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return;
    fprintf(f, "%llu %.0f %.0f\n", (unsigned long long)late_count, double(late_worst) / 1e3,
            double(late_threshold) / 1e3);
    if (fclose(f) == 0) rename(tmp.c_str(), latefile.c_str());
}

static int usage()
{
    fprintf(stderr,
            "usage: tervalin-linkemu [--ready FILE] [--limit PACKETS] [--margin US] [--linger US] [--log FILE]\n"
            "         [--late FILE] [--late-us US] [--lead-onward US] [--lead-back US] [--lead-local US] [--lead-source US] [--from-source]\n"
            "         [--realtime] [--slowpath QUEUES,FLOOR,RAND[,SEED]] FWDQUEUES,REVQUEUES,RATE[:BACKRATE],DELAY[,LOSS]...\n");
    return 2;
}

static int run(int argc, char **argv)
{
    std::string readyfile;
    int limit = 1000;
    int64_t margin = 300000;  // ns of spinning before a release
    int64_t linger = 300000;  // ns of reading after a release
    bool realtime = false;
    bool from_source = false;
    std::vector<std::string> linkargs;
    std::string slowpath;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--ready" && i + 1 < argc) readyfile = argv[++i];
        else if (a == "--limit" && i + 1 < argc) limit = atoi(argv[++i]);
        else if (a == "--margin" && i + 1 < argc) margin = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--realtime") realtime = true;
        else if (a == "--linger" && i + 1 < argc) linger = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--lead-onward" && i + 1 < argc) lead_onward = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--lead-back" && i + 1 < argc) lead_back = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--lead-local" && i + 1 < argc) lead_local = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--lead-source" && i + 1 < argc) lead_source = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--from-source") from_source = true;
        else if (a == "--slowpath" && i + 1 < argc) slowpath = argv[++i];
        else if (a == "--late" && i + 1 < argc) latefile = argv[++i];
        else if (a == "--late-us" && i + 1 < argc) late_threshold = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--log" && i + 1 < argc) {
            logfile = fopen(argv[++i], "a");
            if (!logfile) {
                perror("tervalin-linkemu: log file");
                return 1;
            }
            setvbuf(logfile, nullptr, _IOFBF, 1 << 16);
        }
        else if (!a.empty() && a[0] == '-') return usage();
        else linkargs.push_back(a);
    }
    buffer_limit = size_t(std::max(limit, 1));
    if (linkargs.empty() || limit < 1 || margin < 0 || late_threshold < 0 || lead_onward < 0 || lead_back < 0 || lead_local < 0 ||
        lead_source < 0)
        return usage();

    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (ifaddrs *i = ifs; i; i = i->ifa_next) {
            localaddr a{};
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
                a.family = 4;
                memcpy(a.bytes, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, 4);
            } else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6) {
                a.family = 6;
                memcpy(a.bytes, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, 16);
            } else {
                continue;
            }
            local_addrs.push_back(a);
        }
        freeifaddrs(ifs);
    }

    // Every direction lives as long as the process; deque keeps their addresses stable.
    std::deque<linkdirection> storage;
    std::vector<linkdirection *> dirs;
    std::vector<std::pair<int, linkdirection *>> wanted;
    for (const auto &la : linkargs) {
        auto f = split(la, ',');
        std::vector<int> fq, rq;
        double rate = 0, backrate = 0, loss = 0;
        int64_t delay = 0;
        auto rates = split(f.size() > 2 ? f[2] : "", ':');
        if (f.size() < 4 || f.size() > 5 || !parse_queues(f[0], &fq) || !parse_queues(f[1], &rq) ||
            rates.size() > 2 || !parse_rate(rates[0], &rate) || !parse_rate(rates.back(), &backrate) ||
            !parse_delay(f[3], &delay) ||
            (f.size() == 5 && !parse_loss(f[4], &loss))) {
            fprintf(stderr, "tervalin-linkemu: bad link \"%s\"\n", la.c_str());
            return 2;
        }
        static std::deque<std::string> names;
        const char *fwdname = names.emplace_back("fwd" + std::to_string(dirs.size() / 2 + 1)).c_str();
        const char *revname = names.emplace_back("rev" + std::to_string(dirs.size() / 2 + 1)).c_str();
        linkdirection &fwd = storage.emplace_back();
        fwd.name = fwdname;
        fwd.rate = rate, fwd.delay = delay, fwd.loss = loss;
        fwd.towards_destination = true;
        fwd.from_source = from_source && dirs.empty();
        linkdirection &rev = storage.emplace_back();
        rev.name = revname;
        rev.rate = backrate, rev.delay = delay;
        dirs.push_back(&fwd);
        dirs.push_back(&rev);
        for (int q : fq) wanted.push_back({q, &fwd});
        for (int q : rq) wanted.push_back({q, &rev});
    }

    if (!slowpath.empty()) {
        auto f = split(slowpath, ',');
        std::vector<int> sq;
        int64_t floor = 0, spread = 0;
        char *end = nullptr;
        unsigned long long seed = f.size() == 4 ? strtoull(f[3].c_str(), &end, 10) : 1;
        if (f.size() < 3 || f.size() > 4 || !parse_queues(f[0], &sq) || sq.empty() || !parse_delay(f[1], &floor) ||
            !parse_delay(f[2], &spread) || (f.size() == 4 && (f[3].empty() || *end != '\0'))) {
            fprintf(stderr, "tervalin-linkemu: bad --slowpath \"%s\"\n", slowpath.c_str());
            return 2;
        }
        linkdirection &slow = storage.emplace_back();
        slow.name = "slow";
        slow.slowpath = true;
        slow.rate = 1e12;  // only sizes the kernel's queue: no packet is in flight beyond the buffer
        slow.floor = floor, slow.spread = spread;
        slow.draws.seed(seed);
        dirs.push_back(&slow);
        for (int q : sq) wanted.push_back({q, &slow});
    }

    // The kernel stamps received packets only while some socket asks for
    // timestamps; this one keeps them on for as long as we run.
    int stampsock = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    if (stampsock < 0 || setsockopt(stampsock, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0)
        perror("tervalin-linkemu: timestamp socket");

    nfq_handle *h = nfq_open();
    if (!h) {
        perror("tervalin-linkemu: nfq_open");
        return 1;
    }
    std::vector<queuebinding> bindings;
    for (auto &[num, dir] : wanted) {
        nfq_q_handle *qh = nfq_create_queue(h, uint16_t(num), on_packet, dir);
        if (!qh) {
            fprintf(stderr, "tervalin-linkemu: cannot bind queue %d: %s\n", num, strerror(errno));
            return 1;
        }
        // The kernel's limit: the buffer, the packet on the line, and all that
        // the line can have in flight (back to back, of the smallest IPv4
        // packet, 20 bytes; an IPv6 one has at least 40), so that only the
        // buffer ever overflows.
        double inflight = std::ceil(double(dir->delay) * 1e-9 * dir->rate / (8.0 * 20));
        uint32_t maxlen = uint32_t(std::min(double(limit) + 2 + inflight, double(1 << 24)));
        // 64 bytes carry the IP header, which gives the packet's length: the
        // 20 of IPv4, or the 40 of IPv6 and the start of its extension headers.
        if (nfq_set_mode(qh, NFQNL_COPY_PACKET, 64) < 0 || nfq_set_queue_maxlen(qh, maxlen) < 0) {
            fprintf(stderr, "tervalin-linkemu: cannot configure queue %d\n", num);
            return 1;
        }
        bindings.push_back({dir, qh});
    }
    int fd = nfq_fd(h);
    // Room for every held packet's message, so that the socket never overruns.
    nfnl_rcvbufsiz(nfq_nfnlh(h), unsigned(std::min<int64_t>(int64_t(limit) * 2048 * int64_t(wanted.size()) + (1 << 20), 1 << 28)));
    int flag = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &flag, sizeof flag);
    // A raised priority keeps the spin before a release ahead of ordinary
    // work on a busy machine (real-time only when asked: see above).
    sched_param sp{};
    sp.sched_priority = 10;
    if (!realtime || sched_setscheduler(0, SCHED_FIFO, &sp) < 0) setpriority(PRIO_PROCESS, 0, -10);

    if (!readyfile.empty()) {
        FILE *f = fopen(readyfile.c_str(), "w");
        if (!f) {
            perror("tervalin-linkemu: ready file");
            return 1;
        }
        fprintf(f, "%d\n", int(getpid()));
        fclose(f);
    }

    std::vector<char> buf(1 << 16);
    int64_t linger_until = 0;
    for (;;) {
        int64_t next = earliest_release(dirs);
        int64_t now = clock_ns();
        if (now >= linger_until && (next == INT64_MAX || next - now > margin)) {
            pollfd pfd{fd, POLLIN, 0};
            timespec ts{}, *tsp = nullptr;
            if (next != INT64_MAX) {
                int64_t wait = next - now - margin;
                ts.tv_sec = wait / 1000000000;
                ts.tv_nsec = wait % 1000000000;
                tsp = &ts;
            }
            if (!pendinglog.empty()) {
                fputs(pendinglog.c_str(), logfile);
                fflush(logfile);
                pendinglog.clear();
                continue;  // the write took time: look at the clock again
            }
            if (late_unwritten && !latefile.empty()) {
                write_late();
                continue;
            }
            int r = ppoll(&pfd, 1, tsp, nullptr);
            if (r < 0 && errno != EINTR) {
                perror("tervalin-linkemu: poll");
                return 1;
            }
            if (r > 0) drain(h, fd, buf);
            continue;
        }
        // Close to a release, or lingering after one: spin, still taking in
        // new packets (their stamps come from the kernel, and one of them may
        // be due sooner).
        while ((now = clock_ns()) < next && (now < linger_until || next - now <= margin)) {
            drain(h, fd, buf);
            next = earliest_release(dirs);
        }
        if (release_due(dirs, now, h, fd, buf)) {
            // More may follow soon (a reply coming back, the next packet of a
            // burst): keep reading, and releasing, for a while without sleeping,
            // since a wake-up from sleep comes late.
            linger_until = clock_ns() + linger;
        }
    }
}

}  // namespace tervalin

int main(int argc, char **argv)
{
    return tervalin::run(argc, argv);
}
