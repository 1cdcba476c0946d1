// STANDIN: the database environment's share of the engine context before
// the environment open exists: the current context and shared block only.
#include "engine/env/dbcontext.h"

namespace dak {

dbcontext* p_dbcontext = nullptr;
dbshm* p_dbshm = nullptr;

}  // namespace dak
