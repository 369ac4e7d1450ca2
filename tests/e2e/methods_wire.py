#!/usr/bin/env python3
"""Reads a capture of the source's link (pcap, Ethernet frames) and prints,
one per line, every ICMP, TCP or UDP packet of either family that went
between SRC and DST, as space-separated fields:

  DIR PROTO TTL LEN KIND A B C D FLAGS PAYLOAD

DIR "out" (from SRC to DST) or "in" (from DST or any router back to SRC);
PROTO icmp, tcp or udp; TTL the hop limit; LEN the IP packet's length with
its header; PAYLOAD the bytes after the ICMP, TCP or UDP header. For ICMP
and ICMPv6 KIND is the type/code, A the identifier, B the sequence number,
C the checksum (of echo requests and replies; otherwise "-"); for TCP KIND
"tcp", A and B the source and destination ports, C the sequence number, D
the acknowledgement number, FLAGS the flags as letters (S, A, R, F, P); for
UDP KIND "udp", A and B the ports, C the checksum. Fields that a protocol
lacks are "-".

  methods_wire.py PCAP SRC DST
"""
import ipaddress
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            return
        magic = struct.unpack("<I", head[:4])[0]
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            _, _, incl, _ = struct.unpack(endian + "IIII", rec)
            data = f.read(incl)
            if len(data) < incl:
                return
            yield data


def flag_letters(b):
    return "".join(c for bit, c in ((0x02, "S"), (0x10, "A"), (0x04, "R"), (0x01, "F"), (0x08, "P")) if b & bit) or "-"


def transport(proto, seg, length):
    """KIND A B C D FLAGS PAYLOAD for one transport header."""
    if proto in (1, 58) and len(seg) >= 8:
        typ, code, cks, ident, seq = struct.unpack("!BBHHH", seg[:8])
        echo = (proto == 1 and typ in (0, 8)) or (proto == 58 and typ in (128, 129))
        return ("icmp", "%d/%d" % (typ, code), ident if echo else "-", seq if echo else "-",
                cks if echo else "-", "-", "-", len(seg) - 8)
    if proto == 6 and len(seg) >= 20:
        sport, dport, seq, ack, off, flags = struct.unpack("!HHIIBB", seg[:14])
        return ("tcp", "tcp", sport, dport, seq, ack, flag_letters(flags), length - (off >> 4) * 4)
    if proto == 17 and len(seg) >= 8:
        sport, dport, _, cks = struct.unpack("!HHHH", seg[:8])
        return ("udp", "udp", sport, dport, cks, "-", "-", len(seg) - 8)
    return None


def main():
    path, src, dst = sys.argv[1], ipaddress.ip_address(sys.argv[2]), ipaddress.ip_address(sys.argv[3])
    for frame in packets(path):
        etype = struct.unpack("!H", frame[12:14])[0]
        ip = frame[14:]
        if etype == 0x0800 and len(ip) >= 20:
            ihl = (ip[0] & 15) * 4
            total, ttl, proto = struct.unpack("!H", ip[2:4])[0], ip[8], ip[9]
            s, d = ipaddress.ip_address(ip[12:16]), ipaddress.ip_address(ip[16:20])
            seg, seglen = ip[ihl:total], total - ihl
        elif etype == 0x86DD and len(ip) >= 40:
            plen, proto, ttl = struct.unpack("!HBB", ip[4:8])
            s, d = ipaddress.ip_address(ip[8:24]), ipaddress.ip_address(ip[24:40])
            total, seg, seglen = 40 + plen, ip[40:40 + plen], plen
        else:
            continue
        if s == src and d == dst:
            way = "out"
        elif d == src:
            way = "in"
        else:
            continue
        t = transport(proto, seg, seglen)
        if t is None:
            continue
        print(way, t[0], ttl, total, *t[1:])


if __name__ == "__main__":
    main()
