#!/usr/bin/python3
"""A scripted web-mail service for tests: HTTP/1.1 on one address, a WebDAV
mail store of folders and messages, HTTP Digest logins, and a script that
overrides answers one request at a time. It logs each request and every
breach of what a client must send. Standard library only.

usage: webmail_fake_service.py SCRIPT LOG FOLDER [HOST [PORT]]
  Port 0 (the default) takes a free port. Prints "PORT <port>" once it
  listens. Each request's bytes are written to FOLDER/req-<n>.bin (n from 1).
  SCRIPT is a JSON file:

  {
    "user": "bob", "password": "pw",  the Digest login (none: no login asked)
    "user_prefix": "pid",               also any user name starting with it
    "realm": "text", "opaque": "text", "qop": "auth",
    "stale_nonce": false,               each challenge a fresh nonce
    "folders": {"inbox": [msg...], "deleteditems": [], "sentitems": []},
       a msg: {"id": "m1", "file": path | "text": str, "read": false,
               "size": "123" (listed size, default the real one),
               "subject": str, "from": str, "to": str, "date": str}
    "answers": [answer...]   consumed one per request, in order, before the
                             service's own answer; an answer may carry
                             "when": "METHOD" to wait for a request of that
                             method (others get the service's answer)
  }
  An answer:
    {"status": 207, "reason": "Multi-Status", "headers": [["K","V"],...],
     "body": "text", "framing": "length"|"chunked"|"close"|"none",
     "chunk": n (chunk size), "continue": n (interim 100 blocks first),
     "drop": true (close without a byte), "silent": true (say nothing; the
     connection is held until the client closes), "raw": "latin-1 text",
     "oversize": n (a body of n "x" bytes), "pass": true (the service's own
     answer, counted), "bare_lf": true (header lines end in LF)}

LOG lines: "request n=N method=M path=P auth=yes|no cookie=TEXT|- user=NAME|-"
for each request (the user its Digest answer names), "breach n=N what=TEXT" for each fault in it.
"""
import base64
import hashlib
import json
import os
import re
import secrets
import socket
import socketserver
import sys
import threading
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

SCRIPT = json.load(open(sys.argv[1]))
LOG = open(sys.argv[2], "a", buffering=1)
FOLDER = sys.argv[3]
HOST = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
PORT = int(sys.argv[5]) if len(sys.argv) > 5 else 0

LOCK = threading.Lock()
STATE = {"n": 0, "nonces": {}, "posts": set(), "answers": list(SCRIPT.get("answers", []))}
FOLDERS = {}
for name, msgs in SCRIPT.get("folders", {"inbox": [], "deleteditems": [],
                                         "sentitems": []}).items():
    FOLDERS[name] = []
    for m in msgs:
        m = dict(m)
        if "file" in m:
            m["bytes"] = open(m["file"], "rb").read()
        else:
            m["bytes"] = m.get("text", "").encode("latin-1")
        FOLDERS[name].append(m)
SENT = []



def log(line):
    with LOCK:
        LOG.write(line + "\n")


def breach(n, what):
    log("breach n=%d what=%s" % (n, re.sub(r"\s+", "_", what)))


def base_url(host_header):
    return "http://%s" % host_header


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def digest_fields(value):
    fields = {}
    if not value.lower().startswith("digest "):
        return fields
    for m in re.finditer(r'(\w+)=("([^"]*)"|[^,\s]*)', value[7:]):
        fields[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2)
    return fields


def check_digest(n, method, path, auth):
    """True when the Authorization value is a right answer to our challenge."""
    f = digest_fields(auth)
    user, pw = SCRIPT.get("user"), SCRIPT.get("password")
    prefix = SCRIPT.get("user_prefix")
    if f and prefix and f.get("username", "").startswith(prefix):
        user = f["username"]
    if not f or f.get("username") != user:
        return False
    nonce = f.get("nonce", "")
    with LOCK:
        known = nonce in STATE["nonces"]
    if not known:
        return False
    if f.get("uri") != path:
        breach(n, "digest uri %s for %s" % (f.get("uri"), path))
        return False
    if f.get("realm") != SCRIPT.get("realm", "webmail"):
        return False
    if SCRIPT.get("opaque") and f.get("opaque") != SCRIPT["opaque"]:
        breach(n, "digest opaque missing")
        return False
    ha1 = md5("%s:%s:%s" % (user, f.get("realm"), pw))
    ha2 = md5("%s:%s" % (method, path))
    want = md5("%s:%s:%s:%s:%s:%s" % (ha1, nonce, f.get("nc"), f.get("cnonce"),
                                      f.get("qop"), ha2))
    if want != f.get("response"):
        return False
    nc = int(f.get("nc", "0"), 16)
    with LOCK:
        rising = nc > STATE["nonces"][nonce].get(f.get("cnonce"), 0)
        if rising:
            STATE["nonces"][nonce][f.get("cnonce")] = nc
    if not rising:
        breach(n, "digest nc not rising")
        return False
    return True


def challenge():
    nonce = base64.b64encode(secrets.token_bytes(12)).decode() + "=="
    with LOCK:
        STATE["nonces"][nonce] = {}
    value = 'Digest realm="%s", nonce="%s", qop="%s", algorithm=MD5' % (
        SCRIPT.get("realm", "webmail"), nonce, SCRIPT.get("qop", "auth"))
    if SCRIPT.get("opaque"):
        value += ', opaque="%s"' % SCRIPT["opaque"]
    return value


def multistatus(responses, ns_m=False):
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<D:multistatus xmlns:D="DAV:" xmlns:hm="urn:schemas:httpmail:"'
           ' xmlns:m="urn:schemas:mailheader:">']
    for href, props in responses:
        out.append("<D:response><D:href>%s</D:href><D:propstat><D:prop>" % escape(href))
        for k, v in props:
            out.append("<%s>%s</%s>" % (k, escape(v), k))
        out.append("</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>")
    out.append("</D:multistatus>")
    return "\n".join(out).encode()


def find_msg(path):
    for fname, msgs in FOLDERS.items():
        for m in msgs:
            if path == "/mail/%s/%s" % (fname, m["id"]):
                return fname, m
    return None, None


def service_answer(n, method, path, headers, body, host):
    """The service's own answer: (status, reason, headers, body)."""
    base = base_url(host)
    if method == "PROPFIND" and (path.endswith("httpmail.asp") or path.endswith("hmdata")):
        try:
            ET.fromstring(body)
        except ET.ParseError:
            breach(n, "login body not XML")
        props = [("hm:inbox", base + "/mail/inbox/"),
                 ("hm:deleteditems", base + "/mail/deleteditems/"),
                 ("hm:sendmsg", base + "/send/"),
                 ("hm:msgfolderroot", base + "/mail/")]
        return 207, "Multi-Status", [], multistatus([(base + path, props)])
    if method == "PROPFIND" and path == "/mail/":
        if headers.get("depth") != "0":
            breach(n, "folder listing depth")
        rows = []
        for fname, msgs in FOLDERS.items():
            rows.append((base + "/mail/%s/" % fname,
                         [("D:isfolder", "1"), ("hm:special", fname),
                          ("hm:unreadcount", str(sum(1 for m in msgs if not m.get("read")))),
                          ("D:visiblecount", str(len(msgs)))]))
        return 207, "Multi-Status", [], multistatus(rows)
    if method == "PROPFIND" and path.startswith("/mail/") and path.endswith("/"):
        if headers.get("depth") != "1,noroot":
            breach(n, "message listing depth")
        fname = path[len("/mail/"):-1]
        if fname not in FOLDERS:
            return 404, "Not Found", [], b""
        rows = []
        for m in FOLDERS[fname]:
            rows.append((base + "/mail/%s/%s" % (fname, m["id"]),
                         [("D:isfolder", "0"), ("hm:read", "1" if m.get("read") else "0"),
                          ("m:to", m.get("to", "bob@hotmail.com")),
                          ("m:from", m.get("from", "alice@example.com")),
                          ("m:subject", m.get("subject", "")),
                          ("m:date", m.get("date", "2026-01-02T03:04:05")),
                          ("D:getcontentlength", m.get("size", str(len(m["bytes"]))))]))
        return 207, "Multi-Status", [], multistatus(rows)
    if method == "GET":
        _, m = find_msg(path)
        if m is None:
            return 404, "Not Found", [], b""
        return 200, "OK", [["Content-Type", "message/rfc822"]], m["bytes"]
    if method == "PROPPATCH":
        want = ("<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' "
                "xmlns:hm='urn:schemas:httpmail:'><D:set><D:prop><hm:read>1</hm:read>"
                "</D:prop></D:set></D:propertyupdate>\r\n").encode()
        if body != want:
            breach(n, "proppatch body")
        _, m = find_msg(path)
        if m is None:
            return 404, "Not Found", [], b""
        m["read"] = True
        return 200, "OK", [], b""
    if method == "MOVE":
        _, m = find_msg(path)
        dest = headers.get("destination", "")
        if m is None:
            return 404, "Not Found", [], b""
        seg = path.rsplit("/", 1)[1]
        match = re.match(r"http://[^/]+/mail/([^/]+)/(.*)$", dest)
        if not match or match.group(2) != seg or match.group(1) not in FOLDERS:
            breach(n, "move destination " + dest)
            return 400, "Bad Request", [], b""
        src, _ = find_msg(path)
        FOLDERS[src].remove(m)
        FOLDERS[match.group(1)].append(m)
        return 201, "Created", [], b""
    if method == "POST" and path == "/send/":
        text = body.decode("latin-1")
        head, _, msg = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        if not lines or not lines[0].startswith("MAIL FROM:"):
            breach(n, "post without MAIL FROM")
        for line in lines[1:]:
            if not line.startswith("RCPT TO:") or line == "RCPT TO:":
                breach(n, "post envelope line " + line)
        digest = hashlib.sha256(body).hexdigest()
        with LOCK:
            twice = digest in STATE["posts"]
            STATE["posts"].add(digest)
        # Logged outside the lock, which the log takes itself.
        if twice:
            breach(n, "post sent twice")
        with open(os.path.join(FOLDER, "sent-%d.eml" % n), "wb") as f:
            f.write(body)
        return 200, "OK", [], b""
    return 404, "Not Found", [], b""


class Handler(socketserver.StreamRequestHandler):
    def read_request(self):
        raw = []  # the request's pieces, joined once (bytes += is quadratic)
        head = []
        while True:
            line = self.rfile.readline(70000)
            if not line:
                return None
            raw.append(line)
            if line in (b"\r\n", b"\n"):
                if head:
                    break
                continue
            head.append(line)
        headers = {}
        header_list = []
        for line in head[1:]:
            text = line.decode("latin-1")
            if not text.endswith("\r\n"):
                with LOCK:
                    n = STATE["n"] + 1
                breach(n, "header line without CR LF")
            k, _, v = text.rstrip("\r\n").partition(":")
            headers[k.strip().lower()] = v.strip()
            header_list.append((k.strip(), v.strip()))
        length = headers.get("content-length")
        body = b""
        if length is not None and length.isdigit():
            body = self.rfile.read(int(length))
            # A body cut short (the client killed or gone mid-upload) is no
            # request: a real service takes nothing of it.
            if len(body) < int(length):
                return None
            raw.append(body)
        return (head[0].decode("latin-1").rstrip("\r\n"), headers, header_list, body,
                b"".join(raw))

    def handle(self):
        while True:
            got = self.read_request()
            if got is None:
                return
            first, headers, header_list, body, raw = got
            with LOCK:
                STATE["n"] += 1
                n = STATE["n"]
            with open(os.path.join(FOLDER, "req-%d.bin" % n), "wb") as f:
                f.write(raw)
            parts = first.split(" ")
            method, path = (parts + ["", ""])[:2]
            log("request n=%d method=%s path=%s auth=%s cookie=%s user=%s" % (
                n, method, path, "yes" if "authorization" in headers else "no",
                re.sub(r"\s+", "_", headers.get("cookie", "-")),
                re.sub(r"\s+", "_", digest_fields(headers.get("authorization", "")).get(
                    "username", "-")) or "-"))
            if len(parts) != 3 or parts[2] != "HTTP/1.1":
                breach(n, "request line " + first)
            if "content-length" not in headers:
                breach(n, "no Content-Length")
            elif not headers["content-length"].isdigit():
                breach(n, "bad Content-Length")
            answer = None
            with LOCK:
                answers = STATE["answers"]
                for i, a in enumerate(answers):
                    if a.get("when") in (None, method):
                        answer = answers.pop(i)
                        break
            if answer is None or answer.get("pass"):
                host = headers.get("host", HOST)
                if "port" in headers:
                    host += ":" + headers["port"]
                if SCRIPT.get("user") is not None and not (
                        "authorization" in headers and
                        check_digest(n, method, path, headers["authorization"])):
                    answer = {"status": 401, "reason": "Unauthorized",
                              "headers": [["WWW-Authenticate", challenge()]]}
                else:
                    st, reason, hdrs, b = service_answer(n, method, path, headers, body, host)
                    answer = {"status": st, "reason": reason, "headers": hdrs,
                              "body_bytes": b}
            if not self.send_answer(answer):
                return

    def send_answer(self, a):
        if a.get("drop"):
            return False
        if a.get("silent"):
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            return False
        if "raw" in a:
            self.wfile.write(a["raw"].encode("latin-1"))
            return False
        eol = "\n" if a.get("bare_lf") else "\r\n"
        out = b""
        for _ in range(a.get("continue", 0)):
            out += ("HTTP/1.1 100 Continue" + eol + eol).encode()
        body = a.get("body_bytes")
        if body is None:
            body = a.get("body", "").encode("latin-1")
        if "oversize" in a:
            body = b"x" * a["oversize"]
        framing = a.get("framing", "length")
        head = "HTTP/1.1 %d %s%s" % (a["status"], a.get("reason", "X"), eol)
        for k, v in a.get("headers", []):
            head += "%s: %s%s" % (k, v, eol)
        if framing == "length":
            head += "Content-Length: %d%s" % (len(body), eol)
        elif framing == "chunked":
            head += "Transfer-Encoding: chunked" + eol
        head += "Connection: close" + eol + eol
        out += head.encode("latin-1")
        if framing == "chunked":
            size = max(1, a.get("chunk", 100))
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
        elif framing != "none":
            out += body
        try:
            self.wfile.write(out)
        except OSError:
            pass
        return False  # one answer a connection


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


server = Server((HOST, PORT), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
