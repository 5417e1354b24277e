# Fixture messages for the tests of the network-backed test classes (block
# lists, DCC, the URI block list, the dictionary attack), made with Python's
# email package. Prints one line per fixture: its name, a blank and the
# hexadecimal digits of its bytes (lines ended by CR LF).
from email import policy
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

CRLF = policy.compat32.clone(linesep='\r\n')
fixtures = {}


def put(name, msg):
    if msg.is_multipart():
        msg.set_boundary('=_%s_' % name)
    fixtures[name] = msg.as_bytes(policy=CRLF)


def headers(msg, subject, to='Me <me@example.test>'):
    msg['From'] = 'Ann Sender <ann@example.org>'
    msg['To'] = to
    msg['Subject'] = subject
    msg['Message-ID'] = '<%s@example.org>' % subject.replace(' ', '.')
    msg['Date'] = 'Fri, 11 Dec 2026 10:00:02 +0000'
    return msg


# Relays newest first: 5.6.7.8 handed the message to our network after
# 1.2.3.4 had sent it.
def relayed(msg):
    msg['Received'] = ('from b.example (b.example [5.6.7.8]) by mx.example.test; '
                       'Fri, 11 Dec 2026 10:00:01 +0000')
    msg['Received'] = ('from a.example (a.example [1.2.3.4]) by b.example; '
                       'Fri, 11 Dec 2026 10:00:00 +0000')
    return msg


BODY = ('Dear friend,\n\nour offer of the week: everything half price, only '
        'until Sunday.\nVisit the shop and see for yourself.\n\nRegards\n')

# Plain text through two relays: what the DCC test sums and the block-list
# test's relays.
put('two_relays', headers(relayed(MIMEText(BODY, 'plain', 'us-ascii')), 'Weekly offer'))

# The same through a mailing list: the DCC test's list flag ("ML").
listed = headers(relayed(MIMEText(BODY, 'plain', 'us-ascii')), 'List offer')
listed['List-Id'] = 'Offers <offers.lists.example.org>'
listed['List-Unsubscribe'] = '<mailto:leave@lists.example.org>'
put('mailing_list', listed)

# Links in a plain and an HTML part (both base64): hosts of two
# registered domains (a listed one, "spam64.com", and a clean one) and a
# bare address.
alt = MIMEMultipart('alternative')
headers(alt, 'Links')
alt.attach(MIMEText('See http://www.spam64.com/offer and http://clean.com/ and '
                    'http://a.b.clean.com/x?y=1 and http://192.0.2.7/\n', 'plain', 'utf-8'))
alt.attach(MIMEText('<p><a href="http://shop.spam64.com/buy">buy</a> '
                    '<a href="https://clean.com/">home</a></p>\n', 'html', 'utf-8'))
put('links', alt)

# 51 tried names in one To header, with display names, that Python folds
# over many lines: the dictionary-attack test must read the same recipients
# as from one unfolded line.
tried = MIMEText('Hello\n', 'plain', 'us-ascii')
headers(tried, 'Hi', to=', '.join('"J Smith %d" <jsmith%d@example.test>' % (i, i)
                                  for i in range(51)))
put('tried_names', tried)

for name, data in sorted(fixtures.items()):
    print(name, data.hex())
