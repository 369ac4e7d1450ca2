#!/usr/bin/env bash
# Installs what is needed, builds everything, and measures a built-in emulated
# path with tervalin inside the namespace lab (lab/lab.sh), then prints the
# configured truth of every link beside tervalin's report.  Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

# The path: src - r1 - r2 - dst.  RATE/DELAY/MTU per link, from the source
# outward; the third link's smaller MTU shows in the path MTU search.
LINKS=${DEMO_LINKS:-"10mbit/1ms/1500 2mbit/5ms/1500 40mbit/0.5ms/1006"}
# Few probes per size so that the demo ends within a minute or two; no -m, so
# that the MTU search runs.
OPTS=${DEMO_OPTS:-"-q 8 -i 60"}

echo "tervalin $OPTS across the emulated path \"$LINKS\""
echo "(each link line ends with the link's configured truth in brackets):"
echo

# The configured truth of link k as text, one line per link.
truth=$(k=0; for item in $LINKS; do
  k=$((k + 1))
  IFS=/ read -r rate delay mtu loss <<<"$item"
  echo "$k truth: $rate, $delay one-way, mtu $mtu${loss:+, loss $loss}"
done)

status=0
LINKEMU=build/lab/tervalin-linkemu lab/lab.sh "$LINKS" -- \
  sh -c 'exec "$0" "$@" "$LAB_DEST"' "$PWD/build/tervalin" $OPTS >"${TMPDIR:-/tmp}/demo.$$" || status=$?

# A link line stands just above the host line of the hop the link ends at:
# annotate it with that link's truth.
awk -v truth="$truth" '
  BEGIN { n = split(truth, rows, "\n"); for (i = 1; i <= n; i++) { split(rows[i], f, " "); t[f[1]] = substr(rows[i], length(f[1]) + 2) } }
  held != "" {
    if (match($0, /^ *[0-9]+/)) { hop = substr($0, RSTART, RLENGTH) + 0; printf "%-44s [%s]\n", held, t[hop] }
    else print held
    held = ""
  }
  /^ \|/ { held = $0; next }
  { print }
  END { if (held != "") print held }
' "${TMPDIR:-/tmp}/demo.$$"
rm -f "${TMPDIR:-/tmp}/demo.$$"
exit "$status"
