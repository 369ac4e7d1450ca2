#!/usr/bin/env bash
# Two of the lab's habits of real paths, each shown from outside tervalin with
# hand-made UDP probes (lab/probe.py), ping and the link emulator's log:
#   1. a router that makes its ICMP errors on a slow path (--slowpath
#      K:FLOOR_US:RAND_US): its errors come back later by the floor and spread
#      wider by the random part, one at a time, while what it forwards and
#      its echo replies do not; over IPv4 and IPv6.
#   2. cross traffic that comes and goes (--cross K RATE:ON_S:OFF_S): the
#      link carries it in on- and off-periods of the lengths given, and a
#      ping across the link waits behind it only in the on-periods; steady
#      cross traffic at 30 % and 60 % of a link's rate keeps that rate.
# Bounds: a minimum over 30 round trips moves by a busy machine's noise of
# tens of microseconds, so a floor of 200 us must show as 120 to 330 us (not
# as nothing, nor as twice the floor), and what must stay unchanged stays
# within 100 us.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
PROBE="$SOURCE_DIR/lab/probe.py"

need_lab
need_netns iptables
need_cmd python3 ping iperf3

# inlab NAME "LAB OPTIONS" LINKS SCRIPT: runs the bash SCRIPT in the lab's
# source namespace with PROBE, DIR (the work folder) and TAG (NAME) set; its
# output goes to $WORK/NAME.out, the lab's messages to $WORK/NAME.err.
inlab() {
    local name=$1 opts=$2 links=$3 script=$4
    # shellcheck disable=SC2086
    PROBE=$PROBE DIR=$WORK TAG=$name bash "$LAB" $opts "$links" -- bash -c "$script" \
        > "$WORK/$name.out" 2> "$WORK/$name.err" < /dev/null
    echo "lab exit status $?" >> "$WORK/$name.err"
}
details() { printf '%s\n' "lab $1:" "$(tail -n 5 "$WORK/$1.err")"; }
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (v != "" && v + 0 == v && v >= lo && v <= hi) ? 1 : 0 }'; }

# rtts FILE: the round trips (ms) in lab/probe.py's or ping's output, one a line.
rtts() {
    awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $4 != "-" { print $7 }
         /time=/ { split($0, a, "time="); print a[2] + 0 }' "$1" 2>/dev/null
}
# stats FILE: "COUNT MIN MEDIAN" of its round trips, in microseconds.
stats() {
    rtts "$1" | sort -g | awk '{ a[NR] = $1 * 1000 }
        END { if (NR == 0) { print 0, "", ""; exit }
              printf "%d %.0f %.0f\n", NR, a[1], a[int(NR / 2) + 1] }'
}
# inside VALUE LOW HIGH: as within, and 1 when LOW is "-" (not checked).
inside() { if [ "$2" = - ]; then echo 1; else within "$@"; fi; }

# ---- 1. a slow path for a router's own errors --------------------------------
# Two 20 Mbit/s links of 1 ms.  Each lab, per family: 30 probes with TTL 1
# (hop 1's time exceeded), 30 to the destination (hop 2's port unreachable,
# an error forwarded through hop 1), 30 pings of hop 1 (an echo reply that
# hop 1 makes, no error) and of hop 2 (forwarded through hop 1), 20 ms apart,
# and a burst of 20 probes with TTL 1 sent back to back.
# The labs: none slow; hop 1 slow by 200 us + [0, 400 us]; hop 1 slow by
# exactly 1000 us and the destination by 200 us + [0, 400 us].
slowpath_labs() {
    while IFS='|' read -r name opts; do
        inlab "$name" "$opts" "20mbit/1ms/1500 20mbit/1ms/1500" '
            set -- $LAB_HOPS6
            for f in 4 6; do
                dest=$LAB_DEST hop1=198.18.1.2
                [ $f = 6 ] && dest=$LAB_DEST6 hop1=$1
                python3 "$PROBE" --ttl 1 --count 30 --interval 0.02 "$dest" > "$DIR/$TAG.te1.$f"
                python3 "$PROBE" --count 30 --interval 0.02 "$dest" > "$DIR/$TAG.pu2.$f"
                ping -$f -n -c 30 -i 0.02 -W 1 "$hop1" > "$DIR/$TAG.echo1.$f"
                ping -$f -n -c 30 -i 0.02 -W 1 "$dest" > "$DIR/$TAG.echo2.$f"
                python3 "$PROBE" --ttl 1 --count 20 --interval 0 --wait 2 "$dest" > "$DIR/$TAG.burst.$f"
            done'
    done <<'EOF'
base|
slow1|--slowpath 1:200:400
slow12|--slowpath 1:1000:0 --slowpath 2:200:400
EOF

    # Against the lab without a slow path, per series: how much the fastest
    # round trip rose (us), and in the slow lab how far the median lies above
    # the fastest (us; "-": not checked).  A slow path of FLOOR + [0, RAND]
    # raises the fastest of 30 by the floor and some 13 us (the least of 30
    # draws from [0, 400]), and puts the median some 190 us above the fastest
    # (half of RAND less those 13 us, within some 40 us), where it lies within
    # tens of us without a random part; the bound above (2 ms) catches a random
    # part read in the wrong unit, and stays clear of a busy machine's stalls,
    # which put a median 1 ms above the fastest once.  Everything that hop 1 forwards, and
    # its echo replies, keep their fastest round trips (errors matched where
    # they are forwarded would wait for the floor too); so does hop 2's port
    # unreachable when only hop 1 is slow.  With hop 1 slow by 1000 us, hop
    # 2's errors rise by hop 2's own slow path alone.  A busy machine holds
    # up some packets by milliseconds: that moves medians up, never a fastest
    # round trip below the truth, so each bound that a stall could break in
    # a working lab is a lower one, or on a fastest round trip.
    # Table: lab | series | what it is | fastest's rise low | high | median above the fastest low | high
    while IFS='|' read -r name series what rlo rhi mlo mhi; do
        for f in 4 6; do
            read -r n0 min0 med0 < <(stats "$WORK/base.$series.$f")
            read -r n1 min1 med1 < <(stats "$WORK/$name.$series.$f")
            rise=$(awk -v a="$min1" -v b="$min0" 'BEGIN { if (a != "" && b != "") print a - b }')
            above=$(awk -v a="$med1" -v b="$min1" 'BEGIN { if (a != "" && b != "") print a - b }')
            ok=$(( n0 == 30 && n1 == 30 && $(inside "$rise" "$rlo" "$rhi") && $(inside "$above" "$mlo" "$mhi") ))
            want="fastest +$rlo..$rhi us"
            [ "$mlo" = - ] || want+=", median $mlo..$mhi us above it"
            report "slow path ($name), IPv$f: $what: $want" "$ok" \
                "fastest ${min0:-?} -> ${min1:-?} us (${rise:-?}), median ${med0:-?} -> ${med1:-?} us (${above:-?} above the fastest), answered $n0 and $n1 of 30" \
                "$(details "$name")"
            noise "slow path ($name) IPv$f $series: fastest ${rise:-?} us, median ${above:-?} us above it"
        done
    done <<'EOF'
slow1|te1|hop 1's time exceeded, slow by 200 + [0, 400] us|120|330|100|2000
slow1|echo1|hop 1's echo reply, no error|-100|100|-|-
slow1|pu2|hop 2's port unreachable, forwarded by hop 1|-100|100|-|-
slow1|echo2|hop 2's echo reply, forwarded by hop 1|-100|100|-|-
slow12|te1|hop 1's time exceeded, slow by 1000 + 0 us|900|1150|-|-
slow12|echo1|hop 1's echo reply, no error|-100|100|-|-
slow12|pu2|hop 2's port unreachable, slow by 200 + [0, 400] us, forwarded by hop 1 (slow by 1000)|120|330|100|2000
slow12|echo2|hop 2's echo reply, forwarded by hop 1|-100|100|-|-
EOF

    # One at a time: a burst of 20 errors leaves hop 1 one after the other, each
    # at least the floor after the one before, so the last answer comes no
    # sooner than the round trip (2 ms) and 20 floors after the first probe
    # left: 5.9 ms or more at a floor of 200 us.  Served side by side, the 20
    # would all be back within the round trip, one floor and RAND (2.6 ms;
    # 3.1 to 4.2 ms on a busy machine); a quiet lab without a slow path has
    # them back within 2.5 ms, some tens of us apart.  A busy machine can only
    # make the last one later (it also bunches answers that a stalled emulator
    # releases together, so their gaps are printed, not checked).
    # Table: lab | hop 1's floor (us)
    while IFS='|' read -r name floor; do
        for f in 4 6; do
            # Each answer's arrival, in ms after the first probe left.
            read -r n gap span < <(awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $4 != "-" { print $8 * 1000 + $7 }' \
                "$WORK/$name.burst.$f" 2>/dev/null |
                sort -g | awk '{ a[NR] = $1 } END { g = ""; for (i = 2; i <= NR; i++) if (g == "" || a[i] - a[i - 1] < g) g = a[i] - a[i - 1]
                                                    printf "%d %.3f %.3f\n", NR, g * 1000, a[NR] }')
            least=$(awk -v f="$floor" 'BEGIN { print 2 + 20 * f / 1000 - 0.1 }')
            report "slow path ($name), IPv$f: a burst of 20 errors from hop 1 comes back one at a time, the last $least ms or more after the first probe" \
                "$(( n == 20 && $(within "$span" "$least" 1e9) ))" \
                "answered ${n:-0} of 20, the last ${span:-?} ms after the first send, the closest two ${gap:-?} us apart" \
                "$(cat "$WORK/$name.burst.$f" 2>/dev/null)" "$(details "$name")"
            noise "slow path ($name) IPv$f burst: the last ${span:-?} ms, the closest two ${gap:-?} us apart"
        done
    done <<'EOF'
slow1|200
slow12|1000
EOF
}
with_late_retry slowpath_labs

# ---- 2. cross traffic that comes and goes, and steady -----------------------
# Link 1 at 2 Mbit/s and 1 ms; cross traffic of 1200-byte datagrams (1228 on
# the line, 4.9 ms each) over it.  Its emulator's log (LINKEMU_LOG) shows when
# each datagram left the line.
# crossdgrams LAB: the release times (s) of the cross datagrams on link 1.
crossdgrams() {
    awk '$1 == "fwd1" && / proto 17 / && $3 == 1228 { for (i = 1; i < NF; i++) if ($i == "release") print $(i + 1) }' \
        "$WORK/$1.log/r1.log" 2>/dev/null
}
cross_labs() {
    # Steady at 30 % and 60 % of the link's rate: over the 3 s of the command the
    # datagrams' payload comes at the rate given, within 10 % (a rate read
    # without its decimals, 1m for 1.2m, is 17 % off), with no pause of 0.5 s
    # (datagrams come 16 and 8 ms apart; traffic that comes and goes pauses
    # for whole seconds, and a busy machine has held the sender up 0.15 s).
    # Table: lab | rate given | bit/s
    while IFS='|' read -r name rate bits; do
        rm -rf "$WORK/$name.log" && mkdir -p "$WORK/$name.log"
        LINKEMU_LOG=$WORK/$name.log inlab "$name" "--cross 1 $rate" "2mbit/1ms/1500 20mbit/1ms/1500" 'sleep 3'
        read -r n got pause < <(crossdgrams "$name" | sort -g | awk '{ a[NR] = $1 }
            END { p = 0; for (i = 2; i <= NR; i++) if (a[i] - a[i - 1] > p) p = a[i] - a[i - 1]
                  if (NR > 1) printf "%d %.0f %.3f\n", NR, (NR - 1) * 1200 * 8 / (a[NR] - a[1]), p; else print NR, 0, 0 }')
        ok=$(( n > 20 && $(within "$got" "$(awk -v b="$bits" 'BEGIN { print b * 0.9 }')" "$(awk -v b="$bits" 'BEGIN { print b * 1.1 }')") &&
               $(within "$pause" 0 0.5) ))
        report "steady cross traffic at $rate on a 2 Mbit/s link keeps its rate" "$ok" \
            "$n datagrams, payload at $got bit/s, the longest pause $pause s" "$(details "$name")"
        noise "steady cross $rate: $got bit/s"
    done <<'EOF'
cross30|600k|600000
cross60|1.2m|1200000
EOF

    # On 1 s, off 1 s at 1.6 Mbit/s (80 % of the link), for the 6 s of 300
    # pings of hop 1 (the far end of link 1), 20 ms apart.  The log's datagrams
    # fall into on-periods (split where none came for 0.3 s): each whole one
    # (not the last, which the lab's end cuts) lasts 1 s, within 0.15 s, at
    # 1.6 Mbit/s within 15 %, and begins 2 s after the one before, within
    # 0.15 s.  A ping that came back while the line carried cross traffic (a
    # datagram released within the 100 ms before) finds the line busy four
    # times in five and waits for the rest of a datagram's 4.9 ms, which puts
    # the median some 1.8 ms above that of a ping in an off-period (at least
    # 0.8 ms here); one that met no datagram in the 300 ms around it takes the
    # link's own 2.672 ms (2 ms + 2 * 84 * 8 / 2e6 s), the fastest of them
    # within -0.1 / +0.5 ms.  Steady cross traffic would leave no off-period
    # and no pings of the second kind.
    rm -rf "$WORK/onoff.log" && mkdir -p "$WORK/onoff.log"
    LINKEMU_LOG=$WORK/onoff.log inlab onoff "--cross 1 1.6m:1:1" "2mbit/1ms/1500 20mbit/1ms/1500" '
        ping -D -n -c 300 -i 0.02 -W 1 198.18.1.2 > "$DIR/onoff.ping"'
    crossdgrams onoff | sort -g > "$WORK/onoff.rel"
    periods=$(awk 'NR == 1 { s = $1 } NR > 1 && $1 - p > 0.3 { print s, p, n; s = $1; n = 0 } { p = $1; n++ } END { if (NR) print s, p, n }' \
        "$WORK/onoff.rel")
    whole=$(sed '$d' <<< "$periods")
    nwhole=$(grep -c . <<< "$whole")
    bad=$(awk 'NR > 1 && ($1 - s < 1.85 || $1 - s > 2.15) { print "starts", $1 - s, "s after the one before" }
               { d = $2 - $1; r = ($3 - 1) * 1200 * 8 / (d > 0 ? d : 1)
                 if (d < 0.85 || d > 1.15) print "lasts", d, "s"
                 if (r < 1360000 || r > 1840000) print "carries", r, "bit/s"
                 s = $1 }' <<< "$whole")
    report "on-off cross traffic: on-periods of 1 s at 1.6 Mbit/s, every 2 s" \
        "$([ "$nwhole" -ge 2 ] && [ -z "$bad" ] && echo 1 || echo 0)" \
        "on-periods (first, last datagram, datagrams):" "$periods" "${bad:-}" "$(details onoff)"
    # Each ping reply: on (a datagram released in the 100 ms before it), off (none
    # within 300 ms either side), or neither.
    read -r non medon noff medoff minoff < <(awk 'NR == FNR { r[++n] = $1; next }
        /time=/ { t = substr($1, 2, length($1) - 2) + 0; split($0, a, "time="); on = 0; near = 0
                  for (i = 1; i <= n; i++) { d = t - r[i]; if (d >= 0 && d <= 0.1) on = 1; if (d > -0.3 && d < 0.3) near = 1 }
                  if (on) print "on", a[2] + 0; else if (!near) print "off", a[2] + 0 }' "$WORK/onoff.rel" "$WORK/onoff.ping" 2>/dev/null |
        sort -k1,1 -k2,2g | awk '{ v[$1, ++c[$1]] = $2 }
            END { printf "%d %s %d %s %s\n", c["on"], v["on", int(c["on"] / 2) + 1], c["off"], v["off", int(c["off"] / 2) + 1], v["off", 1] }')
    report "on-off cross traffic: pings across the link wait only in the on-periods" \
        "$(( non >= 50 && noff >= 30 && $(within "$minoff" 2.572 3.172) &&
             $(within "$(awk -v a="$medon" -v b="$medoff" 'BEGIN { if (a != "" && b != "") print a - b }')" 0.8 100) ))" \
        "on: $non pings, median ${medon:-?} ms; off: $noff pings, median ${medoff:-?} ms, fastest ${minoff:-?} ms (the link alone 2.672 ms)" \
        "$(details onoff)"
    noise "on-off cross: median on ${medon:-?} ms, off ${medoff:-?} ms"
}
with_late_retry cross_labs

finish
