// The search for room over a row-block chain whose first block cannot be
// moved to the chain's end (its own link or the chain's tail damaged).
// Nothing moves such a block, so looking at it again in the same search
// finds it as before: the search must look at it once and go to new space.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/env/dbcontext.h"
#include "rmfixture.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmstuckhead_test {
namespace {

using rmtest::kType1;
using rmtest::Rm;
using rmtest::rowBytes;

constexpr int64_t kFirst = 10, kLast = 39;  // the chain: blocks 10 to 39

void setNext(uint8_t* b, DBKEY n) {
  const int32_t n32 = int32_t(n);
  std::memcpy(b + 8, &n32, 4);
}

// Blocks kFirst..kLast of the Type I area on its record-manager chain in
// that order, each an empty row block.
void longChain(Rm& r) {
  bkAreaDesc* a = r.sp.area(kType1);
  uint8_t* b = nullptr;
  QP q = r.sp.lock(kType1, 2, BM_EXCL, &b);
  OBJBLK* o = bkObjBlk(a, b);
  o->chainFirst[RMCHN] = r.sp.dbkey(kType1, kFirst);
  o->chainLast[RMCHN] = r.sp.dbkey(kType1, kLast);
  o->numBlocksOnChain[RMCHN] = kLast - kFirst + 1;
  o->hiWaterBlock = std::max<int64_t>(o->hiWaterBlock, kLast);
  a->hiWaterBlock = o->hiWaterBlock;
  bmMarkModified(r.ctx(), q, 0);
  r.sp.release(q);
  for (int64_t n = kFirst; n <= kLast; ++n) {
    q = r.sp.lock(kType1, n, BM_EXCL, &b);
    std::memset(b + 16, 0, a->blockSize - 16);
    b[4] = RMBLK;
    b[5] = RMCHN;
    rmFormat(r.ctx(), b + 16, int32_t(a->blockSize) - 16, kType1);
    setNext(b, n < kLast ? r.sp.dbkey(kType1, n + 1) : 0);
    bmMarkModified(r.ctx(), q, 0);
    r.sp.release(q);
  }
}

// The first block holds a small row, so that a row of nearly a block finds
// too little room in it and moves it to the chain's end. Where the move
// cannot be made (the first block's link leads past the area, or the tail
// the object block names does not end the chain), the search had met the
// same first block again, each time locking the object block, the first
// block and the object block once more for a move that could not be made,
// until its bound (7 times a row with the deepest search here, up to 20 in
// an area of large clusters). Now each create tries the move once, says the
// damage once in all, and the row goes to new space, as it went before; on
// a sound chain the move is made and the row goes into the next block.
TEST(RowStuckHead, AFirstBlockThatCannotBeMovedIsMetOnceASearch) {
  struct Case {
    const char* name;
    int damage;  // 0 none, 1 the first block's link past the area, 2 the tail
    int msg;     // said once in all
  } cases[] = {
      {"a sound chain", 0, 0},
      {"the first block links past the area", 1, 17924},
      {"the tail named does not end the chain", 2, 17966},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Rm r;
      r.ctx()->pdbcontext->pdbpub->recSpaceSearchDepth = 100;
      const omdesc o = r.obj(kType1);
      const int recbits = r.sp.area(kType1)->recbits;
      longChain(r);
      std::vector<std::pair<DBKEY, std::vector<uint8_t>>> made;
      r.sp.begin();
      const std::vector<uint8_t> small = rowBytes(100, 99);
      const DBKEY first = rmRecordCreateIt(r.ctx(), o, small.data(), int32_t(small.size()), 0);
      CHILD_CHECK(first > 0 && (first >> recbits) == kFirst);
      made.push_back({first, small});
      r.sp.commit();
      uint8_t* b = nullptr;
      if (c.damage == 1) {
        const QP q = r.sp.lock(kType1, kFirst, BM_EXCL, &b);
        setNext(b, r.sp.area(kType1)->endDbkey);
        bmMarkModified(r.ctx(), q, 0);
        r.sp.release(q);
      } else if (c.damage == 2) {
        const QP q = r.sp.lock(kType1, 2, BM_EXCL, &b);
        bkObjBlk(r.sp.area(kType1), b)->chainLast[RMCHN] = r.sp.dbkey(kType1, kFirst + 1);
        bmMarkModified(r.ctx(), q, 0);
        r.sp.release(q);
      }
      r.sp.env().messages.clear();
      const int64_t& moves = r.ctx()->pdbcontext->pdbpub->spaceFront2Back;
      r.sp.begin();
      for (int i = 0; i < 5; ++i) {
        const int64_t before = moves;
        const std::vector<uint8_t> row = rowBytes(7950, i);
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
        CHILD_CHECK(id > 0);
        made.push_back({id, row});
        std::printf("create %d: block %lld, %lld moves\n", i, static_cast<long long>(id >> recbits),
                    static_cast<long long>(moves - before));
        if (c.damage == 0) {
          // The first create moves the first block to the end and takes
          // the next; each later one takes the full head off the chain and
          // the block after it.
          CHILD_CHECK(moves - before == (i == 0 ? 1 : 0));
          CHILD_CHECK((id >> recbits) == kFirst + 1 + i);
        } else {
          CHILD_CHECK(moves - before == 1);
          CHILD_CHECK((id >> recbits) > kLast);
        }
      }
      r.sp.commit();
      for (const auto& [id, row] : made) CHILD_CHECK(r.fetch(o, id) == row);
      if (c.msg) CHILD_CHECK(r.sp.env().count(c.msg) == 1);
      CHILD_CHECK(r.sp.env().count(17904) == 0);
      r.expectBlocksValid(kType1);
      daktest::childExit(::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(end.signal, 0) << "the search went round until the alarm\n" << end.out;
    EXPECT_EQ(end.status, 0) << end.out.substr(end.out.size() > 3000 ? end.out.size() - 3000 : 0);
  }
}

}  // namespace
}  // namespace rmstuckhead_test
}  // namespace dak
