#!/usr/bin/env python3
"""Writes the seed corpus of methods_fuzz: answers and look-alikes to a
100-byte probe of each method, from 198.18.0.1 to 198.18.2.2 (2001:2::1 to
2001:2:0:2::2): UDP ports 0x9234 and 33441 (53 to a fixed port), an echo
request of identifier 0x9234 and sequence number 7, a SYN from port 0x9234
to 80 with sequence number 0x01020304 (over IPv6 the UDP tag too). Each
input starts with the byte methods_fuzz reads: the method (bits 0-1: udp,
udp-fixed, icmp, tcp), IPv6 (bit 2) and the destination as the sender
(bit 3)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "methods")

SRC4, DST4, ROUTER4 = bytes([198, 18, 0, 1]), bytes([198, 18, 2, 2]), bytes([198, 18, 1, 1])
SRC6 = bytes.fromhex("20010002000000000000000000000001")
DST6 = bytes.fromhex("20010002000000020000000000000002")
UDP, FIXED, ICMP, TCP = 0, 1, 2, 3
SIZE = 100
ISN = 0x01020304
TAG = 0x01020304


def ip4(proto, total, src, dst):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, proto, 0, src, dst)


def message(method, ipv6, seq=7, isn=ISN):
    """The probe's message after its IP header, SIZE bytes in all."""
    n = SIZE - (40 if ipv6 else 20)
    if method == ICMP:
        body = struct.pack("!BBHHH", 128 if ipv6 else 8, 0, 0, 0x9234, seq)
    elif method == TCP:
        body = struct.pack("!HHIIBBHHH", 0x9234, 80, isn, 0, 5 << 4, 0x02, 65535, 0, 0)
    else:
        dport = 33441 if method == UDP else 53
        body = struct.pack("!HHHH", 0x9234, dport, n, 0) + (struct.pack("!I", TAG) if ipv6 else b"")
    return body + b"\0" * (n - len(body))


def datagram(method, ipv6, msg):
    proto = {ICMP: 58 if ipv6 else 1, TCP: 6}.get(method, 17)
    if ipv6:
        return struct.pack("!IHBB", 0x60000000, len(msg), proto, 64) + SRC6 + DST6 + msg
    return ip4(proto, 20 + len(msg), SRC4, DST4) + msg


def error(ipv6, typ, code, quoted):
    """A router's ICMP error quoting `quoted` (IPv4 within 576 bytes)."""
    if ipv6:
        return struct.pack("!BBHI", typ, code, 0, 0) + quoted
    quoted = quoted[:576 - 28]
    return ip4(1, 28 + len(quoted), ROUTER4, SRC4) + struct.pack("!BBHI", typ, code, 0, 0) + quoted


def echo_reply(ipv6, msg):
    msg = bytes([129 if ipv6 else 0]) + msg[1:]
    return msg if ipv6 else ip4(1, 20 + len(msg), DST4, SRC4) + msg


def segment(ipv6, flags, ack, sport=80, dport=0x9234, src=DST4):
    t = struct.pack("!HHIIBBHHH", sport, dport, 0x12345678, ack, 5 << 4, flags, 0, 0, 0)
    return t if ipv6 else ip4(6, 40, src, SRC4) + t


def seeds(ipv6):
    te = (3, 0) if ipv6 else (11, 0)
    unreach = (1, 4) if ipv6 else (3, 3)
    data = SIZE - (40 if ipv6 else 20) - 20
    s = {}
    for method, name in ((UDP, "udp"), (FIXED, "fixed"), (ICMP, "icmp"), (TCP, "tcp")):
        q = datagram(method, ipv6, message(method, ipv6))
        s[(method, False, name + "_time_exceeded")] = error(ipv6, *te, q)
        s[(method, True, name + "_unreachable")] = error(ipv6, *unreach, q)
        s[(method, False, name + "_quote_cut")] = error(ipv6, *te, q[:(40 if ipv6 else 20) + 6])
    echo = message(ICMP, ipv6)
    s[(ICMP, True, "echo_reply")] = echo_reply(ipv6, echo)
    s[(ICMP, False, "echo_reply_elsewhere")] = echo_reply(ipv6, echo)
    s[(ICMP, True, "echo_reply_seq")] = echo_reply(ipv6, message(ICMP, ipv6, seq=8))
    s[(ICMP, True, "echo_reply_short")] = echo_reply(ipv6, echo[:-1])
    s[(ICMP, False, "icmp_quoting_udp")] = error(ipv6, *te, datagram(UDP, ipv6, message(UDP, ipv6)))
    s[(TCP, False, "tcp_quoting_other_seq")] = error(ipv6, *te, datagram(TCP, ipv6, message(TCP, ipv6, isn=ISN + 1)))
    s[(TCP, True, "syn_ack")] = segment(ipv6, 0x12, ISN + 1)
    s[(TCP, True, "rst_ack_data")] = segment(ipv6, 0x14, ISN + 1 + data)
    s[(TCP, True, "rst_ack")] = segment(ipv6, 0x14, ISN + 1)
    s[(TCP, True, "rst")] = segment(ipv6, 0x04, ISN + 1)
    s[(TCP, True, "wrong_ack")] = segment(ipv6, 0x12, ISN + 2)
    s[(TCP, True, "pure_ack")] = segment(ipv6, 0x10, ISN + 1)
    s[(TCP, True, "other_ports")] = segment(ipv6, 0x12, ISN + 1, sport=81)
    s[(TCP, False, "syn_ack_elsewhere")] = segment(ipv6, 0x12, ISN + 1, src=ROUTER4)
    s[(TCP, True, "segment_cut")] = segment(ipv6, 0x12, ISN + 1)[:-1]
    s[(UDP, True, "segment_to_udp")] = segment(ipv6, 0x12, ISN + 1)
    return s


os.makedirs(OUT, exist_ok=True)
for ipv6 in (False, True):
    for (method, from_dest, name), data in seeds(ipv6).items():
        flag = method | (4 if ipv6 else 0) | (8 if from_dest else 0)
        with open(os.path.join(OUT, ("v6_" if ipv6 else "v4_") + name), "wb") as f:
            f.write(bytes([flag]) + data)
with open(os.path.join(OUT, "empty"), "wb") as f:
    f.write(b"\x0b")
