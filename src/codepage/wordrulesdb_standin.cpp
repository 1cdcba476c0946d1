// STANDIN: the word-rule and language services that need an open database
// (its master block, shared memory and schema) before the schema cache
// exists: none can reach a database, so each refuses with message 17002
// (the database cannot be opened yet) and its failure answer; nothing is
// read, built or changed.
#include "codepage/wordrulesdb.h"

#include "runtime/msg/msg.h"
#include "engine/env/dbcontext.h"

namespace dak {

namespace {

constexpr int kMsgNoEngine = 17002;

void refuse() {
  msgn(kMsgNoEngine, {p_dbcontext && p_dbcontext->pdbname ? p_dbcontext->pdbname : ""});
}

}  // namespace

int wbTableCreate(dsmContext*) {
  refuse();
  return 1;
}

int qwttblcr(dsmContext*) {
  refuse();
  return 1;
}

int upwrd(dsmContext*, int) {
  refuse();
  return 1;
}

int uplang(dsmContext*, int) {
  refuse();
  return 1;
}

int qwiswidx(dsmContext*) {
  refuse();
  return -1;
}

}  // namespace dak
