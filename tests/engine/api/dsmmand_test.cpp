// The mandatory-field cache on a database opened in a private environment:
// where entries land (checked against a model of the buckets), the two
// ways of finding one, the put that never changes an existing entry, the
// list copies, and the emptying that returns every entry to the pool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/api/dsmmand.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shpool.h"
#include "support/hang.h"
#include "support/testdb.h"

namespace dak {
namespace {

// A fresh database with its single user connected for the files only.
struct MandDb {
  MandDb() {
    EXPECT_EQ(daktest::makeTestDb(base, 4096, daktest::typeOneAreas()), 0);
    conn = std::make_unique<daktest::TestDbConnection>(base);
    EXPECT_EQ(conn->status(), 0);
  }
  dsmContext* ctx() const { return conn->ctx(); }
  dsmStoragePool* pool() const { return ctx()->pdbcontext->privPool; }
  uint64_t poolFree() const { return stPoolFreeStat(ctx(), pool()); }
  dsmStatus_t put(int32_t key, int16_t table, int32_t version, int mode = 0,
                  const std::vector<uint64_t>& list = {}, int16_t fields = 0) {
    dbmandEntry t{};
    t.key = key;
    t.table = table;
    t.fieldCount = fields;
    t.schemaVersion = version;
    return dsmMandatoryFieldsPut(ctx(), &t, nullptr, int32_t(list.size() * 8), mode,
                                 list.empty() ? nullptr : list.data());
  }
  dbmandEntry* find(int32_t key, int16_t table, int mode, dsmStatus_t* rc = nullptr) {
    dbmandEntry* e = reinterpret_cast<dbmandEntry*>(1);
    const dsmStatus_t r = dsmMandFindEntry(ctx(), &e, key, table, mode);
    if (rc) *rc = r;
    return e;
  }
  // Every entry of bucket b, head first.
  std::vector<dbmandEntry*> chain(int b) {
    std::vector<dbmandEntry*> out;
    const uint64_t* buckets = dbmandBuckets(ctx());
    if (!buckets) return out;
    for (dbmandEntry* e = dbmandAt(ctx(), buckets[b]); e; e = dbmandAt(ctx(), e->qnext)) out.push_back(e);
    return out;
  }
  daktest::ScratchDir dir;
  std::string base = dir / "mand";
  std::unique_ptr<daktest::TestDbConnection> conn;
};

TEST(MandatoryCache, NeverWrittenHasNoBucketArray) {
  MandDb d;
  dsmStatus_t rc = 0;
  for (int mode : {1, 0, 7}) {
    EXPECT_EQ(d.find(4, 5, mode, &rc), nullptr);
    EXPECT_EQ(rc, -1) << mode;
  }
  EXPECT_EQ(d.ctx()->pdbcontext->pdbpub->qmandBuckets, 0u);
  // The bracketed read finds nothing and answers 0.
  dbmandEntry* e = reinterpret_cast<dbmandEntry*>(1);
  uint64_t dest = 0x5a5a5a5a5a5a5a5a;
  EXPECT_EQ(dsmMandatoryFieldsGet(d.ctx(), &e, 4, 5, 1, 1, &dest, sizeof dest), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(dest, 0x5a5a5a5a5a5a5a5au);
  EXPECT_EQ(dsmMandatoryFieldsGet(nullptr, &e, 4, 5, 1, 1, &dest, sizeof dest), DSM_S_INVALID_CONTEXT);
  EXPECT_EQ(dsmMandatoryFieldsPut(d.ctx(), nullptr, nullptr, 0, 0, nullptr), DSM_S_INVALID_CONTEXT);
}

// Random table numbers (both signs, the extremes) against a model: each
// entry sits in bucket |table| mod 53 with the newest at the head, a find
// by table number gives the newest entry of that number, a find by key the
// entry of that key wherever its bucket is.
TEST(MandatoryCache, EntriesLandInTheirBucketAndAreFoundByTableOrKey) {
  MandDb d;
  std::mt19937 g(53);
  std::vector<int16_t> tables = {5, -5, 58, -58, 0, 52, -52, 53, -32768, 32767, -1, 1};
  for (int i = 0; i < 150; ++i) tables.push_back(int16_t(g()));
  std::map<int, std::vector<int32_t>> bucketKeys;  // model: keys of each bucket, head first
  std::map<int16_t, int32_t> newestKey;             // model: the newest key of each table
  int32_t key = 1000;
  for (int16_t t : tables) {
    ++key;
    ASSERT_EQ(d.put(key, t, key * 3), 0);
    const int b = std::abs(int{t}) % 53;
    bucketKeys[b].insert(bucketKeys[b].begin(), key);
    newestKey[t] = key;
  }
  for (int b = 0; b < 53; ++b) {
    std::vector<int32_t> got;
    for (const dbmandEntry* e : d.chain(b)) {
      got.push_back(e->key);
      EXPECT_EQ(std::abs(int{e->table}) % 53, b);
    }
    EXPECT_EQ(got, bucketKeys[b]) << "bucket " << b;
  }
  // Tables 5 and -5 share bucket 5 and are told apart by their number.
  dbmandEntry* five = d.find(0, 5, 1);
  dbmandEntry* minusFive = d.find(0, -5, 1);
  ASSERT_NE(five, nullptr);
  ASSERT_NE(minusFive, nullptr);
  EXPECT_EQ(five->key, 1001);
  EXPECT_EQ(minusFive->key, 1002);
  EXPECT_EQ(minusFive->schemaVersion, 1002 * 3);
  for (const auto& [t, k] : newestKey) {
    dbmandEntry* e = d.find(-7, t, 1);
    ASSERT_NE(e, nullptr) << t;
    EXPECT_EQ(e->key, k) << t;
    EXPECT_EQ(e->table, t);
  }
  // By key: every key is found, whatever bucket holds it; the key given to
  // a find by table number plays no part.
  for (int32_t k = 1001; k <= key; ++k) {
    dsmStatus_t rc = -9;
    dbmandEntry* e = d.find(k, 0, 0, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->key, k);
  }
  dsmStatus_t rc = -9;
  EXPECT_EQ(d.find(999, 0, 0, &rc), nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d.find(1001, 4, 1, &rc), nullptr);  // no table 4
  EXPECT_EQ(rc, 0);
}

// A find by key walks the buckets in order 0 to 52: an entry of the last
// bucket is found, and of two entries with one key the one in the lower
// bucket comes first.
TEST(MandatoryCache, FindByKeyWalksEveryBucket) {
  MandDb d;
  // Entries with the key 77 cannot be made twice through the put; the
  // insert below makes a second one the way another writer could.
  ASSERT_EQ(d.put(77, 52, 1), 0);
  dbmandEntry* e = d.find(77, 0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->table, 52);
  dbmandEntry t{};
  t.key = 77;
  t.table = 3;
  t.schemaVersion = 2;
  ASSERT_NE(dbmandInsert(d.ctx(), t, nullptr, 0), nullptr);
  e = d.find(77, 0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->table, 3);
}

TEST(MandatoryCache, APutForAnExistingKeyChangesNothing) {
  MandDb d;
  ASSERT_EQ(d.put(40, 9, 3), 0);
  const uint64_t before = d.poolFree();
  const std::vector<uint64_t> list = {1, 2, 3};
  // Same key, another table, version, list and mode: nothing is made or changed.
  ASSERT_EQ(d.put(40, 12, 8, 1, list, 2), 0);
  EXPECT_EQ(d.poolFree(), before);
  EXPECT_EQ(d.find(0, 12, 1), nullptr);
  dbmandEntry* e = d.find(40, 0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->table, 9);
  EXPECT_EQ(e->schemaVersion, 3);
  EXPECT_EQ(e->fieldCount, 0);
  EXPECT_EQ(e->listBytes, 0u);
  // Another key for the same table is a new entry, at the head.
  ASSERT_EQ(d.put(41, 9, 4), 0);
  EXPECT_LT(d.poolFree(), before);
  EXPECT_EQ(d.find(0, 9, 1)->key, 41);
  EXPECT_EQ(d.chain(9).size(), 2u);
}

// The list is stored only with a non-zero mode and a positive length; a
// read copies field count + 1 entries, never more than the entry holds.
TEST(MandatoryCache, ListsAreStoredAndCopiedWithinTheEntry) {
  MandDb d;
  const std::vector<uint64_t> list = {0x1111, 0x2222, 0x3333, 0x4444};
  struct Case {
    int32_t key;
    int mode;
    int16_t fields;
    size_t entries;  // of the list given
    size_t stored;   // list entries the entry keeps
    size_t copied;   // entries a read copies
  } cases[] = {
      {1, 1, 3, 4, 4, 4},  // field count + 1 entries: all
      {2, 0, 3, 4, 0, 0},  // mode 0: no list
      {3, 1, 1, 4, 4, 2},  // two of four
      {4, 1, 5, 2, 2, 2},  // a count past the list: only what is held
      {5, 2, 0, 0, 0, 0},  // no length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::vector<uint64_t> given(list.begin(), list.begin() + c.entries);
    ASSERT_EQ(d.put(c.key, int16_t(100 + c.key), 7, c.mode, given, c.fields), 0);
    dbmandEntry* e = nullptr;
    std::vector<uint64_t> dest(8, 0xeeee);
    ASSERT_EQ(dsmMandatoryFieldsGet(d.ctx(), &e, c.key, 0, 0, 1, dest.data(), uint32_t(dest.size() * 8)), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->listBytes, c.stored * 8);
    for (size_t i = 0; i < dest.size(); ++i)
      EXPECT_EQ(dest[i], i < c.copied ? list[i] : 0xeeeeu) << i;
    // Without the copy flag nothing is written.
    std::vector<uint64_t> untouched(8, 0xeeee);
    ASSERT_EQ(dsmMandatoryFieldsGet(d.ctx(), &e, 0, int16_t(100 + c.key), 1, 0, untouched.data(),
                                    uint32_t(untouched.size() * 8)), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, c.key);
    EXPECT_EQ(untouched, std::vector<uint64_t>(8, 0xeeee));
  }
}

// A copy is held to the caller's buffer: a list longer than it is refused
// (-20107) with nothing written, the entry still found; one that fits
// exactly is copied whole. A copy asked for without a buffer is refused
// (-20017), not answered 0 with nothing copied.
TEST(MandatoryCache, ACopyNeverPassesTheCallersBuffer) {
  MandDb d;
  const std::vector<uint64_t> list = {0x1111, 0x2222, 0x3333, 0x4444};
  ASSERT_EQ(d.put(9, 109, 7, 1, list, 3), 0);
  constexpr uint64_t kGuard = 0x6767676767676767;
  for (const size_t room : {0u, 1u, 3u, 4u}) {
    SCOPED_TRACE(room);
    std::vector<uint64_t> dest(room + 2, kGuard);
    dbmandEntry* e = nullptr;
    const dsmStatus_t rc = dsmMandatoryFieldsGet(d.ctx(), &e, 9, 0, 0, 1, dest.data(), uint32_t(room * 8));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 9);
    if (room < list.size()) {
      EXPECT_EQ(rc, DSM_S_BUFFER_TOO_SHORT);
      EXPECT_EQ(dest, std::vector<uint64_t>(room + 2, kGuard));
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::vector<uint64_t>(dest.begin(), dest.begin() + 4), list);
      EXPECT_EQ(dest[4], kGuard);
      EXPECT_EQ(dest[5], kGuard);
    }
  }
  dbmandEntry* e = nullptr;
  EXPECT_EQ(dsmMandatoryFieldsGet(d.ctx(), &e, 9, 0, 0, 1, nullptr, 64), DSM_S_INVALID_CONTEXT);
  // Nothing found: nothing to copy, whatever the buffer.
  uint64_t one = kGuard;
  EXPECT_EQ(dsmMandatoryFieldsGet(d.ctx(), &e, 77, 0, 0, 1, &one, 0), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(one, kGuard);
}

TEST(MandatoryCache, ModeTwoClearsTheSecondRecord) {
  MandDb d;
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    dbmandEntry t{};
    t.key = 60 + mode;
    t.table = 6;
    dbmandEntry second{};
    second.key = 99;
    second.fieldCount = 4;
    second.schemaVersion = 5;
    ASSERT_EQ(dsmMandatoryFieldsPut(d.ctx(), &t, &second, 0, mode, nullptr), 0);
    EXPECT_EQ(second.key, mode == 2 ? 0 : 99);
    EXPECT_EQ(second.fieldCount, mode == 2 ? 0 : 4);
    EXPECT_EQ(second.schemaVersion, 5);
  }
  // Also when the entry exists already.
  dbmandEntry t{};
  t.key = 62;
  dbmandEntry second{};
  second.key = 99;
  ASSERT_EQ(dsmMandatoryFieldsPut(d.ctx(), &t, &second, 0, 2, nullptr), 0);
  EXPECT_EQ(second.key, 0);
  EXPECT_EQ(dsmMandatoryFieldsPut(d.ctx(), &t, nullptr, 0, 2, nullptr), 0);
}

// dbflushm returns every entry (with its list) to the pool and clears the
// buckets but keeps the bucket array. The first round may grow the pool;
// from then on each round of puts and a flush leaves the pool's free room
// exactly as it found it (a flush that kept one entry would lose room every
// round), and finds answer 0 with no entry.
TEST(MandatoryCache, FlushReturnsEveryEntryAndKeepsTheBuckets) {
  MandDb d;
  ASSERT_EQ(d.put(1, 1, 1), 0);
  const uint64_t array = d.ctx()->pdbcontext->pdbpub->qmandBuckets;
  ASSERT_NE(array, 0u);
  uint64_t emptied = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const uint64_t before = d.poolFree();
    for (int i = 0; i < 120; ++i)
      ASSERT_EQ(d.put(i + round, int16_t(i * 7 - 300), i, 1, std::vector<uint64_t>(size_t(i % 9), 5), 3), 0);
    EXPECT_NE(d.find(0, int16_t(-300), 1), nullptr);
    ASSERT_EQ(dbflushm(d.ctx()), 0);
    if (round == 0) {
      emptied = d.poolFree();
      EXPECT_GE(emptied, before);
    } else {
      EXPECT_EQ(d.poolFree(), before);
      EXPECT_EQ(d.poolFree(), emptied);
    }
    EXPECT_EQ(d.ctx()->pdbcontext->pdbpub->qmandBuckets, array);
    for (int b = 0; b < 53; ++b) EXPECT_TRUE(d.chain(b).empty()) << b;
  }
  dsmStatus_t rc = -9;
  EXPECT_EQ(d.find(5, 0, 0, &rc), nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d.find(5, 5, 1, &rc), nullptr);
  EXPECT_EQ(rc, 0);
  // A flush of an empty cache, or of one never written, changes nothing.
  ASSERT_EQ(dbflushm(d.ctx()), 0);
  EXPECT_EQ(d.poolFree(), emptied);
  MandDb fresh;
  const uint64_t untouched = fresh.poolFree();
  EXPECT_EQ(dbflushm(fresh.ctx()), 0);
  EXPECT_EQ(fresh.poolFree(), untouched);
  EXPECT_EQ(fresh.ctx()->pdbcontext->pdbpub->qmandBuckets, 0u);
}

// The chains lie in shared memory a crashed process may have left damaged:
// a bucket whose last entry links back to its head, and a bucket whose
// entry links into another bucket's chain. Followed as they stood, the
// emptying went round the loop for ever (or gave an entry back twice). It
// must end, and give each entry back once: the pool's free room is what
// it was before the puts.
TEST(MandatoryCache, FlushEndsOnALoopingChainAndFreesEachEntryOnce) {
  MandDb d;
  ASSERT_EQ(d.put(1, 1, 1), 0);  // the bucket array
  ASSERT_EQ(dbflushm(d.ctx()), 0);
  const uint64_t before = d.poolFree();
  // Tables 2, 55 and 108 share bucket 2; 3 and 56 share bucket 3.
  for (const int16_t t : {2, 55, 108, 3, 56}) ASSERT_EQ(d.put(t, t, 1), 0);
  std::vector<dbmandEntry*> two = d.chain(2), three = d.chain(3);
  ASSERT_EQ(two.size(), 3u);
  ASSERT_EQ(three.size(), 2u);
  uint64_t* buckets = dbmandBuckets(d.ctx());
  two.back()->qnext = buckets[2];  // round its own bucket
  three.back()->qnext = buckets[2];  // on into bucket 2
  // In a child first: a hang ends there by the alarm, not in this test.
  // The finds (and the put that looks first) end too: the entries on the
  // chains are found, one that is not there is not.
  EXPECT_EXIT(
      {
        alarm(daktest::kHangMs / 1000);
        const bool found = d.find(108, 108, 1) && d.find(2, 2, 1) && d.find(56, 0, 0) &&
                           d.find(2, 0, 0) && !d.find(0, 161, 1) && !d.find(161, 0, 0);
        const bool put = d.put(161, 161, 1) == 0;
        _exit(found && put && dbflushm(d.ctx()) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  if (HasFailure()) return;
  ASSERT_EQ(dbflushm(d.ctx()), 0);
  // No entry is given back a second time (the pool refuses that with 17933).
  for (const int m : d.conn->messages()) EXPECT_NE(m, 17933);
  EXPECT_EQ(d.poolFree(), before);
  for (int b = 0; b < DBMAND_BUCKETS; ++b) EXPECT_TRUE(d.chain(b).empty()) << b;
  // The pool is sound after it: the same puts fit again and flush again.
  for (const int16_t t : {2, 55, 108, 3, 56}) ASSERT_EQ(d.put(t, t, 1), 0);
  ASSERT_EQ(dbflushm(d.ctx()), 0);
  EXPECT_EQ(d.poolFree(), before);
}

// The close of a private open gives the whole cache back: a reopen through
// the same context starts with no bucket array.
TEST(MandatoryCache, ThePrivateCloseForgetsTheCache) {
  MandDb d;
  ASSERT_EQ(d.put(1, 1, 1), 0);
  ASSERT_EQ(d.conn->disconnect(), 0);
  EXPECT_EQ(d.ctx()->pdbcontext->pdbpub->qmandBuckets, 0u);
}

}  // namespace
}  // namespace dak
