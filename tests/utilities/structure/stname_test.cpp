// Extent file names: one of each kind, a path that names the file and one
// that names another, names and paths too long for their buffers, and
// relative paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sttest.h"

using namespace sttest;

namespace {

mvStExtent record(uint8_t kind) {
  mvStExtent e;
  std::memset(&e, 0, sizeof e);
  e.flags = kind;
  return e;
}

// Runs bldnam and returns its result, the path and the messages.
struct Built {
  int rc;
  std::string path;
  std::vector<int> messages;
  std::string stored;  // what the rows and the control block record
};
Built build(uint8_t kind, uint32_t extent, const std::string& written, const std::string& base) {
  daktest::useBuiltMessagesWithHistory();
  mvStExtent e = record(kind);
  std::memset(e.path, 'X', sizeof e.path);
  e.path[sizeof e.path - 1] = '\0';
  Built b{};
  daktest::Captured out;
  b.rc = bldnam(&e, extent, written.c_str(), base.c_str());
  b.messages = numbersIn(out.take());
  b.path = b.rc == 0 ? e.path : "";
  b.stored = b.rc == 0 ? mvStoredExtentPath(e) : "";
  return b;
}

}  // namespace

TEST(StName, OneNameOfEachKind) {
  Scratch s;
  mvstSettings = {};
  ::unsetenv("RODAVEZI_RELATIVE");
  struct Case {
    uint8_t kind;
    uint32_t extent;
    std::string base;
    std::string file;
  } cases[] = {
      {MVST_KIND_DATA, 3, "/x/sales_7", "sales_7.d3"},
      {MVST_KIND_DATA, 1, "/x/sales", "sales.d1"},
      {MVST_KIND_DATA, 12, "sales_32000", "sales_32000.d12"},
      {MVST_KIND_BI, 1, "sales", "sales.b1"},
      {MVST_KIND_AI, 2, "db/sales", "sales.a2"},
      {MVST_KIND_TL, 1, "sales", "sales.t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A directory gets the name appended.
    Built b = build(c.kind, c.extent, s.dir, c.base);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.path, s.dir + "/" + c.file);
    // A path that ends in the name (ignoring case) names the file itself.
    std::string upper = c.file;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    b = build(c.kind, c.extent, s.dir + "/" + upper, c.base);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.path, s.dir + "/" + upper);
    // Trailing blanks after the name do not count either.
    b = build(c.kind, c.extent, s.dir + "/" + upper + "  ", c.base);
    EXPECT_EQ(b.rc, 0);
    EXPECT_TRUE(b.messages.empty());
    // One that ends in another name is refused.
    b = build(c.kind, c.extent + 1, s.dir + "/" + c.file, c.base);
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.messages, (std::vector<int>{6857}));
  }
}

TEST(StName, PathsAreMadeAbsoluteAndCompressed) {
  Scratch s;
  mvstSettings = {};
  ::unsetenv("RODAVEZI_RELATIVE");
  ::mkdir(s.path("a").c_str(), 0700);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(s.dir.c_str()), 0);
  Built b = build(MVST_KIND_DATA, 1, "a/../a//", "sales");
  EXPECT_EQ(b.path, s.dir + "/a/sales.d1");
  b = build(MVST_KIND_BI, 1, "./sales.b1", "sales");
  EXPECT_EQ(b.path, s.dir + "/sales.b1");
  EXPECT_EQ(b.stored, b.path);
  // -relative, or RODAVEZI_RELATIVE set and not empty: "./" and the name
  // recorded, the file beside the structure file (the database's folder,
  // where every open resolves "./"), whatever folder the line gives.
  mvstSettings.relative = 1;
  b = build(MVST_KIND_DATA, 2, "a", "/db/sales");
  EXPECT_EQ(b.path, "/db/sales.d2");
  EXPECT_EQ(b.stored, "./sales.d2");
  b = build(MVST_KIND_DATA, 2, "a/sales.d2", "sales");
  EXPECT_EQ(b.path, "./sales.d2");
  EXPECT_EQ(b.stored, "./sales.d2");
  mvstSettings.relative = 0;
  ::setenv("RODAVEZI_RELATIVE", "", 1);
  b = build(MVST_KIND_DATA, 2, "a", "/db/sales");
  EXPECT_EQ(b.path, s.dir + "/a/sales.d2");
  EXPECT_EQ(b.stored, b.path);
  ::setenv("RODAVEZI_RELATIVE", "1", 1);
  b = build(MVST_KIND_DATA, 2, "a", "other/sales");
  EXPECT_EQ(b.path, "other/sales.d2");
  EXPECT_EQ(b.stored, "./sales.d2");
  ::unsetenv("RODAVEZI_RELATIVE");
  ASSERT_EQ(::chdir(cwd), 0);
}

// A relative path read while the working directory is gone: said as that
// (17927), not as a path too long; an absolute one still needs no folder.
TEST(StName, AWorkingDirectoryThatCannotBeReadIsNotAPathTooLong) {
  Scratch s;
  mvstSettings = {};
  ::unsetenv("RODAVEZI_RELATIVE");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string gone = s.path("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  const Built relative = build(MVST_KIND_DATA, 1, "sales.d1", "sales");
  const Built whole = build(MVST_KIND_DATA, 1, s.dir + "/sales.d1", "sales");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(relative.rc, 1);
  EXPECT_EQ(relative.messages, (std::vector<int>{17927}));
  EXPECT_EQ(whole.rc, 0);
  EXPECT_EQ(whole.path, s.dir + "/sales.d1");
}

TEST(StName, TooLongIsRefusedNeverCut) {
  Scratch s;
  mvstSettings = {};
  ::unsetenv("RODAVEZI_RELATIVE");
  // The whole path: 300 characters at most.
  const std::string deep = "/" + std::string(295, 'p');
  Built b = build(MVST_KIND_DATA, 1, deep + "/sales.d1", "sales");
  EXPECT_EQ(b.rc, 1);
  EXPECT_EQ(b.messages, (std::vector<int>{6856}));
  const std::string fits = "/" + std::string(290, 'p') + "/sales.d1";  // 300
  b = build(MVST_KIND_DATA, 1, fits, "sales");
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.path, fits);
  // The extent name: 38 characters at most, whatever the path.
  const std::string base35(35, 'n');  // + ".d1" = 38
  b = build(MVST_KIND_DATA, 1, s.dir, "/db/" + base35);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.path, s.dir + "/" + base35 + ".d1");
  b = build(MVST_KIND_DATA, 10, s.dir, "/db/" + base35);
  EXPECT_EQ(b.rc, 1);
  EXPECT_EQ(b.messages, (std::vector<int>{6856}));
  b = build(MVST_KIND_DATA, 1, s.dir, "/db/" + std::string(300, 'n'));
  EXPECT_EQ(b.rc, 1);
  EXPECT_EQ(b.messages, (std::vector<int>{6856}));
}
