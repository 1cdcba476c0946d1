// Database features on a database on disk: the open-time check of the
// feature bitmaps (every refusal from patched bitmaps, in its order), the
// debugging variables honoured only by a test build without raised rights
// and logged when used, enabling a feature in and out of a transaction
// (the bitmaps read back by Python from the master block's bytes, a
// rollback undoing a logged enable and nothing more, the key size Large
// Keys gives a block size), the refusals of an enable, the feature
// listings against the published table, the feature note's redo, undo and
// verifier over damaged notes, and enables under power loss.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/api/fma.h"
#include "engine/api/fma_format.h"
#include "engine/log/rlnote.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/bkio.h"
#include "readonlyconnect.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/packed.h"
#include "support/powerloss.h"
#include "support/testdb.h"

// A test build: the library honours the debugging variables while this
// answers non-zero (a normal build does not define it at all).
namespace {
int debugBuild = 1;
}
#ifdef DAK_TEST_BUILD
extern "C" int fmaDebugBuild() { return debugBuild; }
#endif

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace fmachange_test {
namespace {

constexpr int32_t kBlock = 4096;
constexpr uint32_t kFullOpen = 0x3;

uint64_t bits(std::initializer_list<int> ids) {
  uint64_t m = FMA_INITIALISED;
  for (int id : ids) m |= uint64_t{1} << id;
  return m;
}
// The check value by an independent count.
int32_t crc(uint64_t m) { return static_cast<int32_t>(std::bitset<64>(m).count()); }

const uint64_t kNew = bits({0, 9, 10, 11});

class Db {
 public:
  Db() : Db(kFullOpen) {}
  // `flags` 0: the database is made and left closed.
  explicit Db(uint32_t flags) {
    base_ = dir_ / "feat";
    if (daktest::makeObjectDb(base_, kBlock, daktest::typeOneAreas()) != 0) return;
    made_ = true;
    if (flags) conn_ = std::make_unique<daktest::TestDbConnection>(base_, flags);
  }
  bool made() const { return made_; }
  const std::string& base() const { return base_; }
  bool ok() const { return conn_ && conn_->status() == 0; }
  dsmContext* ctx() const { return conn_->ctx(); }
  MSTRBLK* mb() const { return ctx()->pdbcontext->pmstrblk; }
  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx(), &sp, mode, nullptr, nullptr);
  }
  size_t seen(int number) const {
    size_t n = 0;
    for (int m : conn_->messages()) n += m == number;
    return n;
  }
  void close() { conn_->disconnect(8); }
  // "<enabled> <active> <enabled crc> <active crc>" as Python reads the
  // master block from the schema extent.
  std::string onDisk() const {
    return daktest::python(
        "import struct\n"
        "f=open('" + daktest::extentPath(base_, 6, 1) + "','rb')\n"
        "f.seek(" + std::to_string(kBlock) + ")\n"
        "b=f.read(" + std::to_string(kBlock) + ")\n"
        "a,e=struct.unpack_from('<QQ',b,252)\n"
        "ec,ac=struct.unpack_from('<HH',b,680)\n"
        "print(e,a,ec,ac)\n");
  }
  static std::string expect(uint64_t enabled, uint64_t active) {
    return std::to_string(enabled) + " " + std::to_string(active) + " " +
           std::to_string(crc(enabled)) + " " + std::to_string(crc(active)) + "\n";
  }

 private:
  daktest::ScratchDir dir_;
  std::string base_;
  bool made_ = false;
  std::unique_ptr<daktest::TestDbConnection> conn_;
};

// An environment variable set for one scope.
struct Env {
  Env(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~Env() { ::unsetenv(name); }
  const char* name;
};

// Every check of the open, each from bitmaps patched to fail just that one
// (or to show which check comes first), with the message it gives.
TEST(FeatureCheck, EachRefusalFromPatchedBitmaps) {
  Db d;
  ASSERT_TRUE(d.ok());
  struct Case {
    const char* what;
    uint64_t enabled, active;
    int enabledCrcDelta, activeCrcDelta;
    int rc, message;
  } cases[] = {
      {"a new database", kNew, kNew, 0, 0, 0, 0},
      {"every supported feature", bits({0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13}), bits({0}), 0, 0, 0, 0},
      {"unknown feature 14 enabled", kNew | bits({14}), kNew, 0, 0, FMA_ENABLED_UNKNOWN, 11727},
      {"unknown feature 62 enabled", kNew | bits({62}), kNew, 0, 0, FMA_ENABLED_UNKNOWN, 11727},
      {"unknown feature 40 active", kNew, kNew | bits({40}), 0, 0, FMA_ACTIVE_UNKNOWN, 11728},
      {"unknown before a wrong check value", kNew | bits({20}), kNew, 3, 0, FMA_ENABLED_UNKNOWN, 11727},
      {"enabled check value wrong", kNew, kNew, 1, 0, FMA_ENABLED_CRC, 0},
      {"active check value wrong", kNew, kNew, 0, -1, FMA_ACTIVE_CRC, 0},
      {"check value before support", bits({0, 4}), bits({0}), 1, 0, FMA_ENABLED_CRC, 0},
      {"reserved feature 4 enabled", bits({0, 4}), bits({0}), 0, 0, FMA_ENABLED_UNSUPPORTED, 0},
      {"reserved feature 4 active", bits({0}), bits({0, 4}), 0, 0, FMA_ACTIVE_UNSUPPORTED, 0},
      {"required feature 0 not active", kNew, bits({9, 10, 11}), 0, 0, FMA_REQUIRED_INACTIVE, 0},
      {"active bitmap not initialised", kNew, kNew & ~FMA_INITIALISED, 0, 0, FMA_REQUIRED_INACTIVE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before11727 = d.seen(11727), before11728 = d.seen(11728);
    EXPECT_EQ(fmaIsDatabaseSupported(d.ctx(), c.enabled, crc(c.enabled) + c.enabledCrcDelta,
                                     c.active, crc(c.active) + c.activeCrcDelta),
              c.rc);
    EXPECT_EQ(d.seen(11727) - before11727, c.message == 11727 ? 1u : 0u);
    EXPECT_EQ(d.seen(11728) - before11728, c.message == 11728 ? 1u : 0u);
  }
}

// The debugging variables change the check only in a test build whose
// process has no raised rights, and each use is logged (17336); otherwise
// the same bitmaps get the same refusal as without them.
TEST(FeatureCheck, DebugVariablesOnlyInTestBuildsWithoutRaisedRights) {
  Db d;
  ASSERT_TRUE(d.ok());
  const uint64_t withFive = kNew | bits({5});
  struct Case {
    const char* name;
    const char* value;
    uint64_t enabled, active;
    int honoured, ignored;  // results with and without the variable honoured
  } cases[] = {
      {"FMA_DEBUG_BYPASS_VALIDATION", "7461", kNew | bits({20}), kNew, 0, FMA_ENABLED_UNKNOWN},
      {"FMA_DEBUG_BYPASS_VALIDATION", "7462", kNew | bits({20}), kNew, FMA_ENABLED_UNKNOWN, FMA_ENABLED_UNKNOWN},
      {"FMA_DEBUG_RMV_CODE_SUPP_BIT", "E5", withFive, kNew, FMA_ENABLED_UNSUPPORTED, 0},
      {"FMA_DEBUG_RMV_CODE_SUPP_BIT", "A5", withFive, withFive, FMA_ACTIVE_UNSUPPORTED, 0},
      {"FMA_DEBUG_RMV_CODE_SUPP_BIT", "A5", withFive, kNew, 0, 0},
      {"FMA_DEBUG_RMV_CODE_SUPP_BIT", "B9", kNew, kNew, FMA_ENABLED_UNSUPPORTED, 0},
      {"FMA_DEBUG_ADD_CODE_RQD_BIT", "3", kNew, kNew, FMA_REQUIRED_INACTIVE, 0},
      {"FMA_DEBUG_ADD_CODE_RQD_BIT", "9", kNew, kNew, 0, 0},
  };
  bool raised = false;
  static bool* raisedNow = nullptr;
  raisedNow = &raised;
  bool (*const saved)() = fmaRaisedRights;
  fmaRaisedRights = [] { return *raisedNow; };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Env env(c.name, c.value);
    for (int build : {1, 0}) {
      for (bool r : {false, true}) {
        debugBuild = build;
        raised = r;
        const bool honoured = build && !r;
        const size_t before = d.seen(17336);
        EXPECT_EQ(fmaIsDatabaseSupported(d.ctx(), c.enabled, crc(c.enabled), c.active, crc(c.active)),
                  honoured ? c.honoured : c.ignored)
            << "build " << build << " raised " << r;
        const bool used = honoured && !(std::string(c.name) == "FMA_DEBUG_BYPASS_VALIDATION" &&
                                        std::string(c.value) != "7461");
        EXPECT_EQ(d.seen(17336) - before, used ? 1u : 0u) << "build " << build << " raised " << r;
      }
    }
  }
  debugBuild = 1;
  fmaRaisedRights = saved;
}

fmaFeatureRequest byName(const char* name, bool logged = false) {
  fmaFeatureRequest r{};
  r.name = name;
  r.logged = logged ? 1 : 0;
  r.messages = 1;
  return r;
}

// A logged enable outside a transaction is made directly (the note would
// not be written), so the bitmaps change and reach the file; inside a
// transaction it is undone by a rollback and kept by a commit.
TEST(FeatureEnable, LoggedInAndOutOfATransaction) {
  Db d;
  ASSERT_TRUE(d.ok());
  fmaFeatureRequest files = byName("Large Files", true);
  ASSERT_EQ(fmaFeatureEnable(d.ctx(), &files), 0);
  const uint64_t afterFiles = kNew | bits({5});
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), afterFiles);
  EXPECT_EQ(d.onDisk(), Db::expect(afterFiles, afterFiles));
  EXPECT_EQ(d.seen(11165), 1u);

  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  fmaFeatureRequest audit = byName("database auditing", true);
  ASSERT_EQ(fmaFeatureEnable(d.ctx(), &audit), 0);
  const uint64_t withAudit = afterFiles | bits({6});
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), withAudit);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaEnabledCRC), crc(withAudit));
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), afterFiles);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBContent), afterFiles);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaEnabledCRC), crc(afterFiles));
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaContentCRC), crc(afterFiles));

  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  fmaFeatureRequest keys = byName("Encryption", true);
  ASSERT_EQ(fmaFeatureEnable(d.ctx(), &keys), 0);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
  d.close();
  const uint64_t last = afterFiles | bits({13});
  EXPECT_EQ(d.onDisk(), Db::expect(last, last));
}

// A direct enable (not logged) inside a transaction is not undone by its
// rollback: it never was part of it.
TEST(FeatureEnable, DirectChangeIsNotPartOfTheTransaction) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  fmaFeatureRequest r = byName("Failover Clusters");
  ASSERT_EQ(fmaFeatureEnable(d.ctx(), &r), 0);
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
  // Feature 2 has no implicit activation.
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), kNew | bits({2}));
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBContent), kNew);
}

int refuseCheck(dsmContext*, void* data, const fmaFeature* row, int32_t id, uint64_t active) {
  auto* seen = static_cast<std::vector<int64_t>*>(data);
  seen->push_back(row ? row->id : -1);
  seen->push_back(id);
  seen->push_back(static_cast<int64_t>(active));
  return 77;
}
int failDo(dsmContext*, void*) { return 55; }

// The refusals of an enable, in the order the checks run; none changes
// the bitmaps.
TEST(FeatureEnable, Refusals) {
  Db d;
  ASSERT_TRUE(d.ok());
  fmaFeatureRequest repl = byName("Vellamar Replication");
  ASSERT_EQ(fmaFeatureEnable(d.ctx(), &repl), 0);
  const uint64_t base = kNew | bits({1});
  ASSERT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), base);

  std::vector<int64_t> seen;
  struct Case {
    const char* what;
    fmaFeatureRequest req;
    int rc, message;
  };
  auto id = [](int32_t n) {
    fmaFeatureRequest r{};
    r.id = n;
    r.messages = 1;
    return r;
  };
  fmaFeatureRequest both = byName("JTA");
  both.id = 7;
  fmaFeatureRequest check = byName("Large Files");
  check.checkCallback = refuseCheck;
  check.checkData = &seen;
  fmaFeatureRequest doing = byName("Large Files");
  doing.doCallback = failDo;
  fmaFeatureRequest checkOnly = byName("Large Files");
  checkOnly.flags = FMA_REQ_CHECK_ONLY;
  Case cases[] = {
      {"no feature", id(0), FMA_NO_FEATURE, 0},
      {"id and name", both, FMA_ID_AND_NAME, 0},
      {"unknown name", byName("Teleportation"), FMA_NO_NAME, 11152},
      {"name too long", byName("A name of more than thirty-two chars"), FMA_NAME_TOO_LONG, 11152},
      {"unknown id", id(14), FMA_NO_ID, 11153},
      {"internal feature 0 by name", byName("v100a_storage"), FMA_NOT_ALLOWED, 11154},
      {"unsupported feature 4", id(4), FMA_NOT_ALLOWED, 11159},
      {"already enabled", byName("64 Bit DBKEYS"), FMA_ALREADY_ENABLED, 11161},
      {"conflict with replication", byName("JTA"), FMA_CONFLICT, 12574},
      {"check-callback", check, FMA_CHECK_REFUSED, 0},
      {"do-callback", doing, FMA_DO_FAILED, 0},
      {"check only", checkOnly, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = c.message ? d.seen(c.message) : 0;
    EXPECT_EQ(fmaFeatureEnable(d.ctx(), &c.req), c.rc);
    if (c.message) {
      EXPECT_EQ(d.seen(c.message) - before, 1u);
    }
    EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), base);
    EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBContent), base);
  }
  EXPECT_EQ(fmaFeatureEnable(d.ctx(), nullptr), FMA_NO_REQUEST);
  EXPECT_EQ(cases[9].req.checkResult, 77);
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 5, static_cast<int64_t>(base)}));
  EXPECT_EQ(cases[10].req.doResult, 55);

  // Re-enabling is allowed by the request flag, and changes nothing more.
  fmaFeatureRequest again = byName("64 Bit DBKEYS");
  again.flags = FMA_REQ_REENABLE;
  EXPECT_EQ(fmaFeatureEnable(d.ctx(), &again), 0);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), base);

  // A bitmap without its initialised bit refuses every enable.
  d.mb()->mb_fmaDBEnabled &= ~FMA_INITIALISED;
  fmaFeatureRequest files = byName("Large Files");
  EXPECT_EQ(fmaFeatureEnable(d.ctx(), &files), FMA_NOT_INITIALISED);
  EXPECT_EQ(d.seen(11160), 1u);
  d.mb()->mb_fmaDBEnabled |= FMA_INITIALISED;
}

// The listings: each kind's entries against the published table (internal
// feature 0 never listed), with the database's states.
TEST(FeatureList, RetrieveEachKind) {
  Db d;
  ASSERT_TRUE(d.ok());
  fmaFeatureRequest files = byName("Large Files");
  ASSERT_EQ(fmaFeatureEnable(d.ctx(), &files), 0);
  struct Case {
    int kind;
    std::vector<int> ids;
  } cases[] = {
      {FMA_LIST_CODE_SUPPORTS, {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {FMA_LIST_CODE_REQUIRES, {}},
      {FMA_LIST_ENABLED, {5, 9, 10, 11}},
      {FMA_LIST_ACTIVE, {5, 9, 10, 11}},
      {FMA_LIST_ALL, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {7, {}},
  };
  const uint64_t enabled = kNew | bits({5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fmaFeatureArray* a = nullptr;
    ASSERT_EQ(fmaAllocFeatureArray(d.ctx(), &a), 0);
    EXPECT_EQ(a->capacity, 64);
    EXPECT_EQ(fmaRetrieveFeatures(d.ctx(), a, c.kind), 0);
    ASSERT_EQ(a->count, int(c.ids.size()));
    for (int i = 0; i < a->count; ++i) {
      const fmaFeatureExtDef& e = a->entries[i];
      EXPECT_EQ(e.id, c.ids[size_t(i)]);
      EXPECT_STREQ(e.name, fmaFeatures[e.id].name);
      EXPECT_EQ(e.featureClass, fmaFeatures[e.id].featureClass);
      EXPECT_EQ(e.stateB, (enabled >> e.id) & 1);
      EXPECT_EQ(e.stateA, (enabled >> e.id) & 1);
    }
    fmaFreeFeatureArray(d.ctx(), &a);
    EXPECT_EQ(a, nullptr);
  }
  // An array of less room takes the first rows and writes nothing past them.
  fmaFeatureArray* small = nullptr;
  ASSERT_EQ(fmaAllocFeatureArray(d.ctx(), &small), 0);
  small->capacity = 3;
  small->entries[3].id = -7;
  EXPECT_EQ(fmaRetrieveFeatures(d.ctx(), small, FMA_LIST_ALL), 0);
  EXPECT_EQ(small->count, 3);
  EXPECT_EQ(small->entries[2].id, 3);
  EXPECT_EQ(small->entries[3].id, -7);
  fmaFreeFeatureArray(d.ctx(), &small);
  char text[64];
  EXPECT_EQ(fmaBuildFeatureString(d.ctx(), bits({}), text, sizeof text), 0);
  EXPECT_STREQ(text, "** None **");
  EXPECT_EQ(fmaBuildFeatureString(d.ctx(), bits({5, 1}), text, sizeof text), 0);
  EXPECT_STREQ(text, "Vellamar Replication, Large Files");
  EXPECT_EQ(fmaBuildFeatureString(d.ctx(), bits({5, 1}), text, 20), FMA_LIST_OVERFLOW);
}


// Large Keys enabled in a transaction raises the maximum key size of a
// database held privately at once; the rollback of that enable takes the
// size back down with the bit, so no key longer than the database allows
// without the feature can be written after it. A commit keeps both.
TEST(FeatureEnable, RolledBackLargeKeysTakesTheKeySizeBack) {
  Db d;
  ASSERT_TRUE(d.ok());
  ASSERT_NE(d.ctx()->pdbcontext->privDbpub, 0);
  // A database without Large Keys, and the key size its open gives it.
  const uint64_t without = kNew & ~(uint64_t{1} << 10);
  d.mb()->mb_fmaDBEnabled = without;
  d.mb()->mb_fmaDBContent = without;
  d.mb()->mb_fmaEnabledCRC = static_cast<uint16_t>(crc(without));
  d.mb()->mb_fmaContentCRC = static_cast<uint16_t>(crc(without));
  dbshm* pub = d.ctx()->pdbcontext->pdbpub;
  pub->maxKeySize = 213;

  for (const int end : {DSMTXN_UNSAVE, DSMTXN_COMMIT}) {
    SCOPED_TRACE(end);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    fmaFeatureRequest r = byName("Large Keys", true);
    ASSERT_EQ(fmaFeatureEnable(d.ctx(), &r), 0);
    EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), kNew);
    EXPECT_EQ(pub->maxKeySize, 1991);
    ASSERT_EQ(d.txn(end), 0);
    const bool kept = end == DSMTXN_COMMIT;
    EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), kept ? kNew : without);
    EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBContent), kept ? kNew : without);
    EXPECT_EQ(pub->maxKeySize, kept ? 1991 : 213);
  }
}

// Re-enabling an enabled feature inside a transaction changes nothing, so
// its rollback must change nothing either: Large Keys stays enabled and
// active, and the key size stays what the database allows with it.
TEST(FeatureEnable, RolledBackReenableTakesNothingBack) {
  Db d;
  ASSERT_TRUE(d.ok());
  dbshm* pub = d.ctx()->pdbcontext->pdbpub;
  const int16_t size = pub->maxKeySize;
  ASSERT_EQ(size, 1991);  // a new 4 KiB database has Large Keys
  for (const int end : {DSMTXN_UNSAVE, DSMTXN_COMMIT}) {
    SCOPED_TRACE(end);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    fmaFeatureRequest r = byName("Large Keys", true);
    r.flags = FMA_REQ_REENABLE;
    ASSERT_EQ(fmaFeatureEnable(d.ctx(), &r), 0);
    ASSERT_EQ(d.txn(end), 0);
    EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), kNew);
    EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBContent), kNew);
    EXPECT_EQ(pub->maxKeySize, size);
  }
  // An enabled feature that is not active: the re-enable activates it, and
  // its rollback takes back only the activation.
  const uint64_t inactive = kNew & ~(uint64_t{1} << 9);
  d.mb()->mb_fmaDBContent = inactive;
  d.mb()->mb_fmaContentCRC = static_cast<uint16_t>(crc(inactive));
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  fmaFeatureRequest r = byName("64 Bit DBKEYS", true);
  r.flags = FMA_REQ_REENABLE;
  ASSERT_EQ(fmaFeatureEnable(d.ctx(), &r), 0);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBContent), kNew);
  ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBEnabled), kNew);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaDBContent), inactive);
  EXPECT_EQ(daktest::byValue(d.mb()->mb_fmaContentCRC), crc(inactive));
}

// A database of 1 KiB blocks keeps keys of at most 213 bytes with Large
// Keys as without (its open gives it no more): enabling the feature there,
// logged or direct, leaves the key size alone, where it was raised to 1991,
// keys a block of the index cannot hold.
TEST(FeatureEnable, LargeKeysRaiseNoKeySizeASmallBlockCannotHold) {
  daktest::ScratchDir dir;
  const std::string base = dir / "small";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  daktest::TestDbConnection conn(base, kFullOpen);
  ASSERT_EQ(conn.status(), 0);
  dsmContext* ctx = conn.ctx();
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  dbshm* pub = ctx->pdbcontext->pdbpub;
  ASSERT_EQ(pub->maxKeySize, 213);
  const uint64_t without = kNew & ~(uint64_t{1} << 10);
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "logged" : "direct");
    mb->mb_fmaDBEnabled = without;
    mb->mb_fmaDBContent = without;
    mb->mb_fmaEnabledCRC = static_cast<uint16_t>(crc(without));
    mb->mb_fmaContentCRC = static_cast<uint16_t>(crc(without));
    int32_t sp = 0;
    ASSERT_EQ(dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr), 0);
    fmaFeatureRequest r = byName("Large Keys", logged);
    ASSERT_EQ(fmaFeatureEnable(ctx, &r), 0);
    EXPECT_EQ(daktest::byValue(mb->mb_fmaDBEnabled), kNew);
    EXPECT_EQ(pub->maxKeySize, 213);
    ASSERT_EQ(dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
    EXPECT_EQ(pub->maxKeySize, 213);
  }
}

// A feature note as the log would hand it back: `length` bytes of note
// (48 when sound) naming the master block, then `dlen` bytes of data.
struct FeatureNote {
  uint8_t bytes[96] = {};
  uint32_t dlen = 0;
  FeatureNote(int32_t id, int16_t op, int32_t side, uint8_t length = FMA_NOTE_LENGTH) {
    rlInitNote(bytes, length, RL_FMABMAP, RL_LOGBI | RL_PHY, FMA_NOTE_VERSION);
    std::memcpy(bytes + FMAN_ID, &id, 4);
    std::memcpy(bytes + FMAN_SIDE, &side, 4);
    std::memcpy(bytes + FMAN_OP, &op, 2);
  }
};

struct NoteCase {
  const char* what;
  FeatureNote note;
};

// Notes no writer makes: each must be refused by redo and undo, and found
// by the verifier.
std::vector<NoteCase> damagedNotes() {
  std::vector<NoteCase> v = {
      {"unknown feature 20", FeatureNote(20, FMA_OP_ENABLE, 3)},
      {"feature 62", FeatureNote(62, FMA_OP_ACTIVATE, 0)},
      {"negative feature", FeatureNote(-5, FMA_OP_ENABLE, 3)},
      {"operation 3", FeatureNote(5, 3, 3)},
      {"operation 0", FeatureNote(5, 0, 0)},
      {"side flag 0x4", FeatureNote(5, FMA_OP_ENABLE, 7)},
      {"note too long", FeatureNote(5, FMA_OP_ENABLE, 3, 56)},
      {"note too short", FeatureNote(5, FMA_OP_ENABLE, 3, 40)},
  };
  FeatureNote withData(5, FMA_OP_ENABLE, 3);
  withData.dlen = 8;
  v.push_back({"note with data", withData});
  return v;
}

// A master block image of a new database.
struct MasterImage {
  alignas(8) uint8_t bytes[kBlock] = {};
  MasterImage() {
    bytes[offsetof(bkBlockHeader, bk_type)] = MASTERBLK;
    mb()->mb_fmaDBEnabled = kNew;
    mb()->mb_fmaDBContent = kNew;
    mb()->mb_fmaEnabledCRC = static_cast<uint16_t>(crc(kNew));
    mb()->mb_fmaContentCRC = static_cast<uint16_t>(crc(kNew));
  }
  MSTRBLK* mb() { return reinterpret_cast<MSTRBLK*>(bytes); }
  bool asNew() {
    return daktest::byValue(mb()->mb_fmaDBEnabled) == kNew && daktest::byValue(mb()->mb_fmaDBContent) == kNew &&
           daktest::byValue(mb()->mb_fmaEnabledCRC) == crc(kNew) &&
           daktest::byValue(mb()->mb_fmaContentCRC) == crc(kNew);
  }
};

// Redo and undo of a damaged feature note stop recovery (17292) with the
// master block untouched, where they set bits of features no code knows
// (the next open refuses the database) or read past the note; a sound note
// is applied and taken back exactly. A note applied to a block that is not
// the master block is refused the same way.
TEST(FeatureNote, RedoAndUndoRefuseADamagedNote) {
  Db d;
  ASSERT_TRUE(d.ok());
  using Handler = void (*)(dsmContext*, uint8_t*, uint8_t*, uint32_t, const uint8_t*);
  const uint8_t data[8] = {};
  for (NoteCase& c : damagedNotes()) {
    for (Handler h : {&fmaDoBitMap, &fmaUndoBitMap}) {
      SCOPED_TRACE(std::string(c.what) + (h == &fmaDoBitMap ? " redo" : " undo"));
      MasterImage m;
      const size_t before = d.seen(17292);
      const int rc = dsmBracket(d.ctx(), "featureNoteTest", [&] {
        h(d.ctx(), c.note.bytes, m.bytes, c.note.dlen, c.note.dlen ? data : nullptr);
        return 0;
      });
      EXPECT_EQ(rc, -20033);
      EXPECT_EQ(d.seen(17292) - before, 1u);
      EXPECT_TRUE(m.asNew());
    }
  }
  // A sound note on a block of another type.
  {
    MasterImage m;
    m.bytes[offsetof(bkBlockHeader, bk_type)] = 3;
    FeatureNote n(5, FMA_OP_ENABLE, 3);
    const size_t before = d.seen(17292);
    EXPECT_EQ(dsmBracket(d.ctx(), "featureNoteTest", [&] {
                fmaDoBitMap(d.ctx(), n.bytes, m.bytes, 0, nullptr);
                return 0;
              }),
              -20033);
    EXPECT_EQ(d.seen(17292) - before, 1u);
    EXPECT_TRUE(m.asNew());
  }
  // A sound note: applied, then taken back.
  MasterImage m;
  FeatureNote n(5, FMA_OP_ENABLE, 3);
  fmaDoBitMap(d.ctx(), n.bytes, m.bytes, 0, nullptr);
  EXPECT_EQ(daktest::byValue(m.mb()->mb_fmaDBEnabled), kNew | bits({5}));
  EXPECT_EQ(daktest::byValue(m.mb()->mb_fmaContentCRC), crc(kNew | bits({5})));
  fmaUndoBitMap(d.ctx(), n.bytes, m.bytes, 0, nullptr);
  EXPECT_TRUE(m.asNew());
}

// The verifier finds every damaged note (one finding, 14236, beyond what
// the header's own checks find) and nothing in a sound one.
TEST(FeatureNote, VerifierFindsEveryDamagedNote) {
  Db d;
  ASSERT_TRUE(d.ok());
  const uint8_t data[8] = {};
  auto findings = [&](FeatureNote& n, bool whole) {
    int errors = 0;
    if (whole) fmNoteVerify(d.ctx(), n.bytes, nullptr, n.dlen, n.dlen ? data : nullptr, &errors);
    else rlNoteVerify(d.ctx(), n.bytes, nullptr, n.dlen, n.dlen ? data : nullptr, &errors);
    return errors;
  };
  for (NoteCase& c : damagedNotes()) {
    SCOPED_TRACE(c.what);
    const int header = findings(c.note, false);
    const size_t before = d.seen(14236);
    EXPECT_EQ(findings(c.note, true) - header, 1);
    EXPECT_EQ(d.seen(14236) - before, 1u);
  }
  for (const int16_t op : {FMA_OP_ENABLE, FMA_OP_DISABLE, FMA_OP_ACTIVATE, FMA_OP_DEACTIVATE}) {
    for (const int32_t id : {0, 5, 13}) {
      FeatureNote n(id, op, op == FMA_OP_ENABLE || op == FMA_OP_DISABLE ? 3 : 0);
      const size_t before = d.seen(14236);
      EXPECT_EQ(findings(n, true), findings(n, false)) << id << " " << op;
      EXPECT_EQ(d.seen(14236), before);
    }
  }
}

// The enable's flush of the master block cannot answer a failure: through
// the pool a failed write of the block, or of its image in the
// double-write file, or a failed flush of that file, ends the call
// (fatal), so the enable never says "enabled" nor answers 0 after one.
// Each seam fails from the enable on, in a child.
int failedWrite(dsmContext*, iotbl*, bkIoCounters*, int64_t, void*, int, int) {
  errno = EIO;
  return -1;
}
int failedSync(int) {
  errno = EIO;
  return -1;
}
int printNumber(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::printf("MSG %d\n", number);
  std::fflush(stdout);
  return 0;
}

TEST(FeatureEnable, AFailedFlushOfTheMasterBlockIsNeverASuccess) {
  for (const bool failWrites : {true, false}) {
    SCOPED_TRACE(failWrites ? "writes fail" : "flushes fail");
    Db d;
    ASSERT_TRUE(d.ok());
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      bkIoTableArray* tables = d.ctx()->pdbcontext->pbkiotbl;
      if (failWrites) {
        bkioFunctions.writeBuffered = bkioFunctions.writeUnBuffered = &failedWrite;
        for (uint32_t i = 0; tables && i < tables->inUse; ++i)
          if (iotbl* io = tables->slots[i]) io->writeBuffered = io->writeUnBuffered = &failedWrite;
      } else {
        bkioFunctions.sync = &failedSync;
      }
      d.ctx()->msgCallback = reinterpret_cast<dsmVoidFunction>(&printNumber);
      fmaFeatureRequest files = byName("Large Files");
      const int rc = fmaFeatureEnable(d.ctx(), &files);
      std::printf("ANSWERED %d\n", rc);
      std::fflush(stdout);
    });
    EXPECT_EQ(end.out.find("ANSWERED"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("MSG 11165"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0) << end.out;
    // The fatal message of the seam: the write of the block, or the flush
    // of the double-write file.
    EXPECT_NE(end.out.find(failWrites ? "MSG 6072\n" : "MSG 17722\n"), std::string::npos) << end.out;
  }
}

// A context connected to `base` as -RO connects it.
dsmContext* connectReadOnlyDb(const std::string& base) {
  return readonlyconnect::connectAsDashRO(base, reinterpret_cast<dsmVoidFunction>(&printNumber), kFullOpen);
}

// An enable on a database opened read-only, by either road (the open's
// read-only mode, or a context made read-only before the open as -RO
// makes it), or by a read-only user, is refused before anything changes:
// the bitmaps in memory stay as they were, and no byte of the structure
// file or an extent changes, through the close too.
TEST(FeatureEnable, AReadOnlyOpenOrUserIsRefusedWithNothingWritten) {
  enum Road { kOpenMode, kContext, kUser };
  for (const Road road : {kOpenMode, kContext, kUser}) {
    SCOPED_TRACE(road);
    Db d(0);
    ASSERT_TRUE(d.made());
    const auto before = daktest::databaseFiles(d.base());
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dsmContext* ctx = nullptr;
      daktest::TestDbConnection* conn = nullptr;  // dies with the process
      if (road == kContext) {
        ctx = connectReadOnlyDb(d.base());
      } else {
        conn = new daktest::TestDbConnection(d.base(), road == kOpenMode ? kFullOpen | 0x10 : kFullOpen);
        if (conn->status() == 0) ctx = conn->ctx();
      }
      CHILD_CHECK(ctx != nullptr);
      ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(&printNumber);
      if (road == kUser) ctx->pusrctl->uc_readOnly = 1;
      const auto open = daktest::databaseFiles(d.base());
      for (const bool logged : {false, true}) {
        fmaFeatureRequest files = byName("Large Files", logged);
        std::printf("ANSWERED %d\n", fmaFeatureEnable(ctx, &files));
        std::fflush(stdout);
      }
      CHILD_CHECK(daktest::byValue(ctx->pdbcontext->pmstrblk->mb_fmaDBEnabled) == kNew);
      // A read-write open writes its own stamps; the refusal adds none.
      CHILD_CHECK(daktest::databaseFiles(d.base()) == open);
      if (road == kUser) daktest::childExit(0);
      CHILD_CHECK(dsmUserDisconnect(ctx, 8) == 0);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out.find("MSG 11165"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("MSG 17896\nANSWERED -20083\nMSG 17896\nANSWERED -20083\n"), std::string::npos)
        << end.out;
    if (road != kUser) {
      EXPECT_TRUE(daktest::databaseFiles(d.base()) == before);
    }
  }
  // Read-write again, the same enable goes through.
  Db d;
  ASSERT_TRUE(d.ok());
  fmaFeatureRequest files = byName("Large Files");
  EXPECT_EQ(fmaFeatureEnable(d.ctx(), &files), 0);
  EXPECT_EQ(d.onDisk(), Db::expect(kNew | bits({5}), kNew | bits({5})));
}

// The feature state of a connected database: the bitmaps and check values
// of its master block as the pool holds it, one line.
std::string featureState(dsmContext* ctx) {
  const MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  return std::to_string(daktest::byValue(mb->mb_fmaDBEnabled)) + " " +
         std::to_string(daktest::byValue(mb->mb_fmaDBContent)) + " " +
         std::to_string(daktest::byValue(mb->mb_fmaEnabledCRC)) + " " +
         std::to_string(daktest::byValue(mb->mb_fmaContentCRC));
}

// Feature enables, logged ones committed and rolled back, flushed and not,
// and a direct one, in a child whose power is lost at write try `at` (0:
// never; the plan then ends with a logged enable never committed, its
// master block written, and a power loss). The child prints "ENDED t"
// after each step and, without a crash, "STATE t <state>" after it.
daktest::ForkedEnd runEnables(const std::string& base, int32_t at) {
  return daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    auto* conn = new daktest::TestDbConnection(base, kFullOpen);  // dies with the process
    if (conn->status() != 0) daktest::childExit(3);
    dsmContext* ctx = conn->ctx();
    bkCrashEntry& c = daktest::armCrashTry(ctx, at);
    struct Step {
      const char* name;
      bool logged, noFlush;
      int end;  // DSMTXN_COMMIT, DSMTXN_UNSAVE, or 0: no transaction
    } plan[] = {
        {"Large Files", true, false, DSMTXN_COMMIT},
        {"Database Auditing", true, false, DSMTXN_UNSAVE},
        {"Fluxentar Remote Edition", true, true, DSMTXN_COMMIT},
        {"Failover Clusters", false, false, 0},
        {"64 Bit DBKEYS", true, true, DSMTXN_UNSAVE},  // a re-enable
    };
    if (at == 0) std::printf("STATE 0 %s\n", featureState(ctx).c_str());
    int32_t sp = 0;
    for (size_t t = 0; t < std::size(plan); ++t) {
      const Step& s = plan[t];
      if (s.end && dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) daktest::childExit(5);
      fmaFeatureRequest r = byName(s.name, s.logged);
      r.noFlush = s.noFlush ? 1 : 0;
      r.flags = FMA_REQ_REENABLE;
      if (fmaFeatureEnable(ctx, &r) != 0) daktest::childExit(6);
      if (s.end && dsmTransaction(ctx, &sp, s.end, nullptr, nullptr) != 0) daktest::childExit(7);
      std::printf("ENDED %zu\n", t + 1);
      if (at == 0) std::printf("STATE %zu %s\n", t + 1, featureState(ctx).c_str());
      std::fflush(stdout);
    }
    std::printf("TRIES %d\n", c.tries);
    std::fflush(stdout);
    // Enabled and written to the master block, never committed.
    if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) daktest::childExit(5);
    fmaFeatureRequest last = byName("After Image Mangement/Archiver", true);
    if (fmaFeatureEnable(ctx, &last) != 0) daktest::childExit(6);
    daktest::powerLossNow();
  });
}

// A power loss at each write try of the enables: the next open, in another
// process, opens the database (its check values agree with its bitmaps)
// with the features of the last step that ended or of the one under way,
// never a rolled-back or uncommitted enable's and never a committed one
// lost.
TEST(FeatureEnable, APowerLossKeepsEachEnableWholeOrNotAtAll) {
  namespace fs = std::filesystem;
  daktest::ScratchDir dir;
  const std::string liveDir = dir / "live", savedDir = dir / "saved";
  fs::create_directories(liveDir);
  fs::create_directories(savedDir);
  const std::string live = liveDir + "/db";
  ASSERT_EQ(daktest::makeObjectDb(live, kBlock, daktest::typeOneAreas()), 0);
  daktest::saveFiles(liveDir, savedDir);
  std::fflush(nullptr);
  auto recovered = [&] {
    ::unlink((live + ".lk").c_str());  // the dead process's
    return daktest::forkChild([&] {
      daktest::TestDbConnection conn(live, kFullOpen);
      if (conn.status() != 0) {
        std::printf("status %d\n", conn.status());
        std::fflush(stdout);
        daktest::childExit(3);
      }
      std::printf("%s\n", featureState(conn.ctx()).c_str());
      std::fflush(stdout);
    });
  };
  const daktest::ForkedEnd whole = runEnables(live, 0);
  ASSERT_NE(whole.out.find("CRASHED"), std::string::npos) << whole.out;
  std::map<long, std::string> states;
  for (size_t at = whole.out.find("STATE "); at != std::string::npos; at = whole.out.find("STATE ", at + 1)) {
    const size_t sep = whole.out.find(' ', at + 6), eol = whole.out.find('\n', at);
    states[std::stol(whole.out.substr(at + 6, sep - at - 6))] = whole.out.substr(sep + 1, eol - sep - 1) + "\n";
  }
  ASSERT_EQ(states.size(), 6u) << whole.out;
  // The bitmaps each step leaves, by an independent count of the bits.
  const uint64_t files = kNew | bits({5}), remote = files | bits({3});
  const uint64_t failover = remote | bits({2});
  const uint64_t want[][2] = {{kNew, kNew}, {files, files}, {files, files},
                              {remote, remote}, {failover, remote}, {failover, remote}};
  for (long t = 0; t < 6; ++t)
    EXPECT_EQ(states[t], std::to_string(want[t][0]) + " " + std::to_string(want[t][1]) + " " +
                             std::to_string(crc(want[t][0])) + " " + std::to_string(crc(want[t][1])) + "\n")
        << t;
  {
    // The uncommitted enable after the last step is backed out.
    const daktest::ForkedEnd open = recovered();
    ASSERT_EQ(open.status, 0) << open.out;
    EXPECT_EQ(open.out, states[5]);
  }
  const size_t triesAt = whole.out.find("TRIES ");
  ASSERT_NE(triesAt, std::string::npos) << whole.out;
  const int tries = std::stoi(whole.out.substr(triesAt + 6));
  ASSERT_GT(tries, 3);
  int crashes = 0;
  for (int32_t k = 2; k <= tries && !::testing::Test::HasFailure(); ++k) {
    SCOPED_TRACE("power lost at write try " + std::to_string(k));
    daktest::restoreFiles(savedDir, liveDir);
    const daktest::ForkedEnd r = runEnables(live, k);
    crashes += r.out.find("CRASHED") != std::string::npos;
    long ended = 0;
    for (size_t at = r.out.find("ENDED "); at != std::string::npos; at = r.out.find("ENDED ", at + 1))
      ended = std::stol(r.out.substr(at + 6));
    const daktest::ForkedEnd open = recovered();
    ASSERT_EQ(open.status, 0) << open.out;
    const bool asEnded = open.out == states[ended];
    const bool asNext = states.count(ended + 1) && open.out == states[ended + 1];
    EXPECT_TRUE(asEnded || asNext) << "recovered " << open.out << "after step " << ended << ": "
                                   << states[ended];
  }
  EXPECT_GT(crashes, (tries - 1) / 2);
}
}  // namespace
}  // namespace fmachange_test
}  // namespace dak
