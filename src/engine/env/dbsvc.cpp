// Small services of the environment layer.
#include "engine/env/dbsvc.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/jyks.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/record/lk.h"
#include "engine/record/rmsvc.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objlist_format.h"
#include "plugins/pmexec.h"
#include "runtime/msg/instpaths.h"

namespace dak {

namespace {

constexpr size_t kMaxDuz = 255;
constexpr const char* kOldUtility = "/bin/101dbutils/101a_dbutil";
constexpr const char* kOldMessages = "/bin/101dbutils/dakmsgs";
constexpr int kFeatureEncryption = 13;
constexpr int32_t kKeystoreQuietFirst = -640;
constexpr int32_t kKeystoreQuietLast = -577;
constexpr int kMsgDamagedClusterLink = 17983;

bool isVirtualTable(int32_t table) { return table >= DB_VST_FIRST && table <= DB_VST_LAST; }

// A read-only replica's user takes no locks; without a slot or once the
// shared memory is gone the lock layer decides.
bool replicaUser(dsmContext* ctx) {
  dbcontext* db = ctx->pdbcontext;
  if (!db || db->shmgone || !ctx->pusrctl) return false;
  return ctx->pusrctl->uc_roReplica != 0;
}

// The installation directory as the process knows it: the start-up's, else DUZ.
std::string installationDir() {
  const InstPaths* p = instPaths();
  if (p && p->duzSet) return p->duz;
  const char* duz = std::getenv("DUZ");
  return duz ? duz : "";
}

// The real path of `path` lies inside the real path of `dir`.
bool resolvesInside(const std::string& path, const std::string& dir) {
  char rp[PATH_MAX], rd[PATH_MAX];
  if (!realpath(path.c_str(), rp) || !realpath(dir.c_str(), rd)) return false;
  const size_t n = std::strlen(rd);
  return std::strncmp(rp, rd, n) == 0 && (rp[n] == '/' || (n == 1 && rd[0] == '/'));
}

// Puts DAKMSGS back as it was (unset when it was unset).
struct MessagesVariable {
  bool was;
  std::string value;
  MessagesVariable() {
    const char* v = std::getenv("DAKMSGS");
    was = v != nullptr;
    value = v ? v : "";
  }
  ~MessagesVariable() {
    if (was)
      setenv("DAKMSGS", value.c_str(), 1);
    else
      unsetenv("DAKMSGS");
  }
};

// The master block: the open one, else read from the structure file.
int masterBlock(dsmContext* ctx, MSTRBLK* out, bool fromDisk) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db) return -1;
  if (!fromDisk && db->pmstrblk) {
    *out = *db->pmstrblk;
    return 0;
  }
  if (!db->pdbname) return -1;
  return bkReadMasterBlock(ctx, dbBasePath(db->pdbname).c_str(), out, -1) == BKMB_OK ? 0 : -1;
}

}  // namespace

dbInService::dbInService(dsmContext* ctx) : db_(ctx ? ctx->pdbcontext : nullptr) {
  if (db_) ++db_->inService;
}
dbInService::~dbInService() {
  if (db_) --db_->inService;
}

int dbLockRowOrTable(dsmContext* ctx, int32_t table, int wholeTable, int64_t rowid, int mode,
                     const char* name) {
  if (!ctx || isVirtualTable(table)) return 0;
  dbInService during(ctx);
  if (replicaUser(ctx)) return 0;
  if (wholeTable) {
    const lkname n{table, 0};
    return lklocky(ctx, &n, uint32_t(mode), LK_KIND_TABLE, name, nullptr);
  }
  return lklock(ctx, table, rowid, mode, name);
}

int dbUnlockRow(dsmContext* ctx, int32_t table, int64_t rowid) {
  if (!ctx || isVirtualTable(table)) return 0;
  dbInService during(ctx);
  if (replicaUser(ctx)) return 0;
  const lkname n{table, rowid};
  return lkrels(ctx, &n);
}

int dbIsRowLocked(dsmContext* ctx, int32_t table, int64_t rowid) {
  if (!ctx || isVirtualTable(table)) return 0;
  dbInService during(ctx);
  const lkname n{table, rowid};
  uint32_t mode = 0;
  lkcheck(ctx, &n, &mode);
  return mode ? 1 : 0;
}

int dbExec101Dbutil(dsmContext* ctx, int argc, char* const argv[]) {
  if ((!argv && argc != 0) || argc == 0 || argc < 0) {
    dsmMsgdCallBack(ctx, "Invalid calling sequence. Cannot run R101 DBUTIL");
    return -1;
  }
  const std::string duz = installationDir();
  // Only the installation's own program runs: an absolute directory, and a
  // program that stays inside it when every link is followed.
  if (duz.empty() || duz[0] != '/' || duz.size() > kMaxDuz) {
    dsmMsgdCallBack(ctx, "Invalid calling sequence. Cannot run R101 DBUTIL");
    return -1;
  }
  const std::string program = duz + kOldUtility;
  if (!resolvesInside(program, duz)) {
    dsmMsgdCallBack(ctx, "Failed to successfully execute 101A DBUTIL utility");
    return -1;
  }
  std::vector<char*> args;
  args.reserve(size_t(argc) + 8);
  args.push_back(const_cast<char*>(program.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int rc;
  {
    MessagesVariable restore;
    setenv("DAKMSGS", (duz + kOldMessages).c_str(), 1);
    rc = Program_Exec(ctx, program.c_str(), 0, args.data());
  }
  if (rc != 0) {
    dsmMsgdCallBack(ctx, "Failed to successfully execute 101A DBUTIL utility");
    dsmMsgdCallBack(ctx, "Return Code from Program_Exec: %d", {rc});
    return -1;
  }
  return 0;
}

int dbNextBufferGet(dsmContext* ctx, bkAreaDesc* area, int, int64_t* dbkey, int64_t last) {
  if (!area || !dbkey || *dbkey == last) return DB_SCAN_END;
  const int64_t step = int64_t{1} << area->recbits;
  if (area->version <= 1 || area->clusterSize <= 1) {
    *dbkey += step;
    return *dbkey > last ? DB_SCAN_END : 0;
  }
  const int64_t block = *dbkey >> area->recbits;
  if ((block + 1) % area->clusterSize != 0) {
    *dbkey += step;
    return 0;
  }
  // A cluster's last block names the next cluster of the object.
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(ctx, int32_t(area->areaNumber), *dbkey, BM_SHARE, &b, nullptr, nullptr);
  if (!q || !b) return DB_SCAN_END;
  const DBKEY next = bkClusterLink(b, BK_NEXTCLUSTER);
  bmReleaseBuffer(ctx, q);
  if (next == 0) return DB_SCAN_END;
  // The link comes from disk. It must name the first block of a cluster
  // other than the one it leaves: followed as it stood, a damaged link sent
  // the scan round the same cluster for ever, or on from the middle of
  // another, or to a negative block.
  const int64_t nextBlock = next >> area->recbits;
  const int64_t leaving = block - (area->clusterSize - 1);
  if (next < 0 || (next & (step - 1)) != 0 || nextBlock % area->clusterSize != 0 ||
      nextBlock == leaving) {
    dsmMsgnCallBack(ctx, kMsgDamagedClusterLink, {int(area->areaNumber), int64_t(*dbkey), int64_t(next)});
    return DB_SCAN_DAMAGED;
  }
  // Past the scan's last dbkey: the end, as the block-by-block walk has it.
  if (next > last) return DB_SCAN_END;
  *dbkey = next;
  return 0;
}

int dbEncryptionEnabled(dsmContext* ctx, uint8_t* flag) {
  MSTRBLK mb{};
  if (!flag || masterBlock(ctx, &mb, false) != 0) return -1;
  *flag = (mb.mb_fmaDBEnabled >> kFeatureEncryption) & 1;
  return 0;
}

int dbClusterEnabled(dsmContext* ctx, uint8_t* flag) {
  MSTRBLK mb{};
  if (!flag || masterBlock(ctx, &mb, true) != 0) return -1;
  *flag = mb.mb_clustEnabled == 1 ? 1 : 0;
  return 0;
}

int dbAutostartEnabled(dsmContext* ctx, uint8_t* flag) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!flag || !db || !db->pdbname) return -1;
  // The key store's address as a counted name: a 16-bit length, then the text.
  const std::string address = "jyks.intern:" + dbBasePath(db->pdbname);
  std::vector<uint8_t> name(2 + address.size());
  const uint16_t len = uint16_t(address.size());
  std::memcpy(name.data(), &len, 2);
  std::memcpy(name.data() + 2, address.data(), address.size());
  const int32_t answer = jyksKeystoreCanLoad(ctx, name.data(), nullptr);
  if (answer == 0) {
    *flag = 1;
    return 0;
  }
  *flag = 0;
  if (answer >= kKeystoreQuietFirst && answer <= kKeystoreQuietLast) return 0;
  if (answer < 0) {
    dsmMsgdCallBack(ctx, "%s", {jyksErrorText(answer)});
    return -1;
  }
  return 0;
}

}  // namespace dak
