// A test database of 1 KB blocks connected as its single user in a private
// environment, the messages of the connection collected in envtest::seen
// (numbered ones as "#<number>").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "msgcollect.h"
#include "support/testdb.h"

namespace dak::envtest {

inline constexpr int32_t kConnectedBlock = 1024;

struct Connected {
  daktest::ScratchDir dir;
  std::string base = dir / "db";
  std::unique_ptr<daktest::TestDbConnection> conn;
  // `flags`: the open mode (0x8000 the files only, 0x3 with the log).
  explicit Connected(uint32_t flags = 0x8000,
                     const std::vector<daktest::TestDbArea>& areas = daktest::typeOneAreas()) {
    if (daktest::makeTestDb(base, kConnectedBlock, areas) != 0) return;
    conn = std::make_unique<daktest::TestDbConnection>(base, flags);
    seen.clear();
    dsmContextSetVoidFunction(ctx(), DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&collect));
  }
  bool ok() const { return conn && conn->status() == 0; }
  dsmContext* ctx() const { return conn->ctx(); }
  dbcontext* db() const { return conn->ctx()->pdbcontext; }
};

}  // namespace dak::envtest
