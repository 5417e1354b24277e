# A fake DCC server (stdlib only) for the tests. The test prepends its
# settings as Python lines:
#   ADDRESS  the 127.x address it binds (port 6277)
#   MODE     "counts": every query is answered with counts 100 x the first
#              byte of the first sum + 10, 20, ... (one per item);
#            "table": counts by checksum type from COUNTS (0 when missing);
#            "error": an ERROR with a text; "emptyerror": one without;
#            "length": a reply whose length field lies;
#            "unknown": a reply of operation 42;
#            "long": a reply of 3000 bytes, its length field saying so;
#            "silent": only NOPs are answered;
#            "swap": a query is kept and answered after the next one;
#            "crossed": a query is kept and, at the next one, an ERROR with
#              the kept query's r goes out before the next one's answer
#   BRAND    the brand (bytes) an OK to a NOP carries
#   DELAY    the delay the OK asks for
#   COUNTS   {checksum type: count} for "table"
# argv[1]: a log that gets "op r" per datagram received.
import socket, struct, sys

kept = None
log = open(sys.argv[1], 'a', buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((ADDRESS, 6277))
print('PORT', 6277, flush=True)


def header(length, op, r):
    return struct.pack('!HBBI', length, 4, op, 4711) + struct.pack('<IIII', 0, 0, r, 1)


while True:
    data, addr = s.recvfrom(2048)
    length, version, op, sender = struct.unpack('!HBBI', data[:8])
    r = struct.unpack('<I', data[16:20])[0]
    log.write('%d %d\n' % (op, r))
    if op == 1:
        body = struct.pack('!BBH64s', 4, 0, DELAY, BRAND)
        s.sendto(header(24 + len(body) + 16, 6, r) + body + bytes(16), addr)
    elif op == 3 and MODE != 'silent':
        n = (length - 44) // 18
        if MODE in ('error', 'emptyerror'):
            text = b'no <b>way</b>\0' if MODE == 'error' else b'\0'
            s.sendto(header(24 + len(text), 7, r) + text, addr)
            continue
        if MODE == 'table':
            counts = [COUNTS.get(data[28 + 18 * i], 0) for i in range(n)]
        else:
            seed = data[30] if n else 0
            counts = [100 * seed + 10 * (i + 1) for i in range(n)]
        body = b''.join(struct.pack('!I', c) for c in counts)
        packet = header(40 + 4 * n, 4, r) + body + bytes(16)
        if MODE == 'length':
            packet = packet + b'\0\0\0\0'
        elif MODE == 'unknown':
            packet = header(40 + 4 * n, 42, r) + body + bytes(16)
        elif MODE == 'long':
            packet = header(3000, 4, r) + body + bytes(3000 - 24 - len(body))
        if MODE in ('swap', 'crossed') and kept is None:
            kept = (packet, r)
            continue
        if MODE == 'crossed':
            text = b'not yours\0'
            s.sendto(header(24 + len(text), 7, kept[1]) + text, addr)
            kept = None
        s.sendto(packet, addr)
        if MODE == 'swap':
            s.sendto(kept[0], addr)
            kept = None
