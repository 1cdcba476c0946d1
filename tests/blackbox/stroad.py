#!/usr/bin/env python3
"""Seeded structure descriptions on the whole road of the installed dakutil.

Each seed gives one description of valid and near-boundary shapes: before-
image extents fixed and variable, the schema area with and without records
per block, data areas numbered with gaps up to the top of their range, every
cluster size, fixed extent sizes on and off the block and cluster sizes,
variable extents with and without a maximum, many extents in one area,
transaction-log, temp and after-image lines, paths relative to the working
directory, in a subfolder and absolute. For each:

- `dakstrct create -validate` and `dakstrct create` agree, and a refused
  description leaves no file but the description (and the database log);
- an accepted one takes the copy of the seed of its block size, `describe`
  shows the block size and the largest cluster the description asked for,
  every extent is where the description put it, `bigrow 1` and
  `truncate bi` take work, and `describe` opens it again.

Usage: stroad.py DUZ WORKDIR FIRST_SEED END_SEED
Prints one line per failure and closes with "N passed, N failed".
"""
import os
import random
import re
import shutil
import subprocess
import sys

SEEDS = {1024: "empty1024", 2048: "empty2048", 4096: "empty", 8192: "empty8192"}


def make(rng, folder):
    """Returns (block size, description text, largest cluster, extent files)."""
    bs = rng.choice(sorted(SEEDS))
    lines, files = [], []
    counters = {}

    def where():
        c = rng.random()
        if c < 0.6:
            return ".", ""
        if c < 0.8:
            return "sub", "sub/"
        return folder + "/sub", "sub/"

    def extent(kind, area=None):
        key = (kind, area)
        counters[key] = counters.get(key, 0) + 1
        return counters[key]

    def name(kind, area, n):
        if kind == "d" and area != 6:
            return "g_%d.d%d" % (area, n)
        return "g.%s%d" % (kind, n)

    # Before-image: fixed extents, the last variable (a maximum that holds
    # the log's four first clusters, or none).
    for i in range(rng.randint(0, 2)):
        p, d = where()
        lines.append("b %s f %d" % (p, rng.choice([32, 33, 100, 1024])))
        files.append(d + name("b", 3, extent("b")))
    p, d = where()
    lines.append("b %s%s" % (p, rng.choice(["", " v 2048"])))
    files.append(d + name("b", 3, extent("b")))

    # The schema area: cluster size 1, records per block given or not; a
    # variable last extent, since the seed's copy grows it.
    numbering = rng.choice(["", ":6", ":6,1", ":6,32", ":6,256", ":6;1", ":6,64;1"])
    for i in range(rng.choice([0, 0, 1])):
        p, d = where()
        lines.append('d "Schema Area"%s %s f %d' % (numbering, p, rng.choice([32, 64, 129])))
        files.append(d + name("d", 6, extent("d", 6)))
    p, d = where()
    lines.append('d "Schema Area"%s %s' % (numbering, p))
    files.append(d + name("d", 6, extent("d", 6)))

    largest = 1
    used = set()
    for a in range(rng.randint(0, 5)):
        n = rng.choice([7, 8, 9, 100, 1000, 31999, 32000, rng.randint(7, 32000)])
        if n in used:
            continue
        used.add(n)
        rpb = rng.choice([1, 2, 4, 8, 16, 32, 64, 128, 256])
        cl = rng.choice([1, 8, 64, 512])
        largest = max(largest, cl)
        ckb = cl * bs // 1024
        many = rng.random() < 0.1
        count = rng.choice([30, 60]) if many else rng.randint(1, 4)

        def fixed():
            if many:
                return max(32, ckb)
            return max(32, rng.choice([ckb, ckb + 1, 2 * ckb + 7, 3 * ckb, 1024 if ckb <= 1024 else ckb]))

        for e in range(count - 1):
            p, d = where()
            lines.append('d "Area %d":%d,%d;%d %s f %d' % (n, n, rpb, cl, p, fixed()))
            files.append(d + name("d", n, extent("d", n)))
        last = rng.choice(["", " v %d" % max(32, rng.choice([ckb, 2 * ckb, 4096])), " f %d" % fixed()])
        p, d = where()
        lines.append('d "Area %d":%d,%d;%d %s%s' % (n, n, rpb, cl, p, last))
        files.append(d + name("d", n, extent("d", n)))

    for i in range(rng.choice([0, 0, 1, 2])):
        p, d = where()
        lines.append("t %s f %d" % (p, rng.choice([32, 128])))
        files.append(d + name("t", 4, extent("t")))
    if rng.random() < 0.2:
        p, d = where()
        lines.append("z %s" % p)
    for i in range(rng.choice([0, 0, 1, 2])):
        p, d = where()
        lines.append("a %s%s" % (p, rng.choice(["", " f 32", " f 128"])))
        files.append(d + name("a", 0, extent("a")))
    return bs, "\n".join(lines) + "\n", largest, files


def run(duz, args, cwd):
    p = subprocess.run([duz + "/bin/_dbutil"] + args, cwd=cwd, capture_output=True, text=True,
                       env=dict(os.environ, DUZ=duz), timeout=300, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout + p.stderr


def others(folder):
    left = []
    for root, dirs, names in os.walk(folder):
        for n in names:
            rel = os.path.relpath(os.path.join(root, n), folder)
            if rel not in ("g.st", "g.lg"):
                left.append(rel)
    return sorted(left)


def road(duz, work, seed):
    """Returns "" when the road holds, else what failed."""
    rng = random.Random(seed)
    folder = os.path.join(work, "s%d" % seed)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder + "/sub")
    bs, text, largest, files = make(rng, folder)
    with open(folder + "/g.st", "w") as f:
        f.write(text)

    def fail(what, out):
        return "%s\n--- block size %d, description:\n%s--- output:\n%s" % (what, bs, text, out[-2000:])

    rv, ov = run(duz, ["dakstrct", "create", "g", "g.st", "-blocksize", str(bs), "-validate"], folder)
    if others(folder):
        return fail("the validation left %s" % others(folder), ov)
    rc, oc = run(duz, ["dakstrct", "create", "g", "g.st", "-blocksize", str(bs)], folder)
    if (rv == 0) != (rc == 0):
        return fail("validation %d but create %d" % (rv, rc), ov + oc)
    if rc != 0:
        if others(folder):
            return fail("the refused create left %s" % others(folder), oc)
        shutil.rmtree(folder)
        return ""
    for f in files:
        if not os.path.isfile(os.path.join(folder, f)):
            return fail("no extent %s" % f, oc)
    steps = [["dakcopy", os.path.join(duz, SEEDS[bs]), "g"], ["g", "-C", "describe"],
             ["g", "-C", "bigrow", "1"], ["g", "-C", "truncate", "bi"], ["g", "-C", "describe"]]
    for args in steps:
        r, o = run(duz, args, folder)
        if r != 0:
            return fail("%s: status %d" % (" ".join(args), r), o)
        if args[-1] == "describe":
            b = re.search(r"^Block Size\s*:\s*(\d+)", o, re.M)
            c = re.search(r"^Largest Cluster\s*:\s*(\d+)", o, re.M)
            if not b or int(b.group(1)) != bs or not c or int(c.group(1)) != largest:
                return fail("describe: want block size %d, largest cluster %d" % (bs, largest), o)
    if os.path.exists(folder + "/g.lk"):
        return fail("a lock file is left", "")
    shutil.rmtree(folder)
    return ""


def main():
    duz, work, first, end = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    passed = failed = 0
    for seed in range(first, end):
        what = road(duz, work, seed)
        if what:
            failed += 1
            print("seed %d: %s" % (seed, what))
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
