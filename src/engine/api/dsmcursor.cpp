// The cursor calls of the storage-manager API (contract in dsmcursor.h):
// cursor creation from the storage-object descriptors, finds through an
// index bracket or a table scan with the host's lock-conflict policy, the
// row read after a find, and the step back that lets the next call find the
// same entry again.
//
// Single user: the record manager and the index manager grant every row
// lock at once (no lock table), so the conflict branches (-1216, -1217)
// are met only through delete holders of another live transaction; they
// are kept whole for the lock manager that will answer them.
#include "engine/api/dsmcursor.h"

#include <cstring>
#include <string>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxkey.h"
#include "engine/index/keyformat.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"

namespace dak {

namespace {

constexpr int32_t kVirtualKeyArea = 6;  // the area a virtual index's key names
// A find the lock manager asks to be made again from the same entry.
constexpr int kFindAgain = -1221;

// The process keeps one table of cursors for all its connections, and an
// id is a small number another connection can name by mistake (a stale id,
// a slot handed out again): a cursor belongs to the user that made it.
bool othersCursor(const dsmContext* ctx, const cxcursor* c) {
  const int16_t user = ctx->pusrctl ? ctx->pusrctl->uc_usrnum : int16_t{0};
  return (c->flags & CX_CURSOR_ACTIVE) && (c->owner != ctx->pdbcontext || c->user != user);
}

bool readOnlyUser(const dsmContext* ctx) { return ctx->pusrctl && ctx->pusrctl->uc_readOnly; }

bool accessChecked(const dsmContext* ctx) {
  return ctx->pdbcontext && (ctx->pdbcontext->accessEnv & DSM_ACCESS_CHECK_BITS);
}

// Whether the user waits for a locked row (tag 1000009) rather than being
// told at once.
bool mayWait(const dsmContext* ctx) { return ctx->pusrctl && ctx->pusrctl->uc_waitLocked; }

[[noreturn]] void invalidFindMode(dsmContext* ctx, int mode) {
  dsmMsgdCallBack(ctx, "%GInvalid findMode %l", {mode});
  // The fatal path does not come back; should a host's callback return, the
  // process still may not go on with the mode.
  dbExit(ctx, 0, 2);
}

// Waits for the row's holder under the resource name "Table#<table>".
int waitForRow(dsmContext* ctx, int32_t table) {
  const std::string name = "Table#" + std::to_string(table);
  return lkwait(ctx, LK_WAIT_RECORD, name.c_str());
}

// The cursor's index description into a bracket key.
void describeInto(const cxcursor* c, dsmKey* k) {
  if (!k) return;
  k->root = c->root;
  k->objectBlock = c->objectBlock;
  k->area = c->area;
  k->unique = c->unique;
  k->word = c->word;
}

// The key of a virtual-system-table entry: its rowid as one LONG64
// component, kind 1, with its 6-byte head.
void virtualKeyOut(int16_t index, int64_t rowid, dsmKey* out) {
  recFieldValue v{};
  v.type = REC_LONG64;
  v.value.long64Value = rowid;
  const recFieldValue* comps[] = {&v};
  out->index = index;
  out->count = 1;
  out->area = kVirtualKeyArea;
  out->unique = 1;
  if (keyBuild(1, nullptr, comps, kKeyBufferRoom, out) != 0) out->keyLength = 0;
}

// The cursor's key image (head, full key, tag) into the key out.
void cursorKeyOut(const cxcursor* c, dsmKey* out) {
  const uint8_t* image = c->keyBuffer;
  if (!image) {
    out->keyLength = 0;
    return;
  }
  const int length = int(cxGet16(image + 2));
  const int bytes = CX_IMAGE_HEAD + length + 1;
  if (length <= 0 || bytes > int(sizeof out->keystr) || bytes > int(c->keyBufferSize)) {
    out->keyLength = 0;
    return;
  }
  std::memcpy(out->keystr, image, size_t(bytes));
  out->keyLength = static_cast<int16_t>(length);
  out->index = c->index;
}

// The table scan of a scan cursor, forward only. The cursor keeps the
// position after the row found: its block in savedLeaf and the next slot
// in savedOffset (a scan cursor has no index position).
int scanFind(dsmContext* ctx, cxcursor* c, int mode, int lockRequest, bool handle,
             int64_t* rowid, bool* skipped) {
  if (mode == CX_FIND_LAST) mode = CX_FIND_FIRST;
  if (mode == CX_FIND_PREV) mode = CX_FIND_NEXT;
  if (mode != CX_FIND_FIRST && mode != CX_FIND_NEXT) invalidFindMode(ctx, mode);
  rmScan scan;
  if (const int rc = omFetch(ctx, OM_TABLE, c->table, &scan.obj)) return rc;
  const bkAreaDesc* a = bkAreaDescOf(ctx, scan.obj.area);
  if (!a) return RM_ENDSCAN;
  const int R = a->recbits;
  const int64_t slotMask = (int64_t{1} << R) - 1;
  for (;;) {
    if (mode == CX_FIND_NEXT) {
      scan.block = static_cast<int64_t>(c->savedLeaf);
      scan.slot = c->savedOffset;
    }
    rmFound found;
    const int rc = rmRecordFind(ctx, &scan, mode, lockRequest, &found);
    // Past the row found (or the locked row passed over).
    auto movePast = [&] {
      c->savedLeaf = found.rowid >> R;
      c->savedOffset = static_cast<int16_t>((found.rowid & slotMask) + 1);
      mode = CX_FIND_NEXT;
    };
    if (rc == 0) {
      movePast();
      *rowid = found.rowid;
      return 0;
    }
    if (rc == RM_ENDSCAN || rc == RM_BUFSHORT || !handle) return rc;
    if (rc == CX_LOCKED) {
      if (!(lockRequest & DSM_LK_NOWAIT)) return rc;
      movePast();
      *skipped = true;
      if (!(lockRequest & DSM_LK_SKIPLOCKED)) return rc;
      continue;
    }
    if (rc == CX_LOCKED_WAIT) {
      if (!mayWait(ctx)) return rc;
      const int w = waitForRow(ctx, c->table);
      if (w == 0) {
        // The same row again.
        c->savedLeaf = found.rowid >> R;
        c->savedOffset = static_cast<int16_t>(found.rowid & slotMask);
        mode = CX_FIND_NEXT;
        continue;
      }
      if (w == CX_LOCKED && (lockRequest & DSM_LK_SKIPLOCKED)) {
        movePast();
        *skipped = true;
        continue;
      }
      return w;
    }
    return rc;
  }
}

// First becomes next and last previous once a row has been passed over.
int onward(int mode) {
  if (mode == CX_FIND_FIRST) return CX_FIND_NEXT;
  if (mode == CX_FIND_LAST) return CX_FIND_PREV;
  return mode;
}

// The step that goes on past a row passed over. A find by unique key and
// one at or after a rowid start from the low key each time, so made again
// they would meet the same locked row for ever: they go on from the
// cursor's place too, the unique find still held to the entries that
// begin with its key.
int stepOn(int mode) { return mode == CX_FIND_LAST || mode == CX_FIND_PREV ? CX_FIND_PREV : CX_FIND_NEXT; }
int stepOnOption(int mode, int option) {
  if (mode == DSM_FIND_UNIQUE && option != CX_OPT_ROWID) return CX_OPT_PARTIAL;
  return option == CX_OPT_GE ? 0 : option;
}

// The index finds with the host's conflict policy.
// A cursor the find has just made takes its index from the low key (the
// index manager binds it), so the keys keep their own description then.
int indexFind(dsmContext* ctx, cxCursorId* id, cxcursor* c, dsmKey* low, dsmKey* high, int option,
              int mode, int lockRequest, bool handle, bool fresh, int64_t* rowid, bool* skipped) {
  bool passed = false;  // a row was passed over: on from the cursor's place
  const auto passOver = [&] {
    *skipped = true;
    if (passed) return;
    passed = true;
    option = stepOnOption(mode, option);
    mode = stepOn(mode);
  };
  for (;; fresh = false) {
    if (!fresh) {
      describeInto(c, low);
      describeInto(c, high);
    } else if (high) {
      high->root = low->root;
      high->objectBlock = low->objectBlock;
      high->area = low->area;
    }
    int rc;
    if (passed) {
      rc = cxRowidNext(ctx, id, c->table, rowid, low, high, option, mode, lockRequest);
    } else if (option == CX_OPT_GE) {
      rc = cxFindGE(ctx, id, c->table, rowid, low, high, lockRequest);
    } else if (mode == CX_FIND_FIRST || mode == CX_FIND_LAST || mode == DSM_FIND_UNIQUE) {
      rc = cxRowidFind(ctx, low, high, id, c->table, rowid, option, mode, lockRequest);
    } else if (mode == CX_FIND_NEXT || mode == CX_FIND_PREV) {
      rc = cxRowidNext(ctx, id, c->table, rowid, low, high, option, mode, lockRequest);
    } else {
      invalidFindMode(ctx, mode);
    }
    if (!handle) return rc;
    // Put the cursor back where the next call finds the same entry, unless
    // the row is to be passed over.
    bool steppedBack = false;
    if ((rc == CX_LOCKED_WAIT && !(lockRequest & DSM_LK_SKIPLOCKED)) ||
        (rc == CX_LOCKED && !(lockRequest & DSM_LK_NOWAIT)) || rc == kFindAgain) {
      dsmCursorStepBack(ctx, mode, *id);
      steppedBack = true;
    }
    if (rc == CX_LOCKED && (lockRequest & DSM_LK_NOWAIT)) {
      mode = onward(mode);
      if (!(lockRequest & DSM_LK_SKIPLOCKED)) return rc;
      passOver();
      continue;
    }
    if (rc == CX_LOCKED_WAIT) {
      const int was = mode;
      mode = onward(mode);
      if (!mayWait(ctx)) return rc;
      const int w = waitForRow(ctx, c->table);
      if (w == 0) {
        if (!steppedBack) dsmCursorStepBack(ctx, was, *id);
        continue;
      }
      if (w == CX_LOCKED && (lockRequest & DSM_LK_SKIPLOCKED)) {
        passOver();
        continue;
      }
      return w;
    }
    return rc;
  }
}

}  // namespace

dsmStatus_t dbCursorBindIndex(dsmContext* ctx, cxcursor* c, int32_t index) {
  omdesc d{};
  if (const int rc = omFetch(ctx, OM_INDEX, index, &d)) return rc;
  c->index = static_cast<int16_t>(index);
  c->area = d.area;
  c->objectBlock = static_cast<uint64_t>(d.objectBlock);
  c->root = static_cast<uint64_t>(d.objectRoot);
  c->unique = (d.objectAttributes & OM_ATTR_UNIQUE) ? 1 : 0;
  c->word = (d.objectAttributes & OM_ATTR_WORD) ? 1 : 0;
  // An index's associate is its table; one that names none has no table.
  c->noTable = d.objectAssociateType != OM_TABLE || d.objectAssociate == 0;
  c->table = 0;
  c->tableArea = 0;
  c->flags = static_cast<uint16_t>(c->flags | CX_CURSOR_BOUND);
  if (!c->noTable) {
    c->table = d.objectAssociate;
    omdesc t{};
    if (const int rc = omFetch(ctx, OM_TABLE, d.objectAssociate, &t)) return rc;
    c->tableArea = t.area;
  }
  return 0;
}

dsmStatus_t dsmCursorCreate(dsmContext* ctx, int32_t table, int32_t index, cxCursorId* id,
                            int32_t) {
  if (!ctx || !id) return DSM_S_INVALID_CONTEXT;
  *id = CX_NO_CURSOR;
  return dsmBracket(ctx, "dsmCursorCreate", [&]() -> dsmStatus_t {
    if (index == -1 && table == 0) return DSM_S_NO_TABLE_NO_INDEX;
    if (index == -1) {
      omdesc t{};
      if (const int rc = omFetch(ctx, OM_TABLE, table, &t)) return rc;
      const bkAreaDesc* a = bkAreaDescOf(ctx, t.area);
      if (a && a->version > 1) {
        cxcursor* c = cxGetCursor(ctx, id, -1);
        if (!c) return DSM_S_CURSOR_NO_MEMORY;
        c->flags = static_cast<uint16_t>(c->flags | CX_CURSOR_SCAN);
        c->table = table;
        c->tableArea = t.area;
        c->area = t.area;
        c->objectBlock = static_cast<uint64_t>(t.objectBlock);
        c->root = 0;
        c->savedOffset = 0;
        return 0;
      }
      // A Type I table is read through its default index.
      index = t.objectAssociate;
    }
    cxcursor* c = cxGetCursor(ctx, id, index);
    if (!c) return DSM_S_CURSOR_NO_MEMORY;
    if (const dsmStatus_t rc = dbCursorBindIndex(ctx, c, index)) {
      cxDeactivateCursor(ctx, id);
      return rc;
    }
    return 0;
  });
}

dsmStatus_t dsmCursorDelete(dsmContext* ctx, cxCursorId* id, int all) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmCursorDelete", [&]() -> dsmStatus_t {
    if (all) {
      cxDeaCursors(ctx);
    } else if (id && *id != CX_NO_CURSOR) {
      const cxcursor* c = cxGetCursor(ctx, id, 0);
      if (c && othersCursor(ctx, c)) return DSM_S_NO_CURSOR;
      cxDeactivateCursor(ctx, id);
    }
    return 0;
  });
}

dsmStatus_t dsmCursorGet(dsmContext* ctx, cxCursorId* id, cxcursor** out) {
  if (!ctx || !id || !out) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmCursorGet", [&]() -> dsmStatus_t {
    *out = cxGetCursor(ctx, id, 0);
    if (*out && othersCursor(ctx, *out)) *out = nullptr;
    return *out ? 0 : DSM_S_NO_CURSOR;
  });
}

void dsmCursorStepBack(dsmContext* ctx, int mode, cxCursorId id) {
  // The id is the host's: one that names no active cursor (none, outside
  // the table, a freed one) has no position to move, and marking a freed
  // slot would keep it from being handed out again.
  if (id == CX_NO_CURSOR) return;
  cxcursor* c = cxGetCursor(ctx, &id, 0);
  if (!c || !(c->flags & CX_CURSOR_ACTIVE) || othersCursor(ctx, c)) return;
  if (c->flags & CX_CURSOR_SCAN) {
    // A scan goes forward only and keeps its block and next slot: the
    // index cursor's back-up would clear the block and start the scan over.
    // The slot of the row found last makes the next find give it again.
    if (c->savedOffset > 0) c->savedOffset = static_cast<int16_t>(c->savedOffset - 1);
    return;
  }
  if (mode == CX_FIND_FIRST || mode == CX_FIND_NEXT)
    cxBackUp(ctx, id);
  else
    cxForward(ctx, id);
}

namespace {

// A cursor bound from its index's descriptor walks the tree the descriptor
// names now: the tree can have moved under another root since the cursor
// was bound (a rolled-back delete of the index rebuilds it elsewhere), and
// the old root is a free block, or another's. The saved leaf goes with a
// moved tree; the position is found again from the saved key.
dsmStatus_t followDescriptor(dsmContext* ctx, cxcursor* c) {
  omdesc d{};
  if (const int rc = omFetch(ctx, OM_INDEX, c->index, &d)) return rc;
  const auto root = static_cast<uint64_t>(d.objectRoot);
  const auto objectBlock = static_cast<uint64_t>(d.objectBlock);
  if (c->root == root && c->objectBlock == objectBlock && c->area == d.area) return 0;
  c->root = root;
  c->objectBlock = objectBlock;
  c->area = d.area;
  c->savedLeaf = 0;
  return 0;
}

dsmStatus_t findAndGet(dsmContext* ctx, const char* name, cxCursorId* id, dsmKey* low,
                       dsmKey* high, int option, int mode, int lockRequest, int32_t* table,
                       int64_t* rowid, dsmKey* keyOut, dsmRecord* rec) {
  if (!ctx || !id || !rowid) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, name, [&]() -> dsmStatus_t {
    const bool fresh = *id == CX_NO_CURSOR;
    if (fresh && !low) return DSM_S_NO_CURSOR;
    // The id is the host's: a freed cursor is no cursor, and a find on it
    // would take up its slot behind the back of the one it goes to next.
    const cxcursor* given = fresh ? nullptr : cxGetCursor(ctx, id, 0);
    if (!fresh && (!given || !(given->flags & CX_CURSOR_ACTIVE) || othersCursor(ctx, given)))
      return DSM_S_NO_CURSOR;
    // Checked before a cursor is made or moved (a scan reads no keys).
    if (fresh || !(given->flags & CX_CURSOR_SCAN)) {
      if (const int rc = dsmKeyLengthFault(low)) return rc;
      if (const int rc = dsmKeyLengthFault(high)) return rc;
    }
    // A cursor is on one index, whose tree the find walks: keys of another
    // would be looked for in blocks that are not theirs (the walk ends the
    // call as for a damaged index) or compared with entries they cannot
    // match.
    if (!fresh && !(given->flags & CX_CURSOR_SCAN) &&
        ((low && low->index != given->index) || (high && high->index != given->index)))
      return DSM_S_NO_CURSOR;
    cxcursor* c = cxGetCursor(ctx, id, fresh ? low->index : 0);
    if (!c) return fresh ? DSM_S_CURSOR_NO_MEMORY : DSM_S_NO_CURSOR;
    if (fresh) {
      // Made from a key alone: no table is known (a slot keeps its last
      // user's fields).
      c->table = 0;
      c->tableArea = 0;
      c->noTable = 1;
    } else if (c->flags & CX_CURSOR_BOUND) {
      if (const dsmStatus_t rc = followDescriptor(ctx, c)) return rc;
    }
    const bool checked = accessChecked(ctx);
    if (checked) {
      if (const dsmStatus_t rc = dbRecordGetCheck(ctx, c->table)) return rc;
    }
    if (table) *table = c->table;
    if (readOnlyUser(ctx)) lockRequest = 0;
    const bool handle = checked || (lockRequest & DSM_LK_HANDLE);
    bool skipped = false;
    int rc;
    if (c->flags & CX_CURSOR_SCAN) {
      rc = scanFind(ctx, c, mode, lockRequest, handle, rowid, &skipped);
    } else {
      if (!low) return DSM_S_NO_CURSOR;
      rc = indexFind(ctx, id, c, low, high, option, mode, lockRequest, handle, fresh, rowid,
                     &skipped);
    }
    if (keyOut && rc == 0) {
      if (c->index < CX_VIRTUAL_LIMIT)
        virtualKeyOut(c->index, *rowid, keyOut);
      else if (!(c->flags & CX_CURSOR_SCAN))
        cursorKeyOut(c, keyOut);
      else
        keyOut->keyLength = 0;  // a scan reads no key: none, not the caller's last one
    }
    if (rc == 0 && rec && rec->pbuffer) {
      rec->recid = *rowid;
      rec->table = static_cast<int16_t>(c->table);
      rc = dbRecordGet(ctx, rec);
    }
    if (skipped) {
      if (rc == 0) rc = DSM_S_FOUND_AFTER_SKIP;
      else if (rc == CX_END) rc = DSM_S_END_AFTER_SKIP;
    }
    return rc;
  });
}

}  // namespace

dsmStatus_t dsmCursorFindAndGet(dsmContext* ctx, cxCursorId* id, dsmKey* low, dsmKey* high,
                                int option, int mode, int lockRequest, int32_t* table,
                                int64_t* rowid, dsmKey* keyOut, dsmRecord* rec) {
  return findAndGet(ctx, "dsmCursorFindAndGet", id, low, high, option, mode, lockRequest, table,
                    rowid, keyOut, rec);
}

dsmStatus_t dsmCursorFind(dsmContext* ctx, cxCursorId* id, dsmKey* low, dsmKey* high,
                          int option, int mode, int lockRequest, int32_t* table, int64_t* rowid,
                          dsmKey* keyOut) {
  return findAndGet(ctx, "dsmCursorFind", id, low, high, option, mode, lockRequest, table, rowid,
                    keyOut, nullptr);
}

}  // namespace dak
