#!/usr/bin/env bash
# bench/conditions --quick: builds the default build, measures the quick path
# quiet and under cross traffic, and the demo path, once in each mode.  Checks
# that the report has every section; that every link-run of the kept runs
# has its row in the links table, with states and inside counts that agree
# with the runs' own link lines; that the coverage rows add up over the link
# rows; that the cost rows carry the probes each mode sent as counted and
# the adaptive mode's own count; that every target line says PASS or FAIL
# with its figures; that --from reports the kept runs again alike; and that
# --out writes the report printed while the quick mode leaves the committed
# results alone.  The figures are the full benchmark's to judge, not this
# test's.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$SOURCE_DIR/tests/e2e/need.sh"
need_lab
need_netns iptables
need_cmd cmake
need_cmd iperf3

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

fails=0
check() {  # check NAME OK DETAIL
    if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1"; printf '     %s\n' "$3"; fails=$((fails + 1)); fi
}

stamp() { stat -c %Y "$1" 2>/dev/null || echo none; }
before=$(stamp "$SOURCE_DIR/bench/conditions-results.md")
"$SOURCE_DIR/bench/conditions" --quick --out "$WORK/report.md" --keep "$WORK/runs" > "$WORK/out" 2> "$WORK/err"
status=$?
check "quick mode ends with status 0" "$([ $status -eq 0 ] && echo 1)" "status $status; $(tail -n 8 "$WORK/err")"

for section in "## Paths" "## Conditions" "## Coverage" "## Links" "## Cost" "## Targets" "### quiet" "### cross60" "### demo"; do
    check "section $section" "$([ "$(grep -cx -- "$section" "$WORK/out")" = 1 ] && echo 1)" "$(grep '^#' "$WORK/out")"
done

# Link rows: | COND | PATH | LINK | CONFIG | behind | STATES | BW ERR | DELAY ERR | a/1 | a/1 | BW ERR | DELAY ERR |,
# one per kept run's link; the state and the inside counts agree with the
# run's own link line (read here with its own small parser: the brackets
# after each figure, in the figure's unit).
for spec in "quiet quick 1 20000 500" "quiet quick 2 4000 3000" "cross60 quick 1 20000 500" "cross60 quick 2 4000 3000" \
            "demo demo 1 10000 1000" "demo demo 2 2000 5000" "demo demo 3 40000 500"; do
    read -r cond path link kbit us <<<"$spec"
    row=$(grep -F "| $cond | $path | $link | " "$WORK/out" | awk -F'|' 'NF == 14')
    printed=$(grep -A1 '^ | ' "$WORK/runs/$cond/$path/adaptive.1.out" | grep -B1 -E "^ +$link " | head -n 1)
    ok=$(awk -F'|' -v kbit="$kbit" -v us="$us" -v printed="$printed" '
        function strip(s) { gsub(/^ +| +$/, "", s); return s }
        function num(s, u) { gsub(/[][,]/, "", s); return (s == "?") ? s : s * u }
        function inside(x, lo, hi) { return (lo == "?" || x >= lo) && (hi == "?" || x <= hi) }
        NR == 1 {
            n = split(printed, t, " "); if (n < 9) exit
            bu = (t[3] == "Mb/s") ? 1000 : 1; du = (t[7] == "us") ? 1 : 1000
            bin = inside(kbit, num(t[4], bu), num(t[5], bu)) "/1"; din = inside(us, num(t[8], du), num(t[9], du)) "/1"
            st = (printed ~ /beyond reach/) ? "1 beyond" : (printed ~ /unsettled/) ? "1 unsettled" : (printed ~ /too few answers/) ? "1 few" : "1 settled"
            if (strip($7) != st || strip($10) != bin || strip($11) != din) exit
            if (strip($8) !~ /^[-+][0-9]+\.[0-9][0-9]$/ || strip($9) !~ /^[-+][0-9]+$/) exit
            if (strip($12) !~ /^[-+][0-9]+\.[0-9][0-9]$/ || strip($13) !~ /^[-+][0-9]+$/) exit
            print 1 }' <<<"$row")
    check "$cond $path link $link: state and inside counts agree with the run" "$ok" "$row / $printed"
done

# Coverage rows: link-runs and counts inside add up over the link rows.
for cond in quiet cross60; do
    sums=$(grep -F "| $cond | quick | " "$WORK/out" | awk -F'|' 'NF == 14 { n++; split($10, b, "/"); split($11, d, "/"); w += b[1]; u += d[1]; if (b[1] && d[1]) both++ }
        END { print n + 0, both + 0, w + 0, u + 0 }')
    row=$(grep -E "^\| $cond \| [0-9]+ \| " "$WORK/out")
    ok=$(awk -F'|' -v s="$sums" 'NF == 10 { split(s, x, " "); lb = $5; gsub(/ /, "", lb)
        if ($3 + 0 == x[1] && $4 + 0 == x[2] && $6 + 0 == x[3] && $8 + 0 == x[4] && lb ~ /^[0-9]+\.[0-9]%$/) print 1 }' <<<"$row")
    check "coverage of $cond adds up over its link rows, with a lower bound" "$ok" "$row / $sums"
done

# Cost rows: the probes and wall times as the kept counts say, the adaptive
# count as its closing line says (the whole run's probes that left this host:
# no more than the count of them).
for spec in "quiet quick fixed" "cross60 quick fixed" "demo demo fixed8"; do
    read -r cond path fm <<<"$spec"
    row=$(grep -F "| $cond | $path | " "$WORK/out" | awk -F'|' 'NF == 15')
    ok=$(awk -F'|' -v ac="$(cat "$WORK/runs/$cond/$path/adaptive.1.cost")" -v fc="$(cat "$WORK/runs/$cond/$path/$fm.1.cost")" \
            -v own="$(awk '/^ adaptive: [0-9]+ probes in / { print $2 }' "$WORK/runs/$cond/$path/adaptive.1.out")" '
        NR == 1 { split(ac, a, " "); split(fc, f, " ")
            if ($4 + 0 != a[1] || $5 + 0 != own || $6 + 0 != a[3] || $9 + 0 != f[1] || $10 + 0 != f[3]) exit
            if (own < 18 || a[1] < own || f[1] < 24) exit
            print 1 }' <<<"$row")
    check "$cond cost row: probes, own count and wall times of both modes" "$ok" "$row"
done

check "every target line says PASS or FAIL with its figures" \
    "$([ "$(sed -n '/^## Targets/,/^<details>/p' "$WORK/out" | grep -c '^- ')" -ge 8 ] &&
       ! sed -n '/^## Targets/,/^<details>/p' "$WORK/out" | grep '^- ' | grep -qvE '^- (PASS|FAIL): .*[0-9]' && echo 1)" \
    "$(sed -n '/^## Targets/,/^<details>/p' "$WORK/out")"
check "under cross traffic, the budget and the settled links' truth are judged" \
    "$(sed -n '/^### cross60/,/^###/p' "$WORK/out" | grep -qE '^- (PASS|FAIL): every run ends within its budget of 30 s .*: [01] of 1 runs' &&
       sed -n '/^### cross60/,/^###/p' "$WORK/out" | grep -qE '^- (PASS|FAIL): every link reported settled holds the truth' && echo 1)" ""
check "every link-run in the details" \
    "$([ "$(grep -cE '^(quiet|cross60|demo)	(quick|demo)	(adaptive|fixed|fixed8)	1	[123]	' "$WORK/out")" = 14 ] && echo 1)" ""

"$SOURCE_DIR/bench/conditions" --quick --from "$WORK/runs" > "$WORK/again" 2>/dev/null
check "--from reports the kept runs alike" \
    "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/again") >/dev/null && echo 1)" "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/again") | head -5)"
# The kept runs split by condition into two folders, as two invocations
# side by side would keep them, merge back into one that reports alike.
mkdir -p "$WORK/part1" "$WORK/part2"
cp -r "$WORK/runs/quiet" "$WORK/runs/demo" "$WORK/runs/run.info" "$WORK/part1/"
cp -r "$WORK/runs/cross60" "$WORK/runs/run.info" "$WORK/part2/"
"$SOURCE_DIR/bench/merge" conditions "$WORK/merged" "$WORK/part1" "$WORK/part2" 2>/dev/null
"$SOURCE_DIR/bench/conditions" --quick --from "$WORK/merged" > "$WORK/merged.md" 2>/dev/null
check "bench/merge: two folders of different conditions report as the one they came from" \
    "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/merged.md") >/dev/null && echo 1)" \
    "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/merged.md") | head -5)"
check "bench/merge: a condition in two folders is refused" \
    "$(! "$SOURCE_DIR/bench/merge" conditions "$WORK/twice" "$WORK/part1" "$WORK/part1" 2>/dev/null && echo 1)" ""
check "--out writes the report printed" "$(cmp -s "$WORK/out" "$WORK/report.md" && echo 1)" "$(diff "$WORK/out" "$WORK/report.md" | head -5)"
check "quick mode leaves the committed results alone" "$([ "$(stamp "$SOURCE_DIR/bench/conditions-results.md")" = "$before" ] && echo 1)" ""

[ $fails -eq 0 ]
