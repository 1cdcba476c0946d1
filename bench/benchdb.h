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

// The log's cluster size of the database `base` set in its master block.
// The log is still truncated (made so), so the open builds its clusters at
// that size.
inline void setLogClusterSize(const std::string& base, uint16_t units = kClusterUnits) {
  using namespace dak;
  dsmContext* c = nullptr;
  if (dsmContextCreate(&c) != 0 || dbContextInit(c) != 0) std::abort();
  MSTRBLK mb{};
  if (bkReadMasterBlock(c, base.c_str(), &mb, -1) != 0) std::abort();
  mb.mb_rlclsize = units;
  if (bkWriteMasterBlock(c, base.c_str(), &mb) != BKMB_OK) std::abort();
  dbContextDelete(c);
  dsmContextDelete(c);
}

// Aborts on any failure: a benchmark has no meaningful result without its
// database. With the log, crash protection and reliable writes must be on
// and the commit undelayed, or the comparison would not be fair; with
// `reliable` false the run then goes on without reliable writes (-r: a
// commit does not wait for a flush), a case measured against itself.
class BenchDb {
 public:
  BenchDb(const std::string& base, int32_t blockSize, const std::vector<daktest::TestDbArea>& areas,
          const char* user, bool logged, int32_t buffers, bool reliable = true) {
    using namespace dak;
    if (daktest::makeTestDb(base, blockSize, areas) != 0) std::abort();
    setLogClusterSize(base);
    if (daktest::connectPrivateUser(base, user, logged ? kConnectLogged : kConnectFilesOnly,
                                    reinterpret_cast<void (*)()>(&quiet), nullptr, buffers, &ctx) != 0)
      std::abort();
    connected_ = true;
    const dbshm* pub = ctx->pdbcontext->pdbpub;
    if (!pub->integ || !pub->raw || pub->tmEndDelay > 0) std::abort();
    if (!reliable) ctx->pdbcontext->pdbpub->raw = 0;
  }
  ~BenchDb() {
    if (connected_) dak::dsmUserDisconnect(ctx, 8);
    dak::dsmContextDelete(ctx);
  }
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;

  dak::dsmContext* ctx = nullptr;

 private:
  bool connected_ = false;
};

}  // namespace benchdb
