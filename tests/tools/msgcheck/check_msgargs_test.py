#!/usr/bin/env python3
"""Tests of the message argument check (tools/msgcheck/check_msgargs.py):
the real tree passes; a small tree with a planted fault of each kind (an
argument missing, one too many, a text for a number, a number for a text, a
number not in the catalogue, in numbered messages, wrapper calls and inline
formats) fails with the file and line of each, and nothing else."""
import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'msgcheck'))
import check_msgargs  # noqa: E402

CATALOGUE = (
    "10\t%BThe file %s has %i blocks (10).\n"
    "11\t%BNo value here (11).\n"
    "12\t%BThe size %J<bytes> is too large (12).\n"
    "13\t%W%BUser %s, errno %e (13).\n"
)

SOURCE = r'''
namespace dak {
constexpr int kMsgSize = 12;
void f(dsmContext* ctx, const char* path, int n, std::string s) {
  msgn(10, {path, n});                                   // line 5: sound
  msgn(10, {path});                                      // line 6: missing
  msgn(11, {path});                                      // line 7: one too many
  msgn(10, {path, "many"});                              // line 8: text for a number
  msgn(10, {42, n});                                     // line 9: number for a text
  msgn(99);                                              // line 10: not in the catalogue
  msgn(kMsgSize);                                        // line 11: missing, by a constant
  dsmMsgnCallBack(ctx, 13, {s.c_str(), errno});          // line 12: sound
  dsmMsgnCallBack(ctx, n > 0 ? 10 : 11, {path, n});      // line 13: fits 10, not 11
  msgd("%BCopied %i of %i<blocks> (%s)", {n, n});        // line 14: format missing one
  msgd("%B100%% done: %s", {path});                      // line 15: sound
  msgn(n, {path});                                       // line 16: number not written: skipped
  cmdMsgn(ctx, 12, {static_cast<long long>(n), path});   // line 17: one too many
}
int msgn(int number, MsgArgs args);                      // line 19: a declaration
}
'''


class CheckMsgArgs(unittest.TestCase):
    def test_real_tree_passes(self):
        checked, faults = check_msgargs.check(ROOT)
        self.assertEqual(faults, [])
        self.assertGreater(checked, 1000)

    def test_planted_faults(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'messages'))
            os.makedirs(os.path.join(root, 'src', 'x'))
            with open(os.path.join(root, 'messages', 'x.txt'), 'w') as f:
                f.write(CATALOGUE)
            with open(os.path.join(root, 'src', 'x', 'a.cpp'), 'w') as f:
                f.write(SOURCE)
            checked, faults = check_msgargs.check(root)
        lines = sorted(int(f.split(':')[1]) for f in faults)
        self.assertEqual(lines, [6, 7, 8, 9, 10, 11, 13, 14, 17], faults)
        text = '\n'.join(faults)
        self.assertIn('src/x/a.cpp:6: message 10 takes 2 argument(s), the call passes 1', text)
        self.assertIn('src/x/a.cpp:8: message 10 argument 2 wants a number, the call passes "many"',
                      text)
        self.assertIn('src/x/a.cpp:9: message 10 argument 1 wants a text, the call passes 42', text)
        self.assertIn('src/x/a.cpp:10: message 99 is not in the catalogue', text)
        self.assertIn('src/x/a.cpp:13: message 11 takes 0 argument(s), the call passes 2', text)
        self.assertIn('src/x/a.cpp:14: format takes 3 argument(s), the call passes 2', text)
        self.assertEqual(checked, 12)  # 10 has no text; 13 counts both numbers


if __name__ == '__main__':
    unittest.main()
