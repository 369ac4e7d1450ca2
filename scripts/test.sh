#!/usr/bin/env bash
# Builds everything and runs every test, as CI does:
#   - build-sanitize, with AddressSanitizer and UndefinedBehaviorSanitizer (by
#     clang where one is installed, which also builds the fuzzers from the same
#     objects): the unit tests, and every end-to-end test that runs tervalin
#     (label tool), so that a fault in the socket code shows under the
#     sanitizers;
#   - build, the plain optimised build: the lab's link emulator (the lab's
#     clock in both stages, since the sanitizers would slow it), the unit
#     tests that the sanitizers cannot run, the end-to-end tests that run no
#     tervalin of this build, and the demo's lab run of the plain binary
#     (label plain);
#   - the fuzzers, FUZZ_JOBS (2) at a time, for a bounded time;
#   - build-package, the Debian package (scripts/package.sh), built with the
#     rest so that no compile runs beside the labs: its test installs it,
#     measures a lab path as an ordinary user and removes it again;
# then every test's time, the longest first. End-to-end tests build
# namespaces of their own names and mostly wait, so TEST_JOBS of them (4)
# run side by side. Tests that cannot run here (not root, a tool or kernel
# feature missing) are reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
test_jobs=${TEST_JOBS:-4}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
start=$SECONDS

# stage NAME COMMAND...: runs a step with its output kept for the table of times.
stage() {
  local name=$1 t0=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" 2>&1 | tee "$logs/$name.log" || status=$?
  echo "$name $((SECONDS - t0))" >> "$logs/stages"
  return "$status"
}

sanitize_cc=()
if command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  sanitize_cc=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)
fi
build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target tervalin tervalin-linkemu fit_test schedule_test
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVALIN_SANITIZE=ON "${sanitize_cc[@]}" >/dev/null
  cmake --build build-sanitize -j"$jobs"
  PACKAGE_JOBS=$jobs scripts/package.sh
}
stage build build
debs=(build-package/tervalin_*.deb)
export TERVALIN_DEB="$PWD/${debs[0]}"

status=0
export LINKEMU="$PWD/build/lab/tervalin-linkemu"
# What the machine's load did to the lab (late releases) and to the links'
# readings, for the summary at the end (tests/e2e/lib.sh).
export E2E_NOISE_LOG="$logs/noise"
: > "$E2E_NOISE_LOG"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stage sanitize ctest --test-dir build-sanitize --output-on-failure -j"$test_jobs" -L 'unit|tool' -LE fuzz ||
  status=1
stage plain ctest --test-dir build --output-on-failure -j"$test_jobs" -L plain || status=1
stage fuzz ctest --test-dir build-sanitize --output-on-failure -L fuzz || status=1

# Every end-to-end test and fuzz run by its time, the longest first; the
# unit tests, hundreds of cases of milliseconds, as one line.
echo "=== times (s)"
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$logs"/sanitize.log "$logs"/plain.log \
  "$logs"/fuzz.log | sort -rn | awk '
    $2 ~ /^(e2e_|fuzz$|json_schema$|cli_version$)/ { printf "%8.1f  %s\n", $1, $2; next }
    { n++; t += $1 }
    END { printf "%8.1f  %d unit test cases\n", t, n }'
awk '{ printf "%8d  stage %s\n", $2, $1 }' "$logs/stages"

# The load's noise: per test, the worst link errors of its accuracy checks
# (whose bounds must stay well clear of them; lab_test's are the emulator's),
# and how late its labs were; every check that failed, even where a late
# lab's second run then passed.
echo "=== noise"
awk '
  / FAIL / { fail[++nf] = $0; next }
  / error / && $NF != "none" {
    for (i = 1; i <= NF; i++) if ($i == "%") { r = $(i - 1) + 0; d = $(i + 1) + 0 }
    r = r < 0 ? -r : r; d = d < 0 ? -d : d
    if (r > wr[$1]) wr[$1] = r
    if (d > wd[$1]) wd[$1] = d
    seen[$1] = 1 }
  / lab / { labs[$1]++; seen[$1] = 1
    if ($0 !~ /punctual$/) { late[$1]++; if (match($0, /the worst [0-9]+ us/)) { w = substr($0, RSTART + 10) + 0; if (w > ww[$1]) ww[$1] = w } } }
  END {
    for (t in seen)
      printf "%-22s worst link error %5.1f %% %5.0f us; labs late %d of %d (the worst %d us)\n", t, wr[t], wd[t], late[t], labs[t], ww[t]
    for (i = 1; i <= nf; i++) print fail[i] }' "$E2E_NOISE_LOG" | sort
cp "$E2E_NOISE_LOG" build/e2e-noise.log 2>/dev/null && echo "(every reading: build/e2e-noise.log)"
echo "$((SECONDS - start)) s in all"
exit "$status"
