# The mail-program fingerprints of the header evaluations over real messages,
# transcribed with Python's email and re: the boundary shapes (greedy, dot
# matching newlines) and the Message-Id shapes (lazy), each a whole match when
# the first match found is the whole text.
# Input lines: "<file>\t<known mailing list>\t<seven results>", the results
# (0 yes, 1 no, 2 unknown; BoundaryMatchesMailer 1 true, 0 false) of
# MsBoundaryCheck, ImsBoundaryCheck, MsBoundaryNonMsCheck,
# BoundaryMatchesMailer, OutlookExpressMsgIdCheck, ImsMsgIdCheck and
# OutlookMsgIdCheck. Prints the disagreements and "checked N".
import email, re, sys

YES, NO, UNKNOWN = 0, 1, 2

def whole(pattern, text, flags=0):
    m = re.search(pattern, text, flags)
    return m is not None and m.span() == (0, len(text))

def loose(pattern, text):  # greedy, "." also matches a line break
    return whole(pattern, text, re.S)

IMS_BOUNDARY = r'(--)?----_=_NextPart_[0-9A-F]{3}_[0-9A-F]{8}\.[0-9A-F]{8}'
OE_BOUNDARY = r'(--)?----=_NextPart_[0-9A-F]{3}_[0-9A-F]{4}_[0-9A-F]{8}\.[0-9A-F]{8}'
# Lazy forms of the id shapes: the program's matcher runs them ungreedy.
OE_ID = r'<0[0-9a-f]{5}c[0-9a-f]{5}\$[0-9a-f]{8}\$[0-9a-f]{8}@.+?>'
IMS_ID = r'<[0-9A-F]{35,45}?@.+?>'
BUILD_ID = r'<[0-9A-F]{38}@.+?>'
IMO_ID = r'<\w{28}\.\S+?@.+?>'

def trit(b):
    return YES if b else NO

def value(msg, name):
    v = msg.get(name)
    return None if v is None else re.sub(r'\r?\n', '', str(v)).strip(' \t')

def usable(boundary):
    if not boundary or 'Quor' in boundary:
        return False
    return not loose(r'(--)?Boundary_\(ID_.{22}\)', boundary)

def results(msg, mailing_list):
    mailer = value(msg, 'X-Mailer')
    boundary = msg.get_boundary()
    ok = mailer is not None and usable(boundary)
    ms = 'Internet Mail Service' in (mailer or '') or 'Microsoft' in (mailer or '')
    out = []
    out.append(trit('_NextPart_' in boundary) if ok and ms else UNKNOWN)
    if mailer is None or 'Internet Mail Service' not in mailer or not usable(boundary):
        out.append(UNKNOWN)
    else:
        out.append(trit(loose(IMS_BOUNDARY, boundary)))
    out.append(trit('_NextPart_' in boundary) if ok and not ms else UNKNOWN)
    good = False
    if ok:
        for name, shapes in (('Internet Mail Service', [IMS_BOUNDARY]),
                             ('Outlook CWS', [IMS_BOUNDARY]),
                             ('Outlook Express', [IMS_BOUNDARY, OE_BOUNDARY]),
                             ('Outlook', [IMS_BOUNDARY]),
                             ('Mozilla', [r'(--)?------------[0-9A-F]{24}']),
                             ('Eudora', [r'(--)?=====================_[0-9]{1,15}==_\.ALT']),
                             ('GroupWise', [r'(--)?=_[0-9A-F]{8}\.[0-9A-F]{8}'])):
            if name in mailer:
                good = any(loose(s, boundary) for s in shapes)
                break
    out.append(1 if good else 0)
    msgid = value(msg, 'Message-Id')
    lower = (mailer or '').lower()
    for name, shape in (('outlook express', OE_ID), ('internet mail service', IMS_ID)):
        if mailing_list or mailer is None or name not in lower:
            out.append(UNKNOWN)
        else:
            out.append(NO if msgid is None else trit(whole(shape, msgid)))
    r = UNKNOWN
    if not mailing_list and mailer is not None:
        if 'microsoft outlook cws' in lower:
            r = NO
            if msgid is not None and len(msgid) >= 32 and msgid[0] == '<' and msgid[-1] == '>' and '@' in msgid:
                r = trit(re.fullmatch(r'[$0-9a-f]*', msgid[1:msgid.index('@')].lower()) is not None)
        elif 'microsoft outlook imo' in lower:
            r = NO if msgid is None else trit(whole(IMO_ID, msgid))
        elif 'microsoft outlook, build' in lower:
            r = NO if msgid is None else (YES if whole(OE_ID, msgid) or whole(BUILD_ID, msgid) else UNKNOWN)
    out.append(r)
    return out

checked = 0
seen = 0
for row in sys.stdin.read().splitlines():
    fields = row.split('\t')
    path, mailing_list, ours = fields[0], fields[1] == '1', [int(f) for f in fields[2:]]
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith(b'From '):
        data = data[data.find(b'\n') + 1:]
    msg = email.message_from_bytes(data)
    want = results(msg, mailing_list)
    checked += 1
    if want != ours:
        print('%s\t%s\t%s\t%r\t%r\t%r' % (path, ours, want, value(msg, 'X-Mailer'),
                                          msg.get_boundary(), value(msg, 'Message-Id')))
print('checked', checked)
