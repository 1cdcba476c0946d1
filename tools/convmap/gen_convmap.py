#!/usr/bin/env python3
"""Writes the source of the installation's conversion map.

Every table is derived from the libraries on the machine: the characters of
each single-byte code page from glibc iconv (ICU's converters for the pages
iconv does not know, with the PC control bytes kept as themselves), case tables from Unicode simple case mapping of the
page's characters (Python's unicodedata), collation weights from the order of
the page's characters under ICU's root collator. Both libraries are reached
through ctypes, so nothing beyond the Python standard library is needed.

Usage: gen_convmap.py OUTPUT [--list-not-shipped]

What goes into the map:
  - for each shipped page: CODEPAGE (is-alpha from Unicode letters), CASE
    "basic" (NON-ASCII for EBCDIC pages, whose bytes below 128 are not
    ASCII) and COLLATION "basic" version 1.0 (a table collation);
  - CONVERT from iso8859-1 to each other Latin page (ibm850 among them),
    the compiler generating each inverse. A byte whose character the target
    page lacks is paired with a target byte whose character iso8859-1 lacks:
    first the same byte value when it is free on both sides, then the rest
    in ascending order. The pairing is one to one, so each table is a
    permutation and its generated inverse restores every byte.
  - CONVERT from each shipped page to utf-8 (type 19, the Unicode value of
    each byte; the inverse, type 20, is computed at run time). A byte the
    page leaves undefined gets a private-use character of its own, chosen so
    that no two bytes share a slot of the UTF-8 page table.
  - utf-8, utf-16, ucs2 and utf-32: attribute tables, the "basic" Unicode
    case table of utf-8 (simple case pairs of the characters the UTF-8 case
    table can index, at most 744 per map) and the Unicode "BASIC" collation
    (version 3); conversions between them (types 21, 23, 25, 27); utf-16be
    and utf-16le (attribute flags 0x01 and 0x04) to and from utf-8 through
    the translated types 144-147, which carry the units' byte order.
  - the double-byte pages that glibc iconv knows: attribute tables (lead
    and trail bytes), ASCII case tables and collations, the double-byte
    conversion to utf-8 (type 17: DBCS constants and data sections, with
    block constants from the encoding's lead and trail byte ranges and a page
    size chosen so that the packed inverse stays within the compiler's
    limits) and to utf-16 (type 29); SHIFT-JIS to EUCJIS (type 3).
"""
import ctypes
import ctypes.util
import re
import sys

# Map name -> (iconv name or None, ICU name or None, Latin page, EBCDIC page).
PAGES = [
    ("709", None, None, False, False),
    ("708", "ASMO-708", None, False, False),
    ("721", None, None, False, False),
    ("711", None, None, False, False),
    ("786", None, None, False, False),
    ("714", None, None, False, False),
    ("710", None, None, False, False),
    ("720", None, "ibm-720", False, False),
    ("iso8859-1", "ISO-8859-1", None, True, False),
    ("iso8859-2", "ISO-8859-2", None, True, False),
    ("iso8859-5", "ISO-8859-5", None, False, False),
    ("iso8859-8", "ISO-8859-8", None, False, False),
    ("iso8859-15", "ISO-8859-15", None, True, False),
    ("roman-8", "HP-ROMAN8", None, True, False),
    ("mazovia", None, None, True, False),
    ("koi8-r", "KOI8-R", None, False, False),
    ("ibm850", "IBM850", None, True, False),
    ("ibm851", "IBM851", None, False, False),
    ("ibm852", "IBM852", None, True, False),
    ("ibm857", "IBM857", None, True, False),
    ("ibm858", "IBM858", None, True, False),
    ("ibm861", "IBM861", None, True, False),
    ("ibm862", "IBM862", None, False, False),
    ("ibm866", "IBM866", None, False, False),
    ("ibm437", "IBM437", None, True, False),
    ("ibm037", "IBM037", None, True, True),
    ("ibm278", "IBM278", None, True, True),
    ("ibm500", "IBM500", None, True, True),
    ("ibm297", "IBM297", None, True, True),
    ("ibm273", "IBM273", None, True, True),
    ("ibm277", "IBM277", None, True, True),
    ("ibm284", "IBM284", None, True, True),
    ("1250", "CP1250", None, True, False),
    ("1251", "CP1251", None, False, False),
    ("1252", "CP1252", None, True, False),
    ("1253", "CP1253", None, False, False),
    ("1254", "CP1254", None, True, False),
    ("1256", "CP1256", None, False, False),
    ("1257", "CP1257", None, True, False),
    ("620-2533", "TIS-620", None, False, False),
]
HUB = "iso8859-1"

# ---- glibc iconv ------------------------------------------------------------
_libc = ctypes.CDLL(ctypes.util.find_library("c"))
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
_libc.iconv_close.argtypes = [ctypes.c_void_p]
_FAIL = ctypes.c_size_t(-1).value


def iconv_page(name):
    """The character of each byte (None where undefined), or None."""
    cd = _libc.iconv_open(b"UTF-32LE", name.encode())
    if cd is None or cd == _FAIL:
        return None
    chars = []
    for b in range(256):
        _libc.iconv(cd, None, None, None, None)
        inb = ctypes.create_string_buffer(bytes([b]), 1)
        out = ctypes.create_string_buffer(16)
        ip = ctypes.c_void_p(ctypes.addressof(inb))
        il = ctypes.c_size_t(1)
        op = ctypes.c_void_p(ctypes.addressof(out))
        ol = ctypes.c_size_t(16)
        r = _libc.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        n = 16 - ol.value
        chars.append(chr(int.from_bytes(out.raw[:4], "little")) if r != _FAIL and n == 4 else None)
    _libc.iconv_close(cd)
    return chars


# ---- ICU ------------------------------------------------------------------------
def _load_icu(stem):
    path = ctypes.util.find_library(stem)
    if not path:
        return None, None
    lib = ctypes.CDLL(path)
    m = re.search(r"\.so\.(\d+)", path)
    for suffix in ([f"_{m.group(1)}"] if m else []) + [f"_{v}" for v in range(99, 49, -1)] + [""]:
        if hasattr(lib, "u_errorName" + suffix) or hasattr(lib, "ucol_open" + suffix):
            return lib, suffix
    return None, None


_icuuc, _sfx = _load_icu("icuuc")
_icui18n, _sfx2 = _load_icu("icui18n")
if not _icuuc or not _icui18n:
    sys.exit("gen_convmap: ICU (libicuuc, libicui18n) is needed for the collation tables")
ICU_VERSION = _sfx.lstrip("_") or "unversioned"


def _fn(lib, name, restype, argtypes):
    f = getattr(lib, name + _sfx)
    f.restype = restype
    f.argtypes = argtypes
    return f


_ucnv_open = _fn(_icuuc, "ucnv_open", ctypes.c_void_p, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)])
_ucnv_close = _fn(_icuuc, "ucnv_close", None, [ctypes.c_void_p])
_ucnv_reset = _fn(_icuuc, "ucnv_reset", None, [ctypes.c_void_p])
_ucnv_toUChars = _fn(_icuuc, "ucnv_toUChars", ctypes.c_int32,
                     [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p,
                      ctypes.c_int32, ctypes.POINTER(ctypes.c_int)])
_ucnv_setToUCallBack = _fn(_icuuc, "ucnv_setToUCallBack", None,
                           [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)])
_STOP = ctypes.cast(getattr(_icuuc, "UCNV_TO_U_CALLBACK_STOP" + _sfx), ctypes.c_void_p)
_ucol_open = _fn(_icui18n, "ucol_open", ctypes.c_void_p, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)])
_ucol_setStrength = _fn(_icui18n, "ucol_setStrength", None, [ctypes.c_void_p, ctypes.c_int])
_ucol_getSortKey = _fn(_icui18n, "ucol_getSortKey", ctypes.c_int32,
                       [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32])


# ICU's PC page converters (ibm-437, ibm-720, ibm-850 ...) exchange three
# control characters: byte 1A is U+001C, 1C is U+007F and 7F is U+001A.
# glibc iconv, and so every other page of the map, keeps each control byte
# as itself, and so do the usual definitions of those pages.
PC_CONTROL_ROTATION = {0x1A: 0x1C, 0x1C: 0x7F, 0x7F: 0x1A}


def controls_as_themselves(chars):
    """The page with ICU's rotation of 1A, 1C and 7F undone (when it has it)."""
    if any(chars[b] is None or ord(chars[b]) != u for b, u in PC_CONTROL_ROTATION.items()):
        return chars
    chars = list(chars)
    for b in PC_CONTROL_ROTATION:
        chars[b] = chr(b)
    return chars


def icu_page(name):
    err = ctypes.c_int(0)
    cnv = _ucnv_open(name.encode(), ctypes.byref(err))
    if not cnv or err.value > 0:
        return None
    _ucnv_setToUCallBack(cnv, _STOP, None, None, None, ctypes.byref(err))
    chars = []
    for b in range(256):
        _ucnv_reset(cnv)
        err = ctypes.c_int(0)
        out = (ctypes.c_uint16 * 8)()
        n = _ucnv_toUChars(cnv, out, 8, bytes([b]), 1, ctypes.byref(err))
        chars.append(chr(out[0]) if err.value <= 0 and n == 1 else None)
    _ucnv_close(cnv)
    return chars


class RootCollator:
    def __init__(self, strength):
        err = ctypes.c_int(0)
        self.coll = _ucol_open(b"", ctypes.byref(err))
        if not self.coll or err.value > 0:
            sys.exit("gen_convmap: ICU's root collator does not open")
        _ucol_setStrength(self.coll, strength)

    def key(self, ch):
        units = ch.encode("utf-16-le")
        src = ctypes.create_string_buffer(units, len(units))
        out = ctypes.create_string_buffer(256)
        n = _ucol_getSortKey(self.coll, src, len(units) // 2, out, 256)
        return out.raw[:n]


TERTIARY = RootCollator(2)
SECONDARY = RootCollator(1)

# ---- tables -------------------------------------------------------------------------


def case_tables(chars):
    # First byte of each character wins when a page repeats one.
    index = {}
    for b, c in enumerate(chars):
        if c is not None and c not in index:
            index[c] = b
    upper, lower = list(range(256)), list(range(256))
    for b, c in enumerate(chars):
        if c is None:
            continue
        u, l = c.upper(), c.lower()
        if len(u) == 1 and u in index:
            upper[b] = index[u]
        if len(l) == 1 and l in index:
            lower[b] = index[l]
    # Keep upper[lower[n]] == upper[n]: a lower form whose own upper form
    # differs is dropped.
    for b in range(256):
        if upper[lower[b]] != upper[b]:
            lower[b] = b
    return upper, lower


def collation(chars, upper, lower):
    def cs_key(b):
        c = chars[b]
        return (1, b"", b) if c is None else (0, TERTIARY.key(c), ord(c))

    cs = [0] * 256
    for rank, b in enumerate(sorted(range(256), key=cs_key)):
        cs[b] = rank
    # Case-insensitive classes: a byte with its upper and lower forms.
    parent = list(range(256))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for b in range(256):
        for o in (upper[b], lower[b]):
            ra, rb = find(b), find(o)
            if ra != rb:
                parent[max(ra, rb)] = min(ra, rb)

    def ci_key(b):
        c = chars[b]
        return (1, b"", b) if c is None else (0, SECONDARY.key(c), ord(c))

    classes = {}
    for b in range(256):
        r = find(b)
        k = ci_key(b)
        if r not in classes or k < classes[r]:
            classes[r] = k
    order = sorted(classes, key=lambda r: classes[r])
    weight = {r: i for i, r in enumerate(order)}
    ci = [weight[find(b)] for b in range(256)]
    return cs, ci


def direct_table(src, dst):
    """Byte table from page src to page dst; a permutation of 0-255."""
    dst_index = {}
    for b, c in enumerate(dst):
        if c is not None and c not in dst_index:
            dst_index[c] = b
    table = [None] * 256
    for b, c in enumerate(src):
        if c is not None and c in dst_index:
            table[b] = dst_index[c]
    unmapped = [b for b in range(256) if table[b] is None]
    free = sorted(set(range(256)) - {t for t in table if t is not None})
    assert len(unmapped) == len(free)
    for b in list(unmapped):
        if b in free:
            table[b] = b
            unmapped.remove(b)
            free.remove(b)
    for b, t in zip(unmapped, free):
        table[b] = t
    assert sorted(table) == list(range(256))
    return table


# ---- Unicode and double-byte pages ---------------------------------------------

def utf8(cp):
    return chr(cp).encode("utf-8", "surrogatepass")


def page_slot(cp):
    """The slot of the UTF-8 page table a character falls in."""
    b = utf8(cp)
    if len(b) == 1:
        return (0, b[0])
    if len(b) == 2:
        return (b[0], b[1] & 0x3F)
    return (b[1], b[2] & 0x3F)


def unicode_values(chars):
    """The Unicode value of each byte; undefined bytes get private-use
    characters whose page-table slots no other byte uses."""
    values = [None if c is None else ord(c) for c in chars]
    used = {page_slot(v) for v in values if v is not None}
    taken = {v for v in values if v is not None}
    cand = 0xE000
    for b in range(256):
        if values[b] is not None:
            continue
        while cand in taken or page_slot(cand) in used:
            cand += 1
        values[b] = cand
        taken.add(cand)
        used.add(page_slot(cand))
    return values


def wide_rows(values):
    out = []
    for r in range(16):
        row = values[16 * r:16 * r + 16]
        out.append(f"  x{r:X}  " + " ".join(f"0x{v:04X}" for v in row))
    return out


def unicode_case_pairs():
    """Simple case pairs the UTF-8 case table can index: both forms of one or
    two bytes, or both of three bytes with the same first byte 0xE1, 0xE2 or
    0xEF. Upper-case list (lower -> upper) and lower-case list."""
    def fits(a, b):
        ua, ub = utf8(a), utf8(b)
        if len(ua) <= 2 and len(ub) <= 2:
            return True
        return len(ua) == 3 and len(ub) == 3 and ua[0] == ub[0] and ua[0] in (0xE1, 0xE2, 0xEF)
    ups, lows = [], []
    for cp in range(1, 0x10000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        u, l = c.upper(), c.lower()
        if len(u) == 1 and u != c and fits(cp, ord(u)):
            ups.append((cp, ord(u)))
        if len(l) == 1 and l != c and fits(cp, ord(l)):
            lows.append((cp, ord(l)))
    return ups[:744], lows[:744]


def hex_pairs(pairs):
    out = [str(len(pairs))]
    for i in range(0, len(pairs), 8):
        out.append(" ".join(f"{a:04X} {b:04X}" for a, b in pairs[i:i + 8]))
    return out


def byte_rows(values):
    return rows(values)


def simple_attr(name, flags, alpha, lead, trail):
    return (["CODEPAGE", f"CODEPAGE-NAME {name}", f"TYPE {flags}", "ISALPHA"] + rows(alpha) +
            ["ENDTABLE", "LEAD-BYTE"] + rows(lead) + ["ENDTABLE", "TRAIL-BYTE"] + rows(trail) +
            ["ENDTABLE", "ENDCODEPAGE", ""])


ASCII_ALPHA = [1 if (0x41 <= b <= 0x5A or 0x61 <= b <= 0x7A) else 0 for b in range(256)]
ASCII_UPPER = [b - 32 if 0x61 <= b <= 0x7A else b for b in range(256)]
ASCII_LOWER = [b + 32 if 0x41 <= b <= 0x5A else b for b in range(256)]


def unicode_pages():
    lines = ["# The Unicode forms"]
    lead = [0] * 256
    for b in range(0xC0, 0xE0):
        lead[b] = 1
    for b in range(0xE0, 0xF0):
        lead[b] = 2
    for b in range(0xF0, 0xF5):
        lead[b] = 3
    trail = [1 if 0x80 <= b <= 0xBF else 0 for b in range(256)]
    alpha = [1 if ASCII_ALPHA[b] or 0xC2 <= b <= 0xF4 else 0 for b in range(256)]
    lines += simple_attr("utf-8", 0x0A, alpha, lead, trail)
    # 16- and 32-bit forms: every byte begins a unit of 2 (4) bytes.
    lines += simple_attr("utf-16", 0x12, ASCII_ALPHA, [1] * 256, [1] * 256)
    lines += simple_attr("ucs2", 0x12, ASCII_ALPHA, [1] * 256, [1] * 256)
    # UTF-16 in a stated byte order (flag 0x01 big-endian, 0x04 little-endian):
    # the storage forms of large character objects.
    lines += simple_attr("utf-16be", 0x13, ASCII_ALPHA, [1] * 256, [1] * 256)
    lines += simple_attr("utf-16le", 0x16, ASCII_ALPHA, [1] * 256, [1] * 256)
    lines += simple_attr("utf-32", 0x42, ASCII_ALPHA, [3] * 256, [1] * 256)
    ups, lows = unicode_case_pairs()
    lines += ["CASE NON-ASCII", "CODEPAGE-NAME utf-8", "CASETABLE-NAME basic", "TYPE 2",
              "UPPERCASE-MAP"] + hex_pairs(ups) + ["ENDTABLE", "LOWERCASE-MAP"] + hex_pairs(lows)
    lines += ["ENDTABLE", "ENDCASE", ""]
    basic = list(b"BASIC\0") + [0] * 250
    lines += ["COLLATION", "CODEPAGE-NAME utf-8", "COLLATION-NAME basic",
              "COLLATION-TRANSLATION-VERSION 3.0", "CASE-INSENSITIVE-SORT"]
    lines += rows(basic) + ["ENDTABLE", "CASE-SENSITIVE-SORT"] + rows(basic)
    lines += ["ENDTABLE", "ENDCOLLATION", ""]
    # Translated kinds 144 (UTF-16 with swapped units to UTF-8) and 146 (in
    # the machine's order); their generated inverses are 145 and 147.
    swapped, native = (144, 146) if sys.byteorder == "little" else (146, 144)
    for src, tgt, kind in (("ucs2", "utf-8", 21), ("utf-16", "utf-8", 23),
                           ("utf-32", "utf-8", 25), ("utf-16", "utf-32", 27),
                           ("utf-16be", "utf-8", swapped), ("utf-16le", "utf-8", native)):
        lines += ["CONVERT", f"SOURCE-NAME {src}", f"TARGET-NAME {tgt}", f"TYPE {kind}",
                  "NOTABLE", "ENDCONVERT", ""]
    return lines


# Double-byte pages: map name, iconv name, attribute flags, lead bytes of the
# attribute table (byte ranges and the number of bytes that follow), and the
# three blocks: (lead ranges, trail ranges) of the first and second block
# (double-byte codes) and the trail range of the third (single bytes).
DBCS_PAGES = [
    ("shift-jis", "SHIFT_JIS", 6, [(0x81, 0x9F, 1), (0xE0, 0xFC, 1)],
     [((0x81, 0x9F), (0xE0, 0xEA)), ((0x40, 0x7E), (0x80, 0xFC))],
     [((0x00, 0x00),), ((0x5C, 0x5C), (0x7E, 0x7E))],
     (0xA1, 0xDF)),
    ("eucjis", "EUC-JP", 6, [(0x8E, 0x8E, 1), (0x8F, 0x8F, 2), (0xA1, 0xFE, 1)],
     [((0xA1, 0xFE),), ((0xA1, 0xFE),)],
     [((0x8E, 0x8E),), ((0xA1, 0xDF),)],
     None),
    ("big-5", "BIG5", 2, [(0x81, 0xFE, 1)],
     [((0xA1, 0xF9),), ((0x40, 0x7E), (0xA1, 0xFE))], None, None),
    ("cp950", "CP950", 2, [(0x81, 0xFE, 1)],
     [((0xA1, 0xF9),), ((0x40, 0x7E), (0xA1, 0xFE))], None, None),
    ("gb2312", "EUC-CN", 2, [(0xA1, 0xFE, 1)],
     [((0xA1, 0xA9), (0xB0, 0xF7)), ((0xA1, 0xFE),)], None, None),
    ("cp936", "CP936", 2, [(0x81, 0xFE, 1)],
     [((0x81, 0xFE),), ((0x40, 0x7E), (0x80, 0xFE))], None, None),
    ("ksc5601", "EUC-KR", 0x22, [(0xA1, 0xFE, 1)],
     [((0xA1, 0xC8),), ((0xA1, 0xFE),)], [((0xCA, 0xFD),), ((0xA1, 0xFE),)], None),
    ("cp949", "CP949", 0x22, [(0x81, 0xFE, 1)],
     [((0x81, 0xC8), (0xCA, 0xFD)), ((0x41, 0x5A), (0x61, 0x7A), (0x81, 0xFE))], None, None),
    ("cp1361", "JOHAB", 0x22, [(0x84, 0xD3, 1), (0xD8, 0xDE, 1), (0xE0, 0xF9, 1)],
     [((0x84, 0xD3),), ((0x31, 0x7E), (0x81, 0xFE))],
     [((0xD8, 0xDE), (0xE0, 0xF9)), ((0x31, 0x7E), (0x81, 0xFE))],
     (0x5C, 0x5C)),
]


class Iconv:
    def __init__(self, frm, to):
        self.cd = _libc.iconv_open(to.encode(), frm.encode())
        if self.cd is None or self.cd == _FAIL:
            self.cd = None

    def run(self, data):
        _libc.iconv(self.cd, None, None, None, None)
        inb = ctypes.create_string_buffer(data, len(data))
        out = ctypes.create_string_buffer(32)
        ip = ctypes.c_void_p(ctypes.addressof(inb))
        il = ctypes.c_size_t(len(data))
        op = ctypes.c_void_p(ctypes.addressof(out))
        ol = ctypes.c_size_t(32)
        r = _libc.iconv(self.cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        if r == _FAIL or il.value != 0:
            return None
        return out.raw[:32 - ol.value]


def range_bytes(ranges):
    return [b for lo, hi in ranges for b in range(lo, hi + 1)]


def packed_size(values_by_index, count, shift):
    """Entries of the packed inverse the compiler builds (see its
    PackUnicodeToCjisTable), the page count, lowest and highest."""
    vals = sorted(values_by_index)
    mask = (1 << shift) - 1
    lowest, highest = vals[0] & ~mask, vals[-1]
    pack = 16 - count.bit_length()
    run_mask = (1 << pack) - 1
    stored = set(vals) | {lowest, highest} | set(range(lowest + ((-lowest) & mask) if mask else lowest, highest + 1, mask + 1))
    seq = sorted(v for v in stored if lowest <= v <= highest)
    entries = 0
    for i, v in enumerate(seq):
        entries += 1
        if v == highest:
            break
        if seq[i + 1] - v > run_mask:
            entries += 1
    return entries, lowest, highest


def block_constants(lead, trail, lowest, highest, shift, substitute):
    lead = list(lead) + [(1, 0)] * (2 - len(lead))
    trail = list(trail) + [(1, 0)] * (3 - len(trail))
    c = [0, 0, 0xFFFF, 0, 0, lowest, highest, shift, 0, substitute]
    c += [0xFFFF, 0, 0] + [0] * 13
    c += [lead[0][0], lead[0][1], lead[1][0], lead[1][1]]
    c += [v for r in trail for v in r]
    return c


def dbcs_page(name, iconv_name, flags, leads, b1, b2, single):
    dec = Iconv(iconv_name, "UTF-32LE")
    enc = Iconv("UTF-32LE", iconv_name)
    if dec.cd is None or enc.cd is None:
        return None
    lead_table = [0] * 256
    for lo, hi, n in leads:
        for b in range(lo, hi + 1):
            lead_table[b] = n
    trail_table = [0] * 256
    if not single:
        # Bytes above 0x7F that stand alone: the third block, when any.
        alone = [b for b in range(0x80, 0x100) if not lead_table[b] and dec.run(bytes([b]))]
        single = (min(alone), max(alone)) if alone else None
    blocks = [b1, b2, None]
    if single:
        blocks[2] = (((0, 0),), (single,))
    data = [[], [], []]
    for k, blk in enumerate(blocks):
        if not blk:
            continue
        lead_r, trail_r = blk
        for l in range_bytes(lead_r):
            for t in range_bytes(trail_r):
                raw = bytes([t]) if l == 0 else bytes([l, t])
                if l != 0 and lead_table[l] != 1:
                    continue
                out = dec.run(raw)
                if out is None or len(out) != 4:
                    continue
                v = int.from_bytes(out, "little")
                if l == 0 and v == t and t < 0x80:
                    continue
                if v > 0xFFFF:
                    continue
                code = t if l == 0 else (l << 8 | t)
                data[k].append((code, v))
                if l:
                    trail_table[t] = 1
    if not data[0]:
        return None
    lines = [f"# {name}: iconv {iconv_name}"]
    lines += simple_attr(name, flags, ASCII_ALPHA, lead_table, trail_table)
    lines += ["CASE", f"CODEPAGE-NAME {name}", "CASETABLE-NAME basic", "TYPE 1", "UPPERCASE-MAP"]
    lines += rows(ASCII_UPPER) + ["ENDTABLE", "LOWERCASE-MAP"] + rows(ASCII_LOWER)
    lines += ["ENDTABLE", "ENDCASE", ""]
    lines += ["COLLATION", f"CODEPAGE-NAME {name}", "COLLATION-NAME basic",
              "COLLATION-TRANSLATION-VERSION 1.0", "CASE-INSENSITIVE-SORT"]
    lines += rows(ASCII_UPPER) + ["ENDTABLE", "CASE-SENSITIVE-SORT"] + rows(list(range(256)))
    lines += ["ENDTABLE", "ENDCOLLATION", ""]
    lines += [f"# {name} to utf-8: first, second and third block", "CONVERT",
              f"SOURCE-NAME {name}", "TARGET-NAME utf-8", "TYPE 17"]
    words = ["FIRST", "SECOND", "THIRD"]
    for k, blk in enumerate(blocks):
        if not blk or not data[k]:
            continue
        lead_r, trail_r = blk
        # The code iconv gives each value goes last: the later line wins the
        # inverse, so Unicode converts back to the code iconv would choose.
        canon = {}
        for code, v in data[k]:
            if v not in canon:
                out = enc.run(v.to_bytes(4, "little"))
                canon[v] = int.from_bytes(out, "big") if out else None
        entries = sorted(data[k], key=lambda cv: (canon[cv[1]] == cv[0], cv[0]))
        values = [v for _, v in entries]
        if k == 2:
            shift = 0
            lowest, highest = min(values), max(values)
        else:
            lo_l = range_bytes(lead_r)
            tpl = len(range_bytes(trail_r))
            count = len(lo_l) * tpl + 1
            # The smallest page that keeps the packed inverse within the
            # compiler's limit: a lookup walks at most one page.
            for shift in range(4, 16):
                n, lowest, highest = packed_size(values, count, shift)
                if n <= count + 2000:
                    break
            else:
                sys.exit(f"gen_convmap: {name} block {k + 1} packs into {n} entries")
        consts = block_constants(lead_r, trail_r, lowest, highest, shift, 0x3F)
        lines.append(f"{words[k]}-CONSTANTS")
        for i in range(0, len(consts), 10):
            lines.append(" ".join(str(v) for v in consts[i:i + 10]))
        lines += ["ENDCONSTANTS", f"{words[k]}-DATA"]
        lines += [f"{code:X} {v:04X}" for code, v in entries]
        lines.append("ENDTABLE")
    lines += ["ENDDATA", "ENDCONVERT", ""]
    lines += ["CONVERT", f"SOURCE-NAME {name}", "TARGET-NAME utf-16", "TYPE 29", "NOTABLE",
              "ENDCONVERT", ""]
    return lines


def rows(values):
    out = []
    for r in range(16):
        row = values[16 * r:16 * r + 16]
        out.append(f"  x{r:X}  " + " ".join(f"{v:3d}" for v in row))
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: gen_convmap.py OUTPUT [--list-not-shipped]")
    shipped, not_shipped = {}, []
    for name, iconv_name, icu_name, latin, ebcdic in PAGES:
        chars = iconv_page(iconv_name) if iconv_name else None
        origin = f"iconv {iconv_name}"
        if chars is None and icu_name:
            chars = icu_page(icu_name)
            if chars is not None:
                chars = controls_as_themselves(chars)
            origin = f"ICU {icu_name}"
        if chars is None:
            not_shipped.append(name)
            continue
        shipped[name] = (chars, latin, ebcdic, origin)
    if "--list-not-shipped" in sys.argv:
        print("\n".join(not_shipped))
        return
    lines = [
        f"# Generated by tools/convmap/gen_convmap.py from glibc iconv, ICU {ICU_VERSION} "
        f"(root collator, converters) and Python {sys.version.split()[0]} unicodedata "
        f"{__import__('unicodedata').unidata_version}; do not edit.",
        "# Not shipped (neither iconv nor ICU knows them): " + ", ".join(not_shipped),
        "",
    ]
    for name, (chars, latin, ebcdic, origin) in shipped.items():
        upper, lower = case_tables(chars)
        cs, ci = collation(chars, upper, lower)
        alpha = [1 if c is not None and c.isalpha() else 0 for c in chars]
        lines += [f"# {name}: {origin}", "CODEPAGE", f"CODEPAGE-NAME {name}", "TYPE 1", "ISALPHA"]
        lines += rows(alpha) + ["ENDTABLE", "ENDCODEPAGE", ""]
        lines += ["CASE NON-ASCII" if ebcdic else "CASE", f"CODEPAGE-NAME {name}",
                  "CASETABLE-NAME basic", "TYPE 1", "UPPERCASE-MAP"]
        lines += rows(upper) + ["ENDTABLE", "LOWERCASE-MAP"] + rows(lower)
        lines += ["ENDTABLE", "ENDCASE", ""]
        lines += ["COLLATION", f"CODEPAGE-NAME {name}", "COLLATION-NAME basic",
                  "COLLATION-TRANSLATION-VERSION 1.0", "CASE-INSENSITIVE-SORT"]
        lines += rows(ci) + ["ENDTABLE", "CASE-SENSITIVE-SORT"] + rows(cs)
        lines += ["ENDTABLE", "ENDCOLLATION", ""]
    for name, (chars, latin, ebcdic, origin) in shipped.items():
        lines += [f"# {name} to utf-8; the inverse is computed at run time", "CONVERT",
                  f"SOURCE-NAME {name}", "TARGET-NAME utf-8", "TYPE 19"]
        lines += wide_rows(unicode_values(chars)) + ["ENDTABLE", "ENDCONVERT", ""]
    lines += unicode_pages()
    dbcs_shipped = []
    for page in DBCS_PAGES:
        got = dbcs_page(*page)
        if got is None:
            not_shipped.append(page[0])
            continue
        dbcs_shipped.append(page[0])
        lines += got
    if "shift-jis" in dbcs_shipped and "eucjis" in dbcs_shipped:
        lines += ["CONVERT", "SOURCE-NAME shift-jis", "TARGET-NAME eucjis", "TYPE 3", "NOTABLE",
                  "ENDCONVERT", ""]
    lines[1] = "# Not shipped (neither iconv nor ICU knows them): " + ", ".join(not_shipped)
    hub = shipped[HUB][0]
    for name, (chars, latin, ebcdic, origin) in shipped.items():
        if not latin or name == HUB:
            continue
        table = direct_table(hub, chars)
        lines += [f"# {HUB} to {name}; the compiler generates the inverse", "CONVERT",
                  f"SOURCE-NAME {HUB}", f"TARGET-NAME {name}", "TYPE 1"]
        lines += rows(table) + ["ENDTABLE", "ENDCONVERT", ""]
    with open(sys.argv[1], "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
