#!/usr/bin/env bash
# The lab's path scenarios, each shown from outside tervalin with hand-made UDP
# probes (lab/probe.py), ping and iptables counters:
#   1. rate-limited routers (--ratelimit): of 50 probes at 10 per second a hop
#      at the kernel's defaults answers the first 6, then one a second; given
#      values change that; a lifted hop answers all.
#   2. long round trips: a 40 ms link and a 100 ms path have the right round
#      trips, a burst of 3000 datagrams in flight on them all arrives, and a
#      slow link's buffer still drops what overflows it.
#   3. a firewalled destination (--firewall udp|all): probes reach it and get
#      no answer; with "all" not even an echo reply.
#   4. unequal balanced branches (--ecmp K --branch): both routers of hop K
#      answer, each flow (a destination port) keeps to one branch, and the
#      branches' round trips and rates are their own.
#   5. an asymmetric link (--asym): each direction has its rate.
# Bounds come from the configured links: round trips at least the emulated
# time less 0.1 ms (the emulator releases packets a little early to make up
# for the kernel's work) and at most 2 ms over it (room for a busy machine;
# fastest of several probes); rates from differences of fastest round trips
# of several milliseconds within 15 to 25 %.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
PROBE="$SOURCE_DIR/lab/probe.py"

need_lab
need_netns iptables
need_cmd python3 ping

# inlab "LAB OPTIONS" LINKS SCRIPT: runs the bash SCRIPT in the lab's source
# namespace with PROBE and DIR (the work folder) set; its output goes to
# $WORK/out, the lab's messages to $WORK/lab.err.
inlab() {
    local opts=$1 links=$2 script=$3
    # shellcheck disable=SC2086
    PROBE=$PROBE DIR=$WORK bash "$LAB" $opts "$links" -- bash -c "$script" > "$WORK/out" 2> "$WORK/lab.err"
    echo "lab exit status $?" >> "$WORK/lab.err"
}
details() { printf '%s\n' "output:" "$(tail -n 20 "$WORK/out")" "lab:" "$(tail -n 5 "$WORK/lab.err")"; }

# within VALUE LOW HIGH: 1 when LOW <= VALUE <= HIGH.
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (v != "" && v + 0 == v && v >= lo && v <= hi) ? 1 : 0 }'; }
calc() { awk "BEGIN { print $1 }"; }
# rtt_ok MEASURED TRUTH: 1 when a fastest round trip (ms) lies within -0.1 / +2 ms of the truth.
rtt_ok() { within "$1" "$(calc "$2 - 0.1")" "$(calc "$2 + 2")"; }
# minrtt FILE [FROM]: the fastest round trip (ms) of lab/probe.py's lines, of those answered from FROM.
minrtt() { awk -v f="${2:-}" '$4 != "-" && $1 ~ /^[0-9]+$/ && (f == "" || $4 == f) { if (m == "" || $7 < m) m = $7 } END { print m }' "$1"; }

# ---- 1. rate-limited routers -------------------------------------------------
# Hop 1 lifted (as every lab node by default), hop 2 at the kernel's defaults
# (1000 ms per destination, a burst of 6), hop 3 at 250 ms, hop 4 with the
# per-destination limit off and the global one at 5 a second, a burst of 5.
# Per-destination bucket: 6 answers at once, then one per interval that has
# passed (the bucket keeps what is left over), so over T seconds of sending
# 6 + T / interval answers, within 1 for the rounding at either end.  The
# global bucket charges 0 to 2 credits at random per message: at least half
# its credit, never all 50.
inlab "--ratelimit 2 --ratelimit 3:250 --ratelimit 4:0:5:5" \
    "10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500" '
    for t in 1 2 3 4; do
        python3 "$PROBE" --ttl $t --count 50 --interval 0.1 --wait 0.5 "$LAB_DEST" > "$DIR/rl$t"
    done'
# Table: hop | what | bounds as awk expressions of n (answered) and T (seconds)
while IFS='|' read -r hop what cond; do
    f=$WORK/rl$hop
    read -r n secs < <(awk '$1 == "sent" { print $4, $6 }' "$f" 2>/dev/null)
    first6=$(awk '$1 ~ /^[0-9]+$/ && $1 < 6 && $4 != "-"' "$f" 2>/dev/null | wc -l)
    ok=$(awk -v n="${n:--1}" -v T="${secs:-0}" -v f6="$first6" "BEGIN { print (n >= 0 && ($cond)) ? 1 : 0 }")
    report "rate limits: hop $hop ($what)" "$ok" "answered ${n:-?} of 50 in ${secs:-?} s, of the first 6: $first6" "$(details)"
done <<'EOF'
1|lifted: answers all|n == 50
2|kernel defaults: the first 6, then one a second|f6 == 6 && n >= 6 + int(T) - 1 && n <= 6 + int(T) + 2
3|250 ms: the first 6, then four a second|f6 == 6 && n >= 6 + int(T / 0.25) - 1 && n <= 6 + int(T / 0.25) + 2
4|global 5 a second, burst 5|n >= int((5 + 5 * T) / 2) - 1 && n < 50
EOF
# After the burst (and the answer that the burst's leftover credit brings
# early), hop 2's answers are a second apart (less a jiffy or two).
# A probe refused just before its token came leaves what accrued since then
# to the next interval: 0.1 s, or more when the sender stalled, so 0.6 s.
gaps=$(awk '$1 ~ /^[0-9]+$/ && $4 != "-" { if (c++ >= 7) print $8 - p; p = $8 }' "$WORK/rl2" 2>/dev/null | sort -g | head -n 1)
report "rate limits: hop 2 answers about a second apart after its burst" "$(within "${gaps:-0}" 0.6 1.2)" "smallest gap ${gaps:-none} s"

# ---- 2. long round trips -----------------------------------------------------
# Link 1: 1 Gbit/s, 40 ms one way; link 2: 1 Mbit/s, 10 ms: a 100 ms path.
# Ping's 84-byte datagrams: hop 1 at 80.001 ms, the destination at
# 100 + 2 * 84 * 8 / 1e6 s = 101.345 ms.  A burst of 3000 64-byte datagrams,
# sent back to back (faster than 1 Gbit/s never, faster than 1 Mbit/s always),
# all in flight on link 1 at once: every one reaches r1.  Sent on to the
# destination they meet link 2's buffer of 1000 packets: through come the
# 1000 it holds, those that the line (0.512 ms each) carried away while the
# burst lasted, and the one on the line.
inlab "" "1gbit/40ms/1500 1mbit/10ms/1500" '
    prefix=${LAB_NS%h0}
    ping -n -q -c 5 -i 0.2 198.18.1.2 | tail -n 1 | sed "s/^/hop1 /"
    ping -n -q -c 5 -i 0.2 "$LAB_DEST" | tail -n 1 | sed "s/^/dst /"
    ip netns exec ${prefix}h1 iptables -w -I INPUT -p udp --dport 9 -j DROP
    ip netns exec ${prefix}h2 iptables -w -I INPUT -p udp --dport 9 -j DROP
    python3 "$PROBE" --count 3000 --interval 0 --port 9 --wait 0 198.18.1.2 | tail -n 1 | sed "s/^/burst1 /"
    python3 "$PROBE" --count 3000 --interval 0 --port 9 --wait 0 "$LAB_DEST" | tail -n 1 | sed "s/^/burst2 /"
    sleep 2
    for h in 1 2; do
        ip netns exec ${prefix}h$h iptables -w -nvxL INPUT | awk -v h=$h "/dpt:9/ { print \"arrived\" h, \$1 }"
    done'
rtt_of() { awk -v w="$1" '$1 == w { split($0, a, "="); split(a[2], b, "/"); print b[1] + 0 }' "$WORK/out"; }
h1=$(rtt_of hop1) dst=$(rtt_of dst)
report "long path: a 40 ms link's round trip is 80 ms" "$(rtt_ok "$h1" 80.001)" "fastest of 5 pings: ${h1:-none} ms" "$(details)"
report "long path: the 100 ms path's round trip" "$(rtt_ok "$dst" 101.345)" "fastest of 5 pings: ${dst:-none} ms" "$(details)"
a1=$(awk '$1 == "arrived1" { print $2 }' "$WORK/out")
report "long path: 3000 datagrams in flight on the 40 ms link all arrive" "$(within "${a1:-0}" 3000 3000)" \
    "arrived ${a1:-?}; $(grep '^burst1' "$WORK/out")" "$(details)"
a2=$(awk '$1 == "arrived2" { print $2 }' "$WORK/out")
secs2=$(awk '$1 == "burst2" { print $7 }' "$WORK/out")
report "long path: the 1 Mbit/s link's buffer of 1000 drops the rest of a burst" \
    "$(within "${a2:-0}" 1000 "$(awk -v s="${secs2:-0}" 'BEGIN { print 1000 + 2 + int((s + 0.005) / 0.000512) }')")" \
    "arrived ${a2:-?} of 3000, sent in ${secs2:-?} s" "$(details)"

# ---- 3. a firewalled destination ---------------------------------------------
# Table: option | UDP answers from the destination (of 5) | echo replies (of 3)
# The router before it answers all 5 probes in every case (the path is up),
# and the destination's filter sees every probe (they arrived).
while IFS='|' read -r opt want_udp want_echo; do
    inlab "$opt" "10mbit/1ms/1500 10mbit/1ms/1500" '
        prefix=${LAB_NS%h0}
        python3 "$PROBE" --count 5 --interval 0.05 "$LAB_DEST" | tail -n 1 | sed "s/^/dst /"
        python3 "$PROBE" --ttl 1 --count 5 --interval 0.05 "$LAB_DEST" | tail -n 1 | sed "s/^/r1 /"
        ping -n -q -c 3 -i 0.2 -W 1 "$LAB_DEST" | awk "/received/ { print \"echo\", \$4 }"
        ip netns exec ${prefix}h2 iptables -w -nvxL INPUT | awk "/DROP/ { print \"dropped\", \$1 }"'
    udp=$(awk '$1 == "dst" { print $5 }' "$WORK/out")
    r1=$(awk '$1 == "r1" { print $5 }' "$WORK/out")
    echo_n=$(awk '$1 == "echo" { print $2 }' "$WORK/out")
    dropped=$(awk '$1 == "dropped" { print $2 }' "$WORK/out")
    ok=1
    [ "$udp" = "$want_udp" ] && [ "$r1" = 5 ] && [ "$echo_n" = "$want_echo" ] || ok=0
    [ -z "$opt" ] || [ "${dropped:-0}" -ge 5 ] || ok=0
    report "firewall ${opt:-(none)}: $want_udp of 5 probes answered, $want_echo of 3 pings" "$ok" \
        "probes answered ${udp:-?}, router ${r1:-?}, pings ${echo_n:-?}, dropped by the filter ${dropped:-none}" "$(details)"
done <<'EOF'
|5|3
--firewall udp|0|3
--firewall all|0|0
EOF

# ---- 4. unequal balanced branches --------------------------------------------
# Hop 2 is r2 (10 Mbit/s 2 ms in, 10 Mbit/s 1 ms out) or r2b (2 Mbit/s 10 ms
# in, 5 Mbit/s 3 ms out), behind r1's per-flow balancer; link 1 is 10 Mbit/s
# 1 ms.  64 destination ports from one source port, probes of 64 and 1400 bytes with TTL 2, and 64 bytes with
# TTL 3.  Hop 2 answers 92 or 576 bytes.  Fastest round trips at 64 bytes:
# r2 2 * 3 ms + 2 * (64 + 92) * 8 / 10e6 = 6.250 ms; r2b 2 * 11 ms + 0.125 ms
# + (64 + 92) * 8 / 2e6 = 22.749 ms.  From 64 to 1400 bytes each branch's
# round trip grows by (1336 + 484) * 8 bits over link 1 and over its own link
# in, which gives that link's rate.  Hop 3 answers r2's flows from
# 198.18.3.2 and r2b's from 198.19.3.2 (the interface they came in on), and
# its replies come back over r2: 2 * 4 ms + ... and 14 + 4 ms + ...
inlab "--ecmp 2 --branch 2mbit/10ms/1500,5mbit/3ms/1500" \
    "10mbit/1ms/1500 10mbit/2ms/1500 10mbit/1ms/1500 10mbit/1ms/1500" '
    python3 "$PROBE" --ttl 2 --count 128 --ports 64 --sport 40000 --interval 0.02 "$LAB_DEST" > "$DIR/b2s"
    python3 "$PROBE" --ttl 2 --count 128 --ports 64 --sport 40000 --size 1400 --interval 0.03 "$LAB_DEST" > "$DIR/b2l"
    python3 "$PROBE" --ttl 3 --count 128 --ports 64 --sport 40000 --interval 0.02 "$LAB_DEST" > "$DIR/b3s"'
# Each port's router, per series: "port from" lines, unique.
flows() { awk '$1 ~ /^[0-9]+$/ && $4 != "-" { print $2, $4 }' "$1" 2>/dev/null | sort -u; }
na=$(flows "$WORK/b2s" | awk '$2 == "198.18.2.2"' | wc -l)
nb=$(flows "$WORK/b2s" | awk '$2 == "198.19.2.2"' | wc -l)
report "branches: both routers of hop 2 answer, every port by one of them" \
    "$([ "$na" -gt 0 ] && [ "$nb" -gt 0 ] && [ $((na + nb)) = 64 ] && echo 1 || echo 0)" \
    "ports answered by r2: $na, by r2b: $nb, of 64" "$(details)"
same=$(join <(flows "$WORK/b2s") <(flows "$WORK/b2l") | awk '$2 == $3' | wc -l)
same3=$(join <(flows "$WORK/b2s") <(flows "$WORK/b3s") | awk '($2 == "198.18.2.2") == ($3 == "198.18.3.2")' | wc -l)
report "branches: each flow keeps to its branch (another size, the next hop)" \
    "$([ "$same" = 64 ] && [ "$same3" = 64 ] && echo 1 || echo 0)" \
    "ports on the same router at 1400 bytes: $same, on the same branch at hop 3: $same3, of 64"
# Table: branch's hop-2 address | hop-3 address | truth at 64 bytes (ms) | its link in: rate (bit/s) | truth at hop 3
while IFS='|' read -r a2 a3 t64 rate t3; do
    s=$(minrtt "$WORK/b2s" "$a2") l=$(minrtt "$WORK/b2l" "$a2") h3=$(minrtt "$WORK/b3s" "$a3")
    est=$(awk -v s="$s" -v l="$l" 'BEGIN { d = (l - s) / 1000 - 1820 * 8 / 10e6; print (s != "" && l != "" && d > 0) ? 1820 * 8 / d : 0 }')
    ok=$(( $(rtt_ok "$s" "$t64") && $(within "$est" "$(calc "$rate * 0.85")" "$(calc "$rate * 1.15")") &&
           $(rtt_ok "$h3" "$t3") ))
    report "branches: via $a2 round trips of ${t64} ms (hop 2) and ${t3} ms (hop 3), link in at $rate bit/s" "$ok" \
        "fastest at 64 bytes ${s:-none} ms, at 1400 ${l:-none} ms: link in ${est} bit/s; hop 3 ${h3:-none} ms"
done <<'EOF'
198.18.2.2|198.18.3.2|6.250|10000000|8.374
198.19.2.2|198.19.3.2|22.749|2000000|18.630
EOF

# ---- 5. an asymmetric link ---------------------------------------------------
# 2 Mbit/s towards the destination, 8 Mbit/s back, 1 ms.  UDP probes of 600
# and 1500 bytes both get 576-byte port unreachables: their fastest round
# trips differ by 900 * 8 / 2e6 s = 3.6 ms, the way out.  Pings of 600 and
# 1500 bytes are as large both ways: 3.6 ms + 900 * 8 / 8e6 s = 0.9 ms back
# (3.6 ms again if the link were symmetric).
inlab "--asym 1 8mbit" "2mbit/1ms/1500" '
    for s in 600 1500; do
        python3 "$PROBE" --size $s --count 10 --interval 0.05 "$LAB_DEST" > "$DIR/as$s"
        ping -n -q -c 10 -i 0.05 -s $((s - 28)) "$LAB_DEST" | tail -n 1 | sed "s/^/ping$s /"
    done'
u6=$(minrtt "$WORK/as600") u15=$(minrtt "$WORK/as1500")
p6=$(rtt_of ping600) p15=$(rtt_of ping1500)
read -r fwd back < <(awk -v a="$u6" -v b="$u15" -v c="$p6" -v d="$p15" 'BEGIN {
    du = (b - a) / 1000; dp = (d - c) / 1000
    printf "%.0f %.0f\n", (du > 0 ? 7200 / du : 0), (dp > du ? 7200 / (dp - du) : 0) }')
report "asymmetric link: 2 Mbit/s towards the destination" "$(within "$fwd" 1700000 2300000)" \
    "measured $fwd bit/s (UDP fastest ${u6:-?} / ${u15:-?} ms)" "$(details)"
report "asymmetric link: 8 Mbit/s back" "$(within "$back" 6000000 10000000)" \
    "measured $back bit/s (ping fastest ${p6:-?} / ${p15:-?} ms)" "$(details)"

finish
