#!/usr/bin/env python3
"""The tree keeps the shape its modules promise.

  - `_WIN32` is tested in src/platform/platform.h only.
  - Libraries depend on each other in one direction: the link graph the
    src/*/CMakeLists.txt declare has no cycle, and every include of another
    module's header follows a declared link (so no dependency hides in a
    header).
  - A module's internal headers (`*internal.h`, and the `-posix.h`/`-win32.h`
    headers of one implementation) are its own: other modules never include
    them; tests, fuzzers and benchmarks reach a module's internals through its
    `*internal.h` header only.
  - Every include of a project header is rooted at src/ ("platform/platform.h")
    or is a test's support header beside it.
  - The layer's change reader (src/platform/changes/) stands on the rest of
    the layer: no other file of src/platform includes it, but the internal
    header that opens the layer to its tests.

Prints each breach and exits 1 when there is one.
Usage: check_layout.py PROJECT_ROOT
"""

import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINK = re.compile(r"target_link_libraries\(\s*(sw_\w+)([^)]*)\)", re.S)
# The platform's declarations are a node of their own: every module may use
# the Win32 names, while the POSIX layer behind them uses the trace.
API_HEADERS = {"platform/platform.h", "platform/win32-posix.h"}

problems = []


def sources(top):
    for dirpath, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(dirpath, name)


def rel(path):
    return os.path.relpath(path, ROOT)


def node_of_header(header):
    if header in API_HEADERS:
        return "platform_api"
    return header.split("/", 1)[0]


def node_of_source(path):
    module = os.path.relpath(path, SRC).split(os.sep, 1)[0]
    if module == "platform" and "platform/" + os.path.basename(path) in API_HEADERS:
        return "platform_api"
    return module


def is_internal(header):
    name = os.path.basename(header)
    return name.endswith("internal.h") or name.endswith(("-posix.h", "-win32.h"))


modules = sorted(d for d in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, d)))
project_headers = {os.path.relpath(p, SRC).replace(os.sep, "/")
                   for p in sources(SRC) if p.endswith(".h")}

# 1. One platform switch.
for top in ("src", "tests", "bench"):
    for path in sources(os.path.join(ROOT, top)):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if re.search(r"\b_WIN32\b", text) and rel(path) != "src/platform/platform.h":
            problems.append(f"{rel(path)}: tests _WIN32 (only platform.h may)")

# 2. The declared link graph.
links = {}
for module in modules:
    cmake = os.path.join(SRC, module, "CMakeLists.txt")
    if not os.path.exists(cmake):
        continue
    with open(cmake, encoding="utf-8") as f:
        for target, args in LINK.findall(f.read()):
            node = target[len("sw_"):]
            deps = {a[len("sw_"):] for a in args.split() if a.startswith("sw_")}
            deps.discard("warnings")
            links.setdefault(node, set()).update(deps)


def reachable(start):
    seen, todo = set(), [start]
    while todo:
        for dep in links.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


for node in sorted(links):
    if node in reachable(node):
        problems.append(f"src/{node}: its libraries link back to it (a cycle)")

# 3. Includes in src/: rooted, public across modules, along declared links.
for path in sources(SRC):
    source_node = node_of_source(path)
    source_module = os.path.relpath(path, SRC).split(os.sep, 1)[0]
    with open(path, encoding="utf-8", errors="replace") as f:
        headers = INCLUDE.findall(f.read())
    for header in headers:
        if header not in project_headers:
            problems.append(f"{rel(path)}: includes \"{header}\", not a header under src/")
            continue
        target_module = header.split("/", 1)[0]
        target_node = node_of_header(header)
        if target_module == source_module:
            continue
        if is_internal(header):
            problems.append(f"{rel(path)}: includes {header}, internal to src/{target_module}")
        if source_node != target_node and target_node not in reachable(source_node):
            problems.append(f"{rel(path)}: includes {header}, but sw_{source_node} "
                            f"does not link sw_{target_node}")

# 3b. The change reader stands on the rest of the layer, never under it.
CHANGES = os.path.join(SRC, "platform", "changes")
for path in sources(os.path.join(SRC, "platform")):
    if path.startswith(CHANGES + os.sep) or rel(path) == "src/platform/platform-internal.h":
        continue
    with open(path, encoding="utf-8", errors="replace") as f:
        for header in INCLUDE.findall(f.read()):
            if header.startswith("platform/changes/"):
                problems.append(f"{rel(path)}: includes {header}; the change reader "
                                f"stands on the rest of the layer")

# 4. Tests, fuzzers and benchmarks: internals through *internal.h only.
for top in ("tests", "bench"):
    for path in sources(os.path.join(ROOT, top)):
        with open(path, encoding="utf-8", errors="replace") as f:
            headers = INCLUDE.findall(f.read())
        here = os.path.dirname(path)
        for header in headers:
            if header in project_headers:
                if is_internal(header) and not os.path.basename(header).endswith("internal.h"):
                    problems.append(f"{rel(path)}: includes {header}; tests reach internals "
                                    f"through their module's *internal.h")
            elif not (os.path.exists(os.path.join(here, header)) or
                      os.path.exists(os.path.join(ROOT, "tests", "support", header)) or
                      os.path.exists(os.path.join(ROOT, "tests", "platform", header))):
                problems.append(f"{rel(path)}: includes \"{header}\", found nowhere")

for problem in problems:
    print(problem)
if problems:
    sys.exit(1)
print(f"layout: {len(modules)} modules, links without a cycle, includes in order")
