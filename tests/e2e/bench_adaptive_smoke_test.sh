#!/usr/bin/env bash
# bench/adaptive --quick: builds the default build, measures one small path
# once in each mode, and prints the report.  Checks that every link has a row
# whose errors, interval counts and half-widths have the right form, are of a
# sane size and agree with the run's own report (kept with --keep); that the
# cost row counts the probes each mode sent, with ratios that agree with
# them; that the checks are there; and that --out writes the same report while
# the quick mode leaves the committed results alone.  Accuracy and cost are
# the full benchmark's to judge, not this test's.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$SOURCE_DIR/tests/e2e/need.sh"
need_lab
need_netns iptables
need_cmd cmake

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

fails=0
check() {  # check NAME OK DETAIL
    if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1"; printf '     %s\n' "$3"; fails=$((fails + 1)); fi
}

stamp() { stat -c %Y "$1" 2>/dev/null || echo none; }
before_results=$(stamp "$SOURCE_DIR/bench/results.md")
before_adaptive=$(stamp "$SOURCE_DIR/bench/adaptive-results.md")
"$SOURCE_DIR/bench/adaptive" --quick --out "$WORK/report.md" --keep "$WORK/runs" > "$WORK/out" 2> "$WORK/err"
status=$?
check "quick mode ends with status 0" "$([ $status -eq 0 ] && echo 1)" "status $status; $(tail -n 8 "$WORK/err")"
run=$WORK/runs/quick/adaptive.1.out

# Link rows: | quick | LINK | CONFIG | no | BW ERR | DELAY ERR | a/1 | a/1 | HALF % | HALF µs | BW ERR | DELAY ERR |.
# The errors are of a sane size (a bandwidth within a factor of 4, a delay
# within 5 ms) and agree with the figures the adaptive run printed, which are
# rounded (2.0 Mb/s: to 2.5 %; 0.99 ms: to 5 us); the interval counts and the
# bandwidth half-width agree with the printed brackets.
for row in "1 10mbit 1ms 10000 1000" "2 2mbit 2ms 2000 2000"; do
    read -r link rate delay kbit us <<<"$row"
    line=$(grep -F "| quick | $link | $rate $delay mtu 1500 | no |" "$WORK/out")
    printed=$(grep -A1 '^ | ' "$run" | grep -B1 -E "^ +$link " | head -n 1)
    ok=$(printf '%s\n' "$line" | awk -F'|' -v kbit="$kbit" -v us="$us" -v printed="$printed" '
        function strip(s) { gsub(/ /, "", s); return s }
        function inside(x, lo, hi) { return (lo == "?" || x >= lo) && (hi == "?" || x <= hi) }
        NR == 1 && NF == 14 {
            be = strip($6); de = strip($7); bin = strip($8); din = strip($9); bh = strip($10); dh = strip($11)
            dbe = strip($12); dde = strip($13)
            if (be !~ /^[-+][0-9]+\.[0-9][0-9]$/ || dbe !~ /^[-+][0-9]+\.[0-9][0-9]$/) exit
            if (de !~ /^[-+][0-9]+$/ || dde !~ /^[-+][0-9]+$/) exit
            if (bin !~ /^[01]\/1$/ || din !~ /^[01]\/1$/ || bh !~ /^[0-9]+\.[0-9][0-9]$/ || dh !~ /^[0-9]+$/) exit
            for (i = 0; i < 2; i++) {
                e = (i ? dbe : be) + 0; d = (i ? dde : de) + 0
                if (e < -75 || e > 300 || d < -5000 || d > 5000) exit
            }
            # The printed line: |  BW UNIT [lo, hi],  DELAY UNIT [lo, hi] (...)
            n = split(printed, t, " "); if (n < 9) exit
            gsub(/[][,]/, "", t[4]); gsub(/[][,]/, "", t[5]); gsub(/[][,]/, "", t[8]); gsub(/[][,]/, "", t[9])
            bu = (t[3] == "Mb/s") ? 1000 : 1; du = (t[7] == "us") ? 1 : 1000
            pe = (t[2] * bu - kbit) / kbit * 100; pd = t[6] * du - us
            if (be - pe > 2.6 || pe - be > 2.6 || de - pd > 6 || pd - de > 6) exit
            if (bin != inside(kbit, t[4] * bu, t[5] * bu) "/1" || din != inside(us, t[8] * du, t[9] * du) "/1") exit
            half = (t[5] - t[4]) * bu / 2 / (kbit * (1 + be / 100)) * 100
            if (bh - half > 0.02 * half + 0.01 || half - bh > 0.02 * half + 0.01) exit
            print 1 }')
    check "link $link: errors, interval counts and half-widths that agree with the run" "$ok" "$line / $printed"
done

# The cost row: the probes each mode sent as the kept counts say (the default
# mode at least 4 at each of 12 sizes on both hops; the adaptive one at least a
# round of 9 sizes on both, and no fewer than its own count, the whole run's
# probes that left this host), wall times, ratios of the two, and the settled
# count.
line=$(grep -F "| quick | " "$WORK/out" | awk -F'|' 'NF == 11')
ok=$(printf '%s\n' "$line" | awk -F'|' -v dc="$(cut -d' ' -f1,3 "$WORK/runs/quick/default.1.cost")" \
        -v ac="$(cut -d' ' -f1,3 "$WORK/runs/quick/adaptive.1.cost")" '
    NR == 1 {
        split(dc, d, " "); split(ac, a, " ")
        pd = $3 + 0; pa = $4 + 0; own = $5 + 0; rp = $6 + 0; wd = $7 + 0; wa = $8 + 0; rt = $9 + 0
        if (pd != d[1] || pa != a[1] || wd != d[2] || wa != a[2]) exit
        if (pd < 96 || own < 18 || pa < own || wd <= 0 || wa <= 0) exit
        if (rp - pa / pd > 0.001 || pa / pd - rp > 0.001 || rt - wa / wd > 0.01 || wa / wd - rt > 0.01) exit
        s = $10; gsub(/ /, "", s); if (s !~ /^[01]\/1$/) exit
        print 1 }')
check "cost row: probes and wall times of both modes, and their ratios" "$ok" "$line"
check "the adaptive count is the run's own" \
    "$([ "$(printf '%s\n' "$line" | awk -F'|' '{ print $5 + 0 }')" = "$(awk '/^ adaptive: [0-9]+ probes/ { print $2 }' "$run")" ] && echo 1)" "$line"

check "coverage of both intervals, over both links" \
    "$([ "$(grep -cE '^- Coverage of the (bandwidth|delay) interval \(target ≥ 90 %\): [0-2] of 2 link runs \([0-9]+ %\): (met|NOT met)\.$' "$WORK/out")" = 2 ] && echo 1)" "$(grep '^- ' "$WORK/out")"
check "accuracy of the links not behind a slower one, both modes" \
    "$(grep -qE '^- Links not behind a much slower one, adaptive mode .*: [0-2] of 2 link runs .*: (met|NOT met)\.$' "$WORK/out" &&
       grep -qE '^- The same for the default mode, for comparison: [0-2] of 2 link runs' "$WORK/out" && echo 1)" "$(grep '^- ' "$WORK/out")"
# shellcheck disable=SC2016
check "probe and time ratios, and the note on the reduced settings" \
    "$(grep -qE '^- Probes, adaptive / default, the worst path \(target ≤ 0.1 of the default mode at its defaults\): [0-9.]+: (met|NOT met)\.$' "$WORK/out" &&
       grep -qE '^- Wall time, adaptive / default, the worst path .*: [0-9.]+: (met|NOT met)\.$' "$WORK/out" &&
       grep -qF -- '- The default mode ran with `-n -q 4 -Q 12 -i 51 -w 2`' "$WORK/out" && echo 1)" "$(grep '^- ' "$WORK/out")"
# shellcheck disable=SC2016
check "every run of every link in the details" \
    "$([ "$(grep -cE '^quick	(default|adaptive)	1	[12]	' "$WORK/out")" = 4 ] && echo 1)" "$(sed -n '/^```$/,/^```$/p' "$WORK/out")"
check "--out writes the report printed" "$(cmp -s "$WORK/out" "$WORK/report.md" && echo 1)" "$(diff "$WORK/out" "$WORK/report.md" | head -5)"
check "quick mode leaves the committed results alone" \
    "$([ "$(stamp "$SOURCE_DIR/bench/results.md")" = "$before_results" ] &&
       [ "$(stamp "$SOURCE_DIR/bench/adaptive-results.md")" = "$before_adaptive" ] && echo 1)" ""

[ $fails -eq 0 ]
