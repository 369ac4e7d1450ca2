#!/usr/bin/env bash
# The namespace lab itself: (1) each emulated link delays a packet by
# size * 8 / rate + delay, over IPv4 and over IPv6, measured from outside the
# emulators by kernel timestamps, and (2) the lab leaves nothing behind after a
# normal run, a failing command, SIGINT and SIGTERM (the destination's TCP
# listener of --listen included), and refuses bad options before it builds
# anything.
#
# (1) runs lab/check.sh once per family (the path, the pings and what is
# fitted are described there) with bounds for gross faults of the emulator,
# far above what a busy machine does to it: a serialization time lost (a
# 1500-byte packet at 1 Mbit/s is 12 ms), a rate taken in bytes (8 times
# slow), a delay lost or given twice (0.5 to 2 ms), a direction not held.
# The lab's promise on a quiet machine (tens of microseconds, 1.5 % of rate)
# is the benchmarks' gate (bench/gate.sh), which voids a benchmark run on a
# lab that does not keep it. A failure here on a late lab (its emulators
# count the releases they made late) runs that family's check once more.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

# Bounds for gross faults: us a size, us of fitted delay, % of rate up to
# 10 Mbit/s and at 100 Mbit/s (where a lost serialization shows in the rate).
SIZE_BOUND=300
DELAY_BOUND=300
RATE_BOUND_PCT=25
RATE_BOUND_FAST_PCT=50

need_lab
need_cmd tcpdump ping iperf3 iptables-save ip6tables-save python3

BGPID=""
test_cleanup() {
  if [ -n "$BGPID" ] && kill -0 "$BGPID" 2>/dev/null; then kill -TERM "$BGPID"; wait "$BGPID"; fi
}
fail() { report "$*" 0; }

# ---- (1) emulator accuracy --------------------------------------------------
# accuracy_case FAMILY: one check, its figures and broken bounds on standard
# output, each link's errors in the noise log (the load's noise, which the
# bounds above must stay well clear of), and its verdict as a report.
accuracy_case() {
  local fam=$1 status line
  echo "IPv$fam:"
  "$SOURCE_DIR/lab/check.sh" --family "$fam" --size-us $SIZE_BOUND --delay-us $DELAY_BOUND \
    --rate-pct $RATE_BOUND_PCT --rate-fast-pct $RATE_BOUND_FAST_PCT > "$WORK/check.out"
  status=$?
  cat "$WORK/check.out"
  while IFS= read -r line; do noise "$line"; done < <(awk -v fam="$fam" '$1 == "link" && NF > 17 {
      w = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+:[-+][0-9.]+$/) { split($i, f, ":"); a = f[2] < 0 ? -f[2] : f[2]; if (a > w) w = a }
      k = $2; sub(/:$/, "", k); e = $17; sub(/\)$/, "", e)
      printf "error IPv%s link %s: %+.1f %% %+.0f us (worst size %.0f us)\n", fam, k, $9, e, w }' "$WORK/check.out")
  report "the links are emulated within the bounds over IPv$fam" "$([ $status = 0 ] && echo 1)" \
    "$(grep -E 'outside|answered|want 4|could not run|failed' "$WORK/check.out" | tr '\n' ';')"
}
for fam in 4 6; do
  with_late_retry accuracy_case "$fam"
done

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
    for p in $(ip netns pids "$ns"); do echo "pid $p $(tr '\0' ' ' 2>/dev/null < "/proc/$p/cmdline")"; done
  done
} > "$out.tmp"
mv "$out.tmp" "$out"
"$@"
EOF
check_gone() {  # name, record file[, a process the record must hold (a word of its command line)]
  local name=$1 rec=$2 prefix p
  if [ ! -s "$rec" ]; then fail "$name: the command did not run"; return; fi
  prefix=$(awk '$1 == "prefix" {print $2}' "$rec")
  [ "$(grep -c '^ns ' "$rec")" -ge 3 ] || fail "$name: expected the lab's namespaces in the record"
  [ "$(grep -c '^pid ' "$rec")" -ge 2 ] || fail "$name: expected the lab's processes in the record"
  if [ -n "${3:-}" ] && ! grep -q "^pid .*$3" "$rec"; then fail "$name: expected $3 among the lab's processes"; fi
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

"$LAB" --ecmp 2 --unreach --listen 80,443 "10mbit/1ms/1500 5mbit/1ms/1500 5mbit/1ms/1500" -- bash "$WORK/record.sh" "$WORK/failing" sh -c 'exit 7'
st=$?; [ $st -eq 7 ] || fail "failing command: status $st, want 7"
check_gone "failing command" "$WORK/failing" listen.py

"$LAB" "10mbit/1ms/1500 10mbit/1ms/1500" -- bash "$WORK/record.sh" "$WORK/bad" /nonexistent/command 2>/dev/null
st=$?; [ $st -ne 0 ] || fail "missing command: status 0"
check_gone "missing command" "$WORK/bad"

"$LAB" "10mbit/1ms/1500 bogus" -- true 2>/dev/null
st=$?; [ $st -ne 0 ] || fail "bad link item accepted"

# Bad values of the destination's options are refused (status 2, the option
# named) before anything is built: the command never runs.
# Table: options | a word of the message
while IFS='|' read -r opts word; do
  # shellcheck disable=SC2086
  "$LAB" $opts "10mbit/1ms/1500" -- touch "$WORK/ran" 2> "$WORK/refused.err"
  st=$?
  ok=1
  [ $st -eq 2 ] && grep -q -- "$word" "$WORK/refused.err" && [ ! -e "$WORK/ran" ] || ok=0
  report "lab.sh $opts is refused" $ok "status $st, ran: $([ -e "$WORK/ran" ] && echo yes || echo no)" \
    "$(cat "$WORK/refused.err")"
  rm -f "$WORK/ran"
done <<'EOF'
--firewall ftp|--firewall wants
--firewall udp,udp|--firewall wants
--firewall udp,all|--firewall wants
--firewall udp,|--firewall wants
--firewall tcp,,icmp|--firewall wants
--firewall udp,tcp --unreach|exclude each other
--firewall all --unreach|exclude each other
--listen 0|--listen wants
--listen 65536|--listen wants
--listen 80,|--listen wants
--listen http|--listen wants
EOF

for sig in INT TERM; do
  rec="$WORK/sig$sig"
  set -m  # job control, so that the background lab does not ignore SIGINT
  "$LAB" --cross 2 1mbit --silent 1 --listen 80 "10mbit/1ms/1500 5mbit/1ms/1500" -- bash "$WORK/record.sh" "$rec" sleep 60 &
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
  check_gone "SIG$sig" "$rec" listen.py
done

[ "$(rootrules)" = "$ROOTRULES_BEFORE" ] || fail "the root namespace's filter rules changed"

finish
