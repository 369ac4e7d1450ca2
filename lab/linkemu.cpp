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
// Arrival times come from the kernel's receive timestamp when the packet
// carries one (packets held where they enter a namespace), which removes this
// process's wake-up latency.  Packets without one (generated locally in this
// namespace) take the clock when they are read; these are nearly always
// generated inside our own verdict call, and the queue is drained right after
// every verdict, so that reading is prompt.  Timer wake-ups on these machines
// are 50 to 120 us late, so the loop sleeps until shortly before a release
// time and spins for the rest.
//
// Usage: tervalin-linkemu [--ready FILE] [--limit PACKETS] [--margin US] [--log FILE] LINK...
//   LINK = FWDQUEUES,REVQUEUES,RATE,DELAY[,LOSS]
//     FWDQUEUES, REVQUEUES: queue numbers joined by '+' (e.g. 1+3), or '-' for none
//     RATE: 500kbit, 10mbit, 1gbit (or plain bit/s); DELAY: 1ms, 0.5ms, 200us, 1s;
//     LOSS: 10% (each packet of the direction towards the destination is lost
//     with this probability; it still occupies the line).
// The process runs until it is killed.  Packets beyond PACKETS held in one
// queue are dropped by the kernel (tail drop); the queue never fails open.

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
#include <deque>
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

namespace tervalin {

struct heldpacket {
    nfq_q_handle *qh;
    uint32_t id;
    int64_t release;  // ns, CLOCK_REALTIME
    int64_t arrival;  // ns, for the log
    int64_t readlag;  // ns between arrival and our reading it, for the log
    int64_t size;
};

struct linkdirection {
    const char *name = "";  // for the log: "fwd" or "rev" with the link's number
    double rate = 0;        // bit/s
    int64_t delay = 0;      // ns
    double loss = 0;        // probability
    int64_t busy_until = 0; // ns
    std::deque<heldpacket> held;
    uint64_t packets = 0, lost = 0, stamped = 0;
};

struct queuebinding {
    linkdirection *dir;
    nfq_q_handle *qh;
};

static std::mt19937_64 lossrng{std::random_device{}()};
static FILE *logfile = nullptr;  // --log: one line per released packet
static std::string pendinglog;
static int64_t last_verdict = 0;  // ns, when the last accept verdict was issued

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

// Netlink callback: one packet entered a queue.  Computes its release time
// and keeps it; a lost packet gets its drop verdict at once.
static int on_packet(nfq_q_handle *qh, nfgenmsg *, nfq_data *nfa, void *data)
{
    auto *dir = static_cast<linkdirection *>(data);
    nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    int64_t now = clock_ns();

    unsigned char *payload = nullptr;
    int copied = nfq_get_payload(nfa, &payload);
    int64_t size = copied > 0 ? copied : 0;
    if (copied >= 4 && (payload[0] >> 4) == 4) size = (int64_t(payload[2]) << 8) | payload[3];

    int64_t arrival = now;
    timeval tv;
    if (nfq_get_timestamp(nfa, &tv) == 0) {
        int64_t stamp = int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000;
        // Trust the kernel's stamp unless it is implausible (not a receive time).
        if (stamp <= now && now - stamp < 1000000000) {
            arrival = stamp;
            dir->stamped++;
        }
    }

    dir->packets++;
    int64_t start = std::max(arrival, dir->busy_until);
    dir->busy_until = start + int64_t(std::llround(double(size) * 8.0 * 1e9 / dir->rate));
    if (dir->loss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(lossrng) < dir->loss) {
        dir->lost++;
        nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
        return 0;
    }
    dir->held.push_back({qh, id, dir->busy_until + dir->delay, arrival,
                         arrival == now ? -(now - last_verdict) : now - arrival, size});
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
static bool release_due(const std::vector<linkdirection *> &dirs, int64_t now)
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
        int64_t late = clock_ns() - p.release;
        nfq_set_verdict(p.qh, p.id, NF_ACCEPT, 0, nullptr);
        last_verdict = clock_ns();
        any = true;
        if (logfile) {
            // Kept in memory and written while idle, so that logging does not
            // disturb the timing it records.
            char line[160];
            snprintf(line, sizeof line, "%s size %lld held %.1f us late %.1f us read-lag %.1f us\n", best->name,
                     (long long)p.size, double(p.release - p.arrival) / 1e3, double(late) / 1e3,
                     double(p.readlag) / 1e3);
            pendinglog += line;
        }
    }
}

static int usage()
{
    fprintf(stderr,
            "usage: tervalin-linkemu [--ready FILE] [--limit PACKETS] [--margin US] [--log FILE] "
            "FWDQUEUES,REVQUEUES,RATE,DELAY[,LOSS]...\n");
    return 2;
}

static int run(int argc, char **argv)
{
    std::string readyfile;
    int limit = 1000;
    int64_t margin = 300000;  // ns of spinning before a release
    int64_t linger = 300000;  // ns of reading after a release
    bool realtime = true;
    std::vector<std::string> linkargs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--ready" && i + 1 < argc) readyfile = argv[++i];
        else if (a == "--limit" && i + 1 < argc) limit = atoi(argv[++i]);
        else if (a == "--margin" && i + 1 < argc) margin = int64_t(atof(argv[++i]) * 1000);
        else if (a == "--no-realtime") realtime = false;
        else if (a == "--linger" && i + 1 < argc) linger = int64_t(atof(argv[++i]) * 1000);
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
    if (linkargs.empty() || limit < 1 || margin < 0) return usage();

    // Every direction lives as long as the process; deque keeps their addresses stable.
    std::deque<linkdirection> storage;
    std::vector<linkdirection *> dirs;
    std::vector<std::pair<int, linkdirection *>> wanted;
    for (const auto &la : linkargs) {
        auto f = split(la, ',');
        std::vector<int> fq, rq;
        double rate = 0, loss = 0;
        int64_t delay = 0;
        if (f.size() < 4 || f.size() > 5 || !parse_queues(f[0], &fq) || !parse_queues(f[1], &rq) ||
            !parse_rate(f[2], &rate) || !parse_delay(f[3], &delay) ||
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
        linkdirection &rev = storage.emplace_back();
        rev.name = revname;
        rev.rate = rate, rev.delay = delay;
        dirs.push_back(&fwd);
        dirs.push_back(&rev);
        for (int q : fq) wanted.push_back({q, &fwd});
        for (int q : rq) wanted.push_back({q, &rev});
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
        // 64 bytes carry the IP header, which gives the packet's length.
        if (nfq_set_mode(qh, NFQNL_COPY_PACKET, 64) < 0 || nfq_set_queue_maxlen(qh, uint32_t(limit)) < 0) {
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
    // Real-time priority keeps the spin before a release from being preempted
    // by ordinary work on a busy machine; the spins are short, and the
    // kernel's real-time throttling bounds them in any case.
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
    for (;;) {
        int64_t next = earliest_release(dirs);
        int64_t now = clock_ns();
        if (next == INT64_MAX || next - now > margin) {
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
            int r = ppoll(&pfd, 1, tsp, nullptr);
            if (r < 0 && errno != EINTR) {
                perror("tervalin-linkemu: poll");
                return 1;
            }
            if (r > 0) drain(h, fd, buf);
            continue;
        }
        // Close to a release: spin, still taking in new packets (their stamps
        // come from the kernel, and one of them may be due sooner).
        while ((now = clock_ns()) < next) {
            drain(h, fd, buf);
            next = earliest_release(dirs);
        }
        if (release_due(dirs, now)) {
            // What a released packet sets off in this namespace (a router's
            // ICMP error, a reply) may be queued back to us a little later;
            // keep reading for a while so that it is stamped on time.
            int64_t until = clock_ns() + linger;
            while (clock_ns() < until) drain(h, fd, buf);
        }
    }
}

}  // namespace tervalin

int main(int argc, char **argv)
{
    return tervalin::run(argc, argv);
}
