// Database control blocks: the list operations, the engine context's
// defaults, and the hand-over: given startup values arrive as the numbered
// context tags, callbacks and shared-block fields the engine reads.
#include "driver/dbctl.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/fdctl.h"
#include "codepage/cpreader.h"
#include "codepage/keysort.h"
#include "driver/absent/absent_sync.h"
#include "driver/options/argglobals.h"
#include "driver/dbentset.h"
#include "driver/drexit.h"
#include "driver/msgcb.h"
#include "driver/opttest.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/cpattrib.h"
#include "support/child.h"

namespace {

using namespace dak;

class DbctlTest : public daktest::OptionTest {
 protected:
  void TearDown() override {
    for (dbctl* b = dbctlList; b; b = b->next)
      if (b->engineContext) dbFreeEntctl(b->engineContext);
    daktest::OptionTest::TearDown();
  }
  // Parses, completes and hands the first block to the engine.
  dbctl* handOver(const std::vector<std::string>& args) {
    daktest::ParseRun r = parse(args);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(complete().rc, 0);
    dbctl* b = block();
    EXPECT_EQ(dbUpdateEntctl(b), 0);
    return b;
  }
  // Where the tag landed (set-only tags too); -999 when it lands nowhere.
  static int64_t tag(dbctl* b, dsmTagId_t t) {
    int64_t v = -999;
    return dsmTagLanding(b->storageContext, t, &v) == 0 ? v : -999;
  }
};

// A setting the engine refuses fails the hand-over: here every setting
// fixed once a database is open (-semsets, -maxAreas and the like), given
// to a context whose database is open. Answered 0, the command ran with
// the engine's old values as if the ones asked for had taken.
TEST_F(DbctlTest, ASettingTheEngineRefusesFailsTheHandOver) {
  daktest::ParseRun r = parse({"db", "-semsets", "3"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(complete().rc, 0);
  dbctl* b = block();
  b->engineContext = dbGetEntctl();
  ASSERT_NE(b->engineContext, nullptr);
  MSTRBLK open{};
  b->engineContext->pmstrblk = &open;
  const int rc = dbUpdateEntctl(b);
  b->engineContext->pmstrblk = nullptr;
  EXPECT_EQ(rc, DSM_S_DB_OPEN);
}

// The shared block's hand-over answers what it could not do: no engine
// context or shared block to take the parameters, or a tag the engine did
// not take. Void, the open went on with the engine's defaults unsaid.
TEST_F(DbctlTest, TheSharedBlockHandOverAnswersItsFailures) {
  dbctl* b = handOver({"db", "-B", "700"});
  ASSERT_NE(b->engineContext, nullptr);
  EXPECT_EQ(dbUpdateEntpub(b, b->pdbpub), 0);
  EXPECT_EQ(b->engineContext->pdbpub->bufNum, 700);

  dsmContext* c = std::exchange(b->storageContext, nullptr);
  EXPECT_EQ(dbUpdateEntpub(b, b->pdbpub), DSM_S_INVALID_CONTEXT);
  b->storageContext = c;

  dbcontext* e = std::exchange(b->engineContext, nullptr);
  EXPECT_NE(dbUpdateEntpub(b, b->pdbpub), 0);
  b->engineContext = e;
  EXPECT_NE(dbUpdateEntpub(b, nullptr), 0);
  EXPECT_NE(dbUpdateEntpub(nullptr, b->pdbpub), 0);
}

TEST_F(DbctlTest, StartupValuesArriveAsContextTags) {
  struct TagCase {
    std::vector<std::string> args;
    dsmTagId_t tag;
    int64_t value;  // -999: the tag is not set
  };
  const std::vector<TagCase> cases = {
      {{"db"}, 2, 1},
      {{"db"}, 59, 1},
      {{"db", "-t"}, 59, 0},
      {{"db"}, 120, 4},
      {{"db", "-ipver", "IPv4"}, 120, 4},
      {{"db", "-ipver", "IPv6"}, 120, 6},
      // The hold is kept for a single-user (or broker) context with crash
      // protection; the stall only beside a hold, in a multi-user context.
      {{"db", "-1", "-bithold", "10"}, 60, 10},
      {{"db", "-1", "-bithold", "2"}, 60, 3},
      {{"db", "-bithold", "10"}, 60, 0},
      {{"db", "-1", "-i", "-bithold", "10"}, 60, 0},
      {{"db", "-1", "-bithold", "10", "-bistall"}, 61, 0},
      {{"db", "-bistall"}, 61, 0},
      {{"db", "-schlockwq"}, 134, 1},
      {{"db", "-minport", "2000"}, 15, 2000},
      {{"db", "-maxport", "3000"}, 16, 3000},
      {{"db", "-Mpb", "5"}, 18, 5},
      {{"db", "-basetable", "7"}, 53, 7},
      {{"db", "-tablerangesize", "9"}, 54, 9},
      {{"db", "-indexbase", "11"}, 55, 11},
      {{"db", "-indexlimit", "13"}, 56, 13},
      {{"db", "-maxAreas", "100"}, 112, 100},
      {{"db", "-shmsegsize", "2g"}, 114, 2048},
      {{"db", "-lkrela"}, 118, 1},
      {{"db", "-TXESkipLimit", "5"}, 116, 5},
      {{"db", "-Passphrase"}, 132, 1},
      {{"db"}, 132, 0},
      {{"db", "-aiarcinterval", "120"}, 108, 120},
      {{"db"}, 108, -1},
      {{"db", "-aiarcdircreate"}, 109, 1},
      {{"db", "-Mxs", "7"}, 37, 7},
      {{"db"}, 37, -1},  // the engine's default: computed later
      {{"db", "-ecsize", "2000"}, 129, 2000},
      {{"db", "-ecsize", "2000"}, 130, 631},
      {{"db"}, 131, 0},
      // The delayed-commit time (-Mf, and its completed default) is the
      // shared block's transaction-end delay, which commits read.
      {{"db", "-Mf", "5"}, 25, 5},
      {{"db", "-1", "-b"}, 25, 3},
      {{"db", "-1", "-b", "-Mf", "0"}, 25, 0},
      {{"db", "-1"}, 25, 0},
  };
  for (const TagCase& c : cases) {
    drresetparse();
    dbctl* b = handOver(c.args);
    ASSERT_NE(b->storageContext, nullptr);
    EXPECT_EQ(tag(b, c.tag), c.value) << "tag " << c.tag << " after " << c.args.back();
    dbFreeEntctl(b->engineContext);
  }
}

TEST_F(DbctlTest, CallbacksStringsAndSharedBlock) {
  // The longest texts the fields keep arrive whole (a longer one is
  // refused by the option parse, options_test).
  std::string longPath(254, 'c');
  std::string longAlias(79, 'k');
  dbctl* b = handOver({"db", "-N", "TCP", "-aiarcdir", "/arc", "-B", "5000", "-i", "-bithold", "9",
                       "-bistall", "-ssl", "-certstorepath", longPath, "-keyalias", longAlias,
                       "-cpinternal", "UTF-8"});
  dsmContext* c = b->storageContext;
  ASSERT_EQ(p_dsmContext, c);
  dsmVoidFunction fn = nullptr;
  // Tags 2000003 and 8 cannot be read back: they are read where they land.
  EXPECT_EQ(dsmContextGetVoidFunction(c, DSM_TAGCONTEXT_EXIT_CALLBACK, &fn), DSM_S_INVALID_TAG);
  EXPECT_EQ(c->exitCallback, reinterpret_cast<dsmVoidFunction>(&drexit));
  ASSERT_EQ(dsmContextGetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, &fn), 0);
  EXPECT_EQ(fn, reinterpret_cast<dsmVoidFunction>(&msgCB));
  EXPECT_EQ(dsmContextGetVoidFunction(c, DSM_TAGCONTEXT_SYNC_HOOK, &fn), DSM_S_INVALID_TAG);
  EXPECT_EQ(c->pdbcontext->lockOverflowHook, reinterpret_cast<dsmVoidFunction>(&enssarsy));
  ASSERT_EQ(dsmContextGetVoidFunction(c, DSM_TAGCONTEXT_KEYSORT_CALLBACK, &fn), 0);
  EXPECT_EQ(fn, reinterpret_cast<dsmVoidFunction>(&keySortCallback));
  void* data = nullptr;
  ASSERT_EQ(dsmContextGetVoidPointer(c, DSM_TAGCONTEXT_MSGCALLBACK_DATA, &data), 0);
  EXPECT_EQ(data, c);
  // Tag 9 is set-only: it lands in the engine context.
  EXPECT_STREQ(c->pdbcontext->pnetwork, "TCP");
  char s[300];
  ASSERT_EQ(dsmContextGetString(c, DSM_TAGCONTEXT_AIARCDIR, sizeof s, s), 0);
  EXPECT_STREQ(s, "/arc");

  dbcontext* e = b->engineContext;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(c->pdbcontext, e);
  EXPECT_STREQ(e->pdbname, "db");
  EXPECT_EQ(e->pdbpub->bufNum, 5000);
  EXPECT_EQ(e->pdbpub->integ, 0);
  EXPECT_EQ(e->pdbpub->bithold, 0);  // -i clears the hold and the stall
  EXPECT_EQ(e->pdbpub->bistall, 0);
  EXPECT_EQ(e->pdbpub->hshPrim, 1733);
  EXPECT_STREQ(e->pdbpub->brokCSNam, "UTF-8");
  EXPECT_EQ(e->pdbpub->sslEnabled, 1);
  EXPECT_EQ(std::string(e->pssl->certStorePath), std::string(254, 'c'));
  EXPECT_EQ(std::string(e->pssl->keyAlias), std::string(79, 'k'));
  // Given longer texts directly, the setter still ends at the fields' ends.
  const std::string path300(300, 'p'), alias100(100, 'a');
  dbUpdateEntpubSSLInfo(e, 1, path300.c_str(), alias100.c_str(), nullptr, nullptr, nullptr,
                        path300.c_str(), 0, 0);
  EXPECT_EQ(std::string(e->pssl->certStorePath), std::string(254, 'p'));
  EXPECT_EQ(std::string(e->pssl->keyStorePath), std::string(254, 'p'));
  EXPECT_EQ(std::string(e->pssl->keyAlias), std::string(79, 'a'));
  ASSERT_TRUE(e->putilctx);
  EXPECT_EQ(e->putilctx->cipher, 255);
  EXPECT_EQ(dbGetShutDownFlag(e), 0);
  e->shmgone = 1;
  EXPECT_EQ(dbGetShutDownFlag(e), 2);
}

TEST_F(DbctlTest, EngineDefaultsAndAccessors) {
  EXPECT_EQ(drdefspin(1), 10000);
  EXPECT_EQ(drdefspin(2), 12000);
  EXPECT_EQ(drdefspin(8), 48000);
  EXPECT_EQ(dbGetShutDownFlag(nullptr), 2);
  EXPECT_EQ(dbSetShutDownFlag(nullptr, 1), 2);
  EXPECT_EQ(dbGetDbState(nullptr), -1);

  dbcontext* e = dbGetEntctl();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(p_dbcontext, e);
  EXPECT_EQ(p_dbshm, e->pdbpub);
  EXPECT_EQ(e->pdbpub->agetime, 60);
  EXPECT_EQ(e->pdbpub->numBIBufs, 20);
  EXPECT_EQ(e->pdbpub->grpDelay, 1);
  EXPECT_EQ(e->numPrivBuf, -1);
  dbUpdateEntpubBrokCSNam(e, "A-VERY-LONG-CODEPAGE-NAME");
  EXPECT_EQ(std::string(e->pdbpub->brokCSNam), "A-VERY-LONG-CODEPAG");
  dbUpdateEntctlUsrType(e, 0x12345);
  EXPECT_EQ(e->usrType, 0x2345);
  dbUpdateEntpubDBName(e, "x");
  EXPECT_EQ(e->pdbpub->dbName, nullptr);  // not its own environment
  dbUpdateEntctlShMemFlag(e, 1);
  dbUpdateEntpubDBName(e, "x");
  EXPECT_STREQ(e->pdbpub->dbName, "x");
  dbFreeEntctl(e);
  EXPECT_EQ(p_dbcontext, nullptr);
  EXPECT_EQ(p_dbshm, nullptr);

  argshmsegsize = 3000;
  daktest::Captured cap;
  EXPECT_EQ(dbGetEntctl(), nullptr);
  EXPECT_NE(cap.take().find("3000"), std::string::npos);
  EXPECT_EQ(dbUpdateEntctl(nullptr), -1);
}

// The two-phase nickname is the context's own copy, at most the master
// block's 12 bytes: a caller's buffer changed or freed afterwards leaves it
// whole; a longer name is refused and the name before it stays; no name or
// an empty one is none.
TEST_F(DbctlTest, TwoPhaseNicknameIsTheContextsOwnCopy) {
  using Setter = int (*)(dbcontext*, char*);
  const std::pair<const char*, Setter> setters[] = {
      {"dbSetNicknm", &dbSetNicknm}, {"dbUpdateEntctl2PCnickname", &dbUpdateEntctl2PCnickname}};
  for (const auto& [name, set] : setters) {
    SCOPED_TRACE(name);
    dbcontext e{};
    {
      std::string caller = "alpha";
      EXPECT_EQ(set(&e, caller.data()), 0);
      caller.assign("overwritten, then freed");
    }
    ASSERT_NE(dbGetNicknm(&e), nullptr);
    EXPECT_STREQ(dbGetNicknm(&e), "alpha");

    // A name that fills the 12 bytes is whole in the context's copy.
    char full[] = "ABCDEFGHIJKL";
    EXPECT_EQ(set(&e, full), 0);
    std::memset(full, 'Y', sizeof full - 1);
    ASSERT_NE(dbGetNicknm(&e), nullptr);
    EXPECT_STREQ(dbGetNicknm(&e), "ABCDEFGHIJKL");

    char longer[] = "ABCDEFGHIJKLM";
    EXPECT_EQ(set(&e, longer), -1);
    ASSERT_NE(dbGetNicknm(&e), nullptr);
    EXPECT_STREQ(dbGetNicknm(&e), "ABCDEFGHIJKL");

    char empty[] = "";
    EXPECT_EQ(set(&e, empty), 0);
    EXPECT_EQ(dbGetNicknm(&e), nullptr);
    EXPECT_EQ(set(&e, longer), -1);
    EXPECT_EQ(dbGetNicknm(&e), nullptr);
    EXPECT_EQ(set(&e, nullptr), 0);
    EXPECT_EQ(dbGetNicknm(&e), nullptr);
    EXPECT_EQ(set(nullptr, longer), -1);
  }
}

// The hand-over copies the block's nickname; one the context cannot hold
// fails the hand-over.
TEST_F(DbctlTest, TheHandOverCopiesTheNicknameAndRefusesALongOne) {
  daktest::ParseRun r = parse({"db"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(complete().rc, 0);
  dbctl* b = block();
  char* own = b->nickname;
  std::memcpy(own, "node1", 6);
  ASSERT_EQ(dbUpdateEntctl(b), 0);
  ASSERT_NE(b->engineContext->nicknm, nullptr);
  EXPECT_NE(b->engineContext->nicknm, own);
  std::memcpy(own, "node2", 6);
  EXPECT_STREQ(dbGetNicknm(b->engineContext), "node1");

  dbFreeEntctl(std::exchange(b->engineContext, nullptr));
  char longer[] = "ABCDEFGHIJKLM";
  b->nickname = longer;
  EXPECT_EQ(dbUpdateEntctl(b), -1);
  b->nickname = own;
}

// Stores `v` at byte offset `off` of the master block's image, as a block
// read from disk would hold it (native byte order).
template <typename T>
void putAt(MSTRBLK& m, size_t off, T v) {
  std::memcpy(reinterpret_cast<unsigned char*>(&m) + off, &v, sizeof v);
}

TEST_F(DbctlTest, MasterBlockAndUserSlotGetters) {
  dbcontext* minusOne = reinterpret_cast<dbcontext*>(static_cast<intptr_t>(-1));
  dbcontext bare{};  // a context whose master block is not read yet
  for (dbcontext* e : {static_cast<dbcontext*>(nullptr), minusOne, &bare}) {
    SCOPED_TRACE(e == nullptr ? "null" : e == minusOne ? "-1" : "no master block");
    EXPECT_EQ(dbGetDbState(e), -1);
    EXPECT_EQ(dbGetMb_state(e), 0);
    dbUpdateMb_state(e, 2);  // nothing to change, and no crash
    EXPECT_EQ(dbGetMb_wdcrc(e), 0);
    EXPECT_EQ(dbGetMb_wrd(e), 0);
    EXPECT_EQ(dbGetBi_state(e), 0);
    EXPECT_EQ(dbGetDbLang(e), 0);
    EXPECT_EQ(dbGetDbRecid(e), 0);
    EXPECT_EQ(dbGetUsercnt(e), 0);
    EXPECT_EQ(dbGetp1usrctl(e), nullptr);
    EXPECT_EQ(dbGetQusrnam(e), nullptr);
  }

  // The fields are read at their on-disk offsets, whatever the neighbours
  // hold: every other byte of the image is 0xA5.
  MSTRBLK m;
  std::memset(&m, 0xA5, sizeof m);
  putAt<uint16_t>(m, 28, 0x0812);  // DBIXRPR | DBVOID | DBCLOSED
  putAt<uint8_t>(m, 117, 7);
  putAt<uint16_t>(m, 118, 0xBEEF);
  putAt<uint8_t>(m, 138, BITRUNC);
  putAt<uint8_t>(m, 140, 200);
  putAt<int32_t>(m, 624, 0x7654321);
  dbcontext e{};
  e.pmstrblk = &m;
  EXPECT_EQ(dbGetDbState(&e), 0x0812);
  EXPECT_EQ(dbGetMb_state(&e), 0x0812);
  EXPECT_EQ(dbGetMb_wrd(&e), 7);
  EXPECT_EQ(dbGetMb_wdcrc(&e), 0xBEEF);
  EXPECT_EQ(dbGetBi_state(&e), 19);
  EXPECT_EQ(dbGetDbLang(&e), 200);  // unsigned byte, not -56
  EXPECT_EQ(dbGetDbRecid(&e), 0x7654321);
  // The setter keeps the low 16 bits and touches only the state word.
  dbUpdateMb_state(&e, 0x10001);
  EXPECT_EQ(dbGetDbState(&e), 1);
  uint16_t raw = 0;
  std::memcpy(&raw, reinterpret_cast<unsigned char*>(&m) + 28, sizeof raw);
  EXPECT_EQ(raw, 1);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&m)[27], 0xA5);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&m)[30], 0xA5);

  usrctl slot{};
  slot.uc_qusrnam = "dbadmin";
  e.p1usrctl = &slot;
  e.usercnt = 3;
  EXPECT_EQ(dbGetp1usrctl(&e), &slot);
  EXPECT_STREQ(dbGetQusrnam(&e), "dbadmin");
  EXPECT_EQ(dbGetUsercnt(&e), 3);
  slot.uc_qusrnam = nullptr;
  EXPECT_EQ(dbGetQusrnam(&e), nullptr);
}

TEST_F(DbctlTest, ListOperations) {
  dbctl* a = dradbctl();
  EXPECT_EQ(curdbctl(), a);
  dbctl* b = dradbctl();
  EXPECT_EQ(curdbctl(), b);
  EXPECT_EQ(curdbpub(), b->pdbpub);
  EXPECT_EQ(b->utilityContext->commandCode, -1);
  EXPECT_EQ(b->utilityContext->cipher, 255);
  EXPECT_EQ(b->pdbpub->locks, 8192);
  dr1dbctl();
  EXPECT_EQ(curdbctl(), a);
  EXPECT_EQ(drndbctl(), a);
  EXPECT_EQ(dbctlList, b);
  drrdbctl(a);
  EXPECT_EQ(dbctlList->next, a);
  drfdbctl(b);
  EXPECT_EQ(dbctlList, a);
  EXPECT_EQ(curdbctl(), a);  // the freed block was not current
  drfdbctl(a);
  EXPECT_EQ(dbctlList, nullptr);
  EXPECT_EQ(curdbctl(), nullptr);
  EXPECT_EQ(curdbpub(), nullptr);
  drfdbctl(nullptr);

  daktest::MsgMark mark;
  daktest::Captured cap;
  EXPECT_EQ(drevtvalidatelevel("NORMAL"), 1);
  EXPECT_EQ(drevtvalidatelevel("loud"), 0);
  cap.take();
  std::vector<int> msgs = mark.numbers();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], 5539);
}

}  // namespace

namespace {

TEST_F(DbctlTest, DefaultDatabaseBlockStaysOffTheListAndGoesToTheClientLayer) {
  dbctl* first = dradbctl();
  const dbctl* const current = curdbctl();
  dbctl* d = drddbctl();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pfdctl->defaultDb, d);
  EXPECT_EQ(curdbctl(), current);  // the command's block stays current
  int listed = 0;
  for (dbctl* b = dbctlList; b; b = b->next) {
    EXPECT_NE(b, d);
    ++listed;
  }
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(dbctlList, first);
  EXPECT_STREQ(d->physicalName, " ");
  EXPECT_EQ(d->maxKeySize, 1991);
  EXPECT_EQ(d->collation, pGlobCollMaps);
  EXPECT_EQ(d->cpAttributes, pGlobCpAttrib);
  ASSERT_NE(d->usrctl, nullptr);
  EXPECT_NE(d->usrctl, pusrctl);  // a record of its own
  // Freeing it leaves the client layer no dangling block.
  drfdbctl(d);
  EXPECT_EQ(pfdctl->defaultDb, nullptr);
  EXPECT_EQ(dbctlList, first);
}

// A block made again (the session's code page or collation set anew) takes
// the place of the one before, which is freed: nothing else holds it. The
// heap's use stays level however often it is made; under the sanitizer,
// whose allocator keeps no statistics, its leak check at the exit sees a
// block left behind.
TEST_F(DbctlTest, DefaultDatabaseBlockMadeAgainFreesTheOneBefore) {
  dradbctl();
  ASSERT_NE(drddbctl(), nullptr);
  const size_t before = daktest::kSanitizer ? 0 : ::mallinfo2().uordblks;
  dbctl* d = nullptr;
  for (int i = 0; i < 500; ++i) {
    d = drddbctl();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(pfdctl->defaultDb, d);
    ASSERT_EQ(dbctlList->next, nullptr);  // never on the list
  }
  if (!daktest::kSanitizer) {
    EXPECT_LT(::mallinfo2().uordblks, before + 64 * 1024);
  }
  drfdbctl(d);
  EXPECT_EQ(pfdctl->defaultDb, nullptr);
}

}  // namespace
