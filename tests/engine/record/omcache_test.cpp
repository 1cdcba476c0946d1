// The storage-object cache: sizing, lookup, pseudo objects, single-user
// growth, LRU replacement against a model, fixed entries, the temporary
// database's update. Every state the operations leave is also walked by
// omtest::checkPart, which reads the shared layout on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "engine/env/dbenv.h"
#include "omfixture.h"
#include "support/forked.h"

namespace dak {
namespace {

using omtest::Cache;
using omtest::checkPart;
using omtest::descFor;
using omtest::Key;
using omtest::sameDesc;

// -omsize as given -> entries per part and buckets.
TEST(ObjectCacheSize, OmsizeIsNormalisedAndBothPartsAreSizedFromIt) {
  // The primes are the first entries of the hash-size table, copied from
  // its definition: 13 17 19 23 29 31 43 61 83 113 163 229 317 449 631 887
  // 1237 1733 2437 3407 4759 6661 9337 13063 18289.
  struct Case {
    int32_t given;
    int32_t entries;
    int32_t buckets;
  } cases[] = {
      {0, 512, 163},        // unset: the default
      {-5, 512, 163},       // nonsense counts as unset
      {10, 13, 13},         // below the smallest bucket count: raised to it
      {1, 13, 13},
      {52, 52, 13},         // 13 buckets
      {100, 100, 29},       // 25 -> 29
      {512, 512, 163},      // 128 -> 163
      {1024, 1024, 317},    // 256 -> 317
      {65535, 65535, 18289},  // 16383 -> 18289
      {70000, 65535, 18289},  // capped first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    sttest::Env env;
    env.pub.omSize = c.given;
    const uint64_t bytes = omCacheSize(env.ctx);
    EXPECT_EQ(env.pub.omSize, c.entries);
    EXPECT_EQ(env.pub.omHash, c.buckets);
    EXPECT_EQ(bytes, 2 * omPartSize(uint32_t(c.entries), uint32_t(c.buckets)));
  }
}

TEST(ObjectCacheSize, AFreshPartHoldsEveryEntryOnItsFreeListAndAQuarterMayBeFixed) {
  Cache c({.omSize = 100, .singleUser = false});
  ASSERT_EQ(c.allocated, 0);
  for (omCache* part : {c.preload(), c.lru()}) {
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->buckets, 29u);
    EXPECT_EQ(part->freeCount, 100u);
    EXPECT_EQ(part->fixedLimit, 25u);
    EXPECT_EQ(part->lruLength, 0u);
    EXPECT_EQ(checkPart(c.ctx(), part), "");
  }
  EXPECT_EQ(c.env.pub.qomLru, shmPtoQP(c.ctx(), c.lru()));
}

TEST(ObjectCacheSize, ATemporaryDatabaseHasNoPreloadPart) {
  Cache c({.temporary = true});
  ASSERT_EQ(c.allocated, 0);
  EXPECT_EQ(c.preload(), nullptr);
  EXPECT_EQ(c.env.pub.qomPreload, 0u);
  ASSERT_NE(c.lru(), nullptr);
}

TEST(ObjectCacheLookup, AnEntryMadeByCreateIsWhatFetchAnswers) {
  Cache c;
  omdesc made = descFor(OM_TABLE, 42);
  ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 42, &made), 0);
  omdesc got{};
  ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 42, &got), 0);
  EXPECT_TRUE(sameDesc(got, descFor(OM_TABLE, 42)));
  // Another type with the same number is another object.
  EXPECT_EQ(omFetch(c.ctx(), OM_INDEX, 42, &got), OM_NOT_FOUND);
  EXPECT_EQ(got.area, 0);
  uint32_t attributes = 0;
  EXPECT_EQ(omGetObjectAttributes(c.ctx(), 42, OM_TABLE, &attributes, 0), 0);
  EXPECT_EQ(attributes, OM_ATTR_TYPE2);
  EXPECT_EQ(omGetObjectAttributes(c.ctx(), 43, OM_TABLE, &attributes, 0), -1);
}

TEST(ObjectCacheLookup, ACreateOfACachedObjectKeepsTheEntryAndFillsTheCallersZeros) {
  Cache c;
  omdesc made = descFor(OM_INDEX, 7);
  ASSERT_EQ(omCreate(c.ctx(), OM_INDEX, 7, &made), 0);
  omdesc again{};
  again.area = 99;
  ASSERT_EQ(omCreate(c.ctx(), OM_INDEX, 7, &again), 0);
  EXPECT_EQ(again.objectRoot, made.objectRoot);
  EXPECT_EQ(again.objectBlock, made.objectBlock);
  omdesc got{};
  ASSERT_EQ(omFetch(c.ctx(), OM_INDEX, 7, &got), 0);
  EXPECT_EQ(got.area, made.area);
}

TEST(ObjectCacheLookup, AnObjectBlockOfZeroMeansBlockTwoOfTheArea) {
  Cache c;
  // Area 8 with 6 record bits.
  ASSERT_EQ(bkAreaTableCreate(c.ctx(), 9), 0);
  const std::string path = c.env.path("a8.d1");
  const bkExtentRecord rec{0, 0, path.c_str()};
  bkAreaDesc* a = bkLoadFileTable(c.ctx(), 1, &rec);
  ASSERT_NE(a, nullptr);
  a->areaNumber = 8;
  a->recbits = 6;
  ASSERT_EQ(bkAreaTablePut(c.ctx(), a), 0);
  omdesc d = descFor(OM_TABLE, 3);
  d.area = 8;
  d.objectBlock = 0;
  ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 3, &d), 0);
  EXPECT_EQ(d.objectBlock, 2 << 6);
  omdesc got{};
  ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 3, &got), 0);
  EXPECT_EQ(got.objectBlock, 2 << 6);
}

// Numbers below -16384 are pseudo tables and indexes: answered from the
// number alone, never entered; -16384 itself is an ordinary object whose
// row is looked for (none here).
TEST(ObjectCacheLookup, PseudoObjectsAreAnsweredWithoutTheirRowOrAnEntry) {
  for (bool single : {true, false}) {
    SCOPED_TRACE(single ? "single-user" : "multi-user");
    Cache c({.singleUser = single});
    const uint32_t missesBefore = c.lru()->misses;
    struct Case {
      uint32_t type;
      int32_t number;
      int rc;
      uint32_t associateType, attributes;
    } cases[] = {
        {OM_TABLE, -20000, 0, OM_INDEX, 0},
        {OM_TABLE, -16385, 0, OM_INDEX, 0},
        {OM_INDEX, -16385, 0, OM_TABLE, OM_ATTR_UNIQUE},
        {OM_INDEX, -32768, 0, OM_TABLE, OM_ATTR_UNIQUE},
        {OM_TABLE, -16384, OM_NOT_FOUND, 0, 0},
        {OM_LOB, -20000, OM_NOT_FOUND, 0, 0},  // only tables and indexes
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.type) + "/" + std::to_string(k.number));
      omdesc d;
      std::memset(&d, 0x5a, sizeof d);
      ASSERT_EQ(omFetch(c.ctx(), k.type, k.number, &d), k.rc);
      EXPECT_EQ(d.area, 0);
      if (k.rc != 0) continue;
      EXPECT_EQ(d.objectNumber, k.number);
      EXPECT_EQ(d.objectAssociate, k.number);
      EXPECT_EQ(d.objectAssociateType, k.associateType);
      EXPECT_EQ(d.objectAttributes, k.attributes);
      EXPECT_EQ(d.objectBlock, 0);
      EXPECT_EQ(d.objectRoot, 0);
      EXPECT_EQ(d.createLimit + d.tossLimit + d.mode, 0);
    }
    EXPECT_EQ(c.lru()->misses, missesBefore);  // nothing was entered
    EXPECT_EQ(c.lru()->lruLength, 0u);
  }
}

// A cached entry shadows the pseudo answer: the cache is searched first.
TEST(ObjectCacheLookup, ACachedEntryOfAPseudoNumberWins) {
  Cache c;
  omdesc made = descFor(OM_TABLE, -20000);
  ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, -20000, &made), 0);
  omdesc got{};
  ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, -20000, &got), 0);
  EXPECT_EQ(got.area, made.area);
}

// Single-user: the LRU part never replaces; when its free list is empty it
// takes 16 more entries. Every object created stays answerable.
// Object numbers are 16-bit: a number outside them names no object. Cut
// to 16 bits it named another one (65541 is 5): its entry answered that
// object, and a pseudo number below -32768 came back as a table numbered
// above 0.
TEST(ObjectCacheLookup, ANumberOutsideSixteenBitsNamesNoObject) {
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single);
    Cache c({.singleUser = single});
    omdesc other = descFor(OM_TABLE, 5);
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 5, &other), 0);
    for (const int32_t n : {40000, 32768, -32769, -40000, 65536 + 5}) {
      SCOPED_TRACE(n);
      omdesc d = descFor(OM_TABLE, 7);
      EXPECT_NE(omCreate(c.ctx(), OM_TABLE, n, &d), 0);
      omdesc got{};
      EXPECT_EQ(omFetch(c.ctx(), OM_TABLE, n, &got), OM_NOT_FOUND);
      EXPECT_EQ(got.area, 0);
      EXPECT_EQ(omGetObjectAttributes(c.ctx(), n, OM_TABLE, nullptr, 0), -1);
      EXPECT_EQ(omDelete(c.ctx(), OM_TABLE, n), 0);
      EXPECT_EQ(omModeUpdate(c.ctx(), OM_INDEX, n, 1, 1, nullptr), OM_NOT_FOUND);
    }
    omdesc got{};
    ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 5, &got), 0);
    EXPECT_TRUE(sameDesc(got, other));
    for (omCache* p : {c.lru(), c.preload()}) EXPECT_EQ(checkPart(c.ctx(), p), "");
  }
}

TEST(ObjectCacheGrowth, SingleUserGrowsBySixteenAndNeverReplaces) {
  Cache c;  // 13 entries
  std::vector<uint32_t> freeAfter;
  const int total = 13 + 16 + 5;
  for (int n = 1; n <= total; ++n) {
    omdesc d = descFor(OM_TABLE, n);
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, n, &d), 0);
    freeAfter.push_back(c.lru()->freeCount);
  }
  EXPECT_EQ(freeAfter[12], 0u);   // the 13th took the last formatted entry
  EXPECT_EQ(freeAfter[13], 15u);  // the 14th grew the part by 16
  EXPECT_EQ(freeAfter[28], 0u);
  EXPECT_EQ(freeAfter[29], 15u);
  EXPECT_EQ(c.lru()->lruLength, uint32_t(total));
  std::set<Key> live;
  EXPECT_EQ(checkPart(c.ctx(), c.lru(), &live), "");
  EXPECT_EQ(live.size(), size_t(total));
  for (int n = 1; n <= total; ++n) {
    omdesc got{};
    ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, n, &got), 0) << n;
    EXPECT_TRUE(sameDesc(got, descFor(OM_TABLE, n))) << n;
  }
  // The preload part is not used single-user.
  EXPECT_EQ(c.preload()->freeCount, 13u);
}

// Random creates, deletes and fetches against a map, single-user: the
// cache answers exactly what the map holds, and every invariant holds
// after each step.
TEST(ObjectCacheModel, SingleUserAnswersLikeAMap) {
  Cache c;
  std::map<Key, omdesc> model;
  std::mt19937 rng(2718);
  for (int step = 0; step < 3000; ++step) {
    const uint32_t type = 1 + rng() % 3;
    const int32_t number = int32_t(rng() % 161) - 80;
    const Key k{type, number};
    const int op = int(rng() % 3);
    if (op == 0) {
      omdesc d = descFor(type, number);
      ASSERT_EQ(omCreate(c.ctx(), type, number, &d), 0);
      model.emplace(k, descFor(type, number));
    } else if (op == 1) {
      ASSERT_EQ(omDelete(c.ctx(), type, number), 0);
      model.erase(k);
    } else {
      omdesc got{};
      const int rc = omFetch(c.ctx(), type, number, &got);
      auto it = model.find(k);
      if (it == model.end()) {
        ASSERT_EQ(rc, OM_NOT_FOUND) << step;
      } else {
        ASSERT_EQ(rc, 0) << step;
        ASSERT_TRUE(sameDesc(got, it->second)) << step;
      }
    }
    std::set<Key> live;
    ASSERT_EQ(checkPart(c.ctx(), c.lru(), &live), "") << step;
    std::set<Key> expected;
    for (const auto& [key, d] : model) expected.insert(key);
    ASSERT_EQ(live, expected) << step;
  }
}

// The LRU entry that holds (type, number): the one on a hash chain (a
// freed entry keeps its old key but is on none).
const omCacheEntry* entryOf(Cache& c, Key k) {
  omCache* part = c.lru();
  for (uint32_t b = 0; b < part->buckets; ++b)
    for (const omCacheEntry* e = omtest::at(c.ctx(), part->bucketArray()[b]); e;
         e = omtest::at(c.ctx(), e->next))
      if (e->type == k.first && e->number == k.second) return e;
  return nullptr;
}

// Multi-user with a full LRU part: the ring order against a list model.
// A slot is a token; creating takes the newest freed slot (or a fresh one)
// and makes it the most recent; with no free slot the least recent is
// replaced; a hit reorders only while nothing is free.
TEST(ObjectCacheModel, MultiUserReplacesTheLeastRecentlyUsed) {
  Cache c({.omSize = 10, .singleUser = false});  // 13 entries
  struct Model {
    std::list<int> ring;                // slot ids, least recent first
    std::vector<int> freeSlots;         // newest freed last
    int fresh = 13;                     // never-used slots left
    int next = 0;
    std::map<int, Key> keyOf;           // live slots
    std::map<Key, int> slotOf;
    std::map<int, const omCacheEntry*> entry;  // the cache entry of a slot
    void toBack(int s) {
      ring.remove(s);
      ring.push_back(s);
    }
  } m;
  std::mt19937 rng(31415);
  for (int step = 0; step < 4000; ++step) {
    const uint32_t type = 1 + rng() % 2;
    const int32_t number = int32_t(rng() % 24);
    const Key k{type, number};
    const int op = int(rng() % 4);
    const bool cached = m.slotOf.count(k) != 0;
    if (op == 0 && cached) {
      ASSERT_EQ(omDelete(c.ctx(), type, number), 0);
      const int s = m.slotOf[k];
      m.slotOf.erase(k);
      m.keyOf.erase(s);
      m.freeSlots.push_back(s);
    } else if (op == 1 && !cached) {
      omdesc d = descFor(type, number);
      ASSERT_EQ(omCreate(c.ctx(), type, number, &d), 0);
      int s;
      if (!m.freeSlots.empty()) {
        s = m.freeSlots.back();
        m.freeSlots.pop_back();
      } else if (m.fresh > 0) {
        --m.fresh;
        s = m.next++;
      } else {
        s = m.ring.front();
        m.slotOf.erase(m.keyOf[s]);
      }
      m.keyOf[s] = k;
      m.slotOf[k] = s;
      m.toBack(s);
    } else {
      omdesc got{};
      const int rc = omFetch(c.ctx(), type, number, &got);
      if (!cached) {
        ASSERT_EQ(rc, OM_NOT_FOUND) << step;
      } else {
        ASSERT_EQ(rc, 0) << step;
        ASSERT_TRUE(sameDesc(got, descFor(type, number))) << step;
        if (m.freeSlots.empty() && m.fresh == 0) m.toBack(m.slotOf[k]);
      }
    }
    ASSERT_EQ(checkPart(c.ctx(), c.lru()), "") << step;
    // The ring read from the head, entry by entry, against the model's
    // order of slots (a slot is bound to the entry that first held it).
    if (op == 1 && !cached) {
      const omCacheEntry* holder = entryOf(c, k);
      ASSERT_NE(holder, nullptr) << step;
      const int s = m.slotOf[k];
      if (!m.entry.count(s)) m.entry[s] = holder;
      ASSERT_EQ(m.entry[s], holder) << step;
    }
    std::vector<const omCacheEntry*> ring, expected;
    const omCacheEntry* e = omtest::at(c.ctx(), c.lru()->lruHead);
    for (uint32_t i = 0; i < c.lru()->lruLength; ++i, e = omtest::at(c.ctx(), e->lruNext))
      ring.push_back(e);
    for (int s : m.ring) expected.push_back(m.entry[s]);
    ASSERT_EQ(ring, expected) << step;
  }
}

// Deleting a preloaded object marks its entry; the lookup then misses there
// and goes on to the LRU part.
TEST(ObjectCacheRemoval, ADeletedPreloadEntryStaysOnItsChainMarked) {
  Cache c({.singleUser = false});
  omdesc d = descFor(OM_TABLE, 5);
  ASSERT_EQ(omCreateEntry(c.ctx(), OM_TABLE, 5, &d, OM_PRELOAD), 0);
  omdesc got{};
  ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 5, &got), 0);
  ASSERT_EQ(omDelete(c.ctx(), OM_TABLE, 5), 0);
  std::set<Key> live;
  EXPECT_EQ(checkPart(c.ctx(), c.preload(), &live), "");
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(c.preload()->freeCount, 12u);  // not given back
  EXPECT_EQ(omFetch(c.ctx(), OM_TABLE, 5, &got), OM_NOT_FOUND);
  // A new LRU entry of the object answers from then on.
  omdesc moved = descFor(OM_TABLE, 5);
  moved.area = 77;
  ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 5, &moved), 0);
  ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 5, &got), 0);
  EXPECT_EQ(got.area, 77);
}

// The open preloads after crash recovery, whose backout has entered into the
// LRU part the tables it undid rows of: such an object then has a live
// entry in both parts. Forgetting it forgets both, so that the lookup
// after a change or a delete reads the row and never answers the entry
// made before the change.
TEST(ObjectCacheRemoval, AnObjectInBothPartsIsForgottenInBoth) {
  Cache c({.singleUser = false});
  omdesc d = descFor(OM_TABLE, 5);
  ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 5, &d), 0);
  d = descFor(OM_TABLE, 5);
  ASSERT_EQ(omCreateEntry(c.ctx(), OM_TABLE, 5, &d, OM_PRELOAD), 0);
  ASSERT_EQ(omDelete(c.ctx(), OM_TABLE, 5), 0);
  omdesc got{};
  EXPECT_EQ(omFetch(c.ctx(), OM_TABLE, 5, &got), OM_NOT_FOUND);
  EXPECT_EQ(omGetObjectAttributes(c.ctx(), 5, OM_TABLE, nullptr, 0), -1);
  std::set<Key> live;
  EXPECT_EQ(checkPart(c.ctx(), c.preload(), &live), "");
  EXPECT_EQ(checkPart(c.ctx(), c.lru(), &live), "");
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(c.lru()->freeCount, 13u);  // the LRU entry given back
}

// Fixed entries are passed over by replacement; when every entry is fixed
// the process ends with 12844.
TEST(ObjectCacheFixed, ReplacementPassesOverFixedEntries) {
  Cache c({.omSize = 10, .singleUser = false});
  for (int n = 1; n <= 13; ++n) {
    omdesc d = descFor(OM_INDEX, n);
    ASSERT_EQ(omCreate(c.ctx(), OM_INDEX, n, &d), 0);
  }
  int raised = -1;
  ASSERT_EQ(omModeUpdate(c.ctx(), OM_INDEX, 1, OM_MODE_PRETRUNCATE, 1, &raised), 0);
  EXPECT_EQ(raised, 0);
  ASSERT_EQ(omModeUpdate(c.ctx(), OM_INDEX, 2, OM_MODE_TRUNCATE, 1, &raised), 0);
  omdesc d = descFor(OM_INDEX, 100);
  ASSERT_EQ(omCreate(c.ctx(), OM_INDEX, 100, &d), 0);
  omdesc got{};
  EXPECT_EQ(omFetch(c.ctx(), OM_INDEX, 1, &got), 0);
  EXPECT_EQ(got.mode, OM_MODE_PRETRUNCATE);
  EXPECT_EQ(omFetch(c.ctx(), OM_INDEX, 2, &got), 0);
  EXPECT_EQ(got.mode, OM_MODE_TRUNCATE);
  // Index 3 was the least recent unfixed entry.
  EXPECT_EQ(omFetch(c.ctx(), OM_INDEX, 3, &got), OM_NOT_FOUND);
  EXPECT_EQ(checkPart(c.ctx(), c.lru()), "");
}

TEST(ObjectCacheFixed, EveryEntryFixedIsFatal) {
  const auto end = daktest::forkChild([] {
    Cache c({.omSize = 10, .singleUser = false});
    c.env.echo = true;
    for (int n = 1; n <= 13; ++n) {
      omdesc d = descFor(OM_TABLE, n);
      CHILD_CHECK(omCreate(c.ctx(), OM_TABLE, n, &d) == 0);
    }
    // Fixed by other users (the fixed limit keeps one user below this).
    omCache* lru = c.lru();
    omCacheEntry* e = omtest::at(c.ctx(), lru->lruHead);
    for (uint32_t i = 0; i < lru->lruLength; ++i, e = omtest::at(c.ctx(), e->lruNext)) {
      e->fixed = 1;
      ++lru->fixedCount;
    }
    omdesc d = descFor(OM_TABLE, 14);
    omCreate(c.ctx(), OM_TABLE, 14, &d);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 12844"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_NE(end.status, 0) << end.out;
}

TEST(ObjectCacheFixed, TheFixedLimitIsRaisedOnceThenRefuses) {
  Cache c({.omSize = 16, .singleUser = false});  // 16 entries: limit 4, raised 8
  for (int n = 1; n <= 10; ++n) {
    omdesc d = descFor(OM_INDEX, n);
    ASSERT_EQ(omCreate(c.ctx(), OM_INDEX, n, &d), 0);
  }
  std::vector<int> raisedAt;
  int refusedAt = 0;
  for (int n = 1; n <= 10; ++n) {
    int raised = 0;
    const int rc = omModeUpdate(c.ctx(), OM_INDEX, n, OM_MODE_PRETRUNCATE, 1, &raised);
    if (raised) raisedAt.push_back(n);
    if (rc == OM_FIXED_LIMIT) {
      refusedAt = n;
      break;
    }
    ASSERT_EQ(rc, 0) << n;
  }
  EXPECT_EQ(raisedAt, std::vector<int>{5});
  EXPECT_EQ(refusedAt, 9);
  EXPECT_EQ(c.lru()->fixedCount, 8u);
  EXPECT_EQ(c.lru()->fixedHigh, 8u);
  EXPECT_EQ(c.env.count(12847), 1);
  ASSERT_NE(c.env.find(12848), nullptr);
  EXPECT_EQ(c.env.find(12848)->args, std::vector<std::string>{"16"});
  // Fixing an entry again is not counted twice.
  ASSERT_EQ(omModeUpdate(c.ctx(), OM_INDEX, 1, OM_MODE_TRUNCATE, 1, nullptr), 0);
  EXPECT_EQ(c.lru()->fixedCount, 8u);
  // The limit goes back only once no more than a quarter are fixed.
  EXPECT_EQ(omMaxFixedReset(c.ctx()), -1);
  for (int n = 1; n <= 4; ++n) ASSERT_EQ(omModeUpdate(c.ctx(), OM_INDEX, n, 0, 0, nullptr), 0);
  EXPECT_EQ(omMaxFixedReset(c.ctx()), 0);
  EXPECT_EQ(c.lru()->fixedLimit, 4u);
  EXPECT_EQ(c.env.count(12849), 1);
  EXPECT_EQ(omMaxFixedReset(c.ctx()), -1);  // not raised any more
  EXPECT_EQ(checkPart(c.ctx(), c.lru()), "");
}

TEST(ObjectCacheFixed, OnlyIndexesHaveAModeAndClearFixedFreesTheCallersOnly) {
  Cache c({.omSize = 40, .singleUser = false});
  int raised = 7;
  EXPECT_EQ(omModeUpdate(c.ctx(), OM_TABLE, 1, 1, 1, &raised), OM_NOT_INDEX);
  EXPECT_EQ(raised, 0);
  EXPECT_EQ(c.env.count(12846), 1);
  for (int n = 1; n <= 4; ++n) {
    omdesc d = descFor(OM_INDEX, n);
    ASSERT_EQ(omCreate(c.ctx(), OM_INDEX, n, &d), 0);
  }
  c.env.slot.uc_usrnum = 3;
  ASSERT_EQ(omModeUpdate(c.ctx(), OM_INDEX, 1, 1, 1, nullptr), 0);
  ASSERT_EQ(omModeUpdate(c.ctx(), OM_INDEX, 2, 1, 1, nullptr), 0);
  c.env.slot.uc_usrnum = 5;
  ASSERT_EQ(omModeUpdate(c.ctx(), OM_INDEX, 3, 1, 1, nullptr), 0);
  c.env.slot.uc_usrnum = 3;
  omClearFixed(c.ctx());
  EXPECT_EQ(c.lru()->fixedCount, 1u);
  std::vector<int> stillFixed;
  omCacheEntry* e = omtest::at(c.ctx(), c.lru()->lruHead);
  for (uint32_t i = 0; i < c.lru()->lruLength; ++i, e = omtest::at(c.ctx(), e->lruNext))
    if (e->fixed) stillFixed.push_back(e->number * 100 + e->fixUser);
  EXPECT_EQ(stillFixed, std::vector<int>{305});
  // Deleting a fixed entry unfixes it.
  ASSERT_EQ(omDelete(c.ctx(), OM_INDEX, 3), 0);
  EXPECT_EQ(c.lru()->fixedCount, 0u);
  EXPECT_EQ(checkPart(c.ctx(), c.lru()), "");
}

// omUpdate copies exactly the flagged fields, in a temporary database only.
TEST(ObjectCacheUpdate, OnlyATemporaryDatabaseUpdatesInPlace) {
  {
    Cache c;
    omdesc d = descFor(OM_TABLE, 9);
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 9, &d), 0);
    EXPECT_EQ(omUpdate(c.ctx(), 9, OM_TABLE, &d, OM_UPD_ATTRIBUTES), OM_NOT_TEMP);
    EXPECT_EQ(omUpdate(c.ctx(), 10, OM_TABLE, &d, OM_UPD_ATTRIBUTES), OM_NOT_TEMP);
  }
  struct Case {
    uint32_t flags;
    bool associate, associateType, toss, create, mode, attributes;
  } cases[] = {
      {0, false, false, false, false, false, false},
      {OM_UPD_ASSOCIATE, true, false, false, false, false, false},
      {OM_UPD_ASSOCIATE_TYPE, false, true, false, false, false, false},
      {OM_UPD_TOSS_LIMIT, false, false, true, false, false, false},
      {OM_UPD_CREATE_LIMIT, false, false, false, true, false, false},
      {OM_UPD_MODE, false, false, false, false, true, false},
      {OM_UPD_ATTRIBUTES, false, false, false, false, false, true},
      {0x1E3, true, true, true, true, true, true},
      {0x1C, false, false, false, false, false, false},  // bits that name nothing
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    Cache c({.temporary = true});
    omdesc d = descFor(OM_TABLE, 9);
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 9, &d), 0);
    omdesc n = descFor(OM_INDEX, 300);  // differs in every field
    n.mode = 2;
    ASSERT_EQ(omUpdate(c.ctx(), 9, OM_TABLE, &n, k.flags), 0);
    omdesc got{};
    ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 9, &got), 0);
    EXPECT_EQ(got.objectAssociate, (k.associate ? n : d).objectAssociate);
    EXPECT_EQ(got.objectAssociateType, (k.associateType ? n : d).objectAssociateType);
    EXPECT_EQ(got.tossLimit, (k.toss ? n : d).tossLimit);
    EXPECT_EQ(got.createLimit, (k.create ? n : d).createLimit);
    EXPECT_EQ(got.mode, (k.mode ? n : d).mode);
    EXPECT_EQ(got.objectAttributes, (k.attributes ? n : d).objectAttributes);
    EXPECT_EQ(got.area, d.area);  // never updated
    EXPECT_EQ(got.objectRoot, d.objectRoot);
    EXPECT_EQ(omUpdate(c.ctx(), 10, OM_TABLE, &n, k.flags), OM_UPDATE_ABSENT);
  }
}

// The set and clear flags add or take away the descriptor's attribute bits
// from the cached ones, as the row update does for a database on disk (a
// table moved into or out of a Type II area in the temporary database).
TEST(ObjectCacheUpdate, SetAndClearChangeOnlyTheNamedAttributeBits) {
  constexpr uint32_t kSet = OM_UPD_SET_ATTRIBUTES, kClear = OM_UPD_CLEAR_ATTRIBUTES;
  constexpr uint32_t kOld = OM_ATTR_TYPE2 | OM_ATTR_NOPRELOAD | 0x40;  // 0x58
  struct Case {
    uint32_t flags, given, want;
  } cases[] = {
      {kSet, OM_ATTR_TYPE2, kOld},
      {kSet, 0x01 | 0x20, kOld | 0x21},
      {kClear, OM_ATTR_TYPE2 | 0x40, OM_ATTR_NOPRELOAD},
      {kClear, 0x21, kOld},
      {kSet | kClear, 0x08, kOld & ~0x08u},  // as the row update: the clear comes last
      // Replaced and then set: the bits are added to the attributes the
      // entry had, as the row update adds them to the stored ones.
      {OM_UPD_ATTRIBUTES | kSet, 0x01, kOld | 0x01},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    SCOPED_TRACE(k.given);
    Cache c({.temporary = true});
    omdesc d = descFor(OM_TABLE, 9);
    d.objectAttributes = kOld;
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 9, &d), 0);
    omdesc n = descFor(OM_INDEX, 300);
    n.objectAttributes = k.given;
    ASSERT_EQ(omUpdate(c.ctx(), 9, OM_TABLE, &n, k.flags), 0);
    omdesc got{};
    ASSERT_EQ(omFetch(c.ctx(), OM_TABLE, 9, &got), 0);
    EXPECT_EQ(got.objectAttributes, k.want);
    EXPECT_EQ(got.objectAssociate, d.objectAssociate);
    EXPECT_EQ(got.tossLimit, d.tossLimit);
  }
}

// The temporary database's numbers: the next number that is not cached,
// wrapping after 32766.
TEST(ObjectNumbers, ATemporaryDatabaseCountsPastCachedNumbers) {
  Cache c({.temporary = true});
  omdesc d = descFor(OM_TABLE, 2);
  ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 2, &d), 0);
  int32_t n = 0;
  ASSERT_EQ(omGetNewObjectNumber(c.ctx(), OM_TABLE, &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(omGetNewObjectNumber(c.ctx(), OM_TABLE, &n), 0);
  EXPECT_EQ(n, 3);  // 2 is cached
  c.env.db.omTempNumber = 32765;
  ASSERT_EQ(omGetNewObjectNumber(c.ctx(), OM_TABLE, &n), 0);
  EXPECT_EQ(n, 32766);
  ASSERT_EQ(omGetNewObjectNumber(c.ctx(), OM_TABLE, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(c.env.db.omNumberLatch, 0);  // released
}

TEST(ObjectNumbers, IndexNumbersRunOutInATemporaryDatabase) {
  Cache c({.omSize = 65535, .temporary = true});
  for (int32_t i = 1; i <= 32766; ++i) {
    omdesc d = descFor(OM_INDEX, i);
    ASSERT_EQ(omCreate(c.ctx(), OM_INDEX, i, &d), 0);
  }
  c.env.db.omTempNumber = 100;
  int32_t n = -1;
  EXPECT_EQ(omGetNewObjectNumber(c.ctx(), OM_INDEX, &n), OM_NO_NUMBER);
  EXPECT_EQ(n, -1);
  // A table search over the same numbers ends as well (a mend: it had no end).
  for (int32_t i = 1; i <= 32766; ++i) {
    omdesc d = descFor(OM_TABLE, i);
    ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, i, &d), 0);
  }
  EXPECT_EQ(omGetNewObjectNumber(c.ctx(), OM_TABLE, &n), OM_NO_NUMBER);
  EXPECT_EQ(n, -1);
  ASSERT_EQ(omDelete(c.ctx(), OM_TABLE, 40), 0);
  ASSERT_EQ(omGetNewObjectNumber(c.ctx(), OM_TABLE, &n), 0);
  EXPECT_EQ(n, 40);
}

TEST(ObjectNumbers, TableZeroHasNoAreaAndIsFatal) {
  const auto end = daktest::forkChild([] {
    Cache c;
    c.env.echo = true;
    int32_t area = 0;
    omIdToArea(c.ctx(), OM_TABLE, 0, &area, nullptr);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 12843"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
}

TEST(ObjectNumbers, IdToAreaCopiesAreaAndObjectBlock) {
  Cache c;
  omdesc d = descFor(OM_LOB, 12);
  ASSERT_EQ(omCreate(c.ctx(), OM_LOB, 12, &d), 0);
  int32_t area = 0;
  int64_t block = 0;
  ASSERT_EQ(omIdToArea(c.ctx(), OM_LOB, 12, &area, &block), 0);
  EXPECT_EQ(area, d.area);
  EXPECT_EQ(block, d.objectBlock);
  EXPECT_EQ(omIdToArea(c.ctx(), OM_LOB, 13, &area, &block), OM_NOT_FOUND);
  EXPECT_EQ(area, 0);
}

}  // namespace
}  // namespace dak
