#!/usr/bin/env bash
# scripts/plot-trace on real traces: a short lab run writes a trace with the
# default fit (the link's own line) and one with a cumulative fit (-A 2); each
# must give one valid PNG per hop, of the size drawn and not near-empty.  A
# file without records and a wrong command line end with an error.
set -uo pipefail
: "${TERVALIN:?path of the tervalin binary}"
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
if [ -z "${LINKEMU:-}" ] && [ -n "${BUILD_DIR:-}" ] && [ -x "$BUILD_DIR/lab/tervalin-linkemu" ]; then
    export LINKEMU="$BUILD_DIR/lab/tervalin-linkemu"
fi
PLOT="$SOURCE_DIR/scripts/plot-trace"
source "$SOURCE_DIR/tests/e2e/need.sh"
need_lab
need_cmd gnuplot

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

fails=0
check() {  # check NAME OK DETAIL
    if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; fails=$((fails + 1)); fi
}

# check_png FILE: PNG signature, an IHDR of 1000 x 750, and over 15 kB.
check_png() {
    local f=$1 sig w h size
    [ -f "$f" ] || { echo "missing"; return 1; }
    sig=$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')
    [ "$sig" = 89504e470d0a1a0a ] || { echo "signature $sig"; return 1; }
    [ "$(head -c 16 "$f" | tail -c 4)" = IHDR ] || { echo "no IHDR chunk first"; return 1; }
    w=$(head -c 20 "$f" | tail -c 4 | od -An -tu1 | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
    h=$(head -c 24 "$f" | tail -c 4 | od -An -tu1 | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
    [ "$w" = 1000 ] && [ "$h" = 750 ] || { echo "dimensions ${w}x$h"; return 1; }
    size=$(stat -c %s "$f")
    [ "$size" -gt 15000 ] || { echo "only $size bytes"; return 1; }
}

# shellcheck disable=SC2016
bash "$SOURCE_DIR/lab/lab.sh" "10mbit/1ms/1500 2mbit/2ms/1500" -- bash -c '
    "$1" -n -q 2 -Q 8 -i 51 -w 2 -D "$2/own.trace" "$LAB_DEST" > "$2/own.out" 2>&1
    echo $? > "$2/own.status"
    "$1" -n -q 2 -Q 8 -i 51 -w 2 -A 2 -D "$2/cumulative.trace" "$LAB_DEST" > "$2/cumulative.out" 2>&1
    echo $? > "$2/cumulative.status"
    ' _ "$TERVALIN" "$WORK" > "$WORK/lab.out" 2> "$WORK/lab.err"

for kind in own cumulative; do
    trace=$WORK/$kind.trace
    check "$kind fit: the lab run ended with status 0" "$([ "$(cat "$WORK/$kind.status" 2>/dev/null)" = 0 ] && echo 1)" \
        "status $(cat "$WORK/$kind.status" 2>/dev/null); $(tail -n 5 "$WORK/$kind.out" 2>&1)"
    if ! grep -q '^2 5 ' "$trace" 2>/dev/null; then
        check "$kind fit: lab run wrote a trace with fitted values for hop 2" 0 "$(tail -n 5 "$WORK/lab.err" "$WORK/$kind.out" 2>&1)"
        continue
    fi
    out=$("$PLOT" "$trace" "$WORK/$kind" 2>&1)
    check "$kind fit: plot-trace succeeds and names its files" \
        "$([ $? -eq 0 ] && [ "$out" = "$(printf '%s\n%s' "$WORK/$kind/hop-1.png" "$WORK/$kind/hop-2.png")" ] && echo 1)" "$out"
    for hop in 1 2; do
        why=$(check_png "$WORK/$kind/hop-$hop.png")
        check "$kind fit: hop-$hop.png is a valid PNG of non-trivial size" "$([ $? -eq 0 ] && echo 1)" "$why"
    done
done

# Errors: a file without records, and a missing argument.
printf 'not a trace\n' > "$WORK/empty.trace"
"$PLOT" "$WORK/empty.trace" "$WORK/none" > "$WORK/e.out" 2>&1
check "a file without records is refused" "$([ $? -ne 0 ] && grep -q 'no records' "$WORK/e.out" && echo 1)" "$(cat "$WORK/e.out")"
"$PLOT" "$WORK/empty.trace" > "$WORK/e.out" 2>&1
check "a missing output directory gives the usage" "$([ $? -eq 2 ] && grep -q usage "$WORK/e.out" && echo 1)" "$(cat "$WORK/e.out")"

[ $fails -eq 0 ]
