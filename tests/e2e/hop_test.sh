#!/usr/bin/env bash
# Hop-by-hop measurement on emulated paths: the report alternates host and link
# lines and ends with the summary; every link's bandwidth and one-way delay
# land near the emulated ones; a silent router gets a star line; a hop behind
# an equal-cost multipath route is marked and its other routers listed; the
# trace file holds every hop's records in order.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab

# run_lab LAB_OPTIONS LINKS TOOL_OPTIONS...: runs the tool numerically across
# the path with a trace file; leaves out, err, status, hops and trace in $WORK.
run_lab() {
    local labopts=$1 links=$2
    shift 2
    rm -f "$WORK"/{out,err,status,hops,src,trace}
    # shellcheck disable=SC2086,SC2016
    bash "$LAB" $labopts "$links" -- bash -c '
        dir=$0; tool=$1; shift 2
        printf "%s\n" "$LAB_HOPS" > "$dir/hops"
        printf "%s\n" "$LAB_SRC" > "$dir/src"
        "$tool" -n -D "$dir/trace" "$@" "$LAB_DEST" > "$dir/out" 2> "$dir/err"
        echo $? > "$dir/status"' "$WORK" "$TERVALIN" -- "$@" > "$WORK/lab.out" 2> "$WORK/lab.err"
    echo "lab exit status $?" >> "$WORK/lab.err"
}

details() {
    printf '%s\n' "stdout:" "$(cat "$WORK/out" 2>/dev/null)" "stderr (last 600 bytes):" \
        "$(tail -c 600 "$WORK/err" 2>/dev/null | tr '\r' '\n' | tail -n 5)" "lab:" "$(tail -n 8 "$WORK/lab.err")"
}

# check_report HOPS: status 0, the header, sizes and hop-0 lines, then per hop
# either a star line or a link line and its host line (after any "->" lines),
# and the summary of HOPS hops last. Hop 0 is named by the address the
# routers answered to (-m leaves no MTU search to show it).
check_report() {
    local hops=$1
    awk -v hops="$hops" -v src="$(cat "$WORK/src" 2>/dev/null)" '
        NR == 1 { if ($0 !~ /^tervalin to /) bad = bad " header"; next }
        NR == 2 { if ($0 !~ /^ doing [0-9]+ probes at each of [0-9]+ sizes \(/) bad = bad " sizes"; next }
        NR == 3 { if (src == "" || $0 != " 0 " src) bad = bad " hop0"; hop = 1; want = "link"; next }
        /^                        -> [0-9.]+ \([0-9]+\)       $/ { if (want != "link") bad = bad " arrow@" NR; next }
        want == "link" && $0 == sprintf("%2d  *", hop) { hop++; next }
        want == "link" && /^ \|  / { want = "host"; next }
        want == "host" && index($0, sprintf("%2d", hop)) == 1 { hop++; want = "link"; next }
        want == "link" && hop == hops + 1 && $0 ~ ("^" hops " hops, rtt ") { done = 1; next }
        { bad = bad " line" NR }
        END { if (!done) bad = bad " no-summary"; print bad }' "$WORK/out"
}

# trace_types HOP: the record types of one hop, in file order, as one word.
trace_types() { awk -v h="$1" '$1 == h { printf "%s", $2 }' "$WORK/trace"; }

# ---- 1. a chain of three links with different rates and delays -------------
# 5 probes at each of 8 sizes per hop.
RATES=(20000 5000 10000)   # kbit/s
DELAYS=(1 2 0.5)            # ms, one way
chain_case() {
    run_lab "" "20mbit/1ms/1500 5mbit/2ms/1500 10mbit/0.5ms/1500" -q 5 -Q 8 -i 51 -w 2 -m 1500
    read -r -a addrs < "$WORK/hops" 2>/dev/null || addrs=()
    status=$(cat "$WORK/status" 2>/dev/null)
    bad=$(check_report 3)
    ok=1
    [ "$status" = 0 ] && [ -z "$bad" ] || ok=0
    for k in 1 2 3; do
        grep -qx "$(printf '%2d %s' $k "${addrs[$((k - 1))]:-none}")" "$WORK/out" || ok=0
    done
    report "chain: host and link lines alternate, each hop named by its address, summary of 3 hops" $ok \
        "status $status, problems:$bad" "$(details)"

    # Bandwidth and one-way delay of each link from the hop's fitted line, which
    # the trace file holds to six digits (type 5: the per-hop line at each size),
    # within lib.sh's bounds for gross faults. The 10 Mbit/s link behind the
    # 5 Mbit/s one is a difference of two fits, the noisiest; a wrong sample size
    # (probe + reply bytes), a wrong differencing or a delay not halved all move
    # some link far outside them.
    check_links chain "$WORK/trace"

    # The trace: per hop 40 raw samples, then 1 2 3 for each of the 8 sizes, then 4 5 for each.
    ok=1
    want="$(printf '0%.0s' $(seq 40))$(printf '123%.0s' $(seq 8))$(printf '45%.0s' $(seq 8))"
    got=""
    for k in 1 2 3; do
        types=$(trace_types $k)
        [ "$types" = "$want" ] || { ok=0; got="$got hop $k: $types;"; }
    done
    lines=$(wc -l < "$WORK/trace" 2>/dev/null || echo 0)
    [ "$lines" = $((3 * 80)) ] || ok=0
    # Raw samples are probe + reply bytes: each of the 8 probe sizes 5 times.
    sizes=$(awk '$1 == 1 && $2 == 0 { n[$3]++ } END { for (s in n) print s, n[s] }' "$WORK/trace" | sort -n | tr '\n' ' ')
    want_sizes=""
    for p in 64 268 472 676 880 1084 1288 1492; do
        r=$((p + 28 < 576 ? p + 28 : 576))
        want_sizes="$want_sizes$((p + r)) 5 "
    done
    [ "$sizes" = "$want_sizes" ] || ok=0
    report "chain: trace file records in order, 80 a hop" $ok "want per hop: $want" "got:$got $lines lines" \
        "raw sizes: $sizes" "want:      $want_sizes"
}
with_late_retry chain_case

# ---- 2. a silent router ----------------------------------------------------
run_lab "--silent 2" "20mbit/1ms/1500 5mbit/2ms/1500 10mbit/0.5ms/1500" -q 2 -Q 4 -i 51 -w 2 -m 1500
status=$(cat "$WORK/status" 2>/dev/null)
bad=$(check_report 3)
ok=1
[ "$status" = 0 ] && [ -z "$bad" ] || ok=0
grep -qx ' 2  \*' "$WORK/out" || ok=0
# The star line stands alone: the next line is hop 3's link line, which
# covers both links from hop 1.
[[ "$(grep -A1 -x ' 2  \*' "$WORK/out" | sed -n 2p)" == " |  "*",  spans 2 links" ]] || ok=0
# A given-up hop leaves only its raw records: none, since nothing answered.
[ -z "$(trace_types 2)" ] || ok=0
[[ "$(trace_types 3)" =~ ^0{8}(123){4}(45){4}$ ]] || ok=0
report "silent router: star line for hop 2, destination still reached" $ok \
    "status $status, problems:$bad" "hop 3 trace: $(trace_types 3)" "$(details)"

# ---- 3. equal-cost multipath at hop 2 --------------------------------------
run_lab "--ecmp 2" "20mbit/1ms/1500 20mbit/1ms/1500 20mbit/1ms/1500" -q 2 -Q 4 -i 51 -w 2 -m 1500
status=$(cat "$WORK/status" 2>/dev/null)
bad=$(check_report 3)
host2=$(grep -E '^ 2[ ?]' "$WORK/out")
first=${host2#* 2?}
# The hop's other router, listed with its count before the hop's link line.
arrows=$(awk '/^ 1 /{ on = 1; next } on && /^ \|  /{ exit } on' "$WORK/out")
other=$(sed -n 's/^ \{24\}-> \([0-9.]*\) (\([0-9]*\))       $/\1/p' <<< "$arrows")
count=$(sed -n 's/^ \{24\}-> \([0-9.]*\) (\([0-9]*\))       $/\2/p' <<< "$arrows")
ok=1
[ "$status" = 0 ] && [ -z "$bad" ] || ok=0
[[ "$host2" =~ ^\ 2\?198\.1[89]\.2\.2$ ]] || ok=0
[[ "$other" =~ ^198\.1[89]\.2\.2$ ]] && [ "$other" != "$first" ] || ok=0
[ "${count:-0}" -ge 1 ] 2>/dev/null || ok=0
# The other router's replies were set aside and their probes repeated: still
# 8 raw samples, all from the first router. A repeated pass takes the next size
# of the schedule, so a size that only the other router answered is missing:
# one to four reduced sizes, each with its 1 2 3 and its 4 5.
if [[ "$(trace_types 2)" =~ ^0{8}((123)+)((45)+)$ ]]; then
    [ $((${#BASH_REMATCH[1]} / 3)) = $((${#BASH_REMATCH[3]} / 2)) ] || ok=0
    [ $((${#BASH_REMATCH[1]} / 3)) -le 4 ] || ok=0
else
    ok=0
fi
report "multipath: hop 2 marked with ?, named by its first router, the other listed with ->" $ok \
    "status $status, problems:$bad" "host line: $host2" "arrow lines: $arrows" \
    "hop 2 trace: $(trace_types 2)" "$(details)"

finish
