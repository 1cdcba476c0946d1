// The handle table, and a background detach in which the parent ends and
// the child carries on.
#include "driver/handle.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/msg/procflags.h"
#include "runtime/alloc.h"
#include "support/child.h"
#include "support/forked.h"

using namespace dak;

namespace {

// Every test starts on a fresh table, so the first number createHandle gives is 1000, and the
// tests rely on that. TearDown may follow a test that has already freed the table, since
// freeHandles does nothing without one.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(initHandle(), 0); }
  void TearDown() override { freeHandles(); }
};

TEST_F(HandleTest, NumbersCountUpAndTheKeyTellsRecordsApart) {
  int a = 1, b = 2, c = 3;
  uint64_t h1 = createHandle(&a, 7);
  uint64_t h2 = createHandle(&b, 7);
  EXPECT_EQ(h1, 1000u);
  EXPECT_EQ(h2, 1001u);
  EXPECT_EQ(getHandle(h1, 7), &a);
  EXPECT_EQ(getHandle(h2, 7), &b);
  EXPECT_EQ(getHandle(h1, 8), nullptr) << "wrong key";
  // The same handle under another key is another record.
  ASSERT_EQ(storeHandle(h1, &c, 9), 0);
  EXPECT_EQ(getHandle(h1, 7), &a);
  EXPECT_EQ(getHandle(h1, 9), &c);
  // Handles 8192 apart share a bucket and stay apart.
  ASSERT_EQ(storeHandle(h1 + 8192, &b, 7), 0);
  EXPECT_EQ(getHandle(h1 + 8192, 7), &b);
  EXPECT_EQ(getHandle(h1, 7), &a);
  EXPECT_EQ(freeHandle(h1, 7), 0);
  EXPECT_EQ(getHandle(h1, 7), nullptr);
  EXPECT_EQ(getHandle(h1, 9), &c);
  EXPECT_EQ(getHandle(h1 + 8192, 7), &b);
  EXPECT_EQ(freeHandle(h1, 7), -1) << "already gone";
  EXPECT_EQ(freeHandle(5555, 0), -1);
}

TEST_F(HandleTest, SmallNumbersStandForThemselves) {
  int x = 0;
  ASSERT_EQ(storeHandle(20, &x, 0), 0);
  // Numbers 15 to 35 come back as pointers of the same value under any key, so the record stored
  // under 20 is never found. 14, 36 and 0 lie outside the range and have no record, hence null.
  for (uint64_t h = 15; h <= 35; ++h)
    EXPECT_EQ(getHandle(h, 123), reinterpret_cast<void*>(h)) << h;
  EXPECT_EQ(getHandle(14, 0), nullptr);
  EXPECT_EQ(getHandle(36, 0), nullptr);
  EXPECT_EQ(getHandle(0, 0), nullptr);
}

TEST_F(HandleTest, InsertHandleAndFreeHandles) {
  int x = 0;
  auto* rec = static_cast<HandleRec*>(UT_MALLOC(sizeof(HandleRec)));
  *rec = {&x, 4242, 5, nullptr};
  insertHandle(rec);
  EXPECT_EQ(getHandle(4242, 5), &x);
  // With 8192 buckets, 20000 handles force chains: 1000, 9192 and 17384 share one. The count also
  // passes 4242 (at i = 3242), which stays apart from the inserted record because the keys are
  // 3242 and 5.
  for (int i = 0; i < 20000; ++i) createHandle(&x, i);
  EXPECT_EQ(getHandle(1000 + 19999, 19999), &x);
  freeHandles();
  EXPECT_EQ(HandleTbl, nullptr);
  EXPECT_EQ(getHandle(1000, 0), nullptr);
  // The small numbers are answered even when there is no table.
  EXPECT_EQ(getHandle(20, 0), reinterpret_cast<void*>(20));
  EXPECT_EQ(createHandle(&x, 0), 0u) << "no table, no handle";
  EXPECT_EQ(storeHandle(2000, &x, 0), -1);
  freeHandles();  // no table: nothing happens
  // A new table starts again at 1000.
  ASSERT_EQ(initHandle(), 0);
  EXPECT_EQ(createHandle(&x, 0), 1000u);
}

// A missing file gives an empty string, so the numbers read from it below stay 0 and the check on
// pid fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Background, ParentEndsAndTheChildCarriesOn) {
  char tmpl[] = "/tmp/dakbgXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string out = dir + "/alive";

  const daktest::ForkedEnd end = daktest::forkChild([&] {
    // The process that goes into the background.
    zdebug = 0;
    drmakedaemon();
    // Only the background child gets here.
    pid_t parent = ::getppid();
    // The parent's id has to be read before this call: once the parent ends, getppid names
    // whichever process adopted the child.
    drkillparent("/dev/null");
    // Writes once its parent has gone (this child then has another), or
    // at the hang bound, when the check below names the parent that stayed.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
    while (::getppid() == parent && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Written under another name and then renamed, so the waiting test never reads a half-written
    // line. The temporary stream closes at the end of this statement, before the rename.
    std::ofstream(out + ".tmp") << ::getpid() << " " << parent << " " << ::getppid() << " "
                                << ::getpgrp() << "\n";
    std::rename((out + ".tmp").c_str(), out.c_str());
    daktest::childExit(0);
  });
  const pid_t starter = end.pid;
  ASSERT_GT(starter, 0);
  ASSERT_EQ(end.signal, 0) << "the parent was ended by signal " << end.signal;
  EXPECT_EQ(end.status, 0) << end.out;
  // The child writes after its parent has gone.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  // The writer is a grandchild of the test, which cannot wait for it by pid, so the test polls for
  // its file.
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream in(slurp(out));
  long pid = 0, parent = 0, parentAfter = 0, group = 0;
  in >> pid >> parent >> parentAfter >> group;
  EXPECT_GT(pid, 0) << "the background child did not write";
  EXPECT_EQ(parent, starter);
  EXPECT_NE(parentAfter, starter) << "the child outlived its parent";
  EXPECT_EQ(group, pid) << "the child leads a process group of its own";
  std::filesystem::remove_all(dir);
}

TEST(Background, ZdebugStaysInTheForeground) {
  zdebug = 1;
  pid_t before = ::getpid();
  drmakedaemon();
  EXPECT_EQ(::getpid(), before);
  // With no children at all waitpid gives -1; a child still running would give 0.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child was made";
  // Set to 1 first so that the 0 below can only come from drkillparent.
  srvfgnd = 1;
  drkillparent("/dev/null");
  EXPECT_EQ(srvfgnd, 0);
  EXPECT_EQ(spare_files[0], -1);
  // The flag is global to the process, so it is put back for later tests.
  zdebug = 0;
}

TEST(Background, CheckTermAndCloseFiles) {
  srvfgnd = 0;
  drCheckTerm();
  EXPECT_EQ(srvfgnd, 1);
  srvfgnd = 0;
  // Run in a child because drCloseFiles would close the test program's own descriptors too.
  const daktest::ForkedEnd end = daktest::forkChild([] {
    int p[2];
    if (::pipe(p) != 0) daktest::childExit(2);
    drCloseFiles();
    // Status 0 needs both pipe ends closed and descriptor 2 still open; 1 means either failed, 2
    // that no pipe could be made.
    daktest::childExit(::fcntl(p[0], F_GETFD) == -1 && ::fcntl(p[1], F_GETFD) == -1 && ::fcntl(2, F_GETFD) != -1 ? 0 : 1);
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

}  // namespace
