#!/usr/bin/env bash
# The main job through a hosted mailbox: local servers speaking what
# Exchange Online speaks (IMAP over TLS, SMTP with STARTTLS, an OAuth2 token
# endpoint for the client-credentials grant) are started on loopback; the
# example mailbox is put into the IMAP server's INBOX; mailgate polls it
# through the driver and the mailbox connector and sends one fax record back
# out over SMTP, both logged in with a token got with a certificate. Every
# server is stopped by its process id at the end.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-demo-imap.XXXXXX")
chmod 755 "$work"  # the servers' own users reach their folders below it

servers_pid=
stop_servers() {
  if [ -n "$servers_pid" ]; then
    kill -TERM "$servers_pid" 2>/dev/null || true
    wait "$servers_pid" 2>/dev/null || true
    servers_pid=
  fi
}
trap stop_servers EXIT

echo "== the local servers (test CA, token service, Dovecot, SMTP), on loopback"
"$bin/hosted_servers" "$work/servers" --examples "$here/mailbox/inbox" \
  > "$work/servers.env" 2> "$work/servers.log" &
servers_pid=$!
for _ in $(seq 1 300); do
  grep -q '^READY$' "$work/servers.env" 2>/dev/null && break
  kill -0 "$servers_pid" 2>/dev/null || { echo "the servers did not start:"; cat "$work/servers.log"; exit 1; }
  sleep 0.1
done
grep -q '^READY$' "$work/servers.env" || { echo "the servers did not start in time"; exit 1; }
value() { sed -n "s/^$1=//p" "$work/servers.env"; }
IMAPS=$(value IMAPS) SMTP=$(value SMTP) TOKEN_URL=$(value TOKEN_URL) CA_FILE=$(value CA_FILE)
CLIENT=$(value CERTIFICATE_CLIENT) CERT=$(value CERTIFICATE_FILE) KEY=$(value KEY_FILE)
MAILDIR=$(value MAILDIR) SPOOL=$(value SMTP_SPOOL)
echo "  IMAP $IMAPS, SMTP $SMTP, token endpoint $TOKEN_URL (pid $servers_pid)"
echo

# The service folder: the driver's section of the example, the mailbox
# connector's section for the hosted mailbox.
mkdir -p "$work/Data" "$work/mailbox/received" "$work/outgoing"
{
  sed -n '1,/^\[Mailbox\]/p' "$here/mailbox/DRIVER.INI" | tr -d '\r'
  cat <<EOF
Inbox=$IMAPS/INBOX
Badmail=Badmail
OutputDirectory=mailbox\\received
ImapUser=fax@example.com
ImapCaFile=$CA_FILE
SmtpUrl=$SMTP
SmtpUser=fax@example.com
SmtpCaFile=$CA_FILE
Address=Fax Gateway <fax@example.com>
OAuth2TokenUrl=$TOKEN_URL
OAuth2CaFile=$CA_FILE
OAuth2ClientId=$CLIENT
OAuth2CertificateFile=$CERT
OAuth2KeyFile=$KEY
EOF
} | sed 's/$/\r/' > "$work/Data/DRIVER.INI"
mb() { "$bin/mailgate" --workdir "$work" --connector "$bin/mailbox_connector.so" "$@"; }

echo "== settings ($work/Data/DRIVER.INI, section Mailbox)"
sed -n '/^\[Mailbox\]/,$p' "$work/Data/DRIVER.INI" | tr -d '\r' | sed 's/^/  /'
echo

echo "== mailgate check"
mb check 2>&1 | sed 's/^/  /'
echo

echo "== the IMAP server's INBOX: $(find "$MAILDIR/new" "$MAILDIR/cur" -type f | wc -l) mails"
echo

echo "== mailgate poll over IMAP (text view)"
mb poll --format text
echo "   (a mail that is no mail at all went to the server's Badmail folder)"
echo

echo "== where the mail went"
echo "server INBOX: $(find "$MAILDIR/new" "$MAILDIR/cur" -type f | wc -l) mails left"
echo "server Badmail: $(find "$MAILDIR/.Badmail/new" "$MAILDIR/.Badmail/cur" -type f 2>/dev/null | wc -l) mail(s)"
echo "message store ($work/Data/store): $(find "$work/Data/store" -type f | wc -l) files"
echo "error log:"
tr -d '\r' < "$work/Data/error.log" | sed 's/^/  /'
echo

echo "== mailgate send over SMTP: one fax record back out as mail"
cp "$here/mailbox/outgoing/"* "$here/mailbox/files/pruefbericht-maerz.pdf" "$work/outgoing/"
cp "$here/mailbox/record.json" "$work/record.json"
mb send "$work/record.json"
sent=$(find "$SPOOL" -name '*.eml' | sort | tail -n 1)
echo "accepted by the SMTP server: $sent"
echo "its headers:"
sed '/^\r\{0,1\}$/q' "$sent" | tr -d '\r' | sed 's/^/  /'
echo

stop_servers
echo "== the servers stopped; what they counted (one login and one token for each"
echo "   mailgate process: check, poll, send)"
grep -E '^(DOVECOT_LOGINS|TOKENS_GRANTED)=' "$work/servers.env" | sed 's/^/  /'
echo "(scratch folder: $work)"
