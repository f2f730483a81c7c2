#!/usr/bin/env bash
# mailgate check over broken set-ups: each row starts from a working copy of
# the example service folder, breaks one thing, and wants the exact line that
# names it and exit status 3. A loopback SMTP server (started here, stopped
# by its process id) answers the sender rows.
#   check_test.sh BIN_DIR SMTP_SERVER_SCRIPT EXAMPLES_DIR
set -uo pipefail
bin=$1 smtp_script=$2 examples=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mailgate-check.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  chmod -R u+rwx "$scratch" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null || { echo "openssl failed"; exit 1; }
mkdir -p "$scratch/spool"
coproc SERVER { exec /usr/bin/python3 "$smtp_script" --cert "$scratch/cert.pem" --key "$scratch/key.pem" \
  --user fax@example.com --password right-password --token right-token \
  --spool "$scratch/spool" --lifetime 120 2>"$scratch/server.log"; }
server_pid=$SERVER_PID
read -r -t 30 port <&"${SERVER[0]}" || { echo "the SMTP server did not start:"; cat "$scratch/server.log"; exit 1; }
# A port nothing listens on: taken from the system, then let go.
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
me=$(id -un)

# A working service folder at $w.
make_setup() {
  w=$1
  mkdir -p "$w/Data" "$w/mailbox/received" "$w/secrets"
  cp -r "$examples/inbox" "$w/mailbox/inbox"
  mkdir -p "$w/mailbox/inbox/tmp"
  cp "$examples/DRIVER.INI" "$w/Data/DRIVER.INI"
}
add_setting() { printf '%s\r\n' "$@" >> "$w/Data/DRIVER.INI"; }
secret() { printf '%s\n' "$2" > "$w/secrets/$1"; chmod 600 "$w/secrets/$1"; }
smtp() {  # SmtpUrl and the CA of the test's server
  add_setting "SmtpUrl=smtp://127.0.0.1:$1" "SmtpCaFile=$scratch/cert.pem" "SmtpTimeout=10"
}

failures=0
: > "$scratch/empty.reg"
connector=(--connector "$bin/mailbox_connector.so") registry=$scratch/empty.reg
# row NAME BREAKAGE WANTED_LINE: WANTED_LINE empty means every check passes.
row() {
  local name=$1 breakage=$2 want=$3
  local dir="$scratch/${name// /-}"
  make_setup "$dir"
  eval "$breakage"
  local out status
  out=$(COMPONENT_REGISTRY=$registry "$bin/mailgate" --workdir "$dir" "${connector[@]}" check \
        2>>"$scratch/stderr")
  status=$?
  echo "$out" >> "$scratch/stdout"
  connector=(--connector "$bin/mailbox_connector.so") registry=$scratch/empty.reg
  want=${want//@W@/$dir}
  if [ -z "$want" ]; then
    if [ "$status" -ne 0 ] || grep -qv ': ok$' <<<"$out"; then
      echo "FAIL [$name]: got status $status, want 0 and every line ok:"; echo "$out"
      failures=$((failures + 1))
    fi
    return
  fi
  if [ "$status" -ne 3 ] || ! grep -qxF -- "$want" <<<"$out"; then
    echo "FAIL [$name]: got status $status and"; echo "$out" | sed 's/^/    /'
    echo "  want status 3 and the line"; echo "    $want"
    failures=$((failures + 1))
  fi
}

row "all well" '' ''
row "all well over smtp" \
  'smtp $port; add_setting SmtpUser=fax@example.com SmtpTokenFile=secrets\\token; secret token right-token' ''
row "missing folder" 'rm -r "$w/mailbox/received"' \
  'folder OutputDirectory @W@/mailbox/received: missing; mkdir -p @W@/mailbox/received'
row "inbox not a maildir" 'rm -r "$w/mailbox/inbox/new"' \
  'folder Inbox @W@/mailbox/inbox: not a Maildir (no new/); mkdir -p @W@/mailbox/inbox/new @W@/mailbox/inbox/cur @W@/mailbox/inbox/tmp'
row "wrong rights" 'chmod 0500 "$w/mailbox/inbox"' \
  "folder Inbox @W@/mailbox/inbox: user $me may not read and write it (mode 0500, owner $me); chown $me @W@/mailbox/inbox and chmod u+rwx @W@/mailbox/inbox"
row "world-readable secret" \
  'add_setting SmtpUser=fax@example.com SmtpPasswordFile=secrets\\password; secret password x; chmod 644 "$w/secrets/password"' \
  'secret SmtpPasswordFile @W@/secrets/password: mode 0644 lets others than its owner at it; chmod 600 @W@/secrets/password'
row "missing secret" 'add_setting SmtpUser=fax@example.com SmtpPasswordFile=secrets\\none' \
  'secret SmtpPasswordFile @W@/secrets/none: missing; write the secret into it and chmod 600 @W@/secrets/none'
row "unknown key" 'add_setting Inbx=mailbox\\inbox' \
  'settings key [Mailbox] Inbx: unknown; did you mean Inbox?'
row "unknown driver key" 'sed -i "s/^TraceLog=/Tracelogs=/" "$w/Data/DRIVER.INI"' \
  'settings key [ExchangeOnline] Tracelogs: unknown; did you mean TraceLog?'
row "missing settings file" 'rm "$w/Data/DRIVER.INI"' \
  'settings file @W@/Data/DRIVER.INI: cannot be read (No such file or directory); copy the example settings there (/usr/share/doc/mailgate/examples/DRIVER.INI)'
row "unreachable server" 'smtp $closed_port' \
  "smtp sender smtp://127.0.0.1:$closed_port: cannot connect (Couldn't connect to server); check SmtpUrl, SmtpCaFile and that the server runs"
row "refused token" \
  'smtp $port; add_setting SmtpUser=fax@example.com SmtpTokenFile=secrets\\token; secret token wrong-token' \
  "smtp sender smtp://127.0.0.1:$port: the server refused the login of fax@example.com; check SmtpUser and SmtpTokenFile"
row "refused password" \
  'smtp $port; add_setting SmtpUser=fax@example.com SmtpPasswordFile=secrets\\password; secret password wrong' \
  "smtp sender smtp://127.0.0.1:$port: the server refused the login of fax@example.com; check SmtpUser and SmtpPasswordFile"
row "secret without a user" \
  'smtp $port; add_setting SmtpTokenFile=secrets\\token; secret token right-token' \
  "smtp sender smtp://127.0.0.1:$port: SmtpTokenFile is set without SmtpUser; set SmtpUser to the login the secret is for"
row "no connector" 'connector=()' \
  "connector component: cannot be created (0x80040154, class {7410FA7D-0A41-36DE-9055-CA616AB81FF3} is not registered); name the connector's library in the component registry ($scratch/empty.reg) or give --connector PATH"
row "output directory with a comma" \
  'mkdir "$w/mailbox/re,ceived"; sed -i "s/^OutputDirectory=.*/OutputDirectory=mailbox\\\\re,ceived\r/" "$w/Data/DRIVER.INI"' \
  'output directory @W@/mailbox/re,ceived: the driver cannot take its files from there (the reason is on standard error); name a folder without a comma, outside Data'
# A component without a check of its own is tried through TestConnection,
# and its result code told by what it means.
echo '{"test_connection": [9]}' > "$scratch/script.json"
row "connector test fails" \
  'connector=(--connector "$bin/scripted_connector.so"); export CONNECTOR_SCRIPT=$scratch/script.json' \
  'connector TestConnection: result 9: Unable to search Exchange inbox folder. Check permissions.'
unset CONNECTOR_SCRIPT

# No secret reaches either output, whatever the row.
if grep -q 'right-token\|wrong-token\|right-password' "$scratch/stdout" "$scratch/stderr"; then
  echo "FAIL: a secret was printed"; failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "all rows pass"
exit "$failures"
