#!/usr/bin/env bash
# The staging benchmark's copy case from Python, against RunKernel on the same case: a table of
# rows, nothing passes or fails on a figure (the script fails only when a run cannot run or its
# output is wrong). .ci/bench.sh runs it at its end with its build; it also runs alone:
#
#   .ci/bench-python.sh [--quick]     512 MiB tensor (--quick: 64 MiB)
#
# Rows: the case built from numpy arrays and run with qel_profiling.run (the input read into an
# array first, as a user has it), and the case folder run by name (qel_profiling.run(NAME, dir=...):
# configuration and input file read, output file written, as RunKernel does). Each pair runs
# RunKernel (qel_bench_staging run) and the Python row in turn, alternating which goes first; a row
# shows the medians, the median of the pairs' time ratios and their range, and the peak memory the
# Python run added to its process over the case's data (input and output bytes).
#
# Environment: BUILD_DIR (default build/h-qa-bench), BENCH_PYTHON_BYTES, BENCH_PAIRS (at least 5).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
build=${BUILD_DIR:-build/h-qa-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
pairs=${BENCH_PAIRS:-5}
if [ "$pairs" -lt 5 ]; then pairs=5; fi
if [ "$quick" = 1 ]; then bytes=${BENCH_PYTHON_BYTES:-67108864}; else bytes=${BENCH_PYTHON_BYTES:-536870912}; fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_WERROR=ON -DQEL_BUILD_BENCH=ON \
    -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" --target qel_profiling qel_bench_staging qel_bench_copy_kernel \
  >"$build.python-build.log" 2>&1 || { cat "$build.python-build.log"; exit 1; }
python=$(sed -n 's/^QEL_PYTHON_WITH_NUMPY:FILEPATH=//p' "$build/CMakeCache.txt")
if [ -z "$python" ]; then
  echo "bench-python: no Python with numpy and pytest was found for $build (QEL_PYTHON_WITH_NUMPY)"
  exit 1
fi
export QEL_PROFILING_LIBRARY=$build/lib/libqel_profiling.so.0

bin=$build/bin
case_dir=$build/bench/staging
work=$build/run-python
mkdir -p "$work"
"$bin/qel_bench_staging" case --dir "$case_dir" --name bench_copy --bytes "$bytes"
input=$case_dir/kernel_meta/bench_copy_input.bin
output=$case_dir/kernel_meta/bench_copy_output.bin

get() { sed -n "s/^$2=//p" "$1"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
minimum() { printf '%s\n' "$@" | sort -g | head -n 1; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0) ? a / b : 0 }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "not met" }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

run_kernel_once() {
  rm -f "$output"
  "$bin/qel_bench_staging" run --dir "$case_dir" --name bench_copy >"$work/run_kernel.txt"
  if ! cmp -s "$input" "$output"; then
    echo "bench-python: RunKernel's output differs from the input"
    exit 1
  fi
}
python_once() {
  "$python" bench/bench_python.py "$1" --dir "$case_dir" --name bench_copy >"$work/python.txt"
}

load_start=$(load)
rows=()
for how in array name; do
  p_times=(); r_times=(); ratios=(); peaks=(); r_peaks=()
  for ((i = 0; i < pairs; i++)); do
    if [ $((i % 2)) = 0 ]; then run_kernel_once; python_once "$how"; else python_once "$how"; run_kernel_once; fi
    p=$(get "$work/python.txt" seconds); r=$(get "$work/run_kernel.txt" seconds)
    p_times+=("$p"); r_times+=("$r"); ratios+=("$(ratio "$p" "$r")")
    data=$(get "$work/python.txt" data_bytes)
    peaks+=("$(ratio "$(get "$work/python.txt" peak_extra_bytes)" "$data")")
    r_peaks+=("$(ratio "$(get "$work/run_kernel.txt" peak_extra_bytes)" "$data")")
  done
  q=$(median "${ratios[@]}")
  peak=$(maximum "${peaks[@]}")
  r_peak=$(maximum "${r_peaks[@]}")
  # The target is 2.5x; RunKernel's own peak, the floor of the design (the input, the host staging
  # buffer, the two device buffers, the output), lies a few hundred KiB above it, and matching it
  # counts as meeting it.
  peak_target=$(awk -v r="$r_peak" 'BEGIN { printf "%.4f", (r > 2.5) ? r : 2.5 }')
  label=$([ "$how" = array ] && echo "numpy arrays, qel_profiling.run(case)" || echo "by name, qel_profiling.run(NAME, dir=)")
  rows+=("$(awk -v l="$label" -v b="$bytes" -v ps="$(median "${p_times[@]}")" -v rs="$(median "${r_times[@]}")" \
      -v q="$q" -v lo="$(minimum "${ratios[@]}")" -v hi="$(maximum "${ratios[@]}")" -v m="$(verdict "$q" 1.2)" \
      -v p="$peak" -v rp="$r_peak" -v pm="$(verdict "$peak" "$peak_target")" 'BEGIN {
      printf "| %-39s | %10.1f | %7.3f | %7.3f | %6.2fx | %5.2f-%-5.2f | %-7s | %7.4fx | %7.4fx | %-7s |",
             l, b / 1048576, ps, rs, q, lo, hi, m, p, rp, pm }')")
done
rm -f "$input" "$output"

echo
echo "Python: the copy case (one input tensor, one output of the same size) from Python against RunKernel of the"
echo "same case (load average at the start: $load_start, at the end: $(load))"
echo "($pairs pairs in turn; seconds = medians, ratio = median of the pairs' Python/RunKernel ratios and their range;"
echo " peak = what the Python run added to its process's peak resident memory over the case's data, input and output"
echo " bytes together, run pk = RunKernel's over the same; targets: time <= 1.2x RunKernel's, peak <= 2.5x the data,"
echo " or RunKernel's own when that is above: the floor of the design, input, host staging, two device buffers, output)"
echo "| Python run                              | tensor MiB | py s    | run s   | ratio   | range       | 1.2x    | peak     | run pk   | 2.5x    |"
echo "|-----------------------------------------|------------|---------|---------|---------|-------------|---------|----------|----------|---------|"
printf '%s\n' "${rows[@]}"
