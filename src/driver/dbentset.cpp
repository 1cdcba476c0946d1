// The one-field accessors of the engine context and its shared block; the
// setters are what the control blocks' hand-over uses (driver/dbctl.cpp).
#include "driver/dbentset.h"

#include <cstring>

namespace dak {


// A null context turns the call into a silent no-op, here and in the plain setters below, so the
// caller gets no sign that the value was dropped. None of them checks a range.
void dbUpdateEntctlNextDB(dbcontext* e, dbcontext* v) {
  if (e) e->pnextdb = v;
}

void dbUpdateEntctlShMemSegCtl(dbcontext* e, void* v) {
  if (e) e->pshmsegctl = v;
}

// The value is assigned as it comes, with no test for null, so a null argument is not a way to
// keep the earlier name. dbUpdateEntpubDbname, on the shared block, treats null the other way.
void dbUpdateEntctlDBname(dbcontext* e, const char* v) {
  if (e) e->pdbname = v;
}

void dbUpdateEntctlPserver(dbcontext* e, const char* v) {
  if (e) e->pserver = v;
}

void dbUpdateEntctlPhost(dbcontext* e, const char* v) {
  if (e) e->phost = v;
}

void dbUpdateEntctlUsrDBname(dbcontext* e, const char* v) {
  if (e) e->pusrdbname = v;
}

void dbUpdatePfFile(dbcontext* e, const char* v) {
  if (e) e->pfFile = v;
}

// Negative values pass unchanged. That matters because a new dbctl holds -1 in privateBuffers.
void dbUpdateEntctlNumPrivBuf(dbcontext* e, int32_t v) {
  if (e) e->numPrivBuf = v;
}

void dbUpdateEntctlMinNumServ(dbcontext* e, int32_t v) {
  if (e) e->minNumServ = v;
}

void dbUpdateEntctlArgzallowduz(dbcontext* e, int32_t v) {
  if (e) e->zallowduz = v;
}

void dbUpdateEntctlargSQLStack(dbcontext* e, int32_t v) {
  if (e) e->sqlStack = v;
}

void dbUpdateEntctlargSQLStmtCache(dbcontext* e, int32_t v) {
  if (e) e->sqlStmtCache = v;
}

void dbUpdateEntctlargSQLCursors(dbcontext* e, int32_t v) {
  if (e) e->sqlCursors = v;
}

void dbUpdateEntctlargSQLTempStoreBuff(dbcontext* e, int32_t v) {
  if (e) e->sqlTempStoreBuff = v;
}

void dbUpdateEntctlargSQLTempStoreDisk(dbcontext* e, int32_t v) {
  if (e) e->sqlTempStoreDisk = v;
}

void dbUpdateEntctlargSQLTempStorePageSize(dbcontext* e, int32_t v) {
  if (e) e->sqlTempStorePageSize = v;
}

// Keeps the low 16 bits, so a value with bit 15 set reads back negative: 0x18002 becomes 0x8002,
// stored as -32766. Bit tests still work on it. Call this before dbUpdateEntpubDBName, which
// decides by bit 0x02 of this field.
void dbUpdateEntctlUsrType(dbcontext* e, int32_t v) {
  if (e) e->usrType = static_cast<int16_t>(v & 0xffff);
}

// The cast keeps the low 8 bits, as in the other byte-wide flags below: 1 stays 1, but 256 would
// be stored as 0. Pass small values, not a wider mask whose set bits may lie above bit 7.
void dbUpdateEntctlSingleUsr(dbcontext* e, int32_t v) {
  if (e) e->singleUsr = static_cast<uint8_t>(v);
}

void dbUpdateEntctlDBCode(dbcontext* e, int32_t v) {
  if (e) e->dbCode = static_cast<int32_t>(v);
}

void dbUpdateEntctlPrivDBPUB(dbcontext* e, int32_t v) {
  if (e) e->privDbpub = static_cast<uint8_t>(v);
}

// dbUpdateEntpubDBName reads this flag from the context to decide whether it may store the name,
// so it has to be set first.
void dbUpdateEntctlShMemFlag(dbcontext* e, int32_t v) {
  if (e) e->shmemFlag = static_cast<uint8_t>(v);
}

void dbUpdateReadOnly(dbcontext* e, int32_t v) {
  if (e) e->readOnly = static_cast<uint8_t>(v);
}

void dbUpdateEntctlForce(dbcontext* e, int32_t v) {
  if (e) e->force = static_cast<uint8_t>(v);
}

void dbUpdateEntctlConfirmForce(dbcontext* e, int32_t v) {
  if (e) e->confirmForce = static_cast<uint8_t>(v);
}

// The name is copied into the context, as the open copies it from the
// master block: a pointer into the caller's buffer could dangle, or run
// past the block's 12 bytes. A longer name is refused rather than cut: a
// cut name could match another database's, or not the coordinator's
// record of this one. No name, or an empty one, is none.
int dbSetNicknm(dbcontext* e, char* v) {
  // The context's copy needs one byte more than the master block's field, which can be filled to
  // its last byte without a terminator. The assertion stops the build if either size changes
  // alone.
  static_assert(sizeof e->nicknmText == sizeof MSTRBLK{}.mb_nicknm + 1);
  constexpr size_t room = sizeof MSTRBLK{}.mb_nicknm;
  if (!e) return -1;
  // Scanning one byte past the room is enough to tell a full name from one too long, and it bounds
  // the read when v has no terminator. With room 12, a 12-character name gives 12 and passes;
  // anything longer gives 13 and is refused.
  const size_t n = v ? strnlen(v, room + 1) : 0;
  // The refusal comes before any write, so the context keeps the nickname it had.
  if (n > room) return -1;
  // Only the pointer is cleared; the old bytes stay in nicknmText. Readers must therefore go
  // through nicknm and take null as "no nickname".
  if (n == 0) {
    e->nicknm = nullptr;
    return 0;
  }
  std::memcpy(e->nicknmText, v, n);
  e->nicknmText[n] = '\0';
  // The pointer refers into the context itself, so a bytewise copy of a context would still point
  // at the text of the original.
  e->nicknm = e->nicknmText;
  return 0;
}

// Passes on the result of dbSetNicknm: 0 when the name was set or cleared, -1 for a null context
// or a name that is too long.
int dbUpdateEntctl2PCnickname(dbcontext* e, char* v) { return dbSetNicknm(e, v); }

// The text belongs to the context: after dbSetNicknm it is the context's own buffer, which a later
// call overwrites. Copy it if it must last longer.
char* dbGetNicknm(dbcontext* e) { return e ? e->nicknm : nullptr; }

// Both arguments are ignored and the context stays unchanged; the same holds for
// dbUpdateEntctlCpAttrb.
void dbUpdateEntctlColMap(dbcontext*, void*) {}

void dbUpdateEntctlCpAttrb(dbcontext*, void*) {}

// The target is the engine's shared block (a dbshm), not the driver's dbpub, although the field is
// called pdbpub in both places. It must be attached to the context first: until then this setter
// and those of the same form drop their value silently.
void dbUpdateEntpubBufNum(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->bufNum = static_cast<int32_t>(v);
}

void dbUpdateEntpubBuf2Num(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->buf2Num = static_cast<int32_t>(v);
}

void dbUpdateEntpubPrivBufNum(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->privBufNum = static_cast<int32_t>(v);
}

void dbUpdateEntpubAgetime(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->agetime = static_cast<int32_t>(v);
}

void dbUpdateEntpubLocks(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->locks = static_cast<int32_t>(v);
}

void dbUpdateEntpubCursors(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->cursors = static_cast<int32_t>(v);
}

void dbUpdateEntpubUsers(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->users = static_cast<int32_t>(v);
}

void dbUpdateEntpubMnUsers(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->mnUsers = static_cast<int32_t>(v);
}

void dbUpdateEntpubMaxClnts(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->maxClnts = static_cast<int32_t>(v);
}

// Stores the number as given. By the driver's convention maxServs already holds the -Mn value plus
// one, so nothing may be added here.
void dbUpdateEntpubMaxServs(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->maxServs = static_cast<int32_t>(v);
}

void dbUpdateEntpubRaw(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->raw = static_cast<uint8_t>(v);
}

// Narrowing to 16 bits keeps -1, the driver's default, intact. Values above 32767 wrap, so 40000
// would be stored as -25536; the other int16_t setters behave the same.
void dbUpdateEntpubTMendDelay(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->tmEndDelay = static_cast<int16_t>(v);
}

void dbUpdateEntpubRecSiz(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->recSiz = static_cast<int32_t>(v);
}

void dbUpdateEntpubIPCBufSiz(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->ipcBufSiz = static_cast<int32_t>(v);
}

void dbUpdateEntpubMaxClient(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->maxClient = static_cast<int32_t>(v);
}

void dbUpdateEntpubMaxCurSiz(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->maxCurSiz = static_cast<int16_t>(v);
}

void dbUpdateEntpubNoLRU(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->noLRU = static_cast<int16_t>(v);
}

void dbUpdateEntpubNumBIBufs(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->numBIBufs = static_cast<int16_t>(v);
}

void dbUpdateEntpubMinMTNap(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->minMTNap = static_cast<int16_t>(v);
}

void dbUpdateEntpubMTNapInc(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->mtNapInc = static_cast<int16_t>(v);
}

void dbUpdateEntpubMaxMTNap(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->maxMTNap = static_cast<int16_t>(v);
}

void dbUpdateEntpubMTNapStep(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->mtNapStep = static_cast<int16_t>(v);
}

void dbUpdateEntpubArgixlru(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->argixlru = static_cast<int16_t>(v);
}

void dbUpdateEntpubRecSpaceSearchDepth(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->recSpaceSearchDepth = static_cast<int16_t>(v);
}

void dbUpdateEntpubHshPrim(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->hshPrim = static_cast<int32_t>(v);
}

// A zero is stored as zero; the processor rule of drdefspin is not applied here, so the caller has
// to work out the count beforehand.
void dbUpdateEntpubSpin(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->spin = static_cast<int32_t>(v);
}

void dbUpdateEntpubPwscan(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pwscan = static_cast<int32_t>(v);
}

void dbUpdateEntpubPwsdelay(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pwsdelay = static_cast<int32_t>(v);
}

void dbUpdateEntpubPwwmax(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pwwmax = static_cast<int32_t>(v);
}

void dbUpdateEntpubPwqdelay(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pwqdelay = static_cast<int16_t>(v);
}

void dbUpdateEntpubPwqmin(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pwqmin = static_cast<int16_t>(v);
}

void dbUpdateEntpubNumAIBufs(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->numAIBufs = static_cast<int16_t>(v);
}

void dbUpdateEntpubLckTblHsh(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->lckTblHsh = static_cast<int32_t>(v);
}

// The field has to stay signed, since the driver's default is -1.
void dbUpdateEntpubConfigUsr(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->configUsr = static_cast<int16_t>(v);
}

void dbUpdateEntpubAistall(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->aistall = static_cast<uint8_t>(v);
}

void dbUpdateEntpubMux(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->mux = static_cast<int32_t>(v);
}

void dbUpdateEntpubBwdelay(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->bwdelay = static_cast<int16_t>(v);
}

void dbUpdateEntpubGrpDelay(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->grpDelay = static_cast<int16_t>(v);
}

void dbUpdateEntpubShutDwn(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->shutDwn = static_cast<uint8_t>(v);
}

void dbUpdateEntpubDirectio(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->directio = static_cast<int32_t>(v);
}

void dbUpdateEntpubPinshm(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pinshm = static_cast<uint8_t>(v);
}

void dbUpdateEntpubMaxxids(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->maxxids = static_cast<int32_t>(v);
}

void dbUpdateEntpubpollset(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pollset = static_cast<uint8_t>(v);
}

void dbUpdateEntpubNmsgwait(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->nmsgwait = static_cast<uint8_t>(v);
}

void dbUpdateEntpubprefetchDelay(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->prefetchDelay = static_cast<uint8_t>(v);
}

void dbUpdateEntpubprefetchFactor(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->prefetchFactor = static_cast<uint8_t>(v);
}

void dbUpdateEntpubprefetchNumRecs(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->prefetchNumRecs = static_cast<int16_t>(v);
}

void dbUpdateEntpubprefetchPriority(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->prefetchPriority = static_cast<int16_t>(v);
}

void dbUpdateEntpubLRUskips(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->lruSkips = static_cast<int32_t>(v);
}

void dbUpdateEntpubLRU2skips(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->lru2Skips = static_cast<int32_t>(v);
}

void dbUpdateEntpubDbCheck(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->dbCheck = static_cast<uint8_t>(v);
}

void dbUpdateEntpubMemCheck(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->memCheck = static_cast<uint8_t>(v);
}

// Needs the full 32 bits: 65536, the default of picaValue in a dbctl, would wrap to 0 in a 16-bit
// field.
void dbUpdateEntpubargpica(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pica = static_cast<int32_t>(v);
}

void dbUpdateEntpubargpids(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->pids = static_cast<int32_t>(v);
}

// Writes the same field as dbUpdateExtReadOnly, so the later of the two calls decides.
void dbUpdateEntpubargERO(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->extReadOnly = static_cast<uint8_t>(v);
}

void dbUpdateEntpubargCrash(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->crashCount = static_cast<int32_t>(v);
}

void dbUpdateEntpubnoRmtShutdown(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->noRmtShutdown = static_cast<uint8_t>(v);
}

// Turning crash protection off also clears bithold and bistall. This works one way: a later call
// with 1 does not bring their values back, so they must be set again after it.
void dbUpdateEntpubInteg(dbcontext* e, int32_t v) {
  if (!e || !e->pdbpub) return;
  e->pdbpub->integ = static_cast<uint8_t>(v);
  if (v == 0) {
    e->pdbpub->bithold = 0;
    e->pdbpub->bistall = 0;
  }
}

// Size and hash go in together because the hash size belongs to one table size; changing one alone
// would leave a mismatched pair.
void dbUpdateEntpubOm(dbcontext* e, int32_t size, int32_t hash) {
  if (!e || !e->pdbpub) return;
  e->pdbpub->omSize = size;
  e->pdbpub->omHash = hash;
}

// A null name is ignored and the earlier one kept, while an empty string is stored.
// dbUpdateEntpubDBName, which differs only in letter case, follows other rules.
void dbUpdateEntpubDbname(dbcontext* e, const char* v) {
  if (e && e->pdbpub && v) e->pdbpub->dbName = v;
}

void dbUpdateEntpubBiname(dbcontext* e, const char* v) {
  if (e && e->pdbpub && v) e->pdbpub->biName = v;
}

void dbUpdateEntpubAiname(dbcontext* e, const char* v) {
  if (e && e->pdbpub && v) e->pdbpub->aiName = v;
}

// Stores the name only when the context has user type bit 0x02 or the shared-memory flag, so both
// must be set before this call. User type 6 passes by its bit; 5 passes only with the flag. Unlike
// dbUpdateEntpubDbname, it also assigns a null.
void dbUpdateEntpubDBName(dbcontext* e, const char* v) {
  if (!e || !e->pdbpub) return;
  if ((e->usrType & 0x02) || e->shmemFlag) e->pdbpub->dbName = v;
}

// Null is stored too, which takes back an earlier name; the index and area setters below do the
// same.
void dbUpdateEntpubTableChckName(dbcontext* e, const char* v) {
  if (e && e->pdbpub) e->pdbpub->tableCheckName = v;
}

void dbUpdateEntpubIndexCheckName(dbcontext* e, const char* v) {
  if (e && e->pdbpub) e->pdbpub->indexCheckName = v;
}

void dbUpdateEntpubAreaCheckName(dbcontext* e, const char* v) {
  if (e && e->pdbpub) e->pdbpub->areaCheckName = v;
}

void dbUpdateEntpubBrokCSNam(dbcontext* e, const char* v) {
  if (!e || !e->pdbpub) return;
  // Clearing the whole field first leaves no tail of a longer earlier name and supplies the
  // terminator, as the copy stops one byte short of the end. For the same reason v must not point
  // into this field: it would be wiped before it is read.
  std::memset(e->pdbpub->brokCSNam, 0, sizeof e->pdbpub->brokCSNam);
  if (v) std::memcpy(e->pdbpub->brokCSNam, v, strnlen(v, sizeof e->pdbpub->brokCSNam - 1));
}

void dbUpdateEntpubPluginList(dbcontext* e, const char* v) {
  if (!e || !e->pdbpub) return;
  std::memset(e->pdbpub->pluginList, 0, sizeof e->pdbpub->pluginList);
  // The bounded strnlen lets v be longer than the field, or unterminated within it, without a read
  // past the field's size. A null list leaves the field empty.
  if (v) std::memcpy(e->pdbpub->pluginList, v, strnlen(v, sizeof e->pdbpub->pluginList - 1));
}

namespace {
// Option parsing refuses a text longer than its field (optimpl.h), so the
// cut here only guards the field's end.
template <size_t N>
void cutCopy(char (&field)[N], const char* v) {
  // N comes from the array's type, so the limit follows the field if its size changes. With N = 8,
  // "abcdefghij" is kept as "abcdefg" and a zero byte.
  std::memset(field, 0, N);
  if (v) std::memcpy(field, v, strnlen(v, N - 1));
}
}  // namespace

// Replaces the SSL record as a whole. The six texts are of one type and stand in another order
// than the copies below, so swapped arguments would still compile. None may point into the
// context's present record, which is reset before they are copied.
void dbUpdateEntpubSSLInfo(dbcontext* e, int enabled, const char* certStorePath,
                           const char* keyAlias, const char* keyAliasPassword,
                           const char* algorithms, const char* keyStorePassword,
                           const char* keyStorePath, int32_t sessionTimeout,
                           int32_t noSessionCache) {
  // Without an SSL record nothing happens at all: even the sslEnabled flag of the shared block
  // keeps its value.
  if (!e || !e->pssl) return;
  *e->pssl = dbsslinfo{};
  // Stands before the early return so that switching SSL off reaches the shared block too. A
  // missing shared block skips just this flag; the record is still filled.
  if (e->pdbpub) e->pdbpub->sslEnabled = static_cast<uint8_t>(enabled);
  // When SSL is off the record stays as the reset left it, so no paths or passwords of an earlier
  // call remain.
  if (!enabled) return;
  dbsslinfo& s = *e->pssl;
  s.sessionTimeout = sessionTimeout;
  s.enabled = static_cast<uint8_t>(enabled);
  s.noSessionCache = static_cast<uint8_t>(noSessionCache);
  cutCopy(s.certStorePath, certStorePath);
  cutCopy(s.keyStorePath, keyStorePath);
  cutCopy(s.keyAlias, keyAlias);
  cutCopy(s.keyAliasPassword, keyAliasPassword);
  cutCopy(s.keyStorePassword, keyStorePassword);
  cutCopy(s.sslAlgorithms, algorithms);
}

namespace {
// A context pointer can also be -1 as a marker for "none", which a plain null test would let
// through to be dereferenced. The accessors that test only e need null or a real context.
bool noContext(const dbcontext* e) {
  return !e || e == reinterpret_cast<const dbcontext*>(static_cast<intptr_t>(-1));
}

// The master block, or null for a null or -1 context or before it is read.
const MSTRBLK* mstrblkOf(const dbcontext* e) { return noContext(e) ? nullptr : e->pmstrblk; }
}  // namespace

// Returns 2 when there is no flag to read. shmgone is tested before the read, so a shared block
// marked as gone is not touched.
int dbGetShutDownFlag(dbcontext* e) {
  if (noContext(e) || !e->pdbpub || e->shmgone) return 2;
  return e->pdbpub->shutdownFlag;
}

// Returns the value passed, not the byte stored: 257 is stored as 1 and returned as 257. A result
// of 2 means either that 2 was set or that there is no shared block.
int dbSetShutDownFlag(dbcontext* e, int v) {
  if (noContext(e) || !e->pdbpub) return 2;
  e->pdbpub->shutdownFlag = static_cast<uint8_t>(v);
  return v;
}

// Reads the same field as dbGetMb_state but answers -1 when there is no master block. Use this one
// where a missing block must be told from state 0.
int dbGetDbState(dbcontext* e) {
  const MSTRBLK* m = mstrblkOf(e);
  return m ? m->mb_dbstate : -1;
}

int dbGetMb_state(dbcontext* e) {
  const MSTRBLK* m = mstrblkOf(e);
  return m ? m->mb_dbstate : 0;
}

// Changes the master block in memory and writes nothing to disk. The state is cut to 16 bits, and
// the call does nothing before the block has been read.
void dbUpdateMb_state(dbcontext* e, int v) {
  if (!noContext(e) && e->pmstrblk) e->pmstrblk->mb_dbstate = static_cast<uint16_t>(v);
}

int dbGetMb_wdcrc(dbcontext* e) {
  const MSTRBLK* m = mstrblkOf(e);
  return m ? m->mb_wdcrc : 0;
}

int dbGetMb_wrd(dbcontext* e) {
  const MSTRBLK* m = mstrblkOf(e);
  return m ? m->mb_wrd : 0;
}

int dbGetBi_state(dbcontext* e) {
  const MSTRBLK* m = mstrblkOf(e);
  return m ? m->mb_bistate : 0;
}

int dbGetDbLang(dbcontext* e) {
  const MSTRBLK* m = mstrblkOf(e);
  return m ? m->br_language : 0;
}

// 0 also stands for "no master block yet", as in the getters above, so it does not prove what the
// database holds.
int32_t dbGetDbRecid(dbcontext* e) {
  const MSTRBLK* m = mstrblkOf(e);
  return m ? m->mb_dbrecid : 0;
}

// The count lies in the context itself, so neither the shared block nor the master block is
// needed.
int dbGetUsercnt(dbcontext* e) { return noContext(e) ? 0 : e->usercnt; }

dbshm* dbGetEntpub(dbcontext* e) { return e ? e->pdbpub : nullptr; }

int32_t dbGetLastday(dbcontext* e) { return e && e->pdbpub ? e->pdbpub->lastday : 0; }

void dbSetLastday(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->lastday = v;
}

// Sets a process-wide pointer. A null context leaves it alone, but a context without a shared
// block sets it to null, so the block used before is no longer reachable through it.
void dbSetDbshm(dbcontext* e) {
  if (e) p_dbshm = e->pdbpub;
}

void dbUpdateExtReadOnly(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->extReadOnly = static_cast<uint8_t>(v);
}

int dbGetExtReadOnly(dbcontext* e) { return e && e->pdbpub ? e->pdbpub->extReadOnly : 0; }

void dbUpdateCurUsrfl(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->curUsrfl = static_cast<uint8_t>(v);
}

int dbGetCurUsrfl(dbcontext* e) { return e && e->pdbpub ? e->pdbpub->curUsrfl : 0; }

void dbUpdateCurLang(dbcontext* e, int32_t v) {
  if (e && e->pdbpub) e->pdbpub->curLang = static_cast<uint8_t>(v);
}

int dbGetCurLang(dbcontext* e) { return e && e->pdbpub ? e->pdbpub->curLang : 0; }

int32_t dbGetBrokerPid(dbcontext* e) { return e && e->pdbpub ? e->pdbpub->brokerPid : 0; }

// Gives back what dbUpdateEntpubUsers stored, the -n value, and not the number of users connected;
// that is dbGetUsercnt.
int32_t dbGetargnusr(dbcontext* e) { return e && e->pdbpub ? e->pdbpub->users : 0; }

usrctl* dbGetp1usrctl(dbcontext* e) { return noContext(e) ? nullptr : e->p1usrctl; }

// Going through dbGetp1usrctl covers a null or -1 context as well as a context that has no
// user-control record; in each case the result is null.
const char* dbGetQusrnam(dbcontext* e) {
  const usrctl* u = dbGetp1usrctl(e);
  return u ? u->uc_qusrnam : nullptr;
}



}  // namespace dak
