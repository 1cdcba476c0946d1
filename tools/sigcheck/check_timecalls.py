#!/usr/bin/env python3
"""The local-time check: no file under src/ calls the C library's local-time
functions itself, outside src/runtime/datetime.cpp. The library holds a lock
of its own through them that a second entry by the same thread waits on for
ever, and a terminate signal's handler stamps its log lines with the local
time: the calls are made through runtime/datetime.h, under the heap mark a
handler waits for. Prints each call found as FILE:LINE: TEXT; exits 1 when
there is one."""
import argparse
import os
import re
import sys

# The functions that take the library's time-zone lock (strftime only for
# the zone's name, %Z, which the program does not print).
CALL = re.compile(r'(?<![\w.>])(?:::|std::)?(localtime|localtime_r|gmtime|gmtime_r|ctime|ctime_r|'
                  r'asctime_r|mktime|timegm|timelocal|tzset)\s*\(')
ALLOWED = {os.path.join('src', 'runtime', 'datetime.cpp')}


def strip_comment(line):
    at = line.find('//')
    return line if at < 0 else line[:at]


def check(root):
    """(files checked, ["file:line: text", ...])."""
    faults = []
    checked = 0
    for top, _, names in os.walk(os.path.join(root, 'src')):
        for name in sorted(names):
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            checked += 1
            if rel in ALLOWED:
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                for n, line in enumerate(f, 1):
                    if CALL.search(strip_comment(line)):
                        faults.append(f'{rel}:{n}: {line.strip()}')
    return checked, faults


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--root', default='.')
    args = ap.parse_args()
    checked, faults = check(args.root)
    for f in faults:
        print(f)
    if faults:
        print(f'{len(faults)} local-time call(s) outside runtime/datetime.cpp: '
              'call utlocaltime, utctime, utTmToTime or utTzSet instead', file=sys.stderr)
        return 1
    print(f'{checked} files, no local-time call outside runtime/datetime.cpp')
    return 0


if __name__ == '__main__':
    sys.exit(main())
