// A benchmark's own side on a test database: made on disk, then connected
// as its single user with a given number of buffers, with or without the
// before-image log; disconnected when it goes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/mstrblk_format.h"
#include "support/testdb.h"

namespace benchdb {

inline constexpr uint32_t kConnectLogged = 0x3;        // the database files and the before-image log
inline constexpr uint32_t kConnectFilesOnly = 0x8000;  // the files only: no log, transactions do nothing

inline int quiet(void*, int, const char*, int, const char*, char*, dak::MsgArgs) { return 0; }

// The log's cluster size, in units of 16 KiB (the master block's field):
// 8 MiB, as a production database would set it. The test databases keep
// 16 KiB so that their tests cross clusters after a few rows; a benchmark
// with those would time a checkpoint every hundred rows or so.
inline constexpr uint16_t kClusterUnits = 512;

// Aborts on any failure: a benchmark has no meaningful result without its
// database. With the log, crash protection and reliable writes must be on
// and the commit undelayed, or the comparison would not be fair.
class BenchDb {
 public:
  BenchDb(const std::string& base, int32_t blockSize, const std::vector<daktest::TestDbArea>& areas,
          const char* user, bool logged, int32_t buffers) {
    using namespace dak;
    if (daktest::makeTestDb(base, blockSize, areas) != 0) std::abort();
    setClusterSize(base);
    if (dsmContextCreate(&ctx) != 0 || dbContextInit(ctx) != 0 ||
        dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&quiet)) != 0 ||
        dsmContextSetString(ctx, DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str()) != 0)
      std::abort();
    dbcontext* db = ctx->pdbcontext;
    db->shmemFlag = 1;
    db->dbCode = 1;
    db->singleUsr = 1;
    db->pdbpub->totalUsers = 1;
    db->pdbpub->bufNum = buffers;
    db->usrType = 0x0004;
    if (dsmUserSecureConnect(ctx, user, logged ? kConnectLogged : kConnectFilesOnly, nullptr) != 0) std::abort();
    connected_ = true;
    const dbshm* pub = db->pdbpub;
    if (!pub->integ || !pub->raw || pub->tmEndDelay > 0) std::abort();
  }
  ~BenchDb() {
    if (connected_) dak::dsmUserDisconnect(ctx, 8);
    dak::dsmContextDelete(ctx);
  }
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;

  dak::dsmContext* ctx = nullptr;

 private:
  // The log is still truncated (made so), so the open builds its clusters
  // at the size the master block gives.
  static void setClusterSize(const std::string& base) {
    using namespace dak;
    dsmContext* c = nullptr;
    if (dsmContextCreate(&c) != 0 || dbContextInit(c) != 0) std::abort();
    MSTRBLK mb{};
    if (bkReadMasterBlock(c, base.c_str(), &mb, -1) != 0) std::abort();
    mb.mb_rlclsize = kClusterUnits;
    if (bkWriteMasterBlock(c, base.c_str(), &mb) != BKMB_OK) std::abort();
    dbContextDelete(c);
    dsmContextDelete(c);
  }

  bool connected_ = false;
};

}  // namespace benchdb
