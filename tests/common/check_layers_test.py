#!/usr/bin/env python3
"""The layer check against small trees written here: one that keeps to its edges
passes; one with an include and a link against them fails and names both, and
one whose rules file is broken fails and says where."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

RULES = """\
layer base: base
layer middle: left right
layer top: top
edge left -> right/shared.h: a reason
"""

CLEAN = {
    "src/DEPS": RULES,
    "src/base/base.h": "#pragma once\n",
    "src/left/left.cpp": '#include "left/left.h"\n#include "base/base.h"\n#include "right/shared.h"\n',
    "src/left/left.h": "#pragma once\n",
    "src/right/shared.h": '#pragma once\n#include "base/base.h"\n',
    "src/right/other.h": "#pragma once\n",
    "src/top/top.cpp": '#include "left/left.h"\n#include "right/other.h"\n#include <vector>\n',
    "src/left/CMakeLists.txt": "pexolan_library(pexolan_left SOURCES left.cpp DEPS pexolan_base pexolan_right)\n",
    "src/right/CMakeLists.txt": "pexolan_library(pexolan_right SOURCES x.cpp DEPS pexolan_base Some::Thing)\n",
    "src/base/CMakeLists.txt": "pexolan_library(pexolan_base SOURCES base.cpp)\n",
    "src/top/CMakeLists.txt": "pexolan_library(pexolan_top SOURCES top.cpp DEPS pexolan_left)\n",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


def expect(label, files, code, lines):
    got_code, got_lines = run(files)
    if got_code != code or got_lines != lines:
        print(f"{label}: expected exit {code} and\n  " + "\n  ".join(lines))
        print(f"got exit {got_code} and\n  " + "\n  ".join(got_lines))
        return False
    return True


def main():
    ok = expect("a tree along its edges", CLEAN, 0,
                ["layer check: 6 includes and 4 links, all along allowed edges"])
    planted = dict(CLEAN)
    planted["src/base/base.h"] = '#pragma once\n#include "top/top.h"\n'
    planted["src/top/top.h"] = "#pragma once\n"
    planted["src/left/left.h"] = '#pragma once\n#include "right/other.h"\n'
    planted["src/right/shared.h"] = '#pragma once\n#include "shared_detail.h"\n'
    planted["src/right/shared_detail.h"] = '#pragma once\n#include "../left/left.h"\n'
    planted["src/base/CMakeLists.txt"] = "pexolan_library(pexolan_base SOURCES base.cpp)\n" \
        "target_link_libraries(pexolan_base PRIVATE pexolan_top)\n"
    ok &= expect("a tree with includes and a link against its edges", planted, 1, [
        'base/base.h:2: base may not include top ("top/top.h"); allowed edges are in src/DEPS',
        'left/left.h:2: left may not include right ("right/other.h"); allowed edges are in src/DEPS',
        'right/shared_detail.h:2: right may not include left ("../left/left.h"); allowed edges are in src/DEPS',
        "base/CMakeLists.txt: pexolan_base (base) may not link pexolan_top (top); allowed edges are in src/DEPS",
        "layer check: 4 problem(s)",
    ])
    broken = dict(CLEAN)
    broken["src/DEPS"] = RULES + "edge base -> top: upwards\nedge left -> nowhere: a folder no layer holds\nlayers: nothing\n"
    broken["src/stray/stray.h"] = "#pragma once\n"
    ok &= expect("a broken rules file", broken, 1, [
        "src/DEPS:7: not a layer or edge line: layers: nothing",
        "src/DEPS: edge base -> top crosses layers",
        "src/DEPS: edge names nowhere, which no layer holds",
        "stray/stray.h: in no layer of src/DEPS",
        "layer check: 4 problem(s)",
    ])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
