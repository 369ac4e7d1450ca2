#!/usr/bin/env bash
# bench/many --quick: the many-destination benchmark on its quick tree (a
# trunk of one link, two branches of one link), one run of each mode, with
# this build's tervalin.  Checks that the report has every section; one row
# per mode and run whose figures parse and agree with the per-run ratios and
# the probe target's figures; a links row per link of the tree with its
# errors in both modes; PASS or FAIL with figures for every target; the paper
# estimate's three parts; that --from reports the kept run again alike; and
# that --out writes the report printed while the quick mode leaves the
# committed results alone.  Whether the targets pass is the full benchmark's
# to judge, not this test's.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=tests/e2e/need.sh
source "$SOURCE_DIR/tests/e2e/need.sh"
need_lab
need_netns iptables
need_cmd jq
TERVALIN=${TERVALIN:-${BUILD_DIR:-$SOURCE_DIR/build}/tervalin}
[ -x "$TERVALIN" ] || skip "needs a built tervalin ($TERVALIN)"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

fails=0
check() {  # check NAME OK DETAIL
    if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1"; printf '     %s\n' "$3"; fails=$((fails + 1)); fi
}

stamp() { stat -c %Y "$1" 2>/dev/null || echo none; }
before=$(stamp "$SOURCE_DIR/bench/many-results.md")
"$SOURCE_DIR/bench/many" --quick --no-build --bin "$TERVALIN" --out "$WORK/report.md" --keep "$WORK/kept" > "$WORK/out" 2> "$WORK/err"
status=$?
check "quick mode ends with status 0" "$([ $status -eq 0 ] && echo 1)" "status $status; $(tail -n 8 "$WORK/err")"

for section in "## Tree" "## Runs" "## Summary" "## Links" "## Sharing" "## Targets" \
               "## Paper estimate: 10000 destinations from one host"; do
    check "section $section" "$([ "$(grep -cx -- "$section" "$WORK/out")" = 1 ] && echo 1)" "$(grep '^#' "$WORK/out")"
done

# Runs: | RUN | MODE | PROBES | BYTES | WALL | RSS | STATUS | ENDED |, one per
# mode of the one run, with whole counts, a wall time, a resident set (or -),
# status 0 and two destinations' endings.
for mode in many separate par1; do
    row=$(grep -E "^\| 1 \| $mode \| " "$WORK/out")
    ok=$(awk -F'|' 'NF == 10 && $4 ~ /^ [1-9][0-9]* $/ && $5 ~ /^ [1-9][0-9]* $/ && $6 ~ /^ [0-9]+\.[0-9]+ $/ &&
        $7 ~ /^ ([0-9]+|-) $/ && $8 == " 0 " { n = 0; s = $9; while (match(s, /[0-9]+× /)) { n += substr(s, RSTART, RLENGTH) + 0; s = substr(s, RSTART + RLENGTH) }
        if (n == 2) print 1 }' <<<"$row")
    check "runs row of $mode: figures parse, both destinations ended" "$ok" "$row"
done
# The ratio row and the probe target repeat the runs rows' figures.
many_p=$(grep -E '^\| 1 \| many \| ' "$WORK/out" | awk -F'|' '{ print $4 + 0 }')
sep_p=$(grep -E '^\| 1 \| separate \| ' "$WORK/out" | awk -F'|' '{ print $4 + 0 }')
ratio=$(awk -v a="$many_p" -v b="$sep_p" 'BEGIN { if (b > 0) printf "%d / %d = %.1f %%", a, b, a / b * 100 }')
check "the run pair's probe ratio is the runs rows' (many / separate)" \
    "$([ -n "$ratio" ] && grep -qF "| 1 | $ratio |" "$WORK/out" && echo 1)" "$ratio / $(grep -E '^\| 1 \| [0-9]+ / ' "$WORK/out")"
check "the kept counts are the runs rows' probes" \
    "$([ "$(cut -d' ' -f1 "$WORK/kept/runs/many.1.cost")" = "$many_p" ] &&
       [ "$(cat "$WORK"/kept/runs/one.1.*.cost | awk '{ s += $1 } END { print s }')" = "$sep_p" ] && echo 1)" \
    "many $many_p, separate $sep_p; kept: $(cat "$WORK"/kept/runs/*.cost | tr '\n' ' ')"

# Links: one row per link of the quick tree (trunk 1, branches 2 and 3), with
# both modes' errors as signed figures and the many runs within the bound counted.
for spec in "1 trunk 20000 600" "2 branch 1 8000 1500" "3 branch 2 4000 3000"; do
    read -r link where kbit us <<<"${spec/branch /branch_}"
    where=${where/_/ }
    row=$(grep -E "^\| $link \| $where \| $kbit kbit/s, $us µs \| " "$WORK/out")
    # (No interval expressions: Debian's default awk, mawk, has none.)
    ok=$(awk -F'|' 'function signed(s) { gsub(/ \([0-9]+\)/, "", s); return s ~ /^ [-+][0-9]+(\.[0-9]+)?( \/ [-+][0-9]+(\.[0-9]+)?)?( \/ [-+][0-9]+(\.[0-9]+)?)? $/ }
        NF == 12 && signed($6) && signed($7) && signed($8) && signed($9) && $11 ~ /^ [01]\/1 $/ { print 1 }' <<<"$row")
    check "links row $link ($where): both modes' errors, the many run judged" "$ok" "$row"
done
check "the trunk link counts once per many run" \
    "$(grep -E '^\| 1 \| trunk \| ' "$WORK/out" | awk -F'|' '$11 == " 1/1 " { print 1 }')" "$(grep -E '^\| 1 \| trunk \| ' "$WORK/out")"

targets=$(sed -n '/^## Targets/,/^## Paper/p' "$WORK/out" | grep '^- ')
check "three target lines, each PASS or FAIL with its figures" \
    "$([ "$(grep -c . <<<"$targets")" = 3 ] && ! grep -qvE '^- (PASS|FAIL): .*[0-9]' <<<"$targets" && echo 1)" "$targets"
for t in "probes of the many run ≤ 50 %" "wall time of the many run ≤ 1/4" "every link of the many run within"; do
    check "target: $t" "$(grep -qF -- "$t" <<<"$targets" && echo 1)" "$targets"
done
check "the probe target carries the run pair's figures" \
    "$(grep -qF "run 1: $many_p of $sep_p = " <<<"$targets" && echo 1)" "$targets"

paper=$(sed -n '/^## Paper estimate/,/^<details>/p' "$WORK/out")
for part in Probes Time Memory; do
    check "paper estimate: $part, with figures" \
        "$(grep -E "^- \*\*$part\.\*\* " <<<"$paper" | grep -qE '[0-9]' && echo 1)" "$paper"
done
check "paper estimate: the default rate read from tervalin --help" \
    "$(rate=$("$TERVALIN" --help | awk '/^  --rate/ { r = 1 } r && /\(default / { sub(/.*\(default /, ""); sub(/\).*/, ""); print; exit }')
       grep -qF "At the default --rate of $rate probes a second" <<<"$paper" && echo 1)" ""
check "paper estimate: how a platform of many hosts would split" \
    "$(grep -q '^A platform of many hosts' <<<"$paper" && echo 1)" ""

# The options the report states reach every run inside the lab (a run's
# adaptive line says its precision).
check "every run at the precision the report states" \
    "$(want=$(grep -o 'Every mode with `--precision [0-9]*' "$WORK/out" | grep -o '[0-9]*$')
       [ -n "$want" ] && ! grep -h '^ adaptive: 3 sizes a round' "$WORK"/kept/runs/*.out | grep -vq "links to $want%" &&
       grep -qh '^ adaptive: 3 sizes a round' "$WORK"/kept/runs/*.out && echo 1)" \
    "$(grep -h '^ adaptive: 3 sizes a round' "$WORK"/kept/runs/*.out | sort | uniq -c)"

"$SOURCE_DIR/bench/many" --from "$WORK/kept" > "$WORK/again" 2>/dev/null
check "--from reports the kept run alike" \
    "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/again") >/dev/null && echo 1)" "$(diff <(sed '1,4d' "$WORK/out") <(sed '1,4d' "$WORK/again") | head -5)"
# Two invocations' single runs merge into one folder of two runs: the kept
# run twice reports its rows again as run 2.
"$SOURCE_DIR/bench/merge" many "$WORK/merged" "$WORK/kept" "$WORK/kept" 2>/dev/null
"$SOURCE_DIR/bench/many" --from "$WORK/merged" > "$WORK/merged.md" 2>/dev/null
check "bench/merge: the kept run twice reports as runs 1 and 2 alike" \
    "$(r1=$(grep -E '^\| 1 \| (many|separate|par1) \| ' "$WORK/out" | sed 's/^| 1 |//')
       r2=$(grep -E '^\| 2 \| (many|separate|par1) \| ' "$WORK/merged.md" | sed 's/^| 2 |//')
       [ -n "$r1" ] && [ "$r1" = "$r2" ] && [ "$(grep -cE '^\| [12] \| (many|separate|par1) \| ' "$WORK/merged.md")" = 6 ] && echo 1)" \
    "$(grep -E '^\| [0-9] \| (many|separate|par1) \| ' "$WORK/merged.md")"
check "bench/merge: a folder of two runs is refused" \
    "$(! "$SOURCE_DIR/bench/merge" many "$WORK/again2" "$WORK/merged" 2>/dev/null && echo 1)" ""
check "--out writes the report printed" "$(cmp -s "$WORK/out" "$WORK/report.md" && echo 1)" "$(diff "$WORK/out" "$WORK/report.md" | head -5)"
check "quick mode leaves the committed results alone" "$([ "$(stamp "$SOURCE_DIR/bench/many-results.md")" = "$before" ] && echo 1)" ""

[ $fails -eq 0 ]
