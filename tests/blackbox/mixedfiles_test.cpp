// Files of one database that do not belong together, through the installed
// executable: an extent put back from a copy taken at an earlier open (the
// schema area's, a Type II data area's, the before-image log's from before
// the last clean close), the schema area's last extent cut back below the
// area's high-water mark, and two of its extents swapped. Each is refused
// by a writable open (truncate bi) and by a read-only one (the source open
// of dakcopy), with a numbered message naming the file and a non-zero
// status, the database's files and the copy's target left as they were;
// the sound database passes both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace mixedfiles_test {

namespace {

// The schema area in two fixed extents of 15 blocks and a variable one, so
// that the seed's blocks reach the third; a Type II data area beside it.
const char* kSt =
    "b .\n"
    "d \"Schema Area\" . f 64\n"
    "d \"Schema Area\" . f 64\n"
    "d \"Schema Area\" .\n"
    "d \"Data\":7,64;8 .\n";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

RunResult dbutil(const InstallTree& t, const std::vector<std::string>& words, const std::string& dir) {
  std::vector<std::string> argv = {t.exe()};
  argv.insert(argv.end(), words.begin(), words.end());
  return daktest::run(argv, t.env(), "", 60000, dir);
}

// Makes database `name` in `dir` from kSt, void; its path without ".db".
std::string makeVoid(const InstallTree& t, const std::string& dir, const std::string& name) {
  fs::create_directories(dir);
  std::ofstream(dir + "/" + name + ".st") << kSt;
  const RunResult made = dbutil(t, {"dakstrct", "create", name, name + ".st", "-blocksize", "4096"}, dir);
  EXPECT_EQ(made.status, 0) << all(made);
  return dir + "/" + name;
}

// Makes database `name` filled from the seed and opened for writing once
// (its extents stamped with that open's date).
std::string makeDb(const InstallTree& t, const std::string& dir, const std::string& name) {
  const std::string base = makeVoid(t, dir, name);
  const RunResult filled = dbutil(t, {"dakcopy", t.path("empty"), "-R", name}, dir);
  EXPECT_EQ(filled.status, 0) << all(filled);
  const RunResult opened = dbutil(t, {name, "-C", "truncate", "bi"}, dir);
  EXPECT_EQ(opened.status, 0) << all(opened);
  return base;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file as it was before one more writable open of the database.
void restoreOlderCopy(const InstallTree& t, const std::string& dir, const std::string& name,
                      const std::string& file) {
  const std::string older = daktest::fileBytes(file);
  ASSERT_FALSE(older.empty());
  const RunResult r = dbutil(t, {name, "-C", "truncate", "bi"}, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(daktest::fileBytes(file) != older) << file << " is as it was before the open";
  writeBytes(file, older);
}

// Cuts the schema area's last extent (`base`.d3) so that the area's files
// hold half of the blocks past the fixed extents up to the high-water mark
// its object block records (block 2 of the first extent, body after the
// 16-byte Type I header). Python reads the mark, cuts the file and checks
// that the files now end below the mark.
void cutBelowMark(const std::string& base) {
  const std::string out = daktest::python(
      "import os, struct, sys\n"
      "b = sys.stdin.read(); bs = 4096\n"
      "hw, = struct.unpack_from('<q', open(b + '.d1', 'rb').read(), 2 * bs + 16 + 104)\n"
      "fixed = sum(os.path.getsize(b + e) // bs - 1 for e in ('.d1', '.d2'))\n"
      "os.truncate(b + '.d3', ((hw - fixed) // 2 + 1) * bs)\n"
      "held = fixed + os.path.getsize(b + '.d3') // bs - 1\n"
      "print(hw - fixed > 4 and held < hw)\n",
      base);
  ASSERT_EQ(out, "True\n");
}

// Swaps the files of the schema area's second and third extents.
void swapExtents(const std::string& base) {
  fs::rename(base + ".d2", base + ".swap");
  fs::rename(base + ".d3", base + ".d2");
  fs::rename(base + ".swap", base + ".d3");
}

}  // namespace

TEST(MixedFiles, FilesThatDoNotBelongTogetherAreRefusedByEveryOpen) {
  InstallTree t;
  struct Case {
    const char* what;
    const char* suffix;  // the file changed, after the database's name
    std::function<void(const std::string& dir, const std::string& name, const std::string& file)> make;
    const char* message;  // "" for the sound database, which both roads open
  };
  const auto older = [&](const std::string& dir, const std::string& name, const std::string& file) {
    restoreOlderCopy(t, dir, name, file);
  };
  const auto stem = [](const std::string& file) { return file.substr(0, file.size() - 3); };
  const std::vector<Case> cases = {
      {"sound", ".d1", [](const std::string&, const std::string&, const std::string&) {}, ""},
      {"schema extent from an earlier open", ".d2", older, "(605)"},
      {"Type II data extent from an earlier open", "_7.d1", older, "(605)"},
      {"before-image extent from before the last clean close", ".b1", older, "(605)"},
      {"last schema extent cut below the high-water mark", ".d3",
       [&](const std::string&, const std::string&, const std::string& file) { cutBelowMark(stem(file)); },
       "(17374)"},
      {"second and third schema extents swapped", ".d2",
       [&](const std::string&, const std::string&, const std::string& file) { swapExtents(stem(file)); },
       "(17375)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (readOnly ? ", copied" : ", opened for writing"));
      const std::string dir = t.work() + "/c" + std::to_string(n++);
      const std::string base = makeDb(t, dir, "db");
      const std::string file = base + c.suffix;
      c.make(dir, "db", file);
      if (::testing::Test::HasFatalFailure()) return;
      const auto before = daktest::databaseFiles(base);
      ASSERT_GE(before.size(), 4u);
      std::map<std::string, std::string> target;
      RunResult r;
      if (readOnly) {
        const std::string copy = makeVoid(t, dir, "copy");
        target = daktest::databaseFiles(copy);
        r = dbutil(t, {"dakcopy", "db", "copy"}, dir);
      } else {
        r = dbutil(t, {"db", "-C", "truncate", "bi"}, dir);
      }
      if (c.message[0] == '\0') {
        EXPECT_EQ(r.status, 0) << all(r);
        EXPECT_TRUE(has(all(r), readOnly ? "(6722)" : "(123)")) << all(r);
        continue;
      }
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), c.message)) << all(r);
      EXPECT_TRUE(has(all(r), file)) << all(r);
      EXPECT_FALSE(has(all(r), readOnly ? "(6722)" : "(123)")) << all(r);
      EXPECT_TRUE(daktest::databaseFiles(base) == before);
      if (readOnly) {
        EXPECT_TRUE(daktest::databaseFiles(dir + "/copy") == target);
      }
    }
  }
}

}  // namespace mixedfiles_test
