# The flagship test's own network inputs, written from its design and not
# from the C++ code: inputs 0-93 (the central service's figures, attachment
# and phrase letters, header errors) and 877-937 (arrival hour, the two
# Bayesian groups, unknown mailer and tags, the flattened value). The groups
# of the sub-tests come from their own classes and are not modelled here.
#
# Reads result codes, one per line on standard input; prints for each the
# indices of the inputs that are 1 in those two ranges, blank-separated
# (an empty line when none is). Standard library only.
import math
import sys

SPACE_OR_CONTROL = set(range(0, 33))


def comma_items(text):
    """The items of a comma text: blanks and control characters between
    items skipped, quoted items with doubled quotes, a trailing comma gives an
    empty last item."""
    items = []
    n = len(text)
    p = 0

    def skip(p):
        while p < n and ord(text[p]) in SPACE_OR_CONTROL:
            p += 1
        return p

    p = skip(p)
    while p < n:
        if text[p] == '"':
            p += 1
            item = []
            while p < n:
                if text[p] == '"':
                    if p + 1 < n and text[p + 1] == '"':
                        item.append('"')
                        p += 2
                        continue
                    p += 1
                    break
                item.append(text[p])
                p += 1
            items.append(''.join(item))
        else:
            start = p
            while p < n and text[p] != ',' and ord(text[p]) not in SPACE_OR_CONTROL:
                p += 1
            items.append(text[start:p])
        p = skip(p)
        if p < n and text[p] == ',':
            p = skip(p + 1)
            if p >= n:
                items.append('')
    return items


def value(code, name):
    """The value of the first name=value item whose name matches ignoring case."""
    for item in comma_items(code):
        key, eq, rest = item.partition('=')
        if eq and key.lower() == name.lower():
            return rest
    return ''


def trimmed(text):
    i, j = 0, len(text)
    while i < j and ord(text[i]) in SPACE_OR_CONTROL:
        i += 1
    while j > i and ord(text[j - 1]) in SPACE_OR_CONTROL:
        j -= 1
    return text[i:j]


def int32(text):
    """A whole decimal number within 32 bits, sign allowed; None otherwise."""
    t = trimmed(text)
    body = t[1:] if t[:1] in ('+', '-') else t
    if not body or not all('0' <= c <= '9' for c in body):
        return None
    n = int(t)
    return n if -2**31 <= n < 2**31 else None


def real(text):
    t = trimmed(text)
    if not t or any(c not in '0123456789.-eE+' for c in t):
        return None
    try:
        x = float(t)
    except ValueError:
        return None
    return x if math.isfinite(x) else None


def decile(text):
    """Nearest integer to p x 10, halves to even, at most 9."""
    p = real(text)
    if p is None:
        return None
    k = round(p * 10)  # Python rounds halves to even
    return min(k, 9)


def encode(start, minimum, maximum, n, v, on):
    """Spreads v over n inputs, least significant bit first."""
    top = (1 << n) - 1
    upper = top if maximum == minimum else maximum
    rng = upper - minimum
    if v < minimum:
        bits = 0
    elif v > upper:
        bits = top
    else:
        bits = v - minimum
        if top < rng:
            bits = min(math.ceil(bits * (top / rng)), top)
    for i in range(n):
        if (bits >> i) & 1:
            on.add(start + i)


def non_negative(code, key):
    n = int32(value(code, key))
    return n if n is not None and n > 0 else 0


def sharpen(p):
    d = 2 * p - 1
    return (d * d * d + 1) / 2


def inputs(code):
    on = set()
    if value(code, 'AS') == 'y':
        on.add(0)
    encode(1, 0, 65535, 16, min(non_negative(code, 'SC'), 65535), on)
    encode(17, 0, 65535, 16, min(non_negative(code, 'PC'), 65535), on)
    listed = value(code, 'ML') == '1'
    encode(33, 0, 0, 10, 0 if listed else non_negative(code, 'RF'), on)
    encode(43, 0, 0, 7, 0 if listed else non_negative(code, 'M9'), on)
    encode(50, 0, 2000, 8, 0 if listed else non_negative(code, 'S9'), on)
    for start, key, count in ((58, 'AT', 12), (70, 'PH', 4), (924, 'ST', 3)):
        for i, letter in enumerate(value(code, key)[:count]):
            if letter == 'y':
                on.add(start + i)
    # Header errors: the members the test never keeps (11, 14, 15, 16, 18,
    # 19) and those its code drops (3, 9, 10) give no input.
    errors = int32(value(code, 'HE')) or 0
    for i in range(20):
        if (errors >> i) & 1 and i not in (3, 9, 10, 11, 14, 15, 16, 18, 19):
            on.add(74 + i)
    hour = int32(value(code, 'HR'))
    if hour is not None and 0 <= hour <= 24:
        on.add(877 + hour % 24)  # 24: a time of 23:30 or later, rounded up
    by = decile(value(value(code, 'BY'), 'P'))
    if by is not None:
        on.add(911 if by < 0 else 901 + by)
    bu = decile(value(value(code, 'BU'), 'P'))
    if bu is not None:
        if bu >= 0:
            on.add(912 + bu)
        elif bu == -10:
            on.add(922)
        elif bu == -20:
            on.add(923)
    bs = int32(value(code, 'BS'))
    if bs is not None and bs >= 0:
        x = sharpen(bs / 2147483647)
        on.add(927 + min(round(x * 10), 9))
    refs = int32(value(value(code, 'HT'), 'ER'))
    if by is not None and by < 0 and refs is not None and refs > 0:
        on.add(937)
    return sorted(i for i in on if i <= 93 or 877 <= i <= 937)


if __name__ == '__main__':
    for line in sys.stdin.read().split('\n'):
        if line.endswith('\r'):
            line = line[:-1]
        if line == '':
            continue
        print(' '.join(str(i) for i in inputs(line)))
