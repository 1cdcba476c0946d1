// Test support for the cursor and key calls: a database on disk (the Type I
// area 7 and the Type II areas of the test database), tables entered into
// the object cache with their default index, indexes whose root leaf is
// made by cxCreateMaster and whose descriptor names their table, rows
// of two LONG fields (the key value, a tag), keys and brackets built by the
// key layer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/dsmcursor.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxtree.h"
#include "engine/index/keyformat.h"
#include "engine/log/rlnote.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "rowcalls.h"
#include "support/testdb.h"

namespace dsmcursortest {

using namespace dak;

inline constexpr int32_t kTypeOne = 7;
inline constexpr int32_t kTypeTwo = 8;
inline constexpr int kBegin = 1;
inline constexpr int kCommit = 65;
inline constexpr int kRollback = 82;

// A row of `table`: field 2 the key value, field 3 a tag.
inline std::vector<uint8_t> rowOf(int16_t table, int32_t value, int32_t tag) {
  std::vector<uint8_t> buf(256);
  uint32_t len = 0;
  EXPECT_EQ(recRecordInit(table, buf.data(), uint32_t(buf.size()), &len, 3), REC_OK);
  EXPECT_EQ(recPutLONG(buf.data(), uint32_t(buf.size()), &len, 2, 0, value, 0), REC_OK);
  EXPECT_EQ(recPutLONG(buf.data(), uint32_t(buf.size()), &len, 3, 0, tag, 0), REC_OK);
  buf.resize(len);
  return buf;
}

inline recFieldValue longValue(int32_t v) {
  recFieldValue c{};
  c.type = REC_LONG;
  c.value.longValue = v;
  return c;
}

class IndexDb {
 public:
  IndexDb() {
    base_ = dir_ / "db";
    made_ = daktest::makeTestDb(base_, 8192, daktest::typeTwoAreas());
    if (made_ == 0) conn_ = std::make_unique<daktest::TestDbConnection>(base_, 0x3);
  }
  bool ok() const { return made_ == 0 && conn_ && conn_->status() == 0; }
  dsmContext* ctx() { return conn_->ctx(); }
  daktest::TestDbConnection& conn() { return *conn_; }

  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx(), &sp, mode, nullptr, nullptr);
  }

  // `table` in `area`, its default index `defaultIndex` (0: none).
  void makeTable(int16_t table, int32_t area, int16_t defaultIndex = 0) {
    ASSERT_EQ(daktest::makeTestTable(ctx(), table, area), 0);
    omdesc d{};
    ASSERT_EQ(omFetch(ctx(), OM_TABLE, table, &d), 0);
    omDelete(ctx(), OM_TABLE, table);
    d.objectAssociateType = OM_INDEX;
    d.objectAssociate = defaultIndex;
    ASSERT_EQ(omCreate(ctx(), OM_TABLE, table, &d), 0);
  }

  // Index `index` of `table`: a root leaf in `area` under the area's object
  // block, made in a transaction of its own; its descriptor in the cache.
  void makeIndex(int16_t index, int16_t table, int32_t area, bool unique, uint16_t mode = 0) {
    ASSERT_EQ(daktest::makeTestIndex(ctx(), index, table, area, unique, mode, nullptr), 0);
  }

  dsmStatus_t createRow(int16_t table, std::vector<uint8_t>& row, int64_t* rowid) {
    return rowcalls::createRow(ctx(), table, row, rowid);
  }
  dsmStatus_t updateRow(int16_t table, int64_t rowid, std::vector<uint8_t>& row) {
    return rowcalls::updateRow(ctx(), table, rowid, row);
  }

  // The kind-1 key of `values` for `index`, built by dsmKeyBuild.
  dsmKey key(int16_t index, std::vector<int32_t> values) {
    std::vector<recFieldValue> v;
    for (int32_t x : values) v.push_back(longValue(x));
    std::vector<const recFieldValue*> p;
    for (auto& x : v) p.push_back(&x);
    dsmKey k;
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    k.index = index;
    EXPECT_EQ(dsmKeyBuild(ctx(), 1, p.data(), int(p.size()), &k), 0);
    return k;
  }

 private:
  daktest::ScratchDir dir_;
  std::string base_;
  int made_ = -1;
  std::unique_ptr<daktest::TestDbConnection> conn_;
};

// The bracket of one operator over LONG values.
struct Bracket {
  dsmKey low, high;
  Bracket(dsmContext* ctx, int16_t index, int op, std::vector<int32_t> values,
          std::vector<int32_t> values2 = {}) {
    std::memset(static_cast<void*>(&low), 0, sizeof low);
    std::memset(static_cast<void*>(&high), 0, sizeof high);
    std::vector<recFieldValue> v, v2;
    for (int32_t x : values) v.push_back(longValue(x));
    for (int32_t x : values2) v2.push_back(longValue(x));
    std::vector<const recFieldValue*> p, p2;
    for (auto& x : v) p.push_back(&x);
    for (auto& x : v2) p2.push_back(&x);
    EXPECT_EQ(keyBracketBuild(1, ctx, index, int(p.size()), op, p.data(), p2.empty() ? nullptr : p2.data(),
                              kKeyBufferRoom, &low, kKeyBufferRoom, &high),
              0);
  }
};

}  // namespace dsmcursortest
