#!/usr/bin/python3
"""A loopback stand-in for the Microsoft Graph mail calls the gateway makes.

No Graph server can run here, so this one is written from Microsoft's public
documentation of the calls: their URLs, query options, JSON shapes, paging,
status codes, Retry-After and error bodies ({"error": {"code", "message"}}).
It speaks HTTPS on 127.0.0.1 on a port the system picks and prints that port
as its first line. It stops on SIGTERM or SIGINT, and by itself after
--lifetime seconds so that a test that dies cannot leave it running.

Everything lives in the --state folder and is read afresh at every request,
so a test sets up and inspects the mailbox by plain file operations:

  STATE/mail/FOLDER/.name           a folder's display name
  STATE/mail/FOLDER/.parent         the parent's id, for a child folder
                                    (GET /mailFolders lists only folders
                                    without one, as the top of the tree)
  STATE/mail/FOLDER/MESSAGE.eml     one message; its modification time is
                                    its receivedDateTime
      FOLDER and MESSAGE are the ids percent-encoded as the gateway writes
      them in a URL (every byte but letters, digits, '-', '_' and '~',
      dots included): the id "AAMk/x+y=" is the file "AAMk%2Fx%2By%3D.eml",
      the id ".." the file "%2E%2E.eml". A name without '%' is its own id.
  STATE/ids                         "hostile": ids the server makes (a moved
                                    message, a new folder or draft) hold
                                    '/', '+', '=' and "..", as real Graph ids
                                    may; otherwise they are URL-safe base64
  STATE/immutable.json              {immutable id: current id}: a message's
                                    immutable id, made the first time a
                                    request with Prefer: IdType="ImmutableId"
                                    names the message
  STATE/drafts/ID/N.name, N.bin     attachments added to draft ID
  STATE/uploads/SESSION.json        an open attachment upload session
  STATE/faults.json                 what to do instead of the real answer,
                                    for the next `times` matching requests
                                    (default 1); the first entry that
                                    matches and has times left applies:
      [{"method": "DELETE", "path": "/messages/", "status": 503,
        "retryAfter": "2.128", "code": "ServiceUnavailable", "times": 3},
       {"method": "GET", "path": "/$value", "stall": 30},
       {"method": "DELETE", "drop": true},
       {"method": "POST", "path": "/move", "dropAfter": true},
       {"method": "GET", "path": "/$value", "rate": 100000}]
      method:     only requests of this method (default: any)
      path:       a substring of the request's path as sent (encoded),
                  without the query (default: any)
      status:     answer with this error (with Retry-After: retryAfter,
                  and Graph's error body of code and message)
      stall:      seconds to hold the request, answering nothing, before
                  going on with the rest of the entry (or the real answer)
      drop:       close the connection without answering
      dropAfter:  do what the request asks, then close the connection in
                  the middle of the answer's headers (the client never
                  learns it happened)
      rate:       send the real answer's body at this many bytes a second
  STATE/requests.log                "METHOD PATH STATUS" per request, the
                                    query left out and the path decoded;
                                    STATUS is "stalled" when a stall begins,
                                    "dropped" for a closed connection
  STATE/delta/                      the states delta links and paging links
                                    name (see below): remove the folder, or
                                    the state-TOKEN.json a link names, and
                                    that link answers 410 Gone, as an expired
                                    one does
  STATE/tokens                      the bearer tokens that are good now, one
                                    per line, unless --introspect is given:
                                    then each token is checked with that
                                    OAuth2 introspection endpoint (RFC 7662)

The well-known folder names inbox, drafts, sentitems and deleteditems name
the folders of those ids. DELETE moves a message into Deleted Items;
sendMail and send put the message into Sent Items.

Ids, as documented: a move (POST .../move, and DELETE's move into Deleted
Items) gives the message a new id, and its old id then answers 404
ErrorItemNotFound; of two moves of one message by the same id exactly one
succeeds. A request with Prefer: IdType="ImmutableId" gets each message's
immutable id instead, which stays the same across moves; either kind of id
names the message in a request's path. Folder ids never change. A moved
message's lastModifiedDateTime is the time of the move.

The delta query of a folder's messages, GET .../mailFolders/{id}/messages
/delta: the first round (no token) reports every message of the folder, a
round from a @odata.deltaLink only what changed since that link was given:
a message new or changed in the folder as itself, one gone (deleted or
moved away) as {"id": ..., "@removed": {"reason": "deleted"}}. A page holds
10 entries unless the request's Prefer: odata.maxpagesize=N asks otherwise
(answered with Preference-Applied); every page but the last carries an
@odata.nextLink ($skiptoken), the last an @odata.deltaLink ($deltatoken).
Entries come in no order a client may rely on (by id here, not by date).
$select is taken in the first request and kept in the links; $orderby only
as receivedDateTime desc, $filter only as receivedDateTime ge/gt a date,
$search not at all (400). A link whose state is gone answers 410 Gone
(SyncStateNotFound); a token that is no token of this server 400
(ErrorInvalidSyncStateData).

Documented answers it gives: 406 when the Accept header admits no type the
answer has (JSON, or text/plain for a message's $value); 413 for a request
body over 4 MB (4,000,000 bytes); 429/503 with Retry-After as faults.json
asks. Checks of the gateway's own rules, answered 400: a message or folder
id in the path must come percent-encoded, dots included, so that no id can
change the path; POST .../send carries neither a body nor a body type.
"""
import argparse
import base64
import email
import email.policy
import json
import os
import re
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Graph refuses a request body above 4 MB; attachments between 3 MB and
# 150 MB go through an upload session in chunks of at most 4 MB. Its MB are
# decimal.
MAX_REQUEST = 4000000
MAX_CHUNK = 4000000
MAX_ATTACHMENT = 150000000
# An id segment as the gateway sends it: nothing but unreserved characters
# other than the dot, and percent-escapes.
ENCODED_ID = re.compile(r'(?:[A-Za-z0-9_~-]|%[0-9A-Fa-f]{2})+')
WELL_KNOWN = {'inbox': 'Inbox', 'drafts': 'Drafts', 'sentitems': 'Sent Items',
              'deleteditems': 'Deleted Items'}
LOCK = threading.Lock()
# Moves and the immutable ids' table: of two moves of one message only one
# may find it.
MAIL_LOCK = threading.RLock()


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--state', required=True)
    p.add_argument('--user', required=True, help='the mailbox address')
    p.add_argument('--user-id', default='6e3b0a52-0f7c-4c3e-9a1d-2f5b8c7d9e01')
    p.add_argument('--introspect', help='token introspection URL')
    p.add_argument('--introspect-ca', help='CA file for the introspection URL')
    p.add_argument('--lifetime', type=float, default=300)
    return p.parse_args()


def encode(text):
    """An id as a URL path segment and as a file name: every byte but
    letters, digits, '-', '_' and '~' percent-encoded."""
    return ''.join(c if (c.isascii() and c.isalnum()) or c in '-_~' else
                   ''.join('%%%02X' % b for b in c.encode()) for c in text)


def decode(name):
    return urllib.parse.unquote(name)


def new_id(state):
    # Graph ids are long base64 texts; '-', '_' and '=' make a client that
    # does not escape them in a URL fail here as it would there, and the
    # hostile kind adds '/', '+' and "..".
    raw = secrets.token_bytes(31)
    try:
        with open(os.path.join(state, 'ids')) as f:
            hostile = f.read().strip() == 'hostile'
    except OSError:
        hostile = False
    if hostile:
        return 'AAMk/' + base64.b64encode(raw).decode() + '+../='
    return 'AAMkAG' + base64.urlsafe_b64encode(raw).decode() + '='


def new_immutable_id():
    # Another shape than the ids that change, as Graph's immutable ids have.
    return 'AAkALg' + base64.urlsafe_b64encode(secrets.token_bytes(31)).decode() + '='


class Error(Exception):
    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message
        self.headers = headers or {}


def not_found(what='The specified object was not found in the store.'):
    return Error(404, 'ErrorItemNotFound', what)


class Mailbox:
    """The mailbox's folders and messages on disk, under encoded names."""

    def __init__(self, state):
        self.root = os.path.join(state, 'mail')
        self.state = state
        for fid, name in WELL_KNOWN.items():
            d = os.path.join(self.root, fid)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, '.name'), 'w') as f:
                f.write(name)

    def folders(self, parent=None):
        """The folders directly under `parent` (None: the top ones)."""
        out = []
        for entry in sorted(os.listdir(self.root)):
            d = os.path.join(self.root, entry)
            with open(os.path.join(d, '.name')) as f:
                name = f.read()
            try:
                with open(os.path.join(d, '.parent')) as f:
                    up = f.read()
            except OSError:
                up = None
            if up == parent:
                out.append({'id': decode(entry), 'displayName': name,
                            'parentFolderId': up or 'msgfolderroot'})
        return out

    def immutable(self):
        try:
            with open(os.path.join(self.state, 'immutable.json')) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def save_immutable(self, table):
        name = os.path.join(self.state, 'immutable.json')
        with open(name + '.tmp', 'w') as f:
            json.dump(table, f)
        os.rename(name + '.tmp', name)

    def current(self, mid):
        """The message's id now, for either kind of id."""
        with MAIL_LOCK:
            return self.immutable().get(mid, mid)

    def immutable_of(self, mid):
        """The message's immutable id, made when it has none yet."""
        with MAIL_LOCK:
            table = self.immutable()
            for imm, cur in table.items():
                if cur == mid:
                    return imm
            imm = new_immutable_id()
            table[imm] = mid
            self.save_immutable(table)
            return imm

    def folder(self, fid):
        d = os.path.join(self.root, encode(fid))
        if not os.path.isdir(d):
            for entry in os.listdir(self.root):
                if decode(entry) == fid:
                    return os.path.join(self.root, entry)
            raise not_found('The specified folder could not be found in the store.')
        return d

    def messages(self, fid):
        d = self.folder(fid)
        out = []
        for name in os.listdir(d):
            if name.endswith('.eml'):
                path = os.path.join(d, name)
                out.append((os.stat(path).st_mtime_ns, decode(name[:-4]), path))
        return out

    def find(self, mid):
        for entry in os.listdir(self.root):
            path = os.path.join(self.root, entry, encode(mid) + '.eml')
            if os.path.isfile(path):
                return decode(entry), path
        # A name a test wrote without encoding it ('=' as it is).
        for entry in os.listdir(self.root):
            for name in os.listdir(os.path.join(self.root, entry)):
                if name.endswith('.eml') and decode(name[:-4]) == mid:
                    return decode(entry), os.path.join(self.root, entry, name)
        raise not_found()

    def put(self, fid, raw):
        mid = new_id(self.state)
        path = os.path.join(self.folder(fid), encode(mid) + '.eml')
        with open(path + '.tmp', 'wb') as f:
            f.write(raw)
        os.rename(path + '.tmp', path)
        return mid

    def move(self, mid, dest):
        with MAIL_LOCK:
            mid = self.current(mid)
            _, path = self.find(mid)
            new = new_id(self.state)
            target = os.path.join(self.folder(dest), encode(new) + '.eml')
            try:
                os.rename(path, target)
            except FileNotFoundError:
                raise not_found()
            # ctime is the move's time: lastModifiedDateTime.
            os.utime(target, ns=(time.time_ns(), os.stat(target).st_mtime_ns))
            table = self.immutable()
            for imm, cur in table.items():
                if cur == mid:
                    table[imm] = new
                    self.save_immutable(table)
                    break
            return new


def iso(ns):
    return time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(ns / 1e9))


def message_json(mid, fid, path, select=None):
    full = {
        'id': mid,
        'parentFolderId': fid,
        'receivedDateTime': iso(os.stat(path).st_mtime_ns),
        'lastModifiedDateTime': iso(os.stat(path).st_ctime_ns),
        'isRead': False,
    }
    # Parsed only when asked for: a listing of ids alone stays cheap for a
    # folder of thousands.
    if not select or 'subject' in select or 'hasAttachments' in select:
        with open(path, 'rb') as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        full['subject'] = str(msg.get('Subject', ''))
        full['hasAttachments'] = (any(True for _ in msg.iter_attachments())
                                  if msg.is_multipart() else False)
    if select:
        return {k: v for k, v in full.items() if k in select or k == 'id'}
    return full


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'GraphContract/1.0'

    def log_message(self, fmt, *args):
        pass

    # --- plumbing --------------------------------------------------------

    def send_json(self, status, obj, headers=None):
        body = json.dumps(obj).encode() if obj is not None else b''
        self.answer(status, body, 'application/json' if obj is not None else None, headers)

    def send_bytes(self, status, body, content_type):
        self.answer(status, body, content_type)

    def answer(self, status, body, content_type, headers=None):
        if self.swallow:
            # Done, but the client is never told: the connection ends
            # before the headers do.
            self.record('%d dropped' % status)
            self.wfile.write(b'HTTP/1.1 %d Cut\r\nServer: GraphContract/1.0\r\n' % status)
            self.wfile.flush()
            self.close_connection = True
            return
        # Logged before the answer leaves, so a client that got it finds it in the log.
        self.record(status)
        self.send_response(status)
        if content_type:
            self.send_header('Content-Type', content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if not self.rate:
            self.wfile.write(body)
            return
        # A slow line that keeps moving: a tenth of the rate every tenth of
        # a second.
        step = max(1, int(self.rate / 10))
        try:
            for at in range(0, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            self.close_connection = True

    def send_error_body(self, err):
        self.send_json(err.status, {'error': {
            'code': err.code, 'message': err.message,
            'innerError': {'date': time.strftime('%Y-%m-%dT%H:%M:%S'),
                           'request-id': secrets.token_hex(8)}}}, err.headers)

    def record(self, status):
        with LOCK, open(os.path.join(self.server.state, 'requests.log'), 'a') as f:
            f.write('%s %s %s\n' % (self.command, urllib.parse.unquote(self.path.split('?')[0]), status))

    def read_body(self):
        length = int(self.headers.get('Content-Length') or 0)
        if length > MAX_REQUEST:
            # Read it anyway so the connection stays usable for the answer.
            while length > 0:
                length -= len(self.rfile.read(min(length, 1 << 20)))
            raise Error(413, 'RequestBodyTooLarge',
                        'The request body exceeds the maximum of 4 MB.')
        return self.rfile.read(length)

    def json_body(self, raw):
        try:
            return json.loads(raw or b'null')
        except ValueError:
            raise Error(400, 'BadRequest', 'Unable to read JSON request payload.')

    def fault(self, path):
        name = os.path.join(self.server.state, 'faults.json')
        with LOCK:
            try:
                with open(name) as f:
                    faults = json.load(f)
            except (OSError, ValueError):
                return None
            for fault in faults:
                if fault.get('times', 1) <= 0:
                    continue
                if fault.get('method', self.command) != self.command:
                    continue
                if fault.get('path', '') not in path:
                    continue
                fault['times'] = fault.get('times', 1) - 1
                with open(name + '.tmp', 'w') as f:
                    json.dump(faults, f)
                os.rename(name + '.tmp', name)
                return fault
        return None

    def apply_fault(self, fault):
        """Stalls, drops or fails as the entry says; False when the
        connection was dropped and nothing more is to be done."""
        if not fault:
            return True
        if fault.get('stall'):
            self.record('stalled')
            time.sleep(float(fault['stall']))
        if fault.get('drop'):
            self.record('dropped')
            self.close_connection = True
            return False
        self.swallow = bool(fault.get('dropAfter'))
        self.rate = float(fault.get('rate') or 0)
        if 'status' in fault:
            headers = {}
            if 'retryAfter' in fault:
                headers['Retry-After'] = str(fault['retryAfter'])
            raise Error(fault['status'], fault.get('code', 'TooManyRequests'),
                        fault.get('message', 'Please retry again later.'), headers)
        return True

    def accepts(self, media_type):
        """True when the Accept header admits `media_type` (no header admits
        everything; q=0 refuses)."""
        accept = self.headers.get('Accept')
        if accept is None:
            return True
        main = media_type.split('/')[0]
        for item in accept.split(','):
            parts = [p.strip() for p in item.split(';')]
            rng = parts[0].lower()
            q = 1.0
            for p in parts[1:]:
                if p.lower().startswith('q='):
                    try:
                        q = float(p[2:])
                    except ValueError:
                        q = 0.0
            if q > 0 and rng in ('*/*', main + '/*', media_type):
                return True
        return False

    def token_ok(self, token):
        """True for a good token; raises 403 for a good token of an
        application whose access policy does not reach this mailbox."""
        args = self.server.args
        if args.introspect:
            context = ssl.create_default_context(cafile=args.introspect_ca)
            data = urllib.parse.urlencode({'token': token}).encode()
            try:
                with urllib.request.urlopen(args.introspect, data, context=context,
                                            timeout=10) as r:
                    answer = json.load(r)
            except (OSError, ValueError):
                return False
            if not answer.get('active'):
                return False
            mailbox = answer.get('username')
            if mailbox and mailbox.lower() != args.user.lower():
                raise Error(403, 'ErrorAccessDenied',
                            'Access to OData is disabled: the application may not reach this mailbox.')
            return True
        try:
            with open(os.path.join(self.server.state, 'tokens')) as f:
                return token in (line.strip() for line in f if line.strip())
        except OSError:
            return False

    def check_token(self):
        auth = self.headers.get('Authorization', '')
        if not auth.startswith('Bearer ') or not self.token_ok(auth[7:].strip()):
            raise Error(401, 'InvalidAuthenticationToken',
                        'Access token has expired or is not yet valid.',
                        {'WWW-Authenticate': 'Bearer realm="", error="invalid_token"'})

    # --- dispatch --------------------------------------------------------

    def handle_any(self):
        self.swallow = False
        self.rate = 0
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        raw_segments = split.path.split('/')[1:]
        segments = [urllib.parse.unquote(s) for s in raw_segments]
        try:
            raw = self.read_body()
            if segments[:1] != ['upload']:
                self.check_token()
            if not self.apply_fault(self.fault(split.path)):
                return
            if segments[:1] == ['upload']:
                return self.upload(segments, query, raw)
            if segments[:2] != ['v1.0', 'users'] or len(segments) < 4:
                raise Error(400, 'BadRequest', 'Invalid version or resource.')
            user = segments[2]
            if user.lower() not in (self.server.args.user.lower(), self.server.args.user_id):
                raise Error(404, 'ErrorInvalidUser',
                            "The requested user '%s' is invalid." % user)
            # The gateway's rule: an id goes into the path percent-encoded,
            # dots included.
            rest = raw_segments[3:]
            if len(rest) >= 2 and rest[0] in ('messages', 'mailFolders'):
                if not ENCODED_ID.fullmatch(rest[1]):
                    raise Error(400, 'ErrorInvalidIdMalformed',
                                'Id is malformed: %r is not percent-encoded.' % rest[1])
            wants = 'text/plain' if segments[-1:] == ['$value'] else 'application/json'
            if not self.accepts(wants):
                raise Error(406, 'NotAcceptable',
                            "This service doesn't support the format requested in the Accept "
                            "header: the answer is %s." % wants)
            return self.route(segments[3:], query, raw)
        except Error as err:
            self.send_error_body(err)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    def route(self, rest, query, raw):
        box = self.server.mailbox
        m = self.command
        if rest == ['mailFolders'] and m == 'GET':
            return self.list_folders(query)
        if rest == ['mailFolders'] and m == 'POST':
            return self.create_folder(self.json_body(raw))
        if len(rest) == 2 and rest[0] == 'mailFolders' and m == 'GET':
            d = box.folder(rest[1])
            with open(os.path.join(d, '.name')) as f:
                name = f.read()
            return self.send_json(200, {'id': rest[1], 'displayName': name,
                                        'totalItemCount': len(box.messages(rest[1]))})
        if len(rest) == 3 and rest[0] == 'mailFolders' and rest[2] == 'messages' and m == 'GET':
            return self.list_messages(rest[1], query)
        if (len(rest) == 4 and rest[0] == 'mailFolders' and rest[2:] == ['messages', 'delta'] and
                m == 'GET'):
            return self.messages_delta(rest[1], query)
        if len(rest) == 3 and rest[0] == 'mailFolders' and rest[2] == 'childFolders':
            box.folder(rest[1])
            if m == 'GET':
                return self.list_folders(query, rest[1])
            if m == 'POST':
                return self.create_folder(self.json_body(raw), rest[1])
        if rest == ['sendMail'] and m == 'POST':
            box.put('sentitems', self.mime_body(raw))
            return self.send_json(202, None)
        if rest == ['messages'] and m == 'POST':
            mid = box.put('drafts', self.mime_body(raw))
            _, path = box.find(mid)
            return self.send_json(201, message_json(mid, 'drafts', path))
        if len(rest) >= 2 and rest[0] == 'messages':
            return self.message_call(rest[1], rest[2:], query, raw)
        raise Error(400, 'BadRequest', 'Resource not found for the segment.')

    # --- folders ---------------------------------------------------------

    def list_folders(self, query, parent=None):
        folders = self.server.mailbox.folders(parent)
        flt = query.get('$filter', [''])[0]
        if flt:
            # The one filter the gateway uses: displayName eq 'NAME', with a
            # quote inside NAME doubled as OData writes it.
            fm = re.fullmatch(r"displayName eq '((?:[^']|'')*)'", flt)
            if not fm:
                raise Error(400, 'ErrorInvalidUrlQueryFilter',
                            'The query filter contains one or more invalid nodes.')
            want = fm.group(1).replace("''", "'")
            folders = [f for f in folders if f['displayName'].lower() == want.lower()]
        return self.send_json(200, {'value': folders})

    def create_folder(self, body, parent=None):
        name = (body or {}).get('displayName') if isinstance(body, dict) else None
        if not isinstance(name, str) or not name:
            raise Error(400, 'ErrorInvalidRequest', 'displayName is required.')
        with MAIL_LOCK:
            if any(f['displayName'].lower() == name.lower()
                   for f in self.server.mailbox.folders(parent)):
                raise Error(409, 'ErrorFolderExists',
                            'A folder with the specified name already exists.')
            fid = new_id(self.server.state)
            d = os.path.join(self.server.mailbox.root, encode(fid))
            os.makedirs(d)
            with open(os.path.join(d, '.name'), 'w') as f:
                f.write(name)
            if parent is not None:
                with open(os.path.join(d, '.parent'), 'w') as f:
                    f.write(parent)
        return self.send_json(201, {'id': fid, 'displayName': name,
                                    'parentFolderId': parent or 'msgfolderroot'})

    # --- messages --------------------------------------------------------

    def list_messages(self, fid, query):
        box = self.server.mailbox
        order = query.get('$orderby', ['receivedDateTime desc'])[0]
        if order not in ('receivedDateTime asc', 'receivedDateTime desc'):
            raise Error(400, 'BadRequest', 'Could not find a property named in $orderby.')
        try:
            top = int(query.get('$top', ['10'])[0])
            skip = int(query.get('$skip', ['0'])[0])
        except ValueError:
            raise Error(400, 'BadRequest', 'Invalid $top or $skip.')
        if not 1 <= top <= 1000 or skip < 0:
            raise Error(400, 'ErrorInvalidUrlQuery', '$top must be between 1 and 1000.')
        select = None
        if '$select' in query:
            select = set(query['$select'][0].split(','))
        items = sorted(box.messages(fid), key=lambda t: (t[0], t[1]),
                       reverse=order.endswith('desc'))
        page = items[skip:skip + top]
        out = {'value': [message_json(self.shown(mid), fid, path, select)
                         for _, mid, path in page]}
        if skip + top < len(items):
            q = dict((k, v[0]) for k, v in query.items())
            q['$skip'] = str(skip + top)
            out['@odata.nextLink'] = 'https://%s/v1.0/users/%s/mailFolders/%s/messages?%s' % (
                self.headers.get('Host'), urllib.parse.quote(self.server.args.user),
                encode(fid), urllib.parse.urlencode(q, quote_via=urllib.parse.quote))
        return self.send_json(200, out)

    # --- the delta query -------------------------------------------------

    def delta_file(self, kind, token):
        if not re.fullmatch(r'[0-9a-f]{32}', token):
            raise Error(400, 'ErrorInvalidSyncStateData', 'The sync state data is invalid.')
        return os.path.join(self.server.state, 'delta', '%s-%s.json' % (kind, token))

    def delta_save(self, kind, obj):
        token = secrets.token_hex(16)
        name = self.delta_file(kind, token)
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name + '.tmp', 'w') as f:
            json.dump(obj, f)
        os.rename(name + '.tmp', name)
        return token

    def delta_load(self, kind, token):
        try:
            with open(self.delta_file(kind, token)) as f:
                return json.load(f)
        except (OSError, ValueError):
            raise Error(410, 'SyncStateNotFound',
                        'The sync state was not found; start over with a full synchronization.')

    def delta_first(self, fid, query):
        """The entries of a round and the folder as it will stand at its end."""
        if '$search' in query:
            raise Error(400, 'ErrorInvalidUrlQuery', '$search is not supported by delta.')
        order = query.get('$orderby', ['receivedDateTime desc'])[0]
        if order != 'receivedDateTime desc':
            raise Error(400, 'ErrorInvalidUrlQuery', 'delta orders by receivedDateTime desc only.')
        since = None
        flt = query.get('$filter', [''])[0]
        if flt:
            fm = re.fullmatch(r'receivedDateTime (ge|gt) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)', flt)
            if not fm:
                raise Error(400, 'ErrorInvalidUrlQueryFilter',
                            'delta filters on receivedDateTime ge or gt only.')
            since = (fm.group(1), fm.group(2))
        select = query['$select'][0].split(',') if '$select' in query else None
        return {'folder': fid, 'select': select, 'since': since, 'order': '$orderby' in query,
                'known': {}}

    def messages_delta(self, fid, query):
        box = self.server.mailbox
        if '$skiptoken' in query:
            state = self.delta_load('page', query['$skiptoken'][0])
            entries, now = state['entries'], state['now']
        else:
            if '$deltatoken' in query:
                state = self.delta_load('state', query['$deltatoken'][0])
            else:
                state = self.delta_first(fid, query)
            if state['folder'] != fid:
                raise Error(400, 'ErrorInvalidSyncStateData', 'The link is of another folder.')
            select = set(state['select']) if state['select'] else None
            items = box.messages(fid)
            if state['since']:
                op, when = state['since']
                items = [t for t in items if (iso(t[0]) >= when if op == 'ge' else iso(t[0]) > when)]
            now = {mid: ns for ns, mid, _ in items}
            known = state['known']
            entries = [message_json(mid, fid, path, select)
                       for ns, mid, path in sorted(items, key=lambda t: t[1])
                       if known.get(mid) != ns]
            entries += [{'@odata.type': '#microsoft.graph.message', 'id': mid,
                         '@removed': {'reason': 'deleted'}}
                        for mid in sorted(known) if mid not in now]
            if state['order']:
                entries.sort(key=lambda e: e.get('receivedDateTime', ''), reverse=True)
            state = dict(state, known={})
        size = 10
        prefer = re.search(r'odata\.maxpagesize=(\d+)', self.headers.get('Prefer', ''))
        headers = {}
        if prefer:
            size = max(1, int(prefer.group(1)))
            headers['Preference-Applied'] = 'odata.maxpagesize=%d' % size
        base = 'https://%s/v1.0/users/%s/mailFolders/%s/messages/delta?' % (
            self.headers.get('Host'), urllib.parse.quote(self.server.args.user), encode(fid))
        out = {'@odata.context': base.split('?')[0], 'value': entries[:size]}
        rest = entries[size:]
        if rest:
            token = self.delta_save('page', dict(state, entries=rest, now=now))
            out['@odata.nextLink'] = base + '%24skiptoken=' + token
        else:
            token = self.delta_save('state', dict(state, known=now))
            out['@odata.deltaLink'] = base + '%24deltatoken=' + token
        return self.send_json(200, out, headers)

    def mime_body(self, raw):
        ctype = self.headers.get('Content-Type', '').split(';')[0].strip().lower()
        if ctype != 'text/plain':
            raise Error(400, 'ErrorInvalidRequest', 'Only MIME content is accepted by this server.')
        try:
            mime = base64.b64decode(raw, validate=True)
        except ValueError:
            raise Error(400, 'ErrorMimeContentInvalidBase64String',
                        'Invalid base64 string for MIME content.')
        msg = email.message_from_bytes(mime, policy=email.policy.default)
        if not msg.keys():
            raise Error(400, 'ErrorMimeContentInvalid', 'The MIME content is invalid.')
        return mime

    def immutable_ids(self):
        return self.headers.get('Prefer', '').replace(' ', '') == 'IdType="ImmutableId"'

    def shown(self, mid):
        """The id an answer gives for the message: its immutable id when the
        request asked for those."""
        return self.server.mailbox.immutable_of(mid) if self.immutable_ids() else mid

    def message_call(self, mid, tail, query, raw):
        box = self.server.mailbox
        m = self.command
        mid = box.current(mid)
        fid, path = box.find(mid)
        if tail == [] and m == 'GET':
            select = set(query['$select'][0].split(',')) if '$select' in query else None
            return self.send_json(200, message_json(self.shown(mid), fid, path, select))
        if tail == [] and m == 'DELETE':
            if fid == 'deleteditems':
                os.unlink(path)
            else:
                box.move(mid, 'deleteditems')
            return self.send_json(204, None)
        if tail == ['$value'] and m == 'GET':
            with open(path, 'rb') as f:
                return self.send_bytes(200, f.read(), 'text/plain')
        if tail == ['move'] and m == 'POST':
            body = self.json_body(raw)
            dest = body.get('destinationId') if isinstance(body, dict) else None
            if not isinstance(dest, str):
                raise Error(400, 'ErrorInvalidRequest', 'destinationId is required.')
            new = box.move(mid, dest)
            newfid, newpath = box.find(new)
            return self.send_json(201, message_json(self.shown(new), newfid, newpath))
        if tail == ['attachments'] and m == 'POST':
            self.need_draft(fid)
            body = self.json_body(raw)
            if not isinstance(body, dict) or body.get('@odata.type') != '#microsoft.graph.fileAttachment':
                raise Error(400, 'ErrorInvalidRequest', 'A fileAttachment is expected.')
            try:
                data = base64.b64decode(body.get('contentBytes', ''), validate=True)
            except ValueError:
                raise Error(400, 'ErrorInvalidRequest', 'contentBytes is not base64.')
            self.add_attachment(mid, str(body.get('name', '')), data)
            return self.send_json(201, {'id': new_id(self.server.state), 'name': body.get('name'), 'size': len(data)})
        if tail == ['attachments', 'createUploadSession'] and m == 'POST':
            self.need_draft(fid)
            body = self.json_body(raw)
            item = body.get('AttachmentItem') if isinstance(body, dict) else None
            if (not isinstance(item, dict) or item.get('attachmentType') != 'file' or
                    not isinstance(item.get('size'), int) or not item.get('name')):
                raise Error(400, 'ErrorInvalidRequest', 'AttachmentItem needs attachmentType, name and size.')
            if not 0 < item['size'] <= MAX_ATTACHMENT:
                raise Error(400, 'ErrorAttachmentSizeShouldNotBeLessThanMinimumSize',
                            'The attachment size is out of range.')
            sid = secrets.token_hex(12)
            token = secrets.token_urlsafe(24)
            session = {'message': mid, 'name': item['name'], 'size': item['size'],
                       'token': token, 'received': 0}
            os.makedirs(os.path.join(self.server.state, 'uploads'), exist_ok=True)
            with open(os.path.join(self.server.state, 'uploads', sid + '.json'), 'w') as f:
                json.dump(session, f)
            return self.send_json(201, {
                'uploadUrl': 'https://%s/upload/%s?authtoken=%s' % (self.headers.get('Host'), sid, token),
                'expirationDateTime': iso(time.time_ns() + 3600 * 10**9),
                'nextExpectedRanges': ['0-']})
        if tail == ['send'] and m == 'POST':
            if raw or 'Content-Type' in self.headers:
                raise Error(400, 'ErrorInvalidRequest',
                            'send takes no request body and so no body type.')
            self.need_draft(fid)
            mime = self.compose(mid, path)
            os.unlink(path)
            box.put('sentitems', mime)
            return self.send_json(202, None)
        raise Error(400, 'BadRequest', 'Resource not found for the segment.')

    def need_draft(self, fid):
        if fid != 'drafts':
            raise Error(403, 'ErrorAccessDenied', 'The item is not a draft.')

    def draft_dir(self, mid):
        return os.path.join(self.server.state, 'drafts', mid)

    def add_attachment(self, mid, name, data):
        d = self.draft_dir(mid)
        os.makedirs(d, exist_ok=True)
        n = len([x for x in os.listdir(d) if x.endswith('.bin')])
        with open(os.path.join(d, '%03d.name' % n), 'w') as f:
            f.write(name)
        with open(os.path.join(d, '%03d.bin' % n), 'wb') as f:
            f.write(data)

    def compose(self, mid, path):
        with open(path, 'rb') as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        d = self.draft_dir(mid)
        names = sorted(x for x in os.listdir(d) if x.endswith('.bin')) if os.path.isdir(d) else []
        for b in names:
            with open(os.path.join(d, b[:-4] + '.name')) as f:
                name = f.read()
            with open(os.path.join(d, b), 'rb') as f:
                data = f.read()
            msg.add_attachment(data, maintype='application', subtype='octet-stream', filename=name)
        return msg.as_bytes(policy=email.policy.SMTP)

    # --- upload sessions -------------------------------------------------

    def upload(self, segments, query, raw):
        if self.command != 'PUT' or len(segments) != 2:
            raise Error(405, 'MethodNotAllowed', 'Upload sessions take PUT only.')
        # The upload URL carries its own authorization; a bearer token sent
        # along is refused, as the documentation warns.
        if 'Authorization' in self.headers:
            raise Error(401, 'InvalidAuthenticationToken',
                        'An Authorization header must not be sent to an upload URL.')
        name = os.path.join(self.server.state, 'uploads', os.path.basename(segments[1]) + '.json')
        try:
            with open(name) as f:
                session = json.load(f)
        except OSError:
            raise Error(404, 'ErrorItemNotFound', 'The upload session was not found.')
        if query.get('authtoken', [''])[0] != session['token']:
            raise Error(401, 'InvalidAuthenticationToken', 'The upload URL is not valid.')
        rm = re.fullmatch(r'bytes (\d+)-(\d+)/(\d+)', self.headers.get('Content-Range', ''))
        if not rm:
            raise Error(400, 'InvalidContentRange', 'Content-Range is missing or malformed.')
        first, last, total = map(int, rm.groups())
        if (total != session['size'] or first != session['received'] or last < first or
                last - first + 1 != len(raw) or len(raw) > MAX_CHUNK or last >= total):
            raise Error(416, 'InvalidRange', 'The range does not follow the expected range.')
        part = name[:-5] + '.part'
        with open(part, 'ab') as f:
            f.write(raw)
        session['received'] = last + 1
        with open(name, 'w') as f:
            json.dump(session, f)
        if session['received'] < total:
            return self.send_json(200, {
                'expirationDateTime': iso(time.time_ns() + 3600 * 10**9),
                'nextExpectedRanges': ['%d-' % session['received']]})
        with open(part, 'rb') as f:
            self.add_attachment(session['message'], session['name'], f.read())
        os.unlink(part)
        os.unlink(name)
        return self.send_json(201, None, {
            'Location': "https://%s/v1.0/users/%s/messages('%s')/attachments('%s')" % (
                self.headers.get('Host'), self.server.args.user_id, session['message'], new_id(self.server.state))})


def main():
    args = parse_args()
    os.makedirs(args.state, exist_ok=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.args = args
    server.state = args.state
    server.mailbox = Mailbox(args.state)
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
