"""What scripts/folder-includes and scripts/check-includes share: the
project's sources, how a quoted include finds its header, and the one form
in which a header is included.

A header is included with its folder: the helper's layers from
VarnelleHelper/ ("hardware/hardware.h", "policy/records.h"), everything else
from the project root ("platform/runloop.h", "sim/testing/machine_testing.h",
"tests/support/temp_dir.h", "VarnelleHelper/process.h"). These two are the
only include directories the build gives (CMakeLists.txt,
varnelle_include_root).
"""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPER = os.path.join(ROOT, "VarnelleHelper")
# The folders that hold the project's C++ (everything else is packaging,
# documentation or the build).
SOURCE_FOLDERS = ("VarnelleHelper", "client", "control", "platform", "iokit", "shim", "sim",
                  "text", "tests", "bench", "fuzz")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
HEADER_SUFFIXES = (".h", ".hpp")
INCLUDE = re.compile(r'^(\s*#\s*include\s*)"([^"]+)"(.*)$')


def project_files(root=ROOT):
    """Every C++ source and header of the project, as absolute paths, sorted."""
    found = []
    for folder in SOURCE_FOLDERS:
        top = os.path.join(root, folder)
        for here, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if not d.startswith(("build", ".")))
            found.extend(os.path.join(here, f) for f in files if f.endswith(SOURCE_SUFFIXES))
    return sorted(found)


def is_header(path):
    return path.endswith(HEADER_SUFFIXES)


def canonical(header, root=ROOT):
    """The text a header is included as."""
    rel = os.path.relpath(header, root)
    parts = rel.split(os.sep)
    if parts[0] == "VarnelleHelper" and len(parts) > 2:
        parts = parts[1:]
    return "/".join(parts)


class Ambiguous(Exception):
    pass


class Headers:
    """The project's headers, and how a quoted include from a file finds one:
    beside the including file first (as the compiler looks), then under the
    two include roots, then, for the bare names of before, the one project
    header whose path ends with the name. None for a header that is not the
    project's (a system or third-party one)."""

    def __init__(self, files, root=ROOT):
        self.root = root
        self.helper = os.path.join(root, "VarnelleHelper")
        self.headers = set(f for f in files if is_header(f))
        self.by_suffix = {}
        for h in sorted(self.headers):
            parts = os.path.relpath(h, root).split(os.sep)
            for i in range(len(parts)):
                self.by_suffix.setdefault("/".join(parts[i:]), []).append(h)

    def resolve(self, including, name):
        name = os.path.normpath(name).replace(os.sep, "/")
        for base in (os.path.dirname(including), self.root, self.helper):
            candidate = os.path.normpath(os.path.join(base, name))
            if candidate in self.headers:
                return candidate
        matches = self.by_suffix.get(name, [])
        if len(matches) > 1:
            raise Ambiguous("%s: \"%s\" could be any of %s" % (
                os.path.relpath(including, self.root), name,
                ", ".join(os.path.relpath(m, self.root) for m in matches)))
        return matches[0] if matches else None


def includes(path):
    """(line number, line, text included) for each quoted include of a file."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line.rstrip("\n"))
            if m:
                yield number, line, m.group(2)
