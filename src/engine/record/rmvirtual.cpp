// Row operations on virtual system tables (numbers -28767 to -16385):
// routed to the table's functions of the virtual-table layer instead of
// row blocks. The range check and the table-number test of a row image
// are here; the routing waits for that layer.
#include "engine/record/rec.h"
#include "engine/record/rm.h"

namespace dak {

namespace {

constexpr int32_t kFirstVirtual = -28767;
constexpr int32_t kLastVirtual = -16385;

// STANDIN: the virtual-table functions (vstFetch, vstCreate, vstDelete,
// vstUpdate of the virtual system tables) are not built: every table of
// the range refuses with -1 (no row), nothing is created, changed or
// deleted.
int virtualTableRefuses() { return RM_NOROW; }

}  // namespace

bool rmValidVirtual(int32_t table) {
  const auto t = static_cast<int16_t>(table);
  return t == table && t >= kFirstVirtual && t <= kLastVirtual;
}

bool rmVerifyTableNumber(dsmContext*, int32_t table, const uint8_t* row, int32_t length) {
  return row && length > 0 && recGetTableNum(row, row + length) == table;
}

int rmCreateVirtual(dsmContext*, int32_t table, const uint8_t*, int32_t) {
  if (!rmValidVirtual(table)) return RM_NOROW;
  return virtualTableRefuses();
}

int rmDeleteVirtual(dsmContext*, int32_t table, DBKEY) {
  if (!rmValidVirtual(table)) return RM_NOROW;
  return virtualTableRefuses();
}

int32_t rmFetchVirtual(dsmContext*, int32_t table, DBKEY, uint8_t*, int32_t) {
  if (!rmValidVirtual(table)) return RM_NOROW;
  // A row that fits the buffer will have to carry the table's number
  // (rmVerifyTableNumber) before it is handed back.
  return virtualTableRefuses();
}

int rmUpdateVirtual(dsmContext* ctx, int32_t table, DBKEY, const uint8_t* row, int32_t length) {
  if (!rmValidVirtual(table) || !rmVerifyTableNumber(ctx, table, row, length)) return RM_NOROW;
  return virtualTableRefuses();
}

}  // namespace dak
