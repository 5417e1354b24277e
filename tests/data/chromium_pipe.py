#!/usr/bin/python3
"""Headless Chromium driven over --remote-debugging-pipe with the standard
library only, for tests that use pages as a person would: open a page,
read its DOM, click where an element is drawn, take screenshots and read
their pixels.

    with Browser("/usr/bin/chromium") as b:
        b.open("file:///tmp/page.html")
        b.click("a#spam")               # a real mouse click, waits for the load
        png = b.screenshot()
        width, height, pixel = png_pixels(png)

The browser's commands go as JSON texts ended by a zero byte to its fd 3,
its answers and events come back the same way on its fd 4.
"""
import base64
import http.server
import json
import os
import select
import shutil
import socketserver
import struct
import subprocess
import tempfile
import threading
import time
import zlib


class BrowserError(Exception):
    pass


def core_share():
    """The share of a core a runnable task has now: the cores over the
    runnable tasks (this one among them), at most 1; 1 where /proc/loadavg
    cannot be read."""
    try:
        with open("/proc/loadavg") as f:
            running = int(f.read().split()[3].split("/")[0])
    except (OSError, ValueError, IndexError):
        return 1.0
    if running <= 0:
        return 1.0
    return min(1.0, os.sysconf("SC_NPROCESSORS_ONLN") / running)


class PatientDeadline:
    """A time-out in the machine's time, as the C++ tests keep theirs: each
    stretch of waiting counts as the share of a core a runnable task had, so
    on a loaded machine it lasts longer, up to STRETCH times as long, and a
    hung browser still fails. Read it often: a reading counts the stretch
    since the last one at the share seen now."""

    STRETCH = 8
    # The longest one wait goes before the share is read again.
    STEP = 0.5

    def __init__(self, seconds, what):
        self.budget = max(0.0, float(seconds))
        self.what = what
        self.start = self.last = time.monotonic()
        self.counted = 0.0

    def passed(self):
        now = time.monotonic()
        self.counted += (now - self.last) * core_share()
        self.last = now
        return self.counted >= self.budget or now - self.start >= self.budget * self.STRETCH

    def left(self):
        """At most how many seconds the next wait may last (0 when passed)."""
        if self.passed():
            return 0.0
        return min(self.STEP, max(0.001, self.budget - self.counted))

    def error(self):
        waited = time.monotonic() - self.start
        return BrowserError("no answer from the browser in time: waited %.1f s (%.1f s of the "
                            "machine's time, %g s allowed) for %s"
                            % (waited, self.counted, self.budget, self.what))


class Browser:
    def __init__(self, binary, width=1000, height=800, timeout=60):
        self.timeout = timeout
        # Chromium makes its single-instance socket under TMPDIR, and a
        # socket name has 107 bytes at most.
        self.profile = tempfile.mkdtemp(dir="/tmp")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def child():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        self.proc = subprocess.Popen(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--hide-scrollbars", "--remote-debugging-pipe",
             "--user-data-dir=" + self.profile + "/profile", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=child, close_fds=False,
            env=dict(os.environ, TMPDIR=self.profile, HOME=self.profile))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.page("Page.enable")
        self.page("Runtime.enable")
        self.page("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.width, self.height = width, height

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.call("Browser.close")
        except (BrowserError, OSError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline.left()
            if left <= 0:
                raise deadline.error()
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            data = os.read(self._from_browser, 1 << 20)
            if not data:
                raise BrowserError("the browser ended: " +
                                   self.proc.stderr.read().decode("latin-1")[-2000:])
            self._buffer += data
        text, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(text)

    def call(self, method, params=None, session=None):
        """Sends a command and answers its result (events meanwhile are kept)."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = PatientDeadline(self.timeout, "the answer to %s (command %d)"
                                   % (method, self._next_id))
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise BrowserError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def page(self, method, params=None):
        return self.call(method, params, self.session)

    def wait_event(self, method, since=0):
        """Waits for an event of the page's session that came after the first
        `since` events kept; answers it."""
        deadline = PatientDeadline(self.timeout, "the event " + method)
        index = since
        while True:
            while index < len(self.events):
                event = self.events[index]
                index += 1
                if event.get("method") == method and event.get("sessionId") == self.session:
                    return event
            self.events.append(self._read_message(deadline))

    def open(self, url):
        since = len(self.events)
        self.page("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", since)

    def evaluate(self, expression):
        result = self.page("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise BrowserError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def rect(self, selector):
        """The element's box in the viewport after scrolling it into view:
        (x, y, width, height), or None when there is no such element."""
        return self.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return [r.x, r.y, r.width, r.height]; })()" % json.dumps(selector))

    def font_lines(self, text, block="start"):
        """How many lines the innermost <font> element holding `text` takes,
        after scrolling it into view (`block` as scrollIntoView takes it);
        -1 when there is none."""
        return self.evaluate(
            "(() => { const f = [...document.querySelectorAll('font')].find("
            " e => e.textContent.includes(%s) && !e.querySelector('font'));"
            " if (!f) return -1; f.scrollIntoView({block: %s});"
            " return new Set([...f.getClientRects()].map(r => Math.round(r.top))).size; })()"
            % (json.dumps(text), json.dumps(block)))

    def click(self, selector, navigates=True):
        """A mouse click in the middle of the element as drawn; with
        `navigates`, waits for the page it leads to."""
        box = self.rect(selector)
        if box is None:
            raise BrowserError("no element " + selector)
        x, y = box[0] + box[2] / 2, box[1] + box[3] / 2
        since = len(self.events)
        for kind in ("mousePressed", "mouseReleased"):
            self.page("Input.dispatchMouseEvent",
                      {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})
        if navigates:
            self.wait_event("Page.loadEventFired", since)

    def screenshot(self):
        return base64.b64decode(self.page("Page.captureScreenshot", {"format": "png"})["data"])


def serve_page(page):
    """Serves the bytes of one page, whatever the path asked for, on
    127.0.0.1 from a port of its own (an origin other than the one under
    test), on a thread of its own; answers the origin ("http://127.0.0.1:N")."""

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d" % server.server_address[1]


def until(condition, seconds=20):
    """The first true answer of `condition`, asked every 50 ms; None after
    `seconds` of the machine's time (PatientDeadline: the bound only ends a
    hung browser)."""
    deadline = PatientDeadline(seconds, "a condition")
    while not deadline.passed():
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    return None


def png_pixels(png):
    """(width, height, pixel) of an 8-bit RGB or RGBA PNG; pixel(x, y) is an
    (r, g, b) tuple."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG layout")
    size = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * size
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        if kind == 1:
            for i in range(size, stride):
                line[i] = (line[i] + line[i - size]) & 0xFF
        elif kind == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                left = line[i - size] if i >= size else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - size] if i >= size else 0
                b = previous[i]
                c = previous[i - size] if i >= size else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        previous = line

    def pixel(x, y):
        row = rows[y]
        return tuple(row[x * size:x * size + 3])
    return width, height, pixel


def colours(pixel, x0, y0, x1, y1, step=1):
    """The distinct colours in the box [x0, x1) x [y0, y1)."""
    found = set()
    for y in range(int(y0), int(y1), step):
        for x in range(int(x0), int(x1), step):
            found.add(pixel(x, y))
    return found
