// Storage objects through the object API on a database on disk: tables
// and indexes created and deleted in Type I and Type II areas, with their
// `_StorageObject` rows found through index 1026 and their cache entries;
// a rolled-back create leaves no row, no cache entry and its space free;
// the refusals of the create, info, update and truncate calls; the object
// locks by kind; a create whose row cannot be written leaves no cache
// entry; a damaged index entry leading to another object's row finds
// nothing; a row delete that the row refuses keeps the row's entry;
// failed creates and deletes against a model of the objects' space, and a
// power loss at each write try of them and of refused row deletes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/api/dbobject.h"
#include "engine/api/dsmcursor.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmuser.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxtree.h"
#include "engine/index/idxblk_format.h"
#include "engine/index/keyformat.h"
#include "engine/log/rlbi.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/record/rmsvc.h"
#include "engine/record/rmblock_format.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkio.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"
#include "runtime/msg/msg.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"
#include "support/txeview.h"
#include "engine/storage/spacefixture.h"
#include "rowcalls.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmobject_test {
namespace {

constexpr int32_t kTypeOne = 7;
constexpr int32_t kTypeTwo = 8;
constexpr int32_t kBlock = 8192;
constexpr uint32_t kFullOpen = 0x3;

using Seen = daktest::SeenMessage;
using ObjKey = std::pair<uint32_t, int16_t>;  // (type, number)

class Db : public daktest::ObjectDbSession {
 public:
  Db() : ObjectDbSession(kBlock, daktest::typeTwoAreas(), kFullOpen) {}

  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx(), &sp, mode, nullptr, nullptr);
  }
  int64_t areaObject(int32_t area) {
    return int64_t{2} << bkAreaDescOf(ctx(), area)->recbits;
  }
  // The header of the block `dbkey` of `area`.
  bkBlockHeader header(int32_t area, int64_t dbkey) {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(ctx(), area, dbkey, BM_SHARE, &b, nullptr, nullptr);
    bkBlockHeader h{};
    std::memcpy(&h, b, sizeof h);
    bmReleaseBuffer(ctx(), q);
    return h;
  }
  // The object's row through index 1026, decoded: 0, or the find's code.
  int row(uint32_t type, int16_t number, omdesc* d) {
    int64_t rowid = 0;
    if (const int rc = omGetObjectRowId(ctx(), type, number, &rowid)) return rc;
    int16_t n = 0;
    uint32_t t = 0;
    if (omGetObjectRecord(ctx(), rowid, d, &n, &t) != 0) return -99;
    EXPECT_EQ(n, number);
    EXPECT_EQ(t, type);
    return 0;
  }
  bool sawFormat(const std::string& f) const {
    for (const Seen& s : seen)
      if (s.format == f) return true;
    return false;
  }

};

struct Made {
  int rc;
  int16_t number;
  int64_t block, root;
};

Made create(Db& d, int32_t area, int16_t number, uint32_t type, uint32_t attributes = 0,
            int16_t associate = 0, uint32_t associateType = 0) {
  Made m{0, number, -7, -7};
  m.rc = dsmObjectCreate(d.ctx(), area, &m.number, type, attributes, associate, associateType,
                         &m.block, &m.root);
  return m;
}

// Tables and an index in both area kinds: object blocks, roots, rows and
// cache entries as the area kind asks; deleted again, nothing of them
// stays found.
TEST(ObjectApi, CreateAndDeleteTablesAndIndexes) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made t1 = create(d, kTypeOne, 20, OM_TABLE);
  const Made t2 = create(d, kTypeTwo, 21, OM_TABLE);
  const Made ix = create(d, kTypeOne, 30, OM_INDEX, OM_ATTR_UNIQUE, 20, OM_TABLE);
  const Made ix2 = create(d, kTypeTwo, 31, OM_INDEX, 0, 21, OM_TABLE);
  ASSERT_EQ(t1.rc, 0);
  ASSERT_EQ(t2.rc, 0);
  ASSERT_EQ(ix.rc, 0);
  ASSERT_EQ(ix2.rc, 0);

  // Type I: the area's object block, no root; Type II: a block of its own
  // carrying the object's number, and the Type II attribute.
  EXPECT_EQ(t1.block, d.areaObject(kTypeOne));
  EXPECT_EQ(t1.root, 0);
  EXPECT_NE(t2.block, d.areaObject(kTypeTwo));
  EXPECT_EQ(d.header(kTypeTwo, t2.block).bk_type, OBJECTBLK);
  EXPECT_EQ(int16_t(d.header(kTypeTwo, t2.block).objectId), 21);
  EXPECT_EQ(ix.block, d.areaObject(kTypeOne));
  EXPECT_NE(ix.root, 0);
  EXPECT_EQ(d.header(kTypeOne, ix.root).bk_type, IDXBLK);
  EXPECT_NE(ix2.root, 0);
  EXPECT_EQ(d.header(kTypeTwo, ix2.root).bk_type, IDXBLK);

  struct Want {
    uint32_t type;
    int16_t number;
    int32_t area;
    Made made;
    uint32_t attributes;
    int16_t associate;
  };
  const Want wants[] = {
      {OM_TABLE, 20, kTypeOne, t1, 0, 0},
      {OM_TABLE, 21, kTypeTwo, t2, OM_ATTR_TYPE2, 0},
      {OM_INDEX, 30, kTypeOne, ix, OM_ATTR_UNIQUE, 20},
      {OM_INDEX, 31, kTypeTwo, ix2, 0, 21},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.number);
    omdesc r{};
    ASSERT_EQ(d.row(w.type, w.number, &r), 0);
    EXPECT_EQ(r.area, w.area);
    EXPECT_EQ(r.objectBlock, w.made.block);
    EXPECT_EQ(r.objectRoot, w.made.root);
    EXPECT_EQ(r.objectAttributes, w.attributes);
    EXPECT_EQ(r.objectAssociate, w.associate);
    int32_t area = -1;
    uint32_t attributes = 99;
    int64_t block = -1, root = -1;
    ASSERT_EQ(dsmObjectInfo(d.ctx(), w.number, w.type, &area, &attributes, nullptr, nullptr,
                            &block, &root),
              0);
    EXPECT_EQ(area, w.area);
    EXPECT_EQ(attributes, w.attributes);
    EXPECT_EQ(block, w.made.block);
    EXPECT_EQ(root, w.made.root);
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);

  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.number);
    EXPECT_EQ(dsmObjectDelete(d.ctx(), w.number, w.type, 0), 0);
    omdesc r{};
    EXPECT_EQ(d.row(w.type, w.number, &r), OM_NOT_FOUND);
    EXPECT_EQ(dsmObjectInfo(d.ctx(), w.number, w.type, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
              OM_NOT_FOUND);
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The index layer trusts a remembered (block, update counter) pair of an
// index block while the counter is the one seen (a cursor's saved leaf,
// the crossing into the next leaf, the searched positions' cache), so a
// block must never come back with a counter it had before. A Type II
// index's cluster, given to the free-cluster list by the index's delete
// and taken by the next index made in the area, is formatted keeping each
// block's counter (its data cleared, its header not), and the format
// raises the first block's: every block of the cluster that a note ever
// changed comes back above the counter it had (oracle: the counters read
// before the delete).
TEST(ObjectApi, AClusterOfADeletedIndexMadeAgainKeepsItsCountersRising) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeTwo, 21, OM_TABLE).rc, 0);
  const Made first = create(d, kTypeTwo, 31, OM_INDEX, 0, 21, OM_TABLE);
  ASSERT_EQ(first.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  const bkAreaDesc* a = bkAreaDescOf(d.ctx(), kTypeTwo);
  ASSERT_NE(a, nullptr);
  ASSERT_GT(a->clusterSize, 1);
  std::vector<uint32_t> before;
  for (int i = 0; i < a->clusterSize; ++i)
    before.push_back(d.header(kTypeTwo, first.block + (int64_t{i} << a->recbits)).bk_updctr);
  ASSERT_GT(d.header(kTypeTwo, first.root).bk_updctr, 0u);

  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(dsmObjectDelete(d.ctx(), 31, OM_INDEX, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made again = create(d, kTypeTwo, 32, OM_INDEX, 0, 21, OM_TABLE);
  ASSERT_EQ(again.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  ASSERT_EQ(again.block, first.block) << "the freed cluster was not taken again";
  int lived = 0;
  for (int i = 0; i < a->clusterSize; ++i) {
    const int64_t dbkey = first.block + (int64_t{i} << a->recbits);
    // A block no note ever changed (counter 0) was never an index block
    // anything could have seen.
    if (before[size_t(i)] == 0) continue;
    ++lived;
    EXPECT_GT(d.header(kTypeTwo, dbkey).bk_updctr, before[size_t(i)]) << "block " << i;
  }
  EXPECT_GE(lived, 2);  // the object block and the root at least
}

// A rolled-back create leaves no row and no cache entry, and gives the
// index's root block back: the same index made again gets it again.
TEST(ObjectApi, RollbackLeavesNoObject) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made t = create(d, kTypeTwo, 40, OM_TABLE);
  const Made ix = create(d, kTypeOne, 41, OM_INDEX, OM_ATTR_UNIQUE, 40, OM_TABLE);
  ASSERT_EQ(t.rc, 0);
  ASSERT_EQ(ix.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0) << [&] {
    std::string all;
    for (const Seen& s : d.seen) {
      all += std::to_string(s.number) + " " + s.format;
      for (auto i : s.ints) all += " " + std::to_string(i);
      all += "\n";
    }
    return all;
  }();

  for (const auto& [type, number] : {std::pair{OM_TABLE, int16_t(40)}, {OM_INDEX, int16_t(41)}}) {
    SCOPED_TRACE(number);
    omdesc r{};
    EXPECT_EQ(d.row(type, number, &r), OM_NOT_FOUND);
    EXPECT_EQ(dsmObjectInfo(d.ctx(), number, type, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
              OM_NOT_FOUND);
  }

  // The index root went back to the free chain.
  EXPECT_EQ(d.header(kTypeOne, ix.root).bk_type, FREEBLK);
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made again = create(d, kTypeTwo, 40, OM_TABLE);
  const Made ixAgain = create(d, kTypeOne, 41, OM_INDEX, OM_ATTR_UNIQUE, 40, OM_TABLE);
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(ixAgain.rc, 0);
  EXPECT_EQ(ixAgain.root, ix.root);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The refusals, each with its code; nothing is made by a refused create.
TEST(ObjectApi, Refusals) {
  Db d;
  ASSERT_TRUE(d.ok());

  // A pseudo table answers without the cache.
  const omCache* lru = omPart(d.ctx(), OM_LRU);
  ASSERT_NE(lru, nullptr);
  const uint32_t lookups = lru->lookups;
  int32_t area = -1;
  uint32_t attributes = 9, associateType = 9;
  int16_t associate = 0;
  int64_t block = -1, root = -1;
  EXPECT_EQ(dsmObjectInfo(d.ctx(), -20000, OM_TABLE, &area, &attributes, &associate,
                          &associateType, &block, &root),
            0);
  EXPECT_EQ(area, 0);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(associate, -20000);
  EXPECT_EQ(associateType, 2u);
  EXPECT_EQ(block, 0);
  EXPECT_EQ(root, 0);
  EXPECT_EQ(lru->lookups, lookups);

  EXPECT_EQ(dsmObjectTruncate(), -1);

  // An update outside a transaction.
  EXPECT_EQ(dsmObjectUpdate(d.ctx(), kTypeOne, 20, OM_TABLE, 0, 0, 0, 0, 0, 0x100),
            DSM_S_NO_TRANSACTION);

  // Moves: a system index stays (-20042), a table into its own area.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeOne, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(create(d, kTypeOne, 1000, OM_INDEX, 0, 20, OM_TABLE).rc, 0);
  EXPECT_EQ(dsmObjectUpdate(d.ctx(), kTypeTwo, 1000, OM_INDEX, 0, 20, OM_TABLE, 0, 0,
                            DB_OBJUPD_MOVE_INDEX),
            DB_OBJ_INDEX_NOT_MOVABLE);
  EXPECT_EQ(dsmObjectUpdate(d.ctx(), kTypeOne, 20, OM_TABLE, 0, 0, 0, 0, 0,
                            DB_OBJUPD_MOVE_TABLE),
            DB_OBJ_BAD_MOVE_AREA);
  // Neither refused move changed the rows.
  omdesc r{};
  ASSERT_EQ(d.row(OM_INDEX, 1000, &r), 0);
  EXPECT_EQ(r.area, kTypeOne);
  ASSERT_EQ(d.row(OM_TABLE, 20, &r), 0);
  EXPECT_EQ(r.area, kTypeOne);

  // Bad areas: each refusal logs the line with the area and makes nothing.
  struct BadArea {
    int32_t area;
    dsmStatus_t rc;
  };
  const int32_t slots = d.ctx()->pdbcontext->pbkAreas->slots;
  const BadArea bad[] = {
      {3, DSM_S_AREA_UNUSABLE},       // no such area
      {40000, DSM_S_AREA_NUMBER_TOO_LARGE},
      {slots, DSM_S_AREA_NUMBER_TOO_LARGE},  // one past the area table
      {-1, DSM_S_AREA_NUMBER_TOO_LARGE},
  };
  for (const BadArea& b : bad) {
    SCOPED_TRACE(b.area);
    d.seen.clear();
    const Made m = create(d, b.area, 50, OM_TABLE);
    EXPECT_EQ(m.rc, b.rc);
    EXPECT_EQ(m.block, 0);
    ASSERT_EQ(d.seen.size(), 1u);
    EXPECT_EQ(d.seen[0].format, "Invalid Area #%i for object creation.");
    ASSERT_EQ(d.seen[0].ints.size(), 1u);
    EXPECT_EQ(d.seen[0].ints[0], b.area);
    EXPECT_EQ(d.row(OM_TABLE, 50, &r), OM_NOT_FOUND);
  }
  int16_t* none = nullptr;
  EXPECT_EQ(dsmObjectCreate(d.ctx(), kTypeOne, none, OM_TABLE, 0, 0, 0, nullptr, nullptr),
            DSM_S_OBJ_CREATE_FAILED);

  // The encryption area takes only its own numbers (indexes -1419 to
  // -1401, tables -339 to -321): the next one past either end is refused
  // and made nowhere.
  MSTRBLK* mb = d.ctx()->pdbcontext->pmstrblk;
  mb->mb_encPolicyArea = kTypeOne;
  struct Outside {
    uint32_t type;
    int16_t number;
  };
  for (const Outside& o : {Outside{OM_INDEX, -1420}, Outside{OM_INDEX, -1400},
                           Outside{OM_TABLE, -340}, Outside{OM_TABLE, -320}}) {
    SCOPED_TRACE(o.number);
    d.seen.clear();
    const bool index = o.type == OM_INDEX;
    const Made m = create(d, kTypeOne, o.number, o.type, 0, index ? 20 : 0, index ? OM_TABLE : 0);
    EXPECT_EQ(m.rc, DSM_S_AREA_UNUSABLE);
    EXPECT_TRUE(d.sawFormat("%BCan not create the object in encryption area."));
    EXPECT_EQ(d.row(o.type, o.number, &r), OM_NOT_FOUND);
  }
  mb->mb_encPolicyArea = 0;

  // A read-only user deletes nothing: the rows and the cache keep both.
  d.ctx()->pusrctl->uc_readOnly = 1;
  EXPECT_EQ(dsmObjectDelete(d.ctx(), 1000, OM_INDEX, 0), DSM_S_OBJ_READONLY);
  EXPECT_EQ(dsmObjectDelete(d.ctx(), 20, OM_TABLE, 0), DSM_S_OBJ_READONLY);
  d.ctx()->pusrctl->uc_readOnly = 0;
  EXPECT_EQ(d.row(OM_INDEX, 1000, &r), 0);
  EXPECT_EQ(d.row(OM_TABLE, 20, &r), 0);
  omdesc cached{};
  EXPECT_EQ(omFetch(d.ctx(), OM_TABLE, 20, &cached), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// Attribute bits set and cleared in the stored row, the limits written,
// and the cache entry dropped so the next lookup reads the row.
TEST(ObjectApi, UpdateRewritesTheRow) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeOne, 60, OM_TABLE, 0x11).rc, 0);
  omdesc want{};
  want.objectAttributes = 0x40;
  ASSERT_EQ(dbObjectUpdateRec(d.ctx(), 60, OM_TABLE, &want, DB_OBJUPD_SET_ATTR, 0), 0);
  EXPECT_EQ(want.objectAttributes, 0x51u);
  want.objectAttributes = 0x01;
  ASSERT_EQ(dbObjectUpdateRec(d.ctx(), 60, OM_TABLE, &want, DB_OBJUPD_CLEAR_ATTR, 0), 0);
  EXPECT_EQ(want.objectAttributes, 0x50u);
  want.createLimit = 111;
  want.tossLimit = 222;
  ASSERT_EQ(dbObjectUpdateRec(d.ctx(), 60, OM_TABLE, &want,
                              DB_OBJUPD_CREATE_LIMIT | DB_OBJUPD_TOSS_LIMIT, 0),
            0);
  omdesc r{};
  ASSERT_EQ(d.row(OM_TABLE, 60, &r), 0);
  EXPECT_EQ(r.objectAttributes, 0x50u);
  EXPECT_EQ(r.createLimit, 111);
  EXPECT_EQ(r.tossLimit, 222);
  EXPECT_EQ(omRemoveFromChain(d.ctx(), OM_TABLE, 60, OM_LRU), nullptr);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// dsmObjectUpdate carries no create or toss limit: asked to set one
// (flags 0x20, 0x40) it wrote the empty descriptor's 0 over the row's
// limits. It refuses instead, message 17941, and nothing of the request
// is done, the other fields it names neither.
TEST(ObjectApi, AnUpdateWithoutLimitValuesIsRefusedAndKeepsTheLimits) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeOne, 60, OM_TABLE).rc, 0);
  omdesc want{};
  want.createLimit = 111;
  want.tossLimit = 222;
  want.objectAssociate = 5;
  ASSERT_EQ(dbObjectUpdateRec(d.ctx(), 60, OM_TABLE, &want,
                              DB_OBJUPD_CREATE_LIMIT | DB_OBJUPD_TOSS_LIMIT | DB_OBJUPD_ASSOCIATE, 0),
            0);
  for (const uint32_t flags : {DB_OBJUPD_TOSS_LIMIT, DB_OBJUPD_CREATE_LIMIT,
                               DB_OBJUPD_TOSS_LIMIT | DB_OBJUPD_CREATE_LIMIT,
                               DB_OBJUPD_CREATE_LIMIT | DB_OBJUPD_ASSOCIATE}) {
    SCOPED_TRACE(flags);
    d.seen.clear();
    EXPECT_EQ(dsmObjectUpdate(d.ctx(), kTypeOne, 60, OM_TABLE, 0, 9, 0, 0, 0, flags),
              DSM_S_OBJ_NO_LIMIT_VALUES);
    const auto m = std::find_if(d.seen.begin(), d.seen.end(), [](const Seen& x) { return x.number == 17941; });
    ASSERT_NE(m, d.seen.end());
    ASSERT_EQ(m->ints.size(), 2u);
    EXPECT_EQ(uint32_t(m->ints[0]), flags & (DB_OBJUPD_TOSS_LIMIT | DB_OBJUPD_CREATE_LIMIT));
    EXPECT_EQ(m->ints[1], 60);
    omdesc r{};
    ASSERT_EQ(d.row(OM_TABLE, 60, &r), 0);
    EXPECT_EQ(r.createLimit, 111);
    EXPECT_EQ(r.tossLimit, 222);
    EXPECT_EQ(r.objectAssociate, 5);
  }
  // The flags it has values for still go through.
  EXPECT_EQ(dsmObjectUpdate(d.ctx(), kTypeOne, 60, OM_TABLE, 0, 9, 0, 0, 0, DB_OBJUPD_ASSOCIATE), 0);
  omdesc r{};
  ASSERT_EQ(d.row(OM_TABLE, 60, &r), 0);
  EXPECT_EQ(r.objectAssociate, 9);
  EXPECT_EQ(r.createLimit, 111);
  EXPECT_EQ(r.tossLimit, 222);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// Number 0 (a table) and -1 (an index) ask for new numbers: a table the
// next after the highest in use, an index never one of the system range.
TEST(ObjectApi, NewNumbers) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made t = create(d, 0, 0, OM_TABLE);
  ASSERT_EQ(t.rc, 0);
  EXPECT_GT(t.number, 0);
  const Made ix = create(d, 0, -1, OM_INDEX, OM_ATTR_UNIQUE, t.number, OM_TABLE);
  ASSERT_EQ(ix.rc, 0);
  EXPECT_GT(ix.number, 0);
  EXPECT_FALSE(ix.number >= 994 && ix.number <= 1093);
  // Area 0 is the schema area.
  omdesc r{};
  ASSERT_EQ(d.row(OM_TABLE, t.number, &r), 0);
  EXPECT_EQ(r.area, 6);
  ASSERT_EQ(d.row(OM_INDEX, ix.number, &r), 0);
  EXPECT_EQ(r.area, 6);
  EXPECT_EQ(r.objectRoot, ix.root);
  // A second table takes another number.
  const Made t2 = create(d, 0, 0, OM_TABLE);
  ASSERT_EQ(t2.rc, 0);
  EXPECT_NE(t2.number, t.number);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The template record's rowid comes from field 9 of the table's `_File`
// row found through index 1032; a table without a `_File` row gets -1.
TEST(ObjectApi, TemplateIdFromTheFileRow) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, 6, -1, OM_TABLE).rc, 0);
  ASSERT_EQ(create(d, 6, 1032, OM_INDEX, OM_ATTR_UNIQUE, -1, OM_TABLE).rc, 0);
  // `_File` rows of tables 20 and 22: field 9 their template's rowid.
  struct FileRow {
    int32_t table;
    int64_t templateRowid;
    int64_t rowid;
  };
  FileRow rows[] = {{20, 4242, 0}, {22, int64_t{1} << 40, 0}};
  for (FileRow& f : rows) {
    std::vector<uint8_t> buf(256);
    uint32_t len = 0;
    ASSERT_EQ(recRecordInit(-1, buf.data(), uint32_t(buf.size()), &len, 12), REC_OK);
    ASSERT_EQ(recPutLONG(buf.data(), uint32_t(buf.size()), &len, 2, 0, f.table, REC_VALUE), REC_OK);
    ASSERT_EQ(recPutLONG64(buf.data(), uint32_t(buf.size()), &len, 9, 0, f.templateRowid,
                           REC_VALUE),
              REC_OK);
    dsmRecord r;
    r.table = -1;
    r.pbuffer = buf.data();
    r.recLength = len;
    r.maxLength = len;
    ASSERT_EQ(dsmRecordCreate(d.ctx(), &r, 0), 0);
    f.rowid = r.recid;
    ASSERT_EQ(rowcalls::addFileRowEntry(d.ctx(), f.table, r.recid), 0);
  }
  for (const FileRow& f : rows) {
    SCOPED_TRACE(f.table);
    int64_t id = -7;
    std::vector<uint8_t> copy(256);
    dsmRecord out;
    out.pbuffer = copy.data();
    out.maxLength = uint32_t(copy.size());
    ASSERT_EQ(dbRecordGetTemplateId(d.ctx(), int16_t(f.table), &id, &out), 0);
    EXPECT_EQ(id, f.templateRowid);
    EXPECT_EQ(out.recid, f.rowid);
    int32_t table = 0;
    uint32_t ind = 0;
    ASSERT_EQ(recGetLONG(copy.data(), 2, 0, &table, &ind, copy.data() + out.recLength), REC_OK);
    EXPECT_EQ(table, f.table);
  }
  d.seen.clear();
  int64_t id = -7;
  EXPECT_EQ(dbRecordGetTemplateId(d.ctx(), 21, &id, nullptr), -1);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(d.sawFormat("%LdbRecordGetTemplateId: endloop %l"));
  // No place for the answer, or no context: refused, the record untouched.
  dsmRecord out;
  out.recid = 99;
  EXPECT_EQ(dbRecordGetTemplateId(d.ctx(), 20, nullptr, &out), DSM_S_INVALID_CONTEXT);
  EXPECT_EQ(dbRecordGetTemplateId(nullptr, 20, &id, &out), DSM_S_INVALID_CONTEXT);
  EXPECT_EQ(out.recid, 99);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// Locks by object kind: what reaches the lock manager, the refusals, the
// read-only user's locks that are never taken, the schema lock's report.
TEST(ObjectApi, LocksByKind) {
  Db d;
  ASSERT_TRUE(d.ok());
  lkStandinClear();
  EXPECT_EQ(dsmObjectLock(d.ctx(), 20, DSMOBJECT_TABLE, 77, LK_X, 0, "t"), 0);
  EXPECT_EQ(dsmObjectLock(d.ctx(), 20, DSMOBJECT_RECORD, 77, LK_S, 0, "r"), 0);
  int count = 0;
  const lkStandinEvent* e = lkStandinEvents(&count);
  // The row lock goes through the record-lock call, which keeps no lock
  // table (and records nothing) yet: only the table lock shows.
  ASSERT_EQ(count, 1);
  EXPECT_EQ(e[0].code, LK_KIND_TABLE);
  EXPECT_EQ(e[0].name.table, 20);
  EXPECT_EQ(e[0].name.rowid, 0);
  EXPECT_EQ(e[0].request, LK_X);

  struct Bad {
    int32_t kind;
    uint32_t mode;
    dsmStatus_t rc;
  };
  const Bad bad[] = {
      {DSMOBJECT_RECORD, LK_IX, DB_OBJ_BAD_LOCK},
      {DSMOBJECT_SCHEMA, LK_IS, DB_OBJ_BAD_LOCK},
      {3, LK_S, DB_OBJ_BAD_LOCK},
      {0, LK_S, DB_OBJ_BAD_LOCK},
      {10, LK_S, DB_OBJ_BAD_LOCK},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.kind);
    EXPECT_EQ(dsmObjectLock(d.ctx(), 20, b.kind, 1, b.mode, 0, "x"), b.rc);
  }
  EXPECT_EQ(dsmObjectUnlock(d.ctx(), 20, 5, 0, LK_S, "x"), DSM_S_OBJ_BAD_KIND);
  EXPECT_EQ(dsmObjectUnlock(d.ctx(), 20, DSMOBJECT_SCHEMA, 0, LK_IX, "x"),
            DSM_S_OBJ_BAD_LOCK_MODE);
  // Virtual tables: nothing released.
  lkStandinClear();
  EXPECT_EQ(dsmObjectUnlock(d.ctx(), -20000, DSMOBJECT_RECORD, 5, LK_S, "x"), 0);
  lkStandinEvents(&count);
  EXPECT_EQ(count, 0);

  // The schema lock: taken, reported, released.
  uint32_t mode = 99;
  ASSERT_EQ(dsmObjectLock(d.ctx(), 0, DSMOBJECT_SCHEMA, 0, LK_S, 0, "s"), 0);
  EXPECT_EQ(dsmObjectLockInfo(d.ctx(), 0, DSMOBJECT_SCHEMA, 0, &mode), 0);
  EXPECT_EQ(mode, 4u);
  EXPECT_EQ(dsmObjectUnlock(d.ctx(), 0, DSMOBJECT_SCHEMA, 0, LK_S, "s"), 0);
  EXPECT_EQ(dsmObjectLockInfo(d.ctx(), 0, DSMOBJECT_SCHEMA, 0, &mode), 0);
  EXPECT_EQ(mode, 0u);

  // Index and area locks are not reported: the log line and -1.
  d.seen.clear();
  EXPECT_EQ(dsmObjectLockInfo(d.ctx(), 5, DSMOBJECT_INDEX, 0, &mode), -1);
  EXPECT_EQ(dsmObjectLockInfo(d.ctx(), 5, DSMOBJECT_AREA, 0, &mode), -1);
  EXPECT_EQ(dsmObjectLockInfo(d.ctx(), 5, 3, 0, &mode), -1);
  ASSERT_EQ(d.seen.size(), 3u);
  EXPECT_EQ(d.seen[0].format, "%LdbObjectLockInfo: parameter %s unsupported");
  EXPECT_EQ(d.seen[0].texts, std::vector<std::string>{"DSMOBJECT_INDEX"});
  EXPECT_EQ(d.seen[1].texts, std::vector<std::string>{"DSMOBJECT_AREA"});
  EXPECT_EQ(d.seen[2].format, "%LdbObjectLockInfo: unknown Object");
  // No place for the held mode: refused for every kind, nothing written.
  for (const int32_t kind : {DSMOBJECT_TABLE, DSMOBJECT_RECORD, DSMOBJECT_SCHEMA, DSMOBJECT_INDEX}) {
    SCOPED_TRACE(kind);
    const daktest::ForkedEnd end = daktest::forkChild(
        [&] { CHILD_CHECK(dsmObjectLockInfo(d.ctx(), 20, kind, 1, nullptr) == -1); });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, 0) << end.out;
  }

  // A read-only user takes no table lock and holds nothing.
  d.ctx()->pusrctl->uc_readOnly = 1;
  lkStandinClear();
  EXPECT_EQ(dsmObjectLock(d.ctx(), 20, DSMOBJECT_TABLE, 0, LK_X, 0, "t"), 0);
  lkStandinEvents(&count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(dsmObjectLockInfo(d.ctx(), 20, DSMOBJECT_TABLE, 0, &mode), 0);
  EXPECT_EQ(mode, 0u);
  int16_t n = 70;
  EXPECT_EQ(dsmObjectCreate(d.ctx(), kTypeOne, &n, OM_TABLE, 0, 0, 0, nullptr, nullptr),
            DSM_S_OBJ_READONLY);
  d.ctx()->pusrctl->uc_readOnly = 0;
}


// The record locks that reach the record-lock call, by rowid.
std::vector<int64_t> recordLocksAsked;
int askRecordLock(dsmContext*, int32_t, int64_t rowid, int, const char*) {
  recordLocksAsked.push_back(rowid);
  return 0;
}

// A record lock, or its release, names its row by a rowid of 1 or more:
// rowid 0 is the name of the table's own lock. A record lock without one
// took the whole table's lock name, and its release let go of the table
// lock the caller held. Both are refused (-1) with nothing asked of the
// lock manager; a row's lock goes as before.
TEST(ObjectApi, ARecordLockWithoutARowidIsRefused) {
  Db d;
  ASSERT_TRUE(d.ok());
  recordLocksAsked.clear();
  lkStandinSetRecordLock(&askRecordLock);
  struct Restore {
    ~Restore() { lkStandinSetRecordLock(nullptr); }
  } restore;
  ASSERT_EQ(dsmObjectLock(d.ctx(), 20, DSMOBJECT_TABLE, 0, LK_X, 0, "t"), 0);
  lkStandinClear();
  int count = 0;
  for (const int64_t rowid : {int64_t{0}, int64_t{-1}, int64_t{-3000000000}}) {
    SCOPED_TRACE(rowid);
    for (const uint32_t mode : {LK_S, LK_X}) {
      EXPECT_EQ(dsmObjectLock(d.ctx(), 20, DSMOBJECT_RECORD, rowid, mode, 0, "r"), -1);
      EXPECT_EQ(dsmObjectUnlock(d.ctx(), 20, DSMOBJECT_RECORD, rowid, mode, "r"), -1);
      EXPECT_EQ(dsmObjectUnlock(d.ctx(), 20, DSMOBJECT_RECORD, rowid, mode | LK_IS, "r"), -1);
    }
  }
  EXPECT_TRUE(recordLocksAsked.empty());
  lkStandinEvents(&count);
  EXPECT_EQ(count, 0) << "the table lock was released or put back";
  // A row's lock and release.
  EXPECT_EQ(dsmObjectLock(d.ctx(), 20, DSMOBJECT_RECORD, 1, LK_X, 0, "r"), 0);
  EXPECT_EQ(recordLocksAsked, std::vector<int64_t>{1});
  EXPECT_EQ(dsmObjectUnlock(d.ctx(), 20, DSMOBJECT_RECORD, 1, LK_X, "r"), 0);
  const lkStandinEvent* e = lkStandinEvents(&count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(e[0].what, 'r');
  EXPECT_EQ(e[0].name.table, 20);
  EXPECT_EQ(e[0].name.rowid, 1);
  // The table lock, by its own kind.
  lkStandinClear();
  EXPECT_EQ(dsmObjectUnlock(d.ctx(), 20, DSMOBJECT_TABLE, 0, LK_X, "t"), 0);
  e = lkStandinEvents(&count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(e[0].name.rowid, 0);
}

// What a refused create must leave as it found: the area object blocks of
// both areas (their chains, marks and free-cluster lists) and the number of
// `_StorageObject` rows, counted by a scan of the table's rows.
struct Space {
  std::string typeOne, typeTwo;
  int rows;
  bool operator==(const Space&) const = default;
};

// The `_StorageObject` rows a table scan finds (at most 10,000).
int storageObjectRows(dsmContext* ctx) {
  rmScan scan;
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &scan.obj);
  int rows = 0;
  for (int mode = 1; rows < 10000; mode = 0) {
    rmFound f;
    if (rmRecordFind(ctx, &scan, mode, 0, &f) != 0) break;
    ++rows;
    ++scan.slot;
  }
  return rows;
}

// The `_StorageObject` rows a table scan finds, checked against index
// 1026: each row's (type, number) must lead to that row, and each of
// `objects` that the index finds must lead to a row the scan found. ""
// when they agree, else one line per disagreement.
std::string rowsAgainstIndex(dsmContext* ctx, const std::vector<ObjKey>& objects) {
  std::set<int64_t> rows;
  std::string out;
  rmScan scan;
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &scan.obj);
  for (int mode = 1; rows.size() < 10000; mode = 0) {
    rmFound f;
    if (rmRecordFind(ctx, &scan, mode, 0, &f) != 0) break;
    ++scan.slot;
    rows.insert(f.rowid);
    const std::string at = "row " + std::to_string(f.rowid);
    omdesc r{};
    int16_t n = 0;
    uint32_t t = 0;
    if (omGetObjectRecord(ctx, f.rowid, &r, &n, &t) != 0) {
      out += at + " unreadable\n";
      continue;
    }
    int64_t found = 0;
    const int rc = omGetObjectRowId(ctx, t, n, &found);
    if (rc != 0 || found != f.rowid)
      out += at + " of " + std::to_string(t) + "/" + std::to_string(n) + ": its key finds " +
             (rc != 0 ? "nothing" : "row " + std::to_string(found)) + "\n";
  }
  for (const ObjKey& k : objects) {
    int64_t found = 0;
    if (omGetObjectRowId(ctx, k.first, k.second, &found) == 0 && rows.count(found) == 0)
      out += "the entry of " + std::to_string(k.first) + "/" + std::to_string(k.second) +
             " names row " + std::to_string(found) + ", which the scan does not find\n";
  }
  return out;
}

Space space(Db& d) {
  auto body = [&](int32_t area) {
    uint8_t* b = nullptr;
    uint8_t* body = nullptr;
    int32_t length = 0;
    const QP q = bmLocateBuffer2(d.ctx(), area, d.areaObject(area), BM_SHARE, &b, &body, &length);
    std::string image(reinterpret_cast<const char*>(body), sizeof(OBJBLK));
    bmReleaseBuffer(d.ctx(), q);
    return image;
  };
  return Space{body(kTypeOne), body(kTypeTwo), storageObjectRows(d.ctx())};
}

// A create of a number that an object of the type already has is refused
// before anything is made: no second object block or index root, no second
// row, and the cache still answers the first object.
TEST(ObjectApi, CreateOfANumberInUseMakesNothing) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE);
  const Made index = create(d, kTypeOne, 30, OM_INDEX, OM_ATTR_UNIQUE, 20, OM_TABLE);
  const Made other = create(d, kTypeTwo, 0, 1024);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(index.rc, 0);
  ASSERT_EQ(other.rc, 0);
  struct Again {
    int32_t area;
    uint32_t type;
    int16_t number;
    const Made* first;
  };
  const Again cases[] = {
      {kTypeTwo, OM_TABLE, 20, &table}, {kTypeOne, OM_TABLE, 20, &table},
      {kTypeOne, OM_INDEX, 30, &index}, {kTypeTwo, OM_INDEX, 30, &index},
      {kTypeTwo, 1024, 7, &other},  // any other type is number 0
  };
  const Space before = space(d);
  ASSERT_GE(before.rows, 3);
  for (const Again& a : cases) {
    SCOPED_TRACE(std::to_string(a.type) + "/" + std::to_string(a.number) + " in " +
                 std::to_string(a.area));
    const bool isIndex = a.type == OM_INDEX;
    const Made m = create(d, a.area, a.number, a.type, 0, isIndex ? 20 : 0, isIndex ? OM_TABLE : 0);
    EXPECT_EQ(m.rc, DSM_S_OBJ_CREATE_FAILED);
    EXPECT_EQ(m.block, 0);
    EXPECT_TRUE(space(d) == before);
    int32_t area = -1;
    int64_t block = -1, root = -1;
    ASSERT_EQ(dsmObjectInfo(d.ctx(), a.first->number, a.type, &area, nullptr, nullptr, nullptr,
                            &block, &root),
              0);
    EXPECT_EQ(block, a.first->block);
    EXPECT_EQ(root, a.first->root);
    omdesc r{};
    ASSERT_EQ(d.row(a.type, a.first->number, &r), 0);
    EXPECT_EQ(r.objectBlock, a.first->block);
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  // The first objects go as they came.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  EXPECT_EQ(dsmObjectDelete(d.ctx(), 30, OM_INDEX, 0), 0);
  EXPECT_EQ(dsmObjectDelete(d.ctx(), 20, OM_TABLE, 0), 0);
  omdesc r{};
  EXPECT_EQ(d.row(OM_TABLE, 20, &r), OM_NOT_FOUND);
  EXPECT_EQ(d.row(OM_INDEX, 30, &r), OM_NOT_FOUND);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The lock manager refuses the record lock of the `_StorageObject` row's
// index entry (a full lock table, a timed-out wait): the row cannot be
// written after the create made its object block and cache entry.
constexpr int kRowLockRefused = -1210;
int refuseObjectRowLock(dsmContext*, int32_t table, int64_t, int, const char* name) {
  return table == DB_STORAGE_OBJECT_TABLE && name && std::strcmp(name, "_storageObject") == 0
             ? kRowLockRefused
             : 0;
}
// A test hook, set through `Set`, for the guard's life; cleared after.
template <auto Set, auto Hook>
struct HookSet {
  HookSet() { Set(Hook); }
  ~HookSet() { Set(nullptr); }
  HookSet(const HookSet&) = delete;
  HookSet& operator=(const HookSet&) = delete;
};
using RefuseObjectRows = HookSet<lkStandinSetRecordLock, refuseObjectRowLock>;

// A create whose row cannot be written fails and leaves no cache entry:
// the object is not found, by its row or by the cache, even when the caller
// commits anyway; a later create of the number is answered, by the cache as
// by its row, with the blocks it made, not those of the failed one.
TEST(ObjectApi, CreateWhoseRowFailsLeavesNoCacheEntry) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeTwo, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  struct Case {
    int32_t area;
    uint32_t type;
    int16_t number;
  };
  const Case cases[] = {
      {kTypeTwo, OM_TABLE, 40}, {kTypeOne, OM_TABLE, 41},
      {kTypeOne, OM_INDEX, 50}, {kTypeTwo, OM_INDEX, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.number) + " in " +
                 std::to_string(c.area));
    const bool isIndex = c.type == OM_INDEX;
    const int16_t assoc = isIndex ? 20 : 0;
    const uint32_t assocType = isIndex ? OM_TABLE : 0;
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    Made failed{};
    {
      RefuseObjectRows refuse;
      failed = create(d, c.area, c.number, c.type, 0, assoc, assocType);
    }
    EXPECT_EQ(failed.rc, DSM_S_OBJ_CREATE_FAILED);
    omdesc r{};
    EXPECT_EQ(d.row(c.type, c.number, &r), OM_NOT_FOUND);
    int64_t block = -1, root = -1;
    EXPECT_EQ(dsmObjectInfo(d.ctx(), c.number, c.type, nullptr, nullptr, nullptr, nullptr,
                            &block, &root),
              OM_NOT_FOUND);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    EXPECT_EQ(dsmObjectInfo(d.ctx(), c.number, c.type, nullptr, nullptr, nullptr, nullptr,
                            &block, &root),
              OM_NOT_FOUND);

    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    const Made again = create(d, c.area, c.number, c.type, 0, assoc, assocType);
    ASSERT_EQ(again.rc, 0);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    // The row is the oracle: the cache must answer what it says.
    ASSERT_EQ(d.row(c.type, c.number, &r), 0);
    EXPECT_EQ(r.objectBlock, again.block);
    EXPECT_EQ(r.objectRoot, again.root);
    ASSERT_EQ(dsmObjectInfo(d.ctx(), c.number, c.type, nullptr, nullptr, nullptr, nullptr,
                            &block, &root),
              0);
    EXPECT_EQ(block, r.objectBlock);
    EXPECT_EQ(root, r.objectRoot);
    // The failed create gave its space back, so the object made now may
    // have the same blocks again; what is answered are live blocks of the
    // object: a Type II object's own object block, an index's root.
    if (c.area == kTypeTwo) {
      EXPECT_EQ(d.header(c.area, block).bk_type & 0x3f, OBJECTBLK);
    }
    if (isIndex) {
      EXPECT_EQ(d.header(c.area, root).bk_type & 0x3f, IDXBLK);
    }
  }
}

// A `_StorageObject` row whose index 1026 entry is refused does not stay:
// the create reports the failure, and when the caller commits anyway a
// scan of the table's rows counts as many as before, so that no row is
// left that no lookup reaches. The entry is refused by its record lock
// (the create through the API), or as a second entry of a (type, number)
// that has one (the row create called directly for an existing object);
// the first object's row is still found.
TEST(ObjectApi, ARowWhoseIndexEntryIsRefusedIsNotLeft) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  struct Case {
    const char* name;
    int32_t area;
    uint32_t type;
    int16_t number;
    bool direct;    // the row create for an object that has its row already
    bool rollback;  // the caller rolls back instead
  };
  const Case cases[] = {
      {"table, Type II, entry lock refused", kTypeTwo, OM_TABLE, 40, false, false},
      {"table, Type I, entry lock refused", kTypeOne, OM_TABLE, 41, false, false},
      {"index, Type I, entry lock refused", kTypeOne, OM_INDEX, 50, false, false},
      {"index, Type II, entry lock refused", kTypeTwo, OM_INDEX, 51, false, false},
      {"second row of an existing table", kTypeTwo, OM_TABLE, 20, true, false},
      {"table, entry lock refused, rolled back", kTypeTwo, OM_TABLE, 42, false, true},
      {"second row, rolled back", kTypeTwo, OM_TABLE, 20, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Space before = space(d);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    const bool isIndex = c.type == OM_INDEX;
    int rc = 0;
    if (c.direct) {
      rc = dsmObjectRecordCreate(d.ctx(), c.area, c.number, 0, 0, c.type, 0, table.block, 0, 0);
    } else {
      RefuseObjectRows refuse;
      rc = create(d, c.area, c.number, c.type, 0, isIndex ? 20 : 0, isIndex ? OM_TABLE : 0).rc;
    }
    EXPECT_NE(rc, 0);
    ASSERT_EQ(d.txn(c.rollback ? DSMTXN_UNSAVE : DSMTXN_COMMIT), 0);
    EXPECT_EQ(space(d).rows, before.rows);
    EXPECT_EQ(rowsAgainstIndex(d.ctx(), {{c.type, c.number}}), "");
    omdesc r{};
    if (c.direct) {
      ASSERT_EQ(d.row(c.type, c.number, &r), 0);
      EXPECT_EQ(r.objectBlock, table.block);
    } else {
      EXPECT_EQ(d.row(c.type, c.number, &r), OM_NOT_FOUND);
    }
  }
}

// Table 0 (and large-object store 0) is no object: a create given 0 takes
// a new number. A row describing one, written and committed, is the
// damaged row through which table 0's descriptor took other objects'
// blocks for its own; the row call refuses it before anything is written.
TEST(ObjectApi, NoRowIsMadeForObjectNumberZero) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  for (const uint32_t type : {OM_TABLE, OM_LOB}) {
    SCOPED_TRACE(type);
    const int rows = storageObjectRows(d.ctx());
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    EXPECT_EQ(dsmObjectRecordCreate(d.ctx(), kTypeTwo, 0, 0, 0, type, 0, table.block, 0, 0),
              DSM_S_FAILURE);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    EXPECT_EQ(storageObjectRows(d.ctx()), rows);
    omdesc r{};
    EXPECT_EQ(d.row(type, 0, &r), OM_NOT_FOUND);
  }
  // A real number in the same call is made as before; so is index 0, a
  // real index (the user table's primary one).
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  EXPECT_EQ(dsmObjectRecordCreate(d.ctx(), kTypeTwo, 21, 0, 0, OM_TABLE, 0, table.block, 0, 0), 0);
  EXPECT_EQ(dsmObjectRecordCreate(d.ctx(), kTypeTwo, 0, OM_TABLE, 20, OM_INDEX, OM_ATTR_UNIQUE,
                                  table.block, table.block, 0),
            0);
  omdesc ix{};
  EXPECT_EQ(d.row(OM_INDEX, 0, &ix), 0);
  EXPECT_EQ(ix.objectAssociate, 20);
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
}

// The rewrite of an index's `_StorageObject` row in place (the root a
// rolled-back delete's rebuild stores) reads the row first, under its
// exclusive lock: a rowid holding the row's delete placeholder reads no
// row, so the rewrite is refused and the placeholder is left as it is.
TEST(ObjectApi, AnAnchorRewriteOfADeletedRowIsRefused) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeTwo, 20, OM_TABLE).rc, 0);
  const Made ix = create(d, kTypeTwo, 30, OM_INDEX, 0, 20, OM_TABLE);
  ASSERT_EQ(ix.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  int64_t rowid = 0;
  ASSERT_EQ(omGetObjectRowId(d.ctx(), OM_INDEX, 30, &rowid), 0);
  omdesc table{};
  omFetchDummy(d.ctx(), OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  std::vector<uint8_t> row(RM_MAX_ROW);
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(rmRecordDeleteIt(d.ctx(), table, rowid), 0);  // the row alone: its entry stays
  EXPECT_EQ(cxIndexAnchorUpdate(d.ctx(), kTypeTwo, 30, OM_INDEX, 0, 0, ix.root + 1, 0x10, 1),
            RM_NOROW);
  EXPECT_EQ(rmRecordFetch(d.ctx(), table, rowid, row.data(), RM_MAX_ROW, 0), RM_NOROW);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(rmRecordFetch(d.ctx(), table, rowid, row.data(), RM_MAX_ROW, 0), RM_NOROW);
}

// Damaged index 1026 entries, committed: each (type, number) leads to the
// `_StorageObject` row at `rowid`, which is another object's.
struct Planted {
  uint32_t type;
  int16_t number;
};
void plantEntries(Db& d, int64_t rowid, const std::vector<Planted>& entries) {
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const Planted& p : entries) {
    dsmKey key{};
    ASSERT_EQ(omBuildKey(d.ctx(), &key, p.type, p.number), 0);
    const cxRecRef ref{DB_STORAGE_OBJECT_TABLE, rowid};
    ASSERT_EQ(cxAddEntry(d.ctx(), &key, &ref, "_storageObject", 0), 0);
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// A damaged index 1026 entry that leads (type, number) to another
// object's row: the row is not that object's, so the lookup finds nothing,
// by the row read as by the cache, rather than answering the other object.
TEST(ObjectApi, ARowOfAnotherObjectIsNotTheObjects) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  int64_t rowid = 0;
  ASSERT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &rowid), 0);
  const std::vector<Planted> cases = {
      {OM_TABLE, 60},  // another number
      {OM_INDEX, 20},  // another type
      {OM_LOB, 20},
  };
  plantEntries(d, rowid, cases);
  if (HasFatalFailure()) return;
  for (const Planted& p : cases) {
    SCOPED_TRACE(std::to_string(p.type) + "/" + std::to_string(p.number));
    int64_t found = 0;
    ASSERT_EQ(omGetObjectRowId(d.ctx(), p.type, p.number, &found), 0);  // the damage is there
    ASSERT_EQ(found, rowid);
    omdesc g{};
    g.area = -1;
    EXPECT_EQ(omGet(d.ctx(), p.type, p.number, &g), OM_NOT_FOUND);
    EXPECT_EQ(g.area, 0);
    int64_t block = -1;
    EXPECT_EQ(dsmObjectInfo(d.ctx(), p.number, p.type, nullptr, nullptr, nullptr, nullptr,
                            &block, nullptr),
              OM_NOT_FOUND);
  }
  // The row's own object is still found, and answered as it is.
  omdesc g{};
  ASSERT_EQ(omGet(d.ctx(), OM_TABLE, 20, &g), 0);
  EXPECT_EQ(g.objectBlock, table.block);
  EXPECT_EQ(g.objectNumber, 20);
}

// The delete of a `_StorageObject` row found through a damaged index 1026
// entry that leads to another object's row: refused before anything
// changes, so the other object keeps its row and its entry, and the two
// still agree after the caller commits. Deleting the entry and then the
// row it led to would leave the other object's entry naming no row.
TEST(ObjectApi, ARowDeleteThroughAnotherObjectsEntryChangesNothing) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  int64_t rowid = 0;
  ASSERT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &rowid), 0);
  const std::vector<Planted> planted = {{OM_TABLE, 60}, {OM_INDEX, 20}};
  plantEntries(d, rowid, planted);
  if (HasFatalFailure()) return;
  const int rows = storageObjectRows(d.ctx());
  for (const auto& p : planted) {
    SCOPED_TRACE(std::to_string(p.type) + "/" + std::to_string(p.number));
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    EXPECT_NE(dbObjectRecordDelete(d.ctx(), p.number, p.type), 0);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    EXPECT_EQ(storageObjectRows(d.ctx()), rows);
    int64_t found = 0;
    EXPECT_EQ(omGetObjectRowId(d.ctx(), p.type, p.number, &found), 0);
    EXPECT_EQ(found, rowid);
    ASSERT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &found), 0);
    EXPECT_EQ(found, rowid);
    omdesc r{};
    ASSERT_EQ(d.row(OM_TABLE, 20, &r), 0);
    EXPECT_EQ(r.objectBlock, table.block);
  }
  // The object's own delete still takes its row and entry together.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  EXPECT_EQ(dbObjectRecordDelete(d.ctx(), 20, OM_TABLE), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(storageObjectRows(d.ctx()), rows - 1);
  int64_t found = 0;
  EXPECT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &found), OM_NOT_FOUND);
}

// The row delete of an object whose index 1026 entry leads to a row that
// is no storage object's: a row of another table of the schema area (a
// damaged entry), or the object's own row damaged so that it no longer
// reads as an object's. Refused with the row and the entry as they were:
// the delete took the entry and then whatever row it led to, another
// table's row among them, and answered done.
TEST(ObjectApi, ARowDeleteOfARowThatIsNoObjectsRowChangesNothing) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, 6, -1, OM_TABLE).rc, 0);
  ASSERT_EQ(create(d, kTypeTwo, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  // A `_File` row of table -1 in the schema area.
  std::vector<uint8_t> file(256);
  uint32_t fileLength = 0;
  ASSERT_EQ(recRecordInit(-1, file.data(), uint32_t(file.size()), &fileLength, 12), REC_OK);
  ASSERT_EQ(recPutLONG(file.data(), uint32_t(file.size()), &fileLength, 2, 0, 20, REC_VALUE), REC_OK);
  file.resize(fileLength);
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  dsmRecord r;
  r.table = -1;
  r.pbuffer = file.data();
  r.recLength = fileLength;
  r.maxLength = fileLength;
  ASSERT_EQ(dsmRecordCreate(d.ctx(), &r, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  const int64_t fileRowid = r.recid;
  plantEntries(d, fileRowid, {{OM_TABLE, 60}});
  if (HasFatalFailure()) return;

  int64_t ownRowid = 0;
  ASSERT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &ownRowid), 0);
  omdesc table{};
  omFetchDummy(d.ctx(), OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  auto fetch = [&](int64_t rowid) {
    std::vector<uint8_t> row(1024);
    const int32_t n = rmRecordFetch(d.ctx(), table, rowid, row.data(), 1024, 0);
    row.resize(n > 0 ? size_t(n) : 0);
    return row;
  };
  const std::vector<uint8_t> sound = fetch(ownRowid);
  ASSERT_FALSE(sound.empty());
  // The object's own row with its number (field 4) unknown.
  std::vector<uint8_t> damaged = sound;
  damaged.resize(1024);
  uint32_t len = uint32_t(sound.size());
  ASSERT_EQ(recPutLONG(damaged.data(), 1024, &len, 4, 0, 0, REC_UNKNOWN), REC_OK);
  damaged.resize(len);
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(rmRecordUpdateIt(d.ctx(), table, ownRowid, damaged.data(), int32_t(len), 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);

  struct Case {
    const char* what;
    int16_t number;
    int64_t rowid;
    std::vector<uint8_t> row;
  };
  const Case cases[] = {{"another table's row", 60, fileRowid, file},
                        {"the object's own row, damaged", 20, ownRowid, damaged}};
  const int rows = storageObjectRows(d.ctx());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fetch(c.rowid), c.row);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    EXPECT_NE(dbObjectRecordDelete(d.ctx(), c.number, OM_TABLE), 0);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    EXPECT_EQ(fetch(c.rowid), c.row);
    EXPECT_EQ(storageObjectRows(d.ctx()), rows);
    int64_t found = 0;
    EXPECT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, c.number, &found), 0);
    EXPECT_EQ(found, c.rowid);
  }
  // Repaired, the object's row goes with its entry.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(rmRecordUpdateIt(d.ctx(), table, ownRowid, sound.data(), int32_t(sound.size()), 0), 0);
  EXPECT_EQ(dbObjectRecordDelete(d.ctx(), 20, OM_TABLE), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  int64_t found = 0;
  EXPECT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &found), OM_NOT_FOUND);
  EXPECT_EQ(fetch(fileRowid), file);
}

// The row update of an object whose damaged index 1026 entry leads to
// another object's row: refused (-1215) before anything changes, so the
// other object's row keeps its limits, attributes and area, and its cache
// entry, which the update would not have dropped, still answers the truth.
TEST(ObjectApi, AnUpdateThroughAnotherObjectsEntryChangesNothing) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  int64_t rowid = 0;
  ASSERT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &rowid), 0);
  const std::vector<Planted> planted = {{OM_TABLE, 60}, {OM_INDEX, 20}};
  plantEntries(d, rowid, planted);
  if (HasFatalFailure()) return;
  omdesc before{};
  ASSERT_EQ(d.row(OM_TABLE, 20, &before), 0);
  for (const auto& p : planted) {
    SCOPED_TRACE(std::to_string(p.type) + "/" + std::to_string(p.number));
    omdesc cached{};
    ASSERT_EQ(omFetch(d.ctx(), OM_TABLE, 20, &cached), 0);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    omdesc want{};
    want.createLimit = 111;
    want.tossLimit = 222;
    want.objectAttributes = 0x40;
    EXPECT_EQ(dbObjectUpdateRec(d.ctx(), p.number, p.type, &want,
                                DB_OBJUPD_CREATE_LIMIT | DB_OBJUPD_TOSS_LIMIT | DB_OBJUPD_SET_ATTR, 0),
              OM_NOT_FOUND);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    omdesc r{};
    ASSERT_EQ(d.row(OM_TABLE, 20, &r), 0);
    EXPECT_EQ(r.createLimit, before.createLimit);
    EXPECT_EQ(r.tossLimit, before.tossLimit);
    EXPECT_EQ(r.objectAttributes, before.objectAttributes);
    EXPECT_EQ(r.objectBlock, table.block);
    omdesc now{};
    ASSERT_EQ(omFetch(d.ctx(), OM_TABLE, 20, &now), 0);
    EXPECT_EQ(now.tossLimit, r.tossLimit);
    EXPECT_EQ(now.objectAttributes, r.objectAttributes);
  }
  // The object's own update still goes through.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  omdesc want{};
  want.tossLimit = 222;
  EXPECT_EQ(dbObjectUpdateRec(d.ctx(), 20, OM_TABLE, &want, DB_OBJUPD_TOSS_LIMIT, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  omdesc r{};
  ASSERT_EQ(d.row(OM_TABLE, 20, &r), 0);
  EXPECT_EQ(r.tossLimit, 222);
}

// The row update of an object whose row reads but does not read as a
// storage object's (its number, or a field every object has, not there:
// a damaged row, or a row of another table an entry leads to) is refused
// (-20000) with the row as it was: the update wrote its fields into
// whatever row it found, since only a row that read whole was checked to
// be the object's.
TEST(ObjectApi, AnUpdateOfARowThatIsNoObjectsRowChangesNothing) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeTwo, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  int64_t rowid = 0;
  ASSERT_EQ(omGetObjectRowId(d.ctx(), OM_TABLE, 20, &rowid), 0);
  omdesc table{};
  omFetchDummy(d.ctx(), OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  auto fetch = [&] {
    std::vector<uint8_t> row(1024);
    const int32_t n = rmRecordFetch(d.ctx(), table, rowid, row.data(), 1024, 0);
    row.resize(n > 0 ? size_t(n) : 0);
    return row;
  };
  const std::vector<uint8_t> sound = fetch();
  ASSERT_FALSE(sound.empty());
  // Fields of the row: 4 the number, 7 the area, 8 the object block, 10
  // the attributes (the area, block and attributes are what the update
  // reads to move the object or change its attributes).
  for (uint32_t field : {4u, 7u, 8u, 10u}) {
    SCOPED_TRACE(field);
    std::vector<uint8_t> damaged = sound;
    damaged.resize(1024);
    uint32_t len = uint32_t(sound.size());
    ASSERT_EQ(recPutLONG(damaged.data(), 1024, &len, field, 0, 0, REC_UNKNOWN), REC_OK);
    damaged.resize(len);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    ASSERT_EQ(rmRecordUpdateIt(d.ctx(), table, rowid, damaged.data(), int32_t(len), 0), 0);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    ASSERT_EQ(fetch(), damaged);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    omdesc want{};
    want.tossLimit = 222;
    want.objectAttributes = 0x40;
    EXPECT_EQ(dbObjectUpdateRec(d.ctx(), 20, OM_TABLE, &want,
                                DB_OBJUPD_TOSS_LIMIT | DB_OBJUPD_SET_ATTR, 0),
              DB_OBJ_ROW_UNREADABLE);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    EXPECT_EQ(fetch(), damaged);
    // The sound row again: the object's own update goes through.
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    ASSERT_EQ(rmRecordUpdateIt(d.ctx(), table, rowid, sound.data(), int32_t(sound.size()), 0), 0);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  }
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  omdesc want{};
  want.tossLimit = 222;
  EXPECT_EQ(dbObjectUpdateRec(d.ctx(), 20, OM_TABLE, &want, DB_OBJUPD_TOSS_LIMIT, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  omdesc r{};
  ASSERT_EQ(d.row(OM_TABLE, 20, &r), 0);
  EXPECT_EQ(r.tossLimit, 222);
}

// A damage of the `_StorageObject` row at `rowid`, made in its buffer: its
// directory entry's offset points into the block's header, so that every
// row call refuses the row, as it would one of a damaged block read from
// disk. repair() puts the entry back as it was.
class DamagedRow {
 public:
  DamagedRow(dsmContext* ctx, int64_t rowid) : ctx_(ctx) {
    rmctl rc;
    omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &rc.obj);
    rmObjectDefaults(ctx, &rc.obj);
    if (rmLocate(ctx, rowid, &rc, BM_EXCL) != 0) return;
    const bkAreaDesc* a = bkAreaDescOf(ctx, rc.obj.area);
    area_ = rc.obj.area;
    slot_ = rc.slot;
    dbkey_ = rowid - rc.slot;
    bodyAt_ = int32_t(rc.body - rc.block);
    was_ = rmDirEntry(rc.body, rc.slot);
    const uint16_t off = rmDirBitsFor(int32_t(a->blockSize)).offMask;
    rmSetDirEntry(rc.body, rc.slot, uint16_t((was_ & ~off) | bodyAt_));
    bmReleaseBuffer(ctx, rc.buf);
    made_ = true;
  }
  bool made() const { return made_; }
  void repair() {
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(ctx_, area_, dbkey_, BM_EXCL, &block, nullptr, nullptr);
    rmSetDirEntry(block + bodyAt_, slot_, was_);
    bmReleaseBuffer(ctx_, q);
  }

 private:
  dsmContext* ctx_;
  int32_t area_ = 0, slot_ = 0, bodyAt_ = 0;
  int64_t dbkey_ = 0;
  uint16_t was_ = 0;
  bool made_ = false;
};

// A `_StorageObject` row that its delete refuses (a damaged row; every
// refusal of the row delete comes before its first write) keeps its index
// 1026 entry: the call fails with nothing changed, so that a caller who
// commits anyway keeps the row and its entry together. Through the object
// delete too, whose refusal keeps the object whole: a create of its
// number is still refused rather than given a second row of the key. Once
// the damage is repaired, the scan of the rows and the index agree.
TEST(ObjectApi, ARowDeleteThatTheRowRefusesKeepsItsEntry) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE);
  const Made index = create(d, kTypeOne, 30, OM_INDEX, 0, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(index.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  const std::vector<ObjKey> objects = {{OM_TABLE, 20}, {OM_INDEX, 30}};
  ASSERT_EQ(rowsAgainstIndex(d.ctx(), objects), "");
  const int rows = storageObjectRows(d.ctx());
  struct Case {
    const char* name;
    uint32_t type;
    int16_t number;
    bool object;  // through the object delete
    bool commit;
  };
  const Case cases[] = {
      {"row delete of a table, committed", OM_TABLE, 20, false, true},
      {"row delete of an index, rolled back", OM_INDEX, 30, false, false},
      {"object delete of a table, committed", OM_TABLE, 20, true, true},
      {"object delete of an index, committed", OM_INDEX, 30, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t rowid = 0;
    ASSERT_EQ(omGetObjectRowId(d.ctx(), c.type, c.number, &rowid), 0);
    DamagedRow damage(d.ctx(), rowid);
    ASSERT_TRUE(damage.made());
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    if (c.object) {
      EXPECT_EQ(dsmObjectDelete(d.ctx(), c.number, c.type, 0), DSM_S_OBJ_DELETE_FAILED);
    } else {
      EXPECT_NE(dbObjectRecordDelete(d.ctx(), c.number, c.type), 0);
    }
    ASSERT_EQ(d.txn(c.commit ? DSMTXN_COMMIT : DSMTXN_UNSAVE), 0);
    int64_t found = 0;
    EXPECT_EQ(omGetObjectRowId(d.ctx(), c.type, c.number, &found), 0);
    EXPECT_EQ(found, rowid);
    if (c.object) {
      const Made& first = c.type == OM_TABLE ? table : index;
      int64_t block = -1;
      EXPECT_EQ(dsmObjectInfo(d.ctx(), c.number, c.type, nullptr, nullptr, nullptr, nullptr,
                              &block, nullptr),
                0);
      EXPECT_EQ(block, first.block);
      ASSERT_EQ(d.txn(DSMTXN_START), 0);
      const bool isIndex = c.type == OM_INDEX;
      EXPECT_EQ(create(d, isIndex ? kTypeOne : kTypeTwo, c.number, c.type, 0, isIndex ? 20 : 0,
                       isIndex ? OM_TABLE : 0)
                    .rc,
                DSM_S_OBJ_CREATE_FAILED);
      ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    }
    damage.repair();
    EXPECT_EQ(rowsAgainstIndex(d.ctx(), objects), "");
    EXPECT_EQ(storageObjectRows(d.ctx()), rows);
  }
  // Sound rows go with their entries.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  EXPECT_EQ(dsmObjectDelete(d.ctx(), 30, OM_INDEX, 0), 0);
  EXPECT_EQ(dsmObjectDelete(d.ctx(), 20, OM_TABLE, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(storageObjectRows(d.ctx()), rows - 2);
  EXPECT_EQ(rowsAgainstIndex(d.ctx(), objects), "");
}

// Tables and indexes numbered below -16384 have no row, no blocks and no
// area: a delete of one is refused (-20002) with the connection and the
// transaction going on, and nothing of a real object is touched.
TEST(ObjectApi, DeleteOfAPseudoObjectIsRefused) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeOne, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(create(d, kTypeOne, 30, OM_INDEX, OM_ATTR_UNIQUE, 20, OM_TABLE).rc, 0);
  const Space before = space(d);
  struct Pseudo {
    int16_t number;
    uint32_t type;
    int withTable;
  };
  const Pseudo cases[] = {
      {-20000, OM_TABLE, 0}, {-16385, OM_TABLE, 0}, {-32768, OM_TABLE, 0},
      {-20000, OM_INDEX, 0}, {-16385, OM_INDEX, 1}, {-32768, OM_INDEX, 1},
  };
  for (const Pseudo& p : cases) {
    SCOPED_TRACE(std::to_string(p.type) + "/" + std::to_string(p.number));
    d.seen.clear();
    EXPECT_EQ(dsmObjectDelete(d.ctx(), p.number, p.type, p.withTable), DSM_S_OBJ_DELETE_FAILED);
    ASSERT_NE(d.ctx()->pusrctl, nullptr);
    EXPECT_NE(d.ctx()->pusrctl->uc_task, 0);
    for (const Seen& m : d.seen) EXPECT_NE(m.number, 7113);
  }
  EXPECT_TRUE(space(d) == before);
  omdesc r{};
  EXPECT_EQ(d.row(OM_TABLE, 20, &r), 0);
  EXPECT_EQ(d.row(OM_INDEX, 30, &r), 0);
  EXPECT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// A move to an area the database does not have is refused as a bad area
// (an index -20042, a table -20054) whatever the number: none past the area
// table's end ends in the fatal area lookup, and the rows stay as they were.
TEST(ObjectApi, MoveToAnAreaPastTheTableIsRefused) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeOne, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(create(d, kTypeOne, 30, OM_INDEX, 0, 20, OM_TABLE).rc, 0);
  const int32_t slots = d.ctx()->pdbcontext->pbkAreas->slots;
  for (const int32_t area : {slots, slots + 1, 32000, 32001, 40000, 0x7fffffff, -1, 0, 3}) {
    SCOPED_TRACE(area);
    d.seen.clear();
    EXPECT_EQ(dsmObjectUpdate(d.ctx(), area, 30, OM_INDEX, 0, 20, OM_TABLE, 0, 0,
                              DB_OBJUPD_MOVE_INDEX),
              DB_OBJ_INDEX_NOT_MOVABLE);
    EXPECT_EQ(dsmObjectUpdate(d.ctx(), area, 20, OM_TABLE, 0, 0, 0, 0, 0, DB_OBJUPD_MOVE_TABLE),
              DB_OBJ_BAD_MOVE_AREA);
    for (const Seen& m : d.seen) EXPECT_NE(m.number, 7113);
    omdesc r{};
    ASSERT_EQ(d.row(OM_INDEX, 30, &r), 0);
    EXPECT_EQ(r.area, kTypeOne);
    ASSERT_EQ(d.row(OM_TABLE, 20, &r), 0);
    EXPECT_EQ(r.area, kTypeOne);
  }
  EXPECT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The delete option of the temporary database reads the table's object
// block; a pseudo table has none: its answer is 0 without a read, and the
// call does not end in the fatal path (7130), whose status it would hide.
// A real table is still read, before and after: a new one has no row
// blocks, so 1.
TEST(ObjectApi, DeleteOptionOfAPseudoTableReadsNoBlock) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeTwo, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  d.ctx()->pdbcontext->dbType = DBTYPE_TEMP;
  struct Case {
    int16_t table;
    dsmStatus_t answer;
  };
  for (const Case& c : {Case{20, 1}, Case{-20000, 0}, Case{-16385, 0}, Case{-32768, 0}, Case{20, 1}}) {
    SCOPED_TRACE(c.table);
    d.seen.clear();
    EXPECT_EQ(dsmObjectGetDeleteOption(d.ctx(), c.table), c.answer);
    for (const Seen& m : d.seen) EXPECT_NE(m.number, 7130);
    ASSERT_NE(d.ctx()->pusrctl, nullptr);
  }
  d.ctx()->pdbcontext->dbType = 0;
}

// Objects deleted, made again under their numbers and changed in one
// transaction that rolls back: the rows, the area object blocks and the
// cache answer exactly what they answered before it began.
TEST(ObjectApi, RollbackOfDeleteAndRecreateRestoresTheObjects) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 20, OM_TABLE, 0x10);
  const Made index = create(d, kTypeTwo, 30, OM_INDEX, OM_ATTR_UNIQUE, 20, OM_TABLE);
  const Made old = create(d, kTypeOne, 21, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(index.rc, 0);
  ASSERT_EQ(old.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  struct Obj {
    uint32_t type;
    int16_t number;
  };
  const Obj objs[] = {{OM_TABLE, 20}, {OM_INDEX, 30}, {OM_TABLE, 21}};
  auto info = [&](const Obj& o) {
    int32_t area = -1;
    uint32_t attributes = 0;
    int64_t block = -1, root = -1;
    const int rc = dsmObjectInfo(d.ctx(), o.number, o.type, &area, &attributes, nullptr, nullptr,
                                 &block, &root);
    return std::to_string(rc) + " " + std::to_string(area) + " " + std::to_string(attributes) +
           " " + std::to_string(block) + " " + std::to_string(root);
  };
  std::vector<std::string> before;
  for (const Obj& o : objs) before.push_back(info(o));
  const Space spaceBefore = space(d);

  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(dsmObjectDelete(d.ctx(), 30, OM_INDEX, 0), 0);
  ASSERT_EQ(dsmObjectDelete(d.ctx(), 20, OM_TABLE, 0), 0);
  ASSERT_EQ(create(d, kTypeOne, 20, OM_TABLE).rc, 0);
  ASSERT_EQ(create(d, kTypeOne, 30, OM_INDEX, 0, 20, OM_TABLE).rc, 0);
  omdesc change{};
  change.objectAttributes = 0x40;
  ASSERT_EQ(dbObjectUpdateRec(d.ctx(), 21, OM_TABLE, &change, DB_OBJUPD_SET_ATTR, 0), 0);
  // Looked up inside the transaction, so that the cache holds the new state.
  for (const Obj& o : objs) EXPECT_EQ(info(o).substr(0, 2), "0 ");
  EXPECT_NE(info(objs[0]), before[0]);
  EXPECT_NE(info(objs[2]), before[2]);
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);

  for (size_t i = 0; i < std::size(objs); ++i) {
    SCOPED_TRACE(objs[i].number);
    EXPECT_EQ(info(objs[i]), before[i]);
    omdesc r{};
    ASSERT_EQ(d.row(objs[i].type, objs[i].number, &r), 0);
  }
  // Type II: the area object block as it was (its freed clusters taken
  // back); Type I: the index root taken above the mark is on the free chain
  // again, so as many blocks are in use as before.
  const Space after = space(d);
  EXPECT_EQ(after.rows, spaceBefore.rows);
  EXPECT_TRUE(after.typeTwo == spaceBefore.typeTwo);
  auto inUse = [](const std::string& image) {
    OBJBLK o;
    std::memcpy(&o, image.data(), sizeof o);
    return o.hiWaterBlock - o.numBlocksOnChain[FREECHN];
  };
  EXPECT_EQ(inUse(after.typeOne), inUse(spaceBefore.typeOne));
}

// Table 20 with its Type I index 30, made and committed.
void makeTableAndIndex(Db& d, Made* index) {
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(create(d, kTypeOne, 20, OM_TABLE).rc, 0);
  *index = create(d, kTypeOne, 30, OM_INDEX, 0, 20, OM_TABLE);
  ASSERT_EQ(index->rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// Index 30 deleted, its freed root (the head of the free chain) taken for
// something else and kept, the delete rolled back: the rebuilt tree's row
// must then name another root.
void deleteIndexTakingItsRootAndRollBack(Db& d, const Made& index, omdesc* after) {
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(dsmObjectDelete(d.ctx(), 30, OM_INDEX, 0), 0);
  cxBlockHandle h{};
  ASSERT_EQ(cxGetNewBlock(d.ctx(), kTypeOne, index.block, &h), 0);
  ASSERT_EQ(h.dbkey, index.root);
  bmReleaseBuffer(d.ctx(), h.buffer);
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
  ASSERT_EQ(d.row(OM_INDEX, 30, after), 0);
  ASSERT_NE(after->objectRoot, index.root);
}

// A Type I index deleted and rolled back after its freed root was taken
// for something else (an allocation the rollback does not undo): the
// rebuild puts the root into another block, and the index's row must name
// that block when the rollback ends, not the old one, which is no index
// root any more. The row goes before the blocks in the delete, so it is
// back only after the rebuild.
TEST(ObjectApi, ARolledBackIndexDeleteLeavesTheRowNamingTheRebuiltRoot) {
  Db d;
  Made index{};
  ASSERT_NO_FATAL_FAILURE(makeTableAndIndex(d, &index));
  omdesc before{};
  ASSERT_EQ(d.row(OM_INDEX, 30, &before), 0);
  ASSERT_EQ(before.objectRoot, index.root);

  omdesc after{};
  ASSERT_NO_FATAL_FAILURE(deleteIndexTakingItsRootAndRollBack(d, index, &after));
  ASSERT_EQ(d.header(kTypeOne, after.objectRoot).bk_type & 0x3f, IDXBLK);
  cxBlockHandle r{};
  cxGetIndexBlock(d.ctx(), &r, kTypeOne, after.objectRoot, BM_SHARE);
  ASSERT_NE(r.buffer, 0u);
  EXPECT_EQ(r.ixblk->ih_top, 1);
  EXPECT_EQ(r.ixblk->ih_ixnum, 30);
  bmReleaseBuffer(d.ctx(), r.buffer);
  // The cache answers as the row does.
  int32_t area = 0;
  uint32_t attributes = 0;
  int64_t block = 0, root = 0;
  ASSERT_EQ(dsmObjectInfo(d.ctx(), 30, OM_INDEX, &area, &attributes, nullptr, nullptr, &block,
                          &root),
            0);
  EXPECT_EQ(root, after.objectRoot);
}

// A cursor made on an index before a delete of the index that is rolled
// back: the rollback rebuilds the tree under another root, and the
// cursor's finds go through the root the index's descriptor names now, not
// through the old one, which is free (or, as here, taken again) and no
// root of the index: its walk gives what a new cursor's gives.
TEST(ObjectApi, ACursorOnAnIndexWhoseDeleteIsRolledBackWalksTheRebuiltTree) {
  Db d;
  Made index{};
  ASSERT_NO_FATAL_FAILURE(makeTableAndIndex(d, &index));
  auto longKey = [&](int32_t v) {
    recFieldValue c{};
    c.type = REC_LONG;
    c.value.longValue = v;
    const recFieldValue* p[] = {&c};
    auto k = std::make_unique<dsmKey>();
    std::memset(static_cast<void*>(k.get()), 0, sizeof *k);
    k->index = 30;
    EXPECT_EQ(dsmKeyBuild(d.ctx(), 1, p, 1, k.get()), 0);
    return k;
  };
  std::vector<int64_t> want;
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (int32_t v = 0; v < 40; ++v) {
    auto k = longKey(v);
    ASSERT_EQ(dsmKeyCreate(d.ctx(), k.get(), 20, 100 + v, "test"), 0);
    want.push_back(100 + v);
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);

  recFieldValue lo{}, hi{};
  lo.type = hi.type = REC_LONG;
  lo.value.longValue = 0;
  hi.value.longValue = 1000;
  const recFieldValue* lp[] = {&lo};
  const recFieldValue* hp[] = {&hi};
  auto low = std::make_unique<dsmKey>();
  auto high = std::make_unique<dsmKey>();
  ASSERT_EQ(keyBracketBuild(1, d.ctx(), 30, 1, KEY_RANGE_CC, lp, hp, kKeyBufferRoom, low.get(),
                            kKeyBufferRoom, high.get()),
            0);
  auto walk = [&](cxCursorId* id, int first, std::vector<int64_t>* out) {
    int32_t table = 0;
    int64_t rowid = 0;
    int rc = dsmCursorFind(d.ctx(), id, low.get(), high.get(), 0, first, 0, &table, &rowid, nullptr);
    for (; rc == 0; rc = dsmCursorFind(d.ctx(), id, low.get(), high.get(), 0, CX_FIND_NEXT, 0,
                                       &table, &rowid, nullptr))
      out->push_back(rowid);
    return rc;
  };
  cxCursorId early = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), 20, 30, &early, 0), 0);
  int32_t table = 0;
  int64_t rowid = 0;
  ASSERT_EQ(dsmCursorFind(d.ctx(), &early, low.get(), high.get(), 0, CX_FIND_FIRST, 0, &table,
                          &rowid, nullptr),
            0);
  ASSERT_EQ(rowid, want[0]);

  omdesc after{};
  ASSERT_NO_FATAL_FAILURE(deleteIndexTakingItsRootAndRollBack(d, index, &after));

  cxCursorId fresh = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), 20, 30, &fresh, 0), 0);
  std::vector<int64_t> rebuilt;
  EXPECT_EQ(walk(&fresh, CX_FIND_FIRST, &rebuilt), CX_END);
  EXPECT_EQ(rebuilt, want);
  // The early cursor goes on from where it was.
  std::vector<int64_t> rest{want[0]};
  EXPECT_EQ(walk(&early, CX_FIND_NEXT, &rest), CX_END);
  EXPECT_EQ(rest, want);
  // The index deleted for good: a find through the cursor answers that it
  // has no row, and the call and the database go on.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(dsmObjectDelete(d.ctx(), 30, OM_INDEX, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(dsmCursorFind(d.ctx(), &early, low.get(), high.get(), 0, CX_FIND_FIRST, 0, &table,
                          &rowid, nullptr),
            OM_NOT_FOUND);
  EXPECT_EQ(d.txn(DSMTXN_START), 0);
  EXPECT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), nullptr, 1), 0);
}

// Deletes index 41 of a new table the way an earlier build did, its row
// before its blocks, so that the row is gone while the undo rebuilds the
// tree; then rolls the delete back, or flushes the log and ends as a crash.
daktest::ForkedEnd oldOrderIndexDelete(const std::string& base, bool rollBack) {
  return daktest::forkChild([&] {
    auto* conn = new daktest::TestDbConnection(base, kFullOpen);
    dsmContext* ctx = conn->ctx();
    int32_t sp = 0;
    auto txn = [&](int mode) { return dsmTransaction(ctx, &sp, mode, nullptr, nullptr); };
    int16_t table = 40, index = 41;
    int64_t block = 0, root = 0;
    if (conn->status() != 0 || txn(DSMTXN_START) != 0 ||
        dsmObjectCreate(ctx, kTypeOne, &table, OM_TABLE, 0, 0, 0, &block, &root) != 0 ||
        dsmObjectCreate(ctx, kTypeOne, &index, OM_INDEX, 0, 40, OM_TABLE, &block, &root) != 0 ||
        txn(DSMTXN_COMMIT) != 0 || txn(DSMTXN_START) != 0 ||
        dbObjectRecordDelete(ctx, 41, OM_INDEX) != 0 ||
        dbObjectDelete(ctx, kTypeOne, block, root, 41, OM_INDEX, 0, nullptr) != 0)
      daktest::childExit(10);
    if (rollBack) {
      std::printf("rollback %d messages", txn(DSMTXN_UNSAVE));
      for (int m : conn->messages()) std::printf(" %d", m);
      std::printf("\n");
    } else {
      rlbiflsh(ctx, -1);
    }
    std::fflush(nullptr);
    daktest::childExit(0);  // never closed
  });
}

// A rebuilt root that cannot be named in the index's row stops the
// rollback (17843) rather than ending it with the row naming the old root
// and the rebuilt tree named by nothing. Here the row is gone while the
// rebuild ends: its delete came before the blocks' (the order the object
// delete used to take), so its undo comes after.
TEST(ObjectApi, ARebuiltRootTheRowCannotTakeStopsTheRollback) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeTwoAreas()), 0);
  const daktest::ForkedEnd end = oldOrderIndexDelete(base, true);
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("rollback " + std::to_string(DSM_S_FATAL) + " "), std::string::npos)
      << end.out;
  EXPECT_NE(end.out.find(" 17843"), std::string::npos) << end.out;
}

// The same delete left in the log by a crash (a log an earlier build
// wrote): the open's backout puts it back without stopping, so such a
// database still opens.
TEST(ObjectApi, AnOldOrderIndexDeleteLeftByACrashIsBackedOutAtTheOpen) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeTwoAreas()), 0);
  const daktest::ForkedEnd end = oldOrderIndexDelete(base, false);
  ASSERT_EQ(end.status, 0) << end.out;
  ::unlink((base + ".lk").c_str());  // the ended process's
  daktest::TestDbConnection conn(base, kFullOpen);
  ASSERT_EQ(conn.status(), 0);
  const std::vector<int> seen = conn.messages();
  EXPECT_NE(std::find(seen.begin(), seen.end(), 12095), seen.end()) << "the backout ran";
  EXPECT_EQ(std::find(seen.begin(), seen.end(), 17843), seen.end());
}

// Blocks in use: below the mark, less the free chain and the clusters of
// the free-cluster list.
int64_t blocksInUse(dsmContext* ctx, int32_t area) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  auto peek = [&](int64_t dbkey, auto&& use) {
    uint8_t* b = nullptr;
    uint8_t* body = nullptr;
    int32_t length = 0;
    const QP q = bmLocateBuffer2(ctx, area, dbkey, BM_SHARE, &b, &body, &length);
    use(b, body);
    bmReleaseBuffer(ctx, q);
  };
  OBJBLK o;
  peek(int64_t{2} << a->recbits, [&](uint8_t*, uint8_t* body) { std::memcpy(&o, body, sizeof o); });
  int64_t freeClusters = 0;
  for (int64_t k = o.firstFreeCluster; k != 0 && freeClusters < 1000; ++freeClusters) {
    const int64_t last = k + ((int64_t{a->clusterSize} - 1) << a->recbits);
    peek(last, [&](uint8_t* b, uint8_t*) { std::memcpy(&k, b + BK_NEXTCLUSTER, 8); });
  }
  return int64_t(o.hiWaterBlock) - int64_t(o.numBlocksOnChain[FREECHN]) -
         freeClusters * a->clusterSize;
}

// What a connection's object calls answer about a set of objects and their
// areas: each object's info (status, area, attributes, block, root) and its
// row's, the `_StorageObject` rows counted, and per area the blocks in use.
std::string objectState(dsmContext* ctx) {
  struct Obj {
    uint32_t type;
    int16_t number;
  };
  std::string out;
  for (const Obj& o : {Obj{OM_TABLE, 20}, Obj{OM_INDEX, 30}, Obj{OM_TABLE, 21}, Obj{OM_TABLE, 40},
                       Obj{OM_INDEX, 41}}) {
    int32_t area = -1;
    uint32_t attributes = 0;
    int64_t block = -1, root = -1;
    const int rc = dsmObjectInfo(ctx, o.number, o.type, &area, &attributes, nullptr, nullptr,
                                 &block, &root);
    out += std::to_string(o.type) + "/" + std::to_string(o.number) + ": " + std::to_string(rc) +
           " " + std::to_string(area) + " " + std::to_string(attributes) + " " +
           std::to_string(block) + " " + std::to_string(root);
    int64_t rowid = 0;
    omdesc r{};
    int16_t n = 0;
    uint32_t t = 0;
    const int found = omGetObjectRowId(ctx, o.type, o.number, &rowid);
    if (found == 0 && omGetObjectRecord(ctx, rowid, &r, &n, &t) == 0)
      out += " row " + std::to_string(r.area) + " " + std::to_string(r.objectAttributes) + " " +
             std::to_string(r.objectBlock) + " " + std::to_string(r.objectRoot);
    else
      out += " no row " + std::to_string(found);
    out += "\n";
  }
  out += "rows " + std::to_string(storageObjectRows(ctx)) + "\n";
  for (const int32_t area : {kTypeOne, kTypeTwo})
    out += "area " + std::to_string(area) + " in use " + std::to_string(blocksInUse(ctx, area)) + "\n";
  return out;
}

// The blocks and entries of the tree from `root` (each block's entry
// count), read block by block.
std::pair<int64_t, int64_t> treeSize(dsmContext* ctx, int32_t area, int64_t root) {
  std::pair<int64_t, int64_t> n{0, 0};
  std::vector<DBKEY> todo{root};
  while (!todo.empty() && n.first < 100000) {
    cxBlockHandle h{};
    cxGetIndexBlock(ctx, &h, area, todo.back(), BM_SHARE);
    todo.pop_back();
    ++n.first;
    if (h.ixblk->ih_bot) {
      n.second += h.ixblk->ih_nment;
    } else {
      std::vector<DBKEY> kids;
      if (!cxBranchChildren(h.ixblk, h.dataLength, &kids)) n.first = -1;
      todo.insert(todo.end(), kids.begin(), kids.end());
    }
    bmReleaseBuffer(ctx, h.buffer);
  }
  return n;
}

// Stamps the block `dbkey` of `area` as one of index `number`.
void stampIndex(dsmContext* ctx, int32_t area, int64_t dbkey, int16_t number) {
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, area, dbkey, BM_EXCL);
  h.ixblk->ih_ixnum = number;
  bmMarkModified(ctx, h.buffer, 0);
  bmReleaseBuffer(ctx, h.buffer);
}

// An index whose tree names another index's block (its last leaf, here)
// cannot be deleted whole: the delete stops (17844) before the leaf's
// parent goes, and its caller gets the fatal status. What was freed before
// is put back by the rollback (its caller's, here) or by the next open's
// backout (the process ended without one): either way the reopened
// database has the index's row naming a root whose tree holds every block
// and entry it had, and the space in use is what it was (with the two
// blocks the child took after the delete, which a rollback keeps). Gone on past the
// leaf, the delete answered done and the rollback ended the process while
// it rebuilt the tree (the leaf's image never came). Oracle: the row, the
// tree's block and entry counts and the blocks in use before the delete.
TEST(ObjectApi, AnIndexDeleteMeetingAnotherIndexsBlockStopsAndIsBackedOut) {
  for (const bool rollBack : {true, false}) {
    SCOPED_TRACE(rollBack ? "rolled back" : "ended without a rollback");
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeTwoAreas()), 0);
    std::string before;
    int64_t stranger = 0;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      auto* conn = new daktest::TestDbConnection(base, kFullOpen);
      dsmContext* ctx = conn->ctx();
      int32_t sp = 0;
      auto txn = [&](int mode) { return dsmTransaction(ctx, &sp, mode, nullptr, nullptr); };
      int16_t table = 20, index = 30;
      int64_t block = 0, root = 0;
      if (conn->status() != 0 || txn(DSMTXN_START) != 0 ||
          dsmObjectCreate(ctx, kTypeOne, &table, OM_TABLE, 0, 0, 0, &block, &root) != 0 ||
          dsmObjectCreate(ctx, kTypeOne, &index, OM_INDEX, 0, 20, OM_TABLE, &block, &root) != 0)
        daktest::childExit(10);
      for (int64_t i = 0; i < 3000; ++i) {
        recFieldValue v{};
        v.type = REC_LONG64;
        v.value.long64Value = i * 7919;
        const recFieldValue* comps[] = {&v};
        dsmKey k{};
        k.index = 30;
        k.count = 1;
        if (keyBuild(KEY_KIND_ENTRY, ctx, comps, kKeyBufferRoom, &k) != 0 ||
            cxGetIndexInfo(ctx, &k, nullptr) != 0 || cxAddNL(ctx, &k, 1000 + i, "t", 0) != 0)
          daktest::childExit(11);
      }
      if (txn(DSMTXN_COMMIT) != 0) daktest::childExit(12);
      const auto [blocks, entries] = treeSize(ctx, kTypeOne, root);
      std::printf("BEFORE root %lld blocks %lld entries %lld in use %lld\n", (long long)root,
                  (long long)blocks, (long long)entries, (long long)blocksInUse(ctx, kTypeOne));
      cxBlockHandle r{};
      cxGetIndexBlock(ctx, &r, kTypeOne, root, BM_SHARE);
      std::vector<DBKEY> kids;
      const bool branch = !r.ixblk->ih_bot && cxBranchChildren(r.ixblk, r.dataLength, &kids);
      bmReleaseBuffer(ctx, r.buffer);
      if (!branch || kids.size() < 2) daktest::childExit(13);
      std::printf("STRANGER %lld\n", (long long)kids.back());
      stampIndex(ctx, kTypeOne, kids.back(), 99);
      if (txn(DSMTXN_START) != 0) daktest::childExit(14);
      std::printf("DELETE %d\n", dsmObjectDelete(ctx, 30, OM_INDEX, 0));
      // Two freed blocks taken for something else: the images cannot all
      // go back where they were, so a rebuild that never ends leaves the
      // row naming a block that is no longer the root.
      for (int i = 0; i < 2; ++i) {
        cxBlockHandle h{};
        if (cxGetNewBlock(ctx, kTypeOne, block, &h) != 0) daktest::childExit(15);
        bmReleaseBuffer(ctx, h.buffer);
      }
      if (rollBack) std::printf("ROLLBACK %d\n", txn(DSMTXN_UNSAVE));
      for (int m : conn->messages()) std::printf(" %d", m);
      std::printf("\n");
      rlbiflsh(ctx, -1);
      std::fflush(nullptr);
      daktest::childExit(0);  // never closed
    });
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("DELETE " + std::to_string(DSM_S_FATAL) + "\n"), std::string::npos)
        << end.out;
    EXPECT_NE(end.out.find(" 17844"), std::string::npos) << end.out;
    if (rollBack) {
      EXPECT_NE(end.out.find("ROLLBACK 0\n"), std::string::npos) << end.out;
    }
    const size_t b = end.out.find("BEFORE root ");
    const size_t st = end.out.find("STRANGER ");
    ASSERT_NE(b, std::string::npos) << end.out;
    ASSERT_NE(st, std::string::npos) << end.out;
    before = end.out.substr(b + 7, end.out.find('\n', b) - b - 7);
    stranger = std::stoll(end.out.substr(st + 9));

    ::unlink((base + ".lk").c_str());  // the ended process's
    daktest::TestDbConnection conn(base, kFullOpen);
    ASSERT_EQ(conn.status(), 0);
    omdesc row{};
    int64_t rowid = 0;
    int16_t n = 0;
    uint32_t t = 0;
    ASSERT_EQ(omGetObjectRowId(conn.ctx(), OM_INDEX, 30, &rowid), 0);
    ASSERT_EQ(omGetObjectRecord(conn.ctx(), rowid, &row, &n, &t), 0);
    // The stranger is the damage the test made, not the delete's: it stays.
    cxBlockHandle h{};
    cxGetIndexBlock(conn.ctx(), &h, kTypeOne, stranger, BM_SHARE);
    EXPECT_EQ(h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f, IDXBLK);
    bmReleaseBuffer(conn.ctx(), h.buffer);
    const auto [blocks, entries] = treeSize(conn.ctx(), kTypeOne, row.objectRoot);
    // The two blocks taken after the delete: a rollback keeps a block's
    // take (as a split's), the open's backout of the dead transaction
    // undoes it.
    const int taken = rollBack ? 2 : 0;
    const std::string after = "root " + std::to_string(row.objectRoot) + " blocks " +
                              std::to_string(blocks) + " entries " + std::to_string(entries) +
                              " in use " +
                              std::to_string(blocksInUse(conn.ctx(), kTypeOne) - taken);
    EXPECT_EQ(after, before) << end.out;
  }
}

// A transaction that deletes objects, makes others (some under the deleted
// numbers), changes one and is cut by the death of its process, its log
// forced (and, in one case, its blocks written too): the next open backs it
// out, and the rows, the cache's answers and the space in use are those the
// last commit left. Oracle: the state the dying process saw after that
// commit, written to a file.
TEST(ObjectApi, ACrashedTransactionsObjectWorkIsBackedOut) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "blocks written" : "log only");
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    const std::string stateFile = dir / "state";
    ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeTwoAreas()), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto* conn = new daktest::TestDbConnection(base, kFullOpen);
      dsmContext* ctx = conn->ctx();
      int32_t sp = 0;
      auto txn = [&](int mode) { return dsmTransaction(ctx, &sp, mode, nullptr, nullptr); };
      auto make = [&](int32_t area, int16_t number, uint32_t type, uint32_t attributes,
                      int16_t associate) {
        int64_t block = 0, root = 0;
        return dsmObjectCreate(ctx, area, &number, type, attributes, associate,
                               type == OM_INDEX ? OM_TABLE : 0, &block, &root);
      };
      if (conn->status() != 0 || txn(DSMTXN_START) != 0 || make(kTypeTwo, 20, OM_TABLE, 0, 0) ||
          make(kTypeTwo, 30, OM_INDEX, OM_ATTR_UNIQUE, 20) || make(kTypeOne, 21, OM_TABLE, 0, 0) ||
          txn(DSMTXN_COMMIT) != 0)
        daktest::childExit(10);
      const std::string state = objectState(ctx);
      FILE* f = std::fopen(stateFile.c_str(), "wb");
      if (!f || std::fwrite(state.data(), 1, state.size(), f) != state.size() || std::fclose(f))
        daktest::childExit(11);
      omdesc change{};
      change.objectAttributes = 0x40;
      if (txn(DSMTXN_START) != 0 || dsmObjectDelete(ctx, 30, OM_INDEX, 0) ||
          dsmObjectDelete(ctx, 20, OM_TABLE, 0) || make(kTypeOne, 20, OM_TABLE, 0, 0) ||
          make(kTypeOne, 30, OM_INDEX, 0, 20) || make(kTypeTwo, 40, OM_TABLE, 0, 0) ||
          make(kTypeOne, 41, OM_INDEX, 0, 40) ||
          dbObjectUpdateRec(ctx, 21, OM_TABLE, &change, DB_OBJUPD_SET_ATTR, 0))
        daktest::childExit(12);
      if (written) bmFlushx(ctx, 1);
      rlbiflsh(ctx, -1);
      daktest::childExit(0);  // never committed, never closed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string want;
    {
      FILE* f = std::fopen(stateFile.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) want.append(buf, n);
      std::fclose(f);
    }
    ASSERT_NE(want.find("2/30: 0 8"), std::string::npos) << want;
    ::unlink((base + ".lk").c_str());  // the dead process's
    daktest::TestDbConnection conn(base, kFullOpen);
    ASSERT_EQ(conn.status(), 0);
    EXPECT_EQ(objectState(conn.ctx()), want);
  }
}

// The rollback of an index create whose delete the index layer refuses
// (the database resynchronising) cannot free the index's blocks: it stops
// with message 17840 and the fatal status reaches the caller, instead of
// ending the rollback as done with the index's root named by nothing
// (the space in use one block more after the next open). The transaction
// stays in the log, and the next open backs it out whole: the objects and
// the space in use are those before it.
TEST(ObjectApi, ARollbackWhoseIndexDeleteIsRefusedStopsAndTheNextOpenBacksItOut) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeTwoAreas()), 0);
  std::string want;
  {
    daktest::TestDbConnection conn(base, kFullOpen);
    ASSERT_EQ(conn.status(), 0);
    want = objectState(conn.ctx());
  }
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    auto* conn = new daktest::TestDbConnection(base, kFullOpen);
    dsmContext* ctx = conn->ctx();
    int32_t sp = 0;
    auto txn = [&](int mode) { return dsmTransaction(ctx, &sp, mode, nullptr, nullptr); };
    int16_t table = 40, index = 41;
    int64_t block = 0, root = 0;
    if (conn->status() != 0 || txn(DSMTXN_START) != 0 ||
        dsmObjectCreate(ctx, kTypeTwo, &table, OM_TABLE, 0, 0, 0, &block, &root) != 0 ||
        dsmObjectCreate(ctx, kTypeOne, &index, OM_INDEX, 0, 40, OM_TABLE, &block, &root) != 0)
      daktest::childExit(10);
    rlbiflsh(ctx, -1);
    ctx->pdbcontext->resyncing = 1;
    std::printf("rollback %d messages", txn(DSMTXN_UNSAVE));
    for (int m : conn->messages()) std::printf(" %d", m);
    std::printf("\n");
    std::fflush(nullptr);
    daktest::childExit(0);  // never closed
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("rollback " + std::to_string(DSM_S_FATAL) + " "), std::string::npos)
      << end.out;
  EXPECT_NE(end.out.find(" 17820 17840"), std::string::npos) << end.out;
  ::unlink((base + ".lk").c_str());  // the stopped process's
  daktest::TestDbConnection conn(base, kFullOpen);
  ASSERT_EQ(conn.status(), 0);
  EXPECT_EQ(objectState(conn.ctx()), want);
}

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

// The space of the objects of a Type I and a Type II area against a model
// of what committed transactions made (std::map of the objects): after each
// transaction the Type II area's object list holds exactly the model's
// objects of that area (type, number, object block) besides those it held
// at the start, the `_StorageObject` rows are the model's (counted by a
// scan, each found with its blocks, the cache answering the same), and each
// area has as many blocks in use as the model's objects take: a cluster
// for a Type II object, an index's root block in a Type I area.
struct ModelObj {
  int32_t area;
  int64_t block, root;
};
using ObjModel = std::map<ObjKey, ModelObj>;
using ListEntry = std::tuple<uint32_t, int16_t, int64_t>;

std::set<ListEntry> objectList(dsmContext* ctx, int32_t area) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  std::set<ListEntry> out;
  int64_t block = BK_OBJLIST_BLOCK;
  for (int steps = 0; block > 0 && steps < 100; ++steps) {
    uint8_t* image = nullptr;
    const QP q = bmLocateBuffer2(ctx, area, block << a->recbits, BM_SHARE, &image, nullptr, nullptr);
    bkObjListView view{};
    const objListEntry* slots = nullptr;
    const bool sound = bkObjListRead(image, int32_t(a->blockSize), a->version > 1, &view, &slots) == 0;
    for (int32_t i = 0; sound && i < view.slots; ++i) {
      objListEntry e;
      std::memcpy(&e, &slots[i], sizeof e);
      const int64_t dbkey = e.objDbkey;
      if (dbkey > 0) out.insert({uint32_t(e.objectType), int16_t(e.objectId), dbkey});
    }
    bmReleaseBuffer(ctx, q);
    EXPECT_TRUE(sound) << "object list block " << block;
    block = sound ? view.next >> a->recbits : 0;
  }
  return out;
}

class SpaceModel {
 public:
  explicit SpaceModel(Db& d) : d_(d) {
    baseList_ = objectList(d.ctx(), kTypeTwo);
    baseRows_ = space(d).rows;
    for (const int32_t area : {kTypeOne, kTypeTwo}) baseInUse_[area] = blocksInUse(d.ctx(), area);
  }
  // "" when the database holds the model's objects and no more.
  std::string check(const ObjModel& m) {
    std::string out;
    std::set<ListEntry> list = baseList_;
    std::map<int32_t, int64_t> inUse = baseInUse_;
    const int64_t cluster = bkAreaDescOf(d_.ctx(), kTypeTwo)->clusterSize;
    for (const auto& [k, o] : m) {
      if (o.area == kTypeTwo) {
        list.insert({k.first, k.second, o.block});
        inUse[kTypeTwo] += cluster;
      } else if (k.first == OM_INDEX) {
        inUse[kTypeOne] += 1;
      }
      omdesc r{};
      const int found = d_.row(k.first, k.second, &r);
      int64_t block = -1, root = -1;
      const int info = dsmObjectInfo(d_.ctx(), k.second, k.first, nullptr, nullptr, nullptr,
                                     nullptr, &block, &root);
      if (found != 0 || r.objectBlock != o.block || r.objectRoot != o.root || info != 0 ||
          block != o.block || root != o.root)
        out += "object " + std::to_string(k.first) + "/" + std::to_string(k.second) +
               ": row " + std::to_string(found) + " " + std::to_string(r.objectBlock) + " " +
               std::to_string(r.objectRoot) + ", info " + std::to_string(info) + " " +
               std::to_string(block) + " " + std::to_string(root) + "; ";
    }
    const std::set<ListEntry> got = objectList(d_.ctx(), kTypeTwo);
    for (const ListEntry& e : got)
      if (!list.count(e)) out += "listed " + std::to_string(std::get<1>(e)) + "; ";
    for (const ListEntry& e : list)
      if (!got.count(e)) out += "not listed " + std::to_string(std::get<1>(e)) + "; ";
    const int rows = space(d_).rows;
    if (rows != baseRows_ + int(m.size())) out += "rows " + std::to_string(rows) + "; ";
    for (const int32_t area : {kTypeOne, kTypeTwo})
      if (const int64_t n = blocksInUse(d_.ctx(), area); n != inUse[area])
        out += "area " + std::to_string(area) + " in use " + std::to_string(n) + " model " +
               std::to_string(inUse[area]) + "; ";
    return out;
  }

 private:
  Db& d_;
  std::set<ListEntry> baseList_;
  int baseRows_ = 0;
  std::map<int32_t, int64_t> baseInUse_;
};

// Creates whose row cannot be written (its index entry's record lock
// refused), the caller committing or rolling back after the failures: the
// committed state is what the successful work made, nothing of the failed
// objects (no object block, object-list entry, index root or row). A failed
// create leaves the caller's number and root as they were and its object
// block 0.
TEST(ObjectApi, AFailedCreateLeavesNoSpaceBehind) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  struct Try {
    int32_t area;
    int16_t number;  // 0 (a table) or -1 (an index): a new number
    uint32_t type;
    bool fails;
  };
  auto run = [&](std::initializer_list<Try> tries, bool commit) {
    ObjModel work = model;
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    for (const Try& t : tries) {
      SCOPED_TRACE(std::to_string(t.type) + "/" + std::to_string(t.number) + " in " +
                   std::to_string(t.area));
      const bool isIndex = t.type == OM_INDEX;
      Made m{};
      {
        std::unique_ptr<RefuseObjectRows> refuse;
        if (t.fails) refuse = std::make_unique<RefuseObjectRows>();
        m = create(d, t.area, t.number, t.type, 0, isIndex ? 20 : 0, isIndex ? OM_TABLE : 0);
      }
      if (t.fails) {
        EXPECT_EQ(m.rc, DSM_S_OBJ_CREATE_FAILED);
        EXPECT_EQ(m.number, t.number);
        EXPECT_EQ(m.block, 0);
        EXPECT_EQ(m.root, -7);
      } else {
        ASSERT_EQ(m.rc, 0);
        work[{t.type, m.number}] = ModelObj{t.area, m.block, m.root};
      }
    }
    ASSERT_EQ(d.txn(commit ? DSMTXN_COMMIT : DSMTXN_UNSAVE), 0);
    if (commit) model = work;
    EXPECT_EQ(space.check(model), "");
  };
  {
    SCOPED_TRACE("made");
    run({{kTypeTwo, 20, OM_TABLE, false}, {kTypeOne, 21, OM_TABLE, false},
         {kTypeOne, 30, OM_INDEX, false}, {kTypeTwo, 31, OM_INDEX, false}},
        true);
  }
  if (HasFailure()) return;
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "failures committed" : "failures rolled back");
    const int16_t made = commit ? 0 : 1;  // the successes of each pass their own numbers
    run({{kTypeTwo, 40, OM_TABLE, true}, {kTypeOne, 41, OM_TABLE, true},
         {kTypeOne, 50, OM_INDEX, true}, {kTypeTwo, 51, OM_INDEX, true},
         {kTypeTwo, 0, OM_TABLE, true}, {kTypeOne, -1, OM_INDEX, true},
         {kTypeTwo, int16_t(42 + made), OM_TABLE, false},
         {kTypeOne, int16_t(58 + made), OM_INDEX, false}},
        commit);
    if (HasFailure()) return;
  }
  {
    SCOPED_TRACE("failures between successes, committed");
    run({{kTypeTwo, 43, OM_TABLE, false}, {kTypeTwo, 44, OM_TABLE, true},
         {kTypeTwo, 53, OM_INDEX, false}, {kTypeTwo, 54, OM_INDEX, true},
         {kTypeOne, 55, OM_INDEX, true}, {kTypeOne, 56, OM_INDEX, false}},
        true);
  }
  if (HasFailure()) return;
  // The failed numbers are free, and made now they are whole objects.
  {
    SCOPED_TRACE("failed numbers made again");
    run({{kTypeTwo, 40, OM_TABLE, false}, {kTypeTwo, 51, OM_INDEX, false},
         {kTypeOne, 50, OM_INDEX, false}},
        true);
  }
}

int refuseRoot(dsmContext*, int32_t, int32_t, int64_t, int64_t* root, int) {
  if (root) *root = 0;
  return -1;
}

// An index whose root cannot be made is not created, and what the create
// made for it before is given back: in a Type II area the object block,
// its cluster and its object-list entry, which stayed used and named by
// nothing; whether the caller then commits or rolls back. A later index
// of the area is made as before.
TEST(ObjectApi, ARefusedIndexRootLeavesNoObjectBlock) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made t = create(d, kTypeTwo, 20, OM_TABLE);
  ASSERT_EQ(t.rc, 0);
  model[{OM_TABLE, t.number}] = ModelObj{kTypeTwo, t.block, t.root};
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  ASSERT_EQ(space.check(model), "");
  for (const bool commit : {true, false}) {
    for (const int32_t area : {kTypeTwo, kTypeOne}) {
      SCOPED_TRACE(std::string(commit ? "committed" : "rolled back") + " in area " +
                   std::to_string(area));
      ASSERT_EQ(d.txn(DSMTXN_START), 0);
      {
        HookSet<dbObjectSetRootCreate, refuseRoot> refuse;
        const Made m = create(d, area, 31, OM_INDEX, 0, 20, OM_TABLE);
        EXPECT_EQ(m.rc, DSM_S_OBJ_CREATE_FAILED);
        EXPECT_EQ(m.block, 0);
        int32_t number = 32;
        int64_t block = -7, root = -7;
        EXPECT_EQ(dbObjectCreate(d.ctx(), area, &number, OM_INDEX, 0, &block, &root, 1),
                  DB_OBJ_CREATE_FAILED);
        EXPECT_EQ(block, 0);
        EXPECT_EQ(root, 0);
      }
      EXPECT_EQ(space.check(model), "");
      ASSERT_EQ(d.txn(commit ? DSMTXN_COMMIT : DSMTXN_UNSAVE), 0);
      EXPECT_EQ(space.check(model), "");
    }
  }
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made ix = create(d, kTypeTwo, 31, OM_INDEX, 0, 20, OM_TABLE);
  ASSERT_EQ(ix.rc, 0);
  model[{OM_INDEX, ix.number}] = ModelObj{kTypeTwo, ix.block, ix.root};
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check(model), "");
}

int rootAnswer = -1;
int refuseRootWith(dsmContext*, int32_t, int32_t, int64_t, int64_t* root, int) {
  if (root) *root = 0;
  return rootAnswer;
}

// The root's creation refuses with any code, not just -1: the object
// cache's code from choosing a new number (-1215, or -20056, which lies
// among the virtual indexes' numbers), or a number other than the one
// asked for. Each is a failure of the create, asked for a given number or
// a new one: the object block made for the index is given back and
// nothing names the index, where the code was taken for the number made
// and the create answered success with no root.
TEST(ObjectApi, EveryRefusalOfAnIndexRootFailsTheCreate) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  ASSERT_EQ(space.check(model), "");
  for (const int answer : {-1215, -20056, -2, 33}) {
    for (const int32_t asked : {32, -1}) {
      if (answer > 0 && asked == -1) continue;  // a new number made
      for (const int32_t area : {kTypeTwo, kTypeOne}) {
        SCOPED_TRACE("answer " + std::to_string(answer) + ", asked " + std::to_string(asked) +
                     ", area " + std::to_string(area));
        ASSERT_EQ(d.txn(DSMTXN_START), 0);
        {
          rootAnswer = answer;
          HookSet<dbObjectSetRootCreate, refuseRootWith> refuse;
          int32_t number = asked;
          int64_t block = -7, root = -7;
          EXPECT_EQ(dbObjectCreate(d.ctx(), area, &number, OM_INDEX, 0, &block, &root, 1),
                    DB_OBJ_CREATE_FAILED);
          EXPECT_EQ(block, 0);
          EXPECT_EQ(root, 0);
          EXPECT_EQ(number, asked);
        }
        EXPECT_EQ(space.check(model), "");
        ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
        EXPECT_EQ(space.check(model), "");
      }
    }
  }
}

// Outside a transaction the object calls of a normal database, the row
// call too, are refused (-20028) before anything is made or freed: the row's index entry can be
// neither added nor deleted there, and a create went as far as the object
// block, a root and the row before its end, which nothing then took back.
// Committed objects stay whole, and a later commit keeps just them.
TEST(ObjectApi, CreateAndDeleteOutsideATransactionChangeNothing) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  struct Obj {
    int32_t area;
    int16_t number;
    uint32_t type;
  };
  const Obj objs[] = {{kTypeTwo, 20, OM_TABLE}, {kTypeOne, 21, OM_TABLE},
                      {kTypeOne, 30, OM_INDEX}, {kTypeTwo, 31, OM_INDEX}};
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const Obj& o : objs) {
    const bool isIndex = o.type == OM_INDEX;
    const Made m = create(d, o.area, o.number, o.type, 0, isIndex ? 20 : 0, isIndex ? OM_TABLE : 0);
    ASSERT_EQ(m.rc, 0);
    model[{o.type, m.number}] = ModelObj{o.area, m.block, m.root};
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  ASSERT_EQ(space.check(model), "");
  const Obj tries[] = {{kTypeTwo, 40, OM_TABLE}, {kTypeOne, 41, OM_TABLE}, {kTypeTwo, 0, OM_TABLE},
                       {kTypeOne, 50, OM_INDEX}, {kTypeTwo, 51, OM_INDEX}, {kTypeOne, -1, OM_INDEX}};
  for (const Obj& t : tries) {
    SCOPED_TRACE(std::to_string(t.type) + "/" + std::to_string(t.number) + " in " +
                 std::to_string(t.area));
    const bool isIndex = t.type == OM_INDEX;
    const Made m = create(d, t.area, t.number, t.type, 0, isIndex ? 20 : 0, isIndex ? OM_TABLE : 0);
    EXPECT_EQ(m.rc, DSM_S_NO_TRANSACTION);
    EXPECT_EQ(m.number, t.number);
    EXPECT_EQ(m.block, 0);
    EXPECT_EQ(space.check(model), "");
  }
  for (const Obj& o : objs) {
    SCOPED_TRACE("delete " + std::to_string(o.type) + "/" + std::to_string(o.number));
    EXPECT_EQ(dsmObjectDelete(d.ctx(), o.number, o.type, 0), DSM_S_NO_TRANSACTION);
    EXPECT_EQ(space.check(model), "");
  }
  // The row call alone, outside the bracket: the entry's refusal ended the
  // process with the row written.
  const int rows = storageObjectRows(d.ctx());
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    const int rc = dsmObjectRecordCreate(d.ctx(), kTypeTwo, 60, 0, 0, OM_TABLE, 0, 0, 0, 0);
    std::printf("rc %d\n", rc);
    CHILD_CHECK(rc == DSM_S_NO_TRANSACTION);
    CHILD_CHECK(storageObjectRows(d.ctx()) == rows);
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.status, 0) << end.out;
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check(model), "");
  // The objects are whole: deleted in a transaction, nothing of them stays.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const Obj& o : objs) EXPECT_EQ(dsmObjectDelete(d.ctx(), o.number, o.type, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check({}), "");
}

// Two tables and two indexes, one of each in each area type, made and
// committed; then, in a new transaction left open, a delete of each whose
// row cannot go (its index entry's record lock refused): -20002 each time.
struct DeletedObj {
  int32_t area;
  uint32_t type;
  int16_t number;
};
constexpr DeletedObj kDeletedObjs[] = {{kTypeTwo, OM_TABLE, 20}, {kTypeOne, OM_INDEX, 30},
                                       {kTypeTwo, OM_INDEX, 31}, {kTypeOne, OM_TABLE, 21}};
void makeThenFailTheirDeletes(Db& d, SpaceModel& space, ObjModel& model) {
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const DeletedObj& o : kDeletedObjs) {
    const bool isIndex = o.type == OM_INDEX;
    const Made m = create(d, o.area, o.number, o.type, 0, isIndex ? 20 : 0, isIndex ? OM_TABLE : 0);
    ASSERT_EQ(m.rc, 0);
    model[{o.type, o.number}] = ModelObj{o.area, m.block, m.root};
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  ASSERT_EQ(space.check(model), "");
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const DeletedObj& o : kDeletedObjs) {
    SCOPED_TRACE(o.number);
    RefuseObjectRows refuse;
    EXPECT_EQ(dsmObjectDelete(d.ctx(), o.number, o.type, 0), DSM_S_OBJ_DELETE_FAILED);
  }
}

// A delete whose row cannot be deleted is refused with the object whole:
// rolled back, the transaction leaves the blocks and the row together.
TEST(ObjectApi, AFailedDeleteRolledBackKeepsTheObjectWhole) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  makeThenFailTheirDeletes(d, space, model);
  if (HasFatalFailure()) return;
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
  EXPECT_EQ(space.check(model), "");
  // The objects go whole once their rows can go.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const DeletedObj& o : kDeletedObjs) EXPECT_EQ(dsmObjectDelete(d.ctx(), o.number, o.type, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check({}), "");
}

// While the connection resynchronises (the flag the disconnect's close
// sets) no index of a Type I area can be deleted: the delete is refused
// with message 17820 before the row goes, and a caller that commits anyway
// keeps the index whole, its row with its blocks. Once the flag is clear
// it goes as any other.
TEST(ObjectApi, AnIndexDeleteWhileResynchronisingKeepsTheIndexWhole) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeOne, 20, OM_TABLE);
  const Made index = create(d, kTypeOne, 30, OM_INDEX, 0, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(index.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  model[{OM_TABLE, 20}] = ModelObj{kTypeOne, table.block, table.root};
  model[{OM_INDEX, 30}] = ModelObj{kTypeOne, index.block, index.root};
  ASSERT_EQ(space.check(model), "");

  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.seen.clear();
  d.ctx()->pdbcontext->resyncing = 1;
  EXPECT_EQ(dsmObjectDelete(d.ctx(), 30, OM_INDEX, 0), DSM_S_OBJ_DELETE_FAILED);
  d.ctx()->pdbcontext->resyncing = 0;
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check(model), "");
  ASSERT_EQ(d.seen.size(), 1u);
  EXPECT_EQ(d.seen[0].number, 17820);
  EXPECT_EQ(d.seen[0].ints, (std::vector<int64_t>{30, kTypeOne}));

  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const auto& [k, o] : model) EXPECT_EQ(dsmObjectDelete(d.ctx(), k.second, k.first, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check({}), "");
}

// The flush of a deleted object's buffers, as a test sets it: counted,
// answering flushAnswer.
int flushCalls = 0;
int flushAnswer = 0;
int countedFlush(dsmContext*, int32_t, int32_t, int32_t) {
  ++flushCalls;
  return flushAnswer;
}
using CountedFlush = HookSet<dbObjectSetFlush, countedFlush>;

// In a database with encryption a deleted Type II object's buffers are
// flushed after the delete. A flush that fails then does not undo the
// delete, so it is not answered as a failed one: the caller gets
// DSM_S_OBJ_DELETED_NOT_FLUSHED and message 17821, and the object is gone
// (row, cache entry and clusters). Only a delete that did not happen (its
// row refused) fails, before any flush, with the object whole.
TEST(ObjectApi, AFlushFailureAfterADeleteSaysTheDeleteIsDone) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  struct Case {
    const char* what;
    int16_t number;
    bool rowRefused;
    int flush;  // the flush's answer
    dsmStatus_t rc;
    int flushes;
    bool deleted;
  };
  const Case cases[] = {
      {"flush fails", 20, false, -1, DSM_S_OBJ_DELETED_NOT_FLUSHED, 1, true},
      {"flush succeeds", 21, false, 0, 0, 1, true},
      {"row refused", 22, true, -1, DSM_S_OBJ_DELETE_FAILED, 0, false},
  };
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const Case& c : cases) {
    const Made m = create(d, kTypeTwo, c.number, OM_TABLE);
    ASSERT_EQ(m.rc, 0);
    model[{OM_TABLE, c.number}] = ModelObj{kTypeTwo, m.block, m.root};
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  ASSERT_EQ(space.check(model), "");

  MSTRBLK* mb = d.ctx()->pdbcontext->pmstrblk;
  {
    const CountedFlush counted;
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      flushCalls = 0;
      flushAnswer = c.flush;
      d.seen.clear();
      mb->mb_encPolicyArea = kTypeOne;
      std::optional<RefuseObjectRows> refuse;
      if (c.rowRefused) refuse.emplace();
      const dsmStatus_t rc = dsmObjectDelete(d.ctx(), c.number, OM_TABLE, 0);
      refuse.reset();
      mb->mb_encPolicyArea = 0;
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(flushCalls, c.flushes);
      if (c.rc == DSM_S_OBJ_DELETED_NOT_FLUSHED) {
        ASSERT_EQ(d.seen.size(), 1u);
        EXPECT_EQ(d.seen[0].number, 17821);
        EXPECT_EQ(d.seen[0].ints, (std::vector<int64_t>{c.number, OM_TABLE, kTypeTwo, -1}));
      } else if (c.rc == 0) {
        EXPECT_TRUE(d.seen.empty());
      }
      if (c.deleted) model.erase({OM_TABLE, c.number});
    }
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check(model), "");
}

// A delete whose row cannot go (its index entry's record lock refused)
// answers -20002, and when the caller commits anyway the object is still
// whole: its row, its cache entry and every block it had. A row kept after
// its blocks were freed would name blocks that the next object is given.
TEST(ObjectApi, AFailedDeleteCommittedKeepsTheObjectWhole) {
  Db d;
  ASSERT_TRUE(d.ok());
  SpaceModel space(d);
  ObjModel model;
  makeThenFailTheirDeletes(d, space, model);
  if (HasFatalFailure()) return;
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check(model), "");
  // New objects get blocks of their own, none of those the kept ones have.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const Made table = create(d, kTypeTwo, 22, OM_TABLE);
  const Made index = create(d, kTypeOne, 32, OM_INDEX, 0, 20, OM_TABLE);
  ASSERT_EQ(table.rc, 0);
  ASSERT_EQ(index.rc, 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  model[{OM_TABLE, 22}] = ModelObj{kTypeTwo, table.block, table.root};
  model[{OM_INDEX, 32}] = ModelObj{kTypeOne, index.block, index.root};
  EXPECT_EQ(space.check(model), "");
  // The objects go whole once their rows can go.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (const auto& [k, o] : model) EXPECT_EQ(dsmObjectDelete(d.ctx(), k.second, k.first, 0), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(space.check({}), "");
}

// What a connection sees of the objects a crash plan touches and of their
// space: each object's info and row, the rows counted, the Type II area's
// object list and the blocks in use of both areas.
std::string spaceState(dsmContext* ctx) {
  std::string out;
  const ObjKey keys[] = {{OM_TABLE, 20}, {OM_TABLE, 21}, {OM_TABLE, 40}, {OM_TABLE, 42},
                         {OM_INDEX, 30}, {OM_INDEX, 31}, {OM_INDEX, 41}, {OM_INDEX, 43},
                         {OM_INDEX, 44}};
  for (const ObjKey& k : keys) {
    int32_t area = -1;
    int64_t block = -1, root = -1;
    const int rc = dsmObjectInfo(ctx, k.second, k.first, &area, nullptr, nullptr, nullptr, &block,
                                 &root);
    out += std::to_string(k.first) + "/" + std::to_string(k.second) + ": " + std::to_string(rc);
    if (rc == 0)
      out += " " + std::to_string(area) + " " + std::to_string(block) + " " + std::to_string(root);
    int64_t rowid = 0;
    omdesc r{};
    const int found = omGetObjectRowId(ctx, k.first, k.second, &rowid);
    if (found == 0 && omGetObjectRecord(ctx, rowid, &r, nullptr, nullptr) == 0)
      out += " row " + std::to_string(r.objectBlock) + " " + std::to_string(r.objectRoot);
    else
      out += " no row " + std::to_string(found);
    out += "\n";
  }
  out += "rows " + std::to_string(storageObjectRows(ctx)) + "\nlisted";
  for (const ListEntry& e : objectList(ctx, kTypeTwo))
    out += " " + std::to_string(std::get<0>(e)) + "/" + std::to_string(std::get<1>(e)) + "@" +
           std::to_string(std::get<2>(e));
  for (const int32_t area : {kTypeOne, kTypeTwo})
    out += "\narea " + std::to_string(area) + " in use " + std::to_string(blocksInUse(ctx, area));
  return out + "\n";
}

// A plan of creates and deletes, failed ones among them (their rows
// refused), committed and rolled back, run in a child whose power is lost
// at write try `at` (0: never), the writes not synced then lost. The child
// prints "ENDED t" after each transaction's end and, without a crash, the
// state after each ("STATE t" and the state, "END" after it). The blocks
// are written after each step.
daktest::ForkedEnd runPlan(const std::string& base, int32_t at) {
  return daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    auto* conn = new daktest::TestDbConnection(base, kFullOpen);  // dies with the process
    if (conn->status() != 0) daktest::childExit(3);
    dsmContext* ctx = conn->ctx();
    bkCrashEntry& c = daktest::armCrashTry(ctx, at);
    struct Step {
      bool create;
      int32_t area;
      uint32_t type;
      int16_t number;
      bool refused;  // the row's index entry lock refused: the call fails
    };
    struct Txn {
      std::vector<Step> steps;
      bool commit;
    };
    const Txn plan[] = {
        {{{true, kTypeTwo, OM_TABLE, 20, false}, {true, kTypeOne, OM_INDEX, 30, false},
          {true, kTypeTwo, OM_INDEX, 31, false}, {true, kTypeOne, OM_TABLE, 21, false}},
         true},
        {{{false, 0, OM_TABLE, 20, false}, {false, 0, OM_INDEX, 30, false},
          {true, kTypeTwo, OM_TABLE, 40, false}, {true, kTypeOne, OM_INDEX, 41, false},
          {true, kTypeTwo, OM_TABLE, 42, true}, {true, kTypeOne, OM_INDEX, 43, true}},
         true},
        {{{false, 0, OM_INDEX, 31, true}, {true, kTypeOne, OM_INDEX, 44, true},
          {false, 0, OM_TABLE, 21, false}},
         false},
        {{{false, 0, OM_INDEX, 31, false}, {false, 0, OM_TABLE, 21, false},
          {false, 0, OM_TABLE, 40, false}, {false, 0, OM_INDEX, 41, false}},
         true},
    };
    const bool states = at == 0;
    if (states) std::printf("STATE -1\n%sEND\n", spaceState(ctx).c_str());
    int32_t sp = 0;
    for (size_t t = 0; t < std::size(plan); ++t) {
      if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) daktest::childExit(5);
      for (const Step& s : plan[t].steps) {
        std::unique_ptr<RefuseObjectRows> refuse;
        if (s.refused) refuse = std::make_unique<RefuseObjectRows>();
        int rc = 0;
        if (s.create) {
          int16_t n = s.number;
          int64_t block = 0, root = 0;
          const bool isIndex = s.type == OM_INDEX;
          rc = dsmObjectCreate(ctx, s.area, &n, s.type, 0, isIndex ? 20 : 0,
                               isIndex ? OM_TABLE : 0, &block, &root);
        } else {
          rc = dsmObjectDelete(ctx, s.number, s.type, 0);
        }
        if ((rc != 0) != s.refused) {
          std::printf("STEP %u/%d: %d\n", s.type, s.number, rc);
          std::fflush(stdout);
          daktest::childExit(4);
        }
        // Every block the step changed is written, its notes first, so
        // that the power is lost inside the transaction's work as well.
        bmFlushx(ctx, 1);
      }
      sp = 0;
      if (dsmTransaction(ctx, &sp, plan[t].commit ? DSMTXN_COMMIT : DSMTXN_UNSAVE, nullptr,
                         nullptr) != 0)
        daktest::childExit(6);
      std::printf("ENDED %zu\n", t);
      if (states) std::printf("STATE %zu\n%sEND\n", t, spaceState(ctx).c_str());
      std::fflush(stdout);
    }
    std::printf("TRIES %d\n", c.tries);
    std::fflush(stdout);
    daktest::childExit(0);
  });
}

// A power loss at each write try of the plan: the next open, in another
// process, recovers the state after the last transaction whose end
// returned or after the one under way, no more and no less: no row of a
// failed or backed-out create, no object-list entry or block in use that
// no row names, and a deleted object's row and blocks back together.
// Every `step`th write try from the second on.
void powerLossSweep(int32_t step) {
  namespace fs = std::filesystem;
  daktest::ScratchDir dir;
  const std::string liveDir = dir / "live", savedDir = dir / "saved";
  fs::create_directories(liveDir);
  fs::create_directories(savedDir);
  const std::string live = liveDir + "/db";
  ASSERT_EQ(daktest::makeObjectDb(live, kBlock, daktest::typeTwoAreas()), 0);
  // The database's files are put back in place before each run: its
  // structure file names its extents by their paths.
  daktest::saveFiles(liveDir, savedDir);
  std::fflush(nullptr);
  const daktest::ForkedEnd whole = runPlan(live, 0);
  ASSERT_EQ(whole.status, 0) << whole.out;
  std::map<long, std::string> states;
  for (size_t at = whole.out.find("STATE "); at != std::string::npos;
       at = whole.out.find("STATE ", at + 1)) {
    const size_t eol = whole.out.find('\n', at);
    const size_t end = whole.out.find("END\n", eol);
    states[std::stol(whole.out.substr(at + 6, eol - at - 6))] =
        whole.out.substr(eol + 1, end - eol - 1);
  }
  ASSERT_EQ(states.size(), 5u) << whole.out;
  const size_t triesAt = whole.out.find("TRIES ");
  ASSERT_NE(triesAt, std::string::npos) << whole.out;
  const int tries = std::stoi(whole.out.substr(triesAt + 6));
  ASSERT_GT(tries, 10);
  int crashes = 0, points = 0;
  for (int32_t k = 2; k <= tries && !::testing::Test::HasFailure(); k += step, ++points) {
    SCOPED_TRACE("power lost at write try " + std::to_string(k));
    daktest::restoreFiles(savedDir, liveDir);
    const daktest::ForkedEnd r = runPlan(live, k);
    ASSERT_EQ(r.status, 0) << r.out;
    crashes += r.out.find("CRASHED") != std::string::npos;
    long ended = -1;
    for (size_t at = r.out.find("ENDED "); at != std::string::npos; at = r.out.find("ENDED ", at + 1))
      ended = std::stol(r.out.substr(at + 6));
    ::unlink((live + ".lk").c_str());  // the dead process's
    const daktest::ForkedEnd open = daktest::forkChild([&] {
      daktest::TestDbConnection conn(live, kFullOpen);
      if (conn.status() != 0) daktest::childExit(3);
      std::printf("%s", spaceState(conn.ctx()).c_str());
      std::fflush(stdout);
    });
    ASSERT_EQ(open.status, 0) << open.out;
    const std::string& got = open.out;
    const bool asEnded = got == states[ended];
    const bool asNext = states.count(ended + 1) && got == states[ended + 1];
    EXPECT_TRUE(asEnded || asNext) << "recovered:\n" << got << "after transaction " << ended
                                   << ":\n" << states[ended] << "after the next:\n"
                                   << states[ended + 1];
  }
  EXPECT_GT(crashes, points / 2);
}

TEST(ObjectApi, APowerLossInCreatesAndDeletesRecoversRowsAndSpaceTogether) { powerLossSweep(7); }

// Every write try: about 320, 40 s to 100 s.
TEST(ObjectPowerLossSoak, DISABLED_EveryWriteTry) { powerLossSweep(1); }

// Object rows the row delete refuses, in a child whose power is lost at
// write try `at` (0: never): two objects made and committed, then in one
// transaction committed and one rolled back their rows' deletes, each
// refused by a damage of its row made in the buffer and repaired before
// anything is written, so that the files never hold the damage. The child
// prints "ENDED t" after each transaction's end and the write tries made.
daktest::ForkedEnd runRefusedRowDeletes(const std::string& base, int32_t at) {
  return daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    auto* conn = new daktest::TestDbConnection(base, kFullOpen);  // dies with the process
    if (conn->status() != 0) daktest::childExit(3);
    dsmContext* ctx = conn->ctx();
    bkCrashEntry& c = daktest::armCrashTry(ctx, at);
    int32_t sp = 0;
    auto end = [&](int mode, int t) {
      sp = 0;
      if (dsmTransaction(ctx, &sp, mode, nullptr, nullptr) != 0) daktest::childExit(6);
      std::printf("ENDED %d\n", t);
      std::fflush(stdout);
    };
    if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) daktest::childExit(5);
    int16_t table = 20, index = 30;
    int64_t block = 0, root = 0;
    if (dsmObjectCreate(ctx, kTypeTwo, &table, OM_TABLE, 0, 0, 0, &block, &root) != 0 ||
        dsmObjectCreate(ctx, kTypeOne, &index, OM_INDEX, 0, 20, OM_TABLE, &block, &root) != 0)
      daktest::childExit(4);
    bmFlushx(ctx, 1);
    end(DSMTXN_COMMIT, 0);
    const ObjKey objects[] = {{OM_TABLE, 20}, {OM_INDEX, 30}};
    int64_t rowids[2] = {};
    for (int i = 0; i < 2; ++i)
      if (omGetObjectRowId(ctx, objects[i].first, objects[i].second, &rowids[i]) != 0)
        daktest::childExit(8);
    for (const int mode : {DSMTXN_COMMIT, DSMTXN_UNSAVE}) {
      if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) daktest::childExit(5);
      for (int i = 0; i < 2; ++i) {
        const ObjKey& k = objects[i];
        DamagedRow damage(ctx, rowids[i]);
        if (!damage.made()) daktest::childExit(9);
        const int rc = k.first == OM_TABLE ? dsmObjectDelete(ctx, k.second, k.first, 0)
                                           : dbObjectRecordDelete(ctx, k.second, k.first);
        damage.repair();
        if (rc == 0) daktest::childExit(10);
        // The step's notes and blocks are written, so that the power is
        // lost between the entry's delete and its put-back as well.
        bmFlushx(ctx, 1);
      }
      end(mode, mode == DSMTXN_COMMIT ? 1 : 2);
    }
    std::printf("TRIES %d\n", c.tries);
    std::fflush(stdout);
    daktest::childExit(0);
  });
}

// A power loss at each write try of refused row deletes, and after the
// last: the next open finds the rows and the index agreeing, and once the
// objects' creation had ended, both objects with their rows and entries.
TEST(ObjectApi, APowerLossInRefusedRowDeletesKeepsRowsAndEntriesTogether) {
  namespace fs = std::filesystem;
  daktest::ScratchDir dir;
  const std::string liveDir = dir / "live", savedDir = dir / "saved";
  fs::create_directories(liveDir);
  fs::create_directories(savedDir);
  const std::string live = liveDir + "/db";
  ASSERT_EQ(daktest::makeObjectDb(live, kBlock, daktest::typeTwoAreas()), 0);
  daktest::saveFiles(liveDir, savedDir);
  std::fflush(nullptr);
  const daktest::ForkedEnd whole = runRefusedRowDeletes(live, 0);
  ASSERT_EQ(whole.status, 0) << whole.out;
  const size_t triesAt = whole.out.find("TRIES ");
  ASSERT_NE(triesAt, std::string::npos) << whole.out;
  const int tries = std::stoi(whole.out.substr(triesAt + 6));
  ASSERT_GT(tries, 5);
  const std::vector<ObjKey> objects = {{OM_TABLE, 20}, {OM_INDEX, 30}};
  int crashes = 0;
  // The last run reaches no crash point: the power goes once the child
  // has ended, all its writes made.
  for (int32_t k = 2; k <= tries + 1 && !::testing::Test::HasFailure(); ++k) {
    SCOPED_TRACE("power lost at write try " + std::to_string(k));
    daktest::restoreFiles(savedDir, liveDir);
    const daktest::ForkedEnd r = runRefusedRowDeletes(live, k);
    ASSERT_EQ(r.status, 0) << r.out;
    crashes += r.out.find("CRASHED") != std::string::npos;
    const bool made = r.out.find("ENDED 0") != std::string::npos;
    ::unlink((live + ".lk").c_str());  // the dead process's
    const daktest::ForkedEnd open = daktest::forkChild([&] {
      daktest::TestDbConnection conn(live, kFullOpen);
      if (conn.status() != 0) daktest::childExit(3);
      std::printf("%s", rowsAgainstIndex(conn.ctx(), objects).c_str());
      for (const ObjKey& o : objects) {
        int64_t rowid = 0;
        if (omGetObjectRowId(conn.ctx(), o.first, o.second, &rowid) == 0)
          std::printf("found %u/%d\n", o.first, o.second);
      }
      std::fflush(stdout);
    });
    ASSERT_EQ(open.status, 0) << open.out;
    const std::string both = "found 1/20\nfound 2/30\n";
    if (made) {
      EXPECT_EQ(open.out, both);
    } else {
      EXPECT_TRUE(open.out == both || open.out.empty()) << open.out;
    }
  }
  EXPECT_EQ(crashes, tries - 1);
}

// A connection's own temporary database (no `_StorageObject` rows: the
// cache is all it has of its objects).
class TempDb {
 public:
  TempDb() {
    if (dsmContextCreate(&ctx_) != 0 || dbContextInit(ctx_) != 0) return;
    dsmContextSetVoidFunction(ctx_, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&quiet));
    if (dsmContextSetLong(ctx_, 3, 5) != 0 || dsmContextSetLong(ctx_, 102, DBTYPE_TEMP) != 0 ||
        dsmContextSetLong(ctx_, 105, 4) != 0 ||
        dsmContextSetString(ctx_, 104, int(dir_.path().size()), dir_.path().c_str()) != 0)
      return;
    connected_ = dsmUserSecureConnect(ctx_, "tmp", 5, nullptr) == 0;
  }
  ~TempDb() {
    if (connected_) dsmUserDisconnect(ctx_, 8);
    if (ctx_) dsmContextDelete(ctx_);
  }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;
  bool ok() const { return connected_; }
  dsmContext* ctx() const { return ctx_; }
  // The area object block of area 6, the database's one area.
  std::string areaObject() const {
    const bkAreaDesc* a = bkAreaDescOf(ctx_, 6);
    uint8_t* b = nullptr;
    uint8_t* body = nullptr;
    int32_t length = 0;
    const QP q = bmLocateBuffer2(ctx_, 6, int64_t{2} << a->recbits, BM_SHARE, &b, &body, &length);
    std::string image(reinterpret_cast<const char*>(body), sizeof(OBJBLK));
    bmReleaseBuffer(ctx_, q);
    return image;
  }

 private:
  daktest::ScratchDir dir_;
  dsmContext* ctx_ = nullptr;
  bool connected_ = false;
};

// In the temporary database the limits live in the cache entry, which the
// refused update leaves as it was.
TEST(ObjectApi, TemporaryDatabaseUpdateWithoutLimitValuesKeepsTheEntrysLimits) {
  TempDb t;
  ASSERT_TRUE(t.ok());
  int32_t sp = 0;
  ASSERT_EQ(dsmTransaction(t.ctx(), &sp, DSMTXN_START, nullptr, nullptr), 0);
  int16_t n = 20;
  int64_t block = 0, root = 0;
  ASSERT_EQ(dsmObjectCreate(t.ctx(), 6, &n, OM_TABLE, 0, 0, 0, &block, &root), 0);
  omdesc want{};
  want.createLimit = 111;
  want.tossLimit = 222;
  ASSERT_EQ(omUpdate(t.ctx(), 20, OM_TABLE, &want, OM_UPD_CREATE_LIMIT | OM_UPD_TOSS_LIMIT), 0);
  for (const uint32_t flags : {DB_OBJUPD_TOSS_LIMIT, DB_OBJUPD_CREATE_LIMIT}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(dsmObjectUpdate(t.ctx(), 6, 20, OM_TABLE, 0, 0, 0, 0, 0, flags), DSM_S_OBJ_NO_LIMIT_VALUES);
    omdesc got{};
    ASSERT_EQ(omFetch(t.ctx(), OM_TABLE, 20, &got), 0);
    EXPECT_EQ(got.createLimit, 111);
    EXPECT_EQ(got.tossLimit, 222);
  }
  ASSERT_EQ(dsmTransaction(t.ctx(), &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
}

// dsmObjectUpdate's mode (flag 0x80) is the one an index's attributes give:
// 1 with 0x20, else 0. Asked for any other object, or for an index whose
// attributes the call keeps, it has no value: the temporary database wrote
// the empty descriptor's 0 over the cache entry's mode (an inactive index
// then maintained as active), a normal database answered 0 and set nothing.
// Both refuse it now (17943), and an index's mode follows the attributes
// written with it, activated and deactivated again. `seen`: the messages
// issued, when the session keeps them.
void modeUpdates(dsmContext* ctx, int32_t area, int16_t table, int16_t index,
                 std::vector<Seen>* seen) {
  auto state = [&](uint32_t type, int16_t number) {
    omdesc got{};
    EXPECT_EQ(omFetch(ctx, type, number, &got), 0);
    return std::pair{got.objectAttributes & OM_ATTR_INACTIVE, uint32_t(got.mode)};
  };
  ASSERT_EQ(state(OM_INDEX, index), (std::pair{OM_ATTR_INACTIVE, uint32_t(OM_MODE_PRETRUNCATE)}));
  struct Case {
    const char* what;
    uint32_t type;
    int16_t number;
    uint32_t attributes, flags;
    int rc;
    std::pair<uint32_t, uint32_t> after;  // of the object: (attribute 0x20, mode)
  };
  const Case cases[] = {
      {"a table's mode", OM_TABLE, table, 0, DB_OBJUPD_MODE, DSM_S_OBJ_NO_MODE_VALUE, {0, OM_MODE_NORMAL}},
      {"an index's mode without its attributes", OM_INDEX, index, 0, DB_OBJUPD_MODE,
       DSM_S_OBJ_NO_MODE_VALUE, {OM_ATTR_INACTIVE, OM_MODE_PRETRUNCATE}},
      {"an index's mode with a bit cleared", OM_INDEX, index, OM_ATTR_INACTIVE,
       DB_OBJUPD_MODE | DB_OBJUPD_CLEAR_ATTR, DSM_S_OBJ_NO_MODE_VALUE,
       {OM_ATTR_INACTIVE, OM_MODE_PRETRUNCATE}},
      {"activated", OM_INDEX, index, 0, DB_OBJUPD_MODE | DB_OBJUPD_ATTRIBUTES, 0, {0, OM_MODE_NORMAL}},
      {"deactivated", OM_INDEX, index, OM_ATTR_INACTIVE, DB_OBJUPD_MODE | DB_OBJUPD_ATTRIBUTES, 0,
       {OM_ATTR_INACTIVE, OM_MODE_PRETRUNCATE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (seen) seen->clear();
    EXPECT_EQ(dsmObjectUpdate(ctx, area, c.number, c.type, c.attributes, 0, 0, 0, 0, c.flags), c.rc);
    EXPECT_EQ(state(c.type, c.number), c.after);
    if (!seen) continue;
    const auto m = std::find_if(seen->begin(), seen->end(), [](const Seen& x) { return x.number == 17943; });
    if (c.rc == 0) {
      EXPECT_EQ(m, seen->end());
    } else {
      ASSERT_NE(m, seen->end());
      ASSERT_EQ(m->ints.size(), 2u);
      EXPECT_EQ(uint32_t(m->ints[0]), c.flags);
      EXPECT_EQ(m->ints[1], c.number);
    }
  }
}

TEST(ObjectApi, AnUpdatedModeIsTheOneAnIndexsAttributesGive) {
  {
    SCOPED_TRACE("normal database");
    Db d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    ASSERT_EQ(create(d, kTypeOne, 60, OM_TABLE).rc, 0);
    ASSERT_EQ(create(d, kTypeOne, 61, OM_INDEX, OM_ATTR_INACTIVE, 60, OM_TABLE).rc, 0);
    modeUpdates(d.ctx(), kTypeOne, 60, 61, &d.seen);
    // The row keeps the attributes the mode follows.
    omdesc r{};
    ASSERT_EQ(d.row(OM_INDEX, 61, &r), 0);
    EXPECT_EQ(r.objectAttributes & OM_ATTR_INACTIVE, OM_ATTR_INACTIVE);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  }
  {
    SCOPED_TRACE("temporary database");
    TempDb t;
    ASSERT_TRUE(t.ok());
    int32_t sp = 0;
    ASSERT_EQ(dsmTransaction(t.ctx(), &sp, DSMTXN_START, nullptr, nullptr), 0);
    int16_t table = 20, index = 21;
    int64_t block = 0, root = 0;
    ASSERT_EQ(dsmObjectCreate(t.ctx(), 6, &table, OM_TABLE, 0, 0, 0, &block, &root), 0);
    ASSERT_EQ(dsmObjectCreate(t.ctx(), 6, &index, OM_INDEX, OM_ATTR_INACTIVE, table, OM_TABLE, &block, &root), 0);
    modeUpdates(t.ctx(), 6, table, index, nullptr);
    ASSERT_EQ(dsmTransaction(t.ctx(), &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
  }
}

// In the temporary database, too, a create of a number the cache already
// holds for the type makes nothing and is refused: no second cluster or
// index root while the cache goes on answering the first object.
TEST(ObjectApi, TemporaryDatabaseCreateOfANumberInUseMakesNothing) {
  TempDb t;
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t.ctx()->pdbcontext->dbCode, DBTYPE_TEMP);
  int32_t sp = 0;
  ASSERT_EQ(dsmTransaction(t.ctx(), &sp, DSMTXN_START, nullptr, nullptr), 0);
  struct Obj {
    uint32_t type;
    int16_t number;
    int64_t block = 0, root = 0;
  };
  Obj objs[] = {{OM_TABLE, 20}, {OM_INDEX, 30}};
  for (Obj& o : objs) {
    int16_t n = o.number;
    const bool index = o.type == OM_INDEX;
    ASSERT_EQ(dsmObjectCreate(t.ctx(), 6, &n, o.type, 0, index ? 20 : 0, index ? OM_TABLE : 0,
                              &o.block, &o.root),
              0);
  }
  const std::string before = t.areaObject();
  for (const Obj& o : objs) {
    SCOPED_TRACE(o.number);
    int16_t n = o.number;
    int64_t block = -1, root = -1;
    const bool index = o.type == OM_INDEX;
    EXPECT_EQ(dsmObjectCreate(t.ctx(), 6, &n, o.type, 0, index ? 20 : 0, index ? OM_TABLE : 0,
                              &block, &root),
              DSM_S_OBJ_CREATE_FAILED);
    EXPECT_EQ(block, 0);
    EXPECT_TRUE(t.areaObject() == before);
    int64_t cachedBlock = -1, cachedRoot = -1;
    ASSERT_EQ(dsmObjectInfo(t.ctx(), o.number, o.type, nullptr, nullptr, nullptr, nullptr,
                            &cachedBlock, &cachedRoot),
              0);
    EXPECT_EQ(cachedBlock, o.block);
    EXPECT_EQ(cachedRoot, o.root);
  }
  // A deleted object's number is free again.
  EXPECT_EQ(dsmObjectDelete(t.ctx(), 30, OM_INDEX, 0), 0);
  int16_t n = 30;
  int64_t block = 0, root = 0;
  EXPECT_EQ(dsmObjectCreate(t.ctx(), 6, &n, OM_INDEX, 0, 20, OM_TABLE, &block, &root), 0);
  EXPECT_EQ(dsmTransaction(t.ctx(), &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
}

// The object steps that hold the transaction-end lock for themselves (a
// create under share, a Type II delete and an index uncreate under update)
// leave the caller holding what it held before: nothing, share, or update
// when it runs inside a structural step of its own. The granted counts are
// as they were, and another user's commit may go unless the caller's own
// mode holds it off. Over the space fixture, whose lock is kept (a private
// connection's is not); in a child, as a hold the caller cannot nest under
// ends the process.
TEST(ObjectApi, LockStepsLeaveTheCallerWhatItHeld) {
  enum Step { kCreate, kDelete, kUncreate };
  struct Case {
    Step step;
    int prior;
  };
  std::vector<Case> cases;
  for (Step s : {kCreate, kDelete, kUncreate})
    for (int prior : {0, int(TXE_SHARE), int(TXE_UPDATE)}) cases.push_back({s, prior});
  static const char* const kStep[] = {"create", "delete", "uncreate"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kStep[c.step]) + ", caller held " + std::to_string(c.prior));
    spacefixture::Space s;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dsmContext* ctx = s.ctx();
      CHILD_CHECK(daktest::txeDecides(ctx));
      // What the delete and the uncreate work on, made before the caller
      // takes its mode.
      s.begin();
      int32_t tableNumber = 21;
      int64_t tableBlock = 0, tableRoot = 0;
      CHILD_CHECK(dbObjectCreate(ctx, spacefixture::kType2, &tableNumber, OM_TABLE, 0, &tableBlock,
                                 &tableRoot, 1) == 0);
      int32_t ixNumber = 30;
      int64_t ixBlock = 0, ixRoot = 0;
      CHILD_CHECK(dbObjectCreate(ctx, spacefixture::kType1, &ixNumber, OM_INDEX, 0, &ixBlock, &ixRoot, 1) == 0);
      CHILD_CHECK(ixRoot > 0);
      CHILD_CHECK(daktest::txeView(ctx) == daktest::TxeView{});

      if (c.prior) rlTXElock(ctx, c.prior, 6);
      const daktest::TxeView before = daktest::txeView(ctx);
      const bool commitBefore = daktest::commitWouldGo(ctx);
      CHILD_CHECK(commitBefore == (c.prior != TXE_UPDATE));
      int rc = -1;
      if (c.step == kCreate) {
        int32_t number = 22;
        int64_t block = 0, root = 0;
        rc = dbObjectCreate(ctx, spacefixture::kType2, &number, OM_TABLE, 0, &block, &root, 1);
      } else if (c.step == kDelete) {
        rc = dbObjectDelete(ctx, spacefixture::kType2, tableBlock, 0, tableNumber, int32_t(OM_TABLE), 0,
                            nullptr);
      } else {
        rc = dbObjectUncreate(ctx, spacefixture::kType1, ixBlock, ixRoot, ixNumber, OM_INDEX);
      }
      CHILD_CHECK(rc == 0);
      const daktest::TxeView after = daktest::txeView(ctx);
      if (!(after == before)) {
        std::ostringstream o;
        o << "before: " << before << "; after: " << after;
        std::printf("%s\n", o.str().c_str());
      }
      CHILD_CHECK(after == before);
      CHILD_CHECK(daktest::commitWouldGo(ctx) == commitBefore);
      if (c.prior) rlTXEunlock(ctx);
      s.commit();
      daktest::childExit(0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

}  // namespace
}  // namespace dsmobject_test
}  // namespace dak
