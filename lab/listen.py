#!/usr/bin/env python3
"""The lab destination's TCP listener (lab/lab.sh --listen).

    lab/listen.py [--family 4|46] [--ready FILE] PORT...

Listens on every PORT over IPv4 (0.0.0.0) and, with --family 46 (the
default), over IPv6 (::, IPv6 only), so that a SYN to one of them draws the
kernel's SYN-ACK; a SYN to any other port draws its RST as ever.  Every
connection that completes is accepted and closed at once: nothing is read,
nothing is sent (the close sends the kernel's FIN).  FILE is written once
every socket listens.  Runs until it is ended by a signal.
"""
import argparse
import select
import socket
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("ports", nargs="+", type=int)
    ap.add_argument("--family", choices=("4", "46"), default="46")
    ap.add_argument("--ready")
    a = ap.parse_args()
    if any(not 1 <= p <= 65535 for p in a.ports):
        ap.error("ports run from 1 to 65535")

    socks = []
    for port in a.ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        socks.append(s)
        if a.family == "46":
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(("::", port))
            socks.append(s)
    for s in socks:
        s.listen(128)
        s.setblocking(False)
    if a.ready:
        with open(a.ready, "w") as f:
            f.write("listening %s\n" % " ".join(str(p) for p in a.ports))

    while True:
        readable, _, _ = select.select(socks, [], [])
        for s in readable:
            try:
                conn, _ = s.accept()
            except (BlockingIOError, ConnectionAbortedError):
                continue
            conn.close()


if __name__ == "__main__":
    sys.exit(main())
