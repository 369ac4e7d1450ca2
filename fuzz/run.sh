#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time (about 100 s in all).
# FUZZ_SECONDS sets the time per target; FUZZ_BUILD_DIR the build directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-25}"
cxx="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -I"$root/src"
       -fno-sanitize-recover=undefined)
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

status=0
for target in classify classify6 packet_ok receive; do
  bin="$out/${target}_fuzz"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined \
    "$root/fuzz/${target}_fuzz.cpp" "$lib" -lcap -lm -o "$bin"
  work="$out/corpus-$target"
  mkdir -p "$work"
  # receive's inputs hold several packets each.
  maxlen=2048
  [ "$target" = receive ] && maxlen=8192
  echo "fuzzing $target for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$out/$target-" \
       "$work" "$root/fuzz/corpus/$target" > "$out/$target.log" 2>&1; then
    echo "fuzz target $target failed; see $out/$target.log" >&2
    tail -40 "$out/$target.log" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$out/$target.log" || true
  fi
done
exit "$status"
