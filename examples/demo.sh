#!/usr/bin/env bash
# The main job on the embedded example: the example mailbox (a Maildir of
# real-looking mail) copied into a scratch service folder, polled by mailgate
# through the driver and the mailbox connector, and one fax record sent back
# out into the example outbox. Then the same driver with the scripted
# connector. Everything stays on disk; nothing needs a network.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-demo.XXXXXX")

# A service folder holding a copy of the example mailbox.
make_service_folder() {
  local dir=$1
  mkdir -p "$dir/Data" "$dir/mailbox/received" "$dir/outgoing"
  cp "$here/mailbox/DRIVER.INI" "$dir/Data/DRIVER.INI"
  cp -r "$here/mailbox/inbox" "$dir/mailbox/inbox"
  mkdir -p "$dir/mailbox/inbox/tmp" "$dir/mailbox/inbox/cur"
}
mailbox_left() { find "$1/mailbox/inbox/new" "$1/mailbox/inbox/cur" -type f | wc -l; }

make_service_folder "$work"
# A twin of the folder gives each message's JSON line beside its text view:
# polling takes a mail out of the mailbox, so one copy cannot show both.
make_service_folder "$work/twin"
mb() { "$bin/mailgate" --workdir "$work" --connector "$bin/mailbox_connector.so" "$@"; }
twin() { "$bin/mailgate" --workdir "$work/twin" --connector "$bin/mailbox_connector.so" "$@"; }

echo "== the example mailbox: $work/mailbox/inbox (settings: Data/DRIVER.INI)"
sed -n '/^\[Mailbox\]/,$p' "$work/Data/DRIVER.INI" | tr -d '\r' | sed 's/^/  /'
echo "  mail file, with its Subject header as it is stored:"
for f in "$work"/mailbox/inbox/new/* "$work"/mailbox/inbox/cur/*; do
  subject=$(grep -m1 -i '^Subject:' "$f" | cut -c10- || true)
  printf '  %-50s %s\n' "${f#"$work"/mailbox/inbox/}" "${subject:-(no Subject header)}"
done
echo

echo "== mailgate poll, one message at a time (text view, then the JSON line)"
n=0
for _ in $(seq 1 20); do
  text=$(mb poll --max 1 --format text)
  json=$(twin poll --max 1 2>/dev/null)
  if [ -n "$text" ]; then
    n=$((n + 1))
    echo "-- fax message $n"
    printf '%s\n' "$text"
    echo "   JSON: $json"
    echo
  elif [ "$(mailbox_left "$work")" -eq 0 ]; then
    break
  fi
done
echo "   ($n fax messages; a poll that meets a mail it cannot read moves it to badmail and returns 0)"
echo

echo "== where the files went"
echo "message store ($work/Data/store):"
ls -l "$work/Data/store" | tail -n +2 | awk '{printf "  %8s  %s\n", $5, $9}'
echo "connector output directory ($work/mailbox/received): $(find "$work/mailbox/received" -mindepth 1 | wc -l) entries left"
echo "inbox: $(mailbox_left "$work") mails left"
echo "badmail:"
find "$work/mailbox/badmail" -type f | sed "s|$work/||; s/^/  /"
echo "error log:"
tr -d '\r' < "$work/Data/error.log" | sed 's/^/  /'
echo

echo "== mailgate send: one fax record back out as mail"
cp "$here/mailbox/outgoing/"* "$here/mailbox/files/pruefbericht-maerz.pdf" "$work/outgoing/"
cp "$here/mailbox/record.json" "$work/record.json"
echo "record ($work/record.json):"
sed 's/^/  /' "$work/record.json"
mb send "$work/record.json"
sent=$(find "$work/mailbox/outbox/new" -type f | head -n 1)
echo "written into the outbox: ${sent#"$work"/}"
echo "its headers:"
sed '/^$/q' "$sent" | sed 's/^/  /'
echo "its parts:"
# Each part's Content-Type and Content-Disposition with their folded lines,
# after the mail's own Content-Type.
awk 'tolower($0) ~ /^content-(type|disposition):/ { n++; show = n > 1; if (show) print "  " $0; next }
     show && /^[ \t]/ { print "  " $0; next } { show = 0 }' "$sent"
echo "the record's files, deleted after the send: $(find "$work/outgoing" -type f | wc -l) left in outgoing/"
echo

echo "== the scripted connector: a mailbox replayed from a script"
scripted="$work/scripted"
mkdir -p "$scripted/Data"
printf '[ExchangeOnline]\r\nTraceLog=on\r\ncoversheet=Standard cover\r\nletterhead=Company\r\n' \
  > "$scripted/Data/DRIVER.INI"
cp "$here/scripted/script.json" "$scripted/script.json"
export CONNECTOR_SCRIPT="$scripted/script.json"
sc() { "$bin/mailgate" --workdir "$scripted" --connector "$bin/scripted_connector.so" "$@"; }
sc info
sc poll
echo "connector journal:"
sed 's/^/  /' "$scripted/journal.jsonl" 2>/dev/null || true
echo
echo "(scratch folder: $work; the driver's trace log is Data/\$28eo32.log there)"
