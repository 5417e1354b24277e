# Reads messages before and after the protection action with Python's email
# package. Input lines: "case|original file|result file". Output, one line a
# case: "case|defects|content types of the result, in walk order|whether each
# remaining file decodes to the original's bytes|remaining file names|the
# local links (ToggleTest and GetBackup) read back with urllib.parse|how the
# result's subject relates to the original's (tagged, same, other)".
import email
import re
import sys
import urllib.parse
from email import policy
from email.header import decode_header, make_header


def load(path):
    data = open(path, 'rb').read()
    if data.startswith(b'X-SMTP: '):
        data = data.split(b'\r\n', 1)[1]
    return email.message_from_bytes(data, policy=policy.compat32)


def subject(msg):
    value = msg['Subject']
    if value is None:
        return ''
    return str(make_header(decode_header(value)))


def links(msg):
    found = set()
    for part in msg.walk():
        if part.get_content_maintype() != 'text':
            continue
        text = (part.get_payload(decode=True) or b'').decode('latin-1')
        for match in re.finditer(r'http://(?:LocalHost|127\.0\.0\.1):\d+/(\w+)\?([^\s>"<]*)', text):
            query = urllib.parse.parse_qs(match.group(2), keep_blank_values=True)
            if match.group(1) == 'ToggleTest':
                found.add('Toggle:%s:%s:%s' % (query['Test'][0], query['Value'][0],
                                               query['UserId'][0]))
            elif match.group(1) == 'GetBackup':
                found.add('Backup:%s:%s' % (query['File'][0], query.get('FileExt', [''])[0]))
    return ' '.join(sorted(found))


for line in sys.stdin.read().splitlines():
    if not line:
        continue
    case, original_path, result_path = line.split('|')
    original, result = load(original_path), load(result_path)
    defects = sum(len(part.defects) for part in result.walk())
    types = ' '.join(part.get_content_type() for part in result.walk())
    before = {part.get_filename(): part.get_payload(decode=True)
              for part in original.walk() if part.get_filename()}
    files = [part for part in result.walk() if part.get_filename() in before]
    same = all(before[part.get_filename()] == part.get_payload(decode=True) for part in files)
    names = ','.join(sorted(part.get_filename() for part in files))
    old, new = subject(original), subject(result)
    relation = 'tagged' if new == '[SPAM]' + old else 'same' if new == old else 'other'
    print('%s|%d|%s|%s|%s|%s|%s' % (case, defects, types, same, names, links(result), relation))
