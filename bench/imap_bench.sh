#!/usr/bin/env bash
# Our poll over IMAP against mbsync copying the same folder, in one run:
# Dovecot on loopback holds 1,000 mails (a text body and a PDF attachment,
# about 20 KB each) in one folder; mbsync copies the folder into a Maildir
# (nothing converted, nothing removed); then `mailgate poll` fetches every
# mail, converts it into a fax message and removes it from the server. Both
# log in once over TLS; both wall and processor times (of the client alone,
# not the server's) and the ratios are printed.
#   imap_bench.sh BUILD_DIR [MAILS]
# WRAP, when set, is put before mailgate (say "strace -c -f -o FILE"), to see
# inside the poll; its cost is then in the figures.
# SETTINGS, when set, are more lines of the [Mailbox] section (say
# "ImapClaims=no", to time the poll without claims).
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
bin=$build/bin
mails=${2:-1000}
command -v mbsync >/dev/null || { echo "mbsync is missing (Debian package isync)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-bench-imap.XXXXXX")
chmod 755 "$work"

servers_pid=
finish() {
  if [ -n "$servers_pid" ]; then
    kill -TERM "$servers_pid" 2>/dev/null || true
    wait "$servers_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

"$bin/hosted_servers" "$work/servers" --mails "$mails" Bench \
  > "$work/servers.env" 2> "$work/servers.log" &
servers_pid=$!
for _ in $(seq 1 1200); do
  grep -q '^READY$' "$work/servers.env" 2>/dev/null && break
  kill -0 "$servers_pid" 2>/dev/null || { cat "$work/servers.log"; exit 1; }
  sleep 0.1
done
grep -q '^READY$' "$work/servers.env" || { echo "the servers did not start in time"; exit 1; }
value() { sed -n "s/^$1=//p" "$work/servers.env"; }
imaps=$(value IMAPS) ca=$(value CA_FILE) password_file=$(value PASSWORD_FILE)
port=${imaps##*:}

# mbsync: the folder copied into a Maildir, pulled only.
mkdir -p "$work/mbsync"
cat > "$work/mbsyncrc" <<EOF
IMAPAccount bench
Host localhost
Port $port
User fax@example.com
PassCmd "cat $password_file"
TLSType IMAPS
CertificateFile $ca

IMAPStore remote
Account bench

MaildirStore local
Path $work/mbsync/
Inbox $work/mbsync/INBOX
SubFolders Verbatim

Channel bench
Far :remote:Bench
Near :local:Bench
Create Near
Sync Pull
SyncState *
EOF
# Older isync spells the TLS setting SSLType.
if ! mbsync -c "$work/mbsyncrc" --list bench >/dev/null 2>&1; then
  sed -i 's/^TLSType/SSLType/' "$work/mbsyncrc"
fi
# Once untimed, so Dovecot's index of the folder is built before either run.
mbsync -c "$work/mbsyncrc" --list bench >/dev/null 2>&1 || true

# Wall, user and system seconds of one command, into the named file.
TIMEFORMAT='%R %U %S'
timed() { local out=$1; shift; { time "$@" ; } 2> "$out.time"; }
cpu() { awk '{ printf "%.2f", $2 + $3 }' "$1.time"; }
wall() { awk '{ printf "%.2f", $1 }' "$1.time"; }

timed "$work/mbsync" mbsync -q -c "$work/mbsyncrc" bench
copied=$(find "$work/mbsync/Bench/new" "$work/mbsync/Bench/cur" -type f | wc -l)

# Ours: the driver and the mailbox connector through mailgate, logged in
# with a token of the client-credentials grant.
mkdir -p "$work/gw/Data" "$work/gw/received"
cat > "$work/gw/Data/DRIVER.INI" <<EOF
[ExchangeOnline]
TraceLog=off
[Mailbox]
Inbox=$imaps/Bench
Badmail=Badmail
OutputDirectory=received
ImapUser=fax@example.com
ImapCaFile=$ca
Outbox=outbox
Address=Fax Gateway <fax@example.com>
OAuth2TokenUrl=$(value TOKEN_URL)
OAuth2CaFile=$ca
OAuth2ClientId=$(value SECRET_CLIENT)
OAuth2SecretFile=$(value SECRET_FILE)
EOF
[ -z "${SETTINGS:-}" ] || printf '%s\n' "$SETTINGS" >> "$work/gw/Data/DRIVER.INI"
poll() {
  ${WRAP:-} "$bin/mailgate" --workdir "$work/gw" --connector "$bin/mailbox_connector.so" poll \
    > "$work/records.jsonl" 2> "$work/poll.err"
}
timed "$work/ours" poll
polled=$(wc -l < "$work/records.jsonl")
left=$(find "$(value MAILDIR)/.Bench/new" "$(value MAILDIR)/.Bench/cur" -type f | wc -l)

printf 'mails in the folder: %d; mbsync copied %d; our poll converted %d and left %d\n' \
  "$mails" "$copied" "$polled" "$left"
printf '%-22s %8s %12s\n' "" "wall s" "processor s"
printf '%-22s %8s %12s\n' "mbsync copy" "$(wall "$work/mbsync")" "$(cpu "$work/mbsync")"
printf '%-22s %8s %12s\n' "mailgate poll (ours)" "$(wall "$work/ours")" "$(cpu "$work/ours")"
printf 'ratio ours / mbsync: wall %s, processor %s\n' \
  "$(awk -v a="$(wall "$work/ours")" -v b="$(wall "$work/mbsync")" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v a="$(cpu "$work/ours")" -v b="$(cpu "$work/mbsync")" 'BEGIN { printf "%.2f", a / b }')"
[ -z "${SETTINGS:-}" ] || printf 'settings added: %s\n' "$(printf '%s' "$SETTINGS" | tr '\n' ' ')"
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
