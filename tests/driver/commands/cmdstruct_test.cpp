// The structure tool's builddb row called in the test process, with the
// file system's reads through the system-call table: what another run may
// leave between builddb's checks and the moment it takes its mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/commands/cmdstruct.h"
#include "driver/commands/utlctx.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/exthdr_format.h"
#include "runtime/fileio.h"
#include "support/child.h"
#include "support/testdb.h"
#include "utilities/structure/mvcreate.h"

namespace dak {
namespace cmdstruct_test {
namespace {

namespace fs = std::filesystem;

// What the first read of a file does before it reads: leaves a builddb
// mark that nobody holds (a run that ended part-way) and a structure file,
// as a run ending between this run's checks and its mark would.
std::string gMark, gStruct;
ssize_t readAfterAnotherRun(int fd, void* buf, size_t n, off_t off) {
  if (!gMark.empty()) {
    std::ofstream(gMark, std::ios::binary) << "";
    std::ofstream(gStruct, std::ios::binary) << std::string(512, 'T');
    gMark.clear();
  }
  return ::pread(fd, buf, n, off);
}

// A builddb that finds, once its checks are done, a mark it did not make
// and a structure file: refused (6917) with the structure file as it was,
// and the mark, which says that structure file is not whole, left for the
// next builddb.
TEST(BuildDb, AMarkItDidNotMakeStaysWhenAStructureFileAppears) {
  daktest::ScratchDir dir;
  const std::string db = dir / "db";
  const std::string st = dir / "db.st";
  std::ofstream(st) << "b " << dir.path() << "\nd \"Schema Area\":6,32;1 " << dir.path() << "\n";
  char d1[4096] = "";
  ASSERT_TRUE(getD1Name(db.c_str(), st.c_str(), d1));
  EXTHDR hdr{};
  hdr.dbVersion = 8192 | 150;
  std::ofstream(d1, std::ios::binary).write(reinterpret_cast<const char*>(&hdr), sizeof hdr);

  dsmContext* ctx = nullptr;
  ASSERT_EQ(dsmContextCreate(&ctx), 0);
  ASSERT_EQ(dbContextInit(ctx), 0);
  dbutlctx u;
  u.databaseName.set(db);
  u.operand3.set(st);
  u.operand4.set(db + ".db");
  gMark = db + ".builddb";
  gStruct = db + ".db";
  utIo.pread = &readAfterAnotherRun;
  const int rc = dbusDakstrctBuildDb(ctx, &u);
  utIoReset();
  const bool hooked = gMark.empty();
  gMark.clear();
  dbContextDelete(ctx);
  dsmContextDelete(ctx);
  ASSERT_TRUE(hooked) << "builddb read nothing after its checks";
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(fs::exists(db + ".builddb")) << "the mark of the run that ended was removed";
  EXPECT_EQ(daktest::fileBytes(db + ".db"), std::string(512, 'T'));
}

}  // namespace
}  // namespace cmdstruct_test
}  // namespace dak
