#!/usr/bin/env bash
# bench/methods --quick: builds the default build and runs a few variants of
# each part once.  Checks that the report has every section; that each kept
# run has its row in its part's run table, with the flow its header names,
# and a row per link in the links table; that the one-flow part's branch
# counts are those its rules counted, the TCP run's all on one branch; that
# the rate-limited part's time figures are the kept runs' wall times; that
# every target line says PASS or FAIL with figures; that --from reports the
# kept runs alike; and that --out writes the report printed while the quick
# mode leaves the committed results alone.  The figures are the full
# benchmark's to judge, not this test's.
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
before=$(stamp "$SOURCE_DIR/bench/methods-results.md")
"$SOURCE_DIR/bench/methods" --quick --out "$WORK/report.md" --keep "$WORK/runs" > "$WORK/out" 2> "$WORK/err"
status=$?
check "quick mode ends with status 0" "$([ $status -eq 0 ] && echo 1)" "status $status; $(grep -v "^lab: " "$WORK/err" | tail -n 12)"

for section in "## Summary" "## Paths" "## silent" "## agree" "## limited" "## oneflow" "## Targets" \
               "### silent" "### agree" "### limited" "### oneflow"; do
    check "section $section" "$([ "$(grep -cx -- "$section" "$WORK/out")" = 1 ] && echo 1)" "$(grep '^#' "$WORK/out")"
done

# Every kept run: its run row (one run, its summary, the flow its header
# names) and a link row per link of its part (the fixed mode's one-flow runs
# have none).
for spec in "silent f_icmp4 2" "silent a_tcp80_6 2" "silent a_auto4 2" "agree f_tcp 4" "limited a_udp 2" \
            "limited a_icmp 2" "oneflow a_tcp 3" "oneflow f1_udp 0"; do
    read -r part name nl <<<"$spec"
    out=$WORK/runs/$part/$name.1.out
    flow=$(sed -n 's/^ \(adaptive: \)\{0,1\}\(one flow, .*\)$/\2/p' "$out" | head -n 1)
    row=$(sed -n "/^## $part\$/,/^## /p" "$WORK/out" | grep -F "| $name | \`" | head -n 1)
    ok=$(awk -F'|' -v flow="${flow:--}" -v summ="$(grep -cE '^[0-9]+ hops, rtt ' "$out")" 'NF == 9 {
        f = $7; gsub(/^ +| +$/, "", f); s = $6; gsub(/ /, "", s)
        if (f == "1× " flow && s == summ "/1") print 1 }' <<<"$row")
    check "$part $name: run row with its flow and summary" "$ok" "$row / flow ${flow:--}"
    n=$(sed -n "/^## $part\$/,/^## /p" "$WORK/out" | grep -cE "^\| $name \| (fixed|adaptive) \| [^|]+ \| [46] \| [0-9] \| ")
    check "$part $name: $nl link rows" "$([ "$n" = "$nl" ] && echo 1)" "$n rows"
done

# Branch counts: the table's pairs are the kept counts; the TCP run's
# segments all went one way.
for name in a_tcp f1_udp; do
    f=$WORK/runs/oneflow/$name.1.branches
    want=$(awk '{ c[$1 " " $2] = $3 } END { printf "%d/%d %d/%d %d/%d", c["h2 udp"], c["h2b udp"], c["h2 icmp"], c["h2b icmp"], c["h2 tcp"], c["h2b tcp"] }' "$f")
    got=$(grep -E "^\| $name \| 1 \| [0-9]+/[0-9]+ \|" "$WORK/out" | awk -F'|' '{ printf "%s %s %s", $4, $5, $6 }' | tr -s ' ' | sed 's/^ //; s/ $//')
    check "oneflow $name: branch counts as counted ($want)" "$([ "$got" = "$want" ] && echo 1)" "table: $got"
done
check "oneflow a_tcp: every SYN on one branch, some counted" \
    "$(awk '$2 == "tcp" { s += $3; if ($3 == 0) z = 1 } END { if (s > 0 && z) print 1 }' "$WORK/runs/oneflow/a_tcp.1.branches")" \
    "$(cat "$WORK/runs/oneflow/a_tcp.1.branches")"

# The rate-limited target's times: the kept runs' wall times.
wu=$(awk '{ print $3 }' "$WORK/runs/limited/a_udp.1.cost") wi=$(awk '{ print $3 }' "$WORK/runs/limited/a_icmp.1.cost")
check "limited: the target's times are the runs' wall times" \
    "$(grep -qF "ICMP $wi s, UDP $wu s (its budget 20 s)" "$WORK/out" && echo 1)" "$(grep -F 'ICMP echo takes' "$WORK/out")"

check "every target line says PASS or FAIL with its figures" \
    "$([ "$(sed -n '/^## Targets/,/^<details>/p' "$WORK/out" | grep -c '^- \(PASS\|FAIL\)')" -ge 6 ] &&
       ! sed -n '/^## Targets/,/^<details>/p' "$WORK/out" | grep '^- ' | grep -qvE '^- ((PASS|FAIL): .*[0-9]|\(not judged\) )' && echo 1)" \
    "$(sed -n '/^## Targets/,/^<details>/p' "$WORK/out")"

"$SOURCE_DIR/bench/methods" --quick --from "$WORK/runs" > "$WORK/again" 2>/dev/null
check "--from reports the kept runs alike" \
    "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/again") >/dev/null && echo 1)" "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/again") | head -5)"
check "--out writes the report printed" "$(cmp -s "$WORK/out" "$WORK/report.md" && echo 1)" "$(diff "$WORK/out" "$WORK/report.md" | head -5)"
check "quick mode leaves the committed results alone" "$([ "$(stamp "$SOURCE_DIR/bench/methods-results.md")" = "$before" ] && echo 1)" ""

[ $fails -eq 0 ]
