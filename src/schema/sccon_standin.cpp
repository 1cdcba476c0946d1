// STANDIN: the schema-cache connect before subsystem 10 and the engine
// exist: no database can be opened, so every connect refuses with message
// 17002 naming the database and answers null, and no row can be fetched.
// identify_as_dakutil is complete.
#include "schema/sccon.h"

#include "driver/dbctl.h"
#include "runtime/msg/msg.h"

namespace dak {

int i_am_dakutil = 0;

void identify_as_dakutil() { i_am_dakutil = 1; }

scdb* sccon(dbctl* b, int, const char*, unsigned) {
  msgn(17002, {b && b->dbName ? b->dbName : ""});
  return nullptr;
}

int scdbk(bfcursor*, int64_t, int) { return -1; }

}  // namespace dak
