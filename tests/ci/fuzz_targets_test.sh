#!/usr/bin/env bash
# .ci/fuzz.sh runs, by default, every fuzz target that the build defines: also those that
# fuzz/targets.cmake adds only when their code is built (qel's readers).
# Arguments: the script, a scratch build directory, then the names the build defines.
set -euo pipefail
script=$1
work=$2
shift 2
# The scratch build is configured for this machine; it must not stay behind in a cross build's
# tree, whose objects .ci/arm.sh checks for the target architecture.
rm -rf "$work"
trap 'rm -rf "$work" "$work.configure.log"' EXIT
expected=$(printf '%s\n' "$@" | sort)
listed=$(BUILD_DIR="$work" "$script" --list | sort)
if [ "$listed" != "$expected" ]; then
  echo "FAIL: .ci/fuzz.sh would run:" $listed "; the build defines:" $expected >&2
  exit 1
fi
echo "ok: $(echo $listed)"
