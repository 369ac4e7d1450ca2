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
OPTS=${DEMO_OPTS:-"-q 4 -i 60"}

echo "tervalin $OPTS across the emulated path \"$LINKS\":"
echo
status=0
LINKEMU=build/lab/tervalin-linkemu lab/lab.sh "$LINKS" -- \
  sh -c 'exec "$0" "$@" "$LAB_DEST"' "$PWD/build/tervalin" $OPTS || status=$?

echo
echo "Configured truth (link k joins hop k-1 and hop k; hop 0 is the source):"
printf '  %-5s %-24s %-16s %-6s %s\n' link "bandwidth" "one-way delay" MTU loss
k=0
for item in $LINKS; do
  k=$((k + 1))
  IFS=/ read -r rate delay mtu loss <<<"$item"
  kbit=$(awk -v r="$rate" 'BEGIN {
    v = r + 0; u = r; sub(/^[0-9.]+/, "", u)
    m = (u == "kbit") ? 1 : (u == "mbit") ? 1e3 : (u == "gbit") ? 1e6 : 1e-3
    printf "%g", v * m }')
  printf '  %-5s %-24s %-16s %-6s %s\n' "$k" "$rate ($kbit kbit/s)" "$delay" "$mtu" "${loss:-0%}"
done
exit "$status"
