#!/usr/bin/env bash
# .ci/fuzz-instrumented.sh on objects compiled here with and without coverage counters:
#   - an object with code but no counters fails the target that links it, and the message names
#     the target, the library and the object; an object without code (data only) is not blind;
#   - a target whose every object with code has counters passes, with a count of those objects;
#   - a target the list does not name, an object that was not built and a missing list fail.
# Arguments: the script, a scratch directory, clang++.
set -euo pipefail
script=$1
work=$2
clangxx=$3
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

echo 'int Counted(int x) { return x > 3 ? x * 2 : x - 1; }' >"$work/counted.cpp"
echo 'int Blind(int x) { return x > 3 ? x * 2 : x - 1; }' >"$work/blind.cpp"
echo 'extern const int g_table[3] = {1, 2, 3};' >"$work/data.cpp"
"$clangxx" -c -O1 -fsanitize=fuzzer-no-link "$work/counted.cpp" -o "$work/counted.o"
"$clangxx" -c -O1 "$work/blind.cpp" -o "$work/blind.o"
"$clangxx" -c -O1 "$work/data.cpp" -o "$work/data.o"

cat >"$work/fuzz_linked_code.txt" <<LIST
mixed qel_fuzz_mixed $work/counted.o
mixed lib_of_blind $work/data.o $work/blind.o
clean qel_fuzz_clean $work/counted.o
clean lib_of_data $work/data.o
clean made_of_others 
LIST

status=0
err=$("$script" "$work" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "a blind object passed (status $status): $err"
grep -q '^\[fuzz\] mixed links lib_of_blind, whose code carries no coverage counters: blind.o$' <<<"$err" \
  || fail "the message does not name the target, library and object: $err"
! grep -q 'data.o\|counted.o\|clean' <<<"$err" || fail "an object with counters or without code was reported: $err"

out=$("$script" "$work" clean) || fail "a target with counters in all its code failed"
[ "$out" = "[fuzz] coverage counters in each of the 1 objects with code that 1 targets link" ] \
  || fail "unexpected summary: $out"

status=0
err=$("$script" "$work" clean absent 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] && grep -q 'names no target absent' <<<"$err" || fail "an unknown target: $status $err"

echo "gone qel_fuzz_gone $work/not-built.o" >"$work/fuzz_linked_code.txt"
status=0
err=$("$script" "$work" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] && grep -q 'not-built.o of qel_fuzz_gone is not built' <<<"$err" || fail "an object not built: $status $err"

rm "$work/fuzz_linked_code.txt"
status=0
err=$("$script" "$work" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] && grep -q 'fuzz_linked_code.txt does not exist' <<<"$err" || fail "no list: $status $err"
echo "ok"
