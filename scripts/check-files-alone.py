#!/usr/bin/env python3
"""Checks that every test file of a batched (unity) build compiles on its own.

The test command's build compiles test files in batches of ten, where a file
may lean on a name or an include that an earlier file of its batch brought
in; a plain build (tests file by file) then stops at it. This reads the
build's compile_commands.json and compiles each file of each test batch
alone, with the batch's flags, to syntax only: no code is made. The first
file of a batch is left out, since nothing comes before it there either.

The check uses the batch's precompiled header (the test framework and the
standard headers it holds stay unchecked). A header of the check's own that
also held Qt's headers made it slower: loading the larger header cost more
than the parsing it saved.

Usage: check-files-alone.py BUILD_FOLDER [JOBS] [PREFIX]; PREFIX (the folder
whose files are checked, default the source tree's tests/) may name src/ as
well. With HALVORN_ALONE_FOREGROUND naming a file, each compile runs at the
lowest priority until that file exists, then at this program's own: the test
command runs the check beside its main run and lets it go on at the normal
priority after (a program cannot raise its own priority again once it has
lowered it, and beside other work of the machine the lowest gets next to
nothing). Exits 1 naming each file that does not compile alone, with the
compiler's words.
"""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^#include "(/[^"]+\.(?:cpp|cc|cxx))"\s*$')


def batch_flags(entry):
    """The batch's compile flags, without its output, its source, its
    dependency file and its precompiled header (returned apart)."""
    batch = entry["file"]
    argv = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    flags, header = [], None
    args = iter(argv[1:])
    for arg in args:
        if arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            next(args, None)
        elif arg == "-include":
            header = next(args, None)
        elif arg in ("-MD", "-MMD") or arg == batch:
            continue
        else:
            flags.append(arg)
    return argv[0], flags, header


def alone_commands(build, prefix):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    for entry in entries:
        batch = entry["file"]
        if "/Unity/unity_" not in batch:
            continue
        compiler, flags, batch_header = batch_flags(entry)
        with open(batch) as f:
            sources = [m.group(1) for m in (INCLUDE.match(line.strip()) for line in f) if m]
        checked = [s for s in sources[1:] if s.startswith(prefix)]
        if not checked:
            continue
        pch = ["-include", batch_header] if batch_header else []
        for source in checked:
            yield source, [compiler] + flags + pch + ["-fsyntax-only", source], entry["directory"]


def main():
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    prefix = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else os.path.join(root, "tests")) + "/"
    commands = list(alone_commands(build, prefix))

    foreground = os.environ.get("HALVORN_ALONE_FOREGROUND", "")

    def run(item):
        source, argv, directory = item
        if foreground and not os.path.exists(foreground):
            argv = ["nice", "-n", "19"] + argv
        done = subprocess.run(argv, cwd=directory, capture_output=True, text=True)
        return source, done.returncode, done.stderr

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, code, errors in pool.map(run, commands):
            if code != 0:
                failed.append(source)
                sys.stderr.write(f"check-files-alone: {source} does not compile on its own:\n{errors[-4000:]}\n")
    print(f"check-files-alone: {len(commands) - len(failed)} of {len(commands)} files compile on their own"
          " (each batch's first file needs no check)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
