#!/usr/bin/env python3
"""Fails when a library file includes a file of a floor above it or of another program.

Floors, lowest first: platform/; Source/ and sim/; the measuring service's station floor and
its numeric core; measure; control; the programs (sim/ only under a program's main). The
operator program has floors of its own: its model and its core (neighbours) under its
windows, and those under its main. A file may include its own room and what lies below it,
never upward and never a neighbour program's code. Tests, fuzz targets and benchmarks stand
above everything and are not looked at.

What is looked at is what the build compiles, not what a search of the tree finds: every
library source in the build's compile database, and every file of the source tree the
compiler read for it (its dependency output, as ninja keeps it; where ninja has none for an
object, the compiler is asked with -M). So a file in a folder nobody listed, a header of any
name, and an include in angle brackets are all seen. Each file's includes are resolved as
the compiler resolves them (its own folder for a quoted name, then the -iquote and -I
folders), and every file of the source tree the compiler read must be reached through them:
an include this check could not follow fails it instead of going unchecked.

Usage: check_layers.py <source root> <build folder> [<ninja>]
"""

import functools
import json
import os
import re
import shlex
import subprocess
import sys

# The measuring service's numeric core: a library that links nothing of the service; it
# includes only itself and platform/, and anyone from the measure floor up may use it.
NUMERIC = {
    "measuring/measure/" + name
    for name in ("fft.h", "fft.cpp", "beam.h", "beam.cpp", "moments.cpp", "eval_classic.h", "echo_sums.h",
                 "result.h", "fixed_echo_shape.h", "fixed_echo_shape.cpp")
}

# Folders of the source tree that hold no library code.
NOT_LOOKED_AT = re.compile(r"(^|/)(tests|fuzz)/|^bench/|^cmake/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def place(path):
    """(floor, room) of a file relative to the source root; None when it is on no floor."""
    if path in NUMERIC:
        return 3, "numeric"
    if path.startswith("platform/"):
        return 0, "platform"
    if path.startswith("Source/"):
        return 1, "Source"
    if path.startswith("sim/"):
        return 1, "sim"
    if path == "measuring/control/main.cpp":
        return 6, "measuring"  # the program
    for folder, floor in (("station", 2), ("measure", 4), ("control", 5)):
        if path.startswith("measuring/%s/" % folder):
            return floor, "measuring"
    if path.startswith("measuring/") and "/" not in path[len("measuring/"):]:
        return 6, "measuring"
    if path.startswith("tools/common/"):
        return 5, "tools/common"
    m = re.match(r"(relay|tools)/([^/]+)/", path)
    if m and m.group(2) != "common":
        return 6, m.group(1) + "/" + m.group(2)
    if path.startswith("operator/model/"):
        return 6, "operator/model"
    if path.startswith("operator/core/"):
        return 6, "operator/core"
    if path.startswith("operator/gui/"):
        return 7, "operator"
    if path == "operator/main.cpp":
        return 8, "operator"
    return None


def allowed(floor, room, ifloor, iroom):
    if iroom == room and ifloor <= floor:
        return True
    # The shared floors: platform under all; Source under the programs; sim only from above.
    if iroom == "platform":
        return True
    if iroom == "Source" and room not in ("platform", "sim", "numeric"):
        return True
    if iroom == "sim" and floor >= 6:
        return True
    # The measuring service's upper floors and the programs stand on the numeric core.
    if iroom == "numeric" and floor >= 4:
        return True
    # The tools' shared helpers serve the tools only.
    if iroom == "tools/common" and room.startswith("tools/"):
        return True
    # The operator's windows and main stand on its model and its core.
    if room == "operator" and iroom in ("operator/model", "operator/core"):
        return True
    return False


def compile_options(command):
    """The words of a compile command, and its -I, -iquote and -isystem folders in order."""
    words = shlex.split(command)
    quote, normal = [], []
    i = 0
    while i < len(words):
        w = words[i]
        for flag, into in (("-iquote", quote), ("-isystem", normal), ("-idirafter", normal), ("-I", normal)):
            if w == flag and i + 1 < len(words):
                into.append(words[i + 1])
                i += 1
                break
            if w.startswith(flag) and len(w) > len(flag):
                into.append(w[len(flag):])
                break
        i += 1
    return words, quote, normal


def ninja_deps(build, ninja):
    """{object (relative to the build folder): [files the compiler read]} as ninja keeps them."""
    deps = {}
    if not ninja or not os.path.exists(os.path.join(build, "build.ninja")):
        return deps
    try:
        text = subprocess.run([ninja, "-C", build, "-t", "deps"], capture_output=True, text=True,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return deps
    current = None
    for line in text.splitlines():
        if line and not line[0].isspace():
            m = re.match(r"(.*): #deps \d+.*\((\w+)\)$", line)
            current = None
            if m and m.group(2) == "VALID":
                current = deps.setdefault(m.group(1), [])
        elif line.strip() and current is not None:
            current.append(line.strip())
    return deps


def compiler_deps(entry, words):
    """The files the compiler reads for a compile database entry (-M), or None."""
    args = []
    skip = False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if w in ("-c", "-MD", "-MMD", "-Winvalid-pch"):
            continue
        args.append(w)
    # A precompiled header is the compiler's affair: what it holds is read through it.
    cleaned = []
    skip = False
    for w in args:
        if skip:
            skip = False
            continue
        if w == "-include":
            skip = True
            continue
        cleaned.append(w)
    result = subprocess.run(cleaned + ["-M"], cwd=entry["directory"], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    text = result.stdout.replace("\\\n", " ")
    return shlex.split(text.split(":", 1)[1]) if ":" in text else []


@functools.lru_cache(maxsize=None)
def is_file(path):
    return os.path.isfile(path)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    root = os.path.realpath(sys.argv[1])
    build = os.path.realpath(sys.argv[2])
    ninja = sys.argv[3] if len(sys.argv) > 3 else ""
    with open(os.path.join(build, "compile_commands.json")) as f:
        database = json.load(f)
    known = ninja_deps(build, ninja)

    @functools.lru_cache(maxsize=None)
    def in_tree(path):
        """The path relative to the source root, or None outside it (or in a build folder)."""
        real = os.path.realpath(path)
        if not real.startswith(root + "/") or real.startswith(build + "/"):
            return None
        rel = real[len(root) + 1:]
        if os.path.exists(os.path.join(root, rel.split("/")[0], "CMakeCache.txt")):
            return None  # another build folder inside the tree
        return rel

    failures = []
    checked = {}  # file -> its includes already checked
    looked_at = 0
    for entry in database:
        source = os.path.join(entry["directory"], entry["file"])
        rel = in_tree(source)
        if rel is None or NOT_LOOKED_AT.search(rel):
            continue
        looked_at += 1
        words, quote, normal = compile_options(entry["command"])
        obj = None
        if "-o" in words:
            obj = words[words.index("-o") + 1]
        read = known.get(obj) if obj else None
        if read is None:
            read = compiler_deps(entry, words)
            if read is None:
                failures.append("%s: the compiler could not list what it reads" % rel)
                continue
        read_in_tree = set()
        for path in read:
            r = in_tree(os.path.join(entry["directory"], path))
            if r is not None:
                read_in_tree.add(r)
        # Follows the includes from the source as the compiler does, each file once.
        reached = {rel}
        todo = [rel]
        while todo:
            file = todo.pop()
            includes = []
            try:
                with open(os.path.join(root, file), errors="replace") as f:
                    lines = f.read().splitlines()
            except OSError:
                continue
            for number, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, name = m.groups()
                folders = ([os.path.dirname(os.path.join(root, file))] + quote if kind == '"' else []) + normal
                target = None
                for folder in folders:
                    candidate = os.path.join(entry["directory"], folder, name)
                    if is_file(candidate):
                        target = in_tree(candidate)
                        if target is None or target in read_in_tree:
                            break  # outside the tree, or what the compiler read
                        target = None  # a file of that name the compiler did not take
                if target is not None:
                    includes.append((number, target))
            for number, target in includes:
                if target not in reached:
                    reached.add(target)
                    todo.append(target)
            if file in checked:
                continue
            checked[file] = True
            here = place(file)
            if here is None:
                failures.append("%s: on no floor (a new folder? give it one in %s)" % (file, sys.argv[0]))
                continue
            for number, target in includes:
                there = place(target)
                if there is None:
                    failures.append("%s:%d: includes %s, which is on no floor" % (file, number, target))
                elif not allowed(here[0], here[1], there[0], there[1]):
                    failures.append("%s:%d: includes %s (floor %d, %s) from floor %d (%s)" %
                                    (file, number, target, there[0], there[1], here[0], here[1]))
        for missed in sorted(read_in_tree - reached):
            if NOT_LOOKED_AT.search(missed):
                continue
            failures.append("%s: reads %s by a way this check cannot follow" % (rel, missed))
    if looked_at == 0:
        failures.append("no library source in %s/compile_commands.json" % build)
    for line in sorted(set(failures)):
        print(line)
    if failures:
        return 1
    print("layers: every include of the %d library sources points down (%d files)" % (looked_at, len(checked)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
