// Row calls the record API tests share: a row created, read back or
// rewritten through dsmRecordCreate, dsmRecordGet and dsmRecordUpdate, and
// a `_File` row's entry in its index.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/api/dsmrecord.h"
#include "engine/index/cxentry.h"
#include "engine/index/keyformat.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"

namespace dak::rowcalls {

// dsmRecordCreate of `row` in `table`: the code, the rowid in *id.
inline dsmStatus_t createRow(dsmContext* ctx, int16_t table, std::vector<uint8_t>& row, DBKEY* id,
                             int flags = 0) {
  dsmRecord r;
  r.table = table;
  r.pbuffer = row.data();
  r.recLength = uint32_t(row.size());
  r.maxLength = uint32_t(row.size());
  const dsmStatus_t rc = dsmRecordCreate(ctx, &r, flags);
  if (id) *id = r.recid;
  return rc;
}

// dsmRecordGet into a buffer of `size`: the code; the row in *out.
inline dsmStatus_t getRow(dsmContext* ctx, int16_t table, DBKEY id, std::vector<uint8_t>* out,
                          uint32_t size = RM_MAX_ROW, uint32_t* length = nullptr) {
  std::vector<uint8_t> buf(size);
  dsmRecord r;
  r.table = table;
  r.recid = id;
  r.pbuffer = size ? buf.data() : nullptr;
  r.maxLength = size;
  const dsmStatus_t rc = dsmRecordGet(ctx, &r, 0);
  if (length) *length = r.recLength;
  if (out) out->assign(buf.begin(), buf.begin() + (rc == 0 ? r.recLength : 0));
  return rc;
}

// dsmRecordUpdate of row `id` of `table` to `row`: the code.
inline dsmStatus_t updateRow(dsmContext* ctx, int16_t table, DBKEY id, std::vector<uint8_t>& row,
                             int flags = 0) {
  dsmRecord r;
  r.table = table;
  r.recid = id;
  r.pbuffer = row.data();
  r.recLength = uint32_t(row.size());
  r.maxLength = uint32_t(row.size());
  return dsmRecordUpdate(ctx, &r, flags, "test");
}

// The entry of index 1032 (the `_File` rows by table number) for `table`,
// naming the `_File` row `rowid`: 0, or the code of the first call that
// failed.
inline int addFileRowEntry(dsmContext* ctx, int32_t table, DBKEY rowid) {
  recFieldValue n{};
  n.type = REC_LONG;
  n.value.longValue = table;
  const recFieldValue* comps[] = {&n};
  dsmKey k{};
  k.index = 1032;
  k.count = 1;
  if (const int rc = keyBuild(KEY_KIND_ENTRY, ctx, comps, kKeyBufferRoom, &k); rc != 0) return rc;
  if (const int rc = cxGetIndexInfo(ctx, &k, nullptr); rc != 0) return rc;
  const cxRecRef ref{-1, rowid};
  return cxAddEntry(ctx, &k, &ref, "t", 0);
}

}  // namespace dak::rowcalls
