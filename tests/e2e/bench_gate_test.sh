#!/usr/bin/env bash
# The benchmarks' gate judges the lab's check (bench/gate.sh --judge, which
# lab/check.sh's bounds decide): a table of checks' figures, each a change of
# one punctual check, and the verdict each must get. The lab's own accuracy
# is lab_test's (gross faults) and the gate's real run, before a benchmark;
# this test needs nothing but awk.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
GATE=$SOURCE_DIR/bench/gate.sh
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fails=0

# check_line K RATE_ERR_PCT DELAY_ERR_US SIZE_ERR_US: one link's line as
# lab/calibrate.sh --check prints it, every size off by SIZE_ERR_US but the
# largest (off by 1 us).
check_line() {
    local k=$1 re=$2 de=$3 se=$4 truth
    truth=$(echo "100 10 1 100" | cut -d' ' -f"$k")
    printf 'link %d: rate %s Mbit/s (truth %s, error %+.2f %%) delay %.1f us (truth %s, error %+.1f us); one-way error per size (bytes:us)' \
        "$k" "$truth" "$truth" "$re" "$((500 + de))" 500 "$de"
    for s in 64 228 428 628 828 1028 1228; do printf ' %d:%+.1f' "$s" "$se"; done
    printf ' 1500:+1.0\n'
}
# A family's check: four punctual links, then the change CHANGE (K:RATE:DELAY:SIZE) to one of them.
write_check() {
    local file=$1 change=${2:-} k re de se
    for k in 1 2 3 4; do
        re=0.4 de=-6 se=+12
        if [ -n "$change" ] && [ "${change%%:*}" = "$k" ]; then IFS=: read -r _ re de se <<< "$change"; fi
        check_line "$k" "$re" "$de" "$se"
    done > "$file"
}

# Table: what is changed in the IPv4 check | in the IPv6 check | status | the verdict line
while IFS='|' read -r c4 c6 want line; do
    write_check "$WORK/4" "$c4"
    write_check "$WORK/6" "$c6"
    out=$(bash "$GATE" --judge "$WORK/4" "$WORK/6")
    status=$?
    if [ "$status" = "$want" ] && [ "$(tail -n 1 <<< "$out")" = "$line" ]; then
        echo "ok   IPv4 [$c4] IPv6 [$c6]: $line"
    else
        echo "FAIL IPv4 [$c4] IPv6 [$c6]: status $status, want $want"
        printf '     %s\n' "$out"
        fails=$((fails + 1))
    fi
done <<'EOF'
||0|gate: the lab is punctual
2:1.4:-6:+12||0|gate: the lab is punctual
2:1.6:-6:+12||1|gate: the lab is late: its links missed the bounds over IPv4
|2:2.9:-6:+12|0|gate: the lab is punctual
|2:3.1:-6:+12|1|gate: the lab is late: its links missed the bounds over IPv6
1:39:-6:+12||0|gate: the lab is punctual
4:-41:-6:+12||1|gate: the lab is late: its links missed the bounds over IPv4
3:0.4:-41:+12|3:0.4:+41:+12|1|gate: the lab is late: its links missed the bounds over IPv4, IPv6
3:0.4:-6:+61||1|gate: the lab is late: its links missed the bounds over IPv4
|1:0.4:-6:-59|0|gate: the lab is punctual
EOF

# A link with too few sizes, and a missing link, are late too.
write_check "$WORK/4"
sed -i 's/^link 3: .*/link 3: too few sizes answered/' "$WORK/4"
write_check "$WORK/6"
sed -i '/^link 4: /d' "$WORK/6"
out=$(bash "$GATE" --judge "$WORK/4" "$WORK/6")
status=$?
if [ "$status" = 1 ] && grep -q "link 3: only 0 sizes answered" <<< "$out" && grep -q "3 links measured, want 4" <<< "$out"; then
    echo "ok   a link without sizes and a missing link make the lab late"
else
    echo "FAIL a link without sizes and a missing link make the lab late: status $status"
    printf '     %s\n' "$out"
    fails=$((fails + 1))
fi

echo "$fails failed"
[ "$fails" = 0 ]
