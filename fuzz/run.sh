#!/usr/bin/env bash
# Runs each fuzz target, built with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time, FUZZ_JOBS of them at once
# (2 by default: about 75 s in all). With FUZZ_BIN_DIR it runs the targets
# built there (a clang sanitizer build makes them from its own objects);
# otherwise it first builds them with CXX_FUZZ (clang++). FUZZ_SECONDS sets
# the time per target; FUZZ_BUILD_DIR the directory of the build, the
# corpora and the logs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-25}"
jobs="${FUZZ_JOBS:-2}"
cxx="${CXX_FUZZ:-clang++}"
targets=(classify classify6 packet_ok methods receive name_text targets options)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -I"$root/src"
       -fno-sanitize-recover=undefined)
mkdir -p "$out"

bindir=${FUZZ_BIN_DIR:-}
if [ -z "$bindir" ]; then
  bindir=$out
  mkdir -p "$out/obj"
  # The library, instrumented for coverage and the sanitizers; rebuilt when a
  # source or any header is newer than its object.
  objs=()
  stale=()
  for src in "$root"/src/*/*.cpp; do
    case "$src" in */src/run/main.cpp) continue ;; esac
    rel="${src#"$root"/src/}"
    obj="$out/obj/${rel//\//_}.o"
    objs+=("$obj")
    if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/src" -name '*.h' -newer "$obj" -print -quit)" ]; then
      stale+=("$src" "$obj")
    fi
  done
  if [ "${#stale[@]}" -gt 0 ]; then
    printf '%s\n' "${stale[@]}" | xargs -n 2 -P "$(nproc)" sh -c \
      "$cxx ${flags[*]} -fsanitize=fuzzer-no-link,address,undefined -c \"\$0\" -o \"\$1\" || exit 255"
  fi
  lib="$out/libtervalin_fuzz.a"
  if [ "${#stale[@]}" -gt 0 ] || [ ! -e "$lib" ]; then
    rm -f "$lib"
    ar rcs "$lib" "${objs[@]}"
  fi
  for target in "${targets[@]}"; do
    "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined \
      "$root/fuzz/${target}_fuzz.cpp" "$lib" -lcap -lm -o "$out/${target}_fuzz"
  done
fi

# fuzz TARGET: one target's run, its log in $out/TARGET.log; the status says
# whether it found anything.
fuzz() {
  local target=$1 work="$out/corpus-$1" maxlen=2048
  mkdir -p "$work"
  # receive's inputs hold several packets each, and a list's lines run
  # past their 1024-byte bound.
  [ "$target" = receive ] && maxlen=8192
  [ "$target" = targets ] && maxlen=8192
  if ! "$bindir/${target}_fuzz" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$out/$target-" \
       "$work" "$root/fuzz/corpus/$target" > "$out/$target.log" 2>&1; then
    echo "fuzz target $target failed; see $out/$target.log" >&2
    tail -40 "$out/$target.log" >&2
    return 1
  fi
  echo "fuzzed $target for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$out/$target.log" || echo '(no stats)')"
}

status=0
pids=()
for target in "${targets[@]}"; do
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
  fuzz "$target" &
  pids+=("$!")
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit "$status"
