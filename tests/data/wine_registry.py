"""Writes Wine prefixes for the tests: the drive links and the registry
files ("user.reg", "system.reg") in the text form Wine itself writes.

The escapes follow Wine's writer: a backslash and the quote (or, in key
names, "[" and "]") are escaped with a backslash; control characters below
32 are written \\n, \\r, \\t, \\a, \\b, \\e, \\f, \\v or as octal; every code
unit above 127 is written \\x and its hexadecimal digits (four of them when
a hexadecimal digit follows). Texts are handled as UTF-16 code units.
"""

import os
import struct

_CONTROL = {7: "a", 8: "b", 9: "t", 10: "n", 11: "v", 12: "f", 13: "r", 27: "e"}


def escape(text, special):
    units = struct.unpack("<%dH" % (len(text.encode("utf-16-le")) // 2), text.encode("utf-16-le"))
    out = []
    for i, unit in enumerate(units):
        nxt = units[i + 1] if i + 1 < len(units) else None
        if unit < 32:
            if unit in _CONTROL:
                out.append("\\" + _CONTROL[unit])
            else:
                out.append("\\%o" % unit)
        elif unit > 127:
            if nxt is not None and nxt < 128 and chr(nxt) in "0123456789abcdefABCDEF":
                out.append("\\x%04x" % unit)
            else:
                out.append("\\x%x" % unit)
        else:
            ch = chr(unit)
            if ch == "\\" or ch in special:
                out.append("\\")
            out.append(ch)
    return "".join(out)


def _hex_lines(prefix, data):
    """A hex value, folded at about 76 characters as Wine folds it."""
    head = prefix
    parts = ["%02x" % b for b in data]
    lines = []
    line = head
    for i, part in enumerate(parts):
        piece = part + ("," if i + 1 < len(parts) else "")
        if len(line) + len(piece) > 76 and line.strip():
            lines.append(line + "\\")
            line = "  "
        line += piece
    lines.append(line)
    return "\n".join(lines)


def value_line(name, value):
    """One value line. `value`: str (REG_SZ), int (REG_DWORD), bytes
    (REG_BINARY), ("expand", str) (REG_EXPAND_SZ as str(2)), ("multi", [str])
    (REG_MULTI_SZ as str(7)), ("hex2", str) (REG_EXPAND_SZ as UTF-16 hex)."""
    left = "@" if name == "" else '"%s"' % escape(name, '"')
    if isinstance(value, str):
        return '%s="%s"' % (left, escape(value, '"'))
    if isinstance(value, int):
        return "%s=dword:%08x" % (left, value)
    if isinstance(value, bytes):
        return _hex_lines(left + "=hex:", value)
    kind, data = value
    if kind == "expand":
        return '%s=str(2):"%s"' % (left, escape(data, '"'))
    if kind == "multi":
        return '%s=str(7):"%s"' % (left, escape("\0".join(data) + "\0", '"'))
    if kind == "hex2":
        return _hex_lines(left + "=hex(2):", (data + "\0").encode("utf-16-le"))
    raise ValueError(kind)


def write_registry(path, root, keys):
    """keys: {"Software\\Qualcomm\\Eudora": {"name": value, ...}, ...}."""
    lines = ["WINE REGISTRY Version 2", ";; All keys relative to " + root.replace("\\", "\\\\"), "",
             "#arch=win32", ""]
    for key in sorted(keys, key=str.lower):
        lines.append("[%s] 1700000000" % escape(key, "[]"))
        lines.append("#time=1da0000000000000")
        for name, value in keys[key].items():
            lines.append(value_line(name, value))
        lines.append("")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def make_prefix(prefix, user_keys=None, machine_keys=None, drives=None):
    """A prefix with drive_c, the links "c:" -> ../drive_c and "z:" -> /,
    more drives as {"d": "/some/folder"}, and the two registry files."""
    os.makedirs(os.path.join(prefix, "drive_c"), exist_ok=True)
    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)
    links = {"c": "../drive_c", "z": "/"}
    links.update(drives or {})
    for letter, target in links.items():
        link = os.path.join(dosdevices, letter + ":")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)
    write_registry(os.path.join(prefix, "user.reg"), "\\User\\S-1-5-21-0-0-0-1000", user_keys or {})
    write_registry(os.path.join(prefix, "system.reg"), "\\Machine", machine_keys or {})


def eudora_keys(path):
    """The chain of keys that names the Eudora folder: one key per part of
    the path, below "Software\\Qualcomm\\Eudora"."""
    parts = path.split("\\")
    return {"Software\\Qualcomm\\Eudora\\" + "\\".join(parts): {"": ""}}
