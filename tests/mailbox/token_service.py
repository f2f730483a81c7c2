#!/usr/bin/python3
"""A loopback OAuth2 token service for the mailbox connector's tests.

It listens over HTTPS on 127.0.0.1 on a port the system picks and prints that
port as its first line. It speaks two things:

  POST /token       the client-credentials grant, with a client secret or a
                    signed client assertion (RS256, checked against the
                    client's registered certificate and its thumbprint);
  POST /TENANT/oauth2/v2.0/token
                    the same for a tenant of "tenants" (any tenant when the
                    configuration names none);
  POST /introspect  token introspection (form field "token"), as the IMAP
                    and SMTP servers of the tests ask it.

What it knows comes from --config, a JSON file read again at every request
so a test can change it while the service runs:

  {"clients": {"ID": {"secret": "...", "certificate": "PATH",
                      "mailbox": "fax@example.com"}},
   "lifetime": 3600,              seconds a token lives
   "valid_after": 0,              tokens issued before this time are revoked
   "tenants": ["contoso.example"],
   "secret_expired": false,       the right secret is refused as expired
   "consent_missing": false}      no administrator consented to the client

A refused grant is answered as Microsoft's identity platform does: "error",
"error_description" beginning with its AADSTS code, and "error_codes".

Every grant and introspection is appended to --events as one JSON line. It
stops on SIGTERM or SIGINT, and by itself after --lifetime seconds.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b'=').decode()


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.tokens = {}  # token -> (client, mailbox, issued, expires)

    def config(self):
        with open(self.args.config) as f:
            return json.load(f)

    def event(self, **fields):
        with self.lock, open(self.args.events, 'a') as f:
            f.write(json.dumps(fields) + '\n')


def check_assertion(assertion, client_id, client, audience):
    """None when the assertion is good, else why not."""
    try:
        head_b64, body_b64, sig_b64 = assertion.split('.')
        head = json.loads(b64url_decode(head_b64))
        body = json.loads(b64url_decode(body_b64))
        signature = b64url_decode(sig_b64)
    except ValueError:
        return 'malformed assertion'
    if head.get('alg') != 'RS256':
        return 'alg is not RS256'
    if not client.get('certificate'):
        return 'no certificate registered'
    with open(client['certificate'], 'rb') as f:
        cert = x509.load_pem_x509_certificate(f.read())
    der = cert.public_bytes(serialization.Encoding.DER)
    if head.get('x5t') != b64url(hashlib.sha1(der).digest()):
        return 'x5t does not match the registered certificate'
    try:
        cert.public_key().verify(signature, (head_b64 + '.' + body_b64).encode(),
                                 padding.PKCS1v15(), hashes.SHA256())
    except Exception:
        return 'bad signature'
    now = time.time()
    if body.get('iss') != client_id or body.get('sub') != client_id:
        return 'iss or sub is not the client'
    if body.get('aud') != audience:
        return 'aud is not this endpoint'
    if not (body.get('nbf', 0) - 300 <= now < body.get('exp', 0)):
        return 'assertion not valid now'
    if not body.get('jti'):
        return 'no jti'
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get('Content-Length', '0'))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        path = urllib.parse.urlsplit(self.path).path
        parts = path.split('/')
        if path == '/token':
            self.grant(state, form)
        elif len(parts) == 5 and parts[2:] == ['oauth2', 'v2.0', 'token']:
            self.grant(state, form, urllib.parse.unquote(parts[1]))
        elif path == '/introspect':
            self.introspect(state, form)
        else:
            self.reply(404, {'error': 'not_found'})

    def grant(self, state, form, tenant=None):
        config = state.config()
        client_id = form.get('client_id', '')
        client = config.get('clients', {}).get(client_id)
        method = 'assertion' if 'client_assertion' in form else 'secret'
        why = None
        tenants = config.get('tenants')
        if form.get('grant_type') != 'client_credentials':
            why = (400, 'unsupported_grant_type', 70003, 'The app requested an unsupported grant type.')
        elif tenant is not None and tenants and tenant not in tenants:
            why = (400, 'invalid_request', 90002,
                   "Tenant '%s' not found. Check to make sure you have the correct tenant ID "
                   "and are signing into the correct cloud." % tenant)
        elif client is None:
            why = (400, 'unauthorized_client', 700016,
                   "Application with identifier '%s' was not found in the directory." % client_id)
        elif method == 'assertion':
            if form.get('client_assertion_type') != \
                    'urn:ietf:params:oauth:client-assertion-type:jwt-bearer':
                why = (400, 'invalid_request', 50027, 'wrong client_assertion_type')
            else:
                audience = 'https://%s%s' % (self.headers.get('Host'), self.path)
                bad = check_assertion(form['client_assertion'], client_id, client, audience)
                if bad:
                    why = (401, 'invalid_client', 700027,
                           'Client assertion contains an invalid signature. [Reason - %s]' % bad)
        elif not client.get('secret') or form.get('client_secret') != client['secret']:
            why = (401, 'invalid_client', 7000215,
                   'Invalid client secret provided. Ensure the secret being sent in the request '
                   'is the client secret value, not the client secret ID.')
        elif config.get('secret_expired'):
            why = (401, 'invalid_client', 7000222,
                   "The provided client secret keys for app '%s' are expired." % client_id)
        if why is None and config.get('consent_missing'):
            why = (400, 'invalid_grant', 65001,
                   "The user or administrator has not consented to use the application with "
                   "ID '%s'." % client_id)
        state.event(event='grant', client=client_id, method=method, ok=why is None,
                    scope=form.get('scope', ''))
        if why:
            status, error, code, text = why
            self.reply(status, {'error': error,
                                'error_description': 'AADSTS%d: %s\r\nTrace ID: 0\r\n' % (code, text),
                                'error_codes': [code]})
            return
        lifetime = int(config.get('lifetime', 3600))
        token = 'tok-' + secrets.token_urlsafe(24)
        now = time.time()
        with state.lock:
            state.tokens[token] = (client_id, client.get('mailbox', ''), now, now + lifetime)
        self.reply(200, {'token_type': 'Bearer', 'expires_in': lifetime, 'access_token': token})

    def introspect(self, state, form):
        config = state.config()
        with state.lock:
            entry = state.tokens.get(form.get('token', ''))
        now = time.time()
        active = (entry is not None and now < entry[3] and
                  entry[2] >= float(config.get('valid_after', 0)))
        state.event(event='introspect', active=active)
        if not active:
            self.reply(200, {'active': False})
            return
        self.reply(200, {'active': True, 'client_id': entry[0], 'username': entry[1],
                         'exp': int(entry[3])})


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--config', required=True)
    p.add_argument('--events', required=True)
    p.add_argument('--lifetime', type=float, default=300)
    args = p.parse_args()
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    server.state = State(args)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    timer = threading.Timer(args.lifetime, stop)
    timer.daemon = True
    timer.start()
    server.serve_forever()
    return 0


if __name__ == '__main__':
    sys.exit(main())
