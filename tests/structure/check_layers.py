#!/usr/bin/env python3
"""The layer order, read from what the built libraries call.

  check_layers.py BUILD_DIR

Each layer library (util, platform, data, providers, then the screen kit) may
call only into itself, the layers below it, Qt and the system. The linker
does not enforce that (a static library's missing symbols are looked up in
whatever the executable links), so this reads every symbol each library's
objects leave undefined (nm) and fails (exit 1, one line per finding) when
one is defined by a layer above or by any other library of ours, or is one
of ours (namespace veltrane) that no layer at or below it defines.
"""
import pathlib
import subprocess
import sys

LAYERS = ['veltrane_util', 'veltrane_platform', 'veltrane_data', 'veltrane_providers', 'veltrane_screen']


def archive_of(build, name):
    found = sorted((build / 'src').rglob(f'lib{name}.a'))
    return found[0] if found else None


def symbols(archive, *flags):
    out = subprocess.run(['nm', '--format=posix', *flags, str(archive)], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        # "name type [value size]"; archive member headers end with ':' or ']:'.
        if len(parts) >= 2 and not line.endswith(':') and len(parts[1]) == 1:
            names.add(parts[0])
    return names


def undefined_by_member(archive):
    """{object file: undefined symbols} of one archive."""
    out = subprocess.run(['nm', '--format=posix', '--undefined-only', '-A', str(archive)], check=True,
                         capture_output=True, text=True).stdout
    members = {}
    for line in out.splitlines():
        where, _, rest = line.rpartition(': ')
        parts = rest.split()
        if not parts:
            continue
        member = where.split('[', 1)[-1].rstrip(']')
        members.setdefault(member, set()).add(parts[0])
    return members


def demangled(names):
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run(['c++filt'], input='\n'.join(names) + '\n', check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out))


def ours(readable):
    # Our own code, wherever it was emitted; typeinfo and vtables name it too.
    return 'veltrane::' in readable and not readable.startswith(('std::', 'QtPrivate::', 'QMetaTypeId'))


def main():
    build = pathlib.Path(sys.argv[1])
    archives = {name: archive_of(build, name) for name in LAYERS}
    missing = [name for name, path in archives.items() if path is None]
    if missing:
        print('not built: ' + ', '.join(missing) + ' (build the tree first)')
        return 1
    defined = {name: symbols(path, '--defined-only') for name, path in archives.items()}
    others = {}
    for path in sorted((build / 'src').rglob('libveltrane_*.a')):
        name = path.name[len('lib'):-len('.a')]
        if name not in LAYERS:
            others[name] = symbols(path, '--defined-only')
    problems = []
    for level, name in enumerate(LAYERS):
        reachable = set().union(*(defined[n] for n in LAYERS[:level + 1]))
        above = {n: defined[n] for n in LAYERS[level + 1:]} | others
        for member, undefined in sorted(undefined_by_member(archives[name]).items()):
            unresolved = undefined - reachable
            readable = demangled(unresolved)
            for symbol in sorted(unresolved):
                owner = next((n for n, names in above.items() if symbol in names), None)
                if owner:
                    problems.append(f'{name} ({member}) calls {readable[symbol]}, which {owner} defines: '
                                    'a layer calls only itself and the layers below')
                elif ours(readable[symbol]):
                    problems.append(f'{name} ({member}) calls {readable[symbol]}, which no layer '
                                    'at or below it defines')
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
