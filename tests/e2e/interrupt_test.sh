#!/usr/bin/env bash
# An interrupt keeps the work: tervalin runs across an emulated path of three
# links with a trace file, and once hop 1 is reported and hop 2 under way it
# gets SIGINT (verbose, so a progress line is open on standard error) or
# SIGTERM. It must end with status 130 or 143; standard output keeps the hop 1
# lines and ends with a partial summary of hop 1; standard error ends with the
# message naming hop 2 on a line of its own; the trace holds hop 1's records
# whole (nothing of them may be lost in the stream's buffer) and raw records
# of hop 2, and nothing else.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_lab
need_cmd env

# Runs in the lab's source namespace. Per case NAME SIGNAL [OPTIONS...]:
# signal_in_hop2.sh runs tervalin and sends the signal 0.4 s into hop 2,
# having stopped the tool and read its report to make sure it is there; hop
# 2 sends 32 probes at least 150 ms apart (4.8 s), so a slow moment of the
# machine cannot carry the signal past it unseen. NAME.where says where the
# tool was when it was not in hop 2.
# shellcheck disable=SC2016
CASES='
run_case() {
    local name=$1 sig=$2
    shift 2
    bash "$HELPER" "$sig" "$DIR/$name" -- "$TOOL" -n -q 4 -Q 8 -i 150 -w 2 -m 1500 -D "$DIR/$name.trace" "$@" "$LAB_DEST"
}
printf "%s\n" "$LAB_SRC" > "$DIR/src"
run_case int INT -v
run_case term TERM
'
HELPER="$(cd "$(dirname "$0")" && pwd)/signal_in_hop2.sh" TOOL=$TERVALIN DIR=$WORK \
    bash "$LAB" "20mbit/1ms/1500 5mbit/2ms/1500 10mbit/0.5ms/1500" -- bash -c "$CASES" \
    > "$WORK/lab.out" 2> "$WORK/lab.err"
echo "lab exit status $?" >> "$WORK/lab.err"

details() {
    printf '%s\n' "where: $(cat "$WORK/$1.where" 2>/dev/null || echo "in hop 2, as intended")" "stdout:" "$(cat "$WORK/$1.out" 2>/dev/null)" "stderr (end):" \
        "$(tail -c 300 "$WORK/$1.err" 2>/dev/null | od -c | tail -n 8)" "lab:" "$(tail -n 5 "$WORK/lab.err")"
}

# trace_types NAME HOP: the record types of one hop, in file order, as one word.
trace_types() { awk -v h="$2" '$1 == h { printf "%s", $2 }' "$WORK/$1.trace" 2>/dev/null; }

for c in "int 130 verbose" "term 143 plain"; do
    read -r name want mode <<< "$c"

    status=$(cat "$WORK/$name.status" 2>/dev/null)
    report "$name: status $want" "$([ "$status" = "$want" ] && echo 1)" "status ${status:-none}" "$(details "$name")"

    # Hop 0 is named by the address hop 1's router answered to (-m leaves no
    # MTU search to show it).
    bad=$(awk -v src="$(cat "$WORK/src" 2>/dev/null)" '
        NR == 1 { if ($0 != "tervalin to 198.18.3.2 (198.18.3.2)") bad = bad " header"; next }
        NR == 2 { if ($0 !~ /^ doing 4 probes at each of 8 sizes \(/) bad = bad " sizes"; next }
        NR == 3 { if (src == "" || $0 != " 0 " src) bad = bad " hop0"; next }
        NR == 4 { if ($0 !~ /^ \|  +[0-9.]+ [KMG]b\/s,/) bad = bad " link1"; next }
        NR == 5 { if ($0 != " 1 198.18.1.2") bad = bad " host1"; next }
        NR == 6 { if ($0 !~ /^partial: 1 hops, rtt [0-9.]+ [mu]s \([0-9.]+ [mu]s\), bottleneck +[0-9.]+ [KMG]b\/s, pipe [0-9]+ bytes$/) bad = bad " partial"; next }
        { bad = bad " line" NR }
        END { if (NR < 6) bad = bad " short"; print bad }' "$WORK/$name.out" 2>/dev/null)
    report "$name: hop 1 lines kept, then the partial summary of hop 1" "$([ -z "$bad" ] && echo 1)" \
        "problems:$bad" "$(details "$name")"

    # A progress line (verbose) ends in a carriage return: the message starts
    # a line of its own. Without -v the message is all there is.
    if [ "$mode" = verbose ]; then
        ok=$([ "$(tail -c 33 "$WORK/$name.err" | od -An -c | tr -d ' \n')" = '\r\ntervalin:interruptedathop2\n' ] && echo 1)
    else
        ok=$([ "$(cat "$WORK/$name.err")" = "tervalin: interrupted at hop 2" ] && echo 1)
    fi
    report "$name: standard error ends with the message naming hop 2" "$ok" "$(details "$name")"

    hop1=$(trace_types "$name" 1)
    hop2=$(trace_types "$name" 2)
    ok=1
    [[ $hop1 =~ ^0{32}(123){8}(45){8}$ ]] || ok=0
    [[ $hop2 =~ ^0+$ ]] && [ ${#hop2} -lt 32 ] || ok=0
    [ -z "$(trace_types "$name" 3)" ] || ok=0
    report "$name: trace holds hop 1 whole and raw records of hop 2" "$ok" \
        "hop 1: $hop1" "hop 2: $hop2" "$(details "$name")"
done

finish
