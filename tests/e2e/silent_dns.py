#!/usr/bin/env python3
"""silent_dns.py ADDRESS LOG: a name server that never answers.

Binds UDP port 53 on ADDRESS (in the test's namespace) and, for every query
that comes, appends one line to LOG: the wall-clock time of its arrival (in
seconds, as date +%s.%N gives it) and the name asked for. It answers nothing,
so that every lookup that reaches it waits out the resolver's time-out. Runs
until it is ended (by its pid)."""
import socket
import sys
import time


def query_name(packet):
    """The first question's name of a DNS query, or "?" when it has none."""
    labels, at = [], 12
    while at < len(packet):
        n = packet[at]
        if n == 0 or n & 0xC0:
            break
        labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels) or "?"


def main():
    address, log = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    with open(log, "a", buffering=1) as out:
        out.write("listening\n")
        while True:
            packet, _ = s.recvfrom(4096)
            out.write("%.6f %s\n" % (time.time(), query_name(packet)))


if __name__ == "__main__":
    main()
