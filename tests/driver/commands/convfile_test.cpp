// The byte conversion table reader and the convfile workers in-process:
// number words, the piece lengths of keyword and row lines, and read and
// write failures in the middle of a conversion or census (injected through
// the file-I/O call table), which must leave the file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/cmdtest.h"
#include "driver/commands/cmdconv.h"
#include "driver/commands/convfile.h"
#include "driver/commands/utlctx.h"
#include "driver/commands/convtable.h"
#include "runtime/fileio.h"
#include "support/forked.h"
#include "support/hang.h"

namespace fs = std::filesystem;
using namespace dak;

// Not in the anonymous namespace: in a unity build GCC warns of test
// classes deriving from one that is.
class ConvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daktest::useBuiltMessagesWithHistory();
    char tmpl[] = "/tmp/dakconvXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    utIoReset();
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  std::string dir_;
};

namespace {

std::string row(int r, int width = 0) {
  std::string s = "r" + std::to_string(r);
  for (int c = 0; c < 16; ++c) {
    const std::string v = std::to_string((r * 16 + c + 1) & 0xff);
    s += " " + std::string(width > static_cast<int>(v.size()) ? width - v.size() : 0, '0') + v;
  }
  return s;
}

// A table mapping each byte to the next one.
std::string shiftTable() {
  std::string t = "SOURCE a\nDESTINATION b\n";
  for (int r = 0; r < 16; ++r) t += row(r) + "\n";
  return t;
}

// Runs `fn` with a table file holding `text`; returns its result and the
// numbers of the messages it issued.
struct Outcome {
  int rc;
  std::vector<int> msgs;
};

template <class Fn>
Outcome withTable(const std::string& file, const std::string& text, Fn fn) {
  { std::ofstream(file, std::ios::binary) << text; }
  FILE* fp = std::fopen(file.c_str(), "r");
  EXPECT_NE(fp, nullptr);
  ConvTableFile tf{fp, "t.tbl", nullptr};
  daktest::MsgMark mark;
  daktest::Captured out;
  const int rc = fn(tf);
  std::fclose(fp);
  return {rc, mark.numbers()};
}

}  // namespace

TEST(ConvTableByte, DecimalWordsGiveTheirLowEightBits) {
  struct Case {
    const char* word;
    int byte;  // -1: refused
  } cases[] = {
      {"0", 0},          {"255", 255},   {"256", 0},      {"257", 1},   {"-1", 255},
      {"-256", 0},       {"+12", 12},    {"007", 7},      // 10^23 - 1: 10^23 is a multiple of 2^23, so the low bits are all ones.
      {"99999999999999999999999", 255},
      {"", -1},          {"-", -1},      {"+", -1},       {"1a", -1},   {"0x10", -1},
      {" 1", -1},        {"1 ", -1},     {"--1", -1},     {"1.0", -1},  {"\xff", -1},
      // The bytes beside the digits.
      {"1:", -1},        {"/", -1},
  };
  for (const Case& c : cases) {
    uint8_t b = 0xAA;
    const int rc = convTableByte(c.word, &b);
    if (c.byte < 0) {
      EXPECT_EQ(rc, -1) << c.word;
      EXPECT_EQ(b, 0xAA) << c.word;
    } else {
      EXPECT_EQ(rc, 0) << c.word;
      EXPECT_EQ(b, c.byte) << c.word;
    }
  }
}

TEST_F(ConvTest, KeywordLinesAreReadInPiecesOf126) {
  // A line of exactly 126 characters is one piece (its newline alone is a
  // skipped piece); a longer one is refused as such (17994), where its
  // rest was read as a counted line of its own, which then stood where
  // DESTINATION should (4767).
  for (int len : {126, 127}) {
    const std::string name(static_cast<size_t>(len) - 7, 'n');
    const std::string text = "SOURCE " + name + "\nDESTINATION b\n";
    char source[kConvValueSize] = {};
    char dest[kConvValueSize] = {};
    Outcome o = withTable(path("t.tbl"), text, [&](ConvTableFile& tf) {
      const int a = read_kywd("SOURCE", source, tf);
      return a != 0 ? 10 + a : read_kywd("DESTINATION", dest, tf);
    });
    if (len == 126) {
      EXPECT_EQ(o.rc, 0);
      EXPECT_EQ(std::string(source), name);
      EXPECT_STREQ(dest, "b");
    } else {
      EXPECT_EQ(o.rc, 11);  // the SOURCE line itself
      EXPECT_EQ(o.msgs, std::vector<int>{17994});
    }
  }
}

// A table file that cannot be read (here a folder) is said to be so with
// the system's reason (4773), not taken for a table that ended before its
// keyword or its rows (4766, 4768).
TEST_F(ConvTest, ATableThatCannotBeReadIsNotTakenForItsEnd) {
  fs::create_directory(path("t.tbl"));
  for (const bool rows : {false, true}) {
    FILE* fp = std::fopen(path("t.tbl").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    ConvTableFile tf{fp, "t.tbl", nullptr};
    daktest::MsgMark mark;
    daktest::Captured out;
    char value[kConvValueSize] = {};
    uint8_t table[256] = {};
    const int rc = rows ? read_tbl(table, tf) : read_kywd("SOURCE", value, tf);
    std::fclose(fp);
    EXPECT_EQ(rc, 1) << rows;
    EXPECT_EQ(mark.numbers(), std::vector<int>{4773}) << rows;
  }
}

TEST_F(ConvTest, RowsAreReadInPiecesOf510) {
  // Row 3 padded with leading zeros to exactly 510 and 511 characters: the
  // longer one is refused as such (17994), where its rest was read as the
  // next row (4769).
  for (int len : {510, 511}) {
    // 30-digit numbers, and the label lengthened to reach `len`.
    const std::string padded = row(3, 30);
    ASSERT_LE(padded.size(), static_cast<size_t>(len));
    const std::string r3 = "r3" + std::string(len - padded.size(), 'x') + padded.substr(2);
    ASSERT_EQ(r3.size(), static_cast<size_t>(len));
    std::string text;
    for (int r = 0; r < 16; ++r) text += (r == 3 ? r3 : row(r)) + "\n";
    uint8_t table[kConvTableSize] = {};
    Outcome o = withTable(path("t.tbl"), text, [&](ConvTableFile& tf) { return read_tbl(table, tf); });
    if (len == 510) {
      EXPECT_EQ(o.rc, 0);
      for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], (i + 1) & 0xff) << i;
    } else {
      EXPECT_EQ(o.rc, 1);
      EXPECT_EQ(o.msgs, std::vector<int>{17994});
    }
  }
}

// A line longer than its piece. A comment is skipped whole, however long
// (its rest was read as a line and refused the file, 4767 or 4769). A
// counted line is refused (17994): the last row, cut inside its last
// number, was taken with that number's first digits and its rest never
// read, so the file was converted with another byte than the table's.
TEST_F(ConvTest, ALineLongerThanItsPiece) {
  const std::string comment = "#" + std::string(600, 'c') + "\n";
  std::string text = comment + "SOURCE a\n" + comment + "DESTINATION b\n";
  for (int r = 0; r < 16; ++r) text += row(r) + "\n" + (r == 7 ? comment : "");
  char source[kConvValueSize] = {};
  char dest[kConvValueSize] = {};
  uint8_t table[kConvTableSize] = {};
  Outcome o = withTable(path("t.tbl"), text, [&](ConvTableFile& tf) {
    if (read_kywd("SOURCE", source, tf) != 0 || read_kywd("DESTINATION", dest, tf) != 0) return 10;
    return read_tbl(table, tf);
  });
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.msgs, std::vector<int>{});
  EXPECT_STREQ(source, "a");
  EXPECT_STREQ(dest, "b");
  for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], (i + 1) & 0xff) << i;

  // The last row, spaces before its last number "0" (256's low byte) up to
  // the piece's end, which cuts it after its first "1" of "100".
  std::string last = row(15);
  last = last.substr(0, last.rfind(' ')) + " ";
  last += std::string(510 - last.size() - 1, ' ') + "100";
  text = "SOURCE a\nDESTINATION b\n";
  for (int r = 0; r < 15; ++r) text += row(r) + "\n";
  text += last + "\n";
  std::memset(table, 0, sizeof table);
  o = withTable(path("t.tbl"), text, [&](ConvTableFile& tf) {
    if (read_kywd("SOURCE", source, tf) != 0 || read_kywd("DESTINATION", dest, tf) != 0) return 10;
    return read_tbl(table, tf);
  });
  EXPECT_EQ(o.rc, 1) << "byte 255 became " << int(table[255]);
  EXPECT_EQ(o.msgs, std::vector<int>{17994});
}

namespace {

int failFd = -1;      // the descriptor whose calls fail
int failAfter = 0;    // calls that still succeed
int failErrno = 0;

ssize_t failingRead(int fd, void* buf, size_t n) {
  if (fd == failFd && failAfter-- <= 0) {
    errno = failErrno;
    return -1;
  }
  return ::read(fd, buf, n);
}

ssize_t failingWrite(int fd, const void* buf, size_t n) {
  // The converted copy is the newest descriptor beside the file's own.
  if (fd > failFd && failAfter-- <= 0) {
    errno = failErrno;
    return -1;
  }
  return ::write(fd, buf, n);
}

}  // namespace

// A read or write failing after the first block: the failure's message
// with its errno, result 1, the file exactly as it was and nothing left
// beside it.
TEST_F(ConvTest, FailuresMidConversionLeaveTheFileAsItWas) {
  std::string data;
  for (int i = 0; i < 3 * 512 + 5; ++i) data += static_cast<char>(i * 7);
  write("t.tbl", shiftTable());
  struct Case {
    const char* what;
    bool reading;
    int err;
    int msg;
  } cases[] = {
      {"read", true, EIO, 4773},
      {"write", false, ENOSPC, 4775},
      {"write", false, EFBIG, 4775},
  };
  for (const Case& c : cases) {
    write("data.txt", data);
    const size_t before = entries();
    const int fd = ::open(path("data.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    failFd = fd;
    failAfter = 1;
    failErrno = c.err;
    if (c.reading)
      utIo.read = failingRead;
    else
      utIo.write = failingWrite;
    daktest::MsgMark mark;
    std::string text;
    int rc;
    {
      daktest::Captured out;
      rc = file_convert(nullptr, fd, path("data.txt").c_str(), path("t.tbl").c_str());
      text = out.take();
    }
    utIoReset();
    ::close(fd);
    EXPECT_EQ(rc, 1) << c.what;
    ASSERT_FALSE(mark.numbers().empty()) << c.what;
    EXPECT_EQ(mark.numbers().back(), c.msg) << c.what;
    EXPECT_NE(text.find("errno " + std::to_string(c.err) + " (" + std::strerror(c.err) + ") (" +
                        std::to_string(c.msg) + ")."),
              std::string::npos)
        << c.what << ": " << text;
    EXPECT_EQ(read("data.txt"), data) << c.what;
    EXPECT_EQ(entries(), before) << c.what;
  }
  // Without a failure the same conversion goes through.
  write("data.txt", data);
  const int fd = ::open(path("data.txt").c_str(), O_RDWR);
  daktest::Captured out;
  EXPECT_EQ(file_convert(nullptr, fd, path("data.txt").c_str(), path("t.tbl").c_str()), 0);
  ::close(fd);
  const std::string got = read("data.txt");
  ASSERT_EQ(got.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i)
    ASSERT_EQ(static_cast<uint8_t>(got[i]), (static_cast<uint8_t>(data[i]) + 1) & 0xff) << i;
}

TEST_F(ConvTest, CensusReadFailureIsNoCensus) {
  write("data.txt", std::string(2000, 'x'));
  const int fd = ::open(path("data.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  failFd = fd;
  failAfter = 2;
  failErrno = EIO;
  utIo.read = failingRead;
  daktest::MsgMark mark;
  int rc;
  {
    daktest::Captured out;
    rc = file_report(nullptr, fd, "data.txt");
  }
  utIoReset();
  ::close(fd);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(mark.numbers(), std::vector<int>{4773});
}

// The census only reads, with or without "analyze": of a pipe it ends at
// the pipe's end (a read-write open would hold a writer of its own, and the
// end would never come) and it counts what the pipe held.
TEST_F(ConvTest, CensusOfAPipeEndsAtItsEnd) {
  for (const int qualifier : {kConvfileReport, 100}) {
    SCOPED_TRACE(qualifier);
    const auto end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);  // a census that never ends is killed here
      int fds[2];
      CHILD_CHECK(::pipe(fds) == 0);
      CHILD_CHECK(::write(fds[1], "aab", 3) == 3);
      ::close(fds[1]);
      dbutlctx u;
      u.operand3.set("/proc/self/fd/" + std::to_string(fds[0]));
      u.qualifier = qualifier;
      const int rc = dbusFileConvert(nullptr, &u);
      std::printf("rc=%d\n", rc);
    });
    EXPECT_EQ(end.signal, 0) << "the census did not end";
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("rc=0\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("97: 2"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("98: 1"), std::string::npos) << end.out;
  }
}

// A file whose name is as long as a directory entry allows converts like
// any other: the new file made beside it must not need a longer name.
TEST_F(ConvTest, LongestFileNameConverts) {
  write("t.tbl", shiftTable());
  const std::string name(NAME_MAX, 'n');
  write(name, "abc");
  ASSERT_EQ(read(name), "abc");
  const int fd = ::open(path(name).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  daktest::MsgMark mark;
  int rc;
  {
    daktest::Captured out;
    rc = file_convert(nullptr, fd, path(name).c_str(), path("t.tbl").c_str());
  }
  ::close(fd);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mark.numbers(), (std::vector<int>{4771, 4772}));
  EXPECT_EQ(read(name), "bcd");
  EXPECT_EQ(entries(), 2u);
}
