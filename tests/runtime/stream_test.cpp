// Tests of the buffered stream layer: modes, write and read round trips
// across the buffer boundary, lines, seeks served from the buffer or not,
// mixed reads and writes against a model file, short and failing writes
// through the replaceable system-call table, directory listings, pipes and
// the standard records.
#include "runtime/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/msg/errhan.h"
#include "runtime/fileio.h"
#include "runtime/format.h"
#include "runtime/globals.h"
#include "support/failio.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Counts and shapes the system calls of the stream layer.
struct IoHooks {
  static inline int reads = 0;
  static inline int writes = 0;
  static inline size_t maxWrite = 0;   // 0: unlimited
  static inline std::vector<int> writeErrors;  // errno of the next writes
  static inline std::vector<int> readErrors;   // errno of the next reads
  static inline size_t largestWrite = 0;       // bytes of the longest write asked for

  static ssize_t read(int fd, void* b, size_t n) {
    ++reads;
    if (!readErrors.empty()) {
      errno = readErrors.front();
      readErrors.erase(readErrors.begin());
      return -1;
    }
    return ::read(fd, b, n);
  }
  static ssize_t write(int fd, const void* b, size_t n) {
    ++writes;
    if (n > largestWrite) largestWrite = n;
    if (!writeErrors.empty()) {
      errno = writeErrors.front();
      writeErrors.erase(writeErrors.begin());
      return -1;
    }
    if (maxWrite && n > maxWrite) n = maxWrite;
    return ::write(fd, b, n);
  }
  static void install() {
    reads = writes = 0;
    maxWrite = 0;
    largestWrite = 0;
    writeErrors.clear();
    readErrors.clear();
    utIo.read = read;
    utIo.write = write;
  }
};

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failure paths issue numbered messages: use the catalogue of this build.
    const std::string msgs = std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs";
    if (access(msgs.c_str(), R_OK) == 0) setenv("DAKMSGS", msgs.c_str(), 0);
    if (!pgc) {
      ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
    }
    gc = pgc;
    char tmpl[] = "/tmp/dakstrXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    utIoReset();
    errhan = savedErrhan;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  globcntxt* gc = nullptr;
  std::string dir;
  ErrHandler savedErrhan = errhan;
};

TEST_F(Stream, ModeStrings) {
  spit(path("f"), "old content");
  struct Case {
    const char* mode;
    uint16_t flags;  // 0: the open fails
    const char* after;  // file content after open and close
  };
  const Case cases[] = {
      {"r", 0x0245, "old content"},  {"rb", 0x0245, "old content"}, {"w", 0x0246, ""},
      {"w+b", 0x0247, ""},           {"a", 0x0246, "old content"},  {"a+", 0x0247, "old content"},
      {"r+", 0x0247, "old content"}, {"x", 0, "old content"},       {"", 0, "old content"},
  };
  for (const Case& c : cases) {
    spit(path("f"), "old content");
    filex* f = fopenxdll(path("f").c_str(), c.mode, gc);
    if (c.flags == 0) {
      EXPECT_EQ(f, nullptr) << c.mode;
    } else {
      ASSERT_NE(f, nullptr) << c.mode;
      EXPECT_EQ(f->flags, c.flags) << c.mode;
      EXPECT_EQ(fclosexdll(f), 0);
      EXPECT_EQ(fclosexdll(f), -1);  // no longer in use
    }
    EXPECT_EQ(slurp(path("f")), c.after) << c.mode;
  }
  EXPECT_EQ(fopenxdll(path("missing").c_str(), "r", gc), nullptr);
  // Append creates a missing file and writes at the end of an existing one.
  filex* a = fopenxdll(path("new").c_str(), "a", gc);
  ASSERT_NE(a, nullptr);
  fputsxdll("one", a, gc);
  fclosexdll(a);
  a = fopenxdll(path("new").c_str(), "a", gc);
  ASSERT_NE(a, nullptr);
  fputsxdll("two", a, gc);
  fclosexdll(a);
  EXPECT_EQ(slurp(path("new")), "onetwo");
}

// A write open never goes through a symbolic link at the name: the link
// (planted where others may write) would have the truncation empty the file
// it names. A dangling link is not followed to make its target either, by a
// write or an append. The refusal says what it refused (17946) when asked to
// report.
TEST_F(Stream, WriteAndAppendOpensDoNotFollowALinkAtTheName) {
  spit(path("victim"), "precious");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("nothing").c_str(), path("dangling").c_str()), 0);
  for (const char* mode : {"w", "w+", "wb"}) {
    errno = 0;
    EXPECT_EQ(fopenxdll(path("link").c_str(), mode, gc), nullptr) << mode;
    EXPECT_EQ(errno, ELOOP) << mode;
    EXPECT_EQ(fopenxdll(path("dangling").c_str(), mode, gc), nullptr) << mode;
  }
  filex* f = fopenxdll(path("plain").c_str(), "r", gc);
  EXPECT_EQ(f, nullptr);
  f = fopenxdll(path("plain").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(freopnxdll(path("link").c_str(), "w", f, gc), nullptr);
  for (const char* mode : {"a", "a+"})
    EXPECT_EQ(fopenxdll(path("dangling").c_str(), mode, gc), nullptr) << mode;
  EXPECT_EQ(slurp(path("victim")), "precious");
  struct stat st {};
  EXPECT_NE(::lstat(path("nothing").c_str(), &st), 0) << "the dangling link's target was made";
  // An append to an existing file through a link writes at its end, as
  // before: nothing is lost.
  f = fopenxdll(path("link").c_str(), "a", gc);
  ASSERT_NE(f, nullptr);
  fputsxdll("+more", f, gc);
  fclosexdll(f);
  EXPECT_EQ(slurp(path("victim")), "precious+more");

  // A link looping in a folder of the path is no link at the name: the
  // create's own message says why it failed.
  ASSERT_EQ(::symlink(path("loop").c_str(), path("loop").c_str()), 0);
  const std::string link = path("link"), inLoop = path("loop") + "/file";
  const auto end = daktest::forkChild([&] {
    if (fopenx2dll(link.c_str(), "w", UTOPEN_REPORT, pgc) != nullptr) std::_Exit(3);
    if (fopenx2dll(inLoop.c_str(), "w", UTOPEN_REPORT, pgc) != nullptr) std::_Exit(4);
    std::_Exit(7);
  });
  EXPECT_EQ(end.status, 7) << end.out;
  EXPECT_NE(end.out.find(link + " is a symbolic link"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("(17946)"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("Unable to create " + inLoop), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find(inLoop + " is a symbolic link"), std::string::npos) << end.out;
  EXPECT_EQ(slurp(path("victim")), "precious+more");
}

// A file another process makes at the name between the append's open, which
// found nothing, and its create is appended to, not emptied by the create.
std::string appearPath;
int appearingOpen(const char* p, int flags, mode_t mode) {
  if (!appearPath.empty() && appearPath == p && !(flags & O_CREAT)) {
    const int fd = ::open(p, flags, mode);
    if (fd >= 0 || errno != ENOENT) return fd;
    spit(appearPath, "theirs;");
    appearPath.clear();
    errno = ENOENT;
    return -1;
  }
  return ::open(p, flags, mode);
}

TEST_F(Stream, AppendKeepsAFileMadeBetweenItsOpenAndItsCreate) {
  appearPath = path("shared");
  utIo.open = appearingOpen;
  filex* f = fopenxdll(path("shared").c_str(), "a", gc);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(appearPath.empty()) << "the file was not made in between";
  fputsxdll("ours", f, gc);
  fclosexdll(f);
  utIoReset();
  EXPECT_EQ(slurp(path("shared")), "theirs;ours");
}

// Appenders that opened one file at the same time, in two processes or as
// two streams of one, each write at the file's end as it is then: no line
// of either is written over by the other. Through every append opener: the
// plain one, the one located by an environment variable, and a stream over
// a descriptor the caller opened without O_APPEND (at the file's end).
enum class Opener { plain, located, descriptor };
filex* openAppend(const std::string& name, globcntxt* gc, Opener how) {
  switch (how) {
    case Opener::plain: return fopenxdll(name.c_str(), "a", gc);
    case Opener::located:
      ::setenv("DAKTESTAPPEND", name.c_str(), 1);
      return utfopenv(gc, "DAKTESTAPPEND", nullptr, "a");
    case Opener::descriptor: {
      const int fd = ::open(name.c_str(), O_WRONLY);
      if (fd < 0 || ::lseek(fd, 0, SEEK_END) < 0) return nullptr;
      filex* f = fdopenxdll(fd, "a", gc);
      if (!f) ::close(fd);
      return f;
    }
  }
  return nullptr;
}

TEST_F(Stream, ConcurrentAppendersLoseNoLine) {
  constexpr int kLines = 400;
  for (const Opener opener : {Opener::plain, Opener::located, Opener::descriptor}) {
    const char* const how = opener == Opener::plain     ? "plain"
                            : opener == Opener::located ? "located"
                                                         : "descriptor";
    SCOPED_TRACE(how);
    const std::string name = path(how);
    spit(name, "first\n");
    // Two processes: both open before either writes, then each writes its
    // lines one flush at a time.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      kids[k] = ::fork();
      ASSERT_GE(kids[k], 0);
      if (kids[k] == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        ::alarm(daktest::kHangMs / 1000);
        filex* f = openAppend(name, pgc, opener);
        if (!f) daktest::childExit(3);
        char b = 'r';
        if (::write(ready[1], &b, 1) != 1) daktest::childExit(4);
        if (::read(go[0], &b, 1) != 0) daktest::childExit(5);  // the parent closes it
        for (int i = 0; i < kLines; ++i) {
          const std::string line = "kid" + std::to_string(k) + " line " + std::to_string(i) + "\n";
          if (fputsxdll(line.c_str(), f, pgc) != 0 || fflushxdll(f) != 0) daktest::childExit(6);
        }
        daktest::childExit(fclosexdll(f) == 0 ? 0 : 7);
      }
    }
    ::close(ready[1]);
    ::close(go[0]);
    char b[2];
    size_t got = 0;
    while (got < 2) {
      const ssize_t n = ::read(ready[0], b + got, 2 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, 2u);
    ::close(go[1]);
    ::close(ready[0]);
    for (pid_t kid : kids) {
      int st = 0;
      ASSERT_EQ(::waitpid(kid, &st, 0), kid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    std::multiset<std::string> want{"first"}, have;
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < kLines; ++i) want.insert("kid" + std::to_string(k) + " line " + std::to_string(i));
    std::istringstream in(slurp(name));
    for (std::string line; std::getline(in, line);) have.insert(line);
    EXPECT_EQ(have.size(), want.size());
    EXPECT_TRUE(have == want) << "lines were written over";

    // Two streams of one process, opened together, written in turns.
    spit(name, "first\n");
    filex* a = openAppend(name, gc, opener);
    filex* c = openAppend(name, gc, opener);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fputsxdll("from a\n", a, gc), 0);
    EXPECT_EQ(fflushxdll(a), 0);
    EXPECT_EQ(fputsxdll("from c\n", c, gc), 0);
    EXPECT_EQ(fflushxdll(c), 0);
    EXPECT_EQ(fputsxdll("a again\n", a, gc), 0);
    EXPECT_EQ(fclosexdll(a), 0);
    EXPECT_EQ(fclosexdll(c), 0);
    EXPECT_EQ(slurp(name), "first\nfrom a\nfrom c\na again\n");
  }
  ::unsetenv("DAKTESTAPPEND");
}

TEST_F(Stream, RoundTripsAcrossTheBufferBoundary) {
  std::mt19937 rng(140);
  for (size_t size : {0, 1, 1023, 1024, 1025, 2047, 2048, 2049, 5000, 100000}) {
    const std::string data = randomBytes(size, static_cast<unsigned>(size));
    filex* w = fopenxdll(path("rt").c_str(), "w", gc);
    ASSERT_NE(w, nullptr);
    // Mixed writers: inline bytes, fputcx and fwritex records of odd sizes.
    size_t i = 0;
    while (i < size) {
      const int how = static_cast<int>(rng() % 3);
      size_t n = std::min<size_t>(size - i, 1 + rng() % 1500);
      if (how == 0) {
        for (size_t k = 0; k < n; ++k) ASSERT_GE(putcx(static_cast<unsigned char>(data[i + k]), w, gc), 0);
      } else if (how == 1) {
        n = 1;
        ASSERT_EQ(fputcxdll(static_cast<unsigned char>(data[i]), w, gc), static_cast<unsigned char>(data[i]));
      } else {
        ASSERT_EQ(fwritexdll(data.data() + i, 1, n, w, gc), static_cast<int64_t>(n));
      }
      i += n;
      ASSERT_EQ(ftellx(w), static_cast<int64_t>(i));
    }
    ASSERT_EQ(fclosexdll(w), 0);
    ASSERT_EQ(slurp(path("rt")), data) << size;

    filex* r = fopenxdll(path("rt").c_str(), "r", gc);
    ASSERT_NE(r, nullptr);
    std::string got;
    while (got.size() < size) {
      const int how = static_cast<int>(rng() % 2);
      if (how == 0) {
        const int c = getcx(r, gc);
        ASSERT_GE(c, 0);
        got.push_back(static_cast<char>(c));
      } else {
        const size_t n = std::min<size_t>(size - got.size(), 1 + rng() % 1500);
        std::string chunk(n, '\0');
        ASSERT_EQ(freadxdll(chunk.data(), 1, n, r, gc), static_cast<int64_t>(n));
        got += chunk;
      }
      ASSERT_EQ(ftellx(r), static_cast<int64_t>(got.size()));
    }
    EXPECT_EQ(got, data) << size;
    EXPECT_EQ(fgetcxdll(r, gc), -1);
    EXPECT_TRUE(r->flags & FX_EOF);
    EXPECT_EQ(ftellx(r), static_cast<int64_t>(size));  // end of file keeps the position
    fclosexdll(r);
  }
}

TEST_F(Stream, RecordsAndEndOfFileInsideARecord) {
  spit(path("rec"), std::string(10, 'x'));
  filex* f = fopenxdll(path("rec").c_str(), "r", gc);
  ASSERT_NE(f, nullptr);
  char buf[16];
  EXPECT_EQ(freadxdll(buf, 4, 3, f, gc), 2);  // the third record is cut short
  EXPECT_TRUE(f->flags & FX_EOF);
  fclosexdll(f);
}

// Records read and written in one run of bytes behave as stdio's do: the
// same counts (a record cut short by the end of the file is not counted),
// the same bytes and the same positions after every call; refills read
// kFxReadSize bytes and writes leave in units of kFxBufSize.
TEST_F(Stream, RecordsMatchStdio) {
  struct Case {
    size_t size, count;
  } cases[] = {{1, 80}, {80, 1}, {7, 13}, {4, 3}, {0, 5}, {5, 0}, {1000, 3}, {3, 2000}};
  const std::string data = randomBytes(10007, 77);
  spit(path("records"), data);
  for (const Case& c : cases) {
    filex* f = fopenxdll(path("records").c_str(), "r", gc);
    FILE* s = std::fopen(path("records").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<char> ours(c.size * c.count + 1), theirs(c.size * c.count + 1);
    for (int call = 0; call < 20000; ++call) {
      const int64_t got = freadxdll(ours.data(), c.size, c.count, f, gc);
      // Records of no bytes move nothing: none is counted, as stdio counts none.
      const size_t want = std::fread(theirs.data(), c.size, c.count, s);
      ASSERT_EQ(got, static_cast<int64_t>(want)) << c.size << "x" << c.count << " call " << call;
      ASSERT_EQ(ftellx(f), std::ftell(s)) << c.size << "x" << c.count << " call " << call;
      ASSERT_EQ(std::memcmp(ours.data(), theirs.data(), c.size * c.count), 0);
      if (want < c.count || c.size == 0 || c.count == 0) break;
    }
    fclosexdll(f);
    std::fclose(s);

    filex* w = fopenxdll(path("ours").c_str(), "w", gc);
    s = std::fopen(path("theirs").c_str(), "wb");
    ASSERT_NE(w, nullptr);
    if (c.size * c.count == 0) {
      EXPECT_EQ(fwritexdll(data.data(), c.size, c.count, w, gc),
                static_cast<int64_t>(std::fwrite(data.data(), c.size, c.count, s)));
      EXPECT_EQ(ftellx(w), std::ftell(s));
    }
    for (size_t at = 0; c.size * c.count > 0 && at + c.size * c.count <= data.size(); at += c.size * c.count) {
      ASSERT_EQ(fwritexdll(data.data() + at, c.size, c.count, w, gc), static_cast<int64_t>(c.count));
      ASSERT_EQ(std::fwrite(data.data() + at, c.size, c.count, s), c.count);
      ASSERT_EQ(ftellx(w), std::ftell(s));
    }
    ASSERT_EQ(fclosexdll(w), 0);
    std::fclose(s);
    EXPECT_EQ(slurp(path("ours")), slurp(path("theirs"))) << c.size << "x" << c.count;
  }

  IoHooks::install();
  filex* f = fopenxdll(path("records").c_str(), "r", gc);
  char buf[80];
  while (freadxdll(buf, 80, 1, f, gc) == 1) {
  }
  fclosexdll(f);
  EXPECT_EQ(IoHooks::reads, static_cast<int>(data.size() / kFxReadSize) + 2);  // the last finds the end
  filex* w = fopenxdll(path("ours").c_str(), "w", gc);
  ASSERT_EQ(fwritexdll(data.data(), 1, 5000, w, gc), 5000);
  EXPECT_EQ(IoHooks::writes, 5000 / kFxBufSize);  // the rest waits for the close
  fclosexdll(w);
  EXPECT_EQ(IoHooks::writes, 5000 / kFxBufSize + 1);
}

TEST_F(Stream, Lines) {
  spit(path("lines"), "abcdefghij\nshort\n\nlast");
  filex* f = fopenxdll(path("lines").c_str(), "r", gc);
  ASSERT_NE(f, nullptr);
  char buf[8];
  std::memset(buf, 'q', sizeof buf);
  EXPECT_EQ(fgetsxdll(buf, 1, f, gc), buf);  // nothing read
  EXPECT_STREQ(buf, "");
  std::vector<std::string> pieces;
  while (fgetsxdll(buf, 4, f, gc)) pieces.push_back(buf);
  const std::vector<std::string> want = {"abc", "def", "ghi", "j\n", "sho", "rt\n", "\n", "las", "t"};
  EXPECT_EQ(pieces, want);
  EXPECT_EQ(fgetsxdll(buf, 4, f, gc), nullptr);
  fclosexdll(f);
}

TEST_F(Stream, GetsxReadsStandardInputLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);
  const std::string input = "line1\nlonger line here\n\nlast";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  char buf[6];
  std::vector<std::string> got;
  while (getsxdll(buf, sizeof buf, gc)) got.push_back(buf);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(got, (std::vector<std::string>{"line1", "longe", "", "last"}));
}

TEST_F(Stream, SeeksInsideTheBufferDoNotRead) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  spit(path("seek"), data);
  IoHooks::install();
  filex* f = fopenxdll(path("seek").c_str(), "r", gc);
  ASSERT_NE(f, nullptr);
  char buf[100];
  ASSERT_EQ(freadxdll(buf, 1, 100, f, gc), 100);
  EXPECT_EQ(IoHooks::reads, 1);
  ASSERT_EQ(fseekxdll(f, 10, 0, gc), 0);
  EXPECT_EQ(ftellx(f), 10);
  EXPECT_EQ(getcx(f, gc), data[10]);
  EXPECT_EQ(IoHooks::reads, 1);  // served from the buffer
  ASSERT_EQ(fseekxdll(f, 2000, 0, gc), 0);
  EXPECT_EQ(getcx(f, gc), data[2000]);
  EXPECT_EQ(IoHooks::reads, 2);  // not in the buffer: read again
  EXPECT_EQ(ftellx(f), 2001);
  ASSERT_EQ(fseekxdll(f, -1, 1, gc), 0);
  EXPECT_EQ(getcx(f, gc), data[2000]);
  ASSERT_EQ(fseekxdll(f, -5, 2, gc), 0);
  EXPECT_EQ(ftellx(f), 2995);
  EXPECT_EQ(getcx(f, gc), data[2995]);
  EXPECT_EQ(fseekxdll(f, 0, 7, gc), -1);
  EXPECT_EQ(fseekxdll(f, -10, 0, gc), -1);
  fclosexdll(f);
}

// Random reads, writes and seeks on a read-write stream, checked against a
// model of the file after every step.
TEST_F(Stream, MixedReadsWritesAndSeeksFollowTheModel) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::string model = randomBytes(rng() % 3000, seed);
    spit(path("mix"), model);
    filex* f = fopenxdll(path("mix").c_str(), "r+", gc);
    ASSERT_NE(f, nullptr);
    size_t pos = 0;
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(rng() % 6);
      if (op == 0) {  // write
        const std::string d = randomBytes(1 + rng() % 1300, seed * 1000 + step);
        ASSERT_EQ(fwritexdll(d.data(), 1, d.size(), f, gc), static_cast<int64_t>(d.size()));
        if (model.size() < pos + d.size()) model.resize(pos + d.size());
        model.replace(pos, d.size(), d);
        pos += d.size();
      } else if (op == 1) {  // read
        const size_t n = 1 + rng() % 1300;
        std::string got(n, '\0');
        const int64_t r = freadxdll(got.data(), 1, n, f, gc);
        const size_t avail = pos < model.size() ? std::min(n, model.size() - pos) : 0;
        ASSERT_EQ(r, static_cast<int64_t>(avail)) << "seed " << seed << " step " << step;
        ASSERT_EQ(got.substr(0, avail), avail ? model.substr(pos, avail) : "") << "seed " << seed << " step " << step;
        pos += avail;
      } else if (op == 2) {  // absolute seek, often inside the first kilobyte
        const size_t to = rng() % 2 ? rng() % 1024 : rng() % (model.size() + 10);
        ASSERT_EQ(fseekxdll(f, static_cast<int64_t>(to), 0, gc), 0);
        pos = to;
      } else if (op == 3) {  // relative seek
        const int64_t by = static_cast<int64_t>(rng() % 600) - 300;
        if (static_cast<int64_t>(pos) + by < 0) continue;
        ASSERT_EQ(fseekxdll(f, by, 1, gc), 0);
        pos = static_cast<size_t>(static_cast<int64_t>(pos) + by);
      } else if (op == 4) {  // byte by byte, inline
        for (int k = 0; k < 5; ++k) {
          const int c = getcx(f, gc);
          if (pos < model.size()) {
            ASSERT_EQ(c, static_cast<unsigned char>(model[pos])) << "seed " << seed << " step " << step;
            ++pos;
          } else {
            ASSERT_EQ(c, -1);
          }
        }
      } else {
        ASSERT_EQ(fflushxdll(f), 0);
      }
      ASSERT_EQ(ftellx(f), static_cast<int64_t>(pos)) << "seed " << seed << " step " << step;
    }
    ASSERT_EQ(fclosexdll(f), 0);
    // Holes left by writes after a seek past the end read as zeros.
    std::string onDisk = slurp(path("mix"));
    ASSERT_EQ(onDisk.size(), model.size()) << "seed " << seed;
    EXPECT_EQ(onDisk, model) << "seed " << seed;
  }
}

TEST_F(Stream, ShortAndInterruptedWritesAreContinued) {
  const std::string data = randomBytes(5000, 9);
  IoHooks::install();
  IoHooks::maxWrite = 7;
  IoHooks::writeErrors = {EINTR, EAGAIN, EINTR};
  filex* f = fopenxdll(path("short").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwritexdll(data.data(), 1, data.size(), f, gc), 5000);
  ASSERT_EQ(fclosexdll(f), 0);
  EXPECT_EQ(slurp(path("short")), data);
  EXPECT_GT(IoHooks::writes, 5000 / 7);

  // Every write interrupted once, then moving a few bytes: the retries
  // count interruptions in a row, not over the whole buffer.
  daktest::choppyIo(7);
  f = fopenxdll(path("choppy").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwritexdll(data.data(), 1, data.size(), f, gc), 5000);
  ASSERT_EQ(fclosexdll(f), 0);
  EXPECT_GT(daktest::choppyInterrupts(), 5000 / 7);
  utIoReset();
  EXPECT_EQ(slurp(path("choppy")), data);

  // An unbuffered stream retries the single byte.
  IoHooks::install();
  IoHooks::writeErrors = {EINTR, EAGAIN};
  f = fopenxdll(path("unbuf").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(setbufx(f, nullptr), 0);
  EXPECT_EQ(fputsxdll("hi", f, gc), 0);
  EXPECT_EQ(IoHooks::writes, 4);
  fclosexdll(f);
  EXPECT_EQ(slurp(path("unbuf")), "hi");
}

int lastHookNumber = 0;
std::string lastHookText;
int hook(int number, MsgArgs args) {
  lastHookNumber = number;
  lastHookText.clear();
  for (const MsgArg& a : args)
    if (a.kind() == MsgArg::Kind::Text) lastHookText = std::string(a.asText());
  return 0;
}

TEST_F(Stream, FailedWritesAreReported) {
  struct Case {
    int err;
    uint16_t bits;
    int hookNumber;
    const char* hookText;
  };
  const Case cases[] = {
      {ENOSPC, FX_FULL | FX_ERROR, 291, ""},
      {EFBIG, FX_FULL | FX_ERROR, 303, "fflush"},
      {EPIPE, FX_PIPEGONE | FX_ERROR, 0, ""},
      {EIO, FX_ERROR, 0, ""},
  };
  errhan = hook;
  for (const Case& c : cases) {
    IoHooks::install();
    lastHookNumber = 0;
    lastHookText = "?";
    filex* f = fopenxdll(path("fail").c_str(), "w", gc);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fputsxdll("data", f, gc), 0);
    IoHooks::writeErrors = {c.err};
    EXPECT_EQ(fflushxdll(f), -1) << c.err;
    EXPECT_EQ(f->flags & c.bits, c.bits) << c.err;
    if (c.hookNumber) {
      EXPECT_EQ(lastHookNumber, c.hookNumber);
      EXPECT_EQ(lastHookText, c.hookText);
    }
    const int before = IoHooks::writes;
    if (c.err == EPIPE) {
      EXPECT_EQ(fputsxdll("more", f, gc), 0);  // at once, without output
      EXPECT_EQ(fputcxdll('x', f, gc), -1);
    } else {
      EXPECT_EQ(fputsxdll("more", f, gc), 1);
    }
    if (c.err == ENOSPC || c.err == EFBIG) {
      EXPECT_EQ(fclosexdll(f), -1) << "a close that drops data says so, errno " << c.err;
    } else {
      fclosexdll(f);
    }
    if (c.err == EPIPE || c.err == ENOSPC || c.err == EFBIG) {
      EXPECT_EQ(IoHooks::writes, before);
    }
  }
  // A real broken pipe.
  void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
  utIoReset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  filex* p = fdopenxdll(fds[1], "w", gc);
  ASSERT_NE(p, nullptr);
  fputsxdll("x", p, gc);
  EXPECT_EQ(fflushxdll(p), -1);
  EXPECT_TRUE(p->flags & FX_PIPEGONE);
  EXPECT_EQ(fputsxdll("y", p, gc), 0);
  fclosexdll(p);
  std::signal(SIGPIPE, old);
}

// Every road by which buffered data misses the file answers -1: a write
// that never moves a byte, data written after the disk was found full (it
// has nowhere to go), and a close that the system refuses.
TEST_F(Stream, EveryLossOfBufferedDataIsReported) {
  errhan = hook;
  IoHooks::install();
  filex* f = fopenxdll(path("stuck").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputsxdll("data", f, gc), 0);
  IoHooks::writeErrors.assign(100, EINTR);  // more than a flush tries
  EXPECT_EQ(fflushxdll(f), -1);
  EXPECT_TRUE(f->flags & FX_ERROR);
  IoHooks::writeErrors.clear();
  fclosexdll(f);
  EXPECT_EQ(slurp(path("stuck")), "");

  IoHooks::install();
  f = fopenxdll(path("full").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputsxdll("data", f, gc), 0);
  IoHooks::writeErrors = {ENOSPC};
  EXPECT_EQ(fflushxdll(f), -1);
  EXPECT_EQ(fputsxdll("more", f, gc), 1);
  EXPECT_EQ(fflushxdll(f), -1) << "the bytes after the full disk are dropped";
  EXPECT_EQ(fflushxdll(f), 0) << "nothing is left to drop";
  fclosexdll(f);
  EXPECT_EQ(slurp(path("full")), "");

  utIoReset();
  utIo.close = [](int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
  };
  f = fopenxdll(path("closed").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputsxdll("data", f, gc), 0);
  EXPECT_EQ(fclosexdll(f), -1);
  utIoReset();
  EXPECT_EQ(slurp(path("closed")), "data");
}

TEST_F(Stream, DirectoryListings) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  spit(path("d/a"), "x");
  spit(path("d/b\"q"), "x");
  ASSERT_EQ(mkdir(path("d/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a", path("d/ln").c_str()), 0);
  const std::string d = path("d");
  for (const char* mode : {"rO", "rN"}) {
    filex* f = fopenxdll(d.c_str(), mode, gc);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fd, -1) << "a listing holds no descriptor (0 is the standard input)";
    EXPECT_EQ(ftellx(f), -1);
    EXPECT_EQ(fseekxdll(f, 0, 0, gc), -1);
    std::set<std::string> lines;
    char buf[2048];
    while (fgetsxdll(buf, sizeof buf, f, gc)) lines.insert(buf);
    const bool names = mode[1] == 'N';
    auto line = [&](const std::string& quotedName, const std::string& quotedPath, const char* letters) {
      return "\"" + quotedName + "\" \"" + quotedPath + "\" " + (names ? "" : letters) + "\n";
    };
    const std::set<std::string> want = {
        line(".", d + "/.", "HD"),      line("..", d + "/..", "HD"),
        line("a", d + "/a", "F"),       line("b\"\"q", d + "/b\"\"q", "F"),
        line("sub", d + "/sub", "D"),   line("ln", d + "/ln", "LF"),
    };
    EXPECT_EQ(lines, want) << mode;
    EXPECT_TRUE(f->flags & FX_EOF);
    EXPECT_EQ(fclosexdll(f), 0);
  }
  EXPECT_EQ(fopenxdll(path("nodir").c_str(), "rO", gc), nullptr);
}

// An entry too long to list is skipped with 557 naming it, and the listing
// goes on: a reader that stops at the first null (every fgetsx loop) still
// gets every other entry, wherever the long one comes, and then the end.
TEST_F(Stream, DirectoryEntryTooLongIsSkipped) {
  ASSERT_EQ(mkdir(path("q").c_str(), 0755), 0);
  // Quotes double in both the name and the path: the line would not fit
  // the buffer although the plain lengths pass.
  const std::string quotes(250, '"');
  spit(path("q/" + quotes), "x");
  const std::vector<std::string> others = {"a", "m", "z"};
  for (const std::string& name : others) spit(path("q/" + name), "x");
  filex* f = fopenxdll(path("q").c_str(), "rN", gc);
  ASSERT_NE(f, nullptr);
  std::set<std::string> lines;
  char buf[2048];
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  while (fgetsxdll(buf, sizeof buf, f, gc)) lines.insert(buf);
  std::string said = testing::internal::GetCapturedStdout();
  said += testing::internal::GetCapturedStderr();
  EXPECT_TRUE(f->flags & FX_EOF) << "the listing ended before its end";
  EXPECT_FALSE(f->flags & FX_ERROR);
  std::set<std::string> want;
  for (const std::string& name : {std::string("."), std::string(".."), others[0], others[1], others[2]})
    want.insert("\"" + name + "\" \"" + path("q") + "/" + name + "\" \n");
  EXPECT_EQ(lines, want);
  EXPECT_NE(said.find("(557)"), std::string::npos) << said;
  EXPECT_NE(said.find(quotes.substr(0, 40)), std::string::npos) << "the message names the entry";
  fclosexdll(f);
}

// The driver's signal deferral wraps exactly the reaping of a pipe's child:
// deferred before the wait, allowed after it, once per close of a pipe,
// never for a plain file; with the hooks empty the child is still reaped.
std::vector<std::string> sigEvents;
TEST_F(Stream, PipeCloseDefersSignalsThroughTheHooks) {
  sigEvents.clear();
  streamSetSigDefer([] { sigEvents.push_back("delay"); },
                    [] { sigEvents.push_back("allow"); });
  filex* p = popenxdll("sleep 0.1; exit 4", "r", gc);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(sigEvents.empty());
  int st = pclosexdll(p, gc);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4);
  EXPECT_EQ(sigEvents, (std::vector<std::string>{"delay", "allow"}));
  spit(path("plain"), "x");
  filex* plain = fopenxdll(path("plain").c_str(), "r", gc);
  EXPECT_EQ(pclosexdll(plain, gc), -1);
  fclosexdll(plain);
  EXPECT_EQ(sigEvents.size(), 2u);

  streamSetSigDefer(nullptr, nullptr);
  p = popenxdll("exit 5", "r", gc);
  ASSERT_NE(p, nullptr);
  st = pclosexdll(p, gc);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5);
  EXPECT_EQ(sigEvents.size(), 2u);
}

TEST_F(Stream, Pipes) {
  filex* r = popenxdll("printf 'hello\\nworld\\n'", "r", gc);
  ASSERT_NE(r, nullptr);
  char buf[64];
  std::vector<std::string> lines;
  while (fgetsxdll(buf, sizeof buf, r, gc)) lines.push_back(buf);
  EXPECT_EQ(lines, (std::vector<std::string>{"hello\n", "world\n"}));
  int st = pclosexdll(r, gc);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  filex* w = popenxdll(("cat > '" + path("piped") + "'").c_str(), "w", gc);
  ASSERT_NE(w, nullptr);
  const std::string data = randomBytes(3000, 3);
  EXPECT_EQ(fwritexdll(data.data(), 1, data.size(), w, gc), 3000);
  st = pclosexdll(w, gc);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(slurp(path("piped")), data);

  // Two pipes at once: the second child must not hold the first pipe open.
  filex* w1 = popenxdll(("cat > '" + path("p1") + "'").c_str(), "w", gc);
  filex* r2 = popenxdll("sleep 0.2; echo done", "r", gc);
  ASSERT_NE(w1, nullptr);
  ASSERT_NE(r2, nullptr);
  fputsxdll("first", w1, gc);
  st = pclosexdll(w1, gc);  // would hang if the second child kept the pipe
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(slurp(path("p1")), "first");
  EXPECT_STREQ(fgetsxdll(buf, sizeof buf, r2, gc), "done\n");
  pclosexdll(r2, gc);

  filex* e = popenxdll("exit 3", "r", gc);
  ASSERT_NE(e, nullptr);
  st = pclosexdll(e, gc);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
  EXPECT_EQ(popenxdll("true", "x", gc), nullptr);

  spit(path("plain"), "x");
  filex* plain = fopenxdll(path("plain").c_str(), "r", gc);
  EXPECT_EQ(pclosexdll(plain, gc), -1);  // not a pipe
  fclosexdll(plain);
}

TEST_F(Stream, ChainAndStandardRecords) {
  EXPECT_EQ(gc->streams, fxstdrec(gc, 0));
  EXPECT_EQ(fxstdrec(gc, 0)->next, fxstdrec(gc, 1));
  EXPECT_EQ(fxstdrec(gc, 1)->next, fxstdrec(gc, 2));
  EXPECT_EQ(fxstdrec(gc, 1)->fd, 1);
  spit(path("c"), "x");
  filex* a = fopenxdll(path("c").c_str(), "r", gc);
  filex* b = fopenxdll(path("c").c_str(), "r", gc);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  bool foundA = false, foundB = false;
  for (filex* r = fxstdrec(gc, 2)->next; r; r = r->next) {
    foundA |= r == a;
    foundB |= r == b;
  }
  EXPECT_TRUE(foundA && foundB);
  fclosexdll(a);
  filex* c = fopenxdll(path("c").c_str(), "r", gc);
  EXPECT_EQ(c, a);  // a closed record is reused
  fclosexdll(b);
  fclosexdll(c);

  // Standard output is unbuffered: formatted output reaches descriptor 1
  // byte by byte, with the formatter's own sign rule.
  const int saved = dup(1);
  const int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  std::fflush(stdout);
  dup2(out, 1);
  close(out);
  IoHooks::install();
  const int n = printfxdll(gc, "[%5d|%s]", -3, "ok");
  const int writes = IoHooks::writes;
  utIoReset();
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(n, 11);
  EXPECT_EQ(writes, 11);
  EXPECT_EQ(slurp(path("stdout")), "[-    3|ok]");

  // Freopen keeps the record; fcloseall empties the chain.
  filex* f = fopenxdll(path("c").c_str(), "r", gc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(freopnxdll(path("c2").c_str(), "w", f, gc), f);
  fputsxdll("re", f, gc);
  fclosexdll(f);
  EXPECT_EQ(slurp(path("c2")), "re");
  fcloseallxdll(gc);
  EXPECT_EQ(fxstdrec(gc, 2)->next, nullptr);
}

// A read that a signal interrupts is made again, buffered or not: it is
// neither the end of the file nor an error.
TEST_F(Stream, InterruptedReadsAreContinued) {
  const std::string data = randomBytes(5000, 11);
  spit(path("in"), data);
  for (const bool buffered : {true, false}) {
    IoHooks::install();
    filex* f = fopenxdll(path("in").c_str(), "r", gc);
    ASSERT_NE(f, nullptr);
    if (!buffered) {
      ASSERT_EQ(setbufx(f, nullptr), 0);
    }
    IoHooks::readErrors = {EINTR, EINTR};
    EXPECT_EQ(getcx(f, gc), static_cast<unsigned char>(data[0])) << buffered;
    EXPECT_TRUE(IoHooks::readErrors.empty());
    std::string rest(data.size() - 1, '\0');
    IoHooks::readErrors = {EINTR};
    EXPECT_EQ(freadxdll(rest.data(), 1, rest.size(), f, gc), static_cast<int64_t>(rest.size())) << buffered;
    EXPECT_EQ(rest, data.substr(1)) << buffered;
    EXPECT_EQ(f->flags & FX_ERROR, 0) << buffered;
    fclosexdll(f);
  }
}

// Buffered bytes go to the file in writes of at most the write window,
// however they were put: byte by byte, as records, or as a mix.
TEST_F(Stream, WritesGoOutInUnitsOfTheWindow) {
  const std::string data = randomBytes(5000, 12);
  IoHooks::install();
  filex* f = fopenxdll(path("units").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  size_t i = 0;
  for (; i < 2500; ++i) ASSERT_EQ(fputcxdll(static_cast<unsigned char>(data[i]), f, gc), static_cast<unsigned char>(data[i]));
  ASSERT_EQ(fwritexdll(data.data() + i, 1, data.size() - i, f, gc), static_cast<int64_t>(data.size() - i));
  ASSERT_EQ(fclosexdll(f), 0);
  EXPECT_EQ(slurp(path("units")), data);
  EXPECT_EQ(IoHooks::largestWrite, static_cast<size_t>(kFxBufSize));
}

// Once a write failed, the stream answers -1 to every later write until it
// is closed, also to one whose bytes still fit in the buffer.
TEST_F(Stream, WritesAfterAFailureAreFailures) {
  IoHooks::install();
  filex* f = fopenxdll(path("failed").c_str(), "w", gc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputsxdll("data", f, gc), 0);
  IoHooks::writeErrors = {EIO};
  EXPECT_EQ(fflushxdll(f), -1);
  EXPECT_EQ(fwritexdll("ab", 1, 2, f, gc), -1);
  EXPECT_EQ(fwritexdll("cd", 1, 2, f, gc), -1) << "the bytes went into the buffer of a failed stream";
  EXPECT_EQ(fwritexdll("ef", 2, 1, f, gc), -1);
  fclosexdll(f);
}

// A seek past the bytes written but not yet flushed leaves a hole of zero
// bytes, as a seek past a file's end does: never what the buffer held before.
TEST_F(Stream, ASeekPastUnflushedBytesLeavesAHole) {
  for (const int gap : {0, 1, 2, 5}) {
    filex* f = fopenxdll(path("hole").c_str(), "w", gc);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fputsxdll("xxxxxxxxxx", f, gc), 0);  // left behind in the buffer
    ASSERT_EQ(fflushxdll(f), 0);
    ASSERT_EQ(fseekxdll(f, 20, 0, gc), 0);
    EXPECT_EQ(fputsxdll("ab", f, gc), 0);
    ASSERT_EQ(fseekxdll(f, 22 + gap, 0, gc), 0);
    EXPECT_EQ(ftellx(f), 22 + gap);
    EXPECT_EQ(fputcxdll('d', f, gc), 'd');
    ASSERT_EQ(fclosexdll(f), 0);
    const std::string want = std::string(10, 'x') + std::string(10, '\0') + "ab" + std::string(gap, '\0') + "d";
    EXPECT_EQ(slurp(path("hole")), want) << "gap " << gap;
  }
}

// A read stream over a regular file only: a device or a directory gives no
// stream, a regular file reads as ever.
TEST_F(Stream, RegularReadStreamRefusesOtherFiles) {
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  for (const std::string& other : {std::string("/dev/null"), path("dir")}) {
    errno = 0;
    EXPECT_EQ(fopenxRegular(other.c_str(), "r"), nullptr) << other;
    EXPECT_EQ(errno, UT_ENOTREG) << other;
  }
  spit(path("plain"), "line\n");
  filex* f = fopenxRegular(path("plain").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[16];
  ASSERT_NE(fgetsxdll(buf, sizeof buf, f, gc), nullptr);
  EXPECT_STREQ(buf, "line\n");
  fclosexdll(f);
}

}  // namespace
}  // namespace dak
