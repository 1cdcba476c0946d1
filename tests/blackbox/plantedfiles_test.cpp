// Files the tool writes by a name in a folder others may write to: a hard
// link planted at such a name must not have the tool write into the file
// it shares its bytes with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "blackbox/seededdb.h"
#include "support/child.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

namespace plantedfiles_test {

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// The database log is appended to by every command that opens the
// database. One planted as a second name of another file (here a file of
// the test's own folder) is refused with 17862: the other file keeps its
// bytes, and the command says why it stopped. A log with one name is
// still appended to, as before.
TEST(PlantedFiles, TheDatabaseLogIsNotWrittenThroughAHardLink) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  const std::string base = daktest::makeSeededDb(t, dir, "sales");
  const std::string victim = t.work() + "/victim.txt";
  const std::string bytes = "precious bytes, not a log\n";
  std::ofstream(victim) << bytes;

  fs::remove(base + ".lg");
  fs::create_hard_link(victim, base + ".lg");
  RunResult r = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(17862)")) << all(r);
  EXPECT_EQ(daktest::fileBytes(victim), bytes) << all(r);
  EXPECT_EQ(fs::hard_link_count(victim), 2u) << "the planted name is not the tool's to remove";

  // The administrator's own log, one name, goes on growing.
  fs::remove(base + ".lg");
  std::ofstream(base + ".lg") << "earlier lines\n";
  r = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::string log = daktest::fileBytes(base + ".lg");
  EXPECT_EQ(log.rfind("earlier lines\n", 0), 0u) << log;
  EXPECT_GT(log.size(), std::string("earlier lines\n").size()) << log;
  EXPECT_EQ(daktest::fileBytes(victim), bytes);
}

// The double-write file is read back, emptied and removed by the next
// open after a session that did not close. One planted as a second name
// of another file is refused with 17863 before anything is read or cut:
// the other file keeps its bytes and the database is not opened.
TEST(PlantedFiles, TheDoubleWriteFileIsNotEmptiedThroughAHardLink) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  const std::string base = daktest::makeSeededDb(t, dir, "sales");
  const std::string victim = t.work() + "/victim.txt";
  const std::string bytes = "precious bytes, not double-write images\n";
  std::ofstream(victim) << bytes;

  fs::create_hard_link(victim, base + ".dw");
  const RunResult r = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(17863)")) << all(r);
  EXPECT_EQ(daktest::fileBytes(victim), bytes) << all(r);
  EXPECT_EQ(fs::hard_link_count(victim), 2u) << "the planted name is not the tool's to remove";
}

// daklog cuts the database log in place to its last lines. A log planted
// as a second name of another file is refused: the cut would rewrite the
// file it shares its bytes with.
TEST(PlantedFiles, TheLogCutDoesNotRewriteAFileThroughAHardLink) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  const std::string base = daktest::makeSeededDb(t, dir, "sales");
  const std::string victim = t.work() + "/victim.txt";
  std::string bytes;
  for (int i = 0; i < 2000; ++i) bytes += "precious line " + std::to_string(i) + "\n";
  std::ofstream(victim) << bytes;

  fs::remove(base + ".lg");
  fs::create_hard_link(victim, base + ".lg");
  const RunResult r = t.dbutil({"daklog", base});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(17862)")) << all(r);
  EXPECT_TRUE(daktest::fileBytes(victim) == bytes) << "the other file was rewritten: " << all(r);
  EXPECT_EQ(fs::hard_link_count(victim), 2u) << "the planted name is not the tool's to remove";
}

}  // namespace plantedfiles_test
