#!/usr/bin/env bash
# A hostile flood during a measurement: while the tool measures a three-link
# path, the first router's namespace sends the source about 500 ICMP packets a
# second that answer none of its probes (tests/e2e/icmp_flood.py: quotes with
# other ports, cut-short quotes, broken quoted header lengths, other quoted
# protocols, quoted fragments with other ports or in non-answers, echo replies,
# unknown types, reassembly time-exceeded, outer headers with options). The run
# must end normally with its summary and read every link as without the flood.
set -uo pipefail

# ---- inner part: runs in the source namespace of the lab --------------------
if [ "${1:-}" = --inner ]; then
    work=$2 tool=$3
    shift 3
    here=$(cd "$(dirname "$0")" && pwd)
    tpid="" fpid=""
    inner_cleanup() {
        for p in $fpid $tpid; do kill -TERM "$p" 2>/dev/null; done
        for p in $fpid $tpid; do wait "$p" 2>/dev/null; done
    }
    trap inner_cleanup EXIT
    trap 'exit 130' INT TERM
    # Counts the flood's packets (DSCP 11) as they reach the source.
    iptables -w -I INPUT -p icmp -m dscp --dscp 11 || { echo "no dscp match" > "$work/flood.out"; exit 3; }
    printf '%s\n' "$LAB_HOPS" > "$work/hops"
    # The tool's process waits on a pipe until the flood is on, so that the
    # flood knows its source port (from the process id) and covers its start.
    rm -f "$work/go" "$work/flooding"
    mkfifo "$work/go"
    bash -c 'read -r _ < "$0"; exec "$@"' "$work/go" "$tool" -n -v -v -D "$work/trace" "$@" "$LAB_DEST" \
        > "$work/out" 2> "$work/err" &
    tpid=$!
    # The router namespace of hop 1: the lab names its nodes PREFIXh0 .. PREFIXhN.
    router_ns="${LAB_NS%h0}h1"
    ip netns exec "$router_ns" python3 "$here/icmp_flood.py" --to "$LAB_SRC" --from "${LAB_HOPS// /,}" \
        --ident $(((tpid & 0xffff) | 0x8000)) --probe-dst "$LAB_DEST" \
        --rate "${FLOOD_RATE:-500}" --seconds 150 --count 75000 --ready "$work/flooding" > "$work/flood.out" 2>&1 &
    fpid=$!
    for _ in $(seq 100); do [ -s "$work/flooding" ] && break; sleep 0.05; done
    echo go > "$work/go"
    wait "$tpid"
    echo $? > "$work/status"
    tpid=""
    # Still flooding when the run ended: the flood covered all of it.
    if kill -0 "$fpid" 2>/dev/null; then echo yes > "$work/covered"; else echo no > "$work/covered"; fi
    kill -TERM "$fpid" 2>/dev/null
    wait "$fpid"
    fpid=""
    iptables -w -nvxL INPUT | awk '/DSCP match 0x0b/ { print $1 }' > "$work/arrived"
    exit 0
fi

# ---- outer part ------------------------------------------------------------
source "$(dirname "$0")/lib.sh"
need_lab
need_netns dscp
need_cmd python3
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

details() {
    printf '%s\n' "stdout:" "$(cat "$WORK/out" 2>/dev/null)" "stderr (last lines):" \
        "$(tr '\r' '\n' < "$WORK/err" 2>/dev/null | grep -v ' ignored: ' | tail -n 5)" \
        "flood: $(head -n 1 "$WORK/flood.out" 2>/dev/null)" "lab:" "$(tail -n 8 "$WORK/lab.err")"
}

# run_flood LINKS TOOL_OPTIONS...: one run of the tool across the lab under the
# flood; leaves out, err, trace, status, hops, flood.out, covered and arrived in $WORK.
run_flood() {
    local links=$1
    shift
    rm -f "$WORK"/{out,err,trace,status,hops,flood.out,covered,arrived}
    bash "$LAB" "$links" -- bash "$SELF" --inner "$WORK" "$TERVALIN" "$@" > "$WORK/lab.out" 2> "$WORK/lab.err"
    echo "lab exit status $?" >> "$WORK/lab.err"
}

# ---- 1. the hop measurement under the flood ----------------------------------
# Same path as the chain of tests/e2e/hop_test.sh, so that the flood is the
# only difference. The flood crosses link 1 backwards, where it
# takes about 500 x 70 bytes a second, 1.4 % of the 20 Mbit/s: a reply that
# meets a flood packet there waits about 30 us more. The flooder also takes
# CPU time beside the emulators on this 2-core machine: with hop_test.sh's 5
# probes a size one run in three read the 10 Mbit/s link 14 % high, so 8
# probes a size here (the run takes about 10 s).
RATES=(20000 5000 10000)   # kbit/s
DELAYS=(1 2 0.5)            # ms, one way
flood_case() {
    run_flood "20mbit/1ms/1500 5mbit/2ms/1500 10mbit/0.5ms/1500" -q 8 -Q 8 -i 51 -w 2 -m 1500

    status=$(cat "$WORK/status" 2>/dev/null)
    ok=1
    [ "$status" = 0 ] || ok=0
    grep -q '^3 hops, rtt ' "$WORK/out" || ok=0
    grep -q 'packets being fragmented' "$WORK/err" && ok=0
    # Each hop has its link line and its host line, and no hop was given up.
    read -r -a addrs < "$WORK/hops" 2>/dev/null || addrs=()
    for k in 1 2 3; do
        grep -qx "$(printf '%2d %s' $k "${addrs[$((k - 1))]:-none}")" "$WORK/out" || ok=0
    done
    [ "$(grep -c '^ |  ' "$WORK/out")" = 3 ] || ok=0
    report "flood: the run ends with status 0 and the summary of 3 hops, every hop answered" $ok \
        "status $status" "$(details)"

    # The flood was real: hundreds a second, reaching the source for the whole run,
    # and the tool looked at it (its ignored-packet messages at verbosity 2 name
    # each failing test).
    sent=$(sed -n 's/^sent \([0-9]*\) in \([0-9.]*\) s.*/\1/p' "$WORK/flood.out" 2>/dev/null)
    secs=$(sed -n 's/^sent \([0-9]*\) in \([0-9.]*\) s.*/\2/p' "$WORK/flood.out" 2>/dev/null)
    arrived=$(cat "$WORK/arrived" 2>/dev/null)
    covered=$(cat "$WORK/covered" 2>/dev/null)
    ok=$(awk -v s="${sent:-0}" -v t="${secs:-0}" -v a="${arrived:-0}" \
        'BEGIN { print (s >= 1500 && t > 0 && s / t >= 300 && a >= 0.95 * s) ? 1 : 0 }')
    [ "$covered" = yes ] || ok=0
    reasons=""
    for reason in "too short" "not udp" "wrong sport" "wrong dport"; do
        n=$(tr '\r' '\n' < "$WORK/err" | grep -c "ignored: $reason\$")
        reasons="$reasons $reason=$n"
        [ "$n" -ge 100 ] || ok=0
    done
    report "flood: hundreds of packets a second reached the source throughout the run and were ignored" $ok \
        "sent ${sent:-?} in ${secs:-?} s, ${arrived:-?} arrived, still running at the end: ${covered:-?}" \
        "ignored by reason:$reasons" "$(cat "$WORK/flood.out" 2>/dev/null)"

    # Each link's bandwidth and one-way delay from the hop's fitted line in the
    # trace file (type 5), within lib.sh's bounds for gross faults. A foreign
    # packet taken for an answer would put a time that belongs to no probe into
    # the samples: one flood packet taken for the fastest of a size moves that
    # size by the time between the probe and the flood packet, milliseconds at
    # 500 a second, far outside them.
    check_links flood "$WORK/trace"
}
with_late_retry flood_case

# ---- 2. the path MTU search under the flood ---------------------------------
# The flood holds fragmentation-needed reports with a next-hop MTU of 576 for
# datagrams that are not the tool's; the search must still find the 1006
# bytes that the first router reports for the second link.
run_flood "20mbit/1ms/1500 10mbit/1ms/1006" -q 2 -Q 3 -i 51 -w 2
status=$(cat "$WORK/status" 2>/dev/null)
read -r -a addrs < "$WORK/hops" 2>/dev/null || addrs=()
mtu=$(sed -n 2p "$WORK/out" 2>/dev/null)
sent=$(sed -n 's/^sent \([0-9]*\) in.*/\1/p' "$WORK/flood.out" 2>/dev/null)
ok=1
[ "$status" = 0 ] && grep -q '^2 hops, rtt ' "$WORK/out" || ok=0
[ "$mtu" = " mtu limited to 1006 bytes at ${addrs[0]:-?}" ] || ok=0
[ "$(cat "$WORK/covered" 2>/dev/null)" = yes ] && [ "${sent:-0}" -ge 100 ] || ok=0
report "flood: the path MTU search finds 1006 bytes at the first router" $ok "mtu line: $mtu" \
    "flood: ${sent:-?} sent, still running at the end: $(cat "$WORK/covered" 2>/dev/null)" "$(details)"

finish
