// A database over its life: made, filled from the seed, its before-image
// log truncated to other block and cluster sizes, grown and scanned. After
// each step every command that reads the database must find it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace lifecycle_test {

namespace fs = std::filesystem;
using daktest::all;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;

// A fixed before-image extent keeps its length when the log is truncated:
// blocks written in the old block size stay in it. A truncation to another
// block size must not leave blocks there that the next reader of the new
// ring takes for damage (a fatal error of a block holding another number),
// whichever size the log goes to and comes back from.
TEST(Lifecycle, ALogTruncatedToAnotherBlockSizeInAFixedExtentScansWhole) {
  InstallTree t;
  struct Step {
    const char* clusterKb;
    const char* blockKb;
  };
  // Up and down from the 8 KB blocks of a new database (4 KB, its block
  // size, is the smallest).
  const std::vector<Step> steps = {{"64", "16"}, {"64", "8"}, {"32", "4"}, {"64", "16"}, {"16", "4"}};
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b . f 256\nb . f 128\nb .\nd \"Schema Area\" .\n";
  RunResult r = t.dbutilIn(dir, {"dakstrct", "create", "db", "db.st"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = t.dbutilIn(dir, {"dakcopy", t.path("empty"), "db", "-silent"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const Step& s : steps) {
    const std::string what = std::string("-bi ") + s.clusterKb + " -biblocksize " + s.blockKb;
    r = t.dbutilIn(dir, {"db", "-C", "truncate", "bi", "-bi", s.clusterKb, "-biblocksize", s.blockKb});
    ASSERT_EQ(r.status, 0) << what << "\n" << all(r);
    // The truncated log, then the log after an open has laid its ring out.
    for (const char* then : {"scan", "grow"}) {
      if (std::string(then) == "grow") {
        r = t.dbutilIn(dir, {"db", "-C", "bigrow", "1"});
        ASSERT_EQ(r.status, 0) << what << "\n" << all(r);
      }
      r = t.dbutilIn(dir, {"db", "-C", "biscan", "check"});
      EXPECT_EQ(r.status, 0) << what << " " << then << "\n" << all(r);
      EXPECT_FALSE(has(r.out + r.err, "(1120)")) << what << " " << then << "\n" << all(r);
      EXPECT_TRUE(has(r.out, "Before-image block size: " + std::to_string(std::stoi(s.blockKb) * 1024)))
          << what << "\n" << all(r);
    }
    r = t.dbutilIn(dir, {"db", "-C", "describe"});
    EXPECT_EQ(r.status, 0) << what << "\n" << all(r);
  }
}

// A database named by a path that is not in its plainest form ("./", "//",
// "..") is made, filled from the seed and opened again under each of its
// names: the structure file's own row must name it as every open does, or
// no open could ever take it (598).
TEST(Lifecycle, ADatabaseNamedThroughDotsOrDoubleSlashesOpensUnderEveryName) {
  InstallTree t;
  const std::string top = t.work() + "/names";
  fs::create_directories(top + "/sub");
  fs::create_directories(top + "/other");
  std::ofstream(top + "/db.st") << "b " << top << "/sub\nd \"Schema Area\" " << top << "/sub\n";
  const std::vector<std::string> names = {"./sub/a", "sub/./b", "sub//c", "other/../sub/d",
                                          top + "/other/../sub/e"};
  for (const std::string& name : names) {
    RunResult r = t.dbutilIn(top, {"dakstrct", "create", name, "db.st"});
    ASSERT_EQ(r.status, 0) << name << "\n" << all(r);
    r = t.dbutilIn(top, {"dakcopy", t.path("empty"), name, "-silent"});
    EXPECT_EQ(r.status, 0) << name << "\n" << all(r);
    const std::string leaf = name.substr(name.size() - 1);
    for (const auto& [where, as] : std::vector<std::pair<std::string, std::string>>{
             {top, name}, {top + "/sub", leaf}, {top + "/other", "../sub/" + leaf}}) {
      r = t.dbutilIn(where, {as, "-C", "truncate", "bi"});
      EXPECT_EQ(r.status, 0) << name << " as " << as << "\n" << all(r);
      r = t.dbutilIn(where, {as, "-C", "describe"});
      EXPECT_EQ(r.status, 0) << name << " as " << as << "\n" << all(r);
      EXPECT_TRUE(has(r.out, "Database Name               : " + top + "/sub/" + leaf)) << all(r);
    }
  }
}

// A logical database name (-ld) holds at most 32 characters: the database
// opens under one of 32; one of 33 is refused with 696, whose text says
// what the bound is.
TEST(Lifecycle, ALogicalNameHoldsAtMost32Characters) {
  InstallTree t;
  const std::string top = t.work() + "/ld";
  fs::create_directories(top);
  std::ofstream(top + "/db.st") << "b .\nd .\n";
  ASSERT_EQ(t.dbutilIn(top, {"dakstrct", "create", "db", "db.st"}).status, 0);
  ASSERT_EQ(t.dbutilIn(top, {"dakcopy", t.path("empty"), "db", "-silent"}).status, 0);
  for (const size_t length : {size_t{32}, size_t{33}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'l');
    const RunResult r = t.dbutilIn(top, {"db", "-C", "describe", "-ld", name});
    if (length == 32) {
      EXPECT_EQ(r.status, 0) << all(r);
    } else {
      EXPECT_NE(r.status, 0) << all(r);
      EXPECT_TRUE(has(all(r), "A logical database name must be shorter than 33 characters: " + name +
                                  " (696)"))
          << all(r);
    }
  }
}

// The folder of a database removed while a command that writes it runs (a
// clean-up script gone wrong): the files the command still holds open are
// no longer anyone's, so what it wrote is lost. The command must not end
// with status 0 as though its work were on disk: it says which file went
// and fails. The command is held (a create and a truncation at their
// close, a copy part way through its blocks) while the folder goes.
TEST(Lifecycle, ACommandWhoseDatabaseFolderIsRemovedMeanwhileFails) {
  InstallTree t;
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "DB" stands for the database
    const char* hold;
    bool made;  // the database is made and filled before the command
  };
  const Case cases[] = {
      {"create", {"dakstrct", "create", "DB", "ST"}, "DAKTESTCLOSEHOLD", false},
      {"copy", {"dakcopy", "EMPTY", "DB"}, "DAKTESTCOPYHOLD", false},
      {"truncate bi", {"DB", "-C", "truncate", "bi"}, "DAKTESTCLOSEHOLD", true},
      {"bigrow", {"DB", "-C", "bigrow", "1"}, "DAKTESTCLOSEHOLD", true},
  };
  const std::string st = t.work() + "/db.st";
  std::ofstream(st) << "b .\nd \"Schema Area\" .\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = t.work() + "/gone";
    const std::string db = dir + "/db";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.args[0] != "dakstrct") {
      ASSERT_EQ(t.dbutilIn(dir, {"dakstrct", "create", db, st}).status, 0);
      if (c.made) {
        ASSERT_EQ(t.dbutilIn(dir, {"dakcopy", t.path("empty"), db}).status, 0);
      }
    }
    std::vector<std::string> argv = {t.exe()};
    for (const std::string& a : c.args)
      argv.push_back(a == "DB" ? db : a == "ST" ? st : a == "EMPTY" ? t.path("empty") : a);
    daktest::Child run;
    ASSERT_TRUE(run.start(argv, t.env({{c.hold, "1"}}), dir));
    ASSERT_TRUE(run.waitForOutput("held", daktest::kHangMs));
    fs::remove_all(dir);
    run.writeStdin("\n");
    const RunResult r = run.wait();
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(17880)")) << all(r);
    EXPECT_FALSE(has(all(r), "(439)")) << all(r);
  }
}

}  // namespace lifecycle_test
