#!/usr/bin/env python3
"""The layer check against small trees of its own, each with one include planted: an upward
include in angle brackets, the operator's core including its windows, a file in a folder no
floor names, an upward include in a header named .hpp, an include the check cannot follow.
Each must fail the check, naming the file; the tree without the plant passes.

Usage: planted_includes_test.py <check_layers.py> <C++ compiler>
"""

import json
import os
import subprocess
import sys
import tempfile

CHECK, COMPILER = sys.argv[1], sys.argv[2]

# A clean tree: each floor includes the one below.
CLEAN = {
    "platform/p/p.h": "#pragma once\n",
    "platform/p/p.cpp": '#include "platform/p/p.h"\n',
    "Source/S.h": "#pragma once\n#include <platform/p/p.h>\n",
    "Source/S.cpp": '#include "Source/S.h"\n',
    "operator/core/c.h": '#pragma once\n#include "Source/S.h"\n',
    "operator/core/c.cpp": '#include "operator/core/c.h"\n',
    "operator/gui/g.h": '#pragma once\n#include "operator/core/c.h"\n',
    "operator/gui/g.cpp": '#include "operator/gui/g.h"\n',
}

# (what is planted, the files it changes or adds, what the check must name)
PLANTS = [
    ("an upward include in angle brackets", {"platform/p/p.cpp": "#include <Source/S.h>\n"},
     "platform/p/p.cpp:1: includes Source/S.h"),
    ("the operator's core including its windows", {"operator/core/c.cpp": '#include "operator/gui/g.h"\n'},
     "operator/core/c.cpp:1: includes operator/gui/g.h"),
    ("a file in a folder no floor names", {"newfolder/n.cpp": '#include "platform/p/p.h"\n'},
     "newfolder/n.cpp: on no floor"),
    ("a floor including a file of a new folder",
     {"newfolder/n.h": "#pragma once\n", "platform/p/p.cpp": '#include "newfolder/n.h"\n'},
     "platform/p/p.cpp:1: includes newfolder/n.h, which is on no floor"),
    ("an upward include in a .hpp header",
     {"platform/p/q.hpp": '#pragma once\n#include "Source/S.h"\n', "platform/p/p.cpp": '#include "p/q.hpp"\n'},
     "platform/p/q.hpp:2: includes Source/S.h"),
    ("an include through a macro",
     {"platform/p/p.cpp": '#define WHERE "Source/S.h"\n#include WHERE\n'},
     "platform/p/p.cpp: reads Source/S.h by a way this check cannot follow"),
]


def run(files):
    with tempfile.TemporaryDirectory(prefix="layers_") as root:
        build = os.path.join(root, "build")
        os.makedirs(build)
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        database = [{
            "directory": build,
            "command": "%s -I%s -I%s/platform -std=c++20 -o %s.o -c %s/%s" % (COMPILER, root, root, name, root, name),
            "file": "%s/%s" % (root, name),
        } for name in sorted(files) if name.endswith(".cpp")]
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(database, f)
        result = subprocess.run([sys.executable, CHECK, root, build], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


failed = False
code, out = run(CLEAN)
if code != 0:
    print("the clean tree failed the check:\n" + out)
    failed = True
for what, plant, expected in PLANTS:
    code, out = run({**CLEAN, **plant})
    if code == 0 or expected not in out:
        print("%s: the check %s\n  expected: %s\n  said: %s" % (what, "passed" if code == 0 else "failed otherwise",
                                                             expected, out.strip()))
        failed = True
    else:
        print("%s: caught" % what)
sys.exit(1 if failed else 0)
