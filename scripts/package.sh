#!/usr/bin/env bash
# Builds the Debian package tervalin_VERSION_ARCH.deb and prints its path:
# a Release build of the program alone in build-package/ (PACKAGE_BUILD_DIR),
# with Debian's hardening flags (dpkg-buildflags), then cpack's DEB generator
# (CMakeLists.txt's end, packaging/). VERSION is the project's, ARCH
# dpkg's. A second run rebuilds only what changed. Needs no root; the
# packages it needs are listed when missing. PACKAGE_JOBS: parallel
# compiles (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${PACKAGE_BUILD_DIR:-build-package}
jobs=${PACKAGE_JOBS:-$(nproc)}

missing=()
for p in cmake g++ make libcap-dev nlohmann-json3-dev dpkg-dev gzip; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "scripts/package.sh: needs ${missing[*]}: apt-get install ${missing[*]} (or scripts/deps.sh)" >&2
  exit 1
fi

# Hardening as Debian's own packages have it, and the source folder left out
# of the binary (-ffile-prefix-map), so that the same sources give the same
# package; CMake reads no CPPFLAGS, so those join the compile flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTERVALIN_TESTS=OFF -DTERVALIN_PACKAGE=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$dir" -j"$jobs" --target tervalin

# The archive's times: the last commit's, or the sources' when there is no
# history (cpack reads SOURCE_DATE_EPOCH).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)
  export SOURCE_DATE_EPOCH
fi
rm -f "$dir"/tervalin_*.deb
(cd "$dir" && cpack -G DEB > cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
debs=("$dir"/tervalin_*.deb)
[ -f "${debs[0]}" ] || { echo "scripts/package.sh: cpack made no package in $dir" >&2; exit 1; }
realpath "${debs[0]}"
