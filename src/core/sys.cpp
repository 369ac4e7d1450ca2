#include "core/sys.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tervalin::sys {

namespace {

int real_icmp_protocol() {
    protoent* pe = getprotobyname("icmp");
    return pe != nullptr ? pe->p_proto : -1;
}

int real_open_socket(int domain, int type, int protocol) { return socket(domain, type, protocol); }

int real_set_option(int sock, int level, int name, const void* value, socklen_t len) {
    return setsockopt(sock, level, name, value, len);
}

int real_process_id() { return getpid(); }

bool real_stderr_is_tty() { return isatty(2) != 0; }

ssize_t real_send(int sock, const void* buf, std::size_t len, const sockaddr_storage* to, socklen_t tolen) {
    return sendto(sock, buf, len, 0, reinterpret_cast<const sockaddr*>(to), tolen);
}

int real_wait(int sock, timeval* timeout) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(sock, &fds);
    return select(sock + 1, &fds, nullptr, nullptr, timeout);
}

ssize_t real_recv(int sock, void* buf, std::size_t len, sockaddr_storage* from, socklen_t* fromlen,
                  timeval* stamp) {
    iovec iov{buf, len};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timeval)) + 64];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof(*from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t cc = recvmsg(sock, &msg, 0);
    *stamp = timeval{0, 0};
    *fromlen = cc < 0 ? 0 : msg.msg_namelen;
    if (cc < 0)
        return cc;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            std::memcpy(stamp, CMSG_DATA(c), sizeof(timeval));
        }
    }
    return cc;
}

bool real_sent_at(int sock, std::uint32_t id, timeval* stamp, std::uint32_t* stamp_id) {
    for (;;) {
        alignas(cmsghdr) unsigned char control[256];
        unsigned char data[64];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return false;
        timeval at{};
        bool timed = false;
        std::uint32_t number = 0;
        bool numbered = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
                c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
                scm_timestamping ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                if (ts.ts[0].tv_sec == 0 && ts.ts[0].tv_nsec == 0)
                    continue;
                at.tv_sec = ts.ts[0].tv_sec;
                at.tv_usec = static_cast<suseconds_t>(ts.ts[0].tv_nsec / 1000);
                timed = true;
            } else if (((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
                       c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
                // The number comes as IP_RECVERR on an IPv4 socket, IPV6_RECVERR on an IPv6 one.
                sock_extended_err ee{};
                std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
                if (ee.ee_errno == ENOMSG && ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
                    number = ee.ee_data;
                    numbered = true;
                }
            }
        }
        // Numbers wrap around; one before id is an earlier datagram's, come late.
        if (!timed || !numbered || static_cast<std::int32_t>(number - id) < 0)
            continue;
        *stamp = at;
        *stamp_id = number;
        return true;
    }
}

void real_now(timeval* tv) { gettimeofday(tv, nullptr); }

void real_pause(timeval* tv) { select(0, nullptr, nullptr, nullptr, tv); }

long real_random() { return ::random(); }

int real_hostname(char* name, std::size_t len) { return gethostname(name, len); }

bool real_name_of(const net_addr& addr, std::string* name) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, 0, &ss);
    char host[NI_MAXHOST];
    if (len == 0 || getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                                NI_NAMEREQD) != 0)
        return false;
    *name = host;
    return true;
}

bool real_address_of(const char* name, int family, net_addr* addr, std::string* canonical) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_RAW;  // one answer for each address, not one for each socket type
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return false;
    net_addr found;
    for (const addrinfo* ai = res; ai != nullptr && !is_set(found); ai = ai->ai_next) {
        sockaddr_storage ss{};
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof ss)
            continue;
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        found = from_sockaddr(ss, ai->ai_addrlen);
    }
    // The canonical name comes with the first answer.
    std::string canon = res != nullptr && res->ai_canonname != nullptr ? res->ai_canonname : name;
    freeaddrinfo(res);
    if (!is_set(found))
        return false;
    *addr = found;
    *canonical = canon;
    return true;
}

volatile std::sig_atomic_t caught_signal = 0;

void on_interrupt(int sig) { caught_signal = sig; }

void real_catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a select under way returns EINTR at once; the
    // handler is reset on entry, so a second signal is not caught.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGINT, SIGTERM}) {
        // A signal ignored from the start (a background job of a script)
        // stays ignored, as it would have been without the handler.
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

int real_interrupted() { return caught_signal; }

int real_close_socket(int sock) { return close(sock); }

int real_bind_socket(int sock, const sockaddr_storage* addr, socklen_t len) {
    return bind(sock, reinterpret_cast<const sockaddr*>(addr), len);
}

int real_bind_check(const net_addr& addr) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, 0, &ss);
    if (len == 0)
        return EAFNOSUPPORT;
    int sock = socket(addr.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0)
        return errno;
    int err = 0;
    int on = 1;
    if (addr.family == AF_INET6 && setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        err = errno;
    if (err == 0 && bind(sock, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
        err = errno;
    // A bind also takes a broadcast address, and one the host does not have
    // where the administrator allows that (ip_nonlocal_bind); connecting to
    // the address itself (a UDP connect sends nothing) routes from it as a
    // datagram sent from it would be, and the kernel refuses that for both.
    if (err == 0 && !is_unspecified(addr) && connect(sock, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
        err = EADDRNOTAVAIL;
    close(sock);
    return err;
}

std::uint64_t real_secret() {
    std::uint64_t v = 0;
    auto* p = reinterpret_cast<unsigned char*>(&v);
    std::size_t got = 0;
    while (got < sizeof v) {
        ssize_t n = getrandom(p + got, sizeof v - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got == sizeof v)
        return v;
    // No random source (a kernel without getrandom): the clock's finest
    // digits and the process id, the best to be had.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return v ^ (static_cast<std::uint64_t>(ts.tv_nsec) << 32) ^ static_cast<std::uint64_t>(ts.tv_sec) ^
           (static_cast<std::uint64_t>(getpid()) << 16);
}

}  // namespace

const ops real = {real_icmp_protocol, real_open_socket, real_set_option, real_process_id,
                  real_stderr_is_tty, real_send, real_wait, real_recv, real_sent_at, real_now, real_pause,
                  real_random, real_hostname, real_name_of, real_address_of, real_catch_interrupts,
                  real_interrupted, real_close_socket, real_bind_socket, real_bind_check, real_secret};

const ops* os = &real;

}  // namespace tervalin::sys
