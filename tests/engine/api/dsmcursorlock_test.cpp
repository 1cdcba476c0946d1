// The lock-conflict policy of a find (request bits 0x20, 0x80, 0x100) over
// a key that another user's live transaction holds: the owner deletes a
// key of a unique index inside its open transaction, which leaves a delete
// holder in the key's place, and the other user finds through it in every
// mode and with the at-or-after option. Told not to wait, the find ends
// with -1217; told to pass over locked rows, it gives the next row of the
// bracket the mode walks (-20089) or the bracket's end (-20090), as a model
// of the committed rows says, and never stands still on the holder.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>

#include "dsmcursortest.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmuser.h"
#include "support/hang.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmcursorlock_test {
namespace {

using namespace dsmcursortest;

constexpr int16_t kTable = 33;
constexpr int16_t kIndex = 1331;
constexpr int32_t kHeld = 30;  // the key the owner's transaction deletes
const int32_t kValues[] = {10, 20, 30, 40, 50};

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

class HeldKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daktest::makeTestDb(base, 8192, daktest::typeOneAreas()), 0);
    // Only a single user or the broker makes the database log.
    std::FILE* log = std::fopen((base + ".lg").c_str(), "w");
    ASSERT_NE(log, nullptr);
    std::fclose(log);
    ASSERT_EQ(daktest::connectPrivateUser(base, "owner", 0x3, reinterpret_cast<void (*)()>(&quiet),
                                          nullptr, 0, &a, 4),
              0);
    ASSERT_EQ(dsmContextCopy(a, &b, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT), 0);
    ASSERT_EQ(dsmUserSecureConnect(b, "other", 0x3, nullptr), 0);

    ASSERT_EQ(daktest::makeTestTable(a, kTable, kTypeOne), 0);
    ASSERT_EQ(daktest::makeTestIndex(a, kIndex, kTable, kTypeOne, true, 0, nullptr), 0);
    ASSERT_EQ(txn(a, kBegin), 0);
    for (int32_t v : kValues) {
      std::vector<uint8_t> row = rowOf(kTable, v, 0);
      int64_t rowid = 0;
      ASSERT_EQ(rowcalls::createRow(a, kTable, row, &rowid), 0);
      dsmKey k = key(a, v);
      ASSERT_EQ(dsmKeyCreate(a, &k, kTable, rowid, "test"), 0);
      rows[v] = rowid;
    }
    ASSERT_EQ(txn(a, kCommit), 0);
    // The owner's open transaction takes the held key's entry away: a
    // delete holder stands in its place until the transaction ends.
    ASSERT_EQ(txn(a, kBegin), 0);
    dsmKey k = key(a, kHeld);
    ASSERT_EQ(dsmKeyDelete(a, &k, kTable, rows[kHeld], 0, "test"), 0);
  }
  void TearDown() override {
    if (b) {
      if (b->pusrctl) dsmUserDisconnect(b, 8);
      dsmContextDelete(b);
    }
    if (a) {
      if (a->pusrctl) {
        txn(a, kRollback);
        dsmUserDisconnect(a, 8);
      }
      dsmContextDelete(a);
    }
  }
  static int txn(dsmContext* ctx, int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx, &sp, mode, nullptr, nullptr);
  }
  static dsmKey key(dsmContext* ctx, int32_t value) {
    recFieldValue v = longValue(value);
    const recFieldValue* p[] = {&v};
    dsmKey k;
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    k.index = kIndex;
    EXPECT_EQ(dsmKeyBuild(ctx, 1, p, 1, &k), 0);
    return k;
  }

  daktest::ScratchDir dir;
  std::string base = dir / "held";
  dsmContext* a = nullptr;
  dsmContext* b = nullptr;
  std::map<int32_t, int64_t> rows;  // value -> rowid, the committed rows
};

// A find that loops on the holder would never come back: the alarm ends
// the test program instead of the suite's time-out.
class Watchdog {
 public:
  Watchdog() { alarm(daktest::kHangMs / 1000); }
  ~Watchdog() { alarm(0); }
};

TEST_F(HeldKey, FindsPassOverTheHeldKeyOrStopAtIt) {
  constexpr int kNoWait = DSM_LK_NOWAIT | DSM_LK_HANDLE;
  constexpr int kSkip = kNoWait | DSM_LK_SKIPLOCKED;
  struct Case {
    const char* name;
    int op;            // bracket operator over kHeld
    int option;
    int mode;
    int lockRequest;
    dsmStatus_t expected;
    int32_t value;     // the row found, 0 none
  };
  const Case cases[] = {
      {"first, no wait", KEY_GE, 0, CX_FIND_FIRST, kNoWait, CX_LOCKED, 0},
      {"first, pass over", KEY_GE, 0, CX_FIND_FIRST, kSkip, DSM_S_FOUND_AFTER_SKIP, 40},
      {"last, no wait", KEY_LE, 0, CX_FIND_LAST, kNoWait, CX_LOCKED, 0},
      {"last, pass over", KEY_LE, 0, CX_FIND_LAST, kSkip, DSM_S_FOUND_AFTER_SKIP, 20},
      {"equal last, no wait", KEY_EQ, 0, CX_FIND_LAST, kNoWait, CX_LOCKED, 0},
      {"equal last, pass over", KEY_EQ, 0, CX_FIND_LAST, kSkip, DSM_S_END_AFTER_SKIP, 0},
      {"last below the held key", KEY_LT, 0, CX_FIND_LAST, kNoWait, 0, 20},
      {"equal first, pass over", KEY_EQ, 0, CX_FIND_FIRST, kSkip, DSM_S_END_AFTER_SKIP, 0},
      {"unique, no wait", KEY_EQ, 0, DSM_FIND_UNIQUE, kNoWait, CX_LOCKED, 0},
      {"unique, pass over", KEY_EQ, 0, DSM_FIND_UNIQUE, kSkip, DSM_S_END_AFTER_SKIP, 0},
      {"unique over a range, pass over", KEY_GE, 0, DSM_FIND_UNIQUE, kSkip,
       DSM_S_END_AFTER_SKIP, 0},
      {"at or after, no wait", KEY_GE, CX_OPT_GE, CX_FIND_FIRST, kNoWait, CX_LOCKED, 0},
      {"at or after, pass over", KEY_GE, CX_OPT_GE, CX_FIND_FIRST, kSkip,
       DSM_S_FOUND_AFTER_SKIP, 40},
      {"equal at or after, pass over", KEY_EQ, CX_OPT_GE, CX_FIND_FIRST, kSkip,
       DSM_S_END_AFTER_SKIP, 0},
  };
  Watchdog watchdog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bracket br(b, kIndex, c.op, {kHeld});
    cxCursorId id = CX_NO_CURSOR;
    ASSERT_EQ(dsmCursorCreate(b, kTable, kIndex, &id, 0), 0);
    int32_t table = 0;
    int64_t rowid = c.option == CX_OPT_GE ? rows[kHeld] : 0;
    const dsmStatus_t rc = dsmCursorFind(b, &id, &br.low, &br.high, c.option, c.mode,
                                         c.lockRequest, &table, &rowid, nullptr);
    EXPECT_EQ(rc, c.expected);
    if (c.value != 0) {
      EXPECT_EQ(rowid, rows[c.value]);
    }
    EXPECT_EQ(dsmCursorDelete(b, &id, 0), 0);
  }
}

// The owner's own holder is no conflict: its finds pass it over as a
// deleted key. A find by unique key over a wider bracket finds nothing
// then, rather than the next key's row; an equal bracket finds nothing
// too, and a first find of the wider bracket gives the next key's row.
TEST_F(HeldKey, OwnHolderPassedOverByAUniqueFindEndsAtItsKey) {
  struct Case {
    const char* name;
    int op;
    int mode;
    bool found;
    int32_t value;
  };
  const Case cases[] = {
      {"unique over a range", KEY_GE, DSM_FIND_UNIQUE, false, 0},
      {"unique, equal", KEY_EQ, DSM_FIND_UNIQUE, false, 0},
      {"first over a range", KEY_GE, CX_FIND_FIRST, true, 40},
      {"last over a range", KEY_LE, CX_FIND_LAST, true, 20},
      {"last, equal", KEY_EQ, CX_FIND_LAST, false, 0},
  };
  Watchdog watchdog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bracket br(a, kIndex, c.op, {kHeld});
    cxCursorId id = CX_NO_CURSOR;
    ASSERT_EQ(dsmCursorCreate(a, kTable, kIndex, &id, 0), 0);
    int32_t table = 0;
    int64_t rowid = 0;
    const dsmStatus_t rc =
        dsmCursorFind(a, &id, &br.low, &br.high, 0, c.mode, 0, &table, &rowid, nullptr);
    if (c.found) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(rowid, rows[c.value]);
    } else {
      EXPECT_TRUE(rc == CX_END || rc == CX_NOT_FOUND) << rc << " rowid " << rowid;
    }
    EXPECT_EQ(dsmCursorDelete(a, &id, 0), 0);
  }
}

// A delete holder sorts above its key's high filler, so a first find of a
// bracket that starts above the held key (greater than it) meets the
// holder first: it is outside the bracket, no conflict and no row passed
// over. The walk goes on to the next key's row, for a find that handles
// conflicts and for one that does not.
TEST_F(HeldKey, AHolderBelowTheBracketIsNoConflictOfIt) {
  Watchdog watchdog;
  for (int lockRequest : {0, DSM_LK_NOWAIT | DSM_LK_HANDLE, DSM_LK_NOWAIT | DSM_LK_HANDLE | DSM_LK_SKIPLOCKED}) {
    SCOPED_TRACE("lock request " + std::to_string(lockRequest));
    Bracket br(b, kIndex, KEY_GT, {kHeld});
    cxCursorId id = CX_NO_CURSOR;
    ASSERT_EQ(dsmCursorCreate(b, kTable, kIndex, &id, 0), 0);
    int32_t table = 0;
    int64_t rowid = 0;
    EXPECT_EQ(dsmCursorFind(b, &id, &br.low, &br.high, 0, CX_FIND_FIRST, lockRequest, &table,
                            &rowid, nullptr),
              0);
    EXPECT_EQ(rowid, rows[40]);
    // Back from there the bracket ends: the holder is not in it.
    EXPECT_EQ(dsmCursorFind(b, &id, &br.low, &br.high, 0, CX_FIND_PREV, lockRequest, &table,
                            &rowid, nullptr),
              CX_END);
    EXPECT_EQ(dsmCursorDelete(b, &id, 0), 0);
  }
}

}  // namespace
}  // namespace dsmcursorlock_test
}  // namespace dak
