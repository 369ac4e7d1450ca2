#!/usr/bin/env bash
# IPv6 on emulated paths, each run checked against the lab's truth:
#   - one path of three links measured over IPv4 and over IPv6 in the same
#     lab: both families read every link within the hop-by-hop test's bounds,
#     and the trace counts IPv6 sizes with their 40-byte header;
#   - the IPv6 probes of that run and of an adaptive run on it, captured on
#     the source's link and read field by field: version 6, next header UDP,
#     traffic class from -t, hop limit the hop probed, payload length, ports,
#     one flow label, UDP checksum, the pid word (or the one flow's tag) and
#     the random words after it, and each probe's ICMPv6 answer;
#   - a path with a 1400-byte link: the search stops at packet too big, names
#     the router that sent it, and the default sizes stop at that MTU; the
#     same path reported as one JSON document, by the destination's name.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_lab
need_cmd tcpdump python3 jq
python3 -c 'import jsonschema' 2>/dev/null || skip "needs python3-jsonschema (scripts/deps.sh)"
SCHEMA="$SOURCE_DIR/docs/tervalin.schema.json"

# ---- the runs --------------------------------------------------------------
# Lab A: the chain, each link slower than the one before. The same probes
# over both families (5 at each of 8 sizes, as the hop-by-hop test), the IPv6
# run captured; then an adaptive IPv6 run, captured too. The captures write
# to standard output, so that the shell, not tcpdump (which may change its
# user), opens the file.
RATES=(20000 10000 5000)   # kbit/s
DELAYS=(1 2 0.5)           # ms, one way
LINKS_A="20mbit/1ms/1500 10mbit/2ms/1500 5mbit/0.5ms/1500"
# shellcheck disable=SC2016
CASE_A='
dir=$0 tool=$1
printf "%s\n" "$LAB_HOPS" > "$dir/hops4"
printf "%s\n" "$LAB_HOPS6" > "$dir/hops6"
printf "%s\n" "$LAB_SRC6" > "$dir/src6"
printf "%s\n" "$LAB_DEST6" > "$dir/dest6"
opts=(-n -t 32 -q 5 -Q 8 -i 51 -w 2 -m 1500)
"$tool" "${opts[@]}" -D "$dir/v4.trace" "$LAB_DEST" > "$dir/v4.out" 2> "$dir/v4.err"
echo $? > "$dir/v4.status"

# capture NAME COMMAND...: runs the command with tcpdump on the source link;
# NAME.pid is the pid of the command, NAME.status its exit status.
capture() {
    local name=$1 cap pid
    shift
    tcpdump -i dn -nn -U --immediate-mode -s 2000 -w - ip6 > "$dir/$name.pcap" 2> "$dir/$name.tcpdump" &
    cap=$!
    for _ in $(seq 50); do grep -q "listening on" "$dir/$name.tcpdump" 2>/dev/null && break; sleep 0.1; done
    "$@" > "$dir/$name.out" 2> "$dir/$name.err" &
    pid=$!
    echo "$pid" > "$dir/$name.pid"
    wait "$pid"
    echo $? > "$dir/$name.status"
    sleep 0.3
    kill -INT "$cap"
    wait "$cap"
}
capture v6 "$tool" -6 "${opts[@]}" -D "$dir/v6.trace" "$LAB_DEST6"
capture flow "$tool" -n -6 --adaptive --method=udp --precision 20 --budget 10 -m 1500 "$LAB_DEST6"
'

# Lab B: a 1400-byte last link. The MTU search with the default sizes, then
# the same path as one JSON document on standard output, to the destination
# by the name the lab's hosts file gives it.
LINKS_B="20mbit/1ms/1500 20mbit/1ms/1500 20mbit/0.5ms/1400"
# shellcheck disable=SC2016
CASE_B='
dir=$0 tool=$1
ip -6 route flush cache
printf "%s\n" "$LAB_HOPS6" > "$dir/mtu.hops6"
printf "%s\n" "$LAB_NAMES" > "$dir/mtu.names"
printf "%s\n" "$LAB_SRC6" > "$dir/mtu.src6"
printf "%s\n" "$LAB_DEST6" > "$dir/mtu.dest6"
"$tool" -6 -q 1 -i 51 -w 2 -D "$dir/mtu.trace" "$LAB_DEST6" > "$dir/mtu.out" 2> "$dir/mtu.err"
echo $? > "$dir/mtu.status"
# The first run taught the kernel the path MTU (this kernel caches it from
# packet too big even for a raw socket); the document is of a search from a
# clean start, as the first run was.
ip -6 route flush cache
"$tool" -6 --json -q 1 -Q 4 -i 51 -w 2 dst > "$dir/doc.json" 2> "$dir/doc.err"
echo $? > "$dir/doc.status"
'
timeout 120 bash "$LAB" "$LINKS_B" -- bash -c "$CASE_B" "$WORK" "$TERVALIN" > "$WORK/b.lab.out" 2> "$WORK/b.lab.err"
echo "lab exit status $?" >> "$WORK/b.lab.err"

# details [NAME]: a run's output, error output and the lab's last lines.
details() {
    local name=${1:-$run} lab=a
    case $name in mtu | doc) lab=b ;; esac
    printf '%s\n' "stdout:" "$(head -c 2000 "$WORK/$name.out" 2>/dev/null)" "stderr (last 600 bytes):" \
        "$(tail -c 600 "$WORK/$name.err" 2>/dev/null | tr '\r' '\n' | tail -n 5)" \
        "lab:" "$(tail -n 8 "$WORK/$lab.lab.err")"
}

lab_a_case() {
    timeout 170 bash "$LAB" "$LINKS_A" -- bash -c "$CASE_A" "$WORK" "$TERVALIN" > "$WORK/a.lab.out" 2> "$WORK/a.lab.err"
    echo "lab exit status $?" >> "$WORK/a.lab.err"

    read -r -a hops4 < "$WORK/hops4" 2>/dev/null || hops4=()
    read -r -a hops6 < "$WORK/hops6" 2>/dev/null || hops6=()
    src6=$(cat "$WORK/src6" 2>/dev/null)
    dest6=$(cat "$WORK/dest6" 2>/dev/null)
    report "lab A gives three IPv6 hops" "$([ ${#hops6[@]} = 3 ] && [ "$dest6" = "${hops6[2]}" ] && echo 1)" \
        "$(tail -n 8 "$WORK/a.lab.err")"

    # ---- 1. the chain over both families -----------------------------------------
    # The report names each hop by its address in the run's family, in order,
    # and ends with the summary of 3 hops; each link reads its truth within
    # lib.sh's bounds for gross faults.
    for run in v4 v6; do
        if [ $run = v4 ]; then want_hops=("${hops4[@]}"); else want_hops=("${hops6[@]}"); fi
        dest=${want_hops[2]:-none}
        ok=1
        [ "$(cat "$WORK/$run.status" 2>/dev/null)" = 0 ] || ok=0
        [ "$(sed -n 1p "$WORK/$run.out" 2>/dev/null)" = "tervalin to $dest ($dest)" ] || ok=0
        got=$(grep -E '^ [1-3] ' "$WORK/$run.out" 2>/dev/null)
        [ "$got" = "$(printf ' %d %s\n' 1 "${want_hops[0]:-}" 2 "${want_hops[1]:-}" 3 "${want_hops[2]:-}")" ] || ok=0
        tail -n 1 "$WORK/$run.out" 2>/dev/null | grep -Eq '^3 hops, rtt ' || ok=0
        report "chain $run: status 0, hops 1 to 3 named by their addresses, summary of 3 hops" $ok "$(details)"
        check_links "chain $run" "$WORK/$run.trace"
    done
}
with_late_retry lab_a_case

# An IPv6 sample counts the probe with its 40-byte header and the answer,
# min(probe + 48, 1280) bytes: each of the 8 sizes 5 times at every hop.
want_sizes=""
for p in 64 268 472 676 880 1084 1288 1492; do
    r=$((p + 48 < 1280 ? p + 48 : 1280))
    want_sizes="$want_sizes$((p + r)) 5 "
done
ok=1
got=""
for k in 1 2 3; do
    sizes=$(awk -v h=$k '$1 == h && $2 == 0 { n[$3]++ } END { for (s in n) print s, n[s] }' "$WORK/v6.trace" 2>/dev/null |
        sort -n | tr '\n' ' ')
    [ "$sizes" = "$want_sizes" ] || { ok=0; got="$got hop $k: $sizes;"; }
done
report "chain v6: raw samples count the IPv6 headers of probe and answer" $ok "want: $want_sizes" "got:$got"

# ---- 2. IPv6 probes on the wire ---------------------------------------------
# check_wire.py PCAP PID SRC DST HOPS TOS SIZES FLOW: reads the capture's
# IPv6 packets (Ethernet frames) and checks every probe from SRC to DST and
# its answer. FLOW 0: the probes of the hop-by-hop mode, each size 5 times
# at each hop, the destination port stepping through base + 0..63 and the
# pid word first in the payload; FLOW 1: the adaptive mode's one flow, one
# pair of ports and a distinct tag first in the payload. Prints one line
# per problem; exits 1 when there was any.
cat > "$WORK/check_wire.py" <<'EOF'
import collections, struct, sys

pcap, pid, src, dst, hops, tos, sizes, one_flow = sys.argv[1:9]
pid, tos, one_flow = int(pid), int(tos), one_flow == "1"
hops = hops.split()
SIZES = [int(s) for s in sizes.split()]  # empty: any from 64 to 1500
BASE = 33434
ident = (pid & 0xFFFF) | 0x8000
fails = []

def a6(b):
    import ipaddress
    return str(ipaddress.IPv6Address(bytes(b)))

def packets(path):
    data = open(path, "rb").read()
    end = "<" if struct.unpack("<I", data[:4])[0] in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    off = 24
    while off + 16 <= len(data):
        incl = struct.unpack(end + "I", data[off + 8:off + 12])[0]
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if frame[12:14] == b"\x86\xdd":
            yield frame[14:]

def checksum(p):
    # The UDP checksum over the pseudo-header of source, destination, length
    # and next header: the sum of the words, the checksum field included, is 0xffff.
    ulen = len(p) - 40
    data = p[8:40] + struct.pack("!IxxxB", ulen, 17) + p[40:]
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s == 0xFFFF

probes, answers = [], []
for p in packets(pcap):
    if a6(p[8:24]) == src and a6(p[24:40]) == dst:
        probes.append(p)
    elif p[6] == 58 and a6(p[24:40]) == src and p[40] in (1, 3):
        answers.append(p)
if not probes:
    fails.append("no probe captured")

labels, ports, firsts, payloads = set(), set(), [], collections.Counter()
per_hop = collections.defaultdict(collections.Counter)
prev_dport = None
for i, p in enumerate(probes):
    word = struct.unpack("!I", p[:4])[0]
    version, tclass, label = word >> 28, (word >> 20) & 0xFF, word & 0xFFFFF
    plen, nh, hlim = struct.unpack("!HBB", p[4:8])
    what = f"probe {i} (hop limit {hlim}, {len(p)} bytes)"
    if version != 6: fails.append(f"{what}: version {version}")
    if tclass != tos: fails.append(f"{what}: traffic class {tclass} != {tos}")
    if nh != 17: fails.append(f"{what}: next header {nh}, not UDP"); continue
    if plen != len(p) - 40: fails.append(f"{what}: payload length {plen} != {len(p) - 40}")
    if (len(p) not in SIZES) if SIZES else not 64 <= len(p) <= 1500:
        fails.append(f"{what}: size not one of {SIZES or '64 to 1500'}")
    sport, dport, ulen, ucheck = struct.unpack("!HHHH", p[40:48])
    if ulen != len(p) - 40: fails.append(f"{what}: UDP length {ulen} != {len(p) - 40}")
    if ucheck == 0 or not checksum(p): fails.append(f"{what}: UDP checksum {ucheck:#06x} wrong")
    # One flow takes a source port of its own for each run (32768 and up).
    if one_flow and sport < 0x8000: fails.append(f"{what}: source port {sport:#x} below 0x8000")
    if not one_flow and sport != ident: fails.append(f"{what}: source port {sport:#x} != ident {ident:#x} (pid {pid})")
    if one_flow:
        if dport != BASE: fails.append(f"{what}: destination port {dport} != {BASE}")
        firsts.append(struct.unpack("!I", p[48:52])[0])
    else:
        if not BASE <= dport < BASE + 64: fails.append(f"{what}: destination port {dport}")
        if prev_dport is not None and dport - BASE != (prev_dport - BASE + 1) % 64:
            fails.append(f"{what}: destination port {dport} does not follow {prev_dport}")
        if struct.unpack("=i", p[48:52])[0] != pid: fails.append(f"{what}: pid word {p[48:52].hex()}")
    prev_dport = dport
    labels.add(label)
    ports.add((sport, dport))
    payloads[p[52:]] += 1
    per_hop[hlim][len(p)] += 1
    if not 1 <= hlim <= len(hops): fails.append(f"{what}: hop limit beyond the path")

if len(labels) > 1: fails.append(f"{len(labels)} flow labels: {sorted(labels)[:5]}")
if one_flow:
    if len(ports) != 1: fails.append(f"{len(ports)} pairs of ports: {sorted(ports)[:5]}")
    if 0 in firsts or len(set(firsts)) != len(firsts):
        fails.append(f"tags not distinct and non-zero: {firsts[:20]}")
    if sorted(per_hop) != list(range(1, len(hops) + 1)):
        fails.append(f"hop limits {sorted(per_hop)}")
else:
    want = {s: 5 for s in SIZES}
    for h in range(1, len(hops) + 1):
        if per_hop.get(h) != want:
            fails.append(f"hop limit {h}: sizes {dict(sorted(per_hop.get(h, {}).items()))} != {want}")
# The words after the first are the random generator's: no two probes alike.
same = [n for n in payloads.values() if n > 1]
if same: fails.append(f"{sum(same)} probes share their payload with another")

# Every probe has its answer: time exceeded (3/0) from the hop's address up
# to the last hop, port unreachable (1/4) from the destination there, each
# min(probe + 48, 1280) bytes quoting the probe's headers and first words.
quoted = collections.defaultdict(list)
for a in answers:
    q = a[48:]
    quoted[q[40:64]].append((a[40], a[41], a6(a[8:24]), len(a), a6(q[8:24]), a6(q[24:40]),
                             struct.unpack("!H", q[4:6])[0]))
unanswered = []
for p in probes:
    if p[6] != 17 or not 1 <= p[7] <= len(hops):
        continue
    last = p[7] == len(hops)
    want = (1, 4) if last else (3, 0)
    want = want + (hops[p[7] - 1], min(len(p) + 48, 1280), src, dst, len(p) - 40)
    got = quoted.get(p[40:64], [])
    if want not in got:
        unanswered.append(f"hop limit {p[7]} size {len(p)}: want {want}, got {got}")
if unanswered:
    fails.append(f"{len(unanswered)} probes without their answer, e.g. {unanswered[0]}")

for f in fails:
    print(f)
print(f"{len(probes)} probes, {len(answers)} answers, ident {ident:#06x}, flow labels {sorted(labels)[:3]}")
sys.exit(1 if fails else 0)
EOF

# check_wire NAME TOS SIZES FLOW: the capture of run NAME, as a report.
check_wire() {
    local name=$1 tos=$2 sizes=$3 flow=$4 out ok=1
    out=$(python3 "$WORK/check_wire.py" "$WORK/$name.pcap" "$(cat "$WORK/$name.pid" 2>/dev/null || echo 0)" \
        "$src6" "$dest6" "${hops6[*]}" "$tos" "$sizes" "$flow" 2>&1) || ok=0
    report "$name: IPv6 probes and their answers on the wire" $ok "$out" \
        "first probe and answer: $(tcpdump -r "$WORK/$name.pcap" -nn -vv -x -c 2 'udp or icmp6' 2>/dev/null | head -n 12)"
}
check_wire v6 32 "64 268 472 676 880 1084 1288 1492" 0

# ---- 4b. the adaptive mode over IPv6 -----------------------------------------
# The run settles or spends its short budget, reaches the destination, names
# each hop by its IPv6 address and its one flow by the ports; its probes on
# the wire are one flow told apart by tags.
run=flow
ok=1
[ "$(cat "$WORK/flow.status" 2>/dev/null)" = 0 ] || ok=0
got=$(grep -E '^ [1-3] ' "$WORK/flow.out" 2>/dev/null)
[ "$got" = "$(printf ' %d %s\n' 1 "${hops6[0]:-}" 2 "${hops6[1]:-}" 3 "${hops6[2]:-}")" ] || ok=0
grep -Eq '^3 hops, rtt .*, bottleneck .*, pipe [0-9]+ bytes$' "$WORK/flow.out" || ok=0
grep -Eq '^ adaptive: [0-9]+ probes in .*; ' "$WORK/flow.out" || ok=0
# The flow's source port is the run's own, drawn at random: 32768 and up.
flow_sport=$(sed -n 's/^ adaptive: one flow, UDP ports \([0-9]*\) to 33434$/\1/p' "$WORK/flow.out" 2>/dev/null)
[ -n "$flow_sport" ] && [ "$flow_sport" -ge 32768 ] && [ "$flow_sport" -le 65535 ] || ok=0
report "adaptive v6: status 0, hops named by their IPv6 addresses, destination reached, one flow" $ok "$(details)"
check_wire flow 0 "" 1

# ---- 3. a 1400-byte link over IPv6 --------------------------------------------
# r2 answers probes above 1400 bytes with packet too big from the address on
# link 2; the default sizes (64 up by 32) then end at 1400, and the
# destination answers the largest one.
run=mtu
read -r -a mhops < "$WORK/mtu.hops6" 2>/dev/null || mhops=()
read -r -a mnames < "$WORK/mtu.names" 2>/dev/null || mnames=()
mtu_line=$(sed -n 2p "$WORK/mtu.out" 2>/dev/null)
want=" mtu limited to 1400 bytes at ${mnames[1]:-r2} (${mhops[1]:-?})"
report "1400-byte link: the search names the router that sent packet too big" \
    "$([ "$mtu_line" = "$want" ] && echo 1)" "want: $want" "got:  $mtu_line" "$(details)"

sizes_line=$(sed -n 3p "$WORK/mtu.out" 2>/dev/null)
largest=$(awk '$1 == 3 && $2 == 0 && $3 > m { m = $3 } END { print m - 1280 }' "$WORK/mtu.trace" 2>/dev/null)
ok=1
[ "$sizes_line" = " doing 1 probes at each of 42 sizes (64 to 1400 by 32)" ] || ok=0
[ "$(cat "$WORK/mtu.status" 2>/dev/null)" = 0 ] || ok=0
tail -n 1 "$WORK/mtu.out" 2>/dev/null | grep -Eq '^3 hops, rtt ' || ok=0
[ "$largest" -gt $((1400 - 32)) ] && [ "$largest" -le 1400 ] || ok=0
grep -q 'too big' "$WORK/mtu.err" 2>/dev/null && ok=0
report "1400-byte link: the default sizes stop at 1400 and reach the destination" $ok \
    "sizes: $sizes_line" "largest probe the destination answered: $largest" "$(details)"

# ---- 4a. the JSON report over IPv6 -------------------------------------------
# A valid document whose destination (by its name), source, MTU router and
# hops are the lab's IPv6 addresses, with the names of its hosts file.
run=doc
msrc=$(cat "$WORK/mtu.src6" 2>/dev/null)
mdest=$(cat "$WORK/mtu.dest6" 2>/dev/null)
ok=1
schema_out=$(python3 "$SOURCE_DIR/tests/json_schema_check.py" "$SCHEMA" "$WORK/doc.json" 2>&1) || ok=0
report "json v6: the document validates against the schema" $ok "$schema_out"
got=$(jq -cS '[.run.exit_status, .run.mode, .destination, .source.address, .mtu.found, .mtu.size_bytes,
    .mtu.limited_at, .mtu.router, [.hops[] | [.address, .name]], .summary.reached, .error]' "$WORK/doc.json" 2>/dev/null)
want=$(jq -ncS --arg d "$mdest" --arg s "$msrc" --arg h1 "${mhops[0]:-}" --arg h2 "${mhops[1]:-}" --arg h3 "${mhops[2]:-}" \
    '[0, "default", {given: "dst", address: $d, name: "dst"}, $s, true, 1400, "router", {address: $h2, name: "r2"},
      [[$h1, "r1"], [$h2, "r2"], [$h3, "dst"]], true, null]')
report "json v6: destination, source, MTU router and hops are the lab's IPv6 addresses" \
    "$([ "$(cat "$WORK/doc.status" 2>/dev/null)" = 0 ] && [ "$got" = "$want" ] && echo 1)" \
    "want: $want" "got:  $got" "$(head -c 600 "$WORK/doc.json" 2>/dev/null)" "$(tail -n 3 "$WORK/doc.err" 2>/dev/null)"

finish
