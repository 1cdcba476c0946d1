#!/usr/bin/env python3
"""Checks the lines decimal_fuzz prints with DECIMAL_FUZZ_EMIT set against
Python's decimal module and exact fractions:

    DECIMAL_FUZZ_EMIT=1 decimal_fuzz -runs=0 DIR 2>/dev/null | python3 decimal_oracle.py

Each line holds an input's operands and results as name=rc:sign,digits,
scale,state ("_" for no digits). Prints one line per disagreement and a
closing count; exits 1 when any line disagrees. The division precision is
the process default (10), or the first argument.
"""
import sys
from decimal import Decimal, getcontext, ROUND_HALF_UP
from fractions import Fraction

getcontext().prec = 3000
P = int(sys.argv[1]) if len(sys.argv) > 1 else 10


class Val:
    def __init__(self, field):
        rc, rest = field.split(':', 1)
        sign, digits, scale, state = rest.split(',')
        self.rc = int(rc)
        self.sign = int(sign)
        self.digits = '' if digits == '_' else digits
        self.n = len(self.digits)
        self.scale = int(scale)
        self.state = int(state)
        mag = Fraction(int(self.digits or '0'), 10 ** self.scale)
        self.value = -mag if self.sign == 0 else mag

    def intdigits(self):
        return max(self.n - self.scale, 0)


def text_of(v):
    whole = v.digits[:v.n - v.scale] if v.n > v.scale else ''
    frac = v.digits[max(v.n - v.scale, 0):].rjust(v.scale, '0') if v.scale else ''
    return ('-' if v.sign == 0 else '') + (whole or '0') + ('.' + frac if v.scale else '')


def canonical_digits(x):
    """Digits of |x| without leading integer or trailing fraction zeros:
    the integer part's digits (zeros at its end count) and the fraction's."""
    x = abs(x)
    whole = x.numerator // x.denominator
    frac = x - whole
    n = len(str(whole)) if whole else 0
    places = 0
    while frac.denominator != 1:
        frac *= 10
        frac -= frac.numerator // frac.denominator
        places += 1
    return n + places


def round_half_up(x, places):
    q = Decimal(x.numerator) / Decimal(x.denominator)
    return Fraction(q.quantize(Decimal(1).scaleb(-places), rounding=ROUND_HALF_UP))


def check(f):
    errs = []
    a = Val(f['a'])
    b = Val(f['b']) if 'b' in f else None
    if 'text' in f and f['text'] != text_of(a):
        errs.append(f"text {f['text']} want {text_of(a)}")
    if 'round' in f:
        r, places = Val(f['round']), int(f['places'])
        want = round_half_up(a.value, places)
        n = canonical_digits(want)
        if r.rc == 0:
            if r.value != want:
                errs.append(f'round to {places}: {text_of(r)} want {want}')
            if n > 50:
                errs.append(f'round to {places}: {n} digits accepted')
        elif n <= 50:
            errs.append(f'round to {places}: refused ({r.rc}) with {n} digits')
    if 'norm' in f:
        m = Val(f['norm'])
        e = m.rc
        got = m.value * Fraction(10) ** e
        if a.value == 0:
            if m.n != 0 or e != 0:
                errs.append(f'norm of zero: {m.digits} e{e}')
        elif got != a.value or m.scale != 0 or m.digits[0] == '0' or m.digits[-1] == '0':
            errs.append(f'norm: {text_of(m)} e{e}')
    if b is None:
        return errs
    if 'diff' in f:
        d = Val(f['diff'])
        width = max(a.intdigits(), b.intdigits()) + max(a.scale, b.scale) + 2
        if d.rc == 0:
            if d.value != a.value - b.value:
                errs.append(f'diff: {text_of(d)} want {a.value - b.value}')
        elif width <= 77:
            errs.append(f'diff: refused ({d.rc}) at width {width}')
    if 'prod' in f:
        m = Val(f['prod'])
        if m.rc == 0:
            if m.value != a.value * b.value:
                errs.append(f'prod: {text_of(m)} want {a.value * b.value}')
        elif a.n + b.n <= 255 and a.scale + b.scale <= 255:
            errs.append(f'prod: refused ({m.rc}) with {a.n}+{b.n} digits')
    if 'quot' in f:
        q = Val(f['quot'])
        if b.value == 0:
            if q.rc != 0 or (q.state & 0x7F) != 2:
                errs.append(f'quot by zero: rc {q.rc} state {q.state}')
        elif q.rc == 0:
            x = a.value / b.value
            t = Fraction(abs(x.numerator) * 10 ** (P + 1) // x.denominator, 10 ** (P + 1))
            want = t if x >= 0 else -t
            # a quotient that truncates to zero may come without digits
            if q.value != want or (q.scale != P + 1 and q.n != 0):
                errs.append(f'quot: {text_of(q)} want {want}')
        else:
            x = a.value / b.value
            need = len(str(abs(x.numerator) // x.denominator)) + P + 1
            if q.rc != 2 or need <= 255:
                errs.append(f'quot: refused ({q.rc}) with {need} digits')
    return errs


bad = lines = 0
for line in sys.stdin:
    line = line.strip()
    if '=' not in line or not line.startswith('a='):
        continue
    lines += 1
    fields = dict(kv.split('=', 1) for kv in line.split(' '))
    errs = check(fields)
    if errs:
        bad += 1
        print(line)
        for e in errs:
            print('  ' + e)
print(f'{lines - bad} passed, {bad} failed')
sys.exit(1 if bad else 0)
