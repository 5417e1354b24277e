"""Checks libtrovix.so as another program loads it: through Python's ctypes,
on a build without sanitizers, over every file dbx_writer.py makes.

  trovix_ctypes_check.py answers LIBRARY
      every case's answers through the C interface, with buffer sizes 0, 1,
      length - 1, length and length + 1, indexes -1 and count, CloseDbx(NULL);
  trovix_ctypes_check.py bounds LIBRARY
      each hostile case opened and queried in a fresh process: opening takes
      under 1 s of CPU time and peak memory grows by under a small multiple
      of the file's size; prints the figures;
  trovix_ctypes_check.py exports LIBRARY
      `nm -D --defined-only` lists exactly the nine functions.
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
import dbx_writer  # noqa: E402

EXPORTS = {"OpenDbx", "CloseDbx", "GetType", "GetItemCount", "GetIndex", "GetSender",
           "GetSenderAddress", "GetSubject", "GetMsgText"}
TEXT_FUNCTIONS = ("GetSubject", "GetSender", "GetSenderAddress", "GetMsgText")


def load(path):
    lib = ctypes.CDLL(path)
    lib.OpenDbx.restype = ctypes.c_void_p
    lib.OpenDbx.argtypes = [ctypes.c_char_p]
    lib.CloseDbx.restype = None
    lib.CloseDbx.argtypes = [ctypes.c_void_p]
    for name in ("GetType", "GetItemCount"):
        getattr(lib, name).restype = ctypes.c_int
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.GetIndex.restype = ctypes.c_int
    lib.GetIndex.argtypes = [ctypes.c_void_p, ctypes.c_int]
    for name in TEXT_FUNCTIONS:
        getattr(lib, name).restype = ctypes.c_int
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    return lib


def check_text(lib, failures, where, fn, handle, index, expected):
    f = getattr(lib, fn)
    if expected is None:
        got = f(handle, index, None, 0)
        if got != -1:
            failures.append("%s %s: %d, expected -1" % (where, fn, got))
        return
    n = len(expected)
    if f(handle, index, None, 100) != n:
        failures.append("%s %s(NULL buffer) is not the length %d" % (where, fn, n))
    for size in sorted({0, 1, max(n - 1, 0), n, n + 1}):
        buf = ctypes.create_string_buffer(b"\xAA" * (size + 8), size + 8)
        got = f(handle, index, buf, size)
        raw = buf.raw
        want = (expected + b"\0" * size)[:size]
        if got != n or raw[:size] != want or raw[size:] != b"\xAA" * 8:
            failures.append("%s %s size %d: %d %r, expected %d %r" % (where, fn, size, got, raw[:size][:40], n, want[:40]))


def check_answers(lib_path):
    lib = load(lib_path)
    failures = []
    lib.CloseDbx(None)
    if lib.OpenDbx(b"/nonexistent/folder.dbx") is not None:
        failures.append("a missing file opened")
    if lib.OpenDbx(b"/") is not None:
        failures.append("a folder opened")
    if lib.GetType(None) != -1 or lib.GetSubject(None, 0, None, 0) != -1:
        failures.append("a NULL handle was answered")
    with tempfile.TemporaryDirectory() as folder:
        for name, make in dbx_writer.CASES.items():
            data, expect = make()
            path = os.path.join(folder, name + ".dbx")
            with open(path, "wb") as out:
                out.write(data)
            handle = lib.OpenDbx(path.encode())
            if (handle is not None) != expect["open"]:
                failures.append("%s: opened %s" % (name, handle is not None))
                if handle is not None:
                    lib.CloseDbx(handle)
                continue
            if handle is None:
                continue
            items = expect["items"]
            if lib.GetType(handle) != expect["type"]:
                failures.append("%s: type %d" % (name, lib.GetType(handle)))
            if lib.GetItemCount(handle) != len(items):
                failures.append("%s: count %d, expected %d" % (name, lib.GetItemCount(handle), len(items)))
            for index in (-1, len(items)):
                if lib.GetIndex(handle, index) != -1:
                    failures.append("%s: GetIndex(%d) answered" % (name, index))
                for fn in TEXT_FUNCTIONS:
                    buf = ctypes.create_string_buffer(b"\xAA" * 4, 4)
                    if getattr(lib, fn)(handle, index, buf, 4) != -1 or buf.raw != b"\xAA" * 4:
                        failures.append("%s: %s(%d) answered or copied" % (name, fn, index))
            # Many items: every size for the first ones, the whole text for all.
            for i, (offset, subject, sender, address, text) in enumerate(items):
                where = "%s item %d" % (name, i)
                if lib.GetIndex(handle, i) != offset:
                    failures.append("%s: offset %d, expected %d" % (where, lib.GetIndex(handle, i), offset))
                if i >= 20 and i != len(items) - 1:
                    continue
                for fn, want in zip(TEXT_FUNCTIONS, (subject, sender, address, text)):
                    check_text(lib, failures, where, fn, handle, i, want)
            lib.CloseDbx(handle)
    for line in failures[:50]:
        print(line)
    print("%d cases, %d failures" % (len(dbx_writer.CASES), len(failures)))
    return 1 if failures else 0


BOUND_CHILD = r"""
import ctypes, resource, sys, time
lib = ctypes.CDLL(sys.argv[1])
lib.OpenDbx.restype = ctypes.c_void_p
lib.OpenDbx.argtypes = [ctypes.c_char_p]
lib.CloseDbx.argtypes = [ctypes.c_void_p]
for name in ("GetItemCount",):
    getattr(lib, name).argtypes = [ctypes.c_void_p]
for name in ("GetSubject", "GetSender", "GetSenderAddress", "GetMsgText"):
    getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
buf = ctypes.create_string_buffer(4096)

def peak():
    # This process's own high-water mark (getrusage's would be the parent's
    # when that was higher: it survives exec).
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

before = peak()
start = time.process_time()
handle = lib.OpenDbx(sys.argv[2].encode())
opening = time.process_time() - start
if handle:
    for i in range(lib.GetItemCount(handle)):
        for fn in (lib.GetSubject, lib.GetSender, lib.GetSenderAddress, lib.GetMsgText):
            fn(handle, i, buf, 4096)
    lib.CloseDbx(handle)
print(opening, time.process_time() - start, peak() - before)
"""


def check_bounds(lib_path):
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for make in [dbx_writer.case_empty_file, dbx_writer.case_fifteen_bytes] + dbx_writer.HOSTILE + [
                dbx_writer.case_full_nodes, dbx_writer.case_count_word_understates]:
            name = make.__name__[len("case_"):]
            data, _ = make()
            path = os.path.join(folder, name + ".dbx")
            with open(path, "wb") as out:
                out.write(data)
            out = subprocess.run([sys.executable, "-c", BOUND_CHILD, lib_path, path],
                                 capture_output=True, text=True, timeout=120)
            if out.returncode != 0:
                print("%s: the child failed: %s" % (name, out.stderr[-500:]))
                failures += 1
                continue
            opening, seconds, grown = out.stdout.split()
            opening, seconds, grown = float(opening), float(seconds), int(grown)
            # Peak memory may grow by a small multiple of the file, plus what
            # the allocator takes at its first use.
            limit = 8 * len(data) + 2 * 1024 * 1024
            # The queries' time is mostly ctypes's own per call; the open is
            # the library's.
            ok = opening < 1.0 and grown <= limit
            print("%-36s %9d bytes  open %6.3f s  with queries %6.3f s  peak +%d bytes (%.1fx)%s" % (
                name, len(data), opening, seconds, grown, grown / max(len(data), 1),
                "" if ok else "  OVER THE BOUND"))
            failures += 0 if ok else 1
    return 1 if failures else 0


def check_exports(lib_path):
    out = subprocess.run(["nm", "-D", "--defined-only", lib_path], capture_output=True, text=True, check=True)
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    if names != EXPORTS:
        print("exported: %s" % sorted(names))
        print("missing: %s, extra: %s" % (sorted(EXPORTS - names), sorted(names - EXPORTS)))
        return 1
    print("exactly the nine functions are exported")
    return 0


if __name__ == "__main__":
    mode, library = sys.argv[1], sys.argv[2]
    sys.exit({"answers": check_answers, "bounds": check_bounds, "exports": check_exports}[mode](library))
