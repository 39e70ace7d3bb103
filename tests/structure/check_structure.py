#!/usr/bin/env python3
"""The shape of src/, checked from the includes and the text of the code.

  check_structure.py SOURCE_ROOT

Fails (exit 1, one line per finding) when:
- the folders of one level include each other in a circle: the top-level
  folders of src/, and the sub-folders of data/, providers/, platform/ and
  features/;
- a layer includes one above it (util, platform, data, providers, screen,
  then the QML modules' folders);
- the registry hands out more than its facets and its own few values: every
  entry is read through the facet of its area;
- a screen or the application view asks "same library?" by hand: it reads
  the open database from the registry, or keeps a check of its own, instead
  of asking its LibrarySession; or it takes the sync trigger by hand;
- a screen or the application view compares the settled library's id
  (settledLibraryId) itself: only the screen kit asks that, in its
  LibrarySession and LibraryChangeWatch;
- a screen or the application view compares database pointers (a
  database() result, a remembered one, a db): LibrarySession's sameAs and
  holds answer that;
- a thread is started outside the worker runner (util/worker_runner.h): a
  std::thread, QtConcurrent::run, or a start on a QThreadPool;
- two files include each other, or files include in a circle (a file and
  its header count as one);
- two files of one library define a file-local name alike (a static
  function or variable, or anything in an anonymous namespace): a unity
  batch that brings them together no longer compiles;
- a screen shows a caught failure's own words by hand (its message(), its
  what() or errorText() outside a log line) instead of through refusalText
  or userError (data/errors/user_errors.h);
- a message is logged in Qt's default category (a bare qWarning, qInfo,
  qDebug or qCritical) instead of its layer's (<layer>/logging.h).
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LEVELS = ['', 'data', 'providers', 'platform', 'features']


def sources(src):
    return sorted(p for p in src.rglob('*') if p.suffix in ('.h', '.cpp'))


def folder_of(path, level):
    """The folder of `level` (src-relative) that `path` (src-relative) lies in, if any."""
    parts = pathlib.PurePosixPath(path).parts
    depth = 0 if not level else len(pathlib.PurePosixPath(level).parts)
    if level and parts[:depth] != pathlib.PurePosixPath(level).parts:
        return None
    if len(parts) <= depth + 1:
        return None  # a file of the level itself
    return parts[depth]


def cycles(edges):
    """The strongly connected parts of more than one node (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    nodes = sorted(set(edges) | {m for targets in edges.values() for m in targets})

    def visit(n):
        index[n] = low[n] = len(index)
        stack.append(n)
        on.add(n)
        for m in sorted(edges.get(n, ())):
            if m not in index:
                visit(m)
                low[n] = min(low[n], low[m])
            elif m in on:
                low[n] = min(low[n], index[m])
        if low[n] == index[n]:
            part = []
            while True:
                m = stack.pop()
                on.discard(m)
                part.append(m)
                if m == n:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for n in nodes:
        if n not in index:
            visit(n)
    return found


def folder_loops(src, files):
    problems = []
    for level in LEVELS:
        edges, why = {}, {}
        for f in files:
            rel = f.relative_to(src).as_posix()
            a = folder_of(rel, level)
            if a is None:
                continue
            for inc in INCLUDE.findall(f.read_text(errors='replace')):
                b = folder_of(inc, level)
                if b is None or b == a:
                    continue
                edges.setdefault(a, set()).add(b)
                why.setdefault((a, b), f'{rel} includes {inc}')
        for part in cycles(edges):
            steps = [why[(a, b)] for a in part for b in part if (a, b) in why]
            where = f'{level}/' if level else 'src/'
            problems.append(f'include loop between the folders of {where}: {", ".join(part)} ('
                            + '; '.join(steps) + ')')
    return problems


# Pairs of files that call each other by design, with why; any other loop
# between files is refused.
FILE_LOOPS_ALLOWED = {
    # The database hands out watch streams (a template over its own jobs), and
    # a stream posts its re-runs back through the database.
    ('data/db/app_database', 'data/db/watch'),
    # The archive writes the documents whose streaming readers sit beside it,
    # and the readers hand back the archive's own types.
    ('data/backup/backup_archive', 'data/backup/backup_json'),
    # An organization change records its undo, and an undo refuses with the
    # organization's own "library changed" text.
    ('data/organization/organization_service', 'data/organization/organization_undo_service'),
}


def file_loops(src, files):
    """Files (a header and its source as one) that include each other, directly or round a circle."""
    stems = {f.relative_to(src).with_suffix('').as_posix() for f in files}
    edges, why = {}, {}
    for f in files:
        rel = f.relative_to(src).as_posix()
        a = f.relative_to(src).with_suffix('').as_posix()
        for inc in INCLUDE.findall(f.read_text(errors='replace')):
            b = pathlib.PurePosixPath(inc).with_suffix('').as_posix()
            if b == a or b not in stems:
                continue
            edges.setdefault(a, set()).add(b)
            why.setdefault((a, b), f'{rel} includes {inc}')
    problems = []
    for part in cycles(edges):
        if tuple(part) in FILE_LOOPS_ALLOWED:
            continue
        steps = [why[(a, b)] for a in part for b in part if (a, b) in why]
        problems.append(f'include loop between the files {", ".join(part)} (' + '; '.join(steps) + ')')
    return problems


# Lower number, lower layer; the QML modules' folders share the top.
LAYERS = {'util': 0, 'platform': 1, 'data': 2, 'providers': 3, 'screen': 4,
          'theme': 5, 'widgets': 5, 'app': 6, 'features': 7}


def layer_order(src, files):
    problems = []
    for f in files:
        rel = f.relative_to(src).as_posix()
        mine = LAYERS.get(rel.split('/')[0])
        if mine is None:
            continue
        for inc in INCLUDE.findall(f.read_text(errors='replace')):
            theirs = LAYERS.get(inc.split('/')[0])
            if theirs is not None and theirs > mine:
                problems.append(f'{rel} includes {inc}, a layer above its own')
    return problems


# What the registry itself may hand out: its facets, the injected pickers,
# the first-frame hold, the server origin, the clock and the graph.
REGISTRY_OWN = {'facet', 'madeFacet', 'coverPicker', 'filePicker', 'afterWindowShown', 'windowShown',
                'builtInOrigin', 'now', 'graph', 'ProviderRegistry', '~ProviderRegistry', 'replaceFacet'}


def registry_door(src):
    text = (src / 'providers/provider_registry.h').read_text()
    start = text.index('class ProviderRegistry : public QObject')
    body = text[start:text.index('\n};', start)]
    public = re.split(r'\n\s*(?:private|protected):', body)[0]
    # Member functions declared at class level (the Options struct's lambdas aside).
    names = set(re.findall(r'^    (?:[\w:<>,*& ]+?[\s*&])?(~?\w+)\((?!\*)', public, re.M))
    extra = sorted(names - REGISTRY_OWN - {'Q_OBJECT', 'explicit', 'template'})
    return [f'ProviderRegistry declares {name}(): an entry is read through its facet, not the registry'
            for name in extra]


SAME_LIBRARY = [
    (re.compile(r'facet<LibraryFacet>\(\)\s*\.\s*(database\(\)|databaseProvider\(\)\s*->\s*value\(\))'),
     'reads the open database from the registry: take it from a LibrarySession'),
    (re.compile(r'::\s*(_?databaseCurrent|sameLibrary)\s*\('),
     'keeps a "same library?" check of its own: ask LibrarySession::stillCurrent()'),
    (re.compile(r'facet<SyncFacet>\(\)\s*\.\s*mutationSyncTrigger(Provider)?\(\)'),
     'takes the sync trigger by hand: take it with mutationSyncTriggerOf (screen/mutation_sync.h)'),
]


SETTLED_ID = re.compile(r'\bsettledLibraryId\s*\(')

# `a == b` or `a != b` where either side names a database: a database() call,
# a member or local called ...database / ...Database / db, or one locked or
# taken from its pointer. A test against nullptr is no comparison of two.
OPERAND = r'[\w.:>()\[\]-]+'
COMPARISON = re.compile(r'(' + OPERAND + r')\s*[!=]=\s*(' + OPERAND + r')')
DATABASE_OPERAND = re.compile(r'(?:^|[.>:(])(?:\w*[dD]atabase|db|\w*Db)(?:\(\))?(?:\.(?:lock|get)\(\))?$')


def same_library(src, files):
    problems = []
    for f in files:
        rel = f.relative_to(src).as_posix()
        if not rel.startswith(('screen/',)):
            text = code_only(f.read_text(errors='replace'))
            for m in SETTLED_ID.finditer(text):
                line = text.count('\n', 0, m.start()) + 1
                problems.append(f'{rel}:{line} compares the settled library\'s id by hand: ask '
                                'LibrarySession::stillCurrent() or keep a LibraryChangeWatch')
        if not rel.startswith(('features/', 'app/')):
            continue
        code = code_only(f.read_text(errors='replace'))
        for m in COMPARISON.finditer(code):
            left, right = m.group(1), m.group(2)
            if 'nullptr' in (left, right) or not (DATABASE_OPERAND.search(left) or DATABASE_OPERAND.search(right)):
                continue
            line = code.count('\n', 0, m.start()) + 1
            problems.append(f'{rel}:{line} compares database pointers: ask LibrarySession::sameAs() or holds()')
        text = f.read_text(errors='replace')
        for pattern, why in SAME_LIBRARY:
            for m in pattern.finditer(text):
                line = text.count('\n', 0, m.start()) + 1
                problems.append(f'{rel}:{line} {why}')
    return problems


# A thread pool of any kind, but for asking the global one how wide it is.
THREADS = re.compile(r'QtConcurrent::run\b|std::j?thread\b(?!::hardware_concurrency)|QThread::create\b'
                     r'|(?<!<)\bQThreadPool\b(?!::globalInstance\(\)\s*->\s*(?:maxThreadCount|activeThreadCount)\b)')


def worker_path(src, files):
    problems = []
    for f in files:
        rel = f.relative_to(src).as_posix()
        if rel == 'util/worker_runner.h':
            continue
        text = code_only(f.read_text(errors='replace'))
        for m in THREADS.finditer(text):
            line = text.count('\n', 0, m.start()) + 1
            problems.append(f'{rel}:{line} starts a thread of its own: use runOnWorker or runSideBySide '
                            '(util/worker_runner.h)')
    return problems


# Strings, characters and comments, blanked to spaces (newlines kept) so that
# braces, semicolons and words inside them count for nothing.
CODE_NOISE = re.compile(r'R"(?P<delim>[^(\s]{0,16})\((?:.|\n)*?\)(?P=delim)"'
                        r'|"(?:\\.|[^"\\\n])*"'
                        r"|'(?:\\.|[^'\\\n])*'"
                        r'|//[^\n]*|/\*(?:.|\n)*?\*/')


def code_only(text):
    return CODE_NOISE.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


HANDLER = re.compile(r'\bcatch\s*\(\s*(?:const\s+)?([\w:]+)(?:\s+const)?\s*&\s*(\w+)\s*\)\s*\{')
LOG_CALL = re.compile(r'\bq(?:C)?(?:Debug|Info|Warning|Critical)\s*\(')
OWN_TEXT_FOLDERS = ('features/', 'app/', 'screen/', 'widgets/')

# The caught failures whose words a screen may show, by file and type, with why.
OWN_TEXT_ALLOWED = {
    # Not a refusal: the account is gone, and the message is the notice of the
    # one step after it that did not finish, told with the confirmation.
    ('features/account/delete_account_dialog.cpp', 'DeletedAccountCleanupError'),
}


def block_end(text, open_brace):
    depth = 0
    for i in range(open_brace, len(text)):
        if text[i] == '{':
            depth += 1
        elif text[i] == '}':
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def in_log_statement(text, at):
    start = max(text.rfind(c, 0, at) for c in ';{}') + 1
    return LOG_CALL.search(text, start, at) is not None


def own_failure_text(src, files):
    problems = []
    for f in files:
        rel = f.relative_to(src).as_posix()
        if not rel.startswith(OWN_TEXT_FOLDERS):
            continue
        text = code_only(f.read_text(errors='replace'))
        hits = []
        for handler in HANDLER.finditer(text):
            kind, name = handler.group(1), handler.group(2)
            if (rel, kind.split('::')[-1]) in OWN_TEXT_ALLOWED:
                continue
            body_end = block_end(text, handler.end() - 1)
            words = re.compile(r'\b' + re.escape(name) + r'\s*(?:\.|->)\s*(message|what)\s*\(\s*\)')
            hits += [(m.start(), f'shows {name}.{m.group(1)}() of a caught failure')
                     for m in words.finditer(text, handler.end(), body_end)]
        hits += [(m.start(), 'shows errorText(), the text of a failure for logs')
                 for m in re.finditer(r'(?<![\w.>:])errorText\s*\(\s*[^\s)]', text)]
        for at, what in sorted(hits):
            if in_log_statement(text, at):
                continue
            line = text.count('\n', 0, at) + 1
            problems.append(f'{rel}:{line} {what}: show a refusal through refusalText '
                            'and anything else through userError (data/errors/user_errors.h)')
    return problems


# Preprocessor lines, blanked like the noise above.
PREPROCESSOR = re.compile(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', re.M)
TYPE_HEAD = re.compile(r'^(?:template\s*<[^{};]*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+'
                       r'(?:\[\[[^\]]*\]\]\s*)?(\w+)')
NOT_A_DEFINITION = ('namespace', 'using namespace', 'friend', 'extern', 'template class', 'static_assert', 'Q_')


def declared_name(head):
    """The name a namespace-scope declaration or definition introduces, if any."""
    head = re.sub(r'^(?:\[\[[^\]]*\]\]\s*)+', '', re.sub(r'\s+', ' ', head).strip())
    if not head or head.startswith(NOT_A_DEFINITION):
        return None
    m = TYPE_HEAD.match(head) or re.match(r'^using\s+(\w+)\s*=', head)
    if m:
        return m.group(1)
    if head.startswith(('using', 'typedef')):
        m = re.search(r'(\w+)\s*$', head)
        return m.group(1) if m else None
    equals, paren = head.find('='), head.find('(')
    if paren >= 0 and (equals < 0 or paren < equals):  # a function
        m = re.search(r'(~?[\w:]+)\s*(?:<[^()]*>)?\s*$', head[:paren])
        if not m or 'operator' in m.group(1) or '::' in m.group(1):
            return None
        return m.group(1)
    name = re.sub(r'\[[^\]]*\]\s*$', '', (head[:equals] if equals >= 0 else head).strip())
    m = re.search(r'(\w+)\s*$', name)
    return m.group(1) if m else None


def file_locals(text):
    """(name, line) of every file-local definition of a source file's text."""
    text = PREPROCESSOR.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), code_only(text))
    found = []

    def walk(lo, hi, anonymous):
        i = start = lo
        while i < hi:
            c = text[i]
            if c not in ';{':
                i += 1
                continue
            head = text[start:i]
            if c == '{':
                end = block_end(text, i)
                inner = re.match(r'^\s*(?:inline\s+)?namespace\b\s*([\w:]*)\s*$', head)
                if inner or re.match(r'^\s*extern\s*$', head):  # extern "C" with its text blanked
                    walk(i + 1, end, anonymous or (inner is not None and not inner.group(1)))
                    i = start = end + 1
                    continue
                i = end
            stripped = head.strip()
            if stripped and (anonymous or re.match(r'static\s', stripped)):
                name = declared_name(re.sub(r'^static\s+', '', stripped))
                if name:
                    found.append((name, text.count('\n', 0, start + len(head) - len(head.lstrip())) + 1))
            if c == '{':  # a type's body or a variable's braces run on to their ';'
                j = i + 1
                while j < hi and text[j].isspace():
                    j += 1
                if j < hi and text[j] == ';':
                    i = j
            i += 1
            start = i

    walk(0, len(text), False)
    return found


def library_of(rel):
    parts = rel.split('/')
    return '/'.join(parts[:2]) if parts[0] == 'features' else parts[0]


def local_name_clashes(src, files):
    seen = {}
    for f in files:
        if f.suffix != '.cpp':
            continue
        rel = f.relative_to(src).as_posix()
        for name, line in file_locals(f.read_text(errors='replace')):
            seen.setdefault((library_of(rel), name), {}).setdefault(rel, line)
    problems = []
    for (library, name), where in sorted(seen.items()):
        if len(where) > 1:
            places = ', '.join(f'{rel}:{line}' for rel, line in sorted(where.items()))
            problems.append(f'{name} is defined file-locally by more than one file of {library} ({places}): '
                            'give each its own name, or share one definition')
    return problems


BARE_LOG = re.compile(r'\bq(Debug|Info|Warning|Critical)\s*\(')


def log_category(src, files):
    """A message logged in Qt's default category, which QT_LOGGING_RULES cannot tell from another layer's."""
    problems = []
    for f in files:
        rel = f.relative_to(src).as_posix()
        text = code_only(f.read_text(errors='replace'))
        for m in BARE_LOG.finditer(text):
            line = text.count('\n', 0, m.start()) + 1
            problems.append(f'{rel}:{line} logs with q{m.group(1)} in the default category: '
                            f'use qC{m.group(1)} with its layer\'s category (<layer>/logging.h)')
    return problems


def main():
    root = pathlib.Path(sys.argv[1])
    src = root / 'src'
    files = sources(src)
    problems = (folder_loops(src, files) + file_loops(src, files) + layer_order(src, files) + registry_door(src) +
                same_library(src, files) + worker_path(src, files) + own_failure_text(src, files) +
                local_name_clashes(src, files) + log_category(src, files))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
