// Power loss at every step of the commands that rewrite a user's file or a
// database outside the engine's logged changes: convfile's conversion and
// the compilers (a new file renamed over the old), daklog's cut of the
// database log (a rewrite in place), dakcopy into a database made for it
// or over an earlier copy (and with its lock made in place, as on a file
// system without links), and dakstrct create and builddb. Each
// command runs once under the file-system journal (powercut.h); then, for
// every prefix of the journal and every way of losing what was not flushed,
// the files are rebuilt as the disk would hold them and checked for what
// an administrator relies on: a user's file holds its old bytes or its new
// ones, never none or a mix; the log keeps the lines daklog keeps; a copy's
// target is refused at its next open, or opens whole and equal to its
// source, and a second copy over a refused one completes; a structure file
// is whole or refused and made again. dakdel and cmpdb are shown to write
// nothing at all. In the tallies "old" counts the images refused or left
// as before the command, "new" those that open with its whole work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blackbox/crashsweep.h"
#include "blackbox/powercut.h"
#include "support/child.h"

namespace powercut_test {

namespace {

namespace fs = std::filesystem;
using daktest::all;
using daktest::InstallTree;
using daktest::RunResult;
using powercut::Files;
using powercut::Loss;
using powercut::Op;

void spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string bytesOf(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g() % 256);
  return s;
}

// A conversion table that maps every byte to another.
std::string shuffledTable() {
  std::vector<int> v(256);
  for (int i = 0; i < 256; ++i) v[size_t(i)] = i;
  std::shuffle(v.begin(), v.end(), std::mt19937(5));
  std::string t = "SOURCE ibm850\nDESTINATION iso8859-1\n";
  for (int r = 0; r < 16; ++r) {
    t += "row" + std::to_string(r);
    for (int c = 0; c < 16; ++c) t += " " + std::to_string(v[size_t(r * 16 + c)]);
    t += "\n";
  }
  return t;
}

// A database `name` in `dir` (made when missing) of a schema area only:
// made by dakstrct create and given its schema by a copy of the empty seed.
// False after a failure, which it adds.
bool makeSeeded(const InstallTree& t, const std::string& dir, const std::string& name = "db") {
  fs::create_directories(dir);
  spit(dir + "/" + name + ".st", "b .\nd \"Schema Area\" .\n");
  const std::vector<std::vector<std::string>> steps = {{t.exe(), "dakstrct", "create", name, name + ".st"},
                                                       {t.exe(), "dakcopy", t.path("empty"), name}};
  for (const auto& argv : steps) {
    const RunResult r = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
    if (r.status != 0) {
      ADD_FAILURE() << argv[1] << ": " << all(r);
      return false;
    }
  }
  return true;
}

struct Tally {
  // lockLeft: a lock file left; lockShort: of those, one shorter than its record
  size_t points = 0, runs = 0, oldSeen = 0, newSeen = 0, other = 0, lockLeft = 0, lockShort = 0;
  std::string summary() const {
    return std::to_string(points) + " crash points, " + std::to_string(runs) + " images: " +
           std::to_string(oldSeen) + " old, " + std::to_string(newSeen) + " new, " + std::to_string(other) +
           " other" + (lockLeft ? ", " + std::to_string(lockLeft) + " with the run's lock file left" : "") +
           (lockShort ? " (" + std::to_string(lockShort) + " short)" : "");
  }
};

// Calls `judge(k, img)` with the image of every `stride`th crash point `k`
// of `ops` (and the last; every one up to `dense`) under every loss,
// traced; counts the points and images in `tally`. Stops at the first
// failure, or once `judge` answers false.
template <typename Judge>
void eachImage(const std::vector<Op>& ops, const Files& start, size_t stride, Tally& tally, Judge judge,
               size_t dense = 0) {
  for (size_t k = 0; k <= ops.size();
       k += k < dense ? 1 : (k + stride > ops.size() && k < ops.size()) ? ops.size() - k : stride) {
    ++tally.points;
    for (const Loss loss : powercut::kLosses) {
      ++tally.runs;
      SCOPED_TRACE("crash after entry " + std::to_string(k) + " of " + std::to_string(ops.size()) + ", loss " +
                   powercut::name(loss));
      const Files img = powercut::imageAt(ops, k, start, loss, uint32_t(k * 7 + 1));
      if (!judge(k, img) || ::testing::Test::HasFailure()) return;
    }
  }
}

// A lock file the run left in `dir` must be whole (its process gone, it is
// then taken as stale), but where `mayBeShort`: a lock made in place by a
// run that the power loss stopped before the open went on. Such a short
// one is made a minute old on disk (the images are written now), after
// which the next open must take it over. Counted in `tally`.
void checkLockLeft(const Files& img, const std::string& dir, size_t lockSize, Tally& tally,
                   bool mayBeShort = false) {
  const auto it = img.find(dir + "/db.lk");
  if (it == img.end()) return;
  ++tally.lockLeft;
  if (it->second.size() == lockSize) return;
  ++tally.lockShort;
  EXPECT_TRUE(mayBeShort) << "a lock file the power loss left short: " << it->second.size() << " bytes";
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(90);
  fs::last_write_time(dir + "/db.lk", old);
}

// Every crash point of `ops`, every loss, with the file at `target` either
// `before` or `after` (a missing file counts as `before` when there was
// none). Files named ".NAME.*.tmp" beside it are litter a crash may leave;
// nothing else may appear.
Tally sweepReplacement(const std::vector<Op>& ops, const Files& start, const std::string& target,
                       const std::string* before, const std::string& after) {
  Tally t;
  eachImage(ops, start, 1, t, [&](size_t, const Files& img) {
    const auto it = img.find(target);
    if (it == img.end()) {
      EXPECT_EQ(before, nullptr) << target << " is gone";
      ++t.oldSeen;
    } else if (before && it->second == *before) {
      ++t.oldSeen;
    } else if (it->second == after) {
      ++t.newSeen;
    } else {
      ++t.other;
      ADD_FAILURE() << target << " holds " << it->second.size() << " bytes, neither the old "
                    << (before ? before->size() : 0) << " nor the new " << after.size();
    }
    const std::string litter = "." + fs::path(target).filename().string() + ".";
    for (const auto& [p, bytes] : img) {
      if (start.count(p) || p == target) continue;
      EXPECT_EQ(fs::path(p).filename().string().rfind(litter, 0), 0u) << "a new file " << p;
    }
    return true;
  });
  return t;
}

TEST(PowerCut, ConvfileConvertLeavesTheOldBytesOrTheNew) {
  InstallTree t;
  const std::string dir = t.work() + "/user";
  fs::create_directories(dir);
  const std::string data = bytesOf(3 * 512 + 77, 11);
  spit(dir + "/data.txt", data);
  spit(t.work() + "/map.tbl", shuffledTable());
  const Files start = powercut::snapshot(dir);
  RunResult r;
  const std::vector<Op> ops = powercut::record({t.exe(), "-C", "convfile", "user/data.txt", "convert", "map.tbl"},
                                               t.env(), t.work(), dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  const std::string converted = daktest::fileBytes(dir + "/data.txt");
  ASSERT_EQ(converted.size(), data.size());
  ASSERT_NE(converted, data);
  // The journal saw the new file written, flushed and renamed.
  ASSERT_GT(powercut::count(ops, 'W'), 0u);
  ASSERT_GT(powercut::count(ops, 'S'), 0u);
  ASSERT_EQ(powercut::count(ops, 'R'), 1u);
  // The renamed entry is flushed with its folder before the command ends.
  const auto renamed = std::find_if(ops.begin(), ops.end(), [](const Op& o) { return o.kind == 'R'; });
  EXPECT_TRUE(std::any_of(renamed, ops.end(), [](const Op& o) { return o.kind == 'S' && o.flag; }))
      << "no flush of the folder after the rename";
  const Tally tally = sweepReplacement(ops, start, dir + "/data.txt", &data, converted);
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  std::cout << "convfile convert: " << ops.size() << " journal entries, " << tally.summary() << "\n";
}

// The compilers write their output in the folder they run in, over an older
// one or where there was none.
TEST(PowerCut, CompilersLeaveTheOldOutputOrTheNew) {
  InstallTree t;
  const std::string dir = t.work() + "/user";
  fs::create_directories(dir);
  spit(dir + "/coll.def", daktest::fileBytes(t.path("samples/collation.def")));
  spit(dir + "/words.def", "word_attr { '.', BEFORE_DIGIT, 'x', USE_IT }\n");
  spit(dir + "/map.src", daktest::fileBytes(std::string(DAK_TEST_BINARY_DIR) + "/../convmap.src"));
  ASSERT_FALSE(daktest::fileBytes(dir + "/coll.def").empty());
  ASSERT_FALSE(daktest::fileBytes(dir + "/map.src").empty());
  struct Case {
    std::vector<std::string> args;
    std::string output;
    bool older;  // an older output is there first
  };
  const Case cases[] = {
      {{"-C", "collation-compiler", "coll.def"}, "dakcoll.dat", false},
      {{"-C", "collation-compiler", "coll.def"}, "dakcoll.dat", true},
      {{"-C", "wbreak-compiler", "words.def", "5"}, "dakword.5", false},
      {{"-C", "wbreak-compiler", "words.def", "5"}, "dakword.5", true},
      {{"-C", "codepage-compiler", "map.src", "out.cp"}, "out.cp", false},
      {{"-C", "codepage-compiler", "map.src", "out.cp"}, "out.cp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.older ? " over an older output" : " into no output"));
    const std::string out = dir + "/" + c.output;
    fs::remove(out);
    const std::string older = bytesOf(700, 3);
    if (c.older) spit(out, older);
    const Files start = powercut::snapshot(dir);
    std::vector<std::string> argv = {t.exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r;
    const std::vector<Op> ops = powercut::record(argv, t.env(), dir, dir, t.work() + "/journal", &r);
    ASSERT_EQ(r.status, 0) << all(r);
    ASSERT_EQ(powercut::missed(ops, start, dir), "");
    const std::string made = daktest::fileBytes(out);
    ASSERT_FALSE(made.empty());
    ASSERT_GT(powercut::count(ops, 'S'), 0u);
    const Tally tally = sweepReplacement(ops, start, out, c.older ? &older : nullptr, made);
    EXPECT_GT(tally.oldSeen, 0u);
    EXPECT_GT(tally.newSeen, 0u);
    std::cout << c.args[1] << (c.older ? " (over an older output)" : "") << ": " << ops.size()
              << " journal entries, " << tally.summary() << "\n";
    if (::testing::Test::HasFailure()) return;
  }
}

// daklog writes the lines it keeps over the log's head and then cuts the
// file to them: whatever a power loss keeps, those lines are in the log,
// whole and in one piece. On a long log the head it writes over holds none
// of its tail; on one shorter than twice the kept lines it does, so a torn
// write of the head reaches the only whole copy of them.
TEST(PowerCut, DaklogKeepsTheLastLinesWhateverThePowerLossKeeps) {
  struct Case {
    const char* what;
    int lines;
  };
  const Case cases[] = {{"a long log", 400}, {"a log whose head overlaps its tail", 78}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallTree t;
    const std::string dir = t.work() + "/db";
    ASSERT_TRUE(makeSeeded(t, dir));
    // Lines that differ, so that no part of the log passes for another.
    {
      std::ofstream lg(dir + "/db.lg", std::ios::app);
      for (int i = 0; i < c.lines; ++i) lg << "line " << i << " of the log before its cut\n";
    }
    const std::string old = daktest::fileBytes(dir + "/db.lg");
    const std::string tail = old.substr(old.size() - 3072);
    const std::string kept = tail.substr(tail.find('\n'));
    const std::string oldFirst = old.substr(0, old.find('\n', 1) + 1);
    const std::string keptFirst = kept.substr(0, kept.find('\n', 1) + 1);
    ASSERT_NE(oldFirst, keptFirst);
    if (c.lines > 100) {
      ASSERT_GT(old.size(), 3 * 3072u);
    } else {
      // Half the kept lines written over the head reach their old place.
      ASSERT_GE(old.size(), 3072u);
      ASSERT_LT(old.size() - kept.size(), kept.size() / 2);
    }
    const Files start = powercut::snapshot(dir);
    RunResult r;
    const std::vector<Op> ops =
        powercut::record({t.exe(), "daklog", "db"}, t.env(), dir, dir, t.work() + "/journal", &r);
    ASSERT_EQ(r.status, 0) << all(r);
    ASSERT_EQ(powercut::missed(ops, start, dir), "");
    ASSERT_EQ(daktest::fileBytes(dir + "/db.lg").rfind(kept, 0), 0u);
    ASSERT_GT(powercut::count(ops, 'T'), 0u);
    Tally tally;
    eachImage(ops, start, 1, tally, [&](size_t, const Files& img) {
      if (!img.count(dir + "/db.lg")) {
        ADD_FAILURE() << "the log is gone";
        return false;
      }
      const std::string& lg = img.at(dir + "/db.lg");
      if (lg.size() >= old.size()) ++tally.oldSeen;
      else ++tally.newSeen;
      EXPECT_NE(lg.find(kept), std::string::npos)
          << "the log lost the lines daklog keeps: " << lg.size() << " bytes, starting " << lg.substr(0, 60);
      // Its first lines are whole: the old log's, or those the cut keeps
      // (from the end of the line the last 3072 bytes begin inside).
      EXPECT_TRUE(lg.rfind(oldFirst, 0) == 0 || lg.rfind(keptFirst, 0) == 0)
          << "the log begins with a torn line: " << lg.substr(0, 60);
      return true;
    });
    EXPECT_GT(tally.newSeen, 0u);
    std::cout << "daklog, " << c.what << ": " << ops.size() << " journal entries, " << tally.summary() << "\n";
    if (::testing::Test::HasFailure()) return;
  }
}

// The roads of dakcopy's sweep.
struct CopyRoad {
  bool noLinks = false;  // the target's folder takes no links: the lock is made in place
  bool overOld = false;  // the target holds an earlier copy with rows of its own (-R)
  const char* name() const { return noLinks ? "dakcopy, no links" : overOld ? "dakcopy over a copy" : "dakcopy"; }
};

// dakcopy into a database dakstrct create made: refused at its next open,
// or whole and the source's rows through both indexes (or, over an
// earlier copy, that copy's rows, for a loss before the copy marked it
// void); a refused one is completed by the next copy. The copy makes no
// name but its lock's: the target's files and their names are the
// create's, flushed by it, and the copy only writes them, growing the last
// extents in place, and flushes every file it wrote. A lock it leaves is
// whole, or, made in place, short only for a loss before the open went on
// and then taken over once old. Every `stride`th crash point (every one
// up to the open's going on where the lock is made in place), every loss.
void copySweep(size_t stride, int seconds, CopyRoad road = {}) {
  SCOPED_TRACE(road.name());
  InstallTree t;
  const crashsweep::Base b = crashsweep::makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string dir = t.work() + "/tgt";
  fs::create_directories(dir);
  spit(dir + "/db.st", "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n");
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, t.env(), "",
                             daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  const crashsweep::Rows oldRows = {{2, {7, 21}}, {9, {1, 90}}, {40, {2, 400}}};
  if (road.overOld) {
    r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << all(r);
    std::string rows;
    for (const auto& [id, kv] : oldRows)
      rows += "acct " + std::to_string(id) + " " + std::to_string(kv.first) + " " + std::to_string(kv.second) + "\n";
    spit(t.work() + "/old.rows", rows);
    r = daktest::run({crashsweep::kFixture, dir + "/db", b.desc, t.work() + "/old.rows"},
                     {{"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"}, {"PATH", "/usr/bin:/bin"},
                      {"HOME", t.work()}});
    ASSERT_EQ(r.status, 0) << all(r);
    const crashsweep::Walk w = crashsweep::walkIndexes(dir, b.desc);
    ASSERT_EQ(w.fault, "");
    ASSERT_EQ(w.rows, oldRows) << crashsweep::dump(w.rows);
  }
  const Files start = powercut::snapshot(dir);
  std::map<std::string, std::string> env = t.env();
  if (road.noLinks) env["DAKTEST_POWER_NOLINK"] = "1";
  std::vector<std::string> copy = {t.exe(), "dakcopy", b.dir + "/db", "db"};
  if (road.overOld) copy.push_back("-R");
  const std::vector<Op> ops = powercut::record(copy, env, dir, dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  ASSERT_GT(powercut::count(ops, 'W'), 10u);
  for (const Op& o : ops) {
    if (std::string("CRLU").find(o.kind) == std::string::npos) continue;
    EXPECT_TRUE(powercut::isLockName(o.p1) && (o.p2.empty() || powercut::isLockName(o.p2)))
        << "the copy made or removed a name not its lock's: " << o.kind << " " << o.p1 << " " << o.p2;
  }
  const size_t lockSize = powercut::lockFileSize(ops);
  ASSERT_GT(lockSize, 0u);
  const size_t goesOn = road.noLinks ? powercut::openGoesOn(ops) : 0;
  if (road.noLinks) {
    ASSERT_EQ(powercut::count(ops, 'L'), 0u);
    ASSERT_GT(goesOn, 0u);
  }
  {
    const crashsweep::Walk w = crashsweep::walkIndexes(dir, b.desc);
    ASSERT_EQ(w.fault, "");
    ASSERT_EQ(w.rows, b.rows) << crashsweep::dump(w.rows);
  }
  Tally tally;
  size_t oldOpened = 0;  // images that open with the earlier copy's rows
  const auto begin = std::chrono::steady_clock::now();
  eachImage(ops, start, stride, tally, [&](size_t k, const Files& img) {
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(seconds) && tally.oldSeen && tally.newSeen)
      return false;
    powercut::restore(dir, img);
    checkLockLeft(img, dir, lockSize, tally, road.noLinks && k <= goesOn);
    const RunResult d = daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
    if (d.status == 0) {
      const crashsweep::Walk w = crashsweep::walkIndexes(dir, b.desc);
      EXPECT_EQ(w.fault, "") << "a target that opens without the whole copy";
      if (road.overOld && w.rows == oldRows) {
        ++tally.oldSeen;
        ++oldOpened;
      } else {
        ++tally.newSeen;
        EXPECT_EQ(w.rows, b.rows) << "a target that opens without the whole copy: " << crashsweep::dump(w.rows);
      }
    } else {
      ++tally.oldSeen;
      // Refused with a numbered reason, and the next copy completes it.
      EXPECT_NE(all(d).find("("), std::string::npos) << all(d);
      const RunResult again = daktest::run(copy, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(again.status, 0) << "describe said:\n" << all(d) << "the copy again:\n" << all(again);
      if (again.status == 0) {
        const crashsweep::Walk w = crashsweep::walkIndexes(dir, b.desc);
        EXPECT_EQ(w.fault, "");
        EXPECT_EQ(w.rows, b.rows) << crashsweep::dump(w.rows);
      }
    }
    return true;
  }, road.noLinks ? goesOn + 1 : 0);
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  // The in-place road's window was swept: a short lock left and taken over.
  if (road.noLinks) {
    EXPECT_GT(tally.lockShort, 0u);
  }
  if (road.overOld) {
    EXPECT_GT(oldOpened, 0u);
  }
  ::testing::Test::RecordProperty("tally", tally.summary());
  std::cout << road.name() << ": " << ops.size() << " journal entries, " << tally.summary() << "\n";
}

TEST(PowerCut, DakcopyLeavesARefusedTargetOrTheWholeCopy) { copySweep(7, 40); }

// Over a target that holds an earlier copy: that copy's rows, refused, or
// the whole new copy.
TEST(PowerCut, DakcopyOverACopyLeavesTheOldRowsARefusedTargetOrTheWholeCopy) {
  copySweep(7, 40, {false, true});
}

// On a file system without links the lock file is made in place.
TEST(PowerCut, DakcopyWithoutLinksLeavesNoLockThatRefusesTheNextOpen) { copySweep(7, 40, {true, false}); }

TEST(PowerCutSoak, DISABLED_DakcopyEveryCrashPoint) {
  copySweep(1, 3600);
  copySweep(1, 3600, {false, true});
  copySweep(1, 3600, {true, false});
}

// The lock file of a command that opens a database for change, under a
// power loss after any step and every way of losing what was not flushed:
// from the open's first change to another file until the close removes
// it, the disk holds the lock; once the command has ended, it holds none.
// Neither the lock's name nor its removal was flushed in its folder: a loss
// could take away the lock of a database in use, or bring back the lock of
// one closed cleanly.
TEST(PowerCut, TheLockFileIsOnDiskWhileTheDatabaseIsOpenAndGoneAfterTheClose) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  ASSERT_TRUE(makeSeeded(t, dir));
  const Files start = powercut::snapshot(dir);
  RunResult r;
  const std::vector<Op> ops =
      powercut::record({t.exe(), "db", "-C", "describe"}, t.env(), dir, dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  const std::string lk = dir + "/db.lk";
  size_t named = SIZE_MAX, goesOn = SIZE_MAX, removed = SIZE_MAX;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    if ((o.kind == 'L' && o.p2 == lk) || (o.kind == 'C' && o.p1 == lk)) named = i;
    else if (o.kind == 'U' && o.p1 == lk) removed = i;
    else if (named != SIZE_MAX && goesOn == SIZE_MAX && o.kind != 'S' && !powercut::isLockName(o.p1)) goesOn = i;
  }
  ASSERT_NE(named, SIZE_MAX);
  ASSERT_NE(removed, SIZE_MAX);
  ASSERT_LT(goesOn, removed);
  size_t images = 0;
  for (size_t k = goesOn + 1; k <= ops.size(); k = k == removed ? ops.size() : k + 1) {
    for (const Loss loss : powercut::kLosses) {
      ++images;
      const Files img = powercut::imageAt(ops, k, start, loss, uint32_t(k * 7 + 1));
      if (k <= removed) {
        EXPECT_TRUE(img.count(lk)) << "no lock file on disk after entry " << k << " of " << ops.size()
                                   << " (the open went on at " << goesOn + 1 << "), loss " << powercut::name(loss);
      } else {
        EXPECT_FALSE(img.count(lk)) << "the lock file is back after the run's end, loss " << powercut::name(loss);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::cout << "describe: " << ops.size() << " journal entries, " << images << " images\n";
}

// dakdel and cmpdb write nothing of the databases they name; cmpdb, which
// only reads, not even a session into their logs.
TEST(PowerCut, DakdelAndCmpdbWriteNothing) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  for (const char* n : {"a", "b"}) ASSERT_TRUE(makeSeeded(t, dir, n));
  const std::vector<std::vector<std::string>> commands = {{"dakdel", "a"}, {"cmpdb", "a", "b"}};
  for (const auto& words : commands) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> argv = {t.exe()};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult r;
    const std::vector<Op> ops = powercut::record(argv, t.env(), dir, dir, t.work() + "/journal", &r);
    for (const Op& o : ops) {
      const std::string name = fs::path(o.p1).filename().string();
      // dakdel's database log takes the session's lines; the lock file of
      // an open comes and goes, each time flushed in its folder.
      if (words[0] == "dakdel" && (name == "a.lg" || name == "b.lg")) continue;
      if (name.find(".lk") != std::string::npos) continue;
      if (o.kind == 'S' && o.flag && o.p1 == dir) continue;
      ADD_FAILURE() << words[0] << " " << o.kind << " " << o.p1 << " " << o.p2;
    }
  }
}

// dakstrct builddb makes a lost structure file again from the extents:
// after a power loss at any step, the database opens with the whole
// structure file (its control area as builddb left it; the header block
// takes the later open's dates), or it is refused and a rerun of builddb
// makes it; never a structure file that neither opens nor lets builddb
// start over (6917), nor one that opens with part of its rows. Every
// `stride`th crash point and the last, every loss.
void builddbSweep(size_t stride) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  spit(dir + "/db.st", "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n");
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, t.env(), "",
                             daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  fs::remove(dir + "/db.db");
  const Files start = powercut::snapshot(dir);
  const std::vector<std::string> builddb = {t.exe(), "dakstrct", "builddb", "db", "db.st"};
  const std::vector<Op> ops = powercut::record(builddb, t.env(), dir, dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  const std::string made = daktest::fileBytes(dir + "/db.db");
  const size_t lockSize = powercut::lockFileSize(ops);
  ASSERT_GT(lockSize, 0u);
  Tally tally;
  eachImage(ops, start, stride, tally, [&](size_t, const Files& img) {
    powercut::restore(dir, img);
    checkLockLeft(img, dir, lockSize, tally);
    const RunResult d = daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
    if (d.status == 0) {
      ++tally.newSeen;
      const std::string now = daktest::fileBytes(dir + "/db.db");
      EXPECT_EQ(now.size(), made.size());
      EXPECT_TRUE(now.size() > 4096 && now.compare(4096, std::string::npos, made, 4096) == 0)
          << "the database opens with a control area builddb had not finished";
    } else {
      ++tally.oldSeen;
      EXPECT_NE(all(d).find(")."), std::string::npos) << all(d);
      const RunResult again = daktest::run(builddb, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(again.status, 0) << "the database does not open:\n" << all(d) << "and builddb again says:\n"
                                 << all(again);
      const RunResult d2 = daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(d2.status, 0) << all(d2);
      EXPECT_EQ(daktest::fileBytes(dir + "/db.db").substr(4096), made.substr(4096));
    }
    EXPECT_FALSE(fs::exists(dir + "/db.builddb"));
    return true;
  });
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  std::cout << "dakstrct builddb: " << ops.size() << " journal entries, " << tally.summary() << "\n";
}

TEST(PowerCut, BuilddbLeavesAStructureFileThatOpensOrNoneToRebuild) { builddbSweep(5); }

TEST(PowerCutSoak, DISABLED_BuilddbEveryCrashPoint) { builddbSweep(1); }

// The master block as this test reads it: its replication byte and whether
// after-imaging is on (the after-image "new" date set).
struct ReplState {
  int repl;
  bool aiOn;
};
constexpr size_t kMasterAt = 4096;  // block 1 of the schema area's first extent, 4 KiB blocks
ReplState replState(const std::string& block) {
  uint32_t ainew = 0;
  std::memcpy(&ainew, block.data() + 92, 4);  // mb_ai.ainew, native order
  return {static_cast<unsigned char>(block[202]), ainew != 0};
}
// Every image of the master block a later open could find: the one in
// place and each the double-write file holds for it (the newest of those
// is written back over the one in place).
std::vector<std::string> masterImages(const Files& img, const std::string& dir) {
  std::vector<std::string> out;
  const auto d1 = img.find(dir + "/db.d1");
  if (d1 != img.end() && d1->second.size() >= kMasterAt + 4096) out.push_back(d1->second.substr(kMasterAt, 4096));
  const auto dw = img.find(dir + "/db.dw");
  if (dw == img.end()) return out;
  const std::string& f = dw->second;
  auto be64 = [&](size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(f[at + i]);
    return v;
  };
  for (size_t at = 512; at + 296 + 4096 <= f.size(); at += 512) {
    if (f.compare(at, 4, "DKDW") != 0) continue;
    if (be64(at + 16) != kMasterAt || f.compare(at + 40, 8, std::string("./db.d1\0", 8)) != 0) continue;
    out.push_back(f.substr(at + 296, 4096));
  }
  return out;
}

// builddb of a database enabled for replication with after-imaging on
// clears both; a power loss at any step leaves a master block with both
// as they were or both cleared, never replication still on over cleared
// after-image fields, in place or in the double-write file.
TEST(PowerCut, BuilddbClearsReplicationAndAfterImagingInOneWrite) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  spit(dir + "/db.st", "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n");
  RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, t.env(), "",
                             daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(r.status, 0) << all(r);
  {
    std::fstream f(dir + "/db.d1", std::ios::in | std::ios::out | std::ios::binary);
    std::string mb(4096, '\0');
    f.seekg(kMasterAt);
    f.read(mb.data(), 4096);
    mb[202] = 1;                                   // a replication source
    const uint32_t begin = 3, ainew = 7, ctr = 9;  // after-imaging on
    std::memcpy(mb.data() + 88, &begin, 4);
    std::memcpy(mb.data() + 92, &ainew, 4);
    std::memcpy(mb.data() + 112, &ctr, 4);
    f.seekp(kMasterAt);
    f.write(mb.data(), 4096);
  }
  fs::remove(dir + "/db.db");
  const Files start = powercut::snapshot(dir);
  const std::vector<std::string> builddb = {t.exe(), "dakstrct", "builddb", "db", "db.st"};
  const std::vector<Op> ops = powercut::record(builddb, t.env(), dir, dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  const ReplState end = replState(daktest::fileBytes(dir + "/db.d1").substr(kMasterAt, 4096));
  ASSERT_EQ(end.repl, 0);
  ASSERT_FALSE(end.aiOn);
  Tally tally;
  eachImage(ops, start, 1, tally, [&](size_t, const Files& img) {
    for (const std::string& mb : masterImages(img, dir)) {
      const ReplState s = replState(mb);
      if (s.repl == 1 && s.aiOn) {
        ++tally.oldSeen;
      } else if (s.repl == 0 && !s.aiOn) {
        ++tally.newSeen;
      } else {
        ++tally.other;
        ADD_FAILURE() << "a master block with replication " << s.repl << " and after-imaging "
                      << (s.aiOn ? "on" : "off");
        return false;
      }
    }
    return true;
  });
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  std::cout << "dakstrct builddb with replication: " << ops.size() << " journal entries, " << tally.summary()
            << "\n";
}

// dakstrct create, then the copy of the empty seed that fills it: after a
// power loss at any step of the create, the copy is refused with a
// numbered reason (the create's unfinished mark, 17586, a missing or short
// file), or it completes over a database that is whole (every file as the
// create left it but for the extent headers' dates, which the copy stamps)
// or that the loss took away entirely (the copy then makes it anew); and a
// database the copy completed opens and grows its log. Every `stride`th
// crash point and the last, every loss.
void createSweep(size_t stride) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  spit(dir + "/db.st", "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n");
  const Files start = powercut::snapshot(dir);
  RunResult r;
  const std::vector<Op> ops = powercut::record({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
                                               t.env(), dir, dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  const Files made = powercut::snapshot(dir);
  Tally tally;
  eachImage(ops, start, stride, tally, [&](size_t k, const Files& img) {
    powercut::restore(dir, img);
    const RunResult c =
        daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir);
    if (c.status != 0) {
      ++tally.oldSeen;
      EXPECT_NE(all(c).find(")."), std::string::npos) << all(c);
      EXPECT_LT(k, ops.size()) << "the database a finished create made is gone";
      return true;
    }
    // Whole, or none of it.
    size_t present = 0;
    std::string differs;
    for (const auto& [p, bytes] : made) {
      const std::string ext = fs::path(p).extension().string();
      if (ext == ".lg" || ext == ".lk" || ext == ".st" || !img.count(p)) continue;
      ++present;
      const std::string& a = img.at(p);
      if (a.size() != bytes.size() ||
          (a.size() > 4096 ? a.compare(4096, std::string::npos, bytes, 4096) != 0 : a != bytes))
        differs += p + " ";
    }
    if (present == 0) ++tally.oldSeen;
    else ++tally.newSeen;
    EXPECT_EQ(differs, "") << "the copy completed over a database the create had not finished";
    // A create that said it succeeded has made its database for good: no
    // power loss after it may take the files or their names away.
    EXPECT_TRUE(present > 0 || k < ops.size()) << "the database a finished create made is gone";
    const RunResult d = daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(d.status, 0) << all(d);
    const RunResult g = daktest::run({t.exe(), "db", "-C", "bigrow", "1"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(g.status, 0) << all(g);
    return true;
  });
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  std::cout << "dakstrct create: " << ops.size() << " journal entries, " << tally.summary() << "\n";
}

TEST(PowerCut, CreateLeavesADatabaseTheCopyRefusesOrAWholeOne) { createSweep(4); }

TEST(PowerCutSoak, DISABLED_CreateEveryCrashPoint) { createSweep(1); }

// truncate bi -bi N (and -biblocksize) of the installed executable on a
// database whose log a clean truncate bi left truncated: its own open only
// cuts the log, then the command cuts it to the size asked for. After a
// power loss at any step, under every loss, the next full open (without
// any limit) opens the database with every commit, a second truncate bi
// works, and what the first left is counted as old (the size as it was) or
// new (the size asked for). The trap: the log truncated to 512 KiB
// clusters, then cut back to 128 KiB under a file-size limit of 1 MiB that
// four clusters of 512 KiB pass; there the same run under the limit also
// takes every image back. Every `stride`th crash point and the last
// (every one up to `dense`), at most `seconds` once both were seen.
struct CutRoad {
  const char* name;
  std::vector<std::string> first, words;  // after "db -C": the first truncation, the swept one
  long limitKib;                          // the swept run's file-size limit, 0: none
  const char* cluster;                    // biscan's line of the size asked for
};

// biscan's report of the database in `dir`.
std::string biscan(const InstallTree& t, const std::string& dir) {
  return all(daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir));
}

void truncateBiSweep(const CutRoad& road, size_t stride, int seconds) {
  SCOPED_TRACE(road.name);
  if (road.limitKib > 0 && ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "root without setpriv would lift the limit";
  InstallTree t;
  const crashsweep::Base b = crashsweep::makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string dir = b.dir;
  const std::vector<crashsweep::Txn> txns = crashsweep::workload(20261217, 6, b.rows, 1000);
  const crashsweep::Outcome w = crashsweep::runWorkload(dir, txns, "", "");
  ASSERT_EQ(w.run.status, 0) << all(w.run);
  ASSERT_EQ(w.failedCall, "") << w.run.out;
  ASSERT_EQ(w.committed, 6) << w.run.out;
  const crashsweep::Rows expected = txns.back().after;
  auto exe = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {t.exe(), "db", "-C"};
    argv.insert(argv.end(), words.begin(), words.end());
    return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
  };
  RunResult r = exe(road.first);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(biscan(t, dir).find(road.cluster), std::string::npos) << "the size asked for is the size before";
  const Files start = powercut::snapshot(dir);
  std::vector<std::string> argv;
  if (road.limitKib > 0) {
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource"};
    argv.insert(argv.end(), {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(road.limitKib) +
                                                    " && exec \"$0\" \"$@\""});
  }
  argv.insert(argv.end(), {t.exe(), "db", "-C"});
  argv.insert(argv.end(), road.words.begin(), road.words.end());
  const std::vector<Op> ops = powercut::record(argv, t.env(), dir, dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_NE(all(r).find("(123)"), std::string::npos) << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  ASSERT_GT(powercut::count(ops, 'T'), 0u);
  ASSERT_NE(biscan(t, dir).find(road.cluster), std::string::npos) << biscan(t, dir);
  const size_t lockSize = powercut::lockFileSize(ops);
  ASSERT_GT(lockSize, 0u);
  Tally tally;
  const auto begin = std::chrono::steady_clock::now();
  eachImage(ops, start, stride, tally, [&](size_t, const Files& img) {
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(seconds) && tally.oldSeen && tally.newSeen)
      return false;
    powercut::restore(dir, img);
    checkLockLeft(img, dir, lockSize, tally);
    // In the trap the disk may still be full: the same run gets out of it
    // from every image too.
    if (road.limitKib > 0) {
      const RunResult same = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(same.status, 0) << "the same truncate bi again under the limit: " << all(same);
      EXPECT_NE(biscan(t, dir).find(road.cluster), std::string::npos) << biscan(t, dir);
      powercut::restore(dir, img);
    }
    const RunResult open = exe({"bigrow", "0"});
    EXPECT_EQ(open.status, 0) << "the next full open: " << all(open);
    if (open.status != 0) return false;
    if (biscan(t, dir).find(road.cluster) != std::string::npos) ++tally.newSeen;
    else ++tally.oldSeen;
    const RunResult again = exe({"truncate", "bi"});
    EXPECT_EQ(again.status, 0) << "truncate bi again: " << all(again);
    const RunResult after = exe({"bigrow", "0"});
    EXPECT_EQ(after.status, 0) << all(after);
    const crashsweep::Walk rows = crashsweep::walkIndexes(dir, b.desc);
    EXPECT_EQ(rows.fault, "");
    EXPECT_EQ(rows.rows, expected) << crashsweep::dump(rows.rows);
    return true;
  });
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  ::testing::Test::RecordProperty("tally", tally.summary());
  std::cout << road.name << ": " << ops.size() << " journal entries, " << tally.summary() << "\n";
}

const CutRoad kCutRoads[] = {
    {"truncate bi -bi 256", {"truncate", "bi"}, {"truncate", "bi", "-bi", "256"}, 0,
     "cluster size: 256 kb (262144 bytes)"},
    {"truncate bi -bi 64 -biblocksize 4", {"truncate", "bi", "-biblocksize", "16"},
     {"truncate", "bi", "-bi", "64", "-biblocksize", "4"}, 0, "cluster size: 64 kb (65536 bytes)"},
    {"the cluster trap: truncate bi -bi 128 under a 1 MiB limit", {"truncate", "bi", "-bi", "512"},
     {"truncate", "bi", "-bi", "128"}, 1024, "cluster size: 128 kb (131072 bytes)"},
};

TEST(PowerCut, TruncateBiOnATruncatedLogLeavesADatabaseThatOpensWithEveryCommit) {
  for (const CutRoad& road : kCutRoads) {
    truncateBiSweep(road, 3, 40);
    if (HasFailure()) return;
  }
}

TEST(PowerCutSoak, DISABLED_TruncateBiEveryCrashPoint) {
  for (const CutRoad& road : kCutRoads) {
    truncateBiSweep(road, 1, 3600);
    if (HasFailure()) return;
  }
}

// dakstrct rbcreate makes a closed database that commands open at once
// (a restore's target starts so). After a power loss at any step of it,
// under every loss, the next open (describe) either refuses with a
// numbered reason (a file missing or short, or the mark of a run that
// never finished: 17586), or opens a database that is whole: every file as
// the rbcreate left it, the log grown and truncated by the commands after.
// Never a database that opens with part of its files or rows, nor an open
// that walks into the rows a cut-short run never wrote and ends as on
// damage (a core file, 439). In the
// tally "old" counts the images refused, "new" those that open. Every
// `stride`th crash point and the last, every loss.
void rbcreateSweep(size_t stride) {
  InstallTree t;
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  spit(dir + "/db.st", "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n");
  const Files start = powercut::snapshot(dir);
  RunResult r;
  const std::vector<Op> ops = powercut::record(
      {t.exe(), "dakstrct", "rbcreate", "db", "db.st", "-blocksize", "4096"}, t.env(), dir, dir,
      t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  const Files made = powercut::snapshot(dir);
  {
    const RunResult d = daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(d.status, 0) << all(d);
    powercut::restore(dir, made);
  }
  Tally tally;
  eachImage(ops, start, stride, tally, [&](size_t k, const Files& img) {
    powercut::restore(dir, img);
    const RunResult d = daktest::run({t.exe(), "db", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
    if (d.status != 0) {
      ++tally.oldSeen;
      EXPECT_NE(all(d).find(")."), std::string::npos) << all(d);
      // A refusal, not the end of an open that walked into missing rows.
      EXPECT_EQ(all(d).find("(439)"), std::string::npos) << "the open ends as on a damaged database: " << all(d);
      EXPECT_LT(k, ops.size()) << "the database a finished rbcreate made does not open: " << all(d);
      return true;
    }
    ++tally.newSeen;
    std::string differs;
    for (const auto& [p, bytes] : made) {
      const std::string ext = fs::path(p).extension().string();
      if (ext == ".lg" || ext == ".lk") continue;
      if (!img.count(p)) differs += p + " missing ";
      else if (img.at(p) != bytes) differs += p + " ";
    }
    EXPECT_EQ(differs, "") << "a database opens that the rbcreate had not finished";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"bigrow", "1"}, std::vector<std::string>{"truncate", "bi"}}) {
      std::vector<std::string> argv = {t.exe(), "db", "-C"};
      argv.insert(argv.end(), words.begin(), words.end());
      const RunResult c = daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(c.status, 0) << words[0] << ": " << all(c);
    }
    return true;
  });
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  std::cout << "dakstrct rbcreate: " << ops.size() << " journal entries, " << tally.summary() << "\n";
}

TEST(PowerCut, RbcreateLeavesARefusedDatabaseOrAWholeOne) { rbcreateSweep(4); }

TEST(PowerCutSoak, DISABLED_RbcreateEveryCrashPoint) { rbcreateSweep(1); }

// The clusters biscan lists in the ring of the database in `dir`, -1
// when it cannot read the log.
int ringClusters(const InstallTree& t, const std::string& dir) {
  const RunResult r = daktest::run({t.exe(), "db", "-C", "biscan"}, t.env(), "", daktest::kHangMs, dir);
  if (r.status != 0) return -1;
  int n = 0;
  for (size_t at = r.out.find("Cluster: "); at != std::string::npos; at = r.out.find("Cluster: ", at + 1)) ++n;
  return n;
}

// bigrow of the installed executable over a crashed database: a log of
// 16 KB clusters (truncate bi -bi 16), then a workload that dies at its
// last transaction end, so that the log holds commits whose blocks the
// lost cache never wrote. bigrow's own open recovers them, then the ring
// grows by four clusters, extending the file.
// After a power loss at any step, under every loss, the next full open
// works with every commit, the ring grows again and opens after, and what
// the first bigrow left is counted as new (the ring it made) or old (a
// ring short of it). Every `stride`th crash point and the last, at most
// `seconds` once both were seen.
void bigrowSweep(size_t stride, int seconds) {
  InstallTree t;
  const crashsweep::Base b = crashsweep::makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string dir = b.dir;
  auto exe = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {t.exe(), "db", "-C"};
    argv.insert(argv.end(), words.begin(), words.end());
    return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
  };
  RunResult r = exe({"truncate", "bi", "-bi", "16"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::vector<crashsweep::Txn> txns = crashsweep::workload(20261218, 6, b.rows, 1000);
  const crashsweep::Outcome w = crashsweep::runWorkload(dir, txns, "drop", "-6");
  ASSERT_TRUE(w.crashed) << crashsweep::tail(w.run.out);
  ASSERT_EQ(w.committed, 5) << crashsweep::tail(w.run.out);
  ASSERT_TRUE(w.inFlight);
  const int before = ringClusters(t, dir);
  ASSERT_GT(before, 0);
  const Files start = powercut::snapshot(dir);
  const std::vector<std::string> argv = {t.exe(), "db", "-C", "bigrow", "4"};
  const std::vector<Op> ops = powercut::record(argv, t.env(), dir, dir, t.work() + "/journal", &r);
  ASSERT_EQ(r.status, 0) << all(r);
  ASSERT_NE(all(r).find("(5326)"), std::string::npos) << "bigrow did not recover: " << all(r);
  ASSERT_EQ(powercut::missed(ops, start, dir), "");
  // The recovery's own switches may grow the ring too.
  const int after = ringClusters(t, dir);
  ASSERT_GE(after, before + 4);
  // The rows after the bigrow: every commit, and the one in flight if
  // its commit reached the log.
  const crashsweep::Walk grown = crashsweep::walkIndexes(dir, b.desc);
  ASSERT_EQ(grown.fault, "");
  ASSERT_TRUE(grown.rows == txns[4].after || grown.rows == txns[5].after) << crashsweep::dump(grown.rows);
  powercut::restore(dir, start);
  const size_t lockSize = powercut::lockFileSize(ops);
  ASSERT_GT(lockSize, 0u);
  Tally tally;
  const auto begin = std::chrono::steady_clock::now();
  eachImage(ops, start, stride, tally, [&](size_t, const Files& img) {
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(seconds) && tally.oldSeen && tally.newSeen)
      return false;
    powercut::restore(dir, img);
    checkLockLeft(img, dir, lockSize, tally);
    const RunResult open = exe({"bigrow", "0"});
    EXPECT_EQ(open.status, 0) << "the next full open: " << all(open);
    if (open.status != 0) return false;
    const int now = ringClusters(t, dir);
    EXPECT_GE(now, before);
    if (now == after) ++tally.newSeen;
    else ++tally.oldSeen;
    const crashsweep::Walk rows = crashsweep::walkIndexes(dir, b.desc);
    EXPECT_EQ(rows.fault, "");
    EXPECT_EQ(rows.rows, grown.rows) << crashsweep::dump(rows.rows);
    // The ring grows again and reads after it.
    const RunResult again = exe({"bigrow", "2"});
    EXPECT_EQ(again.status, 0) << "bigrow again: " << all(again);
    const RunResult after = exe({"truncate", "bi"});
    EXPECT_EQ(after.status, 0) << "the open after: " << all(after);
    return true;
  });
  EXPECT_GT(tally.oldSeen, 0u);
  EXPECT_GT(tally.newSeen, 0u);
  ::testing::Test::RecordProperty("tally", tally.summary());
  std::cout << "bigrow 4 over a crashed database: " << ops.size() << " journal entries, " << tally.summary() << "\n";
}

TEST(PowerCut, BigrowLeavesADatabaseThatOpensWithEveryCommitAndGrowsAgain) { bigrowSweep(9, 6); }

// Its own soak: every crash point, among them a data block written whole
// by the recovery but torn by the power loss (its header, with the new
// update counter, on disk; its rows' bytes at the block's end not), which
// the next open writes whole again from the double-write file before its
// recovery's redo could skip it.
TEST(PowerCutBigrowSoak, DISABLED_BigrowEveryCrashPoint) { bigrowSweep(1, 3600); }

}  // namespace

}  // namespace powercut_test

