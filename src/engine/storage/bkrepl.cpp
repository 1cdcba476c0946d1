// Block-replace notes and block-note verification (bkrepl.h).
#include "engine/storage/bkrepl.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

// Gives 0 when the context, its database or the shared part is absent. Callers read 0 as "size
// unknown" and skip their upper-bound test.
int32_t dbBlockSize(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return db && db->pdbpub ? db->pdbpub->blockSize : 0;
}

// Copied bytewise because a note is a plain byte buffer with no promised alignment for a 16-bit
// load.
uint16_t noteOffset(const uint8_t* note) {
  uint16_t off;
  std::memcpy(&off, note + BKREPL_OFFSET, 2);
  return off;
}

// A replayed range must lie inside the block: the note may come from a
// damaged log, and a write past the block would corrupt its neighbour.
void checkRange(dsmContext* ctx, const uint8_t* note, uint32_t len) {
  const int32_t bs = dbBlockSize(ctx);
  const uint32_t off = noteOffset(note);
  // The first test keeps the old bytes inside the note: 10 bytes need a fixed length of at least
  // 44, and bkReplace writes 48. The second lets a range end exactly at the block's end.
  if (rlNoteLen(note) < BKREPL_OLD + len || (bs > 0 && off + len > uint32_t(bs))) {
    bkFatalMsgn(ctx, 17261, {off, len, bs, rlNoteArea(note), static_cast<long long>(rlNoteDbkey(note))});
  }
}

}  // namespace

void bkReplace(dsmContext* ctx, QP buf, uint8_t* address, const uint8_t* bytes, uint32_t len) {
  uint8_t* block = bmGetBlockPointer(ctx, buf);
  // Must come before the copies into note[] and the narrowing of the length to uint8_t. At the
  // limit of 217 bytes the fixed length is 255.
  if (len + BKREPL_EXTRA > RL_MAX_FIXED) bkFatalMsgn(ctx, 4133, {len + BKREPL_EXTRA, 0});
  const int32_t bs = dbBlockSize(ctx);
  // Refused before anything is logged or changed: a range outside the
  // block would be replayed past it by every redo.
  if (address < block || (bs > 0 && address + len > block + bs)) {
    bkFatalMsgn(ctx, 17261, {static_cast<long long>(address - block), len, bs, bmGetArea(ctx, buf),
                             static_cast<long long>(bmBuf(ctx, buf)->bt_dbkey)});
  }
  uint8_t note[RL_MAX_FIXED + 1];
  rlInitNote(note, static_cast<uint8_t>(len + BKREPL_EXTRA), RL_BKREPL, RL_PHY, 1);
  const uint16_t off = static_cast<uint16_t>(address - block);
  std::memcpy(note + BKREPL_OFFSET, &off, 2);
  // The old bytes have to be saved before rlLogAndDo, which puts the new ones in their place; undo
  // has no other source for them.
  std::memcpy(note + BKREPL_OLD, address, len);
  rlLogAndDo(ctx, note, buf, len, bytes);
}

// Writes the same bytes to the same offset however often it runs, so repeating it on a block that
// already has the change does no harm.
void bkrpldo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  checkRange(ctx, note, dlen);
  std::memcpy(block + noteOffset(note), data, dlen);
}

// The data argument is ignored: the old run sits in the note and is as long as the new one, so
// dlen measures both.
void bkrplundo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t*) {
  checkRange(ctx, note, dlen);
  std::memcpy(block + noteOffset(note), note + BKREPL_OLD, dlen);
}

namespace {

// Each failed test only reports and returns, so one note can bring several messages.
struct Check {
  dsmContext* ctx;
  const uint8_t* note;
  uint32_t fixed;
  // Field readers; a field past the note's fixed length is not there to test.
  bool has(size_t at, size_t width) const { return at + width <= fixed; }
  // These readers check no bounds themselves; callers first ask has() with the same offset and
  // width.
  int64_t i64(size_t at) const { int64_t v; std::memcpy(&v, note + at, 8); return v; }
  int32_t i32(size_t at) const { int32_t v; std::memcpy(&v, note + at, 4); return v; }
  uint16_t u16(size_t at) const { uint16_t v; std::memcpy(&v, note + at, 2); return v; }
  uint8_t u8(size_t at) const { return note[at]; }

  // Indexes prldisp by note code, which is why bkNoteVerify returns early for codes from RL_ROWS
  // up.
  void report(int number, const char* field, long long value) const {
    bkMsgn(ctx, number, {"AiVerify", field, value, prldisp[rlNoteCode(note)].name});
    rlDispNote(ctx, note, "D");
    bkMsgd(ctx, "%B", {});
  }
  // Zero passes; only a negative key is reported.
  void dbkeyNotNegative(size_t at, const char* field) const {
    if (has(at, 8) && i64(at) < 0) report(14232, field, i64(at));
  }
  // Accepts 0, 1, 2 and 127, and 3 only where the caller allows it.
  void chain(size_t at, bool allowThree) const {
    if (!has(at, 1)) return;
    const int c = u8(at);
    if (!(c <= 2 || c == 127 || (allowThree && c == 3))) report(14233, "chain", c);
  }
  // Both ends are inclusive. The 64-bit bounds let a caller pass INT32_MIN to test the upper end
  // alone.
  void range32(size_t at, const char* field, int64_t lo, int64_t hi) const {
    if (has(at, 4) && (i32(at) < lo || i32(at) > hi)) report(14231, field, i32(at));
  }
  // The field is read unsigned, so bytes FF FF count as 65535, not -1.
  void range16(size_t at, const char* field, int64_t lo, int64_t hi) const {
    if (has(at, 2) && (u16(at) < lo || u16(at) > hi)) report(14230, field, u16(at));
  }
  void nonZero8(size_t at, const char* field) const {
    if (has(at, 1) && u8(at) == 0) report(14233, field, 0);
  }
};

}  // namespace

void bkNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors) {
  // The field checks below run whatever this call found.
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS) return;
  const Check c{ctx, note, rlNoteLen(note)};
  switch (code) {
    case 4:  // RL_BKREPL
      if (c.has(32, 2)) {
        const uint32_t off = c.u16(32);
        // The limit is a fixed 8192, not the database's block size, which checkRange applies when
        // the note is replayed. Offset 8190 with dlen 10 fails only the second test (8200); offset
        // 8200 fails both.
        if (off > 8192) c.report(14230, "offset", off);
        if (off + dlen > 8192) c.report(14231, "dlen", off + dlen);
      }
      break;
    // The new key comes first here, at 32; in the next group the old key does, so the labels swap.
    case 5: case 7: case 26:
      c.dbkeyNotNegative(32, "newDbkey");
      c.dbkeyNotNegative(40, "oldDbkey");
      c.chain(56, true);
      if (c.has(58, 2) && c.u16(58) == 0) c.report(14230, "blockToChain", 0);
      break;
    case 6: case 8: case 78: case 79: case 80:
      c.dbkeyNotNegative(32, "oldDbkey");
      c.dbkeyNotNegative(40, "newDbkey");
      // With 3 here the type bytes at 49 and 50 go untested, so zeros in them pass.
      if (c.has(48, 1) && c.u8(48) == 3) break;  // chain 3 ends the tests
      c.chain(48, false);
      c.nonZero8(49, "newtype");
      c.nonZero8(50, "oldtype");
      break;
    case 24:
      c.dbkeyNotNegative(32, "top");
      c.dbkeyNotNegative(40, "second");
      c.dbkeyNotNegative(48, "bot");
      break;
    case 25:
      c.dbkeyNotNegative(32, "oldnext");
      c.dbkeyNotNegative(40, "newnext");
      break;
    case 27:
      c.nonZero8(32, "oldtype");
      break;
    case 45: case 46:
      c.dbkeyNotNegative(32, "objDbkey");
      c.dbkeyNotNegative(40, "prevCluster");
      c.dbkeyNotNegative(48, "nextInChain");
      c.chain(63, true);
      c.nonZero8(62, "newtype");
      c.range16(60, "blocksToMake", 1, 512);
      break;
    case 47:
      if (c.has(32, 8) && c.i64(32) == 0) c.report(14232, "newhwm", 0);
      break;
    // Add and delete share one layout. The literal offsets match the RLAR_ constants in bkspace.h,
    // so a layout change must be made in both places.
    case 48: case 54:
      c.range32(32, "area", 6, 32000);
      c.range32(36, "blockSize", INT32_MIN, 8192);
      c.range32(40, "areaType", 1, 255);
      c.range16(44, "areaRecbits", 0, 256);
      c.range16(46, "areaClusterSize", 1, 512);
      if (c.has(48, 2) && c.u16(48) != 1 && c.u16(48) != 2 && c.u16(48) != 7) {
        c.report(14230, "areaVersion", c.u16(48));
      }
      break;
    // Offsets match the RLEX_ constants in bkspace.h; the size at 32 and the maximum size at 52
    // are not tested.
    case 49:
      c.range32(40, "area", 6, 32000);
      c.range32(44, "extentNumber", 1, 1024);
      c.range32(48, "areaType", 1, 255);
      if (c.has(56, 1) && c.u8(56) != 32 && c.u8(56) != 4 && c.u8(56) != 8) {
        c.report(14233, "extentType", c.u8(56));
      }
      break;
    case 55:  // carries only the area and the extent number
      c.range32(40, "area", 6, 32000);
      c.range32(44, "extentNumber", 1, 1024);
      break;
    case 50:
      if (c.has(32, 8) && c.i64(32) == 0) c.report(14232, "totalBlocks", 0);
      if (c.has(40, 4) && c.i32(40) == 0) c.report(14231, "hiWaterBlock", 0);
      if (c.has(48, 8) && c.i64(48) == 0) c.report(14232, "totalBlocksOld", 0);
      if (c.has(62, 2)) c.report(14230, "flag", c.u16(62));
      break;
    // Known codes without field tests; the empty case keeps them from being reported by the
    // default branch.
    case 76: case 81:
      break;
    case 86:
      c.nonZero8(36, "newBlockType");
      break;
    // Any other code below RL_ROWS is reported and dumped, so a new code sent to this handler
    // needs its own case, even an empty one.
    default:
      bkMsgn(ctx, 14234, {code});
      rlDispNote(ctx, note, "D");
  }
}

}  // namespace dak
