// The default structure description file and the create road up to the
// read: the two lines and their mode, an existing file left alone, and
// mvDbCreate's validation (the structure file made with the database
// files' mode; nothing read gives 2; a missing directory 12611).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <cstring>

#include "sttest.h"
#include "support/child.h"
#include "support/failio.h"
#include "support/forked.h"
#include "runtime/fileio.h"
#include "runtime/msg/msgout.h"
#include "runtime/replacefile.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/mvfile.h"
#include "utilities/structure/stfile.h"
#include "engine/storage/exthdr_format.h"

using namespace sttest;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

}  // namespace

TEST(StWrite, DefaultFileHoldsTwoLines) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  const mode_t old = ::umask(0);
  EXPECT_EQ(mvCreateStFile(nullptr, s.path("sales.st").c_str(), 0), 0);
  ::umask(old);
  EXPECT_EQ(slurp(s.path("sales.st")),
            "d " + s.path("sales") + ".d1\nb " + s.path("sales") + ".b1\n");
  EXPECT_EQ(modeOf(s.path("sales.st")), 0644u);
  // An existing file is kept as it is.
  s.write("mine.st", "b .\n");
  EXPECT_EQ(mvCreateStFile(nullptr, s.path("mine.st").c_str(), 0), 0);
  EXPECT_EQ(slurp(s.path("mine.st")), "b .\n");
  // The lines carry the path whole, at most 74 characters of it: a longer
  // one is refused (17992) and nothing is written, since cut it would name
  // other files than the database's.
  const std::string longName = s.path(std::string(120, 'n') + ".st");
  {
    daktest::Captured out;
    EXPECT_EQ(mvCreateStFile(nullptr, longName.c_str(), 0), -1);
    EXPECT_EQ(numbersIn(out.take()), (std::vector<int>{17992}));
  }
  EXPECT_FALSE(std::filesystem::exists(longName));
  // At the bound: a path of 74 characters is kept whole, one of 75 refused.
  for (const size_t length : {size_t{74}, size_t{75}}) {
    SCOPED_TRACE(length);
    const std::string base = s.path(std::string(length - s.dir.size() - 1, 'm'));
    ASSERT_EQ(base.size(), length);
    daktest::Captured out;
    const int rc = mvCreateStFile(nullptr, (base + ".st").c_str(), 0);
    if (length == 74) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(slurp(base + ".st"), "d " + base + ".d1\nb " + base + ".b1\n");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(numbersIn(out.take()), (std::vector<int>{17992}));
      EXPECT_FALSE(std::filesystem::exists(base + ".st"));
    }
  }
  // A directory that is not there: 609.
  daktest::Captured out;
  EXPECT_EQ(mvCreateStFile(nullptr, s.path("no/x.st").c_str(), 0), -1);
  EXPECT_EQ(numbersIn(out.take()), (std::vector<int>{609}));
}

// What the writer writes the reader reads back as the same two files,
// whatever the folder's name holds: a blank or a tab cut an unquoted path
// short and the rest of the line was taken for its type. A name no line
// can carry (a line end; a carriage return, which is read as a blank; a
// double quote beside a blank) is refused (17897) and nothing written.
TEST(StWrite, WhatIsWrittenIsReadBackAsTheSameFiles) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  for (const std::string folder : {"plain", "with blank", "with\ttab", "bang!", "!lead",
                                   "q\"uote", "#hash"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(::mkdir(s.path(folder).c_str(), 0700), 0);
    const std::string base = s.path(folder + "/sales");
    {
      daktest::Captured out;
      ASSERT_EQ(mvCreateStFile(nullptr, (base + ".st").c_str(), 0), 0) << out.take();
    }
    mvstSettings = {};
    const Read r = readSt(s, slurp(base + ".st"), MVRD_CREATE, 1, 4096, base);
    ASSERT_EQ(r.rc, 2) << r.text;
    // Before-image extents come back first.
    EXPECT_EQ(std::string(r.records[0].path), base + ".b1");
    EXPECT_EQ(std::string(r.records[1].path), base + ".d1");
    EXPECT_EQ(r.records[1].areaNumber, 6u);
  }
  for (const std::string folder : {"line\nend", "cr\rin", "q\" blank"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(::mkdir(s.path(folder).c_str(), 0700), 0);
    const std::string st = s.path(folder + "/sales.st");
    daktest::Captured out;
    EXPECT_EQ(mvCreateStFile(nullptr, st.c_str(), 0), -1);
    EXPECT_EQ(numbersIn(out.take()), (std::vector<int>{17897}));
    EXPECT_FALSE(std::filesystem::exists(st));
  }
}

// A description file that did not reach the disk whole is reported with
// the file layer's message for what failed (the folder: 609; no room: 291;
// too large: 303; a seek: 163; another write or a close that finds written
// data lost: 290), never as a failed creation, and nothing is left at its
// name nor beside it: the lines go to a new file that takes the name only
// once it is whole. The write failures end the process, as the file layer's
// do; the exit road removes the new file.
TEST(StWrite, AFileNotWrittenWholeIsReportedAndLeavesNothing) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  const std::string path = s.path("sales.st");
  struct Case {
    const char* what;
    std::function<void()> fail;
    int message;
  };
  static int failErr = 0;
  // Only the description file's own descriptor fails: the messages are
  // written as well.
  static const auto ours = [](int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strstr(target, "sales.st") != nullptr;
  };
  const auto failWrites = [](int err) {
    failErr = err;
    dak::utIo.write = [](int fd, const void* b, size_t n) -> ssize_t {
      if (!ours(fd)) return ::write(fd, b, n);
      errno = failErr;
      return -1;
    };
  };
  const auto failLowestTwo = [](long call) {
    const int a = ::open("/dev/null", O_RDONLY);
    const int b = ::open("/dev/null", O_RDONLY);
    ::close(a);
    ::close(b);
    for (const int fd : {a, b})
      if (!daktest::failCallsOn(fd, call, EIO)) std::printf("no filter\n");
  };
  const std::vector<Case> cases = {
      {"no room", [&] { failWrites(ENOSPC); }, 291},
      {"too large", [&] { failWrites(EFBIG); }, 303},
      {"disk error", [&] { failWrites(EIO); }, 290},
      {"seek", [] {
         dak::utIo.lseek = [](int fd, off_t off, int whence) -> off_t {
           if (!ours(fd)) return ::lseek(fd, off, whence);
           errno = ESPIPE;
           return -1;
         };
       }, 163},
      // The flush or the close finds written data lost. The file gets one
      // of the two lowest free descriptors (the lowest may be taken by the
      // look for leftovers in its folder first): both fail.
      {"flush", [&] { failLowestTwo(__NR_fsync); }, 290},
      {"close", [&] { failLowestTwo(__NR_close); }, 290},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      // The driver's exit road, which removes the new files of unfinished
      // replacements.
      dak::msgSetExitSlot([](int, int status) {
        dak::utAbandonReplacements();
        std::fflush(stdout);
        daktest::childExit(status);
      });
      c.fail();
      const int rc = mvCreateStFile(nullptr, path.c_str(), 0);
      std::printf("rc %d\n", rc);
    });
    EXPECT_EQ(numbersIn(end.out), (std::vector<int>{c.message})) << end.out;
    EXPECT_EQ(end.out.find("rc 0"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0) << end.out;
    EXPECT_EQ(daktest::namesIn(s.dir), std::vector<std::string>{}) << end.out;
  }
  // The folder cannot take the new file: 609, -1, nothing made.
  daktest::Captured out;
  EXPECT_EQ(mvCreateStFile(nullptr, s.path("no/x.st").c_str(), 0), -1);
  EXPECT_EQ(numbersIn(out.take()), (std::vector<int>{609}));
  EXPECT_EQ(daktest::namesIn(s.dir), std::vector<std::string>{});
}

TEST(StWrite, CreateRoadValidatesWithoutMakingExtents) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  s.write("good.st", replaceAt("b @\nd @\nd \"A\":7 @ f 64\nd \"A\" @\n", s.dir));
  const std::string db = s.path("sales");
  mvstSettings = {};
  const mode_t old = ::umask(0);
  std::string text;
  int rc;
  {
    daktest::Captured out;
    rc = mvDbCreate(nullptr, "DAKSTRCT CREATE", db.c_str(), s.path("good.st").c_str(),
                    (db + ".db").c_str(), MVCREATE_CREATE, 4096, 1);
    text = out.take();
  }
  ::umask(old);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_EQ(numbersIn(text), (std::vector<int>{12619, 12616, 12618})) << text;
  // The structure file is made (read and write for owner and group); the
  // command removes it after a validation. No extent was made.
  EXPECT_EQ(modeOf(db + ".db"), 0660u);
  for (const char* f : {"sales.b1", "sales.d1", "sales_7.d1", "sales_7.d2"})
    EXPECT_FALSE(std::filesystem::exists(s.path(f))) << f;

  // Nothing read: 2.
  s.write("empty.st", "# nothing\n");
  {
    daktest::Captured out;
    rc = mvDbCreate(nullptr, "DAKSTRCT CREATE", db.c_str(), s.path("empty.st").c_str(),
                    (db + "2.db").c_str(), MVCREATE_CREATE, 4096, 1);
    text = out.take();
  }
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(numbersIn(text), (std::vector<int>{6840, 6849})) << text;
  // The structure file's directory must exist.
  {
    daktest::Captured out;
    rc = mvDbCreate(nullptr, "DAKSTRCT CREATE", db.c_str(), s.path("good.st").c_str(),
                    s.path("no/sales.db").c_str(), MVCREATE_CREATE, 4096, 1);
    text = out.take();
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(numbersIn(text), (std::vector<int>{12611})) << text;
  // A description that cannot be opened: 6925.
  {
    daktest::Captured out;
    rc = mvDbCreate(nullptr, "DAKSTRCT CREATE", db.c_str(), s.path("none.st").c_str(),
                    (db + "3.db").c_str(), MVCREATE_CREATE, 4096, 1);
    text = out.take();
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(numbersIn(text), (std::vector<int>{6925})) << text;
}

// A description someone else makes at the name while this one is being
// written is theirs: it stays as they wrote it, and the call fails (609
// with EEXIST) rather than answer that the description it was asked for is
// there; nothing of this call's is left beside it.
TEST(StWrite, AFileMadeMeanwhileIsKeptAndTheCallFails) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  static std::string path;
  path = s.path("sales.st");
  // The first write to the new file makes theirs at the name first.
  dak::utIo.write = [](int fd, const void* b, size_t n) -> ssize_t {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(link, target, sizeof target - 1);
    if (len > 0) {
      target[len] = '\0';
      if (std::strstr(target, ".sales.st.") != nullptr && !std::filesystem::exists(path))
        std::ofstream(path) << "b theirs\n";
    }
    return ::write(fd, b, n);
  };
  daktest::Captured out;
  const int rc = mvCreateStFile(nullptr, path.c_str(), 0);
  dak::utIoReset();
  const std::string said = out.take();
  EXPECT_EQ(rc, -1) << said;
  EXPECT_EQ(numbersIn(said), (std::vector<int>{609})) << said;
  EXPECT_NE(said.find("sales.st"), std::string::npos) << said;
  EXPECT_EQ(slurp(path), "b theirs\n");
  EXPECT_EQ(daktest::namesIn(s.dir), std::vector<std::string>{"sales.st"});
}

TEST(StWrite, FileRecordsOpenAndClose) {
  Scratch s;
  mvFile* f = mvCreateFile(nullptr, s.path("x.db").c_str(), MVFILE_WRITE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, 1);
  EXPECT_GT(mvFileFd(f), 0);
  EXPECT_EQ(std::filesystem::file_size(s.path("x.db")), 0u);
  mvCloseFile(nullptr, &f);
  // An existing file (another run's, made since its maker's checks) is
  // refused with EEXIST and left as it is, never truncated.
  s.write("y.db", std::string(100, 'z'));
  errno = 0;
  EXPECT_EQ(mvCreateFile(nullptr, s.path("y.db").c_str(), MVFILE_WRITE), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(std::filesystem::file_size(s.path("y.db")), 100u);
  EXPECT_EQ(f, nullptr);
  mvCloseFile(nullptr, &f);  // a cleared pointer is ignored
  EXPECT_EQ(mvOpenFile(nullptr, s.path("none.db").c_str(), MVFILE_READ), nullptr);
  // A symbolic link at the name is refused as one (ELOOP), not as a file
  // made meanwhile (EEXIST), which the callers would leave alone silently;
  // what it points to is not touched.
  ASSERT_EQ(::symlink(s.path("y.db").c_str(), s.path("link.db").c_str()), 0);
  ASSERT_EQ(::symlink(s.path("gone.db").c_str(), s.path("dangling.db").c_str()), 0);
  for (const char* name : {"link.db", "dangling.db"}) {
    errno = 0;
    EXPECT_EQ(mvCreateFile(nullptr, s.path(name).c_str(), MVFILE_WRITE), nullptr) << name;
    EXPECT_EQ(errno, ELOOP) << name;
  }
  EXPECT_EQ(std::filesystem::file_size(s.path("y.db")), 100u);
  EXPECT_FALSE(std::filesystem::exists(s.path("gone.db")));
}

// A symbolic link put in a new file's place between its making and the
// open the caller writes through (someone with the right to the folder) is
// not followed: the create fails with ELOOP and the file the link names
// keeps its bytes.
TEST(StWrite, ALinkPutInTheNewFilesPlaceIsNotWrittenThrough) {
  Scratch s;
  static std::string path, victim;
  path = s.path("x.db");
  victim = s.path("victim");
  s.write("victim", std::string(100, 'v'));
  dak::utIo.open = [](const char* p, int flags, mode_t mode) {
    if (path == p && !(flags & O_CREAT)) {
      ::unlink(p);
      if (::symlink(victim.c_str(), p) != 0) return -1;
    }
    return ::open(p, flags, mode);
  };
  daktest::Captured out;
  errno = 0;
  mvFile* f = mvCreateFile(nullptr, path.c_str(), MVFILE_WRITE);
  const int err = errno;
  dak::utIoReset();
  out.take();
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(err, ELOOP);
  mvCloseFile(nullptr, &f);
  EXPECT_EQ(slurp(victim), std::string(100, 'v'));
}

// An extent the reader found absent but that another run made before this
// one came to it is that run's: the run fails on it and, failing, removes
// only the files it made itself.
TEST(StWrite, AnExtentMadeMeanwhileIsNotRemovedWithTheRunsOwn) {
  Scratch s;
  const std::string theirs(300, 'q');
  s.write("db.b1", theirs);
  mvStExtent list[1] = {};
  list[0].flags = MVST_CREATE | MVST_KIND_BI;
  list[0].areaNumber = 3;
  list[0].extentNumber = 1;
  list[0].recordBits = 0;
  list[0].clusterSize = 1;
  std::snprintf(list[0].path, sizeof list[0].path, "%s", s.path("db.b1").c_str());
  EXTHDR hdr{};
  hdr.dbVersion = 4096;
  uint64_t next = 0;
  EXPECT_EQ(mvFormatExtentList(nullptr, list, 1, &next, &hdr, 0), 0);
  EXPECT_EQ(list[0].flags & MVST_CREATE, 0);
  ASSERT_TRUE(std::filesystem::exists(s.path("db.b1"))) << "another run's extent was removed";
  EXPECT_EQ(slurp(s.path("db.b1")), theirs);
}
