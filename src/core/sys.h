// The edge to the operating system: sockets, clock, pause, random numbers and
// name service. Everything that measures goes through `os`, so that tests can
// put a scripted network and a controllable clock in its place, down to the
// opening of the sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/addr.h"

namespace tervalin::sys {

struct ops {
    // The protocol number of "icmp", or -1 when the system does not know it.
    int (*icmp_protocol)();
    // socket(2): a descriptor, or -1 with errno set.
    int (*open_socket)(int domain, int type, int protocol);
    // setsockopt(2): 0, or -1 with errno set.
    int (*set_option)(int sock, int level, int name, const void* value, socklen_t len);
    // The process id.
    int (*process_id)();
    // Whether standard error is a terminal.
    bool (*stderr_is_tty)();
    // Sends len bytes of buf on sock to the socket address `to` of tolen
    // bytes. Bytes sent, or -1 with errno set.
    ssize_t (*send)(int sock, const void* buf, std::size_t len, const sockaddr_storage* to, socklen_t tolen);
    // Waits until sock is readable or timeout runs out: >0 readable, 0 time-out,
    // <0 failure (EINTR: an interrupt came, before the wait began or during it).
    int (*wait)(int sock, timeval* timeout);
    // Reads one packet. Stores the sender's socket address in *from and its
    // length in *fromlen, and the kernel's receive time in *stamp ({0, 0}
    // when the packet carries none). Bytes read, or -1 with errno set.
    ssize_t (*recv)(int sock, void* buf, std::size_t len, sockaddr_storage* from, socklen_t* fromlen,
                    timeval* stamp);
    // The kernel's transmit time of the datagram numbered id on sock (with
    // transmit timestamps switched on, the kernel numbers the datagrams a
    // socket sends from 0). Stamps of datagrams numbered before id are passed
    // over and dropped; the first numbered id or later is taken, its number in
    // *stamp_id. False when none is waiting.
    bool (*sent_at)(int sock, std::uint32_t id, timeval* stamp, std::uint32_t* stamp_id);
    // The wall clock.
    void (*now)(timeval* tv);
    // Sleeps for *tv, not at all once an interrupt has come (before the pause
    // began or during it).
    void (*pause)(timeval* tv);
    // The C library's random generator, never seeded.
    long (*random)();
    // The local host's name, as gethostname.
    int (*hostname)(char* name, std::size_t len);
    // Reverse lookup of an address: the host's name, or false; false at once
    // when an interrupt comes, before or during the lookup.
    bool (*name_of)(const net_addr& addr, std::string* name);
    // Forward lookup of a host name: its first address of family (AF_INET,
    // AF_INET6, or AF_UNSPEC for either) and its canonical name, or false;
    // false at once when an interrupt comes, before or during the lookup.
    bool (*address_of)(const char* name, int family, net_addr* addr, std::string* canonical);
    // From now on SIGINT and SIGTERM are recorded instead of ending the
    // process: a wait, pause or lookup under way or to come returns at once,
    // and a second one ends the process as it would have, the temporaries of
    // the report files (open_report) removed first. One ignored from the
    // start stays so. A second call changes nothing.
    void (*catch_interrupts)();
    // The signal that interrupted the run (SIGINT or SIGTERM), or 0.
    int (*interrupted)();
    // close(2) of a socket opened through open_socket.
    int (*close_socket)(int sock);
    // bind(2): 0, or -1 with errno set.
    int (*bind_socket)(int sock, const sockaddr_storage* addr, socklen_t len);
    // Whether this process can bind a UDP socket of addr's family to addr
    // (port 0) and connect it to addr itself, as any program could: never
    // asking for a bind to an address that is not the host's (IP_FREEBIND,
    // IP_TRANSPARENT), and for IPv6 taking no IPv4-mapped address. 0, or the
    // errno of the failure (EADDRNOTAVAIL: the address is none of this
    // host's, or a broadcast address).
    int (*bind_check)(const net_addr& addr);
    // 64 bits no one off this host can guess: the kernel's random source
    // (getrandom(2)), drawn afresh by each call.
    std::uint64_t (*secret)();
    // Waits until sock or other is readable or timeout runs out: 1 sock is
    // readable, 2 other is (and sock not), 0 time-out, <0 failure (EINTR: an
    // interrupt came, before the wait began or during it).
    int (*wait_either)(int sock, int other, timeval* timeout);
    // The source address this host's routes give a datagram to `to`, as a
    // UDP socket connected to it (which sends nothing) is bound: 0 with the
    // address in *src, or the errno of the failure.
    int (*route_source)(const net_addr& to, net_addr* src);
};

// Runs job on a thread of its own (which gets no signals) and waits for it
// to end, or for an interrupt: true when job ended; false, at once, when an
// interrupt came before it did, or before the wait began (job then not run
// at all). An abandoned job runs on until it ends or the process does: it
// must own all it touches. Without catch_interrupts, job runs in the caller.
bool run_abandonable(std::function<void()> job);

// A report file (the trace, the JSON document, the picture) written whole
// or not at all. It is written to a temporary name beside its target
// (created anew, never through a name already there, with the mode the
// target would get, or has) and renamed over the target once complete, so
// that its old content (or its absence) stays until then, whatever befalls
// the run; when the target is a symbolic link, the file it points to is
// replaced. A target that exists and is not a regular file (a device, a
// pipe), or whose directory lets no file be created beside it, is written
// in place, created or emptied at the opening as before.
struct report_file {
    std::FILE* stream = nullptr;  // where to write; none when not open
    std::string target;           // the name given
    std::string path;             // what the commit renames over: target, or where its link points
    std::string temp;             // the temporary name; empty when written in place
    int slot = -1;                // the temporary's place in the list an interrupt clears
    int* failure = nullptr;       // the first write's failure (errno), 0 while none; the stream's own
};

// Opens name for writing as a report file: true, or false with errno set
// (the reason its own opening, or that of the target in place, failed).
bool open_report(const char* name, report_file* f);

// Writes out, closes and renames the file over its target. False with errno
// set when a write failed (the temporary removed, the target as it was).
bool commit_report(report_file* f);

// Closes the file and removes its temporary, leaving the target as it was.
void discard_report(report_file* f);

// The operations in use; the real ones unless a test installed others.
extern const ops* os;

// The real operating system.
extern const ops real;

}  // namespace tervalin::sys
