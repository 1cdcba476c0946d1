#!/usr/bin/env python3
"""Model of the shared-memory and private-pool size sums, written from the
table of terms alone. Reads one case a line, "name=value" words; prints for
each "shared mxs private" (mxs: the -Mxs the sum leaves in effect)."""
import sys


def r8(v):
    return -(-v // 8) * 8


def shared(c):
    U, S = c["users"], c["servers"]
    NB = c["bufs"] + c["bufs2"] + 2
    L = max(c["pathLength"] + len(".123"), 24)
    K = min((c["areaHWM"] if c["masterRead"] else 0) + 20, 32001)
    tr, ir = c["tableRange"], c["indexRange"]
    terms = [
        8216 + (872 if c["security"] else 0),
        r8(max(c["semsets"], 1) * 8),       # -semsets 0 is one set
        r8(4712),
        r8(L),
        ((S + 8) // 8 * 8) * 184,
        U * 1632,
        U * tr * 40 + U * ir * 48,
        r8(c["seqControl"]),
        96000 if c["masterRead"] and c["pdrEnabled"] else 0,
        r8(c["seqNames"]),
        c["objectCache"],
        c["plugins"],
        U * 120,
        c["hash"] * 8 + 4208,
        NB * 312,
        (NB // (32768 // c["blockSize"])) * 32792,
        (c["maxAreas"] or 31999) * 8 + 16,
        K * 3184 + K * ((L * 20 + 24) // 8 * 8) + 3992,
        c["bibufs"] * 16784 + 17408,
        c["aibufs"] * 16744,
        r8((c["n"] - 1) * 20 + 24) + 1536016,
        c["lkhash"] * 512 + 560,
        (c["locks"] >> 5) * 2304 + 2304,
        r8(c["xids"]),
        tr * 40 + ir * 48 + 320,
        U * 80,
        S * 160 + 448 + S * c["maxClients"] * 160 + 160,
        c["encCache"],
    ]
    mxs = c["mxs"]
    if mxs == -1:
        x = r8(U * 400 + 16384)
        terms.append(x)
        mxs = x >> 10
    else:
        terms.append(mxs * 1024)
    if c["masterRead"]:
        if c["replEnabled"] & 2:
            terms.append(1536528)
        elif c["replEnabled"] & 1:
            terms.append(128056)
    return sum(terms), mxs


def private(c):
    temp = c["dbCode"] == 27
    U = c["users"]
    B = c["bufs"] + c["bufs2"]
    bi = c["bibufs"]
    total = U * 1632 + 4980
    total += c["seqControl"] + c["seqNames"]
    total += c["objectCache"] // 2 if temp else c["objectCache"]
    total += c["hash"] * 8 + 1080
    total += B * 312
    total += (B // (32768 // c["blockSize"])) * 32792 + 3200
    total += 32 if temp else 256016
    total += (2 if temp else 20) * 300 + 424
    if c["dbCode"] == 1 and c["masterRead"]:
        total += bi * 352 + bi * c["biblksize"] + 18284
        if c["aicnt"]:
            total += bi * 312 + bi * c["aiblksize"] + 724 + c["aicnt"] * 48
    total += (U - 1) * 48 + 64
    if c["tableRange"]:
        total += c["tableRange"] * 80
    if c["indexRange"]:
        total += c["indexRange"] * 96
    total += 380
    if c["mxs"] != -1:
        total += c["mxs"] * 1024
    return total


for line in sys.stdin:
    if not line.strip():
        continue
    case = {}
    for word in line.split():
        k, v = word.split("=")
        case[k] = int(v)
    s, m = shared(case)
    # A size past 64 bits is answered as the largest 64-bit size.
    top = 2**64 - 1
    print(min(s, top), m, min(private(case), top))
