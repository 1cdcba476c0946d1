// The key calls: keys built and held to the maximum key size by kind (the
// lengths from the key-string layout of keyformat.h), the builders'
// refusals, the entry size of a key, and the key adds and deletes on a
// database on disk with their refusals and the fatal index-number check.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "dsmcursortest.h"
#include "engine/api/dsmindex.h"
#include "engine/api/dsmmsg.h"
#include "engine/index/cxcursor.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/objblk_format.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmkey_test {
namespace {

using namespace dsmcursortest;

constexpr int16_t kTable = 31;
constexpr int16_t kIndex = 1301;
constexpr int16_t kOther = 1302;
constexpr int16_t kResting = 1303;  // mode 1: keys not maintained
constexpr int16_t kWords = 1304;    // a word index

recFieldValue textValue(const std::string& s) {
  recFieldValue c{};
  c.type = REC_BYTES;  // character data (kind 1 decodes as text)
  c.value.text.pbytes = reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
  c.value.text.length = uint32_t(s.size());
  c.value.text.size = uint32_t(s.size());
  return c;
}

// The key length a text of n plain letters gives, from the layout: the
// component is the n bytes and a terminator; kinds 1 and 2 count the index
// word and the info word (4 more), kind 3 its u16 rest word (2 more), kind
// 5 the components only.
int expectedLength(int kind, int n) {
  const int comps = n + 1;
  if (kind == KEY_KIND_SHORT) return comps + 2;
  if (kind == KEY_KIND_NATIVE) return comps;
  return comps + 4;
}

TEST(DsmKeyBuild, KeysAreHeldToTheMaximumKeySizeByKind) {
  IndexDb d;
  ASSERT_TRUE(d.ok());
  struct Case {
    int kind;
    int maxKey;  // tag 111, 0: the default
    int reserve;
  } cases[] = {
      {1, 0, 16}, {2, 0, 16}, {KEY_KIND_SHORT, 0, 18}, {KEY_KIND_NATIVE, 0, 20}, {1, 1991, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " max " + std::to_string(c.maxKey));
    if (c.maxKey) {
      ASSERT_EQ(dsmContextSetLong(d.ctx(), 111, c.maxKey), 0);
    } else {
      // The open sets the key size by the block size; the default is what
      // a shared block without one gives.
      d.ctx()->pdbcontext->pdbpub->maxKeySize = 0;
    }
    const int limit = (c.maxKey ? c.maxKey : 200) - c.reserve;
    // The longest text that fits, and one byte more.
    int fits = 0;
    while (expectedLength(c.kind, fits + 1) <= limit) ++fits;
    for (int n : {1, fits, fits + 1}) {
      SCOPED_TRACE(n);
      const std::string text(size_t(n), 'q');
      const recFieldValue v = textValue(text);
      const recFieldValue* comps[] = {&v};
      dsmKey k;
      std::memset(static_cast<void*>(&k), 0, sizeof k);
      k.index = kIndex;
      const dsmStatus_t rc = dsmKeyBuild(d.ctx(), c.kind, comps, 1, &k);
      if (n <= fits) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(k.keyLength, expectedLength(c.kind, n));
      } else {
        EXPECT_EQ(rc, DSM_S_KEY_TOO_LONG);
        EXPECT_EQ(k.keyLength, 0);
      }
      // The bare-buffer form measures the same key by its first word.
      uint8_t buf[kKeyBufferRoom];
      uint8_t unknown = 9;
      int16_t length = 77;
      const dsmStatus_t rc2 =
          dsmKeyBuildKeystr(d.ctx(), c.kind, comps, 1, int(sizeof buf), buf, &unknown, kIndex, &length);
      // Kind 3's first word is its total (rest word + 4), kind 5's its
      // native total (components + 2), so they refuse a key four or two
      // bytes sooner than dsmKeyBuild's measure.
      const int firstWord = expectedLength(c.kind, n) + (c.kind == KEY_KIND_SHORT    ? 4
                                                         : c.kind == KEY_KIND_NATIVE ? 2
                                                                                     : 0);
      EXPECT_EQ(rc2, firstWord > limit ? DSM_S_KEY_TOO_LONG : 0);
      if (rc2 != 0) {
        EXPECT_EQ(length, 0);
      } else {
        EXPECT_EQ(length, expectedLength(c.kind, n));
      }
    }
    if (c.maxKey) d.ctx()->pdbcontext->pdbpub->maxKeySize = 0;
  }
}

TEST(DsmKeyBuild, RefusalsClearTheLength) {
  IndexDb d;
  ASSERT_TRUE(d.ok());
  const recFieldValue v = longValue(5);
  const recFieldValue* comps[] = {&v};
  dsmKey k;
  std::memset(static_cast<void*>(&k), 0, sizeof k);
  k.keyLength = 55;
  EXPECT_EQ(dsmKeyBuild(nullptr, 1, comps, 1, &k), DSM_S_INVALID_CONTEXT);
  EXPECT_EQ(k.keyLength, 0);
  uint8_t buf[64];
  uint8_t unknown = 0;
  int16_t length = 55;
  EXPECT_EQ(dsmKeyBuildKeystr(nullptr, 1, comps, 1, 64, buf, &unknown, kIndex, &length),
            DSM_S_INVALID_CONTEXT);
  EXPECT_EQ(length, 0);
  // Out of room in the caller's buffer.
  length = 55;
  EXPECT_EQ(dsmKeyBuildKeystr(d.ctx(), 1, comps, 1, 8, buf, &unknown, kIndex, &length), KEY_ROOM);
  EXPECT_EQ(length, 0);
  // A type the key layer refuses.
  recFieldValue bad{};
  bad.type = 999;
  const recFieldValue* badComps[] = {&bad};
  k.keyLength = 55;
  EXPECT_NE(dsmKeyBuild(d.ctx(), 1, badComps, 1, &k), 0);
  EXPECT_EQ(k.keyLength, 0);
  // A count the key's 16-bit count cannot hold: cut, 65536 built a key of
  // no components and answered 0 for a caller that gave many.
  for (int count : {-1, 65536, 65537}) {
    SCOPED_TRACE(count);
    k.keyLength = 55;
    EXPECT_EQ(dsmKeyBuild(d.ctx(), 1, comps, count, &k), KEY_BADARG);
    EXPECT_EQ(k.keyLength, 0);
  }
}

TEST(DsmKeyBuild, EntryInfoOfAKindOneKey) {
  IndexDb d;
  ASSERT_TRUE(d.ok());
  dsmKey k = d.key(kIndex, {7, -3});
  int32_t size = 0, compLength = 0;
  uint8_t* comps = nullptr;
  ASSERT_EQ(dsmKeyEntryInfoGet(d.ctx(), &k, &size, &compLength, &comps), 0);
  EXPECT_EQ(size, k.keyLength + 45);
  EXPECT_EQ(compLength, k.keyLength - 4);
  EXPECT_EQ(comps, k.keystr + 10);
  // The components there decode to the values built.
  recFieldValue a{}, b{};
  a.type = REC_LONG;
  b.type = REC_LONG;
  recFieldValue* out[] = {&a, &b};
  ASSERT_EQ(keyGetComponents(&k, out), 0);
  EXPECT_EQ(a.value.longValue, 7);
  EXPECT_EQ(b.value.longValue, -3);
  EXPECT_EQ(dsmKeyEntryInfoGet(d.ctx(), nullptr, &size, &compLength, &comps), -1);
}

// A key whose length a key structure cannot hold, or shorter than its index
// number, has no entry: -1 and the outputs left alone. The sizes were
// answered from the length as it stood (a negative component length, an
// entry size past any block), for a caller to copy or allocate by.
TEST(DsmKeyBuild, EntryInfoRefusesAKeyOfNoEntrysLength) {
  IndexDb d;
  ASSERT_TRUE(d.ok());
  for (int16_t length : {int16_t{-1}, int16_t{0}, int16_t{3}, int16_t(kKeyMaxLength + 1), int16_t{INT16_MAX}}) {
    SCOPED_TRACE(length);
    dsmKey k = d.key(kIndex, {7, -3});
    k.keyLength = length;
    int32_t size = -7, compLength = -7;
    uint8_t* comps = nullptr;
    EXPECT_EQ(dsmKeyEntryInfoGet(d.ctx(), &k, &size, &compLength, &comps), -1);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(compLength, -7);
    EXPECT_EQ(comps, nullptr);
  }
  // The ends that hold an entry.
  for (int16_t length : {int16_t{4}, int16_t(kKeyMaxLength)}) {
    dsmKey k = d.key(kIndex, {7, -3});
    k.keyLength = length;
    int32_t size = 0, compLength = 0;
    EXPECT_EQ(dsmKeyEntryInfoGet(d.ctx(), &k, &size, &compLength, nullptr), 0);
    EXPECT_EQ(size, length + 45);
    EXPECT_EQ(compLength, length - 4);
  }
}

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.ok());
    d.makeTable(kTable, kTypeOne, kIndex);
    d.makeIndex(kIndex, kTable, kTypeOne, true);
    d.makeIndex(kOther, kTable, kTypeOne, false);
    d.makeIndex(kResting, kTable, kTypeOne, false, OM_MODE_PRETRUNCATE);
  }
  // The rowids of index's entries equal to v.
  std::vector<int64_t> found(int16_t index, int32_t v) {
    cxCursorId id = CX_NO_CURSOR;
    EXPECT_EQ(dsmCursorCreate(d.ctx(), kTable, index, &id, 0), 0);
    Bracket b(d.ctx(), index, KEY_EQ, {v});
    std::vector<int64_t> out;
    int64_t rowid = 0;
    int32_t table = 0;
    int rc = dsmCursorFind(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_FIRST, 0, &table, &rowid, nullptr);
    while (rc == 0) {
      out.push_back(rowid);
      rc = dsmCursorFind(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_NEXT, 0, &table, &rowid, nullptr);
    }
    EXPECT_EQ(rc, CX_END);
    dsmCursorDelete(d.ctx(), &id, 0);
    return out;
  }
  IndexDb d;
};

TEST_F(Keys, AddsDuplicatesAndRefusals) {
  ASSERT_EQ(d.txn(kBegin), 0);
  dsmKey k = d.key(kIndex, {10});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 100, "test"), 0);
  // The descriptor serves again: the same key for another row of a unique
  // index is a duplicate, as is the same row again.
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 101, "test"), 1);
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 100, "test"), 1);
  // The call filled the index's description from the object cache.
  omdesc ix{};
  ASSERT_EQ(omFetch(d.ctx(), OM_INDEX, kIndex, &ix), 0);
  EXPECT_EQ(k.root, uint64_t(ix.objectRoot));
  EXPECT_EQ(k.unique, 1);
  dsmKey o = d.key(kOther, {10});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &o, kTable, 100, "test"), 0);
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &o, kTable, 101, "test"), 0);
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &o, kTable, 101, "test"), 1);
  // An index whose keys are not maintained is left alone (found empty
  // below, before the delete).
  dsmKey r = d.key(kResting, {10});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &r, kTable, 100, "test"), 0);
  // A virtual table's index: nothing to do.
  dsmKey v = d.key(-16385, {10});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &v, kTable, 100, "test"), 0);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &v, kTable, 100, 0, "test"), 0);
  // An index the cache does not know.
  dsmKey u = d.key(1399, {10});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &u, kTable, 100, "test"), OM_NOT_FOUND);
  // A read-only user.
  d.ctx()->pusrctl->uc_readOnly = 1;
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &o, kTable, 102, "test"), DSM_S_KEY_READONLY);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &o, kTable, 100, 0, "test"), DSM_S_KEY_READONLY);
  d.ctx()->pusrctl->uc_readOnly = 0;
  ASSERT_EQ(d.txn(kCommit), 0);

  EXPECT_EQ(found(kIndex, 10), std::vector<int64_t>{100});
  EXPECT_EQ(found(kOther, 10), (std::vector<int64_t>{100, 101}));
  EXPECT_TRUE(found(kResting, 10).empty());

  ASSERT_EQ(d.txn(kBegin), 0);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &r, kTable, 100, 0, "test"), 0);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &o, kTable, 100, 0, "test"), 0);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &k, kTable, 100, 0, "test"), 0);
  // The unique index's key is free again for another row.
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 105, "test"), 0);
  ASSERT_EQ(d.txn(kCommit), 0);
  EXPECT_EQ(found(kIndex, 10), std::vector<int64_t>{105});
  EXPECT_EQ(found(kOther, 10), std::vector<int64_t>{101});
}

// A key add or delete outside a transaction is refused (-20028) with the
// index as it was, where the key layer ended the process (421, 422) and
// took the database down. The users the key layer lets work without one
// (a KTL client), and a database whose indexes are not maintained, go on.
TEST_F(Keys, AddsAndDeletesOutsideATransaction) {
  ASSERT_EQ(d.txn(kBegin), 0);
  dsmKey k = d.key(kOther, {20});
  ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 300, "test"), 0);
  ASSERT_EQ(d.txn(kCommit), 0);
  ASSERT_EQ(d.ctx()->pusrctl->uc_task, 0);

  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 301, "test"), DSM_S_NO_TRANSACTION);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &k, kTable, 300, 0, "test"), DSM_S_NO_TRANSACTION);
  EXPECT_EQ(found(kOther, 20), std::vector<int64_t>{300});
  // An index whose keys are not kept is left alone as before.
  dsmKey r = d.key(kResting, {20});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &r, kTable, 301, "test"), 0);

  d.ctx()->pdbcontext->noIndexMaint = 1;
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 302, "test"), 0);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &k, kTable, 300, 0, "test"), 0);
  d.ctx()->pdbcontext->noIndexMaint = 0;
  EXPECT_EQ(found(kOther, 20), std::vector<int64_t>{300});

  const uint16_t type = d.ctx()->pusrctl->uc_usertype;
  d.ctx()->pusrctl->uc_usertype = 0x1B00;  // KTL client
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 303, "test"), 0);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &k, kTable, 300, 0, "test"), 0);
  d.ctx()->pusrctl->uc_usertype = type;
  EXPECT_EQ(found(kOther, 20), std::vector<int64_t>{303});
  EXPECT_EQ(d.conn().messages().end(),
            std::find_if(d.conn().messages().begin(), d.conn().messages().end(),
                         [](int m) { return m == 421 || m == 422; }));
}

// A word index's key is a buffer of word keys, each a whole kind-1 key
// string: each is added and deleted on its own, the last one that ends
// the buffer exactly included. The index fix deletes the one word key it
// is given.
TEST_F(Keys, WordKeysOneByOne) {
  omdesc w{};
  ASSERT_EQ(daktest::makeTestIndex(d.ctx(), kWords, kTable, kTypeOne, false, 0, &w), 0);
  omDelete(d.ctx(), OM_INDEX, kWords);
  w.objectAttributes |= OM_ATTR_WORD;
  ASSERT_EQ(omCreate(d.ctx(), OM_INDEX, kWords, &w), 0);
  // The word keys of `values` one after another, the buffer holding them
  // exactly.
  auto wordKeys = [&](std::vector<int32_t> values) {
    dsmKey all;
    std::memset(static_cast<void*>(&all), 0, sizeof all);
    all.index = kWords;
    int at = 0;
    for (int32_t v : values) {
      const dsmKey one = d.key(kWords, {v});
      const int bytes = 6 + one.keyLength;
      EXPECT_LE(at + bytes, int(sizeof all.keystr));
      std::memcpy(all.keystr + at, one.keystr, size_t(bytes));
      at += bytes;
    }
    all.keyLength = static_cast<int16_t>(at);
    return all;
  };
  dbcontext* db = d.ctx()->pdbcontext;
  ASSERT_EQ(d.txn(kBegin), 0);
  dsmKey all = wordKeys({7, 8, 9});
  ASSERT_EQ(dsmKeyCreate(d.ctx(), &all, kTable, 200, "test"), 0);
  EXPECT_EQ(all.word, 1);
  for (int32_t v : {7, 8, 9}) EXPECT_EQ(found(kWords, v), std::vector<int64_t>{200}) << v;
  // The index fix hands over one word key at a time.
  db->utilCommand = DSM_UTIL_IDXFIX;
  dsmKey eight = d.key(kWords, {8});
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &eight, kTable, 200, 0, "test"), 0);
  db->utilCommand = 0;
  EXPECT_TRUE(found(kWords, 8).empty());
  EXPECT_EQ(found(kWords, 9), std::vector<int64_t>{200});
  // Without it the buffer is taken apart again.
  dsmKey rest = wordKeys({7, 9});
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &rest, kTable, 200, 0, "test"), 0);
  ASSERT_EQ(d.txn(kCommit), 0);
  for (int32_t v : {7, 8, 9}) EXPECT_TRUE(found(kWords, v).empty()) << v;
}

// A word buffer that does not end where its last word key ends (a length
// past the buffer, a word key of no bytes, a tail too short for a head) is
// refused before any word key is added or deleted: the walk stopped there
// and answered success, the words after it neither indexed nor reported.
TEST_F(Keys, AMalformedWordBufferIsRefusedWhole) {
  omdesc w{};
  ASSERT_EQ(daktest::makeTestIndex(d.ctx(), kWords, kTable, kTypeOne, false, 0, &w), 0);
  omDelete(d.ctx(), OM_INDEX, kWords);
  w.objectAttributes |= OM_ATTR_WORD;
  ASSERT_EQ(omCreate(d.ctx(), OM_INDEX, kWords, &w), 0);
  const dsmKey seven = d.key(kWords, {7}), eight = d.key(kWords, {8});
  const int head = 6 + seven.keyLength;
  struct Case {
    const char* what;
    void (*damage)(dsmKey*, int head);
  } cases[] = {
      {"second length past the buffer", [](dsmKey* k, int h) { k->keystr[h] = 0x7f; }},
      {"second word of no bytes", [](dsmKey* k, int h) { k->keystr[h] = k->keystr[h + 1] = 0; }},
      {"a tail shorter than a head", [](dsmKey* k, int) { k->keyLength = int16_t(k->keyLength + 3); }},
      // The second word of two bytes, ending the buffer: no index number.
      {"second word shorter than its index number",
       [](dsmKey* k, int h) {
         k->keystr[h] = 0;
         k->keystr[h + 1] = 2;
         k->keyLength = int16_t(h + 6 + 2);
       }},
  };
  ASSERT_EQ(d.txn(kBegin), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dsmKey all;
    std::memset(static_cast<void*>(&all), 0, sizeof all);
    all.index = kWords;
    std::memcpy(all.keystr, seven.keystr, size_t(head));
    std::memcpy(all.keystr + head, eight.keystr, size_t(6 + eight.keyLength));
    all.keyLength = int16_t(head + 6 + eight.keyLength);
    c.damage(&all, head);
    dsmKey again = all;
    EXPECT_EQ(dsmKeyCreate(d.ctx(), &all, kTable, 210, "test"), CX_BAD_KEY);
    EXPECT_TRUE(found(kWords, 7).empty());
    EXPECT_TRUE(found(kWords, 8).empty());
    EXPECT_EQ(dsmKeyDelete(d.ctx(), &again, kTable, 210, 0, "test"), CX_BAD_KEY);
  }
  ASSERT_EQ(d.txn(kCommit), 0);
}

// Only the first word key's index number is the one the descriptor's is
// checked against: a later word key of another index would be added into
// this index's tree, where no find of either index reaches it. The add
// refuses the buffer whole (-2) with no word key added; the delete takes
// its word keys as they come.
TEST_F(Keys, AWordKeyOfAnotherIndexIsNotAddedToThisOne) {
  omdesc w{};
  ASSERT_EQ(daktest::makeTestIndex(d.ctx(), kWords, kTable, kTypeOne, false, 0, &w), 0);
  omDelete(d.ctx(), OM_INDEX, kWords);
  w.objectAttributes |= OM_ATTR_WORD;
  ASSERT_EQ(omCreate(d.ctx(), OM_INDEX, kWords, &w), 0);
  const dsmKey seven = d.key(kWords, {7}), foreign = d.key(kOther, {8});
  dsmKey all;
  std::memset(static_cast<void*>(&all), 0, sizeof all);
  all.index = kWords;
  const int head = 6 + seven.keyLength;
  std::memcpy(all.keystr, seven.keystr, size_t(head));
  std::memcpy(all.keystr + head, foreign.keystr, size_t(6 + foreign.keyLength));
  all.keyLength = int16_t(head + 6 + foreign.keyLength);
  ASSERT_EQ(d.txn(kBegin), 0);
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &all, kTable, 220, "test"), CX_BAD_KEY);
  ASSERT_EQ(d.txn(kCommit), 0);
  EXPECT_TRUE(found(kWords, 7).empty());
  EXPECT_TRUE(found(kOther, 8).empty());
}

// A word index's buffer of no word keys (a row whose words are none) adds
// nothing and answers 0; one too short for any word key is refused (-2).
// Neither reads the index number from bytes past the buffer: stale bytes
// there that differ from the descriptor's ended the process ("Invalid
// index number") for a buffer that names no index at all.
TEST_F(Keys, AWordBufferTooShortForAWordKeyNeverReadsPastItself) {
  omdesc w{};
  ASSERT_EQ(daktest::makeTestIndex(d.ctx(), kWords, kTable, kTypeOne, false, 0, &w), 0);
  omDelete(d.ctx(), OM_INDEX, kWords);
  w.objectAttributes |= OM_ATTR_WORD;
  ASSERT_EQ(omCreate(d.ctx(), OM_INDEX, kWords, &w), 0);
  ASSERT_EQ(d.txn(kBegin), 0);
  for (const auto& [length, rc] : {std::pair{0, 0}, std::pair{5, int(CX_BAD_KEY)}}) {
    SCOPED_TRACE(length);
    // A whole key of another index behind the length: stale bytes.
    dsmKey k = d.key(kOther, {9});
    k.index = kWords;
    k.keyLength = static_cast<int16_t>(length);
    EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 230, "test"), rc);
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  EXPECT_TRUE(found(kWords, 9).empty());
}

// A key shorter than the index number at its head (an empty key buffer
// among them) is no key of any index: it is refused (-2) before the index
// number is read from bytes past it, and nothing is added or deleted. The
// key layer took the bytes as they came and put an entry of a rowid alone.
TEST_F(Keys, AKeyShorterThanItsIndexNumberIsRefused) {
  ASSERT_EQ(d.txn(kBegin), 0);
  for (int length : {0, 1, 3}) {
    SCOPED_TRACE(length);
    // The buffer still holds a whole key of the index: only the length is short.
    dsmKey k = d.key(kOther, {30});
    k.keyLength = static_cast<int16_t>(length);
    dsmKey again = k;
    EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 400, "test"), CX_BAD_KEY);
    EXPECT_EQ(dsmKeyDelete(d.ctx(), &again, kTable, 400, 0, "test"), CX_BAD_KEY);
  }
  dsmKey whole = d.key(kOther, {30});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &whole, kTable, 401, "test"), 0);
  ASSERT_EQ(d.txn(kCommit), 0);
  EXPECT_EQ(found(kOther, 30), std::vector<int64_t>{401});
}

TEST_F(Keys, IndexInfoComesFromTheObjectCache) {
  dsmKey k;
  std::memset(static_cast<void*>(&k), 0, sizeof k);
  k.index = kOther;
  ASSERT_EQ(dsmIndexGetInfo(d.ctx(), &k), 0);
  omdesc ix{};
  ASSERT_EQ(omFetch(d.ctx(), OM_INDEX, kOther, &ix), 0);
  EXPECT_EQ(k.root, uint64_t(ix.objectRoot));
  EXPECT_EQ(k.objectBlock, uint64_t(ix.objectBlock));
  EXPECT_EQ(k.area, kTypeOne);
  EXPECT_EQ(k.unique, 0);
  EXPECT_EQ(k.word, 0);
  k.index = kResting;
  ASSERT_EQ(dsmIndexGetInfo(d.ctx(), &k), 0);
  EXPECT_EQ(k.mode, OM_MODE_PRETRUNCATE);
  k.index = 1399;
  EXPECT_EQ(dsmIndexGetInfo(d.ctx(), &k), OM_NOT_FOUND);
}

// Inline messages formatted onto standard error, numbered ones by number.
int printMessage(void*, int kind, const char*, int number, const char* format, char*, MsgArgs args) {
  if (kind == DSM_MSG_INLINE || kind == DSM_MSG_TEXT) {
    char buf[512];
    msgb(buf, format, args);
    std::fprintf(stderr, "MSG %s\n", buf);
  } else {
    std::fprintf(stderr, "MSG %d\n", number);
  }
  return 0;
}

void exitSeen(int flags, int status) {
  std::fprintf(stderr, "EXIT CALLBACK %d %d\n", flags, status);
  std::fflush(stderr);
  daktest::childExit(status);
}

// A key string of another index than its descriptor says stops the
// process with the message naming both; without an exit callback the
// bracket answers -20033 and nothing was added.
TEST_F(Keys, KeyOfAnotherIndexIsFatal) {
  ASSERT_EQ(d.txn(kBegin), 0);
  dsmKey k = d.key(kIndex, {4});
  k.index = kOther;  // the descriptor now names another index
  omdesc ix{};
  ASSERT_EQ(omFetch(d.ctx(), OM_INDEX, kOther, &ix), 0);
  const std::string expect = "MSG dsmKeyCreate: Invalid index number " + std::to_string(kOther) +
                             " for table:" + std::to_string(kTable) + " rowid: " +
                             std::to_string(kTypeOne) + "/77 index:" + std::to_string(kIndex) +
                             " oBlock:" + std::to_string(ix.objectBlock) +
                             " oRoot:" + std::to_string(ix.objectRoot) + "\n";
  EXPECT_EXIT(
      {
        d.ctx()->msgCallback = reinterpret_cast<dsmVoidFunction>(printMessage);
        d.ctx()->exitCallback = reinterpret_cast<dsmVoidFunction>(exitSeen);
        dsmKeyCreate(d.ctx(), &k, kTable, 77, "test");
      },
      ::testing::ExitedWithCode(2), expect + "(.|\n)*EXIT CALLBACK");
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 77, "test"), DSM_S_FATAL);
  ASSERT_EQ(d.txn(kCommit), 0);
  EXPECT_TRUE(found(kIndex, 4).empty());
  EXPECT_TRUE(found(kOther, 4).empty());
}

// What the compaction says: inline texts formatted, numbered messages by
// number.
std::vector<std::string> said;
int keepSaid(void*, int kind, const char*, int number, const char* format, char*, MsgArgs args) {
  if (kind == DSM_MSG_INLINE || kind == DSM_MSG_TEXT) {
    char buf[512];
    msgb(buf, format, args);
    said.push_back(buf);
  } else {
    said.push_back(std::to_string(number));
  }
  return 0;
}

TEST_F(Keys, CompactionCorrectsAnInvalidUtilisationAndLeavesNoStatus) {
  const dsmVoidFunction old = d.ctx()->msgCallback;
  d.ctx()->msgCallback = reinterpret_cast<dsmVoidFunction>(keepSaid);
  const std::string warning = "Desired index block utilization invalid, changed from ";
  struct Case {
    int percent;
    bool warned;
  } cases[] = {{40, true}, {49, true}, {50, false}, {100, false}, {101, true}, {-3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    said.clear();
    const dsmStatus_t rc = dsmIndexCompact(d.ctx(), kOther, kTable, c.percent);
    const std::string want = warning + std::to_string(c.percent) + " to 80";
    const bool warned = !said.empty() && said.front() == want;
    EXPECT_EQ(warned, c.warned) << (said.empty() ? "(nothing)" : said.front());
    for (size_t i = warned ? 1 : 0; i < said.size(); ++i)
      EXPECT_EQ(said[i].find(warning), std::string::npos) << said[i];
    // The compaction itself is the index manager's: done, or its refusal
    // (17290) while it is not built, which the call answers.
    const bool refused = std::find(said.begin(), said.end(), "17290") != said.end();
    EXPECT_EQ(rc, refused ? -1 : 0);
    EXPECT_EQ(d.ctx()->pusrctl->uc_statState, 0);
    EXPECT_EQ(d.ctx()->pusrctl->uc_statOperation[0], 0);
  }
  said.clear();
  EXPECT_EQ(dsmIndexCompact(d.ctx(), 1399, kTable, 80), DSM_S_INDEX_NOT_FOUND);
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(d.ctx()->pusrctl->uc_statState, 0);
  d.ctx()->pusrctl->uc_readOnly = 1;
  EXPECT_EQ(dsmIndexCompact(d.ctx(), kOther, kTable, 40), DSM_S_INDEX_READONLY);
  d.ctx()->pusrctl->uc_readOnly = 0;
  EXPECT_TRUE(said.empty()) << "a refused compaction warned";
  // No cursor is left behind: the next cursor takes the lowest free slot.
  cxCursorId a = CX_NO_CURSOR, b = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kOther, &a, 0), 0);
  EXPECT_EQ(dsmIndexCompact(d.ctx(), 1399, kTable, 80), DSM_S_INDEX_NOT_FOUND);
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kOther, &b, 0), 0);
  EXPECT_EQ(b, a + 1);
  dsmCursorDelete(d.ctx(), nullptr, 1);
  d.ctx()->msgCallback = old;
}

// A fatal end inside the passes (the index's delete chain damaged: it
// names a block far past its area's end) comes back as -20033 and leaves
// no status, no cursor and no administrative lock behind: the next cursor
// takes the slot the compaction's had. The cursor and status had stayed,
// their release skipped by the fatal return.
TEST_F(Keys, CompactionEndedByAFatalErrorLeavesNoCursorOrStatus) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    cxCursorId a = CX_NO_CURSOR;
    CHILD_CHECK(dsmCursorCreate(d.ctx(), kTable, kOther, &a, 0) == 0);
    const cxCursorId lowest = a;
    CHILD_CHECK(dsmCursorDelete(d.ctx(), &a, 0) == 0);
    omdesc o{};
    CHILD_CHECK(omFetch(d.ctx(), OM_INDEX, kOther, &o) == 0);
    const bkAreaDesc* area = bkAreaDescOf(d.ctx(), o.area);
    const DBKEY objectBlock = o.objectBlock ? DBKEY(o.objectBlock) : DBKEY{BK_AREA_OBJBLOCK} << area->recbits;
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(d.ctx(), o.area, objectBlock, BM_EXCL, &block, nullptr, nullptr);
    OBJBLK* ob = bkObjBlk(area, block);
    ob->chainFirst[LOCKCHN] = DBKEY{1} << 40;
    ob->numBlocksOnChain[LOCKCHN] = 1;
    bmReleaseBuffer(d.ctx(), q);
    const dsmStatus_t rc = dsmIndexCompact(d.ctx(), kOther, kTable, 80);
    std::printf("\nCOMPACT %d\n", int(rc));
    CHILD_CHECK(rc == DSM_S_FATAL);
    CHILD_CHECK(d.ctx()->pusrctl->uc_statState == 0);
    CHILD_CHECK(d.ctx()->pusrctl->uc_statOperation[0] == 0);
    cxCursorId b = CX_NO_CURSOR;
    CHILD_CHECK(cxGetCursor(d.ctx(), &b, kOther) != nullptr);
    CHILD_CHECK(b == lowest);
    daktest::childExit(0);
  });
  EXPECT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
}

// The blocks on the delete chain of `index`'s object block.
int64_t deleteChainLength(dsmContext* ctx, int16_t index) {
  omdesc o{};
  EXPECT_EQ(omFetch(ctx, OM_INDEX, index, &o), 0);
  const bkAreaDesc* area = bkAreaDescOf(ctx, o.area);
  const DBKEY objectBlock = o.objectBlock ? DBKEY(o.objectBlock) : DBKEY{BK_AREA_OBJBLOCK} << area->recbits;
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, o.area, objectBlock, BM_SHARE, &block, nullptr, nullptr);
  const int64_t n = bkObjBlk(area, block)->numBlocksOnChain[LOCKCHN];
  bmReleaseBuffer(ctx, q);
  return n;
}

// Mend: a compaction asked for inside the caller's transaction is refused
// (-20027, a transaction is open) before anything is taken or changed, the
// caller's transaction kept: its purge of the delete chain runs in
// transactions of its own, and the first of them, begun under the
// caller's, ended the call with fatal 434 (-20033) and the database shut
// down, the caller's work with it.
TEST_F(Keys, CompactionInsideATransactionIsRefused) {
  // Keys of a unique index over several leaves, the first two thirds of
  // them deleted: the leaves left holding delete holders alone go on the
  // delete chain, which the compaction's first step purges.
  constexpr int kKeys = 6000;
  ASSERT_EQ(d.txn(kBegin), 0);
  for (int i = 0; i < kKeys; ++i) {
    dsmKey k = d.key(kIndex, {i});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 1000 + i, "test"), 0) << i;
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  ASSERT_EQ(d.txn(kBegin), 0);
  for (int i = 0; i < kKeys * 2 / 3; ++i) {
    dsmKey k = d.key(kIndex, {i});
    ASSERT_EQ(dsmKeyDelete(d.ctx(), &k, kTable, 1000 + i, 0, "test"), 0) << i;
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  const int64_t chained = deleteChainLength(d.ctx(), kIndex);
  ASSERT_GE(chained, 1);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    CHILD_CHECK(d.txn(kBegin) == 0);
    const int32_t task = d.ctx()->pusrctl->uc_task;
    CHILD_CHECK(task != 0);
    const dsmStatus_t rc = dsmIndexCompact(d.ctx(), kIndex, kTable, 80);
    std::printf("\nCOMPACT %d (434 said %d)\n", int(rc),
                int(std::count(d.conn().messages().begin(), d.conn().messages().end(), 434)));
    CHILD_CHECK(rc == DSM_S_TRANSACTION_ACTIVE);
    CHILD_CHECK(d.ctx()->pusrctl->uc_task == task);
    CHILD_CHECK(d.ctx()->pusrctl->uc_statState == 0);
    CHILD_CHECK(deleteChainLength(d.ctx(), kIndex) == chained);
    // The caller's transaction is its own to end; outside one the
    // compaction runs and purges the chain (its compaction step answers
    // for itself: 0, or -1 while it is not built).
    CHILD_CHECK(d.txn(kCommit) == 0);
    CHILD_CHECK(deleteChainLength(d.ctx(), kIndex) == chained);
    const dsmStatus_t later = dsmIndexCompact(d.ctx(), kIndex, kTable, 80);
    std::printf("\nLATER %d\n", int(later));
    CHILD_CHECK(later == 0 || later == -1);
    CHILD_CHECK(deleteChainLength(d.ctx(), kIndex) == 0);
    // And the database goes on: a key added in a transaction stands.
    CHILD_CHECK(d.txn(kBegin) == 0);
    dsmKey other = d.key(kOther, {7});
    CHILD_CHECK(dsmKeyCreate(d.ctx(), &other, kTable, 200, "test") == 0);
    CHILD_CHECK(d.txn(kCommit) == 0);
    CHILD_CHECK(found(kOther, 7) == std::vector<int64_t>{200});
    daktest::childExit(0);
  });
  EXPECT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
}

}  // namespace
}  // namespace dsmkey_test
}  // namespace dak
