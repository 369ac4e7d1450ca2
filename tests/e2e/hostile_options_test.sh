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
case_ 1 "number of sizes must be at least 2" "" -- -m 1500 -Q -2147483648 $D
FAILING="10 sends in a row failed; stopping"
case_ 1 "$FAILING" "doing 1 probes at each of 360 sizes (64 to 1500 by 4)" -- "${RUN[@]}" -m 1500 -Q 2147483647 $D
case_ 1 "$FAILING" "doing 1 probes at each of 360 sizes (64 to 1500 by 4)" -- "${RUN[@]}" -m 1500 -Q 0 $D
case_ 1 "probe sizes must not exceed 32768 bytes" "" -- -m 100 -Q 2147483647 $D
case_ 1 "tervalin: 96636764115 probes per hop is too many (at most 16777216)" "" -- -m 1500 -q 2147483647 $D
case_ 1 "tervalin: 360000000 probes per hop is too many (at most 16777216)" "" -- -m 1500 -q 1000000 -Q 100000 $D
# Counts, times, ports and fits at their extremes
case_ 1 "nprobes must be >0" "" -- -q -2147483648 $D
case_ 1 "port must be >0" "" -- -p -2147483648 $D
case_ 1 "max ttl must be >1 & <255" "" -- -l 2147483647 $D
# (The largest -i is accepted too, but a failed send is followed by its pause
# like any other probe: 2147483647 ms.)
case_ 1 "$FAILING" " 0 localhost" -- "${RUN[@]}" -m 300 -p 2147483647 -a -2147483648 -A 2147483647 -F 2147483647 \
    -L 2147483647 -S 2147483647 -w 2147483647 -t 255 $D
case_ 1 "min ttl must be >1 & <256" "" -- -m 300 -q 1 -w 2 -f 2147483647 $D
case_ 1 "min ttl must be >1 & <256" "" -- -m 300 -q 1 -w 2 -f 256 $D
case_ 0 "" "" -- -m 300 -q 1 -w 2 -f 254 -l 2 $D
case_ 0 "" "" -- -m 300 -q 1 -w 2 -f 255 -l 2 $D
# Overlong texts
case_ 1 "" "unknown host $LONGNAME" -- "$LONGNAME"
case_ 1 "" "tervalin: unknown host $LONGNAME" -- -s "$LONGNAME" $D
case_ 1 "File name too long" "" -- -m 300 -D "/tmp/$LONGNAME" $D
case_ 1 "size step must be at least 4 bytes" "tervalin to 198.18.0.9 (198.18.0.9)" -- -m 1500 -Q -3 "$LONGNUM"

finish
