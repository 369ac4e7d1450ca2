// A scripted network behind the operating-system seam: every datagram sent is
// handed to a script that says what arrives in reply and when. The clock only
// moves when the code under test waits or pauses, so results are exact.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdlib.h>
#include <string>
#include <vector>

#include "support/packets.h"

namespace tervalin::testing {

// A datagram the code under test sent, decoded from its bytes. An IPv6
// one (sent to an IPv6 address) is the UDP header and payload alone, the
// kernel writing the IPv6 header: its hop limit is the socket's
// IPV6_UNICAST_HOPS when sent, its traffic class the socket's IPV6_TCLASS
// (0 when never set), its IP fields stay 0.
struct sent_datagram {
    bytes data;              // as on the wire: an IPv4 total length as the kernel writes it
    int ttl = 0;
    int tos = 0;             // type of service, or traffic class for IPv6
    int len = 0;             // bytes handed to the send
    int size = 0;            // bytes on the wire: len, and the 40-byte IPv6 header for IPv6
    std::uint16_t ip_len = 0;    // total length field as written (host order on this platform)
    std::uint16_t frag = 0;      // fragment word as written, read in network order
    std::uint16_t ip_id = 0;     // identification field as written, read in network order
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    // Its protocol: IPv4's from its header, IPv6's the sending socket's
    // (IPPROTO_UDP, IPPROTO_ICMPV6 or IPPROTO_TCP).
    int protocol = 0;
    net_addr dst;            // where the send was addressed
    double at_ms = 0;        // clock when sent
};

// Something that arrives on the receiving socket.
struct arrival {
    double after_ms = 0;     // delay after the send that caused it (or absolute, for inject)
    bytes data;
    net_addr from;           // sender; unset: the read gives no address
    bool read_fails = false; // the read of this packet fails with -1
    bool stamped = true;     // carries a kernel receive time
    // A TCP segment, read on a raw TCP socket (as the kernel hands it over:
    // over IPv4 with its IP header); else an ICMP packet, read on the
    // ICMP socket.
    bool tcp = false;
};

struct scripted_net {
    // What arrives in reply to a datagram; empty for silence.
    std::function<std::vector<arrival>(const sent_datagram&)> on_send;
    // The send's result; unset means every byte is sent. May set errno.
    std::function<ssize_t(const sent_datagram&)> send_result;

    std::vector<sent_datagram> sent;
    std::vector<double> pauses_ms;
    std::vector<double> waits_ms;        // timeouts asked of each wait
    double clock_ms = 1.0e9;             // the wall clock, in ms
    double stamp_lag_ms = 0.0;           // how long after arrival the reader sees a packet
    std::optional<double> tx_stamp_lag_ms;  // transmit stamp this long after each send; unset: none
    // Transmit stamps waiting on the sending socket's error queue, in the order
    // they arrived: the kernel's number of the datagram and its departure. A
    // send queues its stamp before on_send runs, so on_send may hold it back
    // or queue a late one behind it.
    struct tx_stamp {
        std::uint32_t id = 0;
        double at_ms = 0;
    };
    std::deque<tx_stamp> tx_queue;
    std::uint32_t tx_ids = 0;  // numbers given out: one per datagram the send accepted
    std::string local_name = "src.lab.example";
    std::map<net_addr, std::string> names;               // reverse lookups
    std::map<std::string, net_addr> addresses;           // forward lookups
    int reverse_lookups = 0;

    // Sockets: every opening and every option set, in order. The n-th
    // opening (or option) fails when open_fails_at (option_fails_at) is n.
    struct opening { int domain, type, protocol; };
    struct option_set { int sock, level, name; };
    std::vector<opening> opened;
    std::vector<option_set> options;
    std::vector<int> closed;              // sockets closed, in order
    std::map<int, net_addr> bound;        // sockets bound to a source address
    std::map<int, int> hop_limits;        // each socket's last IPV6_UNICAST_HOPS
    std::map<int, int> traffic_classes;   // each socket's last IPV6_TCLASS
    std::map<int, bytes> icmp6_filters;   // each socket's last ICMP6_FILTER, as its bytes
    int open_fails_at = 0;
    int open_errno = EPERM;   // the failing opening's error
    int option_fails_at = 0;
    // Source addresses: each one the code asked whether it could bind a
    // socket to, in order. Those in foreign cannot be (EADDRNOTAVAIL), as no
    // interface of the host has them; all others can.
    std::vector<net_addr> bind_checks;
    std::set<net_addr> foreign;
    // The source the routes give datagrams of each family (attach_path sets
    // its path's local address); unset: no route (ENETUNREACH).
    net_addr route_from;
    net_addr route_from6;
    int icmp_protocol = 1;   // -1: the system knows no "icmp"
    int pid = 4242;
    bool stderr_is_tty = false;  // standard error is a terminal

    // Interrupts: interrupt_signal comes right after the interrupt_after_sends-th
    // datagram is handed to the send (0: never). From then on interrupted()
    // names it, and waits and pauses return at once as an interrupted select does.
    int interrupt_after_sends = 0;
    int interrupt_signal = SIGINT;
    // The signal comes during the forward lookup of this name instead, which
    // it cuts short: the lookup finds nothing.
    std::string interrupt_in_lookup;
    bool interrupted_in_lookup = false;
    bool catching = false;   // catch_interrupts was called
    int raised() const;      // the signal, once it came; else 0
    // What the start-up asked of the system, in order: "socket" for each
    // opening, "option" for each option set, "lookup NAME" for each forward
    // lookup. A test may add its own events (a privilege drop) in between.
    std::vector<std::string> events;

    // A packet arriving at absolute time at_ms, whatever is sent.
    void inject(double at_ms, const bytes& data, const net_addr& from);

    // Packets waiting to be read, in arrival order.
    std::multimap<double, arrival> inbox;
    struct random_data rng {};
    char rng_state[128] = {};
    // The secrets (sys::ops::secret) are drawn in turn from a sequence this
    // seed starts: runs with different seeds draw different ones.
    std::uint64_t secret_seed = 1;
    std::uint64_t secrets_drawn = 0;
};

// Installs net behind the seam for the scope's lifetime; the random generator
// starts from the same state as an unseeded C library generator.
class scripted_scope {
public:
    explicit scripted_scope(scripted_net& net);
    ~scripted_scope();
    scripted_scope(const scripted_scope&) = delete;
    scripted_scope& operator=(const scripted_scope&) = delete;
};

// A chain of links with known rates and delays, answering like real routers.
struct scripted_link {
    net_addr router;            // the address that answers for the hop at the far end
    double kbps = 10000;        // rate of the link, kilobits per second
    double delay_ms = 1;        // one-way propagation delay
    int mtu = 1500;
    bool silent = false;        // the far end sends no ICMP
};

struct scripted_path {
    net_addr local;             // the source's address
    std::vector<scripted_link> links;  // the last link ends at the destination
    // Decides whether the probe is lost (counted in send order); unset loses none.
    std::function<bool(const sent_datagram&)> lost;
    // Replies, per hop reached, come from this address instead (route changes); unset keeps the router.
    std::function<net_addr(const sent_datagram&, const net_addr&)> answerer;
    // A per-flow load balancer: a datagram for which takes_branch holds
    // crosses `branch` instead of `links` (as many links; where a router
    // differs, another one answers), and its reply comes back the same way.
    std::vector<scripted_link> branch;
    std::function<bool(const sent_datagram&)> takes_branch;
    // The destination: silent to UDP (a firewall drops it), listening on
    // the TCP port probes go to (a SYN-ACK; else a RST, which acknowledges
    // the SYN's data too). An ICMP echo request draws an echo reply as
    // long as itself, unless the destination drops echo requests.
    bool drops_udp = false;
    bool drops_echo = false;
    bool tcp_open = false;
};

// An ICMPv6 message as a raw ICMPv6 socket hands it over (no IPv6 header):
// type, code, the 32-bit word (packet too big: the MTU) and as much of the
// quoted probe (its IPv6 header, UDP header and payload) as keeps the
// message with its IPv6 header within 1280 bytes.
bytes icmp6_error(std::uint8_t type, std::uint8_t code, const bytes& quoted, std::uint32_t word = 0);

// An IPv6 probe as it left the host: the IPv6 header from src to dst with
// hop limit hops, before the UDP header and payload that were sent (or the
// ICMPv6 or TCP message, protocol its next header).
bytes ipv6_probe(const net_addr& src, const net_addr& dst, int hops, const bytes& udp, int protocol = 17);

// Sets net.on_send and net.send_result so that it behaves like path: time
// exceeded from the router where the TTL runs out, port unreachable from the
// destination (to UDP; an echo reply to an ICMP echo request, a SYN-ACK or
// RST to a TCP SYN: path.tcp_open), fragmentation needed (with the next-hop MTU) for a don't-fragment
// datagram above a link's MTU, EMSGSIZE above the first link's MTU. To an
// IPv6 destination the answers are ICMPv6 (time exceeded 3/0, port
// unreachable 1/4, packet too big 2/0 for any datagram above a later link's
// MTU, since IPv6 routers never fragment). Round trips
// are store-and-forward: size x 8 / rate plus the delay on each link, both ways.
void attach_path(scripted_net& net, const scripted_path& path);

// Wraps net.on_send (attach_path's, say) so that every answer to a datagram
// sent with time to live ttl comes extra(ttl) ms later; extra is called once
// for each answer, in order, and may draw from a generator of its own.
void delay_answers(scripted_net& net, std::function<double(int ttl)> extra);

// Draws in [0, 1), in steps of 1/10000, from a linear congruential sequence
// started at seed: the same on every run and machine. Copies share the
// sequence.
std::function<double()> fixed_draws(unsigned seed);

// The round trip that attach_path gives a probe of len bytes answered at hop
// `hop` (1-based) with a reply of reply_len bytes, across links.
double path_rtt_ms(const std::vector<scripted_link>& links, int hop, int len, int reply_len);
// The same across path.links.
double path_rtt_ms(const scripted_path& path, int hop, int len, int reply_len);

}  // namespace tervalin::testing
