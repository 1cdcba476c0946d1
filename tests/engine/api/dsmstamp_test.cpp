// The schema time stamp, minor version and version number through the
// storage-manager calls on a database opened in a private environment, the
// stamps read back by Python from the master block's file bytes and by a
// new process; the refusals of a resynchronising connection and of a lock
// manager that lost the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "engine/api/dsmstamp.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmuser.h"
#include "engine/api/dsmbracket.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkspace.h"
#include "security/audcache.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace dak {
namespace {

constexpr int32_t kBlockSize = 4096;
constexpr uint32_t kOpenFull = 0x3;  // files and the before-image log

int64_t frozenNow = 0;
int64_t frozenClock() { return frozenNow; }

// The stamps' clock held at a chosen second for the test's length.
struct FrozenClock {
  explicit FrozenClock(int64_t at) {
    frozenNow = at;
    bkStampClock = &frozenClock;
  }
  ~FrozenClock() { bkStampClock = saved; }
  int64_t (*saved)() = bkStampClock;
};

struct StampDb {
  explicit StampDb(uint32_t flags = kOpenFull) {
    EXPECT_EQ(daktest::makeTestDb(base, kBlockSize, daktest::typeOneAreas()), 0);
    conn = std::make_unique<daktest::TestDbConnection>(base, flags);
    EXPECT_EQ(conn->status(), 0) << ::testing::PrintToString(conn->messages());
  }
  dsmContext* ctx() const { return conn->ctx(); }
  // The master block's fields as Python reads them from the schema extent:
  // "<version> <minor> <stamp>".
  std::string onDisk() const {
    return daktest::python(
        "import struct,sys\n"
        "f=open(sys.argv[1] if len(sys.argv)>1 else '" + daktest::extentPath(base, 6, 1) + "','rb')\n"
        "f.seek(" + std::to_string(kBlockSize) + ")\n"
        "b=f.read(" + std::to_string(kBlockSize) + ")\n"
        "v,=struct.unpack_from('<H',b,16)\n"
        "m,=struct.unpack_from('<i',b,20)\n"
        "s,=struct.unpack_from('<I',b,632)\n"
        "print(v,m,s)\n");
  }
  uint32_t stamp() {
    uint32_t s = 0;
    EXPECT_EQ(dsmSchemaGetStamp(ctx(), &s), 0);
    return s;
  }
  daktest::ScratchDir dir;
  std::string base = dir / "stamp";
  std::unique_ptr<daktest::TestDbConnection> conn;
};

std::string triple(uint16_t v, int32_t m, uint32_t s) {
  return std::to_string(v) + " " + std::to_string(m) + " " + std::to_string(s) + "\n";
}

// Two puts within one second give s and s + 1 (the clock held still), and
// the stamp keeps rising while the clock is behind it; a new process reads
// the last one from the master block, and so does Python from the file.
TEST(SchemaStamp, PutsWithinOneSecondRiseByOneAndReachTheMasterBlock) {
  constexpr int64_t kNow = 1900000000;
  FrozenClock clock(kNow);
  StampDb d;
  const uint32_t first = d.stamp();
  ASSERT_LT(int64_t{first}, kNow);  // the database was made before
  ASSERT_EQ(dsmSchemaPutStamp(d.ctx(), 12345), 0);
  EXPECT_EQ(d.stamp(), uint32_t(kNow));  // the value passed is not used
  ASSERT_EQ(dsmSchemaPutStamp(d.ctx(), 0), 0);
  EXPECT_EQ(d.stamp(), uint32_t(kNow + 1));
  uint32_t out = 0;
  ASSERT_EQ(dsmSchemaPutStamp2(d.ctx(), &out), 0);
  EXPECT_EQ(out, uint32_t(kNow + 2));
  EXPECT_EQ(d.stamp(), out);
  // The clock moves on past the stamp: the stamp takes it.
  frozenNow = kNow + 10;
  ASSERT_EQ(dsmSchemaPutStamp2(d.ctx(), &out), 0);
  EXPECT_EQ(out, uint32_t(kNow + 10));
  // And falls back behind it: stored + 1 again.
  frozenNow = 5;
  ASSERT_EQ(dsmSchemaPutStamp2(d.ctx(), &out), 0);
  EXPECT_EQ(out, uint32_t(kNow + 11));
  EXPECT_EQ(dsmSchemaPutStamp2(d.ctx(), nullptr), -1);
  EXPECT_EQ(dsmSchemaGetStamp(d.ctx(), nullptr), -1);
  uint16_t version = 0;
  ASSERT_EQ(dsmGetVersNum(d.ctx(), &version), 0);
  ASSERT_EQ(d.conn->disconnect(), 0);

  EXPECT_EQ(d.onDisk(), triple(version, 0, uint32_t(kNow + 11)));
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::installAreaList(d.base, daktest::typeOneAreas());
    daktest::TestDbConnection c(d.base);
    uint32_t s = 0;
    uint16_t v = 0;
    int32_t m = -1;
    const int got = dsmSchemaGetStamp(c.ctx(), &s);
    const int vers = dsmGetVersNum(c.ctx(), &v);
    const int minorRc = dsmGetMinorVers(c.ctx(), &m);
    std::printf("connect %d get %d %u vers %d %u minor %d %d\n", c.status(), got, s, vers,
                unsigned{v}, minorRc, m);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_EQ(end.out, "connect 0 get 0 " + std::to_string(kNow + 11) + " vers 0 " +
                         std::to_string(version) + " minor 0 0\n");
}

// With the stamp the context holds, the check answers "unchanged" without
// locking the master block's buffer (the user's share-grant count stays);
// with any other it reads the master block.
TEST(SchemaStamp, CheckWithTheCurrentStampReadsNoBlock) {
  FrozenClock clock(1900000000);
  StampDb d;
  usrctl* me = d.ctx()->pusrctl;
  ASSERT_NE(me, nullptr);
  ASSERT_EQ(dsmSchemaPutStamp(d.ctx(), 0), 0);
  const uint32_t current = d.stamp();
  ASSERT_EQ(current, 1900000000u);
  struct Case {
    uint32_t known;
    int unchanged;
    uint32_t out;
    int reads;
  } cases[] = {
      {current, 1, 0, 0},
      {current - 1, 0, current, 1},
      {current + 1, 0, current, 1},
      {0, 0, current, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known);
    const int64_t before = me->uc_bmShareGrants;
    uint32_t out = 77;
    int unchanged = 5;
    ASSERT_EQ(dsmStampCheckAndGet(d.ctx(), &c.known, &out, &unchanged), 0);
    EXPECT_EQ(unchanged, c.unchanged);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(me->uc_bmShareGrants - before, c.reads);
  }
  // A put through the context moves the copy it compares with.
  ASSERT_EQ(dsmSchemaPutStamp(d.ctx(), 0), 0);
  uint32_t out = 77;
  int unchanged = 5;
  ASSERT_EQ(dsmStampCheckAndGet(d.ctx(), &current, &out, &unchanged), 0);
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(out, current + 1);
  const uint32_t next = current + 1;
  ASSERT_EQ(dsmStampCheckAndGet(d.ctx(), &next, &out, &unchanged), 0);
  EXPECT_EQ(unchanged, 1);
  // No known stamp.
  unchanged = 5;
  EXPECT_EQ(dsmStampCheckAndGet(d.ctx(), nullptr, &out, &unchanged), -1);
  EXPECT_EQ(unchanged, 0);
}

// The minor version is in the file as soon as the put returns, before any
// close; the version number is the master block's.
TEST(MinorVersion, APutReachesTheFileAtOnce) {
  StampDb d;
  const std::string start = d.onDisk();
  uint16_t version = 0;
  ASSERT_EQ(dsmGetVersNum(d.ctx(), &version), 0);
  EXPECT_EQ(start.substr(0, start.find(' ')), std::to_string(version));
  EXPECT_EQ(dsmGetVersNum(d.ctx(), nullptr), -1);
  EXPECT_EQ(dsmGetMinorVers(d.ctx(), nullptr), -1);
  const uint32_t stamp = d.stamp();
  for (int32_t minor : {7, -2, 0x12345678}) {
    ASSERT_EQ(dsmPutMinorVers(d.ctx(), minor), 0);
    EXPECT_EQ(d.onDisk(), triple(version, minor, stamp));
    int32_t got = 0;
    ASSERT_EQ(dsmGetMinorVers(d.ctx(), &got), 0);
    EXPECT_EQ(got, minor);
  }
}

// The calls that change the master block, and those that read it, when the
// lock manager refuses service (the database's memory is gone): the puts
// answer -1218 and change nothing, the reads -1 (a check that must read
// hands back stamp 0).
TEST(SchemaStamp, ARefusedPutAnswersTheLockManagersCode) {
  FrozenClock clock(1900000000);
  StampDb d;
  ASSERT_EQ(dsmPutMinorVers(d.ctx(), 3), 0);
  const uint32_t stamp = d.stamp();
  dbcontext* db = d.ctx()->pdbcontext;
  db->shmgone = 1;
  uint32_t out = 99;
  int32_t minor = 99;
  uint16_t version = 99;
  EXPECT_EQ(dsmSchemaPutStamp(d.ctx(), 0), -1218);
  EXPECT_EQ(dsmSchemaPutStamp2(d.ctx(), &out), -1218);
  EXPECT_EQ(dsmPutMinorVers(d.ctx(), 4), -1218);
  EXPECT_EQ(dsmSchemaGetStamp(d.ctx(), &out), -1);
  EXPECT_EQ(dsmGetMinorVers(d.ctx(), &minor), -1);
  EXPECT_EQ(dsmGetVersNum(d.ctx(), &version), -1);
  // A check against a stamp not the current one must read the block: it
  // fails, and hands back no stamp.
  uint32_t known = stamp + 1;
  int unchanged = 1;
  out = 99;
  EXPECT_EQ(dsmStampCheckAndGet(d.ctx(), &known, &out, &unchanged), -1);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(unchanged, 0);
  db->shmgone = 0;
  EXPECT_EQ(d.stamp(), stamp);
  ASSERT_EQ(dsmGetMinorVers(d.ctx(), &minor), 0);
  EXPECT_EQ(minor, 3);
  EXPECT_EQ(d.onDisk().substr(d.onDisk().find(' ')), " 3 " + std::to_string(stamp) + "\n");
}

// A connection being resynchronised with its server may not use the
// stamps: each call ends in fatal message 1111, which the bracket turns
// into -20033 (message 7130), and nothing changes.
TEST(SchemaStamp, AResynchronisingConnectionIsRefusedFatally) {
  FrozenClock clock(1900000000);
  StampDb d;
  const uint32_t stamp = d.stamp();
  uint32_t out = 0;
  int32_t minor = 0;
  uint16_t version = 0;
  const std::function<dsmStatus_t()> calls[] = {
      [&] { return dsmSchemaPutStamp(d.ctx(), 0); },
      [&] { return dsmSchemaPutStamp2(d.ctx(), &out); },
      [&] { return dsmPutMinorVers(d.ctx(), 9); },
      [&] { return dsmSchemaGetStamp(d.ctx(), &out); },
      [&] { return dsmGetMinorVers(d.ctx(), &minor); },
      [&] { return dsmGetVersNum(d.ctx(), &version); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    d.ctx()->pdbcontext->resyncing = 1;
    const size_t seen = d.conn->messages().size();
    EXPECT_EQ(calls[i](), DSM_S_FATAL);
    d.ctx()->pdbcontext->resyncing = 0;
    const std::vector<int> issued(d.conn->messages().begin() + long(seen), d.conn->messages().end());
    EXPECT_EQ(issued, (std::vector<int>{1111, 7130}));
  }
  EXPECT_EQ(d.stamp(), stamp);
  ASSERT_EQ(dsmGetMinorVers(d.ctx(), &minor), 0);
  EXPECT_EQ(minor, 0);
}

int quietCallback(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

// A context connected to `base` in a private environment as its single
// user of type `usrType` (connectPrivateUser's setup with another type):
// the connect's status, the context in *out (null when none was made).
int connectAs(const std::string& base, int32_t usrType, uint32_t flags, dsmContext** out) {
  *out = nullptr;
  dsmContext* c = nullptr;
  if (dsmContextCreate(&c) != 0) return -1;
  if (dbContextInit(c) != 0 ||
      dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&quietCallback)) != 0 ||
      dsmContextSetString(c, DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str()) != 0) {
    dsmContextDelete(c);
    return -1;
  }
  dbcontext* db = c->pdbcontext;
  db->shmemFlag = 1;
  db->dbCode = 1;
  db->singleUsr = 1;
  db->pdbpub->totalUsers = 1;
  db->usrType = usrType;
  *out = c;
  return dsmUserSecureConnect(c, "stamptest", flags, nullptr);
}

int32_t stampCopy(dsmContext* ctx) {
  int32_t v = -7;
  EXPECT_EQ(dsmContextGetLong(ctx, 1000015, &v), 0);
  return v;
}

// The connect copies the master block's schema stamp into the user's slot
// (tag 1000015), for a full, a files-only and a structure-only open alike,
// and the copy stays what the connect saw when the stamp moves on: the
// check against it then tells the user that the schema changed. The
// file's stamp (read by Python) is the oracle.
TEST(SchemaStamp, ConnectCopiesTheStampIntoTheUsersSlot) {
  constexpr int64_t kNow = 1900000000;
  FrozenClock clock(kNow);
  StampDb d;
  ASSERT_EQ(dsmSchemaPutStamp(d.ctx(), 0), 0);
  ASSERT_EQ(dsmSchemaPutStamp(d.ctx(), 0), 0);
  ASSERT_EQ(d.conn->disconnect(), 0);
  auto fileStamp = [&] {
    const std::string disk = d.onDisk();
    return uint32_t(std::stoul(disk.substr(disk.rfind(' ') + 1)));
  };
  ASSERT_EQ(fileStamp(), uint32_t(kNow + 1));
  // Files only, full, files only again, and the structure file alone (the
  // master block read, no area opened).
  for (const uint32_t flags : {uint32_t{0x8000}, kOpenFull, uint32_t{0x8000}, uint32_t{0}}) {
    SCOPED_TRACE(flags);
    const uint32_t onFile = fileStamp();
    daktest::TestDbConnection c(d.base, flags);
    ASSERT_EQ(c.status(), 0);
    EXPECT_EQ(uint32_t(stampCopy(c.ctx())), onFile);
    if (flags != kOpenFull) continue;
    ASSERT_EQ(dsmSchemaPutStamp(c.ctx(), 0), 0);
    EXPECT_EQ(uint32_t(stampCopy(c.ctx())), onFile);
    const uint32_t known = uint32_t(stampCopy(c.ctx()));
    uint32_t now = 0;
    int unchanged = 5;
    ASSERT_EQ(dsmStampCheckAndGet(c.ctx(), &known, &now, &unchanged), 0);
    EXPECT_EQ(unchanged, 0);
    EXPECT_EQ(now, onFile + 1);
  }
}

// A second connection through the same database context (the add-
// connection road, not the open) gets the copy too: the stamp as it is
// then, after the first connection moved it on.
TEST(SchemaStamp, AnAddedConnectionGetsTheCopyToo) {
  FrozenClock clock(1900000000);
  daktest::ScratchDir dir;
  const std::string base = dir / "two";
  ASSERT_EQ(daktest::makeTestDb(base, kBlockSize, daktest::typeOneAreas()), 0);
  // Only a single user or the broker makes the database log.
  std::FILE* log = std::fopen((base + ".lg").c_str(), "w");
  ASSERT_NE(log, nullptr);
  std::fclose(log);
  dsmContext* a = nullptr;
  ASSERT_EQ(daktest::connectPrivateUser(base, "first", kOpenFull, reinterpret_cast<void (*)()>(&quietCallback),
                                        nullptr, 0, &a, 4),
            0);
  dbcontext* db = a->pdbcontext;
  const uint32_t first = uint32_t(stampCopy(a));
  uint32_t now = 0;
  ASSERT_EQ(dsmSchemaGetStamp(a, &now), 0);
  EXPECT_EQ(first, now);
  ASSERT_EQ(dsmSchemaPutStamp(a, 0), 0);
  ASSERT_EQ(dsmSchemaGetStamp(a, &now), 0);
  ASSERT_NE(now, first);
  dsmContext* b = nullptr;
  ASSERT_EQ(dsmContextCopy(a, &b, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT), 0);
  ASSERT_EQ(dsmUserSecureConnect(b, "second", kOpenFull, nullptr), 0);
  EXPECT_EQ(db->connections, 2);
  EXPECT_EQ(uint32_t(stampCopy(b)), now);
  EXPECT_EQ(uint32_t(stampCopy(a)), first);
  EXPECT_EQ(dsmUserDisconnect(b, 8), 0);
  EXPECT_EQ(dsmContextDelete(b), 0);
  EXPECT_EQ(dsmUserDisconnect(a, 8), 0);
  EXPECT_EQ(dsmContextDelete(a), 0);
}

// The helpers that never read schema rows (online backup, the log and page
// writers, the watchdog, roll-forward), the broker and type 0x30 connect
// without a copy; an ordinary user and a utility get one.
TEST(SchemaStamp, ConnectLeavesTheCopyOfHelpersAtZero) {
  FrozenClock clock(1900000000);
  StampDb d;
  ASSERT_EQ(dsmSchemaPutStamp(d.ctx(), 0), 0);
  const uint32_t stamp = d.stamp();
  ASSERT_EQ(d.conn->disconnect(), 0);
  const struct {
    int32_t type;
    bool copied;
  } cases[] = {
      {0x0004, true},  {0x3600, true},  {0x0200, false}, {0x0300, false},
      {0x0400, false}, {0x0500, false}, {0x0600, false}, {0x0800, false},
      {0x0030, false}, {0x0700, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.type);
    dsmContext* c = nullptr;
    const int rc = connectAs(d.base, t.type, 0x8000, &c);
    ASSERT_NE(c, nullptr);
    if (rc == 0) {
      EXPECT_EQ(uint32_t(stampCopy(c)), t.copied ? stamp : 0u);
      EXPECT_EQ(dsmUserDisconnect(c, 8), 0);
    } else {
      ADD_FAILURE() << "connect as " << t.type << ": " << rc;
    }
    dsmContextDelete(c);
  }
}

int loads = 0;
int lastCache = 0;
int32_t nestingSeen = 0;
dsmContext* loaderCtx = nullptr;
int fakeLoader(dsmContext* ctx, int cache) {
  ++loads;
  lastCache = cache;
  nestingSeen = ctx->pdbcontext->apiNesting;
  loaderCtx = ctx;
  return cache == 1 ? 0 : -7;
}

// The cache load passes the audit layer's answer on with the API nesting
// count raised around it; without a database context it never asks.
TEST(CacheLoad, AsksTheAuditLayerWithTheNestingCountRaised) {
  StampDb d(0x8000);
  dsmSetAuditCacheLoader(nullptr);
  EXPECT_EQ(dsmCacheLoad(d.ctx(), 1), -1);  // no audit layer installed
  dsmSetAuditCacheLoader(&fakeLoader);
  const int32_t nesting = d.ctx()->pdbcontext->apiNesting;
  EXPECT_EQ(dsmCacheLoad(d.ctx(), 1), 0);
  EXPECT_EQ(nestingSeen, nesting + 1);
  EXPECT_EQ(loaderCtx, d.ctx());
  EXPECT_EQ(d.ctx()->pdbcontext->apiNesting, nesting);
  EXPECT_EQ(dsmCacheLoad(d.ctx(), 3), -7);
  EXPECT_EQ(lastCache, 3);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(dsmCacheLoad(nullptr, 1), DSM_S_INVALID_CONTEXT);
  dbcontext* db = d.ctx()->pdbcontext;
  d.ctx()->pdbcontext = nullptr;
  EXPECT_EQ(dsmCacheLoad(d.ctx(), 1), DSM_S_INVALID_CONTEXT);
  d.ctx()->pdbcontext = db;
  EXPECT_EQ(loads, 2);
  // The audit layer the program installs has no policies to load yet: it
  // refuses with 17290 and -1, never pretending a load.
  audInstallCacheLoader();
  const size_t seen = d.conn->messages().size();
  EXPECT_EQ(dsmCacheLoad(d.ctx(), AUD_CACHE_POLICY), -1);
  EXPECT_EQ(std::vector<int>(d.conn->messages().begin() + long(seen), d.conn->messages().end()),
            std::vector<int>{17290});
  EXPECT_EQ(d.ctx()->pdbcontext->apiNesting, nesting);
  dsmSetAuditCacheLoader(nullptr);
}

int endingLoader(dsmContext* ctx, int) { dbExit(ctx, 0, 2); }

// A loader that ends fatally unwinds through the cache load to the caller's
// bracket: the count the load raised comes down on the way.
TEST(CacheLoad, AFatalEndInTheLoaderLowersTheNestingCount) {
  StampDb d(0x8000);
  dsmContext* ctx = d.ctx();
  const int32_t nesting = ctx->pdbcontext->apiNesting;
  dsmSetAuditCacheLoader(&endingLoader);
  int32_t inside = -1;
  EXPECT_EQ(dsmBracket(ctx, "cacheLoadCaller", [&] {
              inside = ctx->pdbcontext->apiNesting;
              return dsmCacheLoad(ctx, 1);
            }),
            DSM_S_FATAL);
  dsmSetAuditCacheLoader(nullptr);
  EXPECT_EQ(inside, nesting + 1);
  EXPECT_EQ(ctx->pdbcontext->apiNesting, nesting);
}

}  // namespace
}  // namespace dak
