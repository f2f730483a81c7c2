#!/usr/bin/env bash
# The main job on the embedded example: a scratch service folder, the driver
# loaded by mailgate, and a mailbox replayed by the scripted connector.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-demo.XXXXXX")
mkdir -p "$work/Data"
printf '[ExchangeOnline]\r\nTraceLog=on\r\ncoversheet=Standard cover\r\nletterhead=Company\r\n' \
  > "$work/Data/DRIVER.INI"
cp "$here/scripted/script.json" "$work/script.json"
export CONNECTOR_SCRIPT="$work/script.json"
mg() { "$bin/mailgate" --workdir "$work" --connector "$bin/scripted_connector.so" "$@"; }

echo "== mailgate info"
mg info
echo
echo "== mailgate poll (scripted mailbox)"
mg poll
echo
echo "== trace log ($work/Data/\$28eo32.log)"
cat "$work/Data/\$28eo32.log" | tr -d '\r'
echo
echo "== connector journal"
cat "$work/journal.jsonl" 2>/dev/null || true
