#!/usr/bin/env python3
"""Asks a destination by each protocol whether it answers (run as root).

    lab/reach.py [--wait S] DEST ASK...

ASK is one of
    echo             an ICMP (ICMPv6) echo request from a raw socket
    tcp:PORT         a TCP connection, made and closed at once
    udp:PORT         a UDP datagram, with a raw ICMP socket listening for
                     the error it draws
    syn:PORT:BYTES   a hand-made SYN (no options) carrying BYTES of data,
                     from a raw socket and a source port no socket owns, so
                     that this host's own stack answers a SYN-ACK with RST

and each prints one line, in order:
    echo answered | echo silent
    tcp:PORT open | tcp:PORT closed (RST) | tcp:PORT silent
    udp:PORT port-unreachable | udp:PORT unreachable TYPE/CODE | udp:PORT silent
    syn:PORT:BYTES FLAGS ack=+N iplen=L | syn:PORT:BYTES silent
        (FLAGS of the first answer: SA for SYN-ACK, RA for RST-ACK, R for
        RST; N its acknowledgement number less the SYN's sequence number;
        L its IP total length, 40 + payload length for IPv6)
port-unreachable is the family's own (3/3, ICMPv6 1/4).  An IPv6 DEST is
asked over IPv6.  S (default 1) is how long each ask waits.
"""
import argparse
import ipaddress
import os
import random
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def local_address(family, dest):
    """The source address the routing table picks for dest."""
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.connect((dest, 9))
    addr = s.getsockname()[0]
    s.close()
    return addr


def wait_for(sock, wait, match):
    """Reads sock until match(data) gives something other than None, or wait runs out."""
    end = time.monotonic() + wait
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return None
        if not select.select([sock], [], [], left)[0]:
            return None
        got = match(sock.recv(65535))
        if got is not None:
            return got


def strip_ip(v6, data):
    """A raw IPv4 socket hands over the IP header too; a raw IPv6 one does not."""
    return data if v6 else data[(data[0] & 15) * 4:]


def ask_echo(v6, dest, wait):
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    proto = socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP
    request, reply = (128, 129) if v6 else (8, 0)
    ident = os.getpid() & 0xFFFF
    s = socket.socket(fam, socket.SOCK_RAW, proto)
    body = struct.pack("!HH", ident, 1) + b"reach" * 8
    msg = struct.pack("!BBH", request, 0, 0) + body
    if not v6:  # the kernel computes ICMPv6 checksums itself
        msg = struct.pack("!BBH", request, 0, checksum(msg)) + body
    s.sendto(msg, (dest, 0))

    def match(data):
        icmp = strip_ip(v6, data)
        if len(icmp) >= 8 and icmp[0] == reply and struct.unpack("!H", icmp[4:6])[0] == ident:
            return True
        return None
    got = wait_for(s, wait, match)
    s.close()
    return "answered" if got else "silent"


def ask_tcp(v6, dest, port, wait):
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(wait)
    try:
        s.connect((dest, port))
        return "open"
    except ConnectionRefusedError:
        return "closed"
    except (socket.timeout, TimeoutError):
        return "silent"
    finally:
        s.close()


def ask_udp(v6, dest, port, wait):
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    rx = socket.socket(fam, socket.SOCK_RAW, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
    tx = socket.socket(fam, socket.SOCK_DGRAM)
    tx.bind(("::" if v6 else "0.0.0.0", 0))
    sport = tx.getsockname()[1]
    tx.sendto(b"reach", (dest, port))
    errors = (1,) if v6 else (3,)

    def match(data):
        icmp = strip_ip(v6, data)
        if len(icmp) < 8 + 8 or icmp[0] not in errors:
            return None
        inner = icmp[8:]
        if v6:
            if len(inner) < 48 or inner[6] != socket.IPPROTO_UDP:
                return None
            udp = inner[40:]
        else:
            if len(inner) < 28 or inner[9] != socket.IPPROTO_UDP:
                return None
            udp = inner[(inner[0] & 15) * 4:]
        if struct.unpack("!HH", udp[:4]) != (sport, port):
            return None
        return (icmp[0], icmp[1])
    got = wait_for(rx, wait, match)
    rx.close()
    tx.close()
    if got is None:
        return "silent"
    if got == ((1, 4) if v6 else (3, 3)):
        return "port-unreachable"
    return "unreachable %d/%d" % got


def ask_syn(v6, dest, port, size, wait):
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    src = local_address(fam, dest)
    s = socket.socket(fam, socket.SOCK_RAW, socket.IPPROTO_TCP)
    sport = random.randint(40000, 59999)
    seq = random.randint(0, 0xFFFFFFFF)
    data = bytes((i & 0xFF for i in range(size)))
    hdr = struct.pack("!HHIIBBHHH", sport, port, seq, 0, 5 << 4, 0x02, 64240, 0, 0)
    seg = hdr + data
    if v6:
        pseudo = (socket.inet_pton(fam, src) + socket.inet_pton(fam, dest) +
                  struct.pack("!IxxxB", len(seg), socket.IPPROTO_TCP))
    else:
        pseudo = (socket.inet_aton(src) + socket.inet_aton(dest) +
                  struct.pack("!xBH", socket.IPPROTO_TCP, len(seg)))
    csum = checksum(pseudo + seg)
    seg = seg[:16] + struct.pack("!H", csum) + seg[18:]
    s.sendto(seg, (dest, 0))

    def match(pkt):
        if v6:
            tcp, iplen = pkt, 40 + len(pkt)
        else:
            tcp, iplen = strip_ip(False, pkt), struct.unpack("!H", pkt[2:4])[0]
        if len(tcp) < 20 or struct.unpack("!HH", tcp[:4]) != (port, sport):
            return None
        ack = struct.unpack("!I", tcp[8:12])[0]
        flags = tcp[13]
        name = ("S" if flags & 0x02 else "") + ("R" if flags & 0x04 else "") + ("A" if flags & 0x10 else "")
        return "%s ack=+%d iplen=%d" % (name, (ack - seq) & 0xFFFFFFFF, iplen)
    got = wait_for(s, wait, match)
    s.close()
    return got or "silent"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dest")
    ap.add_argument("asks", nargs="+")
    ap.add_argument("--wait", type=float, default=1.0)
    a = ap.parse_args()
    try:
        v6 = ipaddress.ip_address(a.dest).version == 6
    except ValueError:
        ap.error("DEST is an IPv4 or IPv6 address")
    for ask in a.asks:
        kind, _, rest = ask.partition(":")
        try:
            if kind == "echo" and not rest:
                said = ask_echo(v6, a.dest, a.wait)
            elif kind == "tcp":
                said = ask_tcp(v6, a.dest, int(rest), a.wait)
            elif kind == "udp":
                said = ask_udp(v6, a.dest, int(rest), a.wait)
            elif kind == "syn":
                port, size = (int(x) for x in rest.split(":"))
                said = ask_syn(v6, a.dest, port, size, a.wait)
            else:
                ap.error("unknown ASK %s" % ask)
        except ValueError:
            ap.error("bad ASK %s" % ask)
        print("%s %s" % (ask, said), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
