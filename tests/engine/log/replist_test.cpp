// The replication transaction list of a replicated database's warm start:
// when it cannot be rented the open fails with 12086. The full open rents
// it before it stamps anything, so the refused database is byte for byte
// as it was (compared by cmp); a clean open or a database without
// replication rents nothing. The warm start reached without a rented list
// (the log opened on its own) asks for 24 + 8 x mask bytes of the
// transaction table it made, and fails the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbenv.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rltm.h"
#include "engine/storage/bmflush.h"
#include "logtest.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/testdb.h"

using namespace dak;
namespace fs = std::filesystem;

// Its own namespace: the folder's test files are compiled as one unit.
namespace replist_test {

namespace {

// A full open that skips the replication admission (which this build
// refuses for any replicated database).
constexpr uint32_t kFullOpen = 0x1 | DBOPEN_FULL | DBOPEN_NOREPLCHECK;

// The rents the seam saw, and whether it lets them through.
std::vector<uint64_t> gAsked;
bool gFail = true;
bool gPrint = false;  // each rent said on standard output at once
void* (*gRealRent)(dsmContext*, uint64_t) = nullptr;

void* seamRent(dsmContext* ctx, uint64_t bytes) {
  gAsked.push_back(bytes);
  if (gPrint) {
    std::printf("RENT %llu\n", static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
  }
  return gFail ? nullptr : gRealRent(ctx, bytes);
}

// Installs the seam for one scope.
struct Seam {
  explicit Seam(bool fail) {
    gAsked.clear();
    gFail = fail;
    gRealRent = rlReplListRent;
    rlReplListRent = &seamRent;
  }
  ~Seam() { rlReplListRent = gRealRent; }
};

bool contains(const std::vector<int>& v, int n) {
  for (int x : v)
    if (x == n) return true;
  return false;
}

// Writes the master block's state (offset 28) and replication byte (202)
// into block 1 of the schema extent (1024-byte blocks), as Python packs
// them; a state of -1 is left as it is.
void patchMaster(const std::string& base, int state, int repl) {
  // The patch stands for the state a session left: the crashed session's
  // double-write file, which holds the master block as it was written
  // before the patch, would put that back at the next lock.
  std::filesystem::remove(base + ".dw");
  daktest::python(
      "import struct, sys\n"
      "path, state, repl = sys.stdin.read().split()\n"
      "f = open(path, 'r+b')\n"
      "if int(state) >= 0:\n"
      "    f.seek(1024 + 28); f.write(struct.pack('=H', int(state)))\n"
      "f.seek(1024 + 202); f.write(struct.pack('=B', int(repl)))\n"
      "f.close()\n",
      daktest::extentPath(base, 6, 1) + " " + std::to_string(state) + " " + std::to_string(repl));
}

// Every file of the database (log and lock file aside) copied aside, to be
// compared with cmp afterwards.
std::vector<std::pair<std::string, std::string>> keepCopies(const std::string& base,
                                                            const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& [name, bytes] : daktest::databaseFiles(base)) {
    const std::string copy = dir + "/kept." + name;
    fs::copy_file(fs::path(base).parent_path() / name, copy, fs::copy_options::overwrite_existing);
    copies.emplace_back((fs::path(base).parent_path() / name).string(), copy);
  }
  return copies;
}

}  // namespace

// A database whose process ended without closing it after a full open:
// its master block says open and its log is live.
void crashAfterOpen(const std::string& base) {
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
}

// A database left open by a crash with a live log, replicated as a
// source, a target or both (opened past the replication admission): the
// refused rent fails the open with 12086 and changes no byte of the
// database, nor leaves its lock file; the rent asked for the largest
// table's list. A database without replication, one left open over a
// truncated log, or one closed cleanly (both open clean) rents nothing
// and opens.
TEST(ReplicationList, AnOpenThatCannotRentItChangesNothing) {
  enum How { kCrashed, kOpenTruncated, kClosed };
  struct Case {
    const char* name;
    How how;
    int repl;
    bool refused;
  } cases[] = {
      {"crashed source", kCrashed, 0x1, true},
      {"crashed target", kCrashed, 0x2, true},
      {"crashed source and target", kCrashed, 0x3, true},
      {"crashed, no replication", kCrashed, 0x0, false},
      {"crashed, other bits only", kCrashed, 0x4, false},
      {"left open over a truncated log, source", kOpenTruncated, 0x1, false},
      {"closed cleanly, source", kClosed, 0x1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daktest::ScratchDir dir;
    const std::string base = dir / "repl";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    if (c.how == kCrashed) {
      crashAfterOpen(base);
      if (HasFatalFailure()) return;
    }
    patchMaster(base, c.how == kClosed ? -1 : 1, c.repl);
    fs::create_directory(dir / "kept");
    const auto copies = keepCopies(base, dir / "kept");
    ASSERT_FALSE(copies.empty());
    Seam seam(true);
    {
      daktest::TestDbConnection conn(base, kFullOpen);
      EXPECT_EQ(conn.status() != 0, c.refused) << conn.status();
      EXPECT_EQ(contains(conn.messages(), 12086), c.refused)
          << ::testing::PrintToString(conn.messages());
      if (c.refused) {
        ASSERT_EQ(gAsked.size(), 1u);
        // The largest table: 32000 slots, a mask of 32767.
        EXPECT_EQ(gAsked[0], 24u + 8u * 32767u);
      } else {
        EXPECT_TRUE(gAsked.empty());
      }
    }
    if (c.refused) {
      EXPECT_FALSE(fs::exists(base + ".lk"));
      for (const auto& [file, copy] : copies) {
        const daktest::RunResult r = daktest::run({"/usr/bin/cmp", file, copy}, {}, "");
        EXPECT_EQ(r.status, 0) << file << ": " << r.out << r.err;
      }
    }
  }
}

// When the pool lets the rent through, the open rents the list once (the
// warm start takes what the open reserved) and goes on to the replication
// fix-up, which this build does not have: the engine refuses (17260) and
// the connect's bracket answers -20033.
TEST(ReplicationList, ARentedListIsTakenByTheWarmStart) {
  daktest::ScratchDir dir;
  const std::string base = dir / "repl";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  crashAfterOpen(base);
  if (HasFatalFailure()) return;
  patchMaster(base, 1, 0x1);
  daktest::ForkedEnd end = daktest::forkChild([&] {
    Seam seam(false);
    gPrint = true;
    daktest::TestDbConnection conn(base, kFullOpen);
    std::printf("STATUS %d 17260 %d 12086 %d\n", conn.status(),
                int(contains(conn.messages(), 17260)), int(contains(conn.messages(), 12086)));
  });
  const std::string once = "RENT " + std::to_string(24 + 8 * 32767) + "\n";
  EXPECT_NE(end.out.find(once), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RENT "), end.out.rfind("RENT ")) << "rented twice: " << end.out;
  EXPECT_NE(end.out.find("STATUS -20033 17260 1 12086 0"), std::string::npos) << end.out;
}

namespace {

struct MasterPool : logtest::MasterPool {
  MasterPool() : logtest::MasterPool(1024, 16) { closedCleanly(); }
  void freshOpen() {
    lp.p.env.pub.integ = 0;
    rlsetc(ctx);
    lp.p.env.pub.integ = 1;
    ASSERT_EQ(rlseto(ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(lp.p.env.numbers());
  }
};

}  // namespace

// The log's open reached without a rented list (no full open before it)
// rents one for the table the warm start made: 24 + 8 x its mask bytes,
// capacity mask + 1 in the header; refused, the open fails with 12086.
TEST(ReplicationList, TheWarmStartRentsForItsTableOrFails) {
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      MasterPool m;
      m.freshOpen();
      rlsetc(m.ctx);
      m.mb->mb_dbstate = DBOPEN;
      m.mb->mb_replEnabled = 0x1;
      CHILD_CHECK(bmFlushMasterblock(m.ctx) == 0);
      m.lp.p.env.messages.clear();
      m.lp.p.env.echo = true;
      Seam seam(fail);
      const int rc = rlseto(m.ctx, RLOPEN_LOGS);
      const tmtbl* t = tmTable(m.ctx);
      CHILD_CHECK(t != nullptr);
      CHILD_CHECK(gAsked.size() == 1);
      CHILD_CHECK(gAsked[0] == 24u + 8u * uint64_t(t->mask));
      std::printf("RC %d COUNT %d\n", rc, m.lp.p.env.count(12086));
    });
    if (fail) {
      EXPECT_EQ(end.status, 0) << end.out;
      EXPECT_NE(end.out.find("RC -1 COUNT 1"), std::string::npos) << end.out;
    } else {
      // Rented, the warm start goes on to the fix-up this build lacks.
      EXPECT_NE(end.status, 0) << end.out;
      EXPECT_EQ(end.out.find("RC "), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("MSG 17260"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("MSG 12086"), std::string::npos) << end.out;
    }
  }
}

}  // namespace replist_test

namespace replist_test {

// An open refused in the warm start (the list not rented), then the same
// context opened again once the refusal is gone, as a caller that retries
// does: the failed open leaves no recovery under way and no trace in the
// -bithold threshold (megabytes, converted to blocks by each open: the
// crash road set it aside for the recovery and lost it, the reopen road
// left it converted and the next open converted it again, 1,024 times
// higher), and the second open recovers the committed change.
TEST(ReplicationList, AnOpenRefusedInTheWarmStartLeavesTheNextOpenWhole) {
  struct Case {
    const char* name;
    uint16_t state, flags;
    bool redo;
  } cases[] = {
      {"left open with a live log", DBOPEN, 0x4, true},
      {"closed with the log kept", DBCLOSED, 0x6000, false},
  };
  // -bithold 1 (MB) in 1 KiB blocks, less one 16 KiB cluster.
  constexpr int64_t kThresholdBlocks = 1048576 / 1024 - 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterPool m;
    m.freshOpen();
    ASSERT_EQ(tmstrt(m.ctx), 0);
    logtest::logChange(m.ctx);
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    rlsetc(m.ctx);
    m.mb->mb_dbstate = c.state;
    m.mb->mb_flags = c.flags;
    m.mb->mb_replEnabled = 0x1;
    ASSERT_EQ(bmFlushMasterblock(m.ctx), 0);
    m.lp.p.env.pub.bithold = 1;
    m.lp.p.env.messages.clear();
    {
      Seam seam(true);
      EXPECT_EQ(rlseto(m.ctx, RLOPEN_LOGS), -1);
    }
    EXPECT_EQ(m.lp.p.env.count(12086), 1);
    EXPECT_EQ(rlGetWarmStartState(m.ctx), 0);
    EXPECT_EQ(m.lp.p.env.pub.bithold, 1);
    m.mb->mb_replEnabled = 0;
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    EXPECT_EQ(m.lp.p.env.pub.bithold, kThresholdBlocks);
    EXPECT_EQ(m.lp.p.env.count(7161), c.redo ? 1 : 0);
    EXPECT_EQ(rlBiCtl(m.ctx)->logOpen, 1);
    EXPECT_EQ(rlGetWarmStartState(m.ctx), 0);
    // The committed change, and one after the open, in the log read back.
    ASSERT_EQ(tmstrt(m.ctx), 0);
    logtest::logChange(m.ctx);
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    int changes = 0;
    for (const logtest::Rec& rec : m.lp.readBack().notes) changes += rec.code == 82;
    EXPECT_EQ(changes, 2);
  }
}

}  // namespace replist_test
