#!/usr/bin/python3
"""Names a batch (unity) build could mix up.

The libraries of src/, the test programs, the fuzz targets and the
benchmarks' compile check compile their files in batches: the files of one
folder become one translation unit. Two files' helpers of the same name then
meet: the same signature fails to compile, but another signature quietly
joins an overload set, and a call may reach the other file's helper. (It
happened: a text helper's own `ReplaceAll(text, from, to)` caught the HTML
parser's call of the shared `ReplaceAll(from, to, text)`, with an empty
pattern, and looped until memory ran out.)

So a file-local function (in an anonymous namespace, or `static` at namespace
scope) of a .cpp file must have a name that
  - no other file of its folder gives a file-local function, and
  - no function declared at namespace scope under src/ or tests/support has.

Usage: unity_names_test.py <source root>
"""
import os
import re
import sys

KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "catch",
    "static_assert", "noexcept", "throw", "new", "delete", "operator", "defined",
    "alignas", "requires", "typeid", "static_cast", "const_cast", "reinterpret_cast",
    "dynamic_cast", "assert", "__attribute__", "TEST", "TEST_F", "TEST_P",
    "INSTANTIATE_TEST_SUITE_P", "TYPED_TEST", "TYPED_TEST_SUITE",
}


def strip_code(text):
    """Comments, string and character literals and preprocessor lines blanked."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n:
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 2
                    continue
                if text[i] == "\n":
                    break
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
            continue
        if c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            end = text.find(")" + delim + '"', k)
            i = n if end < 0 else end + len(delim) + 2
            out.append('""')
            continue
        if c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                # A digit separator (1'000).
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
            continue
        out.append(c)
        if c == "\n":
            line_start = True
        elif not c.isspace():
            line_start = False
        i += 1
    return "".join(out)


FUNCTION = re.compile(r"(?:^|[\s*&>:])(~?[A-Za-z_]\w*)\s*\($")


def functions(text):
    """(name, file_local) of each function declared or defined at namespace
    scope: the statement before a '(' that begins its parameter list."""
    code = strip_code(text)
    found = []
    # Scopes: "anon", "ns" (named namespace), "extern" (extern "C" block) or
    # "other" (a class, a function body, an initializer).
    scopes = []
    statement = []
    depth_paren = 0
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        at_namespace = all(s in ("anon", "ns", "extern") for s in scopes)
        if c == "{":
            head = "".join(statement).strip()
            if at_namespace and depth_paren == 0:
                if re.fullmatch(r"(inline\s+)?namespace", head):
                    scopes.append("anon")
                elif re.fullmatch(r"(inline\s+)?namespace\s+[\w:]+", head):
                    scopes.append("ns")
                elif re.fullmatch(r'extern\s*""', head):
                    scopes.append("extern")
                else:
                    note(head, scopes, found)
                    scopes.append("other")
            else:
                scopes.append("other")
            statement = []
        elif c == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif c == ";" and depth_paren == 0:
            if at_namespace:
                note("".join(statement).strip(), scopes, found)
            statement = []
        else:
            if c == "(":
                depth_paren += 1
            elif c == ")":
                depth_paren = max(0, depth_paren - 1)
            statement.append(c)
        i += 1
    return found


def note(head, scopes, found):
    """Adds the function a namespace-scope statement declares, if any."""
    if not head or "(" not in head:
        return
    if re.match(r"(using|typedef|friend|class|struct|union|enum)\b", head):
        return
    # The name stands before the first parenthesis at the top level.
    before = head[: head.index("(")].rstrip()
    if "=" in before or before.endswith("operator"):
        return
    match = FUNCTION.search(before + "(")
    if not match:
        return
    name = match.group(1)
    if name in KEYWORDS or name.isupper():
        return
    # A member defined outside its class (Type::Name) is not a free function.
    prefix = before[: len(before) - len(name)].rstrip()
    if prefix.endswith("::"):
        return
    words = prefix.split()
    if not words:
        return  # a macro call or a constructor-like statement
    file_local = "anon" in scopes or "static" in re.findall(r"\b\w+\b", prefix)
    found.append((name, file_local))


def check_the_reader():
    """The reader finds the case that once went wrong, and skips members,
    calls and variables."""
    helper = 'namespace halvorn {\nnamespace {\n// f("x")\nstd::string ReplaceAll(const std::string& t,\n' \
             '    std::string_view f, const std::string& to) { return t; }\n' \
             'static int Counted(int);\nconst int kLimit = Limit(3);\n}  // namespace\n' \
             'std::string TWriter::Text() const { return Join(FLines); }\n}\n'
    shared = 'namespace halvorn {\nvoid ReplaceAll(std::string_view from, std::string_view to, std::string& text);\n' \
             'template <class T>\ninline T Twice(T value) { return value + value; }\n}\n'
    assert functions(helper) == [("ReplaceAll", True), ("Counted", True)], functions(helper)
    assert functions(shared) == [("ReplaceAll", False), ("Twice", False)], functions(shared)


def main():
    check_the_reader()
    root = sys.argv[1]
    public = {}
    local_by_folder = {}
    for top in ("src", "tests", "fuzz", "bench"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="latin-1") as f:
                    text = f.read()
                in_support = rel.startswith("tests/support/")
                for function, file_local in functions(text):
                    if file_local and name.endswith(".cpp") and not in_support:
                        local_by_folder.setdefault(folder, {}).setdefault(function, set()).add(rel)
                    elif not file_local and (top == "src" or in_support):
                        public.setdefault(function, set()).add(rel)
    faults = []
    for folder, names in sorted(local_by_folder.items()):
        for function, files in sorted(names.items()):
            if len(files) > 1:
                faults.append(f"{function}: file-local in {', '.join(sorted(files))}")
            if function in public:
                shown = sorted(public[function])[:3]
                faults.append(f"{function}: file-local in {', '.join(sorted(files))}; "
                              f"also declared in {', '.join(shown)}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} names a batch build could mix up: give each helper a name of its own")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
