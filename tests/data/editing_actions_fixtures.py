# Writes the messages the editing actions' table starts from, each made by
# Python's email package (so the fixtures are no product of the code under
# test). Argument: the folder; one file per case name, ".eml", CR LF lines.
import sys
from email import policy
from email.charset import Charset
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def head(msg, subject='Weekly report'):
    msg['From'] = 'Sender <sender@example.org>'
    msg['To'] = 'user@example.com'
    if subject is not None:
        msg['Subject'] = subject
    msg['Message-ID'] = '<fixture@example.org>'
    msg['Date'] = 'Fri, 15 Mar 2024 10:00:00 +0000'
    return msg


def plain(subject='Weekly report'):
    return head(MIMEText('Hello there.\nSee you.\n', 'plain', 'us-ascii'), subject)


def html():
    return head(MIMEText('<html><body><p>Hello <b>there</b>.</p></body></html>\n', 'html'))


def alternative():
    msg = MIMEMultipart('alternative')
    msg.attach(MIMEText('Hello there.\n', 'plain'))
    msg.attach(MIMEText('<html><body><p>Hello <b>there</b>.</p></body></html>\n', 'html'))
    return head(msg)


def attachment(data, name, subtype='octet-stream'):
    part = MIMEApplication(data, subtype)
    part.add_header('Content-Disposition', 'attachment', filename=name)
    return part


def mixed():
    msg = MIMEMultipart('mixed')
    msg.attach(MIMEText('Hello there.\n', 'plain'))
    msg.attach(attachment(b'%PDF-1.4 report', 'report.pdf', 'pdf'))
    logo = MIMEImage(b'GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'gif')
    logo.add_header('Content-Disposition', 'inline', filename='logo.gif')
    msg.attach(logo)
    inner = MIMEMultipart('mixed')
    inner.attach(MIMEText('Forwarded part.\n', 'plain'))
    inner.attach(attachment(b'nested bytes', 'nested.txt'))
    msg.attach(inner)
    return head(msg)


def one_file():
    msg = MIMEMultipart('mixed')
    msg.attach(MIMEText('Hello there.\n', 'plain'))
    msg.attach(attachment(b'MZ', 'a<b>&c.exe'))
    return head(msg, 'One file')


def signed_file():
    msg = MIMEMultipart('signed', protocol='application/pgp-signature', micalg='pgp-sha256')
    msg.attach(attachment(b'%PDF-1.4 signed', 'signed.pdf', 'pdf'))
    signature = MIMEApplication(b'-----BEGIN PGP SIGNATURE-----\n', 'pgp-signature')
    msg.attach(signature)
    return head(msg, 'Signed file')


def tagged():
    msg = plain()
    msg['X-Rule-Tag'] = Header('caf\u00e9', 'utf-8').encode()
    return msg


CASES = {
    'plain': plain,
    'html': html,
    'alternative': alternative,
    'mixed': mixed,
    'one_file': one_file,
    'utf8_b': lambda: plain(Header('Gr\u00fc\u00dfe aus K\u00f6ln \u20ac', 'utf-8').encode()),
    'latin1_q': lambda: plain(Header('Caf\u00e9 cr\u00e8me', 'iso-8859-1').encode()),
    'no_subject': lambda: plain(None),
    # One long encoded word: the result is folded by the action alone.
    'long_utf8': lambda: plain(Charset('utf-8').header_encode(
        '\u00e9t\u00e9 ' + 'a' * 60 + ' \u20ac ' + 'b' * 50 + ' end')),
    'signed_file': signed_file,
    'tagged': tagged,
}

# The long word is written as it stands: the SMTP policy would fold it anew.
AS_IS = policy.compat32.clone(linesep='\r\n')

for name, make in CASES.items():
    with open('%s/%s.eml' % (sys.argv[1], name), 'wb') as out:
        out.write(make().as_bytes(policy=AS_IS if name == 'long_utf8' else policy.SMTP))
