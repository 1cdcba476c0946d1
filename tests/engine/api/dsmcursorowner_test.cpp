// Cursors belong to the user that made them. The process keeps one table
// of cursors for every connection it holds, and a cursor id is a small
// number that another connection can name by mistake (a stale id, a slot
// handed out again): every cursor call refuses a cursor of another user
// (-2, as for an id that names no cursor) and leaves it as it was, so that
// its owner's next step still finds what a model of the index says.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "dsmcursortest.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmuser.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmcursorowner_test {
namespace {

using namespace dsmcursortest;

constexpr int16_t kTable = 31;
constexpr int16_t kIndex = 1301;
constexpr int32_t kKey = 7;
constexpr int kRows = 12;

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

// Two users of one database in a private environment of four slots, each
// through its own context (the second a copy sharing the database context,
// as a host's second connection is).
class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daktest::makeTestDb(base, 8192, daktest::typeOneAreas()), 0);
    // Only a single user or the broker makes the database log.
    std::FILE* log = std::fopen((base + ".lg").c_str(), "w");
    ASSERT_NE(log, nullptr);
    std::fclose(log);
    ASSERT_EQ(daktest::connectPrivateUser(base, "owner", 0x3, reinterpret_cast<void (*)()>(&quiet), nullptr, 0,
                                          &a, 4),
              0);
    ASSERT_EQ(dsmContextCopy(a, &b, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT), 0);
    ASSERT_EQ(dsmUserSecureConnect(b, "other", 0x3, nullptr), 0);
    ASSERT_NE(a->pusrctl, b->pusrctl);
    ASSERT_NE(a->pusrctl->uc_usrnum, b->pusrctl->uc_usrnum);

    ASSERT_EQ(daktest::makeTestTable(a, kTable, kTypeOne), 0);
    ASSERT_EQ(daktest::makeTestIndex(a, kIndex, kTable, kTypeOne, false, 0, nullptr), 0);
    int32_t sp = 0;
    ASSERT_EQ(dsmTransaction(a, &sp, kBegin, nullptr, nullptr), 0);
    for (int i = 0; i < kRows; ++i) {
      std::vector<uint8_t> row = rowOf(kTable, kKey, i);
      int64_t rowid = 0;
      ASSERT_EQ(rowcalls::createRow(a, kTable, row, &rowid), 0);
      dsmKey k = key(a, {kKey});
      ASSERT_EQ(dsmKeyCreate(a, &k, kTable, rowid, "test"), 0);
      model.push_back(rowid);  // equal keys lie in rowid order
    }
    ASSERT_EQ(dsmTransaction(a, &sp, kCommit, nullptr, nullptr), 0);
    ASSERT_TRUE(std::is_sorted(model.begin(), model.end()));
  }
  void TearDown() override {
    if (b) {
      if (b->pusrctl) dsmUserDisconnect(b, 8);
      dsmContextDelete(b);
    }
    if (a) {
      if (a->pusrctl) dsmUserDisconnect(a, 8);
      dsmContextDelete(a);
    }
  }
  static dsmKey key(dsmContext* ctx, std::vector<int32_t> values) {
    std::vector<recFieldValue> v;
    for (int32_t x : values) v.push_back(longValue(x));
    std::vector<const recFieldValue*> p;
    for (auto& x : v) p.push_back(&x);
    dsmKey k;
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    k.index = kIndex;
    EXPECT_EQ(dsmKeyBuild(ctx, 1, p.data(), int(p.size()), &k), 0);
    return k;
  }
  // One find through cursor *id by `ctx` over the bracket of kKey.
  dsmStatus_t find(dsmContext* ctx, cxCursorId* id, int mode, int64_t* rowid) {
    Bracket eq(ctx, kIndex, KEY_EQ, {kKey});
    int32_t table = 0;
    return dsmCursorFind(ctx, id, &eq.low, &eq.high, 0, mode, 0, &table, rowid, nullptr);
  }

  daktest::ScratchDir dir;
  std::string base = dir / "owner";
  dsmContext* a = nullptr;
  dsmContext* b = nullptr;
  std::vector<int64_t> model;
};

// Every cursor call of the other user on the owner's cursor: refused, the
// id left as it was, and the owner's next step gives the next row of the
// model, as if the other call had never been made.
TEST_F(TwoUsers, NoCursorCallReachesAnotherUsersCursor) {
  cxCursorId mine = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(a, kTable, kIndex, &mine, 0), 0);
  size_t at = 0;
  int64_t rowid = 0;
  ASSERT_EQ(find(a, &mine, CX_FIND_FIRST, &rowid), 0);
  ASSERT_EQ(rowid, model[at]);

  std::vector<uint8_t> buf(512);
  struct Case {
    const char* name;
    std::function<dsmStatus_t(cxCursorId*)> call;
    dsmStatus_t expected;
  };
  const Case cases[] = {
      {"find next", [&](cxCursorId* id) { int64_t r = 0; return find(b, id, CX_FIND_NEXT, &r); },
       DSM_S_NO_CURSOR},
      {"find first", [&](cxCursorId* id) { int64_t r = 0; return find(b, id, CX_FIND_FIRST, &r); },
       DSM_S_NO_CURSOR},
      {"find last", [&](cxCursorId* id) { int64_t r = 0; return find(b, id, CX_FIND_LAST, &r); },
       DSM_S_NO_CURSOR},
      {"find and get",
       [&](cxCursorId* id) {
         Bracket eq(b, kIndex, KEY_EQ, {kKey});
         dsmRecord rec;
         rec.pbuffer = buf.data();
         rec.maxLength = uint32_t(buf.size());
         int32_t table = 0;
         int64_t r = 0;
         return dsmCursorFindAndGet(b, id, &eq.low, &eq.high, 0, CX_FIND_NEXT, 0, &table, &r,
                                    nullptr, &rec);
       },
       DSM_S_NO_CURSOR},
      {"get",
       [&](cxCursorId* id) {
         cxcursor* c = reinterpret_cast<cxcursor*>(1);
         const dsmStatus_t rc = dsmCursorGet(b, id, &c);
         EXPECT_EQ(c, nullptr);
         return rc;
       },
       DSM_S_NO_CURSOR},
      {"delete", [&](cxCursorId* id) { return dsmCursorDelete(b, id, 0); }, DSM_S_NO_CURSOR},
      // Its own cursors only (none): 0, and the owner's stays.
      {"delete all", [&](cxCursorId* id) { return dsmCursorDelete(b, id, 1); }, 0},
      {"step back",
       [&](cxCursorId* id) {
         dsmCursorStepBack(b, CX_FIND_NEXT, *id);
         dsmCursorStepBack(b, CX_FIND_PREV, *id);
         return 0;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cxCursorId id = mine;
    EXPECT_EQ(c.call(&id), c.expected);
    EXPECT_EQ(id, mine);
    ASSERT_EQ(find(a, &mine, CX_FIND_NEXT, &rowid), 0);
    ASSERT_LT(++at, model.size());
    EXPECT_EQ(rowid, model[at]);
  }
  // The other user's own cursor works as ever, from the first row.
  cxCursorId theirs = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(b, kTable, kIndex, &theirs, 0), 0);
  ASSERT_NE(theirs, mine);
  ASSERT_EQ(find(b, &theirs, CX_FIND_FIRST, &rowid), 0);
  EXPECT_EQ(rowid, model[0]);
  EXPECT_EQ(dsmCursorDelete(b, &theirs, 0), 0);
  EXPECT_EQ(theirs, CX_NO_CURSOR);
  EXPECT_EQ(dsmCursorDelete(a, &mine, 0), 0);
  EXPECT_EQ(mine, CX_NO_CURSOR);
}

// A stale id: the owner frees its cursor and the other user's next cursor
// takes the same slot. The owner's old id now names the other's cursor:
// a find, a get or a delete through it is refused and moves nothing.
TEST_F(TwoUsers, AStaleIdDoesNotReachTheSlotsNewOwner) {
  cxCursorId mine = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(a, kTable, kIndex, &mine, 0), 0);
  const cxCursorId stale = mine;
  ASSERT_EQ(dsmCursorDelete(a, &mine, 0), 0);
  cxCursorId theirs = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(b, kTable, kIndex, &theirs, 0), 0);
  ASSERT_EQ(theirs, stale);
  int64_t rowid = 0;
  ASSERT_EQ(find(b, &theirs, CX_FIND_FIRST, &rowid), 0);
  ASSERT_EQ(rowid, model[0]);

  cxCursorId id = stale;
  EXPECT_EQ(find(a, &id, CX_FIND_NEXT, &rowid), DSM_S_NO_CURSOR);
  cxcursor* c = nullptr;
  id = stale;
  EXPECT_EQ(dsmCursorGet(a, &id, &c), DSM_S_NO_CURSOR);
  EXPECT_EQ(dsmCursorDelete(a, &id, 0), DSM_S_NO_CURSOR);
  EXPECT_EQ(id, stale);
  dsmCursorStepBack(a, CX_FIND_NEXT, stale);
  // The other user's cursor goes on from where it was.
  ASSERT_EQ(find(b, &theirs, CX_FIND_NEXT, &rowid), 0);
  EXPECT_EQ(rowid, model[1]);
  EXPECT_EQ(dsmCursorDelete(b, &theirs, 0), 0);
}

}  // namespace
}  // namespace dsmcursorowner_test
}  // namespace dak
