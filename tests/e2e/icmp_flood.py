#!/usr/bin/env python3
"""Floods a host with malformed and foreign ICMP packets through a raw socket
(IP header written here), at a fixed rate, for a bounded time and count.

None of the packets answers a probe of the program under test, whose UDP
source port (--ident) and destination ports (--port .. --port+63) are given:
they quote other ports, quote too little, carry a broken quoted header length,
quote other protocols, or are of types and codes that never answer a probe.
A packet that truly quotes a fragment of one of its probes would end its run
by design, so fragments are only quoted with other ports or by non-answers.

Every packet carries DSCP 11 (TOS 0x2c) so that a filter rule at the receiver
can count them.  Prints the number sent per kind on exit (also on SIGTERM).

  icmp_flood.py --to ADDR --from ADDR[,ADDR...] --ident N [--port N]
                [--probe-dst ADDR] [--rate PPS] [--seconds S] [--count N] [--ready FILE]
"""
import argparse
import itertools
import signal
import socket
import struct
import sys
import time

TOS = 0x2C


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip_header(proto, total, src, dst, ihl=5, frag=0, ident=0, tos=0, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, tos, total, ident, frag, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    # Options beyond 20 bytes are NOPs (valid, so the receiving kernel keeps them).
    h += b"\x01" * (4 * ihl - 20)
    return h[:10] + struct.pack("!H", csum(h)) + h[12:]


def quote(sport, dport, src, dst, proto=17, ihl=5, frag=0, length=80, first=None):
    """The first bytes of a datagram as an ICMP error quotes them: its IP header
    and 8 bytes of its UDP header.  `first` overrides byte 0 (version and
    header length) without moving anything."""
    h = bytearray(ip_header(proto, length, src, dst, ihl=ihl, frag=frag, ttl=1))
    if first is not None:
        h[0] = first
    return bytes(h) + struct.pack("!HHHH", sport, dport, length - 4 * ihl, 0)


def icmp(typ, code, body, rest=0):
    m = struct.pack("!BBHI", typ, code, 0, rest) + body
    return m[:2] + struct.pack("!H", csum(m)) + m[4:]


def kinds(a):
    """(name, builder(i, src) -> ICMP message bytes, outer IP header length in words)."""
    me, dest = a.to, a.probe_dst
    inrange = lambda i: (a.port + i % 64) & 0xFFFF       # a dport one of our probes may carry
    outside = lambda i: (a.port + 64 + i % 200) & 0xFFFF  # never one of ours
    other = lambda i: 0x1000 + i % 0x6000                 # never ours: ours is 0x8000 or above
    q = lambda *x, **k: quote(*x, me, dest, **k)
    return [
        ("wrong_dport", lambda i: icmp(11, 0, q(a.ident, outside(i))), 5),
        ("wrong_sport", lambda i: icmp(11, 0, q(other(i), inrange(i))), 5),
        ("unreach_wrong_sport", lambda i: icmp(3, 3, q(other(i), inrange(i))), 5),
        ("unreach_wrong_dport", lambda i: icmp(3, 3, q(a.ident, outside(i))), 5),
        # Quoted header lengths that put the ports elsewhere: 0 words (ports
        # read from the version byte, never 0x8000 or above), 1 word (the
        # zero identification field), 6 and 15 words (past the real ports).
        ("qnibble0", lambda i: icmp(11, 0, q(a.ident, inrange(i), first=0x40)), 5),
        ("qnibble1", lambda i: icmp(11, 0, q(a.ident, inrange(i), first=0x41)), 5),
        ("qnibble6", lambda i: icmp(3, 3, q(a.ident, inrange(i), first=0x46)), 5),
        ("qnibble15", lambda i: icmp(11, 0, q(a.ident, inrange(i), first=0x4F) + b"\0" * 48), 5),
        # Quotes cut short of the ports (or of the quoted header itself).
        ("cut0", lambda i: icmp(11, 0, b""), 5),
        ("cut10", lambda i: icmp(11, 0, q(a.ident, inrange(i))[:10]), 5),
        ("cut21", lambda i: icmp(3, 3, q(a.ident, inrange(i))[:21]), 5),
        ("cut23", lambda i: icmp(11, 0, q(a.ident, inrange(i))[:23]), 5),
        ("not_udp", lambda i: icmp(3, 3, q(a.ident, inrange(i), proto=6)), 5),
        ("not_udp_icmp", lambda i: icmp(11, 0, q(a.ident, inrange(i), proto=1)), 5),
        # Fragments: quoted with other ports, or by packets that are no answers.
        ("frag_wrong_sport", lambda i: icmp(11, 0, q(other(i), inrange(i), frag=0x2000)), 5),
        ("frag_unreach_wrong_dport", lambda i: icmp(3, 3, q(a.ident, outside(i), frag=0x2000)), 5),
        ("frag_reassembly", lambda i: icmp(11, 1, q(a.ident, inrange(i), frag=0x2000)), 5),
        ("frag_echo_reply", lambda i: icmp(0, 0, q(a.ident, inrange(i), frag=0x2000), rest=i), 5),
        ("frag_type42", lambda i: icmp(42, 0, q(a.ident, inrange(i), frag=0x2000)), 5),
        ("reassembly", lambda i: icmp(11, 1, q(a.ident, inrange(i))), 5),
        ("echo_reply", lambda i: icmp(0, 0, b"\xa5" * 56, rest=(0x4242 << 16) | (i & 0xFFFF)), 5),
        ("timestamp_reply", lambda i: icmp(14, 0, b"\0" * 12, rest=i), 5),
        ("type255", lambda i: icmp(255, 3, q(a.ident, inrange(i))), 5),
        ("type42", lambda i: icmp(42, 7, b"\x11" * (i % 40)), 5),
        # Fragmentation needed for a datagram of someone else, to an address
        # off the path (so no route of the host under test learns its MTU).
        ("fragneeded_foreign", lambda i: icmp(3, 4, quote(other(i), inrange(i), me, "198.19.250.1"), rest=576), 5),
        # The kernel caches a next-hop MTU from any fragmentation-needed that
        # quotes a datagram from one of its own addresses, socket or none,
        # and would then fragment the probes itself; quoted from an address
        # not its own, ours but for the port, it teaches the kernel nothing.
        ("fragneeded_wrong_dport",
         lambda i: icmp(3, 4, quote(a.ident, outside(i), "198.19.250.2", dest, frag=0x4000), rest=576), 5),
        # The outer header with options: the ICMP message starts at byte 24.
        ("options_wrong_sport", lambda i: icmp(11, 0, q(other(i), inrange(i))), 6),
        ("options_wrong_dport", lambda i: icmp(3, 3, q(a.ident, outside(i))), 7),
    ]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--to", required=True, help="address flooded")
    p.add_argument("--from", dest="sources", required=True, help="sender addresses, comma-separated")
    p.add_argument("--ident", type=int, required=True, help="UDP source port of the probes")
    p.add_argument("--port", type=int, default=33434, help="base UDP destination port of the probes")
    p.add_argument("--probe-dst", default="198.18.250.250", help="destination the quoted datagrams were for")
    p.add_argument("--rate", type=float, default=500.0)
    p.add_argument("--seconds", type=float, default=60.0)
    p.add_argument("--count", type=int, default=30000)
    p.add_argument("--ready", help="file written once the first packet is sent")
    a = p.parse_args()
    if not 0x8000 <= a.ident <= 0xFFFF:
        sys.exit("ident must be 32768 to 65535")

    sent = {}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sources = a.sources.split(",")
    ks = kinds(a)
    start = time.monotonic()
    interval = 1.0 / a.rate
    errors = 0
    for n in itertools.count():
        if stop or n >= a.count or time.monotonic() - start >= a.seconds:
            break
        name, build, ihl = ks[n % len(ks)]
        i = n // len(ks)
        src = sources[n % len(sources)]
        msg = build(i)
        pkt = ip_header(socket.IPPROTO_ICMP, 4 * ihl + len(msg), src, a.to, ihl=ihl, ident=n & 0xFFFF, tos=TOS) + msg
        try:
            s.sendto(pkt, (a.to, 0))
            sent[name] = sent.get(name, 0) + 1
            if a.ready and n == 0:
                with open(a.ready, "w") as f:
                    f.write("flooding\n")
        except OSError:
            errors += 1
        delay = start + (n + 1) * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    total = sum(sent.values())
    print("sent %d in %.1f s, %d send errors" % (total, time.monotonic() - start, errors))
    for name, _, _ in ks:
        print("  %-26s %d" % (name, sent.get(name, 0)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
