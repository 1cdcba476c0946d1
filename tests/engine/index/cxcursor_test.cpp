// The index-cursor table: ids handed out slot by slot from 1, across the
// chunk boundary, reused after deactivation, per owner and user for the
// bulk deactivation, all gone after the exit-path free; auxiliary copies;
// the key buffer's growth; and the saved-key moves one rowid back and
// forward, checked against the rowid arithmetic of the rowid-part readers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxfree.h"

using namespace dak;

namespace {

class CursorTable : public ::testing::Test {
 protected:
  void SetUp() override {
    cxFreeCursors(nullptr);
    ASSERT_EQ(dsmContextCreate(&ctx_), 0);
    ASSERT_EQ(dbContextInit(ctx_), 0);
  }
  void TearDown() override {
    cxFreeCursors(ctx_);
    dsmContextDelete(ctx_);
  }
  cxCursorId make(int index = 7) {
    cxCursorId id = CX_NO_CURSOR;
    EXPECT_NE(cxGetCursor(ctx_, &id, index), nullptr);
    return id;
  }
  dsmContext* ctx_ = nullptr;
};

TEST_F(CursorTable, IdsRunFromOneAcrossChunksAndAreReusedAfterDeactivation) {
  std::set<cxcursor*> seen;
  for (int want = 1; want <= 70; ++want) {
    cxCursorId id = CX_NO_CURSOR;
    cxcursor* c = cxGetCursor(ctx_, &id, want);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(id, want);
    EXPECT_EQ(cxFindCursor(id), c);
    EXPECT_EQ(c->flags, CX_CURSOR_ACTIVE);
    EXPECT_EQ(c->index, want);
    EXPECT_EQ(c->owner, ctx_->pdbcontext);
    EXPECT_EQ(c->savedLeaf, 0);
    EXPECT_TRUE(seen.insert(c).second) << "cursor " << id << " shares its memory";
    // 31 usable in the first chunk, 32 more with each further one.
    EXPECT_EQ(curscnt, want <= 31 ? 31 : want <= 63 ? 63 : 95) << "after id " << want;
  }
  // A valid id gives its cursor back; slot 0 and ids past the table none.
  for (cxCursorId bad : {cxCursorId(0), cxCursorId(96), cxCursorId(-5)}) {
    cxCursorId id = bad;
    EXPECT_EQ(cxGetCursor(ctx_, &id, 0), nullptr) << bad;
  }
  cxCursorId five = 5;
  EXPECT_EQ(cxGetCursor(ctx_, &five, 0), cxFindCursor(5));

  // Deactivated slots are taken again lowest first, then the table grows on.
  for (cxCursorId gone : {cxCursorId(40), cxCursorId(5), cxCursorId(32)}) {
    cxCursorId id = gone;
    cxDeactivateCursor(ctx_, &id);
    EXPECT_EQ(id, CX_NO_CURSOR);
    EXPECT_EQ(cxFindCursor(gone)->flags, 0);
  }
  cxCursorId none = CX_NO_CURSOR;
  cxDeactivateCursor(ctx_, &none);  // nothing to do
  cxCursorId twice = 5;
  cxDeactivateCursor(ctx_, &twice);  // already inactive: left alone
  EXPECT_EQ(twice, 5);
  EXPECT_EQ(make(), 5);
  EXPECT_EQ(make(), 32);
  EXPECT_EQ(make(), 40);
  EXPECT_EQ(make(), 71);
  EXPECT_EQ(curscnt, 95);
}

TEST_F(CursorTable, BulkDeactivationTakesOnlyTheContextsOwnAndTheFreeEmptiesTheTable) {
  dsmContext* other = nullptr;
  ASSERT_EQ(dsmContextCreate(&other), 0);
  ASSERT_EQ(dbContextInit(other), 0);
  ASSERT_NE(other->pdbcontext, ctx_->pdbcontext);
  std::vector<cxCursorId> mine, theirs;
  for (int i = 0; i < 40; ++i) {
    cxCursorId id = CX_NO_CURSOR;
    dsmContext* by = i % 3 == 0 ? other : ctx_;
    ASSERT_NE(cxGetCursor(by, &id, i), nullptr);
    (by == ctx_ ? mine : theirs).push_back(id);
  }
  cxDeaCursors(ctx_);
  for (cxCursorId id : mine) EXPECT_EQ(cxFindCursor(id)->flags, 0) << id;
  for (cxCursorId id : theirs) EXPECT_EQ(cxFindCursor(id)->flags, CX_CURSOR_ACTIVE) << id;

  cxFreeCursors(ctx_);
  EXPECT_EQ(pcursorList, nullptr);
  EXPECT_EQ(curscnt, 0);
  EXPECT_EQ(make(), 1);  // a fresh table starts over
  dsmContextDelete(other);
}

// A cursor whose key buffer holds the image of `key` with its tag.
void setImage(dsmContext* ctx, cxcursor* c, const std::vector<uint8_t>& key, uint8_t tag,
              bool is64) {
  cxIndexOp op{};
  op.cursor = c;
  ASSERT_EQ(cxSetCursor(ctx, &op, int(key.size()) + CX_IMAGE_HEAD + 1, 0), 0);
  ASSERT_EQ(op.outKey, c->keyBuffer + CX_IMAGE_HEAD);
  std::memcpy(op.outKey, key.data(), key.size());
  op.outKey[key.size()] = tag;
  op.outKeyLength = uint16_t(key.size());
  op.rowidSize = is64 ? CX_ROWID8 : CX_ROWID3;
  cxOutSize(&op);
}

TEST_F(CursorTable, AuxiliaryCopyOwnsItsKeyAndKeyBufferGrowsKeepingItsHead) {
  cxCursorId src = make(9);
  cxcursor* c = cxFindCursor(src);
  const std::vector<uint8_t> key = {0, 0, 0, 9, 'k', 0, 0, 0, 1};
  setImage(ctx_, c, key, 0x22, false);
  const std::vector<uint8_t> image(c->keyBuffer, c->keyBuffer + CX_IMAGE_HEAD + key.size() + 1);
  EXPECT_EQ(cxGet16(image.data()), key.size() + 7);
  EXPECT_EQ(cxGet16(image.data() + 2), key.size());
  EXPECT_EQ(cxGet16(image.data() + 4), 1u);
  c->savedLeaf = 1234;

  cxCursorId copyId = src;
  cxcursor* copy = cxGetAuxCursor(ctx_, &copyId);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copyId, src);
  EXPECT_EQ(copy, cxFindCursor(copyId));
  EXPECT_EQ(copy->flags, CX_CURSOR_ACTIVE | CX_CURSOR_AUX);
  EXPECT_EQ(copy->savedLeaf, 1234);
  EXPECT_EQ(copy->index, 9);
  ASSERT_NE(copy->keyBuffer, c->keyBuffer);
  cxCursorId gone = src;
  cxDeactivateCursor(ctx_, &gone);
  // No copy of no cursor, nor of an inactive one.
  for (cxCursorId nothing : {CX_NO_CURSOR, src}) {
    cxCursorId id = nothing;
    EXPECT_EQ(cxGetAuxCursor(ctx_, &id), nullptr) << nothing;
    EXPECT_EQ(id, nothing);
  }
  EXPECT_EQ(std::vector<uint8_t>(copy->keyBuffer, copy->keyBuffer + image.size()), image);

  // Growth keeps keep + 6 bytes and carries a search key inside the buffer along.
  cxIndexOp op{};
  op.cursor = copy;
  op.key = copy->keyBuffer + CX_IMAGE_HEAD + 4;
  const uint8_t* oldBuffer = copy->keyBuffer;
  ASSERT_EQ(cxSetCursor(ctx_, &op, 3000, int(key.size()) + 1), 0);
  EXPECT_NE(copy->keyBuffer, oldBuffer);
  EXPECT_GE(copy->keyBufferSize, 3000);
  EXPECT_EQ(op.key, copy->keyBuffer + CX_IMAGE_HEAD + 4);
  EXPECT_EQ(op.outKey, copy->keyBuffer + CX_IMAGE_HEAD);
  EXPECT_EQ(std::vector<uint8_t>(copy->keyBuffer, copy->keyBuffer + image.size()), image);
  // A buffer already large enough stays.
  const uint8_t* grown = copy->keyBuffer;
  ASSERT_EQ(cxSetCursor(ctx_, &op, 100, 0), 0);
  EXPECT_EQ(copy->keyBuffer, grown);
}

TEST_F(CursorTable, BackUpAndForwardMoveTheSavedRowidByOne) {
  struct Case {
    int64_t rowid;
    bool unique;
  };
  const Case cases[] = {
      {0x1234, false},         {0x100, false},      {0xFF, false},
      {0x10000, false},        {0x7FFFFFFF, false}, {int64_t{1} << 31, false},
      {int64_t{0x1234} << 40, false}, {0x55, true},  {int64_t{9} << 36, true},
  };
  for (const Case& k : cases) {
    for (bool forward : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "rowid " << k.rowid << (k.unique ? " unique" : "")
                                        << (forward ? " forward" : " back"));
      cxCursorId id = make();
      cxcursor* c = cxFindCursor(id);
      c->unique = k.unique;
      c->savedLeaf = 77;
      uint8_t part[9];
      const int size = cxRowidPut(part, k.rowid);
      std::vector<uint8_t> key = {0, 0, 0, 7, 'a', 'b', 0};
      key.insert(key.end(), part, part + size);
      setImage(ctx_, c, key, part[size], size == CX_ROWID8);
      (forward ? cxForward : cxBackUp)(ctx_, id);
      EXPECT_EQ(c->savedLeaf, 0);
      EXPECT_EQ(c->flags, CX_CURSOR_ACTIVE | (forward ? CX_CURSOR_FORWARD : CX_CURSOR_BACK));
      const uint8_t* saved = c->keyBuffer + CX_IMAGE_HEAD;
      EXPECT_EQ(std::vector<uint8_t>(saved, saved + 7), std::vector<uint8_t>(key.begin(), key.begin() + 7));
      const uint8_t* rp = saved + 7;
      if (k.unique) {
        // Forward, the whole rowid part with its tag, 64-bit mark included,
        // becomes 0xFF bytes; back, the 3-byte form of zero with a zero tag,
        // below every rowid of the key in either form.
        const int moved = forward ? size : CX_ROWID3;
        EXPECT_EQ(cxGet16(c->keyBuffer + 2), 7u + uint32_t(moved));
        EXPECT_EQ(cxGet16(c->keyBuffer), 7u + uint32_t(moved) + CX_IMAGE_HEAD + 1);
        EXPECT_EQ((cxGet16(c->keyBuffer + 4) & CX_INFO_64) != 0, moved == CX_ROWID8);
        for (int i = 0; i <= moved; ++i) EXPECT_EQ(rp[i], forward ? 0xFF : 0x00) << i;
      } else {
        if (size == CX_ROWID8) {
          EXPECT_EQ(rp[0], CX_ROWID64_MARK);
        }
        EXPECT_EQ(cxRowidGet(rp, size, rp[size]), k.rowid + (forward ? 1 : -1));
      }
      cxDeactivateCursor(ctx_, &id);
    }
  }
}

}  // namespace
