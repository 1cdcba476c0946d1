# An independent decoder (struct, native order as the files are written on
# this machine) of the data areas' extent files: every row, whole (its
# fragments followed from block to block), by rowid; every leaf entry of
# every index (full key and info bytes). Rollback undoes rows and index
# entries logically, so rows may sit elsewhere in their blocks, a split
# stays split and chains may be in another order; what it must give back is the rows, the entries
# and every row block it emptied findable again (on the row chain).
# Arguments: MODE BLOCKSIZE, then AREA:VERSION:RECBITS:BEFORE:AFTER per
# extent file (an area's extents in order). MODE `same`: the rows by rowid
# and the entries must match (a placeholder may stand where no row was).
# MODE `twin`: the row images (placeholders aside) and the number of
# entries of each index must match. In both modes a row block holding no
# row that is on no chain in the second set, and not in the first, is named,
# and so is a continuation fragment that no row's chain reaches (space that
# nothing will ever give back).
# Prints one line per difference.
import collections
import struct
import sys

IDXBLK, RMBLK = 2, 3


def blocks(paths, size):
    """The data blocks of the extents in order (block 0 of each is its header)."""
    out = []
    for path in paths:
        data = open(path, "rb").read()
        out += [data[i * size:(i + 1) * size] for i in range(1, len(data) // size)]
    return out


def decode(paths, size, version, recbits):
    rows, entries = {}, collections.Counter()
    reached = set()
    blist = blocks(paths, size)
    bydbkey = {}
    for b in blist:
        dbkey = struct.unpack_from("=q", b, 32)[0] if version > 1 else struct.unpack_from("=i", b, 0)[0]
        bydbkey[dbkey >> recbits] = b
    mask, hold = (0x0FFF, 0x1000) if size <= 1024 else (0x1FFF, 0x8000)
    slots = (1 << recbits) - 1

    def body(b):
        return struct.unpack_from("=H", b, 18)[0] if version > 1 else 16

    def fragment(blockno, slot):
        b = bydbkey.get(blockno)
        if b is None or b[4] & 0x3F != RMBLK:
            return None, None, 0
        at = body(b)
        if slot >= b[at]:
            return None, None, 0
        e = struct.unpack_from("=H", b, at + 4 + 2 * slot)[0]
        if e == 0:
            return None, None, 0
        off = e & mask
        nxt = None
        width = 0
        if e & 0x4000:
            width = 8 if b[off] & 0x80 else 4
            nxt = (struct.unpack_from(">Q", b, off)[0] & ~(1 << 63)) if width == 8 else struct.unpack_from(">I", b, off)[0]
        n = struct.unpack_from(">H", b, off + width)[0]
        return b[off + width + 2:off + width + 2 + n], nxt, e

    for blockno, b in sorted(bydbkey.items()):
        kind = b[4] & 0x3F
        if kind == RMBLK:
            at = body(b)
            for slot in range(b[at]):
                e = struct.unpack_from("=H", b, at + 4 + 2 * slot)[0]
                if e == 0 or e & 0x2000:
                    continue  # empty, or a later fragment of a row
                data, nxt, _ = fragment(blockno, slot)
                seen = 0
                while nxt is not None and seen < 64:
                    reached.add((nxt >> recbits, nxt & slots))
                    more, nxt, _ = fragment(nxt >> recbits, nxt & slots)
                    data += more if more is not None else b"<lost fragment>"
                    seen += 1
                rows[(blockno << recbits) | slot] = (bool(e & hold), data)
        elif kind == IDXBLK:
            d = 80 if version > 1 else 16
            top, bot, ixnum, _, nment, lnent = struct.unpack_from("=BBhIHH", b, d)
            if not bot:
                continue
            pos, end, prev = d + 12, d + 12 + lnent, b""
            while pos < end:
                if b[pos] == 0xFF:
                    cs, ks = struct.unpack_from(">HH", b, pos + 1)
                    isz, hs = b[pos + 5], 6
                else:
                    cs, ks, isz, hs = b[pos], b[pos + 1], b[pos + 2], 3
                isz &= 0xBF
                key = prev[:cs] + b[pos + hs:pos + hs + ks]
                info = b[pos + hs + ks:pos + hs + ks + isz]
                entries[(ixnum, key, info)] += 1
                prev = key
                pos += hs + ks + isz
    # Row blocks that hold no row, only placeholders or nothing, yet are on
    # no chain: no search for room ever finds them again.
    lost = []
    for blockno, b in sorted(bydbkey.items()):
        if b[4] & 0x3F != RMBLK or b[5] == 1:
            continue
        if version > 1:
            # A cluster past its owner's last one went back to the area's
            # free-cluster list (a backed-out growth): no longer a row block.
            owner = bydbkey.get(struct.unpack_from("=q", b, 24)[0] >> recbits)
            if owner is None or blockno > struct.unpack_from("=q", owner, body(owner) + 104)[0]:
                continue
        at = body(b)
        live = [struct.unpack_from("=H", b, at + 4 + 2 * s)[0] for s in range(b[at])]
        if not any(e and not e & hold for e in live):
            lost.append(blockno)
    leaked = []
    for blockno, b in sorted(bydbkey.items()):
        if b[4] & 0x3F != RMBLK:
            continue
        at = body(b)
        for slot in range(b[at]):
            e = struct.unpack_from("=H", b, at + 4 + 2 * slot)[0]
            if e and e & 0x2000 and (blockno, slot) not in reached:
                leaked.append((blockno, slot))
    return rows, entries, lost, leaked


def holder(key):
    """A delete holder's rowid part (the key's last three bytes here, every
    rowid being under 2^31) is a negated transaction number."""
    return len(key) > 3 and key[-3] & 0x80 != 0


def shown(rows, rowid):
    """A row as a difference names it: its length, and whether it holds a place."""
    if rowid not in rows:
        return "none"
    hold, image = rows[rowid]
    return "%d bytes%s" % (len(image), " (hold)" if hold else "")


def main(argv):
    mode, size = argv[0], int(argv[1])
    areas = collections.OrderedDict()
    for extent in argv[2:]:
        area, version, recbits, before, after = extent.split(":", 4)
        a = areas.setdefault(int(area), [int(version), int(recbits), [], []])
        a[2].append(before)
        a[3].append(after)
    for area, (version, recbits, before, after) in areas.items():
        r1, e1, lost1, leaked1 = decode(before, size, version, recbits)
        r2, e2, lost2, leaked2 = decode(after, size, version, recbits)
        if mode == "same":
            for rowid in sorted(set(r1) | set(r2)):
                # A row the work created and rollback deleted again leaves
                # its placeholder until the block is next searched for room.
                if rowid not in r1 and r2[rowid][0]:
                    continue
                if r1.get(rowid) != r2.get(rowid):
                    print("area %d rowid %d: %s -> %s" % (area, rowid, shown(r1, rowid), shown(r2, rowid)))
            for k in sorted(set(e1) | set(e2)):
                if e1[k] != e2[k]:
                    print("area %d index %d entry %s/%s: %d -> %d" % (area, k[0], k[1].hex(), k[2].hex(), e1[k], e2[k]))
        else:
            if sorted(v for v in r1.values() if not v[0]) != sorted(v for v in r2.values() if not v[0]):
                print("area %d: row images differ (%d rows -> %d)" % (area, len(r1), len(r2)))
            # Delete holders of ended transactions go at a later purge,
            # whenever one finds them: only live entries count.
            c1 = collections.Counter(k[0] for k in e1.elements() if not holder(k[1]))
            c2 = collections.Counter(k[0] for k in e2.elements() if not holder(k[1]))
            for ix in sorted(set(c1) | set(c2)):
                if c1[ix] != c2[ix]:
                    print("area %d index %d: %d live entries -> %d" % (area, ix, c1[ix], c2[ix]))
        for blockno in sorted(set(lost2) - set(lost1)):
            print("area %d block %d: a row block without rows on no chain" % (area, blockno))
        for blockno, slot in sorted(set(leaked2) - set(leaked1)):
            print("area %d block %d slot %d: a continuation fragment no row reaches" % (area, blockno, slot))


main(sys.argv[1:])
