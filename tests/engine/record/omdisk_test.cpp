// The storage-object cache over real areas: object blocks found through a
// Type II area's object list, dummy descriptors that follow the areas'
// record bits, object notes logged and rolled back through the
// before-image log, and the cache an environment open builds.
#include <gtest/gtest.h>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/record/om.h"
#include "engine/storage/spacefixture.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace omdisk_test {
namespace {

using spacefixture::kType1;
using spacefixture::kType2;
using spacefixture::Space;

// Forgets the cache the test made through the space fixture's context.
struct CacheGuard {
  dsmContext* ctx;
  ~CacheGuard() { omFree(ctx); }
};

objListEntry listed(Space& s, int64_t block, uint32_t type, uint16_t id) {
  objListEntry e{};
  e.serialNumber = 500 + id;
  e.objDbkey = s.dbkey(kType2, block);
  e.objectType = int32_t(type);
  e.objectId = id;
  return e;
}

TEST(ObjectDescFixup, FindsTheObjectBlockInAnyBlockOfTheAreasList) {
  Space s;
  const DBKEY areaObj = s.dbkey(kType2, BK_AREA_OBJBLOCK);
  s.begin(0);
  // The area's own entry and 336 tables fill block 6; the 337th table, an
  // index of the same number and a removed table go to the next list block.
  for (uint16_t i = 1; i <= 337; ++i) {
    objListEntry e = listed(s, 8 * i, OM_TABLE, i);
    bkObjListAddEntry(s.as(0), kType2, areaObj, &e);
  }
  objListEntry index = listed(s, 8 * 400, OM_INDEX, 337);
  bkObjListAddEntry(s.as(0), kType2, areaObj, &index);
  objListEntry gone = listed(s, 8 * 401, OM_TABLE, 900);
  bkObjListAddEntry(s.as(0), kType2, areaObj, &gone);
  s.commit(0);
  s.begin(0);
  bkObjListRemoveEntry(s.as(0), kType2, areaObj, gone.objDbkey);
  s.commit(0);
  struct Case {
    uint32_t type;
    int16_t number;
    int rc;
    int64_t block;  // in area blocks
  } cases[] = {
      {OM_TABLE, 1, 0, 8},
      {OM_TABLE, 336, 0, 8 * 336},
      {OM_TABLE, 337, 0, 8 * 337},  // in the second list block
      {OM_INDEX, 337, 0, 400 * 8},
      {OM_LOB, 337, -1, 0},
      {OM_TABLE, 900, -1, 0},       // its slot is no longer in use
      {OM_TABLE, 338, -1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + "/" + std::to_string(k.number));
    omdesc d{};
    d.area = kType2;
    d.objectNumber = k.number;
    d.objectBlock = 12345;
    ASSERT_EQ(omObjectDescFixup(s.ctx(), k.type, &d), k.rc);
    EXPECT_EQ(d.objectBlock, k.rc == 0 ? s.dbkey(kType2, k.block) : 12345);
  }
  // An area without an object list (Type I, or none at all).
  omdesc d{};
  d.area = 31;
  EXPECT_EQ(omObjectDescFixup(s.ctx(), OM_TABLE, &d), -1);
}

TEST(ObjectDummy, TheObjectBlockFollowsTheAreasRecordBits) {
  Space s;
  omdesc d{};
  ASSERT_EQ(omFetchDummy(s.ctx(), OM_TABLE, -70, kType2, &d), 0);
  EXPECT_EQ(d.objectBlock, 2 << 6);
  ASSERT_EQ(omFetchDummy(s.ctx(), OM_TABLE, -1, kType1, &d), 0);
  EXPECT_EQ(d.objectBlock, 2 << 5);
  // The temporary database: table -70 starts after the area's first cluster
  // (its size shifted by the schema area's record bits).
  s.env().db.dbType = DBTYPE_TEMP;
  ASSERT_EQ(omFetchDummy(s.ctx(), OM_TABLE, -70, kType2, &d), 0);
  EXPECT_EQ(d.objectBlock, 8 << 5);
  s.env().db.dbType = 0;
}

// An object created and then rolled back: the rollback walks the logged
// notes backwards and the object note forgets the entry, while a committed
// one stays.
TEST(ObjectNotesLogged, RollbackForgetsTheEntriesItsTransactionMade) {
  Space s;
  CacheGuard guard{s.ctx()};
  dsmContext* ctx = s.ctx();
  auto make = [&](int32_t number, uint8_t code) {
    omdesc d = {};
    d.area = kType2;
    d.objectNumber = static_cast<int16_t>(number);
    d.objectBlock = s.dbkey(kType2, 8 * number);
    ASSERT_EQ(omCreate(ctx, OM_TABLE, number, &d), 0);
    uint8_t note[OM_NOTE_LENGTH];
    omBuildNote(note, code, OM_TABLE, number, kType2, d.objectBlock);
    rlLogAndDo(ctx, note, 0, 0, nullptr);
  };
  s.begin(0);
  make(21, RL_OBJECT_CREATE);
  s.commit(0);
  s.begin(0);
  make(22, RL_OBJECT_CREATE);
  make(23, RL_OBJECT_UPDATE);
  tmrej(ctx, 0, nullptr);
  ASSERT_EQ(tmend(ctx, TM_REJECT, nullptr, 0), 0);
  omdesc got{};
  EXPECT_EQ(omFetch(ctx, OM_TABLE, 21, &got), 0);
  EXPECT_EQ(got.objectBlock, s.dbkey(kType2, 8 * 21));
  EXPECT_EQ(omFetch(ctx, OM_TABLE, 22, &got), OM_NOT_FOUND);
  EXPECT_EQ(omFetch(ctx, OM_TABLE, 23, &got), OM_NOT_FOUND);
  std::vector<int> codes;
  for (const auto& n : s.lp.readBack().notes)
    if (n.code == RL_OBJECT_CREATE || n.code == RL_OBJECT_UPDATE) codes.push_back(n.code);
  EXPECT_EQ(codes, (std::vector<int>{52, 52, 53}));
}

// The environment open builds the cache in the process's own memory, with
// -omsize normalised, and the first lookup of a table finds no row to read
// yet.
TEST(ObjectCacheOpen, TheOpenBuildsThePrivateCache) {
  daktest::ScratchDir dir;
  const std::string base = dir / "om";
  ASSERT_EQ(daktest::makeTestDb(base, 4096, daktest::typeTwoAreas()), 0);
  daktest::TestDbConnection c(base);
  ASSERT_EQ(c.status(), 0);
  const dbcontext* db = c.ctx()->pdbcontext;
  ASSERT_NE(db->pdbpub, nullptr);
  EXPECT_NE(db->pdbpub->qomLru, 0u);
  EXPECT_NE(db->pdbpub->qomStore, 0u);
  EXPECT_EQ(db->pdbpub->omSize, 512);
  EXPECT_EQ(db->pdbpub->omHash, 163);
  ASSERT_NE(omPart(c.ctx(), OM_LRU), nullptr);
  omdesc d = {};
  d.area = 8;
  ASSERT_EQ(omCreate(c.ctx(), OM_TABLE, 40, &d), 0);
  EXPECT_EQ(d.objectBlock, 2 << 6);  // block 2 of area 8
  omdesc got{};
  EXPECT_EQ(omFetch(c.ctx(), OM_TABLE, 40, &got), 0);
  EXPECT_EQ(got.objectBlock, 2 << 6);
  EXPECT_EQ(c.disconnect(), 0);
}

}  // namespace
}  // namespace omdisk_test
}  // namespace dak
