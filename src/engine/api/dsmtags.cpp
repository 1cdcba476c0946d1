// The storage-manager context tags: one table row per integer tag (where
// it lands, its width, whether it may be set and read, and the rule of a
// setter or getter that does more than store and read the field), the
// string tags, and the pointer and function tags.
//
// Dispatch of the integer and string setters, in order: tag 66 (integer
// only) resets the signal handlers and answers 0 even without a context; a
// null context -20017; a context without a database context gets one
// (dbContextInit: -20016 when the pool has no room); a user tag (one million
// and above, and tag 100) without a user slot -20018; an unknown tag -20019.
// The getters: -20017 without a context or database context, -20018 for a
// user tag without a slot, -20019 for a tag that cannot be read.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <type_traits>

#include <sys/time.h>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmint.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmpphr.h"
#include "engine/api/dsmuser.h"
#include "engine/api/fma.h"
#include "engine/env/apinesting.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbpphr.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/paths.h"
#include "engine/env/shpool.h"

namespace dak {

namespace {

void (*signalReset)() = nullptr;

constexpr int32_t kMaxBuffersTotal = 1000000000;  // -B plus -B2
constexpr int32_t kMaxTempBuffers = 100000000;     // -Bt
constexpr int32_t kMinTempBuffers = 10;
constexpr int32_t kLargeKeySize = 1991;
constexpr int kMsgUserNamed = 7129;
// The master block's replication-role byte (1 source, 2 target).
constexpr size_t kMbReplRoleOffset = 202;

// User types of the context (16-bit codes).
constexpr int32_t kTypeBroker = 0x01;
constexpr int32_t kTypeServer = 0x02;
constexpr int32_t kTypeSelfServing = 0x04;
constexpr int32_t kTypeSelfServingBatch = 0x44;
constexpr int32_t kTypeSqlServerCode = 0x0D00;
constexpr int32_t kTypeReplAgentCode = 0x0A00;

// kInCrash: the calling user's row of the forced-crash table.
enum Place : uint8_t { kNowhere, kInCtx, kInShm, kInUser, kInCrash };
enum : uint8_t {
  kSet = 1,      // dsmContextSetLong accepts it
  kGet = 2,      // dsmContextGetLong reads it
  kBool = 4,     // stored and read as 0 or 1
  kNeedsUser = 8,  // a user slot is needed although the tag is below one million
  // The open laid out the shared memory or chose its durability by it:
  // refused once the database is open (an array sized for the old value
  // would be written past, a slot table walked past its end, the log
  // left off under a running database, the extents opened later taking
  // another I/O kind than those already open).
  kOpenFixed = 16,
};

using SetFn = dsmStatus_t (*)(dsmContext*, dbcontext*, int32_t);
using GetFn = dsmStatus_t (*)(dsmContext*, dbcontext*, int32_t*);

struct LongTag {
  dsmTagId_t tag;
  const char* name;  // the option that feeds it, or its role
  Place place;
  uint16_t offset;
  uint8_t width;     // bytes of the field
  bool isSigned;
  uint8_t flags;
  SetFn set;         // null: store the value into the field
  GetFn get;         // null: read the field
};

#define IN_CTX(f) kInCtx, offsetof(dbcontext, f), sizeof(dbcontext::f), \
                  std::is_signed_v<decltype(dbcontext::f)>
#define IN_SHM(f) kInShm, offsetof(dbshm, f), sizeof(dbshm::f), \
                  std::is_signed_v<decltype(dbshm::f)>
#define IN_USR(f) kInUser, offsetof(usrctl, f), sizeof(usrctl::f), \
                  std::is_signed_v<decltype(usrctl::f)>
#define IN_CRASH(f) kInCrash, offsetof(bkCrashEntry, f), sizeof(bkCrashEntry::f), \
                    std::is_signed_v<decltype(bkCrashEntry::f)>
#define NOWHERE kNowhere, 0, 0, false

// Null for a field that is not there (a crash-test tag without a row).
uint8_t* baseOf(dsmContext* ctx, dbcontext* db, Place place) {
  switch (place) {
    case kInCtx: return reinterpret_cast<uint8_t*>(db);
    case kInShm: return reinterpret_cast<uint8_t*>(db->pdbpub);
    case kInUser: return reinterpret_cast<uint8_t*>(ctx->pusrctl);
    case kInCrash: return reinterpret_cast<uint8_t*>(bkCrashEntryOf(ctx));
    default: return nullptr;
  }
}

// Stores the low bits of `v` that fit the field (64-bit fields sign-extend).
void store(uint8_t* base, const LongTag& t, int64_t v) {
  uint8_t* p = base + t.offset;
  switch (t.width) {
    case 1: { uint8_t x = static_cast<uint8_t>(v); std::memcpy(p, &x, 1); break; }
    case 2: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); break; }
    case 8: std::memcpy(p, &v, 8); break;
  }
}

int64_t load(const uint8_t* base, const LongTag& t) {
  const uint8_t* p = base + t.offset;
  switch (t.width) {
    case 1: { uint8_t x; std::memcpy(&x, p, 1); return t.isSigned ? int8_t(x) : int64_t(x); }
    case 2: { uint16_t x; std::memcpy(&x, p, 2); return t.isSigned ? int16_t(x) : int64_t(x); }
    case 4: { uint32_t x; std::memcpy(&x, p, 4); return t.isSigned ? int32_t(x) : int64_t(x); }
    case 8: { int64_t x; std::memcpy(&x, p, 8); return x; }
  }
  return 0;
}

const MSTRBLK* masterOf(const dbcontext* db) { return db->pmstrblk; }
uint8_t masterByte(const dbcontext* db, size_t off) {
  const MSTRBLK* m = masterOf(db);
  return m ? reinterpret_cast<const uint8_t*>(m)[off] : 0;
}

// ---- setters and getters that do more than store -----------------------------

dsmStatus_t setAccessEnv(dsmContext*, dbcontext* db, int32_t v) {
  if (v != 1 && v != 2 && v != 4 && v != 16) return DSM_S_INVALID_TAG_VALUE;
  db->accessEnv = v;
  if (v == 2 && (db->usrType & kTypeServer)) db->usrType |= kTypeSqlServerCode;
  return DSM_S_SUCCESS;
}

dsmStatus_t setUserTypeMode(dsmContext*, dbcontext* db, int32_t mode) {
  dbshm& s = *db->pdbpub;
  switch (mode) {
    case 1: db->usrType = kTypeBroker; break;
    case 2:
      db->usrType = kTypeSelfServing;
      s.bithold = 0;
      s.bistall = 0;
      break;
    case 3:
    case 5:
      db->usrType = 0;
      db->singleUsr = 1;
      db->shmemFlag = 1;
      s.totalUsers = 1;
      s.bistall = 0;
      if (mode == 5) db->privLatches = 1;
      break;
    case 4: db->usrType = kTypeServer; break;
    case 6:
    case 7: db->usrType = kTypeSelfServingBatch; break;
    default: return DSM_S_INVALID_TAG_VALUE;
  }
  return DSM_S_SUCCESS;
}

dsmStatus_t setServers(dsmContext*, dbcontext* db, int32_t v) {
  db->pdbpub->maxServs = v;
  db->pdbpub->totalUsers = db->pdbpub->users + v;
  return DSM_S_SUCCESS;
}

dsmStatus_t setUsers(dsmContext*, dbcontext* db, int32_t v) {
  db->pdbpub->users = v;
  db->pdbpub->totalUsers = v + db->pdbpub->maxServs;
  return DSM_S_SUCCESS;
}

dsmStatus_t setReliable(dsmContext*, dbcontext* db, int32_t v) {
  db->pdbpub->raw = v != 0 ? 0 : db->pdbpub->integ;
  return DSM_S_SUCCESS;
}

dsmStatus_t setCrash(dsmContext*, dbcontext* db, int32_t v) {
  dbshm& s = *db->pdbpub;
  if (v != 0) {
    s.integ = 1;
  } else {
    s.integ = 0;
    s.raw = 0;
    s.bithold = 0;
    s.bistall = 0;
  }
  return DSM_S_SUCCESS;
}

// -B and -B2 together stay within kMaxBuffersTotal; a refused value is not
// stored.
dsmStatus_t setBuffers(dsmContext*, dbcontext* db, int32_t v) {
  if (int64_t{v} + db->pdbpub->buf2Num > kMaxBuffersTotal) return DSM_S_FAILURE;
  db->pdbpub->bufNum = v;
  return DSM_S_SUCCESS;
}

dsmStatus_t setBuffers2(dsmContext*, dbcontext* db, int32_t v) {
  if (int64_t{db->pdbpub->bufNum} + v > kMaxBuffersTotal) return DSM_S_FAILURE;
  db->pdbpub->buf2Num = v;
  return DSM_S_SUCCESS;
}

dsmStatus_t setShutdown(dsmContext*, dbcontext* db, int32_t v) {
  if (v < 0 || v > 2) return DSM_S_INVALID_TAG_VALUE;
  db->pdbpub->shutdownFlag = static_cast<uint8_t>(v);
  return DSM_S_SUCCESS;
}

dsmStatus_t setCurUser(dsmContext* ctx, dbcontext* db, int32_t v) {
  if (v == -1 && ctx->pusrctl) v = ctx->pusrctl->uc_usrnum;
  db->curUserNum = v;
  return DSM_S_SUCCESS;
}

bool isBroker(const dbcontext* db) { return (db->usrType & kTypeBroker) != 0; }

dsmStatus_t setBithold(dsmContext* ctx, dbcontext* db, int32_t v) {
  dbshm& s = *db->pdbpub;
  // Set again once the log is open (the driver does after its connect), the
  // megabytes become blocks as the open makes them: taken as blocks, -bithold
  // 3 would stop the database at its first growth of the log.
  if (s.integ && (db->singleUsr || isBroker(db))) {
    const int64_t megabytes = (v >= 1 && v <= 3) || v < 0 ? 3 : v;
    s.bithold = rlBitholdBlocks(ctx, megabytes);
  }
  return DSM_S_SUCCESS;
}

dsmStatus_t setBistall(dsmContext*, dbcontext* db, int32_t v) {
  dbshm& s = *db->pdbpub;
  if (s.bithold && (!db->singleUsr || isBroker(db))) s.bistall = v != 0 ? 1 : 0;
  return DSM_S_SUCCESS;
}

dsmStatus_t setEro(dsmContext*, dbcontext* db, int32_t v) {
  if (!isBroker(db) && (db->usrType & 0xFF00) != kTypeReplAgentCode) return DSM_S_ERO_REFUSED;
  db->pdbpub->extReadOnly = static_cast<uint8_t>(v);
  return DSM_S_SUCCESS;
}

dsmStatus_t getEro(dsmContext*, dbcontext* db, int32_t* out) {
  *out = static_cast<int8_t>(db->pdbpub->extReadOnly);
  return DSM_S_SUCCESS;
}

dsmStatus_t setUserType(dsmContext*, dbcontext* db, int32_t v) {
  db->usrType = v & 0xFFFF;
  return DSM_S_SUCCESS;
}

dsmStatus_t getReplRole(dsmContext*, dbcontext* db, int32_t* out) {
  *out = masterByte(db, kMbReplRoleOffset);
  return DSM_S_SUCCESS;
}

// STANDIN: the server-control table comes with the broker's server choice;
// until then there is no broker entry and both of its words read 0.
dsmStatus_t getNoBrokerEntry(dsmContext*, dbcontext*, int32_t* out) {
  *out = 0;
  return DSM_S_SUCCESS;
}

dsmStatus_t getAiOn(dsmContext* ctx, dbcontext*, int32_t* out) {
  *out = rlaiqon(ctx) == 1 ? 1 : 0;
  return DSM_S_SUCCESS;
}

// STANDIN: the plug-in registration list comes with the plug-in layer;
// with no plug-in registered the word reads 0.
dsmStatus_t getPluginWord(dsmContext*, dbcontext*, int32_t* out) {
  *out = 0;
  return DSM_S_SUCCESS;
}

dsmStatus_t getSessionTimeout(dsmContext*, dbcontext* db, int32_t* out) {
  *out = db->pssl ? db->pssl->sessionTimeout : 0;
  return DSM_S_SUCCESS;
}

dsmStatus_t getNoSessionCache(dsmContext*, dbcontext* db, int32_t* out) {
  *out = db->pssl && db->pssl->noSessionCache ? 1 : 0;
  return DSM_S_SUCCESS;
}

// Tags 101 and 121: a word of the status record, under its latch.
dsmStatus_t statusWord(dsmContext* ctx, const char* api, int32_t* word, int32_t* in,
                       int32_t* out) {
  dbcontext* db = ctx->pdbcontext;
  return dsmBracket(ctx, api, [&] {
    latPrivLatch(ctx, &db->status.latch);
    if (in) *word = *in;
    if (out) *out = *word;
    latFreePrivLatch(ctx, &db->status.latch);
    return DSM_S_SUCCESS;
  });
}

dsmStatus_t setStatus1(dsmContext* ctx, dbcontext* db, int32_t v) {
  return statusWord(ctx, "dsmContextSetLong", &db->status.word1, &v, nullptr);
}
dsmStatus_t setStatus2(dsmContext* ctx, dbcontext* db, int32_t v) {
  return statusWord(ctx, "dsmContextSetLong", &db->status.word2, &v, nullptr);
}
dsmStatus_t getStatus1(dsmContext* ctx, dbcontext* db, int32_t* out) {
  return statusWord(ctx, "dsmContextGetLong", &db->status.word1, nullptr, out);
}
dsmStatus_t getStatus2(dsmContext* ctx, dbcontext* db, int32_t* out) {
  return statusWord(ctx, "dsmContextGetLong", &db->status.word2, nullptr, out);
}

dsmStatus_t setDbType(dsmContext*, dbcontext* db, int32_t v) {
  if (v != 1 && v != 27) return DSM_S_FAILURE;
  db->dbCode = v;
  return DSM_S_SUCCESS;
}

// -Bt is held within [10, 100000000]; a value outside is stored at the
// nearer limit and answered with -1.
dsmStatus_t setTempBuffers(dsmContext*, dbcontext* db, int32_t v) {
  if (v > kMaxTempBuffers) {
    db->pdbpub->btbuf = kMaxTempBuffers;
    return DSM_S_FAILURE;
  }
  if (v < kMinTempBuffers) {
    db->pdbpub->btbuf = kMinTempBuffers;
    return DSM_S_FAILURE;
  }
  db->pdbpub->btbuf = v;
  return DSM_S_SUCCESS;
}

dsmStatus_t setTempBlockSize(dsmContext*, dbcontext* db, int32_t v) {
  db->pdbpub->tmpDbBlkSize = v == 8 ? 8192 : v == 4 ? 4096 : 1024;
  return DSM_S_SUCCESS;
}

// Before the open the value waits for it; once open, the database's block
// size and its Large Keys feature fixed the size (as the open sets it), and
// a raise past them would build and store keys its blocks are not laid out
// for.
dsmStatus_t setMaxKeySize(dsmContext*, dbcontext* db, int32_t v) {
  if (v != kLargeKeySize) return DSM_S_SUCCESS;
  if (const MSTRBLK* m = masterOf(db)) {
    if (dbMaxKeySize(db->pdbpub->blockSize, mbFeatureEnabled(m, FMA_LARGE_KEYS)) != kLargeKeySize)
      return DSM_S_FAILURE;
  }
  db->pdbpub->maxKeySize = kLargeKeySize;
  return DSM_S_SUCCESS;
}

dsmStatus_t setTxeSkipLimit(dsmContext*, dbcontext* db, int32_t v) {
  if (v >= 0) db->pdbpub->txeSkipLimit = v;
  return DSM_S_SUCCESS;
}

dsmStatus_t getDbRecid(dsmContext*, dbcontext* db, int32_t* out) {
  *out = db->pmstrblk ? db->pmstrblk->mb_dbrecid : 0;
  return DSM_S_SUCCESS;
}

dsmStatus_t getMbFlagBit9(dsmContext*, dbcontext* db, int32_t* out) {
  uint16_t w = 0;
  if (db->pmstrblk) std::memcpy(&w, reinterpret_cast<const uint8_t*>(db->pmstrblk) + 34, 2);
  *out = (w >> 9) & 1;
  return DSM_S_SUCCESS;
}

dsmStatus_t setIpver(dsmContext*, dbcontext* db, int32_t v) {
  db->ipver = v == 4 || v == 6 ? v : 0;
  return DSM_S_SUCCESS;
}

dsmStatus_t nestUp(dsmContext*, dbcontext* db, int32_t) {
  db->apiNesting++;
  return DSM_S_SUCCESS;
}

dsmStatus_t nestDown(dsmContext*, dbcontext* db, int32_t) {
  db->apiNesting--;
  return DSM_S_SUCCESS;
}

dsmStatus_t setFlag131(dsmContext*, dbcontext* db, int32_t v) {
  db->pdbpub->flag131 = static_cast<uint8_t>(v);
  db->flag132 = static_cast<uint8_t>(v);
  return DSM_S_SUCCESS;
}

dsmStatus_t setLockTimeout(dsmContext* ctx, dbcontext*, int32_t v) {
  ctx->pusrctl->uc_lockTimeout = v < 0 ? 0 : v;
  return DSM_S_SUCCESS;
}

// The slot keeps the count asked for; the buffer pool grants the quota
// (held to -Bpmax and a quarter of -B; 0 gives it back). The nesting count
// is raised around the grant so that it is not taken for an outside
// caller's.
dsmStatus_t setPrivROBuffers(dsmContext* ctx, dbcontext* db, int32_t v) {
  const dbApiNesting nesting(db);
  ctx->pusrctl->uc_privROBuffers = v;
  return bmGetPrivROBuffers(ctx, v);
}

dsmStatus_t setDisconnecting(dsmContext* ctx, dbcontext*, int32_t v) {
  if (v != 1) return DSM_S_FAILURE;
  ctx->pusrctl->uc_disconnecting = 1;
  return DSM_S_SUCCESS;
}

dsmStatus_t setSlotUserType(dsmContext* ctx, dbcontext*, int32_t v) {
  ctx->pusrctl->uc_usertype = static_cast<uint16_t>(v == 6 ? 0x2A40 : v == 7 ? 0x2B40 : v);
  return DSM_S_SUCCESS;
}

// Stamps the audit-policy time stamp so that the next cache load reloads
// the policies.
dsmStatus_t setAuditStamp(dsmContext* ctx, dbcontext* db, int32_t) {
  return dsmBracket(ctx, "dsmContextSetLong", [&] {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return static_cast<dsmStatus_t>(-1);
    const int64_t ms = int64_t{tv.tv_sec} * 1000 + (tv.tv_usec + 500) / 1000;
    latPrivLatch(ctx, &db->pdbpub->auditLatch);
    db->pdbpub->auditStampMs = static_cast<int32_t>(static_cast<uint32_t>(ms));
    latFreePrivLatch(ctx, &db->pdbpub->auditLatch);
    return DSM_S_SUCCESS;
  });
}

dsmStatus_t setOnAiStall(dsmContext*, dbcontext* db, int32_t) {
  db->pdbpub->aistall = 1;
  return DSM_S_SUCCESS;
}
dsmStatus_t setOnForce(dsmContext*, dbcontext* db, int32_t) {
  db->force = 1;
  return DSM_S_SUCCESS;
}
dsmStatus_t setOnShmem(dsmContext*, dbcontext* db, int32_t) {
  db->shmemFlag = 1;
  return DSM_S_SUCCESS;
}

// ---- the table ---------------------------------------------------------------

constexpr uint8_t S = kSet, G = kGet, SG = kSet | kGet;

const LongTag kLongTags[] = {
    {2, "access environment", IN_CTX(accessEnv), SG, setAccessEnv, nullptr},
    {3, "user type mode", IN_CTX(usrType), SG | kOpenFixed, setUserTypeMode, nullptr},
    {4, "-rc", IN_CTX(runMode), SG, nullptr, nullptr},
    {12, "-Ma", IN_SHM(maxClnts), SG | kOpenFixed, nullptr, nullptr},
    {13, "-Mn", IN_SHM(maxServs), S | kOpenFixed, setServers, nullptr},
    {14, "-Mi", IN_CTX(minNumServ), S, nullptr, nullptr},
    {15, "-minport", IN_CTX(minport), S, nullptr, nullptr},
    {16, "-maxport", IN_CTX(maxport), S, nullptr, nullptr},
    {17, "-Mp", IN_CTX(mp), S, nullptr, nullptr},
    {18, "-Mpb", IN_CTX(mpb), S, nullptr, nullptr},
    {19, "-Mm", IN_SHM(ipcBufSiz), S, nullptr, nullptr},
    {20, "-aibufs", IN_SHM(numAIBufs), SG | kOpenFixed, nullptr, nullptr},
    {21, "-aistall", IN_SHM(aistall), S, setOnAiStall, nullptr},
    {22, "-bibufs", IN_SHM(numBIBufs), S | kOpenFixed, nullptr, nullptr},
    {23, "reliable writes", IN_SHM(raw), S | kOpenFixed, setReliable, nullptr},
    {24, "-G", IN_SHM(agetime), S, nullptr, nullptr},
    {25, "-Mf", IN_SHM(tmEndDelay), S, nullptr, nullptr},
    {26, "-B", IN_SHM(bufNum), S | kOpenFixed, setBuffers, nullptr},
    {27, "crash protection", IN_SHM(integ), S | kOpenFixed, setCrash, nullptr},
    {28, "-directio", IN_SHM(directio), S | kOpenFixed, nullptr, nullptr},
    {29, "-L", IN_SHM(locks), SG | kOpenFixed, nullptr, nullptr},
    {30, "-hash", IN_SHM(hshPrim), S | kOpenFixed, nullptr, nullptr},
    {31, "-F", IN_CTX(force), S, setOnForce, nullptr},
    {32, "-pwqdelay", IN_SHM(pwqdelay), S, nullptr, nullptr},
    {33, "-pwqmin", IN_SHM(pwqmin), S, nullptr, nullptr},
    {34, "-pwsdelay", IN_SHM(pwsdelay), S, nullptr, nullptr},
    {35, "-pwscan", IN_SHM(pwscan), S, nullptr, nullptr},
    {36, "-pwwmax", IN_SHM(pwwmax), S, nullptr, nullptr},
    {37, "-Mxs", IN_SHM(mxs), S | kOpenFixed, nullptr, nullptr},
    {38, "-spin", IN_SHM(spin), S, nullptr, nullptr},
    {39, "-mux", IN_SHM(mux), S, nullptr, nullptr},
    {40, "-nap", IN_SHM(minMTNap), S, nullptr, nullptr},
    {41, "-napmax", IN_SHM(maxMTNap), S, nullptr, nullptr},
    {45, "shutdown state", IN_SHM(shutdownFlag), SG, setShutdown, nullptr},
    {46, "shared memory", IN_CTX(shmemFlag), S | kOpenFixed, setOnShmem, nullptr},
    {47, "-n", IN_SHM(users), S | kOpenFixed, setUsers, nullptr},
    {48, "-semsets", IN_SHM(semsets), S | kOpenFixed, nullptr, nullptr},
    {49, "shared word 49", IN_SHM(word49), G, nullptr, nullptr},
    {50, "shared word 50", IN_SHM(word50), G, nullptr, nullptr},
    {51, "shutdown phase 1", IN_SHM(shutdownPhase1), SG, nullptr, nullptr},
    {52, "shutdown phase 2", IN_SHM(shutdownPhase2), SG, nullptr, nullptr},
    {53, "-basetable", IN_SHM(tableBase), S | kOpenFixed, nullptr, nullptr},
    {54, "-tablerangesize", IN_SHM(tableRange), S | kOpenFixed, nullptr, nullptr},
    {55, "-baseindex", IN_SHM(indexBase), S | kOpenFixed, nullptr, nullptr},
    {56, "-indexrangesize", IN_SHM(indexRange), S | kOpenFixed, nullptr, nullptr},
    {57, "current user number", IN_CTX(curUserNum), S, setCurUser, nullptr},
    {59, "temporary files unlinked", IN_CTX(predict), SG | kBool, nullptr, nullptr},
    {60, "-bithold", IN_SHM(bithold), S, setBithold, nullptr},
    {61, "-bistall", IN_SHM(bistall), S, setBistall, nullptr},
    {62, "user table", IN_SHM(userTable), G, nullptr, nullptr},
    {64, "API nesting", IN_CTX(apiNesting), G, nullptr, nullptr},
    {65, "-ttwrdrul", IN_CTX(ttwrdrul), S, nullptr, nullptr},
    {67, "-SQLStack", IN_CTX(sqlStack), G, nullptr, nullptr},
    {68, "-SQLStmtCache", IN_CTX(sqlStmtCache), G, nullptr, nullptr},
    {69, "-SQLCursors", IN_CTX(sqlCursors), G, nullptr, nullptr},
    {70, "-SQLTempStoreBuff", IN_CTX(sqlTempStoreBuff), G, nullptr, nullptr},
    {71, "-SQLTempStoreDisk", IN_CTX(sqlTempStoreDisk), G, nullptr, nullptr},
    {72, "-SQLTempStorePageSize", IN_CTX(sqlTempStorePageSize), G, nullptr, nullptr},
    {74, "-ERO", IN_SHM(extReadOnly), SG, setEro, getEro},
    {77, "connections allowed", IN_SHM(connectionsAllowed), S, nullptr, nullptr},
    {78, "shared flag 78", IN_SHM(flag78), S | kBool, nullptr, nullptr},
    {79, "shared flag 79", IN_SHM(flag79), S | kBool, nullptr, nullptr},
    {80, "shared word 80", IN_SHM(word80), S, nullptr, nullptr},
    {81, "user type", IN_CTX(usrType), S, setUserType, nullptr},
    {82, "-pinshm", IN_SHM(pinshm), S, nullptr, nullptr},
    {83, "quiet-point state", IN_SHM(quietState), G, nullptr, nullptr},
    {84, "user slots in total", IN_SHM(totalUsers), G, nullptr, nullptr},
    {85, "replication role", NOWHERE, G, nullptr, getReplRole},
    {86, "broker group", NOWHERE, G, nullptr, getNoBrokerEntry},
    {87, "broker word", NOWHERE, G, nullptr, getNoBrokerEntry},
    {88, "after-imaging on", NOWHERE, G, nullptr, getAiOn},
    {90, "plug-in word", NOWHERE, G, nullptr, getPluginWord},
    {91, "network encryption", IN_SHM(sslEnabled), G | kBool, nullptr, nullptr},
    {97, "-sessiontimeout", NOWHERE, G, nullptr, getSessionTimeout},
    {99, "-nosessioncache", NOWHERE, G, nullptr, getNoSessionCache},
    {100, "user spare byte", IN_USR(uc_spare), S | kNeedsUser, nullptr, nullptr},
    {101, "status word 1", IN_CTX(status.word1), SG, setStatus1, getStatus1},
    {102, "database type", IN_CTX(dbCode), SG | kOpenFixed, setDbType, nullptr},
    {103, "-Bt", IN_SHM(btbuf), SG | kOpenFixed, setTempBuffers, nullptr},
    {105, "-tmpbsize", IN_SHM(tmpDbBlkSize), SG | kOpenFixed, setTempBlockSize, nullptr},
    {106, "-maxxids", IN_SHM(maxxids), G, nullptr, nullptr},
    {108, "-aiarcinterval", IN_CTX(aiArcInterval), SG, nullptr, nullptr},
    {109, "-aiarcdircreate", IN_CTX(aiArcDirCreate), SG, nullptr, nullptr},
    {110, "key-store option", IN_SHM(keyStoreOption), SG, nullptr, nullptr},
    {111, "maximum key size", IN_SHM(maxKeySize), SG, setMaxKeySize, nullptr},
    {112, "-maxAreas", IN_CTX(maxAreas), S | kOpenFixed, nullptr, nullptr},
    {113, "block size", IN_SHM(blockSize), G, nullptr, nullptr},
    {114, "-shmsegsize", IN_CTX(shmSegSize), S, nullptr, nullptr},
    {116, "-TXESkipLimit", IN_SHM(txeSkipLimit), S, setTxeSkipLimit, nullptr},
    {117, "database row id", NOWHERE, G, nullptr, getDbRecid},
    {118, "-lkrela", IN_SHM(lkrela), S, nullptr, nullptr},
    {119, "master flag bit 9", NOWHERE, G, nullptr, getMbFlagBit9},
    {120, "-ipver", IN_CTX(ipver), SG, setIpver, nullptr},
    {121, "status word 2", IN_CTX(status.word2), SG, setStatus2, getStatus2},
    {122, "API nesting up", IN_CTX(apiNesting), S, nestUp, nullptr},
    {123, "API nesting down", IN_CTX(apiNesting), S, nestDown, nullptr},
    {125, "-B2", IN_SHM(buf2Num), S | kOpenFixed, setBuffers2, nullptr},
    {127, "kill wait limit", IN_SHM(killWaitLimit), SG, nullptr, nullptr},
    {129, "-ecsize", IN_SHM(ecSize), S, nullptr, nullptr},
    {130, "encryption cache hash", IN_SHM(ecHash), S, nullptr, nullptr},
    {131, "shared flag 131", IN_SHM(flag131), S, setFlag131, nullptr},
    {132, "context flag 132", IN_CTX(flag132), SG, nullptr, nullptr},
    {133, "broker pid", IN_SHM(brokerPid), G, nullptr, nullptr},
    {134, "-schlockwq", IN_SHM(schlockwq), S, nullptr, nullptr},
    {1000001, "lock-wait timeout", IN_USR(uc_lockTimeout), SG, setLockTimeout, nullptr},
    {1000004, "user word", IN_USR(uc_word1000004), S, nullptr, nullptr},
    // The crash hooks' row (engine/storage/bkio.h): the write count is the
    // mode (1 random tries from the seed, N > 1 the Nth write try, -N the
    // Nth transaction end), the back-off flag 1 exits before a backout.
    // Without a row nothing is stored and the answer is 0: the connect
    // road sets them on every connection.
    {1000005, "crash-test writes", IN_CRASH(mode), S, nullptr, nullptr},
    {1000006, "crash-test seed", IN_CRASH(seed), S, nullptr, nullptr},
    {1000007, "crash-test back-off", IN_CRASH(backout), S, nullptr, nullptr},
    {1000008, "private read-only buffers", IN_USR(uc_privROBuffers), S, setPrivROBuffers,
     nullptr},
    {1000009, "wait for locked records", IN_USR(uc_waitLocked), SG | kBool, nullptr, nullptr},
    {1000010, "user number", IN_USR(uc_usrnum), G, nullptr, nullptr},
    {1000011, "disconnecting", IN_USR(uc_disconnecting), SG | kBool, setDisconnecting, nullptr},
    {1000012, "user -ERO", IN_USR(uc_ero), SG | kBool, nullptr, nullptr},
    {1000013, "user slot type", IN_USR(uc_usertype), S, setSlotUserType, nullptr},
    {1000014, "replication connection", IN_USR(uc_replConn), G, nullptr, nullptr},
    {1000015, "schema time stamp", IN_USR(uc_schemaStamp), SG, nullptr, nullptr},
    {1000016, "audit-policy stamp", IN_SHM(auditStampMs), S, setAuditStamp, nullptr},
    {1000017, "statement caching", IN_USR(uc_stmtCaching), SG, nullptr, nullptr},
    {1000020, "schema update", IN_USR(uc_schemaUpdate), SG | kBool, nullptr, nullptr},
};

const LongTag* findLong(dsmTagId_t tag) {
  for (const LongTag& t : kLongTags)
    if (t.tag == tag) return &t;
  return nullptr;
}

bool needsUser(dsmTagId_t tag) {
  if (tag >= DSM_TAG_USER_BASE) return true;
  const LongTag* t = findLong(tag);
  return t && (t->flags & kNeedsUser);
}

// Whether the context holds its user slot: a context that kept the slot
// of a connection since ended (a copy made with the user) would read or
// change the slot's next user, as the bracket's entry check refuses too.
bool holdsSlot(const dsmContext* ctx) {
  const usrctl* u = ctx->pusrctl;
  return u && u->uc_inuse && u->uc_incarnation == ctx->ownerId;
}

// The common head of the setters: 0 with *db set, or the refusal.
dsmStatus_t setHead(dsmContext* ctx, dsmTagId_t tag, dbcontext** db) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (const dsmStatus_t rc = dbContextInit(ctx); rc != DSM_S_SUCCESS) return rc;
  if (needsUser(tag) && !holdsSlot(ctx)) return DSM_S_INVALID_USER;
  *db = ctx->pdbcontext;
  return DSM_S_SUCCESS;
}

dsmStatus_t getHead(dsmContext* ctx, dsmTagId_t tag, dbcontext** db) {
  if (!ctx || !ctx->pdbcontext) return DSM_S_INVALID_CONTEXT;
  if (needsUser(tag) && !holdsSlot(ctx)) return DSM_S_INVALID_USER;
  *db = ctx->pdbcontext;
  return DSM_S_SUCCESS;
}

// ---- string tags -------------------------------------------------------------

enum StringTag : dsmTagId_t {
  kStrDbName = 1,
  kStrNetwork = 9,
  kStrHost = 10,
  kStrService = 11,
  kStrIgnored1 = 42,
  kStrIgnored2 = 43,
  kStrCertStore = 92,
  kStrKeyAliasPassword = 93,
  kStrKeyAlias = 94,
  kStrKeyStorePassword = 95,
  kStrKeyStorePath = 96,
  kStrCiphers = 98,
  kStrTempDir = 104,
  kStrAiArcDir = 107,
  kStrPassPhrase = 126,
  kStrUserName = 1000002,
  kStrIgnoredUser = 1000003,
};

constexpr size_t kMaxTempDir = 255;
constexpr size_t kMaxAiArcDir = 254;
constexpr size_t kMaxUserName = 255;

// The bytes of `text` a setter takes: at most `length`, up to a NUL.
size_t givenLength(const char* text, int length) {
  return text && length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
}

// A copy of at most `length` bytes of `text` (up to a NUL) in the database
// context's pool.
const char* poolCopy(dsmContext* ctx, dbcontext* db, int length, const char* text) {
  const size_t n = givenLength(text, length);
  char* c = static_cast<char*>(stGetIt(ctx, db->privPool, n + 1, 0));
  if (!c) return nullptr;
  if (n) std::memcpy(c, text, n);
  c[n] = '\0';
  return c;
}

dsmStatus_t setPoolText(dsmContext* ctx, dbcontext* db, int length, const char* text,
                        const char** field) {
  const char* c = poolCopy(ctx, db, length, text);
  if (!c) return DSM_S_NO_STORAGE;
  *field = c;
  return DSM_S_SUCCESS;
}

// Tag 126: the pass phrase for spawned processes, scrambled in the shared
// block's record. A replaced record is wiped before it goes back to the
// pool; a record whose scrambling failed is wiped and the old pass phrase,
// still scrambled, stays in force.
dsmStatus_t setPassPhrase(dsmContext* ctx, dbcontext* db, int length, const char* text) {
  dbshm& s = *db->pdbpub;
  auto* old = static_cast<dbPassPhraseRec*>(shmQPtoP(ctx, s.qpassPhrase));
  if (!old) return DSM_S_NO_PASSPHRASE_REC;
  // A length past the record's room (said by the look-up) is not followed
  // into the bytes after it.
  if (!dsmPassPhraseShared(ctx, &s)) return DSM_S_NO_PASSPHRASE_REC;
  const uint32_t n = text && length > 0 ? static_cast<uint32_t>(strnlen(text, length)) : 0;
  dbPassPhraseRec* rec = old;
  // Keep the old record, head (length, kind, nonce) and scrambled text
  // whatever its length, to put back if scrambling fails in place: the old
  // pass phrase stays in force.
  const size_t kept = sizeof *old + old->length;
  std::unique_ptr<uint8_t[]> keep(new (std::nothrow) uint8_t[kept]);
  if (!keep) return DSM_S_NO_STORAGE;
  uint8_t* saved = keep.get();
  std::memcpy(saved, old, kept);
  if (n > old->capacity) {
    void* p = stRentIt(ctx, pdsmStoragePool, n + sizeof(dbPassPhraseRec), 0);
    if (!p) {
      explicit_bzero(saved, kept);
      return DSM_S_NO_STORAGE;
    }
    rec = new (p) dbPassPhraseRec{};
    rec->pool = reinterpret_cast<uintptr_t>(pdsmStoragePool);
    rec->capacity = n;
  }
  explicit_bzero(rec->text(), rec->capacity);
  if (n) std::memcpy(rec->text(), text, n);
  rec->length = n;
  rec->kind = 1;
  const int rc = dbPassPhraseObfuscate(ctx, rec);
  if (rc != 0) {
    // The clear text must not stay behind in either record.
    explicit_bzero(rec->text(), rec->capacity);
    if (rec != old) {
      explicit_bzero(rec, sizeof *rec);
      stVacate(ctx, pdsmStoragePool, rec);
    } else {
      std::memcpy(old, saved, kept);
    }
    explicit_bzero(saved, kept);
    return rc;
  }
  explicit_bzero(saved, kept);
  if (rec != old) {
    s.qpassPhrase = shmPtoQP(ctx, rec);
    dsmPassPhraseSharedOwned(rec);
    explicit_bzero(old, sizeof *old + old->capacity);
    stVacate(ctx, pdsmStoragePool, old);
  }
  return DSM_S_SUCCESS;
}

dsmStatus_t getPassPhrase(dsmContext* ctx, dbcontext* db, int bufferLength, char* buffer) {
  const dbPassPhraseRec* rec = dsmPassPhraseShared(ctx, db->pdbpub);
  if (!rec) return DSM_S_NO_PASSPHRASE_REC;
  if (!buffer) return static_cast<dsmStatus_t>(rec->length);
  if (bufferLength < 0 || static_cast<uint32_t>(bufferLength) < rec->length)
    return DSM_S_BUFFER_TOO_SHORT;
  std::memcpy(buffer, rec->text(), rec->length);
  if (rec->kind == 2 &&
      dbTextStringObfuscate(ctx, reinterpret_cast<uint8_t*>(buffer), rec->length, rec->nonce) != 0) {
    explicit_bzero(buffer, rec->length);
    return DSM_S_FAILURE;
  }
  if (static_cast<uint32_t>(bufferLength) > rec->length) buffer[rec->length] = '\0';
  return DSM_S_SUCCESS;
}

// The value and its NUL, or -20107 with an empty buffer when they do not
// fit: a cut name or path is another one, and is not answered as the value.
dsmStatus_t copyOut(const char* value, int bufferLength, char* buffer) {
  if (!buffer || bufferLength <= 0) return DSM_S_BUFFER_TOO_SHORT;
  const size_t room = static_cast<size_t>(bufferLength);
  const size_t n = value ? strnlen(value, room) : 0;
  if (n >= room) {
    explicit_bzero(buffer, room);  // the secret tags' readers leave nothing either
    return DSM_S_BUFFER_TOO_SHORT;
  }
  if (n) std::memcpy(buffer, value, n);
  buffer[n] = '\0';
  return DSM_S_SUCCESS;
}

}  // namespace

// ---- integer tags ------------------------------------------------------------

dsmStatus_t dsmContextSetLong(dsmContext* ctx, dsmTagId_t tag, int32_t value) {
  if (tag == DSM_TAGCONTEXT_SIGNAL_RESET) {
    if (signalReset) signalReset();
    return DSM_S_SUCCESS;
  }
  dbcontext* db = nullptr;
  if (const dsmStatus_t rc = setHead(ctx, tag, &db); rc != DSM_S_SUCCESS) return rc;
  const LongTag* t = findLong(tag);
  if (!t || !(t->flags & kSet)) return DSM_S_INVALID_TAG;
  if ((t->flags & kOpenFixed) && db->pmstrblk) return DSM_S_DB_OPEN;
  if (t->set) return t->set(ctx, db, value);
  if (uint8_t* base = baseOf(ctx, db, t->place))
    store(base, *t, (t->flags & kBool) ? value != 0 : value);
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextGetLong(dsmContext* ctx, dsmTagId_t tag, int32_t* out) {
  dbcontext* db = nullptr;
  if (const dsmStatus_t rc = getHead(ctx, tag, &db); rc != DSM_S_SUCCESS) return rc;
  const LongTag* t = findLong(tag);
  if (!t || !(t->flags & kGet) || !out) return DSM_S_INVALID_TAG;
  if (t->get) return t->get(ctx, db, out);
  const int64_t v = load(baseOf(ctx, db, t->place), *t);
  *out = (t->flags & kBool) ? v != 0 : static_cast<int32_t>(v);
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmTagLanding(dsmContext* ctx, dsmTagId_t tag, int64_t* out) {
  dbcontext* db = nullptr;
  if (const dsmStatus_t rc = getHead(ctx, tag, &db); rc != DSM_S_SUCCESS) return rc;
  const LongTag* t = findLong(tag);
  const uint8_t* base = t && out ? baseOf(ctx, db, t->place) : nullptr;
  if (!base) return DSM_S_INVALID_TAG;
  *out = load(base, *t);
  return DSM_S_SUCCESS;
}

const char* dsmTagName(dsmTagId_t tag) {
  if (const LongTag* t = findLong(tag)) return t->name;
  switch (tag) {
    case kStrDbName: return "database name";
    case kStrNetwork: return "-N";
    case kStrHost: return "-H";
    case kStrService: return "-S";
    case kStrCertStore: return "-certstorepath";
    case kStrKeyAliasPassword: return "-keyaliaspasswd";
    case kStrKeyAlias: return "-keyalias";
    case kStrKeyStorePassword: return "-keystorepasswd";
    case kStrKeyStorePath: return "-keystorepath";
    case kStrCiphers: return "-sslAlgorithms";
    case kStrTempDir: return "-T";
    case kStrAiArcDir: return "-aiarcdir";
    case kStrPassPhrase: return "pass phrase";
    case kStrUserName: return "user name";
    default: return nullptr;
  }
}

bool dsmTagIsSecret(dsmTagId_t tag) {
  return tag == kStrKeyAliasPassword || tag == kStrKeyStorePassword || tag == kStrPassPhrase;
}

void dsmSetSignalReset(void (*reset)()) { signalReset = reset; }

// ---- string tags -------------------------------------------------------------

dsmStatus_t dsmContextSetString(dsmContext* ctx, dsmTagId_t tag, int length, const char* text) {
  dbcontext* db = nullptr;
  if (const dsmStatus_t rc = setHead(ctx, tag, &db); rc != DSM_S_SUCCESS) return rc;
  switch (tag) {
    case kStrDbName:
      if (db->pmstrblk) return DSM_S_DB_OPEN;
      return setPoolText(ctx, db, length, text, &db->pdbname);
    case kStrNetwork: return setPoolText(ctx, db, length, text, &db->pnetwork);
    case kStrHost: return setPoolText(ctx, db, length, text, &db->phost);
    case kStrService: return setPoolText(ctx, db, length, text, &db->pserver);
    case kStrIgnored1:
    case kStrIgnored2:
    case kStrIgnoredUser:
      return DSM_S_SUCCESS;
    case kStrTempDir: {
      // A directory cut to the field would be another directory.
      const size_t n = givenLength(text, length);
      if (n > kMaxTempDir) return DSM_S_INVALID_TAG_VALUE;
      char dir[kMaxTempDir + 1];
      std::memcpy(dir, text ? text : "", n);
      dir[n] = '\0';
      dbut_utfpsep(dir, sizeof dir);
      return setPoolText(ctx, db, static_cast<int>(sizeof dir), dir, &db->tempdir);
    }
    case kStrAiArcDir: {
      // Archives sent to a cut path would go where no one looks for them.
      const size_t n = givenLength(text, length);
      if (n > kMaxAiArcDir) return DSM_S_INVALID_TAG_VALUE;
      std::memset(db->aiArcDir, 0, sizeof db->aiArcDir);
      if (n) std::memcpy(db->aiArcDir, text, n);
      return DSM_S_SUCCESS;
    }
    case kStrPassPhrase: return setPassPhrase(ctx, db, length, text);
    case kStrUserName: {
      // A name cut to its room would be another user's.
      const size_t n = givenLength(text, length);
      if (n > kMaxUserName) return DSM_S_INVALID_TAG_VALUE;
      char name[kMaxUserName + 1];
      std::memcpy(name, text ? text : "", n);
      name[n] = '\0';
      const dsmStatus_t rc = dsmUserSetName(ctx, name, &ctx->pusrctl->uc_qname);
      if (rc == DSM_S_SUCCESS) dsmMsgnCallBack(ctx, kMsgUserNamed, {ctx->pusrctl->uc_usrnum, name});
      return rc;
    }
    default:
      return DSM_S_INVALID_TAG;
  }
}

dsmStatus_t dsmContextGetString(dsmContext* ctx, dsmTagId_t tag, int bufferLength,
                                char* buffer) {
  dbcontext* db = nullptr;
  if (const dsmStatus_t rc = getHead(ctx, tag, &db); rc != DSM_S_SUCCESS) return rc;
  const dbsslinfo* ssl = db->pssl;
  switch (tag) {
    case kStrDbName: return copyOut(db->pdbname, bufferLength, buffer);
    case kStrCertStore: return copyOut(ssl ? ssl->certStorePath : "", bufferLength, buffer);
    case kStrKeyAliasPassword:
      return copyOut(ssl ? ssl->keyAliasPassword : "", bufferLength, buffer);
    case kStrKeyAlias: return copyOut(ssl ? ssl->keyAlias : "", bufferLength, buffer);
    case kStrKeyStorePassword:
      return copyOut(ssl ? ssl->keyStorePassword : "", bufferLength, buffer);
    case kStrKeyStorePath: return copyOut(ssl ? ssl->keyStorePath : "", bufferLength, buffer);
    case kStrCiphers: return copyOut(ssl ? ssl->sslAlgorithms : "", bufferLength, buffer);
    case kStrTempDir: return copyOut(db->tempdir, bufferLength, buffer);
    case kStrAiArcDir: return copyOut(db->aiArcDir, bufferLength, buffer);
    case kStrPassPhrase: return getPassPhrase(ctx, db, bufferLength, buffer);
    case kStrIgnoredUser: return DSM_S_SUCCESS;
    case kStrUserName: return copyOut(ctx->pusrctl->uc_qusrnam, bufferLength, buffer);
    default: return DSM_S_INVALID_TAG;
  }
}

// ---- function and pointer tags ---------------------------------------------

dsmStatus_t dsmContextSetVoidFunction(dsmContext* ctx, dsmTagId_t tag, dsmVoidFunction fn) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (const dsmStatus_t rc = dbContextInit(ctx); rc != DSM_S_SUCCESS) return rc;
  if (!fn) return DSM_S_INVALID_TAG_VALUE;
  switch (tag) {
    case DSM_TAGCONTEXT_SYNC_HOOK: ctx->pdbcontext->lockOverflowHook = fn; break;
    case DSM_TAGCONTEXT_MSGCALLBACK: ctx->msgCallback = fn; break;
    case DSM_TAGCONTEXT_EXIT_CALLBACK: ctx->exitCallback = fn; break;
    case DSM_TAGCONTEXT_FUNCTION_ENTRY: ctx->functionEntry = fn; break;
    case DSM_TAGCONTEXT_KEYSORT_CALLBACK: ctx->keySortCallback = fn; break;
    default: return DSM_S_INVALID_TAG;
  }
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextGetVoidFunction(dsmContext* ctx, dsmTagId_t tag, dsmVoidFunction* out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!out) return DSM_S_INVALID_TAG;  // as the integer getter answers
  switch (tag) {
    case DSM_TAGCONTEXT_MSGCALLBACK: *out = ctx->msgCallback; break;
    case DSM_TAGCONTEXT_FUNCTION_ENTRY: *out = ctx->functionEntry; break;
    case DSM_TAGCONTEXT_KEYSORT_CALLBACK: *out = ctx->keySortCallback; break;
    default: return DSM_S_INVALID_TAG;
  }
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextSetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void* p) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  switch (tag) {
    case DSM_TAGCONTEXT_MSGCALLBACK_DATA: ctx->msgCallbackData = p; break;
    case DSM_TAGCONTEXT_KEYSORT_DATA: ctx->keySortData = p; break;
    default: return DSM_S_INVALID_TAG_VALUE;
  }
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextGetVoidPointer(dsmContext* ctx, dsmTagId_t tag, void** out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  if (!out) return DSM_S_INVALID_TAG;
  switch (tag) {
    case 44: *out = pdsmStoragePool; break;
    case DSM_TAGCONTEXT_WORD_TABLE: *out = ctx->pdbcontext->wordTable; break;
    case 89: *out = ctx->pdbcontext->paictl; break;
    case DSM_TAGCONTEXT_MSGCALLBACK_DATA: *out = ctx->msgCallbackData; break;
    case DSM_TAGCONTEXT_KEYSORT_DATA: *out = ctx->keySortData; break;
    default: return DSM_S_INVALID_TAG;
  }
  return DSM_S_SUCCESS;
}

// ---- audit client context and the bracketed readers ------------------------

dsmStatus_t dsmContextSetClientCtx(dsmContext* ctx, uint32_t flags, const char* record) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext || !ctx->pusrctl) return DSM_S_INVALID_USER;
  dbcontext* db = ctx->pdbcontext;
  usrctl* u = ctx->pusrctl;
  auto* cc = static_cast<dsmClientCtx*>(u->uc_clientCtx);
  if (!cc) {
    cc = dsmRentRecord<dsmClientCtx>(ctx, db->privPool);
    if (!cc) return DSM_S_FAILURE;
    u->uc_clientCtx = cc;
  }
  static constexpr struct {
    uint32_t bit;
    int slot;
    int offset;
  } kShort[] = {{1, 0, 0}, {2, 1, 25}, {8, 2, 50}, {0x10, 3, 75}};
  for (const auto& f : kShort) {
    if (!(flags & f.bit)) continue;
    if (!cc->text[f.slot]) {
      cc->text[f.slot] = static_cast<char*>(stRentIt(ctx, db->privPool, 26, 0));
      if (!cc->text[f.slot]) return DSM_S_FAILURE;
    }
    const char* src = record ? record + f.offset : "";
    const size_t n = strnlen(src, 25);
    std::memcpy(cc->text[f.slot], src, n);
    cc->text[f.slot][n] = '\0';
  }
  if (flags & 4) {
    stVacate(ctx, db->privPool, cc->longText);
    cc->longText = static_cast<char*>(stRentIt(ctx, db->privPool, 513, 0));
    if (!cc->longText) return DSM_S_FAILURE;
    const char* src = record ? record + 100 : "";
    const size_t n = strnlen(src, 512);
    std::memcpy(cc->longText, src, n);
    cc->longText[n] = '\0';
  }
  static constexpr struct {
    uint32_t set, clear;
    uint16_t bit;
  } kPriv[] = {{0x20, 0x40, 1}, {0x200, 0x400, 2}, {0x800, 0x1000, 4}, {0x80, 0x100, 8}};
  for (const auto& p : kPriv) {
    if (flags & p.set) cc->privileges |= p.bit;
    if (flags & p.clear) cc->privileges &= static_cast<uint16_t>(~p.bit);
  }
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmAuditingEnableGet(dsmContext* ctx, uint8_t* out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  if (!out) return DSM_S_FAILURE;
  return dsmBracket(ctx, "dsmAuditingEnableGet", [&] {
    *out = (masterByte(ctx->pdbcontext, 252) & 0x40) ? 1 : 0;
    return DSM_S_SUCCESS;
  });
}

dsmStatus_t dsmEncryptionEnableGet(dsmContext* ctx, uint8_t* out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  if (!out) return DSM_S_FAILURE;
  return dsmBracket(ctx, "dsmEncryptionEnableGet", [&] {
    *out = (masterByte(ctx->pdbcontext, 253) & 0x20) ? 1 : 0;
    return DSM_S_SUCCESS;
  });
}

dsmStatus_t dsmMaxAudSecLevelGet(dsmContext* ctx, int32_t* out) {
  if (!ctx || !ctx->pdbcontext) return DSM_S_INVALID_CONTEXT;
  auto* audit = static_cast<dbAuditState*>(ctx->pdbcontext->pauditState);
  if (!audit || !out) return DSM_S_FAILURE;
  dbshm* s = ctx->pdbcontext->pdbpub;
  return dsmBracket(ctx, "dsmMaxAudSecLevelGet", [&] {
    latPrivLatch(ctx, &s->auditLatch);
    *out = audit->maxAudSecLevel;
    latFreePrivLatch(ctx, &s->auditLatch);
    return DSM_S_SUCCESS;
  });
}

}  // namespace dak
