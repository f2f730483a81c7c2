#!/usr/bin/env bash
# Makes the mails of this folder as mail clients send them: signed and
# encrypted with S/MIME by the openssl command line, with a test CA and keys
# of our own (keys/, for tests only), a meeting invite, an HTML mail with an
# embedded logo, and a mail carrying tnef/winmail.dat.
#   tests/mailbox/mail/make-fixtures.sh            the mails, with the keys there
#   tests/mailbox/mail/make-fixtures.sh --new-keys  new keys and certificates first
# The mails are committed; run it again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- keys: a test CA, the sender, the gateway and a stranger --------------
if [ "${1:-}" = --new-keys ]; then
  cd keys
  openssl req -x509 -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 36500 \
    -subj "/O=Mailgate Test/CN=Mailgate Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  leaf() {  # name, subject, address
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$work/$1.csr" -subj "$2"
    printf '%s\n' "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=emailProtection" "subjectAltName=email:$3" >"$work/$1.ext"
    openssl x509 -req -in "$work/$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" \
      -days 36500 -extfile "$work/$1.ext" -out "$1.pem"
  }
  leaf sender "/O=Example Org/CN=Alice Sender/emailAddress=alice@example.org" alice@example.org 2
  leaf gateway "/O=Example Com/CN=Fax Gateway/emailAddress=fax@example.com" fax@example.com 3
  leaf other "/O=Example Net/CN=Someone Else/emailAddress=other@example.net" other@example.net 4
  # A CA the other certificates do not come from: a signature checked
  # against it cannot be verified.
  openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$work/stranger.key" \
    -out stranger-ca.pem -days 36500 -subj "/O=Elsewhere/CN=Stranger CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  chmod 600 ./*.key
  cd ..
fi

# Stored as a Maildir keeps mail: lines end in LF.
lf() { sed 's/\r$//'; }

# The headers a client puts above the MIME entity it signed or encrypted.
headers() {  # subject, message id
  printf '%s\n' "Date: Mon, 05 Jan 2026 09:30:00 +0100" \
    "From: Alice Sender <alice@example.org>" "To: Orders <5551234@fax.example.com>" \
    "Subject: $1" "Message-ID: <$2@example.org>"
}

# The order: a text and a small PDF, as the mail the sender meant.
pdf=$(printf '%%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' |
  base64 -w 76)
cat >"$work/order.mime" <<EOF
Content-Type: multipart/mixed; boundary="order-7c41"

--order-7c41
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Please fax the attached order to the supplier.
Gr=C3=BC=C3=9Fe, Alice

--order-7c41
Content-Type: application/pdf; name="order.pdf"
Content-Disposition: attachment; filename="order.pdf"
Content-Transfer-Encoding: base64

$pdf

--order-7c41--
EOF

sign() {  # extra openssl flags...
  openssl cms -sign -in "$work/order.mime" -signer keys/sender.pem -inkey keys/sender.key \
    -certfile keys/ca.pem "$@"
}

# A detached signature (multipart/signed), as most clients sign.
{ headers "Order 4711 (signed)" signed-detached; sign | lf; } >signed-detached.eml
# An opaque signature: the order inside the signature (smime.p7m).
{ headers "Order 4711 (opaque signature)" signed-opaque; sign -nodetach | lf; } >signed-opaque.eml
# The same as older clients label it.
{
  headers "Order 4711 (old S/MIME type)" signed-opaque-old
  sign -nodetach | sed 's|application/pkcs7-mime|application/x-pkcs7-mime|' | lf
} >signed-opaque-old.eml
# An opaque signature whose content was changed after signing.
{
  headers "Order 4711 (tampered)" signed-tampered
  sign -nodetach -outform DER -out "$work/signed.der"
  # The DER holds the order as it was signed; one letter of its text changes.
  LC_ALL=C sed 's/the supplier/the supplieR/' "$work/signed.der" >"$work/tampered.der"
  printf '%s\n' "MIME-Version: 1.0" \
    'Content-Type: application/pkcs7-mime; smime-type=signed-data; name="smime.p7m"' \
    'Content-Disposition: attachment; filename="smime.p7m"' \
    "Content-Transfer-Encoding: base64" ""
  base64 -w 64 "$work/tampered.der"
} | lf >signed-tampered.eml

# Signed, then encrypted: for the gateway's certificate, for someone else's,
# and with AES-GCM (authEnveloped-data).
sign -nodetach >"$work/signed.mime"
encrypt() {  # subject, message id, openssl flags...
  local subject=$1 id=$2
  shift 2
  { headers "$subject" "$id"; openssl cms -encrypt -in "$work/signed.mime" "$@" | lf; }
}
encrypt "Order 4711 (encrypted)" encrypted -aes256 keys/gateway.pem >encrypted.eml
encrypt "Order 4711 (encrypted, AES-GCM)" encrypted-gcm -aes-256-gcm keys/gateway.pem \
  >encrypted-gcm.eml
encrypt "Order 4711 (encrypted for another key)" encrypted-other -aes256 keys/other.pem \
  >encrypted-other-key.eml

# HTML with the company logo embedded by cid:, and an invoice.
logo=$(printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89' |
  base64 -w 76)
{
  headers "Invoice 2026-0007" html-logo
  cat <<EOF
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="mixed-01"

--mixed-01
Content-Type: multipart/related; boundary="related-02"; type="text/html"

--related-02
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: 7bit

<html><body><p><img src="cid:logo.png@01DC0001"></p>
<p>Please find the invoice attached.</p></body></html>

--related-02
Content-Type: image/png; name="logo.png"
Content-Disposition: inline; filename="logo.png"
Content-ID: <logo.png@01DC0001>
Content-Transfer-Encoding: base64

$logo

--related-02--

--mixed-01
Content-Type: application/pdf; name="invoice.pdf"
Content-Disposition: attachment; filename="invoice.pdf"
Content-Transfer-Encoding: base64

$pdf

--mixed-01--
EOF
} | lf >html-logo.eml

# A meeting invite as Outlook sends it: the text, its HTML, and the
# calendar entry, all three alternatives of one another.
{
  headers "Meeting: supplier review" invite
  cat <<EOF
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="alt-03"

--alt-03
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 7bit

Supplier review, Tuesday 13 January 2026, 10:00-11:00, room 2.14.

--alt-03
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: 7bit

<html><body><p>Supplier review, Tuesday 13 January 2026, 10:00&ndash;11:00, room 2.14.</p></body></html>

--alt-03
Content-Type: text/calendar; charset=utf-8; method=REQUEST
Content-Transfer-Encoding: 7bit

BEGIN:VCALENDAR
METHOD:REQUEST
PRODID:-//Example//Calendar//EN
VERSION:2.0
BEGIN:VEVENT
UID:040000008200E00074C5B7101A82E008
DTSTART:20260113T090000Z
DTEND:20260113T100000Z
SUMMARY:Supplier review
LOCATION:Room 2.14
ORGANIZER:mailto:alice@example.org
END:VEVENT
END:VCALENDAR

--alt-03--
EOF
} | lf >invite.eml

# Outlook's rich text: the plain text beside winmail.dat, which holds the
# files and the same text in RTF.
{
  headers "Rich text from Outlook" tnef
  cat <<EOF
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="tnef-04"

--tnef-04
Content-Type: text/plain; charset=us-ascii
Content-Transfer-Encoding: 7bit

Casdasdfasdfasd

--tnef-04
Content-Type: application/ms-tnef; name="winmail.dat"
Content-Disposition: attachment; filename="winmail.dat"
Content-Transfer-Encoding: base64

$(base64 -w 76 tnef/winmail.dat)

--tnef-04--
EOF
} | lf >tnef.eml
