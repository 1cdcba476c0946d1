// The block layer's note writers: an entry or a rowid tag put into a block
// (RL_CXINS) or taken out (RL_CXREM), and a block given back to its area
// (RL_IXDBLK through cxDeleteBlock). They describe the change completely in
// the note; the handlers in cxnotes.cpp make it.
#include <cstring>
#include <vector>

#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxtreeint.h"
#include "engine/log/rlnote.h"

namespace dak {

namespace {

// The key image of a note: lengths, then the full key. Built on the stack
// (every insert and remove writes one); a key beyond the inline room, which
// no index key reaches, takes the heap.
class KeyImage {
 public:
  KeyImage(const uint8_t* key, int keyLength, int infoByte) {
    const size_t size = CX_KEYIMAGE_HEAD + static_cast<size_t>(keyLength);
    if (size > sizeof inline_) {
      heap_.resize(size);
      data_ = heap_.data();
    }
    size_ = static_cast<uint32_t>(size);
    cxPut16(data_, static_cast<uint32_t>(keyLength + (infoByte & CX_INFO_MASK) + CX_IMAGE_HEAD));
    cxPut16(data_ + 2, static_cast<uint32_t>(keyLength));
    cxPut16(data_ + 4, static_cast<uint32_t>(infoByte));
    // An emptied branch's first entry has no key: nothing to copy.
    if (keyLength > 0) std::memcpy(data_ + CX_KEYIMAGE_HEAD, key, static_cast<size_t>(keyLength));
  }
  KeyImage(const KeyImage&) = delete;
  KeyImage& operator=(const KeyImage&) = delete;
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t inline_[CX_KEYIMAGE_HEAD + 1024];
  std::vector<uint8_t> heap_;
  uint8_t* data_ = inline_;
  uint32_t size_ = 0;
};

// The rowid field: in a leaf the rowid of the key's rowid part and `tag`,
// in a non-leaf block the child dbkey bytes, right-aligned.
void setRowidField(cxEntryNote& n, bool leaf, const uint8_t* key, int keyLength, int rowidSize,
                   const uint8_t* info, int infoSize) {
  if (leaf) {
    cxSetNoteRowid(n, static_cast<uint64_t>(
                          cxRowidGet(key + keyLength - rowidSize, rowidSize, info[0])));
    return;
  }
  uint64_t v = 0;
  for (int i = 0; i < infoSize && i < 8; ++i) v = (v << 8) | info[i];
  cxSetNoteRowid(n, v);
}

// The note is logged from the struct itself (its layout is the note's,
// asserted in its format header): a copy's wide loads of the narrow stores
// just made would wait for them to reach the cache.
void logEntryNote(dsmContext* ctx, cxEntryNote& n, QP buffer, const KeyImage& data) {
  rlLogAndDo(ctx, reinterpret_cast<uint8_t*>(&n), buffer, data.size(), data.data());
}

cxEntryNote entryNote(const cxEntryPosition* pos, uint8_t code, const cxIndexDesc* index,
                      uint8_t attr) {
  const bool leaf = pos->ixblk->ih_bot == 1;
  const uint16_t flags =
      leaf && !(pos->flags & CX_OP_NOUNDO) ? CX_NOTE_BOTH : CX_NOTE_PHYSICAL;
  cxEntryNote n{};
  rlInitNote(n.hdr, CX_ENTRY_LEN, code, flags, 2);
  n.objDbkey = index->objDbkey;
  n.root = index->root;
  n.offset = static_cast<int16_t>(pos->entry - (reinterpret_cast<uint8_t*>(pos->ixblk) + IDX_HEADER));
  n.attr = attr;
  return n;
}

}  // namespace

int cxInsertEntry(dsmContext* ctx, cxEntryPosition* pos, int tagAdd, const cxIndexDesc* index,
                  uint8_t attr, int extraCs) {
  // The note is logged before its handler makes the change: a position the
  // handler would refuse (an entries' length the data cannot hold, a place
  // outside the entries, a tag for no entry) must not reach the log.
  const int32_t lnent = pos->ixblk->ih_lnent;
  if (pos->dataLength < IDX_HEADER || lnent < 0 || lnent > pos->dataLength - IDX_HEADER) return -1;
  const uint8_t* const first = reinterpret_cast<uint8_t*>(pos->ixblk) + IDX_HEADER;
  if (pos->entry < first || pos->entry > first + lnent) return -1;
  if (tagAdd && pos->entry == first + lnent) return -1;
  const bool leaf = pos->ixblk->ih_bot == 1;
  const bool is64 = leaf && pos->rowidSize == CX_ROWID8;
  const uint8_t* info = pos->key + pos->keyLength;
  cxEntryNote n = entryNote(pos, RL_CXINS, index, attr);
  n.dbkFlag = is64 ? 1 : 0;
  n.cs = tagAdd ? CX_TAG_ONLY : static_cast<int16_t>(pos->matched);
  n.extracs = tagAdd ? 0 : static_cast<int16_t>(extraCs >= 0 ? extraCs : cxExtraCs(pos));
  setRowidField(n, leaf, pos->key, pos->keyLength, pos->rowidSize, info, pos->infoSize);
  const KeyImage image(pos->key, pos->keyLength, pos->infoSize | (is64 ? CX_INFO_64 : 0));
  logEntryNote(ctx, n, pos->buffer, image);
  return 0;
}

int cxRemoveEntry(dsmContext* ctx, cxEntryPosition* pos, const cxIndexDesc* index, uint8_t attr) {
  const bool leaf = pos->ixblk->ih_bot == 1;
  uint8_t* const first = reinterpret_cast<uint8_t*>(pos->ixblk) + IDX_HEADER;
  // Measured inside the block: a damaged ih_lnent must not carry the key
  // rebuilt for the note past it.
  const uint8_t* const end = cxtree::entriesEnd(pos->ixblk, pos->dataLength);
  cxEntryFields f{};
  if (cxEntryMeasure(pos->entry, end, &f) != 0) return -1;
  // The removed entry's full key, its common prefix restored.
  std::vector<uint8_t> key(static_cast<size_t>(f.cs + f.ks));
  if (cxExpandKey(key.data(), first, pos->entry, end, f.cs + f.ks) != f.cs + f.ks) return -1;
  const uint8_t* info = pos->entry + f.hs + f.ks;
  const bool tagOnly = leaf && f.is >= 2;
  cxEntryNote n = entryNote(pos, RL_CXREM, index, attr);
  n.dbkFlag = leaf && f.is64 ? 1 : 0;
  const int rowidSize = f.is64 ? CX_ROWID8 : CX_ROWID3;
  if (tagOnly) {
    // The tag to remove follows the search key.
    n.cs = CX_TAG_ONLY;
    setRowidField(n, true, key.data(), f.cs + f.ks, rowidSize, pos->key + pos->keyLength, 1);
  } else {
    n.cs = static_cast<int16_t>(f.cs);
    // The next entry takes back what it shared with the removed key only.
    const uint8_t* next = pos->entry + f.hs + f.ks + f.is;
    cxEntryFields g{};
    if (next < end && cxEntryMeasure(next, end, &g) == 0 && g.cs > f.cs) {
      n.extracs = static_cast<int16_t>(g.cs - f.cs);
    }
    setRowidField(n, leaf, key.data(), f.cs + f.ks, rowidSize, info, f.is);
  }
  const int infoSize = tagOnly ? 1 : f.is;
  const KeyImage image(key.data(), f.cs + f.ks, infoSize | (n.dbkFlag ? CX_INFO_64 : 0));
  logEntryNote(ctx, n, pos->buffer, image);
  return 0;
}

int cxDoSplit(dsmContext* ctx, cxEntryPosition* split, const cxIndexDesc*,
              cxBlockHandle* newBlock, int keysStaying) {
  if (!newBlock->buffer) return -1;
  const idxblk old = *split->ixblk;
  // The bytes moved run from the point to the entries' end as the header
  // gives it: a length the data cannot hold, or a point outside the
  // entries, would copy bytes from past the block (or its header) into
  // the new one. Refused, not clamped: the halves' lengths come from it.
  if (split->dataLength < IDX_HEADER || old.ih_lnent < 0 ||
      old.ih_lnent > split->dataLength - IDX_HEADER) {
    return -1;
  }
  uint8_t* const first = reinterpret_cast<uint8_t*>(split->ixblk) + IDX_HEADER;
  const uint8_t* const end = first + old.ih_lnent;
  if (split->entry < first || split->entry >= end) return -1;
  const int splitOffset = static_cast<int>(split->entry - first);
  cxEntryFields f{};
  if (cxEntryMeasure(split->entry, end, &f) != 0) return -1;
  const int extracs = f.cs;
  const int moved = old.ih_lnent - splitOffset;
  cxSplitNote n{};
  rlInitNote(n.hdr, CX_SPLIT_LEN, RL_CXSP1, CX_NOTE_PHYSICAL, 1);
  n.ixhdr1 = old;
  n.ixhdr1.ih_nment = static_cast<uint16_t>(keysStaying);
  n.ixhdr1.ih_lnent = static_cast<int16_t>(splitOffset);
  n.ixhdr2 = old;
  n.ixhdr2.ih_nment = static_cast<uint16_t>(old.ih_nment - keysStaying);
  n.ixhdr2.ih_lnent = static_cast<int16_t>(moved + extracs);
  n.extracs = static_cast<int16_t>(extracs);
  // The moved entries, then the prefix the first of them gets back, in a
  // work buffer (the old block is not written outside its notes).
  std::vector<uint8_t> data(split->entry, split->entry + moved);
  data.resize(static_cast<size_t>(moved + extracs));
  if (extracs > 0 && cxExpandKey(data.data() + moved, first, split->entry, end, extracs) < extracs) {
    return -1;
  }
  uint8_t note[CX_SPLIT_LEN];
  std::memcpy(note, &n, sizeof note);
  rlLogAndDo(ctx, note, split->buffer, static_cast<uint32_t>(data.size()), data.data());
  std::memcpy(note, &n, sizeof note);
  note[RLN_CODE] = RL_CXSP2;
  rlLogAndDo(ctx, note, newBlock->buffer, static_cast<uint32_t>(data.size()), data.data());
  return 0;
}

int cxFreeBlock(dsmContext* ctx, cxBlockHandle* h, DBKEY objDbkey) {
  return cxDeleteBlock(ctx, h, CX_NOTE_PHYSICAL, 0, objDbkey);
}

}  // namespace dak
