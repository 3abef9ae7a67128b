#!/bin/bash
# Installs the build tree into a fresh prefix with `cmake --install` and checks what lands there:
# the files, the units (their ExecStart follows the prefix; systemd-analyze verify), the manual
# pages (rendered without a warning) and the bash completion (it completes the actions and
# options). Exit 77 (skipped) only when a checking tool is missing, after every other check passed.
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
missing=()
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! timeout 120 cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi

files=$(cd "$prefix" && find . -type f -printf '%m %P\n' | sort)
expected=$(printf '%s\n' \
  "644 lib/systemd/system/usermgmtd.service" \
  "644 lib/systemd/system/usermgmtd.socket" \
  "644 share/bash-completion/completions/usermgmtctl" \
  "644 share/man/man1/usermgmtctl.1" \
  "644 share/man/man8/usermgmtd.8" \
  "755 bin/usermgmtctl" \
  "755 sbin/usermgmtd" | sort)
[ "$files" = "$expected" ] || fail "installed files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

units=$prefix/lib/systemd/system
grep -qx "ExecStart=$prefix/sbin/usermgmtd" "$units/usermgmtd.service" ||
  fail "unit: $(grep ExecStart "$units/usermgmtd.service")"
grep -Eq '@[A-Z_]+@' "$units/usermgmtd.service" && fail "unit has an unfilled placeholder"
grep -qx 'ListenStream=/run/usermgmt.sock' "$units/usermgmtd.socket" || fail "socket unit: ListenStream"
"$prefix/bin/usermgmtctl" --help | grep -q '^Usage: usermgmtctl' || fail "usermgmtctl --help"

if command -v man >/dev/null; then
  for page in man8/usermgmtd.8 man1/usermgmtctl.1; do
    report=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/$page" 2>&1 >/dev/null) ||
      fail "man $page failed"
    [ -z "$report" ] || fail "man $page warns:"$'\n'"$report"
  done
else
  missing+=(man)
fi

# Completes as bash would at `usermgmtctl WORDS... CURRENT<tab>`: prints the candidates.
complete_at() {
  bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" && shift &&
    COMP_WORDS=(usermgmtctl "$@") && COMP_CWORD=$# && COMP_LINE="usermgmtctl $*" &&
    COMP_POINT=${#COMP_LINE} && _usermgmtctl && printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' \
    _ "$prefix/share/bash-completion/completions/usermgmtctl" "$@"
}
if [ -r /usr/share/bash-completion/bash_completion ]; then
  while IFS='|' read -r words current want; do
    # shellcheck disable=SC2086 # the words are split on purpose
    got=$(complete_at $words "$current") || fail "completion at '$words $current' failed"
    [ "$got" = "$want" ] || fail "completion at '$words $current': '$got', expected '$want'"
  done <<'CASES'
||create_user get_samba_status get_users
|get|get_samba_status get_users
|--|--help --raw --socket --timeout --version
get_users|-|--help --raw --socket --timeout --version
create_user|--|--admin --help --password-stdin --raw --socket --timeout --username --version
--raw|c|create_user
--timeout 5|get_|get_samba_status get_users
CASES
else
  missing+=(bash-completion)
fi

if command -v systemd-analyze >/dev/null; then
  # verify also looks up the Documentation= pages: the installed ones.
  if ! report=$(MANPATH=$prefix/share/man systemd-analyze verify "$units/usermgmtd.socket" "$units/usermgmtd.service" 2>&1) ||
    [ -n "$report" ]; then
    fail "systemd-analyze verify:"$'\n'"$report"
  fi
else
  missing+=(systemd-analyze)
fi

[ "$failures" -eq 0 ] || exit 1
if ((${#missing[@]})); then
  echo "SKIP: missing ${missing[*]}; those checks did not run"
  exit 77
fi
echo "cmake --install: files, units, manual pages and completion as expected"
