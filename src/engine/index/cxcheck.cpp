// Checks of one index block and the report of a damaged one. cxCheckBlock
// (the index check's full report) and cxBlockValid (run after note
// handlers, stopping at the first error unless told to go on) share one
// walk; every rule counts one error and reports its own message, the entry
// rules followed by 2816 with the entry's place and header.
#include <algorithm>
#include <bit>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/index/cxblock.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bmpool.h"

namespace dak {

uint8_t* pGBlockBuffer = nullptr;
int32_t pGBlockBufferSize = 0;

namespace {

constexpr int kMsgRootElsewhere = 2811;
constexpr int kMsgEntryLength = 2812;
constexpr int kMsgEntriesEnd = 2813;
constexpr int kMsgCount = 2814;
constexpr int kMsgEntry = 2816;
constexpr int kMsgPrefix = 4423;
constexpr int kMsgBranchEmpty = 4424;
constexpr int kMsgBranchKey = 4425;
constexpr int kMsgBranchInfo = 4426;
constexpr int kMsgLeafEmpty = 4428;
constexpr int kMsgLeafKey = 4429;
constexpr int kMsgLeafInfo = 4430;
constexpr int kMsgOrder = 17296;
constexpr int kMsgTags = 17297;
constexpr int kMsgCheckFailed = 14031;
constexpr int kMsgSavedImage = 14032;
constexpr int kMsgBlockImage = 14033;
constexpr int kMsgNoteImage = 14034;
constexpr int kMsgNoteData = 14035;
constexpr int kMsgCheckClosing = 14036;
constexpr int kDumpRecord = 1;  // one record of the whole length

struct Walk {
  dsmContext* ctx;
  const cxCheckArgs* args;
  bool goOn;
  bool holders;  // the duplicate-holder report of cxCheckBlock
  int errors = 0;
  bool stop() const { return !goOn && errors > 0; }
  void report(int number, MsgArgs a) {
    dsmMsgnCallBack(ctx, number, a);
    ++errors;
  }
  void entry(int number, int ordinal, int64_t offset, const cxEntryFields& f) {
    report(number, {args->dbkey});
    dsmMsgnCallBack(ctx, kMsgEntry, {args->dbkey, ordinal, offset, f.cs, f.ks, f.is});
  }
};

// A keyed leaf entry's tags: a list of 1 to 32 strictly ascending tags, or
// a map of 33 tags or more whose count byte (0 for 256) is the number of
// its bits. Searches and steps read a list in ascending order and count a
// map by its count byte, so a tag out of order hides rowids from them, a
// repeated tag or a count apart from the bits stands for rowids the table
// lacks, an entry with no tag stands for none, and a map at 32 tags or
// fewer (the handlers turn one left with 32 back into a list) counts 256
// once its last tag goes.
bool tagsSound(const uint8_t* info, int size) {
  if (size < CX_MAP_SIZE) {
    if (size == 0) return false;
    for (int i = 1; i < size; ++i)
      if (info[i - 1] >= info[i]) return false;
    return true;
  }
  int bits = 0;
  for (int i = 1; i < CX_MAP_SIZE; ++i) bits += std::popcount(info[i]);
  return bits > CX_MAX_LIST && bits == cxInfoCount(info, size);
}

int walk(Walk& w, const idxblk* ixblk, int32_t dataLength) {
  const cxCheckArgs& a = *w.args;
  if (ixblk->ih_top && a.root >= 0 && a.dbkey != a.root) {
    w.report(kMsgRootElsewhere, {a.dbkey, int{ixblk->ih_ixnum}, a.root});
    if (w.stop()) return w.errors;
  }
  const int lnent = ixblk->ih_lnent;
  if (lnent < 0 || lnent > dataLength - IDX_HEADER) {
    w.report(kMsgEntryLength, {a.dbkey, lnent, dataLength - IDX_HEADER});
    return w.errors;  // no entry can be trusted
  }
  const bool leaf = ixblk->ih_bot != 0;
  // An index takes a key proper of up to the key limit less 8 bytes, the
  // room of the longest rowid part: a leaf key carries its own rowid part
  // (3 or 8 bytes) on top, and a separator may be as long as a leaf key of
  // the 64-bit form.
  const int maxKey = a.maxKey > 0 ? a.maxKey : 1991;
  const uint8_t* first = reinterpret_cast<const uint8_t*>(ixblk) + IDX_HEADER;
  const uint8_t* end = first + lnent;
  const uint8_t* p = first;
  int ordinal = 0, prevFull = 0;
  int64_t rowids = 0;
  // The full keys of the entry before and of this one, for the order rule:
  // searches and steps take the entries in ascending byte order, so a key
  // not above the one before it hides entries from them. A key rebuilt
  // from a prefix that passes the key before it (or from such a key) is
  // not compared.
  std::vector<uint8_t> prevKey, key;
  bool prevSound = true;
  while (p < end) {
    cxEntryFields f;
    if (cxEntryMeasure(p, end, &f) != 0) break;  // rule 6 reports where the entries end
    const int64_t offset = p - reinterpret_cast<const uint8_t*>(ixblk);
    const int full = f.cs + f.ks;
    if (f.cs > prevFull) {
      w.entry(kMsgPrefix, ordinal, offset, f);
      if (w.stop()) return w.errors;
    }
    const bool sound = f.cs <= prevFull && (f.cs == 0 || prevSound);
    key.assign(prevKey.begin(), prevKey.begin() + std::min<ptrdiff_t>(f.cs, std::ssize(prevKey)));
    key.resize(static_cast<size_t>(f.cs));
    key.insert(key.end(), p + f.hs, p + f.hs + f.ks);
    // An empty key after the first entry, and a key that only repeats the
    // one before it (no bytes of its own), have the key rules.
    if (ordinal > 0 && f.ks > 0 && sound && prevSound &&
        !std::lexicographical_compare(prevKey.begin(), prevKey.end(), key.begin(), key.end())) {
      w.entry(kMsgOrder, ordinal, offset, f);
      if (w.stop()) return w.errors;
    }
    prevKey.swap(key);
    prevSound = sound;
    if (leaf) {
      if (full == 0) {
        if (ordinal != 0 || f.is != 0) w.entry(kMsgLeafEmpty, ordinal, offset, f);
        rowids += 1;
      } else {
        const int rps = f.is64 ? CX_ROWID8 : CX_ROWID3;
        if (f.ks < 1 || full > maxKey - 8 + rps) w.entry(kMsgLeafKey, ordinal, offset, f);
        if (!w.stop() && f.is > CX_MAP_SIZE) w.entry(kMsgLeafInfo, ordinal, offset, f);
        if (!w.stop() && f.is <= CX_MAP_SIZE && !tagsSound(p + f.hs + f.ks, f.is))
          w.entry(kMsgTags, ordinal, offset, f);
        rowids += f.is == CX_MAP_SIZE ? cxInfoCount(p + f.hs + f.ks, f.is) : f.is;
        if (w.holders && a.unique && f.ks == rps && f.is >= 1 && cxIsHolder(p + f.hs, rps)) {
          dsmMsgdCallBack(w.ctx, rps == CX_ROWID3
                                     ? "%BError:Found a duplicate delete holder entry(32bit)."
                                     : "%BError:Found a duplicate delete holder entry(64bit).");
          dsmMsgdCallBack(w.ctx, "%BError:The error entry is for transaction %D, index %d, dbkey is %J",
                          {cxHolderTrid(p + f.hs, rps, p[f.hs + f.ks]), int{ixblk->ih_ixnum},
                           a.dbkey});
          ++w.errors;
        }
      }
    } else {
      if (full == 0) {
        if (ordinal != 0) w.entry(kMsgBranchEmpty, ordinal, offset, f);
      } else if (f.ks < 1 || full > maxKey) {
        w.entry(kMsgBranchKey, ordinal, offset, f);
      }
      if (!w.stop() && f.is != 4 && f.is != 8) w.entry(kMsgBranchInfo, ordinal, offset, f);
      rowids += 1;
    }
    if (w.stop()) return w.errors;
    prevFull = full;
    ++ordinal;
    p += f.hs + f.ks + f.is;
  }
  if (p != end) {
    w.report(kMsgEntriesEnd, {a.dbkey, int64_t(p - first) + IDX_HEADER, IDX_HEADER + lnent});
    if (w.stop()) return w.errors;
  }
  if (rowids != ixblk->ih_nment)
    w.report(kMsgCount, {a.dbkey, rowids, leaf ? "rowids" : "entries", int{ixblk->ih_nment}});
  return w.errors;
}

}  // namespace

int cxCheckBlock(dsmContext* ctx, const uint8_t*, const idxblk* ixblk, int32_t dataLength,
                 const cxCheckArgs* args) {
  Walk w{ctx, args, true, true};
  return walk(w, ixblk, dataLength);
}

int cxBlockValid(dsmContext* ctx, const idxblk* ixblk, int32_t dataLength, const cxCheckArgs* args,
                 int goOn) {
  Walk w{ctx, args, goOn != 0, false};
  return walk(w, ixblk, dataLength);
}

int cxDoValidateBlock(dsmContext* ctx, const uint8_t* note, const uint8_t* block, int32_t blockSize,
                      const idxblk* ixblk, int32_t dataLength, uint32_t dlen, const uint8_t* data) {
  cxCheckArgs args{rlNoteDbkey(note), -1, 0, false};
  if (ctx && ctx->pdbcontext && ctx->pdbcontext->pdbpub)
    args.maxKey = ctx->pdbcontext->pdbpub->maxKeySize;
  if (cxBlockValid(ctx, ixblk, dataLength, &args, 0) == 0) return 0;
  dsmMsgnCallBack(ctx, kMsgCheckFailed, {args.dbkey, int64_t{rlNoteArea(note)}, int{rlNoteCode(note)}});
  cxdoBlockDump(ctx, block, blockSize, note, dlen, data, kMsgCheckClosing);
}

void cxdoBlockDump(dsmContext* ctx, const uint8_t* block, int32_t blockSize, const uint8_t* note,
                   uint32_t dlen, const uint8_t* data, int closing) {
  if (pGBlockBuffer && pGBlockBufferSize > 0) {
    dsmMsgnCallBack(ctx, kMsgSavedImage, {pGBlockBufferSize});
    encHexDumper(ctx, pGBlockBuffer, std::min(pGBlockBufferSize, blockSize), kDumpRecord);
  }
  dsmMsgnCallBack(ctx, kMsgBlockImage, {blockSize});
  encHexDumper(ctx, block, blockSize, kDumpRecord);
  dsmMsgnCallBack(ctx, kMsgNoteImage, {int{rlNoteCode(note)}, int{rlNoteLen(note)}});
  rlDispNote(ctx, note, "");
  encHexDumper(ctx, note, rlNoteLen(note), kDumpRecord);
  dsmMsgnCallBack(ctx, kMsgNoteData, {int64_t{dlen}});
  if (dlen && data) encHexDumper(ctx, data, dlen, kDumpRecord);
  if (rlaiqon(ctx)) rlFlushLogs(ctx);
  dsmFatalMsgnCallBack(ctx, closing, {rlNoteDbkey(note)});
}

}  // namespace dak
