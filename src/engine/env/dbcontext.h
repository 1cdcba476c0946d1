// The engine context of one database (`dbcontext`) and its shared database
// block (`dbshm`), as far as the driver creates and fills them before the
// database environment is opened: the startup parameters, the connection's
// identity and flags, and the network-security settings.
//
// The shared block is private (a process allocation) until a database
// environment exists; names that the engine keeps as shared pointers are
// held as plain addresses here.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/utlctx.h"

namespace dak {

struct MSTRBLK;  // the master block (engine/storage/mstrblk.h)
struct usrctl;   // a user-control slot (engine/env/usrctl.h)
struct shmSegList;  // the process's segments (engine/env/shmseg.h)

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

// Shared database block: the engine's view of the startup parameters.
struct dbshm {
  int32_t bufNum, buf2Num, privBufNum, agetime, locks, cursors;
  int32_t users, mnUsers, maxClnts, maxServs;
  uint8_t raw, integ;
  int16_t tmEndDelay;
  int32_t recSiz, ipcBufSiz, maxClient;
  int16_t maxCurSiz, noLRU, numBIBufs, numAIBufs;
  int16_t minMTNap, mtNapInc, maxMTNap, mtNapStep;
  int16_t argixlru, recSpaceSearchDepth;
  int32_t hshPrim, spin;
  int32_t pwscan, pwsdelay, pwwmax;
  int16_t pwqdelay, pwqmin;
  int32_t lckTblHsh;
  int16_t configUsr;
  uint8_t aistall;
  char brokCSNam[20];
  int32_t mux;
  int16_t bwdelay, grpDelay;
  uint8_t shutDwn;
  int32_t directio;
  uint8_t pinshm;
  int32_t omSize, omHash;
  int32_t maxxids;
  uint8_t pollset, nmsgwait, prefetchDelay, prefetchFactor;
  int16_t prefetchNumRecs, prefetchPriority;
  int32_t lruSkips, lru2Skips;
  uint8_t extReadOnly;
  const char* tableCheckName;
  const char* indexCheckName;
  const char* areaCheckName;
  uint8_t dbCheck, memCheck;
  const char* dbName;  // shared pointers in a database environment
  const char* biName;
  const char* aiName;
  char pluginList[256];
  int32_t pica, pids;
  int32_t crashCount;
  uint8_t noRmtShutdown;
  uint8_t sslEnabled;
  uint8_t shutdownFlag;  // 0 none, 1 normal, 2 abnormal
  int32_t lastday;
  uint8_t curUsrfl, curLang;
  int32_t brokerPid;
  int32_t bithold;  // before-image threshold and stall (cleared by -i)
  int32_t bistall;
  int32_t semsets, btbuf, freeTF, tmpDbBlkSize, schlockwq;
  int32_t spare1, spare2;  // the two further -1 words
};

// Engine context of one database (made with new, value-initialised).
struct dbcontext {
  dbcontext* pnextdb;
  void* pshmsegctl;  // the shared-memory segment table
  shmSegList* pshmlist;  // the database's segments (null: none)
  const char* pdbname;
  const char* pserver;
  const char* phost;
  const char* pusrdbname;
  const char* pfFile;
  int32_t numPrivBuf, minNumServ;
  int32_t minusOne;  // a -1 word of the defaults
  int32_t zallowduz;
  int32_t sqlStack, sqlStmtCache, sqlCursors, sqlTempStoreBuff, sqlTempStoreDisk,
      sqlTempStorePageSize;
  int16_t usrType;
  uint8_t singleUsr;
  int32_t dbCode;
  uint8_t privDbpub;   // the shared block is private
  uint8_t shmemFlag;   // builds its own database environment
  uint8_t readOnly;
  uint8_t force, confirmForce;
  uint8_t znfs;
  uint8_t predict;     // the inverse of -t
  int32_t mpte;
  int32_t heapsiz;
  const char* tempdir;
  char* nicknm;        // the two-phase nickname
  dbshm* pdbpub;       // the shared block
  MSTRBLK* pmstrblk;   // the master block (null until opened)
  usrctl* p1usrctl;    // the first user-control slot (null until connected)
  int16_t usercnt;     // users logged in to the database
  uint8_t shmgone;     // the shared memory was removed
  dbsslinfo* pssl;
  std::unique_ptr<dbutlctx> putilctx;  // the engine's copy of the utility context
  const char* aiFilePath;  // the engine copy's -a path
  // What the engine pools read of the environment (engine/env/latch.h,
  // engine/env/sem.h): the shared latch words (null: the context runs
  // without latches) and the database's semaphore set.
  int32_t* plattbl;
  int32_t semid;
  uint8_t hasSemSet;   // 0: the database has no semaphore set
};

// The current engine context and shared block.
extern dbcontext* p_dbcontext;
extern dbshm* p_dbshm;

// The largest number of user-control slots of a database.
int32_t shmGetMaxUSRCTL();

// Makes the segment table for segments of `sizeMb` megabytes (0: the
// first row, sized automatically); null when the size is not a row of the
// geometry table (the caller refuses the setting). Freed by
// shmFreeSegmentTable (engine/env/shmseg.h).
void* shmCreateSegmentTable(void* pool, int32_t sizeMb);

// Clears a private latch word (the unlocked state).
void tstclr(int32_t* latch);

}  // namespace dak
