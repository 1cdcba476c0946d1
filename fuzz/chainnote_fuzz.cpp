// Fuzz target: the chain and cluster-link notes' handlers and the object
// blocks' mark notes' (the area's and an object's mark, the object-block
// note), do and undo, on a block and a note both taken from the input, as redo and backout apply
// them to a block read from disk with a note read from the before-image
// log. First byte: the block size (1, 2, 4 or 8 KiB), the area kind (Type I
// or II) and do or undo; second: the note kind; then the note's fields
// after its header, then the block (zero-filled to its size). The harness
// writes the note's header (kind, area, dbkey) and the block's own dbkey
// and checksum, as a block that reached the handler has them.
//
// Checks: no read or write outside the note or the block (each in a heap
// buffer of exactly its size); the header fields that no handler of these
// notes changes (the block's own dbkey, its update counter, header size,
// owner and last note position) are unchanged; a handler applied twice
// leaves the block as once (redo meets blocks that already hold the
// change; an object's mark note, which adds a cluster to the object's total
// each time, excepted); the other handler then this one again give the
// block this one gave (a row block's data cleared on the way excepted, see
// below; and for the area's mark, which never moves down, and the
// object-block note, whose undo gives back only the total, only from the
// do); a mark or total a handler took from the note lies inside the blocks
// the area's files hold (every area here: 200). The refusals of a damaged
// note or block (17292, 17293) end the process by design: those inputs are
// filtered out first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"
#include "fuzzsupport.h"
#include "runtime/byteorder.h"

namespace {

using namespace dak;

constexpr uint16_t kRecbits = 5;
constexpr uint32_t kSizes[] = {1024, 2048, 4096, 8192};

// The cluster-link notes' codes (rows 79-81 of the note table).
constexpr uint8_t kChainNext = 79, kChainPrev = 80, kClusterOwner = 81;

enum class Refusal { none, objBody, chain, link, version, mark };

// The blocks every area's files hold.
constexpr int64_t kFiles = 200;

struct Kind {
  uint8_t code;
  uint8_t len;
  uint8_t version;
  Refusal refusal;
};

// Every note kind whose handlers change one block in place.
constexpr Kind kKinds[] = {
    {RL_BKFRM, BKCH_OBJ_LEN, 2, Refusal::chain},     {RL_BKFAM, BKCH_OBJ_LEN, 2, Refusal::chain},
    {RL_BKMBOT, BKCH_OBJ_LEN, 2, Refusal::chain},    {RL_BK2EM, BK2EM_LEN, 2, Refusal::objBody},
    {RL_BKFRB, BKCH_BLK_LEN, 2, Refusal::link},      {RL_BKFAB, BKCH_BLK_LEN, 1, Refusal::link},
    {kChainNext, BKCH_BLK_LEN, 2, Refusal::link}, {kChainPrev, BKCH_BLK_LEN, 2, Refusal::link},
    {RL_BKCHAIN, BKCHAIN_LEN, 2, Refusal::link},     {RL_BK2EB, BK2EB_LEN, 2, Refusal::none},
    {RL_BKBBOT, BKBBOT_LEN, 1, Refusal::none},       {kClusterOwner, BKOWN_LEN, 1, Refusal::version},
    {RL_BKHWM, RL_BKHWM_LEN, 2, Refusal::mark},      {RL_BKOBJHWM, RL_BKOBJHWM_LEN, 2, Refusal::mark},
    {RL_BKWRITE_OBJECT_BLOCK, RL_BKWOB_LEN, 2, Refusal::mark},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// Areas 1-8: the four block sizes, Type II then Type I.
int32_t areaOf(int sizeIndex, bool type1) { return 1 + sizeIndex + (type1 ? 4 : 0); }

dsmContext* context() {
  static dsmContext* ctx = [] {
    static dbcontext db{};
    static dbshm pub{};
    dsmContext* c = nullptr;
    dsmContextCreate(&c);
    c->pdbcontext = &db;
    db.pdbpub = &pub;
    bkAreaTableCreate(c, 16);
    for (int s = 0; s < 4; ++s) {
      for (bool type1 : {false, true}) {
        bkExtentRecord r{BKETYPE_DATA, 0, "/nonexistent"};
        bkAreaDesc* a = bkLoadFileTable(c, 1, &r);
        a->areaNumber = static_cast<uint32_t>(areaOf(s, type1));
        a->areaType = DSMAREA_TYPE_DATA;
        a->recbits = kRecbits;
        a->version = type1 ? 1 : 2;
        a->blockSize = kSizes[s];
        a->clusterSize = type1 ? 1 : 8;
        uint32_t shift = 0;
        while ((uint32_t{1} << shift) < kSizes[s]) ++shift;
        a->extents[0].blockSize = static_cast<int32_t>(kSizes[s]);
        a->extents[0].blockShift = shift;
        a->extents[0].extlen = kFiles << shift;
        bkAreaTablePut(c, a);
      }
    }
    return c;
  }();
  return ctx;
}

// The lowest mark of the harness's areas: the end of a Type II area's own
// first cluster, block 2 in Type I.
int64_t lowestMark(bool t2) { return t2 ? 7 : 2; }

// The object body's mark and total (the body fits the block).
int64_t bodyField(const uint8_t* block, uint32_t bs, bool t2, size_t field) {
  int64_t v;
  std::memcpy(&v, block + bkBodyOffsetChecked(block, static_cast<int32_t>(bs), t2, OBJBLK_SIZE) + field, 8);
  return v;
}

// Whether a mark note's do or undo refuses the note's values (17292).
bool markRefused(const Kind& k, const uint8_t* note, const uint8_t* block, uint32_t bs, bool t2) {
  const auto outside = [&](int64_t v, int64_t low) { return v < low || v > kFiles; };
  const auto at = [&](size_t off) {
    int64_t v;
    std::memcpy(&v, note + off, 8);
    return v;
  };
  switch (k.code) {
    case RL_BKHWM:
      return at(RLH_NEWHWM) > bodyField(block, bs, t2, offsetof(OBJBLK, hiWaterBlock)) && at(RLH_NEWHWM) > kFiles;
    case RL_BKOBJHWM:
      return outside(at(RLO_NEWHWM), lowestMark(t2)) || outside(at(RLO_OLDHWM), lowestMark(t2));
    default: {
      uint16_t restore;
      std::memcpy(&restore, note + RLW_RESTORE, 2);
      return outside(at(RLW_NEWTOT), 0) || outside(at(RLW_NEWHWM), lowestMark(t2)) ||
             (restore == 1 && outside(at(RLW_OLDTOT), 0));
    }
  }
}

// True when the handler ends the process by design: a chain code no
// object block holds, an object body the block cannot hold, a cluster link
// or owner stamp in an area without cluster headers, a mark or total past
// the area's files. Both handlers are weighed: the round trip runs both.
bool refused(const Kind& k, const uint8_t* note, const uint8_t* block, uint32_t bs, bool t2) {
  const bool body = k.refusal == Refusal::chain || k.refusal == Refusal::objBody || k.refusal == Refusal::mark;
  if (body && bkBodyOffsetChecked(block, static_cast<int32_t>(bs), t2, OBJBLK_SIZE) < 0) return true;
  if (k.refusal == Refusal::mark) return markRefused(k, note, block, bs, t2);
  if (k.refusal == Refusal::chain && note[BKCH_CHAIN] > CLIST_FREECHN) return true;
  if (k.refusal == Refusal::link) {
    const size_t at = k.code == RL_BKCHAIN ? BKCHAIN_CHAIN : BKCB_CHAIN;
    if (note[at] == CLIST_FREECHN && (!t2 || bs < BKHDR_SIZE_CLLAST)) return true;
  }
  return k.refusal == Refusal::version && !t2;
}

// The header bytes no chain or link handler writes: all but the type, the
// chain code and both forms of the next pointer.
bool fixedHeaderSame(const uint8_t* a, const uint8_t* b, bool t2) {
  const size_t hs = t2 ? BKHDR_TYPE2_SIZE : BKHDR_TYPE1_SIZE;
  for (size_t i = 0; i < hs; ++i) {
    const bool written = i == 4 || i == 5 || (i >= 8 && i < 12) || (t2 && i >= 40 && i < 48);
    if (!written && a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  if (size < 2) return 0;
  const int sizeIndex = data[0] & 3;
  const bool t2 = !(data[0] & 4);
  const bool undo = data[0] & 8;
  const Kind& k = kKinds[data[1] % kKindCount];
  const uint32_t bs = kSizes[sizeIndex];
  const int32_t area = areaOf(sizeIndex, !t2);
  data += 2;
  size -= 2;
  const size_t fields = k.len - RL_HDR_SIZE;

  auto note = std::make_unique<uint8_t[]>(k.len);
  rlInitNote(note.get(), k.len, k.code, RL_PHY, k.version);
  std::memcpy(note.get() + RL_HDR_SIZE, data, std::min(size, fields));
  const size_t used = std::min(size, fields);
  data += used;
  size -= used;

  auto block = std::make_unique<uint8_t[]>(bs);
  std::memcpy(block.get(), data, std::min<size_t>(size, bs));
  // The block the note names, as the pool hands it over after its read
  // checks: its own dbkey, then a checksum over the result.
  const DBKEY dbkey = DBKEY{1 + block[1]} << kRecbits;
  slng64(note.get() + RLN_DBKEY, dbkey);
  slng(note.get() + RLN_AREA, area);
  bkSetBlockDbkey(block.get(), dbkey, t2);
  if (t2) bkSetChecksum(block.get(), static_cast<int32_t>(bs));

  if (refused(k, note.get(), block.get(), bs, t2)) return 0;
  dsmContext* ctx = context();
  const rlDoFn fn = undo ? prldisp[k.code].undoFn : prldisp[k.code].doFn;
  const std::vector<uint8_t> before(block.get(), block.get() + bs);
  fn(ctx, note.get(), block.get(), 0, nullptr);
  dakfuzz::check(fixedHeaderSame(before.data(), block.get(), t2));
  if (k.refusal == Refusal::mark) {
    // What a mark handler set lies inside the files (or is the mark the
    // block held already, which the area's mark note leaves).
    const int64_t mark = bodyField(block.get(), bs, t2, offsetof(OBJBLK, hiWaterBlock));
    const int64_t total = bodyField(block.get(), bs, t2, offsetof(OBJBLK, totalBlocks));
    const int64_t markBefore = bodyField(before.data(), bs, t2, offsetof(OBJBLK, hiWaterBlock));
    if (k.code == RL_BKOBJHWM) dakfuzz::check(mark >= lowestMark(t2) && mark <= kFiles);
    if (k.code == RL_BKHWM) dakfuzz::check(mark == markBefore || (mark > markBefore && mark <= kFiles));
    if (k.code == RL_BKWRITE_OBJECT_BLOCK && !undo) dakfuzz::check(mark >= lowestMark(t2) && mark <= kFiles);
    if (k.code == RL_BKWRITE_OBJECT_BLOCK) {
      uint16_t restore;
      std::memcpy(&restore, note.get() + RLW_RESTORE, 2);
      if (!undo || restore == 1) dakfuzz::check(total >= 0 && total <= kFiles);
    }
  }
  const std::vector<uint8_t> once(block.get(), block.get() + bs);
  // An object's mark note adds a cluster to the total each time.
  if (k.code != RL_BKOBJHWM) {
    fn(ctx, note.get(), block.get(), 0, nullptr);
    dakfuzz::check(std::memcmp(once.data(), block.get(), bs) == 0);
  }
  // The round trip: the other handler then this one again give the block
  // this one gave. The appended block's note keeps the type the block had
  // when it was written (its do leaves the type as it is, its undo puts the
  // note's back, and the chain its do picks follows the type): with
  // another type there, the trip ends on another chain.
  // A row block put on the free chain has its data cleared, and taken off
  // it again gets a row block's head, nothing more: a trip that starts by
  // taking it off keeps the data only until the clear, so there the trip
  // is compared with a second one.
  if (k.code == RL_BKBBOT && note[BKBBOT_OLDTYPE] != before[4]) return 0;
  // The area's mark never moves down, and the object-block note's undo
  // gives back the total alone: a trip that starts with the undo ends with
  // what the do set.
  if (undo && (k.code == RL_BKHWM || k.code == RL_BKWRITE_OBJECT_BLOCK)) return 0;
  const bool blockNote = k.code == RL_BKFRB || k.code == RL_BKFAB || k.code == kChainNext;
  const bool clears = blockNote && note[BKCB_CHAIN] != CLIST_FREECHN &&
                      note[BKCB_NEWTYPE] == FREEBLK && note[BKCB_OLDTYPE] == RMBLK;
  const rlDoFn other = undo ? prldisp[k.code].doFn : prldisp[k.code].undoFn;
  other(ctx, note.get(), block.get(), 0, nullptr);
  dakfuzz::check(fixedHeaderSame(before.data(), block.get(), t2));
  fn(ctx, note.get(), block.get(), 0, nullptr);
  if (!clears) {
    dakfuzz::check(std::memcmp(once.data(), block.get(), bs) == 0);
    return 0;
  }
  const std::vector<uint8_t> trip(block.get(), block.get() + bs);
  other(ctx, note.get(), block.get(), 0, nullptr);
  fn(ctx, note.get(), block.get(), 0, nullptr);
  dakfuzz::check(std::memcmp(trip.data(), block.get(), bs) == 0);
  return 0;
}
