#!/usr/bin/python3
"""Messages a mail program sends, made with Python's email package, each as a
mail program hands it over (CR LF line ends, every line within SMTP's 998
bytes): written to OUTDIR/<name>.eml; and the files they carry, for a mail
program that attaches them itself (archive.bin, garden.png, original.eml, this
one with LF line ends as a saved message on the disk has them).

  sending_fixtures.py OUTDIR [BIG]    (BIG: the big attachment's bytes, 10 MB unless given)

And the comparison the sending tests use as their outside oracle:

  sending_fixtures.py --compare SENT ARRIVED

prints "same" when both parse (email, policy default) to the same structure:
the same content types, and for every leaf part the same decoded payload
(bytes), the same filename and Content-ID; else the first difference."""
import email
import email.encoders
import email.policy
import os
import random
import sys
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def header(msg, subject):
    msg["From"] = "Alice <alice@example.com>"
    msg["To"] = "Carol <carol@example.org>"
    msg["Subject"] = subject
    msg["Date"] = "Mon, 14 Dec 2026 10:00:00 +0000"
    msg["Message-ID"] = "<%s@example.com>" % subject.replace(" ", "-")
    return msg


def png(seed, size):
    return b"\x89PNG\r\n\x1a\n" + random.Random(seed).randbytes(size)


def pdf():
    body = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n" + bytes(range(256)) * 40
    return body + b"\n%%EOF\n"


def archive(big):
    return random.Random(89).randbytes(big)


def inner_message():
    inner = header(EmailMessage(), "the original")
    inner.set_content("The original message, with a line of its own.\n.\n")
    return inner


def messages(big):
    rnd = random.Random(90)
    out = {}

    m = header(MIMEMultipart(), "a big attachment")
    m.attach(MIMEText("The archive is attached.\n.\n..a dotted line\n", "plain", "us-ascii"))
    m.attach(MIMEApplication(archive(big), "octet-stream", Name="archive.bin"))
    m.get_payload()[1]["Content-Disposition"] = 'attachment; filename="archive.bin"'
    out["big_binary"] = m

    m = header(MIMEMultipart(), "a pdf")
    m.attach(MIMEText("The minutes, as a PDF.\n", "plain", "us-ascii"))
    part = MIMEApplication(pdf(), "pdf")
    part.add_header("Content-Disposition", "attachment", filename="minutes.pdf")
    m.attach(part)
    out["pdf"] = m

    related = MIMEMultipart("related")
    related.attach(MIMEText('<p>The garden:<img src="cid:garden@example.com"></p>', "html",
                            "us-ascii"))
    image = MIMEImage(png(1, 30000), "png")
    image.add_header("Content-ID", "<garden@example.com>")
    image.add_header("Content-Disposition", "inline", filename="garden.png")
    related.attach(image)
    m = header(MIMEMultipart("alternative"), "an inline image")
    m.attach(MIMEText("The garden: see the picture.\n", "plain", "us-ascii"))
    m.attach(related)
    out["inline_image"] = m

    inner = inner_message()
    m = header(MIMEMultipart(), "a message inside")
    m.attach(MIMEText("Forwarding the original below.\n", "plain", "us-ascii"))
    m.attach(MIMEMessage(inner))
    out["rfc822"] = m

    m = header(MIMEMultipart(), "eight bits")
    eight = MIMEText("Caf\u00e9 cr\u00e8me, na\u00efve r\u00e9sum\u00e9.\n", "plain", "utf-8")
    del eight["Content-Transfer-Encoding"]
    eight["Content-Transfer-Encoding"] = "8bit"
    eight.set_payload("Caf\u00e9 cr\u00e8me, na\u00efve r\u00e9sum\u00e9.\n".encode("utf-8"))
    m.attach(eight)
    m.attach(MIMEText("Base64 text: \u00fcber alles.\n", "plain", "utf-8"))
    out["eight_bit_and_base64"] = m

    outer = header(MIMEMultipart("mixed"), "nested parts")
    alternative = MIMEMultipart("alternative")
    alternative.attach(MIMEText("plain words\n", "plain", "us-ascii"))
    alternative.attach(MIMEText("<b>html words</b>\n", "html", "us-ascii"))
    outer.attach(alternative)
    inner_mixed = MIMEMultipart("mixed")
    inner_mixed.attach(MIMEText("a note inside\n", "plain", "us-ascii"))
    data = MIMEBase("application", "x-data")
    data.set_payload(rnd.randbytes(5000))
    email.encoders.encode_base64(data)
    data.add_header("Content-Disposition", "attachment", filename="data.bin")
    inner_mixed.attach(data)
    outer.attach(inner_mixed)
    out["nested"] = outer
    return out


def as_wire(msg):
    data = msg.as_bytes(policy=email.policy.SMTP)
    if not data.endswith(b"\r\n"):
        data += b"\r\n"
    assert all(len(line) <= 998 for line in data.split(b"\r\n")), "a line past 998 bytes"
    return data


def leaves(msg, path="1"):
    if msg.is_multipart():
        yield path, msg.get_content_type(), None, None, None
        for i, part in enumerate(msg.iter_parts() if hasattr(msg, "iter_parts") else
                                 msg.get_payload(), 1):
            yield from leaves(part, path + "." + str(i))
    elif msg.get_content_type() == "message/rfc822":
        yield path, "message/rfc822", None, None, None
        yield from leaves(msg.get_payload()[0], path + ".1")
    else:
        yield (path, msg.get_content_type(), msg.get_payload(decode=True), msg.get_filename(),
               msg.get("Content-ID"))


def compare(sent_path, arrived_path):
    with open(sent_path, "rb") as f:
        sent = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    with open(arrived_path, "rb") as f:
        arrived = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    a, b = list(leaves(sent)), list(leaves(arrived))
    if len(a) != len(b):
        return "%d parts sent, %d arrived" % (len(a), len(b))
    for x, y in zip(a, b):
        if x != y:
            what = "payload" if x[2] != y[2] else "type, filename or id"
            return "part %s differs (%s): %r ... vs %r ..." % (x[0], what, str(x)[:120],
                                                               str(y)[:120])
    for name in ("Subject", "From", "To", "Message-ID"):
        if sent.get(name) != arrived.get(name):
            return "%s differs: %r vs %r" % (name, sent.get(name), arrived.get(name))
    return "same"


def main():
    if sys.argv[1] == "--compare":
        print(compare(sys.argv[2], sys.argv[3]))
        return
    out = sys.argv[1]
    big = int(sys.argv[2]) if len(sys.argv) > 2 else 10 * 1024 * 1024
    os.makedirs(out, exist_ok=True)
    for name, msg in messages(big).items():
        with open(os.path.join(out, name + ".eml"), "wb") as f:
            f.write(as_wire(msg))
    # The parts alone, for a mail program that attaches files itself; the
    # saved message with a file's line ends (LF), as it lies on the disk: a
    # mail program sends each CR of a CR LF file as a character of its own.
    for name, data in (("archive.bin", archive(big)), ("garden.png", png(1, 30000)),
                       ("original.eml", as_wire(inner_message()).replace(b"\r\n", b"\n"))):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
