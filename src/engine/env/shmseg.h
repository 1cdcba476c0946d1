// Shared-memory segments as the engine's shared pools use them: the
// process's segment table (`shmSegmentTable`, kept in the database context's
// `pshmsegctl`), shared pointers (`QP`), the registration of an attached
// segment, and the making of one more segment for a shared pool
// (`shmFormatSegment`).
//
// QP: the slot number in the top 16 bits and the offset from that slot's
// base in the low 48 bits; 0 is the null pointer. Slot 0 has base 0, so an
// address outside every registered segment is its own QP (a private
// "shared" block of a single-user database). Segment i occupies slot i + 11.
//
// Segment layout: engine/env/shmseg_format.h. Slots 1 to 10 are windows for
// private addresses at or above 2^48. A database's segments form a chain
// from segment 0, whose id the master block records; segment 0 holds the
// shared pool's control record and the table of attached process ids.
#pragma once

#include <cstdint>

#include "engine/env/shmseg_format.h"

namespace dak {

struct dsmContext;
struct dsmStoragePool;

inline constexpr int kShmHighSlots = 10;
inline constexpr int kShmSlots = 138;
// Segments the table can register (slots 11 to 137); the geometry allows
// more, the creator refuses them.
inline constexpr int kShmMaxTableSegments = kShmSlots - kShmHighSlots - 1;
inline constexpr uint64_t kShmSegHead = 528;     // head before the pool's data
inline constexpr uint64_t kShmBlockOffset = 456; // the pool's block header

// The process's table of attached segments (one per database context).
struct shmSegmentTable {
  int16_t nextSlot;      // one past the highest registered slot (starts 11)
  int16_t nextFreeHigh;  // counts down from kShmHighSlots
  uint8_t pad[4];
  uint64_t configuredMb;
  uint64_t constant;
  uint64_t shift;
  uint64_t segSize;
  uint32_t highSlots;
  uint32_t maxSegments;
  uint64_t base[kShmSlots];
  uint64_t size[kShmSlots];
  // Segment slots: the id the segment was made or verified with, plus 1
  // (0: not known). The removal goes by it, not by the head, which any
  // process of the database can overwrite.
  int64_t id[kShmSlots];
};

// The shared pool's bookkeeping record (it lives in shared memory; the pool
// header holds its QP).
struct shmPoolDesc {
  uint64_t segSize;     // size of the next segment in bytes
  QP pool;              // the pool that new segments feed
  QP lastSegment;       // header of the newest segment, 0 for none
  int16_t segments;     // segments made so far
  uint8_t notAvailable; // 1: new blocks start not available (free 0)
  uint8_t pad[5];
};
static_assert(sizeof(shmPoolDesc) == 32);

// The segment table of the context's database, or null.
shmSegmentTable* shmSegTableOf(dsmContext* ctx);

// Registers `size` bytes at `header` in slot `index` + 11 of `table` (index
// -1: the next free slot). Returns the slot, or -1 when the table is full.
int shmPutSegmentAddress(dsmContext* ctx, void* header, int index, uint64_t size,
                         shmSegmentTable* table);

// The QP of an address (0 for null); an address outside every registered
// segment is its own QP.
QP shmPtoQP(dsmContext* ctx, const void* address);
// The process address of a QP; null for 0, a slot that is not registered or
// an offset past its segment's end.
void* shmQPtoP(dsmContext* ctx, QP qp);
// shmQPtoP typed, with slot 0 (a private address, its own QP) resolved
// inline: for lookups made once a note or a block.
template <class T>
inline T* shmQPtoT(dsmContext* ctx, QP qp) {
  if ((qp >> 48) == 0) return reinterpret_cast<T*>(static_cast<uintptr_t>(qp));
  return static_cast<T*>(shmQPtoP(ctx, qp));
}

// Creates, attaches and formats one more segment of the descriptor's size
// for the descriptor's pool: its block gets the data area after the head
// (free = that size, or 0 when the descriptor says not available) through
// `stIntabk` and is appended with `stLnk`. Returns the block, or null.
void* shmFormatSegment(dsmContext* ctx, shmPoolDesc* desc);


// ---- segment geometry ---------------------------------------------------------

struct shmGeometry {
  int32_t maxMb;
  int64_t constant;
  int64_t shift;
  int32_t highSlots;
  int32_t maxSegments;
};
// The six rows, looked up by the maximum segment size in MB.
extern const shmGeometry shmDefTable[6];

// Refills the context's table from the row of `sizeMb` (0: 1024), records it
// as the configured maximum and forgets every registered segment. 0, or -1
// when no row matches.
int shmUpdateSegmentTable(dsmContext* ctx, int32_t sizeMb);
// The largest row size below twice `bytes` in MB, else 1024. Returns 0.
int shmGetSegmentSize(void* unused, uint64_t bytes, int32_t* sizeMb);

// ---- a database's chain of segments --------------------------------------------

// The process's view of a database's segments (one per database context).
struct shmSegList {
  char dbPath[kShmPathSize];  // the ".db" path
  shmPidTable* pidTable;      // in segment 0
  int32_t pidCapacity;        // entries of the pid table to make
  int32_t ownPid;             // own entry + 1 (0: none), as wide as the table's count
  int16_t count;              // segments this process has attached
  shmSegHeader* seg0;
  shmSegHeader* last;
  shmPoolDesc* pool;          // the shared pool's control record
  uint64_t seg0PoolSize;      // segment 0's area space
  uint64_t createSize;        // size of the segment being made
  uint8_t notAvailable;       // new areas start with nothing available
};

// The shared pool's control record in segment 0: the pool, then the
// descriptor its growth uses. MTL_SHPOOL guards both.
struct shmPoolRecord {
  uint8_t pool[56];       // dsmStoragePool
  shmPoolDesc desc;
};

// The shared pool of the context's segments, or null.
dsmStoragePool* shmSharedPool(dsmContext* ctx);

// Checks a segment head as an attacher reads it: magic (1179), for a broker
// (`ownPath` non-null) the database path (10834). 0, or -1 after the message.
int shmCheckHeader(dsmContext* ctx, const uint8_t* head, uint64_t size, const char* ownPath);
// Attaches segment `id` and checks its head, whose own id must be `id`
// (1179); the header, or null (detached).
shmSegHeader* shmVerifySegment(dsmContext* ctx, int id, const char* brokerPath = nullptr);
// shmVerifySegment for segment `index` of the chain of `seg0` (null for
// segment 0 itself): the head's index must be `index` (1179) and its path,
// inode and device segment 0's (10834).
shmSegHeader* shmVerifyChainSegment(dsmContext* ctx, int id, int index, const shmSegHeader* seg0);
// Whether segment 0's pool record and process table lie inside it.
bool shmSeg0RecordsHold(const shmSegHeader* seg0);

// Whether a System V object (segment or semaphore set) made by user `maker`
// (its creator, which no change of owner alters) with permission bits `mode`
// can be the database's of ".db" file `path`: its maker could write the file
// (root, the file's owner, this process's user, a member of the file's group
// when the group may write it, anyone when everyone may), and it grants
// nothing the file's bits do not. A file that cannot be examined allows this
// process's user's (or root's) objects open to nobody else, as they are made
// then. `fileOwner` and `allowedMode` receive what was checked against.
bool shmIpcOfDbFile(uint32_t maker, uint32_t mode, const char* path, uint32_t* fileOwner,
                    uint32_t* allowedMode);
// As shmIpcOfDbFile for System V object `id` (a segment or a semaphore
// set) of maker `maker` and bits `mode`; when it cannot be the database's,
// says so with `msg` (the id, the path, the maker, its bits, the file's
// owner and the bits the file allows) and answers false.
bool shmIpcOfDbFileSaid(dsmContext* ctx, int msg, int id, uint32_t maker, uint32_t mode, const char* path);

// Makes a segment of the list's creation size (cut to the geometry); the
// id, or -1 after the message. Permissions follow the ".db" file.
int shmCreateSegment(dsmContext* ctx, shmSegList* list);
// Makes, formats and chains the next segment of the context's list. The new
// area header, or null.
void* shmFormatSegment(dsmContext* ctx, shmSegList* list);
// Makes as many segments as `bytes` needs; 0 or -1.
int shmAllocate(dsmContext* ctx, shmSegList* list, uint64_t bytes);

// Creates the shared memory of the context's database (path `pdbname`, pid
// table of `dbshm::users` entries) with `bytes` of pool space, after removing
// a stale chain whose segment 0 is `prevShmid` (-1: none). `*newShmid`
// receives segment 0's id. 0; 0 with no segment made for a read-only process
// that finds a live chain (1531); -1 on failure (1260 for a live chain).
int shmCreate(dsmContext* ctx, int prevShmid, uint64_t bytes, int* newShmid);
// Attaches the chain whose segment 0 is `shmid` (-1: message 1423). 0 or -1.
int shmAttach(dsmContext* ctx, int shmid);
// Attaches the segments added since this process attached. 0 or -1.
int shmNewSegsAttach(dsmContext* ctx);
// Detaches every segment of the context; `remove`: marks them for removal.
void shmDetach(dsmContext* ctx, bool remove);
// Removes every segment of the context's database and detaches them (the
// creator's close).
void shmDelete(dsmContext* ctx);
// Removes segment `id` with its log line; a negative id is ignored.
void shmDeleteSegment(dsmContext* ctx, const char* path, int id);

// ---- how much memory a database needs ------------------------------------------

// What the size sums read: the startup settings, the master block's fields
// and the sizes other services report for their shared structures.
struct shmSizeInput {
  int32_t users = 1;       // U: user-control slots in all
  int32_t servers = 1;     // S: -Mn + 1
  int32_t n = 1;           // -n
  int32_t maxClients = 0;  // -Ma
  int32_t bufs = 0, bufs2 = 0;  // -B, -B2
  int32_t blockSize = 8192;
  int32_t pathLength = 0;  // of the database path
  int32_t hash = 0;        // -hash
  int32_t maxAreas = 0;    // -maxAreas (0: 31999)
  int32_t bibufs = 0, aibufs = 0;
  int32_t lkhash = 0;      // -lkhash
  int32_t locks = 0;       // -L
  int32_t tableRange = 0, indexRange = 0;
  int32_t semsets = 1;
  int64_t mxs = -1;        // -Mxs, -1 not given
  bool security = false;   // the network-security flag
  int32_t dbCode = 1;      // 27: the private temporary database
  bool masterRead = false; // the master block's fields below are known
  uint32_t areaHWM = 0;
  uint8_t pdrEnabled = 0, replEnabled = 0;
  uint16_t biblksize = 0, aiblksize = 0, aicnt = 0;
  // Sizes other services report.
  uint64_t seqControl = 0, seqNames = 0, objectCache = 0, plugins = 0, xids = 0, encCache = 0;
};

// Bytes of shared memory a database needs for `in`; `*mxsOut` receives the
// -Mxs value computed when it was not given (else `in.mxs`).
uint64_t shmSharedSize(const shmSizeInput& in, int64_t* mxsOut);
// Bytes of the private pool of a privately opened database.
uint64_t shmPrivateSize(const shmSizeInput& in);
// The settings of the context's database as the sums read them.
shmSizeInput shmSizeInputOf(dsmContext* ctx, int32_t blockSize);
// The context's database: shared size (setting dbshm's -Mxs when it was not
// given) and private pool size. 0 without a database context.
uint64_t shmGetShmSize(dsmContext* ctx, int32_t blockSize);
uint64_t shmGetPrivateShmSize(dsmContext* ctx);

// Process-id table: register, unregister, count live attached processes.
int shmpid(dsmContext* ctx);
void shmrpid(dsmContext* ctx);
int shmqpid(dsmContext* ctx, shmSegHeader* seg0);

}  // namespace dak
