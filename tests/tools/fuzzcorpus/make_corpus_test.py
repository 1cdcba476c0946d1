#!/usr/bin/env python3
"""Tests of the seed generator (fuzz/corpus/make_corpus.py), run on a copy of
the corpora with a built tree:

    make_corpus_test.py BUILD_DIR

Inputs a fuzzer found and the corpora keep stay as they are, in the folders
of targets with seeds and without; a seed file that was changed is written
anew; the seeds the generator writes are those the corpora hold (compared
where the bytes do not depend on the machine's compiler); a missing corpus
folder is made."""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..'))
CORPUS = os.path.join(ROOT, 'fuzz', 'corpus')
SCRIPT = os.path.join(CORPUS, 'make_corpus.py')
BUILD = None

# Seeds whose bytes change from machine to machine or run to run: an object
# file the machine's cc makes, and logs that carry the time they were
# written. They must be there after a run; the object's bytes are not
# compared, the logs' are with that time blanked (the transaction-begin
# note's four bytes in the first block), so that a log whose format moved
# shows here as a seed to write anew.
TIMED = {os.path.join('bilog_fuzz', 'short'): (0x116, 0x11A),
         os.path.join('bilog_fuzz', 'spanning'): (0x116, 0x11A)}
VARYING = {os.path.join('elfsym_fuzz', 'object.o')} | set(TIMED)


def untimed(k, data):
    if k not in TIMED:
        return data
    a, b = TIMED[k]
    return data[:a] + bytes(b - a) + data[b:]


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def files(top):
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = p
    return out


class Run(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.corpus = os.path.join(cls.tmp, 'corpus')
        shutil.copytree(CORPUS, cls.corpus, ignore=shutil.ignore_patterns('*.py', '__pycache__'))
        cls.before = {k: read(p) for k, p in files(cls.corpus).items()}
        # Found inputs: in a target's folder the generator writes seeds to,
        # one named like no seed and one with a seed's name plus a suffix,
        # and in a folder it writes no seeds to.
        cls.found = {
            os.path.join('decimal_fuzz', 'crash-5e0f'): b'\x00' + b'9' * 70 + b'|-',
            os.path.join('birecover_fuzz', 'counter0.found'): bytes(range(40)),
            os.path.join('space_fuzz', 'minimized-1'): b'\xff\x00\x10',
        }
        for k, data in cls.found.items():
            with open(os.path.join(cls.corpus, k), 'wb') as f:
                f.write(data)
        # A seed changed since it was written, and a folder gone.
        cls.changed = os.path.join('paramfile_fuzz', 'options')
        with open(os.path.join(cls.corpus, cls.changed), 'wb') as f:
            f.write(b'-B garbage\n')
        shutil.rmtree(os.path.join(cls.corpus, 'collate_fuzz'))
        cls.run_ = subprocess.run([sys.executable, SCRIPT, BUILD, cls.corpus],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cls.after = files(cls.corpus)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_runs(self):
        self.assertEqual(self.run_.returncode, 0, self.run_.stderr)
        for k in sorted(VARYING):
            self.assertTrue(k in self.after, k + " is gone")

    def test_found_inputs_stay(self):
        for k, data in self.found.items():
            self.assertTrue(k in self.after, k + " is gone")
            self.assertEqual(read(self.after[k]), data, k)

    def test_nothing_is_removed(self):
        gone = sorted(k for k in self.before
                      if k not in self.after and not k.startswith('collate_fuzz' + os.sep))
        self.assertEqual(gone, [])

    def test_changed_seed_is_written_anew(self):
        self.assertEqual(read(self.after[self.changed]), self.before[self.changed])

    def test_missing_folder_is_made_with_its_seeds(self):
        made = sorted(k for k in self.after if k.startswith('collate_fuzz' + os.sep))
        self.assertEqual(made, [os.path.join('collate_fuzz', n) for n in ('dbcs', 'identity')])

    def test_seeds_are_the_corpora_ones(self):
        # Every file of the copy is now either one the corpora held, with
        # its bytes, or a planted found input: a generator that wrote other
        # bytes or another name shows here.
        for k, p in sorted(self.after.items()):
            if k in self.found or (k in VARYING and k not in TIMED):
                continue
            with self.subTest(file=k):
                self.assertTrue(k in self.before, k + " is not in the corpora")
                self.assertEqual(untimed(k, read(p)), untimed(k, self.before[k]))

    def test_second_run_changes_nothing(self):
        snapshot = os.path.join(self.tmp, 'snapshot')
        shutil.copytree(self.corpus, snapshot)
        r = subprocess.run([sys.executable, SCRIPT, BUILD, self.corpus],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        cmp = filecmp.dircmp(snapshot, self.corpus)
        stack, differ = [cmp], []
        while stack:
            c = stack.pop()
            differ += [os.path.join(c.left, n) for n in c.left_only + c.right_only + c.diff_files]
            stack += c.subdirs.values()
        differ = [d for d in differ if os.path.relpath(d, snapshot) not in VARYING]
        self.assertEqual(differ, [])


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
