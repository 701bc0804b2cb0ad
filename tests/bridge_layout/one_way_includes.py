#!/usr/bin/env python3
"""Topic folders of bridge/ include each other one way only.

Lists each pair of topic folders that include each other's headers in both directions and fails
when there is one. The files at the top of bridge/ are left out: they hold both the dispatcher
above every topic and the shared readers below them.

  one_way_includes.py ROOT      checks ROOT/bridge
  one_way_includes.py --self-test
"""

import pathlib
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"bridge/([A-Za-z0-9_]+)/', re.MULTILINE)


def topic_edges(bridge):
    edges = {}
    for path in sorted(bridge.glob("*/**/*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        source = path.relative_to(bridge).parts[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if target != source:
                edges.setdefault((source, target), path.relative_to(bridge.parent).as_posix())
    return edges


def two_way_pairs(bridge):
    edges = topic_edges(bridge)
    return [(a, b, edges[(a, b)], edges[(b, a)]) for (a, b) in sorted(edges) if a < b and (b, a) in edges]


def check(root):
    pairs = two_way_pairs(pathlib.Path(root) / "bridge")
    for a, b, a_file, b_file in pairs:
        print(f"bridge/{a} and bridge/{b} include each other: {a_file} and {b_file}")
    return 1 if pairs else 0


def self_test():
    with tempfile.TemporaryDirectory() as scratch:
        bridge = pathlib.Path(scratch) / "bridge"

        def write(name, text):
            (bridge / name).parent.mkdir(parents=True, exist_ok=True)
            (bridge / name).write_text(text)

        write("dispatcher.cpp", '#include "bridge/rooms/a.h"\n#include "bridge/timeline/b.h"\n')
        write("rooms/a.h", '#include "bridge/dispatcher.h"\n#include "bridge/rooms/c.h"\n')
        write("timeline/b.cpp", '#include "bridge/rooms/a.h"\n')
        if two_way_pairs(bridge):
            print("self-test: a one-way tree was refused")
            return 1
        write("rooms/deeper/c.cpp", '#  include "bridge/timeline/b.h"\n')
        if [pair[:2] for pair in two_way_pairs(bridge)] != [("rooms", "timeline")]:
            print("self-test: rooms and timeline including each other went unseen")
            return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(check(sys.argv[1]))
