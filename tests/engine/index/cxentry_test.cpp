// Key adds and deletes of rows through the entry API on a real index (a
// root leaf made by its RL_IXMSTR note in the log-pool fixture), read back
// from the block bytes by a reader of the layout alone and compared with a
// model: unique-index semantics (duplicates, delete holders and their
// replacement, keys with an unknown component), two rowids sharing an
// entry, holder purges, the index-content questions, and the fatal rows of
// work outside a transaction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cxmodel.h"
#include "engine/api/dsmbracket.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxkey.h"
#include "engine/index/keyformat.h"
#include "engine/log/rltm.h"
#include "engine/record/om.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"

using namespace dak;
using namespace cxmodel;
using bmtest::dbk;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxentry_test {

namespace {

constexpr int64_t kObj = 2;    // the index's object block
constexpr int64_t kRoot = 10;  // its root
constexpr int16_t kIndex = 5;

using Bytes = std::vector<uint8_t>;

// What a leaf holds, read from its bytes: live (key proper, rowid) pairs
// and delete holders (key proper, transaction).
struct Leaf {
  std::multiset<std::pair<Bytes, int64_t>> live;
  std::multiset<std::pair<Bytes, int32_t>> holders;
  std::map<Bytes, int> tagsPerEntry;  // full key without its tag -> tags
  int nment = 0;
};

Leaf readLeaf(const uint8_t* data) {
  Leaf l;
  idxblk h;
  std::memcpy(&h, data, sizeof h);
  EXPECT_EQ(h.ih_bot, 1);
  l.nment = h.ih_nment;
  const uint8_t* p = data + IDX_HEADER;
  const uint8_t* end = p + h.ih_lnent;
  Bytes full;
  while (p < end) {
    // Entry header, short or long form.
    int hs = 3, cs, ks, is;
    if (p[0] == 0xFF) {
      hs = 6;
      cs = p[1] << 8 | p[2];
      ks = p[3] << 8 | p[4];
      is = p[5];
    } else {
      cs = p[0];
      ks = p[1];
      is = p[2];
    }
    full.resize(size_t(cs));
    full.insert(full.end(), p + hs, p + hs + ks);
    const int info = is & 0xBF;
    const int size = (is & 0x40) ? 8 : 3;
    std::vector<int> tags;
    const uint8_t* in = p + hs + ks;
    if (info == 33) {
      for (int t = 0; t < 256; ++t)
        if (in[1 + t / 8] & (1 << (t % 8))) tags.push_back(t);
    } else {
      tags.assign(in, in + info);
    }
    if (!full.empty()) {
      const Bytes proper(full.begin(), full.end() - size);
      const uint8_t* part = full.data() + full.size() - size;
      l.tagsPerEntry[full] = int(tags.size());
      for (int t : tags) {
        if (cxIsHolder(part, size))
          l.holders.insert({proper, cxHolderTrid(part, size, uint8_t(t))});
        else
          l.live.insert({proper, cxRowidGet(part, size, uint8_t(t))});
      }
    }
    p += hs + ks + info;
  }
  return l;
}

recFieldValue longValue(int32_t v, bool unknown = false) {
  recFieldValue c{};
  c.type = REC_LONG;
  c.value.longValue = v;
  if (unknown) c.indicator = REC_UNKNOWN;
  return c;
}

void exitSeen(int flags, int status) { std::fprintf(stderr, "EXIT CALLBACK %d %d\n", flags, status); }

class EntryOps : public ::testing::Test {
 protected:
  EntryOps() {
    lp.edit(kObj, [](uint8_t* b) {
      std::memset(b + 64, 0, kBlock - 64);
      b[4] = OBJECTBLK;
      b[5] = NOCHN;
    });
    // The root: an index block, made a leaf with the empty first entry.
    lp.edit(kRoot, [](uint8_t* b) {
      b[4] = IDXBLK;
      b[5] = NOCHN;
    });
    EXPECT_EQ(tmstrt(ctx()), 0);
    cxMasterNote m{};
    m.ixdbk = dbk(kRoot);
    m.ixnum = kIndex;
    m.ixbottom = 1;
    std::vector<uint8_t> n = noteWith(m, RL_IXMSTR, CX_NOTE_PHYSICAL, 2);
    for (int i = 0; i < 8; ++i) n[RLN_DBKEY + i] = uint8_t(dbk(kRoot) >> (56 - 8 * i));
    const QP q = lp.p.lock(0, kRoot, BM_EXCL);
    rlLogAndDo(ctx(), n.data(), q, 0, nullptr);
    lp.p.release(0, q);
    EXPECT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
    // The index in the object cache.
    lp.p.env.pub.omSize = 10;
    EXPECT_EQ(omAllocate(ctx()), 0);
    setUnique(true);
  }
  ~EntryOps() override {
    omFree(ctx());
    cxIxrprSet(0);
  }
  dsmContext* ctx() { return lp.p.as(0); }

  void setUnique(bool unique) {
    omdesc d{};
    d.area = kArea;
    d.objectNumber = kIndex;
    d.objectBlock = dbk(kObj);
    d.objectRoot = dbk(kRoot);
    d.objectAttributes = unique ? OM_ATTR_UNIQUE : 0;
    omDelete(ctx(), OM_INDEX, kIndex);
    ASSERT_EQ(omCreateEntry(ctx(), OM_INDEX, kIndex, &d, OM_LRU), 0);
  }

  Leaf root() {
    const QP q = lp.p.lock(0, kRoot, BM_SHARE);
    Leaf l = readLeaf(lp.p.buf(q)->bt_pblk + kData);
    lp.p.release(0, q);
    return l;
  }

  // The key of (a, b) for the index, b unknown when asked.
  dsmKey key(int32_t a, int32_t b = 0, bool bUnknown = false) {
    recFieldValue c1 = longValue(a), c2 = longValue(b, bUnknown);
    const recFieldValue* comps[] = {&c1, &c2};
    dsmKey k{};
    k.count = 2;
    k.index = kIndex;
    EXPECT_EQ(keyBuild(KEY_KIND_ENTRY, ctx(), comps, kKeyBufferRoom, &k), 0);
    EXPECT_EQ(k.keystr[9], kIndex);
    EXPECT_EQ(cxGetIndexInfo(ctx(), &k, nullptr), 0);
    return k;
  }
  static Bytes proper(const dsmKey& k) { return Bytes(k.keystr + 6, k.keystr + 6 + k.keyLength); }

  int add(dsmKey k, int64_t rowid) {
    const cxRecRef r{1, rowid};
    const Bytes before(k.keystr, k.keystr + 6 + k.keyLength);
    const int rc = cxAddEntry(ctx(), &k, &r, "t", 0);
    EXPECT_EQ(Bytes(k.keystr, k.keystr + 6 + k.keyLength), before);  // given back as it came
    return rc;
  }
  int del(dsmKey k, int64_t rowid) {
    const cxRecRef r{1, rowid};
    return cxDeleteEntry(ctx(), &k, &r, 0, "t");
  }
  int32_t trid() { return ctx()->pusrctl->uc_task; }
  // Keys 0 to 3 added (rowids 10 to 13) and committed, then 0 and 1
  // deleted by a second transaction, also committed: their holders stay.
  void addFourDeleteTwo() {
    ASSERT_EQ(tmstrt(ctx()), 0);
    for (int a = 0; a < 4; ++a) ASSERT_EQ(add(key(a), 10 + a), 0);
    ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
    ASSERT_EQ(tmstrt(ctx()), 0);
    ASSERT_EQ(del(key(0), 10), 0);
    ASSERT_EQ(del(key(1), 11), 0);
    ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
  }

  logtest::LogPool lp{poolOptions()};
};

TEST_F(EntryOps, UniqueIndexDuplicatesHoldersAndTheirReplacement) {
  ASSERT_EQ(tmstrt(ctx()), 0);
  const dsmKey k1 = key(1), k2 = key(2);
  ASSERT_EQ(add(k1, 100), 0);
  ASSERT_EQ(add(k2, 200), 0);
  const Leaf before = root();
  // The same key with the same or another rowid: 1 and nothing changes.
  EXPECT_EQ(add(k1, 100), 1);
  EXPECT_EQ(add(k1, 101), 1);
  EXPECT_EQ(root().live, before.live);
  EXPECT_EQ(root().nment, before.nment);
  // A delete leaves this transaction's holder in place of the entry.
  ASSERT_EQ(del(k1, 100), 0);
  Leaf l = root();
  EXPECT_EQ(l.live, (std::multiset<std::pair<Bytes, int64_t>>{{proper(k2), 200}}));
  EXPECT_EQ(l.holders, (std::multiset<std::pair<Bytes, int32_t>>{{proper(k1), trid()}}));
  // Re-added in the same transaction: the holder is replaced at once.
  ASSERT_EQ(add(k1, 150), 0);
  l = root();
  EXPECT_TRUE(l.holders.empty());
  EXPECT_EQ(l.live.count({proper(k1), 150}), 1u);
  // A holder left by a committed transaction is replaced in the next one.
  ASSERT_EQ(del(k2, 200), 0);
  const int32_t deleter = trid();
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(root().holders, (std::multiset<std::pair<Bytes, int32_t>>{{proper(k2), deleter}}));
  ASSERT_EQ(tmstrt(ctx()), 0);
  ASSERT_NE(trid(), deleter);
  ASSERT_EQ(add(k2, 250), 0);
  l = root();
  EXPECT_TRUE(l.holders.empty());
  EXPECT_EQ(l.live, (std::multiset<std::pair<Bytes, int64_t>>{{proper(k1), 150}, {proper(k2), 250}}));
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
}

TEST_F(EntryOps, UnknownComponentsAreNeverDuplicatesAndLeaveNoHolder) {
  ASSERT_EQ(tmstrt(ctx()), 0);
  const dsmKey u = key(7, 0, true);
  ASSERT_EQ(u.unknown, 1);
  ASSERT_EQ(add(u, 10), 0);
  ASSERT_EQ(add(u, 11), 0);  // not a duplicate in a unique index
  EXPECT_EQ(root().live.count({proper(u), 10}) + root().live.count({proper(u), 11}), 2u);
  ASSERT_EQ(del(u, 10), 0);
  Leaf l = root();
  EXPECT_TRUE(l.holders.empty());
  EXPECT_EQ(l.live, (std::multiset<std::pair<Bytes, int64_t>>{{proper(u), 11}}));
  // Deleting what is not there.
  EXPECT_EQ(del(u, 10), CX_KEY_MISSING);
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
}

TEST_F(EntryOps, RowidsDifferingInTheLastByteShareOneEntry) {
  setUnique(false);
  ASSERT_EQ(tmstrt(ctx()), 0);
  const dsmKey k = key(3);
  struct Case {
    int64_t a, b;
  } cases[] = {{0x1200, 0x12FF}, {0x123456700 + 1, 0x123456700 + 0xFE}};  // 3-byte and 8-byte forms
  for (const Case& c : cases) {
    ASSERT_EQ(add(k, c.a), 0);
    ASSERT_EQ(add(k, c.b), 0);
    EXPECT_EQ(add(k, c.b), 1);  // the same rowid again
  }
  const Leaf l = root();
  EXPECT_EQ(l.live, (std::multiset<std::pair<Bytes, int64_t>>{
                        {proper(k), 0x1200}, {proper(k), 0x12FF},
                        {proper(k), 0x123456701}, {proper(k), 0x1234567FE}}));
  // One entry per rowid form, each with two tags.
  ASSERT_EQ(l.tagsPerEntry.size(), 2u);
  for (const auto& [full, tags] : l.tagsPerEntry) EXPECT_EQ(tags, 2);
  EXPECT_EQ(l.nment, 1 + 4);  // the empty first entry counts one
  ASSERT_EQ(del(k, 0x12FF), 0);
  EXPECT_EQ(root().live.size(), 3u);
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
}

// Random adds and deletes in several transactions against a model of
// (key value, rowid) pairs; the index-content questions answer what the
// model holds.
TEST_F(EntryOps, RandomWorkMatchesTheModel) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique);
    setUnique(unique);
    std::mt19937 rng(unique ? 104 : 105);
    std::multiset<std::pair<int32_t, int64_t>> model;
    auto expected = [&] {
      std::multiset<std::pair<Bytes, int64_t>> m;
      for (const auto& [a, rowid] : model) m.insert({proper(key(a)), rowid});
      return m;
    };
    for (int tx = 0; tx < 5; ++tx) {
      ASSERT_EQ(tmstrt(ctx()), 0);
      for (int i = 0; i < 10; ++i) {
        const int32_t a = int32_t(rng() % 8);
        const int64_t rowid =
            rng() % 2 ? int64_t(rng() % 600 + 1) * 256 + rng() % 3 : (int64_t{1} << 33) + rng() % 300;
        const bool keyThere = std::any_of(model.begin(), model.end(),
                                          [&](const auto& e) { return e.first == a; });
        const bool pairThere = model.count({a, rowid}) > 0;
        if (rng() % 3) {
          const int want = (unique ? keyThere : pairThere) ? 1 : 0;
          ASSERT_EQ(add(key(a), rowid), want) << a << " " << rowid;
          if (!want) model.insert({a, rowid});
        } else {
          const int want = pairThere ? 0 : CX_KEY_MISSING;
          ASSERT_EQ(del(key(a), rowid), want) << a << " " << rowid;
          if (pairThere) model.erase(model.find({a, rowid}));
        }
        ASSERT_EQ(root().live, expected());
      }
      ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
      EXPECT_EQ(cxCheckEntries(ctx(), kIndex), model.empty() ? 0 : 1);
      EXPECT_EQ(cxCountEntries(ctx(), kIndex), model.empty() ? 0 : 1);
    }
    // Empty the index: the holders of ended transactions do not count.
    ASSERT_EQ(tmstrt(ctx()), 0);
    for (const auto& [a, rowid] : std::multiset<std::pair<int32_t, int64_t>>(model))
      ASSERT_EQ(del(key(a), rowid), 0);
    ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
    EXPECT_TRUE(root().live.empty());
    EXPECT_EQ(cxCheckEntries(ctx(), kIndex), 0);
    EXPECT_EQ(cxCountEntries(ctx(), kIndex), 0);
    // cxCountEntries purged the root leaf: no holder is left.
    EXPECT_TRUE(root().holders.empty());
    EXPECT_EQ(root().nment, 1);
  }
}

TEST_F(EntryOps, HoldersOfEndedTransactionsArePurgedOthersKept) {
  addFourDeleteTwo();
  if (HasFatalFailure()) return;
  ASSERT_EQ(tmstrt(ctx()), 0);
  ASSERT_EQ(del(key(2), 12), 0);  // this transaction still lives
  const int32_t live = trid();
  ASSERT_EQ(root().holders.size(), 3u);
  const QP q = lp.p.lock(0, kRoot, BM_EXCL);
  EXPECT_EQ(cxDelLocks(ctx(), q, 1, nullptr), 1);
  EXPECT_EQ(cxDelLocks(ctx(), q, 1, nullptr), 0);  // nothing left to remove
  lp.p.release(0, q);
  const Leaf l = root();
  EXPECT_EQ(l.holders, (std::multiset<std::pair<Bytes, int32_t>>{{proper(key(2)), live}}));
  EXPECT_EQ(l.live, (std::multiset<std::pair<Bytes, int64_t>>{{proper(key(3)), 13}}));
  EXPECT_EQ(cxCheckEntries(ctx(), kIndex), 1);
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
}

// The live-entry check walks past the holders of ended transactions: a
// leaf whose first keys are such holders still holds the live keys after
// them, and only a leaf of holders alone holds none.
TEST_F(EntryOps, HoldersOfEndedTransactionsBeforeLiveKeysLeaveThemCounted) {
  addFourDeleteTwo();
  if (HasFatalFailure()) return;
  Leaf l = root();
  ASSERT_EQ(l.holders.size(), 2u);
  ASSERT_EQ(l.live, (std::multiset<std::pair<Bytes, int64_t>>{{proper(key(2)), 12}, {proper(key(3)), 13}}));
  EXPECT_EQ(cxCheckEntries(ctx(), kIndex), 1);
  ASSERT_EQ(tmstrt(ctx()), 0);
  ASSERT_EQ(del(key(2), 12), 0);
  ASSERT_EQ(del(key(3), 13), 0);
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
  l = root();
  ASSERT_TRUE(l.live.empty());
  ASSERT_EQ(l.holders.size(), 4u);
  EXPECT_EQ(cxCheckEntries(ctx(), kIndex), 0);
}

// A leaf the walk for live entries and holders cannot read whole ends the
// process naming the block (17942): the entries before the damage are not
// all the leaf holds, and the open's "no live entries" or the purge's count
// taken from them would be answered as if they were. The damage lies after
// the ended transactions' holders, before the live keys.
TEST_F(EntryOps, ALeafReadOnlyInPartEndsTheWalkForLiveEntries) {
  addFourDeleteTwo();
  if (HasFatalFailure()) return;
  ASSERT_EQ(cxCheckEntries(ctx(), kIndex), 1);
  // The entries: the empty first one, the holders of keys 0 and 1, then
  // keys 2 and 3, all in the short header form (cs, ks, is).
  std::vector<int> at;
  lp.edit(kRoot, [&](uint8_t* b) {
    idxblk h;
    std::memcpy(&h, b + kData, sizeof h);
    for (int off = IDX_HEADER; off < IDX_HEADER + h.ih_lnent;) {
      at.push_back(off);
      const uint8_t* e = b + kData + off;
      ASSERT_NE(e[0], CX_LONG_MARK);
      off += CX_SHORT_HS + e[1] + (e[2] & CX_INFO_MASK);
    }
  });
  ASSERT_EQ(at.size(), 5u);
  int room = 0;  // the bytes the block's data holds for entries
  {
    const QP q = lp.p.lock(0, kRoot, BM_SHARE);
    uint8_t* data = nullptr;
    int32_t dataLength = 0;
    bmGetBlockPointer2(ctx(), q, &data, &dataLength);
    lp.p.release(0, q);
    room = dataLength - IDX_HEADER;
  }
  ASSERT_GT(room, at.back());
  struct Case {
    const char* what;
    int offset;      // of the byte changed in the block's data, or -1: ih_lnent
    int value;       // its new value
    int reportedAt;  // where the walk stops, from the entries' start
  };
  const Case cases[] = {
      {"a prefix longer than the key before it", at[2], 250, at[2] - IDX_HEADER},
      {"a suffix past the entries' end", at[2] + 1, 255, at[2] - IDX_HEADER},
      {"an entries' length past the block", -1, room + 1, room},
      {"a negative entries' length", -1, -4, 0},
  };
  struct Caller {
    const char* what;
    std::function<int()> run;
  };
  const Caller callers[] = {
      {"the live-entry test", [&] { return cxCheckEntries(ctx(), kIndex); }},
      {"the count, which purges the root", [&] { return cxCountEntries(ctx(), kIndex); }},
      {"the holder walk",
       [&] {
         const QP q = lp.p.lock(0, kRoot, BM_EXCL);
         return cxDelLocks(ctx(), q, 0, nullptr);
       }},
  };
  for (const Case& c : cases) {
    for (const Caller& by : callers) {
      SCOPED_TRACE(std::string(c.what) + ", " + by.what);
      lp.p.env.echo = true;
      EXPECT_EXIT(
          {
            dup2(2, 1);  // the message line goes where the death test reads
            ctx()->exitCallback = reinterpret_cast<dsmVoidFunction>(exitSeen);
            lp.edit(kRoot, [&](uint8_t* b) {
              if (c.offset >= 0) {
                b[kData + c.offset] = uint8_t(c.value);
              } else {
                const int16_t v = int16_t(c.value);
                std::memcpy(b + kData + offsetof(idxblk, ih_lnent), &v, sizeof v);
              }
            });
            std::printf("ANSWER %d\n", by.run());
            std::exit(0);
          },
          ::testing::ExitedWithCode(2),
          "MSG 17942 \\|" + std::to_string(kIndex) + "\\|" + std::to_string(dbk(kRoot)) + "\\|" +
              std::to_string(c.reportedAt));
    }
  }
}

// The count reads the root the object cache names, and purges it, as the
// descent reads a root: a block that is not an index block of the index (a
// leaf stamped with another index's number, a block of another type) ends
// the process with 17311 (the block, the index) before anything of it
// changes. The count purged such a block's holders and answered by its
// rowid count.
TEST_F(EntryOps, TheCountStopsAtARootThatIsNotTheIndexs) {
  addFourDeleteTwo();
  if (HasFatalFailure()) return;
  ASSERT_EQ(root().holders.size(), 2u);
  struct Case {
    const char* what;
    int offset;  // of the byte changed in the block
    uint8_t value;
  };
  const Case cases[] = {
      {"another index's leaf", kData + int(offsetof(idxblk, ih_ixnum)), 50},
      {"a row block", 4, RMBLK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lp.p.env.echo = true;
    EXPECT_EXIT(
        {
          dup2(2, 1);
          ctx()->exitCallback = reinterpret_cast<dsmVoidFunction>(exitSeen);
          lp.edit(kRoot, [&](uint8_t* b) { b[c.offset] = c.value; });
          const int answer = cxCountEntries(ctx(), kIndex);
          lp.edit(kRoot, [&](uint8_t* b) { b[4] = IDXBLK; b[kData + offsetof(idxblk, ih_ixnum)] = kIndex; });
          std::printf("ANSWER %d, %zu holders left\n", answer, root().holders.size());
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), "MSG 17311 \\|" + std::to_string(dbk(kRoot)) + "\\|" +
                                          std::to_string(kIndex));
  }
}

// A delete in a unique index leaves its holder in place of the entry's
// rowid part, which must lie whole in the entry's own suffix. Two rowids of
// one key proper in a unique index (damage: here made while the index was
// not unique) share their part's first bytes, so the second entry's suffix
// holds only its last byte: the holder was written from two bytes before
// the suffix, over the entry's header, and left the leaf unreadable. The
// delete now ends the process (17944) with nothing written or logged.
TEST_F(EntryOps, AHolderThatDoesNotFitItsEntryIsNotWrittenOverItsHeader) {
  setUnique(false);
  ASSERT_EQ(tmstrt(ctx()), 0);
  ASSERT_EQ(add(key(3), 0x1200), 0);
  ASSERT_EQ(add(key(3), 0x1300), 0);
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
  ASSERT_EQ(root().tagsPerEntry.size(), 2u);
  setUnique(true);
  ASSERT_EQ(tmstrt(ctx()), 0);
  lp.p.env.echo = true;
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ctx()->exitCallback = reinterpret_cast<dsmVoidFunction>(exitSeen);
        std::printf("DELETED %d\n", del(key(3), 0x1300));
        std::printf("LIVE %d\n", cxCheckEntries(ctx(), kIndex));
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "MSG 17944 \\|" + std::to_string(kIndex) + "\\|");
  // The one rowid of its key proper takes its holder as before.
  ASSERT_EQ(del(key(1), 0x1200), CX_KEY_MISSING);
  ASSERT_EQ(add(key(1), 0x1200), 0);
  ASSERT_EQ(del(key(1), 0x1200), 0);
  EXPECT_EQ(root().holders, (std::multiset<std::pair<Bytes, int32_t>>{{proper(key(1)), trid()}}));
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
}

TEST_F(EntryOps, MaintenanceOffAndHoldersForbidden) {
  ASSERT_EQ(tmstrt(ctx()), 0);
  ctx()->pdbcontext->noIndexMaint = 1;
  EXPECT_EQ(add(key(1), 5), 0);
  EXPECT_EQ(del(key(1), 5), 0);
  EXPECT_TRUE(root().live.empty());
  ctx()->pdbcontext->noIndexMaint = 0;
  // Each of the three switches stops the holder.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    ASSERT_EQ(add(key(1), 5), 0);
    if (which == 0) ctx()->pdbcontext->pdbpub->noDeleteHolders = 1;
    if (which == 1) ctx()->pdbcontext->noLocking = 1;
    if (which == 2) ctx()->pusrctl->uc_sessionFlags = USRCTL_SESSION_NOHOLDERS;
    ASSERT_EQ(del(key(1), 5), 0);
    EXPECT_TRUE(root().holders.empty());
    EXPECT_TRUE(root().live.empty());
    ctx()->pdbcontext->pdbpub->noDeleteHolders = 0;
    ctx()->pdbcontext->noLocking = 0;
    ctx()->pusrctl->uc_sessionFlags = 0;
  }
  ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
}

// Rollback takes back what the transaction did to the index: its adds are
// removed, its deletes (holders included) put back.
TEST_F(EntryOps, RollbackUndoesAddsAndDeletes) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique);
    setUnique(unique);
    ASSERT_EQ(tmstrt(ctx()), 0);
    ASSERT_EQ(add(key(1), 11), 0);
    ASSERT_EQ(add(key(2), 22), 0);
    ASSERT_EQ(add(key(3), (int64_t{1} << 40) + 3), 0);
    ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
    const Leaf before = root();
    ASSERT_EQ(before.live.size(), 3u);
    ASSERT_EQ(tmstrt(ctx()), 0);
    ASSERT_EQ(add(key(4), 44), 0);
    ASSERT_EQ(del(key(1), 11), 0);
    ASSERT_EQ(del(key(3), (int64_t{1} << 40) + 3), 0);
    ASSERT_EQ(add(key(1), 12), 0);  // replaces this transaction's holder
    EXPECT_EQ(root().holders.size(), unique ? 1u : 0u);
    tmrej(ctx(), 0, nullptr);
    ASSERT_EQ(tmend(ctx(), TM_REJECT, nullptr, 0), 0);
    const Leaf after = root();
    EXPECT_EQ(after.live, before.live);
    EXPECT_TRUE(after.holders.empty());
    // Clean up for the next round.
    ASSERT_EQ(tmstrt(ctx()), 0);
    ASSERT_EQ(del(key(1), 11), 0);
    ASSERT_EQ(del(key(2), 22), 0);
    ASSERT_EQ(del(key(3), (int64_t{1} << 40) + 3), 0);
    ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
    EXPECT_EQ(cxCountEntries(ctx(), kIndex), 0);
  }
}

// A delete that leaves a holder writes it over the entry's rowid part,
// which must lie in the entry's own suffix (17944 ends the process where
// it does not). That holds in a sound unique index because a holder and a
// live entry of one key proper never share rowid bytes: the live entry
// replaces the holder. Many transactions of adds, deletes and re-adds of
// a few keys, in both rowid forms and with rowids sharing all but their
// tag, committed or rolled back, against a std::map of key to rowid: the
// leaf holds what the map says after every step, reads whole, holds no
// holder beside a live entry of its key, and no delete meets 17944 (which
// would end this test's process).
TEST_F(EntryOps, UniqueWorkWithRollbacksNeverLeavesAHolderBesideItsKey) {
  std::mt19937 rng(20261221);
  std::map<int32_t, int64_t> model;
  auto expected = [&] {
    std::multiset<std::pair<Bytes, int64_t>> m;
    for (const auto& [a, rowid] : model) m.insert({proper(key(a, 3 * a - 7)), rowid});
    return m;
  };
  auto rowidOf = [&]() -> int64_t {
    switch (rng() % 4) {
      case 0: return int64_t(rng() % 40 + 1) * 256 + rng() % 4;            // 3-byte form, shared tags
      case 1: return (int64_t{1} << 31) - 1 - int64_t(rng() % 3);          // the last 3-byte rowids
      case 2: return (int64_t{1} << 31) + int64_t(rng() % 3);              // the first 8-byte ones
      default: return (int64_t{1} << 33) + int64_t(rng() % 40) * 256 + rng() % 4;
    }
  };
  int rollbacks = 0, holdersSeen = 0, readds = 0;
  for (int tx = 0; tx < 2000; ++tx) {
    const std::map<int32_t, int64_t> before = model;
    ASSERT_EQ(tmstrt(ctx()), 0);
    const int ops = 1 + int(rng() % 12);
    for (int i = 0; i < ops; ++i) {
      const int32_t a = int32_t(rng() % 10);
      const dsmKey k = key(a, 3 * a - 7);
      const auto it = model.find(a);
      const int dice = int(rng() % 10);
      if (dice < 4) {
        const int64_t rowid = rowidOf();
        const int want = it != model.end() ? 1 : 0;
        readds += want == 0 && before.count(a) && !model.count(a);
        ASSERT_EQ(add(k, rowid), want) << tx << ": add " << a << " " << rowid;
        if (!want) model[a] = rowid;
      } else if (dice < 8 && it != model.end()) {
        ASSERT_EQ(del(k, it->second), 0) << tx << ": delete " << a << " " << it->second;
        model.erase(it);
      } else {
        // A rowid the key does not hold (or a key not there).
        const int64_t rowid = rowidOf();
        if (it != model.end() && it->second == rowid) continue;
        ASSERT_EQ(del(k, rowid), CX_KEY_MISSING) << tx << ": delete missing " << a << " " << rowid;
      }
      const Leaf l = root();
      ASSERT_EQ(l.live, expected()) << tx << "/" << i;
      holdersSeen += int(l.holders.size());
      // The argument itself: no holder beside a live entry of its key.
      for (const auto& [prop, holderTrid] : l.holders)
        for (const auto& [a, rowid] : model)
          ASSERT_NE(prop, proper(key(a, 3 * a - 7))) << tx << "/" << i << ": holder of " << holderTrid
                                                     << " beside rowid " << rowid;
    }
    if (rng() % 3 == 0) {
      tmrej(ctx(), 0, nullptr);
      ASSERT_EQ(tmend(ctx(), TM_REJECT, nullptr, 0), 0);
      model = before;
      ++rollbacks;
    } else {
      ASSERT_EQ(tmend(ctx(), TM_COMMIT, nullptr, 0), 0);
    }
    const QP q = lp.p.lock(0, kRoot, BM_SHARE);
    uint8_t* data = nullptr;
    int32_t dataLength = 0;
    bmGetBlockPointer2(ctx(), q, &data, &dataLength);
    const int whole = cxLeafWhole(reinterpret_cast<idxblk*>(data), dataLength);
    lp.p.release(0, q);
    ASSERT_EQ(whole, -1) << tx;
    const Leaf l = root();
    ASSERT_EQ(l.live, expected()) << tx << (rollbacks ? " after a rollback" : "");
    for (const auto& h : l.holders)
      for (const auto& [a, rowid] : model) ASSERT_NE(h.first, proper(key(a, 3 * a - 7))) << tx;
    ASSERT_EQ(cxCheckEntries(ctx(), kIndex), model.empty() ? 0 : 1) << tx;
  }
  // The work met what the argument is about.
  EXPECT_GT(rollbacks, 500);
  EXPECT_GT(holdersSeen, 2000);
  EXPECT_GT(readds, 100);
}

// ---- fatal rows --------------------------------------------------------------------------


TEST_F(EntryOps, WorkOutsideATransactionAndRowidZeroAreFatal) {
  struct Case {
    const char* what;
    int kind;  // 0 add outside, 1 delete outside, 2 rowid 0
    const char* message;
  } cases[] = {
        {"add outside a transaction", 0, "421"},
      {"delete outside a transaction", 1, "422"},
      {"rowid 0", 2, "122"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lp.p.env.echo = true;
    auto work = [&] {
      dsmKey k = key(1);
      if (c.kind == 2) {
        tmstrt(ctx());
        return cxAddNL(ctx(), &k, 0, "t", 0);
      }
      return c.kind == 0 ? cxAddNL(ctx(), &k, 5, "t", 0) : cxDeleteNL(ctx(), &k, 5, 1, "t");
    };
    // With an exit callback the process ends with status 2 after it.
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the message line goes where the death test reads
          ctx()->exitCallback = reinterpret_cast<dsmVoidFunction>(exitSeen);
          work();
        },
        ::testing::ExitedWithCode(2), std::string("MSG ") + c.message + " (.|\n)*EXIT CALLBACK 2 2");
    // Without one, an armed bracket answers -20033 and the process goes on.
    ctx()->exitCallback = nullptr;
    ctx()->pusrctl->uc_inuse = 1;
    ctx()->ownerId = ctx()->pusrctl->uc_incarnation;
    EXPECT_EQ(dsmBracket(ctx(), "test", [&] { return dsmStatus_t(work()); }), DSM_S_FATAL);
    if (c.kind == 2) tmend(ctx(), TM_REJECT, nullptr, 0);
  }
  EXPECT_TRUE(root().live.empty());
  // An index repair may add keys outside a transaction.
  cxIxrprSet(1);
  dsmKey k = key(4);
  EXPECT_EQ(cxAddNL(ctx(), &k, 9, "t", 0), 0);
  EXPECT_EQ(root().live.count({proper(k), 9}), 1u);
}

}  // namespace

}  // namespace cxentry_test
