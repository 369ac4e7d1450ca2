#!/usr/bin/env bash
# The namespace lab itself: (1) the link emulator holds each packet for
# size * 8 / rate + delay, measured from outside the emulator by kernel
# timestamps, and (2) the lab leaves nothing behind after a normal run, a
# failing command, SIGINT and SIGTERM.
#
# (1) pings the destination of "100mbit/0.5ms/1500 10mbit/1ms/1500
# 1mbit/2ms/1500 100mbit/0.1ms/1500" at 8 sizes while tcpdump captures in the
# namespaces of hops 1 to 3.  Link k is emulated in hop k's namespace, so there
# the time from an echo request coming in to its going out (and likewise for
# the reply) is the link's hold for that direction: truth size * 8 / rate +
# delay.  The fastest of 15 per size and direction must lie within
# TOL_LO..TOL_HI of the truth, and a line fitted through them must give the
# rate within RATE_TOL_PCT (RATE_TOL_FAST_PCT at 100 Mbit/s, where the whole
# size range spans only 115 us) and the delay within DELAY_LO..DELAY_HI.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build}
LAB=$SOURCE_DIR/lab/lab.sh
if [ -z "${LINKEMU:-}" ] && [ -x "$BUILD_DIR/lab/tervalin-linkemu" ]; then export LINKEMU=$BUILD_DIR/lab/tervalin-linkemu; fi

TOL_LO=-10            # us, per size and direction
TOL_HI=100            # us, per size and direction
RATE_TOL_PCT=2        # %, fitted rate up to 10 Mbit/s
RATE_TOL_FAST_PCT=6   # %, fitted rate at 100 Mbit/s
DELAY_LO=-10          # us, fitted delay
DELAY_HI=50           # us, fitted delay

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root"; exit 77; fi
for tool in tcpdump ping iperf3 iptables-save; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/deps.sh)"; exit 1; }
done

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
LINKS="100mbit/0.5ms/1500 10mbit/1ms/1500 1mbit/2ms/1500 100mbit/0.1ms/1500"
RATES=(100e6 10e6 1e6)
DELAYS=(0.5 1 2)
cat > "$WORK/capture.sh" <<'EOF'
dir=$1; pids=()
for k in 1 2 3; do
  ip netns exec "${LAB_NS%h0}h$k" tcpdump -i any -nn -U --immediate-mode -w "$dir/hop$k.pcap" \
    --time-stamp-precision=nano icmp 2>/dev/null &
  pids+=($!)
done
sleep 1
for s in 36 200 400 600 800 1000 1200 1472; do ping -q -n -c 15 -i 0.02 -s "$s" "$LAB_DEST" >/dev/null; done
sleep 0.5
kill -INT "${pids[@]}"
wait
EOF
if ! "$LAB" "$LINKS" -- bash "$WORK/capture.sh" "$WORK"; then
  fail "accuracy run failed"
else
  for k in 1 2 3; do
    rtol=$RATE_TOL_PCT; [ "${RATES[$((k - 1))]}" != 100e6 ] || rtol=$RATE_TOL_FAST_PCT
    tcpdump -r "$WORK/hop$k.pcap" -nn -tt --time-stamp-precision=nano 2>/dev/null |
      awk -v rate="${RATES[$((k - 1))]}" -v delay="${DELAYS[$((k - 1))]}" -v link=$k \
        -v lo=$TOL_LO -v hi=$TOL_HI -v rtol="$rtol" -v dlo=$DELAY_LO -v dhi=$DELAY_HI '
        # "TIME IFACE In|Out IP A > B: ICMP echo request|reply, id I, seq S, length L"
        $10 == "request," || $10 == "reply," {
          key = $10 $12 $14
          if ($3 == "In") tin[key] = $1
          else if (key in tin) {
            s = $16 + 20; h = ($1 - tin[key]) * 1e6; d = ($10 == "request,") ? "fwd" : "rev"
            if (!((d, s) in best) || h < best[d, s]) best[d, s] = h
            sizes[s] = 1
          }
        }
        END {
          bad = 0
          for (di = 0; di < 2; di++) {
            d = di ? "rev" : "fwd"; n = sx = sy = sxx = sxy = 0; line = ""
            for (s in sizes) {
              if (!((d, s) in best)) continue
              truth = s * 8 / rate * 1e6 + delay * 1000; e = best[d, s] - truth
              line = line sprintf(" %d:%+.0f", s, e)
              if (e < lo || e > hi) { printf "  link %d %s size %d: error %+.1f us outside %d..%d\n", link, d, s, e, lo, hi; bad = 1 }
              n++; sx += s; sy += best[d, s]; sxx += s * s; sxy += s * best[d, s]
            }
            if (n < 8) { printf "  link %d %s: only %d sizes seen\n", link, d, n; bad = 1; continue }
            slope = (n * sxy - sx * sy) / (n * sxx - sx * sx); icpt = (sy - slope * sx) / n
            r = 8 / slope * 1e6; re = (r / rate - 1) * 100; de = icpt - delay * 1000
            printf "link %d %s: rate %.3f Mbit/s (truth %g, %+.2f%%), delay %.1f us (truth %g, %+.1f us); error per size (bytes:us)%s\n",
              link, d, r / 1e6, rate / 1e6, re, icpt, delay * 1000, de, line
            if (re < -rtol || re > rtol) { printf "  rate error outside +-%s%%\n", rtol; bad = 1 }
            if (de < dlo || de > dhi) { printf "  delay error outside %d..%d us\n", dlo, dhi; bad = 1 }
          }
          exit bad
        }' || fail "link $k is not emulated within tolerance"
  done
fi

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
ROOTRULES_BEFORE=$(iptables-save | grep -v '^#')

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

[ "$(iptables-save | grep -v '^#')" = "$ROOTRULES_BEFORE" ] || fail "the root namespace's filter rules changed"

if [ $failures -gt 0 ]; then echo "lab_test: $failures failure(s)"; exit 1; fi
echo "lab_test: ok"
