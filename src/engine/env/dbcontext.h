// The engine context of one database (`dbcontext`) and its shared database
// block (`dbshm`): the startup parameters, the connection's identity and
// flags, the network-security settings and the counters the storage-manager
// API keeps. `dbContextInit` (engine/api/dsmcontext.h) rents and fills both
// with their defaults; the storage-manager context tags write them.
//
// The shared block is private (rented from the engine pool) until a
// database environment exists; names that the engine keeps as shared
// pointers are held as plain addresses here. Both records are plain data:
// they are rented zero-filled and never constructed or destroyed.
#pragma once

#include <cstdint>

namespace dak {

struct MSTRBLK;          // the master block (engine/storage/mstrblk_format.h)
struct usrctl;           // a user-control slot (engine/env/usrctl.h)
struct dbutlctx;         // the running command's utility context (the driver's)
struct dsmStoragePool;   // an engine storage pool (engine/env/shpool.h)
struct bkIoTableArray;   // the I/O tables of the extents (engine/storage/bkio.h)
struct bkAreaTable;      // the area table (engine/storage/bkarea.h)
struct bkCrashEntry;     // a forced-crash test record (engine/storage/bkio.h)
struct shmSegList;       // the process's segments (engine/env/shmseg.h)
struct semdsc;           // the semaphore descriptor (engine/env/sem.h)
struct semIdEntry;       // an entry of the semaphore-set table (engine/env/sem.h)
struct latctl;           // the latch area (engine/env/latch.h)
struct omCache;          // a storage-object cache part (engine/record/om.h)
struct dsmContext;       // a storage-manager context (engine/api/dsmcontext.h)
struct dsmRecord;        // a record reference (engine/api/dsmrecord.h)

// A row-trigger hook: called with the record call's (context, record
// reference, flags); non-zero ends the call with that result.
using dbRowTrigger = int (*)(dsmContext*, dsmRecord*, int);

// Network-security settings of a connection; texts are cut to their fields.
struct dbsslinfo {
  int32_t sessionTimeout;
  uint8_t enabled;
  uint8_t noSessionCache;
  char certStorePath[255];  // at most 254 characters
  char keyStorePath[255];   // at most 254 characters
  char keyAlias[80];        // at most 79 characters each
  char keyAliasPassword[80];
  char keyStorePassword[80];
  char sslAlgorithms[80];
};

// The database pass phrase kept for spawned processes (context tag 126): a
// 24-byte head and the text, rented from the engine pool.
struct dbPassPhraseRec {
  uint64_t pool;      // the owning pool's address
  uint32_t capacity;  // bytes of text room after the head
  uint32_t length;    // text length
  uint8_t kind;       // 1 clear, 2 scrambled
  uint8_t nonce[7];   // the scramble's own (dbpphr.h); it goes with the scrambled text
  uint8_t* text() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* text() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(dbPassPhraseRec) == 24);

// The maximum key size of a database of `blockSize` bytes: 1991 with Large
// Keys in a block of 4 or 8 KiB, else 213 (a smaller block cannot hold the
// longer keys).
inline int16_t dbMaxKeySize(int32_t blockSize, bool largeKeys) {
  return largeKeys && (blockSize == 4096 || blockSize == 8192) ? 1991 : 213;
}

// Shared database block: the engine's view of the startup parameters.
// Widths follow the fields the context tags write (engine/api/dsmtags.cpp).
struct dbshm {
  int32_t bufNum, buf2Num;    // -B, -B2
  int32_t privBufNum;         // -Bpmax private buffers
  int32_t agetime;            // -G
  int32_t locks;              // -L lock-table entries
  int32_t cursors;
  int32_t users;              // -n
  int32_t mnUsers;
  int32_t maxClnts;           // -Ma clients per server
  int32_t maxServs;           // -Mn servers
  int32_t totalUsers;         // user slots in total (-n plus -Mn)
  uint8_t raw;                // reliable writes
  uint8_t integ;              // crash protection
  int16_t tmEndDelay;         // -Mf
  int32_t recSiz;             // record size
  int32_t ipcBufSiz;          // -Mm message buffer
  int32_t maxClient;
  int16_t maxCurSiz;          // maximum cursor size
  int16_t noLRU;
  int16_t numBIBufs, numAIBufs;  // -bibufs, -aibufs
  int16_t minMTNap, mtNapInc, maxMTNap, mtNapStep;  // -nap, -napinc, -napmax, -napstep
  int16_t argixlru, recSpaceSearchDepth;
  int32_t hshPrim;            // -hash
  int32_t spin;               // -spin
  int32_t pwscan, pwwmax;     // -pwscan, -pwwmax
  int16_t pwsdelay;           // -pwsdelay
  int16_t pwqdelay, pwqmin;   // -pwqdelay, -pwqmin
  int32_t lckTblHsh;
  int16_t configUsr;          // configured users
  uint8_t aistall;            // -aistall
  char brokCSNam[20];
  int32_t mux;                // -mux
  int16_t bwdelay, grpDelay;  // -bwdelay, -groupdelay
  uint8_t shutDwn;
  int32_t directio;           // -directio
  uint8_t pinshm;             // -pinshm
  int32_t omSize, omHash;
  int32_t maxxids;            // -maxxids
  uint8_t pollset, nmsgwait, prefetchDelay, prefetchFactor;
  int16_t prefetchNumRecs, prefetchPriority;
  int32_t lruSkips, lru2Skips;
  uint8_t extReadOnly;        // -ERO
  const char* tableCheckName;
  const char* indexCheckName;
  const char* areaCheckName;
  uint8_t dbCheck, memCheck;
  const char* dbName;         // shared pointers in a database environment
  const char* biName;
  const char* aiName;
  char pluginList[256];
  int32_t pica, pids;
  int32_t crashCount;
  uint8_t noRmtShutdown;
  uint8_t sslEnabled;         // network encryption enabled
  uint8_t shutdownFlag;       // 0 none, 1 normal, 2 shutting down
  int32_t lastday;
  uint8_t curUsrfl, curLang;
  int32_t brokerPid;
  int64_t bithold;            // -bithold
  int32_t bistall;            // -bistall
  int32_t semsets;            // -semsets
  int32_t btbuf;              // -Bt temporary-table buffers
  int32_t freeTF;
  int32_t tmpDbBlkSize;       // -tmpbsize in bytes
  uint8_t schlockwq;          // -schlockwq
  int32_t spare1, spare2;     // further words
  int64_t mxs;                // -Mxs (-1: computed later)
  int32_t txeSkipLimit;       // -TXESkipLimit
  int32_t quietState;         // quiet-point state
  int32_t quietRequest, quietCounter;
  int32_t word49, word50;     // read by tags 49 and 50
  int32_t shutdownPhase1, shutdownPhase2;  // kill-all-users phases (51, 52)
  int32_t tableBase, tableRange;  // -basetable, -tablerangesize
  int32_t indexBase, indexRange;  // -baseindex, -indexrangesize
  uint8_t userTable;          // 2 when the user table has entries
  uint8_t connectionsAllowed;
  uint8_t flag78, flag79;
  int32_t word80;
  uint8_t keyStoreOption;     // tag 110
  int16_t maxKeySize;         // 1991 with large keys
  int16_t blockSize;          // database block size
  int32_t lkrela;             // -lkrela
  int32_t killWaitLimit;      // the kill-users path's wait limit (127)
  int32_t ecSize, ecHash;     // encryption-policy cache size and hash
  uint8_t flag131;
  uint64_t qpassPhrase;       // the shared pass-phrase record (dbPassPhraseRec), 0 none
  int32_t auditStampMs;       // audit-policy time stamp (milliseconds, 32 bits)
  int32_t auditLatch;         // the audit-policy cache latch word
  // Block storage: what the extent I/O, block read and write read of the
  // shared block (copied from the master block and the startup options).
  uint8_t largeFiles;      // mb_largeFilesEnabled
  uint8_t skipDbkeyCheck;  // an offline backup without recovery takes any block
  int32_t clientCount;     // self-service and remote interactive users connected
  // Buffer pool (engine/storage/bmpool.h): the pool control, the master
  // block's buffer and the private read-only buffers granted to all users.
  uint64_t qbmpool;        // QP of bmpool, 0 until the pool is built
  uint64_t qmstrbuf;       // QP of the master block's buffer, 0 none
  int32_t privROGranted;   // private read-only buffers granted in total
  // Semaphore sets (engine/env/sem.h): the set table's QP and the login set.
  uint64_t qsemids;        // semIdEntry[semsets]
  int32_t loginSemid;      // the login set's id, -1 none
  // User-control slots and server entries (engine/env/usrctl.h).
  uint64_t qusrctl;        // usrctl[totalUsers]
  uint64_t qsrvctl;        // srvctl[maxServs + 1]
  int32_t interactiveUsers[3];  // current, highest, lowest
  int32_t batchUsers[3];
  int32_t allUsers[3];
  uint64_t activityTotals[3];   // the freed slots' activity counters
  uint8_t roReplica;       // the database is a read-only replica
  uint8_t structAddFlags;  // 1 structure add online, 2 increase parameters
  int32_t stmtCachingDefault;   // default statement-caching type
  // Shared road of the buffer pool and the transaction-end lock.
  uint64_t qhashLatches;   // QP of the 256 buffer hash-latch words, 0 none
  uint64_t qtxeState;      // QP of the transaction-end lock's state (rlTXEState), 0 none
  // The transaction table and the ready-to-commit table (engine/log/rltm.h),
  // 0 until built; their contents are guarded by latch 8 (MTL_TXT).
  uint64_t qtmtbl;
  uint64_t qrcmtbl;
  // XA recover scan (engine/api/dsmxa.h): 1 once a scan was started.
  int32_t xaRecoverScan;
  // Space bookkeeping (engine/storage/bkspace.h).
  int64_t spaceDbExd;      // _Space-DbExd: blocks the area extensions added
  // Space activity (the _ActSpace counters; engine/storage/bkchain.h):
  // plain increments without a latch.
  int64_t spaceTakeFree, spaceRetFree, spaceRemoved, spaceFrontAdd, spaceBackAdd,
      spaceFront2Back;
  // The storage-object cache (engine/record/om.h): its two parts and, on
  // the private road, the storage pool they come from; 0 until built.
  uint64_t qomPreload, qomLru, qomStore;
  // The schema lock (engine/record/lk.h), under latch 5: share and
  // exclusive holders (indexed by mode >> 1), the wait queue's head and
  // tail (usrctl QPs linked through uc_qwtnext) and the exclusive grants
  // counted for the statistics.
  int32_t schlkCount[2];
  uint64_t qschHead, qschTail;
  int64_t schlkExclGrants;
  // The lock table (QP), 0 none: single user, and every database until
  // the lock table is built.
  uint64_t qlkctl;
  // The mandatory-field cache (engine/env/dbmand.h): QP of its 53 bucket
  // heads, 0 until the first entry is made; guarded by latch 5 (MTL_SCC).
  uint64_t qmandBuckets;
  // The setting that forbids delete holders in unique indexes (engine/index/cxentry.h).
  uint8_t noDeleteHolders;
  // The process that built the environment: it removes the shared memory
  // and semaphores at its close (engine/env/dbenv.h), 0 unknown.
  int32_t creatorPid;
  // Set by the environment open (engine/env/dbenv.h): new storage objects'
  // default create and toss limits, the key-entry limit of an index entry.
  int32_t defCreateLimit, defTossLimit;
  int32_t keyEntryLimit;
  // The database-wide table and index statistics arrays (40 and 48 bytes a
  // table or index of the ranges), 0 when a range size is 0.
  uint64_t qtableStats, qindexStats;
  // The block checks (-AreaCheck, -TableCheck, -IndexCheck, -DbCheck): the
  // resolved numbers, the names kept by dbFillString (33-byte areas, 0
  // none) and the two switches the block reads and writes test.
  int32_t areaCheckNum, tableCheckNum, indexCheckNum;
  uint64_t qareaCheckName, qtableCheckName, qindexCheckName;
  uint8_t tableCheckOn, areaIndexCheckOn;
  uint8_t lkFileUpdated;   // a broker rewrote the lock file in mode 2
  uint8_t indexCheckState; // 2 when the open's index check found a fault
  // The absolute database, before-image and after-image names in the
  // shared pool (dbpubname), 0 none.
  uint64_t qdbName, qbiName, qaiName;
};

// The database context's status record (tags 101 and 121).
struct dbStatusRec {
  int32_t word1, word2;
  int32_t latch;  // its private latch word
};

// Engine context of one database (rented zero-filled, then the defaults of
// dbContextInit).
struct dbcontext {
  dbcontext* pnextdb;
  void* pshmsegctl;  // the shared-memory segment table
  dsmStoragePool* privPool;  // the database context's private pool
  dsmStoragePool* subPool2;  // the second sub-pool of the private pool
  void* pauditState;         // the auditing state record
  int32_t latches[3];        // three private latches (the first: connect)
  shmSegList* pshmlist;  // the database's segments (null: none)
  const char* pdbname;
  const char* pserver;       // -S
  const char* phost;         // -H
  const char* pnetwork;      // -N
  const char* pusrdbname;
  const char* pfFile;
  int32_t numPrivBuf, minNumServ;  // private buffers, -Mi
  int32_t minusOne;  // a -1 word of the defaults
  int32_t zallowduz;
  int32_t sqlStack, sqlStmtCache, sqlCursors, sqlTempStoreBuff, sqlTempStoreDisk,
      sqlTempStorePageSize;
  int32_t usrType;     // 16-bit user-type code
  uint8_t singleUsr;
  uint8_t privLatches; // single-user, but several threads share the context
  int32_t dbCode;      // database type: 1 native, 27 temporary tables
  int32_t accessEnv;   // access environment bits (tag 2)
  int32_t runMode;     // run-mode restriction word (-rc)
  int16_t minport, maxport, mp, mpb;  // -minport, -maxport, -Mp, -Mpb
  int32_t ttwrdrul;    // -ttwrdrul
  int32_t curUserNum;  // the context's current user number
  uint8_t privDbpub;   // the shared block is private
  uint8_t shmemFlag;   // builds its own database environment
  uint8_t readOnly;
  // The environment was opened read-only (readOnly, or the open's
  // read-only mode, which is not kept elsewhere): what may not write the
  // database's files, as a feature change, asks this.
  uint8_t openedReadOnly = 0;
  uint8_t force, confirmForce;
  uint8_t znfs;
  uint8_t predict;     // temporary files unlinked at close (the inverse of -t)
  uint8_t flag132;
  int32_t mpte;
  int32_t heapsiz;
  const char* tempdir;
  // The temporary database's file as it was made: its close removes this
  // one, whatever tempdir says by then.
  const char* tempDbFile;
  char* nicknm;        // the two-phase nickname
  // The nickname as text: the master block's field holds it without a
  // terminating zero when the name fills it, so nicknm points here.
  char nicknmText[13];
  dbshm* pdbpub;       // the shared block
  MSTRBLK* pmstrblk;   // the master block (null until opened)
  usrctl* p1usrctl;    // the first user-control slot (null until connected)
  int16_t usercnt;     // users logged in to the database
  int32_t connections; // connections through this context (connect raises it)
  int32_t apiNesting;  // storage-manager calls under way (tag 64)
  uint8_t shmgone;     // the shared memory was removed
  dbsslinfo* pssl;
  dbStatusRec status;  // tags 101 and 121
  // The running command's utility context and how to free it (whoever
  // installs it gives its own release; null: nothing to free).
  dbutlctx* putilctx;
  void (*freeUtilCtx)(dbutlctx*);
  const char* aiFilePath;  // the engine copy's -a path
  int32_t aiArcInterval;   // -aiarcinterval
  uint8_t aiArcDirCreate;  // -aiarcdircreate
  char aiArcDir[255];      // -aiarcdir, at most 254 characters
  int32_t maxAreas;        // -maxAreas
  int32_t shmSegSize;      // -shmsegsize
  int32_t ipver;           // network protocol version 4 or 6, 0 none
  void* wordTable;         // the database's word-break table (tag 63)
  void* paictl;            // the after-image control (tag 89)
  void (*lockOverflowHook)();  // tag 8
  // What the engine pools read of the environment (engine/env/latch.h,
  // engine/env/sem.h): the latch area (null: the context runs without
  // latches) and the database's semaphore set.
  latctl* plattbl;
  int32_t semid;
  uint8_t hasSemSet;   // 0: the database has no semaphore set
  semdsc* psemdsc;               // the process's semaphore descriptor (null: none)
  semIdEntry* psemids;           // the set table, resolved from dbshm
  // Block storage (engine/storage): the process's I/O tables of the
  // extents, the area table, the database log and the forced-crash test
  // records (one per user slot, null when crash tests are off).
  bkIoTableArray* pbkiotbl;
  struct bkdwState* pdw;  // the double-write file of this process (engine/storage/bkdw.h)
  bkAreaTable* pbkAreas;
  int32_t bkLogFd;
  uint8_t bkLogOpen;
  uint8_t detaching;      // the connection is detaching
  uint8_t readBadBlocks;  // repair and analysis take blocks that fail their checksum
  int32_t dbType;         // DBTYPE_TEMP: the private temporary database
  bkCrashEntry* pcrashtbl;
  int32_t crashEntries;
  // Buffer pool (engine/storage/bmpool.h): the pool control, the hash-latch
  // words, the process's buffer counter and the private-memory flag (the
  // environment lives in this process's own pool: no latch is taken, and a
  // steal that finds no victim is fatal at once).
  void* pbmpool;
  uint8_t* phashLatches;
  int32_t bmBufCounter;
  uint8_t privMemory;
  uint64_t bmHashMagic;  // ~0 / hash size + 1: the bucket without a division
  // The quick share lock's view of a pool in this process's memory
  // (bmpool.h): its hash-chain heads (null: none, or a shared pool), their
  // number, and the record bits last seen of the area whose number mod
  // DB_RECBITS_GUESSES is the slot (63: unknown), a guess the lock checks
  // against the area descriptor. The guesses sit here rather than behind a
  // pointer: the lock's hash bucket waits for them.
  uint64_t* bmHeads;
  uint32_t bmHashSize;
  uint8_t bmRecbitsSeen[1024];
  // The environment open and close (engine/env/dbenv.h).
  int32_t lkMode;         // lock-file mode this process made (1, 2), 0 none
  int32_t structIoSlot;   // I/O-table slot of the structure file plus 1, 0 none
  uint8_t openMsg;        // the open was written to the database log
  uint8_t envClosed;      // the environment was closed (once per open)
  uint8_t logOpened;      // this open's before-image log is open (rlseto answered 0)
  // The create's own open of the database it is making, which carries
  // the unfinished mark from its first write until the create's close.
  uint8_t creating;
  // dakstrct builddb's own opens, which the mark of its unfinished rebuild
  // (dbRebuildMarkPath) lets through.
  uint8_t rebuilding;
  // A copy's own open of its target, which is refused until the copy has
  // flushed it whole: its writes need no double-write file.
  uint8_t copyTarget;
  // A log extent failed its flush, which ends the process: the exit's
  // close then writes nothing more through the pool (the log no longer
  // covers its blocks, and the flush would fail, and be said, again).
  uint8_t logFlushFailed;
  char connUserName[32];  // the connection's user name (at most 31 characters)
  uint8_t resyncing;     // db_resyncing: the connection is resynchronising with its server
  // The running utility's command code as the space code reads it
  // (DBUT_IDXBUILD: the index rebuild), 0 none.
  int32_t utilCommand;
  // The running utility's final command-table row (151: the full
  // after-image verify, whose note displays also go to the terminal), 0 none.
  int32_t utilFinalRow;
  // The storage-object cache parts in this process (engine/record/om.h),
  // null until built or attached, and the temporary database's object
  // number counter with its private latch.
  omCache* pomPreload;
  omCache* pomLru;
  int16_t omTempNumber;
  int32_t omNumberLatch;
  // The row-trigger hooks of the record calls (engine/api/dsmrecord.h):
  // indexed by DB_HOOK_GET, _CREATE, _UPDATE, _DELETE, each null or a
  // null-terminated list.
  const dbRowTrigger* rowTriggerHooks[4];
  // The index entry operations (engine/index/cxentry.h): index maintenance
  // turned off (key adds and deletes do nothing), and the database running
  // without locking (which also stops delete holders).
  uint8_t noIndexMaint;
  uint8_t noLocking;
  // The utility record's exemption word: not 0 exempts the running utility
  // from the `_Db` intent lock before schema-table changes.
  int32_t utilExemption;
  // The replication-trigger functions registered for the database (the
  // plug-in layer's): a null-terminated list, null none. The fatal exit
  // calls each with (context, event 82, the ended user's transaction).
  void (*const* replTriggers)(dsmContext*, int, int32_t);
  // Services under way on the context (dbGetInService; the row-lock
  // wrappers of engine/env/dbsvc.h raise it for their call).
  int32_t inService;
  // The environment open (engine/env/dbenv.h): a broker or shutdown user
  // opened it; the two-phase coordinator flag (mb_crd); the statistics
  // arrays' addresses (null when their range size is 0).
  uint8_t brokerOrShutdown;
  uint8_t coordinator;
  void* ptableStats;
  void* pindexStats;
};

// Slots of dbcontext::bmRecbitsSeen (a power of two).
inline constexpr int32_t DB_RECBITS_GUESSES = int32_t(sizeof(dbcontext::bmRecbitsSeen));
static_assert((DB_RECBITS_GUESSES & (DB_RECBITS_GUESSES - 1)) == 0);

inline constexpr int DB_HOOK_GET = 0;
inline constexpr int DB_HOOK_CREATE = 1;
inline constexpr int DB_HOOK_UPDATE = 2;
inline constexpr int DB_HOOK_DELETE = 3;

inline constexpr int32_t DBUT_IDXBUILD = 7;

inline constexpr int32_t DBTYPE_TEMP = 27;

// The current engine context and shared block.
extern dbcontext* p_dbcontext;
extern dbshm* p_dbshm;

// The largest number of user-control slots of a database.
int32_t shmGetMaxUSRCTL();

// True when `sizeMb` is a valid segment size in megabytes (0: the default).
bool shmSegmentSizeValid(int32_t sizeMb);
// Makes the segment table, from `pool` (a dsmStoragePool), for segments of
// `sizeMb` megabytes (0: the default); null for an invalid size or when the
// pool has no room.
void* shmCreateSegmentTable(void* pool, int32_t sizeMb);

// Clears a private latch word (the unlocked state).
void tstclr(int32_t* latch);

}  // namespace dak
