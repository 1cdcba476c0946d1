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
#include <memory>
#include <mutex>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/log/rlundo.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/record/notefield.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/rmint.h"
#include "engine/storage/bkchain.h"

namespace dak {

namespace {

struct Accumulator {
  std::vector<uint8_t> bytes;  // gathered so far, first fragment's bytes first
  int state = 0;               // 0 idle, 1 gathering
};

// The logical-undo state of a context: its own accumulator (online
// rollback) and, between rmBeginLogicalUndo and rmEndLogicalUndo, the
// crash-recovery table with one accumulator per transaction-table slot,
// made when a slot's first note comes; `current` is the one selected.
struct UndoState {
  Accumulator own;
  bool hasTable = false;
  std::vector<std::unique_ptr<Accumulator>> table;
  Accumulator* current = nullptr;
};

std::mutex accLock;
std::map<const dsmContext*, UndoState> states;

// Selects the slot's accumulator of the table (accLock held); fatal 768
// without the table.
Accumulator* selectSlot(dsmContext* ctx, UndoState& st, int32_t slot) {
  if (!st.hasTable || slot < 0 || static_cast<size_t>(slot) >= st.table.size()) {
    dsmFatalMsgnCallBack(ctx, 768, {slot});
  }
  auto& a = st.table[static_cast<size_t>(slot)];
  if (!a) a = std::make_unique<Accumulator>();
  st.current = a.get();
  return st.current;
}

// A context's state is kept only while it holds something.
void dropIfIdle(const dsmContext* ctx) {
  auto it = states.find(ctx);
  if (it != states.end() && !it->second.hasTable && it->second.own.state == 0) states.erase(it);
}

DBKEY noteRowid(const uint8_t* note, size_t recnumAt) {
  return rlNoteDbkey(note) + note[recnumAt];
}

bool lobRow(const uint8_t* row, size_t len) { return len > 0 && row[0] >= 234 && row[0] <= 237; }

// The table's descriptor for a logical undo: the cache's, found by the
// table number of the row image, when it names the note's area and
// object block; else one made from the note (root and attributes 0,
// default limits). A large-object row has no table number and takes the
// note's descriptor at once.
omdesc undoObject(dsmContext* ctx, const uint8_t* note, const uint8_t* row, size_t len,
                  int16_t objnum, DBKEY objDbkey) {
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  omdesc o{};
  o.area = area;
  o.objectBlock = objDbkey;
  rmObjectDefaults(ctx, &o);
  if (!lobRow(row, len)) {
    const int32_t table = recGetTableNum(row, row + len);
    omdesc cached{};
    if (omFetch(ctx, OM_TABLE, table, &cached) == 0 && cached.area == area &&
        cached.objectBlock == o.objectBlock) {
      rmObjectDefaults(ctx, &cached);
      return cached;
    }
  }
  // The note's object number is the one its writer's descriptor had: a
  // row image whose first field is not a table number cannot mislead it.
  o.objectNumber = lobRow(row, len) ? int16_t{0} : objnum;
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

void rmBeginLogicalUndo(dsmContext* ctx) {
  std::lock_guard<std::mutex> g(accLock);
  UndoState& st = states[ctx];
  if (st.hasTable) {
    dsmMsgnCallBack(ctx, 767);
    return;
  }
  const tmtbl* t = tmTable(ctx);
  st.table.clear();
  st.table.resize(t ? static_cast<size_t>(t->mask) + 1 : 1);
  st.hasTable = true;
}

void rmEndLogicalUndo(dsmContext* ctx) {
  std::lock_guard<std::mutex> g(accLock);
  auto it = states.find(ctx);
  if (it == states.end()) return;
  UndoState& st = it->second;
  st.table.clear();
  st.hasTable = false;
  st.current = nullptr;
  dropIfIdle(ctx);
}

void rmSetLogicalUndo(dsmContext* ctx, int32_t slot) {
  std::lock_guard<std::mutex> g(accLock);
  selectSlot(ctx, states[ctx], slot);
}

bool rmLogicalUndoTable(dsmContext* ctx) {
  std::lock_guard<std::mutex> g(accLock);
  auto it = states.find(ctx);
  return it != states.end() && it->second.hasTable;
}

void rmUndoLogicalCreate(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  const DBKEY rowid = noteRowid(note, RMN_RECNUM);
  const omdesc obj = undoObject(ctx, note, data, data ? dlen : 0, noteGet<int16_t>(note + RMN_OBJNUM),
                                noteGet<int64_t>(note + RMN_OBJ));
  if (rmRecordDeleteIt(ctx, obj, rowid) != 0) {
    dsmFatalMsgnCallBack(ctx, 10565, {obj.area, static_cast<long long>(rowid)});
  }
}

void rmUndoLogicalDelete(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  // Older notes have a shorter head: their fields exist as far as it goes.
  const uint8_t head = rlNoteLen(note);
  const uint16_t flags = head >= RMN_FLAGS + 2 ? noteGet<uint16_t>(note + RMN_FLAGS) : 0;
  std::vector<uint8_t> row;
  {
    std::lock_guard<std::mutex> g(accLock);
    UndoState& st = states[ctx];
    // Crash recovery backs out several dead transactions whose notes come
    // interleaved: each gathers in the accumulator of its own slot.
    Accumulator& acc = st.hasTable
                           ? *selectSlot(ctx, st, tmSlot(ctx, static_cast<int32_t>(rlNoteTrid(note))))
                           : st.own;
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
    acc.bytes.clear();
    acc.state = 0;
    dropIfIdle(ctx);
  }
  const DBKEY rowid = rlNoteDbkey(note) + (head > RMN_RECNUM ? note[RMN_RECNUM] : 0);
  const bool fullHead = head >= RL_RMCR_LEN;
  const omdesc obj = undoObject(ctx, note, row.data(), row.size(),
                                fullHead ? noteGet<int16_t>(note + RMN_OBJNUM) : int16_t{0},
                                fullHead ? noteGet<int64_t>(note + RMN_OBJ) : 0);
  const int r = rmRecordUpdateIt(ctx, obj, rowid, row.data(), static_cast<int32_t>(row.size()), 0);
  if (r != 0) dsmFatalMsgnCallBack(ctx, 10566, {obj.area, static_cast<long long>(rowid), r});
}

void rmUndoLogicalChange(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data) {
  const DBKEY rowid = noteRowid(note, RMC_RECNUM);
  const int16_t objnum = noteGet<int16_t>(note + RMC_OBJNUM);
  const DBKEY objDbkey = noteGet<int64_t>(note + RMC_OBJ);
  // The current row is read as the note names it; the table's descriptor
  // then comes from the old image.
  const omdesc noted = undoObject(ctx, note, nullptr, 0, objnum, objDbkey);
  const int32_t recsz = noteGet<uint16_t>(note + RMC_RECSZ), newsz = noteGet<uint16_t>(note + RMC_NEWSZ);
  std::vector<uint8_t> cur(static_cast<size_t>(newsz) + 1), old(static_cast<size_t>(recsz) + 1);
  const int32_t got = rmRecordFetch(ctx, noted, rowid, cur.data(), newsz, 0);
  if (got != newsz) {
    dsmFatalMsgnCallBack(ctx, 11105, {static_cast<long long>(rowid), noted.area, got, newsz});
  }
  const int32_t back = rmDoDif(ctx, 0, newsz, cur.data(), data, dlen, recsz, old.data());
  if (back != recsz) dsmFatalMsgnCallBack(ctx, 11106, {back, recsz});
  const omdesc obj = undoObject(ctx, note, old.data(), static_cast<size_t>(recsz), objnum, objDbkey);
  const int r = rmRecordUpdateIt(ctx, obj, rowid, old.data(), recsz, 0);
  if (r != 0) dsmFatalMsgnCallBack(ctx, 10566, {obj.area, static_cast<long long>(rowid), r});
}

}  // namespace dak
