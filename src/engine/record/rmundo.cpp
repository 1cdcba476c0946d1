// Logical undo of row operations, which rollback calls newest note first:
// a created row is deleted, a deleted row is put back over its
// placeholder, a changed row gets its old image. Each is an ordinary row
// operation, logged like any other.
//
// A deleted row's notes arrive last fragment first; they are gathered in
// an accumulator per context until the first fragment completes the row.
// The accumulator grows as fragments come instead of trusting the size a
// note announces, and never holds more than the longest row.
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlundo.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/record/rmint.h"
#include "engine/storage/bkchain.h"

namespace dak {

namespace {

struct Accumulator {
  std::vector<uint8_t> bytes;  // gathered so far, first fragment's bytes first
  int state = 0;               // 0 idle, 1 gathering
};

std::mutex accLock;
std::map<const dsmContext*, Accumulator> accumulators;

template <class T>
T ld(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

DBKEY noteRowid(const uint8_t* note, size_t recnumAt) {
  return rlNoteDbkey(note) + note[recnumAt];
}

rmObject noteObject(dsmContext* ctx, const uint8_t* note, int16_t objnum, DBKEY objDbkey) {
  rmObject o;
  o.area = static_cast<int32_t>(rlNoteArea(note));
  o.objnum = objnum;
  o.objDbkey = objDbkey;
  rmObjectDefaults(ctx, &o);
  return o;
}

[[noreturn]] void badNote(dsmContext* ctx, const uint8_t* note, const char* what, long long value) {
  dsmFatalMsgnCallBack(ctx, 17292, {prldisp[rlNoteCode(note)].name, rlNoteArea(note),
                                    static_cast<long long>(rlNoteDbkey(note)), what, value});
}

}  // namespace

void rmRegisterUndo() {
  rlUndoRegister(RL_RMCR, rmUndoLogicalCreate);
  rlUndoRegister(RL_RMDEL, rmUndoLogicalDelete);
  rlUndoRegister(RL_RMCHG, rmUndoLogicalChange);
}

void rmUndoLogicalCreate(dsmContext* ctx, uint8_t* note, uint32_t, const uint8_t*) {
  const DBKEY rowid = noteRowid(note, RMN_RECNUM);
  const rmObject obj = noteObject(ctx, note, ld<int16_t>(note + RMN_OBJNUM), ld<int64_t>(note + RMN_OBJ));
  if (rmRecordDeleteIt(ctx, obj, rowid) != 0) {
    dsmFatalMsgnCallBack(ctx, 10565, {obj.area, static_cast<long long>(rowid)});
  }
}

void rmUndoLogicalDelete(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  // Older notes have a shorter head: their fields exist as far as it goes.
  const uint8_t head = rlNoteLen(note);
  const uint16_t flags = head >= RMN_FLAGS + 2 ? ld<uint16_t>(note + RMN_FLAGS) : 0;
  std::vector<uint8_t> row;
  {
    std::lock_guard<std::mutex> g(accLock);
    Accumulator& acc = accumulators[ctx];
    if (acc.state == 0) {
      if (flags & RM_SPLITREC) dsmFatalMsgnCallBack(ctx, 819, {});
      acc.state = 1;
      acc.bytes.clear();
    } else if (acc.state == 1) {
      if (!(flags & RM_SPLITREC)) dsmFatalMsgnCallBack(ctx, 815, {});
    } else {
      dsmFatalMsgnCallBack(ctx, 820, {acc.state});
    }
    if (acc.bytes.size() + dlen > static_cast<size_t>(RM_MAX_ROW)) {
      badNote(ctx, note, "gathered row length", static_cast<long long>(acc.bytes.size() + dlen));
    }
    if (dlen > 0) acc.bytes.insert(acc.bytes.begin(), data, data + dlen);
    if (flags & RM_CONT) return;
    row.swap(acc.bytes);
    accumulators.erase(ctx);
  }
  const DBKEY rowid = rlNoteDbkey(note) + (head > RMN_RECNUM ? note[RMN_RECNUM] : 0);
  const bool fullHead = head >= RL_RMCR_LEN;
  const rmObject obj = noteObject(ctx, note, fullHead ? ld<int16_t>(note + RMN_OBJNUM) : int16_t{0},
                                  fullHead ? ld<int64_t>(note + RMN_OBJ) : 0);
  const int r = rmRecordUpdateIt(ctx, obj, rowid, row.data(), static_cast<int32_t>(row.size()), 0);
  if (r != 0) dsmFatalMsgnCallBack(ctx, 10566, {obj.area, static_cast<long long>(rowid), r});
}

void rmUndoLogicalChange(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  const DBKEY rowid = noteRowid(note, RMC_RECNUM);
  const rmObject obj = noteObject(ctx, note, ld<int16_t>(note + RMC_OBJNUM), ld<int64_t>(note + RMC_OBJ));
  const int32_t recsz = ld<uint16_t>(note + RMC_RECSZ), newsz = ld<uint16_t>(note + RMC_NEWSZ);
  std::vector<uint8_t> cur(static_cast<size_t>(newsz) + 1), old(static_cast<size_t>(recsz) + 1);
  const int32_t got = rmRecordFetch(ctx, obj, rowid, cur.data(), newsz, 0);
  if (got != newsz) {
    dsmFatalMsgnCallBack(ctx, 11105, {static_cast<long long>(rowid), obj.area, got, newsz});
  }
  const int32_t back = rmDoDif(ctx, 0, newsz, cur.data(), data, dlen, recsz, old.data());
  if (back != recsz) dsmFatalMsgnCallBack(ctx, 11106, {back, recsz});
  const int r = rmRecordUpdateIt(ctx, obj, rowid, old.data(), recsz, 0);
  if (r != 0) dsmFatalMsgnCallBack(ctx, 10566, {obj.area, static_cast<long long>(rowid), r});
}

}  // namespace dak
