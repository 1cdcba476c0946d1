// Clusters of Type II areas and the area's free-cluster list. A cluster is
// N consecutive blocks (N the area's cluster size) starting at a block
// number divisible by N; an object owns whole clusters, linked through the
// nextCluster / prevCluster fields of each cluster's last block (header
// extension in bkchain_format.h). Clusters that objects give back form the
// free-cluster list headed by the area object block's firstFreeCluster and
// lastFreeCluster; a dead object's whole run joins as one piece, its first
// block's transactionId naming the transaction that freed it. A Type I area
// takes the same road one block at a time.
//
// Lock order: the area object block (block 2) before any object block,
// both exclusive. The caller of an allocation holds the area's
// administration lock, except on the private temporary database.
#pragma once

#include <cstdint>

#include "engine/storage/blkhdr_format.h"

namespace dak {

struct dsmContext;
struct bkAreaDesc;
struct objListEntry;
struct OBJBLK;
using QP = uint64_t;

// The take flag of an allocation: the requester takes the first block, or
// every block joins the chain.
inline constexpr int32_t BK_TAKE_FIRST = 0;
inline constexpr int32_t BK_TAKE_NONE = -1;

// Allocates a cluster (a block in a Type I area) for the object whose
// object block is `objDbkey`, reusing a free cluster when one is usable,
// else at the area's high-water mark (extending the area). `objBuf` is the
// caller's exclusive hold of the object block or 0; the hold is released
// here in every case. With BK_TAKE_FIRST the cluster's first block comes
// back held exclusively, of type `type` and on no chain, the others on the
// chain the type asks for; with BK_TAKE_NONE every block joins the chain
// and 0 comes back. 0 also when an RMBLK request's `seen` count is
// outdated (bkchain.h). `owner` may be null (built from the object block).
QP bkGetFromFreeChain(dsmContext* ctx, bkAreaDesc* a, const objListEntry* owner, DBKEY objDbkey,
                      QP objBuf, uint8_t type, int32_t take, int64_t seen);
// Searches the free-cluster list for a usable cluster and unlinks it; its
// dbkey, or 0. `areaObjBuf` is the area object block held exclusively.
DBKEY bkGetFreeCluster(dsmContext* ctx, bkAreaDesc* a, QP areaObjBuf, const objListEntry* owner);
// Makes the cluster starting at `first` with `code` (RL_BKMAKE for new
// space, RL_BKFORMAT for a reused cluster); returns its first block held
// exclusively. `objBody` is the object block's body (for the owner record
// and the previous cluster).
QP bkMakeCluster(dsmContext* ctx, bkAreaDesc* a, DBKEY objDbkey, DBKEY first, DBKEY chainHead,
                 const uint8_t* objBlock, uint8_t type, uint8_t chain, uint8_t code, uint16_t n,
                 const objListEntry* owner, int32_t take);
// True when a new cluster of `n` blocks is formatted in the pool (the pool
// holds at least four times as many buffers), false when it is written
// straight to its extent.
bool bkClusterFitsPool(dsmContext* ctx, uint16_t n);
// Appends the cluster `cluster` (or, when its first block is an object
// block, the dead object's whole run) to the free-cluster list, stamped
// with transaction `trid`.
void bkClistAddEntry(dsmContext* ctx, int32_t area, DBKEY areaObjDbkey, DBKEY cluster, int32_t trid);
// The rollback of an object's creation: its run appended as
// bkClistAddEntry does, then bkClusterUncreate.
void bkClistAddUncreated(dsmContext* ctx, int32_t area, DBKEY areaObjDbkey,
                         const objListEntry* entry, int32_t trid);
// The first block of a rolled-back creation's run, on the free-cluster
// list, is no longer an object block (a logged replace of its type, when
// it is still the block of `entry`'s object), so that the run's clusters
// are ordinary free clusters that any object, the same number made again
// included, takes as soon as their stamps allow.
void bkClusterUncreate(dsmContext* ctx, int32_t area, const objListEntry* entry);
// The rollback of an object's deletion: the dead object's run, from its
// object block `first` to the cluster its mark ends, back off the
// free-cluster list. The mark, the run's outer links and the neighbours
// they name come from disk and are checked before anything is written: a
// run that cannot be taken off safely (a mark that ends no cluster of the
// object, a link to no cluster of the area or to one that does not link
// back) empties the list instead, with warning 17963, so that none of the
// object's clusters can be handed out and no other block is written.
void bkClistTakeBackRun(dsmContext* ctx, bkAreaDesc* a, DBKEY first);
// Unlinks the run from `first` to `last` out of the free-cluster list;
// `next` and `prev` are its neighbours there. With `onlyLinkedBack`, a
// neighbour's link is changed only where it still names the run, so that
// an unlink a crash cut short can be done again from the run's own links.
void bkClistRemoveEntry(dsmContext* ctx, bkAreaDesc* a, QP areaObjBuf, OBJBLK* areaObjBody,
                        DBKEY first, DBKEY last, DBKEY next, DBKEY prev, bool onlyLinkedBack = false);

// ---- the free-cluster walk over any block source (the fuzz target's too) ----

// Where the walk reads blocks: `block` answers the block of a dbkey (null
// when it cannot be read), `release` gives it back; `usable` says whether
// the transaction that freed a cluster has ended.
struct bkClusterSource {
  void* self;
  const uint8_t* (*block)(void* self, DBKEY dbkey);
  void (*release)(void* self, const uint8_t* block);
  bool (*usable)(void* self, int32_t trid);
};
// What the walk found: the cluster (0 none) and its neighbours on the list,
// both 0 or a sound cluster: `next` its own next link, `prev` the cluster
// whose last block led the walk to it (0 at the head; its own back link
// is not trusted for it); `damage` names what was wrong with the list when it stopped early, null
// when it is sound as far as walked.
struct bkClusterFound {
  DBKEY cluster, next, prev;
  DBKEY at;            // dbkey where the damage was seen
  const char* damage;
};
// Walks the list from `head`. Every link is checked before it is followed:
// a cluster's first block, inside the area's `hiWater` blocks; the walk
// visits at most hiWater / N clusters. `ownerId`/`ownerType` (ownerId < 0:
// none) pass over a run that held the asking object; `temp` is the private
// temporary database's rules.
bkClusterFound bkWalkFreeClusters(const bkClusterSource& src, DBKEY head, uint16_t recbits,
                                  uint16_t n, int64_t hiWater, int32_t ownerId,
                                  int32_t ownerType, bool temp);

// What the rollback of a deletion takes off the free-cluster list for the
// dead object whose object block is `first`, read through `src`: the run's
// last cluster (the one its object block's mark ends) and the run's
// neighbours on the list (0 none). Sound (`damage` null) only when `first`
// is an object block at a cluster's start and the mark ends a cluster,
// both inside the area's `hiWater` blocks, whose last blocks name the
// object as theirs, and each neighbour is a cluster there whose last block
// links back to the run; else `damage` and `at` say what and where. At
// most one block is held at a time.
struct bkRunTakeBack {
  DBKEY last, prev, next;
  DBKEY at;
  const char* damage;
};
bkRunTakeBack bkCheckRunTakeBack(const bkClusterSource& src, DBKEY first, uint16_t recbits, uint16_t n,
                                 int64_t hiWater, uint32_t blockSize);

// ---- note handlers (rldisptab) -------------------------------------------------------

void bkMakeClusterDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                     const uint8_t* data);
void bkMakeClusterUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                       const uint8_t* data);
void bkFormatClusterUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                         const uint8_t* data);
void bkChainAdd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkChainRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkChainPrevAdd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void bkChainPrevRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void bkClusterOwnerDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void bkClusterOwnerUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data);

}  // namespace dak
