// Tests of file I/O with retries: the engine family's codes, errno and byte
// counters, the library family's messages and write continuation, and the
// file-name check and byte-order-mark detection. Faults are injected through
// the system-call table.
#include "runtime/fileio.h"
#include "runtime/stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/dbctl.h"
#include "runtime/msg/instpaths.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/procglobals.h"
#include "runtime/globals.h"
#include "runtime/cpattrib.h"
#include "runtime/fileio_ctx.h"
#include "runtime/fiochild.h"
#include "runtime/loglock.h"
#include "runtime/paths.h"
#include "support/hang.h"

namespace dak {
namespace {

// A planned result of one system call: the value it returns and its errno.
// `passThrough` lets the real call run but caps its byte count.
struct Plan {
  ssize_t ret;
  int err;
  bool passThrough = false;
};

std::deque<Plan> readPlan, writePlan, seekPlan, openPlan;
int readCalls, writeCalls, seekCalls, openCalls;

// Takes the next planned result for a call; false when the real call runs.
bool planned(std::deque<Plan>& q, ssize_t* ret, size_t* cap) {
  if (q.empty()) return false;
  Plan p = q.front();
  q.pop_front();
  if (p.passThrough) {
    *cap = static_cast<size_t>(p.ret);
    return false;
  }
  *ret = p.ret;
  errno = p.err;
  return true;
}

ssize_t fakeRead(int fd, void* b, size_t n) {
  ++readCalls;
  ssize_t r;
  size_t cap = n;
  if (planned(readPlan, &r, &cap)) return r;
  return ::read(fd, b, std::min(n, cap));
}
ssize_t fakePread(int fd, void* b, size_t n, off_t off) {
  ++readCalls;
  ssize_t r;
  size_t cap = n;
  if (planned(readPlan, &r, &cap)) return r;
  return ::pread(fd, b, std::min(n, cap), off);
}
ssize_t fakeWrite(int fd, const void* b, size_t n) {
  ++writeCalls;
  ssize_t r;
  size_t cap = n;
  if (planned(writePlan, &r, &cap)) return r;
  return ::write(fd, b, std::min(n, cap));
}
ssize_t fakePwrite(int fd, const void* b, size_t n, off_t off) {
  ++writeCalls;
  ssize_t r;
  size_t cap = n;
  if (planned(writePlan, &r, &cap)) return r;
  return ::pwrite(fd, b, std::min(n, cap), off);
}
off_t fakeLseek(int fd, off_t off, int whence) {
  ++seekCalls;
  ssize_t r;
  size_t cap = 0;
  if (planned(seekPlan, &r, &cap)) return r;
  return ::lseek(fd, off, whence);
}
int fakeOpen(const char* p, int flags, mode_t mode) {
  ++openCalls;
  ssize_t r;
  size_t cap = 0;
  if (planned(openPlan, &r, &cap)) return static_cast<int>(r);
  return ::open(p, flags, mode);
}

Plan fail(int err) { return {-1, err}; }
Plan cap(ssize_t n) { return {n, 0, true}; }

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dakfio.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    readPlan.clear();
    writePlan.clear();
    seekPlan.clear();
    openPlan.clear();
    readCalls = writeCalls = seekCalls = openCalls = 0;
    utIo.read = fakeRead;
    utIo.pread = fakePread;
    utIo.write = fakeWrite;
    utIo.pwrite = fakePwrite;
    utIo.lseek = fakeLseek;
    utIo.open = fakeOpen;
    daktest::useBuiltMessages();
    findLogmsgInstance()->historyOn = true;
    utCtxSetWriteFailed(nullptr, false);
    do_hup = 0;
  }
  void TearDown() override {
    utIoReset();
    utLeaseWaitMs = -1;
    utCtxSetWriteFailed(nullptr, false);
    do_hup = 0;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // A file holding `content`, opened read-write.
  int fileWith(const std::string& content, const char* name = "f") {
    const int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
  }
  std::string contentOf(const char* name = "f") const {
    std::string s;
    const int fd = ::open(path(name).c_str(), O_RDONLY);
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    ::close(fd);
    return s;
  }
  // Marks the message history so `lastMsg` sees only newer messages.
  void markMsgs() { msgSave(-1, ""); }
  int lastMsg() const { return msgPrev(1); }

  std::string dir_;
};

// ---- engine reads ------------------------------------------------------------

TEST_F(FileIo, ReadFromFileCases) {
  struct Case {
    const char* what;
    std::deque<Plan> plan;
    int64_t off;
    size_t size;
    int rc;
    int err;      // -1: not checked
    size_t got;
    int calls;
  };
  const std::string data(1000, 'a');
  const Case cases[] = {
      {"full read", {}, 0, 1000, 0, -1, 1000, 1},
      {"4096 at the end of a 1000-byte file", {}, 1000, 4096, DBUT_READ_ERROR, 0, 0, 1},
      {"short at end of file", {}, 900, 200, DBUT_READ_ERROR, 0, 100, 2},
      {"EINTR three times, then whole", {fail(EINTR), fail(EINTR), fail(EINTR)}, 0, 500, 0, -1, 500, 4},
      {"EIO is not retried", {fail(EIO)}, 0, 500, DBUT_READ_ERROR, EIO, 0, 1},
      {"a partial read is continued", {cap(10), cap(90)}, 0, 500, 0, -1, 500, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = fileWith(data);
    readPlan = c.plan;
    readCalls = 0;
    int64_t before = 0, w = 0;
    dbut_utGetIOStats(&before, &w);
    std::string buf(c.size, '\0');
    size_t got = 12345;
    int err = -7;
    EXPECT_EQ(dbut_utReadFromFile(fd, c.off, buf.data(), c.size, &got, &err), c.rc);
    EXPECT_EQ(got, c.got);
    if (c.err >= 0) {
      EXPECT_EQ(err, c.err);
    }
    if (c.rc == 0) {
      EXPECT_EQ(buf, data.substr(0, c.size));
    }
    EXPECT_EQ(readCalls, c.calls);
    int64_t after = 0;
    dbut_utGetIOStats(&after, &w);
    EXPECT_EQ(after - before, c.rc == 0 ? static_cast<int64_t>(c.size) : 0);
    ::close(fd);
  }
}

TEST_F(FileIo, ReadGivesUpAfterOneHundredInterruptions) {
  const int fd = fileWith("abc");
  for (int i = 0; i < 200; ++i) readPlan.push_back(fail(EINTR));
  char b[3];
  size_t got;
  int err = 0;
  EXPECT_EQ(dbut_utReadFromFile(fd, 0, b, 3, &got, &err), DBUT_READ_ERROR);
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(readCalls, kUtRetries);

  readPlan.clear();
  for (int i = 0; i < 200; ++i) readPlan.push_back(fail(EINTR));
  readCalls = 0;
  ssize_t n = 0;
  EXPECT_EQ(dbut_utReadFromFileSeq(fd, b, 3, &n, &err), DBUT_READ_ERROR);
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(readCalls, kUtRetries);
  ::close(fd);
}

// Interruptions are counted in a row: a long transfer that moves one byte
// between interruptions goes through, however many it meets in all.
TEST_F(FileIo, InterruptionsBetweenPiecesOfOneTransferAreNotSummed) {
  const std::string data(300, 'q');
  const int fd = fileWith(data);
  for (int i = 0; i < 300; ++i) {
    readPlan.push_back(fail(EINTR));
    readPlan.push_back(cap(1));
  }
  std::string buf(300, '\0');
  size_t got = 0;
  int err = 0;
  EXPECT_EQ(dbut_utReadFromFile(fd, 0, buf.data(), buf.size(), &got, &err), 0);
  EXPECT_EQ(got, 300u);
  EXPECT_EQ(buf, data);

  const std::string other(300, 'w');
  for (int i = 0; i < 300; ++i) {
    writePlan.push_back(fail(EINTR));
    writePlan.push_back(cap(1));
  }
  size_t put = 0;
  EXPECT_EQ(dbut_utWriteToFile(fd, 0, other.data(), other.size(), &put, &err), 0);
  EXPECT_EQ(put, 300u);
  ::close(fd);
  EXPECT_EQ(contentOf(), other);
}

// The library reads complete a read cut short or interrupted (a pipe, a
// signal) instead of taking the part for the whole or, when reported,
// ending the process over it; end of file still gives a short count.
TEST_F(FileIo, LibraryReadsContinueShortAndInterruptedReads) {
  const int fd = fileWith("abcdefghij");
  char b[16] = {};
  readPlan = {fail(EINTR), cap(1), fail(EINTR), cap(2)};
  EXPECT_EQ(readfrmb(fd, 1, b, 6, 0), 6);
  EXPECT_EQ(std::string(b, 6), "bcdefg");
  readPlan = {cap(3), fail(EINTR), cap(1)};
  auto end = daktest::forkChild([&] {
    CHILD_CHECK(readfrm(fd, 0, b, 8) == 8);
    CHILD_CHECK(std::string(b, 8) == "abcdefgh");
  });
  EXPECT_EQ(end.status, 0) << end.out;
  readPlan = {cap(2), cap(2)};
  ::lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(readitb(fd, b, 16, 0), 10) << "end of file ends it";
  EXPECT_EQ(std::string(b, 10), "abcdefghij");
  readPlan = {cap(4), fail(EIO)};
  EXPECT_EQ(readfrmb(fd, 0, b, 8, 0), 4) << "an error after some bytes gives them";
  readPlan = {fail(EIO)};
  EXPECT_EQ(readfrmb(fd, 0, b, 8, 0), -1);
  ::close(fd);
}

TEST_F(FileIo, SequentialReadCountsAndEnds) {
  const int fd = fileWith("hello");
  char b[16];
  ssize_t n = 0;
  int err = 0;
  int64_t r0, r1, w;
  dbut_utGetIOStats(&r0, &w);
  readPlan = {fail(EINTR)};
  EXPECT_EQ(dbut_utReadFromFileSeq(fd, b, sizeof b, &n, &err), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(b, 5), "hello");
  EXPECT_EQ(dbut_utReadFromFileSeq(fd, b, sizeof b, &n, &err), 0);
  EXPECT_EQ(n, 0) << "end of file is a count of 0";
  dbut_utGetIOStats(&r1, &w);
  EXPECT_EQ(r1 - r0, 5);
  readPlan = {fail(EIO)};
  EXPECT_EQ(dbut_utReadFromFileSeq(fd, b, sizeof b, &n, &err), 0);
  EXPECT_EQ(n, -1) << "a failed read answers 0 with the count -1";
  EXPECT_EQ(err, EIO);
  ::close(fd);
}

// ---- engine writes -----------------------------------------------------------

TEST_F(FileIo, WriteToFileContinuesShortWritesAtTheirOffset) {
  const int fd = fileWith(std::string(20, '.'));
  const std::string data = "0123456789";
  writePlan = {cap(3), {0, 0}, fail(EINTR), cap(4)};
  size_t put = 0;
  int err = 0;
  int64_t r, w0, w1;
  dbut_utGetIOStats(&r, &w0);
  EXPECT_EQ(dbut_utWriteToFile(fd, 5, data.data(), data.size(), &put, &err), 0);
  EXPECT_EQ(put, data.size());
  EXPECT_EQ(contentOf(), ".....0123456789.....");
  dbut_utGetIOStats(&r, &w1);
  EXPECT_EQ(w1 - w0, 10);
  ::close(fd);
}

TEST_F(FileIo, WriteToFileFailures) {
  const int fd = fileWith("");
  size_t put = 0;
  int err = 0;
  writePlan = {fail(ENOSPC)};
  EXPECT_EQ(dbut_utWriteToFile(fd, 0, "abc", 3, &put, &err), DBUT_WRITE_ERROR);
  EXPECT_EQ(err, ENOSPC);
  EXPECT_EQ(writeCalls, 1);
  // Writes that never make progress: 1 + 100 calls, then errno 0.
  writePlan.clear();
  for (int i = 0; i < 300; ++i) writePlan.push_back({0, 0});
  writeCalls = 0;
  EXPECT_EQ(dbut_utWriteToFile(fd, 0, "abc", 3, &put, &err), DBUT_WRITE_ERROR);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(writeCalls, 1 + kUtRetries);
  ::close(fd);
}

TEST_F(FileIo, SequentialWriteCases) {
  struct Case {
    const char* what;
    std::deque<Plan> plan;
    int64_t len;
    int rc;
    int err;       // -1: not checked
    int64_t put;   // -2: must stay untouched
  };
  const Case cases[] = {
      {"length 0 touches nothing", {}, 0, 0, -1, -2},
      {"negative length", {}, -1, DBUT_WRITE_ERROR, -1, 0},
      {"whole", {}, 6, 0, 0, 6},
      {"short writes continued", {cap(1), cap(2), fail(EINTR)}, 6, 0, 0, 6},
      {"EFBIG", {cap(2), fail(EFBIG)}, 6, DBUT_FILE_TOO_LARGE, EFBIG, 2},
      {"ENOSPC", {fail(ENOSPC)}, 6, DBUT_DISK_FULL, ENOSPC, 0},
      {"EIO", {fail(EIO)}, 6, DBUT_WRITE_ERROR, EIO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = fileWith("");
    writePlan = c.plan;
    int64_t put = -2;
    int err = -1;
    EXPECT_EQ(dbut_utWriteToFileSeq(fd, "abcdef", c.len, &put, &err), c.rc);
    EXPECT_EQ(put, c.put);
    if (c.err >= 0) {
      EXPECT_EQ(err, c.err);
    }
    if (c.rc == 0 && c.len > 0) {
      EXPECT_EQ(contentOf(), "abcdef");
    }
    ::close(fd);
  }
}

TEST_F(FileIo, SequentialWriteRunsOutOfAttempts) {
  const int fd = fileWith("");
  for (int i = 0; i < 300; ++i) writePlan.push_back(fail(EINTR));
  int64_t put = 0;
  int err = -1;
  EXPECT_EQ(dbut_utWriteToFileSeq(fd, "abc", 3, &put, &err), DBUT_WRITE_ERROR);
  EXPECT_EQ(writeCalls, kUtRetries);
  ::close(fd);
}

TEST_F(FileIo, TruncateAndSeeks) {
  const int fd = fileWith("0123456789");
  int err = 0;
  EXPECT_EQ(dbut_utTruncateFile(fd, 4, &err), 0);
  EXPECT_EQ(contentOf(), "0123");
  seekPlan = {fail(EINTR), fail(EINTR)};
  EXPECT_EQ(dbut_utSeekToOffset(fd, 2, &err), 2);
  EXPECT_EQ(dbut_utSeekFromCurrent(fd, 1, &err), 3);
  EXPECT_EQ(dbut_utSeekFromOffset(fd, -1, &err), 3);
  EXPECT_EQ(dbut_utGetOffset(fd, &err), 3);
  ::close(fd);
  // A closed descriptor: each seek answers its own code with EBADF.
  err = 0;
  EXPECT_EQ(dbut_utSeekToOffset(fd, 0, &err), DBUT_SEEK_ERROR);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(dbut_utSeekFromCurrent(fd, 0, &err), DBUT_SEEKREL_ERROR);
  EXPECT_EQ(dbut_utSeekFromOffset(fd, 0, &err), DBUT_SEEKREL_ERROR);
  EXPECT_EQ(dbut_utGetOffset(fd, &err), DBUT_GETOFF_ERROR);
  EXPECT_EQ(dbut_utTruncateFile(fd, 0, &err), DBUT_WRITE_ERROR);
  EXPECT_EQ(err, EBADF);
}

// ---- opens and names ---------------------------------------------------------

TEST_F(FileIo, FileNameCheck) {
  struct Case {
    const char* name;
    int lib;
    int dbut;
  };
  const Case cases[] = {
      {"", 0, 0},           {"a/b.db", 0, 0},         {"a?b", -1, DBUT_BAD_FILENAME},
      {"a*", -1, DBUT_BAD_FILENAME}, {"a\tb", -1, DBUT_BAD_FILENAME},
      {"a\nb", -1, DBUT_BAD_FILENAME}, {"\x81*x", -1, DBUT_BAD_FILENAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utCheckFname(c.name), c.lib);
    EXPECT_EQ(dbut_utCheckFname(c.name), c.dbut);
  }
  // In a double-byte session "*" as a trail byte is part of a character.
  const cpAttrib dbcs = cpMakeDbcs("SJIS-TEST", 0x81, 0x9F, 0x20, 0xFC);
  cpSessionScope scope(&dbcs);
  EXPECT_EQ(utCheckFname("\x81*x"), 0);
  EXPECT_EQ(utCheckFname("\x81*?"), -1);
  EXPECT_EQ(dbut_utCheckFname("\x81*x"), DBUT_BAD_FILENAME);
}

TEST_F(FileIo, OpenRejectsBadNamesBeforeAnySystemCall) {
  EXPECT_EQ(utopen(path("a\tb").c_str(), O_RDONLY, -1, UTOPEN_REPORT), -1);
  int err = 0;
  EXPECT_EQ(dbut_utOsOpen(path("a\tb").c_str(), O_RDONLY, -1, 0, &err), -1);
  EXPECT_EQ(openCalls, 0);
}

TEST_F(FileIo, OpenRetriesInterruptionsAndReports) {
  const int seed = fileWith("x", "g");
  ::close(seed);
  openPlan = {fail(EINTR), fail(EAGAIN)};
  const int fd = utopen(path("g").c_str(), O_RDONLY, -1, 16);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(openCalls, 3);
  EXPECT_EQ(utclose(fd), 0);

  // A failing open with option bit 0x01 issues message 43; errno stays.
  markMsgs();
  errno = 0;
  EXPECT_EQ(utopen(path("missing").c_str(), O_RDONLY, -1, UTOPEN_REPORT), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(lastMsg(), 43);
  markMsgs();
  EXPECT_EQ(utopen(path("missing").c_str(), O_RDONLY, -1, 16), -1);
  EXPECT_EQ(lastMsg(), -1) << "no message without option bit 0x01";

  markMsgs();
  EXPECT_EQ(utcreat((dir_ + "/no/such/dir").c_str(), 0600, UTOPEN_REPORT), -1);
  EXPECT_EQ(lastMsg(), 609);

  // Creation is tried again after an interruption, in both families.
  openPlan = {fail(EINTR)};
  openCalls = 0;
  const int c = utcreat(path("made").c_str(), 0600, 0);
  EXPECT_GE(c, 0);
  EXPECT_EQ(openCalls, 2);
  EXPECT_EQ(utclose(c), 0);

  int err = -1;
  openPlan = {fail(EINTR)};
  const int e = dbut_utOsCreat(path("new").c_str(), 0600, 0, &err);
  ASSERT_GE(e, 0);
  EXPECT_EQ(err, 0);
  ::close(e);
  EXPECT_EQ(dbut_utOsOpen(path("absent").c_str(), O_RDONLY, -1, 0, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

// ---- library reads and writes ------------------------------------------------

TEST_F(FileIo, ShortReadsAreReported) {
  const int fd = fileWith("abcdef");
  char b[10];
  markMsgs();
  EXPECT_EQ(readitb(fd, b, 10, 0), 6);
  EXPECT_EQ(readfrmb(fd, 2, b, 4, 0), 4);
  EXPECT_EQ(std::string(b, 4), "cdef");
  EXPECT_EQ(readfrm(fd, 1, b, 5), 5) << "a full read is no report";
  EXPECT_EQ(lastMsg(), -1);
  // With the report flag a short count is fatal message 290.
  auto end = daktest::forkChild([&] {
    ::lseek(fd, 0, SEEK_SET);
    readit(fd, b, 10);
  });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("System error 0 in readit: 6 bytes"), std::string::npos) << end.out;
  end = daktest::forkChild([&] { readfrm(fd, 4, b, 4); });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("in readfrmb: 2 bytes"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("offset 4"), std::string::npos) << end.out;
  // A seek that fails: -1 quietly, or fatal message 163 when reported.
  seekPlan = {fail(EINVAL)};
  EXPECT_EQ(readfrmb(fd, 0, b, 4, 0), -1);
  seekPlan = {fail(EINVAL)};
  end = daktest::forkChild([&] { readfrm(fd, 0, b, 4); });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("Seek failed with errno 22"), std::string::npos) << end.out;
  ::close(fd);
}

TEST_F(FileIo, WriteitContinuesShortWritesOnAnyDescriptor) {
  const int fd = fileWith("");
  writePlan = {cap(2), fail(EINTR), cap(1), {0, 0}};
  markMsgs();
  EXPECT_EQ(writeit(fd, "abcdefgh", 8), 8);
  EXPECT_EQ(contentOf(), "abcdefgh");
  EXPECT_EQ(lastMsg(), -1);
  EXPECT_FALSE(utCtxWriteFailed(nullptr));
  EXPECT_EQ(writeto(fd, 2, "XY", 2), 2);
  EXPECT_EQ(contentOf(), "abXYefgh");
  ::close(fd);
}

TEST_F(FileIo, WriteitErrors) {
  struct Case {
    const char* what;
    Plan plan;
    int report;
    int msg;
    const char* text;  // what a fatal report shows
  };
  const Case cases[] = {
      // Named by the file written, which an administrator can act on.
      {"EFBIG reported", fail(EFBIG), 1, 303, "The file is too large (FILE)"},
      {"EFBIG quiet", fail(EFBIG), 0, 4162, nullptr},
      {"ENOSPC reported", fail(ENOSPC), 1, 291, "The disk is full (FILE)"},
      {"ENOSPC quiet", fail(ENOSPC), 0, 4163, nullptr},
      {"EIO reported", fail(EIO), 1, 290, "System error 5 in writeit: -1 bytes"},
      {"EIO quiet", fail(EIO), 0, 1676, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = fileWith("");
    utCtxSetWriteFailed(nullptr, false);
    writePlan = {c.plan};
    if (c.text) {
      // The reported forms are fatal.
      const auto end = daktest::forkChild([&] { writeitb(fd, "abc", 3, c.report); });
      EXPECT_EQ(end.status, 2);
      std::string text = c.text;
      if (const size_t at = text.find("FILE"); at != std::string::npos) text.replace(at, 4, path("f"));
      EXPECT_NE(end.out.find(text), std::string::npos) << end.out;
      writePlan = {c.plan};
      const auto end2 = daktest::forkChild([&] { writetob(fd, 0, "abc", 3, c.report); });
      EXPECT_EQ(end2.status, 2);
      ::close(fd);
      continue;
    }
    markMsgs();
    EXPECT_EQ(writeitb(fd, "abc", 3, c.report), -1);
    EXPECT_EQ(lastMsg(), c.msg);
    EXPECT_TRUE(utCtxWriteFailed(nullptr));
    // Once the flag is set, a failing write returns without a message.
    writePlan = {fail(EIO)};
    markMsgs();
    EXPECT_EQ(writeitb(fd, "abc", 3, c.report), -1);
    EXPECT_EQ(lastMsg(), -1);
    // writeto uses neither flag but issues the same messages.
    utCtxSetWriteFailed(nullptr, false);
    writePlan = {c.plan};
    markMsgs();
    EXPECT_EQ(writetob(fd, 0, "abc", 3, c.report), -1);
    EXPECT_EQ(lastMsg(), c.msg);
    EXPECT_FALSE(utCtxWriteFailed(nullptr));
    ::close(fd);
  }
}

// A line that a full disk or the file-size limit cuts part-way through an
// appending file (a log) leaves nothing of itself, so the next line does not
// run on from it; a positioned write into a file that is not appended to
// keeps what it wrote, for its caller to judge.
TEST_F(FileIo, AnAppendCutPartWayIsTakenBack) {
  for (const int err : {ENOSPC, EFBIG}) {
    SCOPED_TRACE(err);
    fileWith("an old line\n");
    const int fd = ::open(path("f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    utCtxSetWriteFailed(nullptr, false);
    writePlan = {cap(4), cap(3), fail(err)};
    EXPECT_EQ(writeitb(fd, "a new line\n", 11, 0), -1);
    EXPECT_EQ(contentOf(), "an old line\n");
    // Once there is room, the next line starts on a line of its own.
    utCtxSetWriteFailed(nullptr, false);
    writePlan.clear();
    EXPECT_EQ(writeitb(fd, "the next\n", 9, 0), 9);
    EXPECT_EQ(contentOf(), "an old line\nthe next\n");
    ::close(fd);

    const int at = fileWith("0123456789");
    writePlan = {cap(2), fail(err)};
    EXPECT_EQ(writetob(at, 4, "abcd", 4, 0), -1);
    EXPECT_EQ(contentOf(), "0123ab6789");
    ::close(at);
  }
  utCtxSetWriteFailed(nullptr, false);
}

TEST_F(FileIo, StandardOutputAfterHangUp) {
  do_hup = 1;
  writeCalls = 0;
  EXPECT_EQ(writeit(1, "lost", 4), 0);
  EXPECT_EQ(writeCalls, 0) << "no system call once standard output is gone";
  // A failing write to standard output marks it gone, silently.
  do_hup = 0;
  writePlan = {fail(EPIPE)};
  markMsgs();
  EXPECT_EQ(writeit(1, "x", 1), -1);
  EXPECT_EQ(do_hup, 1);
  EXPECT_EQ(lastMsg(), -1);
  EXPECT_FALSE(utCtxWriteFailed(nullptr));
}

// Standard output that is a regular file and fails (EIO from the disk) is
// not gone as a closed pipe is: the failure is reported and the write-failed
// flag set, so that the command cannot end as if its report were whole.
TEST_F(FileIo, StandardOutputToAFailingFileIsNoHangUp) {
  const int fd = fileWith("");
  const auto end = daktest::forkChild([&] {
    ::dup2(fd, 1);
    do_hup = 0;
    utCtxSetWriteFailed(nullptr, false);
    writePlan = {fail(EIO)};
    markMsgs();
    const ssize_t n = writeitb(1, "x", 1, 0);
    std::fprintf(stderr, "n=%zd hup=%d failed=%d msg=%d\n", n, static_cast<int>(do_hup),
                 utCtxWriteFailed(nullptr) ? 1 : 0, lastMsg());
  });
  ::close(fd);
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("n=-1 hup=0 failed=1 msg=1676\n"), std::string::npos) << end.out;
}

// Another writer's record appended after the cut one: the cut record is no
// longer the file's end, and nothing is taken back.
TEST_F(FileIo, ATakeBackLeavesAFileThatGrewSince) {
  fileWith("0123456789");
  const int fd = ::open(path("f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  const int other = ::open(path("f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(other, "XYZ\n", 4), 4);
  ::close(other);
  EXPECT_EQ(utTakeBackAppend(fd, 3), -1);
  EXPECT_EQ(contentOf(), "0123456789abcXYZ\n");
  ::close(fd);
}

// The other appender of the test below, and the pipe that lets it go.
pid_t otherAppender = -1;
int otherGo = -1;
bool otherReaped = false;
int otherStatus = -1;

// A cut of the file's end that first lets the other appender go and gives
// it time to append: a take-back that does not hold the appends off from
// its check of the end to its cut cuts that other line.
int truncateAfterTheOther(int fd, off_t len) {
  const char go = 'g';
  if (::write(otherGo, &go, 1) != 1) return -1;
  for (int i = 0; i < 50 && !otherReaped; ++i) {
    if (::waitpid(otherAppender, &otherStatus, WNOHANG) == otherAppender)
      otherReaped = true;
    else
      ::usleep(10000);
  }
  return ::ftruncate(fd, len);
}

// Another process appends its line, holding the shared lock as the log's
// writers do, while this one takes back the part of a line a full disk cut:
// the other line comes after the take-back, whole, and this writer holds
// its shared lock again afterwards (another shared one fits beside it, a
// cut's exclusive one does not).
TEST_F(FileIo, ATakeBackHoldsOffAnotherProcesssAppend) {
  fileWith("an old line\n");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  otherReaped = false;
  otherAppender = ::fork();
  ASSERT_GE(otherAppender, 0);
  if (otherAppender == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) daktest::childExit(2);
    const int fd = ::open(path("f").c_str(), O_WRONLY | O_APPEND);
    const LogAppendLock ordered(fd);
    daktest::childExit(::write(fd, "another's line\n", 15) == 15 ? 0 : 3);
  }
  ::close(go[0]);
  otherGo = go[1];
  utIo.ftruncate = truncateAfterTheOther;
  const int fd = ::open(path("f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  {
    const LogAppendLock ordered(fd);
    ASSERT_TRUE(ordered.held());
    writePlan = {cap(4), fail(ENOSPC)};
    EXPECT_EQ(writeitb(fd, "a new line\n", 11, 0), -1);
    if (!otherReaped) otherReaped = ::waitpid(otherAppender, &otherStatus, 0) == otherAppender;
    const int probe = ::open(path("f").c_str(), O_RDONLY);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1) << "the writer's shared lock is gone";
    EXPECT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0) << "the writer holds more than a shared lock";
    ::close(probe);
  }
  ::close(go[1]);
  ::close(fd);
  ASSERT_TRUE(otherReaped);
  EXPECT_TRUE(WIFEXITED(otherStatus) && WEXITSTATUS(otherStatus) == 0) << otherStatus;
  EXPECT_EQ(contentOf(), "an old line\nanother's line\n");
  utCtxSetWriteFailed(nullptr, false);
}

// A context with its own copies keeps its own hang-up: once its standard
// output is gone, its writes make no system call, and the process's flag
// stays as it was.
TEST_F(FileIo, AContextKeepsItsOwnHangUp) {
  const auto end = daktest::forkChild([&] {
    globcntxt* g = nullptr;
    if (init_sysglb(&g, 1, 1) != 0) return;
    do_hup = 0;
    writePlan = {fail(EPIPE)};
    const ssize_t first = writeitdll(1, "x", 1, g);
    writeCalls = 0;
    const ssize_t second = writeitdll(1, "y", 1, g);
    std::fprintf(stderr, "first=%zd second=%zd calls=%d process=%d context=%d\n", first, second, writeCalls,
                 static_cast<int>(do_hup), utCtxHup(g) ? 1 : 0);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("first=-1 second=0 calls=0 process=0 context=1\n"), std::string::npos) << end.out;
}

// A line that a read error cuts short is no line: the read fails, as the C
// library's fgets does; at the end of the input a last line without its
// newline is one.
TEST_F(FileIo, AReadErrorInsideALineFailsTheLine) {
  struct Source {
    int reads = 0;
    bool fails = false;
  };
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* b, size_t) -> ssize_t {
    auto* s = static_cast<Source*>(cookie);
    if (s->reads++ == 0) {
      std::memcpy(b, "ab", 2);
      return 2;
    }
    if (!s->fails) return 0;
    errno = EIO;
    return -1;
  };
  for (const bool fails : {true, false}) {
    Source src;
    src.fails = fails;
    std::FILE* f = ::fopencookie(&src, "r", io);
    ASSERT_NE(f, nullptr);
    char buf[16];
    const char* got = utFgetsRetry(buf, sizeof buf, f);
    if (fails) EXPECT_EQ(got, nullptr);
    else EXPECT_STREQ(got, "ab");
    std::fclose(f);
  }
}

// ---- byte-order marks ---------------------------------------------------------

TEST_F(FileIo, ByteOrderMarks) {
  struct Case {
    std::string head;
    const char* name;  // null: no mark
    off_t after;       // position after the check from position 0
  };
  const Case cases[] = {
      {std::string("\x00\x00\xFE\xFF" "a", 5), "UTF-32BE", 4},
      {std::string("\xFF\xFE\x00\x00" "a", 5), "UTF-32LE", 4},
      {"\xFF\xFE", "UTF-16LE", 2},
      {std::string("\xFF\xFE" "a\x00", 4), "UTF-16LE", 2},
      {"\xFE\xFF" "ab", "UTF-16BE", 2},
      {"\xEF\xBB\xBF" "abc", "UTF-8", 3},
      {"\xEF\xBB" "x", nullptr, 0},
      {"plain text", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "none");
    const int fd = fileWith(c.head);
    const char* got = utCheckBom(fd);
    if (c.name) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.name);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.after);
    // From a later position the position is kept.
    if (c.head.size() > 1) {
      ::lseek(fd, 1, SEEK_SET);
      utCheckBom(fd);
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
    }
    ::close(fd);
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_EQ(utCheckBom(pipefd[0]), nullptr) << "a descriptor that cannot seek";
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

// ---- located opens and logs ---------------------------------------------------

TEST_F(FileIo, LogFileOpens) {
  const std::string base = path("db");
  dbctl ctl;
  // Without permission to create, a missing log is message 2257.
  markMsgs();
  EXPECT_EQ(lgfileopen(base.c_str(), &ctl, nullptr, 1), -1);
  EXPECT_EQ(lastMsg(), 2257);
  EXPECT_FALSE(ctl.logOpen);
  ctl.logState = 0x01;
  const int fd = lgfileopen(base.c_str(), &ctl, nullptr, 1);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ctl.logOpen);
  EXPECT_EQ(ctl.logFd, fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  utclose(fd);
  // The closed descriptor leaves the well-known entry, or a later test in
  // this process finds it naming whatever file reuses the number.
  setWellKnownFd(".lg", -1);
  // Appending keeps what is there; replacing starts anew.
  int l = logfileopen((base + ".lg").c_str(), 1);
  ASSERT_EQ(::write(l, "two\n", 4), 4);
  utclose(l);
  EXPECT_EQ(contentOf("db.lg"), "one\ntwo\n");
  l = logfileopen((base + ".lg").c_str(), 0);
  ASSERT_EQ(::write(l, "new\n", 4), 4);
  utclose(l);
  EXPECT_EQ(contentOf("db.lg"), "new\n");
  // A name whose suffixed form does not fit 256 bytes is fatal message 332,
  // without writing past the buffer.
  const std::string longName(300, 'n');
  const auto end = daktest::forkChild([&] { lgfileopen(longName.c_str(), nullptr, nullptr, 1); });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("A buffer of 256 bytes cannot hold the name nnn"), std::string::npos)
      << end.out;
}

// A name longer than the 300 bytes kept of it is refused: cut, it would
// name another file, which a replacing open deletes.
TEST_F(FileIo, LogFileNameTooLongIsRefusedNotCut) {
  const std::string sub = std::string(200, 'd');
  ASSERT_EQ(::mkdir(path(sub.c_str()).c_str(), 0755), 0);
  std::string full = path(sub.c_str()) + "/" + std::string(150, 'f');
  ASSERT_GT(full.size(), 300u);
  const std::string cut = full.substr(0, 300);
  const int keep = ::open(cut.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(keep, 0);
  ASSERT_EQ(::write(keep, "keep\n", 5), 5);
  ::close(keep);
  for (int append : {0, 1}) {
    SCOPED_TRACE(append);
    markMsgs();
    const int fd = logfileopen(full.c_str(), append);
    if (fd >= 0) utclose(fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(lastMsg(), 2257);
    struct stat st {};
    ASSERT_EQ(::stat(cut.c_str(), &st), 0) << "the cut name's file is gone";
    EXPECT_EQ(st.st_size, 5);
    EXPECT_NE(::access(full.c_str(), F_OK), 0);
  }
}

// The ".lg" entry of the well-known descriptors.
int lgSlot() {
  for (const WellKnownFd& w : wellKnownFds)
    if (std::strcmp(w.type, ".lg") == 0) return w.fd;
  return -2;
}

TEST_F(FileIo, LogFileOpenCreationRulesAndTheWellKnownDescriptor) {
  struct Case {
    const char* what;
    bool block;      // a control block is given
    bool createLog;  // its create-log flag
    bool exists;     // the log is there already
    bool opened;
  } cases[] = {
      {"no block: created", false, false, false, true},
      {"create-log flag: created", true, true, false, true},
      {"existing log, no permission needed", true, false, true, true},
      {"missing log, creation not allowed", true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = path(("log" + std::to_string(n++)).c_str());
    if (c.exists) {
      const int f = ::open((base + ".lg").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_EQ(::write(f, "old\n", 4), 4);
      ::close(f);
    }
    setWellKnownFd(".lg", -1);
    dbctl b;
    b.createLog = c.createLog ? 1 : 0;
    markMsgs();
    const int fd = lgfileopen(base.c_str(), c.block ? &b : nullptr, nullptr, 1);
    if (!c.opened) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(lastMsg(), 2257);
      EXPECT_EQ(b.logFd, -1);
      EXPECT_FALSE(b.logOpen);
      EXPECT_EQ(lgSlot(), -1);
      struct stat st {};
      EXPECT_NE(::stat((base + ".lg").c_str(), &st), 0) << "nothing created";
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Only a control block takes the descriptor, and with it the ".lg" entry.
    EXPECT_EQ(b.logFd, c.block ? fd : -1);
    EXPECT_EQ(b.logOpen != 0, c.block);
    EXPECT_EQ(lgSlot(), c.block ? fd : -1);
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    utclose(fd);
    std::string content;
    {
      std::FILE* f = std::fopen((base + ".lg").c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char buf[64];
      content.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    EXPECT_EQ(content, c.exists ? "old\nnew\n" : "new\n") << "opened for appending";
  }
  setWellKnownFd(".lg", -1);
}

// A symbolic link in the log's place (to someone else's file, or to one
// that does not exist) is never written through, whoever may create the
// log: the open fails with ELOOP and 2257, the file it names keeps its
// bytes or stays absent, and no control block takes a descriptor. A log
// opened to be replaced removes the link and starts a file of its own.
// A named pipe in the log's place has no reader: the open fails (2257)
// instead of waiting for one for ever; a device such as /dev/null opens.
TEST_F(FileIo, LogFileOpenDoesNotWaitOnANamedPipe) {
  const std::string log = path("db.lg");
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  for (int append : {1, 2}) {
    SCOPED_TRACE(append);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      markMsgs();
      const int fd = append == 1 ? logfileopen(log.c_str(), 1)
                                 : lgfileopen(log.c_str(), nullptr, nullptr, 0);
      std::printf("fd %d msg %d\n", fd < 0 ? -1 : 0, lastMsg());
    });
    EXPECT_EQ(end.signal, 0) << "waited on the pipe";
    EXPECT_NE(end.out.find("fd -1 msg 2257\n"), std::string::npos) << end.out;
  }
  const int fd = logfileopen("/dev/null", 1);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    utclose(fd);
  }
}

TEST_F(FileIo, LogFileOpensNeverFollowASymbolicLink) {
  const std::string base = path("db");
  const std::string log = base + ".lg";
  const std::string victim = path("victim");
  const std::string absent = path("absent");
  const std::string lines = "a line of someone else's file\nand another\n";
  struct Case {
    const char* what;
    bool block;
    uint8_t createLog, logState;
    bool suffix;
    bool logfile;  // logfileopen, appending
  } cases[] = {
      {"no block: may create", false, 0, 0, true, false},
      {"create-log flag", true, 1, 0, true, false},
      {"log-state bit 0x01", true, 0, 0x01, true, false},
      {"may not create", true, 0, 0, true, false},
      {"the name as given", true, 1, 0, false, false},
      {"logfileopen appending", false, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    for (const std::string& target : {victim, absent}) {
      SCOPED_TRACE(std::string(c.what) + " -> " + target);
      {
        std::FILE* f = std::fopen(victim.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(lines.c_str(), f);
        std::fclose(f);
      }
      ::unlink(absent.c_str());
      ::unlink(log.c_str());
      ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
      setWellKnownFd(".lg", -1);
      dbctl b;
      b.createLog = c.createLog;
      b.logState = c.logState;
      markMsgs();
      errno = 0;
      const int fd = c.logfile ? logfileopen(log.c_str(), 1)
                               : lgfileopen(c.suffix ? base.c_str() : log.c_str(), c.block ? &b : nullptr,
                                            nullptr, c.suffix ? 1 : 0);
      const int err = errno;
      if (fd >= 0) utclose(fd);
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err, ELOOP);
      EXPECT_EQ(lastMsg(), 2257);
      EXPECT_EQ(contentOf("victim"), lines);
      EXPECT_NE(::access(absent.c_str(), F_OK), 0) << "made through the link";
      struct stat st {};
      ASSERT_EQ(::lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_FALSE(b.logOpen);
      EXPECT_EQ(b.logFd, -1);
      EXPECT_EQ(lgSlot(), -1);
    }
  }
  // Replacing: the link goes, the new log is a file of its own.
  ::unlink(log.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
  const int fd = logfileopen(log.c_str(), 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new\n", 4), 4);
  utclose(fd);
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(contentOf("db.lg"), "new\n");
  EXPECT_EQ(contentOf("victim"), lines);
  setWellKnownFd(".lg", -1);
}

TEST_F(FileIo, LockFileRoutines) {
  const int fd = fileWith("");
  EXPECT_EQ(dbut_utLockLkFile(fd), 0);
  int held = fd;
  EXPECT_EQ(dbut_utUnlockLkFile(&held), 0);
  EXPECT_EQ(held, -1) << "not open: 0 would name the standard input";
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

// The engine's open with UTOPEN_NOWAIT refuses a named pipe at once (a read
// end, a write end nobody reads, both ends) with UT_ENOTREG, and opens a
// regular file, a device and a folder as without it, the descriptor
// blocking unless O_NONBLOCK was asked for.
TEST_F(FileIo, EngineOpenWithoutWaitRefusesANamedPipeOnly) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  const int w = ::open(path("plain").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ::close(w);
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
    int err = 0;
    EXPECT_EQ(dbut_utOsOpen(path("fifo").c_str(), flags, -1, UTOPEN_NOWAIT, &err), -1) << flags;
    EXPECT_EQ(err, UT_ENOTREG) << flags;
  }
  struct Case {
    std::string path;
    int flags;
  } cases[] = {
      {path("plain"), O_RDWR},
      {path("plain"), O_RDONLY | O_NONBLOCK},
      {"/dev/null", O_RDWR},
      {path("dir"), O_RDONLY},
  };
  for (const Case& c : cases) {
    int err = -1;
    const int fd = dbut_utOsOpen(c.path.c_str(), c.flags, -1, UTOPEN_NOWAIT, &err);
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_EQ(err, 0) << c.path;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, c.flags & O_NONBLOCK) << c.path;
    ::close(fd);
  }
  // Without the bit a write end nobody reads is still waited for: a writer
  // that opens the read end lets it through.
  std::thread reader([&] {
    const int r = ::open(path("fifo").c_str(), O_RDONLY);
    if (r >= 0) ::close(r);
  });
  int err = -1;
  const int fd = dbut_utOsOpen(path("fifo").c_str(), O_WRONLY, -1, 0, &err);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(err, 0);
  if (fd >= 0) ::close(fd);
  reader.join();
}

// A leased file answers a non-blocking open with EAGAIN for as long as the
// lease holder keeps it: the open must go on blocking, not spin.
std::vector<int> leasedOpenFlags;
int leasedOpen(const char* p, int flags, mode_t mode) {
  leasedOpenFlags.push_back(flags);
  if (leasedOpenFlags.size() > 50) {
    errno = ELOOP;  // a spinning open: end it so the test can fail
    return -1;
  }
  if (flags & O_NONBLOCK) {
    errno = EAGAIN;
    return -1;
  }
  return ::open(p, flags, mode);
}

TEST_F(FileIo, EngineOpenWithoutWaitWaitsForALeaseInsteadOfSpinning) {
  const int w = ::open(path("leased").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ::close(w);
  leasedOpenFlags.clear();
  utIo.open = leasedOpen;
  int err = -1;
  const int fd = dbut_utOsOpen(path("leased").c_str(), O_RDWR, -1, UTOPEN_NOWAIT, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  ASSERT_EQ(leasedOpenFlags.size(), 2u);
  EXPECT_NE(leasedOpenFlags[0] & O_NONBLOCK, 0);
  EXPECT_EQ(leasedOpenFlags[1] & O_NONBLOCK, 0);
}

// The library's open of a regular file only (parameter files, the message
// file) opens without blocking as well, so a lease must not make it spin.
TEST_F(FileIo, RegularFileOpenWaitsForALeaseInsteadOfSpinning) {
  const int w = ::open(path("leased").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ::close(w);
  leasedOpenFlags.clear();
  utIo.open = leasedOpen;
  const int fd = utopen(path("leased").c_str(), O_RDONLY, -1, UTOPEN_REGULAR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  utclose(fd);
  ASSERT_EQ(leasedOpenFlags.size(), 2u);
  EXPECT_NE(leasedOpenFlags[0] & O_NONBLOCK, 0);
  EXPECT_EQ(leasedOpenFlags[1] & O_NONBLOCK, 0);
}

// A caller that asks for a non-blocking open (to be kept from a named pipe)
// is not made to block by a leased file, nor made to spin: the open is
// tried again 10 ms apart while a lease holder may keep the file, then
// answers EAGAIN. Both families.
TEST_F(FileIo, AskedNonBlockingOpenOfALeasedFileWaitsWithoutBlockingThenAnswersEagain) {
  const int w = ::open(path("leased").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ::close(w);
  utIo.open = leasedOpen;
  utLeaseWaitMs = 100;
  leasedOpenFlags.clear();
  errno = 0;
  EXPECT_EQ(utopen(path("leased").c_str(), O_RDONLY | O_NONBLOCK, -1, 16), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(leasedOpenFlags.size(), 5u);
  EXPECT_LE(leasedOpenFlags.size(), 12u) << "tried again 10 ms apart, not spun";
  for (const int f : leasedOpenFlags) EXPECT_NE(f & O_NONBLOCK, 0) << "never a blocking open";
  leasedOpenFlags.clear();
  int err = 0;
  EXPECT_EQ(dbut_utOsOpen(path("leased").c_str(), O_RDONLY | O_NONBLOCK, -1, 0, &err), -1);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_GE(leasedOpenFlags.size(), 5u);
  EXPECT_LE(leasedOpenFlags.size(), 12u);
  for (const int f : leasedOpenFlags) EXPECT_NE(f & O_NONBLOCK, 0);
}

// A lease given up while the open waits: the open succeeds.
int leaseGoneAfterThree(const char* p, int flags, mode_t mode) {
  leasedOpenFlags.push_back(flags);
  if (leasedOpenFlags.size() <= 3) {
    errno = EAGAIN;
    return -1;
  }
  return ::open(p, flags, mode);
}

TEST_F(FileIo, AskedNonBlockingOpenSucceedsOnceTheLeaseIsGone) {
  const int w = ::open(path("leased").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ::close(w);
  utIo.open = leaseGoneAfterThree;
  leasedOpenFlags.clear();
  const int fd = utopen(path("leased").c_str(), O_RDONLY | O_NONBLOCK, -1, 16);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  utclose(fd);
  EXPECT_EQ(leasedOpenFlags.size(), 4u);
  leasedOpenFlags.clear();
  int err = -1;
  const int e = dbut_utOsOpen(path("leased").c_str(), O_RDONLY | O_NONBLOCK, -1, 0, &err);
  ASSERT_GE(e, 0) << std::strerror(err);
  EXPECT_EQ(err, 0);
  ::close(e);
  EXPECT_EQ(leasedOpenFlags.size(), 4u);
}

// An open that keeps answering EAGAIN without O_NONBLOCK (a file system
// that says so) is given up on after the wait, not spun on.
int alwaysAgain(const char*, int flags, mode_t) {
  leasedOpenFlags.push_back(flags);
  if (leasedOpenFlags.size() > 1000) {
    errno = ELOOP;
    return -1;
  }
  errno = EAGAIN;
  return -1;
}

TEST_F(FileIo, AnOpenThatAlwaysSaysEagainEnds) {
  utIo.open = alwaysAgain;
  utLeaseWaitMs = 100;
  leasedOpenFlags.clear();
  errno = 0;
  EXPECT_EQ(utopen(path("x").c_str(), O_RDONLY, -1, 16), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LE(leasedOpenFlags.size(), 13u);
  leasedOpenFlags.clear();
  int err = 0;
  EXPECT_EQ(dbut_utOsOpen(path("x").c_str(), O_RDONLY, -1, UTOPEN_NOWAIT, &err), -1);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_LE(leasedOpenFlags.size(), 13u);
}

// The size of a file under a lease is still its size: the non-blocking
// open that refuses to wait on a named pipe is told EAGAIN by the lease.
TEST_F(FileIo, SizeOfALeasedFile) {
  const int w = ::open(path("leased").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "12345", 5), 5);
  ::close(w);
  utIo.open = leasedOpen;
  utIo.lseek = ::lseek;
  utLeaseWaitMs = 50;
  leasedOpenFlags.clear();
  int64_t size = -1;
  EXPECT_EQ(utFileSize(path("leased").c_str(), &size), 1);
  EXPECT_EQ(size, 5);
  EXPECT_LE(leasedOpenFlags.size(), 8u);
}

}  // namespace
}  // namespace dak

namespace dak {
namespace {

TEST_F(FileIo, LocatedOpenFallsBackToTheEnvironment) {
  InstPaths saved = *instPaths();
  instPaths()->duzSet = true;
  instPaths()->duz = dir_;
  instPaths()->ppathSet = false;
  const int seedA = fileWith("env", "fromenv");
  const int seedB = fileWith("duz", "convmap.cp");
  ::close(seedA);
  ::close(seedB);
  ::setenv("DAKTESTFILE", path("fromenv").c_str(), 1);
  char b[8] = {};
  const char* used = nullptr;
  // "?" as the explicit name means: take the environment variable.
  int fd = utopenv(nullptr, "DAKTESTFILE", "convmap.cp", "?", &used);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::read(fd, b, sizeof b), 3);
  EXPECT_STREQ(b, "env");
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(std::string(used), path("fromenv"));
  utclose(fd);
  // Without either, the default name in the installation directory.
  ::unsetenv("DAKTESTFILE");
  used = nullptr;
  fd = utopenv(nullptr, "DAKTESTFILE", "CONVMAP.CP", nullptr, &used);
  EXPECT_EQ(fd, -1) << "the search of the default name is exact";
  fd = utopenv(nullptr, "DAKTESTFILE", "convmap.cp", "", &used);
  ASSERT_GE(fd, 0);
  std::memset(b, 0, sizeof b);
  EXPECT_EQ(::read(fd, b, sizeof b), 3);
  EXPECT_STREQ(b, "duz");
  EXPECT_EQ(std::string(used), dir_ + "/convmap.cp");
  utclose(fd);
  // An explicit name wins and is not recorded for other files.
  used = nullptr;
  fd = utopenv(nullptr, "DAKTESTFILE", "other", path("fromenv").c_str(), &used);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(used, nullptr);
  utclose(fd);
  EXPECT_EQ(utopenv(nullptr, "DAKTESTFILE", "nothing-here", nullptr, &used), -1);
  *instPaths() = saved;
}

// The writable stream's name is used whole or not at all: a name whose
// absolute form passes 255 bytes is refused (ENAMETOOLONG) and nothing is
// made, where cutting it would have made and opened another file. A name
// of exactly 255 bytes is opened.
TEST_F(FileIo, WritableStreamRefusesANameTooLongToHold) {
  // Streams live in the process context.
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  const std::string sub = path("d") + "/" + std::string(150, 'a');
  ASSERT_EQ(std::system(("mkdir -p '" + sub + "'").c_str()), 0);
  for (const size_t length : {255u, 256u, 400u}) {
    SCOPED_TRACE(length);
    const std::string name = sub + "/" + std::string(length - sub.size() - 1, 'b');
    ASSERT_EQ(name.size(), length);
    ::setenv("DAKTESTSTREAM", name.c_str(), 1);
    errno = 0;
    filex* f = utfopenv(nullptr, "DAKTESTSTREAM", nullptr, "w");
    const int err = errno;
    ::unsetenv("DAKTESTSTREAM");
    if (length == 255) {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(fclosex(f), 0);
      EXPECT_EQ(::access(name.c_str(), F_OK), 0);
      ::unlink(name.c_str());
      continue;
    }
    EXPECT_EQ(f, nullptr);
    if (f) fclosex(f);
    EXPECT_EQ(err, ENAMETOOLONG);
    // Nothing in the folder: neither the whole name nor a cut one.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + sub + "')\"").c_str()), 0);
  }
}

// The writable stream never goes through a symbolic link at its name (a
// link planted there would have the write truncate, fill or make the file
// it names) nor waits on a named pipe there: it is refused (null) and the
// named file stays as it was. A regular file is truncated by "w" and
// appended to by "a", whatever it held.
TEST_F(FileIo, WritableStreamGoesThroughNoLinkOrPipe) {
  struct Case {
    const char* what;
    const char* mode;
    const char* want;  // the stream's file afterwards; null: refused
  };
  const Case cases[] = {
      {"link to a file", "w", nullptr}, {"link to a file", "a", nullptr},
      {"dangling link", "w", nullptr},  {"named pipe", "w", nullptr},
      {"regular", "w", "new"},          {"regular", "a", "oldnew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.mode);
    const std::string name = path("stream"), victim = path("victim");
    ::unlink(name.c_str());
    ::unlink(victim.c_str());
    const std::string kind = c.what;
    if (kind == "regular") {
      ::close(fileWith("old", "stream"));
    } else if (kind == "named pipe") {
      ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    } else {
      if (kind == "link to a file") ::close(fileWith("keep", "victim"));
      ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    }
    const auto end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);  // a wait on the pipe ends here
      if (!pgc) CHILD_CHECK(init_sysglb(&pgc, 1, 0) == 0);
      ::setenv("DAKTESTSTREAM", name.c_str(), 1);
      filex* f = utfopenv(nullptr, "DAKTESTSTREAM", nullptr, c.mode);
      std::printf("opened=%d\n", f ? 1 : 0);
      if (f) {
        CHILD_CHECK(fputsx("new", f) == 0);
        CHILD_CHECK(fclosex(f) == 0);
      }
    });
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find(c.want ? "opened=1\n" : "opened=0\n"), std::string::npos) << end.out;
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    if (c.want) {
      EXPECT_EQ(contentOf("stream"), c.want);
    }
    if (kind == "link to a file") {
      EXPECT_EQ(contentOf("victim"), "keep");
    } else if (kind == "dangling link") {
      EXPECT_NE(::access(victim.c_str(), F_OK), 0) << "the link's target was made";
    }
    if (kind != "regular") {
      EXPECT_FALSE(S_ISREG(st.st_mode));
    }
  }
}

// The located data files (the conversion map, which stays open for the
// process's life, the language and word tables) are read by this process
// alone: a program it runs (an output pipe's command, a plug-in's) must not
// inherit them.
TEST_F(FileIo, LocatedOpenIsNotInheritedByAProgramRun) {
  const int seed = fileWith("map", "located");
  ::close(seed);
  const char* used = nullptr;
  const int fd = utopenv(nullptr, nullptr, nullptr, path("located").c_str(), &used);
  ASSERT_GE(fd, 0);
  const int flags = ::fcntl(fd, F_GETFD);
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << flags;
  // And as a program sees it: the descriptor is gone after the exec.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the program found descriptor " << fd << " open";
  utclose(fd);
}

TEST_F(FileIo, PassPhraseFromStandardInput) {
  struct Case {
    std::string input;
    size_t cap;
    int rc;
    std::string phrase;
    std::string left;  // what the next reader of the input gets
  };
  const Case cases[] = {
      {"secret\nrest", 32, 0, "secret", "rest"},
      {"no newline", 32, 0, "no newline", ""},
      {"", 32, 0, "", ""},
      // The rest of a phrase too long for the buffer is read away with it:
      // on a terminal it would reach the next reader (the shell) in the clear.
      {"toolongphrase\n", 4, DBUT_PHRASE_TOO_LONG, "tool", ""},
      {"toolongphrase\nnext", 4, DBUT_PHRASE_TOO_LONG, "tool", "next"},
      {"toolongphrase", 4, DBUT_PHRASE_TOO_LONG, "tool", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    const int savedIn = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    char buf[64];
    size_t len = 99;
    // Not a terminal: no prompt is shown, no settings are touched.
    writeCalls = 0;
    const int rc = dbut_readPhrase("Pass phrase:", nullptr, buf, c.cap, &len, 1);
    std::string left;
    char more[64];
    for (ssize_t n; (n = ::read(0, more, sizeof more)) > 0;) left.append(more, size_t(n));
    ::dup2(savedIn, 0);
    ::close(savedIn);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(std::string(buf, len), c.phrase);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(writeCalls, 0);
  }
}

// A standard input that whoever started the process left non-blocking
// says EAGAIN until the phrase is typed: that is no failure, the read waits
// for it as a blocking one would (and takes the rest of a long line away
// as well).
TEST_F(FileIo, PassPhraseFromANonBlockingInputWaitsForIt) {
  for (const size_t cap : {size_t{32}, size_t{3}}) {
    SCOPED_TRACE(cap);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    const int savedIn = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    const int writer = fds[1];
    std::thread typist([writer] {
      ::usleep(100 * 1000);
      (void)!::write(writer, "sec", 3);
      ::usleep(50 * 1000);
      (void)!::write(writer, "ret\nnext", 8);
    });
    char buf[64];
    size_t len = 99;
    errno = 0;
    const int rc = dbut_readPhrase(nullptr, nullptr, buf, cap, &len, 0);
    const int seen = errno;
    typist.join();
    std::string left;
    char more[64];
    for (ssize_t n; (n = ::read(0, more, sizeof more)) > 0;) left.append(more, size_t(n));
    ::dup2(savedIn, 0);
    ::close(savedIn);
    ::close(writer);
    EXPECT_EQ(rc, cap == 3 ? DBUT_PHRASE_TOO_LONG : 0) << std::strerror(seen);
    EXPECT_EQ(std::string(buf, len), cap == 3 ? "sec" : "secret");
    EXPECT_EQ(left, "next");
  }
}

// A read that fails part way is not the end of the line: the phrase read
// so far is no phrase (wiped, length 0) and the caller hears of the
// failure with its errno, whether it failed at once or after some bytes.
TEST_F(FileIo, PassPhraseReadFailureIsAnError) {
  static std::string input;
  static size_t given;
  static int failWith;
  utIo.read = [](int fd, void* buf, size_t n) -> ssize_t {
    if (fd != 0) return ::read(fd, buf, n);
    if (given == input.size()) {
      errno = failWith;
      return -1;
    }
    static_cast<char*>(buf)[0] = input[given++];
    return 1;
  };
  for (const std::string text : {"", "sec"}) {
    for (const int err : {EIO, EBADF}) {
      SCOPED_TRACE(text + " " + std::to_string(err));
      input = text;
      given = 0;
      failWith = err;
      char buf[32];
      std::memset(buf, 'z', sizeof buf);
      size_t len = 99;
      errno = 0;
      const int rc = dbut_readPhrase(nullptr, nullptr, buf, sizeof buf, &len, 0);
      const int seen = errno;
      EXPECT_EQ(rc, DBUT_PHRASE_READ_FAILED);
      EXPECT_EQ(seen, err);
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(std::string(buf, text.size()).find_first_not_of('\0'), std::string::npos);
    }
  }
  utIoReset();
}

// An open of regular files only refuses a FIFO (without waiting for a
// writer), a device and a directory with UT_ENOTREG, and gives a regular
// file's descriptor back blocking.
TEST_F(FileIo, RegularOpenRefusesEverythingButARegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  for (const std::string& other : {path("fifo"), std::string("/dev/null"), path("dir")}) {
    errno = 0;
    EXPECT_EQ(utopen(other.c_str(), O_RDONLY, -1, UTOPEN_REGULAR), -1) << other;
    EXPECT_EQ(errno, UT_ENOTREG) << other;
  }
  const int w = ::open(path("plain").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "abc", 3), 3);
  ::close(w);
  const int fd = utopen(path("plain").c_str(), O_RDONLY, -1, UTOPEN_REGULAR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  char b[4] = {};
  EXPECT_EQ(::read(fd, b, sizeof b), 3);
  EXPECT_STREQ(b, "abc");
  utclose(fd);
}

}  // namespace
}  // namespace dak
