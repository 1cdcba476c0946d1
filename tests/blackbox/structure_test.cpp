// dakstrct create and rbcreate through the installed executable, as far as
// the reading of the structure description file: a good file validated
// (one space line per file system, nothing left behind), each kind of bad
// line with and without -validate, several bad lines in one file, the
// refusals before the read, and the warnings of an extent size rounded to
// whole 16-block units against the extents made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"
#include "utilities/structure/sttest.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using sttest::numbersIn;

TEST(Structure, ValidatingAGoodFileCreatesNothing) {
  InstallTree t;
  fs::create_directories(t.work() + "/data");
  // A second file system when the machine has one at hand.
  std::string other;
  struct stat a {}, b {};
  if (::stat("/dev/shm", &b) == 0 && ::stat(t.work().c_str(), &a) == 0 && a.st_dev != b.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    char tmpl[] = "/dev/shm/dakstXXXXXX";
    if (::mkdtemp(tmpl)) other = tmpl;
  }
  std::string st =
      "# the sales database\n"
      "* a comment\n"
      "\n"
      "b .\n"
      "d \"Schema Area\":6,32 .\n"
      "d \"Customer Data\":7,64;8 data f 1024\n"
      "d \"Customer Data\":7,64;8 data f 1024\n"
      "d \"Customer Data\":7,64;8 data\n"
      "t . f 1024\n";
  st += other.empty() ? "a .\n" : "a " + other + "\n";
  std::ofstream(t.work() + "/good.st") << st;
  const std::vector<std::string> before = daktest::namesIn(t.work());
  const RunResult r = t.dbutil({"dakstrct", "create", "sales", "good.st", "-validate"});
  EXPECT_EQ(r.status, 0) << all(r);
  std::vector<int> want = {12619, 12616};
  if (!other.empty()) want.push_back(12616);
  want.push_back(12618);
  EXPECT_EQ(numbersIn(all(r)), want) << all(r);
  EXPECT_EQ(daktest::namesIn(t.work()), before);
  EXPECT_TRUE(daktest::namesIn(t.work() + "/data").empty());
  EXPECT_FALSE(fs::exists(t.work() + "/sales.db"));
  if (!other.empty()) {
    EXPECT_TRUE(daktest::namesIn(other).empty());
  }
  // Without -validate the read is the same, and the database is made.
  const RunResult c = t.dbutil({"dakstrct", "create", "sales", "good.st"});
  EXPECT_EQ(c.status, 0) << all(c);
  EXPECT_EQ(numbersIn(all(c)), (std::vector<int>{451, 12862, 334})) << all(c);
  EXPECT_TRUE(fs::exists(t.work() + "/sales.db"));
  EXPECT_EQ(daktest::namesIn(t.work() + "/data"),
            (std::vector<std::string>{"sales_7.d1", "sales_7.d2", "sales_7.d3"}));
  // rbcreate never starts over an existing database.
  const std::vector<std::string> made = daktest::namesIn(t.work());
  const RunResult again = t.dbutil({"dakstrct", "rbcreate", "sales", "good.st"});
  EXPECT_EQ(again.status, 255) << all(again);
  EXPECT_EQ(numbersIn(all(again)), (std::vector<int>{6917})) << all(again);
  EXPECT_EQ(daktest::namesIn(t.work()), made);
  if (!other.empty()) fs::remove_all(other);
}

// The room a validation says a description needs is the room its create
// then takes: Python sums the sizes of the extent files made, for each
// block size and each kind of variable extent. A variable after-image
// extent, made 128 KB, was counted as a data extent's 32 KB worth of
// blocks, and a variable before-image extent, made 32 KB, rounded up to 16
// blocks: a file system with too little room passed.
TEST(Structure, TheRoomAValidationNeedsIsTheRoomTheCreateTakes) {
  const std::string st =
      "b .\n"
      "d \"Schema Area\" .\n"
      "d \"Small\":7,32 .\n"
      "d \"Clustered\":8,64;64 .\n"
      "d \"Fixed\":9,32 . f 1024\n"
      "d \"Rounded\":10,32 . f 100\n"
      "t . f 128\n"
      "a .\n"
      "a . f 256\n";
  for (const char* blockSize : {"1024", "2048", "4096", "8192"}) {
    SCOPED_TRACE(blockSize);
    InstallTree t;
    std::ofstream(t.work() + "/s.st") << st;
    const RunResult v = t.dbutil({"dakstrct", "create", "db", "s.st", "-blocksize", blockSize, "-validate"});
    ASSERT_EQ(v.status, 0) << all(v);
    std::smatch m;
    const std::string said = all(v);
    ASSERT_TRUE(std::regex_search(said, m, std::regex("(\\d+) KB needed"))) << said;
    const RunResult c = t.dbutil({"dakstrct", "create", "db", "s.st", "-blocksize", blockSize});
    ASSERT_EQ(c.status, 0) << all(c);
    const std::string made = daktest::python(
        "import os, sys\n"
        "d = sys.stdin.read()\n"
        "ext = lambda f: f.rsplit('.', 1)[-1]\n"
        "print(sum(os.stat(os.path.join(d, f)).st_size for f in os.listdir(d)\n"
        "          if ext(f)[:1] in 'abdt' and ext(f)[1:].isdigit()) // 1024)\n",
        t.work());
    EXPECT_EQ(std::stoll(m[1].str()), std::stoll(made)) << said;
  }
}

// A raw device takes no room of the file system its name lies in: its
// extent is left out of the free-space check. It was charged to /dev, and
// a validation of a device larger than /dev's free space ended 255 with
// 12617. /dev/null stands in for the device: readable and writable, a
// character special file, used raw and fixed as written.
TEST(Structure, ARawExtentIsNotChargedToTheFileSystemOfItsName) {
  InstallTree t;
  std::ofstream(t.work() + "/s.st") << "b .\nd \"Schema Area\" .\nd \"Raw\":7,32;8 /dev/null f 1073741760\n";
  const RunResult r = t.dbutil({"dakstrct", "create", "db", "s.st", "-validate"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{12619, 12616, 12618})) << all(r);
  EXPECT_FALSE(daktest::has(all(r), "File system /dev")) << all(r);
  // 32 KB of before-image blocks and 64 KB of schema blocks (16 of 4 KB).
  EXPECT_TRUE(daktest::has(all(r), ": 96 KB needed")) << all(r);
}

TEST(Structure, EachBadLineWithAndWithoutValidate) {
  InstallTree t;
  std::ofstream(t.work() + "/sales_9.d1") << "";
  const std::string name33(33, 'n');
  struct Case {
    std::string line;
    int normal;      // between 6817 and 6819 (0: the listed messages alone)
    int validation;  // after 12793
    std::vector<int> normalAlone = {};
    int lineNo = 3;  // the refused line
  } cases[] = {
      {"t . v 64", 13669, 13669},
      {"d \"A\":7 .\nd \"A\":7 . f 64", 6842, 6842, {}, 4},
      {"x .", 14804, 14804},
      {"d \"Schema Area\":7 .", 11354, 12825},
      {"d . f 31", 6832, 12837},
      {"d \"" + name33 + "\":7 .", 0, 12824, {6840, 8354, 6819}},
      {"d \"A:7 .", 6823, 6823},
      {"d \"A\":7\t.", 0, 0, {6817, 6819}},
      {"d \"A\":8;2 .", 11107, 11107},
      {"d \"A\":8,0 .", 7095, 12828},
      {"d \"A\":8,257 .", 7096, 12829},
      {"d \"A\":8,064 .", 7094, 12826},
      {"d \"A\":32001 .", 6826, 12831},
      // The temporary area under the control area's number: validated as
      // good, then the create failed unexplained (8374 alone, status 255).
      {"z \"T\":1 .", 6826, 12831},
      {"z \"T\":2 .", 6826, 12831},
      {"d \"A\":08 .", 6825, 6825},
      {"d \"A\":8 nowhere/sales_8.d1", 12584, 12584},
      {"d \"A\":9 .", 6844, 12842},
      {"d \"A\":8 . r 64", 6830, 12835},
      // One file twice: only a device can be named twice (built names are
      // unique), and its two extents overlap. (A device to be made takes
      // the size its line gives.)
      {"d \"A\":8 /dev/null f 64\nd \"A\":8 /dev/null f 64", 6848, 6848, {}, 4},
      {"d \"A\":8 /dev/null", 6832, 12837},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The bad line comes third (after a comment), before the schema line.
    std::ofstream(t.work() + "/bad.st") << "b .\n# x\n" << c.line << "\nd .\n";
    RunResult r = t.dbutil({"dakstrct", "create", "sales", "bad.st"});
    EXPECT_EQ(r.status, 255) << all(r);
    const std::vector<int> normal =
        c.normal ? std::vector<int>{6817, c.normal, 6819} : c.normalAlone;
    EXPECT_EQ(numbersIn(all(r)), normal) << all(r);
    r = t.dbutil({"dakstrct", "create", "sales", "bad.st", "-validate"});
    EXPECT_EQ(r.status, 255) << all(r);
    std::vector<int> val = {12793};
    if (c.validation) val.push_back(c.validation);
    val.push_back(12677);
    EXPECT_EQ(numbersIn(all(r)), val) << all(r);
    EXPECT_NE(all(r).find("line " + std::to_string(c.lineNo) + " of"), std::string::npos)
        << all(r);
    EXPECT_FALSE(fs::exists(t.work() + "/sales.db"));
  }
}

TEST(Structure, ThreeBadLinesAreAllReported) {
  InstallTree t;
  std::ofstream(t.work() + "/bad.st") << "b .\nt . v 64\nd .\nx .\n\nd . f 31\n";
  const RunResult r = t.dbutil({"dakstrct", "create", "sales", "bad.st", "-validate"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{12793, 13669, 12793, 14804, 12793, 12837, 12677}))
      << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/sales.db"));
}

TEST(Structure, RefusalsBeforeTheRead) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.db") << "keep";
  std::ofstream(t.work() + "/good.st") << "b .\nd .\n";
  RunResult r = t.dbutil({"dakstrct", "create", "sales", "good.st", "-validate"});
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{6917})) << all(r);
  // The existing structure file is never removed.
  std::ifstream in(t.work() + "/sales.db");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  r = t.dbutil({"dakstrct", "create", "other", "missing.st", "-validate"});
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{6918})) << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/other.db"));
}

// A block size past 32 bits is a typo, not a wish for the largest block
// size: refused as any number option's is (17104, status 2), nothing made.
// One between two block sizes makes the lower one, and says so.
TEST(Structure, ABlockSizeOutOfRangeIsRefusedAndOneBetweenSizesIsSaid) {
  InstallTree t;
  std::ofstream(t.work() + "/good.st") << "b .\nd .\n";
  for (const char* size : {"4294971392", "99999999999"}) {
    for (const char* sub : {"create", "rbcreate"}) {
      const RunResult r = t.dbutil({"dakstrct", sub, "sales", "good.st", "-blocksize", size});
      EXPECT_EQ(r.status, 2) << sub << " " << size << all(r);
      EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{17104})) << sub << " " << size << all(r);
      EXPECT_NE(all(r).find(size), std::string::npos) << all(r);
      EXPECT_FALSE(fs::exists(t.work() + "/sales.db")) << sub << " " << size;
      EXPECT_FALSE(fs::exists(t.work() + "/sales.b1")) << sub << " " << size;
    }
  }
  const RunResult r = t.dbutil({"dakstrct", "create", "sales", "good.st", "-blocksize", "3000"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::vector<int> got = numbersIn(all(r));
  EXPECT_NE(std::find(got.begin(), got.end(), 5993), got.end()) << all(r);
  // The schema extent's header names the block size in the high bits of
  // its version field (byte 16, little-endian).
  std::ifstream d1(t.work() + "/sales.d1", std::ios::binary);
  unsigned char hdr[18] = {};
  ASSERT_TRUE(d1.read(reinterpret_cast<char*>(hdr), sizeof hdr)) << all(r);
  EXPECT_EQ((hdr[16] | hdr[17] << 8) & 0xfe00, 2048);
}

// A line past the 300 characters a line may have is refused (17936, status
// 255, nothing made): read as its first 300 and then the rest, its path
// named another folder and a rest that began with "#" was a comment that
// took the extent's type and size with it, and the create ended 0.
TEST(Structure, ALineLongerThanALineMayBeIsRefused) {
  InstallTree t;
  const std::string lead = "d \"A\":7      ";
  std::string dir = t.work() + "/" + std::string(120, 'p');
  dir += "/" + std::string(300 - lead.size() - dir.size() - 1, 'q');
  fs::create_directories(dir);
  fs::create_directories(dir + "#2");
  const std::string line = lead + dir + "#2 f 64";
  ASSERT_EQ(line.find('#'), 300u);
  std::ofstream(t.work() + "/long.st") << "b .\nd .\n" << line << "\n";
  RunResult r = t.dbutil({"dakstrct", "create", "sales", "long.st"});
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{6817, 17936, 6819})) << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/sales.db"));
  EXPECT_FALSE(fs::exists(dir + "/sales_7.d1"));
  r = t.dbutil({"dakstrct", "create", "sales", "long.st", "-validate"});
  EXPECT_EQ(r.status, 255) << all(r);
  EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{12793, 17936, 12677})) << all(r);
}

// Before the tool word only -Z and -z3 are read. Any other word there was
// dropped without a word: -relative before dakstrct or dakcopy made a
// database with absolute extent paths and ended 0. It is refused by name,
// status 2, and nothing is made.
TEST(Structure, AnOptionBeforeTheToolWordIsRefusedNotDropped) {
  InstallTree t;
  for (const char* st : {"/good.st", "/sales.st"})
    std::ofstream(t.work() + st) << "b .\nd \"Schema Area\":6,32 .\n";
  const std::vector<std::vector<std::string>> cases = {
      {"-relative", "dakstrct", "create", "sales", "good.st"},
      {"-z3", "-relative", "dakcopy", t.path("empty"), "sales"},
      {"-Z", "9", "-blocksize", "dakstrct", "create", "sales", "good.st"},
  };
  const std::vector<std::string> top = daktest::namesIn(t.work());
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    SCOPED_TRACE(line);
    const RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 2) << all(r);
    const std::string word = args[0] == "-relative" ? args[0] : args[0] == "-z3" ? args[1] : args[2];
    const std::string tool = args[0] == "-z3" ? "dakcopy" : "dakstrct";
    EXPECT_TRUE(daktest::has(all(r), "The word " + word + " stands before the tool word " + tool))
        << all(r);
    EXPECT_TRUE(daktest::has(all(r), "(17147)")) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), top);
  }
  // After the tool word, where the copy takes it, -relative is read.
  const RunResult after = t.dbutil({"dakcopy", "-relative", t.path("empty"), t.work() + "/sales"});
  EXPECT_EQ(after.status, 0) << all(after);
  EXPECT_TRUE(fs::exists(t.work() + "/sales.db"));
}

// 17147 advises giving the word after the tool's own words, which holds
// only where the command reads it there: -silent before dakstrct create
// was sent after the words, where create refuses it too. Each word is
// tried both ways: before the tool word it is refused with that advice
// exactly when the command with the word after its own words takes it (no
// refusal, no "ignored"); otherwise with 17148, which advises nothing.
// Nothing is made by the refusals.
TEST(Structure, TheAdviceToMoveAWordAfterTheToolHoldsWhereItIsTaken) {
  InstallTree t;
  std::ofstream(t.work() + "/good.st") << "b .\nd \"Schema Area\":6,32 .\n";
  struct Case {
    std::string word;
    std::vector<std::string> command;
    bool taken;
    std::string refusedAfter;  // what the command says with the word after, when not taken
  };
  const std::string empty = t.path("empty");
  const std::vector<Case> cases = {
      {"-silent", {"dakstrct", "create", "sales", "good.st"}, false, "Invalid argument \"-silent\""},
      {"-silent", {"dakstrct", "rbcreate", "sales", "good.st"}, false, "Invalid argument \"-silent\""},
      {"mydb", {"dakstrct", "create", "sales", "good.st"}, false, "Invalid argument \"mydb\""},
      {"-validate", {"dakstrct", "create", "sales", "good.st"}, true, ""},
      {"-relative", {"dakstrct", "builddb", "sales", "good.st"}, true, ""},
      {"-relative", {"dakstrct", "list", "sales"}, false, ""},  // dropped without a word
      {"-silent", {"dakstrct", "add", "sales", "good.st"}, false, "Invalid argument \"-silent\""},
      {"-silent", {"cmpdb", empty, "other"}, false, "Invalid cmpdb option: -silent"},
      {"-l", {"cmpdb", empty, "other"}, true, ""},
      {"-silent", {"daklog", "sales"}, false, "Usage is"},
      {"-online", {"daklog", "sales"}, true, ""},
      {"-silent", {"dakcopy", empty, "copied"}, true, ""},
      {"-verbose", {"zudoraz", "sales", t.work() + "/sales.bak"}, true, ""},
      {"-silent", {"devorar", "restored", t.work() + "/none.bak"}, true, ""},
      {"-silent", {"dakdel", "gone"}, true, ""},
  };
  for (const Case& c : cases) {
    std::string line = c.word;
    for (const std::string& a : c.command) line += " " + a;
    SCOPED_TRACE(line);
    const std::vector<std::string> top = daktest::namesIn(t.work());
    std::vector<std::string> before = {c.word};
    before.insert(before.end(), c.command.begin(), c.command.end());
    const RunResult r = t.dbutil(before);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(daktest::has(all(r), "The word " + c.word + " stands before the tool word " + c.command[0]))
        << all(r);
    EXPECT_EQ(numbersIn(all(r)), (std::vector<int>{c.taken ? 17147 : 17148})) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), top);

    std::vector<std::string> after = c.command;
    after.push_back(c.word);
    const std::string said = all(t.dbutil(after, {}, "n\n"));
    if (c.taken) {
      for (const char* refusal : {"Invalid argument", "(6912)", "Invalid cmpdb option", "Usage is", "(6707)",
                                  "(4546)", "(17147)", "(17148)"})
        EXPECT_FALSE(daktest::has(said, refusal)) << refusal << ": " << said;
    } else if (!c.refusedAfter.empty()) {
      EXPECT_TRUE(daktest::has(said, c.refusedAfter)) << said;
    }
  }
}

// A database name whose last part is empty names no database: it would
// make the hidden files ".db", ".lg", ".d1" and ".b1". It is refused as a
// missing name and nothing is made, by the structure tool and by the copy
// (whose absent target is made from "sub/.st").
TEST(Structure, ANameEndingInASlashIsRefusedAsMissing) {
  InstallTree t;
  fs::create_directories(t.work() + "/sub");
  std::ofstream(t.work() + "/good.st") << "b .\nd \"Schema Area\":6,32 .\n";
  std::ofstream(t.work() + "/sub/.st") << "b .\nd \"Schema Area\":6,32 .\n";
  const std::vector<std::vector<std::string>> cases = {
      {"dakstrct", "create", "sub/", "good.st"},
      {"dakstrct", "create", "sub/.db", "good.st"},
      {"dakstrct", "create", "sub//", "good.st"},
      {"dakstrct", "create", t.work() + "/sub/", "good.st", "-validate"},
      {"dakcopy", t.path("empty"), "sub/"},
  };
  const std::vector<std::string> top = daktest::namesIn(t.work());
  const std::vector<std::string> sub = daktest::namesIn(t.work() + "/sub");
  for (const auto& args : cases) {
    SCOPED_TRACE(args[2]);
    const RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find("A database name is required (300)."), std::string::npos) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), top);
    EXPECT_EQ(daktest::namesIn(t.work() + "/sub"), sub);
  }
}

// A fixed size that is not a whole number of 16-block units is rounded, with
// a warning naming how far past a multiple of the unit it lies and a second
// naming the size used. Python computes the remainder from the size written
// and reads the size used from the fixed extent made; the warnings come in
// the order of the lines.
TEST(Structure, ARoundedExtentSizeIsReportedAsTheExtentMadeHasIt) {
  InstallTree t;
  struct Case {
    int blockSize;
    std::vector<int> sizes;  // KB, each a fixed extent of area 7
  } cases[] = {
      {1024, {33, 100, 1000}},
      {4096, {66, 100, 200, 1000}},
      {8192, {300, 130, 1100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    const std::string name = "round" + std::to_string(c.blockSize);
    std::string st = "b .\nd \"Schema Area\":6 .\n";
    std::string sizes;
    for (int kb : c.sizes) {
      st += "d \"Data\":7,64;8 . f " + std::to_string(kb) + "\n";
      sizes += " " + std::to_string(kb);
    }
    std::ofstream(t.work() + "/" + name + ".st") << st;
    const RunResult r = t.dbutil(
        {"dakstrct", "create", name, name + ".st", "-blocksize", std::to_string(c.blockSize)});
    ASSERT_EQ(r.status, 0) << all(r);
    const std::string want = daktest::python(
        "import os, sys\n"
        "words = sys.stdin.read().split()\n"
        "base, bs, sizes = words[0], int(words[1]), [int(w) for w in words[2:]]\n"
        "unit = 16 * bs // 1024\n"
        "for n, kb in enumerate(sizes, 1):\n"
        "    made = os.path.getsize('%s_7.d%d' % (base, n)) // 1024\n"
        "    assert made % unit == 0 and abs(made - kb) < unit, (kb, made)\n"
        "    print('The extent size is %d KB past a multiple of %d KB (6834).' % (kb % unit, unit))\n"
        "    print('%d is used instead of %d (6835).' % (made, kb))\n",
        t.work() + "/" + name + " " + std::to_string(c.blockSize) + sizes);
    ASSERT_FALSE(want.empty());
    std::string got;
    std::istringstream lines(all(r));
    for (std::string line; std::getline(lines, line);)
      if (line.find("(6834).") != std::string::npos || line.find("(6835).") != std::string::npos)
        got += line + "\n";
    EXPECT_EQ(got, want) << all(r);
  }
}

// A structure file edited by hand: bytes put into the leaf of its extent
// index (block 5) shift the rest of the file, and the leaf's chain comes back
// to entries already passed. The open's search for an area's first extent
// stepped along it without end, with the lock file in place; each command
// now ends with status 2, naming the index, and leaves no lock file, so the
// file can be restored and the database used.
TEST(Structure, AnExtentIndexWhoseStepsComeBackEndsTheOpen) {
  InstallTree t;
  const std::string dir = t.work();
  std::ofstream(dir + "/m.st") << "b .\nd \"Schema Area\" .\nd \"D\":7,64 . f 64\nd \"D\":7,64 .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "m", "m.st", "-blocksize", "4096"}).status, 0);
  ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "m"}).status, 0);
  const std::string file = dir + "/m.db";
  const std::string good = daktest::fileBytes(file);
  constexpr size_t kLeaf = 5 * 4096;
  ASSERT_GT(good.size(), kLeaf + 4096);
  ASSERT_EQ(good[kLeaf + 4], 2) << "block 5 is no longer an index block";
  const std::string edited = good.substr(0, kLeaf + 73) + std::string(64, '\0') + good.substr(kLeaf + 73 + 26);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"m", "-C", "describe"}, {"m", "-C", "truncate", "bi"}, {"m", "-C", "bigrow", "1"}}) {
    SCOPED_TRACE(args[2]);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << edited;
    const RunResult r = t.dbutil(args, {}, "", 30000);
    EXPECT_FALSE(r.timedOut) << "the open never ended";
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(daktest::has(all(r), "Index 1028: a step from block 160 did not move past the entry")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/m.lk"));
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
  const RunResult after = t.dbutil({"m", "-C", "describe"});
  EXPECT_EQ(after.status, 0) << all(after);
}
