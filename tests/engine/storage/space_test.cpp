// Space bookkeeping: the formatted first cluster of new data areas, object
// blocks and their marks, area extension and its replay, the index-block
// format note, the block count. Block layouts are read back by a Python
// struct reader written from the formats, not from the code.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/log/rlnote.h"
#include "engine/log/rltxe.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/objlist_format.h"
#include "spacefixture.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/oracle.h"
#include "support/packed.h"
#include "support/txeview.h"

using namespace dak;
using spacefixture::kType1;
using spacefixture::kType2;
using spacefixture::Space;

// Its own namespace: the folder's test files are compiled as one unit.
namespace space_test {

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

// ---- marks and their notes --------------------------------------------------------------

namespace {

int64_t i64(const std::vector<uint8_t>& b, size_t at) {
  int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
using spacefixture::set64;
using spacefixture::set16;

// Offsets of the area object block's body fields in a Type II block of
// header 64 (as Python's reader above takes them).
constexpr size_t kBody2 = 64;
constexpr size_t kTotal = 96, kHwm = 104;

}  // namespace

TEST(ObjectMarks, AreaMarkRisesOnlyAndFollowsIntoTheDescriptor) {
  Space s;
  const auto before = s.image(kType2, 2);
  uint8_t note[RL_BKHWM_LEN];
  rlInitNote(note, RL_BKHWM_LEN, RL_BKHWM, RL_PHY, 2);
  Space::address(note, kType2, s.dbkey(kType2, 2));
  set64(note + RLH_NEWHWM, 15);
  const auto r = s.roundTrip(note, before);
  EXPECT_EQ(i64(r.after, kBody2 + kHwm), 15);
  EXPECT_EQ(s.a2->hiWaterBlock, 15);
  // Undo never lowers the mark; do on the old image gives the new one.
  EXPECT_EQ(r.undone, r.after);
  EXPECT_EQ(r.redone, r.after);
  // A replayed older note changes nothing.
  auto again = r.after;
  set64(note + RLH_NEWHWM, 10);
  prldisp[RL_BKHWM].doFn(s.ctx(), note, again.data(), 0, nullptr);
  EXPECT_EQ(again, r.after);
  EXPECT_EQ(s.a2->hiWaterBlock, 15);
  // Any other object block's mark leaves the area's copy alone.
  auto other = before;
  bkSetBlockDbkey(other.data(), s.dbkey(kType2, 8), true);
  set64(note + RLH_NEWHWM, 23);
  prldisp[RL_BKHWM].doFn(s.ctx(), note, other.data(), 0, nullptr);
  EXPECT_EQ(i64(other, kBody2 + kHwm), 23);
  EXPECT_EQ(s.a2->hiWaterBlock, 15);
}

TEST(ObjectMarks, ObjectMarkMovesByOneClusterAndUndoGivesItBack) {
  Space s;
  const auto before = s.image(kType2, 2);
  uint8_t note[RL_BKOBJHWM_LEN];
  rlInitNote(note, RL_BKOBJHWM_LEN, RL_BKOBJHWM, RL_PHY, 2);
  Space::address(note, kType2, s.dbkey(kType2, 2));
  set64(note + RLO_NEWHWM, 15);
  set64(note + RLO_OLDHWM, 7);
  const auto r = s.roundTrip(note, before);
  EXPECT_EQ(i64(r.after, kBody2 + kHwm), 15);
  EXPECT_EQ(i64(r.after, kBody2 + kTotal), 64 + 8);
  EXPECT_EQ(r.undone, before);
  EXPECT_EQ(r.redone, r.after);
}

// The object-block notes replayed on a damaged Type II block whose header
// size is below the fixed header or leaves no room for the object body:
// refused with 17293 before any byte changes, as the chain notes refuse
// such a block. Writing the body from there would wipe the block's own
// header or reach past the block into whatever the pool keeps after it.
TEST(ObjectMarks, AnObjectBlockNoteOnABlockWithNoRoomForTheBodyIsRefused) {
  struct Case {
    const char* what;
    uint8_t code, len, version;
    bool undo;
  };
  const Case cases[] = {
      {"RL_XTDB do", RL_XTDB, RL_XTDB_LEN, 2, false},
      {"RL_BKHWM do", RL_BKHWM, RL_BKHWM_LEN, 2, false},
      {"RL_BKOBJHWM do", RL_BKOBJHWM, RL_BKOBJHWM_LEN, 2, false},
      {"RL_BKOBJHWM undo", RL_BKOBJHWM, RL_BKOBJHWM_LEN, 2, true},
      {"RL_BKWRITE_OBJECT_BLOCK do", RL_BKWRITE_OBJECT_BLOCK, RL_BKWOB_LEN, 2, false},
      {"RL_BKWRITE_OBJECT_BLOCK undo", RL_BKWRITE_OBJECT_BLOCK, RL_BKWOB_LEN, 2, true},
  };
  for (const Case& c : cases) {
    for (const uint16_t hs : {16, 8190}) {
      SCOPED_TRACE(std::string(c.what) + ", header size " + std::to_string(hs));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        Space s;
        s.env().echo = true;
        constexpr size_t kGuard = 256;
        std::vector<uint8_t> buf(size_t(s.blockSize()) + kGuard, 0xA5);
        std::vector<uint8_t> b = s.image(kType2, 2);
        std::memcpy(b.data() + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
        std::copy(b.begin(), b.end(), buf.begin());
        const std::vector<uint8_t> before = buf;
        std::vector<uint8_t> note(64, 0);  // room for every case's fields
        rlInitNote(note.data(), c.len, c.code, RL_PHY, c.version);
        Space::address(note.data(), kType2, s.dbkey(kType2, 2));
        set64(note.data() + 32, c.code == RL_XTDB ? 64 : 15);  // the total as it is, or a mark
        set64(note.data() + 40, 7);
        set64(note.data() + 48, 64);
        set16(note.data() + RLW_RESTORE, 1);
        const rldisp& row = prldisp[c.code];
        (c.undo ? row.undoFn : row.doFn)(s.ctx(), note.data(), buf.data(), 0, nullptr);
        std::printf("RETURNED %s\n", buf == before ? "unchanged" : "changed");
      });
      EXPECT_NE(end.out.find("MSG 17293 "), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    }
  }
}

// The writers that read the held object block of a new cluster or an
// extension (the extension, the object's mark, the cluster's make) on a
// block whose header size leaves no room for the body: refused with 17293
// before anything is logged, as every other reader of that block refuses
// it. Reading the body from there takes bytes past the block, which the
// make wrote as the new cluster's link.
TEST(ObjectMarks, TheWritersOfANewClusterRefuseAnObjectBlockWithNoRoomForTheBody) {
  enum Writer { kExtend, kObjectMark, kMake };
  for (const Writer w : {kExtend, kObjectMark, kMake}) {
    for (const uint16_t hs : {16, 8190}) {
      SCOPED_TRACE(std::to_string(int(w)) + ", header size " + std::to_string(hs));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        Space s;
        s.env().echo = true;
        uint8_t* b = nullptr;
        const QP q = s.lock(kType2, 2, BM_EXCL, &b);
        std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
        if (w == kExtend) bkExtend(s.ctx(), kType2, q);
        if (w == kObjectMark) bkLogObjHwm(s.ctx(), q, 15);
        if (w == kMake) {
          objListEntry own{};
          own.objectType = 1;
          own.objectId = 9;
          const QP c = bkMakeCluster(s.ctx(), s.a2, s.dbkey(kType2, 2), s.dbkey(kType2, 8), 0, b, RMBLK, RMCHN,
                                     RL_BKMAKE, 8, &own, BK_TAKE_FIRST);
          if (c) bmReleaseBuffer(s.ctx(), c);
        }
        std::printf("RETURNED\n");
      });
      EXPECT_NE(end.out.find("MSG 17293 "), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    }
  }
}

namespace {

// Runs `apply` on a copy of the Type II area's object block in a forked
// child whose messages are echoed; "RETURNED", whether the copy changed,
// and its mark and total are printed when it comes back. `apply` may put
// the pool's own image of the block into the copy.
daktest::ForkedEnd onAreaObjectBlock(const std::function<void(Space&, std::vector<uint8_t>&)>& apply) {
  return daktest::forkChild([&] {
    Space s;
    s.env().echo = true;
    std::vector<uint8_t> b = s.image(kType2, 2);
    const std::vector<uint8_t> before = b;
    apply(s, b);
    std::printf("RETURNED %s mark %lld total %lld\n", b == before ? "unchanged" : "changed",
                static_cast<long long>(i64(b, kBody2 + kHwm)), static_cast<long long>(i64(b, kBody2 + kTotal)));
  });
}

// A child that ended with 17292 naming `field`, before it came back.
void expectBadNote(const daktest::ForkedEnd& end, const char* field) {
  EXPECT_NE(end.out.find("MSG 17292 "), std::string::npos) << end.out;
  EXPECT_NE(end.out.find(std::string("|") + field + "|"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
}

}  // namespace

// Every block up to an area's mark is in use and an extension reaches the
// files before the mark moves into it: a mark or a total past the blocks
// the files hold (64 here), a negative total, or a mark below the area's
// own first cluster comes from a damaged note, and is refused with 17292
// naming the field before a byte changes. The files' last block is a
// sound mark and total.
TEST(ObjectMarks, AMarkOrTotalPastTheFilesIsRefusedBeforeAnyByteChanges) {
  struct Case {
    const char* what;
    uint8_t code;
    int64_t total, mark;
    bool asData;
    const char* field;
  };
  const Case cases[] = {
      {"area mark one past the files", RL_BKHWM, 0, 65, false, "newHwm"},
      {"area mark far past", RL_BKHWM, 0, INT64_MAX, false, "newHwm"},
      {"object block's mark one past", RL_BKWRITE_OBJECT_BLOCK, 64, 65, false, "newHwm"},
      {"object block's wide mark past", RL_BKWRITE_OBJECT_BLOCK, 64, (int64_t{1} << 32) + 5, true, "newHwm"},
      {"object block's mark below the first cluster", RL_BKWRITE_OBJECT_BLOCK, 64, 6, false, "newHwm"},
      {"object block's total one past", RL_BKWRITE_OBJECT_BLOCK, 65, 7, false, "newTotal"},
      {"object block's total negative", RL_BKWRITE_OBJECT_BLOCK, -1, 7, false, "newTotal"},
  };
  const auto noteFor = [](Space& s, const Case& c, std::vector<uint8_t>& note, uint8_t* wide) {
    note.assign(64, 0);
    const bool hwm = c.code == RL_BKHWM;
    rlInitNote(note.data(), hwm ? RL_BKHWM_LEN : RL_BKWOB_LEN, c.code, RL_PHY, 2);
    Space::address(note.data(), kType2, s.dbkey(kType2, 2));
    if (hwm) {
      set64(note.data() + RLH_NEWHWM, c.mark);
      return;
    }
    set64(note.data() + RLW_NEWTOT, c.total);
    set64(note.data() + RLW_NEWHWM, c.asData ? 0 : c.mark);
    set64(note.data() + RLW_OLDTOT, 64);
    for (int i = 0; i < 8; ++i) wide[i] = static_cast<uint8_t>(uint64_t(c.mark) >> (56 - 8 * i));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectBadNote(onAreaObjectBlock([&](Space& s, std::vector<uint8_t>& b) {
                    std::vector<uint8_t> note;
                    uint8_t wide[8];
                    noteFor(s, c, note, wide);
                    prldisp[c.code].doFn(s.ctx(), note.data(), b.data(), c.asData ? 8 : 0, c.asData ? wide : nullptr);
                  }),
                  c.field);
  }
  Space s;
  for (const Case& c : {Case{"area mark at the files' end", RL_BKHWM, 0, 64, false, ""},
                        Case{"object block at the files' end", RL_BKWRITE_OBJECT_BLOCK, 64, 64, true, ""}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = s.image(kType2, 2);
    std::vector<uint8_t> note;
    uint8_t wide[8];
    noteFor(s, c, note, wide);
    prldisp[c.code].doFn(s.ctx(), note.data(), b.data(), c.asData ? 8 : 0, c.asData ? wide : nullptr);
    EXPECT_EQ(i64(b, kBody2 + kHwm), 64);
    EXPECT_EQ(i64(b, kBody2 + kTotal), 64);
  }
  EXPECT_EQ(s.a2->hiWaterBlock, 64);
}

// An object's mark is the last block of its newest cluster, and the
// marks and totals its notes put back are ones the block held: a mark of
// the object-mark note (new for its do, old for its undo) or an old total
// of the object-block note's undo (with the block, or without it under the
// lock) past the blocks the files hold (64 here), negative, or a mark
// below the area's own first cluster comes from a damaged note or one
// replayed against a cut-back area, and is refused with 17292 naming the
// field before a byte changes. The files' last block and the first
// cluster's are sound; an old total the undo does not restore is not
// looked at.
TEST(ObjectMarks, AnObjectMarkOrOldTotalPastTheFilesIsRefusedBeforeAnyByteChanges) {
  enum Road { kDo, kUndo, kUndoUnderLock };
  struct Case {
    const char* what;
    uint8_t code;
    Road road;
    int64_t value;  // the mark or the old total
    uint16_t restore;
    const char* outcome;  // the field refused, or the block left (the area's: mark 7, total 64)
  };
  const Case cases[] = {
      {"object mark one past the files", RL_BKOBJHWM, kDo, 65, 0, "newHwm"},
      {"object mark far past", RL_BKOBJHWM, kDo, INT64_MAX, 0, "newHwm"},
      {"object mark below the first cluster", RL_BKOBJHWM, kDo, 6, 0, "newHwm"},
      {"object mark negative", RL_BKOBJHWM, kDo, -8, 0, "newHwm"},
      {"old object mark one past", RL_BKOBJHWM, kUndo, 65, 0, "oldHwm"},
      {"old object mark negative", RL_BKOBJHWM, kUndo, -1, 0, "oldHwm"},
      {"old total one past", RL_BKWRITE_OBJECT_BLOCK, kUndo, 65, 1, "oldTotal"},
      {"old total negative", RL_BKWRITE_OBJECT_BLOCK, kUndo, -1, 1, "oldTotal"},
      {"old total past, undone under the lock", RL_BKWRITE_OBJECT_BLOCK, kUndoUnderLock, 65, 1, "oldTotal"},
      {"object mark at the files' end", RL_BKOBJHWM, kDo, 64, 0, "changed mark 64 total 72"},
      {"old object mark at the first cluster's end", RL_BKOBJHWM, kUndo, 7, 0, "changed mark 7 total 56"},
      {"old total below", RL_BKWRITE_OBJECT_BLOCK, kUndo, 40, 1, "changed mark 7 total 40"},
      {"old total below, under the lock", RL_BKWRITE_OBJECT_BLOCK, kUndoUnderLock, 40, 1, "changed mark 7 total 40"},
      {"old total at the files' end", RL_BKWRITE_OBJECT_BLOCK, kUndo, 64, 1, "unchanged mark 7 total 64"},
      {"old total past but not restored", RL_BKWRITE_OBJECT_BLOCK, kUndo, 65, 0, "unchanged mark 7 total 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = onAreaObjectBlock([&](Space& s, std::vector<uint8_t>& b) {
      std::vector<uint8_t> note(64, 0);
      const bool mark = c.code == RL_BKOBJHWM;
      rlInitNote(note.data(), mark ? RL_BKOBJHWM_LEN : RL_BKWOB_LEN, c.code, RL_PHY, 2);
      Space::address(note.data(), kType2, s.dbkey(kType2, 2));
      if (mark) {
        set64(note.data() + RLO_NEWHWM, c.road == kDo ? c.value : 15);
        set64(note.data() + RLO_OLDHWM, c.road == kDo ? 7 : c.value);
      } else {
        set64(note.data() + RLW_NEWTOT, 64);
        set64(note.data() + RLW_NEWHWM, 7);
        set64(note.data() + RLW_OLDTOT, c.value);
        set16(note.data() + RLW_RESTORE, c.restore);
      }
      const rldisp& row = prldisp[c.code];
      if (c.road == kDo) {
        row.doFn(s.ctx(), note.data(), b.data(), 0, nullptr);
      } else if (c.road == kUndo) {
        row.undoFn(s.ctx(), note.data(), b.data(), 0, nullptr);
      } else {
        row.undoFn(s.ctx(), note.data(), nullptr, 0, nullptr);
        b = s.image(kType2, 2);
      }
    });
    if (std::strchr(c.outcome, ' ')) {
      EXPECT_NE(end.out.find(std::string("RETURNED ") + c.outcome + "\n"), std::string::npos) << end.out;
    } else {
      expectBadNote(end, c.outcome);
    }
  }
}

TEST(ObjectMarks, IndexFormatNoteMakesAnIndexBlockAndUndoAnEmptyOne) {
  Space s;
  // Block 3 of the Type I area is a new, empty block; give it leftovers
  // past its header as a block taken from a chain has.
  auto before = s.image(kType1, 3);
  ASSERT_EQ(before[4], EMPTYBLK);
  uint8_t note[RL_BKINDEXFORMAT_LEN];
  rlInitNote(note, RL_BKINDEXFORMAT_LEN, RL_BKINDEXFORMAT, RL_PHY, 1);
  Space::address(note, kType1, s.dbkey(kType1, 3));
  note[RLI_NEWTYPE] = IDXBLK;
  const auto r = s.roundTrip(note, before);
  EXPECT_EQ(r.after[4], IDXBLK);
  EXPECT_EQ(r.after[5], NOCHN);
  EXPECT_EQ(r.undone, before);
  EXPECT_EQ(r.redone, r.after);
  // The data part of an index block is the block less 80 bytes: the last
  // 64 bytes of a Type I block are not cleared.
  auto dirty = before;
  std::fill(dirty.begin() + 16, dirty.end(), 0xee);
  prldisp[RL_BKINDEXFORMAT].doFn(s.ctx(), note, dirty.data(), 0, nullptr);
  EXPECT_EQ(dirty[16], 0);
  EXPECT_EQ(dirty[16 + 8192 - 80 - 1], 0);
  EXPECT_EQ(dirty[16 + 8192 - 80], 0xee);
}

// Mend: an index block's data area starts at its header size, 64 to 80 in
// a Type II block. A damaged size (below the fixed header, or past the
// index block's data area) makes the format and its undo refuse the block
// (17293) before they write a byte; they had cleared the block's own header
// from a size below 64.
TEST(ObjectMarks, IndexFormatOfABlockWhoseHeaderSizeLeavesNoIndexDataIsFatalAndWritesNothing) {
  Space s;
  const auto sound = s.image(kType2, 3);
  const size_t bs = sound.size();
  for (const uint16_t hs : {uint16_t{0}, uint16_t{16}, uint16_t{63}, uint16_t{81}, uint16_t{8191},
                            uint16_t{0xFFFF}}) {
    for (const bool undo : {false, true}) {
      SCOPED_TRACE("header size " + std::to_string(hs) + (undo ? " undo" : " do"));
      void* mem = ::mmap(nullptr, 2 * bs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(mem, MAP_FAILED);
      uint8_t* shared = static_cast<uint8_t*>(mem);
      std::memcpy(shared, sound.data(), bs);
      std::memcpy(shared + 18, &hs, 2);
      std::fill(shared + 64, shared + 2 * bs, 0xee);
      const std::vector<uint8_t> before(shared, shared + 2 * bs);
      uint8_t note[RL_BKINDEXFORMAT_LEN];
      rlInitNote(note, RL_BKINDEXFORMAT_LEN, RL_BKINDEXFORMAT, RL_PHY, 1);
      Space::address(note, kType2, s.dbkey(kType2, 3));
      note[RLI_NEWTYPE] = IDXBLK;
      const auto end = daktest::forkChild([&] {
        s.env().echo = true;
        const rldisp& row = prldisp[RL_BKINDEXFORMAT];
        (undo ? row.undoFn : row.doFn)(s.ctx(), note, shared, 0, nullptr);
        std::printf("SURVIVED\n");
      });
      EXPECT_NE(end.out.find("MSG 17293"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
      EXPECT_EQ(std::vector<uint8_t>(shared, shared + 2 * bs), before);
      ::munmap(mem, 2 * bs);
    }
  }
}

// ---- area extension ---------------------------------------------------------------------

namespace {

int64_t fileBlocks(const std::string& path, int32_t bs) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_size / bs;
}

}  // namespace

TEST(AreaExtension, GrowsTheLastExtentAndLogsTheNewTotal) {
  Space s;
  uint8_t* b = nullptr;
  const QP q = s.lock(kType2, 2, BM_EXCL, &b);
  bkExtend(s.ctx(), kType2, q);
  // 64 blocks asked (the increment raised to 64) on a file of 65 blocks:
  // the file is rounded up to 144 blocks, 79 added.
  EXPECT_EQ(daktest::byValue(bkObjBlk(s.a2, b)->totalBlocks), 143);
  s.release(q);
  EXPECT_EQ(fileBlocks(s.path(kType2), s.blockSize()), 144);
  EXPECT_EQ(bkflen(s.ctx(), kType2), 143);
  EXPECT_EQ(s.a2->endDbkey, int64_t{144} << s.a2->recbits);
  EXPECT_EQ(s.env().pub.spaceDbExd, 79);
  const auto back = s.lp.readBack();
  ASSERT_FALSE(back.notes.empty());
  const logtest::Rec& n = back.notes.back();
  EXPECT_EQ(n.code, RL_XTDB);
  EXPECT_EQ(n.area, kType2);
  EXPECT_EQ(n.dbkey, s.dbkey(kType2, 2));
  EXPECT_EQ(n.total, RL_XTDB_LEN + 4);
  const auto f = logtest::unhex(n.noteHex);
  int64_t tot;
  std::memcpy(&tot, f.data() + RLX_NEWTOT, 8);
  EXPECT_EQ(tot, 143);
}

TEST(AreaExtension, ReplayGrowsAShortFileAndTakesTheExtentsSizeOtherwise) {
  Space s;
  auto block = s.image(kType2, 2);
  uint8_t note[RL_XTDB_LEN];
  rlInitNote(note, RL_XTDB_LEN, RL_XTDB, RL_PHY, 2);
  Space::address(note, kType2, s.dbkey(kType2, 2));
  // The extents hold more than the note says: their size stands.
  set64(note + RLX_NEWTOT, 10);
  prldisp[RL_XTDB].doFn(s.ctx(), note, block.data(), 0, nullptr);
  EXPECT_EQ(i64(block, kBody2 + kTotal), 64);
  // The file lost an extension: 20 blocks missing are written again (the
  // file rounded to 96 blocks, 31 added).
  set64(note + RLX_NEWTOT, 84);
  prldisp[RL_XTDB].doFn(s.ctx(), note, block.data(), 0, nullptr);
  EXPECT_EQ(i64(block, kBody2 + kTotal), 95);
  EXPECT_EQ(fileBlocks(s.path(kType2), s.blockSize()), 96);
  EXPECT_EQ(bkflen(s.ctx(), kType2), 95);
  // Undo of an extension is nothing.
  EXPECT_EQ(prldisp[RL_XTDB].undoFn, &rlnull);
}

// A damaged note's total far below the files' lacks no block, as any total
// below them does: the extents' size stands, nothing grows and the replay
// does not end the process. The difference to the files' 64 blocks once
// overflowed into a count of blocks no extent may reach.
TEST(AreaExtension, ReplayOfATotalFarBelowTheFilesTakesTheExtentsSize) {
  for (const int64_t total : {INT64_MIN, INT64_MIN + 63, INT64_MIN + 64, int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(total);
    const auto end = daktest::forkChild([total] {
      Space s;
      s.env().echo = true;
      auto block = s.image(kType2, 2);
      uint8_t note[RL_XTDB_LEN];
      rlInitNote(note, RL_XTDB_LEN, RL_XTDB, RL_PHY, 2);
      Space::address(note, kType2, s.dbkey(kType2, 2));
      set64(note + RLX_NEWTOT, total);
      prldisp[RL_XTDB].doFn(s.ctx(), note, block.data(), 0, nullptr);
      std::printf("TOTAL %lld FILE %lld\n", static_cast<long long>(i64(block, kBody2 + kTotal)),
                  static_cast<long long>(fileBlocks(s.path(kType2), s.blockSize())));
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("TOTAL 64 FILE 65\n"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("MSG "), std::string::npos) << end.out;
  }
}

TEST(AreaExtension, ThePrivateTemporaryDatabaseGrowsWithoutTouchingTheFile) {
  Space s;
  s.env().db.dbType = DBTYPE_TEMP;
  uint8_t* b = nullptr;
  const QP q = s.lock(kType2, 2, BM_EXCL, &b);
  bkExtend(s.ctx(), kType2, q);
  EXPECT_EQ(daktest::byValue(bkObjBlk(s.a2, b)->totalBlocks), 64 + 256);
  s.release(q);
  EXPECT_EQ(fileBlocks(s.path(kType2), s.blockSize()), 65);
  EXPECT_EQ(bkflen(s.ctx(), kType2), 64 + 256);
}

// On the private temporary database the caller's hold of the object block
// serves the allocation (one user, no lock order to keep). Its indexes
// take their blocks from the area object block's free chain: once that
// chain is empty a new cluster is made, and block 2 is held no longer when
// the block comes back.
TEST(AreaExtension, ThePrivateTemporaryDatabaseLetsTheAreaObjectBlockGoAfterANewCluster) {
  Space s;
  s.env().db.dbType = DBTYPE_TEMP;
  const DBKEY areaObj = s.dbkey(kType2, BK_AREA_OBJBLOCK);
  auto freeOfHolds = [&] {
    const QP q = dak::bmLocateBuffer2(s.as(1), kType2, areaObj, BM_EXCL | BM_NOWAIT, nullptr, nullptr, nullptr);
    if (q) dak::bmReleaseBuffer(s.as(1), q);
    return q != 0;
  };
  ASSERT_TRUE(freeOfHolds());
  // The area's one free block (7), then the first block of a new cluster.
  for (const int64_t want : {7, 8}) {
    const QP q = bkAcRemove1stEntry(s.ctx(), kType2, areaObj, IDXBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
    ASSERT_NE(q, 0u);
    EXPECT_EQ(bmBuf(s.ctx(), q)->bt_dbkey, s.dbkey(kType2, want));
    s.release(q);
  }
  EXPECT_TRUE(freeOfHolds()) << "block 2 is still held";
}

TEST(AreaExtension, AMaximumOfOneMegabyteRefusesTheGrowthAndTheAreaCannotExtend) {
  const auto end = daktest::forkChild([] {
    Space s;
    s.env().echo = true;
    // 1 header block + 64 + 64 blocks of 8 KB would pass 1024 KB.
    s.a2->extents[0].maxSize = 1024;
    uint8_t* b = nullptr;
    const QP q = s.lock(kType2, 2, BM_EXCL, &b);
    std::printf("FILE %lld\n", static_cast<long long>(fileBlocks(s.path(kType2), s.blockSize())));
    std::fflush(stdout);
    bkExtend(s.ctx(), kType2, q);
  });
  EXPECT_NE(end.out.find("MSG 10601 |"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find(std::to_string(129 * 8192)), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 8897 |8"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("EXIT 2"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("FILE 65"), std::string::npos) << end.out;
}

TEST(AreaExtension, WarnsOnceAtEightyAndOnceAtNinetyPercentThenRefusesPastTheThreshold) {
  Space s;
  const int64_t t = bkxtnAreaThreshold(s.a2);
  auto extendOnce = [&](int64_t mark) {
    s.a2->hiWaterBlock = mark;  // the seam: the mark put near the limit
    uint8_t* b = nullptr;
    const QP q = s.lock(kType2, 2, BM_EXCL, &b);
    bkExtend(s.ctx(), kType2, q);
    s.release(q);
  };
  extendOnce(t - t / 5 - 50);
  extendOnce(t - t / 5 - 50);
  extendOnce(t - t / 10 - 50);
  extendOnce(t - t / 10 - 50);
  std::vector<std::string> percents;
  for (const auto& m : s.env().messages)
    if (m.number == 13435) percents.push_back(m.args.at(2));
  EXPECT_EQ(percents, (std::vector<std::string>{"80", "90"}));

  const auto end = daktest::forkChild([&] {
    s.env().echo = true;
    extendOnce(t - 10);
  });
  EXPECT_NE(end.out.find("MSG 13517 |8|"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("EXIT 2 shutdown 2"), std::string::npos) << end.out;
}

TEST(AreaExtension, BlockCountSumsTheObjectBlocksOfEveryDataArea) {
  Space s;
  uint8_t* b = nullptr;
  const QP q = s.lock(kType2, 2, BM_EXCL, &b);
  bkExtend(s.ctx(), kType2, q);
  s.release(q);
  bmFlushx(s.ctx(), 1);
  // Python reads each area's object block from its file.
  std::ostringstream py;
  py << "import struct\nt = 0\n"
     << "for p, body in (('" << s.path(kType1) << "', 16), ('" << s.path(kType2) << "', 64)):\n"
     << "    d = open(p, 'rb').read()\n"
     << "    t += struct.unpack_from('<q', d, 2 * 8192 + body + 96)[0]\n"
     << "print(t)\n";
  EXPECT_EQ(daktest::python(py.str()), std::to_string(bkGetTotBlks(s.ctx())) + "\n");
  EXPECT_EQ(bkGetTotBlks(s.ctx()), 64 + 143);
}

// An object block whose header size leaves no room for its body (damage)
// is refused by name (17293): its total is not read from past the block.
TEST(AreaExtension, BlockCountRefusesAnObjectBlockWithNoRoomForItsBody) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    Space s;
    s.env().echo = true;
    uint8_t* b = nullptr;
    const QP q = s.lock(kType2, 2, BM_EXCL, &b);
    const uint16_t hs = 8190;
    std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
    s.release(q);
    std::printf("SUM %lld\n", static_cast<long long>(bkGetTotBlks(s.ctx())));
  });
  EXPECT_NE(end.out.find("MSG 17293 "), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SUM"), std::string::npos) << end.out;
}

// ---- stamps -----------------------------------------------------------------------------

namespace {

int64_t fakeClock = 0;
int64_t readFake() { return fakeClock; }

struct FakeClock {
  explicit FakeClock(int64_t t) : old(bkStampClock) {
    fakeClock = t;
    bkStampClock = readFake;
  }
  ~FakeClock() { bkStampClock = old; }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  int64_t (*old)();
};

}  // namespace

TEST(Stamps, RiseStrictlyWithinASecondAndFromAFutureStamp) {
  Space s;
  FakeClock clock(1000);
  uint32_t stamp = 0;
  ASSERT_EQ(bkPutStamp(s.ctx()), 0);
  ASSERT_EQ(bkGetStamp(s.ctx(), &stamp), 0);
  EXPECT_EQ(stamp, 1000u);
  ASSERT_EQ(bkTimeStampCurrent(s.ctx(), &stamp), 0);
  EXPECT_EQ(stamp, 1001u);
  fakeClock = 5000;
  ASSERT_EQ(bkTimeStampCurrent(s.ctx(), &stamp), 0);
  EXPECT_EQ(stamp, 5000u);
  // A stamp in the future keeps counting up from itself.
  fakeClock = 100;
  ASSERT_EQ(bkTimeStampCurrent(s.ctx(), &stamp), 0);
  EXPECT_EQ(stamp, 5001u);
  EXPECT_EQ(daktest::byValue(s.env().db.pmstrblk->mb_timestamp), 5001u);
  // Each stamp is a logged replace of the 4 bytes at 632 of the master block.
  int replaces = 0;
  for (const auto& n : s.lp.readBack().notes) {
    if (n.code != RL_BKREPL) continue;
    ++replaces;
    EXPECT_EQ(n.area, 6);
    EXPECT_EQ(n.dbkey, s.dbkey(kType1, 1));
    EXPECT_EQ(n.noteHex.substr(64, 4), "7802");  // offset 632, native
  }
  EXPECT_EQ(replaces, 4);
}

TEST(Stamps, SerialNumbersMinorAndFormatVersion) {
  Space s;
  s.env().db.pmstrblk->mb_objSerialNum = 41;
  EXPECT_EQ(bkObjSerialNum(s.ctx()), 42);
  EXPECT_EQ(bkObjSerialNum(s.ctx()), 43);
  EXPECT_EQ(daktest::byValue(s.env().db.pmstrblk->mb_objSerialNum), 43);
  ASSERT_EQ(bkPutMinorV(s.ctx(), 7), 0);
  int32_t minor = 0;
  ASSERT_EQ(bkGetMinorV(s.ctx(), &minor), 0);
  EXPECT_EQ(minor, 7);
  s.env().db.pmstrblk->mb_dbvers = 0x4096;
  uint16_t vers = 0;
  ASSERT_EQ(bkGetVersNum(s.ctx(), &vers), 0);
  EXPECT_EQ(vers, 0x4096);
  // The minor version reached the disk: the pool was flushed.
  std::ostringstream py;
  py << "import struct\nd = open('" << s.path(kType1) << "', 'rb').read()\n"
     << "print(*struct.unpack_from('<iq', d, 8192 + 20)[:1], struct.unpack_from('<q', d, 8192 + 672)[0])\n";
  EXPECT_EQ(daktest::python(py.str()), "7 43\n");
}

TEST(Stamps, AGoneDatabaseChangesNothingAndResynchronisingIsFatal) {
  Space s;
  FakeClock clock(2000);
  s.env().db.shmgone = 1;
  uint32_t stamp = 77;
  EXPECT_EQ(bkPutStamp(s.ctx()), -1218);
  EXPECT_EQ(bkTimeStampCurrent(s.ctx(), &stamp), -1218);
  EXPECT_EQ(bkGetStamp(s.ctx(), &stamp), -1218);
  EXPECT_EQ(bkObjSerialNum(s.ctx()), -1218);
  EXPECT_EQ(stamp, 77u);
  EXPECT_EQ(daktest::byValue(s.env().db.pmstrblk->mb_timestamp), 0u);
  EXPECT_EQ(daktest::byValue(s.env().db.pmstrblk->mb_objSerialNum), 0);
  s.env().db.shmgone = 0;
  const auto end = daktest::forkChild([&] {
    s.env().echo = true;
    s.env().db.resyncing = 1;
    bkPutStamp(s.ctx());
  });
  EXPECT_NE(end.out.find("MSG 1111"), std::string::npos) << end.out;
  EXPECT_EQ(daktest::byValue(s.env().db.pmstrblk->mb_timestamp), 0u);
}

// The stamp writers hold the transaction-end lock in share for their own
// step: a caller that holds share already keeps it, the counts as they
// were and another user's commit free to go; a caller that held nothing
// is left holding nothing. The step's note is written under share either
// way.
TEST(Stamps, TheWritersLeaveTheCallerWhatItHeld) {
  struct Step {
    const char* what;
    int (*run)(dsmContext*);
  };
  const Step steps[] = {
      {"bkPutStamp", [](dsmContext* c) { return bkPutStamp(c); }},
      {"bkTimeStampCurrent", [](dsmContext* c) {
         uint32_t stamp = 0;
         return bkTimeStampCurrent(c, &stamp);
       }},
      {"bkPutMinorV", [](dsmContext* c) { return bkPutMinorV(c, 9); }},
  };
  for (const Step& st : steps) {
    for (const int prior : {0, int(TXE_SHARE)}) {
      SCOPED_TRACE(std::string(st.what) + ", caller held " + std::to_string(prior));
      Space s;
      dsmContext* ctx = s.ctx();
      ASSERT_TRUE(daktest::txeDecides(ctx));
      if (prior) rlTXElock(ctx, prior, 6);
      const daktest::TxeView before = daktest::txeView(ctx);
      {
        daktest::TxeAtNotes notes;
        EXPECT_EQ(st.run(ctx), 0);
        EXPECT_FALSE(notes.modes().empty());
        EXPECT_EQ(notes.below(TXE_SHARE), 0) << notes.trace();
      }
      EXPECT_EQ(daktest::txeView(ctx), before);
      EXPECT_TRUE(daktest::commitWouldGo(ctx));
      if (prior && ctx->pusrctl->uc_txelk != 0) rlTXEunlock(ctx);
      EXPECT_EQ(daktest::txeView(ctx), daktest::TxeView{});
    }
  }
}

// ---- index blocks from a prepared list ---------------------------------------------------

namespace {

// The Type I area's free chain: blocks 3, 4, 5.
void freeChain(Space& s) {
  uint8_t* b = nullptr;
  QP q = s.lock(kType1, 2, BM_EXCL, &b);
  OBJBLK* o = bkObjBlk(s.a1, b);
  o->chainFirst[FREECHN] = s.dbkey(kType1, 3);
  o->chainLast[FREECHN] = s.dbkey(kType1, 5);
  o->numBlocksOnChain[FREECHN] = 3;
  // Blocks on a chain lie below the area's mark.
  o->hiWaterBlock = std::max<int64_t>(daktest::byValue(o->hiWaterBlock), 5);
  s.a1->hiWaterBlock = o->hiWaterBlock;
  bmMarkModified(s.ctx(), q, 0);
  s.release(q);
  for (int64_t n = 3; n <= 5; ++n) {
    q = s.lock(kType1, n, BM_EXCL, &b);
    b[4] = FREEBLK;
    b[5] = FREECHN;
    const int32_t next = n == 5 ? 0 : static_cast<int32_t>(s.dbkey(kType1, n + 1));
    std::memcpy(b + 8, &next, 4);
    std::fill(b + 16, b + 8192, 0x5a);
    bmMarkModified(s.ctx(), q, 0);
    s.release(q);
  }
}

}  // namespace

TEST(IndexBlockList, HandsOutTheListFromTheTopThenFallsBackToTheChain) {
  Space s;
  freeChain(s);
  int64_t entries[2] = {s.dbkey(kType1, 4), s.dbkey(kType1, 3)};
  bkIdxBlockList list{entries, 1, 2, 2, 0, 0};
  int32_t fileIndex = 0;
  for (int64_t want : {3, 4}) {
    const QP q = bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex);
    ASSERT_NE(q, 0u);
    const uint8_t* b = bmGetBlockPointer(s.ctx(), q);
    EXPECT_EQ(bkBlockDbkey(b, false), s.dbkey(kType1, want));
    EXPECT_EQ(b[4], IDXBLK);
    EXPECT_EQ(b[5], NOCHN);
    uint32_t upd;
    std::memcpy(&upd, b + 12, 4);
    EXPECT_EQ(upd, 1u);
    EXPECT_EQ(b[16], 0);
    s.release(q);
  }
  EXPECT_EQ(list.remaining, 0);
  // The list held the chain's first two blocks: the chain goes on at its
  // third, which the head linked to.
  const auto o = s.image(kType1, 2);
  const OBJBLK* ob = reinterpret_cast<const OBJBLK*>(o.data() + 16);
  EXPECT_EQ(daktest::byValue(ob->chainFirst[FREECHN]), s.dbkey(kType1, 5));
  EXPECT_EQ(daktest::byValue(ob->chainLast[FREECHN]), s.dbkey(kType1, 5));
  EXPECT_EQ(daktest::byValue(ob->numBlocksOnChain[FREECHN]), 1);
  EXPECT_EQ(s.a1->freeChainFirst, s.dbkey(kType1, 5));
  EXPECT_EQ(s.env().count(17924), 0);
  // The list is used up: the ordinary removal takes the chain's last block.
  const QP q = bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex);
  ASSERT_NE(q, 0u);
  const uint8_t* b = bmGetBlockPointer(s.ctx(), q);
  EXPECT_EQ(bkBlockDbkey(b, false), s.dbkey(kType1, 5));
  EXPECT_EQ(b[4], IDXBLK);
  s.release(q);
}

// A block taken off the free chain keeps a counter above what it held: a
// note for its earlier life must never match the block made again.
TEST(IndexBlockList, AMadeBlockNeverGoesBackInCounter) {
  Space s;
  freeChain(s);
  const uint32_t held[] = {41, 0xfffffffeu};
  for (int64_t n = 3; n <= 4; ++n) {
    uint8_t* b = nullptr;
    const QP q = s.lock(kType1, n, BM_EXCL, &b);
    std::memcpy(b + 12, &held[n - 3], 4);
    bmMarkModified(s.ctx(), q, 0);
    s.release(q);
  }
  int64_t entries[2] = {s.dbkey(kType1, 4), s.dbkey(kType1, 3)};
  bkIdxBlockList list{entries, 1, 2, 2, 0, 0};
  int32_t fileIndex = 0;
  for (int64_t n : {3, 4}) {
    const QP q = bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex);
    ASSERT_NE(q, 0u);
    const uint8_t* b = bmGetBlockPointer(s.ctx(), q);
    ASSERT_EQ(bkBlockDbkey(b, false), s.dbkey(kType1, n));
    EXPECT_EQ(b[4], IDXBLK);
    uint32_t upd;
    std::memcpy(&upd, b + 12, 4);
    EXPECT_EQ(upd, held[n - 3] + 1) << "block " << n;
    s.release(q);
  }
}

// A free chain whose head names a block that is not on it (a damaged
// object block or link): the block may hold live rows, so it is never
// handed out to be formatted; new space is taken and the damage said.
TEST(FreeChain, AHeadThatIsNotOnTheChainIsNeverHandedOut) {
  Space s;
  freeChain(s);
  uint8_t* b = nullptr;
  QP q = s.lock(kType1, 3, BM_EXCL, &b);
  b[4] = RMBLK;
  b[5] = NOCHN;
  bmMarkModified(s.ctx(), q, 0);
  s.release(q);
  const auto live = s.image(kType1, 3);
  q = bkAcRemove1stEntry(s.ctx(), kType1, s.dbkey(kType1, 2), IDXBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
  ASSERT_NE(q, 0u);
  EXPECT_NE(bmBuf(s.ctx(), q)->bt_dbkey, s.dbkey(kType1, 3));
  s.release(q);
  EXPECT_EQ(s.image(kType1, 3), live) << "the block the chain named was taken";
  EXPECT_EQ(s.env().count(17921), 1);
}

// A head above the area's mark names space not handed out yet, a block of
// zeros that reads as on the free chain: taken, the mark would later pass
// over it and hand it out a second time.
TEST(FreeChain, AHeadAboveTheAreasMarkIsNeverHandedOut) {
  Space s;
  freeChain(s);
  const int64_t mark = s.a1->hiWaterBlock;
  ASSERT_GE(s.a1->endDbkey >> s.a1->recbits, mark + 2) << "the fixture's area leaves no block above its mark";
  const int64_t above = mark + 2;
  uint8_t* b = nullptr;
  QP q = s.lock(kType1, above, BM_EXCL, &b);
  b[4] = FREEBLK;
  b[5] = FREECHN;
  std::memset(b + 8, 0, 4);
  bmMarkModified(s.ctx(), q, 0);
  s.release(q);
  const auto before = s.image(kType1, above);
  q = s.lock(kType1, 2, BM_EXCL, &b);
  bkObjBlk(s.a1, b)->chainFirst[FREECHN] = s.dbkey(kType1, above);
  s.a1->freeChainFirst = s.dbkey(kType1, above);
  bmMarkModified(s.ctx(), q, 0);
  s.release(q);
  q = bkAcRemove1stEntry(s.ctx(), kType1, s.dbkey(kType1, 2), IDXBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
  ASSERT_NE(q, 0u);
  const int64_t taken = bmBuf(s.ctx(), q)->bt_dbkey >> s.a1->recbits;
  s.release(q);
  EXPECT_NE(taken, above);
  EXPECT_EQ(s.image(kType1, above), before);
  EXPECT_EQ(s.env().count(17921), 1);
}

// A chain whose first block is damaged (a header size past the block, so
// it has no data part) in a Type II area. On the free chain a fresh
// cluster goes in front of it and is taken, the damage said (17903). On
// the lock or record-manager chain no block can be taken: the take ends
// the process with 17902, changing nothing. It had gone round for ever,
// adding a cluster to the free chain each time, while the damaged block
// stayed at the head of the chain asked for.
TEST(FreeChain, ADamagedFirstBlockEndsTheTakeWithAMessage) {
  for (const uint8_t chain : {uint8_t{FREECHN}, uint8_t{LOCKCHN}, uint8_t{RMCHN}}) {
    SCOPED_TRACE("chain " + std::to_string(chain));
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      // A take that goes round again is ended here, and fails below.
      ::alarm(daktest::kHangMs / 1000);
      Space s;
      s.env().echo = true;
      constexpr int64_t kDamaged = 9;
      uint8_t* b = nullptr;
      QP q = s.lock(kType2, 2, BM_EXCL, &b);
      OBJBLK* o = bkObjBlk(s.a2, b);
      // Two clusters in use; the damaged block heads the chain alone.
      o->hiWaterBlock = 15;
      s.a2->hiWaterBlock = 15;
      o->chainFirst[chain] = o->chainLast[chain] = s.dbkey(kType2, kDamaged);
      o->numBlocksOnChain[chain] = 1;
      bmMarkModified(s.ctx(), q, 0);
      s.release(q);
      q = s.lock(kType2, kDamaged, BM_EXCL, &b);
      b[4] = chain == FREECHN ? uint8_t{FREEBLK} : chain == RMCHN ? uint8_t{RMBLK} : uint8_t{IDXBLK};
      b[5] = chain;
      const uint16_t hs = 0xffff;
      std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
      bmMarkModified(s.ctx(), q, 0);
      s.release(q);
      const std::vector<uint8_t> damaged = s.image(kType2, kDamaged);
      s.begin();
      rlTXElock(s.ctx(), TXE_SHARE, 6);
      q = bkAcRemove1stEntry(s.ctx(), kType2, s.dbkey(kType2, 2), chain == RMCHN ? RMBLK : IDXBLK, chain,
                             BK_RMCOUNT_NONE, nullptr);
      CHILD_CHECK(q != 0);
      const int64_t taken = bmBuf(s.ctx(), q)->bt_dbkey >> s.a2->recbits;
      s.release(q);
      rlTXEunlock(s.ctx());
      s.commit();
      CHILD_CHECK(taken != kDamaged);
      CHILD_CHECK(s.image(kType2, kDamaged) == damaged);
      std::printf("\nTOOK %lld\n", static_cast<long long>(taken));
    });
    EXPECT_EQ(end.signal, 0) << "the take went round until the alarm\n" << end.out.substr(end.out.size() > 2000 ? end.out.size() - 2000 : 0);
    if (chain == FREECHN) {
      EXPECT_EQ(end.status, 0) << end.out;
      EXPECT_NE(end.out.find("\nTOOK "), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("MSG 17903 "), std::string::npos) << end.out;
    } else {
      EXPECT_NE(end.status, 0) << end.out;
      EXPECT_EQ(end.out.find("\nTOOK "), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("MSG 17902 "), std::string::npos) << end.out;
    }
  }
}

// The high-water block of an index is never handed out from the front of
// a chain; alone on the lock chain (laid there after a rebuild handed it
// out), the take adds a cluster first. That cluster raises the object's
// mark past the block, so the take ends and hands the block out: it does
// not go round adding clusters for ever.
TEST(FreeChain, ALockChainTakeOfTheHighWaterBlockAlone) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    ::alarm(daktest::kHangMs / 1000);
    Space s;
    s.env().echo = true;
    uint8_t* b = nullptr;
    QP q = s.lock(kType2, 2, BM_EXCL, &b);
    OBJBLK* o = bkObjBlk(s.a2, b);
    o->hiWaterBlock = 15;
    s.a2->hiWaterBlock = 15;
    o->chainFirst[LOCKCHN] = o->chainLast[LOCKCHN] = s.dbkey(kType2, 15);
    o->numBlocksOnChain[LOCKCHN] = 1;
    bmMarkModified(s.ctx(), q, 0);
    s.release(q);
    q = s.lock(kType2, 15, BM_EXCL, &b);
    b[4] = IDXBLK;
    b[5] = LOCKCHN;
    std::memset(b + 8, 0, 4);
    std::memset(b + offsetof(bkBlockHeader, bkNextf), 0, 8);
    const uint16_t hs = BKHDR_SIZE_CLLAST;  // the last block of its cluster
    std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
    bmMarkModified(s.ctx(), q, 0);
    s.release(q);
    s.begin();
    rlTXElock(s.ctx(), TXE_SHARE, 6);
    q = bkAcRemove1stEntry(s.ctx(), kType2, s.dbkey(kType2, 2), IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr);
    CHILD_CHECK(q != 0);
    const int64_t taken = bmBuf(s.ctx(), q)->bt_dbkey >> s.a2->recbits;
    s.release(q);
    rlTXEunlock(s.ctx());
    s.commit();
    uint8_t* ob = nullptr;
    q = s.lock(kType2, 2, BM_SHARE, &ob);
    const long long mark = bkObjBlk(s.a2, ob)->hiWaterBlock;
    s.release(q);
    std::printf("\nTOOK %lld MARK %lld\n", static_cast<long long>(taken), mark);
  });
  EXPECT_EQ(end.signal, 0) << "the take went round until the alarm\n"
                           << end.out.substr(end.out.size() > 2000 ? end.out.size() - 2000 : 0);
  EXPECT_NE(end.out.find("\nTOOK 15 MARK 23\n"), std::string::npos) << end.out.substr(0, 2000);
}

TEST(IndexBlockList, AnEntryThatIsNotTheHeadOrAShortChunkGivesNoBlock) {
  Space s;
  freeChain(s);
  const auto before = s.image(kType1, 2);
  int64_t entries[2] = {s.dbkey(kType1, 3), s.dbkey(kType1, 4)};
  bkIdxBlockList list{entries, 1, 2, 2, 0, 0};
  int32_t fileIndex = 0;
  EXPECT_EQ(bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex), 0u);
  EXPECT_EQ(s.env().count(14414), 1);
  EXPECT_EQ(s.image(kType1, 2), before);

  // The last entry of the buffer, with a chunk in a file that is too short.
  const std::string p = s.env().path("chunks");
  sttest::writeFile(p, std::string(100, '\0'));
  const int fd = ::open(p.c_str(), O_RDONLY);
  bkIdxListFile file{fd, 1024, 1, 0};
  int64_t one[128] = {s.dbkey(kType1, 3)};
  bkIdxBlockList chunked{one, 0, 129, 128, 1, 1};
  EXPECT_EQ(bkMakeIndexBlock(s.ctx(), kType1, &chunked, &file, &fileIndex), 0u);
  EXPECT_EQ(s.env().count(14419), 1);
  ::close(fd);
  // A position below 0 with entries left is inconsistent.
  bkIdxBlockList broken{one, -1, 5, 128, 1, 0};
  EXPECT_EQ(bkMakeIndexBlock(s.ctx(), kType1, &broken, nullptr, &fileIndex), 0u);
  EXPECT_EQ(s.env().messages.back().format, "%BError:index is %l, but keyNum is %l");
  EXPECT_EQ(s.image(kType1, 2), before);
}

// An entry of the list that is the chain's head but whose block does not
// say it is on the free chain (the list, the chain or the block damaged
// since the list was made) may hold live rows: it is left as it is and the
// take goes the ordinary way, which says so (17921) and makes new space,
// rather than format the block as an empty index block.
TEST(IndexBlockList, AHeadThatIsNotOnTheFreeChainIsNotMadeAnIndexBlock) {
  Space s;
  freeChain(s);
  // Block 4, the chain's second block, holds a row block's bytes.
  uint8_t* b = nullptr;
  QP q = s.lock(kType1, 4, BM_EXCL, &b);
  b[4] = RMBLK;
  b[5] = RMCHN;
  bmMarkModified(s.ctx(), q, 0);
  s.release(q);
  const std::vector<uint8_t> rows = s.image(kType1, 4);
  int64_t entries[2] = {s.dbkey(kType1, 4), s.dbkey(kType1, 3)};
  bkIdxBlockList list{entries, 1, 2, 2, 0, 0};
  int32_t fileIndex = 0;
  q = bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(bkBlockDbkey(bmGetBlockPointer(s.ctx(), q), false), s.dbkey(kType1, 3));
  s.release(q);
  q = bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex);
  ASSERT_NE(q, 0u);
  const uint8_t* got = bmGetBlockPointer(s.ctx(), q);
  EXPECT_EQ(bkBlockDbkey(got, false), s.dbkey(kType1, 6));  // new space at the mark
  EXPECT_EQ(got[4], IDXBLK);
  s.release(q);
  EXPECT_EQ(s.image(kType1, 4), rows);
  EXPECT_EQ(s.env().count(17921), 1);
}

// The list was gathered before the rebuild ran: its next entry is the
// chain's next block only while the head block still names it. When the
// head names another block (or the list ends where the chain goes on),
// taking the list's entry as the new head would drop the rest of the chain.
// The damage is named (17924) and the blocks are taken along the chain's
// own links from then on; no block off the chain is made an index block.
TEST(IndexBlockList, AnEntryTheHeadDoesNotLinkToNeverBecomesTheHead) {
  struct Case {
    const char* what;
    int64_t headNext;                // block 3's next block (0: as built, block 4)
    std::vector<int64_t> list;       // the list's entries, handed out from the back
    std::vector<int64_t> taken;      // the blocks handed out, in order
    int64_t untouched;               // a block no take may write (0: none)
    int warned;                      // 17924 said
  };
  const Case cases[] = {
      {"the list ends where the chain goes on", 0, {3}, {3, 4, 5}, 0, 0},
      {"the head skips the list's next entry", 5, {4, 3}, {3, 5}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Space s;
    freeChain(s);
    if (c.headNext) {
      uint8_t* b = nullptr;
      const QP q = s.lock(kType1, 3, BM_EXCL, &b);
      const int32_t next = static_cast<int32_t>(s.dbkey(kType1, c.headNext));
      std::memcpy(b + 8, &next, 4);
      bmMarkModified(s.ctx(), q, 0);
      s.release(q);
    }
    const std::vector<uint8_t> kept = c.untouched ? s.image(kType1, c.untouched) : std::vector<uint8_t>{};
    std::vector<int64_t> entries;
    for (const int64_t n : c.list) entries.push_back(s.dbkey(kType1, n));
    const int32_t n = static_cast<int32_t>(entries.size());
    bkIdxBlockList list{entries.data(), n - 1, n, n, 0, 0};
    int32_t fileIndex = 0;
    for (const int64_t want : c.taken) {
      const QP q = bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex);
      ASSERT_NE(q, 0u) << want;
      const uint8_t* b = bmGetBlockPointer(s.ctx(), q);
      EXPECT_EQ(bkBlockDbkey(b, false), s.dbkey(kType1, want));
      EXPECT_EQ(b[4], IDXBLK);
      s.release(q);
    }
    const auto o = s.image(kType1, 2);
    const OBJBLK* ob = reinterpret_cast<const OBJBLK*>(o.data() + 16);
    EXPECT_EQ(daktest::byValue(ob->chainFirst[FREECHN]), 0);
    EXPECT_EQ(s.a1->freeChainFirst, 0);
    if (c.untouched) {
      EXPECT_EQ(s.image(kType1, c.untouched), kept);
    }
    EXPECT_EQ(s.env().count(17924), c.warned);
  }
}

namespace {

// A damaged next pointer of the free chain's head, block 3 of freeChain's
// chain 3, 4, 5: the value it holds and what is wrong with it.
struct BadLink {
  const char* what;
  DBKEY next;  // block 3's next pointer
};
std::vector<BadLink> badLinks(Space& s) {
  return {{"past the area's end", s.dbkey(kType1, (s.a1->endDbkey >> s.a1->recbits) + 5)},
          {"the object block", s.dbkey(kType1, 2)},
          {"a slot, not a block", s.dbkey(kType1, 4) + 1},
          {"none though two blocks are behind", 0}};
}

void setNext(Space& s, int64_t n, DBKEY next) {
  uint8_t* b = nullptr;
  const QP q = s.lock(kType1, n, BM_EXCL, &b);
  const int32_t v = static_cast<int32_t>(next);
  std::memcpy(b + 8, &v, 4);
  bmMarkModified(s.ctx(), q, 0);
  s.release(q);
}

DBKEY freeHead(Space& s) {
  const auto o = s.image(kType1, 2);
  return daktest::byValue(reinterpret_cast<const OBJBLK*>(o.data() + 16)->chainFirst[FREECHN]);
}

// For each damaged link of the free chain's head, `takes` run on a fresh
// chain whose head holds it, in a process of its own (the damage is said
// once per process): the head's block is not written and the damage is
// said once.
void forEachBadLinkOfTheHead(const std::function<void(Space&, const BadLink&)>& takes) {
  Space probe;
  for (const BadLink& c : badLinks(probe)) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      Space s;
      freeChain(s);
      setNext(s, 3, c.next);
      const auto kept = s.image(kType1, 3);
      takes(s, c);
      CHILD_CHECK(s.image(kType1, 3) == kept);
      std::printf("\nWARNED %d\n", s.env().count(17924));
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("\nWARNED 1\n"), std::string::npos) << end.out;
  }
}

}  // namespace

// Taking the free chain's first block makes its next pointer, read from
// disk, the chain's head. A pointer that is no block of the area, the
// object block, or 0 while blocks are behind, is a damaged link: the block
// stays at the head, new space is put in front of it and taken, and the
// damage is said once, not at every take that meets it again.
TEST(FreeChain, ATakeNeverMakesADamagedLinkTheHead) {
  forEachBadLinkOfTheHead([](Space& s, const BadLink&) {
    for (int take = 0; take < 2; ++take) {
      const QP q =
          bkAcRemove1stEntry(s.ctx(), kType1, s.dbkey(kType1, 2), IDXBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
      CHILD_CHECK(q != 0);
      CHILD_CHECK(bmBuf(s.ctx(), q)->bt_dbkey != s.dbkey(kType1, 3));
      s.release(q);
      CHILD_CHECK(freeHead(s) == s.dbkey(kType1, 3));
      CHILD_CHECK(s.a1->freeChainFirst == s.dbkey(kType1, 3));
    }
  });
}

// On the lock chain no new space can go in front of the block: the take
// ends the process naming the damaged link, and nothing is written.
TEST(FreeChain, ALockChainTakeEndsAtADamagedLink) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    Space s;
    s.env().echo = true;
    freeChain(s);
    uint8_t* b = nullptr;
    QP q = s.lock(kType1, 2, BM_EXCL, &b);
    OBJBLK* o = bkObjBlk(s.a1, b);
    o->chainFirst[LOCKCHN] = o->chainFirst[FREECHN];
    o->chainLast[LOCKCHN] = o->chainLast[FREECHN];
    o->numBlocksOnChain[LOCKCHN] = o->numBlocksOnChain[FREECHN];
    o->chainFirst[FREECHN] = o->chainLast[FREECHN] = o->numBlocksOnChain[FREECHN] = 0;
    bmMarkModified(s.ctx(), q, 0);
    s.release(q);
    for (int64_t n = 3; n <= 5; ++n) {
      q = s.lock(kType1, n, BM_EXCL, &b);
      b[4] = IDXBLK;
      b[5] = LOCKCHN;
      bmMarkModified(s.ctx(), q, 0);
      s.release(q);
    }
    setNext(s, 3, 0);
    q = bkAcRemove1stEntry(s.ctx(), kType1, s.dbkey(kType1, 2), IDXBLK, LOCKCHN, BK_RMCOUNT_NONE, nullptr);
    std::printf("\nTOOK %lld\n", static_cast<long long>(q ? bmBuf(s.ctx(), q)->bt_dbkey : -1));
  });
  EXPECT_NE(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("MSG 17924 "), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("\nTOOK "), std::string::npos) << end.out;
}

// The rebuild's list was gathered along the chain's links, so a damaged
// link is in the list too: the list's next entry agrees with the head's
// link and still is no head. It is never written as one: the damage is
// said once, the list given up, and the block comes from new space put in
// front of the head, which stays as it is.
TEST(IndexBlockList, ADamagedLinkTheListAlsoHoldsNeverBecomesTheHead) {
  forEachBadLinkOfTheHead([](Space& s, const BadLink& c) {
    std::vector<int64_t> entries;
    if (c.next != 0) entries.push_back(c.next);
    entries.push_back(s.dbkey(kType1, 3));
    const int32_t n = static_cast<int32_t>(entries.size());
    bkIdxBlockList list{entries.data(), n - 1, n, n, 0, 0};
    int32_t fileIndex = 0;
    for (int take = 0; take < 2; ++take) {
      const QP q = bkMakeIndexBlock(s.ctx(), kType1, &list, nullptr, &fileIndex);
      CHILD_CHECK(q != 0);
      const uint8_t* b = bmGetBlockPointer(s.ctx(), q);
      CHILD_CHECK(bkBlockDbkey(b, false) != s.dbkey(kType1, 3));
      CHILD_CHECK(b[4] == IDXBLK);
      s.release(q);
      CHILD_CHECK(freeHead(s) == s.dbkey(kType1, 3));
      CHILD_CHECK(list.remaining == 0);
    }
  });
}

// The area object block's header size comes from disk: one that leaves no
// room for its body is refused by name (17293) by both readers of the
// list's road, before a head is read from past the block or written there.
TEST(IndexBlockList, AnObjectBlockWithNoRoomForItsBodyIsRefused) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "bkObjBlockUpdate" : "bkMakeIndexBlock");
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      Space s;
      s.env().echo = true;
      uint8_t* b = nullptr;
      QP q = s.lock(kType2, 2, BM_EXCL, &b);
      const int64_t past = bkObjBlk(s.a2, b)->hiWaterBlock + 1;
      const uint16_t hs = 8190;
      std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
      bmMarkModified(s.ctx(), q, 0);
      s.release(q);
      const DBKEY at = s.dbkey(kType2, past);
      int rc = 0;
      if (direct) {
        rc = bkObjBlockUpdate(s.ctx(), kType2, at, 0);
      } else {
        int64_t entries[1] = {at};
        bkIdxBlockList list{entries, 0, 1, 1, 0, 0};
        int32_t fileIndex = 0;
        rc = bkMakeIndexBlock(s.ctx(), kType2, &list, nullptr, &fileIndex) != 0;
      }
      std::printf("\nRETURNED %d\n", rc);
    });
    EXPECT_NE(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("MSG 17293 "), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
}

TEST(IndexBlockList, ChunkBookkeepingStepsBackThroughTheFiles) {
  struct Case {
    int64_t chunksLeft, chunkIndex0, chunkIndex1;
    int32_t fileIndex;
    int64_t wantLeft, wantIndex0, wantIndex1;
    int32_t wantFile;
  };
  // Chunk size 2 KB over files of 1 KB chunks: two chunks per read.
  const Case cases[] = {
      {6, 0, 4, 1, 4, 0, 2, 1},   // steps back in the same file
      {6, 0, 1, 1, 4, 3, 1, 0},   // too few left there: the earlier file's end
      {3, 0, 4, 1, 1, 0, 4, 1},   // fewer than a read left: nothing moves
  };
  for (const Case& c : cases) {
    bkIdxListFile files[2] = {{-1, 1024, 5, c.chunkIndex0}, {-1, 1024, 5, c.chunkIndex1}};
    bkIdxBlockList list{nullptr, 0, 0, 256, 2, c.chunksLeft};
    int32_t fi = c.fileIndex;
    bkControlUpdate(&list, files, &fi);
    EXPECT_EQ(list.chunksLeft, c.wantLeft);
    EXPECT_EQ(files[0].chunkIndex, c.wantIndex0);
    EXPECT_EQ(files[1].chunkIndex, c.wantIndex1);
    EXPECT_EQ(fi, c.wantFile);
  }
}

namespace {

// Each space step that raises the transaction-end lock for a structural
// change leaves the caller holding what it held before: a share holder
// writes the step's notes under update and has its share back at the end,
// with the granted counts as they were and another user's commit free to
// go; a caller holding nothing is left holding nothing.
TEST(SpaceTxe, StepsLeaveTheCallerWhatItHeld) {
  enum Step { kTakeFree, kPutFree, kNewObject, kDropObject, kGrowObjectBlock, kUndoObjectBlock };
  struct Case {
    Step step;
    int prior;
  };
  std::vector<Case> cases;
  for (Step s : {kTakeFree, kPutFree, kNewObject, kDropObject, kGrowObjectBlock, kUndoObjectBlock})
    for (int prior : {0, int(TXE_SHARE)}) cases.push_back({s, prior});
  static const char* const kStep[] = {"take a free block", "put a block on the free chain", "new object",
                                      "drop an object", "grow the area's object block",
                                      "undo of the object block's growth"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kStep[c.step]) + ", caller held " + std::to_string(c.prior));
    Space s;
    dsmContext* ctx = s.ctx();
    ASSERT_TRUE(daktest::txeDecides(ctx));
    const DBKEY obj1 = s.dbkey(kType1, BK_AREA_OBJBLOCK);
    const DBKEY obj2 = s.dbkey(kType2, BK_AREA_OBJBLOCK);
    s.begin();
    auto newObject = [&](int16_t id) {
      objListEntry own{};
      own.serialNumber = static_cast<uint64_t>(bkObjSerialNum(ctx));
      own.objectType = 1;
      own.objectId = static_cast<uint16_t>(id);
      const QP q = bkGetFromFreeChain(ctx, s.area(kType2), &own, obj2, 0, OBJECTBLK, BK_TAKE_FIRST,
                                      BK_RMCOUNT_NONE);
      EXPECT_NE(q, 0u);
      if (!q) return DBKEY{0};
      own.objDbkey = bmBuf(ctx, q)->bt_dbkey;
      s.release(q);
      bkObjListAddEntry(ctx, kType2, obj2, &own);
      return DBKEY(daktest::byValue(own.objDbkey));
    };
    // What the steps work on, made before the caller takes its mode.
    DBKEY taken = 0;
    if (c.step == kPutFree) {
      const QP q = bkAcRemove1stEntry(ctx, kType1, obj1, RMBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
      ASSERT_NE(q, 0u);
      taken = bmBuf(ctx, q)->bt_dbkey;
      s.release(q);
    }
    // An object made first also takes the transaction's begin note and the
    // area's growth, which are not the step's.
    const DBKEY dropped = c.step == kDropObject || c.step == kNewObject ? newObject(40) : 0;
    // The growth counts only blocks a file holds: a new extent of two.
    const std::string grown = s.env().path("grown.d2");
    if (c.step == kGrowObjectBlock)
      std::ofstream(grown, std::ios::binary) << std::string(size_t(2 * s.blockSize()), '\0');

    if (c.prior) rlTXElock(ctx, c.prior, 6);
    const daktest::TxeView before = daktest::txeView(ctx);
    ASSERT_TRUE(daktest::commitWouldGo(ctx));
    int structuralBelowUpdate = 0;
    std::string noteTrace;  // code/mode of each note
    {
      daktest::TxeAtNotes notes;
      switch (c.step) {
        case kTakeFree: {
          const QP q = bkAcRemove1stEntry(ctx, kType1, obj1, RMBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
          EXPECT_NE(q, 0u);
          if (q) s.release(q);
          break;
        }
        case kPutFree: {
          // Locked after the caller's mode, as a caller locks its blocks.
          const QP q = bmLocateBuffer2(ctx, kType1, taken, BM_EXCL, nullptr, nullptr, nullptr);
          bkAcAddEntry(ctx, q, obj1, FREECHN, 0);
          s.release(q);
          break;
        }
        case kNewObject:
          EXPECT_NE(newObject(41), 0);
          break;
        case kDropObject:
          bkClistAddEntry(ctx, kType2, obj2, dropped, ctx->pusrctl->uc_task);
          bkObjListRemoveEntry(ctx, kType2, obj2, dropped);
          break;
        case kGrowObjectBlock:
          EXPECT_EQ(bkExtentUpdateObj(ctx, 1, kType1, 1, grown.c_str()), 0);
          break;
        case kUndoObjectBlock: {
          // A note that puts nothing back: the undo's own lock is what is
          // looked at.
          uint8_t note[RL_BKWOB_LEN];
          rlInitNote(note, RL_BKWOB_LEN, RL_BKWRITE_OBJECT_BLOCK, RL_LOGBI | RL_PHY, 2);
          Space::address(note, kType1, obj1);
          bkWriteObjectBlockUndo(ctx, note, nullptr, 0, nullptr);
          break;
        }
      }
      // The area's growth (its block images) is written before the raise.
      if (c.prior) structuralBelowUpdate = notes.below(TXE_UPDATE, RL_BKREPL), noteTrace = notes.trace();
    }
    EXPECT_EQ(structuralBelowUpdate, 0) << noteTrace;
    EXPECT_EQ(daktest::txeView(ctx), before);
    EXPECT_TRUE(daktest::commitWouldGo(ctx));
    if (c.prior && ctx->pusrctl->uc_txelk != 0) rlTXEunlock(ctx);
    EXPECT_EQ(daktest::txeView(ctx), daktest::TxeView{});
    s.commit();
  }
}

}  // namespace

}  // namespace space_test
