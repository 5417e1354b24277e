#!/usr/bin/env python3
"""Writes the program's own pictures into src/processing/images/: the sixteen
GIF buttons of the notices and reports and the logo "Quor.jpg" of the link
server's pages. Our own drawings, made with the standard library alone.

Each GIF has the version, width x height and byte count the report pictures
keep (report_images.h); a GIF89a picture is padded to its count with a
comment extension, the one GIF87a picture (which has no extensions) with
extra clear codes at the start of its picture data, which every decoder
takes as a reset. The logo is a baseline JPEG (4:4:4, one quantisation
table, flat Huffman tables of our own).

Run it again after changing a drawing and commit the result:
    python3 scripts/make-report-images.py
"""
import math
import os
import struct

TARGET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "processing",
                      "images")

# File, GIF version, width, height, bytes, text on the button, colour.
PICTURES = [
    ("Bulk.gif", b"GIF89a", 23, 22, 982, "BK", (0x99, 0x66, 0x00)),
    ("ChainLetter.gif", b"GIF89a", 23, 22, 1032, "CL", (0x66, 0x33, 0x99)),
    ("Hoax.gif", b"GIF89a", 23, 22, 1037, "HX", (0xCC, 0x66, 0x00)),
    ("Joke.gif", b"GIF89a", 23, 22, 1053, "JK", (0x00, 0x99, 0x99)),
    ("Personal.gif", b"GIF89a", 23, 22, 1074, "OK", (0x00, 0x88, 0x22)),
    ("Petition.gif", b"GIF89a", 23, 22, 1023, "PT", (0x33, 0x66, 0xCC)),
    ("Spacer.gif", b"GIF87a", 3, 22, 818, None, (0xFF, 0xFF, 0xFF)),
    ("Spam.gif", b"GIF89a", 23, 22, 1005, "SP", (0xCC, 0x00, 0x00)),
    ("UrbanLegend.gif", b"GIF89a", 23, 22, 1027, "UL", (0x88, 0x44, 0x44)),
    ("ViewReport.gif", b"GIF89a", 23, 22, 961, "RE", (0x22, 0x44, 0x88)),
    ("Virus.gif", b"GIF89a", 23, 22, 1092, "VI", (0x00, 0x00, 0x00)),
    ("Classify.gif", b"GIF89a", 23, 22, 979, "?", (0x55, 0x55, 0x55)),
    ("DotClear.gif", b"GIF89a", 1, 1, 43, None, None),
    ("Spam2.gif", b"GIF89a", 23, 22, 945, "SP", (0xEE, 0x44, 0x44)),
    ("Personal2.gif", b"GIF89a", 23, 22, 936, "OK", (0x44, 0xAA, 0x55)),
    ("ViewReport2.gif", b"GIF89a", 23, 22, 925, "RE", (0x44, 0x66, 0xAA)),
]

# A 3 x 5 font: each letter five rows of three bits.
FONT = {
    "B": ["110", "101", "110", "101", "110"], "K": ["101", "101", "110", "101", "101"],
    "C": ["011", "100", "100", "100", "011"], "L": ["100", "100", "100", "100", "111"],
    "H": ["101", "101", "111", "101", "101"], "X": ["101", "101", "010", "101", "101"],
    "J": ["001", "001", "001", "101", "010"], "O": ["010", "101", "101", "101", "010"],
    "P": ["110", "101", "110", "100", "100"], "T": ["111", "010", "010", "010", "010"],
    "S": ["011", "100", "010", "001", "110"], "U": ["101", "101", "101", "101", "111"],
    "R": ["110", "101", "110", "101", "101"], "E": ["111", "100", "110", "100", "111"],
    "V": ["101", "101", "101", "101", "010"], "I": ["111", "010", "010", "010", "111"],
    "?": ["110", "001", "010", "000", "010"], "A": ["010", "101", "111", "101", "101"],
    "N": ["101", "111", "111", "111", "101"],
}


def text_pixels(text, scale):
    """The set of (x, y) of the text's dots, each letter 3 wide, 1 apart."""
    dots = set()
    for i, letter in enumerate(text):
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            dots.add(((i * 4 + col) * scale + dx, row * scale + dy))
    return dots


def shade(colour, factor):
    return tuple(max(0, min(255, int(c * factor))) for c in colour)


def draw_button(width, height, text, colour):
    """Palette indices of a rounded button: 0 transparent, 1 white, 2 the
    colour, 3 its dark edge, 4 its light top."""
    pixels = [[0] * width for _ in range(height)]
    for y in range(height):
        for x in range(width):
            corner = (x in (0, width - 1)) and (y in (0, height - 1))
            if corner:
                continue
            edge = x in (0, width - 1) or y in (0, height - 1)
            pixels[y][x] = 3 if edge else (4 if y < height // 3 else 2)
    dots = text_pixels(text, 2) if len(text) > 1 else text_pixels(text, 3)
    tw = max(x for x, _ in dots) + 1
    th = max(y for _, y in dots) + 1
    ox, oy = (width - tw) // 2, (height - th) // 2
    for x, y in dots:
        pixels[oy + y][ox + x] = 1
    palette = [(0xFF, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF), colour, shade(colour, 0.6),
               shade(colour, 1.3)]
    return pixels, palette


def lzw(indices, min_code_size, extra_clears=0):
    """The GIF LZW code stream of the indices, packed little-endian."""
    clear = 1 << min_code_size
    end = clear + 1
    codes = []  # (code, width)
    size = min_code_size + 1
    for _ in range(extra_clears):
        codes.append((clear, size))
    codes.append((clear, size))
    table = {(i,): i for i in range(clear)}
    next_code = end + 1
    current = ()
    for index in indices:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        codes.append((table[current], size))
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code - 1 == (1 << size) and size < 12:
                size += 1
        else:
            codes.append((clear, size))
            table = {(i,): i for i in range(clear)}
            next_code = end + 1
            size = min_code_size + 1
        current = (index,)
    if current:
        codes.append((table[current], size))
    codes.append((end, size))
    out, acc, bits = bytearray(), 0, 0
    for code, width in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out) + b"\x00"


def comment_of_size(size):
    """A comment extension of exactly `size` bytes."""
    for n in range(0, size):
        blocks = (n + 254) // 255
        if 3 + n + blocks == size:
            return b"\x21\xFE" + sub_blocks((b"Halvorn " * (n // 8 + 1))[:n])
    raise ValueError("no comment extension of %d bytes" % size)


def gif(version, width, height, pixels, palette, transparent, size):
    bits = max(1, (len(palette) - 1).bit_length())
    table = palette + [(0, 0, 0)] * ((1 << bits) - len(palette))
    min_code = max(2, bits)
    flat = [i for row in pixels for i in row]
    head = version + struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), 0,
                                 0)
    head += b"".join(bytes(c) for c in table)
    control = b""
    if transparent is not None:
        control = b"\x21\xF9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    descriptor = b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    if version == b"GIF87a":
        for extra in range(0, 4096):
            body = head + descriptor + bytes([min_code]) + sub_blocks(lzw(flat, min_code, extra))
            if len(body) + 1 == size:
                return body + b"\x3B"
            if len(body) + 1 > size:
                break
        raise ValueError("cannot pad a GIF87a picture to %d bytes" % size)
    data = bytes([min_code]) + sub_blocks(lzw(flat, min_code))
    bare = len(head) + len(control) + len(descriptor) + len(data) + 1
    pad = b"" if bare == size else comment_of_size(size - bare)
    out = head + control + pad + descriptor + data + b"\x3B"
    assert len(out) == size, (len(out), size)
    return out


def make_gif(version, width, height, size, text, colour):
    if text is None and colour is None:  # the transparent dot
        return gif(version, 1, 1, [[0]], [(0, 0, 0), (0xFF, 0xFF, 0xFF)], 0, size)
    if text is None:  # the spacer: white, no transparency in GIF87a
        pixels = [[0] * width for _ in range(height)]
        palette = [(0xFF, 0xFF, 0xFF)] * 256
        return gif(version, width, height, pixels, palette, None, size)
    pixels, palette = draw_button(width, height, text, colour)
    return gif(version, width, height, pixels, palette, 0, size)


# ---- The logo: a baseline JPEG --------------------------------------------

ZIGZAG = sorted(((x, y) for y in range(8) for x in range(8)),
                key=lambda p: (p[0] + p[1], p[0] if (p[0] + p[1]) % 2 == 0 else p[1]))
COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]
QUANT = 6
DC_SYMBOLS = list(range(12))
AC_SYMBOLS = [0x00, 0xF0] + [(r << 4) | s for r in range(16) for s in range(1, 11)]


class BitWriter:
    def __init__(self):
        self.out, self.acc, self.bits = bytearray(), 0, 0

    def put(self, value, width):
        for i in range(width - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.bits += 1
            if self.bits == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc, self.bits = 0, 0

    def flush(self):
        while self.bits:
            self.put(1, 1)
        return bytes(self.out)


def magnitude(value):
    size = abs(value).bit_length()
    return size, (value if value >= 0 else value + (1 << size) - 1)


def encode_block(block, previous, writer):
    coefficients = []
    for x, y in ZIGZAG:  # (u, v) pairs in zig-zag order
        u, v = x, y
        cu = math.sqrt(0.5) if u == 0 else 1.0
        cv = math.sqrt(0.5) if v == 0 else 1.0
        total = 0.0
        for yy in range(8):
            row = block[yy]
            for xx in range(8):
                total += (row[xx] - 128) * COS[u][xx] * COS[v][yy]
        coefficients.append(int(round(total * cu * cv / 4 / QUANT)))
    size, bits = magnitude(coefficients[0] - previous)
    writer.put(DC_SYMBOLS.index(size), 4)
    writer.put(bits, size)
    run = 0
    last = max([i for i in range(1, 64) if coefficients[i] != 0] or [0])
    for i in range(1, last + 1):
        if coefficients[i] == 0:
            run += 1
            continue
        while run > 15:
            writer.put(AC_SYMBOLS.index(0xF0), 8)
            run -= 16
        size, bits = magnitude(coefficients[i])
        writer.put(AC_SYMBOLS.index((run << 4) | size), 8)
        writer.put(bits, size)
        run = 0
    if last < 63:
        writer.put(AC_SYMBOLS.index(0x00), 8)
    return coefficients[0]


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg(width, height, rgb):
    planes = [[[0] * width for _ in range(height)] for _ in range(3)]
    for y in range(height):
        for x in range(width):
            r, g, b = rgb[y][x]
            planes[0][y][x] = 0.299 * r + 0.587 * g + 0.114 * b
            planes[1][y][x] = -0.1687 * r - 0.3313 * g + 0.5 * b + 128
            planes[2][y][x] = 0.5 * r - 0.4187 * g - 0.0813 * b + 128
    writer = BitWriter()
    previous = [0, 0, 0]
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            for c in range(3):
                block = [planes[c][by + j][bx:bx + 8] for j in range(8)]
                previous[c] = encode_block(block, previous[c], writer)
    scan = writer.flush()
    dc_counts = [0] * 16
    dc_counts[3] = len(DC_SYMBOLS)
    ac_counts = [0] * 16
    ac_counts[7] = len(AC_SYMBOLS)
    out = b"\xFF\xD8"
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, b"\x00" + bytes([QUANT] * 64))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) +
                   b"".join(bytes([i + 1, 0x11, 0]) for i in range(3)))
    out += segment(0xC4, b"\x00" + bytes(dc_counts) + bytes(DC_SYMBOLS) + b"\x10" +
                   bytes(ac_counts) + bytes(AC_SYMBOLS))
    out += segment(0xDA, b"\x03" + b"".join(bytes([i + 1, 0x00]) for i in range(3)) +
                   b"\x00\x3F\x00")
    return out + scan + b"\xFF\xD9"


def make_logo():
    width, height = 160, 48
    dots = text_pixels("HALVORN", 5)
    tw = max(x for x, _ in dots) + 1
    th = max(y for _, y in dots) + 1
    ox, oy = (width - tw) // 2, (height - th) // 2
    rgb = []
    for y in range(height):
        row = []
        for x in range(width):
            if (x - ox, y - oy) in dots:
                row.append((0xFF, 0xFF, 0xFF))
            else:
                t = y / (height - 1)
                row.append((int(0x10 + 0x20 * t), int(0x40 + 0x40 * t), int(0x90 + 0x50 * t)))
        rgb.append(row)
    return jpeg(width, height, rgb)


def main():
    os.makedirs(TARGET, exist_ok=True)
    for name, version, width, height, size, text, colour in PICTURES:
        data = make_gif(version, width, height, size, text, colour)
        with open(os.path.join(TARGET, name), "wb") as f:
            f.write(data)
    with open(os.path.join(TARGET, "Quor.jpg"), "wb") as f:
        f.write(make_logo())


if __name__ == "__main__":
    main()
