# Recomputes the two date evaluations of the header with email.utils over
# messages whose dates parse.
#
# Input lines: "<file>\t<DateToReceivedHours>\t<FirstHopZoneDifference>\t
# <Date regular>\t<walk>\t<zones understood>", the last three as the
# program's date reader found them: the Date is regular; how many of the
# newest Received dates (at most ten) are regular before the first that is
# not, which is where the evaluation's walk stops; the Date's zone and the
# zone of the oldest non-local Received line are both understood.
#
# Compared: the hours when the Date is regular and Python reads it and the
# walked dates with a zone it knows; the zone difference when both readers
# know both zones. Classes left out, each where the two readers differ by
# design (counted on standard error):
#   - a Date the program's reader calls irregular: without a weekday, with a
#     weekday that does not match, without a zone, with words after the zone
#     ("+0200 for multiple recipients"), or an unknown zone; parsedate_tz
#     reads them all. (The Received dates past the first such one are not
#     walked, by either side.)
#   - zone names outside parsedate_tz's small table (CEST, BST, IST, military
#     letters): it answers 0 where the program's table has an offset.
#   - texts parsedate_tz cannot read at all that the program reads.
# Read here as the program reads them: "-0000" (parsedate_tz answers no
# offset, unknown local time as RFC 5322 has it; the program reads 0), and
# comments, which are white space (parsedate_tz misreads "+0900(KST)").
# Prints the disagreements and "checked N compared H Z".
import calendar, email, email.utils, re, sys
from collections import Counter
from email._parseaddr import _timezones as PYTHON_ZONES

excluded = Counter()

def unfold(value):
    return re.sub(r'\r?\n', '', str(value))

def parse(text):
    """(utc seconds, zone seconds or None), or None when it does not read."""
    if text is None:
        return None
    text = re.sub(r'\([^)]*\)', ' ', text).strip()
    try:
        t = email.utils.parsedate_tz(text)
        if t is None:
            return None
        local = calendar.timegm((t[0], t[1], t[2], t[3], t[4], t[5], 0, 1, -1))
    except Exception:
        return None
    zone = t[9]
    if zone is None and re.search(r'(^|\s)-0000(\s|$)', text):
        zone = 0
    # The word after the time, comments aside: a name Python does not know
    # gives no offset here (it answers 0 for it).
    words = text.split()
    times = [i for i, w in enumerate(words) if ':' in w]
    if times and times[0] + 1 < len(words):
        word = words[times[0] + 1]
        if word.isalpha() and word.upper() not in PYTHON_ZONES:
            zone = None
    return local - (zone or 0), zone

def received_date(line):
    """The last ';'-piece Python reads, trimmed."""
    for piece in reversed(line.split(';')):
        p = parse(piece.strip())
        if p is not None:
            return p
    return None

def is_local(line):
    if 'Quorvantis' in line or 'localhost' in line.lower():
        return True
    return (re.fullmatch(r'\d+\.\d+\.\d+\.\d+', line) is not None and
            (line.startswith('127.') or line.startswith('192.')))

def hours(date, lines):
    """None when Python cannot read one of the dates the walk reads."""
    if date is None or date[1] is None:
        return None
    x = date[0]
    r = x
    for line in lines:
        p = received_date(line)
        if p is None or p[1] is None:
            return None
        r = p[0]
    return round((x - r) / 3600)

def whole_hours(zone):
    minutes = abs(zone) // 60
    return (minutes // 60) * (1 if zone >= 0 else -1)

def zone_difference(date, lines):
    hop = next((l for l in reversed(lines) if not is_local(l)), None)
    if hop is None:
        return -1
    p = received_date(hop)
    if date is None or date[1] is None or p is None or p[1] is None:
        return None
    return abs(whole_hours(date[1]) - whole_hours(p[1])) % 24

compared = Counter()

def compare(path, kind, ours, program_reads, wanted):
    """wanted() is None when Python lacks an offset; counts and prints."""
    if not program_reads:
        excluded[kind + ': a date or zone the program does not read'] += 1
        return
    want = wanted()
    if want is None:
        excluded[kind + ': a date without an offset for Python'] += 1
        return
    compared[kind] += 1
    if want != int(ours):
        print('%s\t%s\t%s\t%s' % (path, kind, ours, want))

checked = 0
for row in sys.stdin.read().splitlines():
    path, our_hours, our_zone, regular, walk, zones = row.split('\t')
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith(b'From '):
        data = data[data.find(b'\n') + 1:]
    msg = email.message_from_bytes(data)
    lines = [unfold(v).strip() for v in (msg.get_all('Received') or [])]
    date = parse(msg['Date'] and unfold(msg['Date']).strip())
    checked += 1
    compare(path, 'hours', our_hours, regular == '1', lambda: hours(date, lines[:int(walk)]))
    compare(path, 'zone', our_zone, zones == '1', lambda: zone_difference(date, lines))
for reason, count in sorted(excluded.items()):
    print('left out, %s: %d' % (reason, count), file=sys.stderr)
print('checked', checked, 'compared', compared['hours'], compared['zone'])
