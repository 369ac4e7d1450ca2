#!/usr/bin/env bash
# The adaptive mode on real sockets: across an emulated path of two links
# (20 Mbit/s 1 ms, 5 Mbit/s 2 ms) it probes both hops in interleaved rounds
# and stops when every link is settled (or given up as beyond reach) or its
# budget of 60 s is spent. Each
# link line carries its intervals and reads its truth within lib.sh's bounds
# for gross faults; the
# summary and the adaptive line close the report; the trace holds every
# sample. Then an interrupt in the middle of the rounds: the report of what
# was measured, marked partial, each link with its intervals.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab
need_cmd env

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
    grep -Eq '^ adaptive: [0-9]+ probes in .*; (every link settled|[0-9]+ settled, [0-9]+ beyond reach|budget spent; .*)$' "$WORK/out" || ok=0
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

    # The trace holds every sample the rounds kept: at least the nine rounds
    # of 3 sizes before the first look on each hop (the discovery pass's
    # answer is round 1's smallest size).
    ok=1
    n1=$(awk '$1 == 1 && $2 == 0' "$WORK/trace" | wc -l)
    n2=$(awk '$1 == 2 && $2 == 0' "$WORK/trace" | wc -l)
    [ "$n1" -ge 27 ] && [ "$n2" -ge 27 ] || ok=0
    report "adaptive run: every sample in the trace (hop 1: $n1, hop 2: $n2)" $ok "$(details)"
}
with_late_retry adaptive_case

# SIGINT in the middle of the rounds, by construction: the probes leaving the
# source are counted by a firewall rule, and the signal goes once 19 have
# left (the two hops' first three rounds hold 18), before the 24th, the end
# of round 4; the links are first looked at after round 9. With probes 150 ms
# apart a round lasts about a second, so the signal lands within round 4
# however slow the machine. Both links then have three rounds: intervals,
# but no verdict.
interrupt_case() {
    # shellcheck disable=SC2016
    bash "$LAB" "20mbit/1ms/1500 5mbit/2ms/1500" -- bash -c '
        dir=$0; tool=$1
        iptables -I OUTPUT -p udp -m comment --comment probes
        # A background job of a script starts with SIGINT ignored.
        env --default-signal=INT "$tool" -n -m 1500 --adaptive --method=udp -i 150 "$LAB_DEST" > "$dir/int.out" 2> "$dir/int.err" &
        pid=$!
        sent=0
        for _ in $(seq 600); do
            sent=$(iptables -L OUTPUT -v -x -n | awk "/probes/ { print \$1; exit }")
            [ "${sent:-0}" -ge 19 ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.02
        done
        echo "${sent:-0}" > "$dir/int.sent"
        kill -INT "$pid" 2>/dev/null
        wait "$pid"
        echo $? > "$dir/int.status"' "$WORK" "$TERVALIN" > "$WORK/lab.out" 2> "$WORK/lab.err"

    sent=$(cat "$WORK/int.sent" 2>/dev/null)
    status=$(cat "$WORK/int.status" 2>/dev/null)
    int_details() {
        printf '%s
' "probes when signalled: ${sent:-none}" "stdout:" "$(cat "$WORK/int.out" 2>/dev/null)"             "stderr:" "$(tail -n 5 "$WORK/int.err" 2>/dev/null)" "lab:" "$(tail -n 5 "$WORK/lab.err")"
    }
    report "interrupted run: signalled in round 4, status 130"         "$([ "${sent:-0}" -ge 19 ] && [ "${sent:-0}" -lt 24 ] && [ "$status" = 130 ] && echo 1)" "$(int_details)"
    ok=1
    [ "$(grep -c '^ |  .*\[[0-9.]*, [0-9.?]*\],  .*\[-\{0,1\}[0-9.]*, -\{0,1\}[0-9.]*\] (.*),  unsettled: interrupted$' \
        "$WORK/int.out")" = 2 ] || ok=0
    grep -Eq '^partial: 2 hops, rtt .*, bottleneck .*, pipe [0-9]+ bytes$' "$WORK/int.out" || ok=0
    grep -Eq '^ adaptive: [0-9]+ probes in .*; interrupted; 2 unsettled$' "$WORK/int.out" || ok=0
    grep -qx 'tervalin: interrupted' "$WORK/int.err" || ok=0
    report "interrupted run: both links with intervals and unsettled, the partial summary" $ok "$(int_details)"
}
with_late_retry interrupt_case
finish
