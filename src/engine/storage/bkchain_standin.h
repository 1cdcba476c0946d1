// STANDIN: the block-chain and cluster services that object lists call
// (their own module replaces this header and bkchain_standin.cpp).
#pragma once

#include <cstdint>

#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"

namespace dak {

struct dsmContext;
struct bkAreaDesc;
using QP = uint64_t;

inline constexpr int64_t BK_RMCOUNT_NONE = INT64_MIN;  // no record-manager count seen

// The buffer (held exclusively) of the first block of `chain` of the object
// block `objDbkey`, taken off the chain and set to `type`; 0 for none.
QP bkAcRemove1stEntry(dsmContext* ctx, int32_t area, DBKEY objDbkey, uint8_t type, uint8_t chain,
                      int64_t rmCountSeen, const objListEntry* owner);
// Appends cluster `cluster` (or a dead object's run) to the free-cluster
// list, stamped with transaction `trid`.
void bkClistAddEntry(dsmContext* ctx, int32_t area, DBKEY areaObj, DBKEY cluster, int32_t trid);
// Unlinks the run first..last from the free-cluster list.
void bkClistRemoveEntry(dsmContext* ctx, bkAreaDesc* area, QP areaObjBuf, OBJBLK* areaObjBody,
                        DBKEY first, DBKEY last, DBKEY next, DBKEY prev);

}  // namespace dak
