// Index deletion: the tree freed block by block, children before their
// parent, each block by an RL_IXDBLK that carries its image (flags 3, so
// that rollback rebuilds the tree: cxcreateunkill.cpp), then RL_IXKIL; the
// rows the leaves name deleted first when asked; the tree's blocks freed
// while the index lives on; a root emptied in place.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/dsmmsg.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxcreateint.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxtree.h"
#include "engine/index/cxtreeint.h"
#include "engine/index/keyformat.h"
#include "engine/log/rlnote.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgRowDelete = 2678;   // fatal: a row of a killed index cannot go
constexpr int kMsgOmError = 17388;    // cxIndexBlocksDelete: the index's descriptor
constexpr int kMsgDeleteRefused = 17820;  // no index delete while resynchronising
constexpr int kMsgNotActivation = 17865;  // the blocks freed, the index kept: activation only
constexpr int kMsgStrangerBelow = 17844;  // fatal: the tree names a block not its own
constexpr int kMsgStrangerRoot = 17845;   // the root is not the index's: nothing freed
constexpr int kMsgInnerRoot = 17889;      // the root is the index's but no root: nothing freed
constexpr int kMsgTooDeep = 17846;        // fatal: a branch names a block above it
constexpr int kMsgKillLeafDamaged = 17909;  // fatal: a leaf's rows cannot all be read
constexpr uint16_t kUserIndexActivation = 0x2000;

// The blocks a kill may touch: the index's own, stamped with its number,
// whatever the index. A block stamped with a system index's number (below
// 8, 994-1093) was once taken as well, from any index's tree: a user
// index's damaged branch naming a schema index's block freed that block
// and its subtree from under the schema, and even within one index the
// kill could not be backed out (the rebuild keys each image by its own
// number, so the stranger's image went looking for a tree of its own and
// the rollback stopped on 641). Every block of a tree carries its index's
// number (the root's note, the splits); the descent, the check and the
// rebuild refuse any other. And the block must be the one `dbkey` names
// exactly: the pool drops a dbkey's row bits, so a damaged pointer with
// some set reaches a block whose freeing note names it by its own dbkey,
// which no branch holds, and the rollback could not put it back (641).
bool killable(dsmContext* ctx, const cxBlockHandle& h, DBKEY dbkey, int32_t index) {
  return cxtree::blockOfIndex(ctx, h, dbkey, index);
}

// The children of the branch block `dbkey` held in `h`, in entry order. A
// damaged entry ends the process as the tree's descent does (the block let
// go first): freeing blocks a wild dbkey names would free other objects'.
std::vector<DBKEY> children(dsmContext* ctx, const cxBlockHandle& h, DBKEY dbkey, int32_t index) {
  std::vector<DBKEY> out;
  if (!cxBranchChildren(h.ixblk, h.dataLength, &out)) {
    bmReleaseBuffer(ctx, h.buffer);
    cxtree::fatalNotIndexBlock(ctx, dbkey, index);
  }
  return out;
}

// The index's key descriptor as the delete chain's purge reads it.
dsmKey chainKey(int32_t area, int64_t objDbkey, int64_t root, int32_t index) {
  dsmKey k;
  std::memset(static_cast<void*>(&k), 0, sizeof k);
  k.area = area;
  k.objectBlock = static_cast<uint64_t>(objDbkey);
  k.root = static_cast<uint64_t>(root);
  k.index = static_cast<int16_t>(index);
  return k;
}

// A block of the tree below the root that is not the index's: the kill
// stops before the block's parent goes. Gone on, it would answer done with
// the block neither freed nor rebuilt on rollback (its parent's image waits
// for it), and no caller could undo the blocks freed before it; stopped,
// the parent still names it, and the transaction is backed out.
[[noreturn]] void strangerBelow(dsmContext* ctx, DBKEY dbkey, int32_t index, int32_t area) {
  dsmFatalMsgnCallBack(ctx, kMsgStrangerBelow, {static_cast<long long>(dbkey), index, area});
}

// The answer for a root that is not a block of the index, nothing of the
// tree changed: message 17845 and CX_INDEX_DELETE_REFUSED.
int refuseRoot(dsmContext* ctx, int64_t root, int32_t index, int32_t area) {
  dsmMsgnCallBack(ctx, kMsgStrangerRoot, {static_cast<long long>(root), index, area});
  return CX_INDEX_DELETE_REFUSED;
}

// refuseRoot's answer when the root is not the index's, else 0. A block of
// the index that is not its root (a damaged row naming a branch or a leaf)
// is refused too (17889): killed from there, only that subtree went, the
// rest of the tree was named by nothing once committed, and the rollback
// stopped on 804, since a rebuild must start from a root image.
int rootRefused(dsmContext* ctx, int32_t area, int64_t root, int32_t index) {
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, area, root, BM_SHARE);
  const bool ours = killable(ctx, h, root, index);
  const bool top = ours && h.ixblk->ih_top == 1;
  if (h.buffer) bmReleaseBuffer(ctx, h.buffer);
  if (!ours) return refuseRoot(ctx, root, index, area);
  if (!top) {
    dsmMsgnCallBack(ctx, kMsgInnerRoot, {static_cast<long long>(root), index, area});
    return CX_INDEX_DELETE_REFUSED;
  }
  return 0;
}

#ifdef DAK_TEST_SEAMS
void (*killSeamFn)(void*) = nullptr;
void* killSeamArg = nullptr;
void killSeam() {
  if (killSeamFn) killSeamFn(killSeamArg);
}
#else
void killSeam() {}
#endif

}  // namespace

#ifdef DAK_TEST_SEAMS
void cxTestSetKillSeam(void (*fn)(void*), void* arg) {
  killSeamFn = fn;
  killSeamArg = arg;
}
#endif

int cxIndexDeleteRefused(dsmContext* ctx, int32_t area, int32_t index) {
  if (!cxStructureRefused(ctx)) return 0;
  dsmMsgnCallBack(ctx, kMsgDeleteRefused, {index, area});
  return CX_INDEX_DELETE_REFUSED;
}

int cxIndexDelete(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t root, int32_t index,
                  int killRows, const omdesc* table) {
  if (const int refused = cxIndexDeleteRefused(ctx, area, index)) return refused;
  if (const int refused = rootRefused(ctx, area, root, index)) return refused;
  const dsmKey key = chainKey(area, objDbkey, root, index);
  if (const int rc = cxProcessDeleteChain(ctx, area, &key, 0)) return rc;
  killSeam();
  rlTXEHold txe(ctx, TXE_UPDATE, kCxTxeOpIndex);
  // The root again, now that no other user can change the tree, and before
  // the lock chain is let go: refused after it, the leaves of live holders
  // would stay off the chain with the index kept.
  if (const int refused = rootRefused(ctx, area, root, index)) return refused;
  cxLockChainRelease(ctx, area, objDbkey, index, root);
  // The root checked under this TXE lock, the kill frees the whole tree or
  // stops the process.
  if (const int rc = cxKillKids(ctx, area, objDbkey, root, index, killRows, root, table)) return rc;
  cxIndexNote n{};
  rlInitNote(n.hdr, CX_INDEX_LEN, RL_IXKIL, CX_NOTE_LOGICAL, 1);
  n.ixArea = area;
  n.objDbkey = objDbkey;
  n.ixdbk = root;
  n.ixnum = static_cast<int16_t>(index);
  uint8_t note[CX_INDEX_LEN];
  std::memcpy(note, &n, sizeof note);
  rlLogAndDo(ctx, note, 0, 0, nullptr);
  return 0;
}

int cxIndexBlocksDelete(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t root,
                        int32_t index) {
  if (const int refused = cxIndexDeleteRefused(ctx, area, index)) return refused;
  if (const int refused = rootRefused(ctx, area, root, index)) return refused;
  omdesc desc{};
  const int rc = omFetch(ctx, OM_INDEX, index, &desc);
  if (rc != 0) {
    dsmMsgnCallBack(ctx, kMsgOmError, {rc});
    return rc;
  }
  // Only index activation keeps the root (emptied in place) while the rest
  // goes. Any other caller's kill frees the root too, and the index's row,
  // which this leaves as it is, would name a free block once committed.
  const uint16_t user = ctx->pusrctl ? ctx->pusrctl->uc_usertype : 0;
  if (user != kUserIndexActivation || desc.mode != OM_MODE_PRETRUNCATE) {
    dsmMsgnCallBack(ctx, kMsgNotActivation, {index, area});
    return CX_INDEX_DELETE_REFUSED;
  }
  const dsmKey key = chainKey(area, objDbkey, root, index);
  if (const int rc = cxProcessDeleteChain(ctx, area, &key, 0)) return rc;
  killSeam();
  rlTXEHold txe(ctx, TXE_UPDATE, kCxTxeOpIndex);
  if (const int refused = rootRefused(ctx, area, root, index)) return refused;
  cxLockChainRelease(ctx, area, objDbkey, index, root);
  return cxKillKids(ctx, area, objDbkey, root, index, 0, root, &desc);
}

namespace {

// cxKillKids at `depth` levels below the block the kill started from. No
// descent of the tree reaches further than CX_MAX_LEVELS levels, so a
// block deeper than that is named by a damaged branch (one that names a
// block above it would otherwise recurse without end): the kill stops
// there, before the branches above go, as for a stranger below.
int killBelow(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t dbkey, int32_t index,
              int killRows, int64_t root, const omdesc* desc, int depth) {
  if (depth >= CX_MAX_LEVELS)
    dsmFatalMsgnCallBack(ctx, kMsgTooDeep,
                         {static_cast<long long>(dbkey), index, area, CX_MAX_LEVELS});
  cxBlockHandle h{};
  cxGetIndexBlock(ctx, &h, area, dbkey, BM_EXCL);
  if (!killable(ctx, h, dbkey, index)) {
    if (h.buffer) bmReleaseBuffer(ctx, h.buffer);
    // The block the kill starts from: nothing is freed yet.
    if (dbkey == root) return refuseRoot(ctx, dbkey, index, area);
    strangerBelow(ctx, dbkey, index, area);
  }
  if (h.ixblk->ih_bot != 1) {
    // Children first. The block is let go meanwhile: the TXE lock keeps
    // every other structural change out, and a deep tree would otherwise
    // hold one buffer a level.
    const std::vector<DBKEY> kids = children(ctx, h, dbkey, index);
    bmReleaseBuffer(ctx, h.buffer);
    for (int64_t child : kids)
      killBelow(ctx, area, objDbkey, child, index, killRows, root, desc, depth + 1);
    cxGetIndexBlock(ctx, &h, area, dbkey, BM_EXCL);
    if (!killable(ctx, h, dbkey, index)) {
      if (h.buffer) bmReleaseBuffer(ctx, h.buffer);
      strangerBelow(ctx, dbkey, index, area);
    }
  } else if (killRows) {
    cxKillRecords(ctx, &h, desc);
  }
  const uint16_t user = ctx->pusrctl ? ctx->pusrctl->uc_usertype : 0;
  if (user == kUserIndexActivation && desc && desc->mode == OM_MODE_PRETRUNCATE) {
    // Index activation keeps the root where it is and wants no rebuild.
    if (dbkey == root) {
      cxRootBlockClear(ctx, root, &h);
    } else {
      cxDeleteBlockOrStop(ctx, &h, CX_NOTE_PHYSICAL, root, objDbkey);
    }
  } else {
    cxDeleteBlockOrStop(ctx, &h, CX_NOTE_BOTH, root, objDbkey);
  }
  bmReleaseBuffer(ctx, h.buffer);
  return 0;
}

}  // namespace

int cxKillKids(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t dbkey, int32_t index,
               int killRows, int64_t root, const omdesc* desc) {
  return killBelow(ctx, area, objDbkey, dbkey, index, killRows, root, desc, 0);
}

int cxRootBlockClear(dsmContext* ctx, int64_t root, cxBlockHandle* h) {
  const int16_t ixnum = h->ixblk->ih_ixnum;
  const int32_t lnent = std::max<int32_t>(0, std::min<int32_t>(h->ixblk->ih_lnent,
                                                               h->dataLength - IDX_HEADER));
  const uint8_t* from = reinterpret_cast<const uint8_t*>(h->ixblk);
  const std::vector<uint8_t> image(from, from + IDX_HEADER + lnent);
  cxBlockNote b{};
  rlInitNote(b.hdr, CX_BLOCK_LEN, RL_IXDBLK, CX_NOTE_PHYSICAL, 2);
  b.rootdbk = root;
  b.objDbkey = 0;
  b.dataSize = h->dataLength;
  uint8_t note[CX_BLOCK_LEN];
  std::memcpy(note, &b, sizeof note);
  rlLogAndDo(ctx, note, h->buffer, static_cast<uint32_t>(image.size()), image.data());
  cxMasterNote m{};
  rlInitNote(m.hdr, CX_MASTER_LEN, RL_IXMSTR, CX_NOTE_PHYSICAL, 2);
  m.ixdbk = 0;
  m.ixnum = ixnum;
  m.ixbottom = 1;
  uint8_t master[CX_MASTER_LEN];
  std::memcpy(master, &m, sizeof master);
  rlLogAndDo(ctx, master, h->buffer, 0, nullptr);
  return 0;
}

int cxKillRecords(dsmContext* ctx, const cxBlockHandle* h, const omdesc* table) {
  if (!table) return 0;
  // A leaf read only up to its damage would have the rows after it left
  // behind, named by no index once the kill ends: the kill stops before
  // any row of the leaf goes, and the transaction is backed out.
  if (const int at = cxLeafWhole(h->ixblk, h->dataLength); at != -1) {
    bmReleaseBuffer(ctx, h->buffer);
    dsmFatalMsgnCallBack(ctx, kMsgKillLeafDamaged, {int(h->ixblk->ih_ixnum), static_cast<long long>(h->dbkey), at});
  }
  const uint8_t* first = reinterpret_cast<const uint8_t*>(h->ixblk) + IDX_HEADER;
  const int32_t lnent = std::max<int32_t>(0, std::min<int32_t>(h->ixblk->ih_lnent,
                                                               h->dataLength - IDX_HEADER));
  const uint8_t* end = first + lnent;
  // The rowids first: the walk reads the leaf, the deletes change row blocks.
  std::vector<int64_t> rowids;
  std::vector<uint8_t> key;
  cxEntryFields f{};
  for (const uint8_t* e = first; e < end && cxEntryMeasure(e, end, &f) == 0;
       e += f.hs + f.ks + f.is) {
    key.resize(static_cast<size_t>(std::min<int>(f.cs, static_cast<int>(key.size()))));
    key.insert(key.end(), e + f.hs, e + f.hs + f.ks);
    const int part = f.is64 ? CX_ROWID8 : CX_ROWID3;
    // The leftmost leaf's empty first entry names no row.
    if (key.empty() || static_cast<int>(key.size()) < part) continue;
    const uint8_t* rowidPart = key.data() + key.size() - part;
    if (cxIsHolder(rowidPart, part)) continue;
    if (f.is == 1) {
      rowids.push_back(cxRowidGet(rowidPart, part, e[f.hs + f.ks]));
      continue;
    }
    for (int t = cxFindTag(e, 0, CX_TAG_LOWEST); t >= 0; t = cxFindTag(e, t, CX_TAG_NEXT)) {
      rowids.push_back(cxRowidGet(rowidPart, part, static_cast<uint8_t>(t)));
    }
  }
  int deleted = 0;
  for (int64_t rowid : rowids) {
    if (rowid < 0) continue;
    const int rc = rmRecordDeleteIt(ctx, *table, rowid);
    if (rc != 0) dsmFatalMsgnCallBack(ctx, kMsgRowDelete, {rowid, rc});
    ++deleted;
  }
  return deleted;
}

}  // namespace dak
