#!/usr/bin/env bash
# Fails when a fuzz target links code that carries no coverage counters: libFuzzer then gets no
# feedback from that code and explores it blind, while the run still looks green. The fuzz build
# writes $BUILD_DIR/fuzz_linked_code.txt, one line per target and each library of the project that
# it links (directly, through other libraries, or as the objects a shared library is made of):
# "<target> <library> <object files...>". Every object file with code must hold the counters that
# -fsanitize=fuzzer-no-link (section __sancov_cntrs) or trace-pc-guard (__sancov_guards) emits.
#
#   .ci/fuzz-instrumented.sh BUILD_DIR [TARGET...]     (default: every target the list names)
#
# READELF: the readelf to use (default readelf).
set -euo pipefail

build=${1:?usage: .ci/fuzz-instrumented.sh BUILD_DIR [TARGET...]}
shift
wanted=("$@")
list=$build/fuzz_linked_code.txt
readelf=${READELF:-readelf}
if [ ! -f "$list" ]; then
  echo "[fuzz] $list does not exist: configure the fuzz build first (.ci/fuzz.sh does)" >&2
  exit 1
fi

is_wanted() {
  local t
  [ "${#wanted[@]}" -eq 0 ] && return 0
  for t in "${wanted[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

# "counted", "no-code" or "blind" for one object file.
declare -A kind_of
object_kind() {
  local object=$1 sections
  if [ -z "${kind_of[$object]:-}" ]; then
    sections=$("$readelf" -SW "$object" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk '{ print $1, $5 }')
    if grep -qE '^__sancov_(cntrs|guards) ' <<<"$sections"; then
      kind_of[$object]=counted
    elif grep -qE '^\.text[^ ]* 0*[1-9a-f]' <<<"$sections"; then
      kind_of[$object]=blind
    else
      kind_of[$object]=no-code
    fi
  fi
  printf '%s' "${kind_of[$object]}"
}

failed=0
checked=0
targets_seen=()
while read -r target library objects; do
  is_wanted "$target" || continue
  [[ " ${targets_seen[*]} " == *" $target "* ]] || targets_seen+=("$target")
  # A shared library made only of other libraries' objects has none of its own: those are checked
  # on the lines of the libraries they come from.
  [ -n "$objects" ] || continue
  blind=()
  for object in $objects; do
    if [ ! -f "$object" ]; then
      echo "[fuzz] $target: $object of $library is not built" >&2
      failed=1
      continue
    fi
    kind=$(object_kind "$object")
    if [ "$kind" = no-code ]; then continue; fi
    checked=$((checked + 1))
    if [ "$kind" = blind ]; then blind+=("${object##*/}"); fi
  done
  if [ "${#blind[@]}" -gt 0 ]; then
    failed=1
    echo "[fuzz] $target links $library, whose code carries no coverage counters: ${blind[*]}" >&2
  fi
done <"$list"

for t in "${wanted[@]}"; do
  if [[ " ${targets_seen[*]} " != *" $t "* ]]; then
    echo "[fuzz] $list names no target $t" >&2
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "[fuzz] instrument every library a target links (fuzz/CMakeLists.txt)" >&2
  exit 1
fi
echo "[fuzz] coverage counters in each of the $checked objects with code that ${#targets_seen[@]} targets link"
