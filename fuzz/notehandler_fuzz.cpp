// Fuzz target: the row notes' and index notes' handlers, do and undo, on a
// block and a note both taken from the input, as redo and the physical
// backout apply them to a block read from disk with a note read from the
// before-image log. First byte: the block size (1, 2, 4 or 8 KiB), the
// area kind (Type I or II), do or undo, block-change validation on or off,
// 5 or 8 row bits; second: the note code; then the note's fields after its
// header, two bytes (little-endian) of data length and that much data (as
// far as the input goes), then the block (zero-filled to its size). The
// harness writes the note's header (code, area, dbkey, version) and what
// the pool's read checks leave on a block that reached the handler: its
// own dbkey, a type without the enciphered mark and, in Type II, a sound
// checksum. Note, data and block each sit in a heap buffer of exactly
// their size.
//
// Allowed outcomes: the handler returns, or it ends in the fatal path with
// one of the refusals of a note or block it cannot apply (kRefusals). The
// fatal path is taken as an API call's is: the context has an armed entry
// bracket, so the end unwinds back here (dbExitReturn) through the
// handler's RAII holders instead of ending the process, and the run goes on
// at full speed. Any other fatal message, a signal, a sanitizer report or a
// broken property below is a crash.
//
// Properties of an accepted call:
//  - a row insert leaves the bytes of every row the block held as they
//    were (it writes below them);
//  - nothing outside what the code may write changes: the block header
//    (Type II: up to its header size) but the type, chain and next pointer
//    of RL_BKINDEXFORMAT; for the index codes also the bytes past the data
//    area (an index block's last bytes in Type II);
//  - the other function then this one again give the block this one gave
//    (recovery may back a change out and redo it); where the code's do
//    rewrites only the used part, its used part (RL_CXSP1, compaction).
//    Not asserted where the code's own rules say otherwise: a new root or
//    a split's new half (their undo clears the block), a whole-block copy
//    first (its undo clears the rest of the data area too), the format's
//    do first (its undo clears the next pointer), a split start or a
//    compaction undone first on a block in another state than the note's,
//    a row block with a slot that names no row among the rows, a row
//    insert first on a block that is not sound (below);
//  - an insert (index entry or row) undone gives the block back exactly
//    when the block was sound to begin with (index: an index block that
//    cxBlockValid passes, free space clear; row: every slot a row among
//    the rows, no empty slot at the end of the directory, the free gap
//    clear): its undo removes what the
//    insert wrote and clears it, and nothing else may have changed.
// A second step refused is allowed (a damaged note can pass one check and
// fail its inverse's). A refused step ends the input: the block is then
// whatever the handler left, as recovery would not go on with it.
// NOTEHANDLER_TRACE prints each refusal's message and where a compared
// image first differs, for the triage of a saved input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbexit.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/log/rlnote.h"
#include "engine/record/notefield.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "fuzzsupport.h"
#include "runtime/byteorder.h"
#include "runtime/msg/msgout.h"

namespace {

using namespace dak;

constexpr uint32_t kSizes[] = {1024, 2048, 4096, 8192};

enum class Family { index, format, row };
// How the round trip compares: the whole block, the used part of an index
// block, or not at all (a do that rewrites what its undo cannot give back).
enum class Trip { whole, used, none };

struct Code {
  uint8_t code;
  uint8_t len;
  uint8_t version;
  Family family;
  Trip trip;
};

constexpr Code kCodes[] = {
    {RL_IXMSTR, CX_MASTER_LEN, 2, Family::index, Trip::none},
    {RL_IXDBLK, CX_BLOCK_LEN, 2, Family::index, Trip::whole},
    {RL_IXIBLK, CX_BLOCK_LEN, 2, Family::index, Trip::whole},
    {RL_CXINS, CX_ENTRY_LEN, 2, Family::index, Trip::whole},
    {RL_CXREM, CX_ENTRY_LEN, 2, Family::index, Trip::whole},
    {RL_CXSP1, CX_SPLIT_LEN, 1, Family::index, Trip::used},
    {RL_CXSP2, CX_SPLIT_LEN, 1, Family::index, Trip::none},
    {RL_IDXBLOCK_COPY, CX_COPY_LEN, 2, Family::index, Trip::whole},
    {RL_IDXBLOCK_UNCOPY, CX_COPY_LEN, 2, Family::index, Trip::whole},
    {RL_CXCOMPACT_LEFT, CX_COMPACT_LEN, 2, Family::index, Trip::used},
    {RL_CXCOMPACT_RIGHT, CX_COMPACT_LEN, 2, Family::index, Trip::used},
    {RL_BKINDEXFORMAT, RL_BKINDEXFORMAT_LEN, 1, Family::format, Trip::whole},
    {RL_RMCR, RL_RMCR_LEN, 2, Family::row, Trip::whole},
    {RL_RMDEL, RL_RMCR_LEN, 2, Family::row, Trip::whole},
    {RL_RMCHG, RL_RMCHG_LEN, 2, Family::row, Trip::whole},
    {RL_RMNXTF, RL_RMNXTF_LEN, 2, Family::row, Trip::whole},
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// The fatal messages by which the handlers refuse a note or block they
// cannot apply: an index note that does not fit its block (the routine's
// message, then the dump closed by 14039), an index block that fails its
// check after the change (14036), a row note its block contradicts
// (17292) or cannot take (822, 817), a row difference that rebuilds another
// length (11099, 11104) or finds another length stored (11103), a block
// whose header leaves no room for its body (17293).
constexpr int kRefusals[] = {14039, 14036, 17292, 822, 817, 11099, 11103, 11104, 17293};

// Areas: the four block sizes, Type II then Type I, 5 then 8 row bits.
int32_t areaOf(int sizeIndex, bool type1, bool wide) {
  return 2 + sizeIndex + (type1 ? 4 : 0) + (wide ? 8 : 0);
}

int lastFatal = 0;
int noteMessage(void*, int kind, const char*, int number, const char*, char*, MsgArgs) {
  if (kind == DSM_MSG_NUMBERED) lastFatal = number;
  return 0;
}

dsmContext* context() {
  static dsmContext* ctx = [] {
    static dbcontext db{};
    static dbshm pub{};
    dsmContext* c = nullptr;
    dsmContextCreate(&c);
    c->pdbcontext = &db;
    db.pdbpub = &pub;
    pub.maxKeySize = 1991;
    c->msgCallback = reinterpret_cast<dsmVoidFunction>(&noteMessage);
    bkAreaTableCreate(c, 24);
    for (int s = 0; s < 4; ++s) {
      for (bool type1 : {false, true}) {
        for (bool wide : {false, true}) {
          bkExtentRecord r{BKETYPE_DATA, 0, "/nonexistent"};
          bkAreaDesc* a = bkLoadFileTable(c, 1, &r);
          a->areaNumber = static_cast<uint32_t>(areaOf(s, type1, wide));
          a->areaType = DSMAREA_TYPE_DATA;
          a->recbits = wide ? 8 : 5;
          a->version = type1 ? 1 : 2;
          a->blockSize = kSizes[s];
          a->clusterSize = type1 ? 1 : 8;
          bkAreaTablePut(c, a);
        }
      }
    }
    // The block saved before a validated index change.
    static std::vector<uint8_t> saved(8192);
    pGBlockBuffer = saved.data();
    pGBlockBufferSize = static_cast<int32_t>(saved.size());
    return c;
  }();
  return ctx;
}

// Runs one handler. False when it refused the note: the fatal path came
// back here through the armed bracket, with a refusal's message.
bool apply(dsmContext* ctx, rlDoFn fn, uint8_t* note, uint8_t* block, uint32_t dlen,
           const uint8_t* data) {
  ctx->exitCallback = nullptr;
  ctx->armed = 1;
  ctx->insideApi = 1;
  ctx->armedThread = std::this_thread::get_id();
  lastFatal = 0;
  bool done = true;
  try {
    fn(ctx, note, block, dlen, data);
  } catch (const dbExitReturn&) {
    done = false;
    bool known = false;
    for (int n : kRefusals) known = known || n == lastFatal;
    if (!known || std::getenv("NOTEHANDLER_TRACE"))
      std::fprintf(stderr, "notehandler: fatal end with message %d\n", lastFatal);
    dakfuzz::check(known);
  }
  ctx->armed = 0;
  ctx->insideApi = 0;
  return done;
}

// Where the handlers may write, as the block layer lays the block out.
struct Layout {
  uint32_t bs;
  bool t2;
  // The header's end: 16, or in Type II the header size (64 at least, the
  // block at most).
  uint32_t header;
  // An index block's data area, as bmGetData gives it.
  int64_t dataAt, dataEnd;
};

Layout layoutOf(const uint8_t* block, uint32_t bs, bool t2) {
  Layout l{bs, t2, static_cast<uint32_t>(BKHDR_TYPE1_SIZE), int64_t{BKHDR_TYPE1_SIZE}, bs};
  if (t2) {
    uint16_t hs;
    std::memcpy(&hs, block + offsetof(bkBlockHeader, bkHeaderSize), 2);
    l.header = std::min<uint32_t>(std::max<uint32_t>(hs, BKHDR_TYPE2_SIZE), bs);
    const bool index = (block[offsetof(bkBlockHeader, bk_type)] & 0x3f) == IDXBLK;
    l.dataAt = hs;
    l.dataEnd = index ? int64_t{hs} + bs - 80 : int64_t{bs};
  }
  return l;
}

// The bytes of `before` and `after` that no handler of the family writes
// are the same.
bool outsideSame(Family f, const Layout& l, const uint8_t* before, const uint8_t* after) {
  for (uint32_t i = 0; i < l.header; ++i) {
    const bool written = f == Family::format && (i == 4 || i == 5 || (i >= 8 && i < 12));
    if (!written && before[i] != after[i]) return false;
  }
  if (f == Family::index) {
    for (int64_t i = std::max<int64_t>(l.header, std::min<int64_t>(l.dataEnd, l.bs)); i < l.bs; ++i)
      if (before[i] != after[i]) return false;
  }
  return true;
}

idxblk indexHeader(const uint8_t* block, const Layout& l) {
  idxblk h{};
  if (l.dataAt + int64_t{sizeof h} <= l.bs) std::memcpy(&h, block + l.dataAt, sizeof h);
  return h;
}

// The used part of an index block: its header and entries, as far as the
// block goes.
bool usedSame(const Layout& l, const uint8_t* a, const uint8_t* b) {
  const idxblk ha = indexHeader(a, l);
  const int64_t end = std::min<int64_t>(l.bs, l.dataAt + IDX_HEADER + std::max<int>(ha.ih_lnent, 0));
  return std::memcmp(a, b, static_cast<size_t>(std::min<int64_t>(l.dataAt, l.bs))) == 0 &&
         (l.dataAt >= end ||
          std::memcmp(a + l.dataAt, b + l.dataAt, static_cast<size_t>(end - l.dataAt)) == 0);
}

// An index block the engine's own check passes, with its free space clear.
bool soundIndexBlock(dsmContext* ctx, const Layout& l, const uint8_t* block, DBKEY dbkey) {
  if (l.dataAt < int64_t(BKHDR_TYPE2_SIZE) && l.t2) return false;
  if (l.dataEnd > l.bs || l.dataEnd - l.dataAt < IDX_HEADER) return false;
  const idxblk h = indexHeader(block, l);
  const int64_t len = l.dataEnd - l.dataAt;
  if (h.ih_lnent < 0 || h.ih_lnent > len - IDX_HEADER) return false;
  for (int64_t i = l.dataAt + IDX_HEADER + h.ih_lnent; i < l.dataEnd; ++i)
    if (block[i]) return false;
  if ((block[offsetof(bkBlockHeader, bk_type)] & 0x3f) != IDXBLK) return false;
  // The check reads the header in place: an aligned copy of the data area.
  std::vector<idxblk> area(static_cast<size_t>(len) / sizeof(idxblk) + 1);
  std::memcpy(area.data(), block + l.dataAt, static_cast<size_t>(len));
  cxCheckArgs args{dbkey, -1, 1991, false};
  return cxBlockValid(ctx, area.data(), static_cast<int32_t>(len), &args, 0) == 0;
}

// Whether every entry of an index block has the header form its full
// key's length calls for (the long one from CX_LONG_KEY bytes on).
bool headFormsFit(const Layout& l, const uint8_t* block) {
  const idxblk h = indexHeader(block, l);
  const int64_t from = l.dataAt + IDX_HEADER, to = from + std::max<int>(h.ih_lnent, 0);
  if (to > l.bs) return false;
  const uint8_t* end = block + to;
  for (const uint8_t* p = block + from; p < end;) {
    cxEntryFields f{};
    if (cxEntryMeasure(p, end, &f) != 0) return false;
    if ((f.hs == CX_LONG_HS) != (f.cs + f.ks >= CX_LONG_KEY)) return false;
    p += f.hs + f.ks + f.is;
  }
  return true;
}

// Where a row block's directory ends and its lowest row begins, as its
// body header says; false when the body header or the directory does not
// fit the block.
bool rowBounds(const Layout& l, const uint8_t* block, int64_t* dirEnd, int64_t* low) {
  if (l.header + RMB_HEADER > l.bs) return false;
  const uint8_t* body = block + l.header;
  *dirEnd = int64_t{l.header} + RMB_HEADER + 2 * rmNumdir(body);
  *low = *dirEnd + rmFreeBytes(body);
  return *dirEnd <= l.bs;
}

// Every used slot of a row block names a row among the rows: a delete
// moves the slots of the rows below the one it takes out, and a slot that
// names a place below the rows (damage) would be moved at each delete.
bool rowsInPlace(const Layout& l, const uint8_t* block) {
  int64_t dirEnd = 0, low = 0;
  if (!rowBounds(l, block, &dirEnd, &low)) return false;
  const uint8_t* body = block + l.header;
  const int numdir = rmNumdir(body);
  const uint16_t mask = rmDirBitsFor(static_cast<int32_t>(l.bs)).offMask;
  for (int s = 0; s < numdir; ++s) {
    const uint16_t e = rmDirEntry(body, s);
    if (e != 0 && ((e & mask) < low || (e & mask) + 2 > int64_t{l.bs})) return false;
  }
  return true;
}

// A row block whose directory ends in a used slot and whose free gap
// (between the directory and the lowest row, where an insert puts the row
// and any directory entries it adds) is clear.
bool soundRowBlock(const Layout& l, const uint8_t* block) {
  int64_t dirEnd = 0, low = 0;
  if (!rowBounds(l, block, &dirEnd, &low) || low > l.bs) return false;
  const uint8_t* body = block + l.header;
  const int numdir = rmNumdir(body);
  if (numdir > 0 && rmDirEntry(body, numdir - 1) == 0) return false;
  for (int64_t i = dirEnd; i < low; ++i)
    if (block[i]) return false;
  return rowsInPlace(l, block);
}

// The bytes of every row a row block held are the same in `after` (as
// far as the block goes): an insert puts its row below the rows and moves
// none.
bool rowsKept(const Layout& l, const uint8_t* before, const uint8_t* after) {
  if (l.header + RMB_HEADER > l.bs) return true;
  const uint8_t* body = before + l.header;
  const uint16_t mask = rmDirBitsFor(static_cast<int32_t>(l.bs)).offMask;
  for (int s = 0; s < rmNumdir(body); ++s) {
    const uint16_t e = rmDirEntry(body, s);
    const int64_t off = e & mask;
    if (e == 0 || off >= l.bs) continue;
    const int64_t ptr = (e & RM_SPLITREC) ? rmPtrWidth(before[off]) : 0;
    int64_t end = l.bs;
    if (off + ptr + 2 <= l.bs) {
      const int64_t space = ptr + 2 + rmGet16be(before + off + ptr);
      end = std::min<int64_t>(l.bs, off + ((e & RM_SPLITREC) ? space : std::max<int64_t>(space, RM_MIN_ROW_SPACE)));
    }
    if (std::memcmp(before + off, after + off, static_cast<size_t>(end - off)) != 0) return false;
  }
  return true;
}

// Whether two images are the same (NOTEHANDLER_TRACE: where they differ).
bool same(const uint8_t* a, const uint8_t* b, size_t n, const char* what) {
  if (std::memcmp(a, b, n) == 0) return true;
  if (std::getenv("NOTEHANDLER_TRACE")) {
    size_t i = 0;
    while (a[i] == b[i]) ++i;
    std::fprintf(stderr, "notehandler: %s differs first at byte %zu: %d vs %d\n", what, i, a[i], b[i]);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  if (size < 2) return 0;
  const int sizeIndex = data[0] & 3;
  const bool t2 = !(data[0] & 4);
  const bool undo = data[0] & 8;
  const bool validate = data[0] & 16;
  const bool wide = data[0] & 32;
  const Code& c = kCodes[data[1] % kCodeCount];
  const uint32_t bs = kSizes[sizeIndex];
  const int32_t area = areaOf(sizeIndex, !t2, wide);
  const uint16_t recbits = wide ? 8 : 5;
  data += 2;
  size -= 2;

  auto note = std::make_unique<uint8_t[]>(c.len);
  rlInitNote(note.get(), c.len, c.code, RL_PHY, c.version);
  const size_t fields = std::min<size_t>(size, c.len - RL_HDR_SIZE);
  std::memcpy(note.get() + RL_HDR_SIZE, data, fields);
  data += fields;
  size -= fields;

  uint32_t dlen = 0;
  if (size >= 2) {
    dlen = static_cast<uint32_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
  }
  dlen = static_cast<uint32_t>(std::min<size_t>(dlen, size));
  // Redo hands a note without data over with no data pointer.
  std::unique_ptr<uint8_t[]> body;
  if (dlen) {
    body = std::make_unique<uint8_t[]>(dlen);
    std::memcpy(body.get(), data, dlen);
  }
  data += dlen;
  size -= dlen;

  auto block = std::make_unique<uint8_t[]>(bs);
  std::memcpy(block.get(), data, std::min<size_t>(size, bs));
  // The block as the pool hands it over after its read checks.
  const DBKEY dbkey = DBKEY{1 + block[1]} << recbits;
  slng64(note.get() + RLN_DBKEY, dbkey);
  slng(note.get() + RLN_AREA, area);
  bkSetBlockDbkey(block.get(), dbkey, t2);
  block[offsetof(bkBlockHeader, bk_type)] &= static_cast<uint8_t>(~BK_TYPE_ENCIPHERED);
  if (t2) bkSetChecksum(block.get(), static_cast<int32_t>(bs));

  dsmContext* ctx = context();
  ctx->pdbcontext->pdbpub->dbCheck = validate ? 1 : 0;
  const rlDoFn fn = undo ? prldisp[c.code].undoFn : prldisp[c.code].doFn;
  const rlDoFn other = undo ? prldisp[c.code].doFn : prldisp[c.code].undoFn;
  const Layout l = layoutOf(block.get(), bs, t2);
  const std::vector<uint8_t> before(block.get(), block.get() + bs);
  const uint8_t* d = body.get();

  // Whether the insert undone must give the block back exactly.
  const bool indexInsert = c.code == (undo ? RL_CXREM : RL_CXINS);
  const bool rowInsert = c.code == (undo ? RL_RMDEL : RL_RMCR);
  bool exactTrip = false;
  if (indexInsert) exactTrip = soundIndexBlock(ctx, l, before.data(), dbkey);
  if (rowInsert) exactTrip = soundRowBlock(l, before.data());

  if (!apply(ctx, fn, note.get(), block.get(), dlen, d)) return 0;
  dakfuzz::check(outsideSame(c.family, l, before.data(), block.get()));
  if (rowInsert) dakfuzz::check(rowsKept(l, before.data(), block.get()));
  if (c.trip == Trip::none) return 0;
  // A whole-block copy leaves the rest of the data area as it was, its
  // undo clears it all: a trip that starts with the copy ends with the
  // rest cleared.
  if (fn == &cxUndoClearBlock) return 0;
  // A row delete drops the empty slots that end the directory and clears
  // the bytes it frees: a trip that starts with an insert is held to sound
  // row blocks only.
  if (rowInsert && !exactTrip) return 0;
  if (c.family == Family::row && !rowsInPlace(l, before.data())) return 0;
  // RL_BKINDEXFORMAT's undo clears the next pointer its do leaves.
  if (c.family == Family::format && !undo) return 0;
  // A left compaction undone takes the entries' length from the note.
  if (c.code == RL_CXCOMPACT_LEFT && !undo) {
    cxCompactNote n;
    std::memcpy(&n, note.get(), sizeof n);
    if (n.lengthOfEntries != indexHeader(before.data(), l).ih_lnent) return 0;
  }
  // A split's start undone appends the moved entries at the block's end
  // and takes the header the note says the split left: met on a block in
  // another state (undo first) the trip ends elsewhere.
  if (c.code == RL_CXSP1 && undo) {
    cxSplitNote n;
    std::memcpy(&n, note.get(), sizeof n);
    const idxblk h = indexHeader(before.data(), l);
    if (n.ixhdr1.ih_lnent != h.ih_lnent || n.ixhdr1.ih_nment != h.ih_nment) return 0;
  }
  // Likewise a left compaction's arrivals land at the note's offset: the
  // used part stays only when that is past the entries its undo keeps.
  if (c.code == RL_CXCOMPACT_LEFT && undo) {
    cxCompactNote n;
    std::memcpy(&n, note.get(), sizeof n);
    if (n.offset < n.lengthOfEntries) return 0;
  }
  // A right compaction's undo puts the note's moved entries in front, and
  // its do takes the entries from the note's offset on: the trip keeps the
  // used part only when the offset is where those entries end, whichever
  // comes first. Its do also writes the new second entry of a non-leaf
  // block in the form its full key's length calls for: a block that holds
  // an entry in the other form (damage the block check lets by) comes
  // back otherwise from a trip that starts with the undo.
  if (c.code == RL_CXCOMPACT_RIGHT) {
    cxCompactNote n;
    std::memcpy(&n, note.get(), sizeof n);
    if (n.offset != n.moveBufferSize) return 0;
    if (undo && !headFormsFit(l, block.get())) return 0;
  }
  const std::vector<uint8_t> once(block.get(), block.get() + bs);
  if (!apply(ctx, other, note.get(), block.get(), dlen, d)) return 0;
  dakfuzz::check(outsideSame(c.family, l, before.data(), block.get()));
  if (exactTrip) dakfuzz::check(same(before.data(), block.get(), bs, "the insert undone"));
  if (!apply(ctx, fn, note.get(), block.get(), dlen, d)) return 0;
  dakfuzz::check(outsideSame(c.family, l, before.data(), block.get()));
  if (c.trip == Trip::whole) {
    dakfuzz::check(same(once.data(), block.get(), bs, "the trip"));
  } else {
    dakfuzz::check(usedSame(l, once.data(), block.get()));
  }
  return 0;
}
