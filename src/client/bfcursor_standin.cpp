// STANDIN: record cursors before the client data layer exists: no database
// is connected, so a cursor cannot be set up (-1), no field can be
// extracted (-1), and releasing a cursor has nothing to write.
#include "client/bfcursor.h"

namespace dak {

int bfintci(bfcursor* c, int table, int, int db) {
  if (c) {
    c->table = table;
    c->database = db;
    c->ready = false;
  }
  return -1;
}

int fmx(ditem*, bfcursor*, int) { return -1; }

int bfdiscon(bfcursor* c) {
  if (c) c->rowid = 0;
  return 0;
}

}  // namespace dak
