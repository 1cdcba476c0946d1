"""Reference encoder of row images, written apart from the engine's code.

Reads a script on standard input and prints one line of lower-case hex per
"end" or "field" command. A row is modelled as a list of fields (bytes, or a
Vector of elements) and laid out only when printed, so skip tables, vector
lengths and long fields are computed here from the format's rules alone.

Commands:
  fmt F                 a formatted row of F unknown fields
  row T F [V]           a row with its header (T >= 0: header vector, V the
                        schema version for T >= 1; bit 15 of T set: T as
                        field 1)
  plainrow T F          a row whose field 1 is T whatever its sign
  put N M VALUE...      field N (element M of a vector field N) = VALUE
  array N C             field N becomes a vector of C unknown elements
  add C                 C unknown columns appended, the field count raised
  drop N                field N becomes a dropped column
  end                   print the row (ENDREC last)
  field VALUE...        print one formatted field
VALUE: unknown | today | now | nowutc | long V | tiny V | small V | bool V |
  ulong V | long64 V | ulong64 V | big V | float BITS8 | double BITS16 |
  date Y M D CAL | time H MI S MS | ts DAY TIME | tz TIME DAY OFF |
  dec SIGN SCALE DIGITS|- | bytes HEX|-
"""
import datetime
import struct
import sys

SKIPTBL, VECTOR, LONGFLD = 231, 250, 230
SPECIAL = {"unknown": 253, "today": 249, "now": 248, "nowutc": 247}
FREEPOS, ENDREC, VUNKNOWN = 254, 255, 253
DATE_BASE = 2433405


class Vector:
    def __init__(self, count):
        self.fields = [bytes([VUNKNOWN])] * count


def field_of(data):
    """A field holding `data`: short up to 229 bytes, else a long field."""
    if len(data) <= 229:
        return bytes([len(data)]) + data
    return bytes([LONGFLD]) + struct.pack(">H", len(data)) + data


def signed_bytes(v, limit):
    """Fewest bytes of the signed form: 1 byte for -127..127; at 2, 3, 5, 6,
    7 bytes the value shifted by 8(n-1) lies in -127..126; at 4 bytes the
    whole 32-bit range; else `limit` bytes."""
    if v == 0:
        return b""
    if -127 <= v <= 127:
        n = 1
    else:
        n = None
        for k in range(2, limit):
            hi = v >> (8 * (k - 1))
            if (k == 4 and -128 <= hi <= 127) or (k != 4 and -127 <= hi <= 126):
                n = k
                break
        if n is None:
            n = limit
    return v.to_bytes(n, "big", signed=True)


def unsigned_bytes(v, limit):
    if v == 0:
        return b""
    if v <= 255:
        return bytes([v])
    for k in range(2, limit):
        if v >> (8 * (k - 1)) <= 254:
            return v.to_bytes(k, "big")
    return v.to_bytes(limit, "big")


def long_data(v):
    return signed_bytes(v, 4)


def big_data(v):
    if -2**31 <= v < 2**31:
        return long_data(v)
    high, low = v >> 32, v & 0xFFFFFFFF
    head = long_data(high) if high != 0 else b"\x00"
    return head + struct.pack(">I", low)


def julian_day(y, m, d):
    """Julian Day Number of a Julian-calendar date (year -1 precedes 1)."""
    if y < 0:
        y += 1
    a = (14 - m) // 12
    yy = y + 4800 - a
    mm = m + 12 * a - 3
    return d + (153 * mm + 2) // 5 + 365 * yy + yy // 4 - 32083


def gregorian_day(y, m, d):
    """Julian Day Number of a Gregorian date, for the years past the range
    of Python's datetime."""
    a = (14 - m) // 12
    yy = y + 4800 - a
    mm = m + 12 * a - 3
    return d + (153 * mm + 2) // 5 + 365 * yy + yy // 4 - yy // 100 + yy // 400 - 32045


def day_number(y, m, d, cal):
    if cal == "g" and (y, m, d) >= (1582, 10, 15):
        if y > datetime.MAXYEAR:
            return gregorian_day(y, m, d) + 1
        return datetime.date(y, m, d).toordinal() + 1721426
    return julian_day(y, m, d) + 1


def value_data(words):
    kind = words[0]
    if kind in SPECIAL:
        return bytes([SPECIAL[kind]])
    a = words[1:]
    if kind in ("long", "tiny", "small"):
        return field_of(long_data(int(a[0])))
    if kind == "bool":
        return field_of(long_data(1 if int(a[0]) else 0))
    if kind == "ulong":
        return field_of(unsigned_bytes(int(a[0]), 4))
    if kind == "long64":
        return field_of(signed_bytes(int(a[0]), 8))
    if kind == "ulong64":
        return field_of(unsigned_bytes(int(a[0]), 8))
    if kind == "big":
        return field_of(big_data(int(a[0])))
    if kind == "float":
        return field_of(struct.pack(">I", int(a[0], 16)))
    if kind == "double":
        bits = int(a[0], 16)
        return field_of(struct.pack(">II", bits & 0xFFFFFFFF, bits >> 32))
    if kind == "date":
        y, m, d = int(a[0]), int(a[1]), int(a[2])
        return field_of(long_data(day_number(y, m, d, a[3]) - DATE_BASE))
    if kind == "time":
        h, mi, s, ms = map(int, a)
        return field_of(long_data(h * 3600000 + mi * 60000 + s * 1000 + ms))
    if kind == "ts":
        day, time = int(a[0]), int(a[1])
        return field_of(big_data(day << 32 | (time & 0xFFFFFFFF)))
    if kind == "tz":
        time, day, off = map(int, a)
        if time == day == off == 0:
            return field_of(b"")
        head = long_data(time) if time != 0 else b"\x00"
        return field_of(head + struct.pack(">ii", day, off))
    if kind == "dec":
        sign, scale, digits = int(a[0]), int(a[1]), a[2]
        if digits == "-":
            return field_of(b"")
        nibbles = [int(c) for c in digits]
        if len(nibbles) % 2:
            nibbles.append(15)
        packed = bytes(nibbles[i] << 4 | nibbles[i + 1] for i in range(0, len(nibbles), 2))
        return field_of(bytes([(scale & 0x7F) | (0x80 if sign else 0)]) + packed)
    if kind == "bytes":
        data = b"" if a[0] == "-" else bytes.fromhex(a[0])
        return field_of(data[:31997])
    raise ValueError(kind)


def layout(fields):
    """Fields, with a skip table in front from 16 fields on, then ENDREC."""
    body = [layout_field(f) for f in fields]
    out = b""
    if len(fields) >= 16:
        entries = b""
        for k in range(1, len(fields) // 16 + 1):
            entries += struct.pack(">H", sum(len(b) for b in body[:16 * k - 1]))
        out = bytes([SKIPTBL]) + struct.pack(">H", len(entries)) + entries
    return out + b"".join(body) + bytes([ENDREC])


def layout_field(f):
    if isinstance(f, Vector):
        content = layout(f.fields)
        return bytes([VECTOR]) + struct.pack(">H", len(content)) + content
    return f


def header(table, count, version):
    if table & 0x8000:
        return field_of(long_data(table))
    v = Vector(8)
    v.fields[0] = field_of(long_data(version))
    v.fields[1] = field_of(long_data(table))
    v.fields[2] = field_of(long_data(count))
    return v


def main():
    fields = []
    out = []
    for line in sys.stdin.read().splitlines():
        w = line.split()
        if not w:
            continue
        op = w[0]
        if op == "fmt":
            fields = [bytes([VUNKNOWN])] * int(w[1])
        elif op == "row":
            t, f = int(w[1]), int(w[2])
            v = int(w[3]) if len(w) > 3 and t >= 1 else 0
            fields = [bytes([VUNKNOWN])] * f
            fields[0] = header(t, f, v)
        elif op == "plainrow":
            t, f = int(w[1]), int(w[2])
            fields = [bytes([VUNKNOWN])] * f
            fields[0] = field_of(long_data(t))
        elif op == "put":
            n, m = int(w[1]), int(w[2])
            data = value_data(w[3:])
            if isinstance(fields[n - 1], Vector):
                fields[n - 1].fields[m - 1] = data
            else:
                fields[n - 1] = data
        elif op == "array":
            fields[int(w[1]) - 1] = Vector(int(w[2]))
        elif op == "add":
            c = int(w[1])
            h = fields[0] if fields else None
            if isinstance(h, Vector) and h.fields[2][0] != VUNKNOWN:
                old = int.from_bytes(h.fields[2][1:], "big", signed=True) if h.fields[2][0] else 0
                h.fields[2] = field_of(long_data(old + c))
            fields = fields + [bytes([VUNKNOWN])] * c
        elif op == "drop":
            fields[int(w[1]) - 1] = bytes([FREEPOS])
        elif op == "end":
            out.append(layout(fields).hex())
        elif op == "field":
            out.append(value_data(w[1:]).hex())
        else:
            raise ValueError(op)
    print("\n".join(out))


if __name__ == "__main__":
    main()
