"""Reference model of the extent-size rules of a structure description file.

Written from the rules alone: per block size and reader mode, the rounding
of a size, the large-file switch, the two maxima, the cluster checks and
the per-area limits. Reads cases on standard input:

    case BLOCKSIZE MODE          MODE: create, rbcreate, builddb, repair
    line KIND AREA RPB CLUSTER TYPE SIZE
    ...                          KIND d, b or t; TYPE f or v
    end

and prints one line per case: "ok LARGE SIZE..." (LARGE 0 or 1, the final
size of each line, "r" after a size that was rounded) or
"refuse INDEX MESSAGE" (INDEX of the refused line, from 0).
"""
import sys


def run(bs, mode, lines):
    bkb = bs // 1024
    unit = 16 * bkb
    large = 0
    totals = {}
    extents = {}
    out = []
    for i, (kind, area, rpb, cluster, typ, size) in enumerate(lines):
        if size >= 0x40000000:
            return "refuse %d 13704" % i
        if size < 32:
            return "refuse %d %d" % (i, 6832)
        rounded = False
        if mode == "repair":
            if size % unit:
                return "refuse %d 6833" % i
        elif mode != "builddb" and size % unit:
            size = (size + 15 * bkb) // unit * unit
            rounded = True
        if size > 0x1FFFFF:
            large = 1
        top = ((0x3FFFFFFF if large else 0x200000) - bkb) // unit * unit
        if size > top:
            return "refuse %d 13704" % i
        bits = 0
        while (1 << bits) < rpb:
            bits += 1
        if kind == "d":
            ckb = cluster * bkb
            if typ == "f" and size < ckb:
                return "refuse %d 11824" % i
            if typ == "v" and size < ckb:
                return "refuse %d 11828" % i
        divisor = {"d": bkb, "b": 8, "t": 16}[kind]
        totals[area] = totals.get(area, 0) + size // divisor
        if area in (3, 4):
            limit = 1 << 31
        elif cluster == 1:
            limit = 1 << (31 - bits)
        else:
            limit = 1 << (63 - bits)
        if totals[area] >= limit:
            return "refuse %d 13926" % i
        if kind == "d":
            extents[area] = extents.get(area, 0) + 1
            if extents[area] > 1024:
                return "refuse %d 13927" % i
        out.append("%d%s" % (size, "r" if rounded else ""))
    return "ok %d %s" % (large, " ".join(out))


def main():
    case = None
    for raw in sys.stdin:
        w = raw.split()
        if not w:
            continue
        if w[0] == "case":
            case = (int(w[1]), w[2], [])
        elif w[0] == "line":
            case[2].append((w[1], int(w[2]), int(w[3]), int(w[4]), w[5], int(w[6])))
        elif w[0] == "end":
            print(run(*case))


if __name__ == "__main__":
    main()
