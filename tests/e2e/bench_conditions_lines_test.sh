#!/usr/bin/env bash
# bench/conditions.awk and bench/conditions --from, on fixed fixtures: a table
# of link lines (every state a line ends in, every unit, unbounded and missing
# intervals, notes after the round trip) and the fields each gives; the hop a
# line belongs to, the trace's fitted line and the far hop's answers; and a
# kept run reported again, whose coverage, exact binomial lower bounds and
# target lines are checked against figures worked out by hand.  Needs nothing
# but bash and awk (no root, no lab).
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
AWKFILE=$SOURCE_DIR/bench/conditions.awk

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

fails=0
check() {  # check NAME GOT WANT
    if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1"; printf '     got  %s\n     want %s\n' "$2" "$3"; fails=$((fails + 1)); fi
}
# parse LINE: the fields of link 1 of a report holding LINE alone, joined by
# "|": printed kbit/s and us, bandwidth low/high, delay low/high, state,
# reason, notes.
parse() {
    printf ' 0 198.18.1.1\n%s\n 1 198.18.1.2\n' "$1" > "$WORK/one.out"
    awk -v cond=c -v path=p -v mode=adaptive -v rep=1 -v slower=5 -v trace="$WORK/none" -v out="$WORK/one.out" \
        -f "$AWKFILE" <<<"1 1000 1000" | awk -F'\t' -v OFS='|' '{ print $11, $12, $13, $14, $15, $16, $17, $18, $20 }'
}

# Each case: NAME <tab> LINE <tab> WANT.
while IFS=$'\t' read -r name line want; do
    check "$name" "$(parse "$line")" "$want"
done <<'EOF'
settled, Mb/s and ms	 |   10.0 Mb/s [9.82, 10.2],   0.99 ms [0.973, 1.02] (3.19 ms)	10000|990|9820|10200|973|1020|settled|-|-
beyond reach, a reason holding a comma	 |    20 Mb/s [18.8, 21.9],   499 us [475, 526] (11.2 ms),  beyond reach: adds at most 15.0% of the path's time per byte to hop 3, 15.9% needed	20000|499|18800|21900|475|526|beyond|adds at most 15.0% of the path's time per byte to hop 3, 15.9% needed|-
too few answers, Kb/s, rate-limited after it	 |    500 Kb/s [488, 512],   480 us [470, 495] (18.0 ms),  too few answers: hop 3 answered 3 of 20 probes,  rate-limited: 1 probe per 1.2 s	500|480|488|512|470|495|few|hop 3 answered 3 of 20 probes|rate-limited: 1 probe per 1.2 s
unsettled: budget spent, dropped, unbounded above, no delay interval	 |    40 Mb/s [38.2, ?],   -12 us [?] (18.0 ms),  7% dropped,  unsettled: budget spent	40000|-12|38200|inf|-|-|unsettled|budget spent|7% dropped
unsettled: probe cap reached, unbounded below, delay in sec	 |   1.2 Mb/s [?, 1.31],   1.20 sec [1.19e+03, 1.21e+03] (1.21 sec),  unsettled: probe cap reached	1200|1200000|-inf|1310|1190000|1210000|unsettled|probe cap reached|-
unsettled: interrupted, no bandwidth, no intervals	 |  ?? b/s [?],   300 us [?] (1.00 ms),  unsettled: interrupted	-|300|-|-|-|-|unsettled|interrupted|-
settled with a queue and a dropped share	 |   5.0 Mb/s [4.9, 5.1],   2.00 ms [1.9, 2.1] (9.59 ms),  +q 1.2 ms (3.4 KB) *2,  3% dropped	5000|2000|4900|5100|1900|2100|settled|-|3% dropped
beyond reach on the probe cap	 |    30 Mb/s [26.4, 35],   1.00 ms [0.967, 1.03] (15.0 ms),  beyond reach: narrows too slowly: about 2016 probes a hop would settle it, 1440 allowed	30000|1000|26400|35000|967|1030|beyond|narrows too slowly: about 2016 probes a hop would settle it, 1440 allowed|-
unsettled on the probe cap	 |    30 Mb/s [26.4, 35],   1.00 ms [0.967, 1.03] (15.0 ms),  unsettled: narrows too slowly: about 2016 probes a hop would settle it, 1440 allowed	30000|1000|26400|35000|967|1030|unsettled|narrows too slowly: about 2016 probes a hop would settle it, 1440 allowed|-
a line spanning links is not the link's	 |   2.0 Mb/s [1.9, 2.1],   5.00 ms [4.9, 5.1] (26.8 ms),  spans 2 links	2000|5000|-|-|-|-|spans|-|-
the fixed mode's line: no intervals	 |   10.0 Mb/s,   1.00 ms (3.19 ms)	10000|1000|-|-|-|-|plain|-|-
b/s	 |  812.5 b/s [?],   3.00 ms [2.9, 3.1] (9.00 ms)	0.8125|3000|-|-|2900|3100|settled|-|-
EOF

# Hops: a star line takes no link line; the line after it spans links 3 and
# 4 and belongs to hop 4 (so link 3 has none); a route-change mark ("?") still
# names the hop.  Trace: hop 1's fitted values on the line 0.92 ms + 0.0008 ms
# per byte (10 Mbit/s, 460 us one way) and 3 samples of hop 1, 2 of hop 2.
cat > "$WORK/run.out" <<'EOF'
tervalin to 198.18.4.2 (198.18.4.2)
 0 198.18.1.1
 |   10.0 Mb/s [9.92, 10.1],   0.46 ms [0.45, 0.47] (3.19 ms)
 1 198.18.1.2
 |    500 Kb/s [488, 512],   480 us [470, 495] (18.0 ms),  unsettled: budget spent
 2?198.18.2.2
 3  *
 |   2.0 Mb/s [1.9, 2.1],   5.00 ms [4.9, 5.1] (26.8 ms),  spans 2 links
 4 198.18.4.2
 adaptive: 9 probes in 1.20 sec; 1 settled, 1 unsettled, after budget spent
EOF
printf '%s\n' "1 0 64 1" "1 0 1472 2" "1 0 548 3" "2 0 64 4" "2 0 64 5" "1 5 100 1" "1 5 600 1.4" "1 5 1100 1.8" "2 5 100 3" > "$WORK/run.trace"
printf '%s\n' "1 10000 460" "2 500 500" "3 2500 10" "4 2000 5000" > "$WORK/conf"
awk -v cond=quiet -v path=p -v mode=adaptive -v rep=2 -v slower=5 -v trace="$WORK/run.trace" -v out="$WORK/run.out" \
    -f "$AWKFILE" < "$WORK/conf" > "$WORK/rows"
check "one row per configured link" "$(wc -l < "$WORK/rows")" 4
# link: behind, fitted kbit/s and us, state, far hop's answers
while read -r link want; do
    check "link $link: behind, fit, state, far hop's answers" \
        "$(awk -F'\t' -v k="$link" '$5 == k { print $8, $9, $10, $17, $19 }' "$WORK/rows")" "$want"
done <<'EOF'
1 0 10000 460.00 settled 3
2 0 - - unsettled 2
3 1 - - none -
4 0 - - spans -
EOF
check "rows carry condition, path, mode, run and the configured link" \
    "$(awk -F'\t' '$5 == 2 { print $1, $2, $3, $4, $6, $7 }' "$WORK/rows")" "quiet p adaptive 2 500 500"

# A kept run, reported again.  quiet, path p (10mbit/1ms, 2mbit/5ms): two
# adaptive runs, the second's delay interval of link 2 missing the truth (3 of
# 4 link-runs inside both: 75 %, whose Clopper-Pearson 95 % lower end is
# 19.41 %; 4 of 4 for the bandwidth: 39.76 %); 100 probes each against the
# fixed mode's 300 at -q 2, 4800 at its defaults: 1/48.  cross60: one run of
# 130 s against a budget of 120, its settled link 2 missing the truth.
K=$WORK/kept
mkdir -p "$K/quiet/p" "$K/cross60/p"
printf '%s\n' 60 "0.1 0.1 0.1" "0.2 0.2 0.2" "a fixture" 2 1 > "$K/run.info"
printf '%s\n%s\n%s\n' "10mbit/1ms/1500 2mbit/5ms/1500" "" "-" > "$K/quiet/p/config"
printf '%s\n%s\n%s\n' "10mbit/1ms/1500 2mbit/5ms/1500" "--cross 2 1200k" "120" > "$K/cross60/p/config"
adaptive_out() {  # LINK2_DELAY_INTERVAL CLOSING
    printf ' 0 198.18.1.1\n |   10.0 Mb/s [9.9, 10.1],   1.00 ms [0.99, 1.01] (3.00 ms)\n 1 198.18.1.2\n'
    printf ' |   2.0 Mb/s [1.98, 2.02],   5.00 ms %s (13.0 ms)\n 2 198.18.2.2\n adaptive: %s\n' "$1" "$2"
}
adaptive_out "[4.98, 5.03]" "98 probes in 9.50 sec; every link settled" > "$K/quiet/p/adaptive.1.out"
adaptive_out "[5.01, 5.03]" "98 probes in 9.60 sec; every link settled" > "$K/quiet/p/adaptive.2.out"
adaptive_out "[5.01, 5.03]" "98 probes in 130 sec; every link settled" > "$K/cross60/p/adaptive.1.out"
printf ' 0 198.18.1.1\n |   10.0 Mb/s,   1.00 ms (3.00 ms)\n 1 198.18.1.2\n |   2.0 Mb/s,   5.00 ms (13.0 ms)\n 2 198.18.2.2\n' > "$K/quiet/p/fixed.1.out"
for f in quiet/p/adaptive.1 quiet/p/adaptive.2 cross60/p/adaptive.1; do echo "100 50000 10.0" > "$K/$f.cost"; done
echo "300 150000 30.0" > "$K/quiet/p/fixed.1.cost"
"$SOURCE_DIR/bench/conditions" --from "$K" > "$WORK/report" 2> "$WORK/err"
check "--from reports with status 0" "$?" 0
for section in "## Paths" "## Conditions" "## Coverage" "## Links" "## Cost" "## Targets" "### quiet" "### cross60"; do
    check "section $section" "$(grep -cx -- "$section" "$WORK/report")" 1
done
check "coverage of quiet, with its lower bounds" "$(grep '^| quiet | 4 |' "$WORK/report")" \
    "| quiet | 4 | 3 (75 %) | 19.4 % | 4 (100 %) | 39.8 % | 3 (75 %) | 19.4 % |"
check "link 2 of quiet: states and counts inside" \
    "$(grep '^| quiet | p | 2 |' "$WORK/report" | awk -F'|' '{ gsub(/ /, ""); print $7, $10, $11 }')" "2settled 2/2 1/2"
while IFS= read -r want; do
    check "target: ${want:0:60}" "$(grep -cF -- "$want" "$WORK/report")" 1
done <<'EOF'
- FAIL: coverage ≥ 90 %: 3 of 4 link-runs inside both intervals (75 %; 95 % lower bound 19.4 %).
- PASS: median probes per path ≤ 1/40 of the fixed mode at its defaults: p: 100 of 4800 = 1/48.
- FAIL: every link not beyond reach within 5 % of its bandwidth and 50 µs of its delay: 0 of 4
- FAIL: every run ends within its budget of 120 s (its own time, the closing line): 0 of 1 runs (longest 130.0 s
- FAIL: every link reported settled holds the truth in both intervals: 1 of 2; not: p run 1 link 2.
EOF

# A link left unsettled on the probe cap is told apart from one beyond
# reach at its estimate, in the words of this tervalin and of an older one
# ("beyond reach: narrows too slowly"): slowpath, path p, one run whose last
# link narrowed too slowly after 63 answers of its far hop; the target on
# links given up at the first look then has none to judge, and the accuracy
# target holds the link (its trace has no fitted line: no estimate).
for form in "unsettled" "beyond reach"; do
    K2=$WORK/kept2-${form// /-}
    mkdir -p "$K2/slowpath/p"
    printf '%s\n' 60 "0.1 0.1 0.1" "0.2 0.2 0.2" "a fixture" 1 1 > "$K2/run.info"
    printf '%s\n%s\n%s\n' "10mbit/1ms/1500 2mbit/5ms/1500" "--slowpath 1:0:300:7" "-" > "$K2/slowpath/p/config"
    {
        printf ' 0 198.18.1.1\n |   10.0 Mb/s [9.9, 10.1],   1.00 ms [0.99, 1.01] (3.00 ms)\n 1 198.18.1.2\n'
        printf ' |   2.1 Mb/s [1.9, 2.3],   5.00 ms [4.9, 5.1] (13.0 ms),  %s: narrows too slowly: about 2016 probes a hop would settle it, 1440 allowed\n' "$form"
        printf ' 2 198.18.2.2\n adaptive: 126 probes in 12.0 sec; 1 settled, 1 %s\n' "$([ "$form" = unsettled ] && echo unsettled || echo beyond reach)"
    } > "$K2/slowpath/p/adaptive.1.out"
    for k in $(seq 1 63); do echo "2 0 64 13.0"; done > "$K2/slowpath/p/adaptive.1.trace"
    echo "130 60000 12.0" > "$K2/slowpath/p/adaptive.1.cost"
    "$SOURCE_DIR/bench/conditions" --from "$K2" > "$WORK/report2" 2> "$WORK/err2"
    check "$form: --from reports a run with a link given up on the cap" "$?" 0
    check "$form: target: a link given up on the cap is listed apart" "$(grep -c -- "- PASS: a link given up as beyond reach costs at most 30 probes (its far hop's answers in the trace; a path's last link only): 0 of 0 within it; left unsettled as narrowing too slowly for the probe cap, at round 21 or later, listed apart with the answers of their far hop: 1 (p run 1 link 2: 63)." "$WORK/report2")" 1
    check "$form: the accuracy target holds it" "$(grep -c -- "every link not beyond reach within 5 % of its bandwidth and 50 µs of its delay: .*p run 1 link 2 no estimate" "$WORK/report2")" 1
done

[ $fails -eq 0 ]
