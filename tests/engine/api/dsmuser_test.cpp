// The user calls of the storage-manager API: the client's network address
// record, a connect that stops before the environment is opened and the
// caller's pass-phrase record at the key-store stage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmpphr.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "runtime/alloc.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmuser_test {
namespace {

// The stored address: its length word, then the 128 bytes of the record.
std::string storedAddress(dsmContext* ctx, uint32_t* length) {
  const auto* rec = static_cast<const uint8_t*>(shmQPtoP(ctx, ctx->pusrctl->uc_qclientAddr));
  if (!rec) return "(none)";
  std::memcpy(length, rec, 4);
  return std::string(reinterpret_cast<const char*>(rec + 4), DSM_REMOTE_ADDR_MAX);
}

// Up to 128 bytes are stored whole; a longer address, a negative length or
// a missing text is refused with the record as it was.
TEST(UserCalls, RemoteAddressHoldsAtMost128Bytes) {
  daktest::ObjectDbSession d(1024, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(d.ok());
  const std::string full(DSM_REMOTE_ADDR_MAX, 'a');
  ASSERT_EQ(dsmUserSetRemoteAddr(d.ctx(), DSM_REMOTE_ADDR_MAX, full.c_str()), 0);
  uint32_t length = 0;
  EXPECT_EQ(storedAddress(d.ctx(), &length), full);
  EXPECT_EQ(length, uint32_t(DSM_REMOTE_ADDR_MAX));
  const std::string longer(DSM_REMOTE_ADDR_MAX + 1, 'b');
  struct Bad {
    int32_t length;
    const char* text;
  } bad[] = {{DSM_REMOTE_ADDR_MAX + 1, longer.c_str()}, {-1, "x"}, {3, nullptr}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.length);
    EXPECT_EQ(dsmUserSetRemoteAddr(d.ctx(), b.length, b.text), DSM_S_FIELD_LENGTH);
    EXPECT_EQ(storedAddress(d.ctx(), &length), full);
    EXPECT_EQ(length, uint32_t(DSM_REMOTE_ADDR_MAX));
  }
  ASSERT_EQ(dsmUserSetRemoteAddr(d.ctx(), 3, "abc"), 0);
  EXPECT_EQ(storedAddress(d.ctx(), &length), "abc" + std::string(DSM_REMOTE_ADDR_MAX - 3, '\0'));
  EXPECT_EQ(length, 3u);
}

void* noMemory(size_t) { return nullptr; }
void* noRealloc(void*, size_t) { return nullptr; }

// A name that needs a larger block than the slot's, when no block can be
// had, fails and leaves the slot naming the block it had, still rented: the
// pool hands that block to nobody else, and a later name replaces it once.
TEST(UserCalls, ANameThatFindsNoRoomKeepsTheOldOne) {
  daktest::ObjectDbSession d(1024, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(d.ok());
  dsmContext* ctx = d.ctx();
  usrctl* u = ctx->pusrctl;
  ASSERT_EQ(dsmUserSetName(ctx, "short", &u->uc_qname), 0);
  const void* before = shmQPtoP(ctx, u->uc_qname);
  const std::string huge(size_t{16} << 20, 'y');
  ASSERT_NE(dbut_utsetmemfunctions(&noMemory, &noRealloc, &std::free), 0);
  const int rc = dsmUserSetName(ctx, huge.c_str(), &u->uc_qname);
  dbut_utsetmemfunctions(&std::malloc, &std::realloc, &std::free);
  EXPECT_EQ(rc, -1);
  const auto* name = static_cast<const char*>(shmQPtoP(ctx, u->uc_qname));
  ASSERT_EQ(name, before);
  EXPECT_STREQ(name, "short");
  EXPECT_EQ(u->uc_qusrnam, name);
  dsmStoragePool* pool = ctx->pdbcontext->privPool ? ctx->pdbcontext->privPool : pdsmStoragePool;
  void* other = stRentIt(ctx, pool, stSizeRented(ctx, const_cast<char*>(name)), 0);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other, static_cast<const void*>(name));
  stVacate(ctx, pool, other);
  const std::string longer(100, 'z');
  ASSERT_EQ(dsmUserSetName(ctx, longer.c_str(), &u->uc_qname), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(shmQPtoP(ctx, u->uc_qname))), longer);
}

// The user's name through its context tag: up to 255 characters are taken
// whole; a longer name is refused (-20020) with the name before it kept, as
// the other string tags refuse theirs (it was cut to 255 and answered 0,
// naming another user); a reader's buffer too short for the name and its
// NUL is answered -20107 with nothing of the name left in it.
TEST(UserCalls, AUserNameTooLongIsRefusedNotCut) {
  daktest::ObjectDbSession d(1024, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(d.ok());
  dsmContext* ctx = d.ctx();
  const auto read = [&](int room, std::string* out) {
    std::vector<char> buf(static_cast<size_t>(room) + 1, 'x');
    const dsmStatus_t rc = dsmContextGetString(ctx, DSM_TAGCONTEXT_USER_NAME, room, buf.data());
    buf[static_cast<size_t>(room)] = '\0';
    *out = buf.data();
    return rc;
  };
  const std::string longest(255, 'n');
  ASSERT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_USER_NAME, int(longest.size()), longest.c_str()),
            0);
  std::string got;
  ASSERT_EQ(read(512, &got), 0);
  EXPECT_EQ(got, longest);
  for (const size_t size : {size_t{256}, size_t{300}, size_t{5000}}) {
    SCOPED_TRACE(size);
    const std::string longer(size, 'o');
    EXPECT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_USER_NAME, int(longer.size()), longer.c_str()),
              DSM_S_INVALID_TAG_VALUE);
    ASSERT_EQ(read(512, &got), 0);
    EXPECT_EQ(got, longest) << "the name before the refusal stays";
    EXPECT_EQ(std::string(static_cast<const char*>(shmQPtoP(ctx, ctx->pusrctl->uc_qname))), longest)
        << "and other processes read it too";
  }
  // The length given bounds the text taken from a longer one.
  const std::string text = "someone else";
  ASSERT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_USER_NAME, 7, text.c_str()), 0);
  struct Read {
    int room;
    dsmStatus_t want;
    const char* text;
  };
  for (const Read r : {Read{8, 0, "someone"}, Read{7, DSM_S_BUFFER_TOO_SHORT, ""},
                       Read{1, DSM_S_BUFFER_TOO_SHORT, ""}}) {
    SCOPED_TRACE(r.room);
    EXPECT_EQ(read(r.room, &got), r.want);
    EXPECT_EQ(got, r.text);
  }
}

// A connect whose key-store stage cannot read the master block opens
// nothing and leaves the connection count as it found it, so the context
// can be deleted.
TEST(UserCalls, AConnectStoppedBeforeTheOpenLeavesTheCount) {
  daktest::ScratchDir dir;
  const std::string base = dir / "none";
  dsmContext* c = nullptr;
  ASSERT_EQ(dsmContextCreate(&c), 0);
  ASSERT_EQ(dbContextInit(c), 0);
  c->pdbcontext->pdbname = base.c_str();
  dsmConnectContext cc{};
  EXPECT_NE(dsmUserSecureConnect(c, "test", 0, &cc), 0);
  EXPECT_EQ(c->pdbcontext->connections, 0);
  c->pdbcontext->pdbname = nullptr;
  dbContextDelete(c);
  dsmContextDelete(c);
}

// The status of a slot is read while the environment is open; once the
// last connection closed it the slot table is gone, and the read is
// refused as every call of a context without a user (-20031), where it
// read the freed table and answered 0.
TEST(UserCalls, AdminStatusAfterTheCloseIsRefused) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeTestDb(base, 1024, daktest::typeOneAreas()), 0);
  daktest::TestDbConnection conn(base, 0x3);
  ASSERT_EQ(conn.status(), 0);
  dsmContext* ctx = conn.ctx();
  const int32_t slot = ctx->pusrctl->uc_usrnum;
  std::memcpy(ctx->pusrctl->uc_statOperation, "Testing status\0", 16);
  dsmUserAdminStatusRec r{};
  ASSERT_EQ(dsmUserAdminStatus(ctx, slot, &r), 0);
  EXPECT_EQ(r.userNumber, slot);
  EXPECT_STREQ(r.text, "Testing status");
  ASSERT_EQ(conn.disconnect(), 0);
  dsmUserAdminStatusRec after{};
  after.userNumber = -7;
  EXPECT_EQ(dsmUserAdminStatus(ctx, slot, &after), DSM_S_USER_NOT_OWNER);
  EXPECT_EQ(dsmUserAdminStatus(ctx, 0, &after), DSM_S_USER_NOT_OWNER);
  EXPECT_EQ(after.userNumber, -7);
}

// Message numbers and integer arguments, as the connect issues them.
struct Said {
  std::vector<std::pair<int, std::vector<long long>>> messages;
  static int keep(void* data, int, const char*, int number, const char*, char*, MsgArgs args) {
    std::vector<long long> ints;
    for (const MsgArg& a : args)
      if (a.kind() == MsgArg::Kind::Int) ints.push_back(a.asInt());
    static_cast<Said*>(data)->messages.push_back({number, ints});
    return 0;
  }
  const std::vector<long long>* find(int number) const {
    for (const auto& [n, ints] : messages)
      if (n == number) return &ints;
    return nullptr;
  }
};

// The caller's pass-phrase record is read at the key-store stage by its
// length, and copied by it for the open: a length past the record's room
// (written over, or set by hand) is refused (17906) before a byte past the
// record is read, as every other reader refuses it; a sound record goes on
// to the key store (the stand-in cannot load one: 15568).
TEST(UserCalls, AConnectRefusesAPassPhraseLengthPastItsRoom) {
  struct Case {
    const char* what;
    uint32_t length;  // in a record of 8 bytes' room
    bool refused;
  } cases[] = {
      {"length past the room", 4096, true},
      {"length one past the room", 9, true},
      {"length the whole room", 8, false},
      {"the text's own length", 6, false},
  };
  daktest::ScratchDir dir;
  const std::string base = dir / "keys";
  ASSERT_EQ(daktest::makeTestDb(base, 1024, daktest::typeOneAreas()), 0);
  ASSERT_EQ(daktest::markKeyStore(base), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    dsmConnectContext* cc = nullptr;
    ASSERT_EQ(dsmConnectContextCreate(nullptr, &cc), 0);
    ASSERT_EQ(dsmPassPhraseCreate(nullptr, nullptr, &cc->passPhrase, 8), 0);
    const dsmConnectField text[] = {{DSM_PP_TEXT, 6, "secret"}};
    ASSERT_EQ(dsmPassPhraseFieldsSet(nullptr, cc->passPhrase, text, 1), 0);
    cc->passPhrase->length = k.length;
    Said said;
    dsmContext* ctx = nullptr;
    const int rc = daktest::connectPrivateUser(base, "test", 0x8000, reinterpret_cast<void (*)()>(&Said::keep),
                                               &said, 0, &ctx, 1, cc);
    EXPECT_NE(rc, 0);
    const auto* past = said.find(17906);
    if (k.refused) {
      ASSERT_NE(past, nullptr);
      EXPECT_EQ(*past, (std::vector<long long>{k.length, 8}));
      EXPECT_EQ(said.find(15568), nullptr);
    } else {
      EXPECT_EQ(past, nullptr);
      EXPECT_NE(said.find(15568), nullptr);
    }
    EXPECT_EQ(cc->passPhrase, nullptr);  // wiped and deleted by the connect
    EXPECT_EQ(ctx->pdbcontext->connections, 0);
    dbContextDelete(ctx);
    dsmContextDelete(ctx);
    dsmConnectContextDelete(nullptr, &cc);
  }
}

}  // namespace
}  // namespace dsmuser_test
}  // namespace dak
