#!/usr/bin/env python3
"""Checks the folder boundaries of the source tree.

Every `#include "..."` of a non-test source file must name a header of the
file's own folder or of a folder whose library the file's library links,
directly or through the libraries those link (the DEPS of its CMakeLists.txt).
Test-support headers (the folders of libraries that link the test framework,
and any header named *TestSupport.h) are included by tests and benchmarks
only. A library of several folders may state their order, top first: then
its code includes a header of its own library only from its own folder or a
folder below it, never from one above, and every folder of the library has a
place in the order. The non-test sources are the files the libraries and programs compile
and the headers of ours they include; test sources (*_test.cpp,
*TestSupport.h, headers only tests include) are not checked here.

  check_folder_boundaries.py --root SRC --manifest BUILD/folder_boundaries.txt
  check_folder_boundaries.py --self-test FIXTURE

The manifest has one line per library: name, source folders, links, include
roots, compiled files, kind ("library" or "program") and the order of its
folders (top first, or empty), separated by tabs, items by "|"; relative paths
are relative to the root. A self-test runs the check on FIXTURE (its manifest.txt) and passes
when the findings are exactly those of FIXTURE/expected.txt.
"""

import argparse
import os
import re
import sys

SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.*)>$")
TEST_FRAMEWORK = ("GTest::", "gtest", "gmock")


def is_test_source(name):
    return name.endswith("_test.cpp") or name.endswith("TestSupport.h")


class Library:
    def __init__(self, name, folders, links, roots, files, kind, order=()):
        self.name = name
        self.kind = kind  # "library", or "program" (owns no folder, links no one to it)
        self.folders = folders
        self.links = links
        self.roots = roots
        self.files = files
        self.order = list(order)  # its folders, top first; empty when the library states none
        self.test_support = any(link.startswith(TEST_FRAMEWORK) for link in links)


def read_manifest(path, root):
    def absolute(p):
        return os.path.normpath(p if os.path.isabs(p) else os.path.join(root, p))

    libraries = {}
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            line = line.rstrip("\n")
            if not line:
                continue
            fields = (line.split("\t") + [""] * 6)[:7]
            name, folders, links, roots, files, kind, order = fields

            def items(text):
                return [item for item in text.split("|") if item]

            unwrapped = []
            for link in items(links):
                match = LINK_ONLY.match(link)
                unwrapped.append(match.group(1) if match else link)
            libraries[name] = Library(
                name,
                [absolute(f) for f in items(folders)],
                unwrapped,
                [absolute(r) for r in items(roots) if "$<" not in r],
                [absolute(f) for f in items(files)],
                kind or "library",
                [absolute(f) for f in items(order)],
            )
    return libraries


def reachable(libraries, start):
    seen = {start}
    stack = [start]
    while stack:
        for link in libraries[stack.pop()].links:
            if link in libraries and link not in seen:
                seen.add(link)
                stack.append(link)
    return seen


def check(root, libraries):
    root = os.path.abspath(root)
    # A folder belongs to the libraries whose source folder it is; a folder
    # below one belongs to them too. Where a folder holds several, a file
    # belongs to the library that compiles it, or compiles the source of the
    # same name beside it; a file of neither kind to the test-support library
    # of the folder if there is one (a header-only test helper), else to the
    # first library.
    owners = {}
    for library in libraries.values():
        if library.kind != "library":
            continue
        for folder in library.folders:
            if folder.startswith(root + os.sep) and library.name not in owners.setdefault(folder, []):
                owners[folder].append(library.name)
    compiled_by = {}
    for library in libraries.values():
        for path in library.files:
            compiled_by.setdefault(path, library.name)

    def owner_of(path):
        stem = os.path.splitext(path)[0]
        for candidate in [path] + [stem + ending for ending in (".cpp", ".cc", ".c")]:
            if candidate in compiled_by:
                return compiled_by[candidate]
        folder = os.path.dirname(path)
        while folder.startswith(root + os.sep):
            if folder in owners:
                names = owners[folder]
                support = [n for n in names if libraries[n].test_support]
                return support[0] if support else names[0]
            folder = os.path.dirname(folder)
        return None

    roots = sorted({r for library in libraries.values() for r in library.roots if r.startswith(root)})

    def resolve(including_folder, name):
        for base in [including_folder] + roots:
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                return candidate
        return None  # generated, or not ours

    def relative(path):
        return os.path.relpath(path, root)

    def layer_of(library, folder):
        # The place in the library's order of the folder, or of the ordered
        # folder it lies below (the nearest); None when it has no place.
        best = None
        for index, layer in enumerate(library.order):
            if folder == layer or folder.startswith(layer + os.sep):
                if best is None or len(layer) > len(library.order[best]):
                    best = index
        return best

    def includes_of(path):
        with open(path, encoding="utf-8", errors="replace") as source:
            return INCLUDE.findall(source.read())

    # What is checked: every file a library or a program compiles, and every
    # header of ours they include, directly or through other headers. A header
    # only tests include is test code and is not checked.
    compiled = sorted(
        {path for library in libraries.values() for path in library.files if os.path.isfile(path)}
    )
    checked = set()
    pending = list(compiled)
    while pending:
        path = pending.pop()
        if path in checked:
            continue
        checked.add(path)
        for include in includes_of(path):
            target = resolve(os.path.dirname(path), include)
            if target is not None and target.startswith(root + os.sep):
                pending.append(target)

    findings = []
    # Every folder of an ordered library has its place in the order.
    for library in sorted(libraries.values(), key=lambda library: library.name):
        if not library.order:
            continue
        for folder in sorted(set(library.folders)):
            if folder.startswith(root + os.sep) and layer_of(library, folder) is None:
                findings.append(
                    f"{relative(folder)}: a folder of library {library.name} without a place in the order "
                    f"of its folders ({', '.join(relative(layer) for layer in library.order)})"
                )
    for path in sorted(checked):
        entry = os.path.basename(path)
        name = owner_of(path)
        if name is None or not entry.endswith(SOURCE_ENDINGS) or is_test_source(entry):
            continue
        folder = os.path.dirname(path)
        library = libraries[name]
        allowed = reachable(libraries, name)
        for include in includes_of(path):
            target = resolve(folder, include)
            if target is None:
                continue
            target_folder = os.path.dirname(target)
            target_library = owner_of(target)
            if target_library is None:
                continue
            test_support = libraries[target_library].test_support or target.endswith("TestSupport.h")
            if test_support and not library.test_support:
                findings.append(
                    f'{relative(path)}: includes "{include}", a test-support header of '
                    f"{relative(target_folder)}; only tests and benchmarks include test support"
                )
            elif target_library not in allowed:
                findings.append(
                    f'{relative(path)}: includes "{include}" of folder {relative(target_folder)} '
                    f"(library {target_library}), which folder {relative(folder)} (library {name}) "
                    f"does not declare in its DEPS, directly or through them"
                )
            elif target_library == name and library.order:
                here = layer_of(library, folder)
                there = layer_of(library, target_folder)
                if here is not None and there is not None and there < here:
                    findings.append(
                        f'{relative(path)}: includes "{include}" of folder {relative(target_folder)}, which stands '
                        f"above folder {relative(folder)} in library {name} (its folders, top first: "
                        f"{', '.join(relative(layer) for layer in library.order)})"
                    )
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root")
    parser.add_argument("--manifest")
    parser.add_argument("--self-test", metavar="FIXTURE")
    args = parser.parse_args()

    if args.self_test:
        fixture = os.path.abspath(args.self_test)
        findings = check(fixture, read_manifest(os.path.join(fixture, "manifest.txt"), fixture))
        with open(os.path.join(fixture, "expected.txt"), encoding="utf-8") as expected_file:
            expected = [line.rstrip("\n") for line in expected_file if line.strip()]
        if findings == expected:
            print(f"the check finds exactly the {len(expected)} planted faults")
            return 0
        print("the check's findings on the fixture differ from the expected ones")
        print("found:\n  " + "\n  ".join(findings))
        print("expected:\n  " + "\n  ".join(expected))
        return 1

    if not args.root or not args.manifest:
        parser.error("--root and --manifest, or --self-test")
    root = os.path.abspath(args.root)
    libraries = read_manifest(args.manifest, root)
    findings = check(root, libraries)
    for finding in findings:
        print(finding)
    if findings:
        print(f"folder boundaries: {len(findings)} include(s) cross an undeclared boundary")
        return 1
    print(f"folder boundaries: {len(libraries)} libraries, every include declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
