#!/usr/bin/env bash
# Benchmarks of the printf analysis, of staging, of the simulated device's costly checks and of a tiny
# case end to end, printed as small tables. Nothing here passes or fails on a speed; the script fails
# only when a benchmark cannot run or its output is wrong.
#
#   .ci/bench.sh            full sizes: printf dumps of 48 cores x 1 MiB (and 1/64, 1/8 and 4x that),
#                           staging of a 256 MiB and a 1 GiB tensor, QEL_SIM_CHECK=order and init at
#                           256 MiB, the add example against its floors; a few minutes, 8 GiB of memory
#   .ci/bench.sh --quick    the same programs at small sizes (printf 1/64 and 1/8, staging and checks
#                           64 MiB), for CI: shows the benchmarks still build, run and agree with the floors
#
# A last section gives each mode of the simulated device's checks (QEL_SIM_CHECK) against the same run
# without them, on the add example and on the staging case, the cost of the debug information
# that qel_add_kernel puts in kernel objects, and that of the add kernel built with SANITIZE thread
# (where qel_sim_device_tsan is built); no targets there.
#
# Every row is a ratio against a floor measured in the same run: what a user could do without the
# system (a std::to_chars loop and snprintf writing the analysis's text, a plain program copying the
# tensor, cp, a bare C host running the kernel object), or for the checks the same run without them.
# The program and its floors run in turn (A B A B ...), each pair gives one ratio, and the row shows the
# median of those ratios, so a machine whose speed drifts during the run moves both sides of a pair
# alike. Each row prints its target and whether the median meets it; a target missed fails nothing.
# Floors of the system's own design are extra rows, marked as not targets. The load average of the
# machine is printed for each table, as other work on it widens the spread.
#
# Environment: BUILD_DIR (default build/h-qa-bench), BENCH_STAGING_BYTES (staging tensor sizes, blank
# separated), BENCH_CHECK_BYTES (tensor size of the check rows), BENCH_PAIRS (pairs per row, at least 5).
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
  targets+=(qel_bench_copy_kernel qel_bench_tiny qel_bench_tiny_kernel qel_bench_tiny_kernel_g0 qel_bench_bare_c
    qel_bench_req_c run_kernel)
fi
for sanitized in qel_bench_tiny_kernel_asan qel_bench_tiny_kernel_tsan; do
  if cmake --build "$build" --target help | grep "$sanitized" >/dev/null; then
    targets+=("$sanitized")
  fi
done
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
# "met" when a figure is at most its target, "not met" otherwise.
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "not met" }'; }
# A row's ratios -> "median lo hi".
spread() { echo "$(median "$@") $(minimum "$@") $(maximum "$@")"; }

load_before=$(load)

# --- printf analysis ----------------------------------------------------------------------------
# The analysis against two floors that write its text byte for byte: a std::to_chars loop straight
# into the output buffer, and snprintf. A fraction f means regions of 1 MiB / f; "x4" regions of 4 MiB.
load_printf=$(load)
if [ "$quick" = 1 ]; then sizes=(64 8); else sizes=(64 8 1 x4); fi
printf_rows=()
printf_required_rows=()
for f in "${sizes[@]}"; do
  if [ "${f#x}" != "$f" ]; then region=$((1048576 * ${f#x})); label="${f#x}"; else
    region=$((1048576 / f)); label=$([ "$f" = 1 ] && echo 1 || echo "1/$f"); fi
  dir=$work/printf_$f
  mkdir -p "$dir/out"
  shape=(--cores 48 --region "$region" --slot 256)
  "$bin/qel_bench_printf" gen "${shape[@]}" --out "$dir/dump.bin" >"$dir/gen.txt"
  bytes=$(get "$dir/gen.txt" bytes)
  records=$(get "$dir/gen.txt" records)
  printf_analyse() {
    (cd "$dir" && "$bin/qel_bench_printf" analyse --dump dump.bin --name bench --out-dir "$dir/out" \
       --reps 1 >"$dir/analyse.txt")
  }
  # The floors read the dump too: a user rendering its records must get its bytes first.
  printf_floor() {
    "$bin/qel_bench_printf" floor "${shape[@]}" --with "$1" --dump "$dir/dump.bin" --out "$dir/$1.txt" --reps 1 >"$dir/$1.res"
  }
  # The floor of the required work (not a target): the to_chars loop, and the dump deleted after the
  # text is written, as the analysis must; its copy of the dump is made before its clock starts.
  printf_required() {
    "$bin/qel_bench_printf" floor "${shape[@]}" --with to_chars --dump "$dir/dump.bin" --delete-copy \
      --out "$dir/required.txt" --reps 1 >"$dir/required.res"
  }
  a_times=(); c_times=(); s_times=(); r_times=(); c_ratios=(); s_ratios=(); r_ratios=(); peaks=()
  for ((i = 0; i < pairs; i++)); do
    if [ $((i % 2)) = 0 ]; then printf_analyse; printf_floor to_chars; printf_floor snprintf; printf_required; else
      printf_required; printf_floor snprintf; printf_floor to_chars; printf_analyse; fi
    if [ "$i" = 0 ]; then
      for with in to_chars snprintf required; do
        if ! cmp -s "$dir/out/bench.txt" "$dir/$with.txt"; then
          echo "bench: the analysis text of the $label dump differs from the $with floor's text:"
          cmp "$dir/out/bench.txt" "$dir/$with.txt" || true
          exit 1
        fi
      done
    fi
    a=$(get "$dir/analyse.txt" seconds); c=$(get "$dir/to_chars.res" seconds); p=$(get "$dir/snprintf.res" seconds)
    q=$(get "$dir/required.res" seconds)
    a_times+=("$a"); c_times+=("$c"); s_times+=("$p"); r_times+=("$q")
    c_ratios+=("$(ratio "$a" "$c")"); s_ratios+=("$(ratio "$a" "$p")"); r_ratios+=("$(ratio "$a" "$q")")
    peaks+=("$(get "$dir/analyse.txt" peak_extra_bytes)")
  done
  text=$(stat -c %s "$dir/snprintf.txt")
  read -r cq clo chi <<<"$(spread "${c_ratios[@]}")"
  read -r sq slo shi <<<"$(spread "${s_ratios[@]}")"
  read -r rq rlo rhi <<<"$(spread "${r_ratios[@]}")"
  printf_required_rows+=("$(awk -v l="$label" -v s="$(median "${a_times[@]}")" -v cs="$(median "${c_times[@]}")" \
      -v rs="$(median "${r_times[@]}")" -v rq="$rq" -v rlo="$rlo" -v rhi="$rhi" 'BEGIN {
        printf "| %-5s | %7.4f | %7.4f | %7.4f | %5.2fx | %5.2f-%-5.2f | %5.2fx |", l, s, cs, rs, rq, rlo, rhi, rs / cs }')")
  peak=$(awk -v p="$(maximum "${peaks[@]}")" -v b="$bytes" 'BEGIN { printf "%.4f", p / b }')
  printf_rows+=("$(awk -v l="$label" -v b="$bytes" -v r="$records" -v t="$text" -v s="$(median "${a_times[@]}")" \
      -v cs="$(median "${c_times[@]}")" -v ss="$(median "${s_times[@]}")" -v cq="$cq" -v clo="$clo" -v chi="$chi" \
      -v cm="$(verdict "$cq" 1.15)" -v sq="$sq" -v slo="$slo" -v shi="$shi" -v p="$peak" -v pm="$(verdict "$peak" 1.1)" 'BEGIN {
        printf "| %-5s | %8.1f | %9d | %8.1f | %8.1f | %7.3f | %7.3f | %7.3f | %5.2fx | %5.2f-%-5.2f | %-7s | %5.2fx | %5.2f-%-5.2f | %5.2fx | %-7s |",
               l, b / 1048576, r, t / 1048576, b / 1048576 / s, s, cs, ss, cq, clo, chi, cm, sq, slo, shi, p, pm }')")
  rm -f "$dir/dump.bin" "$dir/to_chars.txt" "$dir/snprintf.txt" "$dir/required.txt" "$dir/out/bench.txt"
done

# --- staging and the costly checks --------------------------------------------------------------
case_dir=$build/bench/staging
input=$case_dir/kernel_meta/bench_copy_input.bin
output=$case_dir/kernel_meta/bench_copy_output.bin
# One run of a staging program: a name for its result file and messages, then its command. Sets $took
# to its wall seconds and checks (in the first pair of each order) that it wrote the input's bytes.
stage() {
  local who=$1 t0 t1
  shift
  rm -f "$output"
  t0=$(now)
  "$@" >"$work/$who.txt"
  t1=$(now)
  took=$(elapsed "$t0" "$t1")
  if [ "$i" -lt 2 ] && ! cmp -s "$input" "$output"; then
    echo "bench: the output that $who wrote differs from its input"
    exit 1
  fi
  # A 1 GiB file left in the page cache slows whatever runs next by a second: it goes at once.
  rm -f "$output"
}
# A peak figure of a result file over the tensor size.
peak_of() { awk -v p="$(get "$work/$1.txt" "$2")" -v b="$3" 'BEGIN { printf "%.4f", p / b }'; }
run_case() { "$bin/qel_bench_staging" run --dir "$case_dir" --name bench_copy; }

# RunKernel of the copy kernel against a plain program doing the same copy (read, copy on 8 threads,
# write) and cp; the floor of the work the data path requires (its buffers, the 0xA5 fill,
# in one process) and the floor of the design (the same with device memory shared with a device
# process) are extra rows. Run order: run, plain, cp, required, design in even pairs, the reverse in
# odd ones.
load_staging=$(load)
if [ "$quick" = 1 ]; then staging_sizes=(${BENCH_STAGING_BYTES:-67108864}); else
  staging_sizes=(${BENCH_STAGING_BYTES:-268435456 1073741824}); fi
staging_rows=()
staging_extra_rows=()
if [ -f "$case_dir/kernel_meta/bench_copy.json" ]; then
  for sbytes in "${staging_sizes[@]}"; do
    "$bin/qel_bench_staging" case --dir "$case_dir" --name bench_copy --bytes "$sbytes"
    r_times=(); p_times=(); c_times=(); q_times=(); f_times=(); p_ratios=(); c_ratios=(); q_ratios=(); qp_ratios=()
    f_ratios=()
    host_peaks=(); device_peaks=(); plain_peaks=()
    for ((i = 0; i < pairs; i++)); do
      steps=(run plain cp required floor)
      if [ $((i % 2)) = 1 ]; then steps=(floor required cp plain run); fi
      for step in "${steps[@]}"; do
        case $step in
          run) stage run run_case; r=$took ;;
          plain) stage plain "$bin/qel_bench_staging" plain --dir "$case_dir" --name bench_copy; p=$took ;;
          cp) stage cp cp "$input" "$output"; c=$took ;;
          required) stage required "$bin/qel_bench_staging" floor --dir "$case_dir" --name bench_copy --shared 0; q=$took ;;
          floor) stage floor "$bin/qel_bench_staging" floor --dir "$case_dir" --name bench_copy --shared 1; f=$took ;;
        esac
      done
      r_times+=("$r"); p_times+=("$p"); c_times+=("$c"); q_times+=("$q"); f_times+=("$f")
      p_ratios+=("$(ratio "$r" "$p")"); c_ratios+=("$(ratio "$r" "$c")"); f_ratios+=("$(ratio "$r" "$f")")
      q_ratios+=("$(ratio "$r" "$q")"); qp_ratios+=("$(ratio "$q" "$p")")
      host_peaks+=("$(peak_of run peak_extra_bytes "$sbytes")"); device_peaks+=("$(peak_of run child_peak_bytes "$sbytes")")
      plain_peaks+=("$(peak_of plain peak_extra_bytes "$sbytes")")
    done
    read -r pq plo phi <<<"$(spread "${p_ratios[@]}")"
    read -r cq clo chi <<<"$(spread "${c_ratios[@]}")"
    read -r fq flo fhi <<<"$(spread "${f_ratios[@]}")"
    read -r qq qlo qhi <<<"$(spread "${q_ratios[@]}")"
    read -r qpq qplo qphi <<<"$(spread "${qp_ratios[@]}")"
    hp=$(maximum "${host_peaks[@]}"); dp=$(maximum "${device_peaks[@]}")
    staging_rows+=("$(awk -v b="$sbytes" -v s="$(median "${r_times[@]}")" -v ps="$(median "${p_times[@]}")" \
        -v q="$pq" -v lo="$plo" -v hi="$phi" -v m="$(verdict "$pq" 2.5)" -v hp="$hp" -v dp="$dp" \
        -v pm="$(verdict "$(maximum "$hp" "$dp")" 3)" -v pp="$(maximum "${plain_peaks[@]}")" 'BEGIN {
        printf "| %10.1f | %7.3f | %7.3f | %8.2fx | %5.2f-%-5.2f | %-7s | %6.2fx | %6.2fx | %-7s | %6.2fx |",
               b / 1048576, s, ps, q, lo, hi, m, hp, dp, pm, pp }')")
    staging_extra_rows+=("$(awk -v b="$sbytes" -v s="$(median "${r_times[@]}")" -v cs="$(median "${c_times[@]}")" \
        -v cq="$cq" -v clo="$clo" -v chi="$chi" -v qs="$(median "${q_times[@]}")" -v qq="$qq" -v qlo="$qlo" -v qhi="$qhi" \
        -v qpq="$qpq" -v qplo="$qplo" -v qphi="$qphi" \
        -v fs="$(median "${f_times[@]}")" -v fq="$fq" -v flo="$flo" -v fhi="$fhi" 'BEGIN {
        printf "| %10.1f | %7.3f | %7.3f | %7.2fx | %5.2f-%-5.2f | %7.3f | %7.2fx | %5.2f-%-5.2f | %8.2fx | %5.2f-%-5.2f | %7.3f | %9.2fx | %5.2f-%-5.2f |",
               b / 1048576, s, cs, cq, clo, chi, qs, qq, qlo, qhi, qpq, qplo, qphi, fs, fq, flo, fhi }')")
  done
fi

# QEL_SIM_CHECK=order and init against the same run without checks; checked and plain runs alternate.
load_checks=$(load)
if [ "$quick" = 1 ]; then cbytes=${BENCH_CHECK_BYTES:-67108864}; else cbytes=${BENCH_CHECK_BYTES:-268435456}; fi
check_rows=()
if [ -f "$case_dir/kernel_meta/bench_copy.json" ]; then
  "$bin/qel_bench_staging" case --dir "$case_dir" --name bench_copy --bytes "$cbytes"
  for check in order init; do
    # The targets: time 1.5x and peak 3x the tensor for order, time 1.2x for init.
    if [ "$check" = order ]; then time_target=1.5; peak_target=3; else time_target=1.2; peak_target=-; fi
    k_times=(); r_times=(); ratios=(); k_peaks=(); r_peaks=()
    for ((i = 0; i < pairs; i++)); do
      if [ $((i % 2)) = 0 ]; then
        QEL_SIM_CHECK=$check stage "check_$check" run_case; k=$took; stage run run_case; r=$took
      else
        stage run run_case; r=$took; QEL_SIM_CHECK=$check stage "check_$check" run_case; k=$took
      fi
      k_times+=("$k"); r_times+=("$r"); ratios+=("$(ratio "$k" "$r")")
      k_peaks+=("$(peak_of "check_$check" peak_extra_bytes "$cbytes")" "$(peak_of "check_$check" child_peak_bytes "$cbytes")")
      r_peaks+=("$(peak_of run peak_extra_bytes "$cbytes")" "$(peak_of run child_peak_bytes "$cbytes")")
    done
    read -r q lo hi <<<"$(spread "${ratios[@]}")"
    kp=$(maximum "${k_peaks[@]}")
    pm=-; pt=-; if [ "$peak_target" != - ]; then pm=$(verdict "$kp" "$peak_target"); pt=${peak_target}x; fi
    check_rows+=("$(awk -v c="$check" -v b="$cbytes" -v ks="$(median "${k_times[@]}")" -v rs="$(median "${r_times[@]}")" \
        -v q="$q" -v lo="$lo" -v hi="$hi" -v t="$time_target" -v m="$(verdict "$q" "$time_target")" -v kp="$kp" \
        -v rp="$(maximum "${r_peaks[@]}")" -v pt="$pt" -v pm="$pm" 'BEGIN {
        printf "| %-5s | %10.1f | %7.3f | %7.3f | %6.2fx | %5.2f-%-5.2f | %4.1fx | %-7s | %6.2fx | %6.2fx | %5s | %-7s |",
               c, b / 1048576, ks, rs, q, lo, hi, t, m, kp, rp, pt, pm }')")
  done
  rm -f "$input" "$output"
fi

# --- tiny case ----------------------------------------------------------------------------------
# run_kernel of the `add` example against a bare C host that uses nothing of the project (it defines
# the SDK functions the kernel object imports and runs its 8 blocks on threads); then against the
# floor of the work a run requires, done the bare host's way in C (qel_bench_req_c: a device process,
# device memory shared with it, the data path's buffers and 0xA5 fill, the case's files read and the
# output, dump and text written), and that floor against the bare host. The floors of the design are
# extra rows: the bare host that takes the print workspace from the runtime, and the floor of what the
# tool's design must do (qel_bench_tiny floor: parse the case files, stage, run the blocks, in a device
# process of its own when isolated, write the output and the printf text). Short runs, so more pairs.
load_tiny=$(load)
tiny_rows=()
tiny_dir=$build/bench/tiny
# The print workspace of the add kernel as bench/CMakeLists.txt builds it.
tiny_workspace=16384
# One row: label, A's command, B's command, the environment words of each side (may be empty), and
# the row's target ratio (- for none).
tiny_row() {
  "$bin/qel_bench_tiny" pairs --pairs "$tiny_pairs" --dir "$tiny_dir" --a "$2" --b "$3" --a-env "$4" \
    --b-env "$5" >"$work/tiny.txt"
  local r_times=() b_times=() ratios=() a b q lo hi m=- t=-
  while read -r a b; do
    r_times+=("$a"); b_times+=("$b"); ratios+=("$(ratio "$a" "$b")")
  done < <(sed -n 's/^pair=//p' "$work/tiny.txt")
  read -r q lo hi <<<"$(spread "${ratios[@]}")"
  if [ "$6" != - ]; then m=$(verdict "$q" "$6"); t=${6}x; fi
  tiny_rows+=("$(awk -v l="$1" -v n="$tiny_pairs" -v s="$(median "${r_times[@]}")" -v c="$(median "${b_times[@]}")" \
      -v q="$q" -v lo="$lo" -v hi="$hi" -v t="$t" -v m="$m" 'BEGIN {
      printf "| %-62s | %5d | %7.2f | %7.2f | %6.2fx | %5.2f-%-5.2f | %6s | %-7s |", l, n, s * 1000, c * 1000, q, lo, hi, t, m }')")
}
if [ -f "$tiny_dir/kernel_meta/add.json" ]; then
  if [ "$quick" = 1 ]; then tiny_pairs=$pairs; else tiny_pairs=$((pairs * 8 + 1)); fi
  # The bare C host and the floor of the required work link the C library and nothing else.
  for c_host in qel_bench_bare_c qel_bench_req_c; do
    while read -r lib; do
      case $lib in
        libc.so.* | ld-linux*) ;;
        *) echo "bench: $c_host links $lib; it must use nothing but the C library"; exit 1 ;;
      esac
    done < <(readelf -d "$bin/$c_host" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  done
  head -c 512 /dev/urandom >"$tiny_dir/kernel_meta/x.bin"
  head -c 512 /dev/urandom >"$tiny_dir/kernel_meta/y.bin"
  text=kernel_meta/add_printf.data/add.txt
  mkdir -p "$work/bare_c/out"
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
  # The bare C host's print workspace, analysed, gives run_kernel's printf text.
  (cd "$tiny_dir" && rm -f output/z.bin add_bare_c_workspace.data &&
     "$bin/qel_bench_bare_c" add 8 "$tiny_workspace" && cmp -s output/z.bin "$work/z_run.bin" &&
     cd "$work/bare_c" && "$bin/qel_bench_printf" analyse --dump "$tiny_dir/add_bare_c_workspace.data" --name add \
       --out-dir "$work/bare_c/out" --reps 1 >/dev/null && cmp -s "$work/bare_c/out/add.txt" "$tiny_dir/$text") || {
    echo "bench: the bare C host failed, or its output/z.bin or analysed print workspace differs from run_kernel's"
    exit 1
  }
  # The floor of the required work writes run_kernel's output/z.bin and printf text.
  (cd "$tiny_dir" && rm -f output/z.bin add_req_c.txt &&
     "$bin/qel_bench_req_c" add 8 "$tiny_workspace" >"$work/req_c_out.txt" && cmp -s output/z.bin "$work/z_run.bin" &&
     cmp -s add_req_c.txt "$text" && cmp -s "$work/req_c_out.txt" "$text") || {
    echo "bench: the floor of the required work failed, or its output/z.bin or printf text differs from run_kernel's"
    exit 1
  }
  run="$bin/run_kernel add"
  floor="$bin/qel_bench_tiny floor --name add"
  tiny_row "add / bare C host" "$run" "$bin/qel_bench_bare_c add 8 $tiny_workspace" "" "" 2.0
  tiny_row "add / required work, 2 processes (C; not a target)" "$run" "$bin/qel_bench_req_c add 8 $tiny_workspace" \
    "" "" -
  tiny_row "required work, 2 processes (C) / bare C host (not a target)" "$bin/qel_bench_req_c add 8 $tiny_workspace" \
    "$bin/qel_bench_bare_c add 8 $tiny_workspace" "" "" -
  tiny_row "add / bare host with the runtime (not a target)" "$run" "$bin/qel_bench_tiny bare --name add --blocks 8" \
    "" "" -
  tiny_row "add / design floor, device process (not a target)" "$run" "$floor --isolate 1" "" "" -
  tiny_row "add QEL_SIM_ISOLATE=0 / design floor, 1 process (not a target)" "$run" "$floor --isolate 0" \
    QEL_SIM_ISOLATE=0 "" -
  tiny_row "add / add QEL_SIM_ISOLATE=0" "$run" "$run" "" QEL_SIM_ISOLATE=0 -
  tiny_row "floor, device process / floor, 1 process (not a target)" "$floor --isolate 1" "$floor --isolate 0" "" "" -
fi

# --- device check modes ---------------------------------------------------------------------------
# Each mode of QEL_SIM_CHECK against the same run without checks: on the add example (run_kernel,
# pairs in turn as in the tiny case) and on the staging case at the checks' size; bounds,init,print is
# qel run's default. Then the add example's kernel object with debug information (qel_add_kernel's
# -g, the default) against the same object built with -g0: its size and run_kernel's time.
modes=(bounds init print order bounds,init,print bounds,init,print,order)
mode_tiny_rows=()
mode_staging_rows=()
debug_info_row=""
sanitize_rows=()
if [ "${#tiny_rows[@]}" -gt 0 ]; then
  for mode in "${modes[@]}"; do
    tiny_row "add QEL_SIM_CHECK=$mode / add" "$run" "$run" "QEL_SIM_CHECK=$mode" "" -
    mode_tiny_rows+=("${tiny_rows[-1]}")
    unset 'tiny_rows[-1]'
  done
  if [ -f "$tiny_dir/kernel_meta/add_g0.o" ]; then
    tiny_row "add (kernel built with -g) / add_g0 (the same built with -g0)" "$run" "$bin/run_kernel add_g0" "" "" -
    debug_info_row="${tiny_rows[-1]}"
    unset 'tiny_rows[-1]'
    debug_sizes="$(stat -c %s "$tiny_dir/kernel_meta/add.o") bytes with -g, $(stat -c %s "$tiny_dir/kernel_meta/add_g0.o") without"
  fi
  # The add kernel built with AddressSanitizer (SANITIZE address), which runs in its own device
  # program, against the plain one: not a target, the cost of the exact check.
  if [ -f "$tiny_dir/kernel_meta/add_asan.o" ]; then
    tiny_row "add_asan (kernel built with SANITIZE address) / add" "$bin/run_kernel add_asan" "$run" "" "" -
    sanitize_rows+=("${tiny_rows[-1]}")
    unset 'tiny_rows[-1]'
  fi
  if [ -f "$tiny_dir/kernel_meta/add_tsan.o" ]; then
    tiny_row "add_tsan (kernel built with SANITIZE thread) / add" "$bin/run_kernel add_tsan" "$run" "" "" -
    sanitize_rows+=("${tiny_rows[-1]}")
    unset 'tiny_rows[-1]'
  fi
fi
if [ -f "$case_dir/kernel_meta/bench_copy.json" ]; then
  "$bin/qel_bench_staging" case --dir "$case_dir" --name bench_copy --bytes "$cbytes"
  for mode in "${modes[@]}"; do
    k_times=(); r_times=(); ratios=(); k_peaks=()
    for ((i = 0; i < pairs; i++)); do
      if [ $((i % 2)) = 0 ]; then
        QEL_SIM_CHECK=$mode stage "mode_$mode" run_case; k=$took; stage run run_case; r=$took
      else
        stage run run_case; r=$took; QEL_SIM_CHECK=$mode stage "mode_$mode" run_case; k=$took
      fi
      k_times+=("$k"); r_times+=("$r"); ratios+=("$(ratio "$k" "$r")")
      k_peaks+=("$(peak_of "mode_$mode" peak_extra_bytes "$cbytes")" "$(peak_of "mode_$mode" child_peak_bytes "$cbytes")")
    done
    read -r q lo hi <<<"$(spread "${ratios[@]}")"
    mode_staging_rows+=("$(awk -v c="$mode" -v b="$cbytes" -v ks="$(median "${k_times[@]}")" -v rs="$(median "${r_times[@]}")" \
        -v q="$q" -v lo="$lo" -v hi="$hi" -v kp="$(maximum "${k_peaks[@]}")" 'BEGIN {
        printf "| %-23s | %10.1f | %7.3f | %7.3f | %6.2fx | %5.2f-%-5.2f | %6.2fx |", c, b / 1048576, ks, rs, q, lo, hi, kp }')")
  done
  rm -f "$input" "$output"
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
echo "Printf analysis: 48 cores, 256-byte slots full of records, analysed into a text file (load at the start: $load_printf)"
echo "($pairs pairs of the analysis and its two floors in turn; seconds = medians; a ratio is the median of the"
echo " pairs' ratios, then their range; to_chars = a std::to_chars loop writing the same text, snprintf = snprintf"
echo " of the same values, both byte-identical to the analysis's text; peak = memory the analysis added / dump size;"
echo " targets: <= 1.15x the to_chars loop, peak <= 1.1x)"
echo "| size  | dump MiB |   records | text MiB |    MiB/s | seconds | chars s | snpr. s | /chars | range       | 1.15x   | /snpr. | range       |  peak  | 1.1x    |"
echo "|-------|----------|-----------|----------|----------|---------|---------|---------|--------|-------------|---------|--------|-------------|--------|---------|"
printf '%s\n' "${printf_rows[@]}"
echo "The same runs against the floor of the work the analysis is required to do (not a target): the to_chars loop"
echo " reading the dump, and the dump deleted once the text is written (req.); req./chars = what the deletion costs"
echo "| size  | seconds | chars s | req. s  | /req.  | range       | req./chars |"
echo "|-------|---------|---------|---------|--------|-------------|------------|"
printf '%s\n' "${printf_required_rows[@]}"
echo
if [ "${#staging_rows[@]}" -gt 0 ]; then
  echo "Staging: RunKernel of a copy kernel, one input tensor and one output of the same size (load at the start: $load_staging)"
  echo "($pairs pairs of the run, a plain host (read the file, copy on 8 threads, write), cp and the two floors in turn,"
  echo " wall seconds of each process; seconds = medians, ratio = median of the pairs' ratios and their range; peaks"
  echo " over the tensor size: what the run added to its process, the device process's whole peak, the plain host's;"
  echo " targets: <= 2.5x the plain host, the larger peak <= 3x)"
  echo "| tensor MiB | run s   | plain s | run/plain | range       | 2.5x    | host pk | dev. pk | 3x      | plain pk |"
  echo "|------------|---------|---------|-----------|-------------|---------|---------|---------|---------|----------|"
  printf '%s\n' "${staging_rows[@]}"
  echo "The same runs against cp of the input file and two floors (not targets): the work the data path"
  echo " requires (req.: read into the runner's buffer, the host staging buffer, device memory, the output's device"
  echo " memory filled with 0xA5, copied on 8 threads as the kernel does, copied back, written; each buffer a fresh"
  echo " mapping touched once, one process), its time against the plain host's (req/plain: where it is above 2.5x the"
  echo " target is out of the required work's reach), and the design's (the same, device memory shared pages)"
  echo "| tensor MiB | run s   | cp s    | run/cp   | range       | req. s  | run/req | range       | req/plain | range       | design s | run/design | range       |"
  echo "|------------|---------|---------|----------|-------------|---------|---------|-------------|-----------|-------------|---------|------------|-------------|"
  printf '%s\n' "${staging_extra_rows[@]}"
  echo
  echo "Checks: the same case under QEL_SIM_CHECK=order or init against the run without checks (load at the start: $load_checks)"
  echo "($pairs pairs in turn; seconds = medians, ratio = median of the pairs' ratios and their range; peak = the larger"
  echo " of the host's added and the device process's peak over the tensor size, with checks and without)"
  echo "| check | tensor MiB | check s | run s   | ratio   | range       | target | met     | peak    | run pk  | peak  | met     |"
  echo "|-------|------------|---------|---------|---------|-------------|--------|---------|---------|---------|-------|---------|"
  printf '%s\n' "${check_rows[@]}"
else
  echo "Staging and checks: not run (the copy kernel's descriptor was not built: $case_dir/kernel_meta/bench_copy.json)"
fi
echo
if [ "${#tiny_rows[@]}" -gt 0 ]; then
  echo "Tiny case: run_kernel of the add example (8 blocks, printf to screen and file) against a bare C host that uses"
  echo "nothing of the project (defines the kernel's SDK functions, runs its 8 blocks on threads, writes z.bin and the"
  echo "print workspace), and floors of the design (not targets); pairs in turn, wall time of each process from its"
  echo "start to its exit; ms = medians of A and B, ratio = median of the pairs' A/B ratios and their range (load at"
  echo "the start: $load_tiny)"
  echo "| A / B                                                          | pairs | A ms    | B ms    | ratio   | range       | target | met     |"
  echo "|----------------------------------------------------------------|-------|---------|---------|---------|-------------|--------|---------|"
  printf '%s\n' "${tiny_rows[@]}"
else
  echo "Tiny case: not run (the add kernel's descriptor was not built: $tiny_dir/kernel_meta/add.json)"
fi
echo
echo "Device check modes: each QEL_SIM_CHECK mode against the same run without checks (bounds,init,print is qel"
echo "run's default; order also runs every launch twice, one block at a time). Pairs in turn; ratio = median of the"
echo "pairs' ratios and their range (load at the end: $(load))"
if [ "${#mode_tiny_rows[@]}" -gt 0 ]; then
  echo "| A / B                                                          | pairs | A ms    | B ms    | ratio   | range       | target | met     |"
  echo "|----------------------------------------------------------------|-------|---------|---------|---------|-------------|--------|---------|"
  printf '%s\n' "${mode_tiny_rows[@]}"
fi
if [ "${#mode_staging_rows[@]}" -gt 0 ]; then
  echo "| mode                    | tensor MiB | check s | run s   | ratio   | range       | peak    |"
  echo "|-------------------------|------------|---------|---------|---------|-------------|---------|"
  printf '%s\n' "${mode_staging_rows[@]}"
fi
if [ -n "$debug_info_row" ]; then
  echo "Debug information in the kernel object (qel_add_kernel's default -g): $debug_sizes"
  echo "| A / B                                                          | pairs | A ms    | B ms    | ratio   | range       | target | met     |"
  echo "|----------------------------------------------------------------|-------|---------|---------|---------|-------------|--------|---------|"
  echo "$debug_info_row"
fi
if [ "${#sanitize_rows[@]}" -gt 0 ]; then
  echo "Kernels built with a sanitizer (qel_add_kernel(... SANITIZE address|thread), each run in its device program)"
  echo "against the plain one (not targets):"
  echo "| A / B                                                          | pairs | A ms    | B ms    | ratio   | range       | target | met     |"
  echo "|----------------------------------------------------------------|-------|---------|---------|---------|-------------|--------|---------|"
  printf '%s\n' "${sanitize_rows[@]}"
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

# --- Python -------------------------------------------------------------------------------------
# The copy case from the Python module against RunKernel, in a script of its own (same build).
BUILD_DIR=$build BENCH_PAIRS=$pairs .ci/bench-python.sh $([ "$quick" = 1 ] && echo --quick)
