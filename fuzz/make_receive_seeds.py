#!/usr/bin/env python3
"""Writes the seed corpus of receive_fuzz: the classify seeds wrapped for each
mode (packet_ok, test_size, a sample's exchange_probe, find_mtu), with the flag
that writes the outstanding probe's ports into the quote, plus a few scripted
MTU searches."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "corpus", "classify")
OUT = os.path.join(HERE, "corpus", "receive")
FIXUP_V2 = 0x04 | 0x02


def packets(*pkts):
    return b"".join(struct.pack("!H", len(p)) + p for p in pkts)


def seed(mode, size, *pkts, flags=FIXUP_V2):
    return bytes([mode, flags]) + struct.pack("!H", size) + packets(*pkts)


os.makedirs(OUT, exist_ok=True)
base = {}
for name in sorted(os.listdir(SRC)):
    with open(os.path.join(SRC, name), "rb") as f:
        base[name] = f.read()

seeds = {}
for name, data in base.items():
    seeds[f"ok_{name}"] = seed(0, 0, data)
    seeds[f"mtu_{name}"] = seed(1, 1400, base["echo_reply"], data)
    seeds[f"probe_{name}"] = seed(2, 500, base["wrong_sport"], data)
# An answer quoting a fragment as the first packet: the fragmented-path error,
# and with flag bit 3 the same answer with its more-fragments bit cleared.
seeds["probe_fragment_first"] = seed(2, 500, base["fragment"])
seeds["probe_fragment_cleared"] = seed(2, 500, base["fragment"], flags=FIXUP_V2 | 0x08)
# Whole searches: a router reporting 1006, then the destination answering.
te, pu, fn = base["time_exceeded"], base["port_unreachable"], base["frag_needed"]
seeds["search_1006"] = seed(3, 1500, fn, pu, pu, pu, pu)
seeds["search_local"] = seed(3, 1500, *([pu] * 12))
seeds["search_silent"] = seed(3, 0)
seeds["search_failed_reads"] = seed(3, 1500, b"", te, b"", fn, pu)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
