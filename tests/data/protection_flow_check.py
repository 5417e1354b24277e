"""Checks the messages a mail reader got from the protection flow test.

Usage: protection_flow_check.py WORK BACKUPS [window]

WORK holds, per fixture of tests/data/protection_flow, "<fixture>.served"
(Dovecot's copy) and "<fixture>.read" (what poplib read from the program);
BACKUPS is the folder of the program's backup copies. Each message read must
parse, and equal Dovecot's copy but for what processing adds on the way (the
Received line of the download, the X-Quor- headers, the notice in each text
part, the HTML alternative made of a plain message) and the changes the
protection action makes to that fixture. Prints one line per problem; exits
1 when there is any.

With "window" the messages come from the program run with the settings the
main window saved: web bugs, spam filtering and every security test off, no
approved sender and no blocked list. Nothing is tagged, the executable
attachment arrives whole and without a notice line, and the web bug's
reference is as it was.
"""
import email
import glob
import os
import re
import sys
import urllib.parse
from email import policy
from email.header import decode_header, make_header

TAG = "[SPAM]"
WHITELISTED = "This email was whitelisted because it is from an Approved Sender."
DELETED_EXE = ('<font color=red> Halvorn <b>deleted</b> the attachment "invoice.txt.exe" '
               'from this e-mail because ')
DANGER_100 = "<font color=red><b>The danger level associated with the original e-mail is 100%."
WEB_BUG = "http://track.shop.example/open.gif?reader=7&c=3"
WEB_BUG_NOTE = "Quorvantis detected and removed 1 WebBugs from this non-whitelisted email."
# Headers the notice's frame may add or move into its first part.
FRAME_HEADERS = {"mime-version", "content-type", "content-transfer-encoding"}

NOTICE = re.compile(rb"(<br>)?[^\n]*Begin_Quorvantis_Information.*?End_Quorvantis_Information"
                    rb"[^\n]*\n?", re.S)

problems = []


def problem(fixture, text):
    problems.append("%s: %s" % (fixture, text))


def parse(data):
    return email.message_from_bytes(data, policy=policy.compat32)


def defects(msg):
    return [d for part in msg.walk() for d in part.defects]


def subject(msg):
    return str(make_header(decode_header(msg.get("Subject", ""))))


def header_lines(msg, skip):
    return sorted((k.lower(), " ".join(v.split())) for k, v in msg.items()
                  if k.lower() not in skip)


def leaves(msg):
    """The non-multipart parts: (content type, file name, decoded payload)."""
    found = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        found.append((part.get_content_type(), part.get_filename(), payload))
    return found


def normal(payload):
    """A text payload without the notice, its blank space collapsed."""
    return b" ".join(NOTICE.sub(b"", payload.replace(b"\r\n", b"\n")).split())


def link_queries(html, document):
    """The queries of the links to the local document, as dicts."""
    found = []
    for m in re.finditer(r'(?:href|src)="?(http://(?:LocalHost|127\.0\.0\.1):\d+/%s\?[^" >]*)' % document, html):
        url = urllib.parse.urlsplit(m.group(1).replace("&amp;", "&"))
        found.append(dict(urllib.parse.parse_qsl(url.query)))
    return found


def link_query(html, document, **wanted):
    """The query of the first link to the document with the wanted values."""
    for query in link_queries(html, document):
        if all(query.get(k) == v for k, v in wanted.items()):
            return query
    return None


def html_texts(msg):
    return [p.decode("latin-1") for t, _, p in leaves(msg) if t == "text/html"]


def check(fixture, served_bytes, read_bytes):
    served, read = parse(served_bytes), parse(read_bytes)
    if defects(read):
        problem(fixture, "defects %r" % defects(read))
    # The headers: Dovecot's, but for the subject tag and the frame's.
    added = {"received", "subject"} | FRAME_HEADERS
    want = header_lines(served, added)
    got = [h for h in header_lines(read, added) if not h[0].startswith("x-quor-")]
    if want != got:
        problem(fixture, "headers differ: %r != %r" % (got, want))
    if read_bytes.count(b"Received: ") != served_bytes.count(b"Received: ") + 1:
        problem(fixture, "not one Received line added")
    spam = int(read.get("X-Quor-CommercialSpam", "0"))
    tagged = subject(read) == TAG + subject(served)
    if not tagged and subject(read) != subject(served):
        problem(fixture, "subject %r" % subject(read))
    if WINDOW:
        if tagged:
            problem(fixture, "tagged with spam filtering off")
    elif tagged != (spam > 99):
        problem(fixture, "tagged %s with X-Quor-CommercialSpam %d" % (tagged, spam))

    # The parts: Dovecot's (less what the action removed, with what it
    # changed), each text without its notice, and an HTML alternative the
    # notice made of a message without one.
    want_parts = [(t, n, normal(p) if t.startswith("text/") else p)
                  for t, n, p in leaves(served)]
    got_parts = [(t, n, normal(p) if t.startswith("text/") else p) for t, n, p in leaves(read)]
    html = "\n".join(html_texts(read))
    if WINDOW:
        if DELETED_EXE in html:
            problem(fixture, "an attachment was deleted")
        blocked = link_query(html, "Image", Name="BlockedImage.gif")
        if blocked is not None or WEB_BUG_NOTE in html:
            problem(fixture, "an image was blocked: %r" % blocked)
    elif fixture.endswith("invoice-exe.eml"):
        want_parts = [w for w in want_parts if w[1] != "invoice.txt.exe"]
        for needle in (DELETED_EXE, DANGER_100):
            if needle not in html:
                problem(fixture, "no %r in the notice" % needle)
        query = link_query(html, "GetBackup")
        if query is None or not query.get("File"):
            problem(fixture, "no GetBackup link")
        else:
            backup = os.path.join(BACKUPS, query["File"])
            data = open(backup, "rb").read() if os.path.exists(backup) else b""
            if data != served_bytes:
                problem(fixture, "the backup %s is not Dovecot's message" % query["File"])
    if fixture.endswith("web-bug.eml") and not WINDOW:
        query = link_query(html, "Image", Name="BlockedImage.gif")
        if query is None or query.get("OrigUrl") != WEB_BUG:
            problem(fixture, "the web bug's Image link reads %r" % query)
        if link_query(html, "ToggleTest", Test="WebBugs", Value="0", UserId="SingleUser") is None:
            problem(fixture, "no ToggleTest link for web bugs in %r" % link_queries(html, "ToggleTest"))
        if WEB_BUG_NOTE not in html:
            problem(fixture, "no web-bug note")
        bug = re.compile(rb'src="http://(?:LocalHost|127\.0\.0\.1):\d+/Image\?[^"]*"')
        got_parts = [(t, n, bug.sub(b'src="' + WEB_BUG.encode() + b'"', p)) for t, n, p in got_parts]
    if fixture.endswith("whitelisted-plain.eml") and not WINDOW:
        if read.get("X-Quor-Personal") != "100":
            problem(fixture, "X-Quor-Personal %r" % read.get("X-Quor-Personal"))
        if WHITELISTED not in html:
            problem(fixture, "the HTML alternative does not say it was whitelisted")
    if fixture.endswith("blocked-list.eml") and not WINDOW and spam != 100:
        problem(fixture, "X-Quor-CommercialSpam %d" % spam)
    if not any(t == "text/html" for t, _, _ in want_parts):
        got_parts = [g for g in got_parts if g[0] != "text/html"]
    if got_parts != want_parts:
        problem(fixture, "parts differ:\n  got  %r\n  want %r" % (got_parts, want_parts))


WORK, BACKUPS = sys.argv[1], sys.argv[2]
WINDOW = sys.argv[3:] == ["window"]
for served_path in sorted(glob.glob(os.path.join(WORK, "*.served"))):
    fixture = os.path.basename(served_path)[:-len(".served")]
    read_path = served_path[:-len(".served")] + ".read"
    if not os.path.exists(read_path):
        if "banned-sender" not in fixture:
            problem(fixture, "not served")
        continue
    if "banned-sender" in fixture:
        problem(fixture, "served")
    check(fixture, open(served_path, "rb").read(), open(read_path, "rb").read())
for line in problems:
    print(line)
sys.exit(1 if problems else 0)
