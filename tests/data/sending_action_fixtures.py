# Fixture messages for the mail-sending actions, made with Python's email
# package. fixture(name) gives one message's bytes (lines ended by CR LF);
# read(data) gives what a reader of a message file sees, as lines the tests
# compare with.
import email
from email import policy
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

CRLF = policy.compat32.clone(linesep='\r\n')
PDF = b'%PDF-1.4\n% a small attachment\n' + bytes(range(256))


def _headers(msg, subject='Plain subject', sender='Ann Sender <ann@example.org>', **extra):
    msg['Received'] = ('from relay.example.org (relay.example.org [192.0.2.7]) by '
                       'mx.example.com with ESMTP id 1A2B3C; Mon, 02 Sep 2002 10:15:00 +0000')
    if sender is not None:
        msg['From'] = sender
    msg['To'] = 'Me <me@example.com>'
    msg['Cc'] = 'Other <other@example.net>'
    if subject is not None:
        msg['Subject'] = subject
    msg['Date'] = 'Mon, 02 Sep 2002 10:14:00 +0000'
    msg['Message-ID'] = '<sending@example.org>'
    for key, value in extra.items():
        msg[key.replace('_', '-')] = value
    return msg


def _attachment(name):
    part = MIMEApplication(PDF, 'pdf')
    part.add_header('Content-Disposition', 'attachment', filename=name)
    return part


HTML = '<html><body><p>Hello <b>there</b>, the secret is 4711.</p></body></html>\n'
PLAIN = 'Hello there, the secret is 4711.\n'


def _build(name):
    if name == 'plain':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'))
    if name == 'html':
        return _headers(MIMEText(HTML, 'html', 'us-ascii'))
    if name == 'alternative':
        msg = MIMEMultipart('alternative')
        msg.attach(MIMEText(PLAIN, 'plain', 'us-ascii'))
        msg.attach(MIMEText(HTML, 'html', 'us-ascii'))
        return _headers(msg)
    if name == 'mixed':
        msg = MIMEMultipart('mixed')
        msg.attach(MIMEText(PLAIN, 'plain', 'us-ascii'))
        msg.attach(_attachment('top.pdf'))
        nested = MIMEMultipart('mixed')
        nested.attach(MIMEText('Inner words.\n', 'plain', 'us-ascii'))
        nested.attach(_attachment('nested.pdf'))
        msg.attach(nested)
        return _headers(msg)
    if name == 'utf8':
        return _headers(MIMEText('Gr\u00fc\u00dfe.\n', 'plain', 'utf-8'),
                        subject=Header('Gr\u00fc\u00dfe aus K\u00f6ln \u2713', 'utf-8').encode())
    if name == 'latin1':
        return _headers(MIMEText('Caf\u00e9.\n', 'plain', 'iso-8859-1'),
                        subject='=?iso-8859-1?q?Caf=E9_cr=E8me?=')
    if name == 'nosubject':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'), subject=None)
    if name == 'replyto':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'),
                        Reply_To='Answers <answers@example.org>')
    if name == 'nosender':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'), sender=None)
    if name == 'autosubmitted':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'), Auto_Submitted='auto-replied')
    if name == 'autono':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'), Auto_Submitted='no')
    if name == 'bulk':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'), Precedence='bulk')
    if name == 'nullpath':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'), Return_Path='<>')
    if name == 'own':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'), sender='Me <ME@example.com>')
    if name == 'ownaccount':
        return _headers(MIMEText(PLAIN, 'plain', 'us-ascii'),
                        sender='Me again <me.too@account.example>',
                        Delivered_To='me.too@account.example')
    raise KeyError(name)


def fixture(name):
    return _build(name).as_bytes(policy=CRLF)


def read(data):
    """The header fields, the decoded subject, each part (type, file name,
    decoded text for text parts) of a message's bytes."""
    if data.startswith(b'X-SMTP: '):
        data = data.split(b'\r\n', 1)[1]
    msg = email.message_from_bytes(data, policy=policy.default)
    out = []
    for key in ('From', 'Reply-To', 'Return-Path', 'To', 'Cc', 'Auto-Submitted', 'Message-ID'):
        out.append('%s: %s' % (key, msg.get(key, '-')))
    out.append('Subject: %s' % msg.get('Subject', '-'))
    out.append('defects: %d' % len(msg.defects))
    for part in msg.walk():
        if part.is_multipart():
            out.append('part %s' % part.get_content_type())
            continue
        name = part.get_filename()
        if name:
            out.append('part %s %s %d' % (part.get_content_type(), name,
                                          len(part.get_payload(decode=True))))
        else:
            text = part.get_content()
            out.append('part %s' % part.get_content_type())
            for line in text.splitlines():
                out.append('| ' + line)
    return out
