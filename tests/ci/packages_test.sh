#!/usr/bin/env bash
# .ci/packages.sh with a recording apt-get first on PATH:
#   - packages that are installed (a native one that may also be installed for a foreign
#     architecture, and an architecture-independent one) give no output and no apt-get call, on
#     the first run and on the second;
#   - a missing package is installed, after one update, and nothing else is;
#   - --missing prints the missing names only and calls nothing;
#   - a missing foreign package (NAME:ARCH) is installed with the foreign copies that apt's plan
#     adds of packages installed here asked for at the installed versions, so that the machine's
#     own copies are not upgraded; when the archive lacks those versions, it is installed at the
#     archive's, and the packages that upgrades are named.
# Arguments: the script, a scratch directory.
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"
log=$work/apt-get.log
# "install -s" prints the plan in $work/plan, or $work/plan-pinned for a request with versions;
# with $work/fail-pinned, an installation of a request with versions fails.
cat >"$work/bin/apt-get" <<FAKE
#!/bin/sh
echo "\$*" >>"$log"
case " \$* " in
  *" -s "*=*) cat "$work/plan-pinned" 2>/dev/null ;;
  *" -s "*) cat "$work/plan" 2>/dev/null ;;
  *=*) [ ! -e "$work/fail-pinned" ] ;;
esac
FAKE
chmod +x "$work/bin/apt-get"
export PATH="$work/bin:$PATH"

fail() { echo "FAIL: $*" >&2; exit 1; }

native=$(dpkg --print-architecture)
foreign=arm64
if [ "$native" = arm64 ]; then foreign=amd64; fi
# A library installed here whose copy for the foreign architecture is not: the cross build's step may
# have installed foreign copies of some (libc6:arm64 among them), and the missing-package rows below
# need one that is still missing.
native_pkg=$(dpkg-query -W -f='${db:Status-Abbrev}|${Architecture}|${Multi-Arch}|${Package}\n' \
  | awk -F'|' -v arch="$native" '$1 == "ii " && $2 == arch && $3 == "same" { print $4 }' \
  | while read -r name; do
      if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$name:$foreign" 2>/dev/null)" != "ii " ]; then
        echo "$name"
        break
      fi
    done)
[ -n "$native_pkg" ] || fail "no library installed here without its $foreign copy to test with"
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

native_version=$(dpkg-query -W -f='${Version}' "$native_pkg:$native")
cat >"$work/plan" <<PLAN
Inst $native_pkg [$native_version] (9:99 Debian-Security:12/stable-security [$native])
Inst $native_pkg:$foreign (9:99 Debian-Security:12/stable-security [$foreign]) []
Inst qel-no-such-lib:$foreign (1.0 Debian:12/stable [$foreign])
Inst qel-no-such-tool (1.0 Debian:12/stable [$native])
PLAN
cat >"$work/plan-pinned" <<PLAN
Inst $native_pkg:$foreign ($native_version Debian:12/stable [$foreign]) []
Inst qel-no-such-lib:$foreign (1.0 Debian:12/stable [$foreign])
PLAN
out=$("$script" "$native_pkg" "qel-no-such-lib:$foreign" 2>&1)
expected_out="installing: qel-no-such-lib:$foreign
at the versions installed here: $native_pkg:$foreign=$native_version"
[ "$out" = "$expected_out" ] || fail "foreign package, output: $out"
expected="update -q
install -s -q --no-install-recommends qel-no-such-lib:$foreign
install -s -q --no-install-recommends qel-no-such-lib:$foreign $native_pkg:$foreign=$native_version
install -y -q --no-install-recommends qel-no-such-lib:$foreign $native_pkg:$foreign=$native_version"
[ "$(cat "$log")" = "$expected" ] || fail "foreign package, apt-get calls: $(cat "$log")"
rm -f "$log"

# The missing package itself has a copy here: it is the one asked for at the installed version.
cat >"$work/plan" <<PLAN
Inst $native_pkg:$foreign (9:99 Debian-Security:12/stable-security [$foreign]) []
PLAN
out=$("$script" "$native_pkg:$foreign" 2>&1)
[ "$(tail -1 <<<"$out")" = "at the versions installed here: $native_pkg:$foreign=$native_version" ] \
  || fail "pinned missing package, output: $out"
[ "$(tail -1 "$log")" = "install -y -q --no-install-recommends $native_pkg:$foreign=$native_version" ] \
  || fail "pinned missing package, apt-get calls: $(cat "$log")"
rm -f "$log"

cat >"$work/plan" <<PLAN
Inst $native_pkg [$native_version] (9:99 Debian-Security:12/stable-security [$native])
Inst $native_pkg:$foreign (9:99 Debian-Security:12/stable-security [$foreign]) []
Inst qel-no-such-lib:$foreign (1.0 Debian:12/stable [$foreign])
PLAN
touch "$work/fail-pinned"
out=$("$script" "qel-no-such-lib:$foreign" 2>&1) || fail "the fallback to the archive's versions failed: $out"
[ "$(tail -1 <<<"$out")" = "the archive lacks the versions installed here; installing qel-no-such-lib:$foreign at the archive's versions upgrades: $native_pkg" ] \
  || fail "fallback, output: $out"
[ "$(tail -1 "$log")" = "install -y -q --no-install-recommends qel-no-such-lib:$foreign" ] \
  || fail "fallback, apt-get calls: $(cat "$log")"
echo "ok"
