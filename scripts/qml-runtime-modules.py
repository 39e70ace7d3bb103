#!/usr/bin/env python3
"""The Qt QML modules the application loads at run time, from its sources.

  qml-runtime-modules.py check SOURCE_DIR
      every module the QML under SOURCE_DIR/src imports, and every module
      those modules' own QML files import in turn (Qt Quick Dialogs' built-in
      dialog, say, imports Qt.labs.folderlistmodel), must be installed, and
      the Debian package holding it must be named in scripts/install-deps.sh.
      Exit 1 with the list of what is missing.
  qml-runtime-modules.py list SOURCE_DIR
      prints each module with its folder and package.

Our own modules are compiled into the binary. The application runs the
Material style, so the other styles' modules and their "+Style" file
variants are not followed; the styles of other systems (Windows, macOS, iOS)
do not exist here at all.
"""

import os
import re
import subprocess
import sys

QT_QML = "/usr/lib/x86_64-linux-gnu/qt6/qml"
OTHER_STYLES = ("Fusion", "Imagine", "Universal", "Windows", "macOS", "iOS", "FluentWinUI3")


def skipped(name):
    if name == "Veltrane" or name.startswith("Veltrane."):
        return True
    parts = name.split(".")
    return len(parts) >= 3 and parts[:2] == ["QtQuick", "Controls"] and parts[2] in OTHER_STYLES


def module_files(path):
    """A module's own QML files: its folder and the folders below it that are
    not modules of their own, without the variants of the styles we do not
    run, nor the files for a visual designer ("designer" folders)."""
    files = []
    for folder, dirs, names in os.walk(path):
        dirs[:] = [d for d in dirs
                   if d != "designer" and not (d.startswith("+") and d[1:] in OTHER_STYLES)
                   and not os.path.isfile(os.path.join(folder, d, "qmldir"))]
        files += [os.path.join(folder, n) for n in names if n.endswith(".qml")]
    return files


def imports_of(files):
    found = set()
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as text:
            for line in text:
                m = re.match(r"\s*import\s+([A-Za-z][\w.]*)", line)
                if m:
                    found.add(m.group(1))
    return found


def qmldir_imports(path):
    """What a module's qmldir makes the engine load with it: its "import",
    "optional import" and "depends" lines."""
    found = set()
    with open(os.path.join(path, "qmldir"), encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words[:2] == ["optional", "import"]:
                words = words[1:]
            if len(words) >= 2 and words[0] in ("import", "depends"):
                found.add(words[1])
    return found


def modules(source):
    seen = {}
    todo = sorted(imports_of(module_files(os.path.join(source, "src"))))
    while todo:
        name = todo.pop()
        if name in seen or skipped(name):
            continue
        path = os.path.join(QT_QML, *name.split("."))
        seen[name] = path if os.path.isfile(os.path.join(path, "qmldir")) else None
        if seen[name]:
            todo += sorted(imports_of(module_files(path)) | qmldir_imports(path))
            # A module's implementation modules ("impl", "quickimpl") are
            # loaded by its plugin, not imported by name.
            for child in os.listdir(path):
                if child.endswith("impl") and os.path.isfile(os.path.join(path, child, "qmldir")):
                    todo.append(name + "." + child)
    return seen


def packages_of(paths):
    """The Debian package of each module folder, in one query."""
    files = [os.path.join(p, "qmldir") for p in paths]
    run = subprocess.run(["dpkg", "-S"] + files, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    owner = {}
    for line in run.stdout.splitlines():
        package, _, file = line.partition(": ")
        owner[os.path.dirname(file.strip())] = package.split(":")[0].strip()
    return owner


def listed_packages(source):
    with open(os.path.join(source, "scripts", "install-deps.sh"), encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"PACKAGES=\((.*?)\)", text, re.S).group(1)
    return set(re.sub(r"#.*", "", block).split())


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "list"):
        sys.exit(__doc__)
    source = sys.argv[2]
    found = modules(source)
    listed = listed_packages(source)
    problems = []
    owners = packages_of([p for p in found.values() if p])
    for name in sorted(found):
        path = found[name]
        package = owners.get(path) if path else None
        if sys.argv[1] == "list":
            print(f"{name:40} {path or '-':60} {package or '-'}")
        if not path:
            problems.append(f"{name}: not installed")
        elif package not in listed:
            problems.append(f"{name}: its package {package} is not in scripts/install-deps.sh")
    if sys.argv[1] == "check":
        if problems:
            print("QML modules the application loads at run time:\n  " + "\n  ".join(problems), file=sys.stderr)
            sys.exit(1)
        print(f"{len(found)} QML modules, all installed by scripts/install-deps.sh")


if __name__ == "__main__":
    main()
