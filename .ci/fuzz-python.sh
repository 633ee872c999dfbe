#!/usr/bin/env bash
# Runs the Python fuzz scripts (fuzz/*_fuzz.py: Hypothesis over the readers of the Python module's
# messages, where a libFuzzer target cannot reach) for a bounded time each, side by side. A broken
# invariant or an exception fails the script; Hypothesis prints the falsifying input, and the end of
# each failed script's log is printed.
#
#   .ci/fuzz-python.sh [SCRIPT...]     (default: every fuzz/*_fuzz.py)
#
# Environment: FUZZ_SECONDS (per script, default 60), BUILD_DIR (for the logs, default
# build/h-qa-fuzz), QEL_PYTHON (default Debian's /usr/bin/python3, which has python3-hypothesis and
# python3-numpy; a pyenv shim first on PATH may have neither).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/h-qa-fuzz}
mkdir -p "$build"
seconds=${FUZZ_SECONDS:-60}
python=${QEL_PYTHON:-/usr/bin/python3}
scripts=("$@")
if [ "${#scripts[@]}" -eq 0 ]; then
  scripts=(fuzz/*_fuzz.py)
fi

t0=$SECONDS
pids=()
for s in "${scripts[@]}"; do
  name=$(basename "$s" .py)
  # The outer limit only guards against a script that does not stop by itself.
  timeout --signal=KILL "$((seconds + 300))" "$python" -B "$s" --seconds "$seconds" >"$build/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!scripts[@]}"; do
  name=$(basename "${scripts[$i]}" .py)
  status=0
  wait "${pids[$i]}" || status=$?
  if [ "$status" -eq 0 ]; then
    grep '^\[fuzz\]' "$build/$name.log" || printf '[fuzz] %s ok\n' "$name"
    continue
  fi
  failed=1
  printf '[fuzz] %-18s FAILED (exit %d); the end of its log:\n' "$name" "$status"
  tail -80 "$build/$name.log"
done
printf '[fuzz] Python scripts done in %ds\n' "$((SECONDS - t0))"
exit "$failed"
