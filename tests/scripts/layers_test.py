#!/usr/bin/python3
"""Checks the layering of the source tree from its #include lines:

- no include cycle runs between the topic folders of a subsystem built as
  topic libraries (the Foundation, the lists, the classifier, the windows;
  within one folder, files may include each other), nor between their
  declared links;
- every include between topic folders follows a link the subsystem's
  CMakeLists.txt declares (DEPENDS of its halvorn_topic_library(<subsystem>
  <topic> ...) calls), so the link order shows the layers; a topic folder
  includes of its subsystem's own files outside the topic folders (they link
  every topic folder) only headers without a source, and of another
  subsystem only what its declared links reach;
- every folder of src/ is in the root CMakeLists.txt's list of subsystems
  (its add_subdirectory(src/...) lines, lowest first), and a file includes
  nothing of a subsystem after its own in that list; the one way up is a
  folder built as a library of its own (halvorn_transport_smtp) that a
  lower subsystem's CMakeLists.txt names and whose links reach nothing above
  that subsystem: its files then include nothing above what it links;
- a file of a topic folder of src/ui includes nothing of a topic folder
  declared after its own in src/ui/CMakeLists.txt (main.cpp stands above
  them all);
- no Foundation file includes a Qt header or a platform header made for Qt
  code (platform/qt_*.h);
- nothing under src/platform includes anything of ours outside src/platform;
- outside src/platform and src/ui only window files (<name>_form.h and .cpp)
  include Qt headers, so the other subsystems' libraries stay free of Qt.

usage: layers_test.py SOURCE_ROOT   (exits 1 and lists each breach)"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
# The subsystems built as topic libraries, one per folder of theirs.
TOPIC_SUBSYSTEMS = ("foundation", "lists", "classify", "ui")
SUBSYSTEM_CALL = re.compile(r"halvorn_subsystem\((\w+)(?:\s+DEPENDS([^)]*?))?(?:\s+EXCLUDE[^)]*)?\)")
OUR_FOLDERS = {"foundation", "platform", "message", "lists", "classify", "transport",
               "processing", "trovix", "addressbooks", "ui", "programs"}


def includes(src):
    """(file relative to src, included name) for every source file."""
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".in")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for included in INCLUDE.findall(f.read()):
                    yield os.path.relpath(path, src), included


def declared_links(cmake_file, subsystem):
    """Each topic folder's declared links: (the topic folders of its
    subsystem it links, transitively closed; the other libraries it names)."""
    with open(cmake_file, encoding="utf-8") as f:
        text = f.read()
    call = re.compile(r"halvorn_topic_library\(%s\s+(\w+)(?:\s+DEPENDS([^)]*))?\)" % subsystem)
    prefix = f"halvorn_{subsystem}_"
    found = call.findall(text)
    names = {topic for topic, _ in found}
    direct, outside = {}, {}
    for topic, depends in found:
        direct[topic], outside[topic] = set(), set()
        for dep in (depends or "").split():
            short = dep[len(prefix):] if dep.startswith(prefix) else dep
            if short in names:
                direct[topic].add(short)
            else:
                outside[topic].add(dep)
    closed = {}
    for topic in direct:
        seen, todo = set(), list(direct[topic])
        while todo:
            dep = todo.pop()
            if dep in direct and dep not in seen:
                seen.add(dep)
                todo.extend(direct[dep])
        closed[topic] = seen
    return closed, outside


def subsystem_links(src):
    """Each subsystem's library and the subsystems it links, transitively
    closed (the Foundation's topic folders link src/platform)."""
    direct = {"foundation": {"platform"}}
    for name in sorted(os.listdir(src)):
        cmake_file = os.path.join(src, name, "CMakeLists.txt")
        if not os.path.isfile(cmake_file):
            continue
        with open(cmake_file, encoding="utf-8") as f:
            for sub, depends in SUBSYSTEM_CALL.findall(f.read()):
                direct.setdefault(sub, set()).update(
                    dep[len("halvorn_"):] for dep in (depends or "").split()
                    if dep.startswith("halvorn_"))
    closed = {}
    for sub in direct:
        seen, todo = set(), list(direct[sub])
        while todo:
            dep = todo.pop()
            if dep not in seen:
                seen.add(dep)
                todo.extend(direct.get(dep, ()))
        closed[sub] = seen
    return closed


def reachable_subsystems(libraries, subsystems):
    """The subsystems (folders of src/) the libraries reach. A library of one
    topic folder of another subsystem (halvorn_transport_smtp) reaches that
    folder alone ("transport/smtp")."""
    reached = set()
    for library in libraries:
        if library.startswith("halvorn_"):
            name = library[len("halvorn_"):]
            sub, _, topic = name.partition("_")
            if topic and sub in OUR_FOLDERS and name not in subsystems:
                reached.add(f"{sub}/{topic}")
                continue
            reached.add(name)
            reached |= subsystems.get(name, set())
    return reached


def subsystem_order(root):
    """The folders of src/ in the order the root CMakeLists.txt adds them,
    lowest first."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    return re.findall(r"add_subdirectory\(\s*src/(\w+)\s*\)", text)


def lent_folders(src, order):
    """The folders of a subsystem built as libraries of their own that a
    lower subsystem names: {"transport/smtp": (the index in `order` of the
    highest subsystem its links reach, the subsystems naming it)}."""
    subsystems = subsystem_links(src)
    texts = {}
    for name in order:
        cmake_file = os.path.join(src, name, "CMakeLists.txt")
        if os.path.isfile(cmake_file):
            with open(cmake_file, encoding="utf-8") as f:
                texts[name] = re.sub(r"#.*", "", f.read())
    lent = {}
    for owner, text in texts.items():
        for topic in sorted(os.listdir(os.path.join(src, owner))):
            if not os.path.isdir(os.path.join(src, owner, topic)):
                continue
            library = f"halvorn_{owner}_{topic}"
            users = [user for user in order[:order.index(owner)]
                     if re.search(r"\b%s\b" % library, texts.get(user, ""))]
            if not users:
                continue
            links = set()
            for args in re.findall(r"target_link_libraries\(\s*%s\s+([^)]*)\)" % library, text):
                links.update(args.split())
            for depends in re.findall(
                    r"halvorn_topic_library\(\s*%s\s+%s(?:\s+DEPENDS([^)]*))?\)" % (owner, topic),
                    text):
                links.update(depends.split())
            reached = reachable_subsystems(links, subsystems)
            levels = [order.index(name) for name in reached if name in order]
            lent["/".join((owner, topic))] = (max(levels, default=0), users)
    return lent


def order_breaches(root, src):
    """The includes that go up the order of the subsystems, or of the
    topic folders of src/ui."""
    order = subsystem_order(root)
    breaches = []
    folders = sorted(name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name)))
    for name in folders:
        if name not in order:
            breaches.append(f"src/{name} is not among the subsystems the root CMakeLists.txt adds")
    if not order:
        return ["no add_subdirectory(src/...) lines found in the root CMakeLists.txt"]
    lent = lent_folders(src, order)
    for folder, (level, users) in sorted(lent.items()):
        for user in users:
            if level > order.index(user):
                breaches.append(f"src/{user} links the library of src/{folder}, whose links reach "
                                f"src/{order[level]}, above it")
    with open(os.path.join(src, "ui", "CMakeLists.txt"), encoding="utf-8") as f:
        ui_order = re.findall(r"halvorn_topic_library\(\s*ui\s+(\w+)", re.sub(r"#.*", "", f.read()))

    def level_of(parts):
        """The file's or header's level in `order`, and whether it lies in
        a lent folder."""
        folder = "/".join(parts[:2])
        if folder in lent:
            return lent[folder][0], folder
        return order.index(parts[0]), None

    for rel, included in includes(src):
        parts = rel.split(os.sep)
        target = included.split("/")
        if parts[0] not in order or target[0] not in order or len(target) < 2:
            continue
        if parts[0] == "platform":
            continue  # nothing of ours at all (below)
        level, own_lent = level_of(parts)
        target_level, target_lent = level_of(target)
        if target_lent is not None and target_lent == own_lent:
            continue
        if target_level > level:
            if own_lent:
                breaches.append(f"{rel}: includes {included}, above what the library of "
                                f"src/{own_lent} links (src/{order[level]})")
            else:
                breaches.append(f"{rel}: includes {included}, of src/{target[0]}, which comes "
                                f"after src/{parts[0]} in the root CMakeLists.txt's order")
        elif target_lent is not None and parts[0] != target[0] and \
                parts[0] not in lent[target_lent][1] and order.index(target[0]) > level:
            breaches.append(f"{rel}: includes {included}, but src/{parts[0]}/CMakeLists.txt "
                            f"does not name the library of src/{target_lent}")
        if parts[0] == "ui" and target[0] == "ui" and len(parts) > 2 and len(target) > 2 and \
                parts[1] in ui_order and target[1] in ui_order and \
                ui_order.index(target[1]) > ui_order.index(parts[1]):
            breaches.append(f"{rel}: includes {included}, of the ui/{target[1]} folder, which "
                            f"comes after ui/{parts[1]} in src/ui/CMakeLists.txt")
    return breaches


def cycle_through(edges, start):
    """A path start -> ... -> start along the edges, or None."""
    stack = [(start, [start])]
    seen = set()
    while stack:
        node, path = stack.pop()
        for nxt in sorted(edges.get(node, ())):
            if nxt == start:
                return path + [start]
            if nxt not in seen:
                seen.add(nxt)
                stack.append((nxt, path + [nxt]))
    return None


def main():
    root = sys.argv[1]
    src = os.path.join(root, "src")
    subsystems = subsystem_links(src)
    topics = {sub: declared_links(os.path.join(src, sub, "CMakeLists.txt"), sub)
              for sub in TOPIC_SUBSYSTEMS}
    breaches = order_breaches(root, src)
    edges = {sub: {} for sub in TOPIC_SUBSYSTEMS}
    for rel, included in includes(src):
        parts = rel.split(os.sep)
        head = included.split("/")[0]
        if parts[0] in topics and len(parts) > 2 and parts[1] in topics[parts[0]][0]:
            sub, topic = parts[0], parts[1]
            links, outside = topics[sub]
            if head == sub:
                other = included.split("/")[1] if included.count("/") > 1 else None
                if other is None or other not in links:
                    # A header alone (no source of its name) needs no link.
                    source = os.path.join(src, os.path.splitext(included)[0] + ".cpp")
                    if not os.path.exists(source):
                        continue
                    breaches.append(f"{rel}: includes {included}, above the {sub} topic "
                                    f"folders")
                elif other != topic:
                    edges[sub].setdefault(topic, set()).add(other)
                    if other not in links[topic]:
                        breaches.append(f"{rel}: includes {included}, but the {sub}/{topic} "
                                        f"folder does not link the {other} folder")
            elif head in OUR_FOLDERS:
                reached = reachable_subsystems(
                    set().union(outside[topic], *(outside[t] for t in links[topic])),
                    subsystems)
                folder = "/".join(included.split("/")[:2])
                if head not in reached and folder not in reached:
                    breaches.append(f"{rel}: includes {included}, but the {sub}/{topic} "
                                    f"folder links nothing that reaches src/{head}")
        if parts[0] == "foundation" and len(parts) > 2:
            if included.startswith("Q") or head.startswith("Qt") or \
                    included.startswith("platform/qt_"):
                breaches.append(f"{rel}: a Foundation file includes the Qt header {included}")
        if parts[0] not in ("foundation", "platform", "ui") and \
                not os.path.splitext(parts[-1])[0].endswith("_form") and \
                (included.startswith("Q") or head.startswith("Qt") or
                 included.startswith("platform/qt_")):
            breaches.append(f"{rel}: includes the Qt header {included} outside a window file")
        if parts[0] == "platform" and head in OUR_FOLDERS and head != "platform":
            breaches.append(f"{rel}: src/platform includes {included}")
    for sub in TOPIC_SUBSYSTEMS:
        for topic in sorted(edges[sub]):
            cycle = cycle_through(edges[sub], topic)
            if cycle and cycle[0] == min(cycle):  # each cycle once
                breaches.append(f"include cycle between the {sub} topic folders: " +
                                " -> ".join(cycle))
        for topic in sorted(topics[sub][0]):
            if topic in topics[sub][0][topic]:
                breaches.append(f"the {sub}/{topic} folder's declared links lead back to it")
        if not topics[sub][0]:
            breaches.append(f"no halvorn_topic_library({sub} ...) calls found in src/{sub}/CMakeLists.txt")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
