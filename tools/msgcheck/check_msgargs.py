#!/usr/bin/env python3
"""The message argument check: every call under src/ that issues a message
with a number or an inline format written in the call must pass as many
arguments as the text has value directives, of a matching kind where the
argument's kind can be read from the source, and a numbered message must
be in the catalogue (messages/*.txt).

A missing argument prints "<?x>" in place of the value, an argument of the
wrong kind the same; an extra one is dropped without a word, which is
reported too since it shows the call and the text disagree.

Calls whose number is not written in the call (a variable, a table entry)
are not checked here; their texts are checked where the table is built or
by the tests of that road.

Directives (see src/runtime/msg/msgsub.cpp): %s %C %F %N take a text;
%i %l %D %d %t %b %p %x %X %j %J %c %n %e a number; %K %k any one argument.

Usage: check_msgargs.py [--root DIR]
Exit status: 0 when every checked call matches, 1 when not.
"""
import argparse
import glob
import os
import re
import sys

TEXT = set('sCFN')
NUMBER = set('ilDdtbpxXjJcne')
ANY = set('Kk')

# Callers that issue a numbered message: name -> (position of the number,
# position of the argument list). Local helpers of one file are listed with
# that file, since a name such as "report" means other things elsewhere.
NUMBERED = {
    'msgn': (0, 1), 'msgp': (1, 3), 'cmdMsgn': (1, 2), 'bkMsgn': (1, 2),
    'bkFatalMsgn': (1, 2), 'bmFatal': (1, 2), 'dsmMsgnCallBack': (1, 2),
    'dsmFatalMsgnCallBack': (1, 2), 'dsmMsgpCallBack': (1, 3), 'uplMsg': (1, 2),
    'rlbiFatal': (1, 2), 'shutdownFatal': (1, 2),
}
NUMBERED_LOCAL = {
    'src/codepage/wordtab_file.cpp': {'engineMsg': (1, 2)},
    'src/codepage/wordtab_shared.cpp': {'engineMsg': (1, 2)},
    'src/engine/api/fmaenable.cpp': {'report': (2, 3)},
    'src/engine/env/latch.cpp': {'fatal': (1, 2)},
    'src/engine/log/rlverify.cpp': {'finding': (3, 4)},
    'src/utilities/structure/stread.cpp': {'refuse': (0, 1)},
}
# Callers that issue an inline format: name -> (format, argument list).
FORMATTED = {
    'msgd': (0, 1), 'msgt': (0, 1), 'msgb': (1, 2), 'dsmMsgdCallBack': (1, 2),
    'dsmMsgtCallBack': (1, 2), 'uplSay': (1, 2), 'bkMsgd': (1, 2), 'bmFatalText': (1, 2),
}
FORMATTED_LOCAL = {
    'src/engine/env/latch.cpp': {'fatalText': (1, 2)},
    'src/driver/commands/dbusdb.cpp': {'say': (1, 2)},
}


def catalogue(root):
    texts = {}
    for path in glob.glob(os.path.join(root, 'messages', '*.txt')):
        with open(path, encoding='latin-1') as f:
            for line in f:
                m = re.match(r'^(\d+)\t(.*)$', line.rstrip('\n'))
                if m:
                    texts[int(m.group(1))] = m.group(2)
    return texts


def directives(text):
    """The kinds the text's value directives take, in order: T, N or ?."""
    kinds = []
    i = 0
    while i < len(text) - 1:
        if text[i] == '%':
            d = text[i + 1]
            if d in TEXT:
                kinds.append('T')
            elif d in NUMBER:
                kinds.append('N')
            elif d in ANY:
                kinds.append('?')
            i += 2
        else:
            i += 1
    return kinds


def literal_end(src, i):
    """Index just past the string or character literal opening at `i`."""
    j = i + 1
    while j < len(src) and src[j] != src[i]:
        j += 2 if src[j] == '\\' else 1
    return j + 1


def strip_comments(src):
    """Comments blanked (strings kept), so that positions stay."""
    out = []
    i = 0
    n = len(src)
    while i < n:
        c = src[i]
        if c in '"\'':
            j = literal_end(src, i)
            out.append(src[i:j])
            i = j
        elif src.startswith('//', i):
            j = src.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif src.startswith('/*', i):
            j = src.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', src[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def closing(src, at):
    """Index of the bracket closing the one at `at`."""
    depth = 0
    i = at
    while i < len(src):
        c = src[i]
        if c in '"\'':
            i = literal_end(src, i)
            continue
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def split_args(text):
    """Top-level comma-separated parts; template angles of casts count."""
    parts, cur = [], []
    depth = angle = 0
    i = 0
    while i < len(text):
        c = text[i]
        if c in '"\'':
            j = literal_end(text, i)
            cur.append(text[i:j])
            i = j
            continue
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == '<' and re.search(r'(_cast|noteGet|[A-Za-z_]+<?)\s*$', ''.join(cur[-1:])) and \
                re.search(r'(_cast|noteGet|numeric_limits|get)\s*$', ''.join(cur)):
            angle += 1
        elif c == '>' and angle > 0 and not ''.join(cur).endswith('-'):
            angle -= 1
        elif c == ',' and depth == 0 and angle == 0:
            parts.append(''.join(cur).strip())
            cur = []
            i += 1
            continue
        cur.append(c)
        i += 1
    if ''.join(cur).strip():
        parts.append(''.join(cur).strip())
    return parts


STRING = r'"(?:[^"\\]|\\.)*"'


def kind_of(arg):
    """T, N or ? (not known from the source alone)."""
    a = arg.strip()
    if re.fullmatch(r'(?:%s\s*)+' % STRING, a) or a.endswith(('.c_str()', '.data()')):
        return 'T'
    if re.fullmatch(r'-?(?:0x[0-9a-fA-F]+|\d+)[uUlL]*', a) or a == 'errno':
        return 'N'
    if re.match(r'static_cast<\s*(?:u?int\d+_t|int|long|long long|unsigned|unsigned long|'
                r'unsigned long long|size_t|short)\s*>', a) or a.startswith('sizeof'):
        return 'N'
    m = re.fullmatch(r'[^?]+\?(.+):(.+)', a)
    if m:
        k1, k2 = kind_of(m.group(1)), kind_of(m.group(2))
        if k1 == k2:
            return k1
    return '?'


def constants(src):
    found = {}
    for m in re.finditer(r'\b(?:constexpr|const)\s+(?:int|int32_t|int16_t|unsigned|long)\s+'
                         r'((?:\w+\s*=\s*\d+\s*,\s*)*\w+\s*=\s*\d+)\s*;', src):
        for name, value in re.findall(r'(\w+)\s*=\s*(\d+)', m.group(1)):
            found[name] = int(value)
    return found


def numbers_of(expr, local, shared):
    """The message numbers an expression may give, or None when not written."""
    e = expr.strip()
    if re.fullmatch(r'\d+', e):
        return [int(e)]
    m = re.fullmatch(r'[^?]+\?\s*([\w:]+)\s*:\s*([\w:]+)', e)
    if m:
        a = numbers_of(m.group(1), local, shared)
        b = numbers_of(m.group(2), local, shared)
        return a + b if a is not None and b is not None else None
    name = e.split('::')[-1]
    if name in local:
        return [local[name]]
    if len(shared.get(name, ())) == 1:
        return list(shared[name])
    return None


def check(root):
    texts = catalogue(root)
    sources = {}
    for dirpath, _, files in os.walk(os.path.join(root, 'src')):
        for f in files:
            if f.endswith(('.cpp', '.h')):
                path = os.path.join(dirpath, f)
                with open(path, encoding='latin-1') as fh:
                    sources[os.path.relpath(path, root)] = strip_comments(fh.read())
    shared = {}
    local_consts = {}
    for rel, src in sources.items():
        local_consts[rel] = constants(src)
        for name, value in local_consts[rel].items():
            shared.setdefault(name, set()).add(value)

    faults = []
    checked = 0
    for rel, src in sorted(sources.items()):
        if rel.startswith('src/runtime/msg/'):
            continue  # the layer itself forwards what it is given
        numbered = dict(NUMBERED, **NUMBERED_LOCAL.get(rel, {}))
        formatted = dict(FORMATTED, **FORMATTED_LOCAL.get(rel, {}))
        names = sorted(set(numbered) | set(formatted), key=len, reverse=True)
        for m in re.finditer(r'(?<![\w.>:])(' + '|'.join(names) + r')\s*\(', src):
            before = src[max(0, m.start() - 40):m.start()]
            if re.search(r'(?:\bint|\bvoid|\bbool|\bchar\*|&)\s*$', before):
                continue  # a declaration or definition
            end = closing(src, m.end() - 1)
            if end < 0:
                continue
            args = split_args(src[m.end():end])
            line = src.count('\n', 0, m.start()) + 1
            where = '%s:%d' % (rel, line)
            name = m.group(1)
            if name == 'refuse' and args and args[0].startswith('Form::'):
                args = args[1:3]  # refuse(form, number, args, number, args)
                pos = (0, 1)
            else:
                pos = numbered.get(name) or formatted.get(name)
            if len(args) <= pos[0]:
                continue
            given = args[pos[1]] if len(args) > pos[1] else '{}'
            if not given.startswith('{'):
                continue  # a list passed on from elsewhere
            values = split_args(given.strip()[1:-1])
            if name in formatted and name not in numbered:
                fmt = args[pos[0]].strip()
                if not re.fullmatch(r'(?:%s\s*)+' % STRING, fmt):
                    continue
                wanted = directives(''.join(re.findall(STRING, fmt)))
                label = 'format'
            else:
                nums = numbers_of(args[pos[0]], local_consts[rel], shared)
                if nums is None or nums == [0]:
                    continue
                for n in nums:
                    if n not in texts:
                        faults.append('%s: message %d is not in the catalogue' % (where, n))
                wanted = None
                for n in nums:
                    if n in texts:
                        wanted = directives(texts[n])
                        label = 'message %d' % n
                        checked += 1
                        faults.extend(compare(where, label, wanted, values))
                continue
            checked += 1
            faults.extend(compare(where, label, wanted, values))
    return checked, faults


def compare(where, label, wanted, values):
    if len(wanted) != len(values):
        return ['%s: %s takes %d argument(s), the call passes %d' %
                (where, label, len(wanted), len(values))]
    out = []
    for i, (w, v) in enumerate(zip(wanted, values)):
        k = kind_of(v)
        if w != '?' and k != '?' and k != w:
            out.append('%s: %s argument %d wants a %s, the call passes %s' %
                       (where, label, i + 1, 'text' if w == 'T' else 'number', v))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    opts = ap.parse_args()
    checked, faults = check(opts.root)
    for f in faults:
        print(f)
    print('%d call(s) checked, %d fault(s)' % (checked, len(faults)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
