// STANDIN: block storage is not built: no extent is ever open, so bkioGetFd
// answers -1 and bkReadMasterBlock refuses with message 17002 (the database
// cannot be opened yet) without reading anything.
#include "engine/storage/bkio.h"

#include "runtime/msg/msg.h"
#include "engine/env/dbcontext.h"

namespace dak {

int bkioGetFd(dsmContext*, dbcontext*) { return -1; }

int bkReadMasterBlock(dsmContext*, int, MSTRBLK*) {
  msgn(17002, {p_dbcontext && p_dbcontext->pdbname ? p_dbcontext->pdbname : ""});
  return -1;
}

}  // namespace dak
