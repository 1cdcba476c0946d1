// Database control blocks: one `dbctl` (with its startup parameters
// `dbpub`) per database that the command line names, kept in a list, one of
// them current (`p_dbctl`, `p_dbpub`). Option parsing fills them
// (driver/options/options.h); `dbUpdateEntctl` hands a block to the engine: an
// engine context with its shared block (engine/env/dbcontext.h), a
// storage-manager context with the process's callbacks, and the startup
// parameters as field setters and numbered context tags
// (engine/api/dsmcontext.h).
//
// Ownership: a block owns its private pool (every text of the block lives
// there), its `dbpub` when `privateDbpub` is set, and its utility context.
// Texts are NUL-terminated; "" and null differ where the table says so.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/commands/utlctx.h"
#include "runtime/lgstate.h"
#include "runtime/stpool.h"

namespace dak {

struct globcntxt;
struct dbcontext;
struct dsmContext;
struct collMaps;
struct cpAttrib;

// Startup parameters of one database: what the engine's shared block
// receives (each field named by what it holds; defaults as a new block
// gets them).
struct dbpub {
  int32_t bufNum = 0;       // -B (0: computed by drcdbargs)
  int32_t buf2Num = 0;      // -B2
  int32_t privBufNum = 64;  // -Bpmax
  int32_t agetime = 0;      // -G
  int32_t locks = 8192;     // -L
  int32_t cursors = 0;      // -c
  int32_t users = 20;       // -n
  int32_t mnUsers = 0;      // -Mi
  int32_t maxClnts = 0;     // -Ma
  int32_t maxServs = 5;     // -Mn, stored as n + 1
  uint8_t raw = 1;          // before-image writes unbuffered (-r clears)
  uint8_t integ = 1;        // crash protection (-i clears)
  int16_t tmEndDelay = -1;
  int32_t recSiz = 1012;
  int32_t ipcBufSiz = 1024;
  int32_t maxClient = 0;    // the process's configured maximum of users
  int16_t maxCurSiz = 8;    // -cs
  int16_t noLRU = 0;        // -znolru
  int16_t numBIBufs = 3;    // -bibufs
  int16_t minMTNap = 10, mtNapInc = 10, maxMTNap = 250, mtNapStep = 5;
  int16_t argixlru = 0;     // -ixlru
  int16_t recSpaceSearchDepth = 5;
  int32_t hshPrim = 0;      // -hash (0: computed)
  int32_t spin = 0;         // -spin (0 until the block is made: processor rule)
  int32_t pwscan = 0, pwsdelay = 0, pwwmax = 0;
  int16_t pwqdelay = 0, pwqmin = 0;
  int16_t numAIBufs = 5;    // -aibufs
  int32_t lckTblHsh = 0;    // -lkhash (0: computed)
  int16_t configUsr = -1;
  uint8_t aistall = 0;      // -aistall
  char brokCSNam[20] = {};  // the client code page, copied at connect
  int32_t mux = 1;          // -mux
  int16_t bwdelay = 0;      // -bwdelay
  int16_t grpDelay = 10;    // -groupdelay
  uint8_t shutDwn = 0;
  int32_t directio = 0;     // -directio
  uint8_t pinshm = 0;       // -pinshm
  int32_t omSize = 0;       // -omsize (0: default 1024)
  int32_t omHash = 0;       //   and its hash size
  int32_t maxxids = 0;      // -maxxids
  uint8_t pollset = 0;
  uint8_t nmsgwait = 2;     // -Nmsgwait
  uint8_t prefetchDelay = 0;    // -prefetchDelay
  uint8_t prefetchFactor = 0;   // -prefetchFactor
  int16_t prefetchNumRecs = 16; // -prefetchNumRecs
  int16_t prefetchPriority = 0; // -prefetchPriority
  int32_t lruSkips = 0, lru2Skips = 0;  // -lruskips, -lru2skips
  uint8_t extReadOnly = 0;
  const char* tableCheckName = nullptr;  // -TableCheck
  const char* indexCheckName = nullptr;  // -IndexCheck
  const char* areaCheckName = nullptr;   // -AreaCheck
  uint8_t dbCheck = 0;      // -DbCheck
  uint8_t memCheck = 0;     // -MemCheck
  uint8_t tagByte = 0;      // sent as context tag 131
  int32_t ecSize = 0;       // -ecsize (tag 129; 0: default 1000)
  int32_t ecHash = 0;       //   and its hash size (tag 130)
  // Option state that completes into the fields above.
  int32_t totalUsers = 0;   // -n plus -Mn (drcdbargs)
  int32_t bpPrivate = 0;    // -Bp given (private buffers of the connection)
  int16_t delayedCommit = -1;  // -Mf (-1: not given)
  int32_t msgBufSize = 0;   // -Mm
  uint8_t argR = 0;         // -R given
  uint8_t bufMode = 0;      // -mb sets 1, -mt 2
  uint8_t lockHashGiven = 0, hashGiven = 0;
  const char* dbNameText = nullptr;  // the "-db" value as the parameters see it
  uint8_t completed = 0;    // drcdbargs computed the defaults
};

// One database named on the command line. Its base is the database log's
// open state as `lgfileopen` (runtime/fileio.h) reads and sets it.
struct dbctl : lglogstate {
  dbctl* next = nullptr;
  dbpub* pdbpub = nullptr;
  stpool* pool = nullptr;       // the block's own private pool
  void* usrctl = nullptr;       // the user-control slot once connected
  const char* serverName = nullptr;   // -S
  const char* hostName = nullptr;     // -H
  const char* networkType = "";       // -N
  const char* dbName = nullptr;       // -db, ".db" removed
  const char* userDbName = nullptr;   // the logical name (-ld, AS)
  const char* parameterFile = nullptr;  // the last -pf file
  int32_t privateBuffers = -1;  // -Bp
  int32_t minServers = 1;
  uint8_t force = 0, confirmForce = 0;
  uint8_t singleUser = 0;       // -1
  uint16_t userType = 0;
  int32_t dbCode = 0;
  const char* password = "";    // -P
  const char* userId = "";      // -U
  const char* physicalName = nullptr;
  uint8_t privateDbpub = 1;
  uint8_t sharedMemoryFlag = 0; // builds the database environment itself
  uint8_t readOnly = 0;         // -RO
  char* nickname = nullptr;     // 8 bytes from the block's pool
  dbcontext* engineContext = nullptr;
  const char* aiFilePath = nullptr;   // -a
  dsmContext* storageContext = nullptr;
  int32_t zallowduz = 0;
  int32_t picaValue = 65536, pidsValue = 10;
  char pluginList[256] = {};
  uint8_t extReadOnly = 0;      // -ERO
  int32_t sqlStack = 0, sqlStatementCache = 0, sqlCursors = 0,
          sqlTempStoreBuffers = 0, sqlTempStoreDisk = 0, sqlTempStorePageSize = 0;
  uint8_t sslEnabled = 0;       // -ssl
  std::unique_ptr<dbutlctx> utilityContext;
  const char* useridText = "";  // -userid
  const char* domainText = "";  // -domain
  const char* passwordText = "";  // -password
  uint8_t passPhrase = 0;       // -Passphrase
  uint16_t maxKeySize = 0;
  // The further words of a new block (-1, 0, 128) and the option state.
  int32_t word1 = -1;
  int32_t word2 = 0;
  int16_t fcValue = 128;        // -fc
  int16_t nnValue = 0;          // -Nn
  int16_t nvValue = 0;          // -Nv
  int32_t oValue = 0;           // -O
  const char* dbType = nullptr;       // -dt
  const char* keyStorePassPhrase = nullptr;
  const char* cpName = nullptr;       // -cp
  const char* cpdbName = nullptr;     // -cpdb
  const char* cacheFile = nullptr;    // -cache
  const char* snName = nullptr;       // -Sn
  const char* dataService = nullptr;  // -DataService
  const char* dsrvText = nullptr;     // -Dsrv
  const char* ndText = nullptr;       // -Nd
  const char* trigName = nullptr;     // -trig
  uint8_t trigLibrary = 0;            // -trig names a ".pl" library
  const char* aiFilePath2 = nullptr;  // the second copy of -a
  const char* certStorePath = nullptr;  // -certstorepath (per-database mode)
  const char* mlFile = nullptr;       // -ml
  const char* classpath = nullptr, *properties = nullptr, *adminport = nullptr,
            *servergroup = nullptr, *preferidx = nullptr;
  const char* configName = nullptr;   // the server group's configuration
  char serviceList[257] = {};         // -pi and -DBService names
  uint8_t noSharedMemory = 0;         // -noshm
  uint8_t noHostVerify = 0, noSessionReuse = 0;
  uint8_t legacyTempMgr = 0;          // -SQLTempMgr legacy
  uint8_t flagF = 0, flagZ1 = 0, flagZ2 = 0, flagIs = 0, flagPs = 0;
  uint8_t daSetting = 0;              // -da: 2
  uint8_t tstampFlags = 1;            // bit 1 cleared by -crc, set by -tstamp
  uint8_t qil = 0, qilv = 0;          // -zqil, -zqilv
  // -aiencryption and -biencryption: 0x1 after-image enable, 0x2 disable,
  // 0x4 before-image enable, 0x8 disable (kept here until the utility
  // context carries the word).
  uint16_t encryptionBits = 0;
  int32_t servtype = 0;
  // The per-database parameter string.
  char* paramStr = nullptr;
  uint32_t paramLen = 0, paramCap = 0;
  // The data-server logging context (driver/logwriter.h, drgwinitlogging),
  // rented from the block's pool, and the block's kind, which decides
  // whether that log rolls over (kinds 13, 30 and 31); the utility's
  // blocks keep kind 0.
  struct dblogctx* loggingContext = nullptr;
  int16_t blockKind = 0;
  // Language tables (codepage/langdb.h): the database code page and
  // collation names, their records, and the conversions from the database
  // code page to the internal one and back (null: none needed).
  const char* langCodePage = nullptr;
  const char* langCollation = nullptr;
  const collMaps* collation = nullptr;
  const cpAttrib* cpAttributes = nullptr;
  const void* convToInternal = nullptr;
  const void* convFromInternal = nullptr;
  // The private word-break table (codepage/wordtab.h), made once from the
  // database's shared table by qwGetClientWbTable in the block's pool.
  uint8_t* wordTable = nullptr;
};

// The list of blocks of the process (first block first).
extern dbctl* dbctlList;

// Typed views of the current block and startup parameters.
inline dbctl* curdbctl();
inline dbpub* curdbpub();

// List operations; the "dll" forms take the process record (accepted, not
// used: the list is a driver global).
dbctl* dradbctldll(globcntxt* gc);
dbctl* dradbctl();
void drdbctl_initdll(globcntxt* gc, dbctl* b, dbpub* p);
void drdbctl_init(dbctl* b, dbpub* p);
void drfdbctldll(globcntxt* gc, dbctl* b);
void drfdbctl(dbctl* b);
dbctl* drndbctldll(globcntxt* gc);
dbctl* drndbctl();
void drrdbctldll(globcntxt* gc, dbctl* b);
void drrdbctl(dbctl* b);
void dr1dbctldll(globcntxt* gc);
void dr1dbctl();
// The block of the client data layer's default database: made off the
// list (the current block stays current), with a private user-control
// record, the session's collation and code-page records, the physical name
// " " and the largest key size 1991, and handed to the layer's control
// record (client/fdctl.h); a block the record held before is freed first.
// Null when it cannot be made. Freed with drfdbctl.
dbctl* drddbctldll(globcntxt* gc);
dbctl* drddbctl();
// Frees every block of the list (the end of the process, tests).
void drfreeall();

// Copies of texts into the block's pool (null stays null).
char* drpoolcopy(dbctl* b, const char* text);

// The spin-count default: 10000 with fewer than 2 processors, else 6000
// times the number of processors.
int32_t drdefspin(int processors);

// Engine context.
int dbUpdateEntctl(dbctl* b, int unused1 = 0, int unused2 = 0);
// The block's parameters into the engine context's shared block: 0, -1
// without a block, parameters, engine context or shared block, else the
// engine's refusal of a tag.
int dbUpdateEntpub(dbctl* b, dbpub* p);
dbcontext* dbGetEntctl();
void drentctl_init(globcntxt* gc, dbcontext* e, struct dbshm* s);
void dbFreeEntctl(dbcontext* e);
void dbUpdateEntUtilContext(dbcontext* e, const dbutlctx* u);
void dbUpdateUtilContextArga(dbcontext* e, const char* path);
int drevtvalidatelevel(const char* text);

}  // namespace dak

#include "runtime/procglobals.h"

namespace dak {
inline dbctl* curdbctl() { return static_cast<dbctl*>(p_dbctl); }
inline dbpub* curdbpub() { return static_cast<dbpub*>(p_dbpub); }
}  // namespace dak
