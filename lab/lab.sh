#!/usr/bin/env bash
# The namespace lab: builds an emulated path src - r1 - r2 - ... - dst out of
# network namespaces that carries IPv4 and IPv6 side by side, runs a command
# in the source namespace, and removes everything afterwards (also after a
# failure or an interrupt).
#
#   lab/lab.sh [options] "LINKS" -- COMMAND [ARGS...]
#   lab/lab.sh [options] --fork "LINKS" [--fork "LINKS" ...] "TRUNK" -- COMMAND...
#
# LINKS: space-separated items RATE/DELAY/MTU[/LOSS%], one per link, from the
# source outward, e.g. "10mbit/1ms/1500 2mbit/5ms/1500 40mbit/0.5ms/1006".
# RATE: 500kbit, 10mbit, 1gbit; DELAY (one-way propagation): 1ms, 0.5ms, 200us.
# LOSS: share of the packets towards the destination that the link loses.
# A link whose MTU is below 1280 cannot carry IPv6: the path is then IPv4 only,
# which the lab says on standard error.
#
# Options (each holds for both families):
#   --silent K     the router at hop K sends no ICMP at all (nor ICMPv6 but
#                  neighbour discovery)
#   --ecmp K       hop K is two routers behind an equal-cost multipath route
#                  hashed per flow on the 5-tuple (addresses, protocol, ports;
#                  2 <= K < number of links); replies come back over the first
#   --unreach      the destination answers host unreachable to UDP (IPv6:
#                  address unreachable, ICMPv6 type 1 code 3)
#   --cross K RATE[:ON_S:OFF_S]
#                  cross traffic (UDP over IPv4 from iperf3, RATE such as
#                  600k, 1.2m, 10m or 600000 bit/s, in datagrams of up to 1200
#                  bytes) keeps link K partly busy, for packets of either
#                  family, towards the destination.  Steady by default; with
#                  ON_S:OFF_S (seconds, e.g. 1:2 or 0.5:0.5) it comes and goes:
#                  on for ON_S at RATE, then off for OFF_S, repeating for the
#                  command's whole lifetime (the first on-period begins just
#                  before the command starts); each on-period begins ON_S +
#                  OFF_S after the one before (plus a few ms of iperf3's
#                  set-up over the link) and sends ON_S * RATE bits
#
# Scenarios of the paths out there (every one may be combined with the rest):
#   --ratelimit K[:MS[:PERSEC[:BURST]]]
#                  hop K (a router, or the destination, whose port unreachable
#                  counts alike) keeps the kernel's ICMP rate limits instead of
#                  having them lifted as every other node: net.ipv4.icmp_ratelimit
#                  (1000 ms per destination, a burst of 6), icmp_msgs_per_sec
#                  and icmp_msgs_burst (as a fresh namespace has them: 10000
#                  and 10000 on this machine's kernel, 1000 and 50 on older
#                  ones); MS, PERSEC and BURST set them instead.  A fresh
#                  namespace at the defaults answers probes 1-6 of a steady
#                  stream, then one a second.  IPv6 alike:
#                  net.ipv6.icmp.ratelimit at its default of 100 ms per
#                  destination, or MS; IPv6 errors draw on the same messages a
#                  second and burst as IPv4 ones.  Repeatable.  With K the
#                  destination's hop (and no values), the destination keeps
#                  every ICMP limit of this kernel; its echo replies are never
#                  limited (not in net.ipv4.icmp_ratemask, nor ICMPv6's)
#   long round trips: give links delays of tens of milliseconds, e.g.
#                  "10mbit/40ms/1500 20mbit/10ms/1500" (100 ms round trip); the
#                  emulator sizes its queues for every packet in flight (see
#                  lab/linkemu.cpp) and holds them to within tens of us.
#   --firewall udp the destination drops UDP silently (no port unreachable)
#   --firewall all the destination drops everything: no ICMP echo reply either
#   --firewall LIST
#                  the destination drops each protocol of LIST (comma-separated:
#                  udp, icmp, tcp) silently and answers the others as ever:
#                  udp, no port unreachable; icmp, its echo requests (no echo
#                  reply; ICMP errors still reach it); tcp, every segment (a
#                  SYN draws neither SYN-ACK nor RST).  E.g. --firewall udp,tcp
#                  leaves ICMP echo alone.  --unreach goes with a LIST without udp
#   --listen PORT[,PORT...]
#                  the destination accepts TCP connections on these ports (a
#                  SYN there draws a SYN-ACK; to any other port the kernel's
#                  RST), over IPv4 and IPv6: lab/listen.py, which closes each
#                  connection at once and never sends data
#   --branch "LINK LINK" (or LINK,LINK)
#                  with --ecmp K: the second router's two links (into it and
#                  out of it), instead of copies of links K and K+1, so that the
#                  balanced branches differ in rate and delay; each flow (a
#                  probe's UDP ports) sticks to one branch, and the replies of
#                  hop K+1 and beyond come back over the first branch
#   --asym K RATE  link K carries RATE towards the source, and its own rate
#                  towards the destination (an access line: e.g. 1mbit up,
#                  --asym 1 16mbit down).  Repeatable.
#   --fork "LINKS" a tree, for many destinations at once: LINKS (the main
#                  argument) is then a trunk whose last router, hop N, is where
#                  the path forks, and each --fork adds a branch (1, 2, ... in
#                  the order given) that goes on from it through LINKS of its
#                  own (same syntax) to a destination of its own, dst<b>; a
#                  branch's routers are f<b>r<i> (i: the hop).  Links are
#                  numbered on from the trunk's, branch after branch (a
#                  branch's addresses below follow that number), and each is
#                  emulated as a trunk link is.  Repeatable.  Options that name
#                  a hop or link K (--silent, --ecmp, --cross, --ratelimit,
#                  --asym, --slowpath) address the trunk's (1 to N); --unreach,
#                  --firewall and --listen act on every branch's destination.  A
#                  branch link below an MTU of 1280 leaves the whole tree IPv4
#                  only.
#   --slowpath K:FLOOR_US:RAND_US[:SEED]
#                  hop K (a router, or the destination) makes its ICMP errors
#                  on a slow path: each IPv4 time exceeded and destination
#                  unreachable, and each ICMPv6 destination unreachable (type
#                  1) and time exceeded (type 3), that the node itself sends
#                  waits FLOOR_US microseconds plus a random part drawn
#                  uniformly from [0, RAND_US], one at a time: an error waits
#                  until the one before it has left, so that a burst of them
#                  comes back at least FLOOR_US apart.  What the node forwards
#                  (the errors and echo replies of hops beyond it too), its
#                  echo replies and its packet too big are not delayed.  The
#                  random parts come from a generator seeded with SEED
#                  (default K): the same sequence on every run.  Repeatable.
#
# With LINKEMU_LOG=DIR set, each emulator logs every packet it releases to
# DIR/<node>.log (direction, size, time held, lateness of the release, lead,
# where its arrival time came from, IPv4 id or IPv6 flow label, protocol,
# arrival and release times);
# Every emulator counts the packets it released late (more than 1 ms after
# their time; LINKEMU_OPTS="--late-us US" sets another threshold): the command
# finds one file per emulator in LAB_LATE_DIR, each "COUNT WORST_US
# THRESHOLD_US", and with LINKEMU_LATE=FILE set the lab appends their sum
# ("COUNT WORST_US THRESHOLD_US", the worst over all) to FILE as it ends, so
# that a test can tell a late lab from a fault of what it measured;
# LINKEMU_OPTS adds options to every emulator (e.g. "--margin 500", or
# "--lead-onward 25 --lead-local 15" when lab/calibrate.sh finds other leads
# on this machine; "--lead-onward 0 --lead-back 0 --lead-local 0
# --lead-source 0" turns the compensation for the kernel's work off).
#
# COMMAND gets LAB_DEST, LAB_SRC, LAB_HOPS (addresses answering at hops 1..N),
# LAB_DEST6, LAB_SRC6, LAB_HOPS6 (the same in IPv6; unset on a path that is
# IPv4 only), LAB_NS (source namespace), LAB_LATE_DIR (above) and LAB_NAMES (r1 r2 ... dst, as the
# source namespace's hosts file names them, each under its IPv4 addresses
# first and then its IPv6 ones).  With --fork, LAB_DESTS and LAB_DESTS6 list
# every branch's destination (space-separated, in branch order; LAB_DESTS6
# unset on a tree that is IPv4 only), and LAB_DEST, LAB_HOPS and LAB_NAMES
# (and their IPv6 kin) are those of the path to the first branch's
# destination (r1 ... rN f1r<N+1> ... dst1).  The exit status is COMMAND's, or
# non-zero when the lab could not be built.  The lab's own messages go to
# standard error; standard output is COMMAND's alone.
#
# Each link is a veth pair whose two directions pass through tervalin-linkemu,
# a store-and-forward emulator on netfilter queues (rate, propagation delay,
# FIFO queueing, loss), which releases each packet a little early to make up
# for the kernel's steady work after its verdict (lab/calibrate.sh measures it).  Link k is emulated in the namespace of hop k: packets
# towards the destination where they enter that namespace, packets towards the
# source where they leave it.  Addresses: link k is 198.18.k.0/24, the hop
# before it .1, the hop after it .2 (the second router of --ecmp uses 198.19.k.0/24;
# a --fork branch's j-th link is link N + the links of the branches before it + j).
# IPv6 mirrors that in the benchmarking prefix 2001:2::/48: link k is
# 2001:2:0:k::/64 (k in decimal digits), the hop before it ::1, the hop after
# it ::2; the second router of --ecmp uses 2001:2:0:1000+k::/64 (e.g.
# 2001:2:0:1003::/64 beside 198.19.3.0/24).  Routers forward IPv6, multipath
# routes hash IPv6 flows on the 5-tuple too, addresses are usable at once (no
# duplicate address detection), neighbours are permanent entries in both
# families, and every node but a --ratelimit one answers ICMPv6 unlimited.
# Both families' packets of a link wait for the same emulated line.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { echo "lab: $*" >&2; }
die() { say "$*"; exit 2; }

usage() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

# ---- command line ---------------------------------------------------------
SILENT="" ECMP="" UNREACH=0 CROSS_LINK="" CROSS_RATE="" FIREWALL="" BRANCH="" LISTEN=""
RATELIMITS=() ASYMS=() SLOWPATHS=() FORKS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ratelimit) [ $# -ge 2 ] || usage; RATELIMITS+=("$2"); shift 2 ;;
    --firewall) [ $# -ge 2 ] || usage; FIREWALL=$2; shift 2 ;;
    --listen) [ $# -ge 2 ] || usage; LISTEN=$2; shift 2 ;;
    --branch) [ $# -ge 2 ] || usage; BRANCH=$2; shift 2 ;;
    --fork) [ $# -ge 2 ] || usage; FORKS+=("$2"); shift 2 ;;
    --asym) [ $# -ge 3 ] || usage; ASYMS+=("$2 $3"); shift 3 ;;
    --slowpath) [ $# -ge 2 ] || usage; SLOWPATHS+=("$2"); shift 2 ;;
    --silent) [ $# -ge 2 ] || usage; SILENT=$2; shift 2 ;;
    --ecmp) [ $# -ge 2 ] || usage; ECMP=$2; shift 2 ;;
    --unreach) UNREACH=1; shift ;;
    --cross) [ $# -ge 3 ] || usage; CROSS_LINK=$2; CROSS_RATE=$3; shift 3 ;;
    -h|--help) usage ;;
    --) usage ;;
    -*) say "unknown option $1"; usage ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] && [ "$2" = "--" ] || usage
LINKS=$1
shift 2

RATE=() DELAY=() MTU=() LOSS=() ITEM=()
# parselink ITEM: appends one link item's fields to RATE, DELAY, MTU, LOSS, and
# the item itself to ITEM.
parselink() {
  local item=$1
  if [[ ! $item =~ ^([0-9]+(\.[0-9]+)?(bit|kbit|mbit|gbit))/([0-9]+(\.[0-9]+)?(us|ms|s))/([0-9]+)(/([0-9]+(\.[0-9]+)?)%)?$ ]]; then
    die "bad link \"$item\" (want RATE/DELAY/MTU[/LOSS%], e.g. 10mbit/1ms/1500)"
  fi
  RATE+=("${BASH_REMATCH[1]}") DELAY+=("${BASH_REMATCH[4]}") MTU+=("${BASH_REMATCH[7]}")
  LOSS+=("${BASH_REMATCH[9]:-0}") ITEM+=("$item")
  [ "${BASH_REMATCH[7]}" -ge 68 ] && [ "${BASH_REMATCH[7]}" -le 65535 ] || die "bad MTU in \"$item\" (68 to 65535)"
  awk -v l="${BASH_REMATCH[9]:-0}" 'BEGIN { exit !(l <= 100) }' || die "bad loss in \"$item\""
}
for item in $LINKS; do parselink "$item"; done
N=${#RATE[@]}
# A link that holds a 64-byte packet for under 0.3 ms is below what the
# emulator keeps to time when packets come rarely: said, not refused.
# linkwarn ITEM_INDEX LINK_NUMBER
linkwarn() {
  awk -v r="${RATE[$1]}" -v d="${DELAY[$1]}" 'BEGIN {
    m = r ~ /gbit/ ? 1e9 : r ~ /mbit/ ? 1e6 : r ~ /kbit/ ? 1e3 : 1; sub(/[a-z]+$/, "", r)
    u = d ~ /us$/ ? 1 : d ~ /ms$/ ? 1e3 : 1e6; sub(/[a-z]+$/, "", d)
    exit !(512 / (r * m) * 1e6 + d * u < 300) }' &&
    say "link $2 (${ITEM[$1]}) holds a 64-byte packet for under 0.3 ms: small packets may be released late there (lab/README.md, Accuracy)"
  return 0
}
for ((k = 0; k < N; k++)); do linkwarn "$k" "$((k + 1))"; done
# The second branch of --ecmp: its links are items N+1 and N+2 of the arrays.
if [ -n "$BRANCH" ]; then
  [ -n "$ECMP" ] || die "--branch wants --ecmp"
  read -r -a bitems <<< "${BRANCH//,/ }"
  [ ${#bitems[@]} -eq 2 ] || die "--branch wants two links (into the second router and out of it)"
  parselink "${bitems[0]}"; parselink "${bitems[1]}"
fi
[ "$N" -ge 1 ] || die "no links given"
# The branches of --fork, in the order given: branch b's links follow in the
# arrays from item F_ITEM[b] (0-based), F_LEN[b] of them, and are numbered
# from F_LINK[b] on: after the trunk's links 1..N, branch 1's, then branch
# 2's, and so on.  NF is the number of branches, NLINKS the number of links
# of the trunk and the branches (what the addresses of 198.18.0.0/16 number).
NF=${#FORKS[@]} NLINKS=$N
F_ITEM=() F_LEN=() F_LINK=()
for ((b = 1; b <= NF; b++)); do
  F_ITEM[b]=${#RATE[@]} F_LINK[b]=$((NLINKS + 1))
  for item in ${FORKS[$((b - 1))]}; do parselink "$item"; done
  F_LEN[b]=$((${#RATE[@]} - F_ITEM[b]))
  [ "${F_LEN[b]}" -ge 1 ] || die "--fork wants at least one link (branch $b has none)"
  for ((j = 0; j < F_LEN[b]; j++)); do linkwarn "$((F_ITEM[b] + j))" "$((F_LINK[b] + j))"; done
  NLINKS=$((NLINKS + F_LEN[b]))
done
[ "$NLINKS" -le 250 ] || die "at most 250 links${FORKS[*]:+ (the trunk's and the branches' together)}"
isnum() { [[ $1 =~ ^[0-9]+$ ]]; }
if [ -n "$SILENT" ]; then isnum "$SILENT" && [ "$SILENT" -ge 1 ] && [ "$SILENT" -le "$N" ] || die "--silent wants a hop from 1 to $N"; fi
if [ -n "$ECMP" ]; then
  # A source's own raw datagrams are routed before their ports are known, so
  # the first router that splits traffic must be a forwarding hop: K >= 2.
  isnum "$ECMP" && [ "$ECMP" -ge 2 ] && [ "$ECMP" -lt "$N" ] || die "--ecmp wants a router hop from 2 to $((N - 1))"
fi
CROSS_ON="" CROSS_OFF=""
if [ -n "$CROSS_LINK" ]; then
  isnum "$CROSS_LINK" && [ "$CROSS_LINK" -ge 1 ] && [ "$CROSS_LINK" -le "$N" ] || die "--cross wants a link from 1 to $N"
  [[ $CROSS_RATE =~ ^([0-9]+(\.[0-9]+)?[kmgKMG]?)(bit)?(:([0-9]+(\.[0-9]+)?):([0-9]+(\.[0-9]+)?))?$ ]] ||
    die "bad cross traffic \"$CROSS_RATE\" (want RATE[:ON_S:OFF_S], e.g. 1.2m or 1.2m:1:2)"
  CROSS_RATE=${BASH_REMATCH[1]} CROSS_ON=${BASH_REMATCH[5]} CROSS_OFF=${BASH_REMATCH[7]}
  if [ -n "$CROSS_ON" ]; then
    awk -v a="$CROSS_ON" -v b="$CROSS_OFF" 'BEGIN { exit !(a > 0 && b > 0) }' ||
      die "--cross wants on and off periods longer than 0 s"
  fi
  command -v iperf3 >/dev/null || die "--cross needs iperf3 (scripts/deps.sh)"
fi
# Per hop: "MS:PERSEC:BURST" (empty fields: the kernel's defaults) for the
# nodes that keep ICMP rate limits.
declare -A RATELIMIT
for r in "${RATELIMITS[@]}"; do
  [[ $r =~ ^([0-9]+)(:([0-9]*))?(:([0-9]*))?(:([0-9]*))?$ ]] || die "bad --ratelimit \"$r\" (want K[:MS[:PERSEC[:BURST]]])"
  k=${BASH_REMATCH[1]}
  [ "$k" -ge 1 ] && [ "$k" -le "$N" ] || die "--ratelimit wants a hop from 1 to $N"
  RATELIMIT[$k]="${BASH_REMATCH[3]}:${BASH_REMATCH[5]}:${BASH_REMATCH[7]}"
done
# Per hop: "FLOOR_US:RAND_US:SEED" for the nodes that make their ICMP errors on a slow path.
declare -A SLOWPATH
for r in "${SLOWPATHS[@]}"; do
  [[ $r =~ ^([0-9]+):([0-9]+):([0-9]+)(:([0-9]+))?$ ]] || die "bad --slowpath \"$r\" (want K:FLOOR_US:RAND_US[:SEED])"
  k=$((10#${BASH_REMATCH[1]}))
  [ "$k" -ge 1 ] && [ "$k" -le "$N" ] || die "--slowpath wants a hop from 1 to $N"
  [ "${#BASH_REMATCH[2]}" -le 9 ] && [ "${#BASH_REMATCH[3]}" -le 9 ] || die "--slowpath: at most 999999999 us"
  SLOWPATH[$k]="$((10#${BASH_REMATCH[2]})):$((10#${BASH_REMATCH[3]})):${BASH_REMATCH[5]:-$k}"
done
# --firewall: "all", or a list of the protocols dropped, each once.
FW_UDP=0 FW_ICMP=0 FW_TCP=0
if [ -n "$FIREWALL" ] && [ "$FIREWALL" != all ]; then
  IFS=, read -r -a fwitems <<< "$FIREWALL,"
  for p in "${fwitems[@]}"; do
    case "$p" in
      udp) [ $FW_UDP -eq 0 ] || p=bad; FW_UDP=1 ;;
      icmp) [ $FW_ICMP -eq 0 ] || p=bad; FW_ICMP=1 ;;
      tcp) [ $FW_TCP -eq 0 ] || p=bad; FW_TCP=1 ;;
      *) p=bad ;;
    esac
    [ "$p" != bad ] || die "--firewall wants udp, icmp, tcp (comma-separated, each once) or all"
  done
fi
[ "$FIREWALL" != all ] && [ $FW_UDP -eq 0 ] || [ "$UNREACH" -eq 0 ] || die "--firewall and --unreach exclude each other"
# --listen: the destination's TCP ports that accept connections.
LISTENPORTS=()
if [ -n "$LISTEN" ]; then
  IFS=, read -r -a lports <<< "$LISTEN,"
  for p in "${lports[@]}"; do
    isnum "$p" && [ "${#p}" -le 5 ] && [ "$((10#$p))" -ge 1 ] && [ "$((10#$p))" -le 65535 ] ||
      die "--listen wants TCP ports from 1 to 65535 (comma-separated)"
    LISTENPORTS+=("$((10#$p))")
  done
fi
# Per link: its rate towards the source, when it differs.
declare -A BACKRATE
for a in "${ASYMS[@]}"; do
  read -r k r <<< "$a"
  isnum "$k" && [ "$k" -ge 1 ] && [ "$k" -le "$N" ] || die "--asym wants a link from 1 to $N"
  [[ $r =~ ^[0-9]+(\.[0-9]+)?(bit|kbit|mbit|gbit)$ ]] || die "bad --asym rate \"$r\" (e.g. 16mbit)"
  BACKRATE[$k]=$r
done
[ "$(id -u)" -eq 0 ] || die "must run as root"
# IPv6 beside IPv4, unless a link (a --branch one included) has an MTU below
# IPv6's minimum of 1280, which takes IPv6 off its interfaces: then the whole
# path carries IPv4 alone, as with no IPv6 at all.
IPV6=1 NOV6=""
for ((i = 0; i < ${#MTU[@]}; i++)); do
  if [ "${MTU[$i]}" -lt 1280 ]; then IPV6=0 NOV6=${ITEM[$i]}; break; fi
done

# ---- the emulator ---------------------------------------------------------
if [ -z "${LINKEMU:-}" ]; then
  LINKEMU=$REPO/build/lab/tervalin-linkemu
  if [ ! -x "$LINKEMU" ]; then
    say "building tervalin-linkemu"
    { cmake -S "$REPO" -B "$REPO/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
      cmake --build "$REPO/build" --target tervalin-linkemu; } >&2 || die "cannot build tervalin-linkemu"
  fi
fi
[ -x "$LINKEMU" ] || die "no link emulator at $LINKEMU"

# ---- clean-up, armed before anything is created ---------------------------
PREFIX="tvl$(printf '%05d' $$ | tail -c 5)$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')"
NSLIST=() PIDS=() CMDPID="" TMP=""
cleanup() {
  local status=$?
  set +e
  trap '' INT TERM
  if [ -n "$CMDPID" ] && kill -0 "$CMDPID" 2>/dev/null; then
    kill -TERM "$CMDPID" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$CMDPID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$CMDPID" 2>/dev/null
  fi
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${PIDS[@]}" $CMDPID; do wait "$p" 2>/dev/null; done
  if [ -n "${LINKEMU_LATE:-}" ] && [ -n "$TMP" ] && [ -d "$TMP/late" ]; then
    local counts=() f
    for f in "$TMP"/late/*; do [ -f "$f" ] && [[ $f != *.tmp ]] && counts+=("$f"); done
    awk '{ n += $1; if ($2 > w) w = $2; t = $3 } END { printf "%d %d %d\n", n, w, t }' \
      /dev/null "${counts[@]}" >> "$LINKEMU_LATE"
  fi
  local ns
  for ns in "${NSLIST[@]}"; do
    # Anything still running inside our namespaces was started by this run.
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$TMP" ] && rm -rf "$TMP"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
TMP=$(mktemp -d "/tmp/$PREFIX.XXXX")
mkdir "$TMP/late"

# ---- nodes and links ------------------------------------------------------
# Node h<i> is hop i (h0 the source, h<N> the destination, or with --fork the
# router where the branches fork); with --ecmp K the second router of hop K is
# h<K>b; with --fork, branch b's node at hop i (N < i) is f<b>h<i>.  Per node:
# its namespace, hop position and name (r<i>, r<K>b; f<b>r<i> for a branch's
# router, dst<b> for its destination).
declare -A NS POS NAME
NODES=()
for ((i = 0; i <= N; i++)); do
  NODES+=("h$i"); NS[h$i]="${PREFIX}h$i"; POS[h$i]=$i
  if [ "$i" -eq 0 ]; then NAME[h$i]=src; elif [ "$i" -eq "$N" ] && [ "$NF" -eq 0 ]; then NAME[h$i]=dst; else NAME[h$i]=r$i; fi
done
if [ -n "$ECMP" ]; then
  NODES+=("h${ECMP}b"); NS[h${ECMP}b]="${PREFIX}h${ECMP}b"; POS[h${ECMP}b]=$ECMP; NAME[h${ECMP}b]=r${ECMP}b
fi
# Branch b's nodes: f<b>h<N+1> .. f<b>h<N+F_LEN[b]>, the last its destination.
for ((b = 1; b <= NF; b++)); do
  for ((j = 1; j <= F_LEN[b]; j++)); do
    i=$((N + j)) n="f${b}h$((N + j))"
    NODES+=("$n"); NS[$n]="${PREFIX}$n"; POS[$n]=$i
    if [ "$j" -eq "${F_LEN[b]}" ]; then NAME[$n]=dst$b; else NAME[$n]=f${b}r$i; fi
  done
done

# Links: index (the link's hop: 1..N, N+1.. on a branch), near node and
# interface, far node and interface,
# IPv4 subnet (its first three bytes), IPv6 subnet (its first four groups),
# and the index (0-based) of its rate, delay, MTU and loss.  The IPv6 subnet's
# fourth group is the link's number written in decimal digits, plus 1000 for
# the second router's links: 198.18.k.0/24 beside 2001:2:0:k::/64,
# 198.19.k.0/24 beside 2001:2:0:1000+k::/64 (2001:2:0:1003::/64 for k = 3).
L_IDX=() L_NEAR=() L_NIF=() L_FAR=() L_FIF=() L_NET=() L_NET6=() L_PAR=()
addlink() {
  L_IDX+=("$1"); L_NEAR+=("$2"); L_NIF+=("$3"); L_FAR+=("$4"); L_FIF+=("$5"); L_NET+=("$6"); L_NET6+=("$7")
  L_PAR+=("$8")
}
for ((j = 1; j <= N; j++)); do
  addlink "$j" "h$((j - 1))" dn "h$j" up "198.18.$j" "2001:2:0:$j" "$((j - 1))"
done
if [ -n "$ECMP" ]; then
  bpar=$((ECMP - 1)) bpar2=$ECMP
  [ -n "$BRANCH" ] && bpar=$N bpar2=$((N + 1))
  addlink "$ECMP" "h$((ECMP - 1))" dnb "h${ECMP}b" up "198.19.$ECMP" "2001:2:0:$((1000 + ECMP))" "$bpar"
  addlink "$((ECMP + 1))" "h${ECMP}b" dn "h$((ECMP + 1))" upb "198.19.$((ECMP + 1))" "2001:2:0:$((1001 + ECMP))" "$bpar2"
fi
# The branches: link number L = F_LINK[b] + j - 1 for branch b's j-th link,
# 198.18.L.0/24 beside 2001:2:0:L::/64, as the trunk's; the fork router's
# end of branch b is its interface dn<b>.  L_IDX is the link's hop (N + j).
for ((b = 1; b <= NF; b++)); do
  for ((j = 1; j <= F_LEN[b]; j++)); do
    L=$((F_LINK[b] + j - 1)) near="f${b}h$((N + j - 1))" nif=dn
    [ "$j" -gt 1 ] || near="h$N" nif="dn$b"
    addlink "$((N + j))" "$near" "$nif" "f${b}h$((N + j))" up "198.18.$L" "2001:2:0:$L" "$((F_ITEM[b] + j - 1))"
  done
done
NL=${#L_IDX[@]}
# DOWN[n]: how many links leave node n away from the source (none: a
# destination).  BELOW[n]: " n ... " and every node beyond it, away from the
# source, each between spaces (what its routes send towards those nodes).
declare -A DOWN BELOW
for n in "${NODES[@]}"; do DOWN[$n]=0; done
for ((l = 0; l < NL; l++)); do n=${L_NEAR[$l]}; DOWN[$n]=$((${DOWN[$n]} + 1)); done
below() {
  local n=$1 l s=" $1 "
  [ -z "${BELOW[$n]:-}" ] || return 0
  for ((l = 0; l < NL; l++)); do
    if [ "${L_NEAR[$l]}" = "$n" ]; then below "${L_FAR[$l]}"; s+="${BELOW[${L_FAR[$l]}]}"; fi
  done
  BELOW[$n]=$s
}
below h0

# Runs a command in a namespace.  Background processes are started with
# `ip netns exec` directly instead, so that $! is the process itself.
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

for n in "${NODES[@]}"; do
  ns=${NS[$n]}
  mkdir -p "/etc/netns/$ns"
  NSLIST+=("$ns")
  ip netns add "$ns"
  # Name service never leaves the machine: a nameserver address with nothing behind it.
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "/etc/netns/$ns/resolv.conf"
  ip -n "$ns" link set lo up
  # IPv6, set before any interface exists so that every one inherits it:
  # addresses usable at once (no duplicate address detection), no router
  # solicitations (the routes are the lab's own), no rate limit of ICMPv6
  # errors per destination, multipath routes hashed on the 5-tuple.
  v6=(net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1)
  if [ "$IPV6" -eq 1 ]; then
    v6=(net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0
        net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
        net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0
        net.ipv6.icmp.ratelimit=0 net.ipv6.fib_multipath_hash_policy=1)
  fi
  # A node that keeps its ICMP rate limits gets back what the fresh namespace
  # had before they were lifted: this kernel's defaults.
  if [ -n "${RATELIMIT[${POS[$n]}]:-}" ]; then
    defaults=$(nsx "$ns" sysctl -n net.ipv4.icmp_ratelimit net.ipv4.icmp_msgs_per_sec \
      net.ipv4.icmp_msgs_burst net.ipv6.icmp.ratelimit) || die "cannot read the ICMP rate limits in $ns"
    read -r -d '' def_ms def_persec def_burst def_ms6 <<< "$defaults" || true
  fi
  nsx "$ns" sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
    net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_per_sec=1000000 net.ipv4.icmp_msgs_burst=1000000 \
    net.ipv4.icmp_errors_use_inbound_ifaddr=1 net.ipv4.fib_multipath_hash_policy=1 "${v6[@]}" >/dev/null
  if [ -n "${RATELIMIT[${POS[$n]}]:-}" ]; then
    # Back to the kernel's defaults (as the fresh namespace had them), or the
    # values given; MS is IPv6's per-destination interval too (its default
    # 100 ms), and the ICMP messages a second are one budget of both families.
    IFS=: read -r rl_ms rl_persec rl_burst <<< "${RATELIMIT[${POS[$n]}]}"
    v6=()
    [ "$IPV6" -eq 1 ] && v6=(net.ipv6.icmp.ratelimit="${rl_ms:-$def_ms6}")
    nsx "$ns" sysctl -q -w net.ipv4.icmp_ratelimit="${rl_ms:-$def_ms}" net.ipv4.icmp_msgs_per_sec="${rl_persec:-$def_persec}" \
      net.ipv4.icmp_msgs_burst="${rl_burst:-$def_burst}" "${v6[@]}" >/dev/null
  fi
  if [ "${POS[$n]}" -gt 0 ] && [ "${DOWN[$n]}" -gt 0 ]; then
    v6=()
    [ "$IPV6" -eq 1 ] && v6=(net.ipv6.conf.all.forwarding=1)
    nsx "$ns" sysctl -q -w net.ipv4.ip_forward=1 "${v6[@]}" >/dev/null
  fi
done

mac() { ip -n "$1" -o link show dev "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
for ((l = 0; l < NL; l++)); do
  nns=${NS[${L_NEAR[$l]}]} fns=${NS[${L_FAR[$l]}]}
  nif=${L_NIF[$l]} fif=${L_FIF[$l]} net=${L_NET[$l]} net6=${L_NET6[$l]} mtu=${MTU[${L_PAR[$l]}]}
  ip -n "$nns" link add "$nif" mtu "$mtu" type veth peer name "$fif" netns "$fns" mtu "$mtu"
  ip -n "$nns" addr add "$net.1/24" dev "$nif"
  ip -n "$fns" addr add "$net.2/24" dev "$fif"
  if [ "$IPV6" -eq 1 ]; then
    ip -n "$nns" -6 addr add "$net6::1/64" dev "$nif" nodad
    ip -n "$fns" -6 addr add "$net6::2/64" dev "$fif" nodad
  fi
  ip -n "$nns" link set dev "$nif" up
  ip -n "$fns" link set dev "$fif" up
  nsx "$nns" sysctl -q -w "net.ipv4.conf.$nif.rp_filter=0" >/dev/null
  nsx "$fns" sysctl -q -w "net.ipv4.conf.$fif.rp_filter=0" >/dev/null
  # Permanent neighbour entries: no ARP exchange delays a first packet.
  ip -n "$nns" neigh replace "$net.2" lladdr "$(mac "$fns" "$fif")" dev "$nif" nud permanent
  ip -n "$fns" neigh replace "$net.1" lladdr "$(mac "$nns" "$nif")" dev "$fif" nud permanent
  if [ "$IPV6" -eq 1 ]; then
    ip -n "$nns" -6 neigh replace "$net6::2" lladdr "$(mac "$fns" "$fif")" dev "$nif" nud permanent
    ip -n "$fns" -6 neigh replace "$net6::1" lladdr "$(mac "$nns" "$nif")" dev "$fif" nud permanent
  fi
done

# Routes, alike in both families: towards the source by the default route
# through the node's first upstream link; towards the destination(s), every
# subnet further out goes to the downstream neighbour(s) it lies beyond
# (the far end of its link among the nodes past them), spread by a multipath
# route where there are two; at the fork router each branch's subnets go to
# that branch alone, and a branch node sends other branches' back up.
# linkaddr LINK END FAMILY: the address at END (1: the near end, 2: the far
# end, 0: the subnet) of link LINK (0-based) in FAMILY (4 or 6).
linkaddr() {
  if [ "$3" = 6 ]; then
    case $2 in 0) echo "${L_NET6[$1]}::/64" ;; *) echo "${L_NET6[$1]}::$2" ;; esac
  else
    case $2 in 0) echo "${L_NET[$1]}.0/24" ;; *) echo "${L_NET[$1]}.$2" ;; esac
  fi
}
# joinhops HOP...: sets NEXTHOPS to a route's gateway(s): the one HOP ("via
# ADDRESS dev IF"), or " nexthop HOP" for each of several (a multipath route).
joinhops() {
  NEXTHOPS=""
  if [ $# -eq 1 ]; then NEXTHOPS=$1; return; fi
  local h
  for h in "$@"; do NEXTHOPS+=" nexthop $h"; done
}
# addroutes NODE FAMILY
addroutes() {
  local n=$1 fam=$2 ns=${NS[$1]} up="" down=() via=() hops=() i l
  for ((l = 0; l < NL; l++)); do
    if [ "${L_FAR[$l]}" = "$n" ] && [ -z "$up" ]; then up=$(linkaddr $l 1 "$fam"); fi
    if [ "${L_NEAR[$l]}" = "$n" ]; then down+=("$l") via+=("via $(linkaddr $l 2 "$fam") dev ${L_NIF[$l]}"); fi
  done
  if [ -z "$up" ]; then
    joinhops "${via[@]}"
    ip -n "$ns" -"$fam" route add default $NEXTHOPS
    return
  fi
  ip -n "$ns" -"$fam" route add default via "$up"
  for ((l = 0; l < NL; l++)); do
    if [ "${L_NEAR[$l]}" = "$n" ] || [ "${L_FAR[$l]}" = "$n" ]; then continue; fi
    hops=()
    for ((i = 0; i < ${#down[@]}; i++)); do
      if [[ ${BELOW[${L_FAR[${down[$i]}]}]} == *" ${L_FAR[$l]} "* ]]; then hops+=("${via[$i]}"); fi
    done
    [ ${#hops[@]} -gt 0 ] || continue
    joinhops "${hops[@]}"
    ip -n "$ns" -"$fam" route add "$(linkaddr $l 0 "$fam")" $NEXTHOPS
  done
}
for n in "${NODES[@]}"; do
  addroutes "$n" 4
  if [ "$IPV6" -eq 1 ]; then addroutes "$n" 6; fi
done

# Hosts files: every address of every node under the node's name, the IPv4
# ones first (a name's first address is the one IPv4-only lookups take).
HOSTS="127.0.0.1 localhost"$'\n'
for ((l = 0; l < NL; l++)); do
  HOSTS+="${L_NET[$l]}.1 ${NAME[${L_NEAR[$l]}]}"$'\n'"${L_NET[$l]}.2 ${NAME[${L_FAR[$l]}]}"$'\n'
done
for ((l = 0; l < NL && IPV6; l++)); do
  HOSTS+="${L_NET6[$l]}::1 ${NAME[${L_NEAR[$l]}]}"$'\n'"${L_NET6[$l]}::2 ${NAME[${L_FAR[$l]}]}"$'\n'
done
for n in "${NODES[@]}"; do printf '%s' "$HOSTS" > "/etc/netns/${NS[$n]}/hosts"; done

# ---- emulators and filter rules -------------------------------------------
SLOWQ=100
# In the namespace of each node after the source, every link that ends there
# gets two queues: towards the destination (where packets come in on the
# link's interface) and towards the source (packets forwarded from the node's
# downstream interfaces, taken where they come in so that they carry the
# kernel's receive time, and packets the node itself sends out of the link).
# ip6tables sends IPv6 packets to the same queues, so that both families wait
# for one line; multicast and link-local packets (neighbour discovery and
# MLD, IPv6's counterparts of ARP, which passes no queue) are not held.
for n in "${NODES[@]}"; do
  [ "${POS[$n]}" -gt 0 ] || continue
  ns=${NS[$n]} rules="" emuargs=() q=0 first=1 downifs=()
  for ((l = 0; l < NL; l++)); do
    if [ "${L_NEAR[$l]}" = "$n" ]; then downifs+=("${L_NIF[$l]}"); fi
  done
  for ((l = 0; l < NL; l++)); do
    [ "${L_FAR[$l]}" = "$n" ] || continue
    k=${L_PAR[$l]} fif=${L_FIF[$l]}
    rules+="-A PREROUTING -i $fif -j NFQUEUE --queue-num $q"$'\n'
    rules+="-A OUTPUT -o $fif -j NFQUEUE --queue-num $((q + 1))"$'\n'
    if [ $first -eq 1 ]; then
      for d in "${downifs[@]}"; do
        rules+="-A PREROUTING -i $d -m addrtype ! --dst-type LOCAL -j NFQUEUE --queue-num $((q + 1))"$'\n'
      done
      first=0
    fi
    rate=${RATE[$k]}
    # An asymmetric link: the main path's link L_IDX carries another rate back.
    if [ "$k" -lt "$N" ] && [ -n "${BACKRATE[${L_IDX[$l]}]:-}" ]; then rate+=":${BACKRATE[${L_IDX[$l]}]}"; fi
    emuargs+=("$q,$((q + 1)),$rate,${DELAY[$k]},${LOSS[$k]}%")
    q=$((q + 2))
  done
  raw="" raw6=""
  if [ -n "$SILENT" ] && [ "${POS[$n]}" -eq "$SILENT" ]; then
    raw="-A OUTPUT -p icmp -j DROP"$'\n'
    # Neighbour discovery stays: IPv4's silent router still answers ARP.
    raw6="-A OUTPUT -p ipv6-icmp -m icmp6 --icmpv6-type neighbour-solicitation -j ACCEPT"$'\n'
    raw6+="-A OUTPUT -p ipv6-icmp -m icmp6 --icmpv6-type neighbour-advertisement -j ACCEPT"$'\n'
    raw6+="-A OUTPUT -p ipv6-icmp -j DROP"$'\n'
  fi
  # A slow path: the ICMP errors this node makes go to a queue of their own
  # (SLOWQ, clear of the links' queues 0 to 3) in the raw table's OUTPUT,
  # which comes before the mangle table where the link's queue towards the
  # source takes them: a released packet goes on to the next table, not to
  # the next rule of its own.  Forwarded packets never pass OUTPUT.
  slowargs=()
  if [ -n "${SLOWPATH[${POS[$n]}]:-}" ]; then
    IFS=: read -r sp_floor sp_rand sp_seed <<< "${SLOWPATH[${POS[$n]}]}"
    slowargs=(--slowpath "$SLOWQ,${sp_floor}us,${sp_rand}us,$sp_seed")
    raw+="-A OUTPUT -p icmp -m icmp --icmp-type time-exceeded -j NFQUEUE --queue-num $SLOWQ"$'\n'
    raw+="-A OUTPUT -p icmp -m icmp --icmp-type destination-unreachable -j NFQUEUE --queue-num $SLOWQ"$'\n'
    raw6+="-A OUTPUT -p ipv6-icmp -m icmp6 --icmpv6-type destination-unreachable -j NFQUEUE --queue-num $SLOWQ"$'\n'
    raw6+="-A OUTPUT -p ipv6-icmp -m icmp6 --icmpv6-type time-exceeded -j NFQUEUE --queue-num $SLOWQ"$'\n'
  fi
  filter="" filter6=""
  # The destination (each branch's, with --fork): the node with no link onward.
  dest=0
  [ "${DOWN[$n]}" -gt 0 ] || dest=1
  if [ "$UNREACH" -eq 1 ] && [ "$dest" -eq 1 ]; then
    filter="-A INPUT -p udp -j REJECT --reject-with icmp-host-unreachable"$'\n'
    filter6="-A INPUT -p udp -j REJECT --reject-with icmp6-addr-unreachable"$'\n'
  fi
  # A firewalled destination: what it drops has crossed the last link first.
  if [ "$FIREWALL" = udp ] && [ "$dest" -eq 1 ]; then filter="-A INPUT -p udp -j DROP"$'\n' filter6=$filter; fi
  if [ "$FIREWALL" = all ] && [ "$dest" -eq 1 ]; then filter="-A INPUT -j DROP"$'\n' filter6=$filter; fi
  # A list of protocols: UDP, echo requests (no echo reply), TCP (a SYN draws
  # neither SYN-ACK nor RST), each dropped on its own.
  if [ "$FIREWALL" != udp ] && [ "$FIREWALL" != all ] && [ "$dest" -eq 1 ]; then
    if [ $FW_UDP -eq 1 ]; then filter+="-A INPUT -p udp -j DROP"$'\n' filter6+="-A INPUT -p udp -j DROP"$'\n'; fi
    if [ $FW_ICMP -eq 1 ]; then
      filter+="-A INPUT -p icmp -m icmp --icmp-type echo-request -j DROP"$'\n'
      filter6+="-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type echo-request -j DROP"$'\n'
    fi
    if [ $FW_TCP -eq 1 ]; then filter+="-A INPUT -p tcp -j DROP"$'\n' filter6+="-A INPUT -p tcp -j DROP"$'\n'; fi
  fi
  printf '*raw\n%sCOMMIT\n*mangle\n%sCOMMIT\n*filter\n%sCOMMIT\n' "$raw" "$rules" "$filter" |
    nsx "$ns" iptables-restore -w || die "cannot install the filter rules in $ns"
  if [ "$IPV6" -eq 1 ]; then
    unheld=""
    for c in PREROUTING OUTPUT; do unheld+="-A $c -d ff00::/8 -j ACCEPT"$'\n'"-A $c -s fe80::/10 -j ACCEPT"$'\n'; done
    printf '*raw\n%sCOMMIT\n*mangle\n%s%sCOMMIT\n*filter\n%sCOMMIT\n' "$raw6" "$unheld" "$rules" "$filter6" |
      nsx "$ns" ip6tables-restore -w || die "cannot install the IPv6 filter rules in $ns"
  fi
  rm -f "$TMP/ready.$n"
  logargs=()
  if [ -n "${LINKEMU_LOG:-}" ]; then logargs=(--log "$LINKEMU_LOG/${NAME[$n]}.log"); fi
  # Hop 1's emulator is fed by the source directly, whose transfer into it it makes up for.
  [ "${POS[$n]}" -eq 1 ] && logargs+=(--from-source)
  logargs+=(--late "$TMP/late/${NAME[$n]}")
  ip netns exec "$ns" "$LINKEMU" --ready "$TMP/ready.$n" "${logargs[@]}" "${slowargs[@]}" ${LINKEMU_OPTS:-} \
    "${emuargs[@]}" </dev/null >/dev/null &
  PIDS+=("$!")
done
for n in "${NODES[@]}"; do
  [ "${POS[$n]}" -gt 0 ] || continue
  for ((t = 0; t < 100; t++)); do [ -s "$TMP/ready.$n" ] && break; sleep 0.05; done
  [ -s "$TMP/ready.$n" ] || die "the link emulator in ${NS[$n]} did not start"
done

# ---- listeners ------------------------------------------------------------
# --listen: a listener in each destination's namespace (every branch's, with
# --fork) accepts TCP connections on the ports given, in both families, and
# closes each at once without sending data.
if [ ${#LISTENPORTS[@]} -gt 0 ]; then
  for n in "${NODES[@]}"; do
    [ "${POS[$n]}" -gt 0 ] && [ "${DOWN[$n]}" -eq 0 ] || continue
    fam=4
    [ "$IPV6" -eq 0 ] || fam=46
    ip netns exec "${NS[$n]}" python3 "$REPO/lab/listen.py" --family $fam --ready "$TMP/listening.$n" \
      "${LISTENPORTS[@]}" </dev/null >/dev/null &
    PIDS+=("$!")
  done
  for n in "${NODES[@]}"; do
    [ "${POS[$n]}" -gt 0 ] && [ "${DOWN[$n]}" -eq 0 ] || continue
    for ((t = 0; t < 100; t++)); do [ -s "$TMP/listening.$n" ] && break; sleep 0.05; done
    [ -s "$TMP/listening.$n" ] || die "the TCP listener in ${NS[$n]} did not start"
  done
fi

# ---- cross traffic --------------------------------------------------------
if [ -n "$CROSS_LINK" ]; then
  cfar=${NS[h$CROSS_LINK]} cnear=${NS[h$((CROSS_LINK - 1))]} cnet="198.18.$CROSS_LINK"
  clen=$(( ${MTU[$((CROSS_LINK - 1))]} - 28 )); [ $clen -le 1200 ] || clen=1200
  ip netns exec "$cfar" iperf3 -s -B "$cnet.2" -p 5201 </dev/null >/dev/null 2>&1 &
  PIDS+=("$!")
  for ((t = 0; t < 100; t++)); do
    nsx "$cfar" ss -Hltn 'sport = :5201' 2>/dev/null | grep -q . && break; sleep 0.05
  done
  if [ -z "$CROSS_ON" ]; then
    ip netns exec "$cnear" iperf3 -c "$cnet.2" -B "$cnet.1" -p 5201 -u -b "$CROSS_RATE" -l "$clen" -t 86400 \
      </dev/null >/dev/null 2>&1 &
  else
    # On and off: one iperf3 run per on-period, of as many datagrams as RATE
    # sends in ON_S (iperf3 paces them over that time), each started ON_S +
    # OFF_S after the one before; the off-period is what is left.
    cbits=$(awk -v r="$CROSS_RATE" 'BEGIN { m = 1; u = tolower(substr(r, length(r)))
      if (u == "k") m = 1e3; else if (u == "m") m = 1e6; else if (u == "g") m = 1e9; print (r + 0) * m }')
    cblocks=$(awk -v b="$cbits" -v on="$CROSS_ON" -v l="$clen" 'BEGIN { k = int(b * on / (l * 8) + 0.5); print (k < 1 ? 1 : k) }')
    cperiod=$(awk -v a="$CROSS_ON" -v b="$CROSS_OFF" 'BEGIN { print a + b }')
    ip netns exec "$cnear" bash -c '
      trap "kill \$c 2>/dev/null; exit 0" TERM
      start=$(date +%s.%N) i=0
      while :; do
        iperf3 -c "$1" -B "$2" -p 5201 -u -b "$3" -l "$4" -k "$5" </dev/null >/dev/null 2>&1 & c=$!
        wait $c
        i=$((i + 1))
        left=$(awk -v s="$start" -v i=$i -v p="$6" -v now="$(date +%s.%N)" "BEGIN { printf \"%.3f\", s + i * p - now }")
        case $left in -*|0.000) continue ;; esac
        sleep "$left" & c=$!
        wait $c
      done' cross "$cnet.2" "$cnet.1" "$CROSS_RATE" "$clen" "$cblocks" "$cperiod" </dev/null >/dev/null 2>&1 &
  fi
  PIDS+=("$!")
fi

# ---- run the command in the source namespace ------------------------------
# With --fork, the hops and names are those of the path to the first branch's
# destination, whose links are numbered on from the trunk's (N + 1 ...), so
# that its hop i answers at 198.18.i.2 as on a path without branches; LAB_DESTS
# (LAB_DESTS6) lists every branch's destination.
# env takes its -u options before any NAME=VALUE: what is unset and what is
# set are kept apart.
HOPS="" NAMES="" NHOPS=$N DESTS="" DESTS6="" UNSETENV=() FORKENV=()
[ "$NF" -eq 0 ] || NHOPS=$((N + F_LEN[1]))
for ((i = 1; i <= NHOPS; i++)); do
  n=h$i; [ "$i" -le "$N" ] || n=f1h$i
  HOPS+="${HOPS:+ }198.18.$i.2"; NAMES+="${NAMES:+ }${NAME[$n]}"
done
for ((b = 1; b <= NF; b++)); do
  L=$((F_LINK[b] + F_LEN[b] - 1))
  DESTS+="${DESTS:+ }198.18.$L.2" DESTS6+="${DESTS6:+ }2001:2:0:$L::2"
done
HOPS6="" V6ENV=()
if [ "$IPV6" -eq 1 ]; then
  for ((i = 1; i <= NHOPS; i++)); do HOPS6+="${HOPS6:+ }2001:2:0:$i::2"; done
  V6ENV=(LAB_DEST6="2001:2:0:$NHOPS::2" LAB_SRC6="2001:2:0:1::1" LAB_HOPS6="$HOPS6")
else
  UNSETENV+=(-u LAB_DEST6 -u LAB_SRC6 -u LAB_HOPS6)
fi
if [ "$NF" -gt 0 ]; then
  FORKENV=(LAB_DESTS="$DESTS")
  if [ "$IPV6" -eq 1 ]; then FORKENV+=(LAB_DESTS6="$DESTS6"); else UNSETENV+=(-u LAB_DESTS6); fi
else
  UNSETENV+=(-u LAB_DESTS -u LAB_DESTS6)
fi
SAID="path $NAMES: $LINKS"
if [ "$NF" -gt 0 ]; then
  SAID="tree: trunk"
  for ((i = 1; i <= N; i++)); do SAID+=" ${NAME[h$i]}"; done
  SAID+=": $LINKS"
  for ((b = 1; b <= NF; b++)); do SAID+="; branch $b to dst$b: ${FORKS[$((b - 1))]}"; done
fi
say "$SAID${SILENT:+, silent $SILENT}${ECMP:+, ecmp $ECMP}${BRANCH:+ (branch $BRANCH)}$([ $UNREACH -eq 1 ] && echo ', unreach')${CROSS_LINK:+, cross $CROSS_RATE${CROSS_ON:+ on ${CROSS_ON}s off ${CROSS_OFF}s} on link $CROSS_LINK}${SLOWPATHS[*]:+, slow paths ${SLOWPATHS[*]}}${RATELIMITS[*]:+, rate limits ${RATELIMITS[*]}}${FIREWALL:+, firewall $FIREWALL}${LISTEN:+, listen $LISTEN}${ASYMS[*]:+, asym ${ASYMS[*]}}"
[ "$IPV6" -eq 1 ] || say "no IPv6 on this path: \"$NOV6\" has an MTU below 1280, IPv6's minimum (LAB_DEST6, LAB_SRC6 and LAB_HOPS6${FORKS[*]:+ and LAB_DESTS6} unset)"
exec 3<&0
ip netns exec "${NS[h0]}" env "${UNSETENV[@]}" "${V6ENV[@]}" "${FORKENV[@]}" LAB_DEST="198.18.$NHOPS.2" LAB_SRC="198.18.1.1" LAB_HOPS="$HOPS" \
  LAB_NS="${NS[h0]}" LAB_NAMES="$NAMES" LAB_LATE_DIR="$TMP/late" "$@" <&3 &
CMDPID=$!
set +e
wait "$CMDPID"
status=$?
set -e
CMDPID=""
# A lab whose emulator died behaved wrongly: say so.
for p in "${PIDS[@]}"; do
  kill -0 "$p" 2>/dev/null || say "warning: a lab process ($p) ended early; results may be wrong"
done
exit "$status"
