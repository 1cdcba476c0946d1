// One file under two names through the installed executable: a database
// whose two areas reach one extent file (a link at one extent's name to
// another extent of the database) is refused by every open before anything
// is stamped, while a link to a file of its own, an extent kept in another
// folder, still opens; builddb refuses a description that names one file
// twice that way; a copy of a database onto itself under another spelling
// is refused before the target is looked at, and so is a copy onto a
// database that holds one of its source's files under a name of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace sharedfile_test {

namespace {

// Areas 7 and 8 alike, so that one's blocks pass for the other's and
// nothing but the file's identity tells them apart.
const char* kTwoAreasSt = "b .\nd \"Schema Area\" .\nd \"Data\":7,64;8 .\nd \"More\":8,64;8 .\n";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Makes database `name` in `dir` from kTwoAreasSt and fills it from the
// installed seed, so that it is closed and not void; its path without ".db".
std::string makeDb(const InstallTree& t, const std::string& dir, const std::string& name) {
  fs::create_directories(dir);
  std::ofstream(dir + "/" + name + ".st") << kTwoAreasSt;
  const RunResult made = daktest::run(
      {t.exe(), "dakstrct", "create", name, name + ".st", "-blocksize", "4096"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(made.status, 0) << all(made);
  const RunResult filled =
      daktest::run({t.exe(), "dakcopy", t.path("empty"), "-R", name}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(filled.status, 0) << all(filled);
  return dir + "/" + name;
}

}  // namespace

TEST(SharedFile, TwoAreasInOneFileAreRefusedByEveryOpen) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  makeDb(t, dir, "src");
  // Each way area 8's name can reach area 7's file.
  struct Link {
    const char* how;
    std::function<void(const std::string& area7, const std::string& area8)> make;
  };
  const std::vector<Link> links = {
      {"a symbolic link", [](const std::string& a7, const std::string& a8) {
         fs::create_symlink(fs::path(a7).filename(), a8);
       }},
      {"a hard link", [](const std::string& a7, const std::string& a8) { fs::create_hard_link(a7, a8); }},
      {"a symbolic link through a linked folder",
       [](const std::string& a7, const std::string& a8) {
         const fs::path d = fs::path(a8).parent_path();
         fs::create_directory_symlink(d, d / "again");
         fs::create_symlink(d / "again" / fs::path(a7).filename(), a8);
       }},
  };
  struct Command {
    const char* what;
    std::vector<std::string> words;
  };
  const std::vector<Command> commands = {
      {"describe", {"mydb", "-C", "describe"}},
      {"truncate bi", {"mydb", "-C", "truncate", "bi"}},
      {"bigrow", {"mydb", "-C", "bigrow", "1"}},
      {"a copy into it", {"dakcopy", "src", "-R", "mydb"}},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.how);
    fs::remove_all(dir + "/again");
    for (const char* n : {"mydb.db", "mydb.d1", "mydb.b1", "mydb_7.d1", "mydb_8.d1", "mydb.lk"})
      fs::remove(dir + "/" + n);
    const std::string base = makeDb(t, dir, "mydb");
    const std::string area7 = base + "_7.d1", area8 = base + "_8.d1";
    ASSERT_TRUE(fs::remove(area8));
    l.make(area7, area8);
    ASSERT_TRUE(fs::equivalent(area7, area8));
    for (const Command& c : commands) {
      SCOPED_TRACE(c.what);
      const auto before = daktest::databaseFiles(base);
      std::vector<std::string> argv = {t.exe()};
      argv.insert(argv.end(), c.words.begin(), c.words.end());
      const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), "(17363)")) << all(r);
      EXPECT_TRUE(has(all(r), area7) && has(all(r), area8)) << all(r);
      EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the files changed";
      EXPECT_FALSE(fs::exists(base + ".lk"));
    }
  }
}

TEST(SharedFile, AnExtentLinkedToAFileOfItsOwnStillOpens) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  makeDb(t, dir, "src");
  const std::string base = makeDb(t, dir, "mydb");
  // Area 8's extent kept in another folder, its recorded name a link.
  fs::create_directories(t.work() + "/elsewhere");
  const std::string moved = t.work() + "/elsewhere/mydb_8.d1";
  fs::copy_file(base + "_8.d1", moved);
  fs::remove(base + "_8.d1");
  fs::create_symlink(moved, base + "_8.d1");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"mydb", "-C", "describe"}, {"dakcopy", "src", "-R", "mydb"},
        {"mydb", "-C", "truncate", "bi"}}) {
    std::vector<std::string> argv = {t.exe()};
    argv.insert(argv.end(), words.begin(), words.end());
    const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(r.status, 0) << words[1] << all(r);
    EXPECT_FALSE(has(all(r), "(17363)")) << all(r);
  }
  EXPECT_TRUE(fs::is_symlink(base + "_8.d1"));
}

TEST(SharedFile, BuilddbRefusesADescriptionNamingOneFileTwice) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  const std::string base = makeDb(t, dir, "mydb");
  ASSERT_TRUE(fs::remove(base + ".db"));
  const std::string area7 = base + "_7.d1", area8 = base + "_8.d1";
  fs::create_directories(t.work() + "/elsewhere");
  const std::string own = t.work() + "/elsewhere/mydb_8.d1";
  fs::copy_file(area8, own);
  ASSERT_TRUE(fs::remove(area8));
  struct Case {
    const char* how;
    std::function<void()> link;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a hard link to area 7's file", [&] { fs::create_hard_link(area7, area8); }, true},
      {"a symbolic link to area 7's file", [&] { fs::create_symlink("mydb_7.d1", area8); }, true},
      {"a symbolic link to a file of its own", [&] { fs::create_symlink(own, area8); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(area8);
    fs::remove(base + ".db");
    c.link();
    const auto before = daktest::databaseFiles(base);
    const RunResult r =
        daktest::run({t.exe(), "dakstrct", "builddb", "mydb", "mydb.st"}, t.env(), "", daktest::kHangMs, dir);
    if (!c.refused) {
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), "(12861)")) << all(r);
      EXPECT_EQ(daktest::run({t.exe(), "mydb", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir).status, 0);
      continue;
    }
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(6847)")) << all(r);
    EXPECT_FALSE(has(all(r), "(12861)")) << all(r);
    EXPECT_FALSE(fs::exists(base + ".db"));
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the files changed";
  }
}

TEST(SharedFile, ACopyOntoItsOwnSourceUnderAnotherSpellingIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  const std::string base = makeDb(t, dir, "mydb");
  fs::create_directory_symlink(dir, dir + "/again");
  fs::create_hard_link(base + ".db", dir + "/twin.db");
  for (const std::string& target :
       {std::string("./mydb"), dir + "/./mydb", std::string("../db/mydb"), std::string("again/mydb"),
        dir + "/again/mydb", std::string("twin"), base}) {
    SCOPED_TRACE(target);
    const auto before = daktest::databaseFiles(base);
    // Yes to any question: the refusal must come before one is asked.
    const RunResult r = daktest::run({t.exe(), "dakcopy", "mydb", target}, t.env(), "y\n", daktest::kHangMs, dir);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(11024)")) << all(r);
    EXPECT_FALSE(has(all(r), "Overwrite")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the source changed";
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
  // A database of its own beside it is still a target.
  makeDb(t, dir, "other");
  const RunResult r = daktest::run({t.exe(), "dakcopy", "mydb", "-R", "other"}, t.env(), "", daktest::kHangMs, dir);
  EXPECT_EQ(r.status, 0) << all(r);
}

}  // namespace sharedfile_test

namespace sharedfile_test {

// A database whose extents are recorded relative to its structure file, as
// a copy with -relative makes it, opens wherever its files are: copied
// elsewhere with some of its files hard or symbolic links to the first
// one's (as a linked copy of a folder leaves them), it opens with those
// files. A copy of the first database onto the second is refused before
// the target is looked at (17363, naming both names of the file), the
// source's files as they were: it had emptied the source's area through
// the target's name, then copied what was left, and the source lost its
// rows with status 0. A second database with files of its own takes the
// copy.
TEST(SharedFile, ACopyOntoADatabaseHoldingAFileOfItsSourceIsRefused) {
  InstallTree t;
  const std::string dir = t.work() + "/rel";
  fs::create_directories(dir + "/src");
  std::ofstream(dir + "/src/db.st") << "b .\nd \"Schema Area\" .\nd \"Rows\":7,64;8 .\n";
  const std::string src = dir + "/src/db";
  RunResult r = daktest::run({t.exe(), "dakcopy", t.path("empty"), src, "-relative"}, t.env(), "",
                             daktest::kHangMs, dir + "/src");
  ASSERT_EQ(r.status, 0) << all(r);
  std::ofstream(dir + "/acct.desc") << "table acct 3 7 S\nfield 2 id integer mandatory\nfield 3 name character\n"
                                       "index 10 byid unique primary area=7\ncomponent id\n";
  std::string rows;
  for (int id = 1; id <= 300; ++id) rows += "acct " + std::to_string(id) + " \"name " + std::string(size_t(id % 90), 'y') + "\"\n";
  std::ofstream(dir + "/acct.rows") << rows;
  r = daktest::run({std::string(DAK_TEST_BINARY_DIR) + "/dbfixture", src, dir + "/acct.desc", dir + "/acct.rows"},
                   t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), src, "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  const auto source = daktest::databaseFiles(src);
  ASSERT_GE(source.size(), 4u);

  enum class Kind { kCopy, kHard, kSymbolic };
  struct Case {
    const char* what;
    const char* shared;  // the file made a link
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"area 7's extent, a hard link", "db_7.d1", Kind::kHard},
      {"area 7's extent, a symbolic link", "db_7.d1", Kind::kSymbolic},
      {"the schema area's extent, a hard link", "db.d1", Kind::kHard},
      {"the before-image extent, a symbolic link", "db.b1", Kind::kSymbolic},
      {"no file shared", "", Kind::kCopy},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string other = dir + "/other" + std::to_string(n++);
    fs::create_directories(other);
    for (const char* name : {"db.db", "db.d1", "db.b1", "db_7.d1"}) {
      const std::string from = dir + "/src/" + name, to = other + "/" + name;
      if (c.shared != std::string(name)) {
        fs::copy_file(from, to);
      } else if (c.kind == Kind::kHard) {
        fs::create_hard_link(from, to);
      } else {
        fs::create_symlink(from, to);
      }
    }
    // Yes to any question: the refusal must come before one is asked.
    r = daktest::run({t.exe(), "dakcopy", src, other + "/db"}, t.env(), "y\n", daktest::kHangMs, dir);
    EXPECT_TRUE(daktest::databaseFiles(src) == source) << "the source changed";
    EXPECT_FALSE(fs::exists(src + ".lk"));
    EXPECT_FALSE(fs::exists(other + "/db.lk"));
    if (*c.shared == '\0') {
      EXPECT_EQ(r.status, 0) << all(r);
      continue;
    }
    EXPECT_EQ(r.status, 255) << all(r);
    EXPECT_TRUE(has(all(r), "(17363)")) << all(r);
    EXPECT_TRUE(has(all(r), other + "/" + c.shared) && has(all(r), dir + "/src/" + c.shared)) << all(r);
    EXPECT_FALSE(has(all(r), "Overwrite")) << all(r);
    EXPECT_FALSE(has(all(r), "(6715)")) << all(r);
  }
}

}  // namespace sharedfile_test
