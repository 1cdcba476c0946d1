// The type fields of the chain and cluster notes, and the header extension
// that links the clusters of a Type II area. Offsets are from the start of
// the note (the 32-byte header is engine/log/rlnote_format.h); integers in
// native byte order. Every note here carries the flag "P".
//
// Object-block chain notes, fixed length 64 (RL_BKFRM 5, RL_BKFAM 7,
// RL_BKMBOT 26; version 2), logged against the object block:
// OFFSET SIZE MEANING
//   32    8  newDbkey: the head (FAM, FRM) or the tail (MBOT) while the run
//            is on the chain
//   40    8  oldDbkey: the head (tail) while it is not
//   48    8  count while the run is on the chain
//   56    1  chain
//   58    2  blockToChain: blocks in the run
//
// Chain-block notes, fixed length 56 (RL_BKFRB 6 version 2, RL_BKFAB 8
// version 1; RL_BKCHAIN_NEXT 79 and RL_BKCHAIN_PREV 80 version 2 use the
// first three fields with chain 3), logged against the block:
//   32    8  oldDbkey: the block's next while off the chain
//   40    8  newDbkey: its next while on the chain
//   48    1  chain
//   49    1  newtype: its type while on the chain
//   50    1  oldtype: its type while off the chain
//
// RL_BK2EM 24 (56, version 2), object block: 32 top, 40 second, 48 bot.
// RL_BK2EB 25 (48, version 2), chain block: 32 oldnext, 40 newnext.
// RL_BKBBOT 27 (40, version 1), the block appended: 32 oldtype (1 byte).
//
// Cluster notes (RL_BKFORMAT 45, RL_BKMAKE 46; fixed length 64, version 1;
// data: the 24-byte owner record `objListEntry`):
//   32    8  objDbkey: the object block (an object's first cluster: its own
//            first block)
//   40    8  prevCluster
//   48    8  nextInChain: head of the chain the blocks join
//   56    4  take flag: 0 the requester takes the first block, -1 none
//   60    2  blocksToMake
//   62    1  newtype
//   63    1  chain
// RL_BKCHAIN 78 (72, version 2), a cluster's last block: 32 old
//   nextCluster, 40 new nextCluster, 48 old prevCluster, 56 new
//   prevCluster, 64 chain (3).
// RL_CLUSTER_OWNER 81 (40, version 1, flags "L"+"P"), a cluster's first
//   block: 32 old transactionId, 36 new transactionId (4 bytes each).
//
// The Type II cluster header extension (nextCluster, prevCluster,
// transactionId, serialNumber) is in objlist_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/objlist_format.h"

namespace dak {

// Chain code of the area's free-cluster list (never a block's bk_frchn).
inline constexpr uint8_t CLIST_FREECHN = 3;

// The value of a seen record-manager count that means none (only bit 63).
inline constexpr int64_t BK_RMCOUNT_NONE = INT64_MIN;

// Object-block chain notes.
inline constexpr uint8_t BKCH_OBJ_LEN = 64;
inline constexpr size_t BKCH_NEW = 32, BKCH_OLD = 40, BKCH_COUNT = 48, BKCH_CHAIN = 56,
                        BKCH_NBLOCKS = 58;
// Chain-block notes.
inline constexpr uint8_t BKCH_BLK_LEN = 56;
inline constexpr size_t BKCB_OLD = 32, BKCB_NEW = 40, BKCB_CHAIN = 48, BKCB_NEWTYPE = 49,
                        BKCB_OLDTYPE = 50;
// RL_BK2EM, RL_BK2EB, RL_BKBBOT.
inline constexpr uint8_t BK2EM_LEN = 56, BK2EB_LEN = 48, BKBBOT_LEN = 40;
inline constexpr size_t BK2EM_TOP = 32, BK2EM_SECOND = 40, BK2EM_BOT = 48;
inline constexpr size_t BK2EB_OLD = 32, BK2EB_NEW = 40;
inline constexpr size_t BKBBOT_OLDTYPE = 32;
// RL_BKMAKE, RL_BKFORMAT.
inline constexpr uint8_t BKMK_LEN = 64;
inline constexpr size_t BKMK_OBJ = 32, BKMK_PREV = 40, BKMK_NEXT = 48, BKMK_TAKE = 56,
                        BKMK_NBLOCKS = 60, BKMK_TYPE = 62, BKMK_CHAIN = 63;
// RL_BKCHAIN.
inline constexpr uint8_t BKCHAIN_LEN = 72;
inline constexpr size_t BKCHAIN_OLDNEXT = 32, BKCHAIN_NEWNEXT = 40, BKCHAIN_OLDPREV = 48,
                        BKCHAIN_NEWPREV = 56, BKCHAIN_CHAIN = 64;
// RL_CLUSTER_OWNER.
inline constexpr uint8_t BKOWN_LEN = 40;
inline constexpr size_t BKOWN_OLD = 32, BKOWN_NEW = 36;

static_assert(BKCH_NBLOCKS + 2 <= BKCH_OBJ_LEN && BKCB_OLDTYPE < BKCH_BLK_LEN);
static_assert(BKMK_CHAIN + 1 == BKMK_LEN && BKCHAIN_CHAIN < BKCHAIN_LEN);
static_assert(BKOWN_NEW + 4 == BKOWN_LEN);

}  // namespace dak
