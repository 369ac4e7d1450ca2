#!/bin/sh
# Renders every picture the given unit tests draw (TERVALIN_SVG_DOCS) with
# rsvg-convert: each must render with status 0, without a word on standard
# error, into a PNG that is not empty. Skipped (77) without rsvg-convert
# (librsvg2-bin).
# Usage: svg_render_check.sh FOLDER TEST...
set -u
dir=$1
shift
command -v rsvg-convert >/dev/null 2>&1 || { echo "rsvg-convert not installed (librsvg2-bin): skipped"; exit 77; }
rm -rf "$dir" && mkdir -p "$dir" || exit 1
for unit in "$@"; do
    TERVALIN_SVG_DOCS=$dir "$unit" > "$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
done
fails=0 n=0
for f in "$dir"/*.svg; do
    [ -e "$f" ] || { echo "FAIL no pictures in $dir"; exit 1; }
    n=$((n + 1))
    err=$(rsvg-convert -o "${f%.svg}.png" "$f" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 0 ] || [ -n "$err" ]; then
        echo "FAIL $(basename "$f"): status $status: $err"
        fails=$((fails + 1))
    elif [ ! -s "${f%.svg}.png" ]; then
        echo "FAIL $(basename "$f"): nothing drawn"
        fails=$((fails + 1))
    fi
done
echo "$n pictures rendered, $fails failed"
[ "$fails" -eq 0 ]
