#!/usr/bin/env bash
# The accuracy benchmark's quick mode: builds the three variants, measures one
# small path once each plus iperf3, and prints the table.  Checks that it ends
# well (how long it takes depends on the machine's load, so no time is held
# against it), that every link has a row per variant with numbers of
# the right form and of a sane size, that the cost rows count probes and bytes,
# that iperf3 ran, that the checks name every variant, and that --out writes
# the same report (and quick mode leaves bench/results.md alone).  Then the
# IPv6 comparison at the quick settings with the default build just made
# (--ipv6 --quick --no-build): a row per link and family, each family's run
# counted in its own family and finding the 1400-byte link at r2, and --out
# replacing that section of a file, the rest of the file kept.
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

# The IPv6 comparison, its --out FILE holding an earlier version of its section
# between the accuracy report and a note.
end="<!-- end of the bench/accuracy --ipv6 report: notes below this line are kept -->"
printf '%s\n' "# tervalin accuracy benchmark" "" "earlier report" "" "# tervalin accuracy over IPv4 and IPv6" "" \
    "stale section" "" "$end" "a note below" > "$WORK/v6.md"
"$SOURCE_DIR/bench/accuracy" --ipv6 --quick --no-build --out "$WORK/v6.md" > "$WORK/v6out" 2> "$WORK/v6err"
status=$?
check "--ipv6 --quick ends with status 0" "$([ $status -eq 0 ] && echo 1)" "status $status; $(tail -n 8 "$WORK/v6err")"

# | LINK | CONFIG | FAMILY | BW | ERR | DELAY µs | ERR |: links 1 and 2 as above;
# link 3, 50 Mbit/s behind 2 Mbit/s, may read far off at these settings, so
# only its rows are looked for.
for row in "1 10mbit 1ms 1500 10000 1000" "2 2mbit 5ms 1500 2000 5000" "3 50mbit 0.5ms 1400 - -"; do
    read -r link rate delay mtu kbit us <<<"$row"
    for fam in ipv4 ipv6; do
        line=$(grep -F "| $link | $rate $delay mtu $mtu | $fam |" "$WORK/v6out")
        ok=$(printf '%s\n' "$line" | awk -F'|' -v kbit="$kbit" -v us="$us" '
            NR == 1 && NF == 9 {
                if (kbit == "-") { print 1; exit }
                split($5, b, " "); split($7, d, " ")
                bw = b[1] * (b[2] == "Mbit/s" ? 1000 : b[2] == "kbit/s" ? 1 : 0)
                e = $6; gsub(/ /, "", e); de = $8; gsub(/ /, "", de)
                if (e !~ /^[-+][0-9]+\.[0-9]$/ || de !~ /^[-+][0-9]+$/ || d[2] != "µs") exit
                if (bw < kbit / 4 || bw > kbit * 4 || d[1] < us - 5000 || d[1] > us + 5000) exit
                rel = (bw - kbit) / kbit * 100
                if (e - rel > 0.6 || rel - e > 0.6 || (d[1] - us) - de > 1 || de - (d[1] - us) > 1) exit
                print 1 }')
        what="a row with estimates and errors that agree"
        [ "$kbit" = - ] && what="a row"
        check "--ipv6: link $link over $fam: $what" "$ok" "$line"
    done
done

# | FAMILY | 1 | PROBES | BYTES | WALL s | MTU | r2 (ADDRESS) |: the counter of the
# run's own family saw every probe (4 at each of 12 sizes per hop, and the MTU
# search), each of 52 to 1400 bytes.
for row in "ipv4 198.18.2.2" "ipv6 2001:2:0:2::2"; do
    read -r fam addr <<<"$row"
    line=$(grep -F "| $fam | 1 |" "$WORK/v6out")
    ok=$(printf '%s\n' "$line" | awk -F'|' -v at="r2 ($addr)" '
        NR == 1 && NF == 9 {
            p = $4 + 0; b = $5 + 0; split($6, w, " "); m = $7; r = $8; gsub(/^ | $/, "", m); gsub(/^ | $/, "", r)
            if (p < 144 || b < p * 52 || b > p * 1400 || w[1] <= 0 || w[2] != "s" || m != "1400" || r != at) exit
            print 1 }')
    check "--ipv6: the $fam run counted, its MTU found at r2 ($addr)" "$ok" "$line"
    check "--ipv6: the $fam check line counts that run" \
        "$(grep -qxF -- "- $fam: the path MTU search found 1400 bytes at r2 in 1 of 1 run(s)." "$WORK/v6out" && echo 1)" "$(grep "^- $fam" "$WORK/v6out")"
done

{ printf '%s\n' "# tervalin accuracy benchmark" "" "earlier report" ""; cat "$WORK/v6out"; echo "a note below"; } > "$WORK/v6want"
check "--ipv6 --out replaces its section and keeps the rest" "$(cmp -s "$WORK/v6want" "$WORK/v6.md" && echo 1)" \
    "$(diff "$WORK/v6want" "$WORK/v6.md" | head -8)"

[ $fails -eq 0 ]
