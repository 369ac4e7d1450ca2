#!/usr/bin/env bash
# The probes on the wire and their answers, across a real forwarding hop:
# src -- router -- dst in network namespaces of our own. tervalin runs with a
# given maximum size (no MTU search), once without and once with -d, while
# tcpdump captures on the source's link. The capture is then read back and
# every probe checked field by field: ports (source port = ident derived from
# the process id), IP total length = probe size, UDP length, TTL, DF bit, and
# that each probe got its time-exceeded or port-unreachable answer.
set -uo pipefail
: "${TERVALIN:?path of the tervalin binary}"
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"

source "$SOURCE_DIR/tests/e2e/need.sh"
need_netns veth
need_cmd tcpdump python3 ping sysctl timeout

P="tvtx$$"
S="${P}s"
R="${P}r"
D="${P}d"
WORK=$(mktemp -d)
chmod 755 "$WORK"
TCPDUMP_PID=""
RUN_PID=""
cleanup() {
    [ -n "$RUN_PID" ] && kill "$RUN_PID" 2>/dev/null
    [ -n "$TCPDUMP_PID" ] && kill "$TCPDUMP_PID" 2>/dev/null
    for ns in "$S" "$R" "$D"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3

SRC_IP=198.18.20.1
RTR_IN=198.18.20.2
RTR_OUT=198.18.21.1
DST_IP=198.18.21.2

for ns in "$S" "$R" "$D"; do
    ip netns add "$ns" || exit 1
    ip -n "$ns" link set lo up
    mkdir -p "/etc/netns/$ns"
    printf '127.0.0.1 localhost\n%s src.tx.test\n%s rtr.tx.test\n%s rtr2.tx.test\n%s dst.tx.test\n' \
        "$SRC_IP" "$RTR_IN" "$RTR_OUT" "$DST_IP" > "/etc/netns/$ns/hosts"
    printf 'options attempts:1 timeout:1\n' > "/etc/netns/$ns/resolv.conf"
    ip netns exec "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_per_sec=100000 \
        net.ipv4.icmp_msgs_burst=100000
done
ip link add "${P}a" netns "$S" type veth peer name "${P}b" netns "$R"
ip link add "${P}c" netns "$R" type veth peer name "${P}e" netns "$D"
ip -n "$S" addr add "$SRC_IP/24" dev "${P}a"
ip -n "$R" addr add "$RTR_IN/24" dev "${P}b"
ip -n "$R" addr add "$RTR_OUT/24" dev "${P}c"
ip -n "$D" addr add "$DST_IP/24" dev "${P}e"
for pair in "$S ${P}a" "$R ${P}b" "$R ${P}c" "$D ${P}e"; do
    set -- $pair
    ip -n "$1" link set "$2" up
done
ip -n "$S" route add default via "$RTR_IN"
ip -n "$D" route add default via "$RTR_OUT"
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
# Permanent neighbours: no ARP delay or loss on the first probe.
mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
ip -n "$S" neigh replace "$RTR_IN" lladdr "$(mac "$R" "${P}b")" dev "${P}a" nud permanent
ip -n "$R" neigh replace "$SRC_IP" lladdr "$(mac "$S" "${P}a")" dev "${P}b" nud permanent
ip -n "$R" neigh replace "$DST_IP" lladdr "$(mac "$D" "${P}e")" dev "${P}c" nud permanent
ip -n "$D" neigh replace "$RTR_OUT" lladdr "$(mac "$R" "${P}c")" dev "${P}e" nud permanent

if ! ip netns exec "$S" ping -c 1 -W 2 "$DST_IP" >/dev/null; then
    echo "FAIL the namespace path does not carry traffic"
    exit 1
fi

BIN="$WORK/tervalin"
cp "$TERVALIN" "$BIN"
chmod 755 "$BIN"

fails=0
# run NAME ARGS...: captures one tervalin run; leaves $WORK/NAME.{pcap,out,err,pid,status}.
run() {
    local name=$1
    shift
    ip netns exec "$S" tcpdump -i "${P}a" -n -U --immediate-mode -s 2000 -w "$WORK/$name.pcap" 'udp or icmp' \
        2>"$WORK/$name.tcpdump" &
    TCPDUMP_PID=$!
    for _ in $(seq 50); do
        grep -q 'listening on' "$WORK/$name.tcpdump" 2>/dev/null && break
        sleep 0.1
    done
    # ip netns exec runs the program in its own process: $! is tervalin's pid.
    ip netns exec "$S" "$BIN" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
    RUN_PID=$!
    echo "$RUN_PID" > "$WORK/$name.pid"
    local waited=0
    while kill -0 "$RUN_PID" 2>/dev/null && [ $waited -lt 600 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$RUN_PID" 2>/dev/null; then
        echo "FAIL $name: tervalin still running after 60 s"
        kill "$RUN_PID"
        fails=$((fails + 1))
    fi
    wait "$RUN_PID"
    echo $? > "$WORK/$name.status"
    RUN_PID=""
    sleep 0.3
    kill -INT "$TCPDUMP_PID"
    wait "$TCPDUMP_PID" 2>/dev/null
    TCPDUMP_PID=""
    echo "--- $name: tervalin $* (pid $(cat "$WORK/$name.pid"), status $(cat "$WORK/$name.status"))"
    cat "$WORK/$name.out"
    echo "--- first probe and its answer as tcpdump reads them back"
    tcpdump -r "$WORK/$name.pcap" -nn -vv -x -c 2 2>/dev/null
}

# check NAME DF TOS: checks the capture and output of run NAME; DF is 1 when -d
# was given, TOS the type-of-service byte asked for.
check() {
    local name=$1 df=$2 tos=$3
    if "$PY" - "$WORK/$name.pcap" "$(cat "$WORK/$name.pid")" "$df" "$SRC_IP" "$RTR_IN" "$DST_IP" \
        "$WORK/$name.out" "$(cat "$WORK/$name.status")" "$tos" <<'EOF'
import re, struct, sys

pcap, pid, want_df, src, rtr, dst, outfile, status, tos = sys.argv[1:10]
pid, want_df, status, tos = int(pid), want_df == "1", int(status), int(tos)
ident = (pid & 0xFFFF) | 0x8000
SIZES = {64, 140, 216, 292}          # -m 300 -Q 4 with the minimum of 64
BASE = 33434
fails = []

def ip(a):
    return ".".join(str(b) for b in a)

def packets(path):
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    end = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(end + "I", data[20:24])[0]
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(end + "IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if linktype == 1:            # Ethernet
            if frame[12:14] != b"\x08\x00":
                continue
            yield frame[14:]
        elif linktype == 113:        # Linux cooked
            yield frame[16:]

probes, answers = [], []
for p in packets(pcap):
    hl = 4 * (p[0] & 15)
    proto = p[9]
    if proto == 17 and ip(p[12:16]) == src and ip(p[16:20]) == dst:
        probes.append(p)
    elif proto == 1 and ip(p[16:20]) == src:
        answers.append(p)

if not probes:
    fails.append("no probe captured")
ttls = {}
for p in probes:
    total, ipid, frag = struct.unpack("!HHH", p[2:8])
    ttl = p[8]
    sport, dport, ulen, ucheck = struct.unpack("!HHHH", p[20:28])
    what = f"probe ttl {ttl} len {len(p)}"
    if p[0] != 0x45: fails.append(f"{what}: version/header byte {p[0]:#x}")
    if p[1] != tos: fails.append(f"{what}: type of service {p[1]} != {tos}")
    if total != len(p): fails.append(f"{what}: IP total length {total} != captured {len(p)}")
    if total not in SIZES: fails.append(f"{what}: size {total} not one of {sorted(SIZES)}")
    if ulen != total - 20: fails.append(f"{what}: UDP length {ulen} != {total - 20}")
    if sport != ident: fails.append(f"{what}: source port {sport:#x} != ident {ident:#x} (pid {pid})")
    if not BASE <= dport < BASE + 64: fails.append(f"{what}: destination port {dport}")
    if ucheck != 0: fails.append(f"{what}: UDP checksum {ucheck:#x} set")
    want_frag = 0x4000 if want_df else 0
    if frag != want_frag: fails.append(f"{what}: fragment word {frag:#06x} != {want_frag:#06x}")
    if want_df and ipid != 0: fails.append(f"{what}: DF datagram with id {ipid}")
    if struct.unpack("=i", p[28:32])[0] != pid: fails.append(f"{what}: pid word")
    ttls.setdefault(ttl, set()).add(total)

if set(ttls) != {1, 2}:
    fails.append(f"probes went out with TTLs {sorted(ttls)}, want 1 and 2")
for t, sizes in ttls.items():
    if sizes != SIZES:
        fails.append(f"TTL {t}: sizes {sorted(sizes)} != {sorted(SIZES)}")

# Every probe has its answer: time exceeded from the router for TTL 1,
# port unreachable from the destination for TTL 2, quoting its ports.
def key(q):
    qhl = 4 * (q[0] & 15)
    return struct.unpack("!HH", q[qhl:qhl + 4]) + (q[8],)

answered = {}
for a in answers:
    hl = 4 * (a[0] & 15)
    typ, code = a[hl], a[hl + 1]
    q = a[hl + 8:]
    answered.setdefault(key(q), []).append((typ, code, ip(a[12:16]), struct.unpack("!H", q[2:4])[0]))
for p in probes:
    ttl = p[8]
    sport, dport = struct.unpack("!HH", p[20:24])
    # The router decrements the TTL before quoting; the destination quotes TTL 1.
    got = answered.get((sport, dport, 1), [])
    want = (11, 0, rtr) if ttl == 1 else (3, 3, dst)
    if not any(g[:3] == want and g[3] == len(p) for g in got):
        fails.append(f"probe ttl {ttl} size {len(p)} port {dport}: no {want} answer (got {got})")

out = open(outfile).read()
if status != 0: fails.append(f"exit status {status}")
if "2 hops" not in out: fails.append("no path summary of 2 hops in the output")
# The answers were matched: hop 1 is the router, hop 2 the destination.
if not re.search(r"^\s*1\s.*\(" + re.escape(rtr) + r"\)", out, re.M):
    fails.append("no host line naming the router as hop 1")
if not re.search(r"^\s*2\s.*\(" + re.escape(dst) + r"\)", out, re.M):
    fails.append("no host line naming the destination as hop 2")

for f in fails:
    print("     " + f)
print(f"     {len(probes)} probes, {len(answers)} answers, ident {ident:#06x}")
sys.exit(1 if fails else 0)
EOF
    then
        echo "ok   $name: wire fields and answers"
    else
        echo "FAIL $name: wire fields and answers"
        fails=$((fails + 1))
    fi
}

ip netns exec "$S" ip route flush cache
run plain -t 32 -m 300 -q 1 -Q 4 -w 2 -i 51 -l 4 "$DST_IP"
check plain 0 32
run dontfrag -d -m 300 -q 1 -Q 4 -w 2 -i 51 -l 4 "$DST_IP"
check dontfrag 1 0

if [ "$fails" -gt 0 ]; then
    echo "$fails check(s) failed"
    exit 1
fi
echo "all checks passed"
