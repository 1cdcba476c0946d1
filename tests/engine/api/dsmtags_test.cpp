// The user tags of the forced-crash records: 1000005 the write count (the
// row's mode: 1 random write tries, N > 1 the Nth write try, a negative N
// the Nth transaction end), 1000006 the seed of the random tries, 1000007
// the back-off flag (1: exit before a transaction is backed out). Each
// lands in the calling user's row and the crash hooks then act on it; with
// no table, or no row for the user's number, nothing is stored and the
// setter answers 0, since the connect road sets them on every connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/fma.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmstamp.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"
#include "support/forked.h"
#include "support/testdb.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmtags_test {

namespace {

using namespace dak;

constexpr dsmTagId_t kWrites = 1000005;
constexpr dsmTagId_t kSeed = 1000006;
constexpr dsmTagId_t kBackout = 1000007;

// BKCRASHNUMBER for the scope of a test (null: unset).
class AccessCode {
 public:
  explicit AccessCode(const char* value) {
    if (value) ::setenv("BKCRASHNUMBER", value, 1);
    else ::unsetenv("BKCRASHNUMBER");
  }
  ~AccessCode() { ::unsetenv("BKCRASHNUMBER"); }
  AccessCode(const AccessCode&) = delete;
  AccessCode& operator=(const AccessCode&) = delete;
};
constexpr const char* kCode = "2718604429";

// A context with a database context, a slot of user `user` attached and a
// table of `rows` fresh records (as the environment open makes them).
class Rows {
 public:
  Rows(int16_t user, int32_t rows) : table_(size_t(rows)) {
    EXPECT_EQ(dsmContextCreate(&ctx), 0);
    EXPECT_EQ(dbContextInit(ctx), 0);
    for (bkCrashEntry& e : table_) e = bkCrashEntry{BKCRASH_SEED, 0, BKCRASH_PROBABILITY, 0, 0};
    slot_.uc_usrnum = user;
    slot_.uc_inuse = 1;
    ctx->pusrctl = &slot_;
    ctx->pdbcontext->pcrashtbl = table_.data();
    ctx->pdbcontext->crashEntries = rows;
  }
  ~Rows() {
    ctx->pusrctl = nullptr;
    ctx->pdbcontext->pcrashtbl = nullptr;
    EXPECT_EQ(dsmContextDelete(ctx), 0);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  std::vector<bkCrashEntry>& table() { return table_; }
  dsmContext* ctx = nullptr;

 private:
  std::vector<bkCrashEntry> table_;
  usrctl slot_{};
};

bool sameBytes(const std::vector<bkCrashEntry>& a, const std::vector<bkCrashEntry>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

std::string show(const bkCrashEntry& e) {
  char b[96];
  std::snprintf(b, sizeof b, "seed=%d tries=%d prob=%g mode=%d backout=%d", e.seed, e.tries,
                double(e.probability), e.mode, e.backout);
  return b;
}

// Each tag changes its own field of the caller's row and nothing else of
// the table; the landing reads that field back.
TEST(CrashTestTags, EachTagSetsItsFieldOfTheCallersRow) {
  AccessCode on(kCode);
  struct Case {
    dsmTagId_t tag;
    int32_t value;
    int32_t bkCrashEntry::*field;
  };
  const Case cases[] = {
      {kWrites, 7, &bkCrashEntry::mode},          {kWrites, 1, &bkCrashEntry::mode},
      {kWrites, -3, &bkCrashEntry::mode},         {kWrites, 0, &bkCrashEntry::mode},
      {kSeed, 987654321, &bkCrashEntry::seed},    {kSeed, -5, &bkCrashEntry::seed},
      {kSeed, INT32_MIN, &bkCrashEntry::seed},    {kBackout, 1, &bkCrashEntry::backout},
      {kBackout, 0, &bkCrashEntry::backout},      {kBackout, INT32_MAX, &bkCrashEntry::backout},
  };
  for (const int16_t user : {int16_t(0), int16_t(2), int16_t(3)}) {
    Rows r(user, 4);
    for (const Case& c : cases) {
      SCOPED_TRACE("user " + std::to_string(user) + " tag " + std::to_string(c.tag) + " value " +
                   std::to_string(c.value));
      std::vector<bkCrashEntry> want = r.table();
      want[size_t(user)].*c.field = c.value;
      EXPECT_EQ(dsmContextSetLong(r.ctx, c.tag, c.value), 0);
      EXPECT_TRUE(sameBytes(r.table(), want)) << show(r.table()[size_t(user)]);
      int64_t landed = 0;
      EXPECT_EQ(dsmTagLanding(r.ctx, c.tag, &landed), 0);
      EXPECT_EQ(landed, c.value);
      // Set-only tags.
      int32_t got = 0;
      EXPECT_EQ(dsmContextGetLong(r.ctx, c.tag, &got), DSM_S_INVALID_TAG);
    }
  }
}

// Without a row for the caller (no table, or a user number outside it)
// the tags store nothing and answer 0; without a user slot -20018.
TEST(CrashTestTags, NoRowStoresNothing) {
  AccessCode on(kCode);
  for (const int16_t user : {int16_t(4), int16_t(5), int16_t(-1), int16_t(INT16_MAX)}) {
    SCOPED_TRACE("user " + std::to_string(user));
    Rows r(user, 4);
    const std::vector<bkCrashEntry> before = r.table();
    for (const dsmTagId_t tag : {kWrites, kSeed, kBackout}) {
      EXPECT_EQ(dsmContextSetLong(r.ctx, tag, 2), 0) << tag;
      int64_t landed = 0;
      EXPECT_EQ(dsmTagLanding(r.ctx, tag, &landed), DSM_S_INVALID_TAG) << tag;
    }
    EXPECT_TRUE(sameBytes(r.table(), before));
  }
  {
    Rows r(0, 4);
    r.ctx->pdbcontext->pcrashtbl = nullptr;
    r.ctx->pdbcontext->crashEntries = 0;
    for (const dsmTagId_t tag : {kWrites, kSeed, kBackout}) {
      EXPECT_EQ(dsmContextSetLong(r.ctx, tag, 2), 0) << tag;
      int64_t landed = 0;
      EXPECT_EQ(dsmTagLanding(r.ctx, tag, &landed), DSM_S_INVALID_TAG) << tag;
    }
    EXPECT_EQ(r.table()[0].mode, 0);
    r.ctx->pusrctl = nullptr;
    for (const dsmTagId_t tag : {kWrites, kSeed, kBackout})
      EXPECT_EQ(dsmContextSetLong(r.ctx, tag, 2), DSM_S_INVALID_USER) << tag;
  }
}

// What the hooks do after the tags: a crash at the write try the write
// count names, at the transaction end a negative count names, random tries
// drawn from the seed, and the exit before a backout.
bkCrashEntry* hookRow = nullptr;
void reportCrash(int status) {
  std::printf("CRASH %d tries=%d seed=%d\n", status, hookRow->tries, hookRow->seed);
  std::fflush(stdout);
  daktest::childExit(0);
}

TEST(CrashTestTags, TheHooksFollowTheCallersRow) {
  AccessCode on(kCode);
  struct Case {
    const char* name;
    int32_t writes, seed, backout;
    const char* want;  // the child's output from the first call on
  };
  // The random draws' oracle: the seed's successors under the C library's
  // LCG (x * 1103515245 + 12345 mod 2^32), a draw being bits 16-30; with
  // the record's probability 0.1 a try crashes when its draw is below
  // 3272.6 (seed 1: the 11th draw, 2749, is the first below).
  auto next = [](uint32_t s) { return s * 1103515245u + 12345u; };
  uint32_t s = 1;
  int crashTry = 0;
  for (int t = 1; t <= 100 && !crashTry; ++t) {
    s = next(s);
    if (((s >> 16) & 0x7fff) < 32726.0 * double(BKCRASH_PROBABILITY)) crashTry = t;
  }
  ASSERT_GT(crashTry, 0);
  std::string random;
  for (int t = 1; t < crashTry; ++t) random += "try " + std::to_string(t) + "\n";
  random += "try " + std::to_string(crashTry) + "\nCRASH 0 tries=" + std::to_string(crashTry) +
            " seed=" + std::to_string(int32_t(s)) + "\n";
  const std::string atThird = "try 1\ntry 2\ntry 3\nCRASH 0 tries=3 seed=123456789\n";
  const Case cases[] = {
      {"third write", 3, 0, 0, atThird.c_str()},
      {"random from seed 1", 1, 1, 0, random.c_str()},
      {"second transaction end", -2, 0, 0, "end 1\nend 2\nCRASH 0 tries=-2 seed=123456789\n"},
      {"exit before backout", 0, 0, 1, "backout\nCRASH 0 tries=0 seed=123456789\n"},
      {"no back-off", 0, 0, 0, "backout\ntry 1\ntry 2\ntry 3\ntry 4\nend 1\nend 2\nDONE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      Rows r(2, 4);
      hookRow = &r.table()[2];
      bkCrashExit = reportCrash;
      CHILD_CHECK(dsmContextSetLong(r.ctx, kWrites, c.writes) == 0);
      if (c.seed) CHILD_CHECK(dsmContextSetLong(r.ctx, kSeed, c.seed) == 0);
      CHILD_CHECK(dsmContextSetLong(r.ctx, kBackout, c.backout) == 0);
      if (c.writes == 0) {
        std::printf("backout\n");
        std::fflush(stdout);
        bkBackoutExit(r.ctx, "tmrej", 1);
      }
      if (c.writes >= 0) {
        for (int t = 1; t <= (c.writes == 1 ? 100 : 4); ++t) {
          std::printf("try %d\n", t);
          std::fflush(stdout);
          bkCrashTry(r.ctx, "bkWrite", "x.d1");
        }
      }
      if (c.writes <= 0) {
        for (int t = 1; t <= 2; ++t) {
          std::printf("end %d\n", t);
          std::fflush(stdout);
          bkCrashTm(r.ctx);
        }
      }
      std::printf("DONE\n");
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out, c.want);
  }
}

// On a real connection (single user, the table the open made behind the
// access code) the write count crashes the process at that write try of
// the database's own writes; without the code there is no table, and the
// same tags answer 0 and change nothing.
TEST(CrashTestTags, AConnectionCrashesAtTheWriteTheTagNames) {
  for (const bool withCode : {true, false}) {
    SCOPED_TRACE(withCode ? "with the access code" : "without");
    AccessCode code(withCode ? kCode : nullptr);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeTestDb(base, 1024, daktest::typeOneAreas()), 0);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      daktest::TestDbConnection conn(base);
      CHILD_CHECK(conn.status() == 0);
      dsmContext* ctx = conn.ctx();
      dbcontext* db = ctx->pdbcontext;
      CHILD_CHECK((db->pcrashtbl != nullptr) == withCode);
      // The slot and the shared block stay as they were: the row is
      // neither.
      auto bytes = [](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
      };
      const std::vector<uint8_t> slot = bytes(ctx->pusrctl, sizeof(usrctl));
      const std::vector<uint8_t> shm = bytes(db->pdbpub, sizeof(dbshm));
      CHILD_CHECK(dsmContextSetLong(ctx, kWrites, 2) == 0);
      CHILD_CHECK(dsmContextSetLong(ctx, kBackout, 0) == 0);
      CHILD_CHECK(bytes(ctx->pusrctl, sizeof(usrctl)) == slot);
      CHILD_CHECK(bytes(db->pdbpub, sizeof(dbshm)) == shm);
      if (withCode) {
        hookRow = &db->pcrashtbl[ctx->pusrctl->uc_usrnum];
        CHILD_CHECK(hookRow->mode == 2);
        bkCrashExit = reportCrash;
      }
      // Each put of the minor version flushes the buffer pool: writes.
      for (int i = 1; i <= 4; ++i) {
        std::printf("put %d\n", i);
        std::fflush(stdout);
        CHILD_CHECK(dsmPutMinorVers(ctx, i) == 0);
      }
      std::printf("DONE\n");
      std::fflush(stdout);
      conn.disconnect();
    });
    EXPECT_EQ(end.status, 0) << end.out;
    if (withCode) {
      EXPECT_NE(end.out.find("CRASH 0 tries=2 "), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("DONE"), std::string::npos) << end.out;
    } else {
      EXPECT_NE(end.out.find("put 4\nDONE\n"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("CRASH"), std::string::npos) << end.out;
    }
  }
}

}  // namespace
}  // namespace dsmtags_test

namespace dsmtags_test {
namespace {

using namespace dak;

// Tag 1000008 asks the buffer pool for the user's private read-only
// buffers: the quota granted is the count, held to -Bpmax and to a quarter
// of -B for all users together; 0 gives them back.
TEST(PrivateBufferTag, GrantsTheQuotaThePoolAllows) {
  daktest::ObjectDbSession d(1024, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(d.ok());
  dsmContext* ctx = d.ctx();
  dbshm* pub = ctx->pdbcontext->pdbpub;
  usrctl* me = ctx->pusrctl;
  const int32_t bpmax = pub->privBufNum;
  const int32_t quarter = pub->bufNum >> 2;
  ASSERT_GT(quarter, 2);
  const int32_t cap = std::min(bpmax, quarter);
  for (const int32_t count : {2, cap + 5, 1, 0, cap}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(dsmContextSetLong(ctx, 1000008, count), 0);
    const int32_t want = std::min(count, cap);
    EXPECT_EQ(me->uc_privQuota, want);
    EXPECT_EQ(pub->privROGranted, want);
    EXPECT_EQ(me->uc_qprivLru != 0, count != 0);
    EXPECT_EQ(ctx->pdbcontext->apiNesting, 0);
  }
  // A request past the limit says what it was given.
  d.seen.clear();
  EXPECT_EQ(dsmContextSetLong(ctx, 1000008, cap + 1), 0);
  ASSERT_FALSE(d.seen.empty());
  EXPECT_EQ(d.seen.back().number, 9953);
  EXPECT_EQ(dsmContextSetLong(ctx, 1000008, 0), 0);
  EXPECT_EQ(pub->privROGranted, 0);
}

// A fatal end inside the grant (here, raised by the shortfall's message)
// unwinds to the caller's bracket, which answers -20033; the nesting count
// the grant raised comes down with it, or tag 64 would go on saying a call
// is under way.
int endAtShortfall(void* data, int, const char*, int number, const char*, char*, MsgArgs) {
  if (number == 9953) dbExit(static_cast<dsmContext*>(data), 0, 2);
  return 0;
}

TEST(PrivateBufferTag, AFatalEndInsideTheGrantLowersTheNestingCount) {
  daktest::ObjectDbSession d(1024, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(d.ok());
  dsmContext* ctx = d.ctx();
  dbshm* pub = ctx->pdbcontext->pdbpub;
  const int32_t cap = std::min(pub->privBufNum, pub->bufNum >> 2);
  ASSERT_EQ(dsmContextSetLong(ctx, 1000008, cap), 0);
  ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(&endAtShortfall);
  ctx->msgCallbackData = ctx;
  int32_t inside = -1;
  EXPECT_EQ(dsmBracket(ctx, "privateBufferCaller", [&] {
              inside = ctx->pdbcontext->apiNesting;
              return dsmContextSetLong(ctx, 1000008, cap + 1);
            }),
            DSM_S_FATAL);
  ctx->msgCallback = nullptr;
  ctx->msgCallbackData = nullptr;
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(ctx->pdbcontext->apiNesting, 0);
  int32_t seen = -1;
  EXPECT_EQ(dsmContextGetLong(ctx, 64, &seen), 0);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(dsmContextSetLong(ctx, 1000008, 0), 0);
}

}  // namespace
}  // namespace dsmtags_test

namespace dsmtags_test {
namespace {

using namespace dak;

constexpr int16_t kStatsBase = 16;
constexpr int32_t kStatsRange = 4;
constexpr int32_t kTypeTwoArea = 8;

// A context connected to a new database whose open found the statistics
// ranges set: tables and indexes 16 to 19 are counted in arrays of four.
class OpenedWithRanges {
 public:
  OpenedWithRanges() {
    base_ = dir_ / "db";
    if (daktest::makeTestDb(base_, 8192, daktest::typeTwoAreas()) != 0) return;
    if (dsmContextCreate(&ctx) != 0 ||
        dsmContextSetString(ctx, DSM_TAGCONTEXT_DBNAME, int(base_.size()), base_.c_str()) != 0)
      return;
    dbcontext* db = ctx->pdbcontext;
    db->shmemFlag = 1;
    db->dbCode = 1;
    db->singleUsr = 1;
    db->pdbpub->totalUsers = 1;
    db->usrType = 0x0004;
    for (const dsmTagId_t tag : {53, 55}) {
      if (dsmContextSetLong(ctx, tag, kStatsBase) != 0) return;
    }
    for (const dsmTagId_t tag : {54, 56}) {
      if (dsmContextSetLong(ctx, tag, kStatsRange) != 0) return;
    }
    connected_ = dsmUserSecureConnect(ctx, "tags", 0x3, nullptr) == 0;
  }
  ~OpenedWithRanges() {
    if (connected_) {
      EXPECT_EQ(dsmUserDisconnect(ctx, 8), 0);
    }
    if (ctx) {
      EXPECT_EQ(dsmContextDelete(ctx), 0);
    }
  }
  OpenedWithRanges(const OpenedWithRanges&) = delete;
  OpenedWithRanges& operator=(const OpenedWithRanges&) = delete;
  bool ok() const { return connected_; }
  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx, &sp, mode, nullptr, nullptr);
  }
  dsmContext* ctx = nullptr;

 private:
  daktest::ScratchDir dir_;
  std::string base_;
  bool connected_ = false;
};

int64_t landing(dsmContext* ctx, dsmTagId_t tag) {
  int64_t v = -99;
  EXPECT_EQ(dsmTagLanding(ctx, tag, &v), 0) << tag;
  return v;
}

// The open lays out the shared memory and its tables for the settings it
// found: the user slots, buffers, lock table, log buffers, statistics
// arrays, single or multi-user, the database type, the extents' I/O kind.
// A tag that would change one of them afterwards is refused with nothing
// stored; the statistics range widened after the open let a row's count be
// written past the user's array, over whatever the pool held next to it.
TEST(OpenFixedTags, AreRefusedOnceTheDatabaseIsOpen) {
  OpenedWithRanges d;
  ASSERT_TRUE(d.ok());
  dsmContext* ctx = d.ctx;
  auto* stats = static_cast<uint8_t*>(shmQPtoP(ctx, ctx->pusrctl->uc_qtableStats));
  ASSERT_NE(stats, nullptr);
  // The array the open laid out; a range widened after it sent the counts
  // of the tables past it beyond its end.
  const std::vector<uint8_t> laid(stats, stats + kStatsRange * 40);

  struct Case {
    dsmTagId_t tag;
    int32_t value;  // one the tag accepts before the open
  };
  const Case cases[] = {
      {3, 3},   {12, 9},    {13, 7},  {20, 33},  {22, 33},   {23, 1},    {26, 500},
      {27, 0},  {28, 1},    {29, 999},
      {30, 97}, {37, 77},   {46, 1},  {47, 50},  {48, 3},    {53, 1},    {54, 2 * kStatsRange},
      {55, 1},  {56, 2 * kStatsRange}, {102, 27}, {103, 50}, {105, 4}, {112, 99}, {125, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const int64_t before = landing(ctx, c.tag);
    const int64_t users = landing(ctx, 84);
    EXPECT_EQ(dsmContextSetLong(ctx, c.tag, c.value), DSM_S_DB_OPEN);
    EXPECT_EQ(landing(ctx, c.tag), before);
    EXPECT_EQ(landing(ctx, 84), users);
  }
  EXPECT_EQ(ctx->pdbcontext->singleUsr, 1);
  EXPECT_EQ(ctx->pdbcontext->dbCode, 1);

  // Rows of a table past the range the open laid out stay uncounted.
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  const int16_t table = kStatsBase + kStatsRange + 2;
  ASSERT_EQ(daktest::makeTestTable(ctx, table, kTypeTwoArea), 0);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> row = daktest::valueRow(table, i);
    dsmRecord r;
    r.table = table;
    r.pbuffer = row.data();
    r.recLength = uint32_t(row.size());
    r.maxLength = uint32_t(row.size());
    ASSERT_EQ(dsmRecordCreate(ctx, &r, 0), 0);
  }
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(landing(ctx, 54), kStatsRange);
  EXPECT_TRUE(std::equal(laid.begin(), laid.end(), stats));

  // What the driver sets after its connect is still taken.
  EXPECT_EQ(dsmContextSetLong(ctx, 60, 0), 0);
  EXPECT_EQ(dsmContextSetLong(ctx, 61, 0), 0);
  EXPECT_EQ(dsmContextSetLong(ctx, 2, 1), 0);
}

}  // namespace
}  // namespace dsmtags_test

namespace dsmtags_test {
namespace {

using namespace dak;

// The open sets the maximum key size by the database: 1991 only for 4 or
// 8 KB blocks with Large Keys enabled, else 213. Tag 111 after the open may
// not raise it past that: keys the database's blocks are not laid out for
// would be built and stored. Where the database allows large keys the tag
// is taken as before.
TEST(MaxKeySizeTag, IsHeldToWhatTheOpenDatabaseAllows) {
  daktest::ObjectDbSession small(1024, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(landing(small.ctx(), 111), 213);
  EXPECT_EQ(dsmContextSetLong(small.ctx(), 111, 1991), DSM_S_FAILURE);
  EXPECT_EQ(landing(small.ctx(), 111), 213);
  EXPECT_EQ(dsmContextSetLong(small.ctx(), 111, 500), 0);  // ignored, as before
  EXPECT_EQ(landing(small.ctx(), 111), 213);

  daktest::ObjectDbSession large(8192, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(large.ok());
  const MSTRBLK* mb = large.ctx()->pdbcontext->pmstrblk;
  ASSERT_NE(mb->mb_fmaDBEnabled & (uint64_t{1} << FMA_LARGE_KEYS), 0u);
  large.ctx()->pdbcontext->pdbpub->maxKeySize = 213;
  EXPECT_EQ(dsmContextSetLong(large.ctx(), 111, 1991), 0);
  EXPECT_EQ(landing(large.ctx(), 111), 1991);

  // Before any open the value is kept for the open to decide.
  dsmContext* fresh = nullptr;
  ASSERT_EQ(dsmContextCreate(&fresh), 0);
  EXPECT_EQ(dsmContextSetLong(fresh, 111, 1991), 0);
  EXPECT_EQ(landing(fresh, 111), 1991);
  EXPECT_EQ(dsmContextDelete(fresh), 0);
}

}  // namespace
}  // namespace dsmtags_test

namespace dsmtags_test {
namespace {

using namespace dak;

// The readers that answer through an out pointer refuse a null one, as
// the integer getter does, instead of writing through it: each runs in a
// child, where a write through null ends it by a signal.
TEST(TagReaders, ANullOutputIsRefused) {
  daktest::ObjectDbSession d(1024, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(d.ok());
  dsmContext* ctx = d.ctx();
  struct Case {
    const char* name;
    int (*call)(dsmContext*);
    int want;
  };
  const Case cases[] = {
      {"function", [](dsmContext* c) { return dsmContextGetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, nullptr); },
       DSM_S_INVALID_TAG},
      {"pointer", [](dsmContext* c) { return dsmContextGetVoidPointer(c, 44, nullptr); },
       DSM_S_INVALID_TAG},
      {"auditing", [](dsmContext* c) { return dsmAuditingEnableGet(c, nullptr); }, DSM_S_FAILURE},
      {"encryption", [](dsmContext* c) { return dsmEncryptionEnableGet(c, nullptr); },
       DSM_S_FAILURE},
      {"audit level", [](dsmContext* c) { return dsmMaxAudSecLevelGet(c, nullptr); },
       DSM_S_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      const int rc = c.call(ctx);
      std::printf("rc %d\n", rc);
      CHILD_CHECK(rc == c.want);
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, 0) << end.out;
  }
  // With an output each still answers.
  uint8_t on = 9;
  EXPECT_EQ(dsmEncryptionEnableGet(ctx, &on), 0);
  EXPECT_EQ(on, 0);
  void* pool = nullptr;
  EXPECT_EQ(dsmContextGetVoidPointer(ctx, 44, &pool), 0);
  EXPECT_NE(pool, nullptr);
}

}  // namespace
}  // namespace dsmtags_test
