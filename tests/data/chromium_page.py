# Serves one page on 127.0.0.1 (an origin of its own, on a free port) and
# opens it in headless Chromium until its scripts and loads have run out of
# virtual time. Prints DONE, or why not.
# Usage: chromium_page.py CHROMIUM PAGE_FILE
import http.server, os, shutil, socketserver, subprocess, sys, tempfile, threading

chromium, page_file = sys.argv[1], sys.argv[2]
page = open(page_file, "rb").read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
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
                          "http://127.0.0.1:%d/attack" % server.server_address[1]],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                         env=dict(os.environ, TMPDIR=profile, HOME=profile))
    print("DONE" if run.returncode == 0 else "EXIT %d %s" % (run.returncode, run.stderr[-2000:]))
except subprocess.TimeoutExpired:
    print("TIMEOUT")
finally:
    shutil.rmtree(profile, ignore_errors=True)
