#!/usr/bin/env python3
"""Tests of the include check (tools/layers/check_includes.py): the real tree
passes; an upward include planted in a copy of it fails with its file and
line; a listed exception that is gone, a folder the table does not name and
a table that lets a folder include a higher layer are refused."""
import io
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'layers'))
import check_includes  # noqa: E402

SMALL_TABLE = """# Architecture

## Layers

| folder | layer | may include |
|---|---|---|
| `base` | 0 base | `base` |
| `engine/*` | 1 engine | `base`, `engine/*` |
| `top` | 2 top | `base`, `engine/*`, `top` |

Listed exceptions:

| file | includes | reason |
|---|---|---|
%s
## Next section
"""


def run(root):
    out = io.StringIO()
    try:
        rc = check_includes.check(root, out=out)
    except check_includes.TableError as e:
        return 2, str(e)
    return rc, out.getvalue()


class RealTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.root = os.path.join(cls.tmp, 'tree')
        os.makedirs(cls.root)
        shutil.copy(os.path.join(ROOT, 'ARCHITECTURE.md'), cls.root)
        shutil.copytree(os.path.join(ROOT, 'src'), os.path.join(cls.root, 'src'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_tree_follows_its_table(self):
        rc, out = run(self.root)
        self.assertEqual(rc, 0, out)

    def test_planted_upward_includes_fail_with_file_and_line(self):
        # (file, include, the folder refused): each is refused on its own.
        cases = [
            ('runtime/bytestr.cpp', 'driver/setup.h', 'runtime'),
            ('runtime/msg/msgout.cpp', 'codepage/cpreader.h', 'runtime/msg'),
            ('codepage/convert.cpp', 'engine/env/latch.h', 'codepage'),
            ('engine/env/shpool.cpp', 'schema/sccon.h', 'engine/*'),
            ('schema/sccon_standin.cpp', 'utilities/structure/mvclose.h', 'schema'),
        ]
        for rel, inc, folder in cases:
            with self.subTest(file=rel, include=inc):
                path = os.path.join(self.root, 'src', rel)
                with open(path) as f:
                    before = f.read()
                lines = before.count('\n')
                try:
                    with open(path, 'a') as f:
                        f.write('#include "%s"\n' % inc)
                    rc, out = run(self.root)
                    self.assertEqual(rc, 1, out)
                    self.assertIn('src/%s:%d: includes "%s": %s' % (rel, lines + 1, inc, folder),
                                  out)
                finally:
                    with open(path, 'w') as f:
                        f.write(before)
        self.assertEqual(run(self.root)[0], 0)

    def test_downward_and_same_layer_includes_pass(self):
        path = os.path.join(self.root, 'src', 'driver', 'main.cpp')
        with open(path) as f:
            before = f.read()
        try:
            with open(path, 'a') as f:
                f.write('#include "runtime/bytestr.h"\n#include "engine/env/latch.h"\n')
            rc, out = run(self.root)
            self.assertEqual(rc, 0, out)
        finally:
            with open(path, 'w') as f:
                f.write(before)


class SmallTable(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)

    def tree(self, exceptions, files):
        with open(os.path.join(self.root, 'ARCHITECTURE.md'), 'w') as f:
            f.write(SMALL_TABLE % exceptions)
        for rel, text in files.items():
            path = os.path.join(self.root, 'src', rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)

    def test_engine_folders_are_one_layer_and_exceptions_are_honoured(self):
        self.tree('| `src/base/a.cpp` | `top/t.h` | reason given |\n', {
            'base/a.cpp': '#include "top/t.h"\n#include "a.h"\n',
            'engine/x/x.cpp': '#include "engine/y/y.h"\n#include "base/a.h"\n',
            'engine/y/y.cpp': '#include "engine/x/x.h"\n',
            'top/t.cpp': '#include "engine/x/x.h"\n',
        })
        self.assertEqual(run(self.root), (0, ''))

    def test_unlisted_upward_include_fails(self):
        self.tree('', {'engine/x/x.cpp': '\n  #  include "top/t.h"\n'})
        rc, out = run(self.root)
        self.assertEqual(rc, 1)
        self.assertIn('src/engine/x/x.cpp:2: includes "top/t.h": engine/* (layer 1) may not '
                      'include top (layer 2)', out)

    def test_stale_exception_fails(self):
        self.tree('| `src/base/a.cpp` | `top/t.h` | once needed |\n', {'base/a.cpp': '\n'})
        rc, out = run(self.root)
        self.assertEqual(rc, 1)
        self.assertIn('src/base/a.cpp: listed exception "top/t.h" no longer exists', out)

    def test_unknown_folders_fail(self):
        self.tree('', {'other/o.cpp': '\n', 'base/a.cpp': '#include "nowhere/n.h"\n'})
        rc, out = run(self.root)
        self.assertEqual(rc, 1)
        self.assertIn('src/other/o.cpp: its folder is not in the layer table', out)
        self.assertIn('src/base/a.cpp:1: includes "nowhere/n.h", whose folder is not in the '
                      'layer table', out)

    def test_a_table_that_runs_upward_or_is_unreadable_is_refused(self):
        good = SMALL_TABLE % ''
        broken = {
            'upward': good.replace('| `base` | 0 base | `base` |',
                                   '| `base` | 0 base | `base`, `top` |'),
            'unnamed': good.replace('| `base` | 0 base | `base` |',
                                    '| `base` | 0 base | `base`, `mid` |'),
            'no section': good.replace('## Layers', '## Folders'),
            'no reason': SMALL_TABLE % '| `src/base/a.cpp` | `top/t.h` |  |\n',
        }
        for name, text in broken.items():
            with self.subTest(name):
                with open(os.path.join(self.root, 'ARCHITECTURE.md'), 'w') as f:
                    f.write(text)
                self.assertEqual(run(self.root)[0], 2)

if __name__ == '__main__':
    unittest.main()
