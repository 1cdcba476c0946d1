// Notes and their dispatch: the one road by which a recoverable change is
// made. A writer builds a note (layout in rlnote_format.h) in its own
// memory and hands it to rlLogAndDo, which logs it to the before-image log
// and then runs the note's do-function from rldisptab. Undo, redo, display
// and verification dispatch through the same table.
#pragma once

#include <cstdint>

#include "engine/log/rlnote_format.h"
#include "runtime/byteorder.h"

namespace dak {

struct dsmContext;
using QP = uint64_t;

// Do and undo: (context, note, block or null, data length, data).
using rlDoFn = void (*)(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data);
// Display: (context, note, prefix text).
using rlDispFn = void (*)(dsmContext* ctx, const uint8_t* note, const char* prefix);
// Verify: (context, note, ignored, data length, data, error counter).
using rlVerifyFn = void (*)(dsmContext* ctx, const uint8_t* note, const void* ignored,
                            uint32_t dlen, const uint8_t* data, int* errors);

struct rldisp {
  const char* name;     // the note code's name, as displays and messages show it
  uint16_t maxVersion;  // highest version of the type fields a reader accepts
  rlDoFn doFn;
  rlDoFn undoFn;
  rlDispFn dispFn;
  rlVerifyFn verifyFn;
};

// The dispatch table, indexed by note code (RL_ROWS rows), and the pointer
// every dispatcher reaches it through.
extern const rldisp rldisptab[RL_ROWS];
extern const rldisp* prldisp;
// Whether `fn` is a do-function that reads every field of its note and data
// a byte at a time (never as an aligned word), so that the note may be
// handed to it at any address.
bool rlDoReadsBytewise(rlDoFn fn);
// Whether the do and undo functions of note code `code` change the block
// the note names. Recovery finds a note of such a code that names no block
// (dbkey or area 0) only in a damaged log: it ends with 17292 rather than
// hand the function no block (rlNoBlockFatal).
bool rlNoteNeedsBlock(uint8_t code);
// Ends the process with 17292 for such a note.
[[noreturn]] void rlNoBlockFatal(dsmContext* ctx, const uint8_t* note);
// The transaction notes (begin, end, commit and their global and
// two-phase forms) carry their trid in the header, which the backout goes
// by, and again at byte 32, which their do- and undo-functions go by.
inline constexpr bool rlNoteHasTwoTrids(uint8_t code) {
  return code == RL_TBGN || code == RL_GTBGN || code == RL_TEND || code == RL_CTEND ||
         code == RL_RTEND || code == RL_RCOMM || code == RL_TABRT;
}
// What redo refuses in such a note (and the verifier reports): a fixed
// length that does not hold what its function reads (the second copy; for
// the begin notes on to the last transaction number), or copies that
// differ. `body` gets the second copy when the note holds it.
enum rlTridFault : int { RL_TRIDS_SOUND = 0, RL_TRIDS_SHORT = 1, RL_TRIDS_DIFFER = 2 };
rlTridFault rlTwoTridsFault(const uint8_t* note, int32_t* body);

// Header accessors (big-endian fields). Inline: redo reads them for every
// note.
inline uint8_t rlNoteLen(const uint8_t* n) { return n[RLN_LEN]; }
inline uint8_t rlNoteCode(const uint8_t* n) { return n[RLN_CODE]; }
inline uint16_t rlNoteFlags(const uint8_t* n) { return static_cast<uint16_t>(xct(n + RLN_FLAGS)); }
inline void rlSetNoteFlags(uint8_t* n, uint16_t flags) { sct(n + RLN_FLAGS, flags); }
inline uint32_t rlNoteTrid(const uint8_t* n) { return static_cast<uint32_t>(xlng(n + RLN_TRID)); }
inline int64_t rlNoteDbkey(const uint8_t* n) { return xlng64(n + RLN_DBKEY); }
inline uint32_t rlNoteArea(const uint8_t* n) { return static_cast<uint32_t>(xlng(n + RLN_AREA)); }
inline uint32_t rlNoteUpdctr(const uint8_t* n) { return static_cast<uint32_t>(xlng(n + RLN_UPDCTR)); }

// How far `a` lies ahead of `b` (negative: behind) for 32-bit counters and
// clock readings that wrap: right while the two are less than 2^31 apart,
// across the sign and across the wrap to 0 alike (serial-number order).
inline int32_t rlSerialAhead(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline uint32_t rlNoteJmpBlock(const uint8_t* n) { return static_cast<uint32_t>(xlng(n + RLN_JMPBLK)); }
inline uint16_t rlNoteJmpOffset(const uint8_t* n) { return static_cast<uint16_t>(xct(n + RLN_JMPOFF)); }
// Zero-fills `note` (fixed length bytes) and sets its length, code, flags
// and version. REQUIRES: `note` holds at least the fixed length and at
// least the 32 header bytes.
void rlInitNote(uint8_t* note, uint8_t fixedLength, uint8_t code, uint16_t flags, uint8_t version);

// Logs and performs one note. `buf` is the locked buffer of the changed
// block (held exclusively), 0 for a note without a block. Writes the
// transaction's begin note first when the transaction has logged nothing.
// REQUIRES: the note's fixed length and code set (rlInitNote).
void rlLogAndDo(dsmContext* ctx, uint8_t* note, QP buf, uint32_t dlen, const uint8_t* data);
// The same without the begin-note step.
void rlLogAndDoIt(dsmContext* ctx, uint8_t* note, QP buf, uint32_t dlen, const uint8_t* data);
// True (on the calling thread) while rlLogAndDoIt has a note's handler
// apply the note its writer has just made from the block it holds: the
// handler may then leave out the checks only a note read back from the
// log, or undone, can fail.
bool rlApplyingNewNote();
// Fills the header from the block and the user, writes the note to the
// before-image log; the note counter it got, 0 when nothing was logged. The
// caller's note comes back as it went in (jump fields cleared).
uint64_t rlputnote(dsmContext* ctx, uint8_t* note, uint32_t area, const uint8_t* block,
                   uint32_t dlen, const uint8_t* data);
// Writes RL_TBGN, or RL_GTBGN when the first note's code is RL_GXID.
void rlWriteTxBegin(dsmContext* ctx, uint8_t firstCode);
// Writes an RL_JMP note naming the user's previous chained note.
void wrtjmp(dsmContext* ctx);

// The empty handler.
void rlnull(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
// The header checks of every note (messages 14093-14101); sets *errors.
void rlNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors);
// The header checks, then the type fields of the log-control notes.
void rlLogNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                     const uint8_t* data, int* errors);
// The verifier of the encryption notes: the header checks.
void dbNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors);
// True while the partial after-image verify runs (utility command 148,
// final row 149): the note verifiers then make the header checks only.
bool rlPartialAiVerify(const dsmContext* ctx);
// A verifier's finding in a type field: message `number` ("AiVerify", the
// field, its value, the note's name), the note's one-line display and an
// empty line; counted in *errors when given.
void rlFieldFinding(dsmContext* ctx, const uint8_t* note, int* errors, int number, const char* field,
                    long long value);
// Displays the note's header (messages 12528, 12529 or 12530).
void rlNoteDisplay(dsmContext* ctx, const uint8_t* note, const char* prefix);
// The one-line display of a note (the crash-recovery display).
void rlDispNote(dsmContext* ctx, const uint8_t* note, const char* prefix);

// A handler whose module is not built yet was reached: fatal (17260).
[[noreturn]] void rlStandinReached(dsmContext* ctx, const char* handler);

}  // namespace dak
