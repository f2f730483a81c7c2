#!/usr/bin/python3
"""A loopback SMTP server for the mailbox connector's tests.

It listens on 127.0.0.1 on a port the system picks and prints that port as
its first line. It speaks STARTTLS (or TLS from the first byte with
--implicit-tls), takes one user with one password through AUTH PLAIN and
LOGIN and one bearer token through XOAUTH2 (or, with --introspect, any
token the token service says is active for that user), refuses mail from anyone who has
not logged in, and saves each accepted message as NNN.eml in --spool, with
the envelope beside it in NNN.json. With --refuse-auth LINE every login is
answered with that line, as a server that has logins switched off. It stops on SIGTERM or SIGINT, and by
itself after --lifetime seconds so that a test that dies cannot leave it
running.
"""
import argparse
import asyncio
import base64
import json
import os
import urllib.parse
import urllib.request
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--user', required=True)
    p.add_argument('--password', required=True)
    p.add_argument('--token', default='')
    p.add_argument('--introspect', help='token introspection URL of the token service')
    p.add_argument('--ca', help='CA file the token service is checked against')
    p.add_argument('--spool', required=True)
    p.add_argument('--implicit-tls', action='store_true')
    p.add_argument('--refuse-auth', default='')
    p.add_argument('--lifetime', type=float, default=120)
    return p.parse_args()


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0

    # Called by aiosmtpd as a mechanism of its own: "AUTH XOAUTH2 [initial]".
    async def auth_XOAUTH2(self, server, args):
        if len(args) == 2:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except ValueError:
                return AuthResult(success=False, handled=False)
        else:
            blob = await server.challenge_auth('')
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
        if self.args.refuse_auth:
            return AuthResult(success=False, handled=False, message=self.args.refuse_auth)
        if self.args.introspect:
            ok = self.introspected(blob)
        else:
            want = 'user=%s\x01auth=Bearer %s\x01\x01' % (self.args.user, self.args.token)
            ok = self.args.token != '' and blob == want.encode()
        return AuthResult(success=ok, handled=False, auth_data='xoauth2' if ok else None)

    def introspected(self, blob):
        """True when the token service says the blob's token is active for the user."""
        try:
            fields = blob.decode().split('\x01')
        except UnicodeDecodeError:
            return False
        user = fields[0][5:] if fields[0].startswith('user=') else None
        token = fields[1][12:] if len(fields) > 1 and fields[1].startswith('auth=Bearer ') else None
        if user != self.args.user or not token:
            return False
        context = ssl.create_default_context(cafile=self.args.ca)
        data = urllib.parse.urlencode({'token': token}).encode()
        try:
            with urllib.request.urlopen(self.args.introspect, data, timeout=10,
                                        context=context) as reply:
                answer = json.load(reply)
        except OSError:
            return False
        return answer.get('active') is True and answer.get('username') == user

    def check_password(self, server, session, envelope, mechanism, auth_data):
        if self.args.refuse_auth:
            return AuthResult(success=False, handled=False, message=self.args.refuse_auth)
        ok = (auth_data.login == self.args.user.encode() and
              auth_data.password == self.args.password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.args.spool, '%03d' % self.count)
        with open(base + '.tmp', 'wb') as f:
            f.write(envelope.original_content)
        with open(base + '.json', 'w') as f:
            json.dump({'from': envelope.mail_from, 'to': envelope.rcpt_tos,
                       'peer': list(session.peer)}, f)
        os.rename(base + '.tmp', base + '.eml')
        return '250 2.0.0 Message accepted'


def main():
    # aiosmtpd warns about its own deprecated session fields on every login.
    warnings.simplefilter('ignore', DeprecationWarning)
    args = parse_args()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Handler(args)

    def make_session():
        return SMTP(handler,
                    hostname='mail.test',
                    tls_context=None if args.implicit_tls else context,
                    require_starttls=not args.implicit_tls,
                    auth_required=True,
                    # With TLS from the first byte aiosmtpd does not know the
                    # line is encrypted; it is, so AUTH may go ahead.
                    auth_require_tls=not args.implicit_tls,
                    authenticator=handler.check_password)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        make_session, host='127.0.0.1', port=0,
        ssl=context if args.implicit_tls else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    loop.call_later(args.lifetime, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
