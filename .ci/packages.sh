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
#
# A foreign architecture's copy of a library that this machine has (libc6:arm64 beside libc6) must
# be the same version as the machine's own (Multi-Arch: same). Left to itself, apt takes the
# archive's newest version and upgrades the machine's copy to match, and with it what depends on
# that exact version (libc-bin, locales). So when foreign packages are missing, each foreign copy
# that apt would add of a package installed here is asked for at the version installed here; only
# when the archive no longer has that version does the installation fall back to apt's own choice,
# and it says which installed packages that upgrades.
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

foreign=0
for p in "${missing[@]}"; do
  if [[ "$p" == *:* ]]; then foreign=1; fi
done
if [ "$foreign" -eq 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  exit 0
fi

# apt's plan, as `apt-get install -s` prints it: "Inst NAME (VERSION ...)" for a package it adds,
# "Inst NAME [INSTALLED] (VERSION ...)" for one it upgrades.
plan() { apt-get install -s -q --no-install-recommends "$@" 2>/dev/null || true; }
upgrades() { sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' | tr '\n' ' ' | sed 's/ $//'; }

pins=()
while IFS= read -r name; do
  version=$(dpkg-query -W -f='${db:Status-Abbrev}|${Version}' "${name%%:*}:$native" 2>/dev/null || true)
  if [ "${version%%|*}" = "ii " ]; then
    pins+=("$name=${version#*|}")
  fi
done < <(plan "${missing[@]}" | sed -n 's/^Inst \([^ ]*:[^ ]*\) (.*/\1/p')

request=()
for p in "${missing[@]}"; do
  pinned=0
  for q in "${pins[@]}"; do
    if [ "${q%%=*}" = "$p" ]; then pinned=1; fi
  done
  if [ "$pinned" -eq 0 ]; then request+=("$p"); fi
done
request+=("${pins[@]}")

if [ "${#pins[@]}" -gt 0 ]; then
  echo "at the versions installed here: ${pins[*]}"
fi
upgraded=$(plan "${request[@]}" | upgrades)
if [ -n "$upgraded" ]; then
  echo "this also upgrades installed packages: $upgraded"
fi
if apt-get install -y -q --no-install-recommends "${request[@]}"; then
  exit 0
fi
if [ "${#pins[@]}" -eq 0 ]; then
  exit 1
fi
upgraded=$(plan "${missing[@]}" | upgrades)
echo "the archive lacks the versions installed here; installing ${missing[*]} at the archive's versions" \
  "upgrades: ${upgraded:-nothing}"
apt-get install -y -q --no-install-recommends "${missing[@]}"
