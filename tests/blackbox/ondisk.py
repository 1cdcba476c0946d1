#!/usr/bin/env python3
"""An independent reader of a database's files, for tests only.

It decodes the bytes with `struct` alone, from the layouts the file formats
are documented to have, and shares no code with the tool: so a field the
tool writes in the wrong place, width or byte order, a checksum it computes
wrongly or a block it leaves where it does not belong shows here.

Byte order: the block header, the master block, extent headers, object
blocks, before-image block and cluster headers and the lock file hold the
machine's own words, which on the machines this runs on are little-endian
(the reader says so and refuses a big-endian host); the framing of a
before-image note and its 32-byte header are big-endian.

Usage:
  ondisk.py check DBPATH ST   decode every file of the database DBPATH
                              (without ".db"), made from description ST,
                              check it, print what it found as "key value"
                              lines and every disagreement as a line
                              "problem: ...", exit 1 when there is one
  ondisk.py lock LKFILE       decode a lock file: "mode N", "pid N", "host S"
  ondisk.py mask DBPATH OUT   copy every file of DBPATH into folder OUT with
                              the fields that must differ between two
                              creates of one description zeroed (times,
                              serial numbers, the path of the master block)
"""
import glob
import os
import re
import struct
import sys
import time

if sys.byteorder != "little":
    sys.exit("ondisk.py: the files hold native words; this reader knows little-endian hosts only")

VERSION = 150
BI_VERSION = 7

# Block types.
MASTERBLK, IDXBLK, RMBLK, FREEBLK, EMPTYBLK, OBJECTBLK, CONTROLBLK = 1, 2, 3, 4, 7, 12, 13
KNOWN_TYPES = set(range(1, 19))
CHAIN_FOR = {0: "FREECHN", 1: "RMCHN", 2: "LOCKCHN"}
NOCHN = 127

# Extent types of the extent header.
EXT_VOID, EXT_MSTR, EXT_MDB, EXT_MBI, EXT_MAI, EXT_MTL = 0x10, 0x20, 0x40, 0x80, 0x100, 0x200


def u8(b, o):
    return b[o]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def s32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def s64(b, o):
    return struct.unpack_from("<q", b, o)[0]


def be16(b, o):
    return struct.unpack_from(">H", b, o)[0]


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def be64(b, o):
    return struct.unpack_from(">Q", b, o)[0]


def cstr(b, o, n):
    raw = bytes(b[o:o + n])
    return raw.split(b"\0", 1)[0].decode("latin-1")


def checksum16(block):
    """The sum modulo 65536 of the little-endian 16-bit words over the
    block's length rounded down to whole 32-byte units."""
    n = len(block) // 32 * 32
    return sum(struct.unpack_from("<%dH" % (n // 2), block, 0)) & 0xFFFF


def bare_empty(blk):
    """A block as an extension or a create formats it: type and chain only."""
    return blk[4] == EMPTYBLK and blk[5] == NOCHN and not any(blk[:4]) and not any(blk[6:])


class Problems:
    def __init__(self):
        self.lines = []

    def __call__(self, text):
        self.lines.append(text)


# ---- the structure description -------------------------------------------------------

ST_LINE = re.compile(r'^\s*([dbaet])\s*(?:"([^"]*)"(?::(\d+))?(?:,(\d+))?(?:;(\d+))?)?\s*(.*)$')


def read_st(path):
    """The areas a description asks for: {number: {kind, name, recs, cluster, extents}}
    where extents is a list of (kind letter, size in KiB or None) in order."""
    areas = {}
    for raw in open(path, encoding="latin-1"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        m = ST_LINE.match(line)
        if not m:
            continue
        kind, name, num, recs, cluster, rest = m.groups()
        words = rest.split()
        size = None
        if len(words) >= 3 and words[1] in ("f", "v"):
            size = int(words[2])
        if kind == "b":
            number = 3
        elif kind == "d" and name == "Schema Area":
            number = 6
        elif kind in ("d",) and num:
            number = int(num)
        else:
            continue
        a = areas.setdefault(number, {"kind": kind, "name": name, "recs": recs and int(recs),
                                      "cluster": cluster and int(cluster), "extents": []})
        a["extents"].append((words[1] if len(words) >= 3 else "v", size))
    return areas


# ---- files ----------------------------------------------------------------------------

def extent_files(db):
    """{area: [paths in extent order]} of the database DBPATH's extent files."""
    base = os.path.basename(db)
    folder = os.path.dirname(db) or "."
    out = {}
    for p in glob.glob(os.path.join(glob.escape(folder), glob.escape(base) + "*")):
        name = os.path.basename(p)
        m = re.fullmatch(re.escape(base) + r"(?:_(\d+))?\.([db])(\d+)", name)
        if not m:
            continue
        area = int(m.group(1)) if m.group(1) else (3 if m.group(2) == "b" else 6)
        out.setdefault(area, []).append((int(m.group(3)), p))
    return {a: [p for _, p in sorted(v)] for a, v in out.items()}


def read_exthdr(data):
    h = data[:40]
    return {
        "dbVersion": u16(h, 16), "extentType": u16(h, 18), "dateVerification": u16(h, 22),
        "creationDate": (u32(h, 24), u32(h, 28)), "lastOpenDate": (u32(h, 32), u32(h, 36)),
    }


def read_master(block):
    b = block
    return {
        "bk_dbkey": s32(b, 0), "bk_type": u8(b, 4), "mb_dbvers": u16(b, 16),
        "mb_dbMinorVers": u32(b, 20), "mb_clientMinorVers": u32(b, 24), "mb_dbstate": u16(b, 28),
        "mb_tainted": u16(b, 32), "mb_flags": u16(b, 34), "mb_largeFilesEnabled": u8(b, 38),
        "mb_areaHWM": u32(b, 40), "mb_lasttask": u32(b, 44), "mb_lstmod": u32(b, 104),
        "mb_biopen": u32(b, 120), "mb_rltime": u32(b, 128), "mb_rlclsize": u16(b, 132),
        "mb_bistate": u8(b, 138), "mb_crdate": u32(b, 148), "mb_oprdate": u32(b, 152),
        "mb_oppdate": u32(b, 156), "mb_fbdate": u32(b, 160), "mb_ibdate": u32(b, 164),
        "mb_stamp": bytes(b[176:184]), "mb_biblksize": u16(b, 228), "mb_aiblksize": u16(b, 230),
        "mb_txnSequence": s64(b, 236), "mb_fmaDBContent": s64(b, 252),
        "mb_fmaDBEnabled": s64(b, 260), "mb_spathnm": cstr(b, 360, 256),
        "mb_timestamp": u32(b, 632), "mb_shmid": s32(b, 636), "mb_semid": s32(b, 640),
        "mb_objectRoot": u32(b, 644), "mb_objSerialNum": s64(b, 672),
        "mb_fmaEnabledCRC": u16(b, 680), "mb_fmaContentCRC": u16(b, 682),
        "mb_maxcluster": u16(b, 684), "mb_clustEnabled": u16(b, 686),
        "tail_zero": not any(b[688:]),
    }


def read_objblk(block, body):
    b = block
    return {
        "chainFirst": [s64(b, body + 8 + 8 * i) for i in range(3)],
        "chainLast": [s64(b, body + 44 + 8 * i) for i in range(3)],
        "objectId": u16(b, body + 68), "objectType": u16(b, body + 70),
        "serialNumber": s64(b, body + 72), "firstFreeCluster": s64(b, body + 80),
        "lastFreeCluster": s64(b, body + 88), "totalBlocks": s64(b, body + 96),
        "hiWaterBlock": s64(b, body + 104),
        "numBlocksOnChain": [s64(b, body + 112 + 8 * i) for i in range(3)],
    }


class Area:
    """The blocks of one area, laid end to end over its extents."""

    def __init__(self, number, paths, bs):
        self.number, self.paths, self.bs = number, paths, bs
        self.datas = [open(p, "rb").read() for p in paths]
        # Block n >= 1 (or n >= 0 in the log) lies after the header block
        # of its extent.
        self.blocks_per_extent = [max(0, len(d) // bs - 1) for d in self.datas]
        self.total = sum(self.blocks_per_extent)

    def block(self, index):
        """Block `index` counted from 0 over the data blocks of all extents."""
        for d, n in zip(self.datas, self.blocks_per_extent):
            if index < n:
                off = (index + 1) * self.bs
                return d[off:off + self.bs]
            index -= n
        return None


# ---- rows ----------------------------------------------------------------------------------

SKIPTBL, LONGFLD, UNFETCHED_N, VECTOR, ENDREC = 231, 230, 233, 250, 255
RM_CONT, RM_SPLITREC = 0x2000, 0x4000


def signed_be(b):
    return int.from_bytes(bytes(b), "big", signed=True) if b else 0


def parse_fields(img):
    """The fields of a row image (kind, data) or None when its big-endian
    lengths do not land exactly on its end; a skip table's offsets are
    checked against where its fields really begin."""
    fields, starts, i, skip = [], [], 0, None
    while i < len(img):
        k = img[i]
        if k <= 229:
            data, n = img[i + 1:i + 1 + k], 1 + k
        elif k in (LONGFLD, SKIPTBL, VECTOR, UNFETCHED_N):
            if i + 3 > len(img):
                return None
            ln = be16(img, i + 1)
            n = 3 if k == UNFETCHED_N else 3 + ln
            data = img[i + 3:i + n]
        else:
            data, n = b"", 1
        if i + n > len(img):
            return None
        if k == SKIPTBL and not fields:
            skip = [be16(data, j) for j in range(0, len(data), 2)]
            base = i + n
        else:
            starts.append(i)
            fields.append((k, bytes(data)))
        i += n
    if skip is not None:
        for j, off in enumerate(skip):
            at = 16 * (j + 1) - 1  # field 16k, 1-based
            if at >= len(starts) or starts[at] - base != off:
                return None
    return fields


def field_int(fields, pos):
    """Field `pos` (1-based, the table number being field 1) as an
    integer, None when absent or not a plain value."""
    if fields is None or pos > len(fields) or fields[pos - 1][0] > 229:
        return None
    return signed_be(fields[pos - 1][1])


def field_text(fields, pos):
    if fields is None or pos > len(fields) or fields[pos - 1][0] > LONGFLD:
        return None
    return fields[pos - 1][1].decode("latin-1")


def row_table(img):
    """The table number a whole row image names, or None."""
    f = parse_fields(img)
    if not f:
        return None
    k, data = f[0]
    if k == VECTOR:
        inner = parse_fields(data)
        if not inner or len(inner) < 2 or inner[1][0] > 229:
            return None
        return signed_be(inner[1][1])
    if k <= 229:
        return signed_be(data)
    return None


def check_rows(blk, hsize, bs, where, p, tables, holds=None, rowat=None):
    """A row block's directory and every whole row in it."""
    holds = [] if holds is None else holds
    numdir, free = blk[hsize], u16(blk, hsize + 2)
    mask, hold = (0x0FFF, 0x1000) if bs <= 1024 else (0x1FFF, 0x8000)
    dir_end = hsize + 4 + 2 * numdir
    low = bs
    for slot in range(numdir):
        e = u16(blk, hsize + 4 + 2 * slot)
        if not e:
            continue
        off = e & mask
        if not dir_end <= off < bs:
            p("%s: slot %d at offset %d outside the block" % (where, slot, off))
            return
        low = min(low, off)
        at = off
        if e & RM_SPLITREC:
            at += 8 if blk[at] & 0x80 else 4
        ln = be16(blk, at)
        if at + 2 + ln > bs:
            p("%s: slot %d length %d runs past the block" % (where, slot, ln))
            return
        if e & hold:
            # A deleted row's placeholder: the deleting transaction, big-endian.
            if ln not in (4, 8) or signed_be(blk[at + 2:at + 6]) <= 0:
                p("%s: slot %d: placeholder of %d bytes (%s)" % (where, slot, ln, bytes(blk[at + 2:at + 2 + ln]).hex()))
            holds.append(signed_be(blk[at + 2:at + 6]))
            continue
        if e & (RM_CONT | RM_SPLITREC):
            continue  # a fragment: its image is whole only with the others
        img = blk[at + 2:at + 2 + ln]
        t = row_table(img)
        if t is None:
            p("%s: slot %d (entry %#06x): the row image does not parse (%s)" % (where, slot, e, bytes(img[:16]).hex()))
            continue
        tables.setdefault(t, []).append(parse_fields(img))
        if rowat is not None:
            rowat.add((s32(blk, 0) if s32(blk, 0) >= 0 else s64(blk, 32)) + slot)
    if numdir and dir_end + free != low:
        p("%s: %d free bytes, but the directory ends at %d and the lowest row is at %d" %
          (where, free, dir_end, low))


# ---- index blocks ----------------------------------------------------------------------

def check_index(blk, body, limit, where, p, leaves):
    """An index block's entries, walked as laid out: their lengths land on
    ih_lnent, a leaf's rowid count on ih_nment; each leaf rowid (big-endian
    in the key, its last byte the tag in the info) goes to `leaves` under
    the index number, each child dbkey (big-endian) to `leaves["children"]`."""
    top, bot, ixnum = blk[body], blk[body + 1], struct.unpack_from("<h", blk, body + 2)[0]
    nment, lnent = u16(blk, body + 8), u16(blk, body + 10)
    end = body + 12 + lnent
    if end > limit:
        p("%s: %d bytes of entries run past the block" % (where, lnent))
        return
    i, key, count = body + 12, b"", 0
    while i < end:
        if blk[i] == 0xFF:
            cs, ks, isz, hs = be16(blk, i + 1), be16(blk, i + 3), blk[i + 5], 6
        else:
            cs, ks, isz, hs = blk[i], blk[i + 1], blk[i + 2], 3
        if cs > len(key):
            p("%s: entry at %d shares %d bytes of a %d-byte key" % (where, i - body, cs, len(key)))
            return
        key = key[:cs] + bytes(blk[i + hs:i + hs + ks])
        info = bytes(blk[i + hs + ks:i + hs + ks + (isz & 0xBF)])
        i += hs + ks + (isz & 0xBF)
        if bot:
            if not info:
                count += 1  # the leftmost leaf's empty first entry
                continue
            if isz & 0xBF <= 32:
                tags = list(info)
            else:
                bits = info[1:33]
                tags = [8 * k + j for k in range(32) for j in range(8) if bits[k] >> j & 1]
            count += len(tags)
            if isz & 0x40:
                if len(key) < 8 or key[-8] != 0x80:
                    p("%s: 64-bit rowid part %s" % (where, key[-8:].hex()))
                    continue
                head = key[-7:]
            else:
                head = key[-3:]
            if head[0] & 0x80:
                continue  # a delete holder: the negated transaction id
            for tag in tags:
                leaves.setdefault(ixnum, []).append(int.from_bytes(head + bytes([tag]), "big"))
        else:
            count += 1
            if len(info) not in (4, 8):
                p("%s: child pointer of %d bytes" % (where, len(info)))
                continue
            leaves.setdefault("children", []).append(int.from_bytes(info, "big"))
    if i != end:
        p("%s: entries end at %d, ih_lnent says %d" % (where, i - body - 12, lnent))
    if count != nment:
        p("%s: %d entries or rowids walked, ih_nment says %d" % (where, count, nment))


# ---- the data areas ---------------------------------------------------------------------

def check_data_area(area, recbits, type2, cluster, p, out, label, slots):
    """Every block's header against its position; checksums; the area's
    object block and its chains."""
    bs = area.bs
    hdr = {}
    bad_cks = 0
    formatted = 0
    tables = {}
    indexes = {}
    rowat = slots.setdefault("rows", set())
    empty = 0
    for i in range(area.total):
        blk = area.block(i)
        number = i + 1
        if not any(blk):
            continue
        formatted += 1
        dbkey = number << recbits
        t = blk[4] & 0x3F
        if bare_empty(blk):
            # Formatted by an extension or a create: type and chain only.
            empty += 1
            continue
        h = {"dbkey": s32(blk, 0), "type": t, "frchn": blk[5], "nextf": s32(blk, 8),
             "updctr": u32(blk, 12)}
        if type2:
            h.update({"cks": u16(blk, 16), "hsize": u16(blk, 18), "objectId": u16(blk, 20),
                      "objectType": u16(blk, 22), "objDbkey": s64(blk, 24),
                      "bkDbkey": s64(blk, 32), "bkNextf": s64(blk, 40)})
            want32 = dbkey if dbkey < 0x80000000 else -0x80000000
            if h["dbkey"] != want32 or h["bkDbkey"] != dbkey:
                p("%s area %d block %d: dbkey %d/%d, want %d" %
                  (label, area.number, number, h["dbkey"], h["bkDbkey"], dbkey))
            if checksum16(blk) != 0:
                bad_cks += 1
                if bad_cks <= 3:
                    p("%s area %d block %d: checksum %#06x does not sum to 0 (stored %#06x)" %
                      (label, area.number, number, checksum16(blk), h["cks"]))
            want_h = 64
            if cluster > 1 and number % cluster == cluster - 1:
                want_h = 80
            elif cluster > 1 and number % cluster == 0:
                want_h = 76
            if h["hsize"] != want_h:
                p("%s area %d block %d: header size %d, want %d" %
                  (label, area.number, number, h["hsize"], want_h))
        elif h["dbkey"] != dbkey:
            p("%s area %d block %d: dbkey %d, want %d" % (label, area.number, number, h["dbkey"], dbkey))
        if t == IDXBLK:
            # A Type II index block's body follows its own header and is
            # the block less 80 bytes long, whatever that header's size.
            check_index(blk, h["hsize"] if type2 else 16, bs - 80 + h["hsize"] if type2 else bs,
                        "%s area %d block %d" % (label, area.number, number), p, indexes)
        if t == RMBLK and h["dbkey"] != 0:
            check_rows(blk, h["hsize"] if type2 else 16, bs, "%s area %d block %d" % (label, area.number, number),
                       p, tables, rowat=rowat)
        if t not in KNOWN_TYPES:
            p("%s area %d block %d: unknown block type %d" % (label, area.number, number, blk[4]))
        hdr[number] = h
    out("%s.area%d.blocks %d" % (label, area.number, area.total))
    # Every child pointer names an index block of this area.
    for k in indexes.get("children", []):
        h = hdr.get(k >> recbits)
        if not h or h["type"] != IDXBLK or k & ((1 << recbits) - 1):
            p("%s area %d: index child pointer %d is not an index block" % (label, area.number, k))
    for ix, rowids in sorted((k, v) for k, v in indexes.items() if k != "children"):
        out("%s.area%d.index%d.rowids %d" % (label, area.number, ix, len(rowids)))
        slots.setdefault(ix, []).extend(rowids)
    for tn, rows in sorted(tables.items()):
        out("%s.area%d.rows.table%d %d" % (label, area.number, tn, len(rows)))
    out("%s.area%d.formatted %d" % (label, area.number, formatted))
    out("%s.area%d.bare_empty %d" % (label, area.number, empty))
    ob = area.block(1)
    if ob is None or (ob[4] & 0x3F) != OBJECTBLK:
        p("%s area %d: block 2 is not an object block" % (label, area.number))
        return hdr
    body = u16(ob, 18) if type2 else 16
    o = read_objblk(ob, body)
    out("%s.area%d.totalBlocks %d" % (label, area.number, o["totalBlocks"]))
    out("%s.area%d.hiWaterBlock %d" % (label, area.number, o["hiWaterBlock"]))
    if o["totalBlocks"] != area.total:
        p("%s area %d: object block says %d blocks, the extents hold %d" %
          (label, area.number, o["totalBlocks"], area.total))
    if not 0 < o["hiWaterBlock"] <= area.total:
        p("%s area %d: high-water block %d outside 1..%d" %
          (label, area.number, o["hiWaterBlock"], area.total))
    for number in hdr:
        if number > o["hiWaterBlock"] and hdr[number]["type"] != EMPTYBLK:
            p("%s area %d: block %d of type %d above the high-water block %d" %
              (label, area.number, number, hdr[number]["type"], o["hiWaterBlock"]))
            break
    # The area's own chains (Type I areas keep them on block 2).
    for c in range(3):
        n, k, last, seen = 0, o["chainFirst"][c], 0, set()
        while k:
            number = k >> recbits
            if number in seen or number not in hdr:
                p("%s area %d chain %s: dbkey %d is not a formatted block or loops" %
                  (label, area.number, CHAIN_FOR[c], k))
                break
            seen.add(number)
            h = hdr[number]
            if h["frchn"] != c:
                p("%s area %d chain %s: block %d says chain %d" %
                  (label, area.number, CHAIN_FOR[c], number, h["frchn"]))
            n, last = n + 1, k
            k = h["bkNextf"] if type2 else h["nextf"]
        out("%s.area%d.chain%d %d" % (label, area.number, c, n))
        if n != o["numBlocksOnChain"][c]:
            p("%s area %d chain %s: %d blocks on it, object block says %d" %
              (label, area.number, CHAIN_FOR[c], n, o["numBlocksOnChain"][c]))
        if n and last != o["chainLast"][c]:
            p("%s area %d chain %s: ends at %d, object block says %d" %
              (label, area.number, CHAIN_FOR[c], last, o["chainLast"][c]))
    # Type II: each storage object's object block (the first block of its
    # first cluster): its cluster chain against its block count and high
    # water, its chains against their counts.
    if type2:
        objects = 0
        for number, h in sorted(hdr.items()):
            if number == 2 or h["type"] != OBJECTBLK:
                continue
            objects += 1
            blk = area.block(number - 1)
            ob = read_objblk(blk, h["hsize"])
            where = "%s area %d object block %d (object %d)" % (label, area.number, number, ob["objectId"])
            if number % cluster:
                p("%s: not the first block of a cluster" % where)
                continue
            clusters, first, seen, last_block = 0, number, set(), 0
            while first and first not in seen and first + cluster - 1 in hdr:
                seen.add(first)
                clusters += 1
                last_block = first + cluster - 1
                first = s64(area.block(last_block - 1), 64) >> recbits
            if clusters * cluster != ob["totalBlocks"] or last_block != ob["hiWaterBlock"]:
                p("%s: %d clusters ending at block %d, the object block says %d blocks, high water %d" %
                  (where, clusters, last_block, ob["totalBlocks"], ob["hiWaterBlock"]))
            for c in range(3):
                n, k, seen = 0, ob["chainFirst"][c], set()
                while k and k not in seen:
                    seen.add(k)
                    hh = hdr.get(k >> recbits)
                    if not hh:
                        p("%s chain %s: dbkey %d is no formatted block" % (where, CHAIN_FOR[c], k))
                        break
                    if hh["frchn"] != c:
                        p("%s chain %s: block %d says chain %d" % (where, CHAIN_FOR[c], k >> recbits, hh["frchn"]))
                    n += 1
                    k = hh["bkNextf"]
                if n != ob["numBlocksOnChain"][c]:
                    p("%s chain %s: %d blocks on it, the object block says %d" %
                      (where, CHAIN_FOR[c], n, ob["numBlocksOnChain"][c]))
        out("%s.area%d.objects %d" % (label, area.number, objects))
    # Type II: the free-cluster list from the area object block.
    if type2:
        n, k, seen = 0, o["firstFreeCluster"], set()
        while k:
            first = k >> recbits
            last = first + cluster - 1
            if first in seen or last not in hdr:
                p("%s area %d free-cluster list: cluster %d missing or looping" %
                  (label, area.number, first))
                break
            seen.add(first)
            n += 1
            k = s64(area.block(last - 1), 64)
        out("%s.area%d.freeclusters %d" % (label, area.number, n))
    return hdr


# ---- the before-image log --------------------------------------------------------------

def check_bi(area, rlclsize, p, out, area_blocks):
    """The cluster ring from block 0, each block's number and version, and
    the notes of the clusters in use, framed and headed as documented."""
    bs = area.bs
    per = rlclsize * 16384 // bs
    nblocks = area.total
    out("bi.blocks %d" % nblocks)
    if nblocks == 0:
        return
    clusters = []
    first, at, steps = 0, 0, 0
    while True:
        blk = area.block(at)
        if blk is None or at + per > nblocks:
            p("bi: ring link to block %d past the end of %d blocks" % (at, nblocks))
            return
        nxt, prv = s64(blk, 24), s64(blk, 32)
        ctr = s32(blk, 8)
        clusters.append((at, ctr, nxt, prv))
        if at % per:
            p("bi: cluster at block %d does not start a cluster" % at)
            return
        steps += 1
        if nxt == first or steps > nblocks // per + 1:
            break
        nb = area.block(nxt)
        if nb is not None and s64(nb, 32) != at and s32(nb, 8) != 0:
            p("bi: cluster %d's successor %d names %d as its predecessor" % (at, nxt, s64(nb, 32)))
        at = nxt
    if steps > nblocks // per:
        p("bi: the ring does not close over %d clusters" % (nblocks // per))
    for start, ctr, nxt, prv in clusters:
        out("bi.cluster %d next %d prev %d time %d ctr %d" %
            (start, nxt, prv, u32(area.block(start), 48), ctr))
    out("bi.clusters %d" % len(clusters))
    out("bi.ring %s" % " ".join(str(c[0]) for c in clusters))
    used = sorted((c for c in clusters if c[1] > 0), key=lambda c: c[1])
    out("bi.counters %s" % " ".join(str(c[1]) for c in used))
    # The byte stream of the notes, oldest cluster first, each block's
    # bytes between its header and its used mark, while the block was
    # written in that cluster.
    stream = bytearray()
    for start, ctr, _, _ in used:
        for j in range(per):
            blk = area.block(start + j)
            if s32(blk, 8) != ctr:
                break
            num, ver = s64(blk, 0), u32(blk, 12)
            if num != start + j:
                p("bi block %d: holds block number %d" % (start + j, num))
            if ver & 0x7FFFFFFF != BI_VERSION:
                p("bi block %d: version %d" % (start + j, ver))
            hs, usedb = u16(blk, 16), u16(blk, 18)
            want_hs = 128 if j == 0 else 24
            if hs != want_hs or not hs <= usedb <= bs:
                p("bi block %d: header size %d (want %d), used %d" % (start + j, hs, want_hs, usedb))
                break
            stream += blk[hs:usedb]
    notes, i = 0, 0
    codes = {}
    chained = [0]
    maxtrid = [0]
    while i + 2 <= len(stream):
        total = be16(stream, i)
        if not 36 <= total <= 30720 or i + total > len(stream):
            p("bi notes: total %d at stream byte %d" % (total, i))
            break
        note = stream[i + 2:i + total - 2]
        if be16(stream, i + total - 2) != total:
            p("bi notes: leading total %d, trailing %d at stream byte %d" %
              (total, be16(stream, i + total - 2), i))
            break
        fixed, code = note[0], note[1]
        if not 32 <= fixed <= min(255, len(note)) or code > 94:
            p("bi notes: fixed length %d, code %d at stream byte %d" % (fixed, code, i))
            break
        if be16(note, 2) & ~0xF:
            p("bi notes: flags %#x at stream byte %d" % (be16(note, 2), i))
        # A chained note's jump fields (big-endian) name a place in the log.
        flags = be16(note, 2)
        if flags & 0x8 and (be32(note, 24) >= nblocks or be16(note, 29) >= bs):
            p("bi notes: code %d jumps to block %d offset %d at stream byte %d" %
              (code, be32(note, 24), be16(note, 29), i))
        if code == 20 and (be64(note, 40) >= nblocks or be32(note, 48) >= bs):
            p("bi notes: jump note to block %d offset %d at stream byte %d" %
              (be64(note, 40), be32(note, 48), i))
        if flags & 0x8 or code == 20:
            chained[0] += 1
        # The header's area and dbkey (big-endian) name a block that exists.
        narea, ndbkey = be32(note, 16), be64(note, 8)
        if narea and narea not in area_blocks:
            p("bi notes: code %d names area %d at stream byte %d" % (code, narea, i))
        elif narea and ndbkey:
            bits, blocks = area_blocks[narea]
            if bits >= 0 and not 0 < ndbkey >> bits <= blocks:
                p("bi notes: code %d names dbkey %d of area %d (%d blocks) at stream byte %d" %
                  (code, ndbkey, narea, blocks, i))
        codes[code] = codes.get(code, 0) + 1
        maxtrid[0] = max(maxtrid[0], be32(note, 4))
        notes += 1
        i += total
    out("bi.notes %d" % notes)
    out("bi.chained %d" % chained[0])
    # A closed database's master block counts every transaction its log
    # holds (after a crash it may lag: recovery raises it).
    out("bi.maxtrid %d" % maxtrid[0])
    out("bi.codes %s" % " ".join("%d:%d" % kv for kv in sorted(codes.items())))


# ---- the whole database ------------------------------------------------------------------

def check(db, st_path):
    p = Problems()
    lines = []
    out = lines.append
    st = read_st(st_path) if st_path else {}
    sf = open(db + ".db", "rb").read()
    eh = read_exthdr(sf)
    bs = eh["dbVersion"] & 0xFE00
    if eh["dbVersion"] & 0x1FF != VERSION:
        p("structure file: version %d" % (eh["dbVersion"] & 0x1FF))
    out("blocksize %d" % bs)
    if eh["extentType"] != EXT_MSTR:
        p("structure file: extent type %#x" % eh["extentType"])
    if len(sf) % bs:
        p("structure file: %d bytes, not whole blocks" % len(sf))
    # The control block.
    cb = sf[bs:2 * bs]
    if cb[4] != CONTROLBLK:
        p("structure file: block 1 has type %d" % cb[4])
    out("control.areaRoot %d" % u32(cb, 16))
    out("control.areaExtentRoot %d" % u32(cb, 24))
    out("control.d1PathName %s" % cstr(cb, 32, 256))
    # The structure file's own blocks: each header names its position in
    # the control area (record bits 5, 6 for 8192-byte blocks).
    cbits = 6 if bs == 8192 else 5
    control_rows, control_at, control_ix = {}, set(), {}
    for n in range(1, len(sf) // bs):
        blk = sf[n * bs:(n + 1) * bs]
        if bare_empty(blk):
            continue
        if any(blk) and s32(blk, 0) != n << cbits:
            p("structure file block %d: dbkey %d, want %d" % (n, s32(blk, 0), n << cbits))
        if blk[4] == RMBLK:
            check_rows(blk, 16, bs, "structure file block %d" % n, p, control_rows, rowat=control_at)
        elif blk[4] == IDXBLK:
            check_index(blk, 16, bs, "structure file block %d" % n, p, control_ix)
    for ix, rowids in sorted((k, v) for k, v in control_ix.items() if k != "children"):
        out("control.index%d.rowids %d" % (ix, len(rowids)))
        missing = [r for r in rowids if r not in control_at]
        if missing:
            p("structure file index %d: %d rowids name no row, first %r" % (ix, len(missing), missing[:5]))
    roots = {u32(cb, 16), u32(cb, 24)}
    for k in control_ix.get("children", []) + sorted(roots):
        blk = sf[(k >> cbits) * bs:((k >> cbits) + 1) * bs] if k else b""
        if not k or len(blk) < bs or blk[4] != IDXBLK:
            p("structure file: index block %d (a root or a child) is not an index block" % k)
    # The area and extent rows the structure file holds: what the files
    # on disk must be.
    areas_rows = {}
    for f in control_rows.get(-71, []):
        num = field_int(f, 3)
        areas_rows[num] = {"version": field_int(f, 2), "type": field_int(f, 5),
                           "cluster": field_int(f, 8) or 1, "recbits": field_int(f, 10)}
        out("row.area%d version %s type %s cluster %s recbits %s" %
            (num, field_int(f, 2), field_int(f, 5), field_int(f, 8), field_int(f, 10)))
    ext_rows = {}
    for f in control_rows.get(-72, []):
        ext_rows.setdefault(field_int(f, 5), []).append(
            (field_int(f, 4), field_int(f, 6), field_int(f, 9), field_text(f, 10)))
    for num, lst in sorted(ext_rows.items()):
        lst.sort()
        for ext, etype, size, path in lst:
            out("row.extent %d %d type %s size %s path %s" % (num, ext, etype, size, path))
        if [e[0] for e in lst] != list(range(1, len(lst) + 1)):
            p("area %d: extent rows numbered %r" % (num, [e[0] for e in lst]))
    files = extent_files(db)
    for num in sorted(set(ext_rows) | set(files) | set(areas_rows)):
        rows = ext_rows.get(num, [])
        if num == 1:
            if [os.path.abspath(e[3]) for e in rows] != [os.path.abspath(db + ".db")]:
                p("area 1: extent rows %r, not the structure file" % rows)
            continue
        paths = [os.path.abspath(x) for x in files.get(num, [])]
        if [os.path.abspath(e[3]) for e in rows] != paths:
            p("area %d: extent rows name %r, the files are %r" % (num, [e[3] for e in rows], paths))
        if num not in areas_rows:
            p("area %d: extents without an area row" % num)
            continue
        want_kind = 2 if num == 3 else 1
        for ext, etype, size, path in rows:
            if etype is None or etype & 3 != want_kind:
                p("area %d extent %d: type %r" % (num, ext, etype))
            elif etype & 0x20 and os.path.exists(path) and os.path.getsize(path) != size * 1024:
                p("area %d extent %d: fixed at %d KiB, the file holds %d bytes" %
                  (num, ext, size, os.path.getsize(path)))
        a = areas_rows[num]
        if a["type"] != (3 if num == 3 else 6):
            p("area %d: type %r" % (num, a["type"]))
        if num != 3 and (a["version"] > 1) != (a["cluster"] > 1):
            p("area %d: version %r with cluster size %r" % (num, a["version"], a["cluster"]))
    # Every extent header against the structure file's.
    d = eh["dateVerification"]
    out("dateVerification %d" % d)
    out("creationDate %d" % eh["creationDate"][d])
    for area, paths in sorted(files.items()):
        for path in paths:
            data = open(path, "rb").read(40)
            x = read_exthdr(data)
            want = EXT_MBI if area == 3 else EXT_MDB
            if x["extentType"] != want:
                p("%s: extent type %#x, want %#x" % (os.path.basename(path), x["extentType"], want))
            if x["dbVersion"] != eh["dbVersion"]:
                p("%s: version word %#x, structure file's %#x" %
                  (os.path.basename(path), x["dbVersion"], eh["dbVersion"]))
            if x["creationDate"][d] != eh["creationDate"][d] or x["lastOpenDate"][d] != eh["lastOpenDate"][d]:
                p("%s: dates %r %r differ from the structure file's %r %r" %
                  (os.path.basename(path), x["creationDate"], x["lastOpenDate"],
                   eh["creationDate"], eh["lastOpenDate"]))
            if data[:16] != sf[:16]:
                p("%s: block header differs from the structure file's" % os.path.basename(path))
    out("areas %s" % " ".join(str(a) for a in sorted(files)))
    # The master block.
    if 6 not in files:
        p("no schema area")
        print("\n".join(lines))
        return p
    schema = Area(6, files[6], bs)
    mb = read_master(schema.block(0))
    for k in ("mb_crdate", "mb_oprdate", "mb_oppdate", "mb_timestamp", "mb_biopen"):
        out("%s.text %s" % (k, time.strftime("%a %b %e %H:%M:%S %Y", time.localtime(mb[k]))))
    for k in ("mb_dbstate", "mb_tainted", "mb_flags", "mb_areaHWM", "mb_lasttask", "mb_rlclsize",
              "mb_bistate", "mb_biblksize", "mb_aiblksize", "mb_crdate", "mb_objSerialNum",
              "mb_maxcluster", "mb_clustEnabled", "mb_objectRoot", "mb_txnSequence",
              "mb_fmaDBContent", "mb_fmaDBEnabled"):
        out("%s %s" % (k, mb[k]))
    if mb["bk_type"] != MASTERBLK:
        p("master block: type %d" % mb["bk_type"])
    if mb["mb_dbvers"] != eh["dbVersion"]:
        p("master block: version word %#x, structure file's %#x" % (mb["mb_dbvers"], eh["dbVersion"]))
    if not mb["tail_zero"]:
        p("master block: bytes past 688 are not zero")
    if mb["mb_areaHWM"] < max(files):
        p("master block: area high-water %d below area %d" % (mb["mb_areaHWM"], max(files)))
    # Data areas.
    area_blocks = {1: (cbits, len(sf) // bs - 1)}
    index_rowids = {}
    for number, paths in sorted(files.items()):
        if number == 3:
            continue
        a = Area(number, paths, bs)
        desc = st.get(number, {})
        row = areas_rows.get(number, {})
        cluster = row.get("cluster") or 1
        if desc and (desc.get("cluster") or 1) != cluster:
            p("area %d: cluster size %d, the description asks %d" % (number, cluster, desc.get("cluster") or 1))
        # Record bits from the first block's dbkey: block 1 has dbkey 1 << bits.
        first = a.block(0)
        k = s32(first, 0) if first and any(first) else 0
        recbits = k.bit_length() - 1 if k > 0 and k & (k - 1) == 0 else -1
        if recbits < 0:
            p("area %d: block 1 dbkey %d is not a power of two" % (number, k))
            continue
        # The schema area takes its rows per block from the seed copied in.
        recs = desc.get("recs") if number != 6 else None
        if recs and 1 << recbits != recs:
            p("area %d: %d rows per block, the description asks %d" % (number, 1 << recbits, recs))
        if row and row["recbits"] != recbits:
            p("area %d: blocks use %d record bits, its area row says %r" % (number, recbits, row["recbits"]))
        out("area%d.recbits %d" % (number, recbits))
        area_blocks[number] = (recbits, a.total)
        check_data_area(a, recbits, cluster > 1, cluster, p, out, "data", index_rowids)
    # Every rowid an index leaf holds is a whole row in a data area.
    rows = index_rowids.pop("rows", set())
    for ix, rowids in sorted(index_rowids.items()):
        missing = [r for r in rowids if r not in rows]
        if missing:
            p("index %d: %d rowids name no row, first %r" % (ix, len(missing), missing[:5]))
    # The before-image log.
    if 3 in files:
        bi = Area(3, files[3], mb["mb_biblksize"] or 1024)
        if mb["mb_bistate"] != 19:
            check_bi(bi, mb["mb_rlclsize"] or 1, p, out, area_blocks)
        else:
            out("bi.truncated 1")
    print("\n".join(lines))
    return p


# ---- masking for the byte comparison of two creates ---------------------------------------

def mask(db, folder):
    """Copies the files of DBPATH into FOLDER with the fields that must
    differ between two creates zeroed: the dates of every extent header,
    the master block's times, path and serials, and each Type II block's
    checksum (it covers what was zeroed)."""
    os.makedirs(folder, exist_ok=True)
    files = extent_files(db)
    sf = bytearray(open(db + ".db", "rb").read())
    bs = u16(sf, 16) & 0xFE00

    def zero(b, o, n):
        b[o:o + n] = bytes(n)

    def exthdr(b):
        zero(b, 24, 16)

    exthdr(sf)
    zero(sf, bs + 32, 256)  # d1PathName names the database's own path
    open(os.path.join(folder, os.path.basename(db) + ".db"), "wb").write(sf)
    for area, paths in files.items():
        for path in paths:
            b = bytearray(open(path, "rb").read())
            exthdr(b)
            if area == 6 and path == paths[0]:
                m = bs
                for o, n in ((104, 4), (120, 4), (128, 4), (148, 4), (152, 4), (156, 4),
                             (176, 8), (360, 256), (632, 4)):
                    zero(b, m + o, n)
            open(os.path.join(folder, os.path.basename(path)), "wb").write(b)
    if 3 in files:
        mask_bi([os.path.join(folder, os.path.basename(x)) for x in files[3]])


# Type fields holding a time, by note code: the transaction begin's start
# time, the transaction ends' time, the last-modification note's.
NOTE_TIMES = {10: (40,), 62: (40,), 11: (40,), 30: (40,), 31: (40,), 32: (40,), 22: (32,)}
# The block replace (code 4) of the master block's schema stamp (area 6,
# offset 632, 4 bytes): its old bytes (at 34) and its new ones (the data)
# are times.
BKREPL, STAMP_AREA, STAMP_OFFSET = 4, 6, 632


def mask_bi(paths):
    """Zeroes in the log's extents (in place) the cluster headers' times and
    the times inside notes (the schema stamp's replace among them), found by
    walking the notes of every cluster."""
    datas = [bytearray(open(x, "rb").read()) for x in paths]
    # The log's block size: the one at which block 0 (after the extent's
    # header block, itself one log block long) opens a cluster.
    for bs in (16384, 8192, 4096, 2048, 1024):
        if len(datas[0]) >= 2 * bs and u16(datas[0], bs + 16) == 128:
            break
    else:
        return
    where = []  # (extent, offset) of every log block, in block order
    for i, d in enumerate(datas):
        where += [(i, o) for o in range(bs, len(d) - bs + 1, bs)]
    for n, (i, o) in enumerate(where):
        blk = datas[i]
        if u16(blk, o + 16) == 128:
            blk[o + 48:o + 56] = bytes(8)  # close time, open date
    # The notes of every block in file order; a stale block breaks the
    # stream, which then resynchronises on the next whole frame.
    pos = []
    stream = bytearray()
    for n, (i, o) in enumerate(where):
        blk = datas[i]
        hs, used = u16(blk, o + 16), u16(blk, o + 18)
        if not 24 <= hs <= used <= bs:
            continue
        for k in range(hs, used):
            pos.append((i, o + k))
        stream += blk[o + hs:o + used]
    j = 0
    while j + 4 <= len(stream):
        total = be16(stream, j)
        if not 36 <= total <= 30720 or j + total > len(stream) or be16(stream, j + total - 2) != total:
            j += 1  # resynchronise past bytes that are not a note
            continue
        code = stream[j + 3]
        ats = list(NOTE_TIMES.get(code, ()))
        fixed = stream[j + 2]
        if (code == BKREPL and fixed == 38 + 4 and total == fixed + 4 + 4
                and be32(stream, j + 2 + 16) == STAMP_AREA and u16(stream, j + 2 + 32) == STAMP_OFFSET):
            ats += [34, fixed]
        for at in ats:
            for k in range(4):
                i, off = pos[j + 2 + at + k]
                datas[i][off] = 0
        j += total
    for x, d in zip(paths, datas):
        open(x, "wb").write(d)


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        p = check(argv[2], argv[3] if len(argv) > 3 else None)
        for line in p.lines:
            print("problem: " + line)
        return 1 if p.lines else 0
    if len(argv) == 3 and argv[1] == "lock":
        b = open(argv[2], "rb").read()
        if len(b) != 265:
            print("problem: lock file of %d bytes" % len(b))
            return 1
        print("mode %d\npid %d\nhost %s" % (s32(b, 0), s32(b, 4), cstr(b, 8, 257)))
        return 0
    if len(argv) == 4 and argv[1] == "mask":
        mask(argv[2], argv[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
