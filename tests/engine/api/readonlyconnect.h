// A connect as -RO makes it, which the API's read-only tests share: the
// database context marked read-only before the open, so that the open takes
// every file for reading only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"

namespace dak::readonlyconnect {

// A context connected to `base` that way with `openFlags`, its messages
// given to `onMessage`; null when any step is refused.
inline dsmContext* connectAsDashRO(const std::string& base, dsmVoidFunction onMessage, uint32_t openFlags) {
  dsmContext* c = nullptr;
  if (dsmContextCreate(&c) != 0) return nullptr;
  if (dbContextInit(c) != 0 || dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, onMessage) != 0 ||
      dsmContextSetString(c, DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str()) != 0)
    return nullptr;
  dbcontext* db = c->pdbcontext;
  db->shmemFlag = 1;
  db->dbCode = 1;
  db->singleUsr = 1;
  db->pdbpub->totalUsers = 1;
  db->usrType = 0x0004;
  db->readOnly = 1;
  return dsmUserSecureConnect(c, "testdb", openFlags, nullptr) == 0 ? c : nullptr;
}

}  // namespace dak::readonlyconnect
