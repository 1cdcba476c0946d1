// Fuzz target: arbitrary cluster headers and object blocks. The input is
// cut into the blocks of a small Type II area (each block its own
// allocation of exactly one block, so a read past it is caught), a list
// head, a cluster size and the liveness of the freeing transactions. The
// free-cluster walk must end, within a bound fixed by the area's size,
// with a sound cluster, nothing, or the damage it saw (and where); a
// cluster it hands out outside the temporary database's rules was not
// freed by a transaction still running; the check of a dead object's run
// before a deletion's rollback takes it off the list passes only a run
// whose own ends and neighbours are what it writes through; the chain
// notes' object-block handlers run on the arbitrary object block (their refusals
// of a chain code or a header that no sound note or block has are
// filtered out first, as their fatal ends are meant).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkcluster.h"
#include "fuzzsupport.h"

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr uint16_t kRecbits = 5;

struct Area {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;  // block n at index n (0 unused)
  uint64_t liveMask = 0;
  int64_t reads = 0;
  int held = 0;
};

const uint8_t* readBlock(void* self, dak::DBKEY dbkey) {
  auto* a = static_cast<Area*>(self);
  const int64_t n = dbkey >> kRecbits;
  dakfuzz::check(n >= 1 && n < static_cast<int64_t>(a->blocks.size()));
  ++a->reads;
  ++a->held;
  return a->blocks[static_cast<size_t>(n)].get();
}
void releaseBlock(void* self, const uint8_t*) { --static_cast<Area*>(self)->held; }
bool usable(void* self, int32_t trid) {
  return !((static_cast<Area*>(self)->liveMask >> (static_cast<uint32_t>(trid) & 63)) & 1);
}

dak::dsmContext* context() {
  static dak::dsmContext* ctx = [] {
    static dak::dbcontext db{};
    static dak::dbshm pub{};
    dak::dsmContext* c = nullptr;
    dak::dsmContextCreate(&c);
    c->pdbcontext = &db;
    db.pdbpub = &pub;
    dak::bkAreaTableCreate(c, 16);
    dak::bkExtentRecord r{dak::BKETYPE_DATA, 0, "/nonexistent"};
    dak::bkAreaDesc* a = dak::bkLoadFileTable(c, 1, &r);
    a->areaNumber = 7;
    a->areaType = dak::DSMAREA_TYPE_DATA;
    a->recbits = kRecbits;
    a->version = 2;
    a->blockSize = kBlockSize;
    a->clusterSize = 8;
    dak::bkAreaTablePut(c, a);
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  if (size < 32) return 0;  // the fixed fields and the note fields below
  static const uint16_t kSizes[] = {1, 2, 3, 8, 16, 64};
  const uint16_t n = kSizes[data[0] % 6];
  const int64_t clusters = 1 + data[1] % 12;
  const int64_t hiWater = clusters * n - 1 + data[2] % 3;  // at times past the blocks made
  Area area;
  std::memcpy(&area.liveMask, data + 3, 8);
  int64_t headBlock;
  std::memcpy(&headBlock, data + 8, 8);
  const dak::DBKEY head = (data[11] & 1) ? (headBlock % (clusters * n + 4)) << kRecbits : headBlock;
  size_t at = 16;
  const int64_t total = clusters * n + 4;
  area.blocks.resize(static_cast<size_t>(total));
  for (int64_t b = 1; b < total; ++b) {
    area.blocks[static_cast<size_t>(b)].reset(new uint8_t[kBlockSize]());
    uint8_t* p = area.blocks[static_cast<size_t>(b)].get();
    // The input fills the headers and object bodies cyclically.
    for (uint32_t i = 0; i < 200 && size > 16; ++i) p[i] = data[16 + (at++ - 16) % (size - 16)];
  }
  const int64_t limit = std::min<int64_t>(hiWater, total - 1);
  const dak::bkClusterSource src{&area, readBlock, releaseBlock, usable};
  const int32_t ownerId = (data[12] & 1) ? data[13] : -1;
  const dak::bkClusterFound f =
      dak::bkWalkFreeClusters(src, head, kRecbits, n, limit, ownerId, data[14] % 4, data[15] & 1);
  // The walk ends within twice the area's clusters, two blocks a cluster.
  dakfuzz::check(area.reads <= 8 * (limit / n + 2));
  dakfuzz::check(area.held == 0);
  dakfuzz::check(f.damage == nullptr || f.at != 0);
  // A cluster of the area's used blocks: what the unlink of a found
  // cluster writes through.
  auto soundCluster = [&](dak::DBKEY k) {
    const int64_t b = k >> kRecbits;
    return k > 0 && (k & ((int64_t{1} << kRecbits) - 1)) == 0 && b % n == 0 && b + n - 1 <= limit;
  };
  if (f.cluster) {
    dakfuzz::check(f.damage == nullptr && soundCluster(f.cluster));
    dakfuzz::check(f.next == 0 || soundCluster(f.next));
    dakfuzz::check(f.prev == 0 || soundCluster(f.prev));
    // The cluster before it links to it: the unlink rewrites that link.
    if (f.prev != 0) {
      dak::DBKEY link;
      const int64_t last = (f.prev >> kRecbits) + n - 1;
      std::memcpy(&link, area.blocks[static_cast<size_t>(last)].get() + dak::BK_NEXTCLUSTER, 8);
      dakfuzz::check(link == f.cluster);
    } else {
      dakfuzz::check(f.cluster == head);
    }
    const int64_t b = f.cluster >> kRecbits;
    if (!(data[15] & 1)) {
      int32_t trid;
      std::memcpy(&trid, area.blocks[static_cast<size_t>(b)].get() + dak::BK_CLTRANSID, 4);
      dakfuzz::check(trid == 0 || usable(&area, trid));
    }
  }

  // The run a deletion's rollback takes back off the list, from a dead
  // object's first block (a cluster's start, or any dbkey): what it writes
  // through is the object's own blocks and neighbours that link back.
  {
    const dak::DBKEY first = (data[12] & 2) ? ((data[13] % clusters) * n) << kRecbits : head;
    const int64_t readsBefore = area.reads;
    const dak::bkRunTakeBack r = dak::bkCheckRunTakeBack(src, first, kRecbits, n, limit, kBlockSize);
    dakfuzz::check(area.held == 0 && area.reads - readsBefore <= 5);
    auto lastBlockOf = [&](dak::DBKEY c) {
      return area.blocks[static_cast<size_t>((c >> kRecbits) + n - 1)].get();
    };
    auto link = [&](dak::DBKEY c, size_t field) {
      dak::DBKEY v;
      std::memcpy(&v, lastBlockOf(c) + field, 8);
      return v;
    };
    auto owner = [&](dak::DBKEY c) {
      dak::DBKEY v;
      std::memcpy(&v, lastBlockOf(c) + offsetof(dak::bkBlockHeader, bkObjDbkey), 8);
      return v;
    };
    if (r.damage == nullptr) {
      dakfuzz::check(soundCluster(first) && soundCluster(r.last));
      dakfuzz::check(area.blocks[static_cast<size_t>(first >> kRecbits)][4] % 64 == dak::OBJECTBLK);
      dakfuzz::check(owner(first) == first && owner(r.last) == first);
      dakfuzz::check(link(first, dak::BK_PREVCLUSTER) == r.prev && link(r.last, dak::BK_NEXTCLUSTER) == r.next);
      if (r.prev != 0) dakfuzz::check(soundCluster(r.prev) && link(r.prev, dak::BK_NEXTCLUSTER) == first);
      if (r.next != 0) dakfuzz::check(soundCluster(r.next) && link(r.next, dak::BK_PREVCLUSTER) == r.last);
    } else {
      dakfuzz::check(r.at != 0 || first == 0);
    }
  }

  // The object-block chain handlers on the first block as an object block.
  dak::dsmContext* ctx = context();
  dak::bkAreaDesc* a = nullptr;
  dak::bkAreaFtblGet(ctx, 7, nullptr, &a);
  uint8_t* blk = area.blocks[1].get();
  uint16_t hs;
  std::memcpy(&hs, blk + 18, 2);
  if (hs < 64 || hs + dak::OBJBLK_SIZE > kBlockSize) return 0;  // refused by design (17290)
  uint8_t note[dak::BKCH_OBJ_LEN];
  dak::rlInitNote(note, dak::BKCH_OBJ_LEN, dak::RL_BKFAM, dak::RL_PHY, 2);
  note[19] = 7;  // area 7, big-endian
  std::memcpy(note + 32, data + (data[5] % 4) * 4, 12);
  std::memcpy(note + 48, data + 2, 8);
  std::memcpy(note + 58, data + 9, 2);
  note[dak::BKCH_CHAIN] = data[6] % 4;
  std::vector<uint8_t> before(blk, blk + kBlockSize);
  dak::bkObjChainFirstAdd(ctx, note, blk, 0, nullptr);
  dak::bkObjChainFirstRem(ctx, note, blk, 0, nullptr);
  dak::bkObjChainToEndDo(ctx, note, blk, 0, nullptr);
  dak::bkObjChainToEndUndo(ctx, note, blk, 0, nullptr);
  // Only the object body changes.
  dakfuzz::check(std::memcmp(before.data(), blk, hs) == 0);
  return 0;
}
