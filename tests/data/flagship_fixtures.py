# Fixture messages for the flagship test, made with Python's email package.
# Prints one line per fixture: its name, a blank and the hexadecimal digits
# of its bytes (lines ended by CR LF).
from email import policy
from email.mime.image import MIMEImage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

CRLF = policy.compat32.clone(linesep='\r\n')
GIF = (b'GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04'
       b'\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;')
fixtures = {}


def put(name, msg):
    if msg.is_multipart():
        msg.set_boundary('=_%s_' % name)
    fixtures[name] = msg.as_bytes(policy=CRLF)


def headers(msg, subject='Plain subject', received='Mon, 02 Sep 2002 10:15:00 +0000', **extra):
    msg['Received'] = ('from relay.example.org (relay.example.org [192.0.2.7]) by '
                       'mx.example.com with ESMTP id 1A2B3C; ' + received)
    msg['From'] = 'Ann Sender <ann@example.org>'
    msg['To'] = 'Me <me@example.com>'
    msg['Subject'] = subject
    msg['Date'] = 'Mon, 02 Sep 2002 10:14:00 +0000'
    msg['Message-ID'] = '<flagship@example.org>'
    for key, value in extra.items():
        msg[key.replace('_', '-')] = value
    return msg


HTML = ('<html><head><title>t</title></head><body><p>Hello <b>there</b></p>'
        '<table><tr><td>cell</td></tr></table><blink>odd</blink></body></html>\n')

put('plain', headers(MIMEText('Just a few words between friends.\n', 'plain', 'us-ascii')))

related = MIMEMultipart('related')
related.attach(MIMEText('<html><body><img src="cid:pic"></body></html>\n', 'html', 'us-ascii'))
image = MIMEImage(GIF, 'gif')
image['Content-ID'] = '<pic>'
related.attach(image)
put('related', headers(related, subject='Picture'))

mixed = MIMEMultipart('mixed')
mixed.attach(MIMEText('See the file.\n', 'plain', 'us-ascii'))
mixed.attach(MIMEApplication(b'PK\x03\x04 not really a zip', 'zip', Name='files.zip'))
put('mixed', headers(mixed, subject='Files'))

# A mailer and HTML tags, before and after a personal categorisation.
put('mailer', headers(MIMEText(HTML, 'html', 'us-ascii'), X_Mailer='Flagship Fixture Mailer 4.2'))

# One phrase of each built-in phrase list the test reads.
put('phrases', headers(MIMEText('Our hot babes page and sexy chat, damn it, '
                                'and the weekly widget report.\n', 'plain', 'us-ascii'),
                       subject='Weekly widget report'))

put('list_headers', headers(MIMEText('Digest.\n', 'plain', 'us-ascii'),
                            List_Unsubscribe='<mailto:leave@lists.example.org>'))
put('precedence_bulk', headers(MIMEText('News.\n', 'plain', 'us-ascii'), Precedence='Bulk'))
put('precedence_junk', headers(MIMEText('News.\n', 'plain', 'us-ascii'), Precedence='junk'))
# Arrived at 23:45: the arrival hour rounds to 24.
put('late', headers(MIMEText('Late.\n', 'plain', 'us-ascii'),
                    received='Mon, 02 Sep 2002 23:45:00 +0000'))

for name, data in sorted(fixtures.items()):
    print(name, data.hex())
