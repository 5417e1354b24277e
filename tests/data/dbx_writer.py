"""Writes Outlook Express folder files (".dbx") for the reader's tests.

Made from the format's tables alone (Python's struct), independent of the
reader: the header with its magic and class id, index trees of any shape,
message records with any fields, direct and indirect message texts, chains
of any number of text blocks, and each malformation on request.

A case is a function returning (bytes, expect), expect being a dict:
  open:  whether OpenDbx must answer a handle;
  type:  GetType's answer;
  items: one (record offset, subject, sender, address, text) per message in
         index order, each text bytes, the text None where GetMsgText must
         answer -1.

As a command: dbx_writer.py FOLDER writes every case as FOLDER/NAME.dbx and
FOLDER/NAME.expect (lines "open 0|1", "type N", then per message
"item OFFSET SUBJECT SENDER ADDRESS TEXT", each text in hexadecimal, "-" when
empty and "!" for -1) and prints the names, one a line.
"""

import struct
import sys

MAGIC = 0xFE12ADCF
OLD_MAGIC = 0x36464D4A  # "JMF6"
STORE_CLASS = 0x6F74FDC5
FOLDER_LIST_CLASS = 0x6F74FDC6
CLASS_2 = 0x11D1E366
CLASS_3 = 0xC0004E9A
OLD_CLASS = 0x00010003

SUBJECT, SENDER, ADDRESS, TEXT_INDIRECT, TEXT_DIRECT = 0x08, 0x0D, 0x0E, 0x04, 0x84


class DbxFile:
    """A file being laid out: structures are appended at the end."""

    def __init__(self, kind="store", header_size=0x100):
        self.data = bytearray(header_size)
        if kind == "store":
            struct.pack_into("<4I", self.data, 0, MAGIC, STORE_CLASS, CLASS_2, CLASS_3)
        elif kind == "folders":
            struct.pack_into("<4I", self.data, 0, MAGIC, FOLDER_LIST_CLASS, CLASS_2, CLASS_3)
        elif kind == "old":
            struct.pack_into("<4I", self.data, 0, OLD_MAGIC, OLD_CLASS, 0x12345678, 0x9ABCDEF0)

    def alloc(self, size):
        offset = len(self.data)
        self.data += bytes(size)
        return offset

    def put(self, fmt, offset, *values):
        struct.pack_into("<" + fmt, self.data, offset, *values)

    def set_index(self, root, count):
        self.put("I", 0xC4, count)
        self.put("I", 0xE4, root)

    def node(self, entries, left=0, left_count=0, declared=None):
        """entries: (record, child, child count) each; `declared` overrides
        the entry count byte."""
        offset = self.alloc(0x18 + 12 * len(entries))
        self.put("I", offset + 0x08, left)
        self.put("B", offset + 0x11, len(entries) if declared is None else declared)
        self.put("I", offset + 0x14, left_count)
        for k, (record, child, count) in enumerate(entries):
            self.put("3I", offset + 0x18 + 12 * k, record, child, count)
        return offset

    def record(self, fields):
        """fields: (id, data) each. For the string ids the data is the bytes
        (a NUL is added unless `raw` bytes are given as ("raw", bytes)); for
        0x04 the 32-bit first-block offset stored in the data area; for 0x84
        the 24-bit value itself; ("value", id, v) writes a field with any
        value and no data."""
        area = bytearray()
        heads = []
        for field in fields:
            if field[0] == "value":
                heads.append((field[1], field[2]))
                continue
            fid, payload = field
            if fid == TEXT_DIRECT:
                if payload >= 1 << 24:
                    raise ValueError("a direct text offset has 24 bits")
                heads.append((fid, payload))
            elif fid == TEXT_INDIRECT:
                heads.append((fid, len(area)))
                area += struct.pack("<I", payload)
            else:
                heads.append((fid, len(area)))
                if isinstance(payload, tuple):
                    area += payload[1]
                else:
                    area += payload + b"\0"
        offset = self.alloc(0x0C + 4 * len(heads) + len(area))
        self.put("I", offset + 0x04, 0)
        self.put("B", offset + 0x0A, len(heads))
        for j, (fid, value) in enumerate(heads):
            self.put("I", offset + 0x0C + 4 * j, fid | (value & 0xFFFFFF) << 8)
        start = offset + 0x0C + 4 * len(heads)
        self.data[start:start + len(area)] = area
        return offset

    def blocks(self, pieces, reverse=False):
        """A text chain of the byte pieces, one block each; with `reverse`
        the blocks lie in the file in the opposite order of the chain."""
        offsets = [0] * len(pieces)
        order = range(len(pieces) - 1, -1, -1) if reverse else range(len(pieces))
        for i in order:
            offsets[i] = self.alloc(0x10 + len(pieces[i]))
        for i, piece in enumerate(pieces):
            nxt = offsets[i + 1] if i + 1 < len(pieces) else 0
            self.put("H", offsets[i] + 0x08, len(piece))
            self.put("I", offsets[i] + 0x0C, nxt)
            self.data[offsets[i] + 0x10:offsets[i] + 0x10 + len(piece)] = piece
        return offsets[0] if offsets else 0

    def text(self, text, block_size=0x200, reverse=False):
        pieces = [text[i:i + block_size] for i in range(0, len(text), block_size)] or [b""]
        return self.blocks(pieces, reverse)

    def tree(self, records, fanout=4, use_left=True):
        """An index tree holding the records in this order, at most `fanout`
        entries a node, left children too when `use_left`. Returns the root."""
        if len(records) <= fanout:
            return self.node([(r, 0, 0) for r in records])
        # fanout separators spread evenly; the chunks between them become
        # the left child (before the first) and the entries' children.
        n = len(records)
        parts = fanout + 1 if use_left else fanout
        chunk = (n - fanout) // parts
        extra = (n - fanout) % parts
        sizes = [chunk + (1 if i < extra else 0) for i in range(parts)]
        pos = 0
        left = left_count = 0
        if use_left:
            left_records = records[pos:pos + sizes[0]]
            pos += sizes[0]
            sizes = sizes[1:]
            if left_records:
                left, left_count = self.tree(left_records, fanout, use_left), len(left_records)
        entries = []
        for k in range(fanout):
            sep = records[pos]
            pos += 1
            below = records[pos:pos + sizes[k]]
            pos += sizes[k]
            child = self.tree(below, fanout, use_left) if below else 0
            entries.append((sep, child, len(below)))
        return self.node(entries, left, left_count)

    def bytes(self):
        return bytes(self.data)


def message_store(messages, fanout=4, use_left=True, count_word=None):
    """A message store of the messages (dicts with optional subject, sender,
    address as bytes, text as bytes, mode "direct" or "indirect", direct
    by default where the offset fits in 24 bits), the
    records in index order. Returns (file, expect)."""
    f = DbxFile("store")
    records = []
    items = []
    for m in messages:
        fields = []
        for fid, key in ((SUBJECT, "subject"), (SENDER, "sender"), (ADDRESS, "address")):
            if key in m:
                fields.append((fid, m[key]))
        text = m.get("text")
        if text is not None:
            first = f.text(text, m.get("block", 0x200), m.get("reverse", False))
            # A direct value has 24 bits: farther blocks need the indirect field.
            mode = m.get("mode", "direct" if first < 1 << 24 else "indirect")
            fields.append((TEXT_DIRECT if mode == "direct" else TEXT_INDIRECT, first))
        offset = f.record(fields)
        records.append(offset)
        cut = (text or b"").split(b"\0")[0]
        items.append((offset, m.get("subject", b""), m.get("sender", b""), m.get("address", b""), cut))
    root = f.tree(records, fanout, use_left) if records else f.node([])
    f.set_index(root, len(records) if count_word is None else count_word)
    return f, {"open": True, "type": 0, "items": items}


def sample_messages(n, prefix=b"m"):
    return [{"subject": b"%s subject %d" % (prefix, i), "sender": b"Sender %d" % i,
             "address": b"sender%d@example.org" % i,
             "text": b"From: sender%d@example.org\r\nSubject: %d\r\n\r\nBody %d\r\n" % (i, i, i)}
            for i in range(n)]


def refused():
    return {"open": False, "type": -1, "items": []}


def with_text(expect, index, text):
    items = list(expect["items"])
    o, s, n, a, _ = items[index]
    items[index] = (o, s, n, a, text)
    return dict(expect, items=items)


# ---- the cases: well-formed files ----

def case_three_messages():
    f, e = message_store(sample_messages(3))
    return f.bytes(), e


def case_folder_list():
    f = DbxFile("folders")
    f.set_index(0x10, 5)
    return f.bytes(), {"open": True, "type": 1, "items": []}


def case_old_mailbox():
    f = DbxFile("old")
    return f.bytes(), {"open": True, "type": 2, "items": []}


def case_other_kind():
    f = DbxFile("store")
    f.put("I", 0x0C, 0xC0004E9B)  # one class-id bit off
    f.set_index(0x10, 5)
    return f.bytes(), {"open": True, "type": 3, "items": []}


def case_empty_file():
    return b"", {"open": True, "type": 3, "items": []}


def case_fifteen_bytes():
    return DbxFile("store").bytes()[:15], {"open": True, "type": 3, "items": []}


def case_header_only():
    # A store's 16 header bytes, without the count and root words.
    return DbxFile("store").bytes()[:16], refused()


def case_count_word_zero():
    f, _ = message_store(sample_messages(4), count_word=0)
    return f.bytes(), {"open": True, "type": 0, "items": []}


def case_left_and_entry_children():
    f, e = message_store(sample_messages(40), fanout=3, use_left=True)
    return f.bytes(), e


def case_entry_children_only():
    f, e = message_store(sample_messages(30), fanout=2, use_left=False)
    return f.bytes(), e


def case_full_nodes():
    f, e = message_store(sample_messages(600), fanout=255, use_left=True)
    return f.bytes(), e


def case_fields():
    f = DbxFile("store")
    r0 = f.record([(0x01, b"ignored"), (SENDER, b"Only A Name")])  # no subject, address, text
    r1 = f.record([(SUBJECT, b"first"), (SUBJECT, b"second"), (ADDRESS, b"a@example.org"),
                   (0x13, b"unknown"), (ADDRESS, b"b@example.org")])
    r2 = f.record([])
    f.set_index(f.tree([r0, r1, r2]), 3)
    return f.bytes(), {"open": True, "type": 0, "items": [
        (r0, b"", b"Only A Name", b"", b""),
        (r1, b"first", b"", b"a@example.org", b""),
        (r2, b"", b"", b"", b"")]}


def case_long_strings():
    lengths = [254, 255, 256, 509, 510, 511, 600]
    messages = [{"subject": bytes((65 + (i + k) % 26) for k in range(n)),
                 "address": b"x" * (n // 2) + b"@example.org"} for i, n in enumerate(lengths)]
    f, e = message_store(messages)
    return f.bytes(), e


def case_text_kinds():
    body = b"Subject: chained\r\n\r\n" + bytes(range(1, 256)) * 40
    f = DbxFile("store")
    recs, items = [], []

    def add(fields, text):
        r = f.record(fields)
        recs.append(r)
        items.append((r, b"", b"", b"", text))

    add([(TEXT_DIRECT, f.text(b"direct text"))], b"direct text")
    add([(TEXT_INDIRECT, f.text(b"indirect text"))], b"indirect text")
    add([(TEXT_INDIRECT, 0)], b"")  # indirect offset 0: no text
    add([(SUBJECT, b"no text field")], b"")
    items[-1] = (recs[-1], b"no text field", b"", b"", b"")
    add([(TEXT_DIRECT, f.text(b"before\0after"))], b"before")
    add([(TEXT_DIRECT, f.text(body, block_size=100))], body)  # many blocks
    add([(TEXT_DIRECT, f.text(body, block_size=37, reverse=True))], body)
    add([(0x01, b"x"), (TEXT_INDIRECT, f.text(b"first wins")), (TEXT_DIRECT, f.text(b"second"))], b"first wins")
    add([(TEXT_DIRECT, f.blocks([b"a", b"", b"b", b""]))], b"ab")  # empty blocks
    f.set_index(f.tree(recs), len(recs))
    return f.bytes(), {"open": True, "type": 0, "items": items}


def case_string_at_end():
    f = DbxFile("store")
    root = f.node([(0, 0, 0)])
    r = f.record([(ADDRESS, ("raw", b""))])
    f.put("I", root + 0x18, r)
    f.set_index(root, 1)
    f.data += b"cut@example"  # the address's bytes, without a NUL, end the file
    return f.bytes(), {"open": True, "type": 0, "items": [(r, b"", b"", b"cut@example", b"")]}



def case_records_out_of_file_order():
    # The index lists the records in another order than the file holds them.
    f = DbxFile("store")
    items = []
    for m in sample_messages(60):
        first = f.text(m["text"])
        r = f.record([(SUBJECT, m["subject"]), (SENDER, m["sender"]), (ADDRESS, m["address"]),
                      (TEXT_DIRECT, first)])
        items.append((r, m["subject"], m["sender"], m["address"], m["text"]))
    order = items[30:] + items[:30][::-1]
    f.set_index(f.tree([item[0] for item in order], fanout=5), len(order))
    return f.bytes(), {"open": True, "type": 0, "items": order}


def case_count_word_understates():
    # The count word says 1 of 12 000 messages: what the reader keeps grows
    # far past what the word made room for.
    f, e = message_store(sample_messages(12000), fanout=60, count_word=1)
    return f.bytes(), e

# ---- the cases: hostile files ----

def case_node_points_to_itself():
    f = DbxFile("store")
    r = f.record([(SUBJECT, b"s")])
    root = f.node([(r, 0, 1)])
    f.put("I", root + 0x1C, root)
    f.set_index(root, 1)
    return f.bytes(), refused()


def case_node_points_to_ancestor():
    f = DbxFile("store")
    r1, r2, r3 = (f.record([(SUBJECT, b"%d" % i)]) for i in range(3))
    leaf = f.node([(r3, 0, 0)])
    mid = f.node([(r2, leaf, 1)])
    root = f.node([(r1, mid, 2)])
    f.put("I", leaf + 0x1C, root)  # the leaf's entry child: back to the root
    f.put("I", leaf + 0x20, 1)
    f.set_index(root, 3)
    return f.bytes(), refused()


def case_node_back_through_left():
    f = DbxFile("store")
    r1, r2 = f.record([]), f.record([])
    left = f.node([(r2, 0, 0)])
    root = f.node([(r1, 0, 0)], left=left, left_count=1)
    f.put("I", left + 0x1C, root)
    f.put("I", left + 0x20, 1)
    f.set_index(root, 2)
    return f.bytes(), refused()


def case_record_twice():
    f, e = message_store(sample_messages(3), fanout=4)
    root = struct.unpack_from("<I", f.data, 0xE4)[0]
    first = struct.unpack_from("<I", f.data, root + 0x18)[0]
    f.put("I", root + 0x18 + 24, first)  # the third entry repeats the first record
    items = e["items"]
    return f.bytes(), dict(e, items=[items[0], items[1]])


def case_node_beyond_end():
    f, _ = message_store(sample_messages(2))
    f.set_index(len(f.data) + 100, 2)
    return f.bytes(), refused()


def case_root_at_end():
    f, _ = message_store(sample_messages(2))
    f.set_index(len(f.data), 2)
    return f.bytes(), refused()


def case_full_node_cut_short():
    f = DbxFile("store")
    recs = [f.record([(SUBJECT, b"%d" % i)]) for i in range(255)]
    root = f.node([(r, 0, 0) for r in recs])
    f.set_index(root, 255)
    return f.bytes()[:-5], refused()


def case_chain_to_itself():
    f, e = message_store(sample_messages(2))
    rec = e["items"][1][0]
    first = struct.unpack_from("<I", f.data, rec + 0x0C + 4 * 3)[0] >> 8
    f.put("I", first + 0x0C, first)
    return f.bytes(), with_text(e, 1, None)


def case_chain_back_to_earlier_block():
    f = DbxFile("store")
    first = f.text(b"x" * 300, block_size=100)  # three blocks
    third = struct.unpack_from("<I", f.data, struct.unpack_from("<I", f.data, first + 0x0C)[0] + 0x0C)[0]
    second = struct.unpack_from("<I", f.data, first + 0x0C)[0]
    f.put("I", third + 0x0C, second)
    r = f.record([(TEXT_DIRECT, first)])
    f.set_index(f.tree([r]), 1)
    return f.bytes(), {"open": True, "type": 0, "items": [(r, b"", b"", b"", None)]}


def case_block_past_end():
    f = DbxFile("store")
    r0 = f.record([(TEXT_DIRECT, 0xFFFFF0)])
    head_cut = f.record([(TEXT_INDIRECT, 0)])
    long_block = f.blocks([b"abc"])
    f.put("H", long_block + 0x08, 0xFFFF)  # more bytes than the file holds
    r2 = f.record([(TEXT_DIRECT, long_block)])
    # the indirect field's pointer position lies beyond the file
    f.put("I", head_cut + 0x0C, TEXT_INDIRECT | 0xFFFF00)
    f.set_index(f.tree([r0, head_cut, r2]), 3)
    items = [(r, b"", b"", b"", None) for r in (r0, head_cut, r2)]
    return f.bytes(), {"open": True, "type": 0, "items": items}


def case_last_block_head_cut():
    f = DbxFile("store")
    r = f.record([(TEXT_DIRECT, 0)])
    f.set_index(f.tree([r]), 1)
    first = f.blocks([b"text"])
    f.put("I", first + 0x0C, len(f.data) - 8)  # the next block's head runs past the end
    f.put("I", r + 0x0C, TEXT_DIRECT | first << 8)
    return f.bytes(), {"open": True, "type": 0, "items": [(r, b"", b"", b"", None)]}


def case_string_past_end():
    f = DbxFile("store")
    r = f.record([("value", SUBJECT, 0xFFFFFF), (SENDER, b"kept")])
    f.set_index(f.tree([r]), 1)
    return f.bytes(), {"open": True, "type": 0, "items": [(r, b"", b"kept", b"", b"")]}


def case_blocks_claiming_gigabytes():
    # 16 384 blocks 16 bytes apart, each claiming 65 535 bytes that overlap
    # its neighbours: about a gigabyte from a file of a third of a megabyte.
    f = DbxFile("store")
    count = 16384
    start = f.alloc(16 * count + 0xFFFF)
    for i in range(count):
        b = start + 16 * i
        f.put("H", b + 0x08, 0xFFFF)
        f.put("I", b + 0x0C, b + 16 if i + 1 < count else 0)
    r = f.record([(TEXT_DIRECT, start)])
    f.set_index(f.tree([r]), 1)
    return f.bytes(), {"open": True, "type": 0, "items": [(r, b"", b"", b"", None)]}


def case_texts_claiming_more_than_the_file():
    # A hundred records whose addresses all name the same 40 000 bytes:
    # together the texts kept would outgrow the file a hundred times over.
    f = DbxFile("store")
    recs = [f.alloc(0x10) for _ in range(100)]
    text_at = f.alloc(40000)
    f.data[text_at:text_at + 40000] = b"q" * 40000
    for r in recs:
        f.put("B", r + 0x0A, 1)
        f.put("I", r + 0x0C, ADDRESS | (text_at - (r + 0x10)) << 8)
    f.set_index(f.tree(recs, fanout=255), len(recs))
    return f.bytes(), refused()


def case_deep_tree():
    # 100 000 levels: every node's one entry has the next node as its child.
    f = DbxFile("store")
    depth = 100000
    recs = [f.record([]) for _ in range(depth)]
    nodes = [f.alloc(0x18 + 12) for _ in range(depth)]
    for i, n in enumerate(nodes):
        f.put("B", n + 0x11, 1)
        child = nodes[i + 1] if i + 1 < depth else 0
        f.put("3I", n + 0x18, recs[i], child, depth - i - 1)
    f.set_index(nodes[0], depth)
    return f.bytes(), {"open": True, "type": 0, "items": [(r, b"", b"", b"", b"") for r in recs]}


def case_deep_left_tree():
    # 100 000 levels down the left children, the records coming back up.
    f = DbxFile("store")
    depth = 100000
    recs = [f.record([]) for _ in range(depth)]
    nodes = [f.alloc(0x18 + 12) for _ in range(depth)]
    for i, n in enumerate(nodes):
        f.put("B", n + 0x11, 1)
        if i + 1 < depth:
            f.put("I", n + 0x08, nodes[i + 1])
            f.put("I", n + 0x14, depth - i - 1)
        f.put("3I", n + 0x18, recs[i], 0, 0)
    f.set_index(nodes[0], depth)
    items = [(r, b"", b"", b"", b"") for r in reversed(recs)]
    return f.bytes(), {"open": True, "type": 0, "items": items}


WELL_FORMED = [
    case_three_messages, case_folder_list, case_old_mailbox, case_other_kind, case_empty_file,
    case_fifteen_bytes, case_count_word_zero, case_left_and_entry_children,
    case_entry_children_only, case_full_nodes, case_fields, case_long_strings, case_text_kinds,
    case_string_at_end, case_records_out_of_file_order, case_count_word_understates,
]
HOSTILE = [
    case_header_only, case_node_points_to_itself, case_node_points_to_ancestor,
    case_node_back_through_left, case_record_twice, case_node_beyond_end, case_root_at_end,
    case_full_node_cut_short, case_chain_to_itself, case_chain_back_to_earlier_block,
    case_block_past_end, case_last_block_head_cut, case_string_past_end,
    case_blocks_claiming_gigabytes, case_texts_claiming_more_than_the_file, case_deep_tree,
    case_deep_left_tree,
]
CASES = {fn.__name__[len("case_"):]: fn for fn in WELL_FORMED + HOSTILE}


def expect_text(expect):
    def hx(b):
        return "!" if b is None else (b.hex() if b else "-")
    lines = ["open %d" % (1 if expect["open"] else 0), "type %d" % expect["type"]]
    for offset, subject, sender, address, text in expect["items"]:
        lines.append("item %d %s %s %s %s" % (offset, hx(subject), hx(sender), hx(address), hx(text)))
    return "\n".join(lines) + "\n"


def write_case(name, folder):
    data, expect = CASES[name]()
    with open("%s/%s.dbx" % (folder, name), "wb") as out:
        out.write(data)
    with open("%s/%s.expect" % (folder, name), "w") as out:
        out.write(expect_text(expect))


if __name__ == "__main__":
    folder = sys.argv[1]
    names = sys.argv[2:] or list(CASES)
    for name in names:
        write_case(name, folder)
        print(name)
