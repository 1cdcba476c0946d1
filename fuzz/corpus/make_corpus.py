#!/usr/bin/env python3
"""Generated seed corpora of the fuzz targets whose inputs have a shape.

    fuzz/corpus/make_corpus.py BUILD_DIR [CORPUS_DIR]

BUILD_DIR is a configured and built tree (build or build-san): its
conversion-map source and compiler (convmapc), message builder (msgbuild),
the compiled collation and word-rule files (langcomp/) and the storage
probe (tests/smprobe) are used. Each corpus gets a few small seed files in
CORPUS_DIR/<target>/ (CORPUS_DIR: this script's folder). Only those seed
files are written over: every other file there, such as an input a fuzzer
found and that was kept, stays as it is. Run it again when a format changes.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = HERE  # where the targets' folders are; the second argument moves it


def seeds(target):
    """The target's corpus folder, made when missing and never emptied: the
    generator writes over its own seed files only."""
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    return d


def put(d, name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def map_blocks(src):
    """The sections of a conversion-map source with the names they carry."""
    out = []
    for b in re.split(r"\n(?=(?:CODEPAGE|CASE|COLLATION|CONVERT)\n)", src):
        m = re.match(r"(CODEPAGE|CASE|COLLATION|CONVERT)\n", b)
        if not m:
            continue
        names = re.findall(r"^(?:CODEPAGE-NAME|SOURCE-NAME|TARGET-NAME)\s+(\S+)", b, re.M)
        out.append((m.group(1), names, b.rstrip("\n") + "\n"))
    return out


def convmap(build):
    d = seeds("convmap_fuzz")
    src = open(os.path.join(build, "convmap.src"), encoding="latin-1").read()
    blocks = map_blocks(src)
    compiler = os.path.join(build, "tools", "convmap", "convmapc")
    env = dict(os.environ, DAKMSGS=os.path.join(build, "dakmsgs"))

    def pick(pages, kinds=("CODEPAGE", "CASE", "COLLATION", "CONVERT")):
        return [b for k, n, b in blocks if k in kinds and n and all(x in pages for x in n)]

    sets = {
        # Single-byte pages: attributes, case, collation and table conversions.
        "latin": pick({"iso8859-1", "ibm850"}),
        # Latin-1 and UTF-8: the Unicode slot-table conversions.
        "utf8": pick({"iso8859-1", "utf-8"}),
        # Japanese pages: the SHIFT-JIS/EUC kinds and their attributes.
        "japanese": pick({"shift-jis", "eucjis"}),
    }
    # SHIFT-JIS with its conversion to UTF-8 cut to the third block: a map
    # without a first block, whose way back from Unicode is refused at its
    # load for want of a substitute code. The compiler refuses such a
    # source, so the first block's constants are kept for the compile and
    # their block cleared in the map it writes (noFirstBlock).
    sjis = pick({"shift-jis", "utf-8"}, ("CODEPAGE", "CONVERT"))
    cut = [re.sub(r"(?ms)^SECOND-CONSTANTS\n.*?^ENDCONSTANTS\n"
                  r"|^(FIRST|SECOND)-DATA\n.*?^ENDTABLE\n", "", b) for b in sjis]
    sets["no_first_block"] = cut
    with tempfile.TemporaryDirectory() as tmp:
        for name, parts in sets.items():
            s = os.path.join(tmp, name + ".src")
            with open(s, "w", encoding="latin-1") as f:
                f.write("\n".join(parts))
            t = os.path.join(d, name + ".cp")
            subprocess.run([compiler, s, t], env=env, check=True, stdout=subprocess.DEVNULL)
    noFirstBlock(os.path.join(d, "no_first_block.cp"), "SHIFT-JIS", "UTF-8")


def noFirstBlock(path, source, target):
    """Clears the first double-byte block (160 bytes, 8 bytes into the
    record) of the conversion from `source` to `target` in the map at
    `path`: what a source without a first block would give."""
    with open(path, "rb") as f:
        m = bytearray(f.read())
    count = int(m[8:11].split(b"\0")[0])
    for i in range(count):
        e = 16 + 64 * i
        names = [m[e + k:e + k + 20].split(b"\0")[0].decode("latin-1").upper() for k in (0, 20)]
        if names != [source, target]:
            continue
        rec = int(m[e + 40:e + 47].split(b"\0")[0])
        m[rec + 8:rec + 8 + 160] = bytes(160)
        with open(path, "wb") as f:
            f.write(m)
        return
    raise SystemExit("no conversion from %s to %s in %s" % (source, target, path))


def cpcompile(build):
    d = seeds("cpcompile_fuzz")
    src = open(os.path.join(build, "convmap.src"), encoding="latin-1").read()
    blocks = map_blocks(src)

    def pick(pages):
        return "\n".join(b for k, n, b in blocks if n and all(x in pages for x in n))

    # Sources as the compiler reads them: single-byte pages with a table
    # conversion, double-byte pages with lead and trail bytes, the Unicode
    # pages with their case table and collation, and an include (the text
    # after the "=====" line is the included file).
    put(d, "singlebyte.src", pick({"iso8859-1", "ibm850"}))
    put(d, "doublebyte.src", pick({"shift-jis", "eucjis"}))
    put(d, "unicode.src", pick({"utf-8", "utf-16", "utf-32", "ucs2"}))
    put(d, "include.src",
        "CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n"
        "INCLUDE\nINCLUDE-FILE inc.txt\n=====\n" +
        "\n".join(b for k, n, b in blocks if k == "CODEPAGE" and n == ["iso8859-1"]))
    # A Unicode case table with pairs its page table cannot hold (forms of
    # other lengths or first bytes): the compiler takes them, the load
    # leaves them out.
    put(d, "unicode_case_unfit.src",
        "CASE NON-ASCII\nCODEPAGE-NAME utf-8\nCASETABLE-NAME chk\nTYPE 2\nUPPERCASE-MAP\n4\n"
        "0061 0041\n03C9 2126\n3042 30A2\n0250 2C6F\nENDTABLE\nLOWERCASE-MAP\n1\n0041 0061\n"
        "ENDTABLE\nENDCASE\n")
    # Names and a version at their fields' widths and the forms a number is
    # read whole in (decimal with a sign, hexadecimal with and without
    # "0x" where the decimal reading is 0), each a step from a refusal.
    def form(n):
        if n % 3 == 1:
            return "0x%02X" % n
        if n % 3 == 2 and not "1" <= "%02X" % n <= "9~":  # bare: its decimal reading is 0
            return "%02X" % n
        return "+%d" % n
    rows = "".join("r%d %s\n" % (r, " ".join(form(n) for n in range(16 * r, 16 * r + 16)))
                   for r in range(16))
    put(d, "number_forms.src",
        "CONVERT NOINVERSE\nSOURCE-NAME " + "s" * 19 + "\nTARGET-NAME " + "t" * 19 +
        "\nTYPE 002\n" + rows + "ENDTABLE\nENDCONVERT\nCOLLATION\nCODEPAGE-NAME " + "s" * 19 +
        "\nCOLLATION-NAME " + "c" * 19 + "\nCOLLATION-TRANSLATION-VERSION 001.000-0000016\n"
        "CASE-INSENSITIVE-SORT\n" + rows + "ENDTABLE\nCASE-SENSITIVE-SORT\n" + rows +
        "ENDTABLE\nENDCOLLATION\n")

def collfile(build):
    d = seeds("collfile_fuzz")
    shutil.copy(os.path.join(build, "langcomp", "dakcoll.dat"), os.path.join(d, "dakcoll.dat"))


def dbcollrec(build):
    """Choice bytes of dbcollrec_fuzz: fields 13 (two unknowns), 14 (a page of
    its list), 15 (two 256-byte tables, ICU regions for kind 5, two
    unknowns, a kind and minor version, the five unknowns the input's end
    gives) and 16."""
    d = seeds("dbcollrec_fuzz")
    for kind in range(1, 7):
        for page in (0, 4):  # iso8859-1, ibm850
            table = bytearray((n * 7 + kind) & 0xFF for n in range(256))
            if kind == 5:  # an ICU region: a collator's address, name, strength
                table[32:48] = b"sv".ljust(16, b"\0")
                table[48:57] = b"TERTIARY\0"
            table = bytes(table)
            other = table if kind == 5 else table[::-1]
            put(d, "kind%d_page%d" % (kind, page),
                b"\x00\x00" + bytes([3, page]) + b"\x04" + table + b"\x04" + other +
                b"\x00\x00" + bytes([3, kind, 1]))


def wordrules(build):
    d = seeds("wordrules_fuzz")
    # Mode byte 0 (rules file, Latin-1 page), 0x10 (UTF-8), 0x20 (double-byte).
    for n in (1, 2):
        data = open(os.path.join(build, "langcomp", "dakword.%d" % n), "rb").read()
        put(d, "rules%d" % n, bytes([0x00 if n == 1 else 0x10]) + data)
    # Mode 1: a class table (letters, digits, blank terminator) and a text.
    classes = bytearray(256)
    for c in range(256):
        ch = chr(c)
        classes[c] = 2 if ch.isalpha() else 3 if ch.isdigit() else 1
    put(d, "scan", bytes([0x01]) + bytes(classes) + b"word-break rules, 3.14 and #tag@x")


def upldef(build):
    d = seeds("upldef_fuzz")
    samples = os.path.join(ROOT, "tools", "langcomp", "samples")
    put(d, "collation", b"\x00" + open(os.path.join(samples, "collation.def"), "rb").read())
    for n, mode in ((1, 1), (2, 2)):
        put(d, "wordrules%d" % n,
            bytes([mode]) + open(os.path.join(samples, "wordrules-%d.def" % n), "rb").read())


def msgfile(build):
    d = seeds("msgfile_fuzz")
    builder = os.path.join(build, "tools", "msgbuild", "msgbuild")
    catalogue = ("1\t%BThe file %s cannot be opened (1).\n"
                 "2\t%WOnly %d of %l bytes were written (2).\n"
                 "3\t%LStarted at %s.\n"
                 "4\t%GThe process stops here (4).\n")
    with tempfile.TemporaryDirectory() as tmp:
        cat = os.path.join(tmp, "small.txt")
        with open(cat, "w") as f:
            f.write(catalogue)
        out = os.path.join(tmp, "small.msg")
        subprocess.run([builder, "-o", out, cat], check=True, stdout=subprocess.DEVNULL)
        file_bytes = open(out, "rb").read()
    # Input: two bytes choosing where the file ends, two for a number, the
    # whole file, then an inline format.
    fmt = b"%s and %d: %l%%"
    # The target splits at 4 + (byte0 * 256 + byte1) % (size - 3): at the
    # end of the file when that number is the file's length.
    want = len(file_bytes)
    for i, number in enumerate((1, 2, 4)):
        put(d, "small%d" % i,
            bytes([want >> 8 & 0xff, want & 0xff, 0, number]) + file_bytes + fmt)


def convtable(build):
    d = seeds("convtable_fuzz")
    rows = ["SOURCE iso8859-1", "DESTINATION ibm850"]
    for r in range(16):
        rows.append("row%X " % r + " ".join(str(16 * r + c) for c in range(16)))
    put(d, "identity", "# identity table\n" + "\n".join(rows) + "\n")
    swapped = rows[:2] + [
        "r%d " % r + " ".join(str((16 * r + c) ^ 0x20) for c in range(16)) for r in range(16)]
    put(d, "caseflip", "\n".join(swapped) + "\n")


def paramfile(build):
    d = seeds("paramfile_fuzz")
    put(d, "options", "-B 1000\n-L 2048\n# comment\n-cpinternal iso8859-1 -cpstream utf-8\n")
    put(d, "perdb", "-db sports -ld sp -1\n-db other -RO -B 500\n")
    put(d, "quoted", "-T \"/tmp/a b\" -d ymd -E\n-numsep 46 -numdec 44\n")


def cmdparse(build):
    d = seeds("cmdparse_fuzz")
    # Byte 0 bit 0: tool form; byte 1: the command or tool; words split by NUL.
    put(d, "idxbuild", b"\x00\xc8idxbuild\x00all\x00-TB\x0031")
    put(d, "convfile", b"\x00\xc8convfile\x00data.txt\x00convert\x00using\x00t.tbl")
    put(d, "dakstrct", b"\x01\x00create\x00db\x00db.st\x00-blocksize\x004096")
    put(d, "restore", b"\x01\x02db\x00/backup/vol1\x00-verbose")


def elfsym(build):
    d = seeds("elfsym_fuzz")
    with tempfile.TemporaryDirectory() as tmp:
        c = os.path.join(tmp, "f.c")
        with open(c, "w") as f:
            f.write("int first(void) { return 1; }\nint second(int x) { return x + 2; }\n")
        o = os.path.join(tmp, "f.o")
        subprocess.run(["cc", "-O1", "-c", "-o", o, c], check=True)
        shutil.copy(o, os.path.join(d, "object.o"))


def collate(build):
    d = seeds("collate_fuzz")
    # Mode byte, 256 weights, key size, then two NUL-separated texts.
    ident = bytes(range(256))
    put(d, "identity", b"\x00" + ident + b"\x40" + b"Apfel\x00apfel baum")
    put(d, "dbcs", b"\x05" + ident + b"\xff" + b"\x82\xa0abc\x00\x82\xa2ab")


def unicode(build):
    d = seeds("unicode_fuzz")
    put(d, "utf8", "Grüße, 日本語, €, 𝄞".encode("utf-8"))
    put(d, "sjis", "日本語テキスト abc".encode("shift_jis"))


def lobtext(build):
    d = seeds("lobtext_fuzz")
    # Byte 0 picks the page, byte 1 the byte order, then the text.
    put(d, "latin", b"\x00\x00" + "Café crème".encode("latin-1"))
    put(d, "utf8", b"\x01\x00" + "Grüße €".encode("utf-8"))


def sql92col(build):
    d = seeds("sql92col_fuzz")
    # Seven 32-bit words, then the format text: data type, table (low two
    # bits not 0: an index into the target's table list), position,
    # extent, decimals, base table (bit 0: -1, else -2), base position. A
    # word whose low three bits are not 0 is lo + (word >> 3) within its
    # range (type 0-45, position 0-60, extent -2-40, decimals 0-20).
    def small(x, lo=0):
        return ((x - lo) << 3) | 1
    def head(dtype, table_index, pos, extent, decimals, base_odd, base_pos):
        words = [small(dtype), (table_index << 2) | 1, small(pos), small(extent, -2),
                 small(decimals), 1 if base_odd else 2, small(base_pos)]
        return struct.pack("<7I", *words)
    user, tfield, sysnum = 24, 0, 14  # tables 200, -1 and -108 in the list
    put(d, "char", head(1, user, 5, 0, 0, True, 0) + b"x(8)")
    put(d, "chararray", head(1, user, 5, 3, 0, True, 0) + b"x(8)")
    put(d, "decimal", head(5, sysnum, 3, 0, 2, True, 0) + b"->>>,>>9.99")
    put(d, "raw48", head(8, tfield, 48, 0, 0, True, 0) + b"x(16)")
    put(d, "logical", head(3, user, 2, 0, 0, True, 0) + b"yes/no")
    put(d, "hugerepeat", head(1, user, 5, 0, 0, True, 0) + b"x(99999999999)")


def decimal(build):
    d = seeds("decimal_fuzz")
    # Byte 0: bit 0 operand a as a byte form, bit 1 operand b as one, the
    # high four bits the rounding places; then a, "|", b.
    def form(sign, scale, digits):
        return bytes([sign, len(digits), scale]) + bytes(int(c) for c in digits)
    put(d, "texts", b"\x00-123.4500|99999999999999999999.000001")
    put(d, "halves", b"\x20" + b"0.5|-0.5")
    put(d, "wide", b"\x30" + b"9" * 50 + b".5|-0." + b"0" * 60 + b"1")
    put(d, "zeros", b"\x00" + b"-0.000|+0")
    put(d, "bytes", b"\x03" + form(0, 2, "012345") + b"|" + form(1, 7, "99"))
    put(d, "mixed", b"\x41" + form(1, 0, "") + b"|" + b"42.42")


def stfile(build):
    d = seeds("stfile_fuzz")
    # Byte 0 picks the road (0 validate, 1 create, 2 repair, 3 builddb,
    # 4 line getter), then the structure description file.
    good = ("# sales\n\nb .\nd \"Schema Area\":6,32 .\n"
            "d \"Customer Data\":7,64;8 /tmp f 1024\nd \"Customer Data\":7,64;8 /tmp\n"
            "a .\nt . f 1024\n")
    put(d, "validate", b"\x00" + good.encode())
    put(d, "repair", b"\x02" + good.encode())
    put(d, "epolicy", b"\x03b .\nd .\ne \"Encryption Policy Area\":9,32;8 . f 64\ne .\n")
    put(d, "bad", b"\x00b .\nt . v 64\nx .\nd \"A\":007,100;2\t.\nd . f 31\nd \"A\r\n")
    put(d, "lines", b"\x04\x85" + b"d " + b"p" * 310 + b"\r\n\x00\x00\n# c\nb .")
    # The files the target leaves in its folder: an existing extent (9), a
    # FIFO (8), one file under two names (a and b); a device named twice.
    put(d, "existing", b"\x00b .\nd .\nd \"A\":9 .\nd \"B\":8 .\nd \"C\":10 /dev/null\n"
        b"d \"C\":10 /dev/null\n")
    put(d, "twice", b"\x03b .\nd .\nd \"A\":7 a f 64\nd \"A\":7 b\nd \"B\":8 .\n")


def bilog(build):
    d = seeds("bilog_fuzz")
    # Logs the probe writes: block-replace notes of every size up to the
    # largest, in a transaction, some spanning blocks; the file's blocks
    # from block 0 are the input.
    with tempfile.TemporaryDirectory() as tmp:
        for name, sizes in (("short", [3, 1]), ("spanning", list(range(1, 218, 9)) + [217] * 10)):
            lines = ["create c", "dbinit c", "callback c", "attach c 3", "pool c 4 40",
                     "bilog c 1024 16", "tmstrt c", "locate c 4 1"]
            lines += ["replace c 4 %d %s" % (64 + (i * 37) % 700, ("%02x" % (n % 256)) * n)
                      for i, n in enumerate(sizes)]
            lines += ["bifile c " + os.path.join(d, name), "release c 4"]
            script = os.path.join(tmp, name + ".smp")
            with open(script, "w") as f:
                f.write("\n".join(lines) + "\n")
            subprocess.run([os.path.join(build, "tests", "smprobe"), script], check=True,
                           stdout=subprocess.DEVNULL)


def keyformat(build):
    d = seeds("keyformat_fuzz")
    # Road 0: Cx components (LONG 5, "ab", the unknown value, an escaped
    # 0x00, the high filler); road 1: an Ix key with a literal, an unknown,
    # an escaped 240-byte and a low-filler component; road 2: a DECIMAL form.
    put(d, "cx", b"\x00\x05\x02" + b"\x55\x00" + b"ab\x00" + b"\xff\xfc\x00" +
        b"\x01\xfe\x41\x00" + b"\xff\xff\x00")
    put(d, "ix", b"\x01\x03\x00" + b"\x02ab" + b"\xfc" + b"\xef\x00\xf0" + b"x" * 240 + b"\xfe")
    put(d, "getter", b"\x02\xa1\x23\x40")


def row_block(size, type2, recbits, rows):
    """A row block image: rows (flags, data, next rowid or None) packed
    from the block's end down, one directory slot each (None: a hole)."""
    at = 64 if type2 else 16
    block = bytearray(size)
    struct.pack_into("<iBBHII", block, 0, 1 << recbits, 3, 1, 0, 0, 7)  # RMBLK on RMCHN
    hold = 0x1000 if size <= 1024 else 0x8000
    dir_end = at + 4 + 2 * len(rows)
    low = size
    for slot, row in enumerate(rows):
        if row is None:
            continue
        flags, data, nxt = row
        ptr = b""
        if nxt is not None:
            ptr = struct.pack(">I", nxt) if nxt < 1 << 31 else struct.pack(">Q", nxt | 1 << 63)
            flags |= 0x4000
        stored = ptr + struct.pack(">H", len(data)) + data
        if nxt is None:
            stored = stored.ljust(6, b"\0")
        low -= len(stored)
        block[low:low + len(stored)] = stored
        entry = low | (hold if flags & 0x8000 else 0) | (flags & 0x6000)
        struct.pack_into("<H", block, at + 4 + 2 * slot, entry)
    struct.pack_into("<BBH", block, at, len(rows), (1 << recbits) - len(rows), low - dir_end)
    return bytes(block)


def rmblock(build):
    d = seeds("rmblock_fuzz")
    # Byte 0: block size (0-3: 1024 to 8192) and Type II (4); byte 1: record
    # bits; then the block. Rows of every form: plain, short ones taking the
    # six-byte minimum, held, continued, split with four- and eight-byte next
    # pointers, and holes.
    rows = [(0, b"\x05hello\x01\x02", None), None, (0, b"", None), (0x8000, b"x" * 40, None),
            (0x2000, b"\x03abc", None), (0, b"split", 0x1234), (0, b"far", 1 << 40)]
    put(d, "small_t1", bytes([0, 5]) + row_block(1024, False, 5, rows))
    put(d, "mid_t2", bytes([2 | 4, 6]) + row_block(4096, True, 6, rows + rows))
    many = [(0, bytes([i]) * (i % 23), None) for i in range(200)]
    put(d, "full_t1", bytes([3, 8]) + row_block(8192, False, 8, many))


def index_key(ixnum, text, rowid):
    return struct.pack(">HH", 0, ixnum) + b"\x01" + text + b"\x00" + struct.pack(">I", rowid)[:3]


def index_block(leaf, entries, length):
    """An index block's data area: entries (full key, info) in key order,
    each stored as the suffix after the prefix it shares with the last."""
    body = bytearray()
    prev = b""
    rowids = 0
    for key, info in entries:
        cs = 0
        while cs < min(len(prev), len(key)) and prev[cs] == key[cs]:
            cs += 1
        if not body:
            cs = 0
        ks = len(key) - cs
        if len(key) >= 206:
            body += b"\xff" + struct.pack(">HHB", cs, ks, len(info))
        else:
            body += bytes([cs, ks, len(info)])
        body += key[cs:] + info
        prev = key
        rowids += len(info) if leaf else 1
    head = struct.pack("<bbhIHh", 1, 1 if leaf else 0, 1991, 9, rowids, len(body))
    return (head + bytes(body)).ljust(length, b"\0")


def idxblock(build):
    d = seeds("idxblock_fuzz")
    # Byte 0: leaf (1) and the rowid-part size (bits 1-2); byte 1: the
    # search key's length; the key; the data area of a 4096-byte block.
    texts = [b"apple", b"apricot", b"banana", b"band", b"bandana", b"c" * 220, b"c" * 221, b"d"]
    leaf = [(index_key(1991, t, 0x10000 + 256 * i), bytes(sorted({1, 7, 7 + i})))
            for i, t in enumerate(texts)]
    search = index_key(1991, b"band", 0)
    put(d, "leaf", bytes([1 | 2, len(search)]) + search + index_block(True, leaf, 4080))
    inner = [(struct.pack(">HH", 0, 1991) + b"\x01" + t + b"\x00", struct.pack(">I", 64 * (i + 2)))
             for i, t in enumerate(texts)]
    probe = inner[3][0]
    put(d, "nonleaf", bytes([0, len(probe)]) + probe + index_block(False, inner, 4080))


def birecover(build):
    # Patches over the crashed database's log file (4 KiB blocks after the
    # extent's header block, clusters of 4 blocks): 3 bytes of offset
    # (little-endian), the length less one, the bytes. The reopen of a kept
    # log (bireopen_fuzz) takes the same patches over its log.
    bs = 4096

    def patch(block, at, data):
        off = (block + 1) * bs + at
        return struct.pack("<I", off)[:3] + bytes([len(data) - 1]) + data

    cases = {
        "counter0": patch(0, 8, struct.pack("<i", 0)),
        "counter_dup": patch(4, 8, struct.pack("<i", 1)),
        "version": patch(0, 12, struct.pack("<i", 99)),
        "version_neg": patch(4, 12, struct.pack("<i", -1)),
        "hdrsize": patch(1, 16, struct.pack("<H", 200)),
        "used_short": patch(0, 18, struct.pack("<H", 130)),
        "used_long": patch(1, 18, struct.pack("<H", 0xffff)),
        "next_link": patch(0, 24, struct.pack("<Q", 8)),
        "next_self": patch(4, 24, struct.pack("<Q", 4)),
        "next_odd": patch(0, 24, struct.pack("<Q", 5)),
        "prev_link": patch(4, 32, struct.pack("<Q", 12)),
        "closetime": patch(0, 48, struct.pack("<i", -5)),
        "pbk": patch(0, 64, struct.pack("<Qi", 3, 50)),
        "blocknum": patch(2, 0, struct.pack("<Q", 7)),
        "blocknum0": patch(0, 3, b"\x10\x08\x08\x00"),
        "first_note_len": patch(0, 128, b"\x00\x05"),
        "note_len_big": patch(1, 24, b"\xff\xff"),
        "note_code": patch(0, 131, b"\xfe"),
        "note_version": patch(0, 150, b"\x7f"),
        "note_trid": patch(1, 28, b"\x00\x00\x00\x09"),
        "note_updctr": patch(1, 48, b"\x00\x00\x40\x00"),
        "note_row": patch(0, 508, b"\x00\x00\x00\x00"),
        "note_block": patch(0, 2056, b"\x08\x10\x00"),
        "two": patch(0, 24, struct.pack("<Q", 12)) + patch(12, 32, struct.pack("<Q", 0)),
        "note_len_block1": patch(1, 24, b"\x00\x01"),
        "note_len_late": patch(0, 2700, b"\x00\x01"),
    }
    for target in ("birecover_fuzz", "bireopen_fuzz"):
        d = seeds(target)
        put(d, "none", b"")
        for name, data in cases.items():
            put(d, name, data)


def chain_block(type2, btype, chain, nxt, hs=None, body=b""):
    """A data block's header as the chain operations leave it (the dbkey
    and checksum are the harness's), then its body; trailing zeros are
    dropped, the harness fills them in again."""
    size = 64 if type2 else 16
    hs = size if hs is None else hs
    block = bytearray(max(size, hs) + len(body))
    struct.pack_into("<iBBHiI", block, 0, 0, btype, chain, 1, nxt if nxt < 1 << 31 else -(1 << 31), 0)
    if type2:
        struct.pack_into("<HHHHqqq", block, 16, 0, hs, 9, 1, 2 << 5, 0, nxt)
    block[hs:hs + len(body)] = body
    return bytes(block).rstrip(b"\0")


def chainnote(build):
    d = seeds("chainnote_fuzz")
    # Byte 0: block size (0-3: 1024 to 8192), Type I (4), undo (8); byte 1:
    # the note kind (0 RL_BKFRM, 1 RL_BKFAM, 2 RL_BKMBOT, 3 RL_BK2EM,
    # 4 RL_BKFRB, 5 RL_BKFAB, 6 RL_BKCHAIN_NEXT, 7 RL_BKCHAIN_PREV,
    # 8 RL_BKCHAIN, 9 RL_BK2EB, 10 RL_BKBBOT, 11 RL_CLUSTER_OWNER,
    # 12 RL_BKHWM, 13 RL_BKOBJHWM, 14 RL_BKWRITE_OBJECT_BLOCK); then the
    # note's fields after its header, then the block. The notes are laid out
    # as the chain operations log them.
    k = 1 << 5
    # The object body (objblk_format.h): free chain 10-12, row chain 20-25.
    obj_body = (struct.pack("<II3q3I3qHHQqqqq3q", 0, 0, 10 * k, 20 * k, 0, 0, 0, 0, 12 * k, 25 * k, 0,
                            9, 1, 5, 0, 0, 64, 40, 3, 6, 0))
    obj2 = chain_block(True, 12, 127, 0, body=obj_body)
    obj1 = chain_block(False, 12, 127, 0, body=obj_body)
    obj_note = lambda new, old, count, chain: struct.pack("<qqqBxH", new, old, count, chain, 1)
    blk_note = lambda old, new, chain, newtype, oldtype: struct.pack("<qqBBB5x", old, new, chain, newtype, oldtype)
    put(d, "frm_t2", bytes([0, 0]) + obj_note(10 * k, 11 * k, 3, 0) + obj2)
    put(d, "fam_t1_undo", bytes([4 | 8, 1]) + obj_note(30 * k, 10 * k, 4, 0) + obj1)
    put(d, "mbot_t2", bytes([1, 2]) + obj_note(26 * k, 25 * k, 7, 1) + obj2)
    put(d, "2em_t2", bytes([0, 3]) + struct.pack("<qqq", 20 * k, 21 * k, 25 * k) + obj2)
    row = chain_block(True, 3, 1, 21 * k, body=struct.pack("<BBH", 0, 32, 1020 - 64))
    free = chain_block(True, 4, 0, 11 * k)
    put(d, "frb_row_t2", bytes([0, 4]) + blk_note(0, 11 * k, 0, 4, 3) + free)
    put(d, "fab_free_t2", bytes([2, 5]) + blk_note(0, 10 * k, 0, 4, 3) + row)
    put(d, "fab_t1_undo", bytes([4 | 8, 5]) + blk_note(0, 10 * k, 1, 3, 3) + chain_block(False, 3, 1, 10 * k))
    last = bytearray(chain_block(True, 4, 0, 0, hs=80).ljust(80, b"\0"))
    struct.pack_into("<qq", last, 64, 40 * k, 24 * k)
    put(d, "next_cluster", bytes([0, 6]) + blk_note(40 * k, 48 * k, 3, 4, 4) + bytes(last))
    put(d, "prev_cluster_undo", bytes([8, 7]) + blk_note(24 * k, 16 * k, 3, 4, 4) + bytes(last))
    put(d, "bkchain", bytes([0, 8]) + struct.pack("<qqqqB7x", 40 * k, 48 * k, 24 * k, 16 * k, 3) + bytes(last))
    put(d, "2eb_t2", bytes([0, 9]) + struct.pack("<qq", 0, 30 * k) + row)
    put(d, "bbot_t1", bytes([4, 10]) + bytes([3]) + bytes(7) + chain_block(False, 3, 127, 0))
    first = bytearray(chain_block(True, 4, 0, 33 * k, hs=76).ljust(76, b"\0"))
    struct.pack_into("<iq", first, 64, 0, 5)
    put(d, "owner", bytes([0, 11]) + struct.pack("<ii", 0, 77) + bytes(first))
    # The marks: the object body above holds total 64 and mark 40; the
    # harness's areas' files hold 200 blocks.
    put(d, "hwm_t2", bytes([0, 12]) + struct.pack("<q", 50) + obj2)
    put(d, "objhwm_t1", bytes([4, 13]) + struct.pack("<qq", 48, 40) + obj1)
    put(d, "objhwm_t2_undo", bytes([8, 13]) + struct.pack("<qq", 48, 40) + obj2)
    put(d, "wob_t2", bytes([1, 14]) + struct.pack("<qqq6xH", 80, 48, 64, 1) + obj2)
    put(d, "wob_t2_undo", bytes([8, 14]) + struct.pack("<qqq6xH", 80, 48, 64, 1) + obj2)


def objlist(build):
    d = seeds("objlist_fuzz")
    # Byte 0: block size (0-3: 256 to 2048), Type II (4); then the area's
    # blocks from block 1 (dbkey 1 << 6), the walk starting at block 1. A
    # list block: header, then next, prev, count and 24-byte slots (serial,
    # object block dbkey, type, id); a slot names an object block (type 12).
    k = 1 << 6

    def block(size, btype, hs, body=b""):
        b = bytearray(size)
        b[4] = btype
        if hs >= 64:
            struct.pack_into("<H", b, 18, hs)
        b[hs:hs + len(body)] = body
        return bytes(b)

    def listed(size, hs, nxt, prv, slots):
        body = bytearray(struct.pack("<qqI", nxt, prv, sum(1 for s in slots.values() if s[1] > 0)))
        body += bytes(24 * (max(slots) + 1 if slots else 0))
        for n, s in slots.items():
            struct.pack_into("<QqiHxx", body, 20 + 24 * n, *s)
        return block(size, 14, hs, bytes(body))

    # An object block that matches its slot: its own dbkey, the serial
    # number, type and id in its body (offsets 72, 70, 68) and, in Type II,
    # its header naming itself as owner with the same type and id.
    def obj(size, dbkey, slot, hs=64):
        serial, _, otype, oid = slot
        b = bytearray(block(size, 12, hs))
        struct.pack_into("<i", b, 0, dbkey)
        if hs >= 64:
            struct.pack_into("<HHqq", b, 20, oid, otype, dbkey, dbkey)
        struct.pack_into("<HHQ", b, hs + 68, oid, otype, serial)
        return bytes(b)

    a, b_, c = (7, 3 * k, 1, 3), (9, 4 * k, 2, 4), (12, 5 * k, 3, 6)
    # Two list blocks, three objects, a slot freed by transaction 5.
    put(d, "two_blocks_t2", bytes([4]) + listed(256, 64, 2 * k, 0, {0: a, 2: b_})
        + listed(256, 64, 0, k, {0: (11, -5, 1, 5), 1: c})
        + obj(256, 3 * k, a) + obj(256, 4 * k, b_) + obj(256, 5 * k, c).rstrip(b"\0"))
    one = (1, 2 * k, 1, 1)
    put(d, "one_t1", bytes([1]) + listed(512, 16, 0, 0, {3: one}) + obj(512, 2 * k, one, 16).rstrip(b"\0"))
    # Bodies as small as they may be: one slot, and an object body of 136.
    put(d, "tight_t2", bytes([4]) + listed(256, 256 - 48, 0, 0, {0: one})
        + obj(256, 2 * k, one, 256 - 136).rstrip(b"\0"))
    # Damaged lists: a second block whose back link names a block it no
    # longer follows, an object block whose serial number is not its slot's,
    # and a last block linking back to the first.
    put(d, "stale_back_link_t2", bytes([4]) + listed(256, 64, 2 * k, 0, {0: a})
        + listed(256, 64, 0, 4 * k, {}) + obj(256, 3 * k, a).rstrip(b"\0"))
    put(d, "object_mismatch_t2", bytes([4]) + listed(256, 64, 0, 0, {0: a})
        + block(256, 0, 64) + obj(256, 3 * k, (8,) + a[1:]).rstrip(b"\0"))
    put(d, "cycle_t2", bytes([4]) + listed(256, 64, 2 * k, 0, {0: a})
        + listed(256, 64, k, k, {}) + obj(256, 3 * k, a).rstrip(b"\0"))


def areaopen(build):
    """Areas the target formats itself (no patch: a sound new area), one
    per kind of area and note, and two with the object block's total and
    mark moved near the files' blocks."""
    d = seeds("areaopen_fuzz")

    def head(kind, extra1, extra2, note, a=0, b=0, flags=0):
        return struct.pack("<4Bqq B", kind, extra1, extra2, note, a, b, flags)

    def field(index, value, relative=False):
        # Object-body fields: 5 the total, 6 the mark.
        return bytes([0x80 | (0x40 if relative else 0) | index]) + struct.pack("<q", value)

    put(d, "type1_sound", head(0x00, 4, 0, 0))
    put(d, "type2_two_extents", head(0x13, 9, 3, 0))
    put(d, "type2_first_fixed", head(0x27, 2, 5, 0))
    put(d, "read_only", head(0x38, 6, 0, 0))
    put(d, "extension_redo", head(0x10, 3, 0, 1, 5, 0, 1))
    put(d, "area_hiwater", head(0x01, 3, 0, 2, 6))
    put(d, "object_hiwater", head(0x02, 3, 2, 3, 9))
    put(d, "write_object_block", head(0x21, 12, 0, 4, 20, 9, 6))
    put(d, "extension_writer", head(0x30, 1, 0, 5, 3))
    put(d, "total_short", head(0x10, 5, 0, 0) + field(5, -3, True))
    put(d, "mark_at_files", head(0x11, 5, 0, 0) + field(6, 0, True))


def fmabitmap(build):
    d = seeds("fmabitmap_fuzz")
    # The enabled and active bitmaps (8 bytes each) and their check values
    # (2 each), then one feature note (RL_FMABMAP, 48 bytes: the common
    # big-endian header with flags L+P and version 1; feature id, side flags,
    # operation native).
    new = (1 << 63) | 1 | (1 << 9) | (1 << 10) | (1 << 11)

    def maps(e, a, de=0, da=0):
        return struct.pack("<QQHH", e, a, bin(e).count("1") + de, bin(a).count("1") + da)

    def note(fid, op, side, length=48):
        n = bytearray(max(length, 48))
        n[0], n[1] = length, 85
        struct.pack_into(">H", n, 2, 3)
        n[28] = 1
        struct.pack_into("<iih", n, 32, fid, side, op)
        return bytes(n[:length])

    put(d, "new_enable_files", maps(new, new) + note(5, 1, 3))
    put(d, "new_disable_keys", maps(new, new) + note(10, -1, 3))
    put(d, "activate_dbkeys", maps(new, new & ~(1 << 9)) + note(9, 2, 0))
    put(d, "deactivate_keys", maps(new, new) + note(10, -2, 0))
    put(d, "unknown_enabled", maps(new | (1 << 20), new) + note(20, 1, 3))
    put(d, "crc_wrong", maps(new, new, 1) + note(5, 1, 3))
    put(d, "reserved_active", maps(new, new | (1 << 4)) + note(4, 2, 0))
    put(d, "required_inactive", maps(new, new & ~1) + note(0, 1, 0))
    put(d, "long_note", maps(new, new) + note(5, 1, 3, 56))


GENERATORS = [convmap, cpcompile, collfile, dbcollrec, wordrules, upldef, msgfile, convtable, paramfile, cmdparse,
              elfsym, collate, unicode, lobtext, sql92col, decimal, stfile, bilog, keyformat, rmblock,
              idxblock, birecover, chainnote, objlist, areaopen, fmabitmap]

if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    if len(sys.argv) == 3:
        CORPUS = os.path.abspath(sys.argv[2])
    for g in GENERATORS:
        g(build)
    for t in sorted(os.listdir(CORPUS)):
        p = os.path.join(CORPUS, t)
        if os.path.isdir(p):
            size = sum(os.path.getsize(os.path.join(p, f)) for f in os.listdir(p))
            print("%-16s %2d files %7d bytes" % (t, len(os.listdir(p)), size))
