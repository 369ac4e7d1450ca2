#!/usr/bin/env python3
"""Writes the seed corpora of the text parsers: lists of destinations for
targets_fuzz (the first byte the size of the pieces it is fed in) and
command lines for options_fuzz (words each ended by a NUL byte)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

lists = {
    "names": b"\x00a.example\n198.18.3.1\n2001:2::1\n",
    "comments": b"\x03# sites\na # the first\n  # indented\nb#tight\nc\t#x\n",
    "blanks_crlf": b"\x01\n\t a \t\r\n\n   \nb  \r\n",
    "extra_words": b"\x02198.18.3.2 extra words\nb\n",
    "again": b"\x00a\nb\na\n a # again\n",
    "nul": b"\x00a\x00b\nc\n",
    "line_1024_crlf": b"\x07" + b"n" * 1024 + b"\r\n" + b"m" * 1024 + b"\n",
    "line_1025": b"\x00a\n" + b"n" * 1025 + b"\nb\n",
    "no_line_end": b"\x05a\nb",
}

lines = {
    "plain": [b"198.18.0.1"],
    "letters": [b"-n", b"-q", b"3", b"-m", b"1500", b"-Q", b"-32", b"-p", b"65535", b"198.18.0.1"],
    "grouped": [b"-nvq8", b"-w2", b"198.18.0.1", b"-V"],
    "wrapping": [b"-p", b"70000", b"-q", b"4294967297", b"h"],
    "junk": [b"-q", b"5x", b"h"],
    "unknown": [b"-K", b"-x", b"h", b"extra", b"-q"],
    "adaptive": [b"--adaptive", b"--precision", b"2.5", b"--confidence=99", b"--budget", b"90", b"h", b"h2"],
    "many": [b"--targets", b"list", b"--parallel", b"4", b"--rate", b"0.5", b"h"],
    "rate_tiny": [b"--targets", b"-", b"--rate", b"1e-300"],
    "json_svg": [b"--json=out.json", b"--svg", b"pic.svg", b"-D", b"trace", b"h"],
    "help": [b"-x", b"--help"],
    "families": [b"-6", b"-M", b"40", b"h"],
    "usage": [b"-n"],
    "methods": [b"-I", b"-T", b"-p", b"443", b"h"],
    "method_word": [b"--adaptive", b"--method=auto", b"-U", b"h", b"h2"],
    "ends": [b"--", b"--foo", b"-q"],
}


def write(folder, name, data):
    d = os.path.join(HERE, "corpus", folder)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for name, data in lists.items():
    write("targets", name, data)
for name, words in lines.items():
    # An odd first byte: standard error a terminal.
    write("options", name, b"".join(w + b"\0" for w in words))
