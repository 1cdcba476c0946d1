// Tests of index blocks in the buffer pool: a new block taken from the free
// chain is an index block whose data area starts after its block header and
// is 80 bytes shorter than the block; located again it is the same
// block; and the root check reports each fault with its message (one
// table), answers -1 for an index without a root, and refuses without a
// descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/index/cxblock.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/spacefixture.h"

namespace dak {
namespace {

using spacefixture::kType2;
using spacefixture::Space;

// Where a Type II block's data part starts: after its own header.
uint8_t* dataOf(uint8_t* block) {
  uint16_t headerSize = 0;
  std::memcpy(&headerSize, block + offsetof(bkBlockHeader, bkHeaderSize), 2);
  return block + headerSize;
}

TEST(CxBlocks, NewBlockAndRootCheck) {
  Space s;
  s.begin();
  const DBKEY obj = s.dbkey(kType2, BK_AREA_OBJBLOCK);
  cxBlockHandle h{};
  ASSERT_EQ(cxGetNewBlock(s.ctx(), kType2, obj, &h), 0);
  ASSERT_NE(h.buffer, 0u);
  EXPECT_EQ(h.block[offsetof(bkBlockHeader, bk_type)], IDXBLK);
  uint16_t headerSize = 0;
  std::memcpy(&headerSize, h.block + offsetof(bkBlockHeader, bkHeaderSize), 2);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(h.ixblk) - h.block, headerSize);
  EXPECT_EQ(h.dataLength, s.blockSize() - IDX_TYPE2_DATA);
  const DBKEY root = h.dbkey;
  EXPECT_GT(root, obj);
  // A root of index 21 (written directly: the notes that make one are the
  // handlers' business).
  h.ixblk->ih_top = 1;
  h.ixblk->ih_bot = 1;
  h.ixblk->ih_ixnum = 21;
  s.release(h.buffer);
  s.commit();

  cxBlockHandle again{};
  ASSERT_EQ(cxGetIndexBlock(s.ctx(), &again, kType2, root, BM_SHARE), 0);
  EXPECT_EQ(again.dbkey, root);
  EXPECT_EQ(again.ixblk->ih_ixnum, 21);
  s.release(again.buffer);

  struct Case {
    const char* name;
    int index;
    DBKEY root;
    std::function<void(idxblk*)> forge;
    int rc;
    std::vector<int> messages;
  };
  const Case cases[] = {
      {"sound root", 21, root, [](idxblk*) {}, 0, {}},
      {"root of another index", 22, root, [](idxblk*) {}, 1, {2828}},
      {"not marked as root", 21, root, [](idxblk* ix) { ix->ih_top = 0; }, 1, {2829}},
      {"not an index block", 21, obj, [](idxblk*) {}, 1, {4227}},
      {"no root", 21, 0, [](idxblk*) {}, -1, {}},
  };
  for (const Case& c : cases) {
    uint8_t* block = nullptr;
    const QP q = s.lock(kType2, root >> s.area(kType2)->recbits, BM_EXCL, &block);
    idxblk* ix = reinterpret_cast<idxblk*>(dataOf(block));
    const idxblk saved = *ix;
    c.forge(ix);
    s.release(q);
    s.env().messages.clear();
    const cxIndexDesc desc{kType2, 21, c.root, obj};
    EXPECT_EQ(cxCheckRoot(s.ctx(), c.index, &desc), c.rc) << c.name;
    EXPECT_EQ(s.env().numbers(), c.messages) << c.name;
    const QP q2 = s.lock(kType2, root >> s.area(kType2)->recbits, BM_EXCL, &block);
    *reinterpret_cast<idxblk*>(dataOf(block)) = saved;
    s.release(q2);
  }
  s.env().messages.clear();
  EXPECT_EQ(cxCheckRoot(s.ctx(), 21, nullptr), 1);
  EXPECT_EQ(s.env().numbers(), std::vector<int>({17290}));
}

}  // namespace
}  // namespace dak
