#!/usr/bin/env bash
# Benchmarks of the printf analysis, of staging and of a tiny case end to end, printed as small tables. Nothing here passes or
# fails on a speed; the script fails only when a benchmark cannot run or its output is wrong.
#
#   .ci/bench.sh            full sizes: printf dumps of 48 cores x 1 MiB (and 1/64, 1/8 and 4x that),
#                           staging of a 1 GiB tensor, the add example against its floors; about a
#                           minute, 8 GiB of memory
#   .ci/bench.sh --quick    the same programs at small sizes (printf 1/64 and 1/8, staging 64 MiB),
#                           for CI: shows the benchmarks still build, run and agree with the floor
#
# Every row is a ratio against its floor measured in the same run: the program and its floor run in
# turn (A B A B ...), each pair gives one ratio, and the row shows the median of those ratios, so a
# machine whose speed drifts during the run moves both sides of a pair alike. The load average of the
# machine is printed before and after, as other work on it widens the spread.
#
# Environment: BUILD_DIR (default build/h-qa-bench), BENCH_STAGING_BYTES (staging tensor size),
# BENCH_PAIRS (pairs per row, at least 5).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
build=${BUILD_DIR:-build/h-qa-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi
pairs=${BENCH_PAIRS:-5}
if [ "$pairs" -lt 5 ]; then pairs=5; fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_WERROR=ON -DQEL_BUILD_BENCH=ON \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
targets=(qel_bench_printf qel_bench_staging)
if cmake --build "$build" --target help | grep qel_bench_copy_kernel >/dev/null; then
  targets+=(qel_bench_copy_kernel qel_bench_tiny qel_bench_tiny_kernel run_kernel)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build.build.log" 2>&1 \
  || { cat "$build.build.log"; exit 1; }

bin=$build/bin
work=$build/run
rm -rf "$work"
mkdir -p "$work"

# "key=value" lines of a result file -> the value of one key.
get() { sed -n "s/^$2=//p" "$1"; }
# The median of the numbers given as arguments (the upper one of the middle two for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
minimum() { printf '%s\n' "$@" | sort -g | head -n 1; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0) ? a / b : 0 }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

load_before=$(load)

# --- printf analysis ----------------------------------------------------------------------------
# A fraction f means regions of 1 MiB / f; "x4" means regions of 4 MiB.
if [ "$quick" = 1 ]; then sizes=(64 8); else sizes=(64 8 1 x4); fi
printf_rows=()
for f in "${sizes[@]}"; do
  if [ "${f#x}" != "$f" ]; then region=$((1048576 * ${f#x})); label="${f#x}"; else
    region=$((1048576 / f)); label=$([ "$f" = 1 ] && echo 1 || echo "1/$f"); fi
  dir=$work/printf_$f
  mkdir -p "$dir/out"
  shape=(--cores 48 --region "$region" --slot 256)
  "$bin/qel_bench_printf" gen "${shape[@]}" --out "$dir/dump.bin" >"$dir/gen.txt"
  bytes=$(get "$dir/gen.txt" bytes)
  records=$(get "$dir/gen.txt" records)
  a_times=(); f_times=(); ratios=(); peaks=()
  for ((i = 0; i < pairs; i++)); do
    (cd "$dir" && "$bin/qel_bench_printf" analyse --dump dump.bin --name bench --out-dir "$dir/out" \
       --reps 1 >"$dir/analyse.txt")
    "$bin/qel_bench_printf" floor "${shape[@]}" --out "$dir/floor.txt" --reps 1 >"$dir/floor.res"
    if [ "$i" = 0 ] && ! cmp -s "$dir/out/bench.txt" "$dir/floor.txt"; then
      echo "bench: the analysis text of the $label dump differs from the floor's text:"
      cmp "$dir/out/bench.txt" "$dir/floor.txt" || true
      exit 1
    fi
    a=$(get "$dir/analyse.txt" seconds); s=$(get "$dir/floor.res" seconds)
    a_times+=("$a"); f_times+=("$s"); ratios+=("$(ratio "$a" "$s")")
    peaks+=("$(get "$dir/analyse.txt" peak_extra_bytes)")
  done
  text=$(stat -c %s "$dir/floor.txt")
  a_med=$(median "${a_times[@]}")
  printf_rows+=("$(awk -v l="$label" -v b="$bytes" -v r="$records" -v t="$text" -v s="$a_med" \
      -v fs="$(median "${f_times[@]}")" -v p="$(maximum "${peaks[@]}")" -v q="$(median "${ratios[@]}")" \
      -v lo="$(minimum "${ratios[@]}")" -v hi="$(maximum "${ratios[@]}")" 'BEGIN {
        printf "| %-5s | %8.1f | %9d | %8.1f | %8.1f | %10.0f | %7.3f | %7.3f | %5.2fx | %5.2f-%-5.2f | %5.2fx |",
               l, b / 1048576, r, t / 1048576, b / 1048576 / s, r / s, s, fs, q, lo, hi, p / b }')")
  rm -f "$dir/dump.bin" "$dir/floor.txt" "$dir/out/bench.txt"
done

# --- staging ------------------------------------------------------------------------------------
if [ "$quick" = 1 ]; then sbytes=${BENCH_STAGING_BYTES:-67108864}; else sbytes=${BENCH_STAGING_BYTES:-1073741824}; fi
staging_row=""
floor_row=""
case_dir=$build/bench/staging
if [ -f "$case_dir/kernel_meta/bench_copy.json" ]; then
  "$bin/qel_bench_staging" case --dir "$case_dir" --name bench_copy --bytes "$sbytes"
  input=$case_dir/kernel_meta/bench_copy_input.bin
  output=$case_dir/kernel_meta/bench_copy_output.bin
  r_times=(); c_times=(); ratios=(); peaks=(); f_times=(); f_ratios=()
  # The design's floor with device memory shared, as the device process shares it (bench_staging.cpp);
  # before the run in even pairs and after cp in odd ones.
  staging_floor() {
    rm -f "$output"
    local t4 t5
    t4=$(now)
    "$bin/qel_bench_staging" floor --dir "$case_dir" --name bench_copy --shared 1 >/dev/null
    t5=$(now)
    if [ "$i" -lt 2 ] && ! cmp -s "$input" "$output"; then
      echo "bench: the staging floor's output differs from its input"
      exit 1
    fi
    f=$(elapsed "$t4" "$t5")
  }
  for ((i = 0; i < pairs; i++)); do
    if [ $((i % 2)) = 0 ]; then staging_floor; fi
    rm -f "$output" "$work/cp.bin"
    t0=$(now)
    "$bin/qel_bench_staging" run --dir "$case_dir" --name bench_copy >"$work/staging.txt"
    t1=$(now)
    if [ "$i" = 0 ] && ! cmp -s "$input" "$output"; then
      echo "bench: the copy kernel's output differs from its input"
      exit 1
    fi
    t2=$(now)
    cp "$input" "$work/cp.bin"
    t3=$(now)
    # cp's copy goes at once: a 1 GiB file left in the page cache slows whatever runs next by a second.
    rm -f "$work/cp.bin"
    if [ $((i % 2)) = 1 ]; then staging_floor; fi
    r=$(elapsed "$t0" "$t1"); c=$(elapsed "$t2" "$t3")
    r_times+=("$r"); c_times+=("$c"); ratios+=("$(ratio "$r" "$c")")
    f_times+=("$f"); f_ratios+=("$(ratio "$r" "$f")")
    peaks+=("$(get "$work/staging.txt" peak_extra_bytes)")
  done
  floor_row=$(awk -v b="$sbytes" -v s="$(median "${r_times[@]}")" -v f="$(median "${f_times[@]}")" \
      -v q="$(median "${f_ratios[@]}")" -v lo="$(minimum "${f_ratios[@]}")" -v hi="$(maximum "${f_ratios[@]}")" 'BEGIN {
      printf "| %10.1f | %7.3f | %7.3f | %8.2fx | %5.2f-%-5.2f |", b / 1048576, s, f, q, lo, hi }')
  staging_row=$(awk -v b="$sbytes" -v s="$(median "${r_times[@]}")" -v c="$(median "${c_times[@]}")" \
      -v q="$(median "${ratios[@]}")" -v lo="$(minimum "${ratios[@]}")" -v hi="$(maximum "${ratios[@]}")" \
      -v p="$(maximum "${peaks[@]}")" 'BEGIN {
      printf "| %10.1f | %7.3f | %7.3f | %6.2fx | %5.2f-%-5.2f | %6.2fx |", b / 1048576, s, c, q, lo, hi, p / b }')
  rm -f "$input" "$output" "$work/cp.bin"
fi

# --- tiny case ----------------------------------------------------------------------------------
# run_kernel of the `add` example against floors measured in the same run: the bare host that loads
# the same kernel object and runs its 8 blocks on threads, and the floor of what the tool's design
# must do (qel_bench_tiny floor: parse the case files, stage, run the blocks, in a device process of
# its own when isolated, write the output and the printf text); short runs, so more pairs.
tiny_rows=()
tiny_dir=$build/bench/tiny
# One row: label, A's command, B's command, and the environment words of each side (may be empty).
tiny_row() {
  "$bin/qel_bench_tiny" pairs --pairs "$tiny_pairs" --dir "$tiny_dir" --a "$2" --b "$3" --a-env "$4" \
    --b-env "$5" >"$work/tiny.txt"
  local r_times=() b_times=() ratios=() a b
  while read -r a b; do
    r_times+=("$a"); b_times+=("$b"); ratios+=("$(ratio "$a" "$b")")
  done < <(sed -n 's/^pair=//p' "$work/tiny.txt")
  tiny_rows+=("$(awk -v l="$1" -v n="$tiny_pairs" -v s="$(median "${r_times[@]}")" -v c="$(median "${b_times[@]}")" \
      -v q="$(median "${ratios[@]}")" -v lo="$(minimum "${ratios[@]}")" -v hi="$(maximum "${ratios[@]}")" 'BEGIN {
      printf "| %-47s | %5d | %7.2f | %7.2f | %6.2fx | %5.2f-%-5.2f |", l, n, s * 1000, c * 1000, q, lo, hi }')")
}
if [ -f "$tiny_dir/kernel_meta/add.json" ]; then
  if [ "$quick" = 1 ]; then tiny_pairs=$pairs; else tiny_pairs=$((pairs * 8 + 1)); fi
  head -c 512 /dev/urandom >"$tiny_dir/kernel_meta/x.bin"
  head -c 512 /dev/urandom >"$tiny_dir/kernel_meta/y.bin"
  text=kernel_meta/add_printf.data/add.txt
  (cd "$tiny_dir" && "$bin/run_kernel" add >/dev/null 2>&1 && cp output/z.bin "$work/z_run.bin" &&
     "$bin/qel_bench_tiny" bare --name add --blocks 8 && cmp -s output/z.bin "$work/z_run.bin" &&
     for isolate in 0 1; do
       rm -f output/z.bin add_floor.txt
       "$bin/qel_bench_tiny" floor --name add --isolate "$isolate" >"$work/floor_out.txt" &&
         cmp -s output/z.bin "$work/z_run.bin" && cmp -s add_floor.txt "$text" &&
         cmp -s "$work/floor_out.txt" "$text" || exit 1
     done) || {
    echo "bench: the add case failed, or a floor's output/z.bin or printf text differs from run_kernel's"
    exit 1
  }
  run="$bin/run_kernel add"
  floor="$bin/qel_bench_tiny floor --name add"
  tiny_row "add / bare host" "$run" "$bin/qel_bench_tiny bare --name add --blocks 8" "" ""
  tiny_row "add / design floor, device process" "$run" "$floor --isolate 1" "" ""
  tiny_row "add QEL_SIM_ISOLATE=0 / design floor, 1 process" "$run" "$floor --isolate 0" QEL_SIM_ISOLATE=0 ""
  tiny_row "add / add QEL_SIM_ISOLATE=0" "$run" "$run" "" QEL_SIM_ISOLATE=0
  tiny_row "floor, device process / floor, 1 process" "$floor --isolate 1" "$floor --isolate 0" "" ""
fi

# --- the system-call filter ---------------------------------------------------------------------
# Kept apart from the rows above: the device process's system-call filter on (the default, A)
# against off (QEL_SIM_SANDBOX=0, B), for the `add` example through run_kernel and for RunKernel of
# the copy kernel over a 256 MiB tensor (BENCH_SANDBOX_STAGING_BYTES; 32 MiB with --quick); pairs in
# turn through qel_bench_tiny pairs, each row the median of the pairs' A/B ratios.
sandbox_rows=()
sandbox_row() {  # label, pairs, directory, command
  "$bin/qel_bench_tiny" pairs --pairs "$2" --dir "$3" --a "$4" --b "$4" --a-env "" --b-env QEL_SIM_SANDBOX=0 \
    >"$work/sandbox.txt"
  local on=() off=() ratios=() a b
  while read -r a b; do
    on+=("$a"); off+=("$b"); ratios+=("$(ratio "$a" "$b")")
  done < <(sed -n 's/^pair=//p' "$work/sandbox.txt")
  sandbox_rows+=("$(awk -v l="$1" -v n="$2" -v s="$(median "${on[@]}")" -v c="$(median "${off[@]}")" \
      -v q="$(median "${ratios[@]}")" -v lo="$(minimum "${ratios[@]}")" -v hi="$(maximum "${ratios[@]}")" 'BEGIN {
      printf "| %-30s | %5d | %9.2f | %9.2f | %6.3fx | %5.3f-%-5.3f |", l, n, s * 1000, c * 1000, q, lo, hi }')")
}
if [ -f "$tiny_dir/kernel_meta/add.json" ]; then
  if [ "$quick" = 1 ]; then n=$pairs; else n=$((pairs * 8 + 1)); fi
  sandbox_row "add example (run_kernel)" "$n" "$tiny_dir" "$bin/run_kernel add"
fi
if [ -f "$case_dir/kernel_meta/bench_copy.json" ]; then
  if [ "$quick" = 1 ]; then fbytes=${BENCH_SANDBOX_STAGING_BYTES:-33554432}; else
    fbytes=${BENCH_SANDBOX_STAGING_BYTES:-268435456}; fi
  "$bin/qel_bench_staging" case --dir "$case_dir" --name bench_copy --bytes "$fbytes"
  sandbox_row "$((fbytes / 1048576)) MiB staging (copy kernel)" "$pairs" "$case_dir" \
    "$bin/qel_bench_staging run --dir $case_dir --name bench_copy"
  if ! cmp -s "$case_dir/kernel_meta/bench_copy_input.bin" "$case_dir/kernel_meta/bench_copy_output.bin"; then
    echo "bench: the copy kernel's output differs from its input under the system-call filter"
    exit 1
  fi
  rm -f "$case_dir/kernel_meta/bench_copy_input.bin" "$case_dir/kernel_meta/bench_copy_output.bin"
fi

# --- the tables ---------------------------------------------------------------------------------
echo
echo "Machine: $(nproc) cores; load average (1, 5, 15 min) before: $load_before, after: $(load)"
echo
echo "Printf analysis: 48 cores, 256-byte slots full of records, analysed into a text file"
echo "($pairs pairs of analysis and floor run in turn; seconds = medians, ratio = median of the pairs'"
echo " ratios and their range; floor = snprintf of the same values; peak = memory the analysis added / dump size)"
echo "| size  | dump MiB |   records | text MiB |    MiB/s |  records/s | seconds | floor s | ratio  | range       |  peak  |"
echo "|-------|----------|-----------|----------|----------|------------|---------|---------|--------|-------------|--------|"
printf '%s\n' "${printf_rows[@]}"
echo
if [ -n "$staging_row" ]; then
  echo "Staging: RunKernel of a copy kernel, one input tensor and one output of the same size"
  echo "($pairs pairs of run and cp of the same input file in turn, wall seconds of each process; seconds ="
  echo " medians, ratio = median of the pairs' ratios and their range; peak = memory the run added / tensor size)"
  echo "| tensor MiB | run s   | cp s    | run/cp  | range       | peak    |"
  echo "|------------|---------|---------|---------|-------------|---------|"
  echo "$staging_row"
  echo "The same runs against the floor of the design (read, stage, copy on 8 threads, copy back, write;"
  echo " each buffer a fresh mapping touched once, device memory shared pages as the device process's)"
  echo "| tensor MiB | run s   | floor s | run/floor | range       |"
  echo "|------------|---------|---------|-----------|-------------|"
  echo "$floor_row"
else
  echo "Staging: not run (the copy kernel's descriptor was not built: $case_dir/kernel_meta/bench_copy.json)"
fi
echo
if [ "${#tiny_rows[@]}" -gt 0 ]; then
  echo "Tiny case: run_kernel of the add example (8 blocks, printf to screen and file) against floors: a bare"
  echo "host that loads the same kernel object and runs its 8 blocks on threads, and the floor of the design"
  echo "(case files parsed, inputs staged, blocks on threads in a device process of its own or in the one"
  echo "process, output and printf text written); pairs in turn, wall time of each process from its start to"
  echo "its exit; ms = medians of A and B, ratio = median of the pairs' A/B ratios and their range"
  echo "| A / B                                           | pairs | A ms    | B ms    | ratio   | range       |"
  echo "|-------------------------------------------------|-------|---------|---------|---------|-------------|"
  printf '%s\n' "${tiny_rows[@]}"
else
  echo "Tiny case: not run (the add kernel's descriptor was not built: $tiny_dir/kernel_meta/add.json)"
fi
echo
if [ "${#sandbox_rows[@]}" -gt 0 ]; then
  echo "System-call filter: the device process's filter on (A, the default) against off (B, QEL_SIM_SANDBOX=0);"
  echo "pairs in turn, wall time of each process; ms = medians, ratio = median of the pairs' A/B ratios and range"
  echo "| case                           | pairs | on ms     | off ms    | ratio   | range       |"
  echo "|--------------------------------|-------|-----------|-----------|---------|-------------|"
  printf '%s\n' "${sandbox_rows[@]}"
else
  echo "System-call filter: not run (neither the add kernel's nor the copy kernel's descriptor was built)"
fi
