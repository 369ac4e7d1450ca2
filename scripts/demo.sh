#!/usr/bin/env bash
# Installs what is needed, builds everything, and measures a built-in emulated
# path with tervalin inside the namespace lab (lab/lab.sh), then prints the
# configured truth of every link beside tervalin's report.  Needs root.
#
# DEMO_LINKS: the path instead of the built-in one; DEMO_OPTS: tervalin's
# options.  With -6 among the options the demo measures over IPv6, to
# LAB_DEST6; the built-in path's third link then has an MTU of 1400 bytes,
# since IPv6 needs 1280 at least, and DEMO_LINKS with a smaller MTU are
# refused before anything is built.  DEMO_BUILD=DIR takes tervalin and the
# link emulator as already built in DIR: no set-up, no build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The family that tervalin's options OPTS choose: 6 when a -6 stands among
# them, alone or among other letters, read as getopt_long reads them (the
# letters that take a value are those of src/core/settings.cpp, so "-q6" asks
# for six probes); else 4.
family_of() {
  local family=4 word letters letter long
  set -f
  # shellcheck disable=SC2086
  set -- $1
  while [ $# -gt 0 ]; do
    word=$1
    shift
    case $word in
      --) break ;;
      --*=*) ;;
      --?*)
        for long in precision confidence budget; do
          [[ $long == "${word#--}"* ]] && { [ $# -gt 0 ] && shift; break; }
        done
        ;;
      -?*)
        letters=${word#-}
        while [ -n "$letters" ]; do
          letter=${letters:0:1} letters=${letters:1}
          case $letter in
            4|6) family=$letter ;;
            [aADfFilLmMpqQsStw]) [ -z "$letters" ] && [ $# -gt 0 ] && shift; letters="" ;;
          esac
        done
        ;;
    esac
  done
  echo "$family"
}

# The path: src - r1 - r2 - dst.  RATE/DELAY/MTU per link, from the source
# outward; the third link's smaller MTU shows in the path MTU search.
# Few probes per size so that the demo ends within a minute or two; no -m, so
# that the MTU search runs.
OPTS=${DEMO_OPTS:-"-q 8 -i 60"}
FAMILY=$(family_of "$OPTS")
if [ "$FAMILY" = 6 ]; then
  LINKS=${DEMO_LINKS:-"10mbit/1ms/1500 2mbit/5ms/1500 40mbit/0.5ms/1400"}
  for item in $LINKS; do
    mtu=$(cut -d/ -f3 <<<"$item")
    if [[ $mtu =~ ^[0-9]+$ ]] && [ "$mtu" -lt 1280 ]; then
      echo "demo: -6 needs links that carry IPv6, and link \"$item\" of DEMO_LINKS has an MTU below 1280 bytes, IPv6's minimum" >&2
      exit 2
    fi
  done
else
  LINKS=${DEMO_LINKS:-"10mbit/1ms/1500 2mbit/5ms/1500 40mbit/0.5ms/1006"}
fi

if [ -n "${DEMO_BUILD:-}" ]; then
  BUILD=$(cd "$DEMO_BUILD" && pwd)
else
  scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j"$(nproc)"
  BUILD=$PWD/build
fi

echo "tervalin $OPTS across the emulated path \"$LINKS\""
echo "(each link line ends with the link's configured truth in brackets):"
echo

# The configured truth of link k as text, one line per link.
truth=$(k=0; for item in $LINKS; do
  k=$((k + 1))
  IFS=/ read -r rate delay mtu loss <<<"$item"
  echo "$k truth: $rate, $delay one-way, mtu $mtu${loss:+, loss $loss}"
done)

# The destination: the lab's address of the family asked for.
DEST=LAB_DEST
[ "$FAMILY" = 6 ] && DEST=LAB_DEST6
status=0
# shellcheck disable=SC2016,SC2086
LINKEMU=$BUILD/lab/tervalin-linkemu DEMO_DEST=$DEST lab/lab.sh "$LINKS" -- \
  bash -c 'exec "$0" "$@" "${!DEMO_DEST}"' "$BUILD/tervalin" $OPTS >"${TMPDIR:-/tmp}/demo.$$" || status=$?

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
