#include "run/sockets.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#ifdef TERVALIN_TX_STAMP
#include <linux/net_tstamp.h>
#endif
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/sys.h"
#include "run/report_out.h"
#include "transport/transport.h"

namespace tervalin {

namespace {

// A failed system call's report, as perror gives it, kept with its status.
run_error failure(const char* what, int status) {
    return run_error{std::string(what) + ": " + std::strerror(errno) + "\n", status};
}

// A raw socket that could not be opened: its failure, and whether for want
// of privilege.
void refused(socket_setup& s, const char* what) {
    s.unprivileged = errno == EPERM || errno == EACCES;
    s.failure = failure(what, 5);
}

// A sending socket's buffer, the same for every socket probes leave on;
// false (with the failure kept) when it cannot be set.
bool set_send_buffer(socket_setup& s, int sock) {
    int sockbufsize = 32768;
    if (sys::os->set_option(sock, SOL_SOCKET, SO_SNDBUF, &sockbufsize, sizeof sockbufsize) < 0) {
        s.failure = failure("tervalin: SO_SNDBUF", 6);
        return false;
    }
    return true;
}

// The timestamps, the same for both families. Their absence only makes the
// timing less exact, so it leaves a notice, not a failure.
void set_stamp_options([[maybe_unused]] socket_setup& s) {
#ifndef TERVALIN_USER_CLOCK
    // Replies carry the kernel's receive time; without it they are timed after the read.
    int on = 1;
    if (sys::os->set_option(s.rcvsock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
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
    if (sys::os->set_option(s.sndsock, SOL_SOCKET, SO_TIMESTAMPING, &tsflags, sizeof tsflags) < 0) {
        s.notices += std::string("tervalin: kernel transmit timestamps unavailable (") + std::strerror(errno) +
                     "); timing departures by the user clock\n";
    }
#endif
}

// The options of an IPv6 socket probes leave on: the kernel's checksum at
// checksum_at (-1: none to ask for), never fragmented at the source, tos as
// the traffic class. False with the failure kept when one cannot be set.
bool sending_options6(socket_setup& s, int sock, int checksum_at, int tos) {
    if (!set_send_buffer(s, sock))
        return false;
    if (checksum_at >= 0 &&
        sys::os->set_option(sock, IPPROTO_IPV6, IPV6_CHECKSUM, &checksum_at, sizeof checksum_at) < 0) {
        s.failure = failure("tervalin: IPV6_CHECKSUM", 6);
        return false;
    }
    int on = 1;
    if (sys::os->set_option(sock, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on) < 0) {
        s.failure = failure("tervalin: IPV6_DONTFRAG", 6);
        return false;
    }
    if (sys::os->set_option(sock, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) < 0) {
        s.failure = failure("tervalin: IPV6_TCLASS", 6);
        return false;
    }
    return true;
}

// The raw TCP socket that TCP answers come in on, with the receive stamps of
// the others; over IPv6 SYNs leave on it too, their checksum the kernel's.
void open_tcp_socket(socket_setup& s, int family) {
    s.tcpsock = sys::os->open_socket(family, SOCK_RAW, IPPROTO_TCP);
    if (s.tcpsock < 0) {
        refused(s, family == AF_INET6 ? "tervalin: tcp6 socket" : "tervalin: tcp socket");
        return;
    }
#ifndef TERVALIN_USER_CLOCK
    int on = 1;
    if (sys::os->set_option(s.tcpsock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
        s.failure = failure("tervalin: SO_TIMESTAMP", 6);
        return;
    }
#endif
    if (family != AF_INET6)
        return;
    s.tcp6_sndsock = sys::os->open_socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
    if (s.tcp6_sndsock < 0) {
        refused(s, "tervalin: raw6 tcp socket");
        return;
    }
    set_send_buffer(s, s.tcp6_sndsock);
}

// Opens the IPv4 receiving and sending sockets and sets their options. This
// is all that needs privilege, with open_sockets6; a failure is kept, not
// reported, since the destination is looked up (without privilege) and
// judged first.
socket_setup open_sockets4(method_choice method) {
    socket_setup s;
    int proto = sys::os->icmp_protocol();
    if (proto < 0) {
        s.failure = run_error{"icmp: unknown protocol\n", 10};
        return s;
    }
    s.rcvsock = sys::os->open_socket(AF_INET, SOCK_RAW, proto);
    if (s.rcvsock < 0) {
        refused(s, "tervalin: icmp socket");
        return s;
    }
    s.sndsock = sys::os->open_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s.sndsock < 0) {
        refused(s, "tervalin: raw socket");
        return s;
    }
    if (!set_send_buffer(s, s.sndsock))
        return s;
    int on = 1;
    if (sys::os->set_option(s.sndsock, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0) {
        s.failure = failure("tervalin: IP_HDRINCL", 6);
        return s;
    }
    set_stamp_options(s);
    if (needs_tcp(method))
        open_tcp_socket(s, AF_INET);
    return s;
}

// The IPv6 sockets: a raw ICMPv6 socket passing only the errors that
// answer probes (destination unreachable, packet too big, time exceeded),
// and a raw UDP socket whose datagrams get their IPv6 header and UDP
// checksum from the kernel, with tos as their traffic class (the byte that
// stands in the IPv4 header's type of service), and are never fragmented at
// the source.
socket_setup open_sockets6(int tos, method_choice method) {
    socket_setup s;
    s.rcvsock = sys::os->open_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (s.rcvsock < 0) {
        refused(s, "tervalin: icmp6 socket");
        return s;
    }
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
    if (needs_echo(method))
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    if (sys::os->set_option(s.rcvsock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0) {
        s.failure = failure("tervalin: ICMP6_FILTER", 6);
        return s;
    }
    s.sndsock = sys::os->open_socket(AF_INET6, SOCK_RAW, IPPROTO_UDP);
    if (s.sndsock < 0) {
        refused(s, "tervalin: raw6 socket");
        return s;
    }
    if (!sending_options6(s, s.sndsock, 6, tos))  // the checksum at byte 6 of the UDP header
        return s;
    set_stamp_options(s);
    // Echo requests leave on the ICMPv6 socket (the kernel's checksum).
    if (needs_echo(method) && !sending_options6(s, s.rcvsock, -1, tos))
        return s;
    if (needs_tcp(method))
        open_tcp_socket(s, AF_INET6);
    return s;
}

}  // namespace

const char* const privilege_advice =
    "tervalin: raw sockets need root or the capability CAP_NET_RAW: run it as root,\n"
    "tervalin: or give the binary the capability, as root: setcap cap_net_raw+ep /path/to/tervalin,\n"
    "tervalin: or install the tervalin package, which does that\n";

int end_on_socket_failure(run_record& rec, const socket_setup& s) {
    int status = end_run(rec, s.failure.message, s.failure.status);
    if (s.unprivileged)
        std::fputs(privilege_advice, stderr);
    return status;
}

const socket_setup* unprivileged(const sockets_opened& o) {
    const socket_setup& first = o.has_v4 ? o.v4 : o.v6;
    return (o.has_v4 || o.has_v6) && first.unprivileged ? &first : nullptr;
}

void close_sockets(const socket_setup& s) {
    if (s.rcvsock >= 0)
        sys::os->close_socket(s.rcvsock);
    if (s.sndsock >= 0)
        sys::os->close_socket(s.sndsock);
    if (s.tcpsock >= 0)
        sys::os->close_socket(s.tcpsock);
    if (s.tcp6_sndsock >= 0)
        sys::os->close_socket(s.tcp6_sndsock);
}


bool needs_tcp(method_choice m) { return m == method_choice::tcp || m == method_choice::automatic; }

bool needs_echo(method_choice m) { return m == method_choice::icmp || m == method_choice::automatic; }

sockets_opened open_sockets(int family, int tos, method_choice method) {
    sockets_opened o;
    if (family != AF_INET6) {
        o.v4 = open_sockets4(method);
        o.has_v4 = true;
    }
    if (family != AF_INET) {
        o.v6 = open_sockets6(tos, method);
        o.has_v6 = true;
    }
    return o;
}

socket_setup& keep_sockets(sockets_opened& o, int family, bool close_other) {
    socket_setup& kept = family == AF_INET6 ? o.v6 : o.v4;
    socket_setup& other = family == AF_INET6 ? o.v4 : o.v6;
    if (close_other && (family == AF_INET6 ? o.has_v4 : o.has_v6)) {
        close_sockets(other);
        other.rcvsock = other.sndsock = other.tcpsock = other.tcp6_sndsock = -1;
    }
    // Each sending socket numbers its own datagrams: the count of the one
    // left is kept for when it comes back.
    if (o.kept_family != 0 && o.kept_family != family)
        (o.kept_family == AF_INET6 ? o.v6 : o.v4).next_tx_id = next_transmit_id();
    if (o.kept_family != family)
        set_next_transmit_id(kept.next_tx_id);
    o.kept_family = family;
    use_sockets(kept.rcvsock, kept.sndsock, kept.tcpsock, kept.tcp6_sndsock);
    return kept;
}

}  // namespace tervalin
