"""Outlook Express in a Wine prefix for the tests: identities in "user.reg"
(written by wine_registry), folder files written by dbx_writer, and messages
made by Python's email package.
"""

import os
from email.message import EmailMessage
from email.policy import SMTP

import dbx_writer
import wine_registry

PROFILE_LIST = "Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1000"
SHELL_FOLDERS = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"


def identity_keys(guid, name, versions):
    """The keys of one identity: `name` a text (or an int, stored as a
    number, which cannot be read as a text); `versions` {version: root},
    each root a text or ("expand", text)."""
    keys = {"Identities\\" + guid: {"Username": name}}
    for version, root in versions.items():
        key = "Identities\\%s\\Software\\Microsoft\\Outlook Express\\%s" % (guid, version)
        keys[key] = {"Store Root": root}
    return keys


def profile_machine_keys(profile="C:\\users\\amy"):
    return {PROFILE_LIST: {"ProfileImagePath": profile}}


def windows_path(prefix, path):
    """The file in the prefix a "C:\\..." path names (case as given)."""
    assert path[:3].lower() == "c:\\", path
    parts = [p for p in path[3:].split("\\") if p]
    return os.path.join(prefix, "drive_c", *parts)


def message(sender, to=(), cc=(), bcc=(), reply_to=None, list_id=None, list_post=None, subject="Hello",
            body="Hi there\n"):
    m = EmailMessage(policy=SMTP)
    m["From"] = sender
    if to:
        m["To"] = ", ".join(to)
    if cc:
        m["Cc"] = ", ".join(cc)
    if bcc:
        m["Bcc"] = ", ".join(bcc)
    if reply_to:
        m["Reply-To"] = reply_to
    if list_id:
        m["List-Id"] = list_id
    if list_post:
        m["List-Post"] = "<mailto:%s>" % list_post
    m["Subject"] = subject
    m.set_content(body)
    return m.as_bytes()


def write_folder(path, texts):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    f, _ = dbx_writer.message_store([{"text": t} for t in texts])
    with open(path, "wb") as out:
        out.write(f.bytes())


def write_damaged_folder(path):
    """A folder file the reader refuses: an index node that is its own child."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data, _ = dbx_writer.case_node_points_to_itself()
    with open(path, "wb") as out:
        out.write(data)


def make_prefix(prefix, user_keys, machine_keys=None):
    wine_registry.make_prefix(prefix, user_keys, machine_keys if machine_keys is not None else profile_machine_keys())
