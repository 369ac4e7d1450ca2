#!/usr/bin/env python3
"""A hand-made UDP prober for checking the lab from outside tervalin.

    lab/probe.py [--ttl T] [--count N] [--interval S] [--size BYTES] [--port P]
                 [--ports K] [--sport PORT] [--wait S] DEST

Sends N UDP datagrams of BYTES bytes (IP header included) from one socket
(one source port, PORT or any free one) to DEST, the i-th to port P + i % K, with time to live T,
one every S seconds (0: back to back), and listens on a raw ICMP socket for
the errors they set off (time exceeded, port unreachable, ...).  Each probe
carries its number in its first four payload bytes, which every error quotes.
An IPv6 DEST is probed over IPv6: T is the hop limit, BYTES counts the 40-byte
IPv6 header (at least 52), and the errors are ICMPv6 ones (time exceeded 3/0,
port unreachable 1/4, address unreachable 1/3).
Prints one line per probe, in order:

    SEQ PORT SIZE FROM TYPE CODE RTT_MS AT     ("- - - -" when nothing came)

(AT: when it was sent, in seconds after the first probe, to the microsecond)

then "sent N answered A seconds T" (T: from the first send to the last).
Departures are read from the clock right before each send, arrivals from the
kernel's receive timestamp (SO_TIMESTAMPNS): round trips carry some tens of
microseconds of this host's own work.
"""
import argparse
import ipaddress
import select
import socket
import struct
import sys
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest")
    ap.add_argument("--ttl", type=int, default=64)
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("--interval", type=float, default=0.1)
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--port", type=int, default=33434)
    ap.add_argument("--ports", type=int, default=1)
    ap.add_argument("--sport", type=int, default=0)
    ap.add_argument("--wait", type=float, default=1.0)
    a = ap.parse_args()
    try:
        v6 = ipaddress.ip_address(a.dest).version == 6
    except ValueError:
        ap.error("DEST is an IPv4 or IPv6 address")
    headers = 48 if v6 else 28  # IP and UDP headers
    if a.size < headers + 4 or a.size > 65535 or a.count < 1 or a.ports < 1 or not 1 <= a.ttl <= 255:
        ap.error("bad size, count, ports or ttl")

    if v6:
        rx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        tx = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, a.ttl)
        tx.bind(("::", a.sport))
        dest = socket.inet_pton(socket.AF_INET6, a.dest)
    else:
        rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, a.ttl)
        tx.bind(("0.0.0.0", a.sport))
        dest = socket.inet_aton(a.dest)
    rx.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    rx.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 8 << 20)
    rx.setblocking(False)
    tx.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)

    sent = {}     # seq -> departure (ns)
    at = {}       # seq -> departure (s, monotonic)
    answers = {}  # seq -> (from, type, code, rtt ns)
    pad = b"\0" * (a.size - headers - 4)

    def quoted_udp(data):
        """The UDP header and payload of our probe that an ICMP error quotes, or None."""
        if v6:
            # A raw ICMPv6 socket hands over the message alone.
            icmp = data
            if len(icmp) < 8 + 40 + 12 or icmp[0] not in (1, 3):
                return None
            inner = icmp[8:]
            if inner[6] != socket.IPPROTO_UDP or inner[24:40] != dest:
                return None
            return icmp, inner[40:]
        icmp = data[(data[0] & 15) * 4:]
        if len(icmp) < 8 + 20 + 12 or icmp[0] not in (3, 11):
            return None
        inner = icmp[8:]
        iihl = (inner[0] & 15) * 4
        if inner[9] != socket.IPPROTO_UDP or inner[16:20] != dest:
            return None
        return icmp, inner[iihl:]

    def take():
        while True:
            try:
                data, anc, _, addr = rx.recvmsg(2048, 256)
            except BlockingIOError:
                return
            stamp = time.clock_gettime_ns(time.CLOCK_REALTIME)
            for level, kind, val in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(val) >= 16:
                    sec, nsec = struct.unpack("qq", val[:16])
                    stamp = sec * 1000000000 + nsec
            quote = quoted_udp(data)
            if quote is None:
                continue
            icmp, udp = quote
            if len(udp) < 12 or struct.unpack("!H", udp[0:2])[0] != tx.getsockname()[1]:
                continue
            seq = struct.unpack("!I", udp[8:12])[0]
            if seq in sent and seq not in answers:
                answers[seq] = (addr[0], icmp[0], icmp[1], stamp - sent[seq])

    t0 = time.monotonic()
    for i in range(a.count):
        if a.interval > 0:
            due = t0 + i * a.interval
            while True:
                left = due - time.monotonic()
                if left <= 0:
                    break
                select.select([rx], [], [], left)
                take()
        port = a.port + i % a.ports
        at[i] = time.monotonic() - t0
        sent[i] = time.clock_gettime_ns(time.CLOCK_REALTIME)
        tx.sendto(struct.pack("!I", i) + pad, (a.dest, port))
    t1 = time.monotonic()
    end = t1 + a.wait
    while len(answers) < a.count and time.monotonic() < end:
        select.select([rx], [], [], max(0.0, end - time.monotonic()))
        take()
    take()

    out = []
    for i in range(a.count):
        port = a.port + i % a.ports
        if i in answers:
            frm, typ, code, rtt = answers[i]
            out.append("%d %d %d %s %d %d %.3f %.6f" % (i, port, a.size, frm, typ, code, rtt / 1e6, at[i]))
        else:
            out.append("%d %d %d - - - - %.6f" % (i, port, a.size, at[i]))
    out.append("sent %d answered %d seconds %.3f" % (a.count, len(answers), t1 - t0))
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
