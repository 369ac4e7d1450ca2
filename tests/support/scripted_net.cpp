/*
 * Answers the program's system calls from a script: scripted_scope installs a table of functions
 * in sys::os, and they work on the one scripted_net that current points at. A send records the
 * datagram and asks on_send for arrivals, which go into the inbox keyed by absolute time. A wait
 * moves the clock up to the first packet its sockets may take, and a receive then removes that
 * packet. attach_path supplies an on_send and a send_result that behave like a chain of routers.
 * The table may be called only while a scope is alive, since current is null otherwise.
 */
#include "support/scripted_net.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/sys.h"

namespace tervalin::testing {

namespace {

// The functions below dereference this unchecked. Scopes must not nest: the inner one's end sets
// it to null, not back to the outer net.
scripted_net* current = nullptr;

timeval to_timeval(double ms) {
    // Rounded to whole microseconds before the split, so tv_usec cannot come out as 1000000:
    // 1999.9996 ms becomes 2000000 us, then 2 s and 0 us.
    double us = std::floor(ms * 1000.0 + 0.5);
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1e6);
    tv.tv_usec = static_cast<suseconds_t>(us - static_cast<double>(tv.tv_sec) * 1e6);
    return tv;
}

double to_ms(const timeval* tv) { return tv->tv_sec * 1000.0 + tv->tv_usec / 1000.0; }

int s_icmp_protocol() { return current->icmp_protocol; }

int s_open_socket(int domain, int type, int protocol) {
    scripted_net& n = *current;
    n.opened.push_back({domain, type, protocol});
    n.events.push_back("socket");
    // The opening is already recorded here, so the count includes this one, and 1 fails the very
    // first.
    if (n.open_fails_at == static_cast<int>(n.opened.size())) {
        errno = n.open_errno;
        return -1;
    }
    // The first opening gets 3, the second 4. A failed one uses up its number too, so sock - 3 is
    // the index into opened.
    return 2 + static_cast<int>(n.opened.size());
}

int s_set_option(int sock, int level, int name, const void* value, socklen_t len) {
    scripted_net& n = *current;
    n.options.push_back({sock, level, name});
    // Copies sizeof(int) bytes without looking at len, so value must point at an int, here and for
    // the traffic class.
    if (level == IPPROTO_IPV6 && name == IPV6_UNICAST_HOPS && value != nullptr)
        std::memcpy(&n.hop_limits[sock], value, sizeof(int));
    if (level == IPPROTO_IPV6 && name == IPV6_TCLASS && value != nullptr)
        std::memcpy(&n.traffic_classes[sock], value, sizeof(int));
    if (level == IPPROTO_ICMPV6 && name == ICMP6_FILTER && value != nullptr) {
        const auto* b = static_cast<const std::uint8_t*>(value);
        n.icmp6_filters[sock].assign(b, b + len);
    }
    n.events.push_back("option");
    // A failing option has already been recorded, and its value kept, by the time the error is
    // returned.
    if (n.option_fails_at == static_cast<int>(n.options.size())) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return 0;
}

int s_process_id() { return current->pid; }

bool s_stderr_is_tty() { return current->stderr_is_tty; }

// Decodes the bytes into a sent_datagram, stores it, lets send_result accept or refuse it, and on
// success queues the transmit stamp and the answers from on_send.
ssize_t s_send(int sock, const void* buf, std::size_t len, const sockaddr_storage* to, socklen_t tolen) {
    scripted_net& n = *current;
    sent_datagram d;
    const auto* b = static_cast<const std::uint8_t*>(buf);
    d.data.assign(b, b + len);
    d.len = static_cast<int>(len);
    d.size = d.len;
    if (to->ss_family == AF_INET6) {
        d.size += 40;
        std::size_t i = static_cast<std::size_t>(sock - 3);
        // A socket that was not opened through this table counts as UDP.
        d.protocol = sock >= 3 && i < n.opened.size() ? n.opened[i].protocol : IPPROTO_UDP;
        d.ttl = n.hop_limits.count(sock) != 0 ? n.hop_limits[sock] : 64;
        d.tos = n.traffic_classes.count(sock) != 0 ? n.traffic_classes[sock] : 0;
        if (d.protocol == IPPROTO_RAW && len >= 40) {
            // Written whole: the IPv6 header goes, its fields kept.
            d.protocol = b[6];
            d.ttl = b[7];
            // The traffic class straddles the first two bytes: 0x6a 0xb0 gives 0xab.
            d.tos = (b[0] & 0x0f) << 4 | b[1] >> 4;
            d.data.erase(d.data.begin(), d.data.begin() + 40);
            // len already counted the header the caller wrote, so the 40 added above comes off
            // again.
            d.size = d.len;
        }
        // Read whatever the protocol is: for ICMPv6 these four bytes are type, code and checksum,
        // not ports.
        if (d.data.size() >= 4) {
            d.sport = get16(d.data, 0);
            d.dport = get16(d.data, 2);
        }
    } else if (len >= 20) {
        std::uint16_t raw_len;
        std::memcpy(&raw_len, b + 2, 2);
        d.ip_len = raw_len;
        // The kernel writes the total length itself, in network order.
        put16(d.data, 2, static_cast<std::uint16_t>(len));
        d.frag = get16(d.data, 6);
        d.ip_id = get16(d.data, 4);
        d.ttl = b[8];
        d.tos = b[1];
        d.protocol = b[9];
    }
    // Takes the IPv4 header to be 20 bytes long, without options.
    if (to->ss_family != AF_INET6 && len >= 24) {
        d.sport = get16(d.data, 20);
        d.dport = get16(d.data, 22);
    }
    d.dst = from_sockaddr(*to, tolen);
    d.at_ms = n.clock_ms;
    // Stored before send_result decides, so a refused datagram is in sent as well and counts
    // towards interrupt_after_sends.
    n.sent.push_back(d);
    ssize_t r = static_cast<ssize_t>(len);
    if (n.send_result)
        r = n.send_result(d);
    if (r >= 0) {
        // A refused send uses up no number.
        std::uint32_t id = n.tx_ids++;
        if (n.tx_stamp_lag_ms)
            n.tx_queue.push_back({id, d.at_ms + *n.tx_stamp_lag_ms});
    }
    if (r >= 0 && n.on_send) {
        for (arrival& a : n.on_send(d)) {
            // after_ms counts from the send and becomes an absolute time here. The multimap keeps
            // equal times in insertion order, so answers due together are read in the order
            // on_send gave them.
            double at = n.clock_ms + a.after_ms;
            n.inbox.emplace(at, std::move(a));
        }
    }
    return r;
}

// Whether sock was opened as a raw TCP socket: TCP segments arrive there,
// ICMP packets on every other socket.
bool tcp_socket(int sock) {
    const scripted_net& n = *current;
    std::size_t i = static_cast<std::size_t>(sock - 3);
    return sock >= 3 && i < n.opened.size() && n.opened[i].protocol == IPPROTO_TCP;
}

// The first packet waiting for sock, if any.
std::multimap<double, arrival>::iterator first_for(int sock) {
    scripted_net& n = *current;
    bool tcp = tcp_socket(sock);
    // The inbox is sorted by time, so the first match is the earliest. All sockets not opened for
    // TCP share the same packets, and whichever reads first takes one.
    for (auto it = n.inbox.begin(); it != n.inbox.end(); ++it)
        if (it->second.tcp == tcp)
            return it;
    return n.inbox.end();
}

// Waits for the first packet for any of socks (-1: none): 1 + the index of
// the socket it is for, 0 on time-out, -1 (EINTR) once interrupted.
int wait_any(const int* socks, int count, timeval* timeout) {
    scripted_net& n = *current;
    double limit = to_ms(timeout);
    n.waits_ms.push_back(limit);
    // Checked before the inbox, so once the signal has come even a waiting packet is not reported,
    // and the clock stands still.
    if (n.raised() != 0) {
        errno = EINTR;
        return -1;
    }
    int which = 0;
    double first = 0;
    for (int i = 0; i < count; i++) {
        if (socks[i] < 0)
            continue;
        auto it = first_for(socks[i]);
        // Strictly earlier, so on a tie the socket listed first wins.
        if (it != n.inbox.end() && (which == 0 || it->first < first)) {
            which = i + 1;
            first = it->first;
        }
    }
    if (which != 0) {
        // A packet becomes visible stamp_lag_ms after it arrives. With the clock at 90, arrival at
        // 100 and a lag of 5, a wait of 20 returns it at 105, while a wait of 10 times out at 100.
        double at = first + n.stamp_lag_ms;
        if (at <= n.clock_ms + limit) {
            // A packet that is already visible is returned without the clock moving, and the clock
            // never runs backwards.
            if (at > n.clock_ms)
                n.clock_ms = at;
            return which;
        }
    }
    n.clock_ms += limit;
    return 0;
}

int s_wait(int sock, timeval* timeout) { return wait_any(&sock, 1, timeout); }

int s_wait_either(int sock, int other, timeval* timeout) {
    int socks[2] = {sock, other};
    return wait_any(socks, 2, timeout);
}

// Takes the earliest packet for sock without looking at the clock: it is the wait beforehand that
// brings the clock up to the arrival. With nothing queued it fails with EAGAIN rather than
// blocking.
ssize_t s_recv(int sock, void* buf, std::size_t len, sockaddr_storage* from, socklen_t* fromlen, timeval* stamp) {
    scripted_net& n = *current;
    *stamp = timeval{0, 0};
    *fromlen = 0;
    auto it = first_for(sock);
    if (it == n.inbox.end()) {
        errno = EAGAIN;
        return -1;
    }
    double at = it->first;
    arrival a = std::move(it->second);
    // Removed before read_fails is looked at, so a failing read uses up its packet and the next
    // read gets the one after.
    n.inbox.erase(it);
    if (a.read_fails) {
        errno = EIO;
        return -1;
    }
    // A packet longer than the buffer is cut, and the count returned is that of the bytes copied.
    std::size_t cc = std::min(len, a.data.size());
    std::memcpy(buf, a.data.data(), cc);
    *fromlen = to_sockaddr(a.from, 0, from);
    // The stamp is the arrival time without stamp_lag_ms, so a late reader can still learn when
    // the packet came. An unstamped packet leaves the zeros set above.
    if (a.stamped)
        *stamp = to_timeval(at);
    return static_cast<ssize_t>(cc);
}

// Drops stamps of datagrams older than id and returns the first that is not. That one may belong
// to a later datagram, which is why its number is handed back too.
bool s_sent_at(int, std::uint32_t id, timeval* stamp, std::uint32_t* stamp_id) {
    std::deque<scripted_net::tx_stamp>& q = current->tx_queue;
    while (!q.empty()) {
        scripted_net::tx_stamp t = q.front();
        q.pop_front();
        // The signed difference keeps the order right when the counter wraps: stamp 0xffffffff
        // against id 0 gives -1 and is dropped.
        if (static_cast<std::int32_t>(t.id - id) < 0)
            continue;
        *stamp = to_timeval(t.at_ms);
        *stamp_id = t.id;
        return true;
    }
    return false;
}

void s_now(timeval* tv) { *tv = to_timeval(current->clock_ms); }

void s_pause(timeval* tv) {
    double ms = to_ms(tv);
    // An interrupted pause is recorded with its full length although the clock does not move.
    current->pauses_ms.push_back(ms);
    if (current->raised() == 0)
        current->clock_ms += ms;
}

long s_random() {
    int32_t r = 0;
    random_r(&current->rng, &r);
    return r;
}

// Mixes seed and draw count into a repeatable value. Each step of the mixing can be undone, so
// different counts under one seed cannot give the same secret.
std::uint64_t s_secret() {
    std::uint64_t x = current->secret_seed * 0x9e3779b97f4a7c15ULL + ++current->secrets_drawn;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

int s_hostname(char* name, std::size_t len) {
    std::strncpy(name, current->local_name.c_str(), len);
    return 0;
}

bool s_name_of(const net_addr& a, std::string* name) {
    // Lookups that find nothing are counted too.
    current->reverse_lookups++;
    auto it = current->names.find(a);
    if (it == current->names.end())
        return false;
    *name = it->second;
    return true;
}

bool s_address_of(const char* name, int family, net_addr* a, std::string* canonical) {
    current->events.push_back(std::string("lookup ") + name);
    // The flag stays set, so from here on raised() gives the signal and later waits fail with
    // EINTR.
    if (!current->interrupt_in_lookup.empty() && current->interrupt_in_lookup == name) {
        current->interrupted_in_lookup = true;
        return false;
    }
    auto it = current->addresses.find(name);
    // A name has the one address it is given, of that address's family.
    if (it == current->addresses.end() || (family != AF_UNSPEC && family != it->second.family))
        return false;
    *a = it->second;
    *canonical = it->first;
    return true;
}

void s_catch_interrupts() { current->catching = true; }

int s_interrupted() { return current->raised(); }

int s_close_socket(int sock) {
    // A closed socket stays in opened and its number is not given out again, so the other sockets
    // keep their indexes.
    current->closed.push_back(sock);
    return 0;
}

int s_bind_socket(int sock, const sockaddr_storage* addr, socklen_t len) {
    // Binding succeeds even for an address in foreign; only s_bind_check consults that set.
    current->bound[sock] = from_sockaddr(*addr, len);
    return 0;
}

// The error is the return value, as in s_route_source; errno is left alone.
int s_bind_check(const net_addr& addr) {
    current->bind_checks.push_back(addr);
    return current->foreign.count(addr) != 0 ? EADDRNOTAVAIL : 0;
}

int s_route_source(const net_addr& to, net_addr* src) {
    scripted_net& n = *current;
    const net_addr& from = to.family == AF_INET6 ? n.route_from6 : n.route_from;
    if (!is_set(from))
        return ENETUNREACH;
    *src = from;
    return 0;
}

// Entries are matched to sys::ops by position, so their order has to follow the struct's.
const sys::ops scripted_ops = {s_icmp_protocol, s_open_socket, s_set_option, s_process_id,
                               s_stderr_is_tty, s_send, s_wait, s_recv, s_sent_at, s_now, s_pause,
                               s_random, s_hostname, s_name_of, s_address_of, s_catch_interrupts,
                               s_interrupted, s_close_socket, s_bind_socket, s_bind_check, s_secret,
                               s_wait_either, s_route_source};

}  // namespace

int scripted_net::raised() const {
    // Worked out afresh on each call. sent only grows during a run, so the >= keeps the signal
    // raised once it has come.
    bool came = interrupted_in_lookup ||
                (interrupt_after_sends > 0 && static_cast<int>(sent.size()) >= interrupt_after_sends);
    return came ? interrupt_signal : 0;
}

void scripted_net::inject(double at_ms, const bytes& data, const net_addr& from) {
    arrival a;
    a.data = data;
    a.from = from;
    // The key alone holds the time; after_ms stays 0. The arrival is not marked tcp, so a raw TCP
    // socket will not see it.
    inbox.emplace(at_ms, std::move(a));
}

scripted_scope::scripted_scope(scripted_net& net) {
    current = &net;
    // initstate_r requires the structure zeroed beforehand. Afterwards rng points into
    // net.rng_state, so net must not be moved or copied over while the scope lives.
    std::memset(&net.rng, 0, sizeof net.rng);
    initstate_r(1, net.rng_state, sizeof net.rng_state, &net.rng);
    sys::os = &scripted_ops;
}

scripted_scope::~scripted_scope() {
    // Puts back the real table, not whichever was installed before the scope.
    sys::os = &sys::real;
    current = nullptr;
}

double path_rtt_ms(const std::vector<scripted_link>& links, int hop, int len, int reply_len) {
    double t = 0;
    for (int i = 0; i < hop && i < static_cast<int>(links.size()); i++) {
        const scripted_link& l = links[static_cast<std::size_t>(i)];
        // Bytes times 8 over kilobits per second gives milliseconds. On a 10000 kbps link with 1
        // ms delay, a 1000-byte probe and a 250-byte reply take 2 + 1 = 3 ms, so two such links
        // take 6.
        t += 2 * l.delay_ms + (len + reply_len) * 8.0 / l.kbps;
    }
    return t;
}

double path_rtt_ms(const scripted_path& path, int hop, int len, int reply_len) {
    return path_rtt_ms(path.links, hop, len, reply_len);
}

bytes icmp6_error(std::uint8_t type, std::uint8_t code, const bytes& quoted, std::uint32_t word) {
    bytes m(8, 0);
    m[0] = type;
    m[1] = code;
    put16(m, 4, static_cast<std::uint16_t>(word >> 16));
    put16(m, 6, static_cast<std::uint16_t>(word));
    // What 1280 bytes leave after the IPv6 and ICMPv6 headers: 1232, so a 1500-byte probe is
    // quoted only up to there.
    std::size_t room = 1280 - 40 - 8;
    m.insert(m.end(), quoted.begin(), quoted.begin() + static_cast<std::ptrdiff_t>(std::min(room, quoted.size())));
    return m;
}

bytes ipv6_probe(const net_addr& src, const net_addr& dst, int hops, const bytes& udp, int protocol) {
    bytes p(40, 0);
    p[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header itself.
    put16(p, 4, static_cast<std::uint16_t>(udp.size()));
    p[6] = static_cast<std::uint8_t>(protocol);
    p[7] = static_cast<std::uint8_t>(hops);
    std::copy(src.bytes, src.bytes + 16, p.begin() + 8);
    std::copy(dst.bytes, dst.bytes + 16, p.begin() + 24);
    p.insert(p.end(), udp.begin(), udp.end());
    return p;
}

namespace {

std::uint32_t get32(const bytes& b, std::size_t off) {
    return static_cast<std::uint32_t>(get16(b, off)) << 16 | get16(b, off + 2);
}

void put32(bytes& b, std::size_t off, std::uint32_t v) {
    put16(b, off, static_cast<std::uint16_t>(v >> 16));
    put16(b, off + 2, static_cast<std::uint16_t>(v));
}

// The destination's answer to a TCP SYN whose TCP header and data are syn
// (an IPv4 datagram's from byte 20): a bare TCP header, SYN-ACK when open,
// else RST-ACK acknowledging the data as well.
bytes tcp_answer(const bytes& syn, bool open) {
    // syn must hold at least 20 bytes, or the data length below wraps; destination_answer checks
    // this.
    bytes t(20, 0);
    put16(t, 0, get16(syn, 2));
    put16(t, 2, get16(syn, 0));
    std::uint32_t data = static_cast<std::uint32_t>(syn.size() - 20);
    put32(t, 4, open ? 0x12345678u : 0);
    // The SYN itself takes one sequence number. For sequence 1000 and 40 bytes after the header,
    // an open port acknowledges 1001 and a closed one 1041.
    put32(t, 8, get32(syn, 4) + 1 + (open ? 0 : data));
    t[12] = 5 << 4;
    t[13] = open ? 0x12 : 0x14;
    return t;
}

// The destination's own answer to datagram d, which carried the l4 bytes
// after its IP header: none for UDP or an echo request when it drops it.
std::optional<arrival> destination_answer(const scripted_path& path, const sent_datagram& d, const bytes& l4,
                                          const net_addr& who, bool ipv6) {
    bytes r;
    bool tcp = false;
    if (d.protocol == IPPROTO_TCP && l4.size() >= 20) {
        r = tcp_answer(l4, path.tcp_open);
        tcp = true;
    } else if ((d.protocol == IPPROTO_ICMP || d.protocol == IPPROTO_ICMPV6) && l4.size() >= 8) {
        if (path.drops_echo)
            return std::nullopt;
        // The request is sent back with its type changed, so identifier, sequence number and
        // payload return as they were sent.
        r = l4;
        r[0] = ipv6 ? 129 : 0;
    } else {
        return std::nullopt;  // UDP: dropped, or the caller's port unreachable
    }
    // A raw IPv4 socket hands over the IP header, a raw ICMPv6 or IPv6 TCP socket does not.
    if (!ipv6) {
        bytes h = ipv4_header(static_cast<std::uint8_t>(d.protocol), who, path.local, static_cast<int>(20 + r.size()));
        r.insert(r.begin(), h.begin(), h.end());
    }
    // after_ms is left for the caller, which needs the finished reply's size to work it out.
    arrival a;
    a.data = r;
    a.from = who;
    a.tcp = tcp;
    return a;
}

// What the path answers an IPv6 datagram, as attach_path describes.
std::vector<arrival> answer6(const scripted_path& path, const std::vector<scripted_link>& links,
                             const sent_datagram& d) {
    int n = static_cast<int>(links.size());
    for (int i = 0; i < n; i++) {
        const scripted_link& l = links[static_cast<std::size_t>(i)];
        int hop = i + 1;
        // The first link is left out because send_result already refused what exceeds it. The test
        // comes before the hop-limit one, as a datagram that does not fit never reaches this
        // link's far end.
        if (i > 0 && d.size > l.mtu) {
            const scripted_link& prev = links[static_cast<std::size_t>(i - 1)];
            if (prev.silent)
                return {};
            net_addr who = path.answerer ? path.answerer(d, prev.router) : prev.router;
            // The quote shows the hop limit as it arrived at that router.
            bytes r = icmp6_error(2, 0, ipv6_probe(path.local, d.dst, d.ttl - i + 1, d.data, d.protocol),
                                  static_cast<std::uint32_t>(l.mtu));
            // The refusing router is at hop i, so only i links are crossed. The 40 is the IPv6
            // header, which r does not contain but the links carry.
            return {arrival{path_rtt_ms(links, i, d.size, static_cast<int>(r.size()) + 40), r, who}};
        }
        bool at_dest = hop == n;
        if (hop == d.ttl || at_dest) {
            if (l.silent)
                return {};
            net_addr who = path.answerer ? path.answerer(d, l.router) : l.router;
            // Each router passed has taken one off: a probe sent with hop limit 3 that expires at
            // hop 3 is quoted with 1.
            bytes q = ipv6_probe(path.local, d.dst, d.ttl - i, d.data, d.protocol);
            // With drops_udp set, UDP goes this way as well and gets no answer; otherwise it falls
            // through to port unreachable.
            if (at_dest && (d.protocol != IPPROTO_UDP || path.drops_udp)) {
                std::optional<arrival> a = destination_answer(path, d, d.data, who, true);
                if (!a)
                    return {};
                a->after_ms = path_rtt_ms(links, hop, d.size, static_cast<int>(a->data.size()) + 40);
                return {*a};
            }
            bytes r = at_dest ? icmp6_error(1, 4, q) : icmp6_error(3, 0, q);
            return {arrival{path_rtt_ms(links, hop, d.size, static_cast<int>(r.size()) + 40), r, who}};
        }
    }
    // Reached only when there are no links, since the last link always returns above.
    return {};
}

}  // namespace

void attach_path(scripted_net& net, const scripted_path& path) {
    (path.local.family == AF_INET6 ? net.route_from6 : net.route_from) = path.local;
    // Both functions keep their own copy of path, so changing the caller's afterwards has no
    // effect.
    net.send_result = [path](const sent_datagram& d) -> ssize_t {
        // Checked against links[0] even for a datagram that will take the branch, and whether or
        // not don't-fragment is set.
        if (!path.links.empty() && d.size > path.links[0].mtu) {
            errno = EMSGSIZE;
            return -1;
        }
        return d.len;
    };
    // Replaces any on_send set earlier, so delay_answers has to be called after this.
    net.on_send = [path](const sent_datagram& d) -> std::vector<arrival> {
        // on_send runs once for each accepted send, so a predicate that counts its calls does not
        // see refused ones.
        if (path.lost && path.lost(d))
            return {};
        const std::vector<scripted_link>& links =
            path.takes_branch && path.takes_branch(d) ? path.branch : path.links;
        if (d.dst.family == AF_INET6)
            return answer6(path, links, d);
        int n = static_cast<int>(links.size());
        // 0x4000 is the don't-fragment bit. Without it a datagram crosses smaller links whole; no
        // fragments are made.
        bool df = (d.frag & 0x4000) != 0;
        for (int i = 0; i < n; i++) {
            const scripted_link& l = links[static_cast<std::size_t>(i)];
            int hop = i + 1;
            if (i > 0 && df && d.len > l.mtu) {
                // The router before this link refuses the datagram.
                const scripted_link& prev = links[static_cast<std::size_t>(i - 1)];
                if (prev.silent)
                    return {};
                net_addr who = path.answerer ? path.answerer(d, prev.router) : prev.router;
                bytes r = icmp_error(3, 4, who, path.local, d.data, static_cast<std::uint16_t>(l.mtu));
                // r already includes its IP header, so nothing is added to its size here, unlike
                // in answer6.
                arrival a{path_rtt_ms(links, i, d.len, static_cast<int>(r.size())), r, who};
                return {a};
            }
            bool at_dest = hop == n;
            if (hop == d.ttl || at_dest) {
                if (l.silent)
                    return {};
                net_addr who = path.answerer ? path.answerer(d, l.router) : l.router;
                if (at_dest && (d.protocol != IPPROTO_UDP || path.drops_udp)) {
                    // The min keeps the range valid for data shorter than an IPv4 header: l4 is
                    // then empty and destination_answer gives nothing.
                    bytes l4(d.data.begin() + std::min<std::ptrdiff_t>(20, static_cast<std::ptrdiff_t>(d.data.size())),
                             d.data.end());
                    std::optional<arrival> a = destination_answer(path, d, l4, who, false);
                    if (!a)
                        return {};
                    a->after_ms = path_rtt_ms(links, hop, d.len, static_cast<int>(a->data.size()));
                    return {*a};
                }
                // The quote is the datagram as sent, its TTL not counted down as answer6 does.
                bytes r = at_dest ? icmp_error(3, 3, who, path.local, d.data)
                                  : icmp_error(11, 0, who, path.local, d.data);
                arrival a{path_rtt_ms(links, hop, d.len, static_cast<int>(r.size())), r, who};
                return {a};
            }
        }
        return {};
    };
}

void delay_answers(scripted_net& net, std::function<double(int ttl)> extra) {
    // Copies the script in place now, so one must already be set: calling an empty std::function
    // throws. Wrapping twice adds both delays.
    auto inner = net.on_send;
    net.on_send = [inner, extra = std::move(extra)](const sent_datagram& d) {
        std::vector<arrival> a = inner(d);
        for (arrival& x : a)
            x.after_ms += extra(d.ttl);
        return a;
    };
}

std::function<double()> fixed_draws(unsigned seed) {
    // Held by shared_ptr because copying a std::function copies its captures; this way the copies
    // advance one state.
    auto draw = std::make_shared<unsigned>(seed);
    return [draw] {
        *draw = *draw * 1103515245u + 12345u;
        // Drops the low 8 bits, which repeat with short periods in such a generator. Seed 0 first
        // gives 12345, then 48 after the shift, so the draw is 0.0048.
        return static_cast<double>((*draw >> 8) % 10000) / 10000;
    };
}

}  // namespace tervalin::testing
