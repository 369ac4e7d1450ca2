#!/usr/bin/env bash
# The namespace lab itself: (1) each emulated link delays a packet by
# size * 8 / rate + delay, over IPv4 and over IPv6, measured from outside the
# emulators by kernel timestamps, and (2) the lab leaves nothing behind after a
# normal run, a failing command, SIGINT and SIGTERM.
#
# (1) runs lab/calibrate.sh --check on "100mbit/0.5ms/1500 10mbit/1ms/1500
# 1mbit/2ms/1500 100mbit/0.5ms/1500" once per family: pings to every hop at 8
# sizes (the same packet sizes, 64 to 1500 bytes, in both), 20 per size
# spread over the run in four rounds, with tcpdump in the source namespace
# only (a capture in a router's namespace would slow the very kernel work
# the emulator makes up for).  Per
# link, half the difference of the fastest round trips to its two ends is its
# one-way time at that size; each must lie within SIZE_TOL of
# size * 8 / rate + delay, and a line through them must give the delay
# within DELAY_TOL and the rate within the table's tolerance (RATE_TOL_FAST_PCT at
# 100 Mbit/s, where the whole size range spans only 115 us of one-way time
# against a few us of jitter in each of two differenced round trips).
# Measured on the idle 2-core VM over four runs: fitted delays -15 to +14 us,
# single sizes -24 to +38 us, rates within 1.1 % at 1 and 10 Mbit/s and 11 %
# at 100 Mbit/s; under a full compile on both cores the kernel's work after a
# verdict doubles and link delays read up to about +20 us.  The bounds are
# those figures with room for a machine that has just been busy (test runs
# right after other lab tests read a link's delay +28 us and single sizes up
# to +37 us); at 100 Mbit/s, where +18 % and +28 % were also seen in runs whose
# every size lay within 27 us, the rate bound only has to catch a lost or
# doubled serialization time (an endless or a halved rate), and the per-size
# bound does the rest.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build}
LAB=$SOURCE_DIR/lab/lab.sh
if [ -z "${LINKEMU:-}" ] && [ -x "$BUILD_DIR/lab/tervalin-linkemu" ]; then export LINKEMU=$BUILD_DIR/lab/tervalin-linkemu; fi

SIZE_TOL=60           # us, one-way time per size
DELAY_TOL=40          # us, fitted delay
RATE_TOL_FAST_PCT=40  # %, fitted rate at 100 Mbit/s

source "$SOURCE_DIR/tests/e2e/need.sh"
need_lab
need_cmd tcpdump ping iperf3 iptables-save ip6tables-save python3

WORK=$(mktemp -d /tmp/labtest.XXXX)
BGPID=""
cleanup_test() {
  if [ -n "$BGPID" ] && kill -0 "$BGPID" 2>/dev/null; then kill -TERM "$BGPID"; wait "$BGPID"; fi
  rm -rf "$WORK"
}
trap cleanup_test EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# ---- (1) emulator accuracy --------------------------------------------------
LINKS="100mbit/0.5ms/1500 10mbit/1ms/1500 1mbit/2ms/1500 100mbit/0.5ms/1500"
# Table: family | rate tolerance up to 10 Mbit/s (%) | ping payloads (IPv6's
# header is 20 bytes longer than IPv4's).  Pings over IPv6 carry a little more
# jitter here than over IPv4: in seven runs each (three with a compile beside
# at the lowest priority) the fastest of 20 per size put the 10 Mbit/s link
# at -0.7 to +1.4 % over IPv6 (+1.4 % under the compile) and at -0.9 to
# +0.6 % over IPv4, while every size stayed within the per-size bound.
# One accuracy run of family $1 with rate tolerance $2 and ping payloads $3:
# its figures on standard output, and its verdict as the status.
check_family() {
  local fam=$1 rtol=$2 sizes=$3 out=$WORK/check$1.out
  if ! CALIBRATE_FAMILY=$fam CALIBRATE_LINKS=$LINKS CALIBRATE_SIZES=$sizes CALIBRATE_COUNT=20 CALIBRATE_INTERVAL=0.02 \
    "$SOURCE_DIR/lab/calibrate.sh" --check >"$out" 2>"$WORK/check$fam.err" </dev/null; then
    echo "  accuracy run failed: $(tail -n 3 "$WORK/check$fam.err")"
    return 1
  fi
  cat "$out"
  # "link K: rate R Mbit/s (truth T, error E %) delay D us (truth T, error E us); ... (bytes:us) S:E S:E ..."
  awk -v stol=$SIZE_TOL -v dtol=$DELAY_TOL -v rtol="$rtol" -v rtolfast=$RATE_TOL_FAST_PCT '
    $1 == "link" {
      seen++; k = $2; sub(/:$/, "", k)
      truth = $7 + 0; re = $9; de = $17; rt = (truth >= 100) ? rtolfast : rtol
      if (re < -rt || re > rt) { printf "  link %s: rate error %s %% outside +-%s %%\n", k, re, rt; bad = 1 }
      if (de < -dtol || de > dtol) { printf "  link %s: delay error %s us outside +-%s us\n", k, de, dtol; bad = 1 }
      sizes = 0
      for (i = 1; i <= NF; i++) {
        if ($i !~ /^[0-9]+:[-+][0-9.]+$/) continue
        split($i, f, ":"); sizes++
        if (f[2] < -stol || f[2] > stol) { printf "  link %s size %s: one-way error %s us outside +-%s us\n", k, f[1], f[2], stol; bad = 1 }
      }
      if (sizes < 8) { printf "  link %s: only %d sizes answered\n", k, sizes; bad = 1 }
    }
    END { if (seen != 4) { printf "  %d links measured, want 4\n", seen; bad = 1 }; exit bad }' "$out"
}
while IFS='|' read -r fam rtol sizes; do
  echo "IPv$fam:"
  check_family "$fam" "$rtol" "$sizes" || fail "the links are not emulated within tolerance over IPv$fam"
done <<'EOF'
4|1.5|36 200 400 600 800 1000 1200 1472
6|3|16 180 380 580 780 980 1180 1452
EOF

# ---- (2) nothing left behind ------------------------------------------------
# The command records the lab's namespaces and every process in them; after
# the lab ends none of them may remain, nor any /etc/netns dir, nor any change
# to the root namespace's filter rules.
cat > "$WORK/record.sh" <<'EOF'
out=$1; shift
prefix=${LAB_NS%h0}
{ echo "prefix $prefix"
  for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix"); do
    echo "ns $ns"
    for p in $(ip netns pids "$ns"); do echo "pid $p"; done
  done
} > "$out.tmp"
mv "$out.tmp" "$out"
"$@"
EOF
check_gone() {  # name, record file
  local name=$1 rec=$2 prefix p
  if [ ! -s "$rec" ]; then fail "$name: the command did not run"; return; fi
  prefix=$(awk '$1 == "prefix" {print $2}' "$rec")
  [ "$(grep -c '^ns ' "$rec")" -ge 3 ] || fail "$name: expected the lab's namespaces in the record"
  [ "$(grep -c '^pid ' "$rec")" -ge 2 ] || fail "$name: expected the lab's processes in the record"
  if ip netns list | grep -q "^$prefix"; then fail "$name: namespaces left: $(ip netns list | grep "^$prefix" | tr '\n' ' ')"; fi
  if ls -d /etc/netns/"$prefix"* >/dev/null 2>&1; then fail "$name: /etc/netns dirs left"; fi
  if ls -d /tmp/"$prefix".* >/dev/null 2>&1; then fail "$name: temporary files left"; fi
  for p in $(awk '$1 == "pid" {print $2}' "$rec"); do
    if [ -e "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ]; then
      fail "$name: process $p ($(tr '\0' ' ' < "/proc/$p/cmdline")) left"
    fi
  done
}
rootrules() { iptables-save | grep -v '^#'; ip6tables-save | grep -v '^#'; }
ROOTRULES_BEFORE=$(rootrules)

# Table: name | options | command | expected exit status
"$LAB" --cross 1 1mbit "10mbit/1ms/1500 5mbit/1ms/1500" -- bash "$WORK/record.sh" "$WORK/normal" true
st=$?; [ $st -eq 0 ] || fail "normal run: status $st, want 0"
check_gone "normal run" "$WORK/normal"

"$LAB" --ecmp 2 --unreach "10mbit/1ms/1500 5mbit/1ms/1500 5mbit/1ms/1500" -- bash "$WORK/record.sh" "$WORK/failing" sh -c 'exit 7'
st=$?; [ $st -eq 7 ] || fail "failing command: status $st, want 7"
check_gone "failing command" "$WORK/failing"

"$LAB" "10mbit/1ms/1500 10mbit/1ms/1500" -- bash "$WORK/record.sh" "$WORK/bad" /nonexistent/command 2>/dev/null
st=$?; [ $st -ne 0 ] || fail "missing command: status 0"
check_gone "missing command" "$WORK/bad"

"$LAB" "10mbit/1ms/1500 bogus" -- true 2>/dev/null
st=$?; [ $st -ne 0 ] || fail "bad link item accepted"

for sig in INT TERM; do
  rec="$WORK/sig$sig"
  set -m  # job control, so that the background lab does not ignore SIGINT
  "$LAB" --cross 2 1mbit --silent 1 "10mbit/1ms/1500 5mbit/1ms/1500" -- bash "$WORK/record.sh" "$rec" sleep 60 &
  BGPID=$!
  set +m
  for _ in $(seq 100); do [ -s "$rec" ] && break; sleep 0.1; done
  sleep 0.3
  kill -"$sig" "$BGPID"
  for _ in $(seq 100); do kill -0 "$BGPID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$BGPID" 2>/dev/null; then fail "SIG$sig: the lab did not end"; fi
  wait "$BGPID"
  st=$?
  BGPID=""
  want=$([ $sig = INT ] && echo 130 || echo 143)
  [ $st -eq "$want" ] || fail "SIG$sig: status $st, want $want"
  check_gone "SIG$sig" "$rec"
done

[ "$(rootrules)" = "$ROOTRULES_BEFORE" ] || fail "the root namespace's filter rules changed"

if [ $failures -gt 0 ]; then echo "lab_test: $failures failure(s)"; exit 1; fi
echo "lab_test: ok"
