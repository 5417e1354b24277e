# A connection handler for ScriptedTcpServer (scripted_tcp_server.h): a small
# POP3 server over a mailbox kept in a JSON file whose path the test puts in
# STATE_PATH before this text. The file holds
#   "messages":    [[uidl, text], ...] (text with LF line ends)
#   "uidl_order":  the message numbers in the order UIDL lists them (optional)
#   "commands":    every command received, appended
#   "deleted":     the UIDLs deleted by a QUIT, appended
#   "capa":        the capability lines CAPA lists (optional: without it
#                  CAPA is an unknown command, as for an RFC 1939 server)
#   "most_at_once": written back: the most commands that came in one read
# Any USER and PASS are accepted; DELE takes effect at QUIT only.
import json


def handle(conn):
    with open(STATE_PATH) as f:
        state = json.load(f)
    messages = state["messages"]
    order = state.get("uidl_order") or list(range(1, len(messages) + 1))
    pending = [b""]

    # One command line; counts the commands that come in one read, which
    # shows whether the client pipelines them.
    def readline():
        while b"\n" not in pending[0]:
            chunk = conn.recv(65536)
            if not chunk:
                return b""
            pending[0] += chunk
            state["most_at_once"] = max(state.get("most_at_once", 0), chunk.count(b"\n"))
        line, _, pending[0] = pending[0].partition(b"\n")
        return line + b"\n"

    def send(text):
        conn.sendall(text.encode("latin-1") + b"\r\n")

    def save():
        with open(STATE_PATH, "w") as f:
            json.dump(state, f)

    send("+OK ready")
    deleted = set()
    while True:
        raw = readline()
        if not raw:
            save()
            return
        words = raw.decode("latin-1").strip().split(" ")
        command = words[0].upper()
        state["commands"].append(" ".join(words))
        if command in ("USER", "PASS", "NOOP"):
            send("+OK")
        elif command == "CAPA" and "capa" in state:
            send("+OK")
            for line in state["capa"]:
                send(line)
            send(".")
        elif command == "UIDL":
            send("+OK")
            for n in order:
                send("%d %s" % (n, messages[n - 1][0]))
            send(".")
        elif command == "LIST":
            send("+OK")
            for i, m in enumerate(messages):
                send("%d %d" % (i + 1, len(m[1])))
            send(".")
        elif command == "RETR":
            n = int(words[1])
            send("+OK")
            for line in messages[n - 1][1].split("\n")[:-1]:
                send("." + line if line.startswith(".") else line)
            send(".")
        elif command == "DELE":
            deleted.add(int(words[1]))
            send("+OK")
        elif command == "QUIT":
            state["deleted"] += [messages[n - 1][0] for n in sorted(deleted)]
            state["messages"] = [m for i, m in enumerate(messages) if i + 1 not in deleted]
            state.pop("uidl_order", None)
            save()
            send("+OK bye")
            return
        else:
            send("-ERR unknown")
