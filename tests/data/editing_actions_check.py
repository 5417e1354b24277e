# Reads the messages the editing actions left with Python's email package.
# Input lines: "case|result file". Output, one line a case, fields joined by
# "|": case, the number of defects, the content types in walk order, the
# decoded Subject ("-" when none), the decoded "X-Rule-Tag", the values of
# "X-Quor-Deleted-Attachments" and "X-Quor-Made-Plain-Text" ("-" when
# none), "ascii" when every header line is 7-bit (else "8bit"), the file
# names left, and the first four non-empty lines of the first text/plain
# part, joined by " / ".
import email
import sys
from email import policy
from email.header import decode_header, make_header


def load(path):
    data = open(path, 'rb').read()
    if data.startswith(b'X-SMTP: '):
        data = data.split(b'\r\n', 1)[1]
    return data, email.message_from_bytes(data, policy=policy.compat32)


def decoded(msg, name):
    value = msg[name]
    if value is None:
        return '-'
    return str(make_header(decode_header(value)))


def first_plain_lines(msg):
    for part in msg.walk():
        if part.get_content_type() == 'text/plain':
            raw = part.get_payload(decode=True) or b''
            text = raw.decode(part.get_content_charset() or 'latin-1', 'replace')
            lines = [line.strip() for line in text.splitlines() if line.strip()]
            return ' / '.join(lines[:4])
    return ''


out = sys.stdout.buffer
for line in sys.stdin.read().splitlines():
    if not line:
        continue
    case, path = line.split('|')
    data, msg = load(path)
    header_bytes = data.split(b'\r\n\r\n', 1)[0]
    fields = [
        case,
        str(sum(len(part.defects) for part in msg.walk())),
        ' '.join(part.get_content_type() for part in msg.walk()),
        decoded(msg, 'Subject'),
        decoded(msg, 'X-Rule-Tag'),
        msg['X-Quor-Deleted-Attachments'] or '-',
        msg['X-Quor-Made-Plain-Text'] or '-',
        'ascii' if all(b < 128 for b in header_bytes) else '8bit',
        ','.join(part.get_filename() for part in msg.walk() if part.get_filename()),
        first_plain_lines(msg),
    ]
    out.write(('|'.join(fields) + '\n').encode('utf-8'))
