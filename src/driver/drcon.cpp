// drcon: the connect of every listed database through the schema cache.
#include "driver/drcon.h"

#include <cstring>

#include "driver/dbctl.h"
#include "driver/logwriter.h"
#include "driver/options/options.h"
#include "schema/sccon.h"

namespace dak {

int drcon(const char* userName, uint32_t openMode, int connectFlag) {
  while (dbctl* b = drndbctl()) {
    if (!b->dbName || std::strcmp(b->dbName, "QUORVANE OID") == 0) continue;
    if (drcdbargs(b) != 0) {
      drfdbctl(b);
      return 1;
    }
    if (!sccon(b, connectFlag, userName, openMode)) return 1;
    // The open settled the user type and mode that the log lines show.
    if (b == curdbctl()) dblgFollow(b);
  }
  return 0;
}

}  // namespace dak
