#!/usr/bin/env bash
# Extreme and malformed option values: each ends with a clear message and a
# non-zero status, or runs a sound, defined measurement; never a crash, a
# sanitizer report or a hang. Runs in a namespace with no route, so every probe
# fails at once and nothing leaves the machine: a run that gets as far as
# probing ends after ten failed sends in a row, with status 1.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_netns
need_cmd timeout

NS="tvhost$$"
isolated_ns "$NS"

LONGNAME=$(printf 'a%.0s' $(seq 1 5000))
# A name is shown cut to its first 253 bytes and a mark.
LONGSHOWN="$(printf 'a%.0s' $(seq 1 253))..."
LONGNUM="$(printf '0%.0s' $(seq 1 300))306.022.0.9"
D=198.18.0.9
# Small settings that keep a run that goes on short.
RUN=(-l 2 -q 1 -w 2)

# case WANT_STATUS WANT_STDERR_PART WANT_STDOUT_PART -- ARGS...   ("" accepts anything)
case_() {
    local want_status=$1 want_err=$2 want_out=$3
    shift 4
    local status
    timeout 60 ip netns exec "$NS" "$TERVALIN" "$@" >"$WORK/out" 2>"$WORK/err" </dev/null
    status=$?
    local ok=1 why=""
    if [ "$status" -ge 124 ]; then ok=0; why="killed or timed out (status $status)"; fi
    if grep -qE 'runtime error|AddressSanitizer|LeakSanitizer' "$WORK/err"; then ok=0; why="sanitizer report"; fi
    [ "$status" = "$want_status" ] || { ok=0; why="${why} status $status, want $want_status"; }
    [ -z "$want_err" ] || grep -qF -- "$want_err" "$WORK/err" || { ok=0; why="${why} stderr lacks '$want_err'"; }
    [ -z "$want_out" ] || grep -qF -- "$want_out" "$WORK/out" || { ok=0; why="${why} stdout lacks '$want_out'"; }
    report "$(printf '%s ' "$@" | cut -c1-80)" $ok "$why" "$(head -c 400 "$WORK/err")"
}

# Sizes
case_ 1 "max packet size must be >= 0" "" -- -m -5 $D
case_ 1 "probe sizes must not exceed 32768 bytes" "" -- -m 2147483647 $D
case_ 1 "probe sizes must not exceed 32768 bytes" "" -- -m 40000 $D
case_ 1 "probe sizes must not exceed 32768 bytes" "" -- -M 2147483647 -m 1500 $D
case_ 1 "min packet size must be >=32" "" -- -M -2147483648 $D
case_ 1 "max packet size (300) must exceed min packet size (400)" "" -- -M 400 -m 300 $D
case_ 0 "" "doing 1 probes at each of 2 sizes (200 to 328 by 128)" -- "${RUN[@]}" -M 200 -Q 2 -m 100 $D
case_ 1 "max packet size (1000) must exceed min packet size (1400)" "" -- -M 1400 -m 1000 $D
# Size counts and steps
for q in -1 -2 -3; do
    case_ 1 "size step must be at least 4 bytes" "" -- -m 1500 -Q $q $D
done
case_ 1 "number of sizes must be at least 2" "" -- -m 1500 -Q 1 $D
case_ 1 "number of sizes must be at least 2" "" -- -m 1500 -Q -32768 $D
FAILING="10 sends in a row failed; stopping"
case_ 1 "$FAILING" "doing 1 probes at each of 360 sizes (64 to 1500 by 4)" -- "${RUN[@]}" -m 1500 -Q 32768 $D
case_ 1 "$FAILING" "doing 1 probes at each of 360 sizes (64 to 1500 by 4)" -- "${RUN[@]}" -m 1500 -Q 0 $D
case_ 1 "probe sizes must not exceed 32768 bytes" "" -- -m 100 -Q 32768 $D
case_ 1 "tervalin: 754974720 probes per hop is too many (at most 16777216)" "" -- -m 1500 -q 16777216 $D
case_ 1 "tervalin: 360000000 probes per hop is too many (at most 16777216)" "" -- -m 1500 -q 1000000 -Q 8000 $D
# The adaptive mode's cap on a hop's probes, at the largest count: counted
# without an overflow, shown as the cap it is.
case_ 1 "$FAILING" "at most 16777216 probes a hop" -- -n --adaptive -q 16777216 -m 1500 -w 2 $D
# Counts, times, ports and fits at their extremes
case_ 1 "nprobes must be >0" "" -- -q -2147483648 $D
case_ 1 "port must be >0" "" -- -p -2147483648 $D
case_ 1 "max ttl must be >1 & <255" "" -- -l 2147483647 $D
# (The largest -i is accepted too, but a failed send is followed by its pause
# like any other probe: an hour.)
case_ 1 "$FAILING" " 0 localhost" -- "${RUN[@]}" -m 300 -p 65535 -a 16777216 -A 2147483647 -F 16777216 \
    -L 10000 -S 10000 -w 3600 -t 255 $D
case_ 1 "min ttl must be >1 & <256" "" -- -m 300 -q 1 -w 2 -f 2147483647 $D
case_ 1 "min ttl must be >1 & <256" "" -- -m 300 -q 1 -w 2 -f 256 $D
case_ 0 "" "" -- -m 300 -q 1 -w 2 -f 254 -l 2 $D
case_ 0 "" "" -- -m 300 -q 1 -w 2 -f 255 -l 2 $D
# Values the reading would once have wrapped, cut or passed over: each
# refused before any socket, with exactly its message and status 1.
# exact STATUS STDERR -- ARGS...
exact() {
    local want_status=$1 want_err=$2
    shift 3
    local status
    timeout 60 ip netns exec "$NS" "$TERVALIN" "$@" >"$WORK/out" 2>"$WORK/err" </dev/null
    status=$?
    local ok=1 why=""
    [ "$status" = "$want_status" ] || { ok=0; why="status $status, want $want_status"; }
    [ "$(cat "$WORK/err")" = "$want_err" ] || { ok=0; why="${why} stderr is not '$want_err'"; }
    [ -s "$WORK/out" ] && { ok=0; why="${why} stdout not empty"; }
    report "exactly: $(printf '%s ' "$@" | cut -c1-70)" $ok "$why" "$(head -c 400 "$WORK/err")"
}
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    exact 1 "$message" -- $args $D
done <<'CASES'
-p 70000|port must be >0 & <65536
-p 65536|port must be >0 & <65536
-p -1|port must be >0
-p 33434x|port must be >0
-q 4294967297|nprobes must be >0 & <=16777216
-q 99999999999999999999|nprobes must be >0 & <=16777216
-q 5x|nprobes must be >0
-q 1.5|nprobes must be >0
--adaptive -q 100000000|nprobes must be >0 & <=16777216
-f 4294967298|min ttl must be >1 & <256
-l 4294967298|max ttl must be >1 & <255
-t 4294967296|tos must be 0 to 255
-m 4294967296|probe sizes must not exceed 32768 bytes
-M 32769|probe sizes must not exceed 32768 bytes
-Q 32769|nsizes must be -32768 to 32768
-Q x|nsizes must be -32768 to 32768
-a -1|average must be 0 to 16777216
-A 2147483648|alternate fit must be an integer
-F 16777217|probefilter must be >0 & <=16777216
-i 3600001|intersampletime must be >50ms & <=3600000ms
-L 10001|fit locality must be >0 & <=10000
-S 10001|fit spacing must be >0 & <=10000
-w 4294967298|wait must be >1 sec & <=3600 sec
--adaptive --budget 1e300|budget must be >0 and <=1000000 sec
--adaptive --budget nan|budget must be >0 sec
--adaptive --precision inf|precision must be >0 and <=100 percent
--targets - --rate 1e-300|rate must be >=0.001 and <=1000 probes a second
--targets - --rate nan|rate must be >=0.001 and <=1000 probes a second
--targets - --parallel 1e300|parallel paths must be 1 to 1024
CASES
exact 1 "nprobes must be >0" -- -q "" $D
exact 1 "wait must be >1 sec" -- -w " 5" $D

# What is skipped is said, and the run goes on as before.
case_ 1 "tervalin: ignored unknown option -K" " 0 localhost" -- -K "${RUN[@]}" -m 300 $D
case_ 1 "tervalin: ignored extra operand 198.18.0.10" " 0 localhost" -- "${RUN[@]}" -m 300 $D 198.18.0.10
case_ 1 "tervalin: ignored option -q without its value" " 0 localhost" -- "${RUN[@]}" -m 300 $D -q
case_ 1 "usage: tervalin [options] host; tervalin --help lists the options" "tervalin ??" -- -n

# Lists of destinations: an endless line and an endless list are refused
# at their bounds, at once; a line of two words is refused alone.
case_ 1 "tervalin: /dev/zero line 1: longer than 1024 bytes" "" -- -n --targets /dev/zero
seq 1 1000001 | sed 's/^/h/' > "$WORK/big.list"
case_ 1 "tervalin: $WORK/big.list: more than 1000000 destinations" "" -- -n --targets "$WORK/big.list"
printf '%s extra words\n' "$D" > "$WORK/words.list"
case_ 2 "tervalin: 1 of 1 destinations could not be measured" "line 1: more than one destination" -- \
    -n -m 300 -w 2 --targets "$WORK/words.list"

# Overlong texts
case_ 1 "" "unknown host $LONGSHOWN" -- "$LONGNAME"
case_ 1 "" "tervalin: unknown host $LONGSHOWN" -- -s "$LONGNAME" $D
case_ 1 "File name too long" "" -- -m 300 -D "/tmp/$LONGNAME" $D
case_ 1 "size step must be at least 4 bytes" "tervalin to 198.18.0.9 (198.18.0.9)" -- -m 1500 -Q -3 "$LONGNUM"

finish
