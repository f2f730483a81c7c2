#!/usr/bin/env bash
# The demo through Microsoft Graph: the example mailbox's mail put into the
# inbox of the Graph contract server, polled by mailgate through the driver
# and the mailbox connector's Graph store, and one fax record sent back out
# through the Graph transport. Tokens come from the loopback OAuth2 token
# service by the client-credentials grant; the contract server checks each
# one by introspection. Both servers run on 127.0.0.1 and are stopped by
# their process ids.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tests="$here/../tests/mailbox"
work=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-demo-graph.XXXXXX")
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop EXIT

# A server that prints its port as its first line; the port into $port.
start_server() {
  local name=$1
  shift
  "$@" > "$work/$name.port" 2> "$work/$name.log" &
  pids+=($!)
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$work/$name.port" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "demo-graph: the $name did not start; see $work/$name.log" >&2
  exit 1
}

echo "== a test CA and a certificate for 127.0.0.1 ($work/certs)"
mkdir -p "$work/certs"
(
  cd "$work/certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=Demo-CA -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj /CN=localhost -keyout server-key.pem -out server.csr 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile san.ext -out server-cert.pem 2>/dev/null
)

echo "== the OAuth2 token service and the Graph contract server"
mkdir -p "$work/secrets"
umask 077
printf 'demo-client-secret\n' > "$work/secrets/graph-client-secret"
umask 022
cat > "$work/tokens.json" <<EOF
{"clients": {"fax-gateway": {"secret": "demo-client-secret", "mailbox": "fax@example.com"}},
 "lifetime": 3600, "valid_after": 0}
EOF
start_server "token service" /usr/bin/python3 "$tests/token_service.py" \
  --cert "$work/certs/server-cert.pem" --key "$work/certs/server-key.pem" \
  --config "$work/tokens.json" --events "$work/token-events.jsonl" --lifetime 600
token_port=$port
start_server "Graph server" /usr/bin/python3 "$tests/graph_server.py" \
  --cert "$work/certs/server-cert.pem" --key "$work/certs/server-key.pem" \
  --state "$work/graph" --user fax@example.com --lifetime 600 \
  --introspect "https://127.0.0.1:$token_port/introspect" --introspect-ca "$work/certs/ca.pem"
graph_port=$port
echo "  token service on 127.0.0.1:$token_port, Graph on 127.0.0.1:$graph_port"

# The example mailbox's mail delivered into the Graph inbox, oldest first.
n=0
for f in "$here"/mailbox/inbox/new/* "$here"/mailbox/inbox/cur/*; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  cp "$f" "$work/graph/mail/inbox/AAMkDemo$n=.eml"
  touch -d "@$(( $(date +%s) - 1000 + n ))" "$work/graph/mail/inbox/AAMkDemo$n=.eml"
done
echo "  $n mails in the Graph inbox"

mkdir -p "$work/Data" "$work/mailbox/received" "$work/outgoing"
sed -n '1,/^\[Mailbox\]/p' "$here/mailbox/DRIVER.INI" | sed '$d' > "$work/Data/DRIVER.INI"
cat >> "$work/Data/DRIVER.INI" <<EOF
[Mailbox]
GraphUser=fax@example.com
GraphUrl=https://127.0.0.1:$graph_port/v1.0
GraphCaFile=certs\\ca.pem
OAuth2TokenUrl=https://127.0.0.1:$token_port/token
OAuth2ClientId=fax-gateway
OAuth2SecretFile=secrets\\graph-client-secret
OAuth2CaFile=certs\\ca.pem
OutputDirectory=mailbox\\received
Address=Fax Gateway <fax@example.com>
EOF
echo "settings (Data/DRIVER.INI):"
sed -n '/^\[Mailbox\]/,$p' "$work/Data/DRIVER.INI" | sed 's/^/  /'
echo

mg() { "$bin/mailgate" --workdir "$work" --connector "$bin/mailbox_connector.so" "$@"; }

echo "== mailgate check"
mg check
echo

folder_count() {
  local id
  for id in "$work"/graph/mail/*/; do
    if [ "$(cat "$id/.name")" = "$1" ]; then find "$id" -name '*.eml' | wc -l; return; fi
  done
  echo 0
}
echo "== mailgate poll through Graph"
# A poll that meets a mail it cannot read moves it to badmail and stops, so
# the demo polls until the Graph inbox is empty.
for _ in $(seq 1 20); do
  mg poll --format text
  [ "$(folder_count Inbox)" -eq 0 ] && break
done
echo
echo "Graph folders now: Inbox $(folder_count Inbox), Deleted Items $(folder_count 'Deleted Items')," \
  "Badmail $(folder_count Badmail)"
echo

echo "== mailgate send: one fax record out through Graph"
cp "$here/mailbox/outgoing/"* "$here/mailbox/files/pruefbericht-maerz.pdf" "$work/outgoing/"
cp "$here/mailbox/record.json" "$work/record.json"
mg send "$work/record.json"
sent=$(find "$work/graph/mail/sentitems" -name '*.eml' | head -n 1)
echo "kept in Sent Items: ${sent#"$work"/}"
echo "its headers:"
sed '/^\r\{0,1\}$/q' "$sent" | tr -d '\r' | sed 's/^/  /'
echo
echo "what the contract server was asked:"
sed 's/^/  /' "$work/graph/requests.log"
echo "token grants: $(grep -c '"event": "grant"' "$work/token-events.jsonl"), introspections:" \
  "$(grep -c '"event": "introspect"' "$work/token-events.jsonl")"
echo "(scratch folder: $work)"
