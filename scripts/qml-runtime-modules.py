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

import json
import os
import re
import subprocess
import sys

QT_QML = "/usr/lib/x86_64-linux-gnu/qt6/qml"
SCANNER = "/usr/lib/qt6/libexec/qmlimportscanner"
OTHER_STYLES = ("Fusion", "Imagine", "Universal", "Windows", "macOS", "iOS", "FluentWinUI3")


def skipped(name):
    if name == "Veltrane" or name.startswith("Veltrane."):
        return True
    parts = name.split(".")
    return len(parts) >= 3 and parts[:2] == ["QtQuick", "Controls"] and parts[2] in OTHER_STYLES


def scan(root):
    """The modules imported by the QML files below root (and what the scanner
    follows from their qmldir files)."""
    run = subprocess.run([SCANNER, "-rootPath", root, "-importPath", QT_QML],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if run.returncode != 0:
        sys.exit("qmlimportscanner failed on " + root)
    return [e for e in json.loads(run.stdout or "[]") if e.get("type") == "module"]


def own_files_root(path):
    """A module's own QML files, without the variants of the styles we do not
    run, nor the files for a visual designer ("designer" folders)."""
    files = []
    for folder, dirs, names in os.walk(path):
        dirs[:] = [d for d in dirs if d != "designer" and not (d.startswith("+") and d[1:] in OTHER_STYLES)]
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


def modules(source):
    seen, todo = {}, []
    for e in scan(os.path.join(source, "src")):
        todo.append(e["name"])
    while todo:
        name = todo.pop()
        if name in seen or skipped(name):
            continue
        path = os.path.join(QT_QML, *name.split("."))
        seen[name] = path if os.path.isfile(os.path.join(path, "qmldir")) else None
        if seen[name]:
            for e in scan(path):
                todo.append(e["name"])
            todo += sorted(imports_of(own_files_root(path)))
    return seen


def package_of(path):
    run = subprocess.run(["dpkg", "-S", os.path.join(path, "qmldir")],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return run.stdout.split(":")[0].strip() if run.returncode == 0 else None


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
    for name in sorted(found):
        path = found[name]
        package = package_of(path) if path else None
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
