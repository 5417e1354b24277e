# Serves one page on 127.0.0.1 (an origin of its own, on a free port) and
# opens it in headless Chromium until its scripts and loads have run out of
# virtual time. The page's folder serves its other files by name, and
# "%ORIGIN%" in the page (plain or URL-encoded) stands for this origin.
# Prints each "RESULT ..." text the page shows at the end, then DONE, or why
# not. With "file" the page is opened from its file instead (origin "null",
# as a mail reader shows a message).
# Usage: chromium_page.py CHROMIUM PAGE_FILE [file]
import http.server, os, re, shutil, socketserver, subprocess, sys, tempfile, threading
import urllib.parse

chromium, page_file = sys.argv[1], sys.argv[2]
folder = os.path.dirname(os.path.abspath(page_file))
page = open(page_file, "rb").read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = os.path.basename(urllib.parse.urlsplit(self.path).path)
        path = os.path.join(folder, name)
        body = page
        if name and os.path.isfile(path) and path != os.path.abspath(page_file):
            body = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "image/gif" if name.endswith(".gif") else "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
origin = "http://127.0.0.1:%d" % server.server_address[1]
page = page.replace(b"%25ORIGIN%25", urllib.parse.quote(origin, safe="").encode())
page = page.replace(b"%ORIGIN%", origin.encode())
threading.Thread(target=server.serve_forever, daemon=True).start()
# Chromium makes its single-instance socket under TMPDIR, and a socket name
# has 107 bytes at most: the test's own folder can be deeper than that.
profile = tempfile.mkdtemp(dir="/tmp")
try:
    run = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                          "--disable-dev-shm-usage", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--user-data-dir=" + profile + "/profile",
                          "--virtual-time-budget=3000", "--dump-dom",
                          "file://" + os.path.abspath(page_file) if sys.argv[3:] == ["file"]
                          else origin + "/attack"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                         env=dict(os.environ, TMPDIR=profile, HOME=profile))
    for result in re.findall(rb"RESULT [^<]*", run.stdout):
        print(result.decode("latin-1"))
    print("DONE" if run.returncode == 0 else "EXIT %d %s" % (run.returncode, run.stderr[-2000:]))
except subprocess.TimeoutExpired:
    print("TIMEOUT")
finally:
    shutil.rmtree(profile, ignore_errors=True)
