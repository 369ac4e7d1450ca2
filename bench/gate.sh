#!/usr/bin/env bash
# The benchmarks' gate: before a benchmark measures, the lab must emulate its
# links as it promises on a quiet machine, here and now. Runs lab/check.sh
# over IPv4 and over IPv6 at its own bounds (tens of microseconds a size and
# of fitted delay, 1.5 % of rate over IPv4 and 3 % over IPv6 up to 10
# Mbit/s); a lab that misses any of them is late, and a benchmark run on it
# is void. The tests hold the lab only to bounds for gross faults.
#
#   sudo bench/gate.sh
#   bench/gate.sh --judge FILE4 FILE6   (judges two saved checks' figures)
#
# Prints each family's figures and the bounds broken, then one line:
# "gate: the lab is punctual" (status 0) or "gate: the lab is late: ..."
# (status 1); status 2 when a check could not run.
set -uo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=()
if [ "${1:-}" = --judge ]; then
  [ $# -eq 3 ] || { echo "usage: bench/gate.sh [--judge FILE4 FILE6]" >&2; exit 2; }
  files=("$2" "$3")
elif [ $# -gt 0 ]; then
  echo "usage: bench/gate.sh [--judge FILE4 FILE6]" >&2
  exit 2
fi
late=""
for fam in 4 6; do
  echo "gate: IPv$fam"
  if [ ${#files[@]} -gt 0 ]; then
    "$REPO/lab/check.sh" --family "$fam" --judge "${files[$((fam / 2 - 2))]}"
  else
    "$REPO/lab/check.sh" --family "$fam"
  fi
  case $? in
    0) ;;
    1) late="$late${late:+, }IPv$fam" ;;
    *) echo "gate: the IPv$fam check could not run"; exit 2 ;;
  esac
done
if [ -n "$late" ]; then
  echo "gate: the lab is late: its links missed the bounds over $late"
  exit 1
fi
echo "gate: the lab is punctual"
