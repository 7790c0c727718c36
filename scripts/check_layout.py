#!/usr/bin/env python3
"""Checks that the tree, the build and the README agree on the layout.

Reads the jolvan_core_library(...) lines of CMakeLists.txt, collects the `#include "folder/..."`
lines of each src/<folder>, and fails when a folder includes one it does not declare, declares
one it never includes, or when the declared dependencies form a cycle; the binding (src/python)
may include any core folder. Also fails when a src/ folder is missing from the README's Layout
section or the section names a src/ folder that does not exist.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def declared_dependencies():
    text = (ROOT / "CMakeLists.txt").read_text()
    declared = {}
    for match in re.finditer(r"jolvan_core_library\((\w+)([^)]*)\)", text):
        folder, rest = match.group(1), match.group(2)
        depends = re.search(r"DEPENDS((?:\s+\w+)+?)(?:\s+LINK|\s*$)", rest)
        declared[folder] = set(depends.group(1).split()) if depends else set()
    return declared


def included_folders(folder):
    used = set()
    for path in (ROOT / "src" / folder).iterdir():
        if path.suffix not in (".h", ".cpp"):
            continue
        for line in path.read_text().splitlines():
            match = re.match(r'#include "(\w+)/', line)
            if match and match.group(1) != folder:
                used.add(match.group(1))
    return used


def readme_folders():
    text = (ROOT / "README.md").read_text()
    layout = text.split("## Layout", 1)[1]
    return set(re.findall(r"^\s+src/(\w+)/", layout, re.MULTILINE))


def find_cycle(declared):
    state = {}

    def visit(folder, trail):
        if state.get(folder) == "done":
            return None
        if state.get(folder) == "open":
            return trail[trail.index(folder):] + [folder]
        state[folder] = "open"
        for dependency in sorted(declared.get(folder, ())):
            cycle = visit(dependency, trail + [folder])
            if cycle:
                return cycle
        state[folder] = "done"
        return None

    for folder in sorted(declared):
        cycle = visit(folder, [])
        if cycle:
            return cycle
    return None


def main():
    declared = declared_dependencies()
    problems = []
    folders = sorted(p.name for p in (ROOT / "src").iterdir() if p.is_dir() and p.name != "python")
    for folder in folders:
        if folder not in declared:
            problems.append(f"src/{folder} has no jolvan_core_library() line")
            continue
        used = included_folders(folder)
        for missing in sorted(used - declared[folder]):
            problems.append(f"src/{folder} includes {missing}/ but does not declare it")
        for unused in sorted(declared[folder] - used):
            problems.append(f"src/{folder} declares {unused} but includes nothing from it")
    all_folders = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    listed = readme_folders()
    for missing in sorted(all_folders - listed):
        problems.append(f"src/{missing} is missing from the README's Layout section")
    for stale in sorted(listed - all_folders):
        problems.append(f"the README's Layout section names src/{stale}, which does not exist")
    cycle = find_cycle(declared)
    if cycle:
        problems.append("dependency cycle: " + " -> ".join(cycle))
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"layout: {len(folders)} core libraries match their includes and the README")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
