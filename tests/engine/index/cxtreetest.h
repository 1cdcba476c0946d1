// Test support for the tree: an index in the Type II area of the space
// fixture (1024-byte blocks, so that a few hundred keys make a tree of
// several levels), its root made by an RL_IXMSTR note; keys built from a
// key proper and a rowid; a cursor walk of the whole index in either
// direction through cxNextPrevious; and an independent walk of the blocks
// from the root that checks every block (cxBlockValid), the separators
// against the keys below them, the leaves' common depth, and collects the
// leaf entries in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/index/cxblock.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/index/keyformat.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/spacefixture.h"

namespace cxtreetest {

using Bytes = std::vector<uint8_t>;
using spacefixture::kType2;

inline constexpr int16_t kIndex = 5;

inline spacefixture::Options treeSpace() {
  spacefixture::Options o;
  o.shift = 10;      // 1024-byte blocks
  o.blocks = 3000;   // room for a few thousand keys
  o.buffers = 64;    // fewer buffers than blocks: blocks leave the pool and come back
  return o;
}

// A key proper of index 5 with one text component: its bytes, 0x00 ended.
inline Bytes proper(const std::string& text) {
  Bytes k(4 + text.size() + 1, 0);
  k[3] = static_cast<uint8_t>(kIndex);
  std::copy(text.begin(), text.end(), k.begin() + 4);
  return k;
}

// A leaf key: the key proper, the rowid part; the tag apart.
struct LeafKey {
  Bytes key;    // key proper and rowid part
  uint8_t tag;
  int rowidSize;
};
inline LeafKey leafKey(const Bytes& prop, int64_t rowid) {
  uint8_t part[9];
  LeafKey k;
  k.rowidSize = dak::cxRowidPut(part, rowid);
  k.key = prop;
  k.key.insert(k.key.end(), part, part + k.rowidSize);
  k.tag = part[k.rowidSize];
  return k;
}
// The operation that puts or removes leaf entry `k` of the index `desc`.
inline dak::cxIndexOp leafOp(LeafKey& k, dak::dsmKey* desc, uint32_t flags) {
  dak::cxIndexOp o{};
  o.flags = flags;
  o.key = k.key.data();
  o.info = &k.tag;
  o.infoSize = 1;
  o.keyDesc = desc;
  o.keyLength = static_cast<uint16_t>(k.key.size());
  o.rowidSize = static_cast<uint16_t>(k.rowidSize);
  o.target = 100;
  return o;
}
// What a walk returns for an entry: the full key and the tag.
inline Bytes walked(const LeafKey& k) {
  Bytes b = k.key;
  b.push_back(k.tag);
  return b;
}

inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// One entry of an index block, its key made whole from the bytes it shares
// with the entry before it.
struct BlockEntry {
  Bytes key;
  int infoSize = 0;
  std::vector<int> tags;   // a leaf entry's tags, lowest first
  dak::DBKEY child = 0;    // a non-leaf entry's block
};
// The entries of index block `ix` in order. *whole (when asked) is false
// when an entry passes the end of the data area: the entries before it
// are given.
inline std::vector<BlockEntry> blockEntries(const dak::idxblk* ix, bool* whole = nullptr) {
  const uint8_t* e = reinterpret_cast<const uint8_t*>(ix) + dak::IDX_HEADER;
  const uint8_t* end = e + ix->ih_lnent;
  const bool leaf = ix->ih_bot == 1;
  std::vector<BlockEntry> out;
  Bytes full;
  if (whole) *whole = true;
  while (e < end) {
    dak::cxEntryFields f{};
    if (dak::cxEntryMeasure(e, end, &f) != 0) {
      if (whole) *whole = false;
      break;
    }
    full.resize(static_cast<size_t>(f.cs));
    full.insert(full.end(), e + f.hs, e + f.hs + f.ks);
    BlockEntry x;
    x.key = full;
    x.infoSize = f.is;
    if (leaf) {
      for (int t = dak::cxFindTag(e, 0, dak::CX_TAG_LOWEST); t >= 0;
           t = dak::cxFindTag(e, t, dak::CX_TAG_NEXT)) {
        x.tags.push_back(t);
      }
    } else {
      dak::cxDbkeyGet(e, &x.child);
    }
    out.push_back(std::move(x));
    e += f.hs + f.ks + f.is;
  }
  return out;
}

struct BlockInfo {
  dak::DBKEY dbkey;
  int level;
  bool leaf;
  int free;                    // bytes free in the data area
  std::vector<Bytes> keys;     // full keys of its entries
  std::vector<int> infoSizes;
  dak::idxblk header;
};

class Tree {
 public:
  explicit Tree(bool unique = false, const spacefixture::Options& space = treeSpace()) : s(space) {
    obj = s.dbkey(kType2, dak::BK_AREA_OBJBLOCK);
    s.begin();
    dak::cxBlockHandle h{};
    EXPECT_EQ(dak::cxGetNewBlock(s.ctx(), kType2, obj, &h), 0);
    dak::cxMasterNote m{};
    dak::rlInitNote(m.hdr, dak::CX_MASTER_LEN, dak::RL_IXMSTR, dak::CX_NOTE_PHYSICAL, 2);
    m.ixnum = kIndex;
    m.ixbottom = 1;
    uint8_t note[dak::CX_MASTER_LEN];
    std::memcpy(note, &m, sizeof note);
    dak::rlLogAndDo(s.ctx(), note, h.buffer, 0, nullptr);
    root = h.dbkey;
    s.release(h.buffer);
    s.commit();
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    key.root = static_cast<uint64_t>(root);
    key.objectBlock = static_cast<uint64_t>(obj);
    key.index = kIndex;
    key.area = kType2;
    key.unique = unique ? 1 : 0;
    flags = dak::CX_OP_TAGS | (unique ? dak::CX_OP_UNIQUE : 0);
  }
  ~Tree() { std::free(cursor.keyBuffer); }

  dak::dsmContext* ctx() { return s.ctx(); }

  dak::cxIndexOp op(LeafKey& k, uint32_t extra = 0) { return leafOp(k, &key, flags | extra); }
  int put(const Bytes& prop, int64_t rowid, dak::cxcursor* c = nullptr) {
    LeafKey k = leafKey(prop, rowid);
    dak::cxIndexOp o = op(k, c ? dak::CX_OP_TARGET : 0);
    o.cursor = c;
    return dak::cxPut(ctx(), &o, 0);
  }
  int remove(const Bytes& prop, int64_t rowid, uint32_t extra = 0) {
    LeafKey k = leafKey(prop, rowid);
    dak::cxIndexOp o = op(k, extra);
    return dak::cxRemove(ctx(), &o);
  }
  // 0 found (the leaf released again), 1 not.
  int get(const Bytes& prop, int64_t rowid) {
    LeafKey k = leafKey(prop, rowid);
    dak::cxIndexOp o = op(k);
    const int rc = dak::cxGet(ctx(), &o);
    if (rc == 0) s.release(o.buffer);
    return rc;
  }

  // Every entry (full key and tag) by cursor steps from one end.
  std::vector<Bytes> walk(bool forward) {
    // The cursor starts before the first entry (the empty key) or after
    // the last (a key above every key).
    setCursorKey(forward ? Bytes{} : Bytes(12, 0xFF));
    std::vector<Bytes> out;
    Bytes got;
    for (int guard = 0; guard < 1000000; ++guard) {
      const int rc = step(forward, &got);
      if (rc == dak::CX_END) break;
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      out.push_back(got);
    }
    return out;
  }
  // One step of the cursor: the full key and tag into *got, the leaf
  // released again. With a bracket, the prefix that must match.
  int step(bool forward, Bytes* got, const Bytes* bracket = nullptr) {
    // Room for the longest key of any block size.
    uint8_t buf[4200];
    dak::cxIndexOp o{};
    o.flags = flags | (forward ? dak::CX_OP_NEXT : dak::CX_OP_PREV);
    Bytes b = bracket ? *bracket : Bytes{};
    if (bracket) {
      o.flags |= dak::CX_OP_BRACKET;
      o.key = b.data();
      o.keyLength = static_cast<uint16_t>(b.size());
      o.prefixLength = static_cast<uint16_t>(b.size());
    }
    o.keyDesc = &key;
    o.cursor = &cursor;
    o.outKey = buf;
    o.outKeySize = static_cast<uint16_t>(sizeof buf);
    const int rc = dak::cxNextPrevious(ctx(), &o);
    if (rc == 0) {
      got->assign(buf, buf + o.outKeyLength + 1);
      s.release(o.buffer);
    }
    return rc;
  }
  void setCursorKey(const Bytes& k) {
    std::free(cursor.keyBuffer);
    cursor.keyBufferSize = static_cast<uint16_t>(k.size() + 7);
    cursor.keyBuffer = static_cast<uint8_t*>(std::malloc(cursor.keyBufferSize));
    dak::cxPut16(cursor.keyBuffer, static_cast<uint32_t>(k.size() + 6));
    dak::cxPut16(cursor.keyBuffer + 2, static_cast<uint32_t>(k.size()));
    dak::cxPut16(cursor.keyBuffer + 4, 0);
    if (!k.empty()) std::memcpy(cursor.keyBuffer + 6, k.data(), k.size());
    cursor.keyBuffer[6 + k.size()] = 0;
    cursor.index = kIndex;
    cursor.savedLeaf = 0;
  }

  // The blocks from the root, each checked; the leaf entries in order
  // (full key and tag) into *entries.
  std::vector<BlockInfo> blocks(std::vector<Bytes>* entries = nullptr) {
    std::vector<BlockInfo> out;
    leafDepth = -1;
    visit(root, 0, std::nullopt, std::nullopt, &out, entries);
    return out;
  }
  int depth() {
    blocks();
    return leafDepth + 1;
  }

  // The length of one of the index's chains (object block).
  int64_t chainLength(uint8_t chain) {
    uint8_t* block = nullptr;
    uint8_t* data = nullptr;
    int32_t length = 0;
    const dak::QP q = dak::bmLocateBuffer2(ctx(), kType2, obj, dak::BM_SHARE, &block, &data, &length);
    dak::OBJBLK ob{};
    std::memcpy(&ob, data, sizeof ob);
    s.release(q);
    return ob.numBlocksOnChain[chain];
  }
  // The chain byte and type of a block.
  std::pair<int, int> chainAndType(dak::DBKEY dbkey) {
    uint8_t* block = nullptr;
    const dak::QP q = dak::bmLocateBuffer2(ctx(), kType2, dbkey, dak::BM_SHARE, &block, nullptr, nullptr);
    std::pair<int, int> r{block[offsetof(dak::bkBlockHeader, bk_frchn)],
                          block[offsetof(dak::bkBlockHeader, bk_type)] & 0x3f};
    s.release(q);
    return r;
  }

  spacefixture::Space s;
  dak::DBKEY obj = 0;
  dak::DBKEY root = 0;
  dak::dsmKey key;
  uint32_t flags = 0;
  dak::cxcursor cursor{};
  int leafDepth = -1;

 private:
  static int compare(const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? -1 : a == b ? 0 : 1;
  }

  void visit(dak::DBKEY dbkey, int level, std::optional<Bytes> lo, std::optional<Bytes> hi,
             std::vector<BlockInfo>* out, std::vector<Bytes>* entries) {
    SCOPED_TRACE("block " + std::to_string(dbkey) + " level " + std::to_string(level));
    dak::cxBlockHandle h{};
    ASSERT_EQ(dak::cxGetIndexBlock(ctx(), &h, kType2, dbkey, dak::BM_SHARE), 0);
    BlockInfo bi{};
    bi.dbkey = dbkey;
    bi.level = level;
    std::memcpy(&bi.header, h.ixblk, sizeof bi.header);
    bi.leaf = h.ixblk->ih_bot == 1;
    bi.free = h.dataLength - dak::IDX_HEADER - h.ixblk->ih_lnent;
    const int type = h.block[offsetof(dak::bkBlockHeader, bk_type)] & 0x3f;
    EXPECT_EQ(type, dak::IDXBLK);
    EXPECT_EQ(h.ixblk->ih_ixnum, kIndex);
    EXPECT_EQ(h.ixblk->ih_top, level == 0 ? 1 : 0);
    const dak::cxCheckArgs args{dbkey, root, 2000, key.unique != 0};
    EXPECT_EQ(dak::cxBlockValid(ctx(), h.ixblk, h.dataLength, &args, 1), 0);
    // Entries with their full keys.
    bool whole = true;
    const std::vector<BlockEntry> walkedEntries = blockEntries(h.ixblk, &whole);
    if (!whole) ADD_FAILURE() << "entry passes the block's end";
    std::vector<dak::DBKEY> children;
    std::vector<std::vector<int>> tags;
    for (const BlockEntry& x : walkedEntries) {
      bi.keys.push_back(x.key);
      bi.infoSizes.push_back(x.infoSize);
      if (bi.leaf) {
        tags.push_back(x.tags);
      } else {
        children.push_back(x.child);
      }
    }
    EXPECT_FALSE(bi.keys.empty()) << "a block without entries";
    for (size_t i = 0; i < bi.keys.size(); ++i) {
      const Bytes& k = bi.keys[i];
      if (i > 0) {
        EXPECT_LT(compare(bi.keys[i - 1], k), 0) << "entries out of order";
      }
      const bool emptyFirst = i == 0 && k.empty();
      // Keys lie in [lo, hi): the first entry of a non-leaf block has an
      // empty key and stands for lo.
      if (lo && !emptyFirst) {
        EXPECT_GE(compare(k, *lo), 0) << hex(k) << " below " << hex(*lo);
      }
      if (hi) {
        EXPECT_LT(compare(k, *hi), 0) << hex(k) << " not below " << hex(*hi);
      }
    }
    if (!bi.leaf && !bi.keys.empty()) {
      EXPECT_TRUE(bi.keys[0].empty()) << "non-leaf first key";
    }
    if (bi.leaf && !bi.keys.empty() && bi.keys[0].empty()) {
      EXPECT_FALSE(lo.has_value()) << "an empty key outside the leftmost leaf";
    }
    out->push_back(bi);
    const std::vector<Bytes> keys = bi.keys;
    dak::bmReleaseBuffer(ctx(), h.buffer);
    if (bi.leaf) {
      if (leafDepth < 0) leafDepth = level;
      EXPECT_EQ(level, leafDepth) << "leaves at different depths";
      if (entries) {
        for (size_t i = 0; i < keys.size(); ++i) {
          for (int t : tags[i]) {
            Bytes b = keys[i];
            b.push_back(static_cast<uint8_t>(t));
            entries->push_back(b);
          }
        }
      }
      return;
    }
    ASSERT_LT(level, dak::CX_MAX_LEVELS);
    for (size_t i = 0; i < children.size(); ++i) {
      const std::optional<Bytes> clo = i == 0 ? lo : std::optional<Bytes>(keys[i]);
      const std::optional<Bytes> chi = i + 1 < children.size() ? std::optional<Bytes>(keys[i + 1]) : hi;
      visit(children[i], level + 1, clo, chi, out, entries);
    }
  }
};

// Block `dbkey` of `area` marked as on the lock chain in its header alone
// (in memory, the pool keeping it): a damaged chain that does not reach a
// block that says it is on it.
inline void markOnLockChain(dak::dsmContext* ctx, int32_t area, dak::DBKEY dbkey) {
  uint8_t* b = nullptr;
  const dak::QP q = dak::bmLocateBuffer2(ctx, area, dbkey, dak::BM_EXCL, &b, nullptr, nullptr);
  b[offsetof(dak::bkBlockHeader, bk_frchn)] = dak::LOCKCHN;
  dak::bmReleaseBuffer(ctx, q);
}

// A key structure of kind 2 for the tree's index holding `prop` (with
// `tail` appended) as its key proper.
inline dak::dsmKey keyOf(const Tree& t, const Bytes& prop, const Bytes& tail = {}) {
  dak::dsmKey k = t.key;
  Bytes p = prop;
  p.insert(p.end(), tail.begin(), tail.end());
  const int len = static_cast<int>(p.size());
  dak::cxPut16(k.keystr, uint32_t(len));
  dak::cxPut16(k.keystr + 2, uint32_t(len));
  k.keystr[4] = k.keystr[5] = 0;
  std::copy(p.begin(), p.end(), k.keystr + 6);
  k.keyLength = static_cast<int16_t>(len);
  k.spare2 = 0;
  return k;
}

// Rollback reaches the tree through the logical undo of the leaf notes.
// The entry operations that rollback calls belong to the entry layer; here
// the notes' undo is given directly to the tree for the test's duration.
inline void undoEntry(dak::dsmContext* ctx, uint8_t* note, uint32_t, const uint8_t* data) {
  dak::cxEntryNote n;
  std::memcpy(&n, note, sizeof n);
  const int keyLength = static_cast<int>(dak::cxGet16(data + 2));
  Bytes key(data + dak::CX_KEYIMAGE_HEAD, data + dak::CX_KEYIMAGE_HEAD + keyLength);
  uint8_t tag = n.rowid[7];
  dak::dsmKey k{};
  k.root = static_cast<uint64_t>(n.root);
  k.objectBlock = static_cast<uint64_t>(n.objDbkey);
  k.area = static_cast<int32_t>(dak::rlNoteArea(note));
  k.index = static_cast<int16_t>(dak::cxGet16(key.data() + 2));
  k.unique = (n.attr & dak::CX_ATTR_UNIQUE) ? 1 : 0;
  dak::cxIndexOp o{};
  o.flags = dak::CX_OP_TAGS | (k.unique ? dak::CX_OP_UNIQUE : 0);
  o.key = key.data();
  o.keyLength = static_cast<uint16_t>(keyLength);
  o.info = &tag;
  o.infoSize = 1;
  o.keyDesc = &k;
  o.rowidSize = static_cast<uint16_t>(n.dbkFlag ? dak::CX_ROWID8 : dak::CX_ROWID3);
  o.target = 100;
  const int rc = dak::rlNoteCode(note) == dak::RL_CXINS ? dak::cxRemove(ctx, &o) : dak::cxPut(ctx, &o, 0);
  EXPECT_EQ(rc, 0);
}

struct UndoGiven {
  UndoGiven() {
    ins = dak::rlUndoRegister(dak::RL_CXINS, undoEntry);
    rem = dak::rlUndoRegister(dak::RL_CXREM, undoEntry);
  }
  ~UndoGiven() {
    dak::rlUndoRegister(dak::RL_CXINS, ins);
    dak::rlUndoRegister(dak::RL_CXREM, rem);
  }
  UndoGiven(const UndoGiven&) = delete;
  UndoGiven& operator=(const UndoGiven&) = delete;
  dak::rlUndoFn ins, rem;
};

}  // namespace cxtreetest
