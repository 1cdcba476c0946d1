// The structure description reader: the checks of a line in both of their
// forms (a normal read stops at the first refused line, a validation
// reports every one and then 12677), the checks at end of file, the
// defaults by kind, area numbering and the order of the records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sttest.h"

using namespace sttest;

namespace {

// Lines that make a file whole: a variable before-image extent and the
// schema area.
const char kBase[] = "b @\nd @\n";

struct Bad {
  const char* line;  // "@" is the scratch directory
  int normal;        // the check's message of a normal read (after 6817)
  int validation;    // the message after 12793 (0: 12793 alone)
};

// Runs one bad line after the base lines, in create mode, read normally
// and validated, and checks both message forms.
void expectRefused(const Bad& c, int mode = MVRD_CREATE) {
  Scratch s;
  const std::string text = std::string(kBase) + c.line + "\n";
  {
    SCOPED_TRACE(std::string("normal: ") + c.line);
    mvstSettings = {};
    const Read r = readSt(s, text, mode, 0);
    EXPECT_EQ(r.rc, 0) << r.text;
    ASSERT_FALSE(r.messages.empty()) << r.text;
    bool found = false;
    for (int n : r.messages) found = found || n == c.normal;
    EXPECT_TRUE(found) << c.normal << " not in " << join(r.messages) << r.text;
    // Nothing after the refusal: a normal read ends at the first bad line.
    EXPECT_EQ(r.text.find("(12619)"), std::string::npos);
  }
  {
    SCOPED_TRACE(std::string("validate: ") + c.line);
    mvstSettings = {};
    const Read r = readSt(s, text, mode, 1);
    EXPECT_EQ(r.rc, 0) << r.text;
    std::vector<int> want = {12793};
    if (c.validation != 0) want.push_back(c.validation);
    want.push_back(12677);
    EXPECT_EQ(r.messages, want) << r.text;
    // The line number counts every physical line: the bad line is the third.
    EXPECT_NE(r.text.find("line 3 of"), std::string::npos) << r.text;
  }
}

}  // namespace

TEST(StRead, EveryCheckOfALineInBothForms) {
  Scratch probe;
  const std::string existing = probe.dir;  // exists while the table runs
  ::mkdir((existing + "/d").c_str(), 0700);
  const std::string name33(33, 'n');
  const Bad cases[] = {
      {"t @ v 64", 13669, 13669},
      {"x @", 14804, 14804},
      {"xy @", 6818, 6818},
      {"d", 6821, 6821},
      {"d \"Schema Area\":7 @", 11354, 12825},
      {"d @/d f 31", 6832, 12837},
      {"b \"A\":7 @", 6822, 12832},
      {"d \"A:7 @", 6823, 6823},
      {"d \"A\":7 \"@", 6823, 6823},
      {"d \"A\"", 12424, 12424},
      {"d \"A\":7", 12424, 12424},
      {"d \"A\":", 6824, 6824},
      {"d \"A\":x @", 6824, 6824},
      {"d \"A\":007 @", 6825, 6825},
      {"d \"A\":+7 @", 6824, 6824},
      {"d \"A\":5 @", 6826, 12831},
      {"d \"A\":32001 @", 6826, 12831},
      // The temporary area is area 5, the one number below 6 a line may
      // give: under another it took the control area's (1) or area 2, or
      // an automatic one (0).
      {"z \"T\":1 @", 6826, 12831},
      {"z \"T\":2 @", 6826, 12831},
      {"z \"T\":0 @", 6826, 12831},
      {"z \"T\":7 @", 6826, 12831},
      {"d \"Temp Result Set Area\":1 @", 6826, 12831},
      {"d \"A\":7,0 @", 7095, 12828},
      {"d \"A\":7,257 @", 7096, 12829},
      {"d \"A\":7,032 @", 7094, 12826},
      // The largest number written as one is read as a number, too large;
      // one more is not a number.
      {"d \"A\":7,2147483647 @", 7096, 12829},
      {"d \"A\":7,2147483648 @", 7094, 12826},
      {"d \"A\":7,32: @", 6817, 12827},
      {"d \"A\":7,32;2 @", 11107, 11107},
      {"d \"A\":7,32;08 @", 11109, 12830},
      {"d \"A\":7,32;8, @", 6817, 12827},
      {"d \"Schema Area\":6,32;8 @", 12671, 12671},
      {"d \"A\":7\t@", 6819, 0},
      {"d \"A\":7x@", 6819, 0},
      {"d @ r 64", 6830, 12835},
      {"d @ f", 6831, 12836},
      {"d @ f x", 6831, 12836},
      {"d @ f 64 x", 6836, 6836},
      {"d @ f 1073741824", 13704, 13704},
      {"d \"A\":7;64 @ f 128", 11824, 11824},
      {"d \"A\":7;64 @ v 128", 11828, 11828},
      {"d \"A\":7 @/missing/sales_7.d1", 12584, 12584},
      {"d \"A\":7 @/sales_7.d9", 6857, 12841},
      {"e \"A\":7;8 @", 14805, 14805},
      {"d \"Encryption Policy Area\":7 @", 14806, 14806},
      {"e \"Encryption Policy Area\":6;8 @", 14808, 14808},
      {"e \"Encryption Policy Area\":7 @", 14801, 14801},
      {"e @", 14802, 14802},
      // A device to be made is used at the size its line gives: none
      // leaves nothing to make of it (the create failed with only 8372
      // after the read). Repair takes one without (below).
      {"d \"A\":7 /dev/null", 6832, 12837},
      {"d \"A\":7 /dev/null v", 6831, 12836},
  };
  for (const Bad& c : cases) expectRefused(c);
  expectRefused({"d \"A\":7 /dev/null", 6832, 12837}, MVRD_RBCREATE);
  // The maximum a refused size is told: 1073741823 KB for a size of 2^30 KB
  // or more, else the maximum of the size's regime.
  {
    Scratch s;
    for (const auto& [size, maximum] : {std::pair{"1073741824", "1073741823"},
                                        std::pair{"1073741761", "1073741760"},
                                        std::pair{"2097100", "2097088"}}) {
      SCOPED_TRACE(size);
      mvstSettings = {};
      const Read r =
          readSt(s, std::string(kBase) + "d \"A\":7 @ f " + size + "\n", MVRD_BUILDDB, 0);
      EXPECT_EQ(r.messages, (std::vector<int>{6817, 13704, 6819})) << r.text;
      EXPECT_NE(r.text.find(std::string("maximum of ") + maximum + " KB"), std::string::npos)
          << r.text;
    }
  }
  // A 33-character name: 6840, 8354 and 6819 in a normal read.
  {
    Scratch s;
    const std::string line = "d \"" + name33 + "\":7 @\n";
    mvstSettings = {};
    Read r = readSt(s, std::string(kBase) + line, MVRD_CREATE, 0);
    EXPECT_EQ(r.messages, (std::vector<int>{6840, 8354, 6819})) << r.text;
    r = readSt(s, std::string(kBase) + line, MVRD_CREATE, 1);
    EXPECT_EQ(r.messages, (std::vector<int>{12793, 12824, 12677})) << r.text;
  }
}

TEST(StRead, ChecksAgainstEarlierLinesAndTheFileSystem) {
  Scratch s;
  s.write("taken.d1", "");
  ::mkdir(s.path("sub").c_str(), 0700);
  struct Multi {
    const char* text;
    int normal, validation;
  } multi[] = {
      // A variable extent before a fixed one of the same area.
      {"b @\nd @\nd \"A\":7 @\nd \"A\":7 @ f 64\n", 6842, 6842},
      // The second extent of an area named by the first one's file.
      {"b @\nd @/sales.d1 f 64\nd @/sales.d1\n", 6857, 12841},
      {"b @\nd \"A\":7 @/sales_7.d1 f 64\nd \"B\":7 @\n", 6838, 6838},
      {"b @\nd \"A\":7,64 @ f 64\nd \"A\":7,32 @\n", 7098, 7098},
      {"b @\nd \"A\":7;8 @ f 64\nd \"A\":7;64 @\n", 11052, 11052},
      {"b @\nd \"A\":7 @ f 64\nd \"A\":8 @\n", 6838, 6838},
      // The automatic number of a later area is one an earlier line gave
      // itself: another name for the same area.
      {"b @\nd \"A\":7 @ f 64\nd \"B\" @/sub\n", 6838, 6838},
  };
  for (const Multi& m : multi) {
    SCOPED_TRACE(m.text);
    mvstSettings = {};
    Read r = readSt(s, m.text, MVRD_CREATE, 0);
    EXPECT_EQ(r.rc, 0);
    bool found = false;
    for (int n : r.messages) found = found || n == m.normal;
    EXPECT_TRUE(found) << join(r.messages) << r.text;
    r = readSt(s, m.text, MVRD_CREATE, 1);
    ASSERT_GE(r.messages.size(), 2u) << r.text;
    EXPECT_EQ(r.messages[0], 12793) << r.text;
    EXPECT_EQ(r.messages[1], m.validation) << r.text;
    EXPECT_EQ(r.messages.back(), 12677) << r.text;
  }
  // The existing file: refused by create kinds that make files, accepted
  // by repair, which works on files that are there.
  {
    const std::string text = "b @\nd @\nd \"A\":7 @/sales_7.d1\n";
    s.write("sales_7.d1", "");
    mvstSettings = {};
    Read r = readSt(s, text, MVRD_CREATE, 1);
    EXPECT_EQ(r.messages, (std::vector<int>{12793, 12842, 12677})) << r.text;
    r = readSt(s, text, MVRD_CREATE, 0);
    EXPECT_EQ(r.messages, (std::vector<int>{6817, 6844, 6819})) << r.text;
    r = readSt(s, text, MVRD_RBCREATE, 0);
    EXPECT_EQ(r.messages, (std::vector<int>{6817, 6844, 6819})) << r.text;
    r = readSt(s, text, MVRD_REPAIR, 0);
    EXPECT_EQ(r.rc, 3) << r.text;
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records[2].flags & MVST_CREATE, 0);
    EXPECT_EQ(r.records[0].flags & MVST_CREATE, MVST_CREATE);
  }
  // A FIFO where the extent file should be is not a regular file.
  {
    ASSERT_EQ(::mkfifo(s.path("sales_8.d1").c_str(), 0600), 0);
    const std::string text = "b @\nd @\nd \"B\":8 @/sales_8.d1\n";
    mvstSettings = {};
    Read r = readSt(s, text, MVRD_CREATE, 0);
    EXPECT_EQ(r.messages, (std::vector<int>{6845, 6846})) << r.text;
    r = readSt(s, text, MVRD_CREATE, 1);
    EXPECT_EQ(r.messages, (std::vector<int>{12793, 6846, 12677})) << r.text;
  }
  // One existing file under two names, through a hard link or a symbolic
  // link in another folder: two extents would share it. Two files pass.
  {
    ::mkdir(s.path("other").c_str(), 0700);
    s.write("sales_9.d1", "");
    const std::string text = "b @\nd @\nd \"C\":9 @/sales_9.d1 f 64\nd \"C\":9 @/other/sales_9.d2\n";
    const std::string second = s.path("other/sales_9.d2");
    for (const char* how : {"file", "hard", "symbolic"}) {
      SCOPED_TRACE(how);
      std::filesystem::remove(second);
      if (how[0] == 'f') s.write("other/sales_9.d2", "");
      if (how[0] == 'h') {
        ASSERT_EQ(::link(s.path("sales_9.d1").c_str(), second.c_str()), 0);
      }
      if (how[0] == 's') {
        ASSERT_EQ(::symlink("../sales_9.d1", second.c_str()), 0);
      }
      mvstSettings = {};
      const Read r = readSt(s, text, MVRD_REPAIR, 0);
      if (how[0] == 'f') {
        EXPECT_EQ(r.rc, 4) << r.text;
      } else {
        EXPECT_EQ(r.rc, 0) << r.text;
        EXPECT_EQ(r.messages, (std::vector<int>{6817, 6847, 6819})) << r.text;
      }
    }
  }
  // Built names are unique, so one file twice can only be a device named
  // as written: two extents on it overlap.
  {
    const std::string text = "b @\nd @\nd \"A\":7 /dev/null\nd \"A\":7 /dev/null\n";
    mvstSettings = {};
    Read r = readSt(s, text, MVRD_REPAIR, 0);
    EXPECT_EQ(r.messages, (std::vector<int>{6817, 6848, 6819})) << r.text;
    r = readSt(s, "b @\nd @\nd \"A\":7 /dev/null\n", MVRD_REPAIR, 0);
    ASSERT_EQ(r.rc, 3) << r.text;
    EXPECT_EQ(r.records[2].flags & (MVST_RAW | MVST_FIXED), MVST_RAW | MVST_FIXED);
    EXPECT_STREQ(r.records[2].path, "/dev/null");
    // A block device is used raw as well, under whatever name it has.
    if (::mknod(s.path("disk").c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0) {
      r = readSt(s, "b @\nd @\nd \"A\":7 @/disk\n", MVRD_REPAIR, 0);
      ASSERT_EQ(r.rc, 3) << r.text;
      EXPECT_EQ(r.records[2].flags & (MVST_RAW | MVST_FIXED), MVST_RAW | MVST_FIXED);
      EXPECT_EQ(std::string(r.records[2].path), s.path("disk"));
    }
  }
}

// A device named by a relative path is recorded by its absolute one: an
// open resolves a recorded "./" path in the database's folder and any
// other relative one in its own working folder, neither of them the
// folder the description was read in, and would reach another node or
// none.
TEST(StRead, ADeviceNamedRelativelyIsRecordedByItsAbsolutePath) {
  Scratch s;
  char was[4096];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(::chdir(s.dir.c_str()), 0);
  for (const char* written : {"../../dev/null", "./../../dev/null", "../../dev/../dev/null"}) {
    for (const int relative : {0, 1}) {
      SCOPED_TRACE(std::string(written) + (relative ? " relative" : ""));
      mvstSettings = {};
      mvstSettings.relative = relative;
      const Read r =
          readSt(s, std::string("b @\nd @\nd \"A\":7 ") + written + "\n", MVRD_REPAIR, 0);
      ASSERT_EQ(r.rc, 3) << r.text;
      EXPECT_STREQ(r.records[2].path, "/dev/null");
      EXPECT_EQ(mvStoredExtentPath(r.records[2]), "/dev/null");
    }
  }
  mvstSettings = {};
  ASSERT_EQ(::chdir(was), 0);
}

// One device under two names (a symbolic link, or a node of its own with
// the same number) is one device: its two extents would both start at its
// first byte, each formatting over the other.
TEST(StRead, OneDeviceUnderTwoNamesIsOneDevice) {
  Scratch s;
  ASSERT_EQ(::symlink("/dev/null", s.path("nul").c_str()), 0);
  std::vector<std::string> names = {"@/nul"};
  if (::mknod(s.path("null2").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) names.push_back("@/null2");
  for (const std::string& other : names) {
    SCOPED_TRACE(other);
    mvstSettings = {};
    const Read r = readSt(s, "b @\nd @\nd \"A\":7 /dev/null\nd \"A\":7 " + other + "\n",
                          MVRD_REPAIR, 0);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.messages, (std::vector<int>{6817, 6848, 6819})) << r.text;
  }
  // Another device is not.
  mvstSettings = {};
  const Read r = readSt(s, "b @\nd @\nd \"A\":7 /dev/null\nd \"A\":7 /dev/zero\n", MVRD_REPAIR, 0);
  EXPECT_EQ(r.rc, 4) << r.text;
}

TEST(StRead, ThreeBadLinesAreAllReportedThenTheFileIsRefused) {
  Scratch s;
  mvstSettings = {};
  const Read r = readSt(s,
                        "# comment\nb @\nt @ v 64\nd @\nx @\n\nd @ f 31\nd \"A\":7 @\n",
                        MVRD_CREATE, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.messages, (std::vector<int>{12793, 13669, 12793, 14804, 12793, 12837, 12677}))
      << r.text;
  // Line numbers count comments and blank lines.
  EXPECT_NE(r.text.find("line 3 of"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("line 5 of"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("line 7 of"), std::string::npos) << r.text;
}

TEST(StRead, EndOfFileChecksOfTheCreateKinds) {
  Scratch s;
  struct Case {
    const char* text;
    std::vector<int> messages;
  } cases[] = {
      {"# only a comment\n\n   \n* and another\n", {6840, 6849}},
      {"", {6840, 6849}},
      {"b @ f 64\nd @\n", {6840, 6850}},
      {"b @\nd \"A\":7 @\n", {6840, 6851}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    mvstSettings = {};
    const Read r = readSt(s, c.text, MVRD_CREATE, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.messages, c.messages) << r.text;
  }
}

TEST(StRead, DefaultsNumbersAndOrder) {
  Scratch s;
  ::mkdir(s.path("ai").c_str(), 0700);
  mvstSettings = {};
  const Read r = readSt(s,
                        "d \"Orders\" @ f 64\n"
                        "a @/ai\n"
                        "d \"Orders\" @\n"
                        "b @ f 64\n"
                        "d @\n"
                        "d \"Big\":20,100;8 @\n"
                        "a @/ai\n"
                        "b @\n"
                        "t @ f 64\n"
                        "a @/ai\n",
                        MVRD_BUILDDB, 0);
  ASSERT_EQ(r.rc, 10) << r.text;
  // Records per block 100 are rounded up, with two warnings. After-image
  // areas take the first numbers above the automatic ones that no line
  // uses.
  EXPECT_EQ(r.messages, (std::vector<int>{7097, 6835})) << r.text;
  struct Want {
    uint8_t kind;
    uint32_t area;
    uint32_t extent;
    const char* name;
    const char* file;
    uint16_t bits;
  } want[] = {
      {MVST_KIND_BI, 3, 1, "Primary Recovery Area", "/sales.b1", 0},
      {MVST_KIND_BI, 3, 2, "Primary Recovery Area", "/sales.b2", 0},
      {MVST_KIND_DATA, 6, 1, "Schema Area", "/sales.d1", 5},
      {MVST_KIND_DATA, 7, 1, "Orders", "/sales_7.d1", 5},
      {MVST_KIND_AI, 8, 1, "After Image Area 1", "/ai/sales.a1", 0},
      {MVST_KIND_DATA, 7, 2, "Orders", "/sales_7.d2", 5},
      {MVST_KIND_DATA, 20, 1, "Big", "/sales_20.d1", 7},
      {MVST_KIND_AI, 9, 1, "After Image Area 2", "/ai/sales.a2", 0},
      {MVST_KIND_TL, 4, 1, "Transaction Log Area", "/sales.t1", 0},
      {MVST_KIND_AI, 10, 1, "After Image Area 3", "/ai/sales.a3", 0},
  };
  ASSERT_EQ(r.records.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const mvStExtent& e = r.records[i];
    EXPECT_EQ(e.flags & MVST_KIND_MASK, want[i].kind);
    EXPECT_EQ(e.areaNumber, want[i].area);
    EXPECT_EQ(e.extentNumber, want[i].extent);
    EXPECT_STREQ(e.areaName, want[i].name);
    EXPECT_EQ(std::string(e.path), s.dir + want[i].file);
    EXPECT_EQ(e.recordBits, want[i].bits);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.flags & MVST_CREATE, MVST_CREATE);
  }
  EXPECT_EQ(r.maxCluster, 8);
  EXPECT_EQ(r.highest, 20u);
  // 8 KB blocks: the schema area's default is 64 records per block, and an
  // after-image area takes the first number no line uses.
  mvstSettings = {};
  const Read big = readSt(s, "a @\nd \"X\":8 @ f 64\nb @\nd /tmp\nd \"A\" @\n", MVRD_BUILDDB, 0,
                          8192);
  ASSERT_EQ(big.rc, 5) << big.text;
  EXPECT_EQ(big.records[1].recordBits, 6);
  EXPECT_EQ(std::string(big.records[1].path), "/tmp/sales.d1");
  EXPECT_EQ(big.records[3].areaNumber, 8u);  // "X"
  EXPECT_EQ(big.records[4].areaNumber, 7u);  // "A": the first automatic number
  EXPECT_EQ(big.records[2].areaNumber, 9u);  // after-image: the first number no line uses
  // The temporary area, whatever name its line gives, keeps the block
  // size's records per block and says so.
  mvstSettings = {};
  const Read temp = readSt(s, "b @\nd @\nz \"T\",128 @\n", MVRD_BUILDDB, 0);
  ASSERT_EQ(temp.rc, 3) << temp.text;
  EXPECT_EQ(temp.records[2].areaNumber, 5u);
  EXPECT_STREQ(temp.records[2].areaName, "Temp Result Set Area");
  EXPECT_EQ(temp.records[2].recordBits, 5);
  EXPECT_EQ(temp.messages, std::vector<int>{17667}) << temp.text;
  // Its own number may be written; so may the name on a data line.
  for (const char* line : {"z \"T\":5 @\n", "d \"Temp Result Set Area\":5 @\n"}) {
    SCOPED_TRACE(line);
    mvstSettings = {};
    const Read five = readSt(s, std::string("b @\nd @\n") + line, MVRD_BUILDDB, 0);
    ASSERT_EQ(five.rc, 3) << five.text;
    EXPECT_EQ(five.records[2].areaNumber, 5u);
    EXPECT_STREQ(five.records[2].areaName, "Temp Result Set Area");
  }
}

TEST(StRead, EncryptionPolicyLines) {
  Scratch s;
  mvstSettings = {};
  Read r = readSt(s,
                  "b @\nd @\ne \"Encryption Policy Area\":9,32;8 @ f 64\ne @\n",
                  MVRD_BUILDDB, 0);
  ASSERT_EQ(r.rc, 4) << r.text;
  EXPECT_EQ(r.epolicy, 9u);
  EXPECT_EQ(r.records[3].areaNumber, 9u);
  EXPECT_EQ(r.records[3].extentNumber, 2u);
  EXPECT_EQ(r.records[3].clusterSize, 8);
  // Another line may not use the encryption-policy area's number.
  r = readSt(s,
             "b @\nd @\ne \"Encryption Policy Area\":9;8 @ f 64\nd \"A\":9 @\n",
             MVRD_BUILDDB, 1);
  EXPECT_EQ(r.messages, (std::vector<int>{12793, 14832, 12677})) << r.text;
  // A number below 7, and a second number that differs.
  r = readSt(s, "b @\nd @\ne \"Encryption Policy Area\":6;8 @\n", MVRD_BUILDDB, 1);
  EXPECT_EQ(r.messages, (std::vector<int>{12793, 14808, 12677})) << r.text;
  r = readSt(s,
             "b @\nd @\ne \"Encryption Policy Area\":9;8 @ f 64\n"
             "e \"Encryption Policy Area\":10;8 @\n",
             MVRD_BUILDDB, 1);
  EXPECT_EQ(r.messages, (std::vector<int>{12793, 14807, 12677})) << r.text;
  // The policy area's name is compared exactly: a data area named as it in
  // another case is an area of its own.
  r = readSt(s,
             "b @\nd @\ne \"Encryption Policy Area\":9;8 @ f 64\nd \"encryption policy area\" @\n",
             MVRD_BUILDDB, 0);
  ASSERT_EQ(r.rc, 4) << r.text;
  EXPECT_EQ(r.records[3].areaNumber, 7u);
  EXPECT_EQ(r.records[3].extentNumber, 1u);
  EXPECT_EQ(r.records[3].clusterSize, 1);
}

// Area names are one name whatever their case, letters past ASCII too (the
// session's Latin-1 case table): a second line naming the area in another
// case is its next extent. Only ASCII letters were folded, and a Latin-1
// name in another case made a second area.
TEST(StRead, AreaNamesDifferingOnlyInCaseAreOneArea) {
  Scratch s;
  mvstSettings = {};
  const Read r = readSt(s,
                        "b @\nd @\nd \"Orders\" @ f 64\nd \"ORDERS\" @\n"
                        "d \"\xc9t\xe9\" @ f 64\nd \"\xe9T\xc9\" @\n",
                        MVRD_BUILDDB, 0);
  ASSERT_EQ(r.rc, 6) << r.text;
  const uint32_t want[][2] = {{7, 1}, {7, 2}, {8, 1}, {8, 2}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.records[i + 2].areaNumber, want[i][0]);
    EXPECT_EQ(r.records[i + 2].extentNumber, want[i][1]);
  }
  // Given with its number, the other spelling is the same area, not a
  // second name for the number (6838).
  mvstSettings = {};
  const Read numbered = readSt(s, "b @\nd @\nd \"\xc9t\xe9\":9 @ f 64\nd \"\xe9T\xc9\":9 @\n", MVRD_BUILDDB, 0);
  ASSERT_EQ(numbered.rc, 4) << numbered.text;
  EXPECT_EQ(numbered.records[3].extentNumber, 2u);
  mvstSettings = {};
}

// A new database takes no data area under the name of one of its own
// areas (a lookup by name finds the own area, of the lower number), no
// name beginning with a blank (never found by name) and no second cluster
// size (";8;1" read as cluster 8 and the path "1"). A description of an
// existing database is read as before: its areas have the names it gives.
TEST(StRead, ANewDatabaseRefusesAreaFieldsItCouldNotUse) {
  const Bad cases[] = {
      {"d \"Primary Recovery Area\":7 @", 17837, 17837},
      {"d \"PRIMARY recovery AREA\" @", 17837, 17837},
      {"d \"Transaction Log Area\":7 @", 17837, 17837},
      {"d \"Temp Result Set Area\":7 @", 17837, 17837},
      {"d \"Temp Result Set Area\" @", 17837, 17837},
      {"d \"Control Area\":7 @", 17837, 17837},
      {"d \"After Image Area 1\":7 @", 17837, 17837},
      {"d \"after image area 12\" @", 17837, 17837},
      {"d \" Orders\":7 @", 17837, 17837},
      {"d \"\tOrders\" @", 17837, 17837},
      {"d \"A\":7;8;1 @", 17839, 17839},
      {"d \"A\":7,64;64;8 @", 17839, 17839},
  };
  for (const int mode : {MVRD_CREATE, MVRD_RBCREATE})
    for (const Bad& c : cases) expectRefused(c, mode);

  // Where the own name is the area's own: the temporary area's further
  // extent, and names that only begin like an own one.
  for (const int mode : {MVRD_CREATE, MVRD_BUILDDB}) {
    Scratch s;
    ::mkdir(s.path("x").c_str(), 0700);
    mvstSettings = {};
    const Read r = readSt(s,
                          "b @\nd @\nz @ f 64\nd \"Temp Result Set Area\" @\n"
                          "d \"After Image Area\" @\nd \"After Image Area 1x\" @\n"
                          "d \"Orders \" @\nd \"A\":20;8;@/x\n",
                          mode, 0);
    ASSERT_EQ(r.rc, 8) << r.text;
    EXPECT_EQ(r.records[3].areaNumber, 5u);
    EXPECT_EQ(r.records[3].extentNumber, 2u);
    // ";" then no digit is the separator after a cluster size.
    EXPECT_EQ(std::string(r.records[7].path), s.path("x/sales_20.d1")) << r.text;
  }
  // Builddb and repair read an existing database's description as it is.
  for (const int mode : {MVRD_BUILDDB, MVRD_REPAIR}) {
    Scratch s;
    mvstSettings = {};
    const Read r = readSt(s,
                          "b @\nd @\nd \"Primary Recovery Area\":9 @\n"
                          "d \" Orders\" @\nd \"After Image Area 1\" @\n",
                          mode, 0);
    ASSERT_EQ(r.rc, 5) << r.text;
    EXPECT_STREQ(r.records[2].areaName, "Primary Recovery Area");
    EXPECT_EQ(r.records[2].areaNumber, 9u);
    EXPECT_STREQ(r.records[3].areaName, " Orders");
    EXPECT_EQ(r.records[3].areaNumber, 7u);
    EXPECT_EQ(r.records[4].areaNumber, 8u);
  }
  mvstSettings = {};
}

TEST(StRead, MaxAreasLimitsTheAreaNumber) {
  Scratch s;
  mvstSettings = {};
  mvstSettings.maxAreas = 10;
  Read r = readSt(s, "b @\nd @\nd \"A\":11 @\n", MVRD_CREATE, 1);
  EXPECT_EQ(r.messages, (std::vector<int>{12793, 12831, 12677})) << r.text;
  r = readSt(s, "b @\nd @\nd \"A\":10 @\n", MVRD_BUILDDB, 0);
  EXPECT_EQ(r.rc, 3) << r.text;
  mvstSettings = {};
}

// The numbers the reader gives (an area line without one, an after-image
// extent) keep within -maxAreas too: past it, the run made a database that
// every open under the same setting refuses as having too many areas, the
// create said done.
TEST(StRead, MaxAreasLimitsTheNumbersTheReaderGives) {
  struct Case {
    const char* text;
    int validate;
    std::vector<int> messages;
  };
  const Case cases[] = {
      {"b @\nd @\nd \"A\" @\nd \"B\" @\nd \"C\" @\nd \"D\" @\n", 0, {6817, 17890, 6819}},
      {"b @\nd @\nd \"A\" @\nd \"B\" @\nd \"C\" @\nd \"D\" @\n", 1, {12793, 17890, 12677}},
      // After-image areas take the numbers above the others, up to the limit.
      {"b @\nd @\nd \"A\" @\na @\na @\na @\n", 0, {6840, 6852}},
      {"b @\nd @\nd \"A\" @\nd \"B\":9 @\na @\na @\n", 0, {6840, 6852}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scratch s;
    mvstSettings = {};
    mvstSettings.maxAreas = 9;
    const Read r = readSt(s, c.text, MVRD_CREATE, c.validate);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.messages, c.messages) << r.text;
  }
  // Within the limit every number is given as before.
  Scratch s;
  mvstSettings = {};
  mvstSettings.maxAreas = 9;
  const Read r = readSt(s, "b @\nd @\nd \"A\" @\nd \"B\" @\na @\n", MVRD_BUILDDB, 0);
  ASSERT_EQ(r.rc, 5) << r.text;
  std::vector<uint32_t> numbers;
  for (const mvStExtent& e : r.records) numbers.push_back(e.areaNumber);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 6, 7, 8, 9}));
  mvstSettings = {};
}

TEST(StRead, AddModeIsRefusedUntilItExists) {
  Scratch s;
  mvstSettings = {};
  const Read r = readSt(s, "b @\nd @\n", MVRD_ADD, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.messages, (std::vector<int>{17001})) << r.text;
}

TEST(StRead, ValidationOfAGoodFileChecksTheSpaceAndCreatesNothing) {
  Scratch s;
  mvstSettings = {};
  const Read r = readSt(s, "b @\nd @\nd \"A\":7;8 @ f 1024\nd \"A\" @\na @\nt @ f 64\n",
                        MVRD_CREATE, 1);
  EXPECT_EQ(r.rc, 6) << r.text;
  EXPECT_EQ(r.messages, (std::vector<int>{12619, 12616, 12618})) << r.text;
  EXPECT_FALSE(std::filesystem::exists(s.path("sales.d1")));
  // Without -validate a create makes and formats every extent: the
  // variable before-image extent 32 KB, the schema area's 16 blocks.
  const Read c = readSt(s, "b @\nd @\n", MVRD_CREATE, 0);
  EXPECT_EQ(c.rc, 2) << c.text;
  EXPECT_TRUE(c.messages.empty()) << c.text;
  EXPECT_EQ(std::filesystem::file_size(s.path("sales.b1")), 32768u);
  EXPECT_EQ(std::filesystem::file_size(s.path("sales.d1")), 16u * 4096u);
}

TEST(StRead, QuotedPathsWithBlanksAsStructureListWritesThem) {
  Scratch s;
  ::mkdir(s.path("with blank").c_str(), 0700);
  mvstSettings = {};
  const Read r = readSt(s, "b @\nd @\nd \"A\":7,32;8 !\"@/with blank\" v 1024\n", MVRD_BUILDDB, 0);
  ASSERT_EQ(r.rc, 3) << r.text;
  EXPECT_EQ(std::string(r.records[2].path), s.path("with blank/sales_7.d1"));
  EXPECT_EQ(r.records[2].size, 1024u);
  EXPECT_EQ(r.records[2].flags & MVST_FIXED, 0);
  EXPECT_EQ(r.records[2].clusterSize, 8);
}

// A line longer than the 300 characters a line may have is refused
// (17936), never read as its first 300 and then the rest: cut there, its
// path named another folder, and a rest that began with "#" was a comment
// that took the line's type and size with it. A long comment stays one.
TEST(StRead, ALineLongerThanALineMayBeIsRefusedNotCut) {
  Scratch s;
  // The folder the line names, and the one its first 300 characters name
  // (the blanks keep the extent's path within the 300 a path may have).
  const std::string lead = "d \"A\":7      ";
  const size_t dirLength = 300 - lead.size();
  std::string cutDir = s.dir + "/" + std::string(120, 'p');
  cutDir += "/" + std::string(dirLength - cutDir.size() - 1, 'q');
  ASSERT_EQ(cutDir.size(), dirLength);
  std::filesystem::create_directories(cutDir);
  std::filesystem::create_directories(cutDir + "#2");
  const std::string line = lead + cutDir + "#2 f 64";
  ASSERT_EQ(line.find('#'), 300u);
  const std::string text = "b " + s.dir + "\nd " + s.dir + "\n" + line + "\n";
  mvstSettings = {};
  Read r = readSt(s, text, MVRD_BUILDDB, 0);
  EXPECT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.messages, (std::vector<int>{6817, 17936, 6819})) << r.text;
  EXPECT_NE(r.text.find("line 3 of"), std::string::npos) << r.text;
  mvstSettings = {};
  r = readSt(s, text, MVRD_BUILDDB, 1);
  EXPECT_EQ(r.messages, (std::vector<int>{12793, 17936, 12677})) << r.text;
  // Exactly 300 characters is a line; so is a comment of any length, and
  // the line after either is read as its own.
  const std::string full = lead + cutDir;
  ASSERT_EQ(full.size(), 300u);
  for (const std::string& first : {full, "# " + std::string(700, 'c'), full + "   \t  "}) {
    SCOPED_TRACE(first.substr(0, 20));
    mvstSettings = {};
    r = readSt(s, "b " + s.dir + "\nd " + s.dir + "\n" + first + "\nd \"B\":8 " + s.dir + "\n",
               MVRD_BUILDDB, 0);
    EXPECT_TRUE(r.messages.empty()) << r.text;
    const int areas = first[0] == '#' ? 3 : 4;
    ASSERT_EQ(r.rc, areas) << r.text;
    EXPECT_EQ(r.records.back().areaNumber, 8u);
    if (areas == 4) {
      EXPECT_EQ(std::string(r.records[2].path), cutDir + "/sales_7.d1");
    }
  }
}

TEST(StRead, AFailedReadIsNotTheEndOfTheFile) {
  Scratch s;
  // A whole description, then comments past the reader's first 4 KB, then
  // one more area: a read that fails after the first 4 KB leaves lines
  // that would pass for a whole file.
  std::string text = "b @\nd @\n";
  while (text.size() < 5000) text += "# an explanation of the areas that follow\n";
  text += "d \"A\":7 @\n";
  mvstSettings = {};
  const Read whole = readSt(s, text, MVRD_CREATE, 1);
  ASSERT_EQ(whole.count, 3) << whole.text;
  for (int from : {1, 2}) {
    SCOPED_TRACE(from);
    mvstSettings = {};
    const Read r = readSt(s, text, MVRD_CREATE, 1, 4096, "", from);
    EXPECT_EQ(daktest::readsOfFailedFile(), from);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.count, 0) << r.text;
    EXPECT_EQ(r.messages, std::vector<int>{3543}) << r.text;
    EXPECT_NE(r.text.find(s.path("in.st")), std::string::npos) << r.text;
  }
  // A read that fails inside a line: the piece before it is no line (here
  // it would read as an extent line without its size).
  std::string head = "b " + s.dir + "\nd " + s.dir + "\n";
  const std::string piece = "d \"A\":7 " + s.dir + " f";
  // Comment lines of 100 bytes, the last one of what is left.
  while (4096 - head.size() - piece.size() > 200) head += "#" + std::string(98, 'x') + "\n";
  head += "#" + std::string(4096 - head.size() - piece.size() - 2, 'x') + "\n";
  const std::string cut = head + piece + " 64\n";
  ASSERT_EQ(cut.find(" 64\n"), 4096u);
  mvstSettings = {};
  ASSERT_EQ(readSt(s, cut, MVRD_BUILDDB, 0).rc, 3);
  mvstSettings = {};
  const Read r = readSt(s, cut, MVRD_BUILDDB, 0, 4096, "", 2);
  EXPECT_EQ(r.messages, std::vector<int>{3543}) << r.text;
}

// A description of many areas is read at a cost in proportion to its
// lines: each line is checked against the earlier lines of its own area,
// number, path and file, not against every line before it. Counted: the
// reader's comparisons of a line with an earlier one, at two sizes (three
// extents an area, two fixed and a variable one, and after-image lines
// between them), with the read's result checked against the lines given.
TEST(StRead, ManyAreasCostInProportionToTheLines) {
  auto run = [](int areas, uint64_t* compared) {
    Scratch s;
    ::mkdir(s.path("ai").c_str(), 0700);
    mvstSettings = {};
    std::string text = "b @\nd @\n";
    for (int a = 0; a < areas; ++a) {
      const std::string head =
          "d \"Area " + std::to_string(a) + "\":" + std::to_string(7 + a) + ",64;8 @";
      text += head + " f 64\n" + head + " f 64\n" + head + "\n";
      if (a % 50 == 0) text += "a @/ai\n";
    }
    const uint64_t before = mvStLinesCompared();
    const Read r = readSt(s, text, MVRD_BUILDDB, 0);
    *compared = mvStLinesCompared() - before;
    EXPECT_EQ(r.rc, 2 + 3 * areas + (areas + 49) / 50) << r.text.substr(0, 2000);
    EXPECT_EQ(r.highest, uint32_t(6 + areas + (areas + 49) / 50));
    return r.rc;
  };
  uint64_t small = 0, large = 0;
  const int smallLines = run(100, &small);
  const int largeLines = run(400, &large);
  ASSERT_GT(smallLines, 0);
  ASSERT_GT(small, 0u);
  const double perLineSmall = double(small) / smallLines;
  const double perLineLarge = double(large) / largeLines;
  EXPECT_LE(perLineLarge, 2.0 * perLineSmall)
      << "lines " << smallLines << " -> " << largeLines << ", comparisons " << small << " -> "
      << large;
}
