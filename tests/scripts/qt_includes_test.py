#!/usr/bin/python3
"""Checks that every file that names a Qt class includes what defines it.

A build compiles files in batches (unity builds): a file that names a Qt
class without including its header still compiles when a neighbour of its
batch includes it, and breaks in a build that compiles file by file. This
finds such a file without compiling anything: each file of src/, tests/,
fuzz/ and bench/ that uses a Qt class (a name Qt ships a header of that name
for, as <QGroupBox>) must reach its definition through its own includes (our
headers and Qt's, followed to the end). A file that only points to the class
("QGroupBox*", a smart pointer's "<QGroupBox>"; not a cast's or a child
look-up's "<QGroupBox*>", which need the class whole) needs no more than a
declaration of it.

usage: qt_includes_test.py SOURCE_ROOT QT_INCLUDE_DIR...
       (exits 1 and lists each file with the classes it lacks)"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# A class or struct defined (its body follows), possibly a template's.
DEFINITION = re.compile(
    r"\b(?:class|struct)\s+(?:(?:Q_[A-Z_]*EXPORT|Q_DECL_[A-Z_]+(?:\([^)]*\))?|alignas\([^)]*\))\s+)*"
    r"(Q[A-Za-z0-9_]*)\s*(?:final\s*)?(?::[^;{}()]*)?\{")
ALIAS = re.compile(r"\busing\s+(Q[A-Za-z0-9_]*)\s*=|\btypedef\b[^;{}]*?\b(Q[A-Za-z0-9_]*)\s*;")
FORWARD = re.compile(r"\b(?:class|struct)\s+(Q[A-Za-z0-9_]*)\s*;")
NAME = re.compile(r"\bQ[A-Z][A-Za-z0-9_]*\b")
COMMENT_OR_TEXT = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'
    r"'(?:\\.|[^'\\\n])*'", re.S)
OUR_FOLDERS = ("src", "tests", "fuzz", "bench")


DIRECTIVE = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
MACRO = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(Q[A-Za-z0-9_]*)", re.M)


def code_of(path):
    """The file's includes, the macros it defines, and its text without
    comments, literals and preprocessor lines (a class's base list may sit
    inside #if lines)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # Include lines first, their quoted names are literals too.
    includes = INCLUDE.findall(text)
    code = COMMENT_OR_TEXT.sub(" ", text)
    return includes, set(MACRO.findall(code)), DIRECTIVE.sub(" ", code)


class Headers:
    """Resolves and reads headers, each once."""

    def __init__(self, root, qt_dirs):
        self.root = root
        self.qt_dirs = qt_dirs
        self.ours = [os.path.join(root, "src"), os.path.join(root, "tests"),
                     os.path.join(root, "fuzz"), os.path.join(root, "bench")]
        self.read = {}

    def resolve(self, including, bracket, name):
        """The path of an included name, or None (a system header, a
        generated one)."""
        candidates = []
        if bracket == '"':
            candidates.append(os.path.dirname(including))
        candidates += self.ours + self.qt_dirs
        for folder in candidates:
            path = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(path):
                return path
        return None

    def facts(self, path):
        """(resolved includes, names defined or aliased, names declared)."""
        if path not in self.read:
            includes, macros, code = code_of(path)
            resolved = [p for p in (self.resolve(path, b, n) for b, n in includes) if p]
            defined = set(DEFINITION.findall(code)) | macros
            for using, typedef in ALIAS.findall(code):
                defined.add(using or typedef)
            self.read[path] = (resolved, defined, set(FORWARD.findall(code)))
        return self.read[path]

    def reached(self, path):
        """The names the file's includes define, and those they declare,
        followed to the end."""
        defined, declared = set(), set()
        seen = set()
        todo = list(self.facts(path)[0])
        while todo:
            header = todo.pop()
            if header in seen:
                continue
            seen.add(header)
            resolved, names, forwards = self.facts(header)
            defined |= names
            declared |= forwards
            todo.extend(resolved)
        return defined, declared


# Templates whose argument "QFoo*" needs the class whole.
NEEDS_WHOLE = re.compile(r"\b(?:qobject_cast|static_cast|dynamic_cast|findChild|findChildren)\s*<$")
# Smart pointers to a class: they point to it.
POINTER_TEMPLATE = re.compile(r"\b(?:unique_ptr|shared_ptr|weak_ptr|QPointer)\s*<$")


def uses(code, classes):
    """The Qt classes the code names: those it needs whole, and those it
    only points to (every use "QFoo*", "QFoo&" or a smart pointer's
    "<QFoo>", but for a cast's or a child look-up's "<QFoo*>")."""
    code = FORWARD.sub(" ", code)
    whole, pointed = set(), set()
    for match in NAME.finditer(code):
        name = match.group(0)
        if name not in classes:
            continue
        after = code[match.end():match.end() + 40].lstrip()
        before = code[max(0, match.start() - 60):match.start()].rstrip()
        if before.endswith("const"):
            before = before[:-5].rstrip()
        if (after[:1] in ("*", "&") and not NEEDS_WHOLE.search(before)) or \
                (after[:1] == ">" and POINTER_TEMPLATE.search(before)):
            pointed.add(name)
        else:
            whole.add(name)
    return whole, pointed - whole


def qt_classes(qt_dirs):
    """The names Qt ships a header of: <QGroupBox> in a module folder."""
    names = set()
    for folder in qt_dirs:
        if not os.path.basename(folder).startswith("Qt"):
            continue
        for name in os.listdir(folder):
            if NAME.fullmatch(name) and not name.startswith("Qt") and \
                    os.path.isfile(os.path.join(folder, name)):
                names.add(name)
    return names


def main():
    root = sys.argv[1]
    qt_dirs = []
    for given in sys.argv[2:]:
        for folder in given.split(";"):
            if folder and os.path.isdir(folder) and folder not in qt_dirs:
                qt_dirs.append(folder)
                # The module folders beside the top one (QtCore, QtWidgets, ...).
                for name in sorted(os.listdir(folder)):
                    sub = os.path.join(folder, name)
                    if name.startswith("Qt") and os.path.isdir(sub) and sub not in qt_dirs:
                        qt_dirs.append(sub)
    classes = qt_classes(qt_dirs)
    if not classes:
        print("no Qt class headers found in " + " ".join(sys.argv[2:]))
        return 1
    headers = Headers(root, qt_dirs)
    breaches = []
    for top in OUR_FOLDERS:
        for folder, _, files in sorted(os.walk(os.path.join(root, top))):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                _, _, code = code_of(path)
                whole, pointed = uses(code, classes)
                if not whole and not pointed:
                    continue
                _, defined, declared = headers.facts(path)
                lacking = (whole - defined) | (pointed - defined - declared)
                if lacking:
                    reached, reached_declared = headers.reached(path)
                    lacking = (lacking & whole) - reached | \
                        ((lacking & pointed) - reached - reached_declared)
                if lacking:
                    breaches.append(f"{os.path.relpath(path, root)}: names {', '.join(sorted(lacking))} "
                                    f"without including " +
                                    ", ".join(f"<{c}>" for c in sorted(lacking)))
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
