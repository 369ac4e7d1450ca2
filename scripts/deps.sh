#!/usr/bin/env bash
# Installs every Debian package that building, the tests, the fuzzers, the demo,
# the namespace lab, the benchmarks and the manual page's check need.
# Safe to run again: it does nothing when all packages are present.
set -euo pipefail
PACKAGES=(
  cmake g++ make clang libclang-rt-14-dev
  libgtest-dev nlohmann-json3-dev python3-jsonschema jq
  libcap-dev libcap2-bin
  libnetfilter-queue-dev iptables iproute2 procps tcpdump iputils-ping
  iperf3 gnuplot-nox man-db groff-base python3
  dpkg-dev bash-completion librsvg2-bin
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
