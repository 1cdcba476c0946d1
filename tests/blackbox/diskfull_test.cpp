// A disk that fills up under the installed executable: a small tmpfs of
// the test's own (mounting it needs root; elsewhere the cases are skipped),
// filled with a filler file that leaves a chosen room. A run the disk stops
// must say so, naming the file, end with a status that is not 0 and leave
// nothing half-written: once the filler is gone, the next run works.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox/smalldisk.h"
#include "support/child.h"

namespace fs = std::filesystem;
using daktest::all;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::SmallDisk;

// Its own namespace: the folder's test files are compiled as one unit.
namespace diskfull_test {
namespace {

RunResult runIn(const InstallTree& t, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {t.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
}

// As in the database log (rlimits_test): a whole engine line, a date line
// or the blank line before it, the stamp once.
bool wholeLogLine(const std::string& line) {
  static const std::regex engine(R"(\[\d{4}/\d\d/\d\d@\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\] P-\d+ +T-\d+ +[IWF] .*)");
  static const std::regex date(R"( {16}\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})");
  if (line.empty() || std::regex_match(line, date)) return true;
  return line.find("] P-") == line.rfind("] P-") && std::regex_match(line, engine);
}

// The copy into a void database stops when the disk is full part-way
// through the blocks (filled by another writer once the copy has checked
// its room): after the write's retries it says that the write to the
// target's extent failed, ends 255, leaves no lock file, and the target,
// void, takes the copy again once there is room. Filled before the copy
// starts, the disk refuses it before anything is written (17882), the
// target's files as they were.
TEST(DiskFull, ACopyTheDiskStopsSaysSoAndIsDoneAgainOnceThereIsRoom) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ASSERT_EQ(runIn(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")}).status, 0);
  // The seed's blocks grow the schema extent by 128 KiB; 16 KiB of room
  // takes the first of them only.
  ASSERT_TRUE(disk.fill(16 * 1024));
  const auto before = daktest::databaseFiles(dir + "/db");
  const RunResult refused = runIn(t, dir, {"dakcopy", t.path("empty"), "db"});
  EXPECT_EQ(refused.status, 255) << all(refused);
  EXPECT_TRUE(has(all(refused), "The copy needs 128 KB more than the target's files hold on the file system of " +
                                    dir + "/db.d1")) << all(refused);
  EXPECT_TRUE(daktest::databaseFiles(dir + "/db") == before) << "the refused copy changed the target";
  disk.unfill();
  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env({{"DAKTESTCOPYHOLD", "0"}}), dir));
  ASSERT_TRUE(c.waitForOutput("held", daktest::kHangMs));
  ASSERT_TRUE(disk.fill(16 * 1024));
  c.closeStdin();
  const RunResult r = c.wait();
  disk.unfill();
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_TRUE(has(all(r), "A write to " + dir + "/db.d1 failed after ")) << all(r);
  EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
  EXPECT_FALSE(fs::exists(dir + "/db.lk"));
  const RunResult again = runIn(t, dir, {"dakcopy", t.path("empty"), "db"});
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_EQ(runIn(t, dir, {"db", "-C", "describe"}).status, 0);
}

// A bigrow the full disk stops part-way says so and ends with a status
// that is not 0: a script must not take the clusters it asked for as
// added. The log it left opens.
TEST(DiskFull, ABigrowTheDiskStopsSaysSoAndFails) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ASSERT_EQ(runIn(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")}).status, 0);
  ASSERT_EQ(runIn(t, dir, {"dakcopy", t.path("empty"), "db"}).status, 0);
  // Twenty clusters of the log are more than the disk holds.
  const RunResult r = runIn(t, dir, {"db", "-C", "bigrow", "20"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), dir + "/db.b1, errno 28")) << all(r);
  const RunResult scan = runIn(t, dir, {"db", "-C", "biscan"});
  EXPECT_EQ(scan.status, 0) << all(scan);
}

// A line of the database log that the full disk cuts part-way leaves no
// part of itself: the next run's lines, once there is room, each stand on
// their own. The log's end is put short of its page's end by less than
// describe's first line, which then crosses into a page the disk lacks.
TEST(DiskFull, ALogLineTheDiskCutsLeavesNoPartOfItself) {
  InstallTree t;
  const std::string dir = t.work() + "/disk";
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ASSERT_EQ(runIn(t, dir, {"dakstrct", "create", "db", t.path("samples/demo.st")}).status, 0);
  ASSERT_EQ(runIn(t, dir, {"dakcopy", t.path("empty"), "db"}).status, 0);
  const std::string lg = dir + "/db.lg";
  const std::string made = daktest::fileBytes(lg);
  constexpr size_t kPage = 8 * 1024;
  for (size_t left : {1, 31, 60, 100}) {
    SCOPED_TRACE("bytes left in the log's last page: " + std::to_string(left));
    std::string before = made;
    while (before.size() + 64 < kPage - left) before += "an old line of the database log, padded out to its end ...\n";
    before += std::string(kPage - left - before.size() - 1, 'x') + "\n";
    std::ofstream(lg, std::ios::binary | std::ios::trunc) << before;
    // One page of room: the lock file's.
    ASSERT_TRUE(disk.fill(4096));
    const RunResult d = runIn(t, dir, {"db", "-C", "describe"});
    disk.unfill();
    EXPECT_EQ(d.status, 0) << all(d);
    EXPECT_TRUE(has(all(d), "db.lg) (4163)")) << all(d);
    EXPECT_EQ(runIn(t, dir, {"db", "-C", "describe"}).status, 0);

    const std::string after = daktest::fileBytes(lg);
    ASSERT_GT(after.size(), before.size());
    ASSERT_EQ(after.substr(0, before.size()), before);
    std::istringstream added(after.substr(before.size()));
    for (std::string line; std::getline(added, line);) EXPECT_TRUE(wholeLogLine(line)) << "[" << line << "]";
    EXPECT_TRUE(has(after.substr(before.size()), "(451)   Dbdes session begin")) << after.substr(before.size());
  }
}

}  // namespace
}  // namespace diskfull_test
