// Row calls the record API tests share: a row created, read back or
// rewritten through dsmRecordCreate, dsmRecordGet and dsmRecordUpdate.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/api/dsmrecord.h"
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

}  // namespace dak::rowcalls
