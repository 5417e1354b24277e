"""A model of the attachment danger analysis, written from its description,
for the attachment danger test. Standard library only.

    attachment_danger_model.py TABLE MIME COUNT SEED

TABLE is the file-extension table as the test exports it, one entry a line:
extension, alias, risk, descriptions and addresses separated by tabs, the
descriptions and addresses each joined by "\\x1f" (Latin-1). MIME is the
content-type map the program sees: "E ext type" for an extension with a
registered type, "T type ext" for a content type with a preferred
extension, "U type" for a content type the map does not know.

Generates messages (with Python's email) holding COUNT attachment parts in
all (names, several names, types, dispositions, inline, service votes and
the virus flag) and prints for each:

    M hex-of-the-message
    P index votes staff times          the service record the test gives
    R index danger risk flags          expected part fields after the run
    L level kind hex-of-the-line       every line of AttachmentInfo
    E twelve-entries                   742-753 as y/n/u
    S score                            the message's danger

flags: the letters n (several names), d (different extensions among them),
x (two extensions), h (benign hides risky), o (no name), v (the service
says virus), m (deceptive content type), in that order, then "b" and the
blank run's length when it is long; "-" for none.
"""
import random
import sys
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.policy import compat32

BOTH, HTML, TEXT = 0, 1, 2
NOT_SET = -1
BOX_DASHES = '-' * 69
ILLEGAL = set('<>?*:|"/\\')


def esc(text):
    out = []
    for i, c in enumerate(text):
        o = ord(c)
        if c == '<':
            out.append('&lt;')
        elif c == '>':
            out.append('&gt;')
        elif c == '"':
            out.append('&quot;')
        elif c == '&':
            out.append('&amp;')
        elif c == ' ':
            out.append('&nbsp;' if i > 0 and text[i - 1] == ' ' else ' ')
        elif o > 126:
            out.append('&#%d;' % o)
        else:
            out.append(c)
    return ''.join(out)


def risk_name(r):
    return {0: 'low', 1: 'moderate', 2: 'high', 3: 'very high'}.get(r, 'unknown')


class Entry:
    def __init__(self, fields):
        self.ext, self.alias = fields[0], fields[1]
        self.risk = int(fields[2]) if fields[2] else NOT_SET
        self.descriptions = [d for d in fields[3].split('\x1f') if d] if len(fields) > 3 else []
        self.urls = [u for u in fields[4].split('\x1f') if u] if len(fields) > 4 else []


class World:
    def __init__(self, table_path, mime_path):
        self.table = {}
        with open(table_path, encoding='latin-1') as f:
            for line in f.read().split('\n'):
                if line:
                    e = Entry(line.split('\t'))
                    self.table[e.ext.lower()] = e
        self.ext_type, self.type_ext, self.unknown_types = {}, {}, []
        with open(mime_path, encoding='latin-1') as f:
            for line in f.read().split('\n'):
                parts = line.split(' ')
                if parts[0] == 'E':
                    self.ext_type[parts[1].lower()] = parts[2]
                elif parts[0] == 'T':
                    self.type_ext[parts[1].lower()] = parts[2]
                elif parts[0] == 'U':
                    self.unknown_types.append(parts[1])

    def entry(self, extension):
        key = extension.strip().lower().lstrip('.').strip()
        return self.table.get(key) if key else None

    def by_type(self, content_type):
        ext = self.type_ext.get(content_type.lower())
        return self.entry(ext) if ext else None


class Report:
    def __init__(self):
        self.lines = []  # [text, level, kind]

    def add(self, text, level, kind, br):
        if level == -1:
            level = self.lines[-1][1] if self.lines else 5
            br = True
        self.lines.append([('<br>' + text) if br else text, level, kind])

    def append(self, text):
        self.lines[-1][0] += text

    def replace(self, old, new):
        for line in self.lines:
            line[0] = line[0].replace(old, new)


def extension_of(name):
    dot = name.rfind('.')
    if dot < 0:
        return ''
    slash = max(name.rfind('/'), name.rfind('\\'))
    return '' if slash > dot else name[dot:]


def blank_run(name):
    longest = run = 0
    for c in name:
        if c == ' ':
            run += 1
        else:
            longest, run = max(longest, run), 0
    return longest


class Part:
    """One generated attachment part: what the header says and what the
    service knows of it."""

    def __init__(self):
        self.disposition = None     # 'attachment', 'inline' or None
        self.disp_name = None       # 8-bit text goes as an encoded word
        self.type = 'application/octet-stream'  # None: no Content-Type
        self.type_name = None
        self.cid = None             # Content-ID value without brackets
        self.votes = self.staff = self.times = 0


class Analysis:
    def __init__(self, world, subject):
        self.world, self.subject = world, subject
        self.described = []
        self.found = [False] * 12

    # Header readings (what the message model answers for these shapes).
    def read_name(self, value, content_type):
        if value is None:
            return None
        value = value.strip()
        if '.' not in value and content_type:
            ext = self.world.type_ext.get(content_type.lower())
            if ext:
                value += ext
        return ''.join(c for c in value if c not in ILLEGAL)

    def is_text(self, p):
        return p.type is None or 'text' in p.type.lower()

    # A disposition value with parameters is not a leading part of the word
    # "inline", so an inline part with a file name counts as an attachment;
    # a bare "inline" one is an inline attachment unless it is text.
    def is_attachment(self, p):
        if p.disposition == 'attachment':
            return True
        if p.disposition == 'inline':
            return p.disp_name is not None or not self.is_text(p)
        return not self.is_text(p) or p.type_name is not None

    def is_inline(self, p):
        return p.disposition == 'inline' or (p.disposition is None and self.is_text(p))

    def describe_entry(self, p, st, report, e, a, declared):
        if e is None:
            return
        name = e.ext.lower()
        shown = esc(name)
        self.described.append(name)
        r = e.risk
        report.add('  Overall risk inherent in opening files with extension".' if r < 2 else
                   '<font color=Red>  Overall risk inherent in opening files with extension".',
                   a + 1, BOTH, True)
        report.append(shown + '" is ' + risk_name(r) + ('.' if r < 2 else '.</font>'))
        if r == 3:
            st['danger'] += 50
            report.add('50 danger points added to attachment due to high risk file extension ' +
                       shown + '.', 11, HTML, True)
        elif r != NOT_SET and r != 0:
            st['danger'] += r * 10
            report.add('%d danger points added to attachment due to file extension risk %s.' %
                       (r * 10, shown), 11, HTML, True)
        if len(e.descriptions) == 1:
            report.add('  A file with a ".' + shown, a + 5, BOTH, True)
            report.append('" extension is usually a: ' + esc(e.descriptions[0]) + '.')
        elif e.descriptions:
            report.add('  Files with a ".' + shown + '" extension are usually:', a + 5, BOTH, True)
            for d in e.descriptions:
                report.add(' -   ' + esc(d), a + 5, BOTH, True)
        if e.urls:
            report.add('  For more information please see:', a + 5, BOTH, True)
            for u in e.urls:
                report.add('  ' + esc(u), a + 5, BOTH, True)
        if e.alias:
            report.add('  This file extension is equivalent to the file extension "' +
                       esc(e.alias) + '".', a + 6, BOTH, True)
        registered = self.world.ext_type.get(name, '')
        considers = '  This computer considers this attachment to be:"' + esc(registered) + '".'
        if declared and declared.lower() != registered.lower():
            report.add(considers, a + 2, BOTH, True)
            report.add('  This is not the same type as the sender claims it is.', a + 2, BOTH, True)
            by_type = self.world.by_type(declared)
            if by_type is not None:
                if by_type.ext.lower() != name:
                    report.add('  The file extension for this MIME type is ' + esc(by_type.ext),
                               a + 7, BOTH, True)
                if by_type.risk < r:
                    report.add('  The risk associated with this MIME type is lower than the file '
                               'type indicates.  This could be an attempt to fool your e-mail '
                               'program into opening a dangerous file.', a + 7, BOTH, True)
                    st['danger'] += 30
                    report.add('30 danger points added to attachment due to deceptive low risk '
                               'MIME type.', 11, HTML, True)
                    st['flags']['m'] = True
                    self.found[752 - 742] = True
        else:
            report.add(considers, a + 7, BOTH, True)

    def analyse_name(self, p, st, report, name, b, declared):
        run = blank_run(name)
        if run > 2:
            st['flags']['b'] = run
            self.found[748 - 742] = True
            report.add('<font color=red><b>  Warning:</b></font> %d' % run, b + 1, BOTH, True)
            report.append(' consecutive spaces found in attached file name.')
            report.append(' Excessive spaces are often used by virus writers to hide the true '
                          'nature of the sent file by causing the file extension not to be '
                          'displayed.')
            st['danger'] += 4 * run
            report.add('%d danger points added to attachment due to consecutive space characters '
                       'in name.' % (4 * run), 11, HTML, True)
        last = extension_of(name)
        x2 = last.strip().lower()
        x1 = extension_of(name[:len(name) - len(last)]).strip().lower()
        e1, e2 = self.world.entry(x1), self.world.entry(x2)
        if e1 is None:
            if e2 is not None:
                again = e2.ext.lower() in self.described
                self.describe_entry(p, st, report, e2, b + 6 if again else b, declared)
                st['risk'] = max(st['risk'], e2.risk)
            return
        st['risk'] = e2.risk if e2 is not None else NOT_SET
        st['flags']['x'] = True
        self.found[749 - 742] = True
        report.add(' <font color=Red><b>  Warning:</b></font> Two file extensions found.', b + 1,
                   BOTH, True)
        report.append('  Multiple file extensions are some times used by virus writers to hide '
                      'the true nature of the sent file.')
        st['danger'] += 10
        report.add('10 danger points added to attachment due to multiple file extensions in name.',
                   11, HTML, True)
        if e2 is not None and e1.risk < 2 and e2.risk > 1:
            report.append(' In addition, in this case a relatively risky file type (' +
                          esc(e2.ext.lower()) + ') may appear to be a relatively benign file type(' +
                          esc(e1.ext.lower()) + ').')
            st['danger'] += 50
            report.add('50 danger points added to attachment due to benign file extension hiding '
                       'dangerous file extension.', 11, HTML, True)
            st['flags']['h'] = True
            self.found[750 - 742] = True
        report.add('<br>', 0, BOTH, False)
        report.add('  Information on the second file extension is as follows:', b + 5, BOTH, True)
        self.describe_entry(p, st, report, e2, b, declared)
        report.add('<br>', 0, BOTH, False)
        report.add('  Information on the first file extension is as follows:', b + 5, BOTH, True)
        self.describe_entry(p, st, report, e1, b, declared)

    def describe(self, p, info, index, count):
        st = {'danger': 0, 'risk': -1, 'flags': {}}
        report = Report()
        report.add('<!AttatchmentWarningLevel>', 1, BOTH, True)
        if p.votes > 0:
            report.add('<font color=red><b>  Warning: %d users have flagged this attached file as '
                       'a virus.</b></font>' % p.votes, 1, BOTH, True)
            st['danger'] += p.votes + 10
            report.add('%d danger points added to attachment due to user Virus categorization' %
                       (p.votes + 10), 11, HTML, True)
        if p.staff == 7:
            report.add('<font color=red><b>  Warning: Quorvantis has flagged this attached file as '
                       'a virus.</b></font>', 1, BOTH, True)
            st['flags']['v'] = True
            st['danger'] += 100
            report.add('100 danger points added to attachment due to Quorvantis Virus '
                       'categorization', 11, HTML, True)
        if p.times > 0:
            report.add('  This attachment has been seen by Quorvantis %d times.' % p.times, -1,
                       BOTH, True)
        declared = p.type or ''
        disp_name = self.read_name(p.disp_name, p.type)
        type_name = self.read_name(p.type_name, p.type)
        name = disp_name or type_name
        if name:
            type_name = type_name or name
            id_name = self.read_name(p.cid, p.type) or name
            disp_name = disp_name or name
            bare = name.replace(' ', '').replace('\t', '')
            if (type_name.replace(' ', '').replace('\t', '') != bare or
                    disp_name.replace(' ', '').replace('\t', '') != bare):
                st['flags']['n'] = True
                self.found[746 - 742] = True
                report.add('<font color=><b>  Warning:</b></font> More than one name was supplied '
                           'for this file.', 1, BOTH, True)
                report.append('  This could be an attempt to confuse your security software.  The '
                              'supplied names are: "' + esc(name) + '" and "' +
                              esc(type_name if type_name != name else disp_name) + '".')
                st['danger'] += 10
                report.add('10 danger points added to attachment due to multiple file names.', 11,
                           HTML, True)
                main_ext = extension_of(name).lower()
                if (extension_of(type_name).lower() != main_ext or
                        extension_of(disp_name).lower() != main_ext):
                    st['flags']['d'] = True
                    self.found[747 - 742] = True
                    st['danger'] += 20
                    report.add('20 danger points added to attachment due to different file ext on '
                               'the diff names.', 11, HTML, True)
                for other in (type_name, id_name, disp_name):
                    if other != name:
                        report.append(', and "' + esc(other) + '"')
                report.append('.  The name your email program will probably recognize is "' +
                              esc(name) + '".')
                report.add('<!InLineWarning>', 1, BOTH, False)
                report.add('<!InLineWarningPoints>', 11, BOTH, True)
                report.add('<!SenderMimeType>', 7, BOTH, True)
                self.analyse_name(p, st, report, name, 0, declared)
                others = []
                for other in (type_name, id_name, disp_name):
                    if other != name and other not in others:
                        others.append(other)
                for other in others:
                    self.analyse_name(p, st, report, other, 11, declared)
            else:
                report.add('  Full name of attachment is "' + esc(name) + '".', 3, BOTH, True)
                report.add('<!InLineWarning>', 1, BOTH, False)
                report.add('<!InLineWarningPoints>', 11, BOTH, True)
                self.analyse_name(p, st, report, name, 0, declared)
            if p.type:
                report.replace('<!SenderMimeType>', '<br>  The sender of this attachment considered '
                               'it to be:"' + esc(declared) + '" (MIME type).')
        else:
            name = '<No name supplied>'
            st['risk'] = -1
            st['flags']['o'] = True
            self.found[753 - 742] = True
            if p.type and p.type.lower().startswith('message/'):
                report.add('  Attacment is another message.', 1, BOTH, True)
            else:
                report.add('  <font color=red>Attached file had no name specified.<br>This is '
                           'suspicious</font>', 1, BOTH, True)
                if self.subject.count(' ') > 10:
                    st['danger'] = 90
                    report.add('  <font color=red>Subject line indicates attempted security '
                               'exploit.</font>', 1, BOTH, True)
                if p.type:
                    by_type = self.world.by_type(p.type)
                    if by_type is not None:
                        st['risk'] = by_type.risk
                        st['danger'] = max(by_type.risk * 20 + 40, st['danger'])
                        report.add('  The file extension for this MIME type is ' + esc(by_type.ext),
                                   5, BOTH, True)
                    else:
                        report.add('  There is no file extention mapped to this file type.', 5,
                                   BOTH, True)
                        st['danger'] = max(20, st['danger'])
                else:
                    report.add('  There is no file type information at all supplied for this '
                               'file.', 5, BOTH, True)
                    st['danger'] = 50
        report.add('Total danger level associated with this attachment is %d.' % st['danger'], 11,
                   HTML, True)
        d = st['danger'] = max(0, min(st['danger'], 100))
        level = '  The danger level associated with this attachment is %d%%.<br>' % d
        if d == 0:
            wrapped = '<font color=green>' + level + '</font>'
        elif d <= 11:
            wrapped = '<font color=orange>' + level + '</font>'
        elif d < 20:
            wrapped = '<font color=orange><b>' + level + '</b></font>'
        else:
            wrapped = '<font color=red><b>' + level + '</b></font>'
        report.replace('<!AttatchmentWarningLevel>', wrapped)
        if self.is_inline(p) and st['risk'] > 1:
            report.replace('<!InLineWarning>', '<br>  <font color=red><b>Warning:</b></font> Unsafe '
                           'file asked to be displayed inline, as opposed to as an attachment.')
            st['danger'] += 50
            report.replace('<!InLineWarningPoints>', '<br>  50 danger points added to attachment '
                           'due to unsafe inline request.')
        info.add('%d danger points added to message due to attachment %s' % (st['danger'],
                                                                                esc(name)),
                 11, HTML, True)
        if count < 2:
            title = 'Information about attachment "' + name + '":'
        else:
            title = 'Information about attachment number %d of %d "%s":' % (index, count, name)
        info.add(title, 1, TEXT, True)
        info.add(BOX_DASHES, 1, TEXT, True)
        info.add(' <table width="100%" border="0" cols=2 rows=2 bgcolor="white">', 1, HTML, False)
        info.add('  <tr>', 1, HTML, False)
        info.add('   <td width="50%"><font size="-1"><b>' + esc(title) + '</b></font></td>', 1,
                 HTML, False)
        info.add('  </tr>', 1, HTML, False)
        info.add('  <tr><td colspan="2"><font size="-1"><BlockQuote>', 1, HTML, False)
        info.lines.extend(report.lines)
        info.add('  </BlockQuote></font></td></tr>', 1, HTML, False)
        info.add(' </table>', 1, HTML, False)
        info.add(BOX_DASHES, 1, TEXT, True)
        if 0 <= st['risk'] <= 3:
            self.found[st['risk']] = True
        return st


# ---------------------------------------------------------------------------
# Generation

WORDS = ['invoice', 'report', 'photo', 'setup', 'notes', 'Readme', 'a&b', '<script>x', 'q/t',
         'say "hi"', 'R\xe9sum\xe9', 'x' * 300]


def make_name(rnd, world, known):
    base = rnd.choice(WORDS)
    exts = []
    for _ in range(rnd.choice([0, 1, 1, 1, 2, 2, 3])):
        exts.append(rnd.choice(known + ['xyz', 'EXE', 'Txt']))
    name = base
    for i, ext in enumerate(exts):
        if i == len(exts) - 1 and rnd.random() < 0.25:
            name += ' ' * rnd.choice([1, 3, 4, 6])
        name += '.' + ext
    return name


def make_part(rnd, world, known):
    p = Part()
    types = list(world.type_ext) + world.unknown_types
    p.type = rnd.choice(types + ['application/octet-stream', None, 'text/plain'])
    p.disposition = rnd.choice(['attachment', 'attachment', 'inline', None])
    shape = rnd.random()
    if shape < 0.45:
        p.disp_name = make_name(rnd, world, known)
    elif shape < 0.65:
        p.type_name = make_name(rnd, world, known)
    elif shape < 0.85:
        p.disp_name = make_name(rnd, world, known)
        p.type_name = p.disp_name if rnd.random() < 0.3 else make_name(rnd, world, known)
    if p.disp_name is not None and p.disposition is None:
        p.disposition = 'attachment'
    if p.type_name is not None and (p.type is None or any(ord(c) > 127 for c in p.type_name)):
        p.type_name = None
    if rnd.random() < 0.2:
        p.cid = ''.join(c for c in make_name(rnd, world, known) if c not in '<> ' and ord(c) < 128)
    if rnd.random() < 0.15:
        p.votes = rnd.choice([1, 5, 40])
    if rnd.random() < 0.1:
        p.staff = rnd.choice([7, 7, 8])
    if rnd.random() < 0.15:
        p.times = rnd.choice([1, 3, 1000])
    return p


def build(p):
    part = MIMEApplication(b'MZ\x90\x00' * 4, 'octet-stream')
    del part['Content-Type']
    if p.type is not None:
        part['Content-Type'] = p.type
    if p.type_name is not None:
        part.set_param('name', p.type_name)
    if p.disposition is not None:
        if p.disp_name is None:
            part.add_header('Content-Disposition', p.disposition)
        elif any(ord(c) > 127 for c in p.disp_name):
            # The message model reads encoded words in parameters (not RFC
            # 2231 ones).
            word = Header(p.disp_name, 'iso-8859-1', maxlinelen=10000).encode()
            part['Content-Disposition'] = '%s; filename="%s"' % (p.disposition, word)
        else:
            part.add_header('Content-Disposition', p.disposition, filename=p.disp_name)
    if p.cid is not None:
        part['Content-ID'] = '<' + p.cid + '>'
    return part


def main():
    world = World(sys.argv[1], sys.argv[2])
    count, rnd = int(sys.argv[3]), random.Random(int(sys.argv[4]))
    known = sorted(e for e in world.table if 0 < len(e) <= 4 and e.isalnum())
    made = 0
    policy = compat32.clone(linesep='\r\n', max_line_length=0)
    while made < count:
        parts = [make_part(rnd, world, known) for _ in range(rnd.choice([1, 1, 1, 2, 3]))]
        made += len(parts)
        subject = rnd.choice(['Hello', 'x' + ' ' * 11 + 'y', 'The file &amp; <b>you</b> asked for'])
        m = MIMEMultipart()
        m['From'] = 'sender@example.org'
        m['Subject'] = subject
        m.attach(MIMEText('See the attachment.\n'))
        for p in parts:
            m.attach(build(p))
        print('M ' + m.as_bytes(policy=policy).hex())
        analysis = Analysis(world, subject)
        attached = [p for p in parts if analysis.is_attachment(p)]
        info = Report()
        results = {}
        if not attached:
            info.add('  No attachments found.', 11, BOTH, True)
        for i, p in enumerate(parts, start=1):
            print('P %d %d %d %d' % (i, p.votes, p.staff, p.times))
            if p in attached:
                results[i] = analysis.describe(p, info, attached.index(p) + 1, len(attached))
        for i, st in results.items():
            f = st['flags']
            flags = ''.join(k for k in 'ndxhovm' if f.get(k)) + ('b%d' % f['b'] if 'b' in f else '')
            print('R %d %d %d %s' % (i, st['danger'], st['risk'], flags or '-'))
        for text, level, kind in info.lines:
            print('L %d %d %s' % (level, kind, text.encode('latin-1').hex()))
        entries = ''.join('y' if x else 'n' for x in analysis.found) if attached else 'u' * 12
        print('E ' + entries)
        score = max([st['danger'] for st in results.values()] + [0])
        print('S %d' % min(100, score))


if __name__ == '__main__':
    sys.exit(main())
