#!/usr/bin/env bash
# `mailgate poll --watch` as the service runs it: one line on standard error
# per fax message taken in and per failure, an outage told when it begins
# and when it ends, and a clean stop on SIGTERM.
#   watch_test.sh BIN_DIR EXAMPLES_DIR
set -uo pipefail
bin=$1 examples=$2
w=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-watch.XXXXXX")
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$w"' EXIT
fail() { echo "FAIL: $*"; echo "standard error:"; sed 's/^/  /' "$w/err"; exit 1; }
mkdir -p "$w/Data" "$w/mailbox/received"
cp -r "$examples/inbox" "$w/mailbox/inbox"
mkdir -p "$w/mailbox/inbox/tmp"
cp "$examples/DRIVER.INI" "$w/Data/DRIVER.INI"
mails=$(find "$w/mailbox/inbox" -type f | wc -l)

"$bin/mailgate" --workdir "$w" --connector "$bin/mailbox_connector.so" poll --watch 1 \
  >"$w/out" 2>"$w/err" &
pid=$!
# Wait (at most 30 s) for a line in err matching $1, $2 times.
wait_for() {
  for _ in $(seq 1 300); do
    [ "$(grep -c -- "$1" "$w/err")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# Every mail but the broken one is taken in; the broken one is a failure.
wait_for '^mailgate: took in fax message ' $((mails - 1)) || fail "not every mail was reported"
wait_for '^mailgate: failure: .*Corrupted message' 1 || fail "the broken mail was not reported"
grep -qxF 'mailgate: took in fax message "Invoice 2026-0042 and signed delivery note" from dana.white@example.net for 2 recipients, 3 files' "$w/err" ||
  fail "the line of the invoice mail"
# A set-up gone wrong under a running service shows at the next poll, once
# however many polls it lasts, and so does its mending.
rm -r "$w/mailbox/received"
wait_for '^mailgate: polling failed (result 13); the error log says: .*output directory is missing' 1 ||
  fail "the missing folder was not reported"
sleep 3.5
[ "$(grep -c 'output directory is missing' "$w/err")" -eq 1 ] || fail "the outage was told more than once"
[ "$(grep -c 'OutputDirectory is not set' "$w/err")" -eq 1 ] ||
  fail "the connector told the outage more than once"
mkdir "$w/mailbox/received"
wait_for '^mailgate: polling works again$' 1 || fail "the end of the outage was not told"

kill -TERM "$pid"
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after SIGTERM"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM, want 0"
[ "$(tail -n 1 "$w/err")" = "mailgate: stopping on SIGTERM" ] || fail "no stopping line at the end"
[ "$(grep -c '"Subject"' "$w/out")" -eq $((mails - 1)) ] || fail "standard output lacks records"
echo "watch: ok"
