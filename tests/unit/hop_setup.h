// Setting up a run against a scripted path, for the hop tests.
#pragma once

#include <netinet/in.h>

#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
#include "support/scripted_net.h"
#include "transport/probe.h"
#include "transport/probe_packet.h"

namespace tervalin::testing {

// Resets the run and prepares it to probe p's last router (target_of) with nprobes probes
// at each of nsizes sizes from 64 bytes upward in steps of incr: the settings,
// the outgoing datagram, and p attached to net. Returns the size plan.
inline size_plan setup_run(scripted_net& net, const scripted_path& p, int nprobes, int nsizes,
                           int incr) {
    reset_run_state();
    settings.nprobes = nprobes;
    settings.nsizes = nsizes;
    settings.minsize = 64;
    settings.maxsize = 64 + incr * (nsizes - 1);
    settings.waittime = 2;
    settings.nflag = 1;
    settings.verbose = 0;
    prepare_outpacket(0);
    set_ident(4242);
    use_sockets(3, 4);
    attach_path(net, p);
    size_plan plan;
    plan.nsizes = nsizes;
    plan.minsize = 64;
    plan.maxsize = settings.maxsize;
    plan.incr = incr;
    return plan;
}

// The destination of p as its probes go to it: its last router, named by
// its address.
inline probe_target target_of(const scripted_path& p) {
    return probe_target{p.links.back().router, {addr_text(p.links.back().router), 0}};
}

// The addresses of the scripted paths: the source, three hops and another router.
inline const net_addr local = addr("198.18.0.1");
inline const net_addr r1 = addr("198.18.1.1");
inline const net_addr r2 = addr("198.18.2.1");
inline const net_addr dst = addr("198.18.3.1");
inline const net_addr other = addr("198.18.9.9");

// The probe sizes of a sample: the datagram and the ICMP error that answers it.
inline int reply_len(int len) { return len + 28 < 576 ? len + 28 : 576; }

}  // namespace tervalin::testing
