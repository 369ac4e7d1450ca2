#!/usr/bin/env bash
# The accuracy benchmark's quick mode: builds the three variants, measures one
# small path once each plus iperf3, and prints the table.  Checks that it ends
# well (how long it takes depends on the machine's load, so no time is held
# against it), that every link has a row per variant with numbers of
# the right form and of a sane size, that the cost rows count probes and bytes,
# that iperf3 ran, that the checks name every variant, and that --out writes
# the same report (and quick mode leaves bench/results.md alone).
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$SOURCE_DIR/tests/e2e/need.sh"
need_lab
need_netns iptables
need_cmd iperf3 cmake

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

fails=0
check() {  # check NAME OK DETAIL
    if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1"; printf '     %s\n' "$3"; fails=$((fails + 1)); fi
}

results=$SOURCE_DIR/bench/results.md
before=$(stat -c %Y "$results" 2>/dev/null || echo none)
"$SOURCE_DIR/bench/accuracy" --quick --out "$WORK/report.md" > "$WORK/out" 2> "$WORK/err"
status=$?
check "quick mode ends with status 0" "$([ $status -eq 0 ] && echo 1)" "status $status; $(tail -n 8 "$WORK/err")"

# Link rows: | quick | LINK | CONFIG | VARIANT | BW unit | ERR | DELAY µs | ERR |, whose
# errors agree with their estimates, and whose estimates are sane: the bandwidth
# within a factor of 4 and the delay within 5 ms of the configured link. That
# catches a wrong unit or conversion; accuracy is the full benchmark's to judge,
# since a single quick run can be upset (one user-clock run read a 2 Mbit/s
# link at 4.33 Mbit/s and +1.8 ms, as the full runs also record now and then).
for row in "1 10mbit 1ms 10000 1000" "2 2mbit 2ms 2000 2000"; do
    read -r link rate delay kbit us <<<"$row"
    for v in kernel user txstamp; do
        line=$(grep -F "| quick | $link | $rate $delay mtu 1500 | $v |" "$WORK/out")
        ok=$(printf '%s\n' "$line" | awk -F'|' -v kbit="$kbit" -v us="$us" '
            NR == 1 && NF == 10 {
                split($6, b, " "); split($8, d, " ")
                bw = b[1] * (b[2] == "Mbit/s" ? 1000 : b[2] == "kbit/s" ? 1 : 0)
                e = $7; gsub(/ /, "", e); de = $9; gsub(/ /, "", de)
                if (e !~ /^[-+][0-9]+\.[0-9]$/ || de !~ /^[-+][0-9]+$/ || d[2] != "µs") exit
                if (bw < kbit / 4 || bw > kbit * 4 || d[1] < us - 5000 || d[1] > us + 5000) exit
                rel = (bw - kbit) / kbit * 100
                if (e - rel > 0.6 || rel - e > 0.6 || (d[1] - us) - de > 1 || de - (d[1] - us) > 1) exit
                print 1 }')
        check "link $link, $v: a row with estimates and errors that agree" "$ok" "$line"
    done
done

# Cost rows: probes (at least 4 per size at 12 sizes per hop), bytes above 28 per
# probe, a wall time, and iperf3's throughput, bytes and time beside them.
for v in kernel user txstamp; do
    line=$(grep -F "| quick | $v |" "$WORK/out")
    ok=$(printf '%s\n' "$line" | awk -F'|' '
        NR == 1 && NF == 11 {
            p = $4 + 0; b = $5 + 0; split($6, w, " "); split($8, t, " ")
            if (p < 96 || b < p * 28 || w[1] <= 0 || w[2] != "s") exit
            if (t[1] <= 0 || (t[2] != "Mbit/s" && t[2] != "kbit/s") || $9 + 0 <= 0) exit
            print 1 }')
    check "cost row for $v: probes, bytes, wall time and iperf3" "$ok" "$line"
done

for v in kernel user txstamp; do
    check "checks list the $v variant" "$(grep -q "^- $v: first-link delay error" "$WORK/out" && echo 1)" "$(grep '^- ' "$WORK/out")"
done
check "the goal lines are there" "$(grep -q '^- Goal "kernel clock: first link' "$WORK/out" && grep -q '^- Goal "kernel clock.s bandwidth' "$WORK/out" && echo 1)" "$(grep '^- Goal' "$WORK/out")"
check "--out writes the report printed" "$(cmp -s "$WORK/out" "$WORK/report.md" && echo 1)" "$(diff "$WORK/out" "$WORK/report.md" | head -5)"
check "quick mode leaves bench/results.md alone" "$([ "$(stat -c %Y "$results" 2>/dev/null || echo none)" = "$before" ] && echo 1)" ""

[ $fails -eq 0 ]
