// STANDIN: the indexes of the virtual system tables (numbered below
// -16384) are not built yet: every find and step over one answers -1215,
// as an empty bracket would, and returns no rowid.
#include "engine/index/cxcursor.h"

namespace dak {

int cxFindVirtual(dsmContext*, dsmKey*, dsmKey*, cxCursorId*, int32_t, int64_t* rowid, int, int,
                  int) {
  if (rowid) *rowid = 0;
  return CX_END;
}

int cxNextVirtual(dsmContext*, cxCursorId*, int32_t, int64_t* rowid, dsmKey*, dsmKey*, int, int,
                  int) {
  if (rowid) *rowid = 0;
  return CX_END;
}

}  // namespace dak
