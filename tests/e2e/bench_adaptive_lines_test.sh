#!/usr/bin/env bash
# bench/links.awk, which turns one run of bench/adaptive into rows per link:
# the estimates from the trace's fitted line, the intervals from the adaptive
# link lines in their units (Mb/s or Kb/s, ms or us; "?" an unbounded end,
# "[?]" none), the settled or beyond-reach mark, the hop each line belongs to, and whether a
# link follows one at least 5 times slower.  Needs nothing but awk.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
AWKFILE=$SOURCE_DIR/bench/links.awk

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

fails=0
check() {  # check NAME GOT WANT
    if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1"; printf '     got  %s\n     want %s\n' "$2" "$3"; fails=$((fails + 1)); fi
}

# A report of seven hops: every form a link line takes.
cat > "$WORK/adaptive.out" <<'EOF'
tervalin to 198.18.7.2 (198.18.7.2)
 mtu limited to 1500 bytes at local host
 adaptive: 9 sizes a round (64 to 1472), links to 5% at 95% confidence, at most 1440 probes a hop and 60 s
 0 198.18.1.1
 |   10.0 Mb/s [9.92, 10.1],   0.99 ms [0.994, 0.996] (3.19 ms)
 1 198.18.1.2
 |    500 Kb/s [488, 512],   480 us [470, 495] (18.0 ms),  unsettled
 2?198.18.2.2
 |    40 Mb/s [38.2, ?],   -12 us [?] (18.0 ms),  7% dropped,  beyond reach
 3 198.18.3.2
 |   2.0 Mb/s [?],   5.00 ms [4.98, 5.01] (16.8 ms)
 4 198.18.4.2
 5  *
 |   2.0 Mb/s [1.9, 2.1],   5.00 ms [4.9, 5.1] (26.8 ms),  spans 2 links
 6 198.18.6.2
 |   1.2 Mb/s [?, 1.31],   1.20 sec [1.19e+03, 1.21e+03] (1.21 sec)
 7 198.18.7.2
7 hops, rtt 13.0 ms (18.0 ms), bottleneck 500 Kb/s, pipe 4501 bytes
 adaptive: 360 probes in 41.5 sec; budget spent
EOF
# The hop-by-hop mode's lines carry no intervals.
cat > "$WORK/default.out" <<'EOF'
 0 198.18.1.1
 |   10.0 Mb/s,   1.00 ms (3.19 ms)
 1 198.18.1.2
EOF
# Fitted values of hop 1 on the line 0.92 ms + 0.0008 ms per byte (10 Mbit/s,
# 460 us one way) among records of other types; hop 2's single value is no line.
cat > "$WORK/adaptive.trace" <<'EOF'
1 0 100 1.3
1 4 100 0.01
1 5 100 1
1 5 600 1.4
1 5 1100 1.8
2 5 100 3
EOF

# Configured links, kbit/s and us: link 2 is 5 times link 1, link 3 just under
# that; link 5 is 5 times link 4, the slowest before it; links 6 and 7 less.
printf '%s\n' "1 2000 1000" "2 10000 500" "3 9999 1" "4 500 5000" "5 2500 10" "6 2400 1" "7 1000 1200000" > "$WORK/conf"

awk -v path=p -v mode=adaptive -v rep=1 -v slower=5 -v trace="$WORK/adaptive.trace" -v out="$WORK/adaptive.out" \
    -f "$AWKFILE" < "$WORK/conf" > "$WORK/rows"
check "one row per configured link" "$(wc -l < "$WORK/rows")" 7
# link: behind, estimated kbit/s and us, bandwidth low/high, delay low/high, settled
while read -r link want; do
    got=$(awk -F'\t' -v k="$link" '$4 == k { print $7, $8, $9, $10, $11, $12, $13, $14 }' "$WORK/rows")
    check "link $link" "$got" "$want"
done <<'EOF'
1 0 10000 460.00 9920 10100 994 996 1
2 1 - - 488 512 470 495 0
3 0 - - 38200 inf - - b
4 0 - - - - 4980 5010 1
5 1 - - - - - - -
6 0 - - - - - - -
7 0 - - -inf 1310 1190000 1210000 1
EOF
check "rows carry path, mode, run and the configured link" \
    "$(awk -F'\t' '$4 == 2 { print $1, $2, $3, $5, $6 }' "$WORK/rows")" "p adaptive 1 10000 500"

awk -v path=p -v mode=default -v rep=2 -v slower=5 -v trace="$WORK/none.trace" -v out="$WORK/default.out" \
    -f "$AWKFILE" <<<"1 10000 1000" > "$WORK/rows"
check "a hop-by-hop line has no intervals, a missing trace no estimate" \
    "$(cut -f 2,3,7- "$WORK/rows" | tr '\t' ' ')" "default 2 0 - - - - - - -"

# An IPv6 run: host lines with names and IPv6 addresses, or an address alone
# after the route-change mark, give each link line to its hop as above.
cat > "$WORK/ipv6.out" <<'EOF'
tervalin to dst (2001:2:0:2::2)
 mtu limited to 1400 bytes at r1 (2001:2:0:1::2)
 0 src (2001:2:0:1::1)
 |   10.0 Mb/s [9.92, 10.1],   0.99 ms [0.994, 0.996] (3.19 ms)
 1 r1 (2001:2:0:1::2)
 |    500 Kb/s [488, 512],   480 us [470, 495] (18.0 ms),  unsettled
 2?2001:2:0:2::2
EOF
awk -v path=p -v mode=adaptive -v rep=1 -v slower=5 -v trace="$WORK/none.trace" -v out="$WORK/ipv6.out" \
    -f "$AWKFILE" <<<$'1 10000 1000\n2 500 500' > "$WORK/rows"
check "an IPv6 run's link lines go to their hops" "$(cut -f 4,10- "$WORK/rows" | tr '\t\n' ' /')" \
    "1 9920 10100 994 996 1/2 488 512 470 495 0/"

[ $fails -eq 0 ]
