#!/usr/bin/env bash
# Benchmarks of the printf analysis and of staging, printed as a small table. Nothing here passes or
# fails on a speed; the script fails only when a benchmark cannot run or its output is wrong.
#
#   .ci/bench.sh            full sizes: printf dumps of 48 cores x 1 MiB (and 1/8, 1/64 of that),
#                           staging of a 1 GiB tensor; a few minutes, about 8 GiB of free memory
#   .ci/bench.sh --quick    the same programs at small sizes (printf 1/64 and 1/8, staging 64 MiB),
#                           for CI: shows the benchmarks still build, run and agree with the floor
#
# Environment: BUILD_DIR (default build/h-qa-bench), BENCH_STAGING_BYTES (staging tensor size).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
build=${BUILD_DIR:-build/h-qa-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_WERROR=ON -DQEL_BUILD_BENCH=ON \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
targets=(qel_bench_printf qel_bench_staging)
if cmake --build "$build" --target help | grep qel_bench_copy_kernel >/dev/null; then
  targets+=(qel_bench_copy_kernel)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build.build.log" 2>&1 \
  || { cat "$build.build.log"; exit 1; }

bin=$build/bin
work=$build/run
rm -rf "$work"
mkdir -p "$work"

# "key=value" lines of a result file -> the value of one key.
get() { sed -n "s/^$2=//p" "$1"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# --- printf analysis ----------------------------------------------------------------------------
if [ "$quick" = 1 ]; then fractions=(64 8); reps=3; else fractions=(64 8 1); reps=3; fi
printf_rows=()
for f in "${fractions[@]}"; do
  region=$((1048576 / f))
  dir=$work/printf_$f
  mkdir -p "$dir/out"
  "$bin/qel_bench_printf" gen --cores 48 --region "$region" --slot 256 --out "$dir/dump.bin" >"$dir/gen.txt"
  (cd "$dir" && "$bin/qel_bench_printf" analyse --dump dump.bin --name bench --out-dir "$dir/out" \
     --reps "$reps" >"$dir/analyse.txt")
  "$bin/qel_bench_printf" floor --cores 48 --region "$region" --slot 256 --out "$dir/floor.txt" \
    --reps "$reps" >"$dir/floor.res"
  if ! cmp -s "$dir/out/bench.txt" "$dir/floor.txt"; then
    echo "bench: the analysis text of the 1/$f dump differs from the floor's text:"
    cmp "$dir/out/bench.txt" "$dir/floor.txt" || true
    exit 1
  fi
  bytes=$(get "$dir/gen.txt" bytes)
  records=$(get "$dir/gen.txt" records)
  text=$(stat -c %s "$dir/floor.txt")
  printf_rows+=("$(awk -v f="$f" -v b="$bytes" -v r="$records" -v t="$text" \
      -v s="$(get "$dir/analyse.txt" seconds)" -v p="$(get "$dir/analyse.txt" peak_extra_bytes)" \
      -v fs="$(get "$dir/floor.res" seconds)" 'BEGIN {
        label = (f == 1) ? "1" : "1/" f
        printf "| %-5s | %8.1f | %9d | %8.1f | %8.1f | %11.0f | %6.2fx | %7.3f | %7.3f | %5.1fx |",
               label, b / 1048576, r, t / 1048576, b / 1048576 / s, r / s, p / b, s, fs, s / fs }')")
  rm -f "$dir/dump.bin" "$dir/floor.txt" "$dir/out/bench.txt"
done

# --- staging ------------------------------------------------------------------------------------
if [ "$quick" = 1 ]; then sbytes=${BENCH_STAGING_BYTES:-67108864}; else sbytes=${BENCH_STAGING_BYTES:-1073741824}; fi
staging_row=""
case_dir=$build/bench/staging
if [ -f "$case_dir/kernel_meta/bench_copy.json" ]; then
  "$bin/qel_bench_staging" case --dir "$case_dir" --name bench_copy --bytes "$sbytes"
  input=$case_dir/kernel_meta/bench_copy_input.bin
  output=$case_dir/kernel_meta/bench_copy_output.bin
  best_run=""; best_cp=""; peak=0
  for _ in 1 2; do
    rm -f "$output" "$work/cp.bin"
    "$bin/qel_bench_staging" run --dir "$case_dir" --name bench_copy >"$work/staging.txt"
    s=$(get "$work/staging.txt" seconds)
    p=$(get "$work/staging.txt" peak_extra_bytes)
    best_run=$(awk -v a="$s" -v b="$best_run" 'BEGIN { print (b == "" || a < b) ? a : b }')
    peak=$(awk -v a="$p" -v b="$peak" 'BEGIN { print (a > b) ? a : b }')
    t0=$(date +%s.%N); cp "$input" "$work/cp.bin"
    t1=$(date +%s.%N)
    best_cp=$(awk -v a="$(awk -v x="$t0" -v y="$t1" 'BEGIN { print y - x }')" -v b="$best_cp" \
      'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  if ! cmp -s "$input" "$output"; then
    echo "bench: the copy kernel's output differs from its input"
    exit 1
  fi
  staging_row=$(awk -v b="$sbytes" -v s="$best_run" -v c="$best_cp" -v p="$peak" 'BEGIN {
      printf "| %10.1f | %7.3f | %7.3f | %6.2fx | %6.2fx |", b / 1048576, s, c, s / c, p / b }')
  rm -f "$input" "$output" "$work/cp.bin"
fi

# --- the table ----------------------------------------------------------------------------------
echo
echo "Printf analysis: 48 cores, 256-byte slots full of records, analysed into a text file"
echo "(median of $reps runs; peak = memory the analysis added / dump size; floor = snprintf of the same values)"
echo "| size  | dump MiB |   records | text MiB |    MiB/s |   records/s |   peak  | seconds | floor s | ratio |"
echo "|-------|----------|-----------|----------|----------|-------------|---------|---------|---------|-------|"
printf '%s\n' "${printf_rows[@]}"
echo
if [ -n "$staging_row" ]; then
  echo "Staging: RunKernel of a copy kernel, one input tensor and one output of the same size"
  echo "(best of 2; cp = cp of the same input file; peak = memory the run added / tensor size)"
  echo "| tensor MiB | run s   | cp s    | run/cp  | peak    |"
  echo "|------------|---------|---------|---------|---------|"
  echo "$staging_row"
else
  echo "Staging: not run (the copy kernel's descriptor was not built: $case_dir/kernel_meta/bench_copy.json)"
fi
