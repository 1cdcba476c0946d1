#!/usr/bin/env python3
"""Writes the source of the installation's conversion map.

Every table is derived from the libraries on the machine: the characters of
each single-byte code page from glibc iconv (ICU's converters for the pages
iconv does not know), case tables from Unicode simple case mapping of the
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
