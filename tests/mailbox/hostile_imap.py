#!/usr/bin/python3
"""A scriptable, misbehaving IMAP server for the IMAP store's tests.

It listens on 127.0.0.1 on a port the system picks and prints that port as
its first line; TLS from the first byte (imaps) with the tests' server
certificate. Its INBOX holds --mails small mails (UIDs 1 to N), and it
speaks just enough IMAP for the store: CAPABILITY, LOGIN, SELECT, LIST,
CREATE, UID SEARCH, UID FETCH, UID STORE, UID EXPUNGE, UID MOVE, NOOP and
LOGOUT, for any user and password. --mode makes it misbehave:

  normal       as above
  trickle      from --at on (greeting, select or body), every byte it sends
               comes --seconds (1.5) after the last
  oversized    the reply to UID FETCH holds --mib MiB (96): with --at line,
               one line of 1 MiB pieces joined by small literals; with --at
               lines, untagged lines of a kilobyte
  malformed    the reply to UID FETCH is broken as --at says: bare-lf (a
               line feed without CR), continuation ("+ "), bad-literal (a
               size of 20 digits), bye (BYE, then the connection closes),
               garbage (lines that never end the command)
  drop         at the --at'th UID FETCH (a number) the connection closes
               with no reply; every later connection is taken and never
               answered, as when a server behind a balancer is gone
  silent       from --at on (accept: not even TLS; select: after the login)
               nothing is ever sent
  refuse-fetch UID FETCH is answered NO [UNAVAILABLE] (with --at gone:
               NO [EXPUNGEISSUED], the mail was expunged by another client)
  refuse-move  UID MOVE is answered NO [OVERQUOTA]
  lose-on-move at UID MOVE the mail vanishes (not moved) and the connection
               closes before any reply
  idle         IDLE is offered and kept until DONE; with --at drop the
               connection closes --seconds after an IDLE began, with --at
               refuse an IDLE is answered NO
  unconnected  the login is taken, then every SELECT, EXAMINE or LIST is
               answered BAD "User is authenticated but not connected." and
               the connection closes, as Exchange Online does for a service
               principal without rights on the mailbox
  throttle     the first --at (a number, 1 by default) UID SEARCH commands
               are answered as a server under load does: NO Request is
               throttled. Suggested Backoff Time: (--seconds in ms), then
               BYE, and the connection closes

Each connection, command and LOGOUT is written to --events as a JSON line.
It stops on SIGTERM or SIGINT, and by itself after --lifetime seconds, so a
test that dies cannot leave it running.
"""
import argparse
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time

MIB = 1 << 20


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--events', required=True)
    p.add_argument('--mails', type=int, default=3)
    p.add_argument('--mode', default='normal')
    p.add_argument('--at', default='')
    p.add_argument('--seconds', type=float, default=1.5)
    p.add_argument('--mib', type=int, default=96)
    p.add_argument('--lifetime', type=float, default=120)
    return p.parse_args()


ARGS = parse_args()
LOCK = threading.Lock()
MAILS = {}  # uid -> [bytes, deleted]
FOLDERS = {'INBOX'}
FETCHES = 0
THROTTLED = 0
GONE = False  # drop: the server went away


def mail(n):
    return ('From: Sender %d <sender@example.org>\r\nTo: 555%04d@fax.example.com\r\n'
            'Subject: Fax %d\r\nMessage-ID: <h%d@example.org>\r\n\r\nBody %d\r\n'
            % (n, n, n, n, n)).encode()


def event(**fields):
    with LOCK:
        with open(ARGS.events, 'a') as f:
            f.write(json.dumps(fields) + '\n')


class Peer:
    """One client's connection: what it sends, read line by line."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b''
        self.trickling = False

    def send(self, data):
        if not self.trickling:
            self.conn.sendall(data)
            return
        for i in range(len(data)):
            time.sleep(ARGS.seconds)
            self.conn.sendall(data[i:i + 1])

    def line(self):
        while b'\r\n' not in self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\r\n', 1)
        return line.decode('utf-8', 'replace')


def quoted_args(text):
    """The arguments of a command: quoted strings and atoms."""
    return [a[1:-1].replace('\\"', '"').replace('\\\\', '\\') if a.startswith('"') else a
            for a in re.findall(r'"(?:[^"\\]|\\.)*"|\S+', text)]


def waiting():
    return sorted(uid for uid, (_, deleted) in MAILS.items() if not deleted)


def fetch_reply(peer, tag, uid):
    global FETCHES, GONE
    FETCHES += 1
    uids = waiting()
    if uid not in MAILS:
        return b'%s OK nothing\r\n' % tag
    seq = uids.index(uid) + 1 if uid in uids else 1
    head = b'* %d FETCH (UID %d ' % (seq, uid)
    if ARGS.mode == 'refuse-fetch':
        if ARGS.at == 'gone':
            return b'%s NO [EXPUNGEISSUED] Some of the requested messages no longer exist\r\n' % tag
        return b'%s NO [UNAVAILABLE] Internal error occurred, try again later\r\n' % tag
    if ARGS.mode == 'drop' and FETCHES == int(ARGS.at):
        GONE = True
        raise ConnectionError('dropped')
    if ARGS.mode == 'oversized':
        if ARGS.at == 'lines':
            junk = head + b'X-JUNK ' + b'j' * 1000 + b')\r\n'
            for _ in range(ARGS.mib * MIB // len(junk)):
                peer.send(junk)
        else:
            peer.send(head + b'X-PIECES (')
            for _ in range(ARGS.mib):
                peer.send(b'p' * MIB + b' {8}\r\n01234567')
            peer.send(b'))\r\n')
        return b'%s OK fetched\r\n' % tag
    if ARGS.mode == 'malformed' and ARGS.at == 'bye':
        peer.send(b'* BYE going away now\r\n')
        raise ConnectionError('gone')
    if ARGS.mode == 'malformed':
        return {
            'bare-lf': head + b'RFC822.SIZE 5)\n' + tag + b' OK\n',
            'continuation': b'+ send the rest\r\n',
            'bad-literal': head + b'BODY[] {12345678901234567890}\r\n',
            'garbage': b'* what is this\r\n' * 3,
        }[ARGS.at]
    body = MAILS[uid][0]
    peer.send(head + b'RFC822.SIZE %d BODY[]<0> {%d}\r\n' % (len(body), len(body)))
    if ARGS.mode == 'trickle' and ARGS.at == 'body':
        peer.trickling = True
    peer.send(body + b')\r\n')
    return b'%s OK fetched\r\n' % tag


def capabilities():
    return b'IMAP4rev1 UIDPLUS MOVE' + (b' IDLE' if ARGS.mode == 'idle' else b'')


def idle(peer, tag):
    """An IDLE, as --at says: kept until DONE, dropped, or refused."""
    if ARGS.at == 'refuse':
        return b'%s NO [UNAVAILABLE] IDLE is not available now\r\n' % tag
    peer.send(b'+ idling\r\n')
    if ARGS.at == 'drop':
        time.sleep(ARGS.seconds)
        raise ConnectionError('dropped')
    line = peer.line()
    if line is None:
        return None
    event(event='command', name=line.upper())
    if line.upper() != 'DONE':
        return b'%s BAD expected DONE\r\n' % tag
    return b'%s OK idle done\r\n' % tag


def answer(peer, tag, command, rest):
    """The reply to one command, or None to close the connection."""
    upper = command.upper()
    if upper == 'UID':
        command, _, rest = rest.partition(' ')
        upper = 'UID ' + command.upper()
    event(event='command', name=upper)
    if upper == 'CAPABILITY':
        return b'* CAPABILITY %s\r\n%s OK done\r\n' % (capabilities(), tag)
    if upper == 'IDLE' and ARGS.mode == 'idle':
        return idle(peer, tag)
    if upper in ('LOGIN', 'NOOP', 'CHECK'):
        return b'%s OK done\r\n' % tag
    if upper == 'LOGOUT':
        event(event='logout')
        peer.send(b'* BYE bye\r\n%s OK done\r\n' % tag)
        return None
    if ARGS.mode == 'unconnected' and upper in ('SELECT', 'EXAMINE', 'LIST'):
        peer.send(b'%s BAD User is authenticated but not connected.\r\n'
                  b'* BYE Connection closed. 14\r\n' % tag)
        return None
    if upper in ('SELECT', 'EXAMINE'):
        if ARGS.mode == 'trickle' and ARGS.at == 'select':
            peer.trickling = True
        if ARGS.mode == 'silent' and ARGS.at == 'select':
            while True:
                time.sleep(3600)
        return (b'* %d EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n* OK [UIDNEXT %d] ok\r\n'
                b'%s OK [READ-WRITE] selected\r\n' % (len(waiting()), max(MAILS or [0]) + 1, tag))
    if upper == 'LIST':
        name = quoted_args(rest)[-1]
        if name in FOLDERS:
            return b'* LIST () "/" "%s"\r\n%s OK listed\r\n' % (name.encode(), tag)
        return b'%s OK listed\r\n' % tag
    if upper == 'CREATE':
        FOLDERS.add(quoted_args(rest)[0])
        return b'%s OK created\r\n' % tag
    if upper == 'UID SEARCH' and ARGS.mode == 'throttle':
        global THROTTLED
        if THROTTLED < int(ARGS.at or '1'):
            THROTTLED += 1
            event(event='throttled')
            peer.send(b'%s NO Request is throttled. Suggested Backoff Time: %d milliseconds\r\n'
                      b'* BYE Connection is closed. 13\r\n' % (tag, int(ARGS.seconds * 1000)))
            return None
    if upper == 'UID SEARCH':
        words = rest.split()
        if words[:1] == ['UID']:
            uid = int(words[1])
            hits = [uid] if uid in waiting() else []
        else:
            hits = waiting()
        return b'* SEARCH%s\r\n%s OK searched\r\n' % (
            b''.join(b' %d' % u for u in hits), tag)
    if upper == 'UID FETCH':
        return fetch_reply(peer, tag, int(rest.split()[0]))
    if upper == 'UID STORE':
        uid = int(rest.split()[0])
        if uid in MAILS and '\\Deleted' in rest:
            MAILS[uid][1] = True
        return b'%s OK stored\r\n' % tag
    if upper == 'UID EXPUNGE':
        uid = int(rest.split()[0])
        if uid in MAILS and MAILS[uid][1]:
            del MAILS[uid]
        return b'%s OK expunged\r\n' % tag
    if upper == 'UID MOVE':
        uid = int(rest.split()[0])
        if ARGS.mode == 'refuse-move':
            return b'%s NO [OVERQUOTA] Quota exceeded (mailbox for user is full)\r\n' % tag
        if ARGS.mode == 'lose-on-move':
            MAILS.pop(uid, None)
            return None
        MAILS.pop(uid, None)
        return b'%s OK moved\r\n' % tag
    return b'%s BAD unknown command\r\n' % tag


def serve(raw, context):
    event(event='connect')
    if (ARGS.mode == 'silent' and ARGS.at == 'accept') or GONE:
        # Takes the connection and says nothing, not even TLS.
        while True:
            time.sleep(3600)
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        return
    peer = Peer(conn)
    try:
        if ARGS.mode == 'trickle' and ARGS.at == 'greeting':
            peer.trickling = True
        peer.send(b'* OK [CAPABILITY %s] hostile ready\r\n' % capabilities())
        while True:
            line = peer.line()
            if line is None:
                return
            tag, _, rest = line.partition(' ')
            command, _, rest = rest.partition(' ')
            reply = answer(peer, tag.encode(), command, rest)
            if reply is None:
                return
            peer.send(reply)
    except (ConnectionError, OSError, ssl.SSLError):
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    for n in range(1, ARGS.mails + 1):
        MAILS[n] = [mail(n), False]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    threading.Timer(ARGS.lifetime, lambda: os._exit(0)).start()
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


if __name__ == '__main__':
    main()
