"""Writes the mail programs' files the address-book scan reads, for the
tests: Mork address books (from the format's public description), SQLite
address books as Thunderbird keeps them (a table "properties" of card, name
and value), sent mail as mboxes and maildirs (Python's mailbox and email),
profiles.ini, Eudora's NNdbase.txt and Netscape's pab.na2.
"""

import email.message
import email.policy
import mailbox
import os
import sqlite3


def mork_escape(value):
    """Mork's escapes: ")", "\\" and "$" get a backslash; bytes outside
    printable ASCII and "@" (to show the decoding) are written $XX."""
    out = []
    for b in value.encode("utf-8"):
        ch = chr(b)
        if ch in ")\\$":
            out.append("\\" + ch)
        elif b < 0x20 or b > 0x7E or ch == "@":
            out.append("$%02X" % b)
        else:
            out.append(ch)
    return "".join(out)


def write_mork(path, cards, cut_at=None):
    """cards: [{"PrimaryEmail": ..., "DisplayName": ...}]. With `cut_at`,
    each value is continued on a new line (backslash, line end) after that
    many characters of its escaped form."""
    columns = []
    for card in cards:
        for name in card:
            if name not in columns:
                columns.append(name)
    ids = {name: "%X" % (0x80 + i) for i, name in enumerate(columns)}
    lines = ['// <!-- <mdb:mork:z v="1.4"/> -->',
             "< <(a=c)> // (f=iso-8859-1)",
             "  (B0=ns:addrbk:db:row:scope:card:all)"]
    for name in columns:
        lines.append("  (%s=%s)" % (ids[name], name))
    lines.append(">")
    lines.append("{1:^B0 {(k^B0:c)(s=9)}")
    for i, card in enumerate(cards, 1):
        cells = []
        for name, value in card.items():
            text = mork_escape(value)
            if cut_at is not None and len(text) > cut_at:
                text = text[:cut_at] + "\\\n" + text[cut_at:]
            cells.append("(^%s=%s)" % (ids[name], text))
        lines.append("  [%d %s]" % (i, "".join(cells)))
    lines.append("}")
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def write_sqlite_book(path, cards, wal=False):
    """cards: [{"PrimaryEmail": ..., "SecondEmail": ..., "_vCard": ...}]."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    if wal:
        db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE properties (card TEXT, name TEXT, value TEXT)")
    db.execute("CREATE TABLE lists (uid TEXT PRIMARY KEY, name TEXT)")
    for i, card in enumerate(cards):
        for name, value in card.items():
            db.execute("INSERT INTO properties VALUES (?, ?, ?)", ("card-%d" % i, name, value))
    db.commit()
    if wal:
        # Leave the rows in the -wal file, not checkpointed.
        db.execute("PRAGMA wal_autocheckpoint=0")
        db.execute("INSERT INTO properties VALUES ('late', 'PrimaryEmail', 'late@wal.example')")
        db.commit()
        return db
    db.close()
    return None


def sent_message(to=(), cc=(), bcc=(), body="Hello\n", subject="Hi", folded_to=False):
    msg = email.message.EmailMessage(policy=email.policy.compat32)
    msg["From"] = "me@example.org"
    if to:
        if folded_to:
            # The second line of a folded To is no header line of its own.
            msg["To"] = ",\n ".join(to)
        else:
            msg["To"] = ", ".join(to)
    if cc:
        msg["CC"] = ", ".join(cc)
    if bcc:
        msg["BCC"] = ", ".join(bcc)
    msg["Subject"] = subject
    msg.set_payload(body)
    return msg


def write_mbox(path, messages):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    box = mailbox.mbox(path, create=True)
    box.lock()
    for msg in messages:
        box.add(msg)
    box.flush()
    box.unlock()
    box.close()


def write_maildir(path, messages):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    box = mailbox.Maildir(path, create=True)
    for msg in messages:
        key = box.add(msg)
        # Half of them read (moved to cur), as a mail program leaves them.
        if len(box) % 2 == 0:
            m = box[key]
            m.set_subdir("cur")
            box[key] = m
    box.close()


def write_profiles_ini(base, profiles):
    """profiles: [(path, is_relative)]."""
    os.makedirs(base, exist_ok=True)
    lines = ["[General]", "StartWithLastProfile=1", ""]
    for i, (path, relative) in enumerate(profiles):
        lines += ["[Profile%d]" % i, "Name=p%d" % i, "IsRelative=%d" % (1 if relative else 0),
                  "Path=" + path, ""]
    with open(os.path.join(base, "profiles.ini"), "w") as f:
        f.write("\n".join(lines))


def write_nndbase(path, entries):
    """Eudora's nickname file: "alias name address" lines, and a note that
    may carry "otheremail:" straight before an address."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\r\n") as f:
        for line in entries:
            f.write(line + "\n")


def write_pab(path, addresses):
    """A binary Netscape address book: addresses between NUL runs."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = b"\x00\x01NSAB"
    for address in addresses:
        data += b"\x00\x00\x07" + address.encode() + b"\x00"
    with open(path, "wb") as f:
        f.write(data)
