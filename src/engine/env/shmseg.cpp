// Shared-memory segments of a database: geometry, the segment table and QPs,
// creating, formatting, chaining, attaching and removing segments, the
// process-id table and the clean-up of a crashed database's chain.
#include "engine/env/shmseg.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmpphr.h"
#include "engine/env/dbcontext.h"
#include "engine/env/sem.h"
#include "engine/env/shpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

const shmGeometry shmDefTable[6] = {
    {1024, 265, 30, 10, 256},  {2048, 265, 31, 10, 256},  {4096, 265, 32, 10, 256},
    {8192, 265, 33, 10, 256},  {16384, 265, 34, 10, 256}, {32768, 265, 35, 10, 256},
};

static_assert(sizeof(shmPoolRecord) == 56 + sizeof(shmPoolDesc));
static_assert(sizeof(dsmStoragePool) == 56);

namespace {

constexpr uint64_t kOffsetMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kWindowSize = 0x40000000;
constexpr uint64_t kPage = 4096;

const shmGeometry* rowOf(int32_t mb) {
  for (const shmGeometry& g : shmDefTable)
    if (g.maxMb == mb) return &g;
  return nullptr;
}

void applyRow(shmSegmentTable* t, const shmGeometry& g) {
  t->constant = uint64_t(g.constant);
  t->shift = uint64_t(g.shift);
  t->segSize = uint64_t{1} << g.shift;
  t->highSlots = uint32_t(g.highSlots);
  t->maxSegments = uint32_t(g.maxSegments);
}

dbcontext* dbOf(dsmContext* ctx) {
  return ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
}

void* addrOf(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Owner, group and mode of the ".db" file; false when it cannot be examined.
bool dbFileStat(const char* path, struct stat* st) {
  return path && *path && stat(path, st) == 0;
}

// A path the segment list cannot hold whole: said (17993). Cut, it would
// name another file, whose mode, group and inode the segments would take.
bool pathTooLong(dsmContext* ctx, const char* path) {
  const size_t n = std::strlen(path);
  if (n < kShmPathSize) return false;
  dsmMsgnCallBack(ctx, 17993, {path, int64_t(n), int64_t(kShmPathSize - 1)});
  return true;
}

// A head's ".db" path, which fills its field without a NUL when it is long.
std::string pathOfHead(const shmSegHeader& h) {
  return std::string(h.dbPath, strnlen(h.dbPath, kShmPathSize));
}

// Whether a head is of the ".db" file `path`: its inode and device are the
// file's, or the file cannot be examined.
bool headOfDbFile(const shmSegHeader* h, const char* path) {
  struct stat st {};
  return !dbFileStat(path, &st) || (h->inode == uint64_t(st.st_ino) && h->device == uint64_t(st.st_dev));
}

constexpr int kMsgNotTheDatabases = 17934;

// Whether user `uid` belongs to group `gid` (its own group or one it is a
// member of).
bool userInGroup(uid_t uid, gid_t gid) {
  long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_t(bufSize > 0 ? bufSize : 16384));
  passwd pw {};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (pw.pw_gid == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[size_t(i)] == gid) return true;
  return false;
}

// Whether attached segment `id` can be the database's own (shmIpcOfDbFile):
// a segment of another user, made under an id the master block or a chain
// still names, would otherwise be shared, and its maker could change every
// structure the attacher trusts. 17934 when it cannot.
bool segmentOfDbFile(dsmContext* ctx, int id, const char* path) {
  struct shmid_ds ds {};
  if (shmctl(id, IPC_STAT, &ds) != 0) return false;
  return shmIpcOfDbFileSaid(ctx, kMsgNotTheDatabases, id, ds.shm_perm.cuid, uint32_t(ds.shm_perm.mode) & 0777, path);
}

bool pidAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

constexpr int kMsgNoPidEntry = 17792;

// Reactions to a failed System V call on a segment.
void shmmsg(dsmContext* ctx, int err, const char* op, const char* path, int id) {
  switch (err) {
    case ENOENT: dsmFatalMsgnCallBack(ctx, 1134, {id});
    case EACCES: dsmFatalMsgnCallBack(ctx, 1136, {});
    case EEXIST: dsmMsgnCallBack(ctx, 1172, {path ? path : ""}); break;
    case EINVAL: dsmFatalMsgnCallBack(ctx, 1174, {});
    case ENOSPC: dsmMsgnCallBack(ctx, 1137, {}); break;
    default: dsmFatalMsgnCallBack(ctx, 1180, {op});
  }
  errno = err;
}

// Attaches segment `id` at any address; null after the message.
void* attachSegment(dsmContext* ctx, int id, const char* path) {
  void* a = shmat(id, nullptr, 0);
  if (a != reinterpret_cast<void*>(-1)) return a;
  const int err = errno;
  switch (err) {
    case EAGAIN:
    case ENOMEM: dsmMsgnCallBack(ctx, 1176, {}); break;
    case EINVAL:
      dsmMsgdCallBack(ctx, "%BSYSTEM ERROR: Can't attach shared memory with segment_id: %l for %s",
                      {int64_t(id), path ? path : ""});
      dsmMsgnCallBack(ctx, 1423, {path ? path : ""});
      break;
    case EMFILE: dsmMsgnCallBack(ctx, 1175, {}); break;
    case EIDRM: dsmMsgnCallBack(ctx, 12419, {id}); break;
    default: shmmsg(ctx, err, "attach", path, id);
  }
  return nullptr;
}

void copyGeometry(shmSegmentTable* t, const shmSegHeader* h) {
  t->constant = uint64_t(h->constant);
  t->shift = uint64_t(h->shift);
  t->segSize = uint64_t(h->geoSegSize);
  t->highSlots = uint32_t(h->highSlots);
  t->maxSegments = uint32_t(h->maxSegments);
  t->nextSlot = h->nextSlot;
  t->nextFreeHigh = h->nextFreeHigh;
}

// Removes the chain whose segment 0 (`seg0`, attached) has id `id0`: each
// later segment by the id the one before it names, as long as that id is a
// segment of this chain (its head's id, the next index, segment 0's path,
// inode and device). An id taken since the crash by another database or
// program is left alone, and the walk stops there.
void removeChain(dsmContext* ctx, shmSegHeader* seg0, int id0) {
  const int16_t count = seg0->count;
  int next = seg0->nextShmid;
  shmDeleteSegment(ctx, seg0->dbPath, id0);
  int id = id0;
  for (int i = 1; i < count && next >= 0 && next != id; ++i) {
    const int cur = next;
    shmSegHeader* h = shmVerifyChainSegment(ctx, cur, i, seg0);
    if (!h) break;
    next = h->nextShmid;
    shmdt(h);
    shmDeleteSegment(ctx, seg0->dbPath, cur);
    id = cur;
  }
}

}  // namespace

bool shmIpcOfDbFile(uint32_t maker, uint32_t mode, const char* path, uint32_t* fileOwner,
                    uint32_t* allowedMode) {
  struct stat st {};
  const bool known = dbFileStat(path, &st);
  const uint32_t allowed = known ? uint32_t(st.st_mode) & 0666 : 0600;
  if (fileOwner) *fileOwner = known ? uint32_t(st.st_uid) : uint32_t(geteuid());
  if (allowedMode) *allowedMode = allowed;
  bool makerMay = maker == 0 || maker == geteuid();
  if (known && !makerMay)
    makerMay = maker == st.st_uid || (st.st_mode & S_IWOTH) ||
               ((st.st_mode & S_IWGRP) && userInGroup(uid_t(maker), st.st_gid));
  return makerMay && (mode & 0777 & ~allowed) == 0;
}

bool shmIpcOfDbFileSaid(dsmContext* ctx, int msg, int id, uint32_t maker, uint32_t mode, const char* path) {
  uint32_t owner = 0, allowed = 0;
  if (shmIpcOfDbFile(maker, mode, path, &owner, &allowed)) return true;
  char modeText[8], allowedText[8];
  std::snprintf(modeText, sizeof modeText, "%04o", mode);
  std::snprintf(allowedText, sizeof allowedText, "%04o", allowed);
  dsmMsgnCallBack(ctx, msg, {int64_t(id), path ? path : "", int64_t(maker), modeText, int64_t(owner), allowedText});
  return false;
}

// ---- the segment table --------------------------------------------------------

bool shmSegmentSizeValid(int32_t sizeMb) { return sizeMb == 0 || rowOf(sizeMb) != nullptr; }

void* shmCreateSegmentTable(void* pool, int32_t sizeMb) {
  const shmGeometry* g = rowOf(sizeMb == 0 ? 1024 : sizeMb);
  if (!pool || !g) return nullptr;
  auto* t = static_cast<shmSegmentTable*>(
      stGetIt(nullptr, static_cast<dsmStoragePool*>(pool), sizeof(shmSegmentTable), 0));
  if (!t) return nullptr;
  *t = shmSegmentTable{};
  applyRow(t, *g);
  t->configuredMb = uint64_t(sizeMb);
  t->nextSlot = kShmHighSlots + 1;
  t->nextFreeHigh = kShmHighSlots;
  return t;
}

shmSegmentTable* shmSegTableOf(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db ? static_cast<shmSegmentTable*>(db->pshmsegctl) : nullptr;
}

int shmUpdateSegmentTable(dsmContext* ctx, int32_t sizeMb) {
  shmSegmentTable* t = shmSegTableOf(ctx);
  const shmGeometry* g = rowOf(sizeMb == 0 ? 1024 : sizeMb);
  if (!t || !g) return -1;
  applyRow(t, *g);
  t->configuredMb = uint64_t(g->maxMb);
  t->nextSlot = int16_t(t->highSlots + 1);
  for (int s = t->nextSlot; s < kShmSlots; ++s) t->base[s] = t->size[s] = 0, t->id[s] = 0;
  return 0;
}

int shmGetSegmentSize(void*, uint64_t bytes, int32_t* sizeMb) {
  const uint64_t twice = (bytes >> 20) * 2;
  int32_t best = 1024;
  for (const shmGeometry& g : shmDefTable)
    if (uint64_t(g.maxMb) < twice) best = g.maxMb;
  if (sizeMb) *sizeMb = best;
  return 0;
}

int shmPutSegmentAddress(dsmContext* ctx, void* header, int index, uint64_t size,
                         shmSegmentTable* table) {
  if (!table || !header) return -1;
  if (table->nextSlot < kShmHighSlots + 1) table->nextSlot = kShmHighSlots + 1;
  const uint64_t a = reinterpret_cast<uintptr_t>(header);
  if (index == -2) {
    if (table->nextFreeHigh <= 0) dsmFatalMsgnCallBack(ctx, 1083, {});
    const int slot = table->nextFreeHigh--;
    table->base[slot] = a & ~kOffsetMask;
    table->size[slot] = kWindowSize;
    return slot;
  }
  const int slot = index >= 0 ? index + kShmHighSlots + 1 : table->nextSlot;
  if (slot >= kShmSlots) return -1;
  if (size == 0) size = static_cast<shmSegHeader*>(header)->segSize;
  if (size == 0) return -1;
  if (table->base[slot] == 0 && slot >= table->nextSlot) table->nextSlot = int16_t(slot + 1);
  table->base[slot] = a;
  table->size[slot] = size;
  return slot;
}

QP shmPtoQP(dsmContext* ctx, const void* address) {
  if (!address) return 0;
  const uint64_t a = reinterpret_cast<uintptr_t>(address);
  shmSegmentTable* t = shmSegTableOf(ctx);
  // A context without a table runs privately: every address is slot 0.
  if (!t) return a;
  for (int s = t->nextSlot - 1; s > kShmHighSlots && s < kShmSlots; --s)
    if (t->base[s] != 0 && a >= t->base[s] && a - t->base[s] < t->size[s])
      return (uint64_t(s) << 48) | (a - t->base[s]);
  if (a >> 48) {
    int slot = 0;
    for (int s = kShmHighSlots; s > t->nextFreeHigh && s >= 1; --s)
      if (t->base[s] == (a & ~kOffsetMask)) slot = s;
    if (!slot) slot = shmPutSegmentAddress(ctx, const_cast<void*>(address), -2, 0, t);
    return (uint64_t(slot) << 48) | (a - t->base[slot]);
  }
  return a;
}

void* shmQPtoP(dsmContext* ctx, QP qp) {
  if (qp == 0) return nullptr;
  const uint64_t slot = qp >> 48;
  if (slot == 0) return addrOf(qp);
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || slot >= kShmSlots || t->base[slot] == 0) return nullptr;
  const uint64_t off = qp & kOffsetMask;
  // A segment's QPs lie inside it (its address-to-QP mapping makes no
  // other): an offset past its end, from a damaged link, names nothing.
  if (slot > kShmHighSlots && (slot >= uint64_t(t->nextSlot) || off >= t->size[slot])) return nullptr;
  return addrOf(t->base[slot] + off);
}

// ---- single segments ----------------------------------------------------------

namespace {

// Whether a head's account of its segment can be used as it stands: its
// size is the one the system gives the segment (every QP into it is
// bounded by that size, and a larger one let them reach past the mapping),
// its slot copies lie inside the segment table (the high-address one
// indexes it), and its geometry is one of the table's rows, or none.
bool headHolds(const shmSegHeader& h, uint64_t size) {
  if (h.segSize != size || h.segSize < kShmSegHead) return false;
  if (h.nextSlot < kShmHighSlots + 1 || h.nextSlot > kShmSlots) return false;
  if (h.nextFreeHigh < 0 || h.nextFreeHigh > kShmHighSlots) return false;
  if (h.constant == 0 && h.shift == 0 && h.geoSegSize == 0 && h.highSlots == 0 && h.maxSegments == 0)
    return true;
  for (const shmGeometry& g : shmDefTable)
    if (h.constant == g.constant && h.shift == g.shift && h.geoSegSize == int64_t{1} << g.shift &&
        h.highSlots == g.highSlots && h.maxSegments == g.maxSegments)
      return true;
  return false;
}

}  // namespace

bool shmSeg0RecordsHold(const shmSegHeader* h) {
  // Segment 0 is registered in the first segment slot, and its records lie
  // in its area: a QP past its end, or into another slot, would be read
  // as an address outside the mapping. Each lies on its own alignment too:
  // the pid slots are claimed by atomic exchange, undefined on a misaligned
  // word.
  const auto inside = [h](QP qp, uint64_t bytes, uint64_t align) {
    const uint64_t off = qp & kOffsetMask;
    return (qp >> 48) == uint64_t(kShmHighSlots + 1) && off >= kShmSegHead && off <= h->segSize &&
           bytes <= h->segSize - off && off % align == 0;
  };
  return inside(h->pool, sizeof(shmPoolRecord), alignof(shmPoolRecord)) &&
         inside(h->pidTable, shmPidTableBytes(0), alignof(shmPidTable));
}

int shmCheckHeader(dsmContext* ctx, const uint8_t* head, uint64_t size, const char* ownPath) {
  shmSegHeader h;
  if (!head || size < sizeof h) {
    dsmMsgnCallBack(ctx, 1179, {});
    return -1;
  }
  std::memcpy(&h, head, sizeof h);
  if (h.magic != kShmMagic || !headHolds(h, size)) {
    dsmMsgnCallBack(ctx, 1179, {});
    return -1;
  }
  if (ownPath && strncmp(h.dbPath, ownPath, kShmPathSize) != 0) {
    dsmMsgnCallBack(ctx, 10834, {pathOfHead(h), ownPath});
    return -1;
  }
  return 0;
}

shmSegHeader* shmVerifySegment(dsmContext* ctx, int id, const char* brokerPath) {
  void* a = attachSegment(ctx, id, brokerPath);
  if (!a) return nullptr;
  struct shmid_ds ds {};
  const uint64_t size = shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
  if (shmCheckHeader(ctx, static_cast<const uint8_t*>(a), size, brokerPath) != 0) {
    shmdt(a);
    return nullptr;
  }
  // The head's own id is what a removal goes by: one naming another
  // segment would have that one removed in its place.
  if (static_cast<const shmSegHeader*>(a)->shmid != id) {
    dsmMsgnCallBack(ctx, 1179, {});
    shmdt(a);
    return nullptr;
  }
  return static_cast<shmSegHeader*>(a);
}

shmSegHeader* shmVerifyChainSegment(dsmContext* ctx, int id, int index, const shmSegHeader* seg0) {
  shmSegHeader* h = shmVerifySegment(ctx, id);
  if (!h) return nullptr;
  if (seg0 && (std::memcmp(h->dbPath, seg0->dbPath, kShmPathSize) != 0 || h->inode != seg0->inode ||
               h->device != seg0->device)) {
    dsmMsgnCallBack(ctx, 10834, {pathOfHead(*h), pathOfHead(*seg0)});
    shmdt(h);
    return nullptr;
  }
  if (h->index != index) {
    dsmMsgnCallBack(ctx, 1179, {});
    shmdt(h);
    return nullptr;
  }
  return h;
}

void shmDeleteSegment(dsmContext* ctx, const char*, int id) {
  if (id < 0) return;
  if (shmctl(id, IPC_RMID, nullptr) == 0)
    dsmMsgdCallBack(ctx, "%LRemoved shared memory with segment_id: %l", {int64_t(id)});
  else
    dsmMsgdCallBack(ctx, "%LSYSTEM ERROR: removing shared memory with segment_id: %l errno = %l",
                    {int64_t(id), int64_t(errno)});
}

int shmCreateSegment(dsmContext* ctx, shmSegList* list) {
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || !list) return -1;
  // Mend: the segment takes the ".db" file's read and write bits; a file
  // that cannot be examined gives the owner alone access, never everyone.
  struct stat st {};
  int mode = 0600;
  if (dbFileStat(list->dbPath, &st) && (st.st_mode & 0666)) mode = int(st.st_mode & 0666);
  uint64_t size = list->createSize;
  if (t->segSize && size > t->segSize) size = t->segSize;
  for (;;) {
    const uint64_t rounded = (size + kPage - 1) / kPage * kPage;
    const int id = shmget(IPC_PRIVATE, rounded, IPC_CREAT | IPC_EXCL | mode);
    if (id >= 0) {
      list->createSize = rounded;
      dbcontext* db = dbOf(ctx);
      if (db && db->pdbpub && db->pdbpub->pinshm && shmctl(id, SHM_LOCK, nullptr) != 0) {
        db->pdbpub->pinshm = 0;
        dsmMsgnCallBack(ctx, errno == EPERM ? 10280 : 10015, {});
      }
      return id;
    }
    if (errno == EINVAL) {
      if (size < 0x100000 + 8192) {
        dsmMsgnCallBack(ctx, 1135, {});
        return -1;
      }
      size -= 0x100000;
      continue;
    }
    if (errno == ENOMEM || errno == EAGAIN) {
      dsmMsgnCallBack(ctx, 1138, {});
      return -1;
    }
    shmmsg(ctx, errno, "create", list->dbPath, -1);
    return -1;
  }
}

namespace {

// Fills the head of a new segment and hands its space to `pool`.
void fillHead(dsmContext* ctx, shmSegHeader* h, int id, int index, uint64_t size,
              const char* path, shmSegmentTable* t) {
  h->magic = kShmMagic;
  h->shmid = id;
  h->version = kShmVersion;
  h->self = shmPtoQP(ctx, h);
  h->next = 0;
  h->index = int16_t(index);
  h->segSize = size;
  h->nextShmid = id;
  if (path) std::strncpy(h->dbPath, path, kShmPathSize);
  struct stat st {};
  if (dbFileStat(path, &st)) {
    h->inode = uint64_t(st.st_ino);
    h->device = uint64_t(st.st_dev);
  } else {
    h->inode = 0;
    h->device = ~uint64_t{0};
  }
  h->nextSlot = t->nextSlot;
  h->nextFreeHigh = t->nextFreeHigh;
  h->constant = int64_t(t->constant);
  h->shift = int64_t(t->shift);
  h->geoSegSize = int64_t(t->segSize);
  h->highSlots = int64_t(t->highSlots);
  h->maxSegments = int64_t(t->maxSegments);
}

// Creates, attaches and registers segment `index` of `list`; its header or
// null (nothing left behind).
shmSegHeader* makeSegment(dsmContext* ctx, shmSegList* list, int index, shmSegmentTable* t) {
  if (index >= kShmMaxTableSegments) return nullptr;
  const int id = shmCreateSegment(ctx, list);
  if (id < 0) return nullptr;
  struct stat st {};
  if (dbFileStat(list->dbPath, &st)) {
    // Owner: the real user; group: the ".db" file's.
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) == 0) {
      ds.shm_perm.uid = getuid();
      ds.shm_perm.gid = st.st_gid;
      if (shmctl(id, IPC_SET, &ds) != 0) shmmsg(ctx, errno, "change owner of", list->dbPath, id);
    }
  }
  void* a = shmat(id, nullptr, 0);
  if (a == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  if ((index < 0 ? t->nextSlot : index + kShmHighSlots + 1) >= kShmSlots) {
    shmdt(a);
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  auto* h = static_cast<shmSegHeader*>(a);
  const int slot = shmPutSegmentAddress(ctx, a, index, list->createSize, t);
  fillHead(ctx, h, id, slot - kShmHighSlots - 1, list->createSize, list->dbPath, t);
  t->id[slot] = int64_t(id) + 1;
  return h;
}

// The pool a shared record names, when it lies whole inside a registered
// segment on its alignment; else null. The record is in segment 0, which
// every process of the database can write: a damaged QP must not send a
// growth's new area, or a rent, outside the mapping.
dsmStoragePool* poolWhole(dsmContext* ctx, QP qp) {
  const shmSegmentTable* t = shmSegTableOf(ctx);
  const uint64_t slot = qp >> 48, off = qp & kOffsetMask;
  constexpr uint64_t bytes = sizeof(dsmStoragePool);
  if (!t || slot <= uint64_t(kShmHighSlots) || slot >= uint64_t(kShmSlots) ||
      slot >= uint64_t(t->nextSlot) || t->base[slot] == 0 || t->size[slot] < bytes ||
      off > t->size[slot] - bytes || (t->base[slot] + off) % alignof(dsmStoragePool) != 0)
    return nullptr;
  return static_cast<dsmStoragePool*>(addrOf(t->base[slot] + off));
}

void chainAfter(dsmContext* ctx, shmSegHeader* prev, shmSegHeader* h) {
  prev->nextShmid = h->shmid;
  prev->next = shmPtoQP(ctx, h);
}

}  // namespace

void* shmFormatSegment(dsmContext* ctx, shmSegList* list) {
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || !list) return nullptr;
  const int index = list->count;
  // A later segment's space goes to the pool segment 0's record names:
  // found before anything is made.
  dsmStoragePool* pool = nullptr;
  if (index > 0 && !(list->pool && (pool = poolWhole(ctx, list->pool->pool)))) return nullptr;
  shmSegHeader* h = makeSegment(ctx, list, index, t);
  if (!h) return nullptr;
  auto* block = reinterpret_cast<dsmAbk*>(reinterpret_cast<uint8_t*>(h) + kShmBlockOffset);
  const uint64_t data = list->createSize - kShmSegHead;
  if (index == 0) {
    // The control record comes from the new area itself: a pool on the
    // stack takes the area, rents the record, and the record takes over.
    shmPoolRecord tmp{};
    auto* tpool = reinterpret_cast<dsmStoragePool*>(tmp.pool);
    stmInitPool(ctx, tpool, 0, 0);
    tpool->shmDesc = shmPtoQP(ctx, &tmp.desc);
    stIntabk(ctx, block, tpool, data, data);
    stLnk(ctx, tpool, block);
    auto* rec = static_cast<shmPoolRecord*>(stRent(ctx, tpool, sizeof(shmPoolRecord)));
    if (!rec) return nullptr;
    std::memcpy(rec, &tmp, sizeof tmp);
    pool = reinterpret_cast<dsmStoragePool*>(rec->pool);
    pool->privLatch = 0;
    pool->shmDesc = shmPtoQP(ctx, &rec->desc);
    rec->desc.pool = shmPtoQP(ctx, pool);
    rec->desc.lastSegment = h->self;
    rec->desc.segments = 1;
    rec->desc.segSize = t->segSize;
    h->pool = shmPtoQP(ctx, rec);
    list->pool = &rec->desc;
    const int32_t cap = list->pidCapacity > 0 ? list->pidCapacity : 1;
    auto* pids = static_cast<shmPidTable*>(stRent(ctx, pool, shmPidTableBytes(cap)));
    if (!pids) return nullptr;
    std::memset(pids, 0, shmPidTableBytes(cap));
    pids->capacity = cap;
    h->pidTable = shmPtoQP(ctx, pids);
    list->pidTable = pids;
    list->seg0 = h;
    list->seg0PoolSize = data;
    list->last = h;
    list->count = 1;
    h->count = 1;
    shmpid(ctx);
    return block;
  }
  stIntabk(ctx, block, pool, data, list->notAvailable ? 0 : data);
  stLnk(ctx, pool, block);
  chainAfter(ctx, list->last, h);
  list->last = h;
  list->pool->lastSegment = h->self;
  list->pool->segments++;
  list->count++;
  list->seg0->count = list->count;  // after the chain is linked
  return block;
}

// The shared pool grows through the context's list when there is one; a pool
// laid by hand in a segment without a list grows a chain of its own.
void* shmFormatSegment(dsmContext* ctx, shmPoolDesc* desc) {
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || !desc) return nullptr;
  dbcontext* db = dbOf(ctx);
  if (db && db->pshmlist && db->pshmlist->pool == desc) {
    shmSegList* list = db->pshmlist;
    list->createSize = desc->segSize;
    list->notAvailable = desc->notAvailable;
    return shmFormatSegment(ctx, list);
  }
  dsmStoragePool* pool = poolWhole(ctx, desc->pool);
  auto* prev = static_cast<shmSegHeader*>(shmQPtoP(ctx, desc->lastSegment));
  if (!pool) return nullptr;
  shmSegList tmp{};
  tmp.createSize = desc->segSize;
  if (tmp.createSize < kShmSegHead + 8) return nullptr;
  shmSegHeader* h = makeSegment(ctx, &tmp, -1, t);
  if (!h) return nullptr;
  // A hand-laid segment 0 is not marked for removal by a list: these go with
  // the last process.
  shmctl(h->shmid, IPC_RMID, nullptr);
  auto* block = reinterpret_cast<dsmAbk*>(reinterpret_cast<uint8_t*>(h) + kShmBlockOffset);
  const uint64_t data = tmp.createSize - kShmSegHead;
  stIntabk(ctx, block, pool, data, desc->notAvailable ? 0 : data);
  stLnk(ctx, pool, block);
  if (prev) chainAfter(ctx, prev, h);
  desc->lastSegment = h->self;
  desc->segments++;
  return block;
}

int shmAllocate(dsmContext* ctx, shmSegList* list, uint64_t bytes) {
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || !list) return -1;
  if (t->configuredMb == 0) {
    int32_t mb = 1024;
    shmGetSegmentSize(nullptr, bytes, &mb);
    shmUpdateSegmentTable(ctx, mb);
  }
  dsmMsgdCallBack(ctx,
                  "%BThe startup of this database requires %JMb of shared memory.  "
                  "Maximum segment size is %JMb.",
                  {int64_t(bytes >> 20), int64_t(t->configuredMb)});
  // Mend: the geometry allows more segments than the table has slots; the
  // table's capacity is the limit, refused like the geometry's.
  const int64_t maxSegs = int64_t(t->maxSegments) < kShmMaxTableSegments
                              ? int64_t(t->maxSegments)
                              : int64_t(kShmMaxTableSegments);
  uint64_t done = 0;
  // Segment 0 also holds the pool's record and the pid table.
  const uint64_t head = kShmSegHead + sizeof(shmPoolRecord) + 64 +
                        shmPidTableBytes(list->pidCapacity > 0 ? list->pidCapacity : 1);
  for (int64_t i = list->count; done < bytes; ++i) {
    // The remainder and the segment's head, summed without wrapping round:
    // a size near the 64-bit end would otherwise ask for a segment smaller
    // than its head.
    const uint64_t extra = i == 0 ? head : kShmSegHead;
    const uint64_t rest = bytes - done;
    uint64_t want = rest > UINT64_MAX - extra ? UINT64_MAX : rest + extra;
    if (t->segSize && want > t->segSize) want = t->segSize;
    list->createSize = want;
    if (i >= maxSegs) {
      dsmMsgdCallBack(ctx, "%BNeed %l shared memory segments which exceeds Quorvane maximum of %l",
                      {i + 1, maxSegs});
      return -1;
    }
    if (!shmFormatSegment(ctx, list)) {
      dsmMsgdCallBack(ctx,
                      "%BThe creation and attachment to shared memory segment %l of size %JMb "
                      "failed.",
                      {i, int64_t(want >> 20)});
      return -1;
    }
    const uint64_t got = list->createSize - (i == 0 ? head : kShmSegHead);
    done += got;
  }
  return 0;
}

// ---- the process-id table ------------------------------------------------------

namespace {

// The entries of the table `pids` that lie inside segment 0: the table is
// in the segment, and a damaged capacity must not carry a walk past it.
int64_t pidEntries(const shmSegHeader* seg0, const shmPidTable* pids) {
  if (!seg0 || !pids) return 0;
  const auto* at = reinterpret_cast<const uint8_t*>(pids);
  const auto* base = reinterpret_cast<const uint8_t*>(seg0);
  if (at < base) return 0;
  const uint64_t off = uint64_t(at - base);
  if (off > seg0->segSize || off + 8 > seg0->segSize) return 0;
  const int64_t room = int64_t((seg0->segSize - off - 8) / 4);
  return pids->capacity < room ? pids->capacity : room;
}

}  // namespace

int shmpid(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  shmSegList* list = db ? db->pshmlist : nullptr;
  if (!list || !list->pidTable) return -1;
  const int32_t me = int32_t(getpid());
  const int64_t entries = pidEntries(list->seg0, list->pidTable);
  for (int32_t i = 0; i < entries; ++i) {
    int32_t expected = list->pidTable->pid[i];
    // The entry of a process that ended without clearing it (killed) is
    // free too: else such ends fill the table, and a process that finds no
    // entry is not counted, so that a creator finding no live process
    // would remove the segments from under it.
    if (expected > 0 && pidAlive(expected)) continue;
    // Entries are claimed with a compare-and-swap: two processes attaching
    // at once must not take the same free entry.
    if (__atomic_compare_exchange_n(&list->pidTable->pid[i], &expected, me, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      list->ownPid = i + 1;
      return i;
    }
  }
  return -1;
}

void shmrpid(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  shmSegList* list = db ? db->pshmlist : nullptr;
  if (!list || !list->seg0 || !list->pidTable || list->ownPid <= 0) return;
  __atomic_store_n(&list->pidTable->pid[list->ownPid - 1], 0, __ATOMIC_RELEASE);
  list->ownPid = 0;
}

int shmqpid(dsmContext* ctx, shmSegHeader* seg0) {
  if (!seg0) return 0;
  auto* pids = static_cast<shmPidTable*>(shmQPtoP(ctx, seg0->pidTable));
  const int64_t cap = pidEntries(seg0, pids);
  int live = 0;
  for (int64_t i = 0; i < cap; ++i)
    if (pidAlive(pids->pid[i])) ++live;
  return live;
}

// ---- the chain -----------------------------------------------------------------

dsmStoragePool* shmSharedPool(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pshmlist || !db->pshmlist->pool) return nullptr;
  return poolWhole(ctx, db->pshmlist->pool->pool);
}

int shmCreate(dsmContext* ctx, int prevShmid, uint64_t bytes, int* newShmid) {
  dbcontext* db = dbOf(ctx);
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!db || !t) return -1;
  if (newShmid) *newShmid = -1;
  const char* path = db->pdbname ? db->pdbname : "";
  if (prevShmid != -1) {
    shmSegHeader* old = shmVerifySegment(ctx, prevShmid);
    // Another user's segment under the old id is neither removed (with the
    // sets and segments it names) nor taken for a live database.
    if (old && !segmentOfDbFile(ctx, prevShmid, path)) {
      shmdt(old);
      old = nullptr;
    }
    if (old) {
      shmSegmentTable saved = *t;
      copyGeometry(t, old);
      shmPutSegmentAddress(ctx, old, 0, old->segSize, t);
      const bool same = headOfDbFile(old, path);
      const int live = shmqpid(ctx, old);
      if (live == 0) {
        semCleanup(ctx, old);
        removeChain(ctx, old, prevShmid);
      } else if (same) {
        shmdt(old);
        *t = saved;
        if (db->readOnly) {
          dsmMsgnCallBack(ctx, 1531, {path});
          return 0;
        }
        dsmMsgnCallBack(ctx, 1260, {path});
        return -1;
      }
      shmdt(old);
      *t = saved;
    }
  }
  if (db->privDbpub && !db->shmemFlag) return 0;
  if (bytes == 0) return -1;
  if (pathTooLong(ctx, path)) return -1;
  auto* list = new shmSegList{};
  std::strncpy(list->dbPath, path, kShmPathSize - 1);
  // Every attached process has a user-control slot: an entry for each
  // (servers and helpers too, not the -n users alone), up to the most slots.
  const int32_t slots = semUserSlots(ctx);
  list->pidCapacity = slots < shmGetMaxUSRCTL() ? slots : shmGetMaxUSRCTL();
  db->pshmlist = list;
  if (shmAllocate(ctx, list, bytes) != 0) {
    shmDetach(ctx, true);
    return -1;
  }
  if (newShmid) *newShmid = list->seg0->shmid;
  return 0;
}

int shmAttach(dsmContext* ctx, int shmid) {
  dbcontext* db = dbOf(ctx);
  shmSegmentTable* t = shmSegTableOf(ctx);
  if (!db || !t) return -1;
  const char* path = db->pdbname ? db->pdbname : "";
  if (shmid == -1) {
    dsmMsgnCallBack(ctx, 1423, {path});
    return -1;
  }
  if (pathTooLong(ctx, path)) return -1;
  auto* list = new shmSegList{};
  std::strncpy(list->dbPath, path, kShmPathSize - 1);
  db->pshmlist = list;
  int id = shmid;
  for (int i = 0;; ++i) {
    shmSegHeader* h = shmVerifyChainSegment(ctx, id, i, list->seg0);
    if (!h) break;
    if (!segmentOfDbFile(ctx, id, path)) {
      shmdt(h);
      break;
    }
    if (i == 0 && !shmSeg0RecordsHold(h)) {
      dsmMsgnCallBack(ctx, 1179, {});
      shmdt(h);
      break;
    }
    // Segment 0 is this database's: the id the master block gave may have
    // gone to another database's chain since, whose memory would be shared.
    if (i == 0 && !headOfDbFile(h, path)) {
      dsmMsgnCallBack(ctx, 10834, {pathOfHead(*h), path});
      shmdt(h);
      break;
    }
    if (i == 0) copyGeometry(t, h);
    const int slot = shmPutSegmentAddress(ctx, h, i, h->segSize, t);
    if (slot < 0) {
      shmdt(h);
      break;
    }
    t->id[slot] = int64_t(id) + 1;
    if (h->version != kShmVersion) {
      dsmMsgnCallBack(ctx, 1178, {h->version, kShmVersion});
      list->last = h;  // detached with the rest
      if (i == 0) list->seg0 = h;
      list->count = int16_t(i + 1);
      break;
    }
    if (i == 0) {
      list->seg0 = h;
      list->pidTable = static_cast<shmPidTable*>(shmQPtoP(ctx, h->pidTable));
      auto* rec = static_cast<shmPoolRecord*>(shmQPtoP(ctx, h->pool));
      list->pool = rec ? &rec->desc : nullptr;
      list->seg0PoolSize = h->segSize - kShmSegHead;
    }
    list->last = h;
    list->count = int16_t(i + 1);
    if (list->count >= list->seg0->count) {
      // Uncounted, the process could have its segments removed under it.
      if (shmpid(ctx) >= 0) return 0;
      dsmMsgnCallBack(ctx, kMsgNoPidEntry, {path, int(list->pidTable ? list->pidTable->capacity : 0)});
      break;
    }
    if (h->nextShmid < 0 || h->nextShmid == id) break;
    id = h->nextShmid;
  }
  shmDetach(ctx, false);
  return -1;
}

int shmNewSegsAttach(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  shmSegmentTable* t = shmSegTableOf(ctx);
  shmSegList* list = db ? db->pshmlist : nullptr;
  if (!list || !list->seg0 || !t) return -1;
  while (list->count < list->seg0->count) {
    const int id = list->last->nextShmid;
    if (id == 0 || id == -1 || id == list->last->shmid) return -1;
    shmSegHeader* h = shmVerifyChainSegment(ctx, id, list->count, list->seg0);
    if (!h) return -1;
    if (!segmentOfDbFile(ctx, id, list->dbPath)) {
      shmdt(h);
      return -1;
    }
    const int slot = shmPutSegmentAddress(ctx, h, list->count, h->segSize, t);
    if (slot < 0) {
      shmdt(h);
      return -1;
    }
    t->id[slot] = int64_t(id) + 1;
    list->last = h;
    list->count++;
  }
  return 0;
}

namespace {

// Whether no other process has segment 0 attached: the segments go with
// this process's detach.
bool lastAttacher(const shmSegList* list) {
  struct shmid_ds ds {};
  return list->seg0 && shmctl(list->seg0->shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch <= 1;
}

}  // namespace

void shmDetach(dsmContext* ctx, bool remove) {
  dbcontext* db = dbOf(ctx);
  shmSegmentTable* t = shmSegTableOf(ctx);
  shmSegList* list = db ? db->pshmlist : nullptr;
  if (!list) return;
  // The shared pass-phrase record goes with the segments, wiped: its
  // scrambled text would otherwise stay in memory the pool reuses, named
  // from the segment's pages.
  if (db->pdbpub && !db->privDbpub && (remove || lastAttacher(list)))
    dsmPassPhraseRecLeave(ctx, db->pdbpub);
  shmrpid(ctx);
  // Detach by the table: every registered segment slot, whatever the chain
  // says (a failed attach may have registered a segment the chain lacks).
  if (t) {
    for (int s = kShmHighSlots + 1; s < t->nextSlot && s < kShmSlots; ++s) {
      if (!t->base[s]) continue;
      auto* h = static_cast<shmSegHeader*>(addrOf(t->base[s]));
      if (remove) shmDeleteSegment(ctx, list->dbPath, t->id[s] ? int(t->id[s] - 1) : h->shmid);
      shmdt(h);
      t->base[s] = t->size[s] = 0;
      t->id[s] = 0;
    }
    t->nextSlot = kShmHighSlots + 1;
  }
  delete list;
  db->pshmlist = nullptr;
}

void shmDelete(dsmContext* ctx) { shmDetach(ctx, true); }

}  // namespace dak

namespace dak {

int32_t shmGetMaxUSRCTL() { return 32000; }


// ---- how much memory a database needs ------------------------------------------

namespace {

// The sums are taken 128 bits wide: settings at the ends of their 32 bits
// (users times the table range, -Mxs) pass 64 bits, and a sum wrapped
// round would ask for a small segment. Past 64 bits the answer is the
// largest 64-bit size, which no system gives.
using wide = unsigned __int128;
constexpr wide round8(wide v) { return (v + 7) & ~wide{7}; }
constexpr wide u64(int64_t v) { return v > 0 ? wide(v) : 0; }
constexpr uint64_t narrow(wide v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

// Buffers of a block size that fit one 32 KB unit (the buffer memory's
// grain); at least 1.
wide perUnit(int32_t blockSize) {
  const int32_t bs = blockSize > 0 ? blockSize : 8192;
  const wide q = wide(32768 / bs);
  return q > 0 ? q : 1;
}

}  // namespace

uint64_t shmSharedSize(const shmSizeInput& in, int64_t* mxsOut) {
  const wide U = u64(in.users);
  const wide S = u64(in.servers);
  const wide NB = u64(int64_t(in.bufs) + in.bufs2 + 2);
  const wide L = int64_t(in.pathLength) + 4 > 24 ? wide(int64_t(in.pathLength) + 4) : 24;
  const wide hwm = in.masterRead ? wide(in.areaHWM) + 20 : 20;
  const wide K = hwm < 32001 ? hwm : 32001;
  const wide TR = u64(in.tableRange), IR = u64(in.indexRange);
  wide sum = 8216 + (in.security ? 872 : 0);
  sum += round8(u64(in.semsets < 1 ? 1 : in.semsets) * 8);
  sum += round8(4712);
  sum += round8(L);
  sum += ((S + 8) & ~wide{7}) * 184;
  sum += U * 1632;
  sum += U * TR * 40 + U * IR * 48;
  sum += round8(in.seqControl);
  if (in.masterRead && in.pdrEnabled) sum += 96000;
  sum += round8(in.seqNames);
  sum += in.objectCache;
  sum += in.plugins;
  sum += U * 120;
  sum += u64(in.hash) * 8 + 4208;
  sum += NB * 312;
  sum += NB / perUnit(in.blockSize) * 32792;
  sum += (in.maxAreas ? u64(in.maxAreas) : 31999) * 8 + 16;
  sum += K * 3184 + K * ((L * 20 + 24) & ~wide{7}) + 3992;
  sum += u64(in.bibufs) * 16784 + 17408;
  sum += u64(in.aibufs) * 16744;
  sum += round8(u64(int64_t(in.n) - 1) * 20 + 24) + 1536016;
  sum += u64(in.lkhash) * 512 + 560;
  sum += (u64(in.locks) >> 5) * 2304 + 2304;
  sum += round8(in.xids);
  sum += TR * 40 + IR * 48 + 320;
  int64_t mxs = in.mxs;
  if (mxs == -1) {
    const wide x = round8(U * 400 + 16384);
    sum += x;
    mxs = int64_t(x >> 10);
  } else {
    sum += u64(mxs) * 1024;
  }
  sum += U * 80;
  if (in.masterRead) {
    if (in.replEnabled & 2)
      sum += 1536528;
    else if (in.replEnabled & 1)
      sum += 128056;
  }
  sum += S * 160 + 448 + S * u64(in.maxClients) * 160 + 160;
  sum += in.encCache;
  if (mxsOut) *mxsOut = mxs;
  return narrow(sum);
}

uint64_t shmPrivateSize(const shmSizeInput& in) {
  const bool temp = in.dbCode == DBTYPE_TEMP;
  const wide U = u64(in.users);
  const wide B = u64(int64_t(in.bufs) + in.bufs2);
  const wide bi = u64(in.bibufs);
  wide sum = U * 1632 + 4980;
  sum += wide(in.seqControl) + in.seqNames;
  sum += temp ? in.objectCache / 2 : in.objectCache;
  sum += u64(in.hash) * 8 + 1080;
  sum += B * 312;
  sum += B / perUnit(in.blockSize) * 32792 + 3200;
  sum += temp ? 32 : 256016;
  sum += (temp ? 2 : 20) * 300 + 424;
  if (in.dbCode == 1 && in.masterRead) {
    sum += bi * 352 + bi * in.biblksize + 18284;
    // The after-image part counts the before-image buffers.
    if (in.aicnt) sum += bi * 312 + bi * in.aiblksize + 724 + wide(in.aicnt) * 48;
  }
  sum += u64(int64_t(in.users) - 1) * 48 + 64;
  if (in.tableRange) sum += u64(in.tableRange) * 80;
  if (in.indexRange) sum += u64(in.indexRange) * 96;
  sum += 380;
  if (in.mxs != -1) sum += u64(in.mxs) * 1024;
  return narrow(sum);
}

shmSizeInput shmSizeInputOf(dsmContext* ctx, int32_t blockSize) {
  shmSizeInput in;
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub) return in;
  const dbshm* p = db->pdbpub;
  in.users = semUserSlots(ctx);
  in.servers = p->maxServs;
  in.n = p->users;
  in.maxClients = p->maxClnts;
  in.bufs = p->bufNum;
  in.bufs2 = p->buf2Num;
  in.blockSize = blockSize > 0 ? blockSize : p->blockSize;
  in.pathLength = db->pdbname ? int32_t(std::strlen(db->pdbname)) : 0;
  in.hash = p->hshPrim;
  in.maxAreas = db->maxAreas;
  in.bibufs = p->numBIBufs;
  in.aibufs = p->numAIBufs;
  in.lkhash = p->lckTblHsh;
  in.locks = p->locks;
  in.tableRange = p->tableRange;
  in.indexRange = p->indexRange;
  in.semsets = p->semsets;
  in.mxs = p->mxs;
  in.security = p->sslEnabled != 0;
  in.dbCode = db->dbType == DBTYPE_TEMP || db->dbCode == DBTYPE_TEMP ? DBTYPE_TEMP : 1;
  if (const MSTRBLK* m = db->pmstrblk) {
    in.masterRead = true;
    in.areaHWM = m->mb_areaHWM;
    in.pdrEnabled = m->mb_pdrEnabled;
    in.replEnabled = m->mb_replEnabled;
    in.biblksize = m->mb_biblksize;
    in.aiblksize = m->mb_aiblksize;
    in.aicnt = m->mb_aicnt;
  }
  // STANDIN: the sequence control and names, the object cache, the
  // plug-in manager, the XID table and the encryption-policy cache are not
  // built yet and need no memory; their terms are 0 until they report sizes.
  return in;
}

uint64_t shmGetShmSize(dsmContext* ctx, int32_t blockSize) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub) return 0;
  int64_t mxs = db->pdbpub->mxs;
  const uint64_t size = shmSharedSize(shmSizeInputOf(ctx, blockSize), &mxs);
  db->pdbpub->mxs = mxs;
  return size;
}

uint64_t shmGetPrivateShmSize(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub) return 0;
  return shmPrivateSize(shmSizeInputOf(ctx, 0));
}

}  // namespace dak
