#!/usr/bin/env bash
# .ci/packages.sh with a recording apt-get first on PATH:
#   - packages that are installed (a native one that may also be installed for a foreign
#     architecture, and an architecture-independent one) give no output and no apt-get call, on
#     the first run and on the second;
#   - a missing package is installed, after one update, and nothing else is;
#   - --missing prints the missing names only and calls nothing.
# Arguments: the script, a scratch directory.
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"
log=$work/apt-get.log
cat >"$work/bin/apt-get" <<FAKE
#!/bin/sh
echo "\$*" >>"$log"
FAKE
chmod +x "$work/bin/apt-get"
export PATH="$work/bin:$PATH"

fail() { echo "FAIL: $*" >&2; exit 1; }

native_pkg=libc6
indep_pkg=$(dpkg-query -W -f='${db:Status-Abbrev}|${Architecture}|${Package}\n' | awk -F'|' '$1 == "ii " && $2 == "all" && !found { print $3; found = 1 }')
[ -n "$indep_pkg" ] || fail "no architecture-independent package installed to test with"

for run in first second; do
  out=$("$script" "$native_pkg" "$indep_pkg" 2>&1)
  [ -z "$out" ] || fail "$run run with nothing missing printed: $out"
  [ ! -e "$log" ] || fail "$run run with nothing missing called apt-get: $(cat "$log")"
done

out=$("$script" "$native_pkg" qel-no-such-package "$indep_pkg" 2>&1)
[ "$out" = "installing: qel-no-such-package" ] || fail "unexpected output: $out"
expected="update -q
install -y -q --no-install-recommends qel-no-such-package"
[ "$(cat "$log")" = "$expected" ] || fail "apt-get calls: $(cat "$log")"
rm -f "$log"

out=$("$script" --missing "$native_pkg" qel-no-such-package "$native_pkg:$(dpkg --print-architecture)" "$indep_pkg")
[ "$out" = "qel-no-such-package" ] || fail "--missing printed: $out"
[ ! -e "$log" ] || fail "--missing called apt-get"
echo "ok"
