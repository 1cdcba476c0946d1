// Memory checker: guard zones, stomp detection with its report and fatal
// end, the leak report, filters, options and the translation of frees. The
// checker's state is process-wide and its report lands in the current
// directory, so every case runs in a forked child in a scratch directory.
#include "runtime/memcheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "runtime/alloc.h"
#include "runtime/stpool.h"
#include "runtime/forkrun.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
namespace {

using daktest::Forked;
using daktest::runForked;

constexpr uint8_t kFront[8] = {20, 21, 22, 23, 20, 21, 22, 23};
constexpr uint8_t kBack[8] = {23, 22, 21, 20, 23, 22, 21, 20};

// One damaged guard per case: where the stray byte goes and the label the
// report must give it.
struct StompCase {
  const char* name;
  int offset;  // relative to the caller's address of a 10-byte block
  bool both;   // also damage the other zone
  const char* label;
};

// The line number a child printed as "LINE=n".
std::string lineOf(const std::string& out) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex("LINE=([0-9]+)"))) return m[1];
  return "?";
}

class StompTest : public ::testing::TestWithParam<StompCase> {};

TEST_P(StompTest, ReportsTheDamagedZoneAndEndsTheProcess) {
  const StompCase c = GetParam();
  Forked r = runForked([&] {
    CHILD_CHECK(utStartMemCheck(2, 0, nullptr) == 1);
    auto* keep = static_cast<char*>(UT_MALLOC(32));
    std::printf("LINE=%d\n", __LINE__ + 2);
    std::fflush(stdout);
    auto* p = static_cast<char*>(UT_MALLOC(10));
    // Inside the checker's guard bytes: the sanitizer sees a valid write.
    p[c.offset] = 'x';
    if (c.both) p[c.offset < 0 ? 10 : -1] = 'y';
    void* next = UT_MALLOC(4);  // the next tracked call checks every block
    (void)keep;
    (void)next;
    std::printf("NOT DETECTED\n");
  });
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out.find("NOT DETECTED"), std::string::npos);
  EXPECT_NE(r.out.find("Memory Checker: Memory stomp detected"), std::string::npos) << r.out;
  const std::string rep = r.report();
  EXPECT_NE(rep.find("QUORVANE MEMORY CHECKER"), std::string::npos) << rep;
  EXPECT_NE(rep.find("PID:  " + std::to_string(r.pid) + "\n"), std::string::npos);
  EXPECT_NE(rep.find("\nMemory stomp detected:\n"), std::string::npos) << rep;
  // label, recorded size (10 + 16), real start, line of the allocation, file
  const std::string allocLine = lineOf(r.out);
  std::regex line(std::string(c.label) + "\t26\t0x[0-9a-f]{8,}\t" + allocLine +
                  "\t[^\n]*memcheck_test\\.cpp\n");
  EXPECT_TRUE(std::regex_search(rep, line)) << rep;
  // Only the damaged block is listed.
  EXPECT_EQ(std::regex_search(rep, std::regex("\t32\t0x")), false) << rep;
  EXPECT_NE(rep.find("QUORVANE Memory checker stopped."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Zones, StompTest,
                         ::testing::Values(StompCase{"OneBytePastTheEnd", 10, false, "SUFX"},
                                           StompCase{"LastBackGuardByte", 17, false, "SUFX"},
                                           StompCase{"OneByteBeforeTheStart", -1, false, "PFRX"},
                                           StompCase{"FirstFrontGuardByte", -8, false, "PFRX"},
                                           StompCase{"BothZones", 10, true, "BOTH"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemCheck, StompFoundAtFreeAndAtStop) {
  // At the free of another block.
  Forked r = runForked([] {
    utStartMemCheck(2, 0, nullptr);
    auto* p = static_cast<char*>(UT_MALLOC(5));
    void* q = UT_MALLOC(5);
    p[5] = 0;
    UT_FREE(q);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.report().find("SUFX\t21\t"), std::string::npos) << r.report();
  // At the stop, when no tracked call came in between.
  Forked s = runForked([] {
    utStartMemCheck(2, 0, nullptr);
    auto* p = static_cast<char*>(UT_MALLOC(5));
    p[-2] = 0;
    utStopMemCheck(__FILE__, __LINE__);
  });
  EXPECT_EQ(s.status, 2);
  EXPECT_NE(s.report().find("PFRX\t21\t"), std::string::npos) << s.report();
}

TEST(MemCheck, GuardZonesSurroundTheCallersBytes) {
  Forked r = runForked([] {
    CHILD_CHECK(utStartMemCheck(2, 0, nullptr) == 1);
    for (uint32_t n : {0u, 1u, 7u, 8u, 100u}) {
      auto* p = static_cast<uint8_t*>(UT_MALLOC(n));
      CHILD_CHECK(std::memcmp(p - 8, kFront, 8) == 0);
      CHILD_CHECK(std::memcmp(p + n, kBack, 8) == 0);
      CHILD_CHECK(utMemChkFindBlock(nullptr, p - 8) == 1);
      CHILD_CHECK(utMemChkFindBlock(nullptr, p) == 0);
      std::memset(p, 0xee, n);  // the caller's whole range is usable
      UT_FREE(p);
    }
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
    CHILD_CHECK(utMemChkFlags == 0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.report().find("\nNo memory stomps detected.\n"), std::string::npos) << r.report();
}

TEST(MemCheck, LeakReportAtExit) {
  Forked r = runForked([&] {
    CHILD_CHECK(utStartMemCheck(1, 0, nullptr) == 1);
    utSetOptionMemCheck(2, 1);
    std::printf("LINE=%d\n", __LINE__ + 1);
    void* leaked = UT_MALLOC(24);
    void* freed = UT_MALLOC(7);
    UT_FREE(freed);
    utMemCheckFalseLeak();
    void* meant = UT_MALLOC(5);  // lives until exit on purpose
    (void)leaked;
    (void)meant;
    // The exit path stops the checker when a flag is set.
    if (utMemChkFlags) utStopMemCheck(__FILE__, __LINE__);
    std::fflush(nullptr);
    daktest::childExit(0);  // the leak is the point: no leak check of the child itself
  });
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string rep = r.report();
  EXPECT_NE(rep.find("\nMemory leaks detected:\n=====================\n\nSize\t\tLine\tFile\n"
                     "(bytes)\n" + std::string(80, '-') + "\n"),
            std::string::npos)
      << rep;
  std::regex leak("\n      24\t" + lineOf(r.out) + "\t[^\n]*memcheck_test\\.cpp\n");
  EXPECT_TRUE(std::regex_search(rep, leak)) << rep;
  EXPECT_EQ(rep.find("\n       7\t"), std::string::npos) << rep;  // freed in time
  // The false leak is not among the leaks but listed as known.
  size_t known = rep.find("\n\nKnown False Memory leaks:\n");
  ASSERT_NE(known, std::string::npos) << rep;
  EXPECT_EQ(rep.find("\n       5\t"), rep.find("\n       5\t", known)) << rep;
  EXPECT_NE(rep.find("\n       5\t", known), std::string::npos) << rep;
  EXPECT_NE(rep.find("QUORVANE Memory checker stopped."), std::string::npos);
}

TEST(MemCheck, NoLeakAndNoFalseLeakTexts) {
  Forked r = runForked([] {
    utStartMemCheck(1, 0, nullptr);
    utSetOptionMemCheck(2, 1);
    UT_FREE(UT_MALLOC(3));
    utStopMemCheck(__FILE__, __LINE__);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.report().find("\nNo memory leaks detected.\n\n"), std::string::npos);
  EXPECT_NE(r.report().find("\nNo false memory leaks detected.\n\n"), std::string::npos);
}

TEST(MemCheck, StartStopAndOptionRules) {
  Forked r = runForked([] {
    CHILD_CHECK(utStartMemCheck(3, 0, nullptr) == 0);
    CHILD_CHECK(utStartMemCheck(-1, 0, nullptr) == 0);
    CHILD_CHECK(utStartMemCheck(0, 0, nullptr) == 1);
    CHILD_CHECK(utMemChkFlags == 0);
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 0);  // nothing on
    CHILD_CHECK(utStartMemCheck(1, 0, nullptr) == 1);
    CHILD_CHECK(utStartMemCheck(1, 0, nullptr) == 0);
    CHILD_CHECK(utStartMemCheck(2, 0, nullptr) == 0);
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);

    CHILD_CHECK(utSetOptionMemCheck(4, 1) == 0);
    CHILD_CHECK(utSetOptionMemCheck(0, 1) == 0);
    CHILD_CHECK(utSetOptionMemCheck(1, -1) == 0);
    CHILD_CHECK(utSetOptionMemCheck(2, 32768) == 1);
    // Forced checks: interval 1 runs every call, 3 every third, a stored 0
    // (bit 15 set) none.
    CHILD_CHECK(utStartMemCheck(2, 0, nullptr) == 1);
    CHILD_CHECK(utCheckMemStomp(__FILE__, __LINE__) == 0);
    CHILD_CHECK(utSetOptionMemCheck(1, 1) == 1);
    CHILD_CHECK(utCheckMemStomp(__FILE__, __LINE__) == 1);
    CHILD_CHECK(utSetOptionMemCheck(1, 3) == 1);
    CHILD_CHECK(utCheckMemStomp(__FILE__, __LINE__) == 0);
    CHILD_CHECK(utCheckMemStomp(__FILE__, __LINE__) == 0);
    CHILD_CHECK(utCheckMemStomp(__FILE__, __LINE__) == 1);
    CHILD_CHECK(utSetOptionMemCheck(1, 32768) == 1);
    CHILD_CHECK(utCheckMemStomp(__FILE__, __LINE__) == 0);
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(MemCheck, FilterTracksOnlyMatchingFiles) {
  Forked r = runForked([] {
    CHILD_CHECK(utStartMemCheck(2, 0, "zz") == 1);
    auto* p = static_cast<char*>(ut_malloc(8, "/src/zzmod.cpp", 1));
    auto* q = static_cast<char*>(ut_malloc(8, "/src/zy.cpp", 2));
    auto* s = static_cast<char*>(ut_malloc(8, "zz/other.cpp", 3));  // the last component counts
    CHILD_CHECK(utMemChkFindBlock(nullptr, p - 8) == 1);
    CHILD_CHECK(utMemChkFindBlock(nullptr, q) == 0);
    CHILD_CHECK(utMemChkFindBlock(nullptr, s) == 0);
    // Untracked blocks carry no guards: their callers get the real start.
    std::memset(q, 1, 8);
    std::memset(s, 1, 8);
    ut_free(q, __FILE__, __LINE__);
    ut_free(s, __FILE__, __LINE__);
    ut_free(p, __FILE__, __LINE__);
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(MemCheck, FreesAndReallocsAcrossTheCheckersLife) {
  Forked r = runForked([] {
    // Allocated before the start: freed at its own address.
    auto* before = static_cast<char*>(UT_MALLOC(16));
    auto* grow = static_cast<char*>(UT_MALLOC(16));
    std::memcpy(grow, "0123456789abcdef", 16);
    CHILD_CHECK(utStartMemCheck(2, 0, nullptr) == 1);
    UT_FREE(before);
    // An untracked block grown under stomp checking keeps its data.
    auto* g = static_cast<char*>(UT_REALLOC(grow, 4000));
    CHILD_CHECK(std::memcmp(g, "0123456789abcdef", 16) == 0);
    CHILD_CHECK(utMemChkFindBlock(nullptr, g - 8) == 1);
    // A tracked block grown and shrunk keeps its data and its guards.
    g = static_cast<char*>(UT_REALLOC(g, 20));
    CHILD_CHECK(std::memcmp(g, "0123456789abcdef", 16) == 0);
    CHILD_CHECK(std::memcmp(g + 20, kBack, 8) == 0);
    // Outstanding after the stop: frees are still translated.
    auto* kept = static_cast<char*>(UT_MALLOC(12));
    std::memcpy(kept, "kept", 5);
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
    CHILD_CHECK(utMemChkFlags == MC_SAVED);
    auto* k2 = static_cast<char*>(UT_REALLOC(kept, 64));  // moved off its guard
    CHILD_CHECK(std::strcmp(k2, "kept") == 0);
    UT_FREE(k2);
    UT_FREE(g);
    CHILD_CHECK(utMemChkFlags == MC_SAVED);
    // A later start may track again beside the saved blocks.
    CHILD_CHECK(utStartMemCheck(1, 0, nullptr) == 1);
    UT_FREE(UT_MALLOC(3));
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

// A grow that cannot be had gives null and leaves the caller's block as it
// was: its data, its guards, and its record, so that its later free is
// still translated to the real start and checked. (A size whose guards
// pass 32 bits is refused before any allocation is asked for.)
TEST(MemCheck, AFailedReallocLeavesTheBlockWholeAndTracked) {
  Forked r = runForked([] {
    CHILD_CHECK(utStartMemCheck(2, 0, nullptr) == 1);
    auto* p = static_cast<char*>(UT_MALLOC(16));
    std::memcpy(p, "0123456789abcdef", 16);
    CHILD_CHECK(utMemChkFindBlock(nullptr, p - 8) == 1);
    CHILD_CHECK(UT_REALLOC(p, UINT32_MAX - 4) == nullptr);
    CHILD_CHECK(std::memcmp(p, "0123456789abcdef", 16) == 0);
    CHILD_CHECK(std::memcmp(p + 16, kBack, 8) == 0);
    CHILD_CHECK(utMemChkFindBlock(nullptr, p - 8) == 1);
    CHILD_CHECK(utCheckMemStomp(__FILE__, __LINE__) == 0);
    UT_FREE(p);
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.report().find("Memory leaks detected"), std::string::npos) << r.report();
}

TEST(MemCheck, TraceLinesWithOption3) {
  Forked r = runForked([] {
    utSetOptionMemCheck(3, 1);
    utStartMemCheck(2, 0, nullptr);
    void* p = ut_malloc(4, "t.cpp", 7);
    ut_free(p, "t.cpp", 9);
    utStopMemCheck(__FILE__, __LINE__);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string rep = r.report();
  EXPECT_TRUE(std::regex_search(rep, std::regex("\n?1 Alloc 0x[0-9a-f]{8,} len 20 t\\.cpp at 7\n")))
      << rep;
  EXPECT_TRUE(std::regex_search(rep, std::regex("Free 0x[0-9a-f]{8,} t\\.cpp 9\n"))) << rep;
}

TEST(MemCheck, AppendKeepsAnEarlierReport) {
  Forked r = runForked([] {
    utStartMemCheck(1, 0, nullptr);
    utStopMemCheck(__FILE__, __LINE__);
    utStartMemCheck(1, 1, nullptr);
    utStopMemCheck(__FILE__, __LINE__);
    utStartMemCheck(1, 0, nullptr);
    utStopMemCheck(__FILE__, __LINE__);
    utStartMemCheck(1, 1, nullptr);
    utStopMemCheck(__FILE__, __LINE__);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string rep = r.report();
  size_t n = 0;
  for (size_t at = rep.find("QUORVANE MEMORY CHECKER"); at != std::string::npos;
       at = rep.find("QUORVANE MEMORY CHECKER", at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << rep;  // the third run truncated, the fourth appended
}

TEST(MemCheck, UnopenableReportIsNotFatal) {
  Forked r = runForked([] {
    ::mkdir(("memchk" + std::to_string(::getpid()) + ".log").c_str(), 0755);
    utStartMemCheck(2, 0, nullptr);
    UT_FREE(UT_MALLOC(8));
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Memory Checker: Could not open memchk"), std::string::npos) << r.out;
}

// The report's name is predictable and lies in the working folder: a link
// or a named pipe someone put there is refused, not followed (the linked
// file truncated) or waited on for ever.
TEST(MemCheck, AReportNameThatIsNoPlainFileIsRefused) {
  for (bool fifo : {false, true}) {
    Forked r = runForked([fifo] {
      ::alarm(daktest::kHangMs / 1000);  // a report open that blocks ends the child
      const std::string name = "memchk" + std::to_string(::getpid()) + ".log";
      {
        std::ofstream v("victim");
        v << "precious";
      }
      if (fifo) {
        CHILD_CHECK(::mkfifo(name.c_str(), 0600) == 0);
      } else {
        CHILD_CHECK(::symlink("victim", name.c_str()) == 0);
      }
      utStartMemCheck(1, 0, nullptr);
      utStopMemCheck(__FILE__, __LINE__);
      std::ifstream v("victim");
      std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
      CHILD_CHECK(kept == "precious");
    });
    EXPECT_EQ(r.status, 0) << (fifo ? "fifo: " : "link: ") << r.out;
    EXPECT_NE(r.out.find("Memory Checker: Could not open memchk"), std::string::npos)
        << (fifo ? "fifo: " : "link: ") << r.out;
  }
}

// A plain file at the report's name is written only when it is this
// process's own and has no other name: a hard link to another file, or a
// file another user left there, is neither truncated nor written through.
TEST(MemCheck, AReportNameOfAnotherFileOrUserIsNotWritten) {
  for (const char* kind : {"hardlink", "otheruser", "otheruser-append"}) {
    const bool other = std::strncmp(kind, "otheruser", 9) == 0;
    if (other && ::geteuid() != 0) continue;  // chown needs the rights
    Forked r = runForked([kind, other] {
      ::alarm(daktest::kHangMs / 1000);
      const std::string name = "memchk" + std::to_string(::getpid()) + ".log";
      const std::string kept = other ? name : std::string("victim");
      {
        std::ofstream v(kept);
        v << "precious";
      }
      if (other) {
        CHILD_CHECK(::chown(name.c_str(), 65534, 65534) == 0);
        CHILD_CHECK(::chmod(name.c_str(), 0666) == 0);
      } else {
        CHILD_CHECK(::link("victim", name.c_str()) == 0);
      }
      utStartMemCheck(1, std::strcmp(kind, "otheruser-append") == 0 ? 1 : 0, nullptr);
      utStopMemCheck(__FILE__, __LINE__);
      std::ifstream v(kept);
      std::string got((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
      CHILD_CHECK(got == "precious");
    });
    EXPECT_EQ(r.status, 0) << kind << ": " << r.out;
    EXPECT_NE(r.out.find("Memory Checker: Could not open memchk"), std::string::npos)
        << kind << ": " << r.out;
  }
}

TEST(MemCheck, PoolPiecesAreGuardedAndChecked) {
  Forked ok = runForked([] {
    utStartMemCheck(2, 0, nullptr);
    stpool pool;
    stInitPool(&pool, 0);
    void* a = ST_RENT(&pool, 10);
    void* b = ST_RENT(&pool, 10);
    void* g = ST_GET(&pool, 10);
    std::memset(a, 1, 10);
    std::memset(b, 2, 10);
    std::memset(g, 3, 10);
    ST_VACATE(&pool, a);
    ST_VACATE(&pool, b);
    void* c = ST_RENT(&pool, 40);  // the merged space of both, guards included
    std::memset(c, 4, 40);
    ST_VACATE(&pool, c);
    st_free(&pool, __FILE__, __LINE__);
    CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
  });
  EXPECT_EQ(ok.status, 0) << ok.out;
  Forked bad = runForked([] {
    utStartMemCheck(2, 0, nullptr);
    stpool pool;
    stInitPool(&pool, 0);
    auto* a = static_cast<char*>(ST_RENT(&pool, 16));
    a[24] = 'x';  // past the piece's tag, into its back guard
    ST_VACATE(&pool, a);
  });
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_NE(bad.report().find("SUFX\t"), std::string::npos) << bad.report();
}

}  // namespace
// A block resized to no bytes stays a block of its own, in every mode of
// the checker: the system's realloc frees it for a size of 0 and answers
// null, which this family's contract reads as "failed, the old block is
// still the caller's", so the caller's later free of it (and, under the
// checker, the record put back for it) was a second free. Off, leaks and
// stomps: the resized block is freed once and nothing is reported.
TEST(MemCheck, ReallocToNoBytesKeepsABlockOfItsOwn) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Forked r = runForked([&] {
      if (mode) CHILD_CHECK(utStartMemCheck(mode, 0, nullptr) == 1);
      for (uint32_t first : {1u, 40u, 4000u}) {
        void* p = UT_MALLOC(first);
        CHILD_CHECK(p != nullptr);
        void* q = UT_REALLOC(p, 0);
        CHILD_CHECK(q != nullptr);  // null would leave p, already freed, with the caller
        q = UT_REALLOC(q, 16);      // and it grows again as any block does
        CHILD_CHECK(q != nullptr);
        std::memset(q, 'z', 16);
        UT_FREE(q);
      }
      if (mode) CHILD_CHECK(utStopMemCheck(__FILE__, __LINE__) == 1);
    });
    EXPECT_EQ(r.status, 0) << "signal " << r.signal << "\n" << r.out;
    if (mode == 1) {
      EXPECT_NE(r.report().find("No memory leaks detected."), std::string::npos) << r.report();
    }
    if (mode == 2) {
      EXPECT_NE(r.report().find("No memory stomps detected."), std::string::npos) << r.report();
    }
  }
}

}  // namespace dak
