// Test support: an independent reader of Type II extents, written with
// Python's struct module. For each block asked it prints the header, the
// cluster header extension its header size calls for, whether the block's
// 16-bit word sum is 0 (the checksum), and, for an object block, its body.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/oracle.h"

namespace clusterread {

struct Block {
  long long num = 0, dbkey = 0, type = 0, chain = 0, next32 = 0, hs = 0, objectId = 0,
            objectType = 0, objDbkey = 0, dbkey64 = 0, next64 = 0, sumOk = 0;
  long long ext1 = 0, ext2 = 0;  // nextCluster/prevCluster (hs 80), transactionId/serial (hs 76)
  // Object block body.
  long long first[3] = {}, last[3] = {}, count[3] = {};
  long long bodyId = 0, bodyType = 0, serial = 0, firstFree = 0, lastFree = 0, total = 0, hiWater = 0;
};

inline const char* kReader = R"PY(
import sys, struct
path, bs = sys.argv[1], int(sys.argv[2])
want = [int(x) for x in sys.argv[3:]]
d = open(path, 'rb').read()
for n in want:
    b = d[n * bs:(n + 1) * bs]
    assert len(b) == bs, (n, len(b))
    dk, ty, ch, inc, nx, upd, cs, hs, oid, oty, odk, dk64, nx64 = struct.unpack_from('<iBBHiIHHHHqqq', b, 0)
    words = struct.unpack_from('<%dH' % (bs // 32 * 16), b, 0)
    ok = 1 if sum(words) % 65536 == 0 else 0
    e1 = e2 = 0
    if hs == 80: e1, e2 = struct.unpack_from('<qq', b, 64)
    if hs == 76: e1, e2 = struct.unpack_from('<iq', b, 64)
    body = [0] * 16
    if ty == 12:
        o = hs
        cf = struct.unpack_from('<3q', b, o + 8); cl = struct.unpack_from('<3q', b, o + 44)
        bid, bty, ser, ff, lf, tot, hw = struct.unpack_from('<HHQqqqq', b, o + 68)
        cnt = struct.unpack_from('<3q', b, o + 112)
        body = list(cf) + list(cl) + list(cnt) + [bid, bty, ser, ff, lf, tot, hw]
    print(n, dk, ty, ch, nx, hs, oid, oty, odk, dk64, nx64, ok, e1, e2, *body)
)PY";

// Reads blocks `want` of the extent at `path`.
inline std::map<long long, Block> read(const std::string& path, int bs, const std::vector<long long>& want) {
  std::string script = "import sys\nsys.argv = ['r', '" + path + "', '" + std::to_string(bs) + "'";
  for (long long n : want) script += ", '" + std::to_string(n) + "'";
  script += "]\n";
  script += kReader;
  std::istringstream in(daktest::python(script));
  std::map<long long, Block> m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Block b;
    l >> b.num >> b.dbkey >> b.type >> b.chain >> b.next32 >> b.hs >> b.objectId >> b.objectType >>
        b.objDbkey >> b.dbkey64 >> b.next64 >> b.sumOk >> b.ext1 >> b.ext2;
    for (long long& v : b.first) l >> v;
    for (long long& v : b.last) l >> v;
    for (long long& v : b.count) l >> v;
    l >> b.bodyId >> b.bodyType >> b.serial >> b.firstFree >> b.lastFree >> b.total >> b.hiWater;
    m[b.num] = b;
  }
  return m;
}

}  // namespace clusterread
