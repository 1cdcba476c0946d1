// Rollback of a live transaction from the before-image log (rlrej, rltm.h):
// the transaction's own chained notes are read backward, newest first, and
// each is undone logically (rlundo.h). Every undo is an ordinary change
// logged like any other, so the user's chain grows at its end while this
// walk moves back through its older part.
//
// The walk:
//   - starts just after the user's last chained note (uc_lastBlock, and
//     uc_lastOffset, the offset of its last byte);
//   - passes over other transactions' notes and notes without "L";
//   - follows a note's jump fields ("J": the block and last-byte offset of
//     the same transaction's previous note) and RL_JMP notes;
//   - stops at the begin note, or at the save point asked for;
//   - writes an unmark note (RL_TMSAVE kind 2) for every mark it meets, with
//     the mark's chain position and previous number, so that a later
//     rollback jumps over the part undone now (the undone changes and their
//     undo notes cancel out). A mark it goes past, and an unmark note it
//     goes past, get an unmark note marked passed: work before them was
//     undone too, so a later rollback only jumps there and never stops
//     (it would bring that work back);
//   - refuses a ready-to-commit transaction unless forced (fatal 2032),
//     and ends the process when the log's start comes before the begin
//     note (fatal 17861), or when a link does not go back, the walk has
//     read more than the log held, or a jump note or save point is too
//     short for its fields (fatal 3831, as the backout's walk): a damaged
//     note would otherwise loop it for ever, or skip changes. The
//     transaction is left live, for the next open's backout;
//   - leaves the mark it stopped at the user's last save point (none when
//     it reached the beginning): the marks after it are undone, so a later
//     rollback naming one of them is refused, and a new mark need only be
//     above the one still live.
//
// Latches: each read runs under latches 1 then 4, released before an undo
// or a stop, since an undo logs notes itself. The cursor reads blocks that
// left the ring into a buffer of its own after the first one, so a long
// walk does not keep evicting the shared read buffer.
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/log/rlundo.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr int kMsgBadTrid = 4557;
constexpr int kMsgBadChain = 4558;
constexpr int kMsgReadyToCommit = 2032;
constexpr int kMsgTxeHeld = 2255;
constexpr int kMsgNoBeginning = 17861;
constexpr uint32_t kNoteBuffer = 30728;  // a note and its data at their largest, and slack

template <typename T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads the note before the cursor under latches 1 and 4, counted against
// the walk.
int readPrev(dsmContext* ctx, rlBiCursor* c, std::vector<uint8_t>* out, rlBackWalk* w) {
  latlatch(ctx, MTL_MTX);
  latlatch(ctx, MTL_BIB);
  const int rc = rlrdprv(ctx, c, out);
  if (rc == 1) rlBackWalkCount(ctx, w, *out, *c);
  latunlatch(ctx, MTL_BIB);
  latunlatch(ctx, MTL_MTX);
  return rc;
}

// The cursor just after a note whose last byte is at `lastByte` of
// `block`, where `note`, which begins at `at`, leads. Only back: a link
// naming the note itself or a later one is damage, which would otherwise
// send the walk round for ever with the transaction's locks held.
void jumpTo(dsmContext* ctx, rlBiCursor* c, const rlBiCursor& at, uint64_t block, int64_t lastByte,
            const std::vector<uint8_t>& note) {
  latlatch(ctx, MTL_MTX);
  latlatch(ctx, MTL_BIB);
  rlBackWalkJumpCheck(ctx, at, block, lastByte + 1, note, c);
  latunlatch(ctx, MTL_BIB);
  latunlatch(ctx, MTL_MTX);
  rlsetCursor(ctx, c, block, static_cast<int32_t>(lastByte + 1));
}

// A note too short for the fields the walk reads from it was damaged:
// past its fixed length lie its data or nothing of it, and a jump or mark
// taken from there would skip changes or pass the save point asked for.
// Ends the process as a damaged link does.
[[noreturn]] void tooShort(dsmContext* ctx, const rlBiCursor& at, const std::vector<uint8_t>& note) {
  latlatch(ctx, MTL_MTX);
  latlatch(ctx, MTL_BIB);
  rlBackWalkDamaged(ctx, note, at.block);
}

}  // namespace

void rlrej(dsmContext* ctx, int32_t trid, int32_t* savePoint, int force) {
  usrctl* u = ctx->pusrctl;
  // 1.
  if (trid <= 0) {
    dsmMsgnCallBack(ctx, kMsgBadTrid, {trid});
    return;
  }
  if (u->uc_lastOffset < 0) {
    dsmMsgnCallBack(ctx, kMsgBadChain, {trid, static_cast<long long>(u->uc_lastBlock)});
    return;
  }
  // 2. Each undo takes the transaction-end lock itself; holding it here
  // would wait on ourselves.
  if (u->uc_txelk != 0) {
    if (ctx->pdbcontext && ctx->pdbcontext->pdbpub) ctx->pdbcontext->pdbpub->shutdownFlag = 2;
    dsmFatalMsgnCallBack(ctx, kMsgTxeHeld, {int(u->uc_usrnum), int(u->uc_txelk)});
  }
  // 3.
  std::vector<uint8_t> n;
  n.reserve(kNoteBuffer);
  rlBiCursor c;
  rlinitp(ctx, &c, u->uc_lastBlock, u->uc_lastOffset + 1);
  c.flags |= RLCUR_PRIVATE;
  const bool target = savePoint != nullptr;
  const int32_t S = target ? *savePoint : 0;
  rlBackWalk walk(rlBiCtl(ctx));

  // 4.
  while (readPrev(ctx, &c, &n, &walk) == 1) {
    const rlBiCursor at = c;  // where the note begins
    uint8_t* note = n.data();
    const uint32_t fixed = rlNoteLen(note);
    if (fixed < RL_HDR_SIZE || fixed > n.size()) continue;
    const uint32_t dlen = static_cast<uint32_t>(n.size()) - fixed;
    const uint8_t* data = dlen ? note + fixed : nullptr;
    const uint16_t flags = rlNoteFlags(note);
    // 4.1
    if (static_cast<int32_t>(rlNoteTrid(note)) != trid) continue;
    // 4.2 The previous note of the chain lies where the jump fields say.
    if (flags & RL_JMPFLD) jumpTo(ctx, &c, at, rlNoteJmpBlock(note), rlNoteJmpOffset(note), n);
    // 4.3
    if (!(flags & RL_LOGBI)) continue;
    const uint8_t code = rlNoteCode(note);
    switch (code) {
      case RL_TBGN:
      case RL_GTBGN:
        u->uc_lastSavePoint = 0;
        return;  // 4.4 the transaction's beginning
      case RL_JMP:  // 4.5
        if (fixed < RL_JMP_LEN) tooShort(ctx, at, n);
        jumpTo(ctx, &c, at, static_cast<uint64_t>(xlng64(note + RLJ_BLOCK)),
               static_cast<uint32_t>(xlng(note + RLJ_OFFSET)), n);
        continue;
      case RL_RCOMM:  // 4.6 a prepared transaction is not rolled back
        if (force) continue;
        u->uc_txflags |= TM_TXF_LIMBO;
        dsmFatalMsgnCallBack(ctx, kMsgReadyToCommit,
                             {int(u->uc_usrnum), u->uc_qusrnam ? u->uc_qusrnam : ""});
      case RL_TMSAVE: {  // 4.7
        if (fixed < RL_TMSAVE_LEN) tooShort(ctx, at, n);
        const int32_t kind = get<int32_t>(note + RLS_KIND);
        const int32_t N = get<int32_t>(note + RLS_NUMBER);
        const uint64_t chainBlock = get<uint64_t>(note + RLS_BLOCK);
        const int32_t chainOffset = get<int32_t>(note + RLS_OFFSET);
        // The previous save point number travels as big-endian data.
        const bool hasP = dlen >= 4 && (kind == TM_SP_MARK || kind == TM_SP_UNMARK);
        const int32_t P = hasP ? xlng(data) : 0;
        const bool reached = target && (S == N || (hasP && S > P));
        if (kind == TM_SP_UNMARK) {
          // The unmark of a mark an earlier rollback went past is never a
          // place to stop: that rollback undid work before it too, whose
          // undo notes lie after it and were just undone in turn.
          const bool passedOver = dlen >= 8 && xlng(data + 4) == 1;
          if (reached && !passedOver) {
            u->uc_lastSavePoint = N;
            return;
          }
          // Already undone back to that mark: go on from before it. This
          // walk goes on past the note: it is no place to stop any more
          // either, which a copy marked passed says to later walks (they
          // meet the copy first).
          jumpTo(ctx, &c, at, chainBlock, chainOffset, n);
          if (!passedOver) tmMarkUnsavePoint(ctx, chainBlock, chainOffset, N, hasP ? &P : nullptr, true);
          continue;
        }
        if (kind == TM_SP_MARK) {
          tmMarkUnsavePoint(ctx, chainBlock, chainOffset, N, hasP ? &P : nullptr, !reached);
          if (reached) {
            u->uc_lastSavePoint = N;
            return;
          }
        }
        continue;
      }
      default:  // 4.8
        rlundo(ctx, note, dlen, data);
    }
  }
  // The log's start without the begin note: the transaction's older
  // changes lie where the reader cannot go (the ring never reuses a live
  // transaction's clusters, so the log is damaged), and a rollback that
  // answered now would leave them in place. The process ends; the next
  // open's recovery meets the same log.
  dsmFatalMsgnCallBack(ctx, kMsgNoBeginning, {trid});
}

}  // namespace dak
