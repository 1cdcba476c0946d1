// Files of one database that do not belong together, through the installed
// executable: an extent put back from a copy taken at an earlier open (the
// schema area's, a Type II data area's, the before-image log's from before
// the last clean close), the schema area's last extent cut back below the
// area's high-water mark (by half, and by exactly one block; cut exactly at
// the mark it opens), two of its extents swapped, and a fixed extent
// cut short. Each is refused by a writable open (truncate bi, status 2)
// and by a read-only one (the source open of dakcopy), with a numbered
// message naming the file and a non-zero status, no core file, the
// database's files and the copy's target left as they were; the sound
// database passes both. A single block of an extent that is not the one
// its place holds passes the open, and is refused by the copy's own check
// of each block it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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
  return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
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
// 16-byte Type I header), or with `below` at 0 or more exactly that many
// blocks fewer than the mark. Python reads the mark, cuts the file and
// checks that the files now end where they should.
void cutBelowMark(const std::string& base, int below = -1) {
  const std::string out = daktest::python(
      "import os, struct, sys\n"
      "b, below = sys.stdin.read().split(); below = int(below); bs = 4096\n"
      "hw, = struct.unpack_from('<q', open(b + '.d1', 'rb').read(), 2 * bs + 16 + 104)\n"
      "fixed = sum(os.path.getsize(b + e) // bs - 1 for e in ('.d1', '.d2'))\n"
      "keep = (hw - fixed) // 2 if below < 0 else hw - fixed - below\n"
      "os.truncate(b + '.d3', (keep + 1) * bs)\n"
      "held = fixed + os.path.getsize(b + '.d3') // bs - 1\n"
      "print(hw - fixed > 4 and (held < hw if below < 0 else held == hw - below))\n",
      base + " " + std::to_string(below));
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
      {"last schema extent cut exactly one block below the high-water mark", ".d3",
       [&](const std::string&, const std::string&, const std::string& file) { cutBelowMark(stem(file), 1); },
       "(17374)"},
      {"last schema extent cut exactly at the high-water mark", ".d3",
       [&](const std::string&, const std::string&, const std::string& file) { cutBelowMark(stem(file), 0); },
       ""},
      {"second and third schema extents swapped", ".d2",
       [&](const std::string&, const std::string&, const std::string& file) { swapExtents(stem(file)); },
       "(17375)"},
      {"third schema extent holding the second's blocks", ".d3",
       [&](const std::string&, const std::string&, const std::string& file) {
         fs::copy_file(stem(file) + ".d2", file, fs::copy_options::overwrite_existing);
       },
       "(17375)"},
      {"fixed schema extent cut to half its size", ".d2",
       [](const std::string&, const std::string&, const std::string& file) {
         const auto size = fs::file_size(file);
         ASSERT_EQ(size, 64u * 1024);
         fs::resize_file(file, size / 2);
       },
       "(9444)"},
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
      // The open's refusal; the copy ends with its own status for a source it cannot open.
      if (!readOnly) {
        EXPECT_EQ(r.status, 2) << all(r);
      }
      EXPECT_TRUE(has(all(r), c.message)) << all(r);
      EXPECT_TRUE(has(all(r), file)) << all(r);
      // A refusal of the administrator's files, not the engine's failure.
      EXPECT_FALSE(has(all(r), "(439)")) << all(r);
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("core", 0), 0u) << e.path();
      EXPECT_FALSE(has(all(r), readOnly ? "(6722)" : "(123)")) << all(r);
      EXPECT_TRUE(daktest::databaseFiles(base) == before);
      if (readOnly) {
        EXPECT_TRUE(daktest::databaseFiles(dir + "/copy") == target);
      }
    }
  }
}

namespace {

// One block of the Type II data area (`base`_7.d1) damaged below the
// area's high-water mark, as `how` says: "move" puts an earlier block's
// image in the place of the last block in use, "byte" changes one byte of
// that block, "area" puts there the block of the same number from the
// schema area's first extent. Python picks the blocks, reads the dbkey the
// damaged block now carries from its own header (64-bit at 32 in a Type II
// block, 32-bit at 0 in a Type I one) and prints the block's number, that
// dbkey and whether the damage took (the block differs and is below the
// mark, and a moved block carries another dbkey than its place's).
std::vector<long long> damageBlock(const std::string& base, const std::string& how) {
  const std::string out = daktest::python(
      "import struct, sys\n"
      "how, base = sys.stdin.read().split(); bs = 4096\n"
      "d7 = base + '_7.d1'\n"
      "def blk(p, n):\n"
      "    return bytearray(open(p, 'rb').read()[n * bs:(n + 1) * bs])\n"
      "def put(p, n, data):\n"
      "    with open(p, 'r+b') as f: f.seek(n * bs); f.write(data)\n"
      "o = blk(d7, 2)\n"
      "hw, = struct.unpack_from('<q', o, struct.unpack_from('<H', o, 18)[0] + 104)\n"
      "held = len(open(d7, 'rb').read()) // bs - 1\n"
      "used = [n for n in range(3, min(hw, held) + 1) if any(blk(d7, n))]\n"
      "if how == 'area':\n"
      "    used = [n for n in used if n < 15 and any(blk(base + '.d1', n))]\n"
      "dst = used[-1]; before = blk(d7, dst)\n"
      "if how == 'move':\n"
      "    data = blk(d7, used[0])\n"
      "elif how == 'byte':\n"
      "    data = bytearray(before); data[bs - 100] ^= 0x5a\n"
      "else:\n"
      "    data = blk(base + '.d1', dst)\n"
      "put(d7, dst, data)\n"
      "carried = struct.unpack_from('<i', data, 0)[0] if how == 'area' else struct.unpack_from('<q', data, 32)[0]\n"
      "own = struct.unpack_from('<q', before, 32)[0]\n"
      "took = data != before and dst <= hw and (how == 'byte') == (carried == own)\n"
      "print(dst, carried, int(took), len(used))\n",
      how + " " + base);
  std::vector<long long> v;
  std::istringstream in(out);
  for (long long x = 0; in >> x;) v.push_back(x);
  return v;
}

// The master block's state word of a database whose first extent is `d1`.
std::string dbState(const std::string& d1) {
  return daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read(), 'rb').read()[4096:4096 + 64]\n"
      "print(hex(struct.unpack_from('<H', b, 28)[0]))\n",
      d1);
}

}  // namespace

// dakcopy reads the source's blocks raw, past the checks of the engine's
// own reads and of the open (which looks only at each extent's first
// block): a block that is not the one its place holds stops the copy with
// a message naming the file and the block, the source as it was and the
// target void, which a later copy fills.
TEST(MixedFiles, ACopyRefusesABlockThatIsNotTheOneItsPlaceHolds) {
  InstallTree t;
  struct Case {
    const char* how;
    const char* message;
  };
  const Case cases[] = {
      {"move", "(17581)"},
      {"byte", "(17582)"},
      {"area", "(17581)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string dir = t.work() + "/blk-" + c.how;
    const std::string base = makeDb(t, dir, "db");
    const std::string copy = makeVoid(t, dir, "copy");
    // The open of the damaged source passes: its checks do not reach the block.
    const std::vector<long long> d = damageBlock(base, c.how);
    ASSERT_EQ(d.size(), 4u);
    ASSERT_EQ(d[2], 1) << "the block was not damaged";
    ASSERT_GE(d[3], 2) << "too few blocks in use";
    const RunResult opened = dbutil(t, {"db", "-C", "truncate", "bi"}, dir);
    ASSERT_EQ(opened.status, 0) << all(opened);
    const auto before = daktest::databaseFiles(base);

    const RunResult r = dbutil(t, {"dakcopy", "db", "copy"}, dir);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), c.message)) << all(r);
    EXPECT_TRUE(has(all(r), "Block " + std::to_string(d[0]) + " of " + base + "_7.d1")) << all(r);
    if (std::string(c.how) != "byte") {
      EXPECT_TRUE(has(all(r), "holds the block of dbkey " + std::to_string(d[1]) + ",")) << all(r);
    }
    EXPECT_FALSE(has(all(r), "(6722)")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the source changed";
    EXPECT_EQ(dbState(copy + ".d1"), "0x10\n") << "the target is not void";
    EXPECT_FALSE(fs::exists(copy + ".lk"));

    // A copy from a sound source over the void target completes.
    const RunResult redone = dbutil(t, {"dakcopy", t.path("empty"), "copy"}, dir);
    EXPECT_EQ(redone.status, 0) << all(redone);
    EXPECT_EQ(dbState(copy + ".d1"), "0x2\n");
    EXPECT_EQ(dbutil(t, {"copy", "-C", "truncate", "bi"}, dir).status, 0);
  }
}

// A before-image extent cut inside its header block (a copy or a restore
// that ended early): the extension writer only adds blocks past the end, so
// nothing can make the header again. Every open refuses the database with
// status 2 (the copy onto it with its own 12), says which file, leaves the
// files as they were and writes no core message nor trace file.
TEST(MixedFiles, ABeforeImageExtentCutInsideItsHeaderIsRefusedNotFatal) {
  InstallTree t;
  const std::string dir = t.work() + "/bihead";
  const std::string base = makeDb(t, dir, "db");
  if (::testing::Test::HasFatalFailure()) return;
  const std::string full = daktest::fileBytes(base + ".b1");
  // The log's blocks are larger than the database's.
  ASSERT_GT(full.size(), 4096u);
  for (const size_t keep : {size_t(1), size_t(100), size_t(4096), size_t(8191)}) {
    writeBytes(base + ".b1", full.substr(0, keep));
    const auto before = daktest::databaseFiles(base);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"db", "-C", "describe"}, {"db", "-C", "truncate", "bi"},
          {"db", "-C", "bigrow", "1"}, {"dakcopy", t.path("empty"), "db", "-R"}}) {
      SCOPED_TRACE(words[0] + " " + words[words.size() - 2] + " with " + std::to_string(keep) +
                   " bytes of the log left");
      const RunResult r = dbutil(t, words, dir);
      EXPECT_EQ(r.status, words[0] == "dakcopy" ? 12 : 2) << all(r);
      // The copy reads the extent's header first, which a cut of a byte
      // leaves unreadable.
      EXPECT_TRUE(has(all(r), base + ".b1 is shorter than its header block of 8192 bytes") ||
                  (has(all(r), "(6109)") && has(all(r), base + ".b1")))
          << all(r);
      EXPECT_FALSE(has(all(r), "(439)")) << all(r);
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name.rfind("core", 0), 0u) << name;
        EXPECT_NE(name.rfind("daktrace", 0), 0u) << name;
      }
      EXPECT_TRUE(daktest::databaseFiles(base) == before);
    }
  }
}

}  // namespace mixedfiles_test
