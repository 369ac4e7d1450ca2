#!/usr/bin/env python3
"""Writes the seed corpora: valid, edge and malformed ICMP packets quoting probes
with source port 0x9234 and destination port 33441 (sequence number 7), and
probes of one flow numbered 7."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def ip(proto, total, ihl=5, frag=0, src=b"\xc6\x12\x01\x01", dst=b"\xc6\x12\x00\x01", ident=0):
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, ident, frag, 64, proto, 0, src, dst)
    return h + b"\0" * (4 * ihl - 20)


def probe(length=100, sport=0x9234, dport=33441, proto=17, ihl=5, frag=0, ident=0):
    h = ip(proto, length, ihl=ihl, frag=frag, src=b"\xc6\x12\x00\x01", dst=b"\xc6\x12\x02\x02", ident=ident)
    body = struct.pack("!HHHH", sport, dport, length - 4 * ihl, 0)
    pkt = h + body
    return pkt + b"\0" * max(0, length - len(pkt))


def icmp(typ, code, quoted, ihl=5, mtu=0, limit=576):
    quoted = quoted[: max(0, limit - 4 * ihl - 8)]
    total = 4 * ihl + 8 + len(quoted)
    return ip(1, total, ihl=ihl) + struct.pack("!BBHHH", typ, code, 0, 0, mtu) + quoted


seeds = {
    "time_exceeded": icmp(11, 0, probe()),
    "port_unreachable": icmp(3, 3, probe()),
    "net_unreachable": icmp(3, 0, probe()),
    "frag_needed": icmp(3, 4, probe(1400, frag=0x4000), mtu=1006),
    "code13": icmp(3, 13, probe()),
    "reassembly": icmp(11, 1, probe()),
    "echo_reply": ip(1, 84) + struct.pack("!BBHHH", 0, 0, 0, 0x1234, 1) + b"\0" * 56,
    "wrong_dport": icmp(11, 0, probe(dport=33440)),
    "wrong_sport": icmp(11, 0, probe(sport=0x8123)),
    "not_udp": icmp(3, 3, probe(proto=6)),
    "exact_h8": icmp(11, 0, b""),
    "ports_cut": icmp(11, 0, probe())[:51],
    "options_both": icmp(3, 3, probe(ihl=7), ihl=6),
    "fragment": icmp(11, 0, probe(1004, frag=0x2000)),
    "quoted_nibble0": icmp(11, 0, b"\x40" + probe()[1:])[:37],
    "quoted_nibble15": icmp(11, 0, b"\x4f" + probe()[1:]),
    "outer_nibble0": b"\x40" + icmp(11, 0, probe())[1:],
    "outer_nibble15": b"\x4f" + icmp(11, 0, probe())[1:],
    "tiny": b"\x45\x00\x00",
    "empty": b"",
    # Forgeries: a quote of another destination, a length no router's cut
    # gives, a first fragment as a router cuts it, MTUs that cannot be true.
    "wrong_destination": icmp(11, 0, probe()[:16] + b"\xc6\x12\x02\x03" + probe()[20:]),
    "length_65535_mf": icmp(11, 0, probe()[:2] + b"\xff\xff\x20\x00" + probe()[6:]),
    "first_fragment_92": icmp(11, 0, probe(92, frag=0x2000)),
    "frag_needed_96": icmp(3, 4, probe(frag=0x4000), mtu=96),
    "frag_needed_300": icmp(3, 4, probe(frag=0x4000), mtu=300),
    "frag_needed_67": icmp(3, 4, probe(frag=0x4000), mtu=67),
}

# Probes of one flow, identification 7 (sequence number 7): for classify the
# ports above, for packet_ok the base port 33434, with the flag byte's bit 2
# set for one flow.
def flow_seeds(dport):
    return {
        "flow_answer": icmp(11, 0, probe(dport=dport, ident=7)),
        "flow_wrong_id": icmp(11, 0, probe(dport=dport, ident=6)),
        "flow_later_fragment": icmp(11, 0, probe(416, dport=dport, ident=7, frag=0x007D)),
        "flow_first_fragment": icmp(3, 3, probe(1004, dport=dport, ident=7, frag=0x2000)),
        "flow_ports_cut": icmp(11, 0, probe(dport=dport, ident=7))[:51],
    }


def write(corpus, name, data):
    d = os.path.join(HERE, "corpus", corpus)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for name, data in seeds.items():
    for corpus, prefix in (("classify", b""), ("packet_ok", b"\x07\x02")):
        write(corpus, name, prefix + data)
for name, data in flow_seeds(33441).items():
    write("classify", name, data)
for name, data in flow_seeds(33434).items():
    write("packet_ok", name, b"\x07\x06" + data)
