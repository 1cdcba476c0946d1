// The road of structure create up to the read of the structure
// description file: the structure file is created, the extent-header
// template of the new database filled, and the description read (or, with
// -validate, checked); the read makes and formats every extent. Writing
// the control area and the schema rows follows once the utility open
// exists.
#include "utilities/structure/mvcreate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "engine/storage/blkhdr_format.h"
#include "engine/storage/exthdr_format.h"
#include "runtime/msg/msg.h"
#include "utilities/structure/mvfile.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

constexpr int kMsgNoDirectory = 12611;
constexpr int kMsgCannotCreate = 6923;
constexpr int kMsgNoBuffer = 6924;
constexpr int kMsgCannotOpenSt = 6925;
constexpr int kMsgNotAvailable = 17001;
constexpr int kEntries = 1024;          // entries allocated for the reader
constexpr uint16_t kDbVersion = 150;

int blockShift(uint16_t blockSize) {
  int s = 0;
  while ((1u << s) < blockSize) ++s;
  return s;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

int mvDbCreate(dsmContext* ctx, const char* cmdName, const char* dbName, const char* stFile,
               const char* structPath, int mode, uint16_t blockSize, uint8_t validate) {
  // 1. The structure file's directory must exist.
  const std::string path = structPath ? structPath : "";
  if (const size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0) {
    const std::string dir = path.substr(0, cut);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      msgn(kMsgNoDirectory, {dir});
      return -1;
    }
  }

  // 2. The structure file.
  mvFile* sf = mvCreateFile(ctx, path.c_str(), MVFILE_WRITE);
  if (sf == nullptr) {
    msgn(kMsgCannotCreate, {cmdName, path});
    return -1;
  }
  sf->blockShift = blockShift(blockSize);
  struct Closer {
    dsmContext* ctx;
    mvFile** f;
    ~Closer() { mvCloseFile(ctx, f); }
  } closeStructure{ctx, &sf};

  // 3. A block buffer, the entry array and the extent-header template.
  std::unique_ptr<void, FreeDeleter> block(std::calloc(1, blockSize));
  if (!block) {
    msgn(kMsgNoBuffer);
    return -1;
  }
  auto* entries = static_cast<mvStExtent*>(std::calloc(kEntries, sizeof(mvStExtent)));
  if (entries == nullptr) {
    msgn(kMsgNoBuffer);
    return -1;
  }
  std::unique_ptr<void, FreeDeleter> ownEntries(entries);
  EXTHDR hdr{};
  bkBlockHeaderI bh{};
  bh.bk_dbkey = 0;
  bh.bk_type = static_cast<uint8_t>(EXTHDRBLK);
  bh.bk_frchn = NOCHN;
  bh.bk_incr = 1;
  static_assert(sizeof bh == sizeof hdr.hdr);
  std::memcpy(hdr.hdr, &bh, sizeof bh);
  hdr.dbVersion = static_cast<uint16_t>(blockSize + kDbVersion);
  hdr.extentType = DBMSTR;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  hdr.creationDate[0] = hdr.creationDate[1] = now;
  hdr.lastOpenDate[0] = now;

  // 4. Read the structure description file.
  mvStInput in;
  in.fd = ::open(stFile, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    msgn(kMsgCannotOpenSt, {stFile});
    return -1;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closeDescription{in.fd};
  uint64_t dbkey = blockSize == 8192 ? 64 : 32;
  int count = 0, reread = 0;
  uint16_t maxCluster = 1;
  uint32_t highest = 0, epolicy = 0;
  void* raw = ownEntries.release();
  auto* array = static_cast<mvStExtent*>(raw);
  reread = mvrdstr(ctx, dbName, &in, &array, &dbkey, &hdr, 0, mode,
                   kEntries * sizeof(mvStExtent), &count, &maxCluster, validate, &highest,
                   &epolicy);
  ownEntries.reset(array);  // the reader may have moved the array

  // 5. Nothing read, or only a check asked for.
  if (reread == 0) return 2;
  if (validate) return 0;
  // STANDIN: the extents are formatted (the master block included), but
  // writing the control area and the schema rows needs the utility open,
  // which is not built yet: the create is refused here, and the extent
  // files this run made are removed again (never one that was there).
  for (int i = 0; i < count; ++i)
    if (array[i].flags & MVST_CREATE) ::unlink(array[i].path);
  msgn(kMsgNotAvailable, {cmdName});
  return -1;
}

}  // namespace dak
