#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet; prints nothing and
# calls no apt-get when every one is there.
#
#   .ci/packages.sh [--missing] PACKAGE...
#
# A name without an architecture is a package of this machine's architecture
# (dpkg --print-architecture) or an architecture-independent one ("Architecture: all", such as
# header-only libraries); a name with one (libffi-dev:arm64) is checked as given. Names are checked
# qualified because once a foreign architecture's copy of a package is installed too (by
# .ci/arm.sh), the bare name is ambiguous to dpkg. --missing only prints the missing names, one a
# line, and installs nothing.
set -euo pipefail

list_only=0
if [ "${1:-}" = "--missing" ]; then
  list_only=1
  shift
fi

native=$(dpkg --print-architecture)

installed() {
  local name=$1 line
  if [[ "$name" == *:* ]]; then
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null)" = "ii " ]
    return
  fi
  if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$name:$native" 2>/dev/null)" = "ii " ]; then
    return 0
  fi
  # An architecture-independent package does not answer to a qualified name.
  while IFS= read -r line; do
    [ "$line" = "ii |all" ] && return 0
  done < <(dpkg-query -W -f='${db:Status-Abbrev}|${Architecture}\n' "$name" 2>/dev/null || true)
  return 1
}

missing=()
for p in "$@"; do
  installed "$p" || missing+=("$p")
done

if [ "$list_only" -eq 1 ]; then
  if [ "${#missing[@]}" -gt 0 ]; then
    printf '%s\n' "${missing[@]}"
  fi
  exit 0
fi
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
