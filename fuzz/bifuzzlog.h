// What the before-image fuzz targets share: a log over a scratch file of
// `blocks` 1 KiB blocks (after the extent's header block), one variable BI
// extent, a context whose messages are discarded, and the log started on
// it (rlInit, rlBiStart). A target stores its input into the file and
// points the log's control at it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/mstrblk_format.h"
#include "fuzzsupport.h"

namespace dakfuzz {

inline int quietLog(void*, int, const char*, int, const char*, char*, dak::MsgArgs) { return 0; }

struct BiLog {
  static constexpr int32_t kBlock = 1024;
  std::string path;
  dak::dsmContext* ctx = nullptr;
  dak::dbcontext db{};
  dak::dbshm pub{};
  dak::usrctl slot{};
  dak::MSTRBLK master{};
  // `prepare` runs on the context before the log starts.
  BiLog(const char* name, int32_t blocks, void (*prepare)(BiLog&) = nullptr) {
    using namespace dak;
    path = scratchFile(name);
    if (::truncate(path.c_str(), off_t(blocks + 1) * kBlock) != 0) std::abort();
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    ctx->pusrctl = &slot;
    db.pdbpub = &pub;
    db.pmstrblk = &master;
    db.bkLogFd = -1;
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&quietLog));
    if (bkAreaTableCreate(ctx, 8) != 0) std::abort();
    bkExtentRecord rec{BKETYPE_BI, 0, path.c_str()};
    bkAreaDesc* a = bkLoadFileTable(ctx, 1, &rec);
    if (!a) std::abort();
    a->areaNumber = DSMAREA_BI;
    a->areaType = DSMAREA_TYPE_BI;
    a->blockSize = kBlock;
    bkExtentDesc& x = a->extents[0];
    x.blockSize = kBlock;
    x.blockShift = 10;
    x.extFirstOffset = kBlock;
    x.extlen = int64_t(blocks) * kBlock;
    x.openMode = BKOPEN_BUFFERED;
    if (bkAreaTablePut(ctx, a) != 0) std::abort();
    master.mb_biblksize = kBlock;
    master.mb_rlclsize = 1;
    if (prepare) prepare(*this);
    if (rlInit(ctx, 3, 0) != 0 || rlBiStart(ctx) != 0) std::abort();
  }
};

}  // namespace dakfuzz
