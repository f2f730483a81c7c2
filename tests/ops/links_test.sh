#!/usr/bin/env bash
# mailgate links no component code: its own dependencies hold none of the
# libraries the mailbox connector brings, which come with the component's
# library when mailgate loads it.
#   links_test.sh MAILGATE
set -uo pipefail
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "FAIL: readelf lists no dependency of $1"; exit 1; }
if grep -E '^lib(gmime|curl|crypto|ssl|glib|gobject)' <<<"$needed"; then
  echo "FAIL: mailgate depends on the libraries above; only a component should"
  exit 1
fi
echo "mailgate needs: $(echo $needed)"
