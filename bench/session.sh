#!/usr/bin/env bash
# One path of a benchmark, run by bench/accuracy or bench/adaptive through
# lab/lab.sh inside the lab's source namespace.  Runs every tervalin variant
# REPEATS times (variants interleaved, so that a slow spell of the machine
# falls on all of them alike), then iperf3 across the same path.
#
# Environment (from the benchmark): BENCH_DIR (where results go),
# BENCH_VARIANTS ("name=binary ..."), BENCH_REPEATS, BENCH_ARGS (tervalin
# options), BENCH_ARGS_<name> (a variant's own options, instead of
# BENCH_ARGS), BENCH_FAMILY_<name> (6: the variant measures over IPv6, with
# -6 before its options, to LAB_DEST6; else over IPv4), BENCH_IPERF_SECS (0:
# no iperf3); from the lab: LAB_DEST, LAB_DEST6 (for IPv6 variants), LAB_NS,
# LAB_HOPS.
#
# Probes and bytes are counted by iptables rules (ip6tables for IPv6) in the
# source namespace's OUTPUT chain: every UDP datagram (tervalin's probes, the
# MTU search's included) and every TCP segment (iperf3) sent towards the
# destination, with its IP header (IPv6's 40 bytes, as tervalin's IPv6 sizes
# count them).  Files written per run: NAME.REP.out (report), .err, .trace
# (-D), .cost ("probes bytes seconds"); and iperf.out, iperf.cost.
set -euo pipefail
: "${BENCH_DIR:?}" "${BENCH_VARIANTS:?}" "${BENCH_REPEATS:?}" "${LAB_DEST:?}" "${LAB_NS:?}"

iptables -w -A OUTPUT -p udp -d "$LAB_DEST" -m comment --comment bench-udp
iptables -w -A OUTPUT -p tcp -d "$LAB_DEST" -m comment --comment bench-tcp
if [ -n "${LAB_DEST6:-}" ]; then
  ip6tables -w -A OUTPUT -p udp -d "$LAB_DEST6" -m comment --comment bench-udp
  ip6tables -w -A OUTPUT -p tcp -d "$LAB_DEST6" -m comment --comment bench-tcp
fi

# "packets bytes" counted by the OUTPUT rule for protocol $2 of the table
# tool $1 (iptables or ip6tables).
counted() {
  "$1" -w -nvx -L OUTPUT | awk -v c="bench-$2" 'index($0, "/* " c " */") { print $1, $2; found = 1; exit }
    END { if (!found) print "- -" }'
}

now() { date +%s.%N; }

for ((rep = 1; rep <= BENCH_REPEATS; rep++)); do
  for v in $BENCH_VARIANTS; do
    name=${v%%=*} bin=${v#*=}
    base="$BENCH_DIR/$name.$rep"
    own="BENCH_ARGS_$name" family="BENCH_FAMILY_$name"
    args=${!own-${BENCH_ARGS-}}
    if [ "${!family-4}" = 6 ]; then
      : "${LAB_DEST6:?no IPv6 on this path}"
      dest=$LAB_DEST6 args="-6 $args" table=ip6tables
    else
      dest=$LAB_DEST table=iptables
    fi
    "$table" -w -Z OUTPUT
    t0=$(now)
    # shellcheck disable=SC2086
    "$bin" $args -D "$base.trace" "$dest" >"$base.out" 2>"$base.err" || true
    t1=$(now)
    echo "$(counted "$table" udp) $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')" >"$base.cost"
    echo "bench: $name run $rep: $(tail -n 1 "$base.out")" >&2
  done
done

[ "${BENCH_IPERF_SECS:-0}" -gt 0 ] || exit 0

# iperf3's server goes into the namespace that holds the destination address:
# the lab's namespaces share the source namespace's name up to the node part.
prefix=${LAB_NS%h0}
dstns=""
for ns in $(ip netns list | awk '{ print $1 }'); do
  case "$ns" in "$prefix"*) ;; *) continue ;; esac
  # (Read whole, then searched: under pipefail, grep -q leaving early would
  # fail the pipe whenever ip had more to write.)
  addrs=$(ip -n "$ns" -o addr show 2>/dev/null) || continue
  if grep -q "inet $LAB_DEST/" <<<"$addrs"; then dstns=$ns; break; fi
done
if [ -z "$dstns" ]; then
  echo "bench: no namespace holds $LAB_DEST; iperf3 skipped" >&2
  exit 0
fi
port=5301
# serve: one iperf3 server for one test, once it listens (a busy machine
# may take seconds to start it).
server=""
serve() {
  ip netns exec "$dstns" iperf3 -s -1 -B "$LAB_DEST" -p "$port" </dev/null >/dev/null 2>&1 &
  server=$!
  for ((t = 0; t < 400; t++)); do
    [ -n "$(ip netns exec "$dstns" ss -Hltn "sport = :$port" 2>/dev/null)" ] && break
    sleep 0.05
  done
}
trap '[ -z "$server" ] || kill "$server" 2>/dev/null || true' EXIT
# client: one test against the server, its segments counted from zero.
client() {
  iptables -w -Z OUTPUT
  t0=$(now)
  iperf3 -c "$LAB_DEST" -p "$port" -t "$BENCH_IPERF_SECS" -f k >"$BENCH_DIR/iperf.out" 2>&1 || true
}
serve
client
# A test that never got going (no receiver's line) is tried once more.
if ! grep -q receiver "$BENCH_DIR/iperf.out"; then
  echo "bench: iperf3 failed once: $(tail -n 1 "$BENCH_DIR/iperf.out")" >&2
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  serve
  client
fi
t1=$(now)
echo "$(counted iptables tcp) $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')" >"$BENCH_DIR/iperf.cost"
echo "bench: iperf3: $(grep receiver "$BENCH_DIR/iperf.out" | tail -n 1)" >&2
wait "$server" 2>/dev/null || true
