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


if __name__ == '__main__':
    unittest.main()
