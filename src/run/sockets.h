// The raw sockets of a run: opened with privilege before anything else, for
// the family asked for or both, their failures kept until the destination's
// family shows which of them matter.
#pragma once

#include <cstdint>
#include <string>

#include "core/run_record.h"
#include "core/settings.h"
#include "core/state.h"

namespace tervalin {

// What opening the sockets gave: the first failure, which ends the run, and
// notices of timing that is less exact than it could be.
struct socket_setup {
    run_error failure;
    // The failure is a raw socket refused for want of privilege (EPERM or
    // EACCES): the run can say what to do about it.
    bool unprivileged = false;
    std::string notices;
    int rcvsock = -1;
    int sndsock = -1;
    // The raw TCP socket of TCP probes' answers (over IPv6 they leave on it
    // too); -1 when no method of the run needs it.
    int tcpsock = -1;
    // Over IPv6, the socket SYNs leave on, their IPv6 header written by
    // this program (IPPROTO_RAW): the kernel fragments what a raw TCP socket
    // sends above the MTU, whatever IPV6_DONTFRAG says, and refuses such a
    // datagram written whole.
    int tcp6_sndsock = -1;
    // The kernel's number of the next datagram this sending socket sends,
    // kept while the other family's socket is in use.
    std::uint32_t next_tx_id = 0;
};

// The sockets of both families, or of the one asked for: a failure of the
// IPv6 ones matters only once the destination is known to be IPv6.
struct sockets_opened {
    socket_setup v4;
    socket_setup v6;
    bool has_v4 = false;
    bool has_v6 = false;
    int kept_family = 0;   // whose sockets the transport holds; 0: none yet
};

// Whether the run's method may need TCP's sockets, or ICMP echo's.
bool needs_tcp(method_choice m);
bool needs_echo(method_choice m);

// Opens the sockets of family (AF_UNSPEC: both) for method's probes; tos is
// the IPv6 traffic class.
sockets_opened open_sockets(int family, int tos, method_choice method = method_choice::udp);

void close_sockets(const socket_setup& s);

// What to do when raw sockets are refused for want of privilege, on
// standard error after the failure's own line.
extern const char* const privilege_advice;

// Ends the run on s's failure: its message, kept in rec, then, when it is
// for want of privilege, privilege_advice. The failure's status.
int end_on_socket_failure(run_record& rec, const socket_setup& s);

// The first family's sockets (IPv4's unless only IPv6 was asked for) when
// they were refused for want of privilege, else null: a cause no
// destination escapes, since both families need the same privilege.
const socket_setup* unprivileged(const sockets_opened& o);

// Puts the sockets of family in the transport and gives that family's setup
// (its failure and notices); with close_other, the other family's sockets
// are closed (one destination needs one family).
socket_setup& keep_sockets(sockets_opened& o, int family, bool close_other = true);

}  // namespace tervalin
