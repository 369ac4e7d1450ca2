#include "core/sys.h"
#include "core/temp_names.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

namespace tervalin::sys {

namespace {

// -1 when the system's protocol list has no such entry.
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

// The interrupts: the signal that came first, and a pipe that its handler
// makes readable, which every wait and pause watches besides its own
// descriptor: a signal that comes after the last look at the flag but
// before the wait begins is seen by the wait all the same. Nothing reads the
// pipe, so that it stays readable for the rest of the run.
volatile std::sig_atomic_t caught_signal = 0;
int wake_pipe[2] = {-1, -1};

// Waits for fd (or nothing, when fd is -1) to be readable, or the time out,
// or an interrupt: >0 readable, 0 time-out, -1 with errno EINTR interrupted.
int wait_or_interrupt(int fd, const timespec* timeout) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int r = ppoll(fds, 2, timeout, nullptr);
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
        errno = EINTR;
        return -1;
    }
    return r;
}

timespec to_timespec(const timeval* tv) {
    if (tv->tv_sec < 0 || tv->tv_usec < 0)
        return timespec{0, 0};
    return timespec{tv->tv_sec, static_cast<long>(tv->tv_usec) * 1000};
}

int real_wait_either(int sock, int other, timeval* timeout) {
    timespec ts{};
    if (timeout != nullptr)
        ts = to_timespec(timeout);
    pollfd fds[3] = {{sock, POLLIN, 0}, {other, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int r = ppoll(fds, 3, timeout != nullptr ? &ts : nullptr, nullptr);
    if (r > 0 && (fds[2].revents & POLLIN) != 0) {
        errno = EINTR;
        return -1;
    }
    if (r <= 0)
        return r;
    return fds[0].revents != 0 ? 1 : 2;
}

int real_wait(int sock, timeval* timeout) {
    if (timeout == nullptr)
        return wait_or_interrupt(sock, nullptr);
    timespec ts = to_timespec(timeout);
    return wait_or_interrupt(sock, &ts);
}

ssize_t real_recv(int sock, void* buf, std::size_t len, sockaddr_storage* from, socklen_t* fromlen,
                  timeval* stamp) {
    iovec iov{buf, len};
    // Room for one time stamp message and 64 bytes more, aligned because the kernel writes cmsghdr
    // records into it.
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
    // The stamp comes as a control message only on a socket with SO_TIMESTAMP switched on;
    // otherwise *stamp stays at zero, which tells the caller that there is none.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            std::memcpy(stamp, CMSG_DATA(c), sizeof(timeval));
        }
    }
    return cc;
}

// Reads the error queue without waiting until it finds the stamp of datagram id or of a later one;
// false once the queue is empty or the read fails. Entries passed over are consumed, so a stamp
// for an earlier datagram cannot be asked for afterwards.
bool real_sent_at(int sock, std::uint32_t id, timeval* stamp, std::uint32_t* stamp_id) {
    for (;;) {
        alignas(cmsghdr) unsigned char control[256];
        // Takes the part of the returned datagram that comes with the stamp; its content is not
        // used, so it does not matter if it is cut short.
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
                // The first of the three times is the software stamp; zero means it was not taken,
                // and the entry then counts as untimed.
                if (ts.ts[0].tv_sec == 0 && ts.ts[0].tv_nsec == 0)
                    continue;
                at.tv_sec = ts.ts[0].tv_sec;
                // Nanoseconds are cut to whole microseconds, 1999 to 1, to match the timeval that
                // real_recv and real_now give.
                at.tv_usec = static_cast<suseconds_t>(ts.ts[0].tv_nsec / 1000);
                timed = true;
            } else if (((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
                       c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
                // The number comes as IP_RECVERR on an IPv4 socket, IPV6_RECVERR on an IPv6 one.
                sock_extended_err ee{};
                std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
                // ICMP errors can arrive through the same queue; only this pair of values marks a
                // time stamp, whose ee_data is then the datagram's number.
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
        // The number may be later than id, so it is handed back for the caller to compare. With id
        // 0xffffffff and number 0 the signed difference is 1, and the stamp is accepted across the
        // wrap; with id 5 and number 4 it is -1, and the entry is dropped.
        return true;
    }
}

// Reads the wall clock, which the kernel's packet stamps use as well, so the two can be
// subtracted.
void real_now(timeval* tv) { gettimeofday(tv, nullptr); }

void real_pause(timeval* tv) {
    timespec ts = to_timespec(tv);
    wait_or_interrupt(-1, &ts);
}

long real_random() { return ::random(); }

int real_hostname(char* name, std::size_t len) { return gethostname(name, len); }

bool name_lookup(const net_addr& addr, std::string* name) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, 0, &ss);
    char host[NI_MAXHOST];
    if (len == 0 || getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                                NI_NAMEREQD) != 0)
        return false;
    *name = host;
    return true;
}

// A lookup as a job that an interrupt may abandon: what it is given and
// what it finds, held by the job itself.
struct name_job {
    net_addr addr;
    std::string name;
    bool found = false;
};

bool real_name_of(const net_addr& addr, std::string* name) {
    auto job = std::make_shared<name_job>();
    job->addr = addr;
    if (!run_abandonable([job] { job->found = name_lookup(job->addr, &job->name); }) || !job->found)
        return false;
    *name = job->name;
    return true;
}

bool address_lookup(const char* name, int family, net_addr* addr, std::string* canonical) {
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

struct address_job {
    std::string name;
    int family = AF_UNSPEC;
    net_addr addr;
    std::string canonical;
    bool found = false;
};

bool real_address_of(const char* name, int family, net_addr* addr, std::string* canonical) {
    auto job = std::make_shared<address_job>();
    job->name = name;
    job->family = family;
    if (!run_abandonable([job] {
            job->found = address_lookup(job->name.c_str(), job->family, &job->addr, &job->canonical);
        }) ||
        !job->found)
        return false;
    *addr = job->addr;
    *canonical = job->canonical;
    return true;
}

// The temporaries of the report files open now, for a second interrupt to
// remove: each name written whole before its slot is marked in use.
constexpr int temp_slots = 8;
char temp_names[temp_slots][PATH_MAX];
volatile std::sig_atomic_t temp_in_use[temp_slots];

}  // namespace

int keep_temp_name(const std::string& name) {
    if (name.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < temp_slots; i++) {
        if (temp_in_use[i] != 0)
            continue;
        std::memcpy(temp_names[i], name.c_str(), name.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        temp_in_use[i] = 1;
        return i;
    }
    return -1;
}

void forget_temp_name(int slot) {
    if (slot >= 0 && slot < temp_slots)
        temp_in_use[slot] = 0;
}

namespace {

// The first signal is recorded and wakes every wait; a second ends the
// process as the signal would have, once the temporaries are gone.
void on_interrupt(int sig) {
    if (caught_signal == 0) {
        int saved = errno;
        caught_signal = sig;
        char byte = 0;
        if (wake_pipe[1] >= 0)
            [[maybe_unused]] ssize_t n = write(wake_pipe[1], &byte, 1);
        errno = saved;
        return;
    }
    for (int i = 0; i < temp_slots; i++)
        if (temp_in_use[i] != 0)
            unlink(temp_names[i]);
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns
}

void real_catch_interrupts() {
    if (wake_pipe[0] >= 0)
        return;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    // One handler at a time; without SA_RESTART a wait under way returns
    // EINTR at once, besides seeing the pipe.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        // A signal ignored from the start (a background job of a script)
        // stays ignored, as it would have been without the handler.
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

// The number of the signal caught, or 0; reading it does not clear it.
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

int real_route_source(const net_addr& to, net_addr* src) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, 9, &ss);
    if (len == 0)
        return EAFNOSUPPORT;
    int sock = socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0)
        return errno;
    int err = 0;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
        err = errno;
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof mine;
    if (err == 0 && getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0)
        err = errno;
    close(sock);
    if (err == 0)
        *src = from_sockaddr(mine, mine_len);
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

bool run_abandonable(std::function<void()> job) {
    if (wake_pipe[0] < 0) {
        job();
        return true;
    }
    if (caught_signal != 0)
        return false;
    // Held by the thread and by this wait, whichever lets go last.
    struct shared {
        std::function<void()> job;
        int done = -1;  // readable once job has ended
        std::atomic<bool> ended{false};
        ~shared() {
            if (done >= 0)
                close(done);
        }
    };
    auto s = std::make_shared<shared>();
    s->job = std::move(job);
    s->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->done < 0) {
        s->job();
        return true;
    }
    // The thread starts with the interrupts blocked, so that they come to
    // this thread's wait.
    sigset_t interrupts, was;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, &was);
    bool started = true;
    try {
        std::thread([s] {
            s->job();
            s->ended.store(true, std::memory_order_release);
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(s->done, &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (!started) {
        s->job();
        return true;
    }
    for (;;) {
        int r = wait_or_interrupt(s->done, nullptr);
        if (r > 0 && s->ended.load(std::memory_order_acquire))
            return true;
        if (r < 0 && caught_signal != 0)
            return false;
    }
}

const ops real = {real_icmp_protocol, real_open_socket, real_set_option, real_process_id,
                  real_stderr_is_tty, real_send, real_wait, real_recv, real_sent_at, real_now, real_pause,
                  real_random, real_hostname, real_name_of, real_address_of, real_catch_interrupts,
                  real_interrupted, real_close_socket, real_bind_socket, real_bind_check, real_secret,
                  real_wait_either, real_route_source};

// The table is const but the pointer is not, so it can be set to another table.
const ops* os = &real;

}  // namespace tervalin::sys
