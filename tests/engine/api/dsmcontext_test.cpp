// Storage-manager contexts beyond what the probe scripts show: the pass
// phrase of tag 126 (scrambled, wiped when replaced, cleared when the
// scrambler fails), the connected refusals of the deletes, the spin default
// against the machine, the audit client context, and a copy made with the
// user, which lets go of the slot when its connection ends.
#include "engine/api/dsmcontext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmint.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbpphr.h"
#include "engine/env/usrctl.h"
#include "engine/env/shpool.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "support/forked.h"
#include "support/testdb.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmcontext_test {

namespace {

using namespace dak;

class Context : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dsmContextCreate(&ctx), 0);
    ASSERT_EQ(dbContextInit(ctx), 0);
  }
  void TearDown() override {
    ctx->pusrctl = nullptr;
    if (ctx->pdbcontext) ctx->pdbcontext->connections = 0;
    EXPECT_EQ(dsmContextDelete(ctx), 0);
    dbTextScrambler = saved;
  }
  // The shared block's pass-phrase record, as the environment open makes it.
  dbPassPhraseRec* givePassPhraseRecord(uint32_t capacity) {
    void* p = stRentIt(ctx, pdsmStoragePool, sizeof(dbPassPhraseRec) + capacity, 0);
    auto* rec = new (p) dbPassPhraseRec{};
    rec->capacity = capacity;
    rec->kind = 1;
    ctx->pdbcontext->pdbpub->qpassPhrase = reinterpret_cast<uintptr_t>(rec);
    return rec;
  }
  dbPassPhraseRec* record() const {
    return reinterpret_cast<dbPassPhraseRec*>(ctx->pdbcontext->pdbpub->qpassPhrase);
  }
  std::string read126() {
    char buf[128] = {};
    EXPECT_EQ(dsmContextGetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, sizeof buf, buf), 0);
    return buf;
  }
  dsmContext* ctx = nullptr;
  dbScrambleFn saved = dbTextScrambler;
};

int failingScrambler(uint8_t*, uint32_t, const uint8_t*) { return -1; }

bool contains(const uint8_t* p, size_t n, const std::string& s) {
  return std::search(p, p + n, s.begin(), s.end()) != p + n;
}

TEST_F(Context, PassPhraseIsScrambledWipedWhenReplacedAndClearedWhenScramblingFails) {
  EXPECT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 6, "secret"),
            DSM_S_NO_PASSPHRASE_REC);
  dbPassPhraseRec* first = givePassPhraseRecord(8);
  ASSERT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 6, "secret"), 0);
  EXPECT_EQ(record(), first);  // fits: written in place
  EXPECT_EQ(first->kind, 2);
  EXPECT_FALSE(contains(first->text(), first->capacity, "secret"));
  EXPECT_EQ(read126(), "secret");
  EXPECT_EQ(dsmContextGetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 0, nullptr), 6);
  char shortBuf[4];
  EXPECT_EQ(dsmContextGetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, sizeof shortBuf, shortBuf),
            DSM_S_BUFFER_TOO_SHORT);

  // A longer pass phrase takes a new record; the old one is wiped before
  // it goes back to the pool (read here while the pool still holds it).
  const std::string longer = "a much longer pass phrase";
  ASSERT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, longer.size(), longer.c_str()),
            0);
  ASSERT_NE(record(), first);
  EXPECT_EQ(read126(), longer);

  // The scrambler fails: in place, the old pass phrase stays in force and
  // no clear byte of the new one is left behind.
  dbTextScrambler = &failingScrambler;
  dbPassPhraseRec* now = record();
  EXPECT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 5, "short"), -1);
  EXPECT_EQ(record(), now);
  EXPECT_FALSE(contains(now->text(), now->capacity, "short"));
  dbTextScrambler = saved;
  EXPECT_EQ(read126(), longer);
  // ... and a new record that could not be scrambled is given back cleared.
  dbTextScrambler = &failingScrambler;
  const std::string longest(60, 'z');
  EXPECT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 60, longest.c_str()), -1);
  EXPECT_EQ(record(), now);
  dbTextScrambler = saved;
  EXPECT_EQ(read126(), longer);
}

// A pass phrase longer than any fixed save room, then a shorter one the
// scrambler refuses: the record is written in place, so the long one must
// be put back whole, not left cleared, for the spawned processes that read it.
TEST_F(Context, ALongPassPhraseStaysWhenTheNextCannotBeScrambled) {
  givePassPhraseRecord(8);
  std::string longest;
  for (int i = 0; i < 300; ++i) longest += char('a' + i % 26);
  ASSERT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, int(longest.size()),
                                longest.c_str()),
            0);
  dbPassPhraseRec* rec = record();
  dbTextScrambler = &failingScrambler;
  EXPECT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, 5, "short"), -1);
  dbTextScrambler = saved;
  EXPECT_EQ(record(), rec);
  EXPECT_FALSE(contains(rec->text(), rec->capacity, "short"));
  std::vector<char> buf(longest.size() + 1, '\0');
  EXPECT_EQ(dsmContextGetString(ctx, DSM_TAGCONTEXT_PASSPHRASE, int(buf.size()), buf.data()), 0);
  EXPECT_EQ(std::string(buf.data()), longest);
}

// A directory cut to its field would be another directory, and a name cut
// to the caller's buffer another name: each is refused, never answered 0.
TEST_F(Context, AStringTooLongForItsPlaceIsRefusedNotCut) {
  struct Case {
    dsmTagId_t tag;
    size_t most;  // the longest text the field holds
  };
  for (const Case c : {Case{104, 255}, Case{107, 254}}) {
    SCOPED_TRACE(c.tag);
    // Ends in a separator, so the temporary directory's normalising keeps it.
    const std::string fits = "/" + std::string(c.most - 2, 'd') + "/";
    ASSERT_EQ(fits.size(), c.most);
    ASSERT_EQ(dsmContextSetString(ctx, c.tag, int(fits.size()), fits.c_str()), 0);
    std::vector<char> buf(512, 'x');
    ASSERT_EQ(dsmContextGetString(ctx, c.tag, int(buf.size()), buf.data()), 0);
    EXPECT_EQ(std::string(buf.data()), fits);
    const std::string longer = fits + "e/";
    EXPECT_EQ(dsmContextSetString(ctx, c.tag, int(longer.size()), longer.c_str()),
              DSM_S_INVALID_TAG_VALUE);
    ASSERT_EQ(dsmContextGetString(ctx, c.tag, int(buf.size()), buf.data()), 0);
    EXPECT_EQ(std::string(buf.data()), fits) << "the value before the refusal stays";
    // The length given still bounds the text taken from a longer one.
    ASSERT_EQ(dsmContextSetString(ctx, c.tag, 4, longer.c_str()), 0);
    ASSERT_EQ(dsmContextGetString(ctx, c.tag, int(buf.size()), buf.data()), 0);
    EXPECT_EQ(std::string(buf.data()).substr(0, 4), "/ddd");
  }
  ASSERT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_DBNAME, 4, "mydb"), 0);
  struct Read {
    int room;
    dsmStatus_t want;
    const char* text;
  };
  for (const Read r : {Read{5, 0, "mydb"}, Read{4, DSM_S_BUFFER_TOO_SHORT, ""},
                       Read{1, DSM_S_BUFFER_TOO_SHORT, ""}}) {
    SCOPED_TRACE(r.room);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(dsmContextGetString(ctx, DSM_TAGCONTEXT_DBNAME, r.room, buf), r.want);
    EXPECT_STREQ(buf, r.text) << "no part of a name that did not fit is left";
  }
}

TEST_F(Context, ConnectedContextsAreNotDeleted) {
  usrctl slot{};
  ctx->pusrctl = &slot;
  EXPECT_EQ(dsmContextDelete(ctx), DSM_S_CONNECTED);
  bool listed = false;
  for (dsmContext* c = p1dsmContext; c; c = c->next) listed |= c == ctx;
  EXPECT_TRUE(listed);
  ctx->pusrctl = nullptr;
  ctx->pdbcontext->connections = 1;
  EXPECT_EQ(dbContextDelete(ctx), DSM_S_CONNECTED);
  EXPECT_NE(ctx->pdbcontext, nullptr);
  ctx->pdbcontext->connections = 0;
  EXPECT_EQ(dbContextDelete(ctx), 0);
  EXPECT_EQ(ctx->pdbcontext, nullptr);
  EXPECT_EQ(dbContextDelete(ctx), 0);  // nothing left to delete
}

TEST_F(Context, ACopySharingTheDatabaseContextKeepsItAliveUntilTheLastGoes) {
  dsmContext* copy = nullptr;
  ASSERT_EQ(dsmContextCopy(ctx, &copy, DSM_COPY_DBCONTEXT), 0);
  dbcontext* db = ctx->pdbcontext;
  ASSERT_EQ(copy->pdbcontext, db);
  ASSERT_EQ(dsmContextDelete(copy), 0);
  // Still usable through the first context.
  EXPECT_EQ(dsmContextSetLong(ctx, 29, 100), 0);
  int32_t v = 0;
  EXPECT_EQ(dsmContextGetLong(ctx, 29, &v), 0);
  EXPECT_EQ(v, 100);
}

// A copy refused (no source, no place for the copy, flags that ask for
// nothing known, the user without the database context) answers its code
// with no context made: the list of contexts is as it was. A copy with no
// place for it made and listed a context, then wrote through the null
// place and ended the process.
TEST_F(Context, ARefusedCopyMakesNoContext) {
  auto listed = [] {
    int n = 0;
    for (dsmContext* c = p1dsmContext; c; c = c->next) ++n;
    return n;
  };
  const int before = listed();
  dsmContext* copy = nullptr;
  struct Case {
    const char* what;
    dsmContext* source;
    dsmContext** out;
    int flags;
    dsmStatus_t rc;
  } cases[] = {
      {"no source", nullptr, &copy, DSM_COPY_CALLBACKS, DSM_S_INVALID_CONTEXT},
      {"no place for the copy", ctx, nullptr, DSM_COPY_CALLBACKS, DSM_S_INVALID_CONTEXT},
      {"no flag", ctx, &copy, 0, DSM_S_INVALID_COPY_FLAGS},
      {"only an unknown flag", ctx, &copy, 8, DSM_S_INVALID_COPY_FLAGS},
      {"the user alone", ctx, &copy, DSM_COPY_USER, DSM_S_INVALID_COPY_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dsmContextCopy(c.source, c.out, c.flags), c.rc);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(listed(), before);
  }
}

TEST_F(Context, SpinDefaultFollowsTheProcessors) {
  int64_t spin = 0;
  ASSERT_EQ(dsmTagLanding(ctx, 38, &spin), 0);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(spin, cpus <= 1 ? 10000 : 6000 * cpus);
}

TEST_F(Context, AuditClientContextCopiesTheChosenTextsAndPrivileges) {
  EXPECT_EQ(dsmContextSetClientCtx(ctx, 1, ""), DSM_S_INVALID_USER);
  usrctl slot{};
  ctx->pusrctl = &slot;
  char record[640] = {};
  std::memcpy(record, "first", 5);
  std::memcpy(record + 25, "second-text-that-is-too-long", 25);  // exactly 25, no NUL
  std::memcpy(record + 100, "the long text", 13);
  ASSERT_EQ(dsmContextSetClientCtx(ctx, 1 | 2 | 4 | 0x20 | 0x800, record), 0);
  auto* cc = static_cast<dsmClientCtx*>(slot.uc_clientCtx);
  ASSERT_NE(cc, nullptr);
  EXPECT_STREQ(cc->text[0], "first");
  EXPECT_STREQ(cc->text[1], "second-text-that-is-too-l");
  EXPECT_EQ(cc->text[2], nullptr);
  EXPECT_STREQ(cc->longText, "the long text");
  EXPECT_EQ(cc->privileges, 1 | 4);
  ASSERT_EQ(dsmContextSetClientCtx(ctx, 0x40 | 0x200, record), 0);
  EXPECT_EQ(cc->privileges, 2 | 4);
  EXPECT_STREQ(cc->text[0], "first");  // not chosen: kept
}

}  // namespace

}  // namespace dsmcontext_test

namespace dsmcontext_test {
namespace {

// The network-encryption settings hold the key-store and key-alias
// passwords. The record is the database context's own whatever the shared
// block is, so it is wiped and given back with the context; with a shared
// block it had stayed behind, passwords and all. Seen by the engine's
// free function: the record's memory goes back, its passwords gone.
struct FreeWatch {
  static inline const char* watched = nullptr;  // the record looked for
  static inline size_t span = 0;
  static inline bool freed = false;
  static inline bool wiped = false;
  static void freeIt(void* block) {
    const auto* b = static_cast<const char*>(block);
    if (watched && watched >= b && watched < b + 64) {
      freed = true;
      const std::string left(watched, span);
      wiped = left.find("key-store-secret") == std::string::npos;
    }
    std::free(block);
  }
};

TEST(ContextSettings, TheSettingsAreWipedWithTheContextWhateverTheSharedBlock) {
  ASSERT_EQ(dbut_utsetmemfunctions(std::malloc, std::realloc, FreeWatch::freeIt), 1);
  for (uint8_t privateBlock : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(int(privateBlock));
    dsmContext* ctx = nullptr;
    ASSERT_EQ(dsmContextCreate(&ctx), 0);
    ASSERT_EQ(dbContextInit(ctx), 0);
    dbcontext* db = ctx->pdbcontext;
    dbsslinfo* ssl = db->pssl;
    ASSERT_NE(ssl, nullptr);
    const char secret[] = "key-store-secret";
    std::memcpy(ssl->keyStorePassword, secret, sizeof secret);
    std::memcpy(ssl->keyAliasPassword, secret, sizeof secret);
    dbshm* pub = db->pdbpub;
    db->privDbpub = privateBlock;
    FreeWatch::watched = reinterpret_cast<const char*>(ssl);
    FreeWatch::span = sizeof *ssl;
    FreeWatch::freed = FreeWatch::wiped = false;
    ASSERT_EQ(dsmContextDelete(ctx), 0);
    FreeWatch::watched = nullptr;
    EXPECT_TRUE(FreeWatch::freed);
    EXPECT_TRUE(FreeWatch::wiped);
    // A shared block is not the context's to give back; this one was
    // rented here, so the test returns it.
    if (!privateBlock) stVacate(nullptr, pdsmStoragePool, pub);
  }
  dbut_utsetmemfunctions(std::malloc, std::realloc, std::free);
}

}  // namespace
}  // namespace dsmcontext_test

namespace dsmcontext_test {
namespace {

using namespace dak;

// Pieces the engine's memory functions hold now.
struct Held {
  static inline std::atomic<long> pieces{0};
  static void* take(size_t n) {
    void* p = std::malloc(n);
    if (p) ++pieces;
    return p;
  }
  static void* retake(void* p, size_t n) {
    void* q = std::realloc(p, n);
    if (!p && q) ++pieces;
    return q;
  }
  static void give(void* p) {
    if (p) --pieces;
    std::free(p);
  }
};

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

constexpr dsmTagId_t kWaitLocked = 1000009;  // a tag of the user's slot

class CopyWithTheUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daktest::makeTestDb(base, 1024, daktest::typeOneAreas()), 0);
    ASSERT_EQ(dbut_utsetmemfunctions(Held::take, Held::retake, Held::give), 1);
    // One whole round first, so that what the process keeps for good (its
    // first open's tables) is not counted.
    dsmContext* c = nullptr;
    ASSERT_EQ(connect(&c), 0);
    ASSERT_EQ(dsmUserDisconnect(c, 8), 0);
    ASSERT_EQ(dsmContextDelete(c), 0);
    pieces = Held::pieces.load();
    fds = openDescriptors();
  }
  void TearDown() override { dbut_utsetmemfunctions(std::malloc, std::realloc, std::free); }
  // A full open (0x3, with the before-image log) for several users, else
  // as asked.
  int connect(dsmContext** c, int32_t users = 1, uint32_t flags = 0x8000) {
    return daktest::connectPrivateUser(base, "copier", users > 1 ? 0x3 : flags,
                                       reinterpret_cast<void (*)()>(&quiet), nullptr, 0, c, users);
  }
  static dsmContext* copyWithTheUser(dsmContext* source) {
    dsmContext* copy = nullptr;
    EXPECT_EQ(dsmContextCopy(source, &copy, DSM_COPY_DBCONTEXT | DSM_COPY_USER), 0);
    return copy;
  }
  // A context the test must delete whatever the code did: one still holding
  // a slot (the failure is reported already) is let go of by hand.
  static void deleteAnyway(dsmContext* c) {
    if (c && c->pusrctl) {
      ADD_FAILURE() << "the context still holds its slot";
      c->pusrctl = nullptr;
    }
    if (c) {
      EXPECT_EQ(dsmContextDelete(c), 0);
    }
  }
  // Everything the round made is given back and closed.
  void expectAllGivenBack() {
    EXPECT_EQ(Held::pieces.load(), pieces);
    EXPECT_EQ(openDescriptors(), fds);
  }
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  long pieces = 0;
  int fds = 0;
};

// A copy that shares the user's slot stays attached while the connection
// lasts; once either context ends the connection both let go of the slot,
// and the database context goes with the last of the two, whichever that
// is: its pools and files given back. The copy kept the ended connection's
// slot, so it was refused (-20021) for ever and held the database context,
// with its pools and the key-store settings, until the process ended.
TEST_F(CopyWithTheUser, LetsGoOfTheSlotOnceEitherEndsTheConnection) {
  struct Case {
    const char* what;
    bool copyDisconnects;
    bool copyDeletedFirst;
  };
  const Case cases[] = {
      {"the source disconnects, the copy is deleted first", false, true},
      {"the source disconnects, the source is deleted first", false, false},
      {"the copy disconnects, the copy is deleted first", true, true},
      {"the copy disconnects, the source is deleted first", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    dsmContext* ctx = nullptr;
    ASSERT_EQ(connect(&ctx), 0);
    dsmContext* copy = copyWithTheUser(ctx);
    ASSERT_NE(copy, nullptr);
    int32_t v = -1;
    EXPECT_EQ(dsmContextGetLong(copy, kWaitLocked, &v), 0);
    EXPECT_EQ(dsmContextDelete(copy), DSM_S_CONNECTED);
    EXPECT_EQ(dsmContextDelete(ctx), DSM_S_CONNECTED);
    ASSERT_EQ(dsmUserDisconnect(k.copyDisconnects ? copy : ctx, 8), 0);
    EXPECT_EQ(ctx->pusrctl, nullptr);
    EXPECT_EQ(copy->pusrctl, nullptr);
    deleteAnyway(k.copyDeletedFirst ? copy : ctx);
    deleteAnyway(k.copyDeletedFirst ? ctx : copy);
    expectAllGivenBack();
  }
}

// The environment outlives the copy's connection when another user is
// still connected: the copy, its slot freed, is deleted while the other
// goes on.
TEST_F(CopyWithTheUser, IsDeletedWhileAnotherConnectionGoesOn) {
  // Only a single user or the broker makes the database log.
  std::FILE* log = std::fopen((base + ".lg").c_str(), "w");
  ASSERT_NE(log, nullptr);
  std::fclose(log);
  dsmContext* first = nullptr;
  ASSERT_EQ(connect(&first, 4), 0);
  dsmContext* second = nullptr;
  ASSERT_EQ(dsmContextCopy(first, &second, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT), 0);
  ASSERT_EQ(dsmUserSecureConnect(second, "second", 0x3, nullptr), 0);
  dsmContext* copy = copyWithTheUser(second);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(dsmContextDelete(copy), DSM_S_CONNECTED);
  ASSERT_EQ(dsmUserDisconnect(second, 8), 0);
  ASSERT_EQ(first->pdbcontext->connections, 1);
  EXPECT_EQ(copy->pusrctl, nullptr);
  EXPECT_NE(first->pusrctl, nullptr);
  deleteAnyway(copy);
  EXPECT_EQ(dsmContextDelete(second), 0);
  ASSERT_EQ(dsmUserDisconnect(first, 8), 0);
  EXPECT_EQ(dsmContextDelete(first), 0);
  expectAllGivenBack();
}

// A copy whose connection ended never reads or changes what lies where its
// slot was: here that memory is made to look as the next user's slot of
// the same incarnation would (in a shared environment it is unmapped with
// the segments once the last connection closes). A tag of the user and a
// bracketed call are refused, and the slot is left as it was. The copy
// read it, took the tag as its own and entered the bracket on it.
TEST_F(CopyWithTheUser, AfterTheConnectionEndsTheCopyLeavesTheSlotMemoryAlone) {
  dsmContext* ctx = nullptr;
  ASSERT_EQ(connect(&ctx), 0);
  dsmContext* copy = copyWithTheUser(ctx);
  ASSERT_NE(copy, nullptr);
  usrctl* slot = ctx->pusrctl;
  ASSERT_NE(slot, nullptr);
  const int32_t incarnation = copy->ownerId;
  ASSERT_EQ(dsmUserDisconnect(ctx, 8), 0);
  // The slot's memory stays rented from the database context the copy
  // still shares, so the test may write it.
  slot->uc_inuse = 1;
  slot->uc_incarnation = incarnation;
  slot->uc_waitLocked = 0;
  const usrctl before = *slot;
  int32_t v = -1;
  EXPECT_EQ(dsmContextGetLong(copy, kWaitLocked, &v), DSM_S_INVALID_USER);
  EXPECT_EQ(dsmContextSetLong(copy, kWaitLocked, 1), DSM_S_INVALID_USER);
  EXPECT_EQ(dsmThreadSafeEntry(copy), DSM_S_USER_NOT_OWNER);
  dsmThreadSafeExit(copy);
  EXPECT_EQ(std::memcmp(&before, slot, sizeof before), 0);
  slot->uc_inuse = 0;
  EXPECT_EQ(dsmContextDelete(ctx), 0);
  deleteAnyway(copy);
  expectAllGivenBack();
}

// A connection whose end was cut short (its close met a write the disk
// refused, a fatal error inside the disconnect) keeps its slot in the copy
// as in the context that asked: both stay refused (-20021), and the
// database context, whose area table and pool the close did not free,
// stays theirs. Letting the copy go freed the database context without
// them, which leaked. In a child: the environment is left half closed.
TEST_F(CopyWithTheUser, StaysAttachedAfterAConnectionEndThatFailed) {
  const daktest::ForkedEnd end = daktest::forkChild([this] {
    dsmContext* ctx = nullptr;
    CHILD_CHECK(connect(&ctx, 1, 0x3) == 0);
    dsmContext* copy = copyWithTheUser(ctx);
    CHILD_CHECK(copy != nullptr);
    dbcontext* db = ctx->pdbcontext;
    utIo.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    const int rc = dsmUserDisconnect(ctx, 8);
    utIoReset();
    CHILD_CHECK(rc != 0);
    CHILD_CHECK(ctx->pusrctl != nullptr);
    CHILD_CHECK(copy->pusrctl == ctx->pusrctl);
    CHILD_CHECK(dsmContextDelete(copy) == DSM_S_CONNECTED);
    CHILD_CHECK(dsmContextDelete(ctx) == DSM_S_CONNECTED);
    CHILD_CHECK(copy->pdbcontext == db && ctx->pdbcontext == db);
    CHILD_CHECK(db->pbkAreas != nullptr);
    daktest::childExit(0);
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

}  // namespace
}  // namespace dsmcontext_test
