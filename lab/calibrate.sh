#!/usr/bin/env bash
# Measures the kernel's steady work after the link emulator's verdict, which
# the emulator makes up for by releasing packets early (its --lead-* options),
# and prints the leads for this machine.
#
#   sudo lab/calibrate.sh [--check]
#
# Builds a four-link path with every lead set to zero, pings each hop and
# through each hop at four sizes while tcpdump captures in the source
# namespace only, and pairs each packet's release in one namespace with its
# arrival stamp in the next (from the emulators' logs, LINKEMU_LOG), or with
# the source's capture for the first link:
#   onward  release of a forwarded packet towards the destination -> stamp in the next node
#   back    release of a forwarded packet towards the source      -> stamp in the previous node
#   local   release of a packet the node made (ICMP error, reply) -> stamp in the previous node
#   source  the source's transmission (its capture)               -> stamp in hop 1
# Each lead is the 20th percentile of its costs: the tool under test keeps
# the fastest of several probes, so the low end of the costs is what it sees.
# With --check the same path runs with the leads in force (LINKEMU_OPTS
# changes them) and is measured from the source alone: per hop, the round trip
# over the truth (fastest per size and kind, min / median / max over them);
# per link, half the difference of the fastest echo round trips to its two
# ends at each size, against size * 8 / rate + delay, and a line fitted
# through them (lines "link K: rate ... delay ...", which lab/check.sh judges).
# With CALIBRATE_FAMILY=6 the check pings over IPv6 instead (LAB_HOPS6; the
# leads themselves are measured over IPv4 alone, whose IP id pairs a packet's
# log lines across namespaces).  The check runs without the emulators' logs,
# as every other use of the lab does: it reads only the source's capture.
#
# The pings of one size and kind are spread over the run in rounds (every
# size and kind once per round), so that the fastest of them is not at the
# mercy of one stretch of a second or two in which the machine is slow: in
# one check, every one of 20 back-to-back pings to one hop at one size came
# back 2.2 ms late, while the same size before and after was exact.
#
# Environment: CALIBRATE_LINKS (the path), CALIBRATE_SIZES (ping payloads),
# CALIBRATE_COUNT (pings per size and kind), CALIBRATE_ROUNDS (the rounds they
# are spread over, 4 by default), CALIBRATE_INTERVAL (s between pings; keep it
# above the slowest link's serialization of the largest size),
# CALIBRATE_FAMILY (4 or 6; 6 only with --check).
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CHECK=0
[ "${1:-}" = --check ] && CHECK=1
[ "$(id -u)" -eq 0 ] || { echo "calibrate: must run as root" >&2; exit 2; }
command -v python3 >/dev/null && command -v tcpdump >/dev/null || { echo "calibrate: needs python3 and tcpdump" >&2; exit 2; }

LINKS=${CALIBRATE_LINKS:-"10mbit/1ms/1500 2mbit/2ms/1500 20mbit/0.5ms/1500 5mbit/1ms/1500"}
export CALIBRATE_FAMILY=${CALIBRATE_FAMILY:-4}
case $CALIBRATE_FAMILY in
  4) ;;
  6) [ $CHECK -eq 1 ] || { echo "calibrate: CALIBRATE_FAMILY=6 only with --check" >&2; exit 2; } ;;
  *) echo "calibrate: CALIBRATE_FAMILY is 4 or 6" >&2; exit 2 ;;
esac
WORK=$(mktemp -d /tmp/tvlcalib.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

export CALIBRATE_SIZES=${CALIBRATE_SIZES:-56 500 1000 1400} CALIBRATE_COUNT=${CALIBRATE_COUNT:-12}
export CALIBRATE_INTERVAL=${CALIBRATE_INTERVAL:-0.02} CALIBRATE_ROUNDS=${CALIBRATE_ROUNDS:-4}
[[ $CALIBRATE_COUNT =~ ^[1-9][0-9]*$ && $CALIBRATE_ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "calibrate: CALIBRATE_COUNT and CALIBRATE_ROUNDS are positive whole numbers" >&2; exit 2; }
cat >"$WORK/probe.sh" <<'EOF'
dir=$1
hops=$LAB_HOPS dest=$LAB_DEST filter=icmp
if [ "$CALIBRATE_FAMILY" = 6 ]; then
  [ -n "${LAB_DEST6:-}" ] || { echo "calibrate: the path carries no IPv6" >&2; exit 2; }
  hops=$LAB_HOPS6 dest=$LAB_DEST6 filter=icmp6
fi
tcpdump -i any -nn -U --immediate-mode -w "$dir/src.pcap" --time-stamp-precision=nano $filter 2>/dev/null &
pid=$!
sleep 1
set -- $hops
n=$#
# CALIBRATE_COUNT pings per size and kind, split as evenly as they go over
# the rounds (c in round r).
rounds=$CALIBRATE_ROUNDS
[ $rounds -gt $CALIBRATE_COUNT ] && rounds=$CALIBRATE_COUNT
for ((r = 0; r < rounds; r++)); do
  c=$(( CALIBRATE_COUNT * (r + 1) / rounds - CALIBRATE_COUNT * r / rounds ))
  for s in $CALIBRATE_SIZES; do
    for ((k = 1; k <= n; k++)); do
      ping -$CALIBRATE_FAMILY -q -n -c $c -i $CALIBRATE_INTERVAL -s $s ${!k} >/dev/null || true
      [ $k -lt $n ] && { ping -$CALIBRATE_FAMILY -q -n -c $c -i $CALIBRATE_INTERVAL -s $s -t $k "$dest" >/dev/null || true; }
    done
  done
done
sleep 0.3
kill -INT $pid
wait $pid || true
EOF

if [ $CHECK -eq 0 ]; then
  export LINKEMU_OPTS="--lead-onward 0 --lead-back 0 --lead-local 0 --lead-source 0" LINKEMU_LOG=$WORK/log
  mkdir -p "$LINKEMU_LOG"
else
  unset LINKEMU_LOG
fi
"$REPO/lab/lab.sh" "$LINKS" -- bash "$WORK/probe.sh" "$WORK"
[ -s "$WORK/src.pcap" ] || { echo "calibrate: nothing captured" >&2; exit 1; }

python3 - "$WORK" "$LINKS" "$CHECK" <<'EOF'
import struct, sys, collections, statistics
work, links, check = sys.argv[1], sys.argv[2].split(), sys.argv[3] == "1"
order = ["r%d" % i for i in range(1, len(links))] + ["dst"]

def unit(x, units):
    for u, m in units:
        if x.endswith(u):
            return float(x[:-len(u)]) * m
rates = [unit(l.split("/")[0], [("gbit", 1e9), ("mbit", 1e6), ("kbit", 1e3), ("bit", 1)]) for l in links]
delays = [unit(l.split("/")[1], [("us", 1e-6), ("ms", 1e-3), ("s", 1)]) for l in links]

# The source's capture: (time ns, outgoing, ip id, protocol, ip bytes, ICMP
# message, hop it came from).  IPv6 packets (ICMPv6 only, with no extension
# headers) carry their flow label for an id; their hop is the fourth group of
# the source address, 2001:2:0:<hop>::2, read in decimal.
ECHO_REQUEST, ECHO_REPLY, EXCEEDED = (8, 128), (0, 129), (11, 3)
raw = open(work + "/src.pcap", "rb").read()
linktype, = struct.unpack("<I", raw[20:24])
pos, cap = 24, []
while pos + 16 <= len(raw):
    sec, frac, incl, _ = struct.unpack("<IIII", raw[pos:pos + 16])
    pkt = raw[pos + 16:pos + 16 + incl]
    pos += 16 + incl
    ptype, ip = (pkt[10], pkt[20:]) if linktype == 276 else (struct.unpack(">H", pkt[0:2])[0], pkt[16:])
    if len(ip) >= 28 and ip[0] >> 4 == 4:
        cap.append((sec * 10**9 + frac, ptype == 4, struct.unpack(">H", ip[4:6])[0], ip[9],
                    struct.unpack(">H", ip[2:4])[0], ip[(ip[0] & 15) * 4:], ip[14]))
    elif len(ip) >= 48 and ip[0] >> 4 == 6 and ip[6] == 58:
        cap.append((sec * 10**9 + frac, ptype == 4, struct.unpack(">I", ip[0:4])[0] & 0xfffff, 58,
                    40 + struct.unpack(">H", ip[4:6])[0], ip[40:], int("%x" % struct.unpack(">H", ip[14:16])[0]) % 1000))

def quantile(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]

if check:
    # Round trip of each reply against the truth: sum over the links crossed
    # of both sizes' serialization and twice the delay.
    sent, excess = {}, collections.defaultdict(list)
    for t, out, _, _, size, icmp, hop in cap:
        if len(icmp) < 8:
            continue
        if out and icmp[0] in ECHO_REQUEST:
            sent[bytes(icmp[4:8])] = (t, size)
        elif not out and (icmp[0] in ECHO_REPLY or icmp[0] in EXCEEDED):
            kind = 0 if icmp[0] in ECHO_REPLY else 11
            if kind == 0:
                key = bytes(icmp[4:8])
            else:
                inner = icmp[8:]
                if len(inner) < 1:
                    continue
                ihl = (inner[0] & 15) * 4 if inner[0] >> 4 == 4 else 40
                key = bytes(inner[ihl + 4:ihl + 8])
            if key not in sent:
                continue
            t0, sq = sent[key]
            truth = sum((sq + size) * 8 / rates[j] + 2 * delays[j] for j in range(hop)) * 1e9
            excess[(hop, kind, sq)].append((t - t0 - truth) / 1e3)
    perhop = collections.defaultdict(list)
    for (hop, kind, sq), v in excess.items():
        perhop[hop].append(min(v))
    for hop in sorted(perhop):
        v = sorted(perhop[hop])
        print("hop %d: round trip over the truth %+.1f / %+.1f / %+.1f us (fastest per size and kind; min / median / max)"
              % (hop, v[0], statistics.median(v), v[-1]))
    # Each link alone: half the difference of the fastest echo round trips to
    # its two ends (the excess of the one before it taken off), per size.
    for k in range(1, len(links) + 1):
        pts = []
        for (hop, kind, sq) in sorted(excess):
            if hop != k or kind != 0:
                continue
            before = 0.0
            if k > 1:
                if (k - 1, 0, sq) not in excess:
                    continue
                before = min(excess[(k - 1, 0, sq)])
            truth = sq * 8 / rates[k - 1] * 1e6 + delays[k - 1] * 1e6
            pts.append((sq, truth + (min(excess[(hop, kind, sq)]) - before) / 2))
        if len(pts) < 2:
            print("link %d: too few sizes answered" % k)
            continue
        n = len(pts)
        sx = sum(p[0] for p in pts); sy = sum(p[1] for p in pts)
        sxx = sum(p[0] ** 2 for p in pts); sxy = sum(p[0] * p[1] for p in pts)
        slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
        icpt = (sy - slope * sx) / n
        rate = 8 / slope * 1e6
        errs = " ".join("%d:%+.1f" % (sq, y - (sq * 8 / rates[k - 1] * 1e6 + delays[k - 1] * 1e6)) for sq, y in pts)
        print("link %d: rate %.4g Mbit/s (truth %g, error %+.2f %%) delay %.1f us (truth %g, error %+.1f us); one-way error per size (bytes:us) %s"
              % (k, rate / 1e6, rates[k - 1] / 1e6, (rate / rates[k - 1] - 1) * 100, icpt, delays[k - 1] * 1e6,
                 icpt - delays[k - 1] * 1e6, errs))
    sys.exit(0)

def ns(x):
    a, b = x.split(".")
    return int(a) * 10**9 + int(b)
logs = {}
for node in order:
    entries = []
    for line in open("%s/log/%s.log" % (work, node)):
        f = line.split()
        if "ipid" not in f:
            continue  # IPv6: no id to pair it by
        g = lambda k: f[f.index(k) + 1]
        entries.append(dict(dir=f[0][:3], origin=g("from"), key=(int(g("ipid")), int(g("proto"))),
                            arrival=ns(g("arrival")), release=ns(g("release"))))
    logs[node] = entries
index = {n: collections.defaultdict(list) for n in order}
for n in order:
    for e in logs[n]:
        index[n][(e["dir"], e["key"])].append(e)
srcin = collections.defaultdict(list)
srcout = collections.defaultdict(list)
for t, out, ipid, proto, _, _, _ in cap:
    (srcout if out else srcin)[(ipid, proto)].append(t)

costs = collections.defaultdict(list)
for i, n in enumerate(order):
    for e in logs[n]:
        if e["dir"] == "fwd":
            if i + 1 >= len(order):
                continue
            kind = "onward"
            nexts = [f["arrival"] for f in index[order[i + 1]][("fwd", e["key"])]]
        else:
            kind = "back" if e["origin"] == "s" else "local"
            nexts = srcin[e["key"]] if i == 0 else [f["arrival"] for f in index[order[i - 1]][("rev", e["key"])]]
        later = [t - e["release"] for t in nexts if 0 < t - e["release"] < 3e6]
        if later:
            costs[kind].append(min(later) / 1e3)
for e in logs[order[0]]:
    if e["dir"] == "fwd" and e["origin"] == "s":
        before = [e["arrival"] - t for t in srcout[e["key"]] if 0 <= e["arrival"] - t < 3e6]
        if before:
            costs["source"].append(min(before) / 1e3)
for kind in ("onward", "back", "local", "source"):
    v = costs[kind]
    if not v:
        print("%-7s no samples" % kind)
        continue
    print("%-7s n %4d  p10 %5.1f  p20 %5.1f  median %5.1f  p90 %6.1f us  -> --lead-%s %.0f"
          % (kind, len(v), quantile(v, 0.1), quantile(v, 0.2), statistics.median(v), quantile(v, 0.9), kind,
             quantile(v, 0.2)))
EOF
