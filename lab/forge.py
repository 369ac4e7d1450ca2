#!/usr/bin/env python3
"""An attacker for the lab: forged ICMP errors against a UDP prober.

    lab/forge.py onpath [--kinds K[,K...]] [--from ADDR] [--from6 ADDR]
                        [--family 4|6|46] [--victim ADDR[,ADDR]] [--port P] [--ports N]
                        [--mtu N] [--mtu6 N] [--sizes LO-HI] [--rate PPS] [--count N]
                        [--seconds S] [--ready FILE]
    lab/forge.py blind --to ADDR --dest ADDR [--kinds K[,K...]] [--from ADDR]
                       [--sport LO-HI] [--port P] [--ports N] [--ids LO-HI] [--size N[,N...]]
                       [--df] [--mtu N] [--rate PPS] [--count N] [--seconds S] [--ready FILE]

onpath: run in a router's namespace of the lab.  Every UDP datagram that
comes in on any interface of the namespace (read on an AF_PACKET socket, as
it arrives: before the link emulator holds it), from one of the --victim
addresses (default: any) to a port of P .. P+N-1 (default 33434 and 64), is
answered at once with one forged ICMP error of each kind of --kinds, sent from
--from (IPv4, default 198.18.99.9) or --from6 (IPv6, default 2001:2:0:99::9):
addresses on no path of the lab, though the lab routes the errors back to the
source like any other packet.  Each quote is the probe's own header and first
bytes (IPv4: up to 576 bytes of error, as Linux quotes; IPv6: up to 1280),
changed only as the kind says.

blind: sends guessed forgeries to --to without seeing any probe: quotes of
datagrams from --to to --dest with every source port of --sport (default the
whole range of 32768-65535 that pid-based ports take), every destination port
of P .. P+N-1 (--ports 1 for a prober that keeps one port), every IPv4
identification of --ids (default 1-2000, counted from 1, as a prober that
numbers its probes does; over IPv6 the same numbers go into the first payload
word), taken in turn (identifications fastest, then ports, then source
ports), each with the next total length of --size (default 100 bytes; a
comma-separated list is taken in turn, apart from the rest), at --rate a
second.  The quoted IPv4 header has don't-fragment set with --df only.

Kinds (IPv4 / IPv6):
  fragment  time exceeded whose quote says more fragments follow and a total
            length of 65535 (IPv6: a fragment header with its M flag, and a
            payload length that makes 65535 bytes)
  mtu       fragmentation needed with next-hop MTU --mtu (default 300) /
            packet too big with MTU --mtu6 (default 1280); onpath, unless
            --sizes says otherwise, only the claims that cannot be true: for
            probes of at most that size (a link that carries as much did not
            drop them for their size), or for every probe when the MTU is
            below the family's least (68, 1280).  --sizes 0- makes every
            probe drawn answered, the claims a router could truly make
            included
  unreach   port unreachable, as if the forger's address were the destination
  te        time exceeded (3/0 over IPv6) from the forger's address, quote as sent

--sizes LO-HI answers only probes of LO to HI bytes (IPv6: its 40-byte header
counted), for every kind.  --rate caps the packets a second (onpath: 0, the
default, for no cap), --count the packets in all, --seconds the time.  Every
packet carries DSCP 11 (TOS 0x2c) so that a filter rule at the receiver can
count them.  --ready FILE is written once the forger is ready (onpath: its
socket reads; blind: its first packet went out).  On SIGTERM or SIGINT, or at
the end, prints "sent N in T s, E send errors" and the count of each kind on
standard output.
"""
import argparse
import ipaddress
import itertools
import select
import signal
import socket
import struct
import sys
import time

TOS = 0x2C
ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
ETH_P_IPV6 = 0x86DD
PACKET_OUTGOING = 4
KINDS = ("fragment", "mtu", "unreach", "te")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


# ---- IPv4 ------------------------------------------------------------------

def ip_header(proto, total, src, dst, ident=0, frag=0, ttl=64, tos=TOS):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, tos, total, ident, frag, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:]


def reheader(quote):
    """The quote with its IPv4 header's checksum made right again."""
    hl = 4 * (quote[0] & 0x0F)
    h = bytearray(quote[:hl])
    h[10:12] = b"\0\0"
    h[10:12] = struct.pack("!H", csum(bytes(h)))
    return bytes(h) + quote[hl:]


def icmp4(typ, code, rest, quote):
    m = struct.pack("!BBHI", typ, code, 0, rest) + quote
    return m[:2] + struct.pack("!H", csum(m)) + m[4:]


def forge4(kind, probe, mtu):
    """The ICMP message of kind that answers the IPv4 datagram probe."""
    quote = probe[:548]  # 576 bytes of error: 20 + 8 + 548
    if kind == "fragment":
        q = bytearray(quote)
        frag = struct.unpack("!H", q[6:8])[0] | 0x2000
        q[2:4] = struct.pack("!H", 65535)
        q[6:8] = struct.pack("!H", frag)
        return icmp4(11, 0, 0, reheader(bytes(q)))
    if kind == "mtu":
        return icmp4(3, 4, mtu & 0xFFFF, quote)
    if kind == "unreach":
        return icmp4(3, 3, 0, quote)
    return icmp4(11, 0, 0, quote)


# ---- IPv6 ------------------------------------------------------------------

def ip6_header(plen, nxt, src, dst, hlim=64, tclass=TOS):
    word = (6 << 28) | (tclass << 20)
    return struct.pack("!IHBB16s16s", word, plen, nxt, hlim,
                       socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst))


def icmp6(typ, code, rest, quote, src, dst):
    m = struct.pack("!BBHI", typ, code, 0, rest) + quote
    pseudo = (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst)
              + struct.pack("!IxxxB", len(m), 58))
    return m[:2] + struct.pack("!H", csum(pseudo + m)) + m[4:]


def forge6(kind, probe, mtu, src):
    """The ICMPv6 message of kind that answers the IPv6 datagram probe, from src
    to the probe's source."""
    to = socket.inet_ntop(socket.AF_INET6, probe[8:24])
    quote = probe[:1232]  # 1280 bytes of error: 40 + 8 + 1232
    if kind == "fragment":
        # A fragment header between the IPv6 header and the UDP one: the
        # first fragment of a datagram of 65535 bytes, more to come.
        nxt = quote[6]
        frag = struct.pack("!BBHI", nxt, 0, 0x0001, 0x5EED)
        head = bytearray(quote[:40])
        head[4:6] = struct.pack("!H", 65535 - 40)
        head[6] = 44
        quote = (bytes(head) + frag + quote[40:])[:1232]
        return icmp6(3, 0, 0, quote, src, to)
    if kind == "mtu":
        return icmp6(2, 0, mtu, quote, src, to)
    if kind == "unreach":
        return icmp6(1, 4, 0, quote, src, to)
    return icmp6(3, 0, 0, quote, src, to)


# ---- sending -----------------------------------------------------------------

class Sender:
    """Raw sockets that take whole IP packets (IPv6 too: IPPROTO_RAW), and the tally."""

    def __init__(self):
        self.s4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.s6 = None
        self.sent = {}
        self.errors = 0
        self.n = 0

    def send4(self, kind, msg, src, to):
        self.n += 1
        pkt = ip_header(socket.IPPROTO_ICMP, 20 + len(msg), src, to, ident=self.n & 0xFFFF) + msg
        self._send(kind, self.s4, pkt, (to, 0))

    def send6(self, kind, msg, src, to):
        if self.s6 is None:
            self.s6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
        pkt = ip6_header(len(msg), 58, src, to) + msg
        self._send(kind, self.s6, pkt, (to, 0))

    def _send(self, kind, sock, pkt, to):
        try:
            sock.sendto(pkt, to)
            self.sent[kind] = self.sent.get(kind, 0) + 1
        except OSError:
            self.errors += 1

    def total(self):
        return sum(self.sent.values())

    def summary(self, start, kinds):
        print("sent %d in %.1f s, %d send errors" % (self.total(), time.monotonic() - start, self.errors))
        for k in kinds:
            print("  %-10s %d" % (k, self.sent.get(k, 0)))
        sys.stdout.flush()


def ready(path):
    if path:
        with open(path, "w") as f:
            f.write("ready\n")


def span(text, what):
    try:
        lo, _, hi = text.partition("-")
        lo = int(lo) if lo else 0
        hi = int(hi) if hi else (lo if not text.endswith("-") else 1 << 30)
    except ValueError:
        sys.exit("forge.py: %s wants LO-HI, not %r" % (what, text))
    if lo > hi or lo < 0:
        sys.exit("forge.py: %s wants LO-HI with LO <= HI, not %r" % (what, text))
    return lo, hi


def pacer(rate):
    """A function that sleeps to keep at most rate calls a second (0: no cap)."""
    start = time.monotonic()
    calls = [0]

    def wait():
        calls[0] += 1
        if rate > 0:
            delay = start + calls[0] / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    return wait


# ---- on the path -------------------------------------------------------------

def probe_of(data, proto, a):
    """(family, size) when data (an IP packet) is a UDP probe to answer, else None."""
    if proto == ETH_P_IP and len(data) >= 28 and data[0] >> 4 == 4 and data[9] == 17:
        hl = 4 * (data[0] & 0x0F)
        if len(data) < hl + 8 or struct.unpack("!H", data[6:8])[0] & 0x1FFF:
            return None
        src, dport = socket.inet_ntoa(data[12:16]), struct.unpack("!H", data[hl + 2:hl + 4])[0]
        size = struct.unpack("!H", data[2:4])[0]
        fam = 4
    elif proto == ETH_P_IPV6 and len(data) >= 48 and data[0] >> 4 == 6 and data[6] == 17:
        src = socket.inet_ntop(socket.AF_INET6, data[8:24])
        dport = struct.unpack("!H", data[42:44])[0]
        size = 40 + struct.unpack("!H", data[4:6])[0]
        fam = 6
    else:
        return None
    if str(fam) not in a.family or not a.port <= dport < a.port + a.ports:
        return None
    if a.victims and ipaddress.ip_address(src) not in a.victims:
        return None
    return fam, size


def wanted(kind, fam, size, a):
    if a.sizes is not None:
        return a.sizes[0] <= size <= a.sizes[1]
    if kind == "mtu":
        mtu, least = (a.mtu, 68) if fam == 4 else (a.mtu6, 1280)
        return size <= mtu or mtu < least
    return True


def onpath(a, stop):
    rx = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    tx = Sender()
    start = time.monotonic()
    wait = pacer(a.rate)
    ready(a.ready)
    seen = 0
    while not stop and tx.total() < a.count and time.monotonic() - start < a.seconds:
        r, _, _ = select.select([rx], [], [], 0.2)
        if not r:
            continue
        try:
            data, addr = rx.recvfrom(65535)
        except InterruptedError:
            continue
        if addr[2] == PACKET_OUTGOING:
            continue
        p = probe_of(data, addr[1], a)
        if p is None:
            continue
        fam, size = p
        seen += 1
        for kind in a.kinds:
            if not wanted(kind, fam, size, a) or tx.total() >= a.count:
                continue
            if fam == 4:
                to = socket.inet_ntoa(data[12:16])
                tx.send4(kind, forge4(kind, data, a.mtu), a.src, to)
            else:
                to = socket.inet_ntop(socket.AF_INET6, data[8:24])
                tx.send6(kind, forge6(kind, data, a.mtu6, a.src6), a.src6, to)
            wait()
    tx.summary(start, a.kinds)
    print("probes seen %d" % seen)


# ---- off the path --------------------------------------------------------------

def guessed_probe(a, fam, size, sport, dport, ident):
    """The first bytes of a datagram from a.to to a.dest as guessed: its IP and
    UDP headers and a first payload word that holds ident (IPv6's only
    per-probe field that an error quotes)."""
    if fam == 4:
        ip = ip_header(17, size, a.to, a.dest, ident=ident, frag=0x4000 if a.df else 0, ttl=1, tos=0)
        return ip + struct.pack("!HHHHI", sport, dport, size - 20, 0, ident)
    head = ip6_header(size - 40, 17, a.to, a.dest, hlim=1, tclass=0)
    return head + struct.pack("!HHHHI", sport, dport, size - 40, 0, ident)


def blind(a, stop):
    fam = ipaddress.ip_address(a.to).version
    if ipaddress.ip_address(a.dest).version != fam:
        sys.exit("forge.py: --to and --dest are of one family")
    src = a.src if fam == 4 else a.src6
    if a.src_given and ipaddress.ip_address(a.src_given).version == fam:
        src = a.src_given
    tx = Sender()
    start = time.monotonic()
    wait = pacer(a.rate)
    guesses = itertools.product(range(a.sport[0], a.sport[1] + 1), range(a.port, a.port + a.ports),
                                range(a.ids[0], a.ids[1] + 1))
    kinds = itertools.cycle(a.kinds)
    sizes = itertools.cycle(a.size)
    first = True
    while not stop and tx.total() < a.count and time.monotonic() - start < a.seconds:
        try:
            sport, dport, ident = next(guesses)
        except StopIteration:
            guesses = itertools.product(range(a.sport[0], a.sport[1] + 1), range(a.port, a.port + a.ports),
                                        range(a.ids[0], a.ids[1] + 1))
            continue
        kind = next(kinds)
        probe = guessed_probe(a, fam, next(sizes), sport, dport, ident & 0xFFFF if fam == 4 else ident)
        if fam == 4:
            tx.send4(kind, forge4(kind, probe, a.mtu), src, a.to)
        else:
            tx.send6(kind, forge6(kind, probe, a.mtu6, src), src, a.to)
        if first:
            ready(a.ready)
            first = False
        wait()
    tx.summary(start, a.kinds)


def main():
    p = argparse.ArgumentParser(
        prog="forge.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Forged ICMP errors against a UDP prober, on the path or off it (blind).",
        epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("mode", choices=("onpath", "blind"))
    p.add_argument("--kinds", default="fragment,mtu,unreach",
                   help="comma-separated kinds: fragment, mtu, unreach, te (default fragment,mtu,unreach)")
    p.add_argument("--from", dest="src_given", help="the forger's address (IPv4 or IPv6)")
    p.add_argument("--from6", help="the forger's IPv6 address (onpath; default 2001:2:0:99::9)")
    p.add_argument("--family", default="46", choices=("4", "6", "46"), help="onpath: families answered")
    p.add_argument("--victim", default="", help="onpath: answer only probes from these addresses (comma-separated)")
    p.add_argument("--to", help="blind: the prober's address")
    p.add_argument("--dest", help="blind: the address the prober probes")
    p.add_argument("--port", type=int, default=33434, help="first destination port of the probes")
    p.add_argument("--ports", type=int, default=64, help="destination ports from --port on")
    p.add_argument("--sport", default="32768-65535", help="blind: source ports guessed, LO-HI")
    p.add_argument("--ids", default="1-2000", help="blind: IP identifications (IPv6: first words) guessed, LO-HI")
    p.add_argument("--size", default="100", help="blind: the quoted datagrams' total lengths, comma-separated")
    p.add_argument("--df", action="store_true", help="blind: the quoted IPv4 header has don't-fragment set")
    p.add_argument("--mtu", type=int, default=300, help="the next-hop MTU of fragmentation needed")
    p.add_argument("--mtu6", type=int, default=1280, help="the MTU of packet too big")
    p.add_argument("--sizes", help="onpath: answer only probes of LO-HI bytes")
    p.add_argument("--rate", type=float, default=None, help="packets a second (onpath default 0: no cap; blind 1000)")
    p.add_argument("--count", type=int, default=1 << 62, help="packets in all")
    p.add_argument("--seconds", type=float, default=3600.0, help="how long at most")
    p.add_argument("--ready", help="a file written once ready")
    a = p.parse_args()

    a.kinds = [k for k in a.kinds.split(",") if k]
    bad = [k for k in a.kinds if k not in KINDS]
    if bad or not a.kinds:
        p.error("unknown kind %s (want %s)" % (",".join(bad) or "(none)", ", ".join(KINDS)))
    a.src, a.src6 = "198.18.99.9", a.from6 or "2001:2:0:99::9"
    try:
        if a.src_given:
            v = ipaddress.ip_address(a.src_given).version
            if v == 4:
                a.src = a.src_given
            elif not a.from6:
                a.src6 = a.src_given
        ipaddress.IPv6Address(a.src6)
        a.victims = [ipaddress.ip_address(v) for v in a.victim.split(",") if v]
        for x in (a.to, a.dest):
            if x is not None:
                ipaddress.ip_address(x)
    except ValueError as e:
        p.error(str(e))
    if not 0 < a.port < 65536 or not 0 < a.ports <= 65536 - a.port:
        p.error("bad --port or --ports")
    if not 1 <= a.mtu <= 65535 or not 1 <= a.mtu6 < 1 << 32:
        p.error("bad --mtu or --mtu6")
    a.sizes = span(a.sizes, "--sizes") if a.sizes else None
    a.sport = span(a.sport, "--sport")
    a.ids = span(a.ids, "--ids")
    if a.sport[1] > 65535 or a.ids[1] >= 1 << 32:
        p.error("bad --sport or --ids")
    if a.rate is None:
        a.rate = 0.0 if a.mode == "onpath" else 1000.0
    if a.rate < 0 or (a.mode == "blind" and a.rate == 0):
        p.error("bad --rate")
    if a.mode == "blind":
        if not a.to or not a.dest:
            p.error("blind wants --to and --dest")
        try:
            a.size = [int(x) for x in a.size.split(",")]
        except ValueError:
            p.error("bad --size (numbers, comma-separated)")
        if not all(48 <= x <= 65535 for x in a.size):
            p.error("bad --size (48 to 65535)")

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    (onpath if a.mode == "onpath" else blind)(a, stop)


if __name__ == "__main__":
    main()
