#!/usr/bin/env python3
"""The include check: every `#include "..."` under src/ must follow the
layer table of ARCHITECTURE.md, or be one of the exceptions listed there.

ARCHITECTURE.md is the one source. Its section "## Layers" holds two tables
that this script reads:
  - the folder table: | folder | layer | may include |, where a folder is a
    path under src/ (`engine/*` names every folder below engine/) and
    "may include" lists the folders its files may include;
  - the exception table: | file | includes | reason |, one row per include
    that runs against the layers and stays for the reason given.
A file belongs to the longest folder of the table that is a prefix of its
path. The check fails on an include the table does not allow and that is
not listed, on a listed exception that no longer exists (the list only goes
down), on a folder the table does not name, and on a table that lets a
folder include a higher layer.

Usage: check_includes.py [--root DIR] [--count]
  --root   the source tree holding ARCHITECTURE.md and src/ (default: the
           tree this script lives in)
  --count  print the number of listed exceptions and the folder pairs that
           include each other, then check
Exit status: 0 when the tree follows the table, 1 when not, 2 when the
table cannot be read.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CODE = re.compile(r'`([^`]*)`')


class TableError(Exception):
    pass


def split_row(line):
    cells = [c.strip() for c in line.strip().strip('|').split('|')]
    return cells


def read_tables(text):
    """The rows of the folder table and the exception table of the section
    "## Layers"."""
    start = text.find('\n## Layers')
    if start < 0:
        raise TableError('ARCHITECTURE.md has no section "## Layers"')
    end = text.find('\n## ', start + 1)
    section = text[start:end if end >= 0 else len(text)]
    tables = []
    current = None
    for line in section.splitlines():
        if line.startswith('|'):
            cells = split_row(line)
            if current is None:
                current = {'head': [c.lower() for c in cells], 'rows': []}
                tables.append(current)
            elif all(set(c) <= set('-: ') for c in cells):
                continue
            else:
                current['rows'].append(cells)
        else:
            current = None
    folders = exceptions = None
    for t in tables:
        if t['head'][:3] == ['folder', 'layer', 'may include']:
            folders = t['rows']
        elif t['head'][:3] == ['file', 'includes', 'reason']:
            exceptions = t['rows']
    if folders is None:
        raise TableError('no table | folder | layer | may include | under "## Layers"')
    if exceptions is None:
        raise TableError('no table | file | includes | reason | under "## Layers"')
    return folders, exceptions


def code_words(cell):
    words = CODE.findall(cell)
    return [w.strip() for w in words if w.strip()]


def parse_folders(rows):
    """{folder: (layer number, [folders it may include])}"""
    table = {}
    for cells in rows:
        if len(cells) < 3:
            raise TableError('folder row with fewer than three cells: %r' % cells)
        names = code_words(cells[0])
        m = re.match(r'\s*(\d+)', cells[1])
        if not names or not m:
            raise TableError('folder row without a `folder` or a layer number: %r' % cells)
        may = code_words(cells[2])
        for name in names:
            if name in table:
                raise TableError('folder %s listed twice' % name)
            table[name] = (int(m.group(1)), may)
    for name, (layer, may) in table.items():
        for other in may:
            if other not in table:
                raise TableError('%s may include %s, which the table does not name' % (name, other))
            if table[other][0] > layer:
                raise TableError('%s (layer %d) may include %s of the higher layer %d'
                                 % (name, layer, other, table[other][0]))
    return table


def parse_exceptions(rows):
    """{(file, include): reason}"""
    listed = {}
    for cells in rows:
        if len(cells) < 3:
            raise TableError('exception row with fewer than three cells: %r' % cells)
        files, incs, reason = code_words(cells[0]), code_words(cells[1]), cells[2].strip()
        if len(files) != 1 or not incs or not reason:
            raise TableError('exception row needs one `file`, its `include`s and a reason: %r'
                             % cells)
        for inc in incs:
            key = (files[0], inc)
            if key in listed:
                raise TableError('exception listed twice: %s includes %s' % key)
            listed[key] = reason
    return listed


def folder_of(path, table):
    """The longest folder of the table that holds `path` (relative to src/)."""
    best = None
    for name in table:
        prefix = name[:-1] if name.endswith('/*') else name + '/'
        if name.endswith('/*') and not path.startswith(prefix):
            continue
        if not name.endswith('/*') and not path.startswith(prefix):
            continue
        if best is None or len(prefix) > len(best[1]):
            best = (name, prefix)
    return best[0] if best else None


def scan(src):
    """Every source file under src/ (relative path) with its quoted includes
    as (line number, include)."""
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(('.h', '.cpp', '.c', '.hpp', '.inc')):
                continue
            full = os.path.join(dirpath, fn)
            rel = os.path.relpath(full, src).replace(os.sep, '/')
            includes = []
            with open(full, encoding='utf-8', errors='replace') as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        includes.append((n, m.group(1)))
            yield rel, includes


def check(root, count=False, out=sys.stdout):
    with open(os.path.join(root, 'ARCHITECTURE.md'), encoding='utf-8') as f:
        text = f.read()
    rows, exc_rows = read_tables(text)
    table = parse_folders(rows)
    listed = parse_exceptions(exc_rows)
    src = os.path.join(root, 'src')
    faults = []
    used = set()
    pairs = set()
    for rel, includes in scan(src):
        here = folder_of(rel, table)
        if here is None:
            faults.append('src/%s: its folder is not in the layer table' % rel)
            continue
        for n, inc in includes:
            if '/' not in inc:
                continue  # beside the file: same folder
            there = folder_of(inc, table)
            if there is None:
                faults.append('src/%s:%d: includes "%s", whose folder is not in the layer '
                              'table' % (rel, n, inc))
                continue
            if there != here:
                pairs.add((here, there))
            if there == here or there in table[here][1]:
                continue
            key = ('src/' + rel, inc)
            if key in listed:
                used.add(key)
                continue
            faults.append('src/%s:%d: includes "%s": %s (layer %d) may not include %s '
                          '(layer %d)' % (rel, n, inc, here, table[here][0], there,
                                          table[there][0]))
    for key in sorted(set(listed) - used):
        faults.append('%s: listed exception "%s" no longer exists (remove it from '
                      'ARCHITECTURE.md)' % key)
    if count:
        mutual = sorted({tuple(sorted(p)) for p in pairs if (p[1], p[0]) in pairs})
        print('listed exceptions: %d' % len(listed), file=out)
        print('folder pairs that include each other: %d' % len(mutual), file=out)
        for a, b in mutual:
            print('  %s <-> %s' % (a, b), file=out)
    for f in faults:
        print(f, file=out)
    if faults:
        print('include check: %d fault(s); the layer table is in ARCHITECTURE.md' % len(faults),
              file=out)
        return 1
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description='Check includes against the layer table.')
    ap.add_argument('--root', default=os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))))
    ap.add_argument('--count', action='store_true')
    args = ap.parse_args(argv)
    try:
        return check(args.root, args.count)
    except (TableError, OSError) as e:
        print('include check: %s' % e, file=sys.stderr)
        return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
