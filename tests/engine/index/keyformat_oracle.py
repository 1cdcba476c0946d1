#!/usr/bin/env python3
"""Key-string encoder written from the format's rules, independent of the
C++ code: reads one key per line and prints its bytes in hex.

Line:  KIND INDEX COMP...
COMP:  TYPE:FLAGS:VALUE, FLAGS a hex indicator word, VALUE by type:
  1 13 14 text     hex bytes after "x" ("x" alone is empty)
  2 3 5 17 18 19   integer          4 BOOL   integer
  6 BIG            integer          7 FLOAT  8 hex digits of the float's bits
  8 DOUBLE         16 hex digits    9 DATE   Y-M-D (proleptic Gregorian)
  10 TIME          H.M.S.MS         11 16    DAY,TIME (the two words)
  12 DECIMAL       SIGN/DIGITS/SCALE (digits as a string)
With --cmp-decimal the lines are instead "A B" decimal texts and the
output is -1, 0 or 1 per line (Python's decimal ordering).
"""
import datetime
import struct
import sys
from decimal import Decimal


# ---- the variable-length integer forms: their byte counts -----------------

def slng_len32(v):
    if v == 0:
        return 0
    if -127 <= v <= 127:
        return 1
    if -127 <= (v >> 8) <= 126:
        return 2
    if -127 <= (v >> 16) <= 126:
        return 3
    return 4


def slng_len64(v):
    if -2**31 <= v < 2**31:
        return slng_len32(v)
    for n, shift in ((5, 32), (6, 40), (7, 48)):
        if -127 <= (v >> shift) <= 126:
            return n
    return 8


def sulng_len(v, maxlen):
    if v == 0:
        return 0
    if v <= 0xFF:
        return 1
    for n in range(2, min(maxlen, 8)):
        if v < (0xFF << (8 * (n - 1))):
            return n
    return maxlen


def tail(v, n):
    return bytearray((v % (1 << (8 * n))).to_bytes(n, 'big')) if n else bytearray()


# ---- external forms --------------------------------------------------------

def long_form(v):
    # The closed form: least L with -2^(8L-4) <= v < 2^(8L-4).
    L = next(L for L in range(1, 6) if -2**(8*L - 4) <= v < 2**(8*L - 4))
    nib = 4 + L if v >= 0 else 5 - L
    return tail((nib << (8*L - 4)) | (v % 2**(8*L - 4)), L)


def ulong_form(v):
    L = next(L for L in range(1, 6) if v < 2**(8*L - 4))
    return tail((L << (8*L - 4)) | v, L)


def long64_form(v):
    k = slng_len64(v)
    b = tail(v, k)
    small = -2**32 <= v < 0
    if 1 <= k <= 5 and small and b[0] >> 4 == 0xF:
        b[0] &= 0x0F
    if k == 0 or b[0] > 0x0F or (k == 8 and b[0] != 0):
        b.insert(0, 0x0F if v < 0 else 0)
    L = len(b)
    if v >= 0:
        b[0] = 0xCF if L == 9 else b[0] | ((4 + L) << 4)
    elif small:
        b[0] |= (5 - L) << 4
    else:
        b[0] = 20 - L
    return b


def ulong64_form(v):
    k = sulng_len(v, 8)
    b = tail(v, k)
    if k == 0 or b[0] > 0x0F:
        b.insert(0, 0)
    b[0] |= len(b) << 4
    return b


def big_form(v):
    if -2**31 <= v < 2**31:
        b = tail(v, slng_len32(v))
    else:
        high = v >> 32
        b = tail(high, slng_len32(high)) + tail(v & 0xFFFFFFFF, 4)
    if v < 0 and b[0] >> 4 == 0xF:
        b[0] &= 0x0F
    if len(b) == 0 or b[0] > 0x0F or (len(b) > 6 and v >= 0):
        b.insert(0, 0x0F if v < 0 else 0)
    L = len(b)
    if v >= 0 and L <= 6:
        b[0] |= (8 + L) << 4
    elif v >= 0:
        b[0] = 0xF0 + (L - 7)
    else:
        b[0] |= (9 - L) << 4
    return b


def double_form(x):
    b = bytearray(struct.pack('>d', x))
    if b[0] & 0x80:
        return bytearray(~c & 0xFF for c in b)
    b[0] |= 0x80
    return b


def decimal_form(sign, digits, scale, desc):
    ds = [int(c) for c in digits]
    lz = 0
    while lz < len(ds) and ds[lz] == 0:
        lz += 1
    if lz == len(ds):
        out, negative, remember = bytearray([0x80]), False, True
    else:
        negative = sign == 0
        sig = ds[lz:]
        out = bytearray([32 + (len(ds) - scale) - lz])
        for i in range(0, len(sig), 2):
            hi = sig[i] + 1
            lo = sig[i + 1] + 1 if i + 1 < len(sig) else 1
            out.append((hi << 4) | lo)
        while len(out) > 1 and out[-1] == 0x11:  # both digits zero
            out.pop()
        out[0] |= 0x80
        remember = False
        if len(out) > 1 and (out[-1] & 0x0F) in (0, 1):
            out[-1] &= 0xF0
        elif negative:
            out.append(0)
        else:
            remember = True
        if negative:
            out = bytearray(~c & 0xFF for c in out)
    if desc and remember:
        out.append(0)
    return out


DAY_OFFSET = 2451546 - datetime.date(2000, 1, 1).toordinal()  # day number of an ordinal


def external(t, value, desc):
    """The bytes before inversion, and whether a descending text end byte follows."""
    if t in (1, 13, 14):
        return bytearray.fromhex(value[1:]), True
    if t == 4:
        return bytearray([1 if int(value) else 0]), False
    if t in (2, 3, 5):
        return long_form(int(value)), False
    if t == 17:
        return ulong_form(int(value)), False
    if t == 18:
        return long64_form(int(value)), False
    if t == 19:
        return ulong64_form(int(value)), False
    if t == 6:
        return big_form(int(value)), False
    if t == 7:
        return double_form(struct.unpack('>f', bytes.fromhex(value))[0]), False
    if t == 8:
        return double_form(struct.unpack('>d', bytes.fromhex(value))[0]), False
    if t == 9:
        y, m, d = (int(x) for x in value.split('-'))
        return long_form(datetime.date(y, m, d).toordinal() + DAY_OFFSET - 2433405), False
    if t == 10:
        h, mi, s, ms = (int(x) for x in value.split('.'))
        return long_form(((h * 60 + mi) * 60 + s) * 1000 + ms), False
    if t in (11, 16):
        day, time = (int(x) for x in value.split(','))
        return big_form(day * 2**32 + (time & 0xFFFFFFFF)), False
    if t == 12:
        sign, digits, scale = value.split('/')
        return decimal_form(int(sign), digits, int(scale), desc), False
    raise ValueError('type %d' % t)


def escape(b):
    out = bytearray()
    for c in b:
        out += {0x00: b'\x01\xfe', 0x01: b'\x01\xff', 0xFF: b'\xff\x01'}.get(c, bytes([c]))
    return out


def component(item, first):
    t, flags, value = item.split(':', 2)
    t, flags = int(t), int(flags, 16)
    desc = bool(flags & 0x08)
    if flags & 0x20:
        return bytearray(b'\x00') if first else bytearray()
    if flags & 0x10:
        return bytearray(b'\xff\xff\x00')
    if flags & 0x140:
        return bytearray(b'\x01\xfb\x00' if desc else b'\xff\xfc\x00')
    ex, is_text = external(t, value, desc)
    if desc and is_text:
        ex.append(0)
    if desc:
        ex = bytearray(~c & 0xFF for c in ex)
    if not ex:
        return bytearray(b'\x01\xf0\x00')
    return escape(ex) + b'\x00'


def key(line):
    words = line.split()
    kind, index = int(words[0]), int(words[1])
    comps = bytearray()
    for item in words[2:]:
        comps += component(item, not comps)
    if len(words) == 2:
        comps = bytearray(b'\x01\xf0\x00')
    n = len(comps)
    if kind == 3:
        head = struct.pack('>HHH', n + 6, n + 2, index)
    elif kind == 5:
        head = struct.pack('=H', n + 2)
    else:
        head = struct.pack('>HHHBBH', n + 4, n + 4, 0, 0, 0, index)
    return head + comps


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--cmp-decimal':
        for line in sys.stdin:
            a, b = (Decimal(x) for x in line.split())
            print((a > b) - (a < b))
        return
    for line in sys.stdin:
        if line.strip():
            print(key(line).hex())


main()
