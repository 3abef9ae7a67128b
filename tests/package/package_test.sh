#!/bin/bash
# Builds the Debian package from the build tree with cpack and checks it: the files it installs,
# its control fields and maintainer scripts, the unit (systemd-analyze verify), and a plain
# `cmake --install` into another prefix. Exit 77 (skipped) only when systemd-analyze is missing,
# after every other check has passed.
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! timeout 240 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

# Contents: the two programs and the unit, nothing else but their directories.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort)
expected=$(printf '%s\n' \
  "-rw-r--r-- ./lib/systemd/system/usermgmtd.service" \
  "-rwxr-xr-x ./usr/bin/usermgmtctl" \
  "-rwxr-xr-x ./usr/sbin/usermgmtd")
[ "$files" = "$expected" ] || fail "contents:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = usermgmtd ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
[ -n "$(field Version)" ] || fail "no Version"
depends=$(field Depends)
for dep in 'libc6' 'libstdc\+\+6' 'libgcc-s1' 'bash' 'coreutils' 'mawk \| awk' 'libc-bin'; do
  grep -Eq "(^|, )$dep( \(|,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
# smbstatus is optional: the service answers without it.
grep -q samba <<<"$depends" && fail "Depends names samba: $depends"
grep -Eq '(^|, )samba(,|$| )' <<<"$(field Recommends)" || fail "Recommends: $(field Recommends)"

# Maintainer scripts: present, executable, valid shell, all about the one unit.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  path="$work/control/$script"
  if [ ! -x "$path" ]; then
    fail "$script missing or not executable"
    continue
  fi
  sh -n "$path" || fail "$script is not valid shell"
  grep -q 'usermgmtd\.service' "$path" || fail "$script does not name usermgmtd.service"
done

# The installed files themselves.
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/lib/systemd/system/usermgmtd.service"
grep -qx 'ExecStart=/usr/sbin/usermgmtd' "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -Eq '@[A-Z_]+@' "$unit" && fail "unit has an unfilled placeholder"
"$work/root/usr/bin/usermgmtctl" --help | grep -q '^Usage: usermgmtctl' || fail "usermgmtctl --help"

# cmake --install into another prefix: the unit follows the prefix.
if timeout 120 cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  for f in sbin/usermgmtd bin/usermgmtctl; do
    [ -x "$work/prefix/$f" ] || fail "cmake --install: no $f"
  done
  grep -qx "ExecStart=$work/prefix/sbin/usermgmtd" "$work/prefix/lib/systemd/system/usermgmtd.service" ||
    fail "cmake --install: unit ExecStart"
else
  cat "$work/install.log" >&2
  fail "cmake --install"
fi

[ "$failures" -eq 0 ] || exit 1

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing (Debian package systemd); the unit was not verified"
  exit 77
fi
# verify also checks that ExecStart exists: point it at the extracted daemon.
mkdir "$work/verify"
sed "s|^ExecStart=/usr/sbin/usermgmtd\$|ExecStart=$work/root/usr/sbin/usermgmtd|" "$unit" \
  >"$work/verify/usermgmtd.service"
if ! report=$(systemd-analyze verify "$work/verify/usermgmtd.service" 2>&1) || [ -n "$report" ]; then
  echo "FAIL: systemd-analyze verify:"$'\n'"$report" >&2
  exit 1
fi
echo "systemd-analyze verify: clean"
