#!/usr/bin/env python3
"""The structure check's rules over small trees made for each case: each
rule finds the fault it names and leaves alike-looking code alone."""
import pathlib
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_structure as check  # noqa: E402


def tree(files):
    """A src/ folder holding `files` ({path: text}); returns (src, its files)."""
    root = pathlib.Path(tempfile.mkdtemp(prefix='structure-'))
    for rel, text in files.items():
        path = root / 'src' / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    src = root / 'src'
    return src, check.sources(src)


class LocalNameClashes(unittest.TestCase):
    HELPER = '''
        namespace veltrane {
        namespace {
        QString textOrNull(const QVariant &v) { return v.toString(); }
        } // namespace
        }
    '''

    def clashes(self, files):
        src, found = tree(files)
        return check.local_name_clashes(src, found)

    def test_one_name_in_two_files_of_a_library(self):
        cases = {
            'two anonymous-namespace functions': ('textOrNull', {
                'data/a/one.cpp': self.HELPER, 'data/b/two.cpp': self.HELPER}),
            'a static function beside an anonymous one': ('textOrNull', {
                'data/a/one.cpp': self.HELPER,
                'data/b/two.cpp': 'namespace veltrane {\nstatic QString textOrNull(int) { return {}; }\n}\n'}),
            'types and constants': ('Field', {
                'features/shelf/one.cpp': 'namespace {\nenum Field : int { kA, kB };\n}\n',
                'features/shelf/two.cpp': 'namespace {\nstruct Field {\n    int x;\n};\n}\n'}),
            'a constant after a lambda': ('kLimit', {
                'util/one.cpp': 'namespace {\nconst auto f = [](int a) { return a; };\nconstexpr int kLimit = 3;\n}\n',
                'util/two.cpp': 'namespace {\nconst int kLimit{4};\n}\n'}),
        }
        for what, (name, files) in cases.items():
            with self.subTest(what):
                found = self.clashes(files)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(name + ' '), found)

    def test_names_that_cannot_meet(self):
        cases = {
            'two libraries': {'data/a/one.cpp': self.HELPER, 'providers/two.cpp': self.HELPER},
            'two feature modules': {'features/a/one.cpp': self.HELPER, 'features/b/two.cpp': self.HELPER},
            'a member function and a named-namespace function': {
                'data/a/one.cpp': self.HELPER,
                'data/b/two.cpp': '''
                    namespace veltrane {
                    QString Book::textOrNull(const QVariant &v) const { return {}; }
                    QString textOrNull(int);
                    class Local {
                        static QString textOrNull(int);
                    };
                    }
                '''},
            'names inside strings, comments and function bodies': {
                'data/a/one.cpp': self.HELPER,
                'data/b/two.cpp': '''
                    // namespace { QString textOrNull(); }
                    namespace {
                    void run() { static int textOrNull = 0; }
                    const char *kText = "namespace { int textOrNull(); }";
                    }
                '''},
            'a header': {'data/a/one.cpp': self.HELPER, 'data/b/two.h': self.HELPER},
        }
        for what, files in cases.items():
            with self.subTest(what):
                self.assertEqual(self.clashes(files), [])


class SameLibraryAndThreads(unittest.TestCase):
    def findings(self, rule, files):
        src, found = tree(files)
        return rule(src, found)

    def test_settled_id_compared_outside_the_screen_kit(self):
        compare = 'bool f(ProviderRegistry *r, QString id) { return settledLibraryId(r) == id; }\n'
        cases = {
            'a feature': ('features/backup/backup_screen_model.cpp', 1),
            'the application view': ('app/lifecycle_model.cpp', 1),
            'the screen kit': ('screen/library_session.cpp', 0),
        }
        for what, (path, count) in cases.items():
            with self.subTest(what):
                self.assertEqual(len(self.findings(check.same_library, {path: compare})), count)
        quiet = '// settledLibraryId(r) == id was the old way\nconst char *k = "settledLibraryId(r)";\n'
        self.assertEqual(self.findings(check.same_library, {'features/a/b.cpp': quiet}), [])

    def test_database_pointers_compared_outside_the_screen_kit(self):
        compares = {
            'a service\'s database with a local': 'if (!s || s->database() != db) return;',
            'a remembered one': 'if (now == m_database.lock() && !m_database.expired()) return;',
            'a session\'s with a handed-down one': 'return m_session.database() == m_database;',
            'locals in a longer condition': 'const bool same = ids == m_page && database == m_detailsDatabase.lock();',
        }
        for what, line in compares.items():
            with self.subTest(what):
                body = 'void f() { ' + line + ' }\n'
                found = self.findings(check.same_library, {'features/inbox/m.cpp': body})
                self.assertEqual(len(found), 1, found)
                self.assertIn('compares database pointers', found[0])
                self.assertEqual(self.findings(check.same_library, {'screen/library_session.cpp': body}), [])
        quiet = ('void f() { if (database == nullptr || !db) return; if (m_databasePath == path) return;\n'
                 'if (library.holds(service->database()) && a.sameAs(b)) return; }\n'
                 '// database() == db was the old way\nconst char *k = "db == other";\n')
        self.assertEqual(self.findings(check.same_library, {'features/a/b.cpp': quiet}), [])

    def test_threads_outside_the_worker_runner(self):
        starts = {
            'the global pool': 'QThreadPool::globalInstance()->start([] {});',
            'a pool of its own': 'QThreadPool pool; pool.start(task);',
            'QtConcurrent': 'auto f = QtConcurrent::run([] {});',
            'a std::thread': 'std::thread t([] {});',
            'QThread::create': 'QThread *t = QThread::create([] {});',
        }
        for what, line in starts.items():
            with self.subTest(what):
                found = self.findings(check.worker_path, {'features/import/m.cpp': 'void f() { ' + line + ' }\n'})
                self.assertEqual(len(found), 1, found)
                self.assertEqual(self.findings(check.worker_path, {'util/worker_runner.h': line + '\n'}), [])
        quiet = ('// QThreadPool::globalInstance()->start(...) would bypass the runner\n'
                 'int n = QThreadPool::globalInstance()->maxThreadCount();\n'
                 'unsigned c = std::thread::hardware_concurrency();\n')
        self.assertEqual(self.findings(check.worker_path, {'features/a/b.cpp': quiet}), [])


class FileLoops(unittest.TestCase):
    def loops(self, files):
        src, found = tree(files)
        return check.file_loops(src, found)

    def test_files_that_include_each_other(self):
        cases = {
            'a source and the other header': {
                'platform/chooser.h': '#pragma once\n',
                'platform/chooser.cpp': '#include "platform/chooser.h"\n#include "platform/dialog.h"\n',
                'platform/dialog.h': '#include "platform/chooser.h"\n'},
            'round three files of two folders': {
                'data/a/one.h': '#include "data/b/two.h"\n',
                'data/b/two.cpp': '#include "data/b/two.h"\n#include "data/a/three.h"\n',
                'data/b/two.h': '',
                'data/a/three.h': '#include "data/a/one.h"\n'},
        }
        for what, files in cases.items():
            with self.subTest(what):
                self.assertEqual(len(self.loops(files)), 1, self.loops(files))

    def test_a_file_and_its_header_or_a_one_way_chain(self):
        files = {
            'platform/chooser.h': '#include "platform/request.h"\n',
            'platform/chooser.cpp': '#include "platform/chooser.h"\n#include "platform/dialog.h"\n',
            'platform/dialog.h': '#include "platform/request.h"\n',
            'platform/dialog.cpp': '#include "platform/dialog.h"\n',
            'platform/request.h': '#include <QString>\n',
        }
        self.assertEqual(self.loops(files), [])


if __name__ == '__main__':
    unittest.main()
