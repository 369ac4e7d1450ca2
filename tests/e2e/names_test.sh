#!/usr/bin/env bash
# Hostile names through the real name service: a namespace of our own (its
# loopback alone, its own hosts file, no nameserver) names loopback
# addresses with terminal sequences, control characters, bytes that are not
# UTF-8 and more bytes than a domain name can have. Given by such a name
# (a forward lookup) and named by it (a reverse lookup), every output shows
# it escaped: the text report, standard error, the JSON document and the
# picture, and the table of several destinations; no control byte or stray
# byte leaves.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_netns
need_cmd python3 sysctl timeout

NS="tvnames$$"
isolated_ns "$NS"
ip netns exec "$NS" sysctl -qw net.ipv4.icmp_ratelimit=0

# The names: address, the name's bytes and its shown form, in hex, a case a
# line in $WORK/cases; the names are added to the namespace's hosts file.
python3 - "$WORK" "/etc/netns/$NS/hosts" <<'EOF'
import sys
work, hosts = sys.argv[1], sys.argv[2]
cases = [
    (b"\x1b[2J\x1b[Hgw", r"\x1b[2J\x1b[Hgw"),
    (b"\x1b]0;owned\x07gw", r"\x1b]0;owned\x07gw"),
    (b"gw\x07\x7f", r"gw\x07\x7f"),
    (b"gw\xc2\x9b" b"2J", r"gw\xc2\x9b" "2J"),
    (b"gw\xe2\x80\xae" b"lab", r"gw\xe2\x80\xae" "lab"),
    (b"gw\x80", r"gw\x80"),
    (b"gw\xc0\xaex", r"gw\xc0\xaex"),
    (b"gw\xe2\x82", r"gw\xe2\x82"),
    (b"gw\xed\xa0\x80", r"gw\xed\xa0\x80"),
    (b"h" * 300, "h" * 253 + "..."),
]
with open(hosts, "ab") as h, open(work + "/cases", "w") as c:
    for i, (name, shown) in enumerate(cases):
        addr = "127.0.0.%d" % (i + 2)
        h.write(addr.encode() + b" " + name + b"\n")
        c.write("%s %s %s\n" % (addr, name.hex(), shown.encode().hex()))
EOF

# The checker: the outputs of one run (files), the shown forms that must
# appear in each; the faults found, one a line, on standard output.
cat > "$WORK/check.py" <<'EOF'
import json, sys, xml.dom.minidom

def faults(what, data, allowed=b"\n"):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return ["%s: not UTF-8 at %d" % (what, e.start)]
    bad = [i for i, ch in enumerate(text)
           if (ord(ch) < 0x20 and ch.encode() not in allowed) or 0x7f <= ord(ch) <= 0x9f
           or ord(ch) in (0x061c, 0x200e, 0x200f) or 0x2028 <= ord(ch) <= 0x202e or 0x2066 <= ord(ch) <= 0x2069]
    return ["%s: control U+%04X at %d" % (what, ord(text[bad[0]]), bad[0])] if bad else []

out, err, doc, svg = (open(p, "rb").read() if p != "-" else None for p in sys.argv[1:5])
wants = sys.argv[5:]
found = faults("stdout", out) + faults("stderr", err, b"\n\r")
for w in wants:
    kind, piece = w.split("=", 1)
    piece = bytes.fromhex(piece)
    if kind == "out" and piece not in out:
        found.append("stdout lacks %r" % piece)
    if kind == "err" and piece not in err:
        found.append("stderr lacks %r" % piece)
if doc is not None:
    found += faults("document", doc)
    try:
        d = json.loads(doc.decode("utf-8"))
        names = [d["destination"]["given"], d["destination"]["name"]] + [h["name"] for h in d["hops"]]
        shown = bytes.fromhex(wants[0].split("=", 1)[1]).decode() if wants else None
        if shown is not None and names[:2] != [shown, shown]:
            found.append("document names %r, not %r" % (names[:2], shown))
    except (ValueError, KeyError) as e:
        found.append("document: %s" % e)
if svg is not None:
    found += faults("picture", svg)
    try:
        xml.dom.minidom.parseString(svg)
    except Exception as e:
        found.append("picture not well-formed: %s" % e)
print("\n".join(found))
EOF

hex() { od -An -tx1 -v | tr -d ' \n'; }

# One destination given by each name: looked up forward (the header names it
# by the name the lookup gives) and backward (its host line).
while read -r addr name_hex shown_hex; do
    name=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$name_hex")
    shown=$(printf '%s' "$shown_hex" | python3 -c 'import sys; sys.stdout.write(bytes.fromhex(sys.stdin.read()).decode())')
    rm -f "$WORK/c.json" "$WORK/c.svg"
    timeout 60 ip netns exec "$NS" "$TERVALIN" -q 1 -Q 4 -m 200 --json="$WORK/c.json" --svg="$WORK/c.svg" "$name" \
        > "$WORK/c.out" 2> "$WORK/c.err" </dev/null
    status=$?
    head="tervalin to $shown ($addr)"
    hop=" 1 $shown ($addr)"
    problems=$(python3 "$WORK/check.py" "$WORK/c.out" "$WORK/c.err" "$WORK/c.json" "$WORK/c.svg" \
        "out=$shown_hex" "out=$(printf '%s' "$head" | hex)" "out=$(printf '%s' "$hop" | hex)")
    ok=1
    [ "$status" = 0 ] && [ -z "$problems" ] || ok=0
    report "given and named ${shown:0:40}: escaped in every output" $ok "status $status" "$problems" \
        "$(cat -v "$WORK/c.out" "$WORK/c.err" | head -12)"
done < "$WORK/cases"

# Every address at once, named by reverse lookups alone, in the adaptive
# mode: each host line and each row of the table.
mapfile -t addrs < <(cut -d' ' -f1 "$WORK/cases")
wants=()
while read -r addr _ shown_hex; do
    shown=$(printf '%s' "$shown_hex" | python3 -c 'import sys; sys.stdout.write(bytes.fromhex(sys.stdin.read()).decode())')
    wants+=("out=$(printf ' 1 %s (%s)' "$shown" "$addr" | hex)")
done < "$WORK/cases"
timeout 120 ip netns exec "$NS" "$TERVALIN" --adaptive -m 200 -w 2 "${addrs[@]}" > "$WORK/m.out" 2> "$WORK/m.err" </dev/null
status=$?
problems=$(python3 "$WORK/check.py" "$WORK/m.out" "$WORK/m.err" - - "${wants[@]}")
ok=1
[ "$status" = 0 ] && [ -z "$problems" ] || ok=0
report "several destinations named by reverse lookups: escaped host lines" $ok "status $status" "$problems" \
    "$(cat -v "$WORK/m.out" "$WORK/m.err" | head -20)"

# A name the name service does not know, given with control characters:
# the message shows it escaped.
timeout 30 ip netns exec "$NS" "$TERVALIN" "$(printf 'no\033]0;x\007such.invalid')" > "$WORK/u.out" 2> "$WORK/u.err" </dev/null
status=$?
ok=0
[ "$status" = 1 ] && [ "$(cat "$WORK/u.out")" = "$TERVALIN: unknown host no\\x1b]0;x\\x07such.invalid" ] && ok=1
report "an unknown name is said escaped" $ok "status $status" "$(cat -v "$WORK/u.out" "$WORK/u.err")"

finish
