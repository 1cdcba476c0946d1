// Fuzz target for the engine's own files as bytes on disk: the first input
// byte chooses the reader, the rest is the file.
//   0  a lock file, tested (bkioTestLkFile), then taken by an open
//      (bkioCreateLkFile) or refused; a host name "*" is this host
//   1  a structure file whose control block names a schema extent holding
//      the same bytes, read as a master block (bkReadMasterBlock) and for
//      its IPC ids (bkGetIPC), and its block size taken as the open takes
//      it (bkGetDbBlockSize)
//   2  an extent header checked against a structure file's (bkVerifyExtentHeader);
//      bit 0 of the first byte / 5 makes the extent a before-image one
//   3  a data block of a Type II area, read with its header checks (bkRead);
//      of the first byte / 5, bit 1 keeps the block's own dbkey (else the
//      one read is stamped in) and bit 0 makes its checksum
//   4  block 1 of an after-image extent, its version checked (bkCheckAiVersion)
// Each ends with a message or a refusal, never a crash, and never changes a
// file it only reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bklkfile.h"
#include "engine/storage/bkmstr.h"
#include "fuzzsupport.h"

namespace {

using namespace dak;

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

struct Files {
  std::string dir;
  dsmContext* ctx = nullptr;
  dbcontext db{};
  dbshm pub{};
  Files() {
    dir = dakfuzz::scratchDir("dakfuzzstore.");
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    pub.skipDbkeyCheck = 1;  // a wrong dbkey would end the process by design
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&quiet));
  }
  std::string path(const char* n) const { return dir + "/" + n; }
};

Files& files() {
  static Files f;
  return f;
}

std::string readAll(const std::string& p) {
  std::string s;
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

bool put(const std::string& p, const uint8_t* data, size_t size) {
  ::unlink(p.c_str());
  return dakfuzz::writeInput(p, data, size);
}

constexpr int32_t kBlock = 1024;

// An area of one extent file of 1 KiB blocks, outside the area table.
bkAreaDesc* oneExtentArea(dsmContext* ctx, const std::string& path, uint8_t extentType,
                          uint32_t number, int32_t areaType) {
  bkExtentRecord rec{extentType, 0, path.c_str()};
  bkAreaDesc* a = bkLoadFileTable(ctx, 1, &rec);
  a->areaNumber = number;
  a->areaType = areaType;
  a->extents[0].blockShift = 10;
  a->extents[0].blockSize = kBlock;
  a->extents[0].openMode = BKOPEN_BUFFERED;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  if (size < 1 || size > 4 * kBlock) return 0;
  Files& f = files();
  const uint8_t kind = data[0] % 5;
  const uint8_t how = data[0] / 5;  // the reader's options (kind 3)
  ++data;
  --size;
  switch (kind) {
    case 0: {
      // A host name of "*" stands for this machine's: only a record naming
      // it is judged by its process id (alive, or stale and removed).
      std::string rec(reinterpret_cast<const char*>(data), size);
      if (rec.size() > 8 && rec[8] == '*') {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        rec.replace(8, 1, host);
      }
      const std::string lk = f.path("db.lk");
      if (!put(lk, reinterpret_cast<const uint8_t*>(rec.data()), rec.size())) return 0;
      const int rc = bkioTestLkFile(f.ctx, f.path("db").c_str());
      // Either the file was judged stale and removed, or it is as it was.
      const std::string after = readAll(lk);
      dakfuzz::check(rc >= 0);
      dakfuzz::check(after.empty() ? rc == 0 || rec.empty() : after == rec);
      // The open's road on the same bytes: it takes the lock over (then
      // gives it back) or refuses, the file as it was, never a fatal end.
      if (!put(lk, reinterpret_cast<const uint8_t*>(rec.data()), rec.size())) return 0;
      const int made = bkioCreateLkFile(f.ctx, 1, f.path("db").c_str(), 1);
      if (made == 0) {
        dakfuzz::check(bkioRemoveLkFile(f.ctx, 0, f.path("db").c_str()) == 0);
      } else {
        dakfuzz::check(readAll(lk) == rec);
      }
      break;
    }
    case 1: {
      // The same bytes as structure file and schema extent; a control block
      // whose path starts with "." names db.d1.
      if (!put(f.path("db.db"), data, size) || !put(f.path("db.d1"), data, size)) return 0;
      MSTRBLK m{};
      const int rc = bkReadMasterBlock(f.ctx, f.path("db").c_str(), &m, -1);
      dakfuzz::check(rc == BKMB_OK || rc == BKMB_NOOPEN || rc == BKMB_VERSION || rc == BKMB_IOERROR);
      // A block size is one a database has, or 0 (said): never another.
      if (const int fd = ::open(f.path("db.db").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        const int32_t bs = bkGetDbBlockSize(f.ctx, fd, f.path("db.db").c_str());
        ::close(fd);
        dakfuzz::check(bs == 0 || (bs >= 1024 && bs <= 32768 && (bs & (bs - 1)) == 0));
        // A master block read whole came from a block of that size.
        if (rc == BKMB_OK) dakfuzz::check(bs != 0);
      }
      dbIpcIds ids{-1, -1, -1, -1};
      const int ipc = bkGetIPC(f.ctx, f.path("db").c_str(), &ids);
      dakfuzz::check(ipc == 0 || ipc == -1);
      dakfuzz::check(ipc == 0 || (ids.prevShmid == -1 && ids.shmid == -1));
      dakfuzz::check(readAll(f.path("db.db")) == std::string(reinterpret_cast<const char*>(data), size));
      dakfuzz::check(readAll(f.path("db.d1")) == std::string(reinterpret_cast<const char*>(data), size));
      break;
    }
    case 4: {
      // One header block, then the input as block 1 (as long as it is).
      std::vector<uint8_t> file(kBlock, 0);
      file.insert(file.end(), data, data + size);
      const std::string x = f.path("a.a1");
      if (!put(x, file.data(), file.size())) return 0;
      bkAreaDesc* a = oneExtentArea(f.ctx, x, BKETYPE_AI | BKETYPE_FIXED, 7, DSMAREA_TYPE_AI);
      const int rc = bkCheckAiVersion(f.ctx, a, &a->extents[0]);
      dakfuzz::check(rc == 0 || rc == 2 || rc == -1);
      dakfuzz::check(size >= 136 || rc == -1);
      dakfuzz::check(readAll(x) == std::string(file.begin(), file.end()));
      bkClose(f.ctx);
      bkFreeFileTable(a);
      break;
    }
    case 2: {
      if (size < 2 * sizeof(EXTHDR)) return 0;
      EXTHDR structHdr;
      std::memcpy(&structHdr, data, sizeof structHdr);
      const std::string x = f.path("x.d1");
      if (!put(x, data + sizeof structHdr, size - sizeof structHdr)) return 0;
      // A before-image extent of two blocks or more has its log version
      // read from block 1 as well.
      const bool bi = how & 1;
      bkAreaDesc* a = bi ? oneExtentArea(f.ctx, x, BKETYPE_BI, 3, DSMAREA_TYPE_BI)
                         : oneExtentArea(f.ctx, x, BKETYPE_DATA, 6, DSMAREA_TYPE_DATA);
      const size_t body = size - sizeof structHdr;
      a->extents[0].extlen = body > kBlock ? static_cast<int64_t>(body - kBlock) & ~int64_t{kBlock - 1} : 0;
      const int rc = bkVerifyExtentHeader(f.ctx, &structHdr, a);
      dakfuzz::check(rc == 0 || rc == 2);
      bkClose(f.ctx);
      bkFreeFileTable(a);
      break;
    }
    default: {
      // One header block and the input as block 1 (zero-padded).
      std::vector<uint8_t> file(2 * kBlock, 0);
      std::memcpy(file.data() + kBlock, data, size < kBlock ? size : kBlock);
      // The block's dbkey, which a reader checks first and ends the process
      // on when it is another block's, is stamped unless the input keeps
      // its own; a checksum the input cannot forge is made when asked for.
      const DBKEY dbkey = DBKEY{1} << 5;
      const bool stamped = !(how & 2);
      if (stamped) bkSetBlockDbkey(file.data() + kBlock, dbkey, true);
      if (stamped && (how & 1)) bkSetChecksum(file.data() + kBlock, kBlock);
      const bool sumRight = bkBlockSum(file.data() + kBlock, kBlock) == 0;
      f.pub.skipDbkeyCheck = stamped ? 0 : 1;
      const std::string x = f.path("b.d1");
      if (!put(x, file.data(), file.size())) return 0;
      bkAreaTableCreate(f.ctx, 10);
      bkExtentRecord rec{BKETYPE_DATA, 0, x.c_str()};
      bkAreaDesc* a = bkLoadFileTable(f.ctx, 1, &rec);
      a->areaNumber = 8;
      a->areaType = DSMAREA_TYPE_DATA;
      a->version = 7;
      a->recbits = 5;
      a->blockSize = kBlock;
      a->extents[0].blockShift = 10;
      a->extents[0].blockSize = kBlock;
      a->extents[0].extFirstOffset = kBlock;
      a->extents[0].extlen = kBlock;
      a->extents[0].openMode = BKOPEN_BUFFERED;
      bkAreaTablePut(f.ctx, a);
      std::vector<uint8_t> blk(kBlock);
      bktbl b{};
      b.bt_pblk = blk.data();
      b.bt_area = 8;
      b.bt_dbkey = dbkey;
      b.bt_ftype = BKDATA;
      const int rc = bkRead(f.ctx, &b, 0);
      f.pub.skipDbkeyCheck = 1;
      dakfuzz::check(rc == 0 || rc == BKREAD_BAD_CHECKSUM || rc == BKREAD_ENCIPHERED);
      // A block of its own dbkey is refused exactly when its sum is wrong.
      if (stamped) dakfuzz::check((rc == BKREAD_BAD_CHECKSUM) == !sumRight);
      // A block handed over is the file's block as it lies there, and it
      // is said to be enciphered exactly when its type says so.
      if (rc != BKREAD_BAD_CHECKSUM) {
        dakfuzz::check(std::memcmp(blk.data(), file.data() + kBlock, kBlock) == 0);
        const bool enciphered = (blk[offsetof(bkBlockHeader, bk_type)] & BK_TYPE_ENCIPHERED) != 0;
        if (stamped) dakfuzz::check((rc == BKREAD_ENCIPHERED) == enciphered);
      }
      dakfuzz::check(readAll(x) == std::string(file.begin(), file.end()));
      bkClose(f.ctx);
      bkAreaTableFree(f.ctx);
      break;
    }
  }
  return 0;
}
