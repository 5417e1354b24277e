# A connection handler for ScriptedTcpServer (scripted_tcp_server.h): a POP3
# provider that misbehaves as the test's table says. The test puts the path
# of a JSON state file in STATE_PATH before this text. The file holds
#   "messages": [{"id": n, "uidl": u, "text": t}, ...] (text with LF line
#               ends); a message goes from here only by a committed QUIT or
#               by "other_client" below; one with "wire": w is sent to RETR
#               as the bytes w, then the closing "."
#   "line_end": the provider's line end (optional: CR LF)
#   "capa":     the capability lines CAPA lists (optional: without it CAPA
#               is an unknown command)
#   "faults":   [{"check": c, "step": s, "message": id, "answer": a,
#                 "words": w}, ...]: at check c (the c-th connection, 1 for
#               the first; 0 for every check), at step s ("greeting",
#               "CAPA", "USER", "PASS", "UIDL", "LIST", "RETR", "DELE",
#               "QUIT"), for the message of that id (RETR, DELE; 0 or
#               missing: any), the reply is replaced by answer a:
#                 "err"        "-ERR " + w (w may begin with a response
#                              code such as "[IN-USE]")
#                 "cut-before" the line is closed before any reply
#                 "cut-inside" the line is closed inside the reply (a QUIT
#                              commits its deletions first); for RETR
#                              after the first "at" bytes of the message
#                              (its wire, else its text; default 20)
#                 "stall"      nothing is said until the client hangs up
#                 "malformed"  w (or "what?") alone: neither +OK nor -ERR
#   "greeting": the words after "+OK " of the greeting (default "ready"),
#               an APOP time stamp for one ("ready <1.2@host>")
#   "hide_retrieved": a message once retrieved is listed by no later
#               session (it stays in "messages")
#   "other_client": {"c": [id, ...]}: before check c starts, another client
#               deletes those messages
#   "empty_once": the check whose UIDL and LIST answer an empty listing
#   "extra_in_list": {"c": id}: at check c, LIST names one message more
#               than UIDL did (mail that came between the two commands);
#               id is a message the test appends to "messages" for it
#   "dele_late": n: a message whose DELE a QUIT committed stays listed for
#               n more sessions (-1: for ever, as a provider set not to let
#               mail programs delete); "deleted" still names it at once
#   "arrives":  {"c": [{"id": n, "uidl": u, "text": t}, ...]}: new mail
#               that arrives before check c starts
#   "lf_only":  every line the provider sends ends in LF alone
#   "long_line": {"id": n, "bytes": b}: message n holds one line of b bytes
#   "uidl_numbers": the UIDL of each message is its number in the session's
#               listing (a provider that gives message numbers as UIDLs:
#               after a deletion, the messages after it take the UIDLs of
#               those before them, and new mail those of deleted mail)
#   "drops_pipelined": of the command lines that come in one read, only the
#               first is answered (a server that offers PIPELINING and
#               then loses what was pipelined)
# Written back: "check" (the connections so far), "commands" (each command
# as [check, line]), "deleted" (ids a QUIT removed), "retrieved" (ids
# whose RETR got "+OK" and the whole message), "most_at_once" (the most
# command lines that came in one read).
import json


def handle(conn):
    with open(STATE_PATH) as f:
        state = json.load(f)
    state["check"] = state.get("check", 0) + 1
    check = state["check"]
    state.setdefault("commands", [])
    state.setdefault("deleted", [])
    state.setdefault("retrieved", [])
    for gone in state.get("other_client", {}).get(str(check), []):
        state["messages"] = [m for m in state["messages"] if m["id"] != gone]
    state["messages"] += state.get("arrives", {}).get(str(check), [])
    late = state.setdefault("late", {})
    for gone, due in list(late.items()):
        if due >= 0 and check >= due:
            state["messages"] = [m for m in state["messages"] if m["id"] != int(gone)]
            del late[gone]
    hidden = set(state["retrieved"]) if state.get("hide_retrieved") else set()
    extra = state.get("extra_in_list", {}).get(str(check))
    listed = [m for m in state["messages"] if m["id"] not in hidden and m["id"] != extra]
    if state.get("empty_once") == check:
        listed = []
    in_list = list(listed)
    if state.get("uidl_numbers"):
        listed = [dict(m, uidl=str(i + 1)) for i, m in enumerate(listed)]
    if extra is not None:
        in_list += [m for m in state["messages"] if m["id"] == extra]
    pending = [b""]

    def save():
        with open(STATE_PATH, "w") as f:
            json.dump(state, f)

    def readline():
        while b"\n" not in pending[0]:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return b""
            if not chunk:
                return b""
            if state.get("drops_pipelined") and chunk.count(b"\n") > 1:
                chunk = chunk[:chunk.index(b"\n") + 1]
            pending[0] += chunk
            state["most_at_once"] = max(state.get("most_at_once", 0), chunk.count(b"\n"))
        line, _, pending[0] = pending[0].partition(b"\n")
        return line + b"\n"

    line_end = b"\n" if state.get("lf_only") else state.get("line_end", "\r\n").encode("latin-1")

    def send(text):
        conn.sendall(text.encode("latin-1") + line_end)

    def fault(step, message=None):
        for f in state.get("faults", []):
            if f.get("check", 0) not in (0, check) or f["step"] != step:
                continue
            if f.get("message") and (message is None or f["message"] != message["id"]):
                continue
            return f
        return None

    def stall():
        conn.settimeout(120)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    # Answers the step's fault, if any: True when the session ends here.
    def misbehave(f, partial="+O"):
        answer = f["answer"]
        if answer == "err":
            send("-ERR " + f.get("words", ""))
            return False
        if answer == "malformed":
            send(f.get("words") or "what?")
            return False
        if answer == "cut-inside":
            conn.sendall(partial.encode("latin-1"))
        if answer == "stall":
            stall()
        save()
        return True

    def by_number(words, of):
        try:
            n = int(words[1])
        except (IndexError, ValueError):
            return None
        return of[n - 1] if 1 <= n <= len(of) else None

    f = fault("greeting")
    if f:
        if misbehave(f):
            return
    else:
        send("+OK " + state.get("greeting", "ready"))
    deleted = set()
    while True:
        raw = readline()
        if not raw:
            save()
            return
        line = raw.decode("latin-1").strip()
        words = line.split(" ")
        command = words[0].upper()
        state["commands"].append([check, line])
        message = None
        if command in ("RETR", "DELE"):
            message = by_number(words, in_list)
        f = fault(command, message)
        if f:
            if command == "QUIT" and f["answer"] == "cut-inside":
                commit(state, deleted, check)
            sent = message.get("wire", message["text"]) if message and "at" in f else (
                message["text"] if message else "")
            if misbehave(f, "+OK\r\n" + sent[:f.get("at", 20)]
                         if command in ("RETR", "UIDL", "LIST") else "+O"):
                return
            continue
        if command in ("USER", "PASS", "NOOP"):
            send("+OK")
        elif command == "CAPA" and "capa" in state:
            send("+OK")
            for c in state["capa"]:
                send(c)
            send(".")
        elif command == "UIDL":
            send("+OK")
            for i, m in enumerate(listed):
                send("%d %s" % (i + 1, m["uidl"]))
            send(".")
        elif command == "LIST":
            send("+OK")
            for i, m in enumerate(in_list):
                send("%d %d" % (i + 1, len(m["text"])))
            send(".")
        elif command == "RETR" and message is not None:
            send("+OK")
            if "wire" in message:
                conn.sendall(message["wire"].encode("latin-1"))
            else:
                for l in message["text"].split("\n")[:-1]:
                    send("." + l if l.startswith(".") else l)
            long_line = state.get("long_line", {})
            if long_line.get("id") == message["id"]:
                conn.sendall(b"x" * long_line["bytes"] + line_end)
            send(".")
            state["retrieved"].append(message["id"])
        elif command == "DELE" and message is not None:
            deleted.add(message["id"])
            send("+OK")
        elif command == "QUIT":
            commit(state, deleted, check)
            save()
            send("+OK bye")
            return
        else:
            send("-ERR unknown")


def commit(state, deleted, check):
    state["deleted"] += sorted(deleted)
    late = state.get("dele_late", 0)
    if late:
        for gone in deleted:
            state["late"].setdefault(str(gone), check + late + 1 if late > 0 else -1)
    else:
        state["messages"] = [m for m in state["messages"] if m["id"] not in deleted]
    deleted.clear()
