// Space bookkeeping: the formatted first cluster of new data areas, object
// blocks and their marks, area extension and its replay, the index-block
// format note, the block count. Block layouts are read back by a Python
// struct reader written from the formats, not from the code.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "engine/log/rlnote.h"
#include "engine/storage/bkxtn.h"
#include "spacefixture.h"
#include "support/forked.h"
#include "support/oracle.h"

using namespace dak;
using spacefixture::kType1;
using spacefixture::kType2;
using spacefixture::Space;

namespace {

// Reads the first blocks of an extent file and prints, per block, what the
// formats say it holds; Type II blocks must sum to 0 (16-bit words).
const char* kAreaReader = R"PY(
import sys, struct
path, bs, rb, cl, ver = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
d = open(path, 'rb').read()
last = cl - 1 if ver > 1 else 2
for n in range(1, last + 1):
    b = d[n * bs:(n + 1) * bs]
    dbk, typ, chn, incr, nextf, upd = struct.unpack_from('<iBBHiI', b, 0)
    assert dbk == n << rb, (n, dbk)
    out = [n, typ, chn, incr]
    if ver > 1:
        s = sum(struct.unpack_from('<%dH' % ((bs // 32 * 32) // 2), b, 0)) & 0xffff
        cks, hs, oid, otype, objdbk, dbk64, nextf64 = struct.unpack_from('<HHHHqqq', b, 16)
        assert dbk64 == n << rb
        out += [hs, s, otype, objdbk >> rb if n > 1 else 0, nextf64 >> rb]
        body = hs
    else:
        body = 16
    if typ == 12:
        tot, hw = struct.unpack_from('<qq', b, body + 96)
        f0, = struct.unpack_from('<q', b, body + 8)
        l0, = struct.unpack_from('<q', b, body + 44)
        c0, = struct.unpack_from('<q', b, body + 112)
        out += ['obj', tot, hw, f0 >> rb, l0 >> rb, c0]
    if typ == 14:
        nxt, prv, num = struct.unpack_from('<qqI', b, body)
        ser, od, ot, oi = struct.unpack_from('<qqiH', b, body + 20)
        out += ['list', nxt, prv, num, od >> rb, ot]
    if typ == 16:
        nxt, prv, num, start, lastd = struct.unpack_from('<qqIqq', b, body)
        e0, = struct.unpack_from('<q', b, body + 36)
        out += ['clist', num, start >> rb, lastd >> rb, e0 >> rb]
    if ver > 1 and n == last:
        nc, pc = struct.unpack_from('<qq', b, 64)
        out += ['links', nc, pc]
    print(*out)
)PY";

std::string readArea(Space& s, int32_t area) {
  const bkAreaDesc* a = s.area(area);
  bmFlushx(s.ctx(), 1);
  std::ostringstream py;
  py << "import sys\nsys.argv = ['r', '" << s.path(area) << "', '" << s.blockSize() << "', '"
     << a->recbits << "', '" << a->clusterSize << "', '" << a->version << "']\n"
     << kAreaReader;
  return daktest::python(py.str());
}

}  // namespace

TEST(SpaceFixture, FirstClustersAreFormattedAsTheFormatsSay) {
  Space s;
  // Type II, cluster 8: area block, object block with the free chain 7..7,
  // cluster list naming cluster 1, two maps, object list with the area's
  // own entry, one free block that ends the cluster (header 80, no links).
  EXPECT_EQ(readArea(s, kType2),
            "1 9 127 1 64 0 0 0 0\n"
            "2 12 127 1 64 0 8 2 0 obj 64 7 7 7 1\n"
            "3 16 127 1 64 0 8 2 0 clist 1 1 8 1\n"
            "4 17 127 1 64 0 8 2 0\n"
            "5 15 127 1 64 0 8 2 0\n"
            "6 14 127 1 64 0 8 2 0 list 0 0 1 2 8\n"
            "7 4 0 1 80 0 8 2 0 links 0 0\n");
  // Type I: the master block in block 1, the object block in block 2 with
  // the mark at 2 and no chains.
  EXPECT_EQ(readArea(s, kType1),
            "1 1 127 0\n"
            "2 12 127 1 obj 64 2 0 0 0\n");
  EXPECT_EQ(s.a2->hiWaterBlock, 7);
  EXPECT_EQ(s.a2->freeChainFirst, s.dbkey(kType2, 7));
}
