#!/usr/bin/env python3
"""Tests of the local-time check (tools/sigcheck/check_timecalls.py): the
real tree passes; a small tree with a call of each kind planted fails with
the file and line of each, and the wrappers, comments, members and the
allowed file pass."""
import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'sigcheck'))
import check_timecalls  # noqa: E402

SOURCE = r'''
void f(time_t t, struct tm* out, char* buf) {
  localtime_r(&t, out);          // line 3
  ::ctime_r(&t, buf);            // line 4
  std::mktime(out);              // line 5
  tzset();                       // line 6
  gmtime_r(&t, out);             // line 7
  utlocaltime(&t, out);          // line 8: the wrapper
  utctime(&t, buf);              // line 9: the wrapper
  // localtime_r(&t, out) in a comment: line 10
  clock.mktime(out);             // line 11: a member of something else
  if (!localtime (&t)) return;   // line 12
}
'''


class CheckTimeCalls(unittest.TestCase):
    def test_real_tree_passes(self):
        checked, faults = check_timecalls.check(ROOT)
        self.assertEqual(faults, [])
        self.assertGreater(checked, 100)

    def test_planted_calls(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'src', 'x'))
            os.makedirs(os.path.join(root, 'src', 'runtime'))
            with open(os.path.join(root, 'src', 'x', 'a.cpp'), 'w') as f:
                f.write(SOURCE)
            with open(os.path.join(root, 'src', 'runtime', 'datetime.cpp'), 'w') as f:
                f.write(SOURCE)
            checked, faults = check_timecalls.check(root)
        self.assertEqual(checked, 2)
        lines = [int(f.split(':')[1]) for f in faults]
        self.assertEqual(lines, [3, 4, 5, 6, 7, 12])
        self.assertTrue(all(f.startswith(os.path.join('src', 'x', 'a.cpp')) for f in faults))


if __name__ == '__main__':
    unittest.main()
