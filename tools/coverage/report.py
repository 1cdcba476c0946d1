#!/usr/bin/env python3
"""Line and branch coverage of a coverage build (cmake -DDAK_COVERAGE=ON).

Runs gcov (its JSON output, gcc 9 or later) over every .gcda file of the
library under BUILD and prints, per folder and per file of the source tree,
lines and branches executed; with --functions N the N functions with the
most unexecuted lines, with --lines FILE the unexecuted lines of one file.
Branches that only exceptions take are left out.

    python3 tools/coverage/report.py BUILD [--root .] [--folders src/engine src/driver]
"""
import argparse
import collections
import json
import os
import subprocess
import sys


def gcov_json(gcda, cwd):
    out = subprocess.run(["gcov", "--json-format", "--stdout", "-b", gcda], cwd=cwd,
                         capture_output=True, text=True)
    for line in out.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            yield json.loads(line)


def collect(build, root):
    lines = collections.defaultdict(dict)     # file -> line -> count
    branches = collections.defaultdict(dict)  # file -> (line, i) -> count
    funcs = collections.defaultdict(lambda: [0, 0, None, 0])  # (file, name) -> [lines, missed, start, calls]
    objdir = os.path.join(build, "src")
    for d, _, names in os.walk(objdir):
        for n in names:
            if not n.endswith(".gcda"):
                continue
            for doc in gcov_json(os.path.join(d, n), d):
                for f in doc.get("files", []):
                    path = os.path.normpath(os.path.join(doc.get("current_working_directory", d), f["file"]))
                    rel = os.path.relpath(path, root)
                    if rel.startswith(".."):
                        continue
                    L = lines[rel]
                    B = branches[rel]
                    for ln in f["lines"]:
                        k = ln["line_number"]
                        L[k] = L.get(k, 0) + ln["count"]
                        i = 0
                        for br in ln.get("branches", []):
                            if br.get("throw"):
                                continue
                            B[(k, i)] = B.get((k, i), 0) + br["count"]
                            i += 1
                    for fn in f.get("functions", []):
                        key = (rel, fn.get("demangled_name", fn["name"]))
                        e = funcs[key]
                        e[2] = fn["start_line"]
                        e[3] += fn["execution_count"]
                        e.append((fn["start_line"], fn["end_line"]))
    return lines, branches, funcs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--root", default=".")
    ap.add_argument("--folders", nargs="*", default=["src/engine", "src/utilities", "src/driver", "src/runtime"])
    ap.add_argument("--files", action="store_true", help="a line per file")
    ap.add_argument("--functions", type=int, default=0)
    ap.add_argument("--lines", default=None)
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    lines, branches, funcs = collect(os.path.abspath(a.build), root)

    def pct(x, n):
        return f"{100.0 * x / n:5.1f}%" if n else "   - "

    per_folder = collections.defaultdict(lambda: [0, 0, 0, 0])
    rows = []
    for f in sorted(lines):
        folder = next((p for p in a.folders if f.startswith(p + "/")), None)
        if not folder:
            continue
        L, B = lines[f], branches[f]
        lh = sum(1 for c in L.values() if c > 0)
        bh = sum(1 for c in B.values() if c > 0)
        s = per_folder[folder]
        s[0] += lh; s[1] += len(L); s[2] += bh; s[3] += len(B)
        rows.append((len(L) - lh, f, lh, len(L), bh, len(B)))
    print(f"{'folder':28} {'lines':>16} {'':>6} {'branches':>16} {'':>6}")
    tot = [0, 0, 0, 0]
    for folder in a.folders:
        s = per_folder[folder]
        tot = [x + y for x, y in zip(tot, s)]
        print(f"{folder:28} {s[0]:7}/{s[1]:<8} {pct(s[0], s[1])} {s[2]:7}/{s[3]:<8} {pct(s[2], s[3])}")
    print(f"{'total':28} {tot[0]:7}/{tot[1]:<8} {pct(tot[0], tot[1])} {tot[2]:7}/{tot[3]:<8} {pct(tot[2], tot[3])}")
    if a.files:
        print("\nunexecuted lines per file (most first)")
        for miss, f, lh, ln, bh, bn in sorted(rows, reverse=True):
            print(f"{miss:6} {f:60} lines {pct(lh, ln)} branches {pct(bh, bn)}")
    if a.functions:
        res = []
        for (f, name), e in funcs.items():
            if not any(f.startswith(p + "/") for p in a.folders):
                continue
            spans = e[4:]
            ls = set()
            for s0, s1 in spans:
                ls.update(k for k in range(s0, s1 + 1) if k in lines[f])
            missed = sum(1 for k in ls if lines[f][k] == 0)
            res.append((missed, len(ls), e[3], f, e[2], name))
        print(f"\nfunctions with the most unexecuted lines")
        for missed, n, calls, f, start, name in sorted(res, reverse=True)[:a.functions]:
            print(f"{missed:5}/{n:<5} calls {calls:<8} {f}:{start} {name[:90]}")
    if a.lines:
        L = lines.get(a.lines, {})
        miss = sorted(k for k, c in L.items() if c == 0)
        print(f"\nunexecuted lines of {a.lines}: {len(miss)}")
        print(" ".join(map(str, miss)))


if __name__ == "__main__":
    sys.exit(main())
