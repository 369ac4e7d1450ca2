#!/usr/bin/env python3
"""Writes the seed corpus of classify6_fuzz: valid, edge and malformed ICMPv6
messages (as a raw socket reads them, without the IPv6 header) quoting probes
from 2001:2::1 to 2001:2:0:2::2 with source port 0x9234, destination port 33441
and the tag 7 in the first payload word."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "classify6")

SRC = bytes.fromhex("20010002000000000000000000000001")
DST = bytes.fromhex("20010002000000020000000000000002")


def ext(kind, nxt, length=0, frag=0):
    """One extension header: fragment (44) of 8 bytes, else 8 * (1 + length)."""
    if kind == 44:
        return struct.pack("!BBHI", nxt, 0, frag, 0x12345678)
    return struct.pack("!BB", nxt, length) + b"\0" * (6 + 8 * length)


def probe(payload=60, sport=0x9234, dport=33441, tag=7, chain=(), last=17, version=6, dst=DST):
    """chain: (kind, length or fragment word) pairs, in order."""
    kinds = [k for k, _ in chain] + [last]
    body = b""
    for i, (kind, arg) in enumerate(chain):
        body += ext(kind, kinds[i + 1], frag=arg) if kind == 44 else ext(kind, kinds[i + 1], length=arg)
    data = struct.pack("!I", tag) + b"\0" * max(0, payload - 4) if payload >= 4 else b"\0" * payload
    body += struct.pack("!HHHH", sport, dport, 8 + payload, 0) + data
    header = struct.pack("!IHBB16s16s", version << 28, len(body), kinds[0], 3, SRC, dst)
    return header + body


def icmp6(typ, code, quoted, word=0):
    return struct.pack("!BBHI", typ, code, 0, word) + quoted[: 1280 - 48]


CHAIN = ((0, 1), (60, 0), (43, 2), (44, 0x0001), (60, 0))

seeds = {
    "time_exceeded": icmp6(3, 0, probe()),
    "port_unreachable": icmp6(1, 4, probe()),
    "no_route": icmp6(1, 0, probe()),
    "prohibited": icmp6(1, 1, probe()),
    "beyond_scope": icmp6(1, 2, probe()),
    "address_unreachable": icmp6(1, 3, probe()),
    "policy": icmp6(1, 5, probe()),
    "reject_route": icmp6(1, 6, probe()),
    "source_routing": icmp6(1, 7, probe()),
    "unknown_code": icmp6(1, 8, probe()),
    "too_big": icmp6(2, 0, probe(1452), word=1280),
    "reassembly": icmp6(3, 1, probe()),
    "parameter_problem": icmp6(4, 0, probe(), word=40),
    "echo_reply": struct.pack("!BBHHH", 129, 0, 0, 0x1234, 1) + b"\0" * 56,
    "neighbour_advert": struct.pack("!BBHI16s", 136, 0, 0, 0x60000000, DST),
    "wrong_dest": icmp6(3, 0, probe(dst=SRC)),
    "wrong_sport": icmp6(3, 0, probe(sport=0x8123)),
    "wrong_dport": icmp6(1, 4, probe(dport=33440)),
    "wrong_tag": icmp6(3, 0, probe(tag=6)),
    "no_payload": icmp6(3, 0, probe(0)),
    "not_udp": icmp6(3, 0, probe(last=6)),
    "not_ipv6": icmp6(3, 0, probe(version=4)),
    "chain": icmp6(1, 4, probe(chain=CHAIN)),
    "chain_too_big": icmp6(2, 0, probe(1400, chain=CHAIN), word=1400),
    "first_fragment": icmp6(3, 0, probe(1200, chain=((44, 0x0001),))),
    "later_fragment": icmp6(3, 0, probe(chain=((44, 0x00b9),))),
    "auth_header": icmp6(3, 0, probe(chain=((0, 0),), last=51)),
    "length_overrun": icmp6(3, 0, probe(chain=((60, 255),)))[:200],
    "fragment_cut": icmp6(3, 0, probe(chain=((44, 0x0001),)))[:52],
    "ports_cut": icmp6(3, 0, probe())[:51],
    "tag_cut": icmp6(3, 0, probe())[:59],
    "header_cut": icmp6(3, 0, probe())[:47],
    "tiny": b"\x03\x00\x00",
    "empty": b"",
    # Forgeries: packet too big claiming 1280 for a 64-byte probe, or below
    # 1280; a payload length no probe of these sizes had.
    "too_big_1280_for_64": icmp6(2, 0, probe(16), word=1280),
    "too_big_1279": icmp6(2, 0, probe(1452), word=1279),
    "wrong_length": icmp6(3, 0, probe()[:4] + b"\xff\xff" + probe()[6:]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
