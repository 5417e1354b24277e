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
    breaches = []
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
