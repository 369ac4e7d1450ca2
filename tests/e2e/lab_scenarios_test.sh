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
#      no answer; with "all" not even an echo reply; one that answers host
#      (IPv6: address) unreachable instead (--unreach); one that drops UDP,
#      ICMP echo or TCP each on its own (--firewall LIST) or listens on TCP
#      ports (--listen), asked by each protocol (lab/reach.py).
#   4. unequal balanced branches (--ecmp K --branch): both routers of hop K
#      answer, each flow (a destination port) keeps to one branch, and the
#      branches' round trips and rates are their own.
#   5. an asymmetric link (--asym): each direction has its rate.
#   6. IPv6 beside IPv4: the command's IPv6 addresses and names, each hop's
#      answers in both families, ping -6 round trips, both families on one
#      line per link, and a path with a link below 1280 bytes left IPv4 only.
# Scenarios 1, 3 and 4 hold over IPv6 as well and are checked in both.
# Bounds come from the configured links: round trips at least the emulated
# time less 0.1 ms (the emulator releases packets a little early to make up
# for the kernel's work) and at most 2 ms over it (room for a busy machine;
# fastest of several probes); rates from differences of fastest round trips
# of several milliseconds within 15 to 25 %.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
PROBE="$SOURCE_DIR/lab/probe.py"
REACH="$SOURCE_DIR/lab/reach.py"

need_lab
need_netns iptables
need_cmd python3 ping

# inlab "LAB OPTIONS" LINKS SCRIPT: runs the bash SCRIPT in the lab's source
# namespace with PROBE and DIR (the work folder) set; its output goes to
# $WORK/out, the lab's messages to $WORK/lab.err.
inlab() {
    local opts=$1 links=$2 script=$3
    # shellcheck disable=SC2086
    PROBE=$PROBE REACH=$REACH DIR=$WORK bash "$LAB" $opts "$links" -- bash -c "$script" > "$WORK/out" 2> "$WORK/lab.err" < /dev/null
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
# Over IPv6 the same hops keep their limits: hop 2 the kernel's default of
# 100 ms, hop 3 the 250 ms given, hop 4 the global bucket, which IPv6 errors
# share with IPv4 ones (full again a second after the IPv4 probes); probes at
# 50 a second, since ten a second pass a 100 ms limit whole.
inlab "--ratelimit 2 --ratelimit 3:250 --ratelimit 4:0:5:5" \
    "10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500" '
    for t in 1 2 3 4; do
        python3 "$PROBE" --ttl $t --count 50 --interval 0.1 --wait 0.5 "$LAB_DEST" > "$DIR/rl4$t"
    done
    sleep 1
    for t in 1 2 3 4; do
        python3 "$PROBE" --ttl $t --count 50 --interval 0.02 --wait 0.5 "$LAB_DEST6" > "$DIR/rl6$t"
    done'
# Table: family | hop | what | bounds as awk expressions of n (answered) and T (seconds)
while IFS='|' read -r fam hop what cond; do
    f=$WORK/rl$fam$hop
    read -r n secs < <(awk '$1 == "sent" { print $4, $6 }' "$f" 2>/dev/null)
    first6=$(awk '$1 ~ /^[0-9]+$/ && $1 < 6 && $4 != "-"' "$f" 2>/dev/null | wc -l)
    ok=$(awk -v n="${n:--1}" -v T="${secs:-0}" -v f6="$first6" "BEGIN { print (n >= 0 && ($cond)) ? 1 : 0 }")
    report "rate limits: IPv$fam hop $hop ($what)" "$ok" "answered ${n:-?} of 50 in ${secs:-?} s, of the first 6: $first6" "$(details)"
done <<'EOF'
4|1|lifted: answers all|n == 50
4|2|kernel defaults: the first 6, then one a second|f6 == 6 && n >= 6 + int(T) - 1 && n <= 6 + int(T) + 2
4|3|250 ms: the first 6, then four a second|f6 == 6 && n >= 6 + int(T / 0.25) - 1 && n <= 6 + int(T / 0.25) + 2
4|4|global 5 a second, burst 5|n >= int((5 + 5 * T) / 2) - 1 && n < 50
6|1|lifted: answers all|n == 50
6|2|kernel defaults: the first 6, then ten a second|f6 == 6 && n >= 6 + int(T / 0.1) - 1 && n <= 6 + int(T / 0.1) + 2
6|3|250 ms: the first 6, then four a second|f6 == 6 && n >= 6 + int(T / 0.25) - 1 && n <= 6 + int(T / 0.25) + 2
6|4|global 5 a second, burst 5|n >= int((5 + 5 * T) / 2) - 1 && n < 50
EOF
# After the burst (and the answer that the burst's leftover credit brings
# early), hop 2's answers are a second apart (less a jiffy or two).
# A probe refused just before its token came leaves what accrued since then
# to the next interval: 0.1 s, or more when the sender stalled, so 0.6 s.
gaps=$(awk '$1 ~ /^[0-9]+$/ && $4 != "-" { if (c++ >= 7) print $8 - p; p = $8 }' "$WORK/rl42" 2>/dev/null | sort -g | head -n 1)
report "rate limits: hop 2 answers about a second apart after its burst" "$(within "${gaps:-0}" 0.6 1.2)" "smallest gap ${gaps:-none} s"

# ---- 2. long round trips -----------------------------------------------------
# Link 1: 1 Gbit/s, 40 ms one way; link 2: 1 Mbit/s, 10 ms: a 100 ms path.
# Ping's 84-byte datagrams: hop 1 at 80.001 ms, the destination at
# 100 + 2 * 84 * 8 / 1e6 s = 101.345 ms.  A burst of 3000 64-byte datagrams,
# sent back to back (faster than 1 Gbit/s never, faster than 1 Mbit/s always),
# all in flight on link 1 at once: every one reaches r1.  Sent on to the
# destination they meet link 2's buffer of 1000 packets: through come the
# 1000 it holds, those that the line (0.512 ms each) carried away while the
# burst lasted, and the one on the line.  The burst reaches link 2 more spread
# out than it left the source (r1's forwarding of 3000 packets stretched
# 35 ms to 45 ms in one run), so the time it lasted there is taken from link
# 2's emulator log: the kernel's arrival stamps of the datagrams it let in
# (the first and the last of them arrive within one packet time of the
# burst's own ends).
mkdir -p "$WORK/emulog"
LINKEMU_LOG=$WORK/emulog inlab "" "1gbit/40ms/1500 1mbit/10ms/1500" '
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
# The datagrams' arrival stamps at link 2 (proto 17: the pings are ICMP).
span2=$(awk '/ proto 17 / { for (i = 1; i < NF; i++) if ($i == "arrival") t = $(i + 1) + 0
                              if (f == "") f = t; l = t }
             END { if (f != "") printf "%.6f", l - f }' "$WORK/emulog/dst.log" 2>/dev/null)
report "long path: the 1 Mbit/s link's buffer of 1000 drops the rest of a burst" \
    "$(within "${a2:-0}" 1000 "$(awk -v s="${span2:-0}" 'BEGIN { print 1000 + 2 + int((s + 0.001) / 0.000512) }')")" \
    "arrived ${a2:-?} of 3000, sent in ${secs2:-?} s, reaching link 2 over ${span2:-?} s" "$(details)"

# ---- 3. a firewalled or unreachable destination -----------------------------
# Table: option | the destination's answers to 5 UDP probes over IPv4 (how
# many, then each kind as type/code) | the same over IPv6 | echo replies (of
# 3) over IPv4 | over IPv6.  The router before it answers all 5 probes in
# every case (the path is up), and with an option the destination's filter
# sees every probe (they arrived).
# answers FILE DEST: lab/probe.py's answers from DEST: their number and each
# kind seen (type/code), or "0".
answers() {
    awk -v d="$2" '$1 ~ /^[0-9]+$/ && $4 == d { n++; k[$5 "/" $6] = 1 }
        END { s = n + 0; for (x in k) s = s " " x; print s }' "$1" 2>/dev/null
}
while IFS='|' read -r opt want4 want6 echo4 echo6; do
    inlab "$opt" "10mbit/1ms/1500 10mbit/1ms/1500" '
        prefix=${LAB_NS%h0}
        for f in 4 6; do
            dest=$LAB_DEST
            [ $f = 6 ] && dest=$LAB_DEST6
            echo "dest$f $dest"
            python3 "$PROBE" --count 5 --interval 0.05 "$dest" > "$DIR/fw$f"
            python3 "$PROBE" --ttl 1 --count 5 --interval 0.05 "$dest" | tail -n 1 | sed "s/^/r1$f /"
            ping -$f -n -q -c 3 -i 0.2 -W 1 "$dest" | awk -v f=$f "/received/ { print \"echo\" f, \$4 }"
        done
        ip netns exec ${prefix}h2 iptables -w -nvxL INPUT | awk "/DROP|REJECT/ { print \"filtered4\", \$1 }"
        ip netns exec ${prefix}h2 ip6tables -w -nvxL INPUT | awk "/DROP|REJECT/ { print \"filtered6\", \$1 }"'
    for f in 4 6; do
        want=$want4 want_echo=$echo4
        [ $f = 6 ] && want=$want6 want_echo=$echo6
        dest=$(awk -v w="dest$f" '$1 == w { print $2 }' "$WORK/out")
        got=$(answers "$WORK/fw$f" "$dest")
        r1=$(awk -v w="r1$f" '$1 == w { print $5 }' "$WORK/out")
        echo_n=$(awk -v w="echo$f" '$1 == w { print $2 }' "$WORK/out")
        filtered=$(awk -v w="filtered$f" '$1 == w { print $2 }' "$WORK/out")
        ok=1
        [ -n "$dest" ] && [ "$got" = "$want" ] && [ "$r1" = 5 ] && [ "$echo_n" = "$want_echo" ] || ok=0
        [ -z "$opt" ] || [ "${filtered:-0}" -ge 5 ] || ok=0
        report "${opt:-no option}, IPv$f: the destination answers \"$want\", $want_echo of 3 pings" "$ok" \
            "answers \"${got:-?}\" from ${dest:-?}, router ${r1:-?}, pings ${echo_n:-?}, seen by the filter ${filtered:-none}" \
            "$(details)"
    done
done <<'EOF'
|5 3/3|5 1/4|3|3
--unreach|5 3/1|5 1/3|3|3
--firewall udp|0|0|3|3
--firewall all|0|0|0|0
EOF

# The destination asked by each protocol (lab/reach.py): an echo request, TCP
# connections to ports 80 and 81, a UDP datagram to port 33434, and SYNs that
# carry 1000 bytes of data to ports 80 and 81, from a port no socket owns.
# A listening port's SYN-ACK acknowledges the SYN alone (the data is not
# taken: ack = seq + 1) and carries an MSS option (44 bytes, IPv6 64); a
# closed port's RST-ACK acknowledges the data too (ack = seq + 1 + 1000; 40
# bytes, IPv6 60).  The source's own stack answers a SYN-ACK with RST, which
# leaves the destination no half-open connection.  Whatever is silent was
# dropped by the destination's filter (every DROP rule counted packets), not
# lost on the way.  Each ask waits 0.5 s for its answer (the round trip is
# under 3 ms).
# Table: options | echo | tcp:80 | tcp:81 | udp:33434 | syn:80:1000 | syn:81:1000
# (a cell ";IPV4;IPV6" where the families' answers differ).
RST=";RA ack=+1001 iplen=40;RA ack=+1001 iplen=60"
ASKS="echo tcp:80 tcp:81 udp:33434 syn:80:1000 syn:81:1000"
while IFS='|' read -r opt c_echo c_tcp80 c_tcp81 c_udp c_syn80 c_syn81; do
    inlab "$opt" "10mbit/1ms/1500" '
        dst=${LAB_NS%h0}h1
        python3 "$REACH" --wait 0.5 "$LAB_DEST" '"$ASKS"' | sed "s/^/4 /"
        python3 "$REACH" --wait 0.5 "$LAB_DEST6" '"$ASKS"' | sed "s/^/6 /"
        echo "halfopen $(ip netns exec $dst ss -Htn state syn-recv | wc -l)"
        for f in 4 6; do
            t=iptables; [ $f = 6 ] && t=ip6tables
            ip netns exec $dst $t -w -nvxL INPUT | awk -v f=$f "/DROP/ { print \"dropped\" f, \$1 }"
        done'
    halfopen=$(awk '$1 == "halfopen" { print $2 }' "$WORK/out")
    read -r -a asks <<< "$ASKS"
    for f in 4 6; do
        want="" i=0
        for cell in "$c_echo" "$c_tcp80" "$c_tcp81" "$c_udp" "$c_syn80" "$c_syn81"; do
            case $cell in
                ";"*) cell=${cell#;}; if [ $f = 4 ]; then cell=${cell%;*}; else cell=${cell#*;}; fi ;;
            esac
            want+="${asks[$i]} $cell; "
            i=$((i + 1))
        done
        got=$(awk -v f=$f '$1 == f { $1 = ""; sub(/^ /, ""); printf "%s; ", $0 }' "$WORK/out")
        read -r nrules unseen < <(awk -v w="dropped$f" '$1 == w { n++; if ($2 < 1) z++ } END { print n + 0, z + 0 }' "$WORK/out")
        ok=1
        [ "$got" = "$want" ] && [ "$halfopen" = 0 ] && [ "$unseen" = 0 ] || ok=0
        # With --firewall, the destination has DROP rules in either family.
        [[ $opt != *--firewall* ]] || [ "$nrules" -ge 1 ] || ok=0
        report "${opt:-no option}, IPv$f: the destination answers by protocol as configured" "$ok" \
            "want: $want" "got:  $got" "DROP rules: $nrules, of them without packets: $unseen; half-open: ${halfopen:-?}" \
            "$(details)"
    done
done <<EOF
|answered|closed|closed|port-unreachable|$RST|$RST
--firewall udp|answered|closed|closed|silent|$RST|$RST
--firewall icmp|silent|closed|closed|port-unreachable|$RST|$RST
--firewall tcp|answered|silent|silent|port-unreachable|silent|silent
--firewall udp,tcp|answered|silent|silent|silent|silent|silent
--firewall tcp,icmp,udp|silent|silent|silent|silent|silent|silent
--listen 8080,80|answered|open|closed|port-unreachable|;SA ack=+1 iplen=44;SA ack=+1 iplen=64|$RST
--listen 80 --firewall udp,icmp|silent|open|closed|silent|;SA ack=+1 iplen=44;SA ack=+1 iplen=64|$RST
--listen 80 --firewall tcp|answered|silent|silent|port-unreachable|silent|silent
--firewall icmp --unreach|silent|closed|closed|;unreachable 3/1;unreachable 1/3|$RST|$RST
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
# The same over IPv6 (balanced on the 5-tuple as well), whose errors are 112
# bytes for a 64-byte probe and 1280 for a 1400-byte one: 6.282 and 22.845 ms
# at hop 2, a growth of (1336 + 1168) * 8 bits, 8.422 and 18.678 ms at hop 3.
inlab "--ecmp 2 --branch 2mbit/10ms/1500,5mbit/3ms/1500" \
    "10mbit/1ms/1500 10mbit/2ms/1500 10mbit/1ms/1500 10mbit/1ms/1500" '
    for f in 4 6; do
        dest=$LAB_DEST
        [ $f = 6 ] && dest=$LAB_DEST6
        python3 "$PROBE" --ttl 2 --count 128 --ports 64 --sport 40000 --interval 0.02 "$dest" > "$DIR/b2s$f"
        python3 "$PROBE" --ttl 2 --count 128 --ports 64 --sport 40000 --size 1400 --interval 0.03 "$dest" > "$DIR/b2l$f"
        python3 "$PROBE" --ttl 3 --count 128 --ports 64 --sport 40000 --interval 0.02 "$dest" > "$DIR/b3s$f"
    done'
# Each port's router, per series: "port from" lines, unique.
flows() { awk '$1 ~ /^[0-9]+$/ && $4 != "-" { print $2, $4 }' "$1" 2>/dev/null | sort -u; }
# Table: family | hop-2 address of r2 | of r2b | hop-3 address of r2's flows
while IFS='|' read -r f a b a3; do
    na=$(flows "$WORK/b2s$f" | awk -v a="$a" '$2 == a' | wc -l)
    nb=$(flows "$WORK/b2s$f" | awk -v b="$b" '$2 == b' | wc -l)
    report "branches, IPv$f: both routers of hop 2 answer, every port by one of them" \
        "$([ "$na" -gt 0 ] && [ "$nb" -gt 0 ] && [ $((na + nb)) = 64 ] && echo 1 || echo 0)" \
        "ports answered by r2: $na, by r2b: $nb, of 64" "$(details)"
    same=$(join <(flows "$WORK/b2s$f") <(flows "$WORK/b2l$f") | awk '$2 == $3' | wc -l)
    same3=$(join <(flows "$WORK/b2s$f") <(flows "$WORK/b3s$f") | awk -v a="$a" -v a3="$a3" '($2 == a) == ($3 == a3)' | wc -l)
    report "branches, IPv$f: each flow keeps to its branch (another size, the next hop)" \
        "$([ "$same" = 64 ] && [ "$same3" = 64 ] && echo 1 || echo 0)" \
        "ports on the same router at 1400 bytes: $same, on the same branch at hop 3: $same3, of 64"
done <<'EOF'
4|198.18.2.2|198.19.2.2|198.18.3.2
6|2001:2:0:2::2|2001:2:0:1002::2|2001:2:0:3::2
EOF
# Table: family | branch's hop-2 address | hop-3 address | truth at 64 bytes (ms) | growth from 64 to 1400
# bytes (bits over link 1 and the link in) | its link in: rate (bit/s) | truth at hop 3
while IFS='|' read -r f a2 a3 t64 bits rate t3; do
    s=$(minrtt "$WORK/b2s$f" "$a2") l=$(minrtt "$WORK/b2l$f" "$a2") h3=$(minrtt "$WORK/b3s$f" "$a3")
    est=$(awk -v s="$s" -v l="$l" -v b="$bits" 'BEGIN { d = (l - s) / 1000 - b / 10e6; print (s != "" && l != "" && d > 0) ? b / d : 0 }')
    ok=$(( $(rtt_ok "$s" "$t64") && $(within "$est" "$(calc "$rate * 0.85")" "$(calc "$rate * 1.15")") &&
           $(rtt_ok "$h3" "$t3") ))
    report "branches, IPv$f: via $a2 round trips of ${t64} ms (hop 2) and ${t3} ms (hop 3), link in at $rate bit/s" "$ok" \
        "fastest at 64 bytes ${s:-none} ms, at 1400 ${l:-none} ms: link in ${est} bit/s; hop 3 ${h3:-none} ms"
done <<'EOF'
4|198.18.2.2|198.18.3.2|6.250|14560|10000000|8.374
4|198.19.2.2|198.19.3.2|22.749|14560|2000000|18.630
6|2001:2:0:2::2|2001:2:0:3::2|6.282|20032|10000000|8.422
6|2001:2:0:1002::2|2001:2:0:1003::2|22.845|20032|2000000|18.678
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

# ---- 6. IPv6 beside IPv4 -----------------------------------------------------
# A four-link path with hop 2 silent.  The command gets the IPv6 plan's
# addresses, the hosts file names every node in both families (IPv4 first),
# each hop answers a hop-limited probe as an IPv4 one with a TTL (time
# exceeded from its incoming address; the destination port unreachable; the
# silent hop nothing), and ping -6 round trips match the links: 104-byte
# packets, 2 * 104 * 8 / rate + 2 * delay per link (2.166, 4.832, 1.333 and
# 2.083 ms).
inlab "--silent 2" "10mbit/1ms/1500 2mbit/2ms/1500 5mbit/0.5ms/1500 20mbit/1ms/1500" '
    echo "env $LAB_SRC6|$LAB_DEST6|$LAB_HOPS6"
    awk "\$2 == \"r3\" { print \"first\", \$1; exit }" /etc/hosts
    getent ahostsv6 r3 | awk "{ print \"named6\", \$1 }" | sort -u
    set -- $LAB_HOPS6
    for k in 1 2 3 4; do
        python3 "$PROBE" --ttl $k --count 3 --interval 0.05 "$LAB_DEST" > "$DIR/h4$k"
        python3 "$PROBE" --ttl $k --count 3 --interval 0.05 "$LAB_DEST6" > "$DIR/h6$k"
        ping -6 -n -q -c 5 -i 0.1 -W 1 "${!k}" | tail -n 1 | sed "s/^/ping$k /"
    done'
env6=$(awk '$1 == "env" { sub(/^env /, ""); print }' "$WORK/out")
want_env="2001:2:0:1::1|2001:2:0:4::2|2001:2:0:1::2 2001:2:0:2::2 2001:2:0:3::2 2001:2:0:4::2"
report "IPv6: the command gets LAB_SRC6, LAB_DEST6 and LAB_HOPS6" "$([ "$env6" = "$want_env" ] && echo 1 || echo 0)" \
    "want: $want_env" "got:  $env6" "$(details)"
first=$(awk '$1 == "first" { print $2 }' "$WORK/out")
named6=$(awk '$1 == "named6" { print $2 }' "$WORK/out" | sort | tr '\n' ' ')
report "IPv6: the hosts file names r3 in both families, IPv4 first" \
    "$([ "$first" = 198.18.3.2 ] && [ "$named6" = "2001:2:0:3::2 2001:2:0:4::1 " ] && echo 1 || echo 0)" \
    "first entry: ${first:-none}; IPv6 addresses: ${named6:-none}"
# probed FILE: lab/probe.py's answers: their number, then each "type/code from" seen.
probed() {
    awk '$1 ~ /^[0-9]+$/ && $4 != "-" { n++; k[$5 "/" $6 " " $4] = 1 }
        END { s = n + 0; for (x in k) s = s " " x; print s }' "$1" 2>/dev/null
}
# Table: hop | answers to 3 probes over IPv4 | over IPv6 | ping -6 truth (ms; - when silent)
while IFS='|' read -r k want4 want6 truth; do
    got4=$(probed "$WORK/h4$k") got6=$(probed "$WORK/h6$k") rtt=$(rtt_of "ping$k")
    # A silent hop's ping ends with its count of losses, no round trip (rtt_of reads 0).
    if [ "$truth" = - ]; then rtt_good=$([ "$rtt" = 0 ] && echo 1 || echo 0); else rtt_good=$(rtt_ok "$rtt" "$truth"); fi
    ok=$(( $([ "$got4" = "$want4" ] && [ "$got6" = "$want6" ] && echo 1 || echo 0) && rtt_good ))
    report "IPv6: hop $k answers \"$want6\" (IPv4 \"$want4\"), ping -6 round trip $truth ms" "$ok" \
        "IPv4: \"$got4\"; IPv6: \"$got6\"; fastest ping -6: ${rtt:-none} ms" "$(details)"
done <<'EOF'
1|3 11/0 198.18.1.2|3 3/0 2001:2:0:1::2|2.166
2|0|0|-
3|3 11/0 198.18.3.2|3 3/0 2001:2:0:3::2|8.331
4|3 3/3 198.18.4.2|3 1/4 2001:2:0:4::2|10.414
EOF

# Both families share each link's line: on a 1 Mbit/s link, 10 datagrams of
# 1500 bytes (120 ms on the line, dropped by the destination's firewall) hold
# up a ping of the other family sent right after them, by the part of those
# 120 ms still ahead of it once the prober has ended and ping has started
# (tens of ms); alone, a ping takes 2 ms + 2 * size * 8 / 1e6 s (3.344 ms at
# 84 bytes, 3.664 at 104).  Alone, ping -6 of 1500 bytes takes
# 2 * 1436 * 8 / 1e6 s = 22.976 ms longer than one of 64 bytes.
inlab "--firewall udp" "1mbit/1ms/1500" '
    ping -4 -n -q -c 3 -i 0.2 "$LAB_DEST" | tail -n 1 | sed "s/^/alone4 /"
    ping -6 -n -q -c 3 -i 0.2 "$LAB_DEST6" | tail -n 1 | sed "s/^/alone6 /"
    ping -6 -n -q -c 3 -i 0.2 -s 16 "$LAB_DEST6" | tail -n 1 | sed "s/^/small6 /"
    ping -6 -n -q -c 3 -i 0.2 -s 1452 "$LAB_DEST6" | tail -n 1 | sed "s/^/large6 /"
    python3 "$PROBE" --count 10 --size 1500 --interval 0 --wait 0 "$LAB_DEST" > /dev/null
    ping -6 -n -q -c 1 -W 1 "$LAB_DEST6" | tail -n 1 | sed "s/^/behind4 /"
    sleep 0.3
    python3 "$PROBE" --count 10 --size 1500 --interval 0 --wait 0 "$LAB_DEST6" > /dev/null
    ping -4 -n -q -c 1 -W 1 "$LAB_DEST" | tail -n 1 | sed "s/^/behind6 /"'
# Table: burst's family | the ping's family | its round trip alone (ms)
while IFS='|' read -r bf pf alone; do
    a=$(rtt_of "alone$pf") b=$(rtt_of "behind$bf")
    report "one line for both families: an IPv$pf ping waits behind an IPv$bf burst" \
        "$(( $(rtt_ok "$a" "$alone") && $(within "$b" "$(calc "$alone + 30")" "$(calc "$alone + 122")") ))" \
        "alone ${a:-none} ms (truth $alone), behind the burst ${b:-none} ms (want 30 to 122 ms more)" "$(details)"
done <<'EOF'
4|6|3.664
6|4|3.344
EOF
s6=$(rtt_of small6) l6=$(rtt_of large6)
report "IPv6 serialization: 1500 bytes take 22.976 ms longer than 64 over 1 Mbit/s" \
    "$(within "$(calc "${l6:-0} - ${s6:-0}")" "$(calc "22.976 * 0.85")" "$(calc "22.976 * 1.15")")" \
    "fastest ping -6 at 64 bytes ${s6:-none} ms, at 1500 ${l6:-none} ms" "$(details)"

# A link with an MTU below 1280 leaves the path IPv4 only (a --branch link
# too): the lab says so, the command sees no LAB_*6 (not even ones it was
# started with), no node has a global IPv6 address nor a hosts entry in
# IPv6, and IPv4 works as ever.
# Table: lab options | links | the link item named
while IFS='|' read -r opt links item; do
    LAB_DEST6=stale LAB_SRC6=stale LAB_HOPS6=stale inlab "$opt" "$links" '
        echo "env ${LAB_DEST6-unset} ${LAB_SRC6-unset} ${LAB_HOPS6-unset}"
        prefix=${LAB_NS%h0}
        n=0
        for ns in $(ip netns list | awk "{ print \$1 }" | grep "^$prefix"); do
            n=$((n + $(ip -n "$ns" -6 -o addr show scope global | wc -l)))
        done
        echo "global6 $n"
        echo "hosts6 $(grep -c : /etc/hosts)"
        ping -4 -n -q -c 3 -i 0.2 -W 1 "$LAB_DEST" | awk "/received/ { print \"echo\", \$4 }"'
    env6=$(awk '$1 == "env" { print $2, $3, $4 }' "$WORK/out")
    g6=$(awk '$1 == "global6" { print $2 }' "$WORK/out")
    h6=$(awk '$1 == "hosts6" { print $2 }' "$WORK/out")
    echo_n=$(awk '$1 == "echo" { print $2 }' "$WORK/out")
    said=$(grep -c "^lab: no IPv6 on this path: \"$item\" has an MTU below 1280" "$WORK/lab.err")
    report "IPv4 only with a link of $item${opt:+ ($opt)}" \
        "$([ "$said" = 1 ] && [ "$env6" = "unset unset unset" ] && [ "$g6" = 0 ] && [ "$h6" = 0 ] &&
           [ "$echo_n" = 3 ] && echo 1 || echo 0)" \
        "message lines: $said; LAB_*6: ${env6:-?}; global IPv6 addresses: ${g6:-?}; IPv6 hosts lines: ${h6:-?}; pings: ${echo_n:-?}" \
        "$(details)"
done <<'EOF'
|10mbit/1ms/1500 10mbit/1ms/1006|10mbit/1ms/1006
--ecmp 2 --branch 10mbit/1ms/1279,10mbit/1ms/1500|10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500|10mbit/1ms/1279
EOF

finish
