// Whether this process serves the current database (engine/env/usrctl.h).
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"

namespace dak {

bool currentDbIsServerProcess() {
  if (p_dbcontext == nullptr || p_dbcontext->pdbname == nullptr || *p_dbcontext->pdbname == '\0')
    return false;
  if (pusrctl == nullptr) return false;
  const unsigned type = pusrctl->uc_usertype;
  const unsigned high = (type >> 8) & 0xff;
  return (type & 0x6) != 0 || (high >= 3 && high <= 6);
}

}  // namespace dak
