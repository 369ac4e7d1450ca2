// The whole receive path on hostile packets: packet_ok with and without the
// fragment test, test_size's reading of a fragmentation-needed answer, a
// sample's exchange_probe and the whole MTU search, each driven through a
// small scripted network behind the OS seam.
//
// Input: byte 0 picks the mode, byte 1 holds flags, bytes 2-3 a size, and the
// rest is a list of packets, each a 2-byte length (big-endian, 0 = a failed
// read) and its bytes.
//   mode 0: the first packet, classified by packet_ok with nofrag 0 and 1
//   mode 1: test_size, the packets arriving one after another
//   mode 2: a sample's exchange_probe, likewise; an answer that quotes a
//           fragment ends the probe as `fragmented` with the run error; with flag bit 3
//           the seam instead clears the quote's more-fragments bit of such an
//           answer and gives it the length sent before handing it over, which
//           must make it an ordinary one
//   mode 3: find_mtu, one packet answering each MTU probe in turn; the size
//           (bytes 2-3) is the local interface's MTU, 0 for none; the result
//           goes through mtu_line as the driver prints it; no size below 68
//           bytes may be sent
// Flag bit 0-1: verbosity; bit 2: write the outstanding probe's ports,
// destination, protocol 17 and (unless the quote says more fragments) its
// length into each packet's quote (where the quote's header length puts
// them), so that the fuzzer reaches the answer paths; bits 3-7: seq (modes 0
// and 1). A packet whose outer source is the destination (198.18.3.3) is
// read as sent by it, any other as sent by the router 198.18.1.1.
//
// The seam reads each packet into transport.packet and poisons the rest of
// that buffer, so that a read past the bytes received is an AddressSanitizer
// error even though the buffer itself is 32768 bytes long.
#include <sanitizer/asan_interface.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/addr.h"
#include "mtu/mtu.h"
#include "report/hop_report.h"
#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
#include "core/sys.h"
#include "transport/classify.h"
#include "transport/exchange.h"
#include "transport/probe_packet.h"
#include "transport/reply.h"

namespace {

using namespace tervalin;

const net_addr router_addr = ipv4_addr(0x010112c6);  // 198.18.1.1
const net_addr destination_addr = ipv4_addr(0x030312c6);  // 198.18.3.3

struct script {
    int mode = 0;
    bool fixup = false;
    bool clear_mf = false;        // mode 2: the seam clears a fragment's more-fragments bit
    int local_mtu = 0;
    std::vector<std::vector<std::uint8_t>> packets;  // empty vector: the read fails
    std::size_t next = 0;         // next packet to hand over
    std::size_t ready_until = 0;  // packets handed over so far may be read up to here
    double clock_ms = 1.0e6;
    int sends = 0;
    int sizes_above_first = 0;    // MTU probes larger than the first one
    std::uint16_t sport = 0;      // ports of the datagram sent last
    std::uint16_t dport = 0;
    int size = 0;                 // and its size
    int frag_cleared = 0;
    std::vector<std::uint8_t> delivered_last;  // bytes of the packet read last
    std::vector<std::vector<std::uint8_t>> delivered;
};

script S;

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Writes the probe's ports and protocol into the quote, where the packet's own
// length fields place them, when they fit.
void fix_quote(std::vector<std::uint8_t>& p) {
    int n = static_cast<int>(p.size());
    if (n < 1)
        return;
    int q = 4 * (p[0] & 0x0f) + 8;
    if (q + 10 <= n)
        p[q + 9] = 17;
    if (q >= n)
        return;
    int u = q + 4 * (p[q] & 0x0f);
    if (u + 4 > n)
        return;
    p[u] = static_cast<std::uint8_t>(S.sport >> 8);
    p[u + 1] = static_cast<std::uint8_t>(S.sport);
    p[u + 2] = static_cast<std::uint8_t>(S.dport >> 8);
    p[u + 3] = static_cast<std::uint8_t>(S.dport);
    if (q + 20 > n)
        return;
    std::memcpy(&p[static_cast<std::size_t>(q + 16)], destination_addr.bytes, 4);
    if ((p[q + 6] & 0x20) == 0) {
        p[q + 2] = static_cast<std::uint8_t>(S.size >> 8);
        p[q + 3] = static_cast<std::uint8_t>(S.size);
    }
}

// Who the seam says sent packet p: the destination when its outer source
// says so, else the router.
net_addr sender_of(const std::vector<std::uint8_t>& p) {
    return p.size() >= 20 && std::memcmp(p.data() + 12, destination_addr.bytes, 4) == 0 ? destination_addr
                                                                                         : router_addr;
}

ssize_t f_send(int, const void* buf, std::size_t len, const sockaddr_storage*, socklen_t) {
    const auto* b = static_cast<const std::uint8_t*>(buf);
    // The MTU search may go below the headers' own size (a router reporting a
    // next-hop MTU of 64 or less at every size); the ports are then the
    // template's, which send_probe wrote all the same.
    S.sport = rd16(len >= 24 ? b + 20 : transport.outpacket + 20);
    S.dport = rd16(len >= 24 ? b + 22 : transport.outpacket + 22);
    S.size = static_cast<int>(len);
    S.sends++;
    if (S.mode == 3) {
        if (len < 68)
            std::abort();  // below the least MTU of IPv4
        if (static_cast<int>(len) > 8192)
            S.sizes_above_first++;
        if (S.sends > 4000)
            std::abort();  // the search must end
        if (S.local_mtu != 0 && static_cast<int>(len) > S.local_mtu) {
            errno = EMSGSIZE;
            return -1;
        }
        // One packet answers each MTU probe.
        if (S.next < S.packets.size())
            S.ready_until = S.next + 1;
    } else {
        S.ready_until = S.packets.size();
    }
    return static_cast<ssize_t>(len);
}

int f_wait(int, timeval* timeout);
int f_route_source(const net_addr&, net_addr*) { return ENETUNREACH; }
int f_wait_either(int, int, timeval* timeout) { return f_wait(0, timeout); }

int f_wait(int, timeval* timeout) {
    if (S.next < S.ready_until) {
        S.clock_ms += 0.1;
        return 1;
    }
    S.clock_ms += timeout->tv_sec * 1000.0 + timeout->tv_usec / 1000.0;
    return 0;
}

ssize_t f_recv(int, void* buf, std::size_t len, sockaddr_storage* from, socklen_t* fromlen, timeval* stamp) {
    if (S.next >= S.ready_until)
        std::abort();  // read without a wait that said readable
    auto p = S.packets[S.next++];
    stamp->tv_sec = static_cast<time_t>(S.clock_ms / 1000.0);
    stamp->tv_usec = static_cast<suseconds_t>(static_cast<long long>(S.clock_ms * 1000.0) % 1000000);
    ASAN_UNPOISON_MEMORY_REGION(buf, len);
    if (p.empty()) {
        S.delivered.emplace_back();
        errno = EIO;
        return -1;
    }
    if (p.size() > len)
        p.resize(len);
    if (S.fixup)
        fix_quote(p);
    *fromlen = to_sockaddr(sender_of(p), 0, from);
    if (S.mode == 2 && S.clear_mf) {
        // The fragment test rests on the more-fragments bit, so clearing it
        // (with the length as sent) must turn an answer that quotes a
        // fragment into an ordinary one.
        const sent_probe& sent = probe_sent(transport.next_seq);
        reply_class r = classify_reply(p.data(), static_cast<int>(p.size()), sent);
        if (r.verdict == reply_verdict::answer && r.fragment) {
            int q = 4 * (p[0] & 0x0f) + 8;
            p[q + 6] &= static_cast<std::uint8_t>(~0x20);
            p[q + 2] = static_cast<std::uint8_t>(sent.size >> 8);
            p[q + 3] = static_cast<std::uint8_t>(sent.size);
            reply_class again = classify_reply(p.data(), static_cast<int>(p.size()), sent);
            if (again.verdict != reply_verdict::answer || again.fragment || again.result != r.result)
                std::abort();
            S.frag_cleared++;
        }
    }
    std::memcpy(buf, p.data(), p.size());
    ASAN_POISON_MEMORY_REGION(static_cast<std::uint8_t*>(buf) + p.size(), len - p.size());
    S.delivered.push_back(p);
    return static_cast<ssize_t>(p.size());
}

void f_now(timeval* tv) {
    long long us = static_cast<long long>(S.clock_ms * 1000.0);
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void f_pause(timeval* tv) { S.clock_ms += tv->tv_sec * 1000.0 + tv->tv_usec / 1000.0; }

unsigned long rng = 1;
long f_random() {
    rng = rng * 1103515245u + 12345u;
    return static_cast<long>((rng >> 1) & 0x7fffffff);
}

int f_hostname(char* name, std::size_t len) {
    std::snprintf(name, len, "src.fuzz");
    return 0;
}
bool f_name_of(const net_addr&, std::string*) { return false; }
bool f_address_of(const char*, int, net_addr*, std::string*) { return false; }

bool f_sent_at(int, std::uint32_t, timeval*, std::uint32_t*) { return false; }

int f_icmp_protocol() { return 1; }
int f_open_socket(int, int, int) { return -1; }  // the receive path opens nothing
int f_set_option(int, int, int, const void*, socklen_t) { return 0; }
int f_process_id() { return 0x1234; }
bool f_stderr_is_tty() { return false; }

void f_catch_interrupts() {}
int f_interrupted() { return 0; }
int f_close_socket(int) { return 0; }
int f_bind_socket(int, const sockaddr_storage*, socklen_t) { return 0; }
int f_bind_check(const net_addr&) { return 0; }
std::uint64_t f_secret() { return 0x5eed5eed5eed5eedULL; }

const sys::ops fuzz_ops = {f_icmp_protocol, f_open_socket, f_set_option, f_process_id, f_stderr_is_tty,
                           f_send, f_wait, f_recv, f_sent_at, f_now, f_pause, f_random, f_hostname,
                           f_name_of, f_address_of, f_catch_interrupts, f_interrupted,
                           f_close_socket, f_bind_socket, f_bind_check, f_secret, f_wait_either,
                           f_route_source};

// The code packet_ok gives a packet for the probe sent (nofrag 0), by the
// pure classifier: 0 for no answer, and for an answer that claims the
// destination but comes from elsewhere.
int code_of(const std::vector<std::uint8_t>& p, const sent_probe& sent) {
    reply_class r = classify_reply(p.data(), static_cast<int>(p.size()), sent);
    if (r.verdict != reply_verdict::answer)
        return 0;
    if ((r.result == 3 || r.result == 4) && sender_of(p) != sent.to)
        return 0;
    return r.result;
}

// Mode 0: packet_ok against properties any answer must have.
void check_packet_ok(const std::vector<std::uint8_t>& pkt, const sent_probe& sent) {
    int n = static_cast<int>(pkt.size());
    // A buffer of exactly the packet's size: any read past it is an overflow.
    auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
    if (n > 0)
        std::memcpy(buf, pkt.data(), pkt.size());
    net_addr src = sender_of(pkt);
    std::uint16_t dport = sent.dport;
    reply_class r = classify_reply(buf, n, sent);
    bool claim = r.verdict == reply_verdict::answer && (r.result == 3 || r.result == 4) && src != destination_addr;

    packet_reading a = packet_ok(buf, n, &src, sent, false);
    if (r.verdict == reply_verdict::too_short) {
        if (a.outcome != reply_outcome::lost || a.local)
            std::abort();
    } else {
        std::uint32_t dst;
        std::memcpy(&dst, buf + 16, 4);
        if (a.local != ipv4_addr(dst))
            std::abort();
    }
    if (r.verdict != reply_verdict::answer || claim) {
        if (a.outcome != reply_outcome::lost || (claim && !a.ignored))
            std::abort();
    } else {
        int h = 4 * (buf[0] & 0x0f);
        int q = h + 8;
        int u = q + 4 * (buf[q] & 0x0f);
        int type = buf[h];
        int code = buf[h + 1];
        if (u + 4 > n || q + 10 > n || buf[q + 9] != 17 || rd16(buf + u) != transport.ident ||
            rd16(buf + u + 2) != dport)
            std::abort();
        reply_outcome want = type == 11                 ? reply_outcome::router
                             : code == 2 || code == 3   ? reply_outcome::destination
                             : code == 4                ? reply_outcome::too_big
                                                        : reply_outcome::unreachable;
        if (a.outcome != want || (type == 11 && code != 0) || (type != 11 && type != 3) ||
            a.icmp_code != (type == 11 ? 0 : code))
            std::abort();
        if (a.outcome == reply_outcome::too_big &&
            (a.mtu != rd16(buf + h + 6) || a.mtu < 68 || a.mtu >= static_cast<std::uint32_t>(sent.size)))
            std::abort();
        // The quote is of the datagram sent: to the destination, its length as sent or a first fragment's.
        std::uint32_t qdst;
        std::memcpy(&qdst, buf + q + 16, 4);
        int qlen = rd16(buf + q + 2);
        if (qdst != ipv4_of(destination_addr) || (rd16(buf + q + 6) & 0x1fff) != 0 ||
            (r.fragment ? qlen >= sent.size : qlen != sent.size))
            std::abort();
        // The fragment test: the more-fragments bit of the quote, nothing else.
        if (r.fragment != ((rd16(buf + q + 6) & 0x2000) != 0) || r.quoted_len != rd16(buf + q + 2))
            std::abort();
    }
    // With nofrag set, packet_ok reads alike unless the answer quotes a
    // fragment: then `fragmented`, with the quoted length.
    packet_reading f = packet_ok(buf, n, &src, sent, true);
    if (r.verdict == reply_verdict::answer && r.fragment && !claim) {
        if (f.outcome != reply_outcome::fragmented || f.quoted_len != r.quoted_len)
            std::abort();
    } else if (f.outcome != a.outcome || f.quoted_len != 0) {
        std::abort();
    }
    // Without nofrag no length is reported.
    if (a.quoted_len != 0)
        std::abort();
    std::free(buf);
}

// What a size test gives as a number: 0 fits, the next-hop MTU (1: none
// usable) when too big, -1 no answer, -2 unreachable.
int size_result(const size_answer& a) {
    switch (a.verdict) {
    case size_verdict::fits: return 0;
    case size_verdict::too_big: return a.mtu > 0 ? a.mtu : 1;
    case size_verdict::unreachable: return -2;
    default: return -1;
    }
}

// What test_size must give for the packets read after its send, and in
// *which the answer taken.
int expected_mtu_result(std::size_t* which) {
    const sent_probe& sent = probe_sent(transport.next_seq);
    for (std::size_t i = 0; i < S.delivered.size(); i++) {
        const auto& p = S.delivered[i];
        if (p.empty())
            continue;
        int code = code_of(p, sent);
        if (code < 1 || code > 6)
            continue;
        *which = i;
        if (code == 3 || code == 4)
            return 0;
        if (code == 5) {
            int h = 4 * (p[0] & 0x0f);
            int m = rd16(p.data() + h + 6);
            if (m < 68 || m >= sent.size)
                std::abort();  // an MTU that cannot be true was taken
            return m;
        }
        return -2;
    }
    return -1;
}

// The outcome a sample must have for the packets read after its send, and
// in *which the answer taken.
reply_outcome expected_probe_result(std::size_t* which) {
    const sent_probe& sent = probe_sent(transport.next_seq);
    for (std::size_t i = 0; i < S.delivered.size(); i++) {
        const auto& p = S.delivered[i];
        if (p.empty())
            continue;
        int code = code_of(p, sent);
        if (code == 0)
            continue;
        *which = i;
        reply_class r = classify_reply(p.data(), static_cast<int>(p.size()), sent);
        if (r.fragment)
            return reply_outcome::fragmented;
        if (code == -1)
            return reply_outcome::router;
        if (code == 5)
            return reply_outcome::too_big;
        return code == 3 || code == 4 ? reply_outcome::destination : reply_outcome::unreachable;
    }
    return reply_outcome::lost;
}

}  // namespace

// The messages of packet_ok, exchange_probe and find_mtu would flood the log: the C
// streams go to /dev/null, while libFuzzer and the sanitizers keep descriptor 2.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
        stderr = null;
        stdout = null;
    }
    tervalin::sys::os = &fuzz_ops;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 60000)
        return 0;
    reset_run_state();
    S = script{};
    rng = 1;
    S.mode = data[0] & 3;
    S.fixup = (data[1] & 4) != 0;
    S.clear_mf = (data[1] & 8) != 0;
    settings.verbose = data[1] & 3;
    settings.waittime = 1;
    settings.nflag = (data[1] >> 3) & 1;
    int seq = data[1] >> 3;
    int size16 = data[2] << 8 | data[3];
    for (std::size_t i = 4; i + 2 <= size && S.packets.size() < 64;) {
        std::size_t n = static_cast<std::size_t>(data[i] << 8 | data[i + 1]);
        i += 2;
        if (n > size - i)
            n = size - i;
        S.packets.emplace_back(data + i, data + i + n);
        i += n;
    }

    probe_target target{destination_addr, {"198.18.3.3", 0}};
    if (!prepare_outpacket(0))
        return 0;
    set_ident(0x1234);

    switch (S.mode) {
    case 0: {
        if (S.packets.empty())
            return 0;
        auto p = S.packets[0];
        sent_probe sent;
        sent.seq = seq;
        sent.to = destination_addr;
        sent.sport = S.sport = transport.ident;
        sent.dport = S.dport = static_cast<std::uint16_t>(settings.port + (seq & 0x3f));
        sent.size = S.size = 28 + size16 % 1500;
        if (S.fixup)
            fix_quote(p);
        check_packet_ok(p, sent);
        break;
    }
    case 1: {
        transport.next_seq = seq;
        size_answer a = test_size(target, 28 + size16 % 9000);
        int r = size_result(a);
        std::size_t which = 0;
        if (r != expected_mtu_result(&which))
            std::abort();
        // No answer, no sender.
        if (a.from != (r == -1 ? net_addr{} : sender_of(S.delivered[which])))
            std::abort();
        break;
    }
    case 2: {
        int len = 32 + size16 % 1500;
        probe_reply reply = exchange_probe({.to = target.addr, .ttl = 5, .size = len}, target.sends);
        const probe& pp = reply.sample;
        const run_error& fatal = reply.error;
        std::size_t which = 0;
        reply_outcome r = expected_probe_result(&which);
        if (reply.outcome != r)
            std::abort();
        if (r == reply_outcome::lost || r == reply_outcome::fragmented) {
            if (pp.size != 0 || pp.time != 0 || pp.sent != 0)
                std::abort();  // no sample on a time-out or a fragmented answer
        } else if (pp.size != static_cast<double>(S.delivered[which].size() + len) || pp.sent != len ||
                   !(pp.time >= 0.0) || pp.time > 1000.0) {
            std::abort();
        }
        if (r == reply_outcome::lost) {
            if (is_set(reply.from) || fatal.raised())
                std::abort();
        } else if (reply.from != sender_of(S.delivered[which])) {
            std::abort();
        }
        if (r == reply_outcome::fragmented) {
            const auto& p = S.delivered[which];
            int len = rd16(p.data() + 4 * (p[0] & 0x0f) + 8 + 2);
            std::string want_msg = "- packets being fragmented to " + std::to_string(len) + " bytes upstream of " +
                                   addr_text(sender_of(p)) + "\n- restart tervalin with `-m " + std::to_string(len) +
                                   "' flag\n";
            if (fatal.status != 1 || fatal.message != want_msg)
                std::abort();
        } else if (fatal.raised()) {
            std::abort();
        }
        break;
    }
    case 3: {
        S.local_mtu = size16;
        mtu_result m = find_mtu(target);
        if (S.sizes_above_first != 0 || m.mtu < 1 || m.mtu > 8192 || m.probes != S.sends)
            std::abort();
        if (!m.found && m.mtu != 1500)
            std::abort();
        // Every answer comes from the router or the destination: the blame
        // is on one of them, the local host, or nobody identified; only a
        // router's limit names it.
        if (m.limit == mtu_limit::router ? m.limithost != router_addr && m.limithost != destination_addr
                                         : is_set(m.limithost))
            std::abort();
        std::string line = mtu_line(m);
        if (line.empty() || line.back() != '\n' ||
            line.rfind(m.found ? " mtu limited to " : " can't find path mtu - using ", 0) != 0)
            std::abort();
        break;
    }
    }
    ASAN_UNPOISON_MEMORY_REGION(transport.packet, sizeof transport.packet);
    return 0;
}
