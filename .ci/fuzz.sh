#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each for a bounded time from its committed seed corpus. Any crash, leak, timeout, out-of-memory or
# sanitizer report, and any broken invariant in a target, fails the script; the input that caused it
# is kept under $BUILD_DIR/artifacts/ and printed (hex and base64) so it can be taken from a CI log.
#
#   .ci/fuzz.sh [TARGET...]      (default: every target the fuzz build configures)
#   .ci/fuzz.sh --list           (configures, prints those targets and stops)
#
# Environment: FUZZ_SECONDS (per target, default 60), BUILD_DIR (default build/h-qa-fuzz).
# The targets run side by side; new corpus entries go to $BUILD_DIR/corpus/, never into the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/h-qa-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi

list_only=0
if [ "${1:-}" = "--list" ]; then
  list_only=1
  shift
fi
targets=("$@")

t0=$SECONDS
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_FUZZERS=ON -DQEL_SANITIZE=ON -DQEL_WERROR=ON \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
# All of them by default: the build leaves out those whose code it does not build (qel's).
if [ "${#targets[@]}" -eq 0 ]; then
  read -r -a targets <"$build/fuzz_targets.txt"
fi
if [ "$list_only" -eq 1 ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/qel_fuzz_}"
printf '[fuzz] built in %ds\n' "$((SECONDS - t0))"
# A target whose code under test has no coverage counters would fuzz it blind and still pass.
.ci/fuzz-instrumented.sh "$build" "${targets[@]}"

# Largest input per target: a configuration with its data files, a descriptor, a whole dump.
max_len() {
  case "$1" in
    case_config|qel_check) echo 16384 ;;
    kernel_descriptor) echo 8192 ;;
    *) echo 65536 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets' scratch directories go here, not into /tmp.
export TMPDIR=$build/tmp
mkdir -p "$TMPDIR"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  rm -f "$build/artifacts/$t"/*
  dirs=("$build/corpus/$t" "$PWD/fuzz/corpus/$t")
  if [ -d "fuzz/findings/$t" ]; then dirs+=("$PWD/fuzz/findings/$t"); fi
  dict=()
  if [ -f "fuzz/dict/$t.dict" ]; then dict=(-dict="$PWD/fuzz/dict/$t.dict"); fi
  # The outer limit only guards against a fuzzer that does not stop by itself.
  timeout --signal=KILL "$((seconds + 300))" "$build/bin/qel_fuzz_$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" "${dict[@]}" "${dirs[@]}" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
  cov=$(grep -o 'cov: [0-9]*' "$build/$t.log" | tail -1 || true)
  if [ "$status" -eq 0 ] && ! grep -qE '^SUMMARY: |runtime error:|invariant broken' "$build/$t.log"; then
    printf '[fuzz] %-18s ok: %s inputs in %ss, %s\n' "$t" "${runs:-?}" "$seconds" "${cov:-cov: ?}"
    continue
  fi
  failed=1
  printf '[fuzz] %-18s FAILED (exit %d); the end of its log:\n' "$t" "$status"
  grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse|RELOAD)' "$build/$t.log" | tail -60
  for a in "$build/artifacts/$t"/*; do
    [ -f "$a" ] || continue
    printf '[fuzz] input %s (%d bytes), hex:\n' "$a" "$(stat -c %s "$a")"
    od -A x -t x1z -v "$a" | head -64
    printf '[fuzz] base64 (to add it to fuzz/findings/%s/ once fixed):\n' "$t"
    base64 -w 100 "$a" | head -100
  done
done
printf '[fuzz] done in %ds\n' "$((SECONDS - t0))"
exit "$failed"
