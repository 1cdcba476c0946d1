// Checking and showing notes (rlnote.h): the header checks every verify
// handler starts with, the type-field checks of the log-control notes, and
// the header display.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/log/dbxa.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/record/lk.h"
#include "runtime/byteorder.h"
#include "runtime/datetime.h"

namespace dak {

namespace {

// The largest before-image block (rlDetermineBiBlockSize).
constexpr uint32_t kLargestLogBlock = 16384;

// Codes whose notes do not name a block (their area is not checked).
bool namesNoBlock(int code) {
  return (code >= 9 && code <= 13) || code == 20 || code == 22 || (code >= 29 && code <= 32) ||
         code == 37 || code == 44 || code == 51 || (code >= 61 && code <= 71) || code == 77 ||
         code == 82 || code == 85;
}

void display(dsmContext* ctx, const uint8_t* note) {
  if (rlNoteCode(note) < RL_ROWS) prldisp[rlNoteCode(note)].dispFn(ctx, note, "");
}

void finding(dsmContext* ctx, const uint8_t* note, int* errors, int number, MsgArgs args) {
  dsmMsgnCallBack(ctx, number, args);
  ++*errors;
  display(ctx, note);
}

void aiFinding(dsmContext* ctx, const uint8_t* note, int number, const char* field,
               long long value) {
  rlFieldFinding(ctx, note, nullptr, number, field, value);
}

// The native int32 at `offset`, 0 when the note's fixed length ends before it.
int32_t field32(const uint8_t* note, size_t offset) {
  int32_t v = 0;
  if (offset + 4 <= rlNoteLen(note)) std::memcpy(&v, note + offset, 4);
  return v;
}

// A note time (seconds) as the 24-character clock text.
const char* timeText(int32_t seconds, char (&buf)[26]) {
  const time_t t = seconds;
  return dbut_uttime(&t, buf);
}

}  // namespace

void tmdisp(dsmContext* ctx, const uint8_t* note, const char* prefix) {
  // The begin and the end notes both keep their time at 40.
  char when[26];
  dsmMsgnCallBack(ctx, 2598, {static_cast<long long>(rlNoteTrid(note)), timeText(field32(note, RLE_TIME), when)});
  rlNoteDisplay(ctx, note, prefix);
}

void dbxaDisplayNote(dsmContext* ctx, const uint8_t* note, const char* prefix) {
  const long long trid = rlNoteTrid(note);
  const int code = rlNoteCode(note);
  if (code == RL_GTBGN) {
    char when[26];
    dsmMsgdCallBack(ctx, "%OTrid: %l %s JTA started", {trid, timeText(field32(note, RLB_TIME), when)});
  } else if (code == RL_GTEND) {
    const int type = rlNoteLen(note) > RLE_KIND ? note[RLE_KIND] : 0;
    dsmMsgdCallBack(ctx, "%OTrid: %l XID: %s action: %s%s%s%s",
                    {trid, "", type == 1 ? "COMMIT" : "", type == 2 ? "ABORT" : "",
                     type == 3 ? "FORCE ABORT" : "", type == 0 ? "ONEPHASE" : ""});
  } else if (code > RL_GTBGN && code < RL_GTEND) {
    dsmMsgdCallBack(ctx, "%OTrid: %l XID: %s", {trid, ""});
  }
  rlNoteDisplay(ctx, note, prefix);
}

void rlFieldFinding(dsmContext* ctx, const uint8_t* note, int* errors, int number, const char* field,
                    long long value) {
  const int code = rlNoteCode(note);
  dsmMsgnCallBack(ctx, number, {"AiVerify", field, value, code < RL_ROWS ? prldisp[code].name : "?"});
  rlDispNote(ctx, note, "D");
  dsmMsgdCallBack(ctx, "%B", {});
  if (errors) ++*errors;
}

bool rlPartialAiVerify(const dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return db && db->utilCommand == 148 && db->utilFinalRow == 149;
}

void dbNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
}

void dbxaNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                    const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  int count = errors ? *errors : 0;
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS || rlPartialAiVerify(ctx)) return;
  const uint32_t fixed = rlNoteLen(note);
  // Each code's fixed length; a note of another length is one finding, and
  // the fields of one cut short are not read.
  uint32_t want = 0;
  if (code == RL_GXID) want = 56;
  else if (code >= 64 && code <= 67) want = 72;  // end, join, resume, suspend
  else if (code == RL_GPREP) want = 64;
  else if (code == RL_GTEND) want = 80;
  else if (code == RL_TBLLK) want = RL_TBLLK_LEN;
  if (want == 0) {
    dsmMsgnCallBack(ctx, 14149, {code});
    rlDispNote(ctx, note, "D");
    if (errors) *errors = count + 1;
    return;
  }
  auto f32 = [&](const char* field, long long v) { rlFieldFinding(ctx, note, &count, 14211, field, v); };
  auto f16 = [&](const char* field, long long v) { rlFieldFinding(ctx, note, &count, 14148, field, v); };
  if (fixed != want) f32("length", fixed);
  if (fixed < want) {
    if (errors) *errors = count;
    return;
  }
  auto i32 = [&](size_t at) { return field32(note, at); };
  auto i16 = [&](size_t at) {
    int16_t v;
    std::memcpy(&v, note + at, 2);
    return v;
  };
  auto negative = [&](size_t at, const char* field) {
    if (i32(at) < 0) f32(field, i32(at));
  };
  auto outside = [&](size_t at, const char* field, int32_t lo, int32_t hi) {
    if (i32(at) < lo || i32(at) > hi) f32(field, i32(at));
  };
  // The XID at format, gtrid and bqual: the data is the two ids' bytes.
  auto xid = [&](size_t format, const char* dlenField, long long shown) {
    const int64_t sum = int64_t(i32(format + 4)) + int64_t(i32(format + 8));
    if (int64_t(dlen) != sum) f32(dlenField, shown);
    if (i32(format) == -1) f32("formatID", -1);
    outside(format + 4, "gtrid_length", 1, 64);
    outside(format + 8, "bqual_length", 1, 64);
  };
  switch (code) {
    case RL_GXID:
      xid(32, "dlen", dlen);
      if (i16(44) < 0) f16("usernum", i16(44));
      negative(48, "timestamp");
      negative(52, "auditSequence");
      break;
    case 64:
    case 65:
    case 66:
    case 67:
      outside(32, "prev_state", 2, 5);
      outside(36, "prev_operation", 1, 10);
      xid(44, "gtrid_length", i32(48));
      if (i16(56) < 0) f16("usernum", i16(56));
      negative(60, "timestamp");
      negative(64, "auditSequence");
      if (i16(58) > 2) f16("schemaChange", i16(58));
      break;
    case RL_GPREP:
      if (i32(32) > 4) f32("flags", i32(32));
      outside(36, "prev_state", 2, 5);
      outside(40, "prev_operation", 1, 10);
      xid(48, "gtrid_length", i32(52));
      if (i16(60) < 0) f16("usernum", i16(60));
      negative(44, "auditSequence");
      break;
    case RL_GTEND:
      negative(40, "timestamp");
      // A forced abort (end type 3) names no branch: its lengths are zero
      // and it has no data, which is sound.
      if (!(note[RLE_KIND] == 3 && i32(56) == 0 && i32(60) == 0 && i32(64) == 0 && dlen == 0)) {
        xid(56, "gtrid_length", i32(60));
      }
      if (i16(68) < 0) f16("usernum", i16(68));
      negative(36, "rlcounter");
      negative(32, "xaction");
      if (note[RLE_KIND] >= 4) rlFieldFinding(ctx, note, &count, 14208, "accrej", note[RLE_KIND]);
      break;
    case RL_TBLLK:
      if (!(note[RLN_OPBYTE] & 1)) {
        f16("rlOpcode", note[RLN_OPBYTE]);
      } else {
        if ((i32(32) & 0x1f) != 1) f32("lockMode", i32(32));
        if (i16(36) < -16384 || i16(36) == -209) f16("objectNum", i16(36));
      }
      break;
  }
  if (errors) *errors = count;
}

void rlNoteVerify(dsmContext* ctx, const uint8_t* note, const void*, uint32_t, const uint8_t*,
                  int* errors) {
  int count = 0;
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS) {
    dsmMsgnCallBack(ctx, 14093, {code});  // no row: nothing more is read through the table
    if (errors) *errors = 1;
    return;
  }
  const int32_t trid = static_cast<int32_t>(rlNoteTrid(note));
  const int64_t dbkey = rlNoteDbkey(note);
  const int32_t updctr = static_cast<int32_t>(rlNoteUpdctr(note));
  if (trid < 0) finding(ctx, note, &count, 14094, {trid});
  if (dbkey < 0) finding(ctx, note, &count, 14095, {static_cast<long long>(dbkey)});
  if (updctr < 0) finding(ctx, note, &count, 14096, {updctr});
  if (trid < 0) finding(ctx, note, &count, 14098, {trid});
  if (dbkey < 0) finding(ctx, note, &count, 14099, {static_cast<long long>(dbkey)});
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  if (!namesNoBlock(code) && (rlNoteFlags(note) & (RL_PHY | RL_UNDONE)) &&
      (area < 6 || area > 32000)) {
    finding(ctx, note, &count, 14101, {area, prldisp[code].name});
  }
  if (errors) *errors = count;
}

void rlLogNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                     const uint8_t* data, int* errors) {
  rlNoteVerify(ctx, note, ignored, dlen, data, errors);
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS || rlPartialAiVerify(ctx)) return;
  const uint32_t fixed = rlNoteLen(note);
  switch (code) {
    case 70:
    case 71:  // RL_LOGOP_START, RL_LOGOP_END
      if (fixed < 48) break;
      if (int32_t a = xlng(note + 36); a < 6 || a > 32000) aiFinding(ctx, note, 14223, "area", a);
      if (int t = note[33]; t < 1 || t > 3) aiFinding(ctx, note, 14222, "logicalOpType", t);
      if (int64_t r = xlng64(note + 40); r < 0) aiFinding(ctx, note, 14220, "rowid", r);
      break;
    case RL_LSTMOD:
      if (fixed < 36) break;
      if (int32_t v; std::memcpy(&v, note + 32, 4), v < 0) aiFinding(ctx, note, 14221, "rlvalue", v);
      break;
    case RL_PBKEND:
      if (fixed < 52) break;
      // A place in a log block, which may be as large as 16 KiB.
      if (uint32_t o = static_cast<uint32_t>(xlng(note + 48)); o > kLargestLogBlock) {
        aiFinding(ctx, note, 14223, "rlvalueOffset", o);
      }
      break;
    case 61:  // RL_TL_ON: both bytes are shown, no value is known to be wrong
      if (fixed < 34) break;
      aiFinding(ctx, note, 14222, "begin", note[32]);
      aiFinding(ctx, note, 14222, "coordinator", note[33]);
      break;
    case RL_PBKOUT:
    case RL_JMP:
      break;
    case RL_INMEM: {
      // Cut short of its layout, the note is refused by redo (17892).
      if (fixed < RL_INMEM_LEN) {
        aiFinding(ctx, note, 14221, "length", fixed);
        break;
      }
      int16_t size;
      uint16_t entries;
      std::memcpy(&size, note + RLI_TMSIZE, 2);
      std::memcpy(&entries, note + RLI_THISNOTE, 2);
      // Every writer keeps 16 bytes of each entry and redo replays 16-byte
      // entries, refusing any other size or a data length that does not
      // hold exactly the entries named: a note it would refuse is named.
      if (size != RL_INMEM_ENTRY) aiFinding(ctx, note, 14221, "tmsize", size);
      if (entries > RL_INMEM_PER_NOTE) aiFinding(ctx, note, 14221, "numThisNote", entries);
      if (int64_t(dlen) != int64_t(RL_INMEM_ENTRY) * entries) aiFinding(ctx, note, 14223, "dlen", dlen);
      break;
    }
    case RL_AIEXT_CODE: {
      if (fixed < RL_AIEXT_LEN) break;
      int16_t live, rc;
      std::memcpy(&live, note + RLA_NUMLIVE, 2);
      std::memcpy(&rc, note + RLA_NUMRC, 2);
      if (live < 0) aiFinding(ctx, note, 14221, "numlive", live);
      if (rc < 0) aiFinding(ctx, note, 14221, "numrc", rc);
      break;
    }
    case RL_RCTAB_CODE: {
      if (fixed < RL_RCTAB_LEN) {
        aiFinding(ctx, note, 14221, "length", fixed);
        break;
      }
      int16_t rc, entries;
      std::memcpy(&rc, note + RLC_NUMRC, 2);
      std::memcpy(&entries, note + RLC_THISNOTE, 2);
      // The writer names the table's entries (at least one: an empty table
      // writes no series) and a series of (entries / 512) + 1 notes; redo
      // refuses any other count or series, and data short of the entries.
      if (note[RLC_NOTES] != rc / RL_INMEM_PER_NOTE + 1) aiFinding(ctx, note, 14221, "numRcNotes", note[RLC_NOTES]);
      if (rc < 1) aiFinding(ctx, note, 14221, "numrc", rc);
      if (entries < 0 || entries > RL_INMEM_PER_NOTE) aiFinding(ctx, note, 14221, "numThisNote", entries);
      if (int64_t(dlen) != int64_t(RL_RCTAB_ENTRY) * entries) aiFinding(ctx, note, 14223, "dlen", dlen);
      break;
    }
    case RL_TBGN:
    case RL_TEND:
    case RL_RCOMM:
    case RL_TABRT:
    case RL_CTEND:
    case RL_RTEND:
    case RL_TMSAVE:
    case RL_GTBGN: {
      // Redo refuses a note whose two trids differ, or one too short for
      // what its function reads; else no value of its fields is known to
      // be wrong. RL_TMSAVE has only the header's checks.
      int32_t body = 0;
      const rlTridFault f = rlNoteHasTwoTrids(uint8_t(code)) ? rlTwoTridsFault(note, &body) : RL_TRIDS_SOUND;
      if (f == RL_TRIDS_SHORT) aiFinding(ctx, note, 14221, "length", fixed);
      if (f == RL_TRIDS_DIFFER) aiFinding(ctx, note, 14221, "trid", body);
      break;
    }
    default:
      dsmMsgnCallBack(ctx, 14224, {code});
      rlDispNote(ctx, note, "D");
  }
}

void rlNoteDisplay(dsmContext* ctx, const uint8_t* note, const char*) {
  const int code = rlNoteCode(note);
  if (code >= RL_ROWS) return;
  const long long trid = rlNoteTrid(note);
  const long long dbkey = rlNoteDbkey(note);
  dsmMsgnCallBack(ctx, 12528, {trid, prldisp[code].name, int(prldisp[code].maxVersion)});
  if (dbkey != 0) {
    dsmMsgnCallBack(ctx, 12529, {trid, static_cast<long long>(rlNoteArea(note)), dbkey,
                                 static_cast<long long>(rlNoteUpdctr(note))});
  } else {
    dsmMsgnCallBack(ctx, 12530, {trid, dbkey, static_cast<long long>(rlNoteUpdctr(note))});
  }
}

}  // namespace dak
