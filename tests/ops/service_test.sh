#!/usr/bin/env bash
# The systemd unit passes `systemd-analyze verify`. Skipped (77) where
# systemd-analyze is missing. The unit names the installed mailgate; verify
# wants it to exist, so a copy of the unit runs the built one instead; the
# built manual pages answer its Documentation= lines.
#   service_test.sh UNIT_FILE MAILGATE MAN_PAGE...
set -uo pipefail
unit=$1 mailgate=$2
shift 2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-unit.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
grep -q '^ExecStart=/[^ ]*/mailgate .*poll --watch' "$unit" || { echo "FAIL: ExecStart"; exit 1; }
for want in User=mailgate ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes \
            ReadWritePaths= 'WorkingDirectory=/' LimitCORE=0; do
  grep -q "^$want" "$unit" || { echo "FAIL: the unit lacks $want"; exit 1; }
done
for page in "$@"; do
  mkdir -p "$scratch/man/man${page##*.}" && cp "$page" "$scratch/man/man${page##*.}/"
done
sed "s|^ExecStart=[^ ]*|ExecStart=$mailgate|" "$unit" > "$scratch/mailgate.service"
if ! out=$(MANPATH=$scratch/man systemd-analyze verify "$scratch/mailgate.service" 2>&1); then
  echo "FAIL: systemd-analyze verify:"; echo "$out"; exit 1
fi
# verify exits 0 on some warnings; anything it says about the unit is one.
if grep -i 'mailgate.service' <<<"$out"; then echo "FAIL: verify warned"; exit 1; fi
echo "systemd-analyze verify: ok"
