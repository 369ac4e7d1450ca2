#!/usr/bin/env bash
# The adaptive mode on real sockets: across an emulated path of two links
# (20 Mbit/s 1 ms, 5 Mbit/s 2 ms) it probes both hops in interleaved rounds
# and stops when every link is settled (or given up as beyond reach) or its
# budget of 60 s is spent. Each
# link line carries its intervals and reads its truth within lib.sh's bounds
# for gross faults; the
# summary and the adaptive line close the report; the trace holds every
# sample.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab

RATES=(20000 5000)   # kbit/s
DELAYS=(1 2)         # ms, one way
details() {
    printf '%s\n' "stdout:" "$(cat "$WORK/out" 2>/dev/null)" "stderr:" "$(tail -n 5 "$WORK/err" 2>/dev/null)" \
        "lab:" "$(tail -n 5 "$WORK/lab.err")"
}

adaptive_case() {
    # shellcheck disable=SC2016
    bash "$LAB" "20mbit/1ms/1500 5mbit/2ms/1500" -- bash -c '
        dir=$0; tool=$1
        "$tool" -n -m 1500 --adaptive --budget 60 -D "$dir/trace" "$LAB_DEST" > "$dir/out" 2> "$dir/err"
        echo $? > "$dir/status"' "$WORK" "$TERVALIN" > "$WORK/lab.out" 2> "$WORK/lab.err"

    status=$(cat "$WORK/status" 2>/dev/null)
    ok=1
    [ "$status" = 0 ] || ok=0
    grep -Eq '^ adaptive: [0-9]+ probes in .*; (every link settled|[0-9]+ settled, [0-9]+ beyond reach|budget spent)$' "$WORK/out" || ok=0
    grep -Eq '^2 hops, rtt .*, bottleneck .*, pipe [0-9]+ bytes$' "$WORK/out" || ok=0
    report "adaptive run: status 0, summary and adaptive line" $ok "$(details)"

    # Link lines: " |   RATE UNIT [LO, HI],   DELAY UNIT [LO, HI] (RTT)"
    ok=1
    got=""
    k=0
    while read -r line; do
        if [[ "$line" =~ ^\|\ +([0-9.]+)\ (Mb/s|Kb/s)\ \[([0-9.]+),\ ([0-9.?]+)\],\ +([0-9.]+)\ (ms|us)\ \[(-?[0-9.]+),\ (-?[0-9.]+)\] ]]; then
            rate=${BASH_REMATCH[1]}; [ "${BASH_REMATCH[2]}" = Mb/s ] && rate=$(awk -v v="$rate" 'BEGIN { print v * 1000 }')
            delay=${BASH_REMATCH[5]}; [ "${BASH_REMATCH[6]}" = us ] && delay=$(awk -v v="$delay" 'BEGIN { print v / 1000 }')
            got="$got link $((k + 1)): $rate kbit/s, $delay ms;"
            awk -v r="$rate" -v t="${RATES[$k]}" -v d="$delay" -v td="${DELAYS[$k]}" -v b="$BW_BOUND" -v db="$DELAY_BOUND_MS" \
                'BEGIN { exit !(r > (1 - b) * t && r < (1 + b) * t && d > td - db && d < td + db) }' || ok=0
            link_error "adaptive: link $((k + 1))" "$rate" "${RATES[$k]}" "$delay" "${DELAYS[$k]}"
        else
            ok=0
            got="$got unreadable: $line;"
        fi
        k=$((k + 1))
    done < <(grep '^ |  ' "$WORK/out")
    [ "$k" = 2 ] || ok=0
    report "adaptive run: both links with intervals, near their truth" $ok "$got" "$(details)"

    # The trace holds every sample the rounds kept: the discovery pass and at
    # least three rounds of 9 sizes on each hop.
    ok=1
    n1=$(awk '$1 == 1 && $2 == 0' "$WORK/trace" | wc -l)
    n2=$(awk '$1 == 2 && $2 == 0' "$WORK/trace" | wc -l)
    [ "$n1" -ge 30 ] && [ "$n2" -ge 30 ] || ok=0
    report "adaptive run: every sample in the trace (hop 1: $n1, hop 2: $n2)" $ok "$(details)"
}
with_late_retry adaptive_case
finish
