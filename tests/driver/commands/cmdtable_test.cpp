// The command table: its shape (162 rows, each at its own code), rows as
// the dispatcher must see them, which words reach which rows, the rows
// whose steps this build does not carry yet, and the two functions of rows
// without a command of their own.
#include "driver/askforce.h"
#include "driver/commands/cmdtable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "driver/commands/cmdwords.h"
#include "driver/commands/dbuscmds.h"
#include "driver/cmdtest.h"

namespace {

using namespace dak;

TEST(CmdTable, ShapeAndInvariants) {
  ASSERT_EQ(DBUT_TABLE_SIZE, 162);
  EXPECT_EQ(pDbutlTbl, &dbuttbl[0]);
  for (int i = 0; i < DBUT_TABLE_SIZE; ++i) {
    const dbutrow& r = dbuttbl[i];
    EXPECT_EQ(r.code, i);
    ASSERT_NE(r.name, nullptr) << i;
    EXPECT_TRUE(r.accessClass == 0 || r.accessClass == 1 || r.accessClass == 2 ||
                r.accessClass == 4)
        << i;
    EXPECT_EQ(r.flags & ~7u, 0u) << i;
    // A row without a name forms no command: it has no pre-step and runs
    // dbusNull.
    if (r.name[0] == '\0') {
      EXPECT_EQ(r.preStep, nullptr) << i;
      EXPECT_EQ(r.function, dbusNull) << i;
    }
    // Only row 157 has no function at all.
    EXPECT_EQ(r.function == nullptr, i == 157) << i;
  }
}

TEST(CmdTable, RowsAsTheDispatcherSeesThem) {
  struct Case {
    int row;
    const char* name;
    uint32_t openMode;
    uint32_t flags;
    int32_t accessClass;
    bool preStep;
  };
  const Case cases[] = {
      {2, "Mark backedup", 0x60005, 0, 4, true},
      {3, "Roll forward", 0x5005, 0, 1, true},
      {7, "Idxbuild", 0x20, 2, 2, true},
      {16, "Dbipcs", 0, 4, 4, false},
      {37, "Iotest", 0x204005, 0, 4, false},
      {53, "EnableLargeFiles", 0x260400, 0, 4, false},
      {57, "EnableSiteReplication", 0x8C000, 1, 4, true},
      {60, "DisableFxRe", 0x800002, 0, 1, false},
      {63, "FeatueDisable", 0x2, 0, 1, false},
      {76, "Aimage begin", 0x82007, 0, 4, true},
      {82, "Aimage new", 0x6000A, 1, 4, true},
      {96, "2phase new", 0, 0, 0, false},
      {101, "Dakcopy", 0x204015, 0, 2, true},
      {102, "Zudoraz", 0x264005, 0, 2, true},
      {103, "Devorar", 0x204005, 0, 2, true},
      {104, "Cmpdb", 0x204015, 0, 2, false},
      {115, "Dakstrct repair", 0, 4, 4, false},
      {118, "Zudoraz online", 0, 0, 1, false},
      {119, "Zudoraz online", 0, 4, 4, false},
      {120, "Zudoraz online", 0, 4, 2, false},
      {137, "Replication Status", 0x80400, 1, 4, false},
      {154, "Encryption Policy", 0x60002, 1, 1, true},
      {157, "Dbtool", 0x2, 1, 1, false},
      {161, "Aimage blockdump", 0x1010, 0, 4, true},
  };
  for (const Case& c : cases) {
    const dbutrow& r = dbuttbl[c.row];
    EXPECT_STREQ(r.name, c.name) << c.row;
    EXPECT_EQ(r.openMode, c.openMode) << c.row;
    EXPECT_EQ(r.flags, c.flags) << c.row;
    EXPECT_EQ(r.accessClass, c.accessClass) << c.row;
    EXPECT_EQ(r.preStep != nullptr, c.preStep) << c.row;
  }
  // The rows that set every admission check aside.
  std::set<int> noAdmission;
  for (const dbutrow& r : dbuttbl)
    if (r.openMode & kOpenNoAdmission) noAdmission.insert(r.code);
  EXPECT_EQ(noAdmission, (std::set<int>{57, 58, 76, 128, 129, 137}));
  // The rows that work without a database name carry flag 4.
  std::set<int> noDb;
  for (const dbutrow& r : dbuttbl)
    if (r.flags & kRowNoDbName) noDb.insert(r.code);
  EXPECT_EQ(noDb, (std::set<int>{16, 19, 24, 29, 30, 31, 34, 35, 106, 107, 108, 109, 110, 111,
                                 112, 113, 114, 115, 116, 117, 119, 120}));
}

// Every command word and every qualifier that selects a row selects one
// that forms a command or, for a bare word that needs a qualifier, a row
// that runs dbusNull.
TEST(CmdTable, WordsSelectRowsThatExist) {
  for (const kwtbl& w : utcmds) {
    ASSERT_GT(w.code, 0);
    ASSERT_LT(w.code, DBUT_TABLE_SIZE) << w.name;
    const dbutrow& r = dbuttbl[w.code];
    EXPECT_TRUE(r.name[0] != '\0' || r.function == dbusNull) << w.name;
  }
  const std::span<const kwtbl> qualifierTables[] = {
      kwspan(utaiVerifyOptns), kwspan(utaiArchiveOptns), kwspan(utaiArchiverOptns),
      kwspan(ut2phaseOptns),   kwspan(utTruncOptns),     kwspan(utConvCharOptns),
      kwspan(mvdbcmds),        kwspan(mvstrctcmds)};
  for (auto t : qualifierTables) {
    for (const kwtbl& w : t) {
      ASSERT_LT(w.code, DBUT_TABLE_SIZE) << w.name;
      EXPECT_NE(dbuttbl[w.code].name[0], '\0') << w.name;
    }
  }
  for (const kwtbl& w : utaiOptns) {
    if (w.code < 1000) {
      EXPECT_NE(dbuttbl[w.code].name[0], '\0') << w.name;
    }
  }
}

// The rows whose command function this build does not carry yet: each runs
// dbusNotAvailable. Issues that build a command function take its row out
// of this list.
TEST(CmdTable, RowsWhoseCommandIsNotBuiltYet) {
  const std::set<int> notBuilt = {
      2,   3,   4,   7,   9,   10,  12,  13,  16,  17,  19,  21,
      26,  27,  36,  37,  38,  39,  41,  42,  44,  45,  46,  47,
      48,  49,  50,  51,  52,  53,  55,  56,  57,  58,  59,  60,  61,  62,  63,  65,  66,
      67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,
      85,  86,  87,  88,  89,  90,  92,  93,  94,  95,  96,  97,  98,  99,  100, 102,
      103, 104, 105, 109, 110, 111, 112, 113, 114, 115, 116, 118, 119, 120, 121,
      125, 126, 127, 128, 129, 130, 131, 132, 133, 135, 136, 137, 138, 139, 140, 141, 142,
      143, 144, 145, 146, 147, 149, 150, 151, 152, 153, 154, 155, 156, 158, 161};
  std::set<int> have;
  for (const dbutrow& r : dbuttbl)
    if (r.function == dbusNotAvailable) have.insert(r.code);
  EXPECT_EQ(have, notBuilt);
  // The same for the pre-steps.
  const std::set<int> preNotBuilt = {2,  3,  4,  7,  10,  21,  39,  57,  75,  76,  77,
                                     78, 79, 80, 81, 82, 83,  84,  85,  86,  89,  90,  99,
                                     102, 103, 112, 132, 149, 151, 152, 153, 154, 161};
  std::set<int> preHave;
  for (const dbutrow& r : dbuttbl)
    if (r.preStep == dbusNotAvailable) preHave.insert(r.code);
  EXPECT_EQ(preHave, preNotBuilt);
  // The forced-access question is the pre-step of truncate bi and dbrpr;
  // copy checks its source; no pre-step is anything else yet.
  const std::set<int> askForce = {5, 17, 91};
  for (const dbutrow& r : dbuttbl) {
    if (askForce.count(r.code))
      EXPECT_TRUE(r.preStep == dbusAskForce) << r.code;
    else if (r.code == 101)
      EXPECT_TRUE(r.preStep == dbusPreCopy);
    else
      EXPECT_TRUE(r.preStep == nullptr || r.preStep == dbusNotAvailable) << r.code;
  }
}

class CmdTableFunctions : public ::testing::Test {
 protected:
  void SetUp() override { daktest::useBuiltMessagesWithHistory(); }
};

TEST_F(CmdTableFunctions, NotAvailableRefusesWithTheRowName) {
  dbutlctx u;
  u.commandName.set("idxb");
  u.tableCode = 7;
  daktest::MsgMark mark;
  std::string text;
  {
    daktest::Captured out;
    EXPECT_EQ(dbusNotAvailable(nullptr, &u), kNotAvailableStatus);
    text = out.take();
  }
  EXPECT_NE(kNotAvailableStatus, 0);
  EXPECT_EQ(mark.numbers(), std::vector<int>{kMsgNotAvailable});
  EXPECT_NE(text.find("Idxbuild"), std::string::npos) << text;

  // A row without a name: the word as typed names it.
  dbutlctx v;
  v.commandName.set("cisamtodf");
  v.tableCode = 29;
  {
    daktest::Captured out;
    EXPECT_EQ(dbusNotAvailable(nullptr, &v), kNotAvailableStatus);
    text = out.take();
  }
  EXPECT_NE(text.find("cisamtodf"), std::string::npos) << text;
  daktest::Captured out;
  EXPECT_EQ(dbusNotAvailable(nullptr, nullptr), kNotAvailableStatus);
}

TEST_F(CmdTableFunctions, NullNamesTheWordAsTypedAndSucceeds) {
  dbutlctx u;
  u.commandWord.set("AImage");
  daktest::Captured out;
  EXPECT_EQ(dbusNull(nullptr, &u), 0);
  const std::string text = out.take();
  EXPECT_NE(text.find("Invalid command: AImage"), std::string::npos) << text;
}

TEST(CmdTable, OnlineOptionOfTheQualifierRow) {
  dbutlctx u;
  const std::pair<int, int> cases[] = {{9, 1}, {2, 0}, {161, 0}, {158, 1}, {-1, 0}, {162, 0}, {5000, 0}};
  for (auto [q, want] : cases) {
    u.qualifier = q;
    EXPECT_EQ(dbusGetOnlineOpt(nullptr, &u), want) << q;
  }
  EXPECT_EQ(dbusGetOnlineOpt(nullptr, nullptr), 0);
}

}  // namespace
