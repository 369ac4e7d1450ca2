#!/usr/bin/env bash
# Checks that the lab emulates its links as configured, here and now, and
# judges the figures against bounds:
#
#   sudo lab/check.sh [--family 4|6] [--size-us N] [--delay-us N] [--rate-pct N]
#                     [--rate-fast-pct N]
#   lab/check.sh --judge FILE [bounds...]    (judges a saved check's output)
#
# Runs lab/calibrate.sh --check on "100mbit/0.5ms/1500 10mbit/1ms/1500
# 1mbit/2ms/1500 100mbit/0.5ms/1500" over one family (4 by default): pings to
# every hop at 8 sizes (the same packet sizes, 64 to 1500 bytes, in both
# families), 20 per size spread over the run in four rounds, measured from
# outside the emulators by the source's kernel timestamps. Per link, half the
# difference of the fastest round trips to its two ends is its one-way time at
# that size; each must lie within --size-us of size * 8 / rate + delay, and a
# line through them must give the delay within --delay-us and the rate within
# --rate-pct (--rate-fast-pct at 100 Mbit/s, where the whole size range spans
# only 115 us of one-way time against a few us of jitter in each of two
# differenced round trips).
#
# The defaults are the lab's promise on a quiet machine, which the benchmarks
# hold it to before they measure (bench/gate.sh): 60 us a size, 40 us of
# delay, 1.5 % of rate (3 % over IPv6, whose pings carry a little more
# jitter here) and 40 % at 100 Mbit/s. Measured on the idle 2-core VM over
# four runs: fitted delays -15 to +14 us, single sizes -24 to +38 us, rates
# within 1.1 % at 1 and 10 Mbit/s and 11 % at 100 Mbit/s; over IPv6 in seven
# runs the 10 Mbit/s link read -0.7 to +1.4 %. A machine that has just been
# busy reads a link's delay up to +28 us and single sizes up to +37 us.
#
# Prints the check's figures, then one line per bound broken; the status is 0
# when every bound held, 1 when one did not, 2 when the check could not run.
set -uo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fam=4 size_tol=60 delay_tol=40 rate_tol="" rate_fast=40 judge=""
while [ $# -gt 0 ]; do
  case $1 in
    --family) fam=$2; shift 2 ;;
    --size-us) size_tol=$2; shift 2 ;;
    --delay-us) delay_tol=$2; shift 2 ;;
    --rate-pct) rate_tol=$2; shift 2 ;;
    --rate-fast-pct) rate_fast=$2; shift 2 ;;
    --judge) judge=$2; shift 2 ;;
    *) sed -n '2,/^set -uo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
case $fam in
  4) sizes="36 200 400 600 800 1000 1200 1472"; : "${rate_tol:=1.5}" ;;
  # IPv6's header is 20 bytes longer than IPv4's.
  6) sizes="16 180 380 580 780 980 1180 1452"; : "${rate_tol:=3}" ;;
  *) echo "check: --family is 4 or 6" >&2; exit 2 ;;
esac

if [ -n "$judge" ]; then
  out=$judge
else
  WORK=$(mktemp -d /tmp/tvlcheck.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  out=$WORK/check.out
  if ! CALIBRATE_FAMILY=$fam CALIBRATE_SIZES=$sizes CALIBRATE_COUNT=20 CALIBRATE_INTERVAL=0.02 \
      CALIBRATE_LINKS="100mbit/0.5ms/1500 10mbit/1ms/1500 1mbit/2ms/1500 100mbit/0.5ms/1500" \
      "$REPO/lab/calibrate.sh" --check > "$out" 2> "$WORK/check.err" < /dev/null; then
    echo "check: the accuracy run failed: $(tail -n 3 "$WORK/check.err")"
    exit 2
  fi
fi
cat "$out"
# "link K: rate R Mbit/s (truth T, error E %) delay D us (truth T, error E us); ... (bytes:us) S:E S:E ..."
awk -v stol="$size_tol" -v dtol="$delay_tol" -v rtol="$rate_tol" -v rtolfast="$rate_fast" '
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
