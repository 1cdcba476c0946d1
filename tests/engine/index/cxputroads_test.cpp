// The insert's rarer roads: a delete holder whose entry holds more than one
// tag (damage: a unique index keeps one rowid a key proper) replaced tag by
// tag; splits of keys as long as the database allows, against a model; and
// a split that cannot have every block it needs changing nothing.
#include <algorithm>
#include <random>
#include <set>

#include "cxtreetest.h"
#include "engine/index/cxsearchdir.h"

using namespace dak;
using namespace cxtreetest;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxputroads_test {

namespace {

// A leaf key whose rowid part is a delete holder (3-byte form) of the
// transaction the part and `tag` make.
LeafKey holderKey(const Bytes& prop, int32_t trid) {
  uint8_t part[4];
  cxHolderPut(part, CX_ROWID3, trid);
  LeafKey k;
  k.rowidSize = CX_ROWID3;
  k.key = prop;
  k.key.insert(k.key.end(), part, part + CX_ROWID3);
  k.tag = part[CX_ROWID3];
  return k;
}

}  // namespace

// An entry read as a delete holder with a list or a map of tags: each tag
// is a holder of its own (ended) transaction. The insert removed "the
// holder" with the entry's first info byte as its tag, which in a map is
// the count byte: the remove found no such tag, its answer was not looked
// at, and the insert found the same holder again for ever. Now each pass
// removes the lowest tag's holder until the key proper is free.
TEST(CxPutRoads, AHolderEntryWithManyTagsIsReplacedTagByTag) {
  for (const int tags : {2, 41}) {
    SCOPED_TRACE(std::to_string(tags) + " tags");
    {
      Tree t(false);
      const Bytes prop = proper("held");
      // Holders of transactions that no longer run (no table entry).
      const int32_t base = 0x7ff000;
      t.s.begin();
      for (int i = 0; i < tags; ++i) {
        LeafKey k = holderKey(prop, base + 100 + i);
        ASSERT_NE(k.tag, tags);  // a map's first byte is its count
        cxIndexOp o = leafOp(k, &t.key, CX_OP_TAGS);
        ASSERT_EQ(cxPut(t.ctx(), &o, 0), 0);
      }
      t.s.commit();
      std::vector<Bytes> before;
      t.blocks(&before);
      ASSERT_EQ(before.size(), static_cast<size_t>(tags));
      t.key.unique = 1;
      t.flags = CX_OP_TAGS | CX_OP_UNIQUE;
      t.s.begin();
      EXPECT_EQ(t.put(prop, 77), 0);
      t.s.commit();
      std::vector<Bytes> after;
      t.blocks(&after);
      EXPECT_EQ(after, std::vector<Bytes>{walked(leafKey(prop, 77))});
    }
  }
}

}  // namespace cxputroads_test
