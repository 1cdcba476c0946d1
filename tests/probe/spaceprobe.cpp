// The probe's space calls on a connected database: an object's first
// cluster (a block at the mark in a Type I area) with its object-list
// entry, blocks taken from and given back to its chains, its deletion
// (the list entry removed, its run of clusters to the free-cluster list
// stamped with the user's transaction), and what the blocks say: chain
// counts, the area's mark, the object list and the free-cluster list, read
// through the buffer pool. Objects are named by the script.
#include "spaceprobe.h"

#include <cstring>
#include <map>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objlist_format.h"

namespace dak::probe {

namespace {

struct Object {
  int32_t area = 0;
  objListEntry entry{};
};
std::map<std::string, Object> objects;

constexpr int kWalkLimit = 100000;  // a damaged list never loops the probe

int64_t num64(const std::string& s) { return std::stoll(s, nullptr, 0); }

bkAreaDesc* areaOf(dsmContext* c, int32_t area) {
  bkAreaDesc* a = nullptr;
  return c && bkAreaFtblGet(c, area, nullptr, &a) == 0 ? a : nullptr;
}

int64_t blockOf(const bkAreaDesc* a, DBKEY d) { return d >> a->recbits; }

// Runs `f` on a copy of block `block` read through the pool (share lock).
template <typename F>
void peek(dsmContext* c, const bkAreaDesc* a, int64_t block, F f) {
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(c, int32_t(a->areaNumber), block << a->recbits, BM_SHARE, &b,
                               nullptr, nullptr);
  std::vector<uint8_t> copy(b, b + a->blockSize);
  bmReleaseBuffer(c, q);
  f(copy.data());
}

int64_t get64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// An object block's chains and marks, in blocks.
std::string objectText(dsmContext* c, const bkAreaDesc* a, int64_t block) {
  std::string s;
  peek(c, a, block, [&](uint8_t* b) {
    const OBJBLK* o = bkObjBlk(a, b);
    static const char* names[OBJ_CHAINS] = {"free", "rm", "lock"};
    for (int k = 0; k < OBJ_CHAINS; ++k) {
      s += std::string(k ? " " : "") + names[k] + "=" + std::to_string(o->numBlocksOnChain[k]);
      if (o->numBlocksOnChain[k] > 0)
        s += "(" + std::to_string(blockOf(a, o->chainFirst[k])) + ".." +
             std::to_string(blockOf(a, o->chainLast[k])) + ")";
    }
    s += " hwm=" + std::to_string(o->hiWaterBlock) + " total=" + std::to_string(o->totalBlocks);
  });
  return s;
}

uint8_t typeOf(const std::string& t) {
  if (t == "rm") return RMBLK;
  if (t == "idx") return IDXBLK;
  return FREEBLK;
}

uint8_t chainOf(const std::string& t) {
  if (t == "rm") return RMCHN;
  if (t == "lock") return LOCKCHN;
  return FREECHN;
}

int32_t tridOf(dsmContext* c) { return c && c->pusrctl ? c->pusrctl->uc_task : 0; }

}  // namespace

bool runSpace(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
              std::string* out, int* rc) {
  const std::string& op = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  static const char* const kCalls[] = {"objcreate", "take", "cluster", "give", "objdelete",
                                       "objchains", "areamark", "olist", "freelist"};
  bool known = false;
  for (const char* k : kCalls) known |= op == k;
  if (!known) return false;
  dsmContext* c = ctxOf(arg(1));
  *rc = -1;
  if (!c || !c->pusrctl) {
    *rc = DSM_S_INVALID_CONTEXT;
    return true;
  }
  if (op == "objcreate") {  // C AREA NAME ID TYPE
    bkAreaDesc* a = areaOf(c, int32_t(num64(arg(2))));
    if (!a) return true;
    Object& o = objects[arg(3)];
    o.area = int32_t(a->areaNumber);
    o.entry = objListEntry{};
    o.entry.serialNumber = uint64_t(1000 + num64(arg(4)));
    o.entry.objectId = uint16_t(num64(arg(4)));
    o.entry.objectType = int32_t(num64(arg(5)));
    const DBKEY areaObj = BK_AREA_OBJBLOCK << a->recbits;
    const QP q = bkGetFromFreeChain(c, a, &o.entry, areaObj, 0, OBJECTBLK, BK_TAKE_FIRST,
                                    BK_RMCOUNT_NONE);
    if (!q) return true;
    o.entry.objDbkey = bmBuf(c, q)->bt_dbkey;
    bmReleaseBuffer(c, q);
    if (a->version > 1) bkObjListAddEntry(c, o.area, areaObj, &o.entry);
    *out = "obj=" + std::to_string(blockOf(a, o.entry.objDbkey));
    *rc = 0;
    return true;
  }
  const auto named = objects.find(arg(2));
  if (op == "take" || op == "cluster" || op == "give" || op == "objdelete" || op == "objchains") {
    if (named == objects.end()) return true;
    const Object& o = named->second;
    bkAreaDesc* a = areaOf(c, o.area);
    if (!a) return true;
    // A Type I area's blocks belong to the area object block.
    const DBKEY owner = a->version > 1 ? o.entry.objDbkey : BK_AREA_OBJBLOCK << a->recbits;
    if (op == "take") {  // C NAME rm|idx|free|lock: a block off the chain that type takes
      // Only the free chain refills itself; the others answer -1 empty.
      const uint8_t chain = arg(3) == "idx" ? FREECHN : chainOf(arg(3));
      int64_t onChain = 0;
      peek(c, a, blockOf(a, owner), [&](uint8_t* b) { onChain = bkObjBlk(a, b)->numBlocksOnChain[chain]; });
      if (chain != FREECHN && onChain == 0) return true;
      const QP q = bkAcRemove1stEntry(c, o.area, owner, typeOf(arg(3)),
                                      arg(3) == "idx" ? FREECHN : chainOf(arg(3)), BK_RMCOUNT_NONE,
                                      &o.entry);
      if (!q) return true;
      *out = "block=" + std::to_string(blockOf(a, bmBuf(c, q)->bt_dbkey));
      bmReleaseBuffer(c, q);
    } else if (op == "cluster") {  // C NAME rm|idx|free: a new cluster, its first block taken
      const QP q = bkGetFromFreeChain(c, a, &o.entry, owner, 0, typeOf(arg(3)), BK_TAKE_FIRST,
                                      BK_RMCOUNT_NONE);
      if (!q) return true;
      *out = "block=" + std::to_string(blockOf(a, bmBuf(c, q)->bt_dbkey));
      bmReleaseBuffer(c, q);
    } else if (op == "give") {  // C NAME BLOCK free|rm|lock: the block to the chain's front
      uint8_t* b = nullptr;
      const QP q = bmLocateBuffer2(c, o.area, num64(arg(3)) << a->recbits, BM_EXCL, &b, nullptr,
                                   nullptr);
      bkAcAddEntry(c, q, owner, chainOf(arg(4)), 0);
      bmReleaseBuffer(c, q);
    } else if (op == "objdelete") {  // C NAME: out of the list, its run to the free-cluster list
      if (a->version < 2) return true;
      const DBKEY areaObj = BK_AREA_OBJBLOCK << a->recbits;
      bkObjListRemoveEntry(c, o.area, areaObj, o.entry.objDbkey);
      bkClistAddEntry(c, o.area, areaObj, o.entry.objDbkey, tridOf(c));
      *out = "trid=" + std::to_string(tridOf(c));
    } else {  // objchains C NAME
      *out = objectText(c, a, blockOf(a, owner));
    }
    *rc = 0;
    return true;
  }
  bkAreaDesc* a = areaOf(c, int32_t(num64(arg(2))));
  if (!a) return true;
  if (op == "areamark") {  // C AREA: the area object block and the descriptor's end
    *out = objectText(c, a, BK_AREA_OBJBLOCK) +
           " end=" + std::to_string(blockOf(a, a->endDbkey));
    *rc = 0;
    return true;
  }
  if (a->version < 2) return true;
  if (op == "olist") {  // C AREA: per list block its count, then slot:block or slot:-trid
    int64_t block = BK_OBJLIST_BLOCK;
    for (int n = 0; block != 0 && n < kWalkLimit; ++n) {
      int64_t next = 0;
      bool bad = false;
      peek(c, a, block, [&](uint8_t* b) {
        bkObjListView v{};
        const objListEntry* slots = nullptr;
        if (bkObjListRead(b, int32_t(a->blockSize), true, &v, &slots) != 0) {
          bad = true;
          return;
        }
        *out += (out->empty() ? "" : " | ") + std::to_string(block) + ": n=" +
                std::to_string(v.numObjects);
        for (int32_t k = 0; k < v.slots; ++k) {
          objListEntry e;
          std::memcpy(&e, reinterpret_cast<const uint8_t*>(slots) + size_t(k) * OBJLIST_ENTRY_SIZE,
                      sizeof e);
          if (e.objDbkey > 0) *out += " " + std::to_string(k) + ":" + std::to_string(blockOf(a, e.objDbkey));
          if (e.objDbkey < 0) *out += " " + std::to_string(k) + ":" + std::to_string(e.objDbkey);
        }
        next = blockOf(a, v.next);
      });
      if (bad) return true;
      block = next;
    }
    *rc = 0;
    return true;
  }
  // freelist C AREA: each free cluster with the transaction that freed it.
  int64_t first = 0, last = 0;
  peek(c, a, BK_AREA_OBJBLOCK, [&](uint8_t* b) {
    const OBJBLK* o = bkObjBlk(a, b);
    first = blockOf(a, o->firstFreeCluster);
    last = blockOf(a, o->lastFreeCluster);
  });
  *out = "head=" + std::to_string(first) + " tail=" + std::to_string(last) + ":";
  const int64_t n = a->clusterSize;
  for (int64_t k = first, step = 0; k != 0 && step < kWalkLimit; ++step) {
    int32_t trid = 0;
    peek(c, a, k, [&](uint8_t* b) { std::memcpy(&trid, b + BK_CLTRANSID, 4); });
    int64_t next = 0;
    peek(c, a, k + n - 1, [&](uint8_t* b) { next = blockOf(a, get64(b + BK_NEXTCLUSTER)); });
    *out += " " + std::to_string(k) + "(t=" + std::to_string(trid) + ")";
    k = next;
  }
  *rc = 0;
  return true;
}

}  // namespace dak::probe
