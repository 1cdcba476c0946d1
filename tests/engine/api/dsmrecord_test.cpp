// The record calls on a database on disk: rows created, read, rewritten
// and deleted through dsmRecordCreate / Get / Update / Delete in Type I and
// Type II areas against a model of what should stand; the refusals (rowid
// 0 before the bracket, a short buffer, a read-only user, a row of another
// table, the audit tables' checks); the row-trigger hooks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/api/dsmcursor.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/index/cxentry.h"
#include "engine/index/keyformat.h"
#include "engine/env/audctx.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/record/rmfixture.h"
#include "rowcalls.h"
#include "support/hang.h"
#include "support/testdb.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmrecord_test {
namespace {

constexpr int32_t kTypeOne = 7;  // area object block shared by its tables
constexpr int32_t kTypeTwo = 8;  // each table its own object block and clusters
constexpr int32_t kBlock = 8192;
constexpr uint32_t kFullOpen = 0x3;  // the files and the before-image log

// A row image of `table` whose second field holds `payload` bytes drawn
// from `seed`: a valid row the table-number check can read.
std::vector<uint8_t> rowOf(int32_t table, uint32_t payload, uint32_t seed) {
  std::vector<uint8_t> buf(payload + 64);
  std::vector<uint8_t> bytes(payload);
  std::mt19937 g(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(g());
  uint32_t len = 0;
  EXPECT_EQ(recRecordInit(table, buf.data(), uint32_t(buf.size()), &len, 2), REC_OK);
  EXPECT_EQ(recPutBYTES(buf.data(), uint32_t(buf.size()), &len, 2, 0,
                        recBytes{bytes.data(), payload, payload}, 0),
            REC_OK);
  buf.resize(len);
  return buf;
}

using rowcalls::createRow;
using rowcalls::getRow;
using rowcalls::updateRow;

class Db {
 public:
  explicit Db(uint32_t open = kFullOpen) {
    base_ = dir_ / "db";
    made_ = daktest::makeTestDb(base_, kBlock, daktest::typeTwoAreas());
    if (made_ == 0) conn_ = std::make_unique<daktest::TestDbConnection>(base_, open);
  }
  bool ok() const { return made_ == 0 && conn_ && conn_->status() == 0; }
  dsmContext* ctx() { return conn_->ctx(); }
  dbcontext* db() { return ctx()->pdbcontext; }
  usrctl* user() { return ctx()->pusrctl; }
  size_t said(int number) const {
    const std::vector<int>& m = conn_->messages();
    return size_t(std::count(m.begin(), m.end(), number));
  }

  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx(), &sp, mode, nullptr, nullptr);
  }

  // Makes `table` a table of `area` (daktest::makeTestTable).
  void makeTable(int16_t table, int32_t area) {
    ASSERT_EQ(daktest::makeTestTable(ctx(), table, area), 0) << table;
  }

  // The object id stamped in the header of the block holding `rowid`.
  int blockOwner(int32_t area, DBKEY rowid) {
    bkAreaDesc* a = bkAreaDescOf(ctx(), area);
    const DBKEY dbk = rowid & ~((DBKEY{1} << a->recbits) - 1);
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(ctx(), area, dbk, BM_SHARE, &b, nullptr, nullptr);
    bkBlockHeader h{};
    std::memcpy(&h, b, sizeof h);
    bmReleaseBuffer(ctx(), q);
    return static_cast<int16_t>(h.objectId);
  }

  dsmStatus_t create(int16_t table, std::vector<uint8_t>& row, DBKEY* id, int flags = 0) {
    return createRow(ctx(), table, row, id, flags);
  }
  dsmStatus_t get(int16_t table, DBKEY id, std::vector<uint8_t>* out, uint32_t size = RM_MAX_ROW,
                  uint32_t* length = nullptr) {
    return getRow(ctx(), table, id, out, size, length);
  }
  dsmStatus_t update(int16_t table, DBKEY id, std::vector<uint8_t>& row, int flags = 0) {
    return updateRow(ctx(), table, id, row, flags);
  }
  dsmStatus_t remove(int16_t table, DBKEY id) {
    dsmRecord r;
    r.table = table;
    r.recid = id;
    return dsmRecordDelete(ctx(), &r, 0, "test");
  }

 private:
  daktest::ScratchDir dir_;
  std::string base_;
  int made_ = -1;
  std::unique_ptr<daktest::TestDbConnection> conn_;
};

using Model = std::map<DBKEY, std::vector<uint8_t>>;

// Every row of the model reads back byte for byte, and every rowid once
// deleted reads -1.
void expectModel(Db& d, int16_t table, const Model& model, const std::vector<DBKEY>& gone) {
  for (const auto& [id, row] : model) {
    std::vector<uint8_t> got;
    ASSERT_EQ(d.get(table, id, &got), 0) << "rowid " << id;
    EXPECT_EQ(got, row) << "rowid " << id;
  }
  for (DBKEY id : gone) EXPECT_EQ(d.get(table, id, nullptr), DSM_S_REC_NOROW) << "rowid " << id;
}

TEST(DsmRecord, RowsRoundTripInBothAreaTypes) {
  Db d;
  ASSERT_TRUE(d.ok());
  struct Case {
    const char* what;
    int16_t table;
    int32_t area;
  };
  for (const Case& c : {Case{"Type I", 5, kTypeOne}, Case{"Type II", 21, kTypeTwo}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    d.makeTable(c.table, c.area);
    Model model;
    std::vector<DBKEY> gone;
    // Small rows, one near a block, one split over several blocks.
    uint32_t seed = 1;
    for (uint32_t payload : {1u, 40u, 300u, 7000u, 20000u}) {
      std::vector<uint8_t> row = rowOf(c.table, payload, seed++);
      DBKEY id = 0;
      ASSERT_EQ(d.create(c.table, row, &id), 0) << payload;
      ASSERT_GT(id, 0);
      EXPECT_EQ(model.count(id), 0u) << "rowid given twice";
      model[id] = row;
    }
    expectModel(d, c.table, model, gone);
    // In a Type II area each row lies in a block of the table's own object.
    if (c.area == kTypeTwo) {
      for (const auto& [id, row] : model) EXPECT_EQ(d.blockOwner(c.area, id), c.table) << id;
    }
    // Rewrites that shrink, grow past a block and keep the length.
    auto it = model.begin();
    for (uint32_t payload : {12000u, 5u, 40u}) {
      std::vector<uint8_t> row = rowOf(c.table, payload, seed++);
      ASSERT_EQ(d.update(c.table, it->first, row), 0);
      it->second = row;
      ++it;
    }
    expectModel(d, c.table, model, gone);
    // Deletes: the split row and a small one.
    for (DBKEY id : {std::prev(model.end())->first, model.begin()->first}) {
      ASSERT_EQ(d.remove(c.table, id), 0);
      model.erase(id);
      gone.push_back(id);
    }
    expectModel(d, c.table, model, gone);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    expectModel(d, c.table, model, gone);
  }
}

// A crash after committed creates and rewrites of rows in a Type I area: the open redoes
// them (one 7161) and every row reads back as it was committed. Rows of 1
// to 48 payload bytes put the notes at every address of the log's blocks
// (those redo reads in place and those it copies); rewrites keep the
// length (one equal span, changed where it stands) or change it. Oracle:
// the rows as the crashed process committed them, in a file it wrote
// before dying.
TEST(DsmRecord, CommittedRowsAreRedoneAfterACrash) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  const std::string modelFile = dir / "model";
  ASSERT_EQ(daktest::makeTestDb(base, kBlock, daktest::typeTwoAreas()), 0);
  constexpr int16_t kTable = 21;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Never closed: the process dies with the log forced and the blocks
    // in its pool.
    auto* conn = new daktest::TestDbConnection(base, kFullOpen);
    dsmContext* ctx = conn->ctx();
    int32_t sp = 0;
    if (conn->status() != 0 || dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0 ||
        daktest::makeTestTable(ctx, kTable, kTypeOne) != 0 ||
        dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr) != 0)
      daktest::childExit(10);
    Model model;
    std::vector<DBKEY> ids;
    for (uint32_t t = 0; t < 400; ++t) {
      if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) daktest::childExit(11);
      std::vector<uint8_t> row = rowOf(kTable, 1 + t % 48, t);
      DBKEY id = 0;
      if (createRow(ctx, kTable, row, &id) != 0) daktest::childExit(12);
      ids.push_back(id);
      model[id] = row;
      const DBKEY old = ids[t / 2];
      const uint32_t payload = 1 + (t / 2) % 48;
      std::vector<uint8_t> again = rowOf(kTable, t % 5 == 0 ? payload + 3 : payload, 10000 + t);
      if (updateRow(ctx, kTable, old, again) != 0) daktest::childExit(12);
      model[old] = again;
      if (dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr) != 0) daktest::childExit(13);
    }
    rlbiflsh(ctx, -1);
    FILE* f = std::fopen(modelFile.c_str(), "wb");
    if (!f) daktest::childExit(14);
    for (const auto& [id, row] : model) {
      const uint32_t n = uint32_t(row.size());
      std::fwrite(&id, sizeof id, 1, f);
      std::fwrite(&n, sizeof n, 1, f);
      std::fwrite(row.data(), 1, n, f);
    }
    daktest::childExit(std::fclose(f) == 0 ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Model model;
  FILE* f = std::fopen(modelFile.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  DBKEY id = 0;
  uint32_t n = 0;
  while (std::fread(&id, sizeof id, 1, f) == 1 && std::fread(&n, sizeof n, 1, f) == 1) {
    std::vector<uint8_t> row(n);
    ASSERT_EQ(std::fread(row.data(), 1, n, f), n);
    model[id] = row;
  }
  std::fclose(f);
  ASSERT_EQ(model.size(), 400u);
  ::unlink((base + ".lk").c_str());  // the dead process's
  daktest::TestDbConnection conn(base, kFullOpen);
  ASSERT_EQ(conn.status(), 0);
  const std::vector<int>& seen = conn.messages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 7161), 1) << "no redo ran";
  // The table's entry in this context's object cache (a Type I table
  // shares its area's object block: nothing is written).
  ASSERT_EQ(daktest::makeTestTable(conn.ctx(), kTable, kTypeOne), 0);
  for (const auto& [rowid, row] : model) {
    std::vector<uint8_t> got;
    ASSERT_EQ(getRow(conn.ctx(), kTable, rowid, &got), 0) << "rowid " << rowid;
    EXPECT_EQ(got, row) << "rowid " << rowid;
  }
}

// A rolled-back transaction takes back its creates, rewrites and deletes.
TEST(DsmRecord, RollbackRestoresWhatTheCallsChanged) {
  for (int32_t area : {kTypeOne, kTypeTwo}) {
    SCOPED_TRACE(area);
    Db d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    d.makeTable(22, area);
    Model model;
    for (uint32_t n : {10u, 9000u, 50u}) {
      std::vector<uint8_t> row = rowOf(22, n, n);
      DBKEY id = 0;
      ASSERT_EQ(d.create(22, row, &id), 0);
      model[id] = row;
    }
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);

    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    std::vector<uint8_t> extra = rowOf(22, 77, 77);
    DBKEY added = 0;
    ASSERT_EQ(d.create(22, extra, &added), 0);
    std::vector<uint8_t> changed = rowOf(22, 15000, 3);
    ASSERT_EQ(d.update(22, model.begin()->first, changed), 0);
    ASSERT_EQ(d.remove(22, std::prev(model.end())->first), 0);
    ASSERT_EQ(d.get(22, std::prev(model.end())->first, nullptr), DSM_S_REC_NOROW);
    ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
    expectModel(d, 22, model, {added});
  }
}

TEST(DsmRecord, ReadRefusals) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  d.makeTable(6, kTypeOne);
  d.makeTable(21, kTypeTwo);
  d.makeTable(23, kTypeTwo);
  std::vector<uint8_t> small = rowOf(5, 100, 1), split = rowOf(5, 19000, 2), other = rowOf(21, 30, 3);
  DBKEY smallId = 0, splitId = 0, otherId = 0;
  ASSERT_EQ(d.create(5, small, &smallId), 0);
  ASSERT_EQ(d.create(5, split, &splitId), 0);
  ASSERT_EQ(d.create(21, other, &otherId), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);

  // A buffer one byte short gives the exact length; the exact size reads.
  for (const auto* row : {&small, &split}) {
    const DBKEY id = row == &small ? smallId : splitId;
    SCOPED_TRACE(row->size());
    uint32_t length = 0;
    std::vector<uint8_t> got;
    EXPECT_EQ(d.get(5, id, &got, uint32_t(row->size() - 1), &length), DSM_S_REC_BUFSHORT);
    EXPECT_EQ(length, row->size());
    EXPECT_EQ(d.get(5, id, nullptr, 0, &length), DSM_S_REC_BUFSHORT);
    EXPECT_EQ(length, row->size());
    EXPECT_EQ(d.get(5, id, &got, uint32_t(row->size()), &length), 0);
    EXPECT_EQ(got, *row);
  }

  // A row of another table at the rowid: in a Type I area the rows share
  // blocks and only the image tells; in a Type II area the block's owner.
  EXPECT_EQ(d.get(6, smallId, nullptr), DSM_S_REC_NOROW);
  EXPECT_EQ(d.get(6, splitId, nullptr), DSM_S_REC_NOROW);
  EXPECT_EQ(d.get(23, otherId, nullptr), DSM_S_REC_NOROW);
  EXPECT_EQ(d.get(21, otherId, nullptr), 0);

  // A buffer size without a buffer is refused (17961), not answered as no
  // row at the rowid; a size of 0 asks the length.
  dsmRecord noBuffer;
  noBuffer.table = 5;
  noBuffer.recid = smallId;
  noBuffer.maxLength = 200;
  EXPECT_EQ(dsmRecordGet(d.ctx(), &noBuffer, 0), RM_BADLEN);
  EXPECT_EQ(d.said(17961), 1u);
  noBuffer.maxLength = 0;
  EXPECT_EQ(dsmRecordGet(d.ctx(), &noBuffer, 0), DSM_S_REC_BUFSHORT);
  EXPECT_EQ(noBuffer.recLength, small.size());

  // Rowids below 1 are answered before the bracket: a slot being
  // disconnected would be refused there (-20035).
  d.user()->uc_disconnecting = 1;
  const int32_t nesting = d.db()->apiNesting;
  for (DBKEY id : {DBKEY{0}, DBKEY{-1}, DBKEY{-4096}})
    EXPECT_EQ(d.get(5, id, nullptr), DSM_S_REC_NOROW) << id;
  EXPECT_EQ(d.db()->apiNesting, nesting);
  EXPECT_EQ(d.get(5, smallId, nullptr), DSM_S_USER_DISCONNECTING);
  d.user()->uc_disconnecting = 0;
}

// A row of `table` with `fields` fields (16 and more put a skip table in
// front of the table number), the last holding `seed`.
std::vector<uint8_t> wideRowOf(int32_t table, uint16_t fields, int32_t seed) {
  std::vector<uint8_t> buf(RM_MAX_ROW);
  uint32_t len = 0;
  EXPECT_EQ(recRecordInit(table, buf.data(), uint32_t(buf.size()), &len, fields), REC_OK);
  EXPECT_EQ(recPutLONG(buf.data(), uint32_t(buf.size()), &len, fields, 0, seed, 0), REC_OK);
  buf.resize(len);
  return buf;
}

// A rewrite or delete that names another table than the row's at the rowid
// is refused with -1, as the read is, and the row stays as it was: the
// tables of a Type I area share blocks, and only the image tells whose a
// row is. Rows of the table named, skip table or not, split or not, still
// change.
TEST(DsmRecord, UpdateAndDeleteRefuseARowOfAnotherTable) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  d.makeTable(6, kTypeOne);
  d.makeTable(21, kTypeTwo);
  d.makeTable(23, kTypeTwo);
  struct Case {
    int16_t table, other;
    std::vector<uint8_t> row;
  };
  std::vector<Case> cases = {
      {5, 6, rowOf(5, 100, 1)},          {5, 6, rowOf(5, 19000, 2)},  // split
      {5, 6, wideRowOf(5, 40, 3)},       {5, 6, wideRowOf(5, 2000, 4)},
      {21, 23, rowOf(21, 100, 5)},       {21, 23, wideRowOf(21, 300, 6)},
  };
  std::vector<DBKEY> ids;
  for (Case& c : cases) {
    DBKEY id = 0;
    ASSERT_EQ(d.create(c.table, c.row, &id), 0);
    ids.push_back(id);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.table) + " row " + std::to_string(i));
    std::vector<uint8_t> foreign = rowOf(c.other, 50, 9);
    EXPECT_EQ(d.update(c.other, ids[i], foreign), DSM_S_REC_NOROW);
    // The image names the other table and the flag takes it from there.
    std::vector<uint8_t> flagged = rowOf(c.other, 60, 10);
    EXPECT_EQ(d.update(c.table, ids[i], flagged, DSM_REC_TABLE_FROM_IMAGE), DSM_S_REC_NOROW);
    EXPECT_EQ(d.remove(c.other, ids[i]), DSM_S_REC_NOROW);
    std::vector<uint8_t> got;
    ASSERT_EQ(d.get(c.table, ids[i], &got), 0);
    EXPECT_EQ(got, c.row);
    EXPECT_EQ(d.get(c.other, ids[i], nullptr), DSM_S_REC_NOROW);
    // The table's own calls go on.
    std::vector<uint8_t> next = c.row.size() > 1000 ? wideRowOf(c.table, 30, 11) : rowOf(c.table, 80, 12);
    EXPECT_EQ(d.update(c.table, ids[i], next), 0);
    ASSERT_EQ(d.get(c.table, ids[i], &got), 0);
    EXPECT_EQ(got, next);
    if (i % 2) {
      EXPECT_EQ(d.remove(c.table, ids[i]), 0);
      EXPECT_EQ(d.get(c.table, ids[i], nullptr), DSM_S_REC_NOROW);
    }
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// A create or rewrite whose image carries another table's number than the
// reference's (without the flag that takes the number from the image) is
// refused (-1) with nothing written: the row would stand in the table's
// blocks as the other table's, which the table's reads refuse, and in a
// Type I area the other table would read it as its own, a row none of its
// indexes name. Both were answered 0.
TEST(DsmRecord, AnImageOfAnotherTableIsNeitherCreatedNorWritten) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  d.makeTable(6, kTypeOne);
  d.makeTable(21, kTypeTwo);
  d.makeTable(23, kTypeTwo);
  struct Case {
    int16_t table, other;
  };
  for (const Case& c : {Case{5, 6}, Case{21, 23}}) {
    SCOPED_TRACE(c.table);
    std::vector<uint8_t> own = rowOf(c.table, 100, 1);
    DBKEY id = 0;
    ASSERT_EQ(d.create(c.table, own, &id), 0);
    std::vector<uint8_t> foreign = rowOf(c.other, 100, 2);
    DBKEY made = 0;
    EXPECT_EQ(d.create(c.table, foreign, &made), DSM_S_REC_NOROW);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(d.update(c.table, id, foreign), DSM_S_REC_NOROW);
    std::vector<uint8_t> got;
    ASSERT_EQ(d.get(c.table, id, &got), 0);
    EXPECT_EQ(got, own);
    EXPECT_EQ(d.get(c.other, id, nullptr), DSM_S_REC_NOROW);
    // An image of no row at all (no table number to read) is no row either.
    std::vector<uint8_t> junk(40, 0xff);
    EXPECT_EQ(d.create(c.table, junk, &made), DSM_S_REC_NOROW);
    EXPECT_EQ(d.update(c.table, id, junk), DSM_S_REC_NOROW);
    ASSERT_EQ(d.get(c.table, id, &got), 0);
    EXPECT_EQ(got, own);
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The placeholder a delete leaves at `rowid` of `table`: its transaction,
// 0 when no placeholder stands there.
int32_t placeholderTrid(Db& d, int16_t table, DBKEY rowid) {
  rmctl rc;
  if (omFetch(d.ctx(), OM_TABLE, table, &rc.obj) != 0) return 0;
  rmObjectDefaults(d.ctx(), &rc.obj);
  rc.pool = rmPoolOf(d.ctx(), rc.obj);
  if (rmLocate(d.ctx(), rowid, &rc, BM_SHARE) != 0) return 0;
  const int32_t trid = rc.holdTrid;
  bmReleaseBuffer(d.ctx(), rc.buf);
  return trid;
}

// A rewrite of a rowid whose row was deleted, its place still kept for the
// deleting transaction, is refused as a rewrite of a rowid that never held
// a row (10831, -1), before anything changes: the rewrite would bring the
// deleted row back as a live one. A rollback afterwards still brings back
// a row the transaction itself deleted, and leaves a committed delete done.
TEST(DsmRecord, UpdateRefusesADeletedRowsPlaceholder) {
  for (int32_t area : {kTypeOne, kTypeTwo}) {
    SCOPED_TRACE(area);
    Db d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    d.makeTable(22, area);
    struct Row {
      std::vector<uint8_t> image;
      DBKEY id = 0;
    };
    // A small row and a split one; `kept` holds its block's other rows.
    std::vector<Row> rows = {{rowOf(22, 40, 1)}, {rowOf(22, 19000, 2)}, {rowOf(22, 30, 3)}};
    for (Row& r : rows) ASSERT_EQ(d.create(22, r.image, &r.id), 0);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    const Row& kept = rows[2];

    // A row past the last one the block holds: the refusal to match.
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    std::vector<uint8_t> fresh = rowOf(22, 60, 9);
    const size_t before = d.said(10831);
    EXPECT_EQ(d.update(22, kept.id + 1, fresh), DSM_S_REC_NOROW);
    EXPECT_EQ(d.said(10831), before + 1);

    for (size_t i = 0; i < 2; ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE(r.image.size());
      // The caller's own delete in the open transaction.
      ASSERT_EQ(d.remove(22, r.id), 0);
      ASSERT_NE(placeholderTrid(d, 22, r.id), 0);
      const size_t said = d.said(10831);
      EXPECT_EQ(d.update(22, r.id, fresh), DSM_S_REC_NOROW);
      EXPECT_EQ(d.said(10831), said + 1);
      EXPECT_EQ(d.get(22, r.id, nullptr), DSM_S_REC_NOROW);
      EXPECT_NE(placeholderTrid(d, 22, r.id), 0);
    }
    ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
    Model model;
    for (const Row& r : rows) model[r.id] = r.image;
    expectModel(d, 22, model, {});

    // A committed delete's placeholder, then a rollback of the refused
    // rewrite's transaction: the delete stays done.
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    for (size_t i = 0; i < 2; ++i) ASSERT_EQ(d.remove(22, rows[i].id), 0);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(rows[i].image.size());
      ASSERT_NE(placeholderTrid(d, 22, rows[i].id), 0) << "the placeholder was cleared already";
      EXPECT_EQ(d.update(22, rows[i].id, fresh), DSM_S_REC_NOROW);
      EXPECT_EQ(d.get(22, rows[i].id, nullptr), DSM_S_REC_NOROW);
    }
    EXPECT_EQ(d.update(22, kept.id, fresh), 0);
    ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
    expectModel(d, 22, {{kept.id, kept.image}}, {rows[0].id, rows[1].id});
  }
}

// Table 0 names no table: a new object given 0 takes a new number, and a
// descriptor of table 0 stands for any row of a data block. A cache entry
// for table 0 in a Type II area (a damaged storage-object row, say) must
// not let the row calls read, rewrite or delete a row of another object's
// block as table 0's: they refuse 0 as a table that does not exist.
TEST(DsmRecord, TableZeroIsNoTable) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(21, kTypeTwo);
  std::vector<uint8_t> own = rowOf(21, 40, 1);
  DBKEY ownId = 0;
  ASSERT_EQ(d.create(21, own, &ownId), 0);
  // What the calls answer a table that does not exist, before table 0 has
  // an entry.
  std::vector<uint8_t> zero = rowOf(0, 30, 2);
  const dsmStatus_t noTable = d.get(99, ownId, nullptr);
  ASSERT_NE(noTable, 0);
  DBKEY unused = 0;
  EXPECT_EQ(d.create(99, zero, &unused), noTable);
  d.makeTable(0, kTypeTwo);

  // A row whose image names table 0 in table 21's block.
  omdesc t21{};
  ASSERT_EQ(omFetch(d.ctx(), OM_TABLE, 21, &t21), 0);
  const DBKEY strayId = rmRecordCreateIt(d.ctx(), t21, zero.data(), int32_t(zero.size()), 3);
  ASSERT_GT(strayId, 0);
  ASSERT_EQ(d.blockOwner(kTypeTwo, strayId), 21);

  std::vector<uint8_t> got;
  EXPECT_EQ(d.get(0, strayId, &got), noTable);
  std::vector<uint8_t> rewrite = rowOf(0, 50, 3);
  EXPECT_EQ(d.update(0, strayId, rewrite), noTable);
  EXPECT_EQ(d.remove(0, strayId), noTable);
  DBKEY made = 0;
  EXPECT_EQ(d.create(0, zero, &made), noTable);
  EXPECT_EQ(made, 0);
  cxCursorId scan = CX_NO_CURSOR;
  EXPECT_EQ(dsmCursorCreate(d.ctx(), 0, -1, &scan, 0), DSM_S_NO_TABLE_NO_INDEX);

  // Table 21's block is as it was.
  std::vector<uint8_t> stored(RM_MAX_ROW);
  const int32_t n = rmRecordFetch(d.ctx(), t21, strayId, stored.data(), RM_MAX_ROW, 0);
  ASSERT_EQ(n, int32_t(zero.size()));
  stored.resize(size_t(n));
  EXPECT_EQ(stored, zero);
  ASSERT_EQ(d.get(21, ownId, &got), 0);
  EXPECT_EQ(got, own);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// A null context, or a null record reference, is refused with -20017
// before anything is read through it (in a child: a read through a null
// pointer ends the process), and the row stays as it was.
TEST(DsmRecord, NullContextOrReferenceIsRefused) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  std::vector<uint8_t> row = rowOf(5, 40, 1);
  DBKEY id = 0;
  ASSERT_EQ(d.create(5, row, &id), 0);
  std::vector<uint8_t> image = rowOf(5, 70, 2);
  const char* names[] = {"create", "get", "update", "delete"};
  for (int call = 0; call < 4; ++call) {
    for (bool nullContext : {true, false}) {
      SCOPED_TRACE(std::string(names[call]) + (nullContext ? " null context" : " null reference"));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        dsmRecord r;
        r.table = 5;
        r.recid = id;
        r.pbuffer = image.data();
        r.recLength = uint32_t(image.size());
        r.maxLength = uint32_t(image.size());
        dsmContext* c = nullContext ? nullptr : d.ctx();
        dsmRecord* ref = nullContext ? &r : nullptr;
        dsmStatus_t rc = 0;
        switch (call) {
          case 0: rc = dsmRecordCreate(c, ref, 0); break;
          case 1: rc = dsmRecordGet(c, ref, 0); break;
          case 2: rc = dsmRecordUpdate(c, ref, 0, "test"); break;
          case 3: rc = dsmRecordDelete(c, ref, 0, "test"); break;
        }
        std::printf("rc %d\n", rc);
        CHILD_CHECK(rc == DSM_S_INVALID_CONTEXT);
        std::vector<uint8_t> got;
        CHILD_CHECK(d.get(5, id, &got) == 0);
        CHILD_CHECK(got == row);
      });
      EXPECT_EQ(end.signal, 0);
      EXPECT_EQ(end.status, 0) << end.out;
    }
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// A create or update whose image has no buffer, or is longer than the
// buffer the caller says it has, is refused (17960) before anything reads
// the image: the rows stay as they were, and no row is made.
TEST(DsmRecord, AnImagePastItsBufferIsRefused) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  std::vector<uint8_t> row = rowOf(5, 40, 1);
  DBKEY id = 0;
  ASSERT_EQ(d.create(5, row, &id), 0);
  // A valid image followed by bytes that are not the caller's row.
  std::vector<uint8_t> image = rowOf(5, 70, 2);
  const uint32_t valid = uint32_t(image.size());
  image.resize(valid + 300, 0xEE);
  struct Case {
    const char* name;
    bool update;
    bool noBuffer;
    uint32_t length, max;
  } cases[] = {
      {"create, no buffer", false, true, valid, valid},
      {"update, no buffer", true, true, valid, valid},
      {"create, one byte past", false, false, valid + 1, valid},
      {"update, one byte past", true, false, valid + 1, valid},
      {"create, far past", false, false, valid + 300, valid},
      {"update, far past", true, false, valid + 300, valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dsmRecord r;
      r.table = 5;
      r.recid = c.update ? id : 0;
      r.pbuffer = c.noBuffer ? nullptr : image.data();
      r.recLength = c.length;
      r.maxLength = c.max;
      const size_t before = d.said(17960);
      const dsmStatus_t rc = c.update ? dsmRecordUpdate(d.ctx(), &r, 0, "test")
                                      : dsmRecordCreate(d.ctx(), &r, 0);
      std::printf("rc %d\n", rc);
      CHILD_CHECK(rc == RM_BADLEN);
      CHILD_CHECK(d.said(17960) == before + 1);
      if (!c.update) CHILD_CHECK(r.recid == 0);
      std::vector<uint8_t> got;
      CHILD_CHECK(d.get(5, id, &got) == 0);
      CHILD_CHECK(got == row);
      // The next create takes the rowid after the first row's: the refused
      // create made none.
      std::vector<uint8_t> next = rowOf(5, 40, 3);
      DBKEY nextId = 0;
      CHILD_CHECK(d.create(5, next, &nextId) == 0);
      CHILD_CHECK(nextId == id + 1);
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, 0) << end.out;
  }
  // A length within the buffer is taken; so is one whose buffer size is
  // not given.
  dsmRecord r;
  r.table = 5;
  r.recid = id;
  r.pbuffer = image.data();
  r.recLength = valid;
  r.maxLength = valid + 300;
  ASSERT_EQ(dsmRecordUpdate(d.ctx(), &r, 0, "test"), 0);
  r.maxLength = 0;
  ASSERT_EQ(dsmRecordUpdate(d.ctx(), &r, 0, "test"), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(d.get(5, id, &got), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(image.begin(), image.begin() + valid));
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

TEST(DsmRecord, ReadOnlyUserReadsButWritesNothing) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  std::vector<uint8_t> row = rowOf(5, 60, 9);
  DBKEY id = 0;
  ASSERT_EQ(d.create(5, row, &id), 0);

  d.user()->uc_readOnly = 1;
  std::vector<uint8_t> another = rowOf(5, 60, 10);
  DBKEY none = 0;
  EXPECT_EQ(d.create(5, another, &none), DSM_S_REC_READONLY);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(d.update(5, id, another), DSM_S_REC_READONLY);
  EXPECT_EQ(d.remove(5, id), DSM_S_REC_READONLY);
  std::vector<uint8_t> got;
  EXPECT_EQ(d.get(5, id, &got), 0);
  EXPECT_EQ(got, row);
  d.user()->uc_readOnly = 0;
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The audit tables through the calls: refusals change nothing, and the
// permission word, the flags and the utilities' user types open them.
TEST(DsmRecord, AuditTablesThroughTheCalls) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(DSM_AUD_DATA, kTypeOne);
  std::vector<uint8_t> row = rowOf(DSM_AUD_DATA, 80, 4);
  DBKEY id = 0;
  // No audit context.
  EXPECT_EQ(d.create(DSM_AUD_DATA, row, &id), DSM_S_AUD_CREATE);
  EXPECT_EQ(id, 0);
  audUserContext aud{};
  d.user()->uc_audCtx = &aud;
  aud.permissions = AUD_PERM_AUDIT | AUD_PERM_INTERNAL;  // not enough to create audit data
  EXPECT_EQ(d.create(DSM_AUD_DATA, row, &id), DSM_S_AUD_CREATE);
  aud.permissions = AUD_PERM_LOAD;
  ASSERT_EQ(d.create(DSM_AUD_DATA, row, &id), 0);
  ASSERT_GT(id, 0);
  // Audit data is never rewritten but by the flag or the two utilities.
  std::vector<uint8_t> changed = rowOf(DSM_AUD_DATA, 81, 5);
  aud.permissions = AUD_PERM_AUDIT | AUD_PERM_LOAD | AUD_PERM_INTERNAL;
  EXPECT_EQ(d.update(DSM_AUD_DATA, id, changed), DSM_S_AUD_UPDATE);
  std::vector<uint8_t> got;
  EXPECT_EQ(d.get(DSM_AUD_DATA, id, &got), 0);
  EXPECT_EQ(got, row);
  EXPECT_EQ(d.update(DSM_AUD_DATA, id, changed, DSM_REC_UPDATE_AUDIT_PASS), 0);
  // Reads: refused with no permission, unless the access environment opens them.
  aud.permissions = 0;
  EXPECT_EQ(d.get(DSM_AUD_DATA, id, &got), DSM_S_AUD_GET);
  d.db()->accessEnv |= DSM_ACCESS_AUDIT_READ;
  EXPECT_EQ(d.get(DSM_AUD_DATA, id, &got), 0);
  EXPECT_EQ(got, changed);
  d.db()->accessEnv &= ~DSM_ACCESS_AUDIT_READ;
  EXPECT_EQ(d.remove(DSM_AUD_DATA, id), DSM_S_AUD_DELETE);
  d.user()->uc_usertype = DSM_UT_REVERT;
  EXPECT_EQ(d.remove(DSM_AUD_DATA, id), 0);
  d.user()->uc_usertype = 0;
  d.user()->uc_audCtx = nullptr;
  EXPECT_EQ(d.get(DSM_AUD_DATA, id, nullptr), DSM_S_AUD_GET);  // checked before the read
  d.db()->accessEnv |= DSM_ACCESS_AUDIT_READ;
  EXPECT_EQ(d.get(DSM_AUD_DATA, id, nullptr), DSM_S_REC_NOROW);
  d.db()->accessEnv &= ~DSM_ACCESS_AUDIT_READ;
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// The four checks over the audit range's edges and the cases each row of
// their rules names.
TEST(DsmRecord, AuditChecksTable) {
  Db d;
  ASSERT_TRUE(d.ok());
  enum Op { kCreate, kUpdate, kDelete, kGet };
  constexpr int kNone = -1;  // no audit context
  struct Case {
    Op op;
    int32_t table;
    int perms;
    uint16_t userType;
    int flags;
    dsmStatus_t want;
  } cases[] = {
      // Outside the range every user passes.
      {kCreate, -299, kNone, 0, 0, 0},
      {kUpdate, -321, kNone, 0, 0, 0},
      {kDelete, 5, kNone, 0, 0, 0},
      {kGet, -16385, kNone, 0, 0, 0},
      // The range's edges, without a context.
      {kCreate, -300, kNone, 0, 0, DSM_S_AUD_CREATE},
      {kCreate, -320, kNone, 0, 0, DSM_S_AUD_CREATE},
      {kGet, -320, kNone, 0, 0, DSM_S_AUD_GET},
      {kDelete, -310, kNone, 0, 0, DSM_S_AUD_DELETE},
      // Create: -300, -301 need 2; -303 2 or 1; the others 1.
      {kCreate, -301, 1, 0, 0, DSM_S_AUD_CREATE},
      {kCreate, -301, 2, 0, 0, 0},
      {kCreate, -303, 1, 0, 0, 0},
      {kCreate, -303, 2, 0, 0, 0},
      {kCreate, -303, 4, 0, 0, DSM_S_AUD_CREATE},
      {kCreate, -302, 2, 0, 0, DSM_S_AUD_CREATE},
      {kCreate, -302, 1, 0, 0, 0},
      {kCreate, -300, kNone, 0, DSM_REC_CREATE_AUDIT_PASS, 0},
      {kCreate, -300, kNone, 0, DSM_REC_UPDATE_AUDIT_PASS, DSM_S_AUD_CREATE},
      {kCreate, -300, kNone, DSM_UT_AUDIT_ENABLE, 0, 0},
      {kCreate, -300, kNone, DSM_UT_ENCRYPT_ENABLE, 0, 0},
      {kCreate, -300, kNone, DSM_UT_REVERT, 0, DSM_S_AUD_CREATE},
      // Update: -300, -301 never; the others 1.
      {kUpdate, -300, 7, 0, 0, DSM_S_AUD_UPDATE},
      {kUpdate, -301, 7, 0, 0, DSM_S_AUD_UPDATE},
      {kUpdate, -301, 7, DSM_UT_ENCRYPT_ENABLE, 0, 0},
      {kUpdate, -301, kNone, 0, DSM_REC_UPDATE_AUDIT_PASS, 0},
      {kUpdate, -301, kNone, 0, DSM_REC_CREATE_AUDIT_PASS, DSM_S_AUD_UPDATE},
      {kUpdate, -304, 1, 0, 0, 0},
      {kUpdate, -304, 6, 0, 0, DSM_S_AUD_UPDATE},
      {kUpdate, -304, kNone, 0, 0, DSM_S_AUD_UPDATE},
      // Delete: as create, and the revert utility passes.
      {kDelete, -300, 1, 0, 0, DSM_S_AUD_DELETE},
      {kDelete, -300, 2, 0, 0, 0},
      {kDelete, -303, 1, 0, 0, 0},
      {kDelete, -305, 2, 0, 0, DSM_S_AUD_DELETE},
      {kDelete, -305, kNone, DSM_UT_REVERT, 0, 0},
      {kDelete, -305, kNone, DSM_UT_AUDIT_ENABLE, 0, 0},
      // Get: -300, -301 any of 1, 2, 4; the others 1 or 4.
      {kGet, -300, 2, 0, 0, 0},
      {kGet, -301, 4, 0, 0, 0},
      {kGet, -301, 0, 0, 0, DSM_S_AUD_GET},
      {kGet, -306, 2, 0, 0, DSM_S_AUD_GET},
      {kGet, -306, 4, 0, 0, 0},
      {kGet, -306, 1, 0, 0, 0},
      {kGet, -306, kNone, DSM_UT_REVERT, 0, DSM_S_AUD_GET},
      {kGet, -306, kNone, DSM_UT_ENCRYPT_ENABLE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("op " + std::to_string(c.op) + " table " + std::to_string(c.table) + " perms " +
                 std::to_string(c.perms) + " type " + std::to_string(c.userType) + " flags " +
                 std::to_string(c.flags));
    audUserContext aud{};
    aud.permissions = static_cast<uint16_t>(c.perms < 0 ? 0 : c.perms);
    d.user()->uc_audCtx = c.perms == kNone ? nullptr : &aud;
    d.user()->uc_usertype = c.userType;
    dsmStatus_t got = 0;
    switch (c.op) {
      case kCreate: got = dbRecordCreateCheck(d.ctx(), c.table, c.flags); break;
      case kUpdate: got = dbRecordUpdateCheck(d.ctx(), c.table, c.flags); break;
      case kDelete: got = dbRecordDeleteCheck(d.ctx(), c.table); break;
      case kGet: got = dbRecordGetCheck(d.ctx(), c.table); break;
    }
    EXPECT_EQ(got, c.want);
  }
  d.user()->uc_audCtx = nullptr;
  d.user()->uc_usertype = 0;
}

// Hooks of the database run in list order before create, update and delete
// and after a successful read; a non-zero result ends the call with it.
std::vector<std::string> gHookCalls;
int gHookRefuse = 0;
int hookA(dsmContext*, dsmRecord* r, int flags) {
  gHookCalls.push_back("A" + std::to_string(r->table) + "/" + std::to_string(flags));
  return 0;
}
int hookB(dsmContext*, dsmRecord* r, int) {
  gHookCalls.push_back("B" + std::to_string(r->recLength));
  return gHookRefuse;
}

TEST(DsmRecord, RowTriggerHooks) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  static const dbRowTrigger list[] = {hookA, hookB, nullptr};
  for (const dbRowTrigger*& l : d.db()->rowTriggerHooks) l = list;
  std::vector<uint8_t> row = rowOf(5, 20, 1);
  const uint32_t len = uint32_t(row.size());
  DBKEY id = 0;
  gHookRefuse = 4711;
  EXPECT_EQ(d.create(5, row, &id), 4711);
  EXPECT_EQ(id, 0);
  gHookRefuse = 0;
  ASSERT_EQ(d.create(5, row, &id, DSM_REC_TABLE_FROM_IMAGE), 0);
  EXPECT_EQ(gHookCalls, (std::vector<std::string>{"A5/0", "B" + std::to_string(len), "A5/1",
                                                  "B" + std::to_string(len)}));
  gHookCalls.clear();
  // A read runs the hooks after the row is in the buffer, and only then.
  EXPECT_EQ(d.get(5, id + 1, nullptr), DSM_S_REC_NOROW);
  EXPECT_TRUE(gHookCalls.empty());
  gHookRefuse = 99;
  std::vector<uint8_t> got;
  EXPECT_EQ(d.get(5, id, &got), 99);
  EXPECT_EQ(gHookCalls, (std::vector<std::string>{"A5/0", "B" + std::to_string(len)}));
  // A refused rewrite or delete leaves the row.
  std::vector<uint8_t> changed = rowOf(5, 30, 2);
  EXPECT_EQ(d.update(5, id, changed), 99);
  EXPECT_EQ(d.remove(5, id), 99);
  // A read-only user is refused before any hook runs.
  gHookCalls.clear();
  d.user()->uc_readOnly = 1;
  DBKEY none = 0;
  EXPECT_EQ(d.create(5, changed, &none), DSM_S_REC_READONLY);
  EXPECT_EQ(d.update(5, id, changed), DSM_S_REC_READONLY);
  EXPECT_EQ(d.remove(5, id), DSM_S_REC_READONLY);
  EXPECT_TRUE(gHookCalls.empty());
  d.user()->uc_readOnly = 0;
  for (const dbRowTrigger*& l : d.db()->rowTriggerHooks) l = nullptr;
  gHookRefuse = 0;
  ASSERT_EQ(d.get(5, id, &got), 0);
  EXPECT_EQ(got, row);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

// A long row and a second one whose last fragment the long row's last but
// one is then made to name: the damaged chain's bytes come to more than the
// longest row only at its last fragment.
struct Damaged {
  DBKEY longId = 0, otherId = 0;
};
void damageChainPastTheLongestRow(Db& d, int16_t table, std::vector<uint8_t> longRow,
                                  std::vector<uint8_t> other, Damaged* out) {
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(d.create(table, longRow, &out->longId), 0);
  ASSERT_EQ(d.create(table, other, &out->otherId), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  omdesc o{};
  ASSERT_EQ(omFetch(d.ctx(), OM_TABLE, table, &o), 0);
  rmtest::damagePastTheLongestRow(d.ctx(), o, out->longId, out->otherId);
}

// Mend: a damaged fragment chain whose bytes come to more than the longest
// row (its last but one fragment naming another row's last fragment) is no
// row: the read says the chain is broken (10833) and answers -1, as for
// any other broken chain. It answered -20000 (buffer too short) with a
// length past the longest row, which no buffer takes: a caller that grows
// its buffer to the length it is told and asks again never ends.
TEST(DsmRecord, AChainDamagedPastTheLongestRowIsNoRow) {
  for (const int32_t area : {kTypeOne, kTypeTwo}) {
    SCOPED_TRACE(area);
    Db d;
    ASSERT_TRUE(d.ok());
    const int16_t table = area == kTypeOne ? 5 : 21;
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    d.makeTable(table, area);
    ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    const std::vector<uint8_t> other = rowOf(table, 16100, 42);
    Damaged dm;
    damageChainPastTheLongestRow(d, table, rowOf(table, 31900, 41), other, &dm);
    if (::testing::Test::HasFatalFailure()) return;
    for (const uint32_t size : {uint32_t(RM_MAX_ROW), uint32_t(RM_MAX_ROW) * 2, 100u}) {
      SCOPED_TRACE(size);
      uint32_t length = 0;
      EXPECT_EQ(d.get(table, dm.longId, nullptr, size, &length), DSM_S_REC_NOROW);
      EXPECT_LE(length, uint32_t(RM_MAX_ROW));
    }
    EXPECT_GT(d.said(10833), 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(d.get(table, dm.otherId, &got), 0);
    EXPECT_EQ(got, other);
  }
}

// A `_File` row of `table` (field 2) naming its template (field 9), with
// `filler` bytes in field 12.
std::vector<uint8_t> fileRowOf(int32_t table, int64_t templateRowid, uint32_t filler) {
  std::vector<uint8_t> buf(filler + 128);
  const std::vector<uint8_t> bytes(filler, 0x33);
  const uint32_t room = uint32_t(buf.size());
  uint32_t len = 0;
  EXPECT_EQ(recRecordInit(-1, buf.data(), room, &len, 12), REC_OK);
  EXPECT_EQ(recPutLONG(buf.data(), room, &len, 2, 0, table, REC_VALUE), REC_OK);
  EXPECT_EQ(recPutLONG64(buf.data(), room, &len, 9, 0, templateRowid, REC_VALUE), REC_OK);
  EXPECT_EQ(recPutBYTES(buf.data(), room, &len, 12, 0,
                        recBytes{const_cast<uint8_t*>(bytes.data()), filler, filler}, 0),
            REC_OK);
  buf.resize(len);
  return buf;
}

// Mend: the template look-up reads the table's `_File` row; a damaged
// chain of that row past the longest row ends the look-up with the read's
// failure. The read answered "buffer too short" with a length past the
// longest row, and the look-up grew its buffer to it and read again, for
// ever, since no read takes more than the longest row.
TEST(DsmRecord, TemplateLookUpOfADamagedFileRowEnds) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(-1, kTypeOne);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  ASSERT_EQ(daktest::makeTestIndex(d.ctx(), 1032, -1, kTypeOne, true, 0, nullptr), 0);
  Damaged dm;
  damageChainPastTheLongestRow(d, -1, fileRowOf(20, 4242, 31800), fileRowOf(22, 77, 16000), &dm);
  if (::testing::Test::HasFatalFailure()) return;
  // Table 20's key in index 1032 names the damaged row.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  ASSERT_EQ(rowcalls::addFileRowEntry(d.ctx(), 20, dm.longId), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    ::alarm(daktest::kHangMs / 1000);  // one row read takes milliseconds: a look-up that never ends fails here
    int64_t id = -7;
    std::vector<uint8_t> copy(RM_MAX_ROW);
    dsmRecord out;
    out.pbuffer = copy.data();
    out.maxLength = uint32_t(copy.size());
    const int rc = dbRecordGetTemplateId(d.ctx(), 20, &id, &out);
    std::printf("\nLOOKUP %d\n", rc);
    CHILD_CHECK(rc == DSM_S_REC_NOROW);
    CHILD_CHECK(id == 0);
    CHILD_CHECK(d.said(10833) > 0);
    daktest::childExit(0);
  });
  EXPECT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
}

// Flags bit 0 takes the table from the image; in a temporary-table
// database the read-only test, the access checks and the hooks are skipped
// and the work itself answers.
// A row change outside a transaction, where a begin would have given one,
// is refused (-20028) before anything changes: the change could not be
// rolled back, a delete left a placeholder of transaction 0 and the row's
// key change then ended the process. Where a begin gives none (no
// before-image log, the user's no-transaction flag) or in the temporary
// database, the calls work as they always did.
TEST(DsmRecord, RowChangesOutsideATransaction) {
  enum class Case { kNormal, kNoLog, kNoTransactionFlag, kTemporary };
  const struct {
    Case c;
    const char* name;
  } cases[] = {{Case::kNormal, "normal"},
               {Case::kNoLog, "no log"},
               {Case::kNoTransactionFlag, "no-transaction flag"},
               {Case::kTemporary, "temporary database"}};
  for (const auto& k : cases) {
    for (int32_t area : {kTypeOne, kTypeTwo}) {
      SCOPED_TRACE(std::string(k.name) + " in area " + std::to_string(area));
      Db d(k.c == Case::kNoLog ? uint32_t{0x1} : kFullOpen);
      ASSERT_TRUE(d.ok());
      // Where no log is kept a begin answers 0 and opens nothing.
      ASSERT_EQ(d.txn(DSMTXN_START), 0);
      d.makeTable(22, area);
      Model model;
      for (uint32_t n : {10u, 40u}) {
        std::vector<uint8_t> row = rowOf(22, n, n);
        DBKEY id = 0;
        ASSERT_EQ(d.create(22, row, &id), 0);
        model[id] = row;
      }
      if (k.c != Case::kNoLog) {
        ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
      }
      ASSERT_EQ(d.user()->uc_task, 0);
      const DBKEY first = model.begin()->first, last = std::prev(model.end())->first;

      if (k.c == Case::kNoTransactionFlag) d.user()->uc_ero = 1;
      if (k.c == Case::kTemporary) d.db()->dbType = DBTYPE_TEMP;
      std::vector<uint8_t> extra = rowOf(22, 60, 7);
      std::vector<uint8_t> changed = rowOf(22, 300, 8);
      DBKEY added = 0;
      const dsmStatus_t created = d.create(22, extra, &added);
      const dsmStatus_t updated = d.update(22, first, changed);
      const dsmStatus_t removed = d.remove(22, last);
      d.user()->uc_ero = 0;
      d.db()->dbType = 0;
      if (k.c == Case::kNormal) {
        EXPECT_EQ(created, DSM_S_NO_TRANSACTION);
        EXPECT_EQ(updated, DSM_S_NO_TRANSACTION);
        EXPECT_EQ(removed, DSM_S_NO_TRANSACTION);
        EXPECT_EQ(added, 0);
        expectModel(d, 22, model, {});
        // Nothing was half done: the rows change in a transaction as before.
        ASSERT_EQ(d.txn(DSMTXN_START), 0);
        EXPECT_EQ(d.update(22, first, changed), 0);
        EXPECT_EQ(d.remove(22, last), 0);
        ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
        model[first] = changed;
        model.erase(last);
        expectModel(d, 22, model, {last});
      } else {
        EXPECT_EQ(created, 0);
        EXPECT_EQ(updated, 0);
        EXPECT_EQ(removed, 0);
        model[added] = extra;
        model[first] = changed;
        model.erase(last);
        expectModel(d, 22, model, {last});
      }
    }
  }
}

TEST(DsmRecord, TableFromImageAndTheTemporaryDatabase) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  d.makeTable(5, kTypeOne);
  std::vector<uint8_t> row = rowOf(5, 20, 1);
  dsmRecord r;
  r.table = 0;
  r.pbuffer = row.data();
  r.recLength = uint32_t(row.size());
  ASSERT_EQ(dsmRecordCreate(d.ctx(), &r, DSM_REC_TABLE_FROM_IMAGE), 0);
  EXPECT_EQ(r.table, 5);
  std::vector<uint8_t> got;
  ASSERT_EQ(d.get(5, r.recid, &got), 0);
  EXPECT_EQ(got, row);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);

  // -300 has no descriptor: the refusal of the check would come first.
  std::vector<uint8_t> audit = rowOf(DSM_AUD_DATA, 20, 1);
  EXPECT_EQ(d.create(DSM_AUD_DATA, audit, nullptr), DSM_S_AUD_CREATE);
  d.db()->dbType = DBTYPE_TEMP;
  EXPECT_EQ(d.create(DSM_AUD_DATA, audit, nullptr), OM_NO_ROWS);
  d.db()->dbType = 0;
}

}  // namespace
}  // namespace dsmrecord_test
}  // namespace dak
