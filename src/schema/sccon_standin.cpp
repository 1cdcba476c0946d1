// STANDIN: the schema cache's connect before subsystem 10 exists. `sccon`
// keeps one connected-database entry per logical name and connects it
// through the client layer (`fdcon`), which connects the storage-manager
// context's user; no schema cache is built, no _Db row is read, there are
// no aliases, described databases or lost-database checks. An open that
// asks for the schema build (open-mode bit 0x20) is refused with message
// 17002 before anything is opened, since the cache cannot be built yet; no
// row can be fetched. identify_as_dakutil is complete.
#include "schema/sccon.h"

#include <cstring>
#include <memory>
#include <vector>

#include "client/fdcon.h"
#include "driver/dbctl.h"
#include "runtime/msg/msg.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

constexpr int kMsgNameTooLong = 696;
constexpr int kMsgNoName = 858;
constexpr int kMsgConnected = 1012;
constexpr int kMsgNoSchemaCache = 17002;
constexpr unsigned kOpenSchemaBuild = 0x20;
constexpr int kConnectReport = 1;  // connect flag: report an existing connection
constexpr size_t kNameMax = 32;

}  // namespace

// A connected database: its logical and type names and the client layer's
// part of the entry.
struct scdb {
  char logicalName[kNameMax + 1] = {};
  char typeName[kNameMax + 1] = {};
  fdconEntry fd;
};

namespace {
// The connected databases, in order of connection.
std::vector<std::unique_ptr<scdb>> sccondbp;
}  // namespace

int i_am_dakutil = 0;

void identify_as_dakutil() { i_am_dakutil = 1; }

scdb* sccon(dbctl* b, int connectFlag, const char* userName, unsigned openMode) {
  if (!b) return nullptr;
  const char* name = b->userDbName && *b->userDbName ? b->userDbName : b->dbName;
  if (name && std::strlen(name) > kNameMax) {
    msgn(kMsgNameTooLong, {static_cast<int>(kNameMax + 1), name});
    return nullptr;
  }
  if (!name || !*name || name[0] == 8) {
    msgn(kMsgNoName);
    return nullptr;
  }
  for (const auto& c : sccondbp) {
    if (stbcmp(c->logicalName, name) != 0) continue;
    if (connectFlag & kConnectReport) msgn(kMsgConnected, {name});
    return c.get();
  }
  if (openMode & kOpenSchemaBuild) {
    msgn(kMsgNoSchemaCache, {b->dbName});
    return nullptr;
  }
  auto entry = std::make_unique<scdb>();
  std::strncpy(entry->logicalName, name, kNameMax);
  std::strncpy(entry->typeName, b->dbType && *b->dbType ? b->dbType : "QUORVANE", kNameMax);
  entry->fd.logicalName = entry->logicalName;
  entry->fd.typeName = entry->typeName;
  int status = 0;
  if (fdcon(b, &entry->fd, userName, openMode, &status) < 0) return nullptr;
  sccondbp.push_back(std::move(entry));
  return sccondbp.back().get();
}

// STANDIN: no schema cache holds a table's template or rows yet, so no row
// can be fetched by its row id: refused with a message, never an empty row.
int scdbk(bfcursor*, int64_t rowid, int) {
  msgd("%BRow %d cannot be read: this version of dakutil has no schema cache yet.",
       {static_cast<long long>(rowid)});
  return -1;
}

}  // namespace dak
