#!/usr/bin/env bash
# The Debian package: built by CPack from this build, unpacked into a scratch
# root (dpkg -x: no change to the system), then the example run from the
# unpacked files alone: `mailgate info`, a poll of the example mailbox and
# `mailgate check`, with no LD_LIBRARY_PATH.
#   package_test.sh BUILD_DIR
set -uo pipefail
build=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack could not build the package"; }
deb=$(ls "$scratch"/out/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $scratch/out"

# Dependencies are computed from what the programs link.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libgmime-3.0-0 libstdc++6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: got \"$depends\""
done
# The maintainer scripts make the user and folders; the registry is a conffile.
dpkg-deb -e "$deb" "$scratch/control"
grep -q 'useradd --system' "$scratch/control/postinst" || fail "postinst makes no system user"
for script in postinst prerm postrm; do
  sh -n "$scratch/control/$script" || fail "$script is no valid shell script"
done
grep -qx '/etc/mailgate/components.reg' "$scratch/control/conffiles" || fail "registry is no conffile"

root=$scratch/root
dpkg -x "$deb" "$root"
for f in usr/bin/mailgate 'usr/lib/mailgate/$28eo32.so' usr/lib/mailgate/libMSGOBJ32.so \
         usr/lib/mailgate/libplatform.so usr/lib/mailgate/mailbox_connector.so \
         usr/lib/mailgate/scripted_connector.so etc/mailgate/components.reg \
         usr/share/doc/mailgate/examples/DRIVER.INI usr/share/man/man1/mailgate.1 \
         usr/share/man/man5/mailgate-settings.5 usr/share/bash-completion/completions/mailgate \
         usr/lib/systemd/system/mailgate.service; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
# Every library the registry names is in the package, at its installed path.
while read -r lib; do
  [ -f "$root$lib" ] || fail "components.reg names $lib, which the package lacks"
done < <(grep -v '^#' "$root/etc/mailgate/components.reg" | sed -n 's/^{[^}]*} *= *//p')

# The example service folder, from the installed example files.
work=$scratch/work
mkdir -p "$work/Data" "$work/mailbox/received"
cp "$root/usr/share/doc/mailgate/examples/mailbox/DRIVER.INI" "$work/Data/DRIVER.INI"
cp -r "$root/usr/share/doc/mailgate/examples/mailbox/inbox" "$work/mailbox/inbox"
mkdir -p "$work/mailbox/inbox/tmp"
mailgate() {
  env -u LD_LIBRARY_PATH COMPONENT_REGISTRY=/nonexistent "$root/usr/bin/mailgate" --workdir "$work" \
    --connector "$root/usr/lib/mailgate/mailbox_connector.so" "$@"
}

info=$(mailgate info) || fail "mailgate info failed"
[ "$info" = '{"name":"Exchange Online","test_install":1,"initialised":1}' ] ||
  fail "mailgate info gave $info"
mailgate check >"$scratch/check.out" 2>&1 || { cat "$scratch/check.out"; fail "mailgate check"; }
grep -q "^driver $root/usr/lib/mailgate/\$28eo32.so: ok$" "$scratch/check.out" ||
  { cat "$scratch/check.out"; fail "check did not find the installed driver"; }
# A poll stops at a mail it cannot read (moved to badmail), so poll on until
# the inbox is empty.
polled=
for _ in $(seq 1 20); do
  polled+=$(mailgate poll 2>>"$scratch/poll.err")$'\n' || fail "mailgate poll failed: $(cat "$scratch/poll.err")"
  [ -z "$(find "$work/mailbox/inbox/new" "$work/mailbox/inbox/cur" -type f)" ] && break
done
count=$(grep -c '"Subject"' <<<"$polled")
want=$(find "$root/usr/share/doc/mailgate/examples/mailbox/inbox" -type f | wc -l)
# One mail of the example is no mail at all and goes to badmail.
[ "$count" -eq $((want - 1)) ] || fail "polled $count fax messages, want $((want - 1)): $polled"
echo "package $(basename "$deb"): Depends: $depends; polled $count fax messages from the installed files"

# The maintainer scripts, run as dpkg would but in a mount namespace of their
# own over copies of /etc and /var/lib, so the system keeps no user or folder.
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "maintainer scripts: skipped (needs root and unshare)"
  exit 0
fi
mkdir -p "$scratch/etc"
cp -a /etc/. "$scratch/etc/"
unshare -m sh -s "$scratch" <<'SCRIPT' || fail "the maintainer scripts: $(cat "$scratch/scripts.log")"
set -e
scratch=$1
exec >"$scratch/scripts.log" 2>&1
mount --bind "$scratch/etc" /etc
mount -t tmpfs none /var/lib
mount -t tmpfs none /run
sh "$scratch/control/postinst" configure
sh "$scratch/control/postinst" configure    # again, as an upgrade would
owner() { stat -c '%U:%G %a' "$1"; }
getent passwd mailgate | grep -q ':/var/lib/mailgate:/usr/sbin/nologin$'
[ "$(owner /var/lib/mailgate)" = "mailgate:mailgate 750" ]
[ "$(owner /var/lib/mailgate/mailbox/inbox/new)" = "mailgate:mailgate 750" ]
[ "$(owner /etc/mailgate/secrets)" = "mailgate:mailgate 700" ]
[ "$(readlink /var/lib/mailgate/Data/DRIVER.INI)" = /etc/mailgate/DRIVER.INI ]
sh "$scratch/control/prerm" remove
sh "$scratch/control/postrm" purge
[ ! -e /var/lib/mailgate ] && [ ! -e /etc/mailgate/secrets ]
SCRIPT
echo "maintainer scripts: user and folders made, and removed on purge"
