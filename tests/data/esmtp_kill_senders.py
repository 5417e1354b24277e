# Senders for the ESMTP kill test: SENDERS smtplib clients send to
# bob@local.test and carol@far.example through the local ESMTP server at
# 127.0.0.1:PORT, which is killed and started again meanwhile. Half of them
# log in with AUTH LOGIN, half send as the user's own program.
#
# Every attempt at a message has an identifier of its own, "S-M-A" (sender,
# message, attempt), in its Message-Id and in each of its body lines, so
# that a stored file can be told whole and matched to its attempt. An
# attempt whose "250" the sender saw is appended to FOLDER/acked ("acked
# ID" per line, written in one piece); one that failed on the way (no
# server, a connection dropped) is tried again as the next attempt. Once
# FOLDER/stop exists, each sender ends after its current message has been
# answered "250"; the last writes FOLDER/done.
#
# Usage: esmtp_kill_senders.py PORT FOLDER SENDERS
import os
import smtplib
import sys
import threading
import time

port = int(sys.argv[1])
folder = sys.argv[2]
senders = int(sys.argv[3])
acked = os.open(os.path.join(folder, "acked"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
stop = os.path.join(folder, "stop")


def body(ident, lines):
    text = "Subject: kill %s\r\nMessage-Id: <%s@esmtpkill>\r\nX-Attempt: %s\r\n\r\n" % (
        ident, ident, ident)
    for k in range(lines):
        # A dot at a line's start now and then: stuffed by smtplib.
        text += "%sline %d of %s\r\n" % ("." if k % 17 == 3 else "", k, ident)
    return (text + "END of %s\r\n" % ident).encode("latin-1")


def connect(number):
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    s.ehlo("sender%d.test" % number)
    if number % 2 == 0:
        s.login("bob", "secret")
    return s


def sender(number):
    session = None
    message = 0
    while not os.path.exists(stop):
        attempt = 0
        while True:
            ident = "%d-%d-%d" % (number, message, attempt)
            lines = 5 + (number * 37 + message * 11) % 150
            try:
                if session is None:
                    session = connect(number)
                session.sendmail("bob@local.test", ["bob@local.test", "carol@far.example"],
                                 body(ident, lines))
                os.write(acked, ("acked %s\n" % ident).encode())
                break
            except (OSError, smtplib.SMTPException):
                try:
                    if session is not None:
                        session.close()
                except OSError:
                    pass
                session = None
                attempt += 1
                time.sleep(0.05)
        message += 1
    if session is not None:
        try:
            session.quit()
        except (OSError, smtplib.SMTPException):
            pass


threads = [threading.Thread(target=sender, args=(n,)) for n in range(senders)]
for t in threads:
    t.start()
for t in threads:
    t.join()
open(os.path.join(folder, "done"), "w").close()
