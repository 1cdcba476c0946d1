// The tool form: finding the tool word, the walk to it, and each tool's
// grammar (structure, delete, backup, restore, copy, compare, log) with what
// it leaves in the utility context and the control blocks, its messages and
// its results.
#include "driver/commands/toolparse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/options/argglobals.h"
#include "driver/cmdtest.h"
#include "driver/dbctl.h"
#include "driver/handle.h"
#include "driver/options/options.h"
#include "driver/options/utilflags.h"
#include "utilities/structure/devices.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace toolparse_test {

namespace {

using namespace dak;

// A writable, null-terminated word vector (the backup parser rewrites
// "incremental" in place).
class Words {
 public:
  // ptrs_ holds raw pointers into the strings of store_, so they are taken after the store is
  // full. Nothing may resize store_ or lengthen its strings afterwards, or the words handed to the
  // parser would point at freed memory.
  Words(std::initializer_list<std::string> w) : store_(w) {
    for (std::string& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  // Leaves out the closing null pointer, as argc does: three words give 3 although ptrs_ has four
  // entries.
  int count() const { return static_cast<int>(store_.size()); }
  // The parser gets the stored characters themselves, not a copy, so a word it rewrites in place
  // is seen afterwards through argv() and in join().
  char** argv() { return ptrs_.data(); }
  const std::string& operator[](size_t i) const { return store_.at(i); }
  // Used to label failures. The traces are built before the parser runs, so they show the words as
  // they were typed.
  std::string join() const {
    std::string j;
    for (const std::string& w : store_) j += w + " ";
    return j;
  }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// An unset text reads as "<null>" and an empty one as "", so an expectation can tell the two
// apart.
std::string str(const UtText& t) { return t.has() ? std::string(t.view()) : "<null>"; }

// Gives the directory that relative database names are expected to be completed with. When getcwd
// fails the result is empty, and the path comparisons then fail rather than use a stale buffer.
std::string cwd() {
  char b[4096];
  return ::getcwd(b, sizeof b) ? b : "";
}

class ToolParse : public ::testing::Test {
 protected:
  // The block is taken after both resets, so a test starts with one fresh block as the current
  // one. The fatal assertion keeps the test body from running without it, since u() follows the
  // pointer unchecked.
  void SetUp() override {
    daktest::useBuiltMessagesWithHistory();
    drresetparse();
    mvtResetDevices();
    first = dradbctl();
    ASSERT_NE(first, nullptr);
  }
  // The parse state and the device table live outside the fixture, so they are reset again here
  // and do not carry over into the next test.
  void TearDown() override {
    drresetparse();
    mvtResetDevices();
  }
  // The second block of copy and compare, chained behind the first, which
  // stays current.
  void secondBlock() {
    // With no current block, dradbctl sets up another one instead of working from the first;
    // dr1dbctl then steps back to the head of the chain. The parsers for two databases are run
    // with the first block current and the second reached through next, which the last two
    // assertions check.
    p_dbctl = nullptr;
    second = dradbctl();
    ASSERT_NE(second, nullptr);
    dr1dbctl();
    ASSERT_EQ(curdbctl(), first);
    ASSERT_EQ(first->next, second);
  }
  // Reads through first, so a test that calls drresetparse must assign first again before it uses
  // u().
  dbutlctx& u() { return *first->utilityContext; }

  // Runs `fn`, keeping the numbered messages and the terminal text.
  template <class F>
  int run(F fn) {
    // The mark is set before fn runs, so msgs holds the numbers of this call alone. The inner
    // scope ends the capture before anything else is printed. Both msgs and out are replaced by
    // each call, and a failure text that streams out sees the output of the call it reports on,
    // because gtest builds that text after the comparison.
    daktest::MsgMark mark;
    int r;
    {
      daktest::Captured cap;
      r = fn();
      out = cap.take();
    }
    msgs = mark.numbers();
    return r;
  }

  // The block the parsers fill in; assigned again after each drresetparse within a test.
  dbctl* first = nullptr;
  // Stays null unless the test calls secondBlock.
  dbctl* second = nullptr;
  // Message numbers in the order they were given, so the comparisons check the order as well as
  // the set.
  std::vector<int> msgs;
  std::string out;
};

TEST_F(ToolParse, SearchForTheToolWord) {
  struct Case {
    Words words;
    int code;
  };
  // The search is called directly, without the walk, and returns the tool's code or 0. DAKBKUP
  // shows that upper case is accepted, and dakrest and devorar share 103. The word zudora, one
  // letter short of zudoraz, finds nothing: tool words are not matched by a leading part.
  Case cases[] = {
      {{"_dbutil", "dakstrct", "create", "db"}, 106},
      {{"_dbutil", "-Z", "5", "zudoraz", "db", "dev"}, 102},
      {{"_dbutil", "devorar", "db", "dev"}, 103},
      {{"_dbutil", "dakrest", "db", "dev"}, 103},
      {{"_dbutil", "DAKBKUP", "db", "dev"}, 102},
      {{"_dbutil", "dakcopy", "a", "b"}, 101},
      {{"_dbutil", "daklog", "a"}, 134},
      {{"_dbutil", "dakdel", "a"}, 105},
      // A tool word after -db (or a leading part of it) is a database name.
      {{"_dbutil", "-db", "cmpdb", "-C", "busy"}, 0},
      {{"_dbutil", "-d", "cmpdb"}, 0},
      {{"_dbutil", "", "cmpdb"}, 0},
      {{"_dbutil", "mydb", "-C", "busy"}, 0},
      {{"_dbutil", "zudora", "db"}, 0},
      {{"_dbutil"}, 0},
  };
  for (Case& c : cases) {
    EXPECT_EQ(dbusSearchMvdbCmd(c.words.count(), c.words.argv()), c.code) << c.words.join();
  }
}

TEST_F(ToolParse, WalkToTheToolWord) {
  // Three ways to have nothing to run, told apart by their messages: no words at all gives 1370
  // and 1371, a tool word with nothing after it gives 1370 alone, and words without a tool word
  // among them give 1372 and 1371.
  Words none{"_dbutil"};
  EXPECT_EQ(run([&] { return dbusParseMvdbArgs(none.count(), none.argv()); }), -1);
  EXPECT_EQ(msgs, (std::vector<int>{1370, 1371}));
  Words lone{"_dbutil", "daklog"};
  EXPECT_EQ(run([&] { return dbusParseMvdbArgs(lone.count(), lone.argv()); }), -1);
  EXPECT_EQ(msgs, (std::vector<int>{1370}));
  Words noTool{"_dbutil", "foo", "bar"};
  EXPECT_EQ(run([&] { return dbusParseMvdbArgs(noTool.count(), noTool.argv()); }), -1);
  EXPECT_EQ(msgs, (std::vector<int>{1372, 1371}));

  // "-Z n" and "-z3" before the tool word; the log tool then parses.
  Words log{"_dbutil", "-Z", "7", "-z3", "daklog", "mydb"};
  EXPECT_EQ(run([&] { return dbusParseMvdbArgs(log.count(), log.argv()); }), 0) << out;
  EXPECT_EQ(argcrashwrites, 7);
  // The digit in -z3 is not stored here: the switch leaves 1 in znfs, not 3.
  EXPECT_EQ(znfs, 1);
  EXPECT_EQ(u().commandCode, 134);
  EXPECT_EQ(u().tableCode, 134);
  EXPECT_EQ(str(u().operand3), cwd() + "/mydb.lg");
  // Set back by hand so that the parts below start with the switch off.
  znfs = 0;

  // -Z's value is read whole, within 32 bits, or refused before the tool's
  // parser runs; the word after -Z is its value whatever it is.
  struct ZCase {
    Words words;
    int result;
    std::vector<int> msgs;
    // What argcrashwrites must hold afterwards. The loop clears it before the call, so 0 in a
    // refused row means that nothing was stored.
    int32_t writes;
  } zcases[] = {
      {{"_dbutil", "-Z", "2147483647", "daklog", "mydb"}, 0, {}, INT32_MAX},
      {{"_dbutil", "-Z", "-1", "daklog", "mydb"}, -1, {17104}, 0},  // as the startup option
      {{"_dbutil", "-Z", "0x10", "daklog", "mydb"}, 0, {}, 16},
      {{"_dbutil", "-Z", "4294967297", "daklog", "mydb"}, -1, {17104}, 0},
      {{"_dbutil", "-Z", "12abc", "daklog", "mydb"}, -1, {11996}, 0},
      {{"_dbutil", "-Z", "-relative", "daklog", "mydb"}, -1, {11996}, 0},
      {{"_dbutil", "-Z", "daklog", "mydb"}, -1, {11996}, 0},
  };
  for (ZCase& c : zcases) {
    drresetparse();
    // The earlier block belongs to the state just reset, so first has to be taken anew before u()
    // is used.
    first = dradbctl();
    // Without this a value left by the row before could hide a wrong store. The telling row is
    // 4294967297, which is 2^32 + 1: cut to 32 bits it would leave 1, but the row expects 17104
    // and 0.
    argcrashwrites = 0;
    SCOPED_TRACE(c.words.join());
    EXPECT_EQ(run([&] { return dbusParseMvdbArgs(c.words.count(), c.words.argv()); }), c.result) << out;
    EXPECT_EQ(msgs, c.msgs) << out;
    EXPECT_EQ(argcrashwrites, c.writes);
    // The database name is filled in by the tool's own parser, so its presence shows whether the
    // walk got that far.
    EXPECT_EQ(u().databaseName.has(), c.result == 0) << "the tool's parser ran";
  }
  argcrashwrites = 0;

  // A tool word as the last word: success without the tool's parser.
  drresetparse();
  first = dradbctl();
  // Here the tool word is the last of three words and the call succeeds, while daklog as the last
  // of two was refused above with 1370. Both codes stay at 106, the code of the search, because no
  // sub-command was read to change tableCode.
  Words lastOfThree{"_dbutil", "-z3", "dakstrct"};
  EXPECT_EQ(run([&] { return dbusParseMvdbArgs(lastOfThree.count(), lastOfThree.argv()); }), 0);
  EXPECT_EQ(u().commandCode, 106);
  EXPECT_EQ(u().tableCode, 106);
  EXPECT_FALSE(u().databaseName.has());
  znfs = 0;
}

// A word before the tool word that the walk does not read (-Z with its
// value and -z3 are all it reads) is refused by name, never dropped: the
// tool ran without it.
TEST_F(ToolParse, AWordBeforeTheToolWordIsRefused) {
  struct Case {
    Words words;
    std::string said;  // "" when the walk goes on to the tool
    int message = 17147;  // 17148 where the command does not take the word after its words
  };
  // The number depends on whether the command takes the refused word later on. For dakstrct that
  // is decided by the sub-command: -Passphrase before add gives 17147, since add reads it after
  // its words, but before addonline it gives 17148. An unknown sub-command such as bogus takes
  // nothing, so -relative gets 17148 there, although it gets 17147 before create.
  Case cases[] = {
      {{"_dbutil", "-relative", "dakstrct", "create", "mydb"}, "-relative stands before the tool word dakstrct"},
      {{"_dbutil", "-z3", "mydb", "daklog", "mydb"}, "mydb stands before the tool word daklog", 17148},
      {{"_dbutil", "-Z", "3", "-F", "dakdel", "mydb"}, "-F stands before the tool word dakdel"},
      {{"_dbutil", "-silent", "dakstrct", "create", "mydb"}, "-silent stands before the tool word dakstrct", 17148},
      {{"_dbutil", "-Passphrase", "dakstrct", "addonline", "mydb"}, "-Passphrase stands before", 17148},
      {{"_dbutil", "-Passphrase", "dakstrct", "add", "mydb"}, "-Passphrase stands before"},
      {{"_dbutil", "-relative", "dakstrct", "bogus", "mydb"}, "-relative stands before", 17148},
      {{"_dbutil", "-Z", "3", "-z3", "daklog", "mydb"}, ""},
  };
  for (Case& c : cases) {
    drresetparse();
    first = dradbctl();
    SCOPED_TRACE(c.words.join());
    const int r = run([&] { return dbusParseMvdbArgs(c.words.count(), c.words.argv()); });
    if (c.said.empty()) {
      EXPECT_EQ(r, 0) << out;
      EXPECT_EQ(msgs, std::vector<int>{}) << out;
    } else {
      EXPECT_EQ(r, -1) << out;
      EXPECT_EQ(msgs, std::vector<int>{c.message}) << out;
      // The table holds the text after "The word ", and the search is for a substring, so a row
      // may stop early, as "-Passphrase stands before" does.
      EXPECT_NE(out.find("The word " + c.said), std::string::npos) << out;
      EXPECT_FALSE(u().databaseName.has()) << "the tool's parser did not run";
    }
    // Two rows contain -z3, which the walk may act on before it meets the refused word, so the
    // switch is cleared after each row.
    znfs = 0;
  }
}

TEST_F(ToolParse, DeleteRunsTheStructureParser) {
  // Goes in through the walk, so the codes are those of the search. Unlike create, which moves
  // tableCode from 106 to 107, dakdel keeps 105 in both.
  Words w{"_dbutil", "dakdel", "mydb.db"};
  EXPECT_EQ(run([&] { return dbusParseMvdbArgs(w.count(), w.argv()); }), 0) << out;
  EXPECT_EQ(u().commandCode, 105);
  EXPECT_EQ(u().tableCode, 105);
  EXPECT_EQ(str(u().databaseName), "mydb");
  EXPECT_STREQ(first->dbName, "mydb");
  // The typed .db is taken off for the database name and is present once in the full path: mydb.db
  // gives mydb and then the working directory plus /mydb.db.
  EXPECT_EQ(str(u().operand4), cwd() + "/mydb.db");
  EXPECT_FALSE(u().operand3.has());  // delete reads no description file
}

TEST_F(ToolParse, StructureCreateAndBlockSizes) {
  // From here on the tool parsers are called directly, so the vector starts with the tool word and
  // not with _dbutil.
  Words w{"dakstrct", "create", "mydb.db"};
  EXPECT_EQ(run([&] { return dbusProstrctArgs(w.count(), w.argv()); }), 0) << out;
  EXPECT_EQ(u().tableCode, 107);
  // With no description file given, its name is made from the database name, and it stays as
  // relative as the name was typed; operand4 by contrast is completed with the working directory.
  EXPECT_EQ(str(u().operand3), "mydb.st");
  EXPECT_EQ(str(u().databaseName), "mydb");
  EXPECT_EQ(str(u().operand4), cwd() + "/mydb.db");
  EXPECT_EQ(first->pdbpub->raw, 0);
  EXPECT_EQ(first->pdbpub->integ, 0);
  EXPECT_EQ(brverbose, 1);

  struct Case {
    const char* size;
    int32_t blocksize;
    std::vector<int> msgs;
  };
  // The message tells how the size was changed: 5991 when it was raised to 1024, 5992 when it was
  // lowered to 8192, 5993 when it was rounded down between two sizes. So 5000 becomes 4096 with
  // 5993, and an exact 4096 says nothing.
  const Case cases[] = {
      // A size between two block sizes is the lower one, said as the
      // startup option says it.
      {"3000", 2048, {5993}},      {"4096", 4096, {}},      {"8192", 8192, {}},
      {"1024", 1024, {}},          {"512", 1024, {5991}},   {"9000", 8192, {5992}},
      {"5000", 4096, {5993}},      {"8191", 4096, {5993}},
      // Read whole: a size above the largest is the largest, with its
      // message, never its first digits' rounding.
      {"16384", 8192, {5992}},     {"65536", 8192, {5992}}, {"2147483647", 8192, {5992}},
      {"1", 1024, {5991}},         {"1023", 1024, {5991}},  {"0", 1024, {5991}},
  };
  for (const Case& c : cases) {
    drresetparse();
    first = dradbctl();
    Words cw{"dakstrct", "create", "mydb", "my.st", "-blocksize", c.size};
    // The result is 0 in these rows too: a corrected size draws a message but does not fail the
    // parse.
    EXPECT_EQ(run([&] { return dbusProstrctArgs(cw.count(), cw.argv()); }), 0) << c.size << out;
    EXPECT_EQ(dbblocksize, c.blocksize) << c.size;
    EXPECT_EQ(msgs, c.msgs) << c.size;
    EXPECT_EQ(str(u().operand3), "my.st");
  }
  // Past 32 bits a size is refused as any number option's is, never taken
  // for the largest block size (nor for its low bits: 4294969344 is 2048
  // and 4294971392 is 4096 there).
  for (const char* size : {"4294969344", "4294971392", "99999999999", "184467440737095516160"}) {
    // Both sub-commands accept -blocksize, so both have to refuse a size that does not fit.
    for (const char* sub : {"create", "rbcreate"}) {
      drresetparse();
      first = dradbctl();
      // Cleared so that the 0 checked below proves the refused size was never stored. The last
      // size is ten times 2^64, so it does not fit 64 bits either.
      dbblocksize = 0;
      Words cw{"dakstrct", sub, "mydb", "my.st", "-blocksize", size};
      EXPECT_EQ(run([&] { return dbusProstrctArgs(cw.count(), cw.argv()); }), -1) << size << out;
      EXPECT_EQ(msgs, std::vector<int>{17104}) << size << out;
      EXPECT_EQ(dbblocksize, 0) << size;
    }
  }
}

TEST_F(ToolParse, StructureSubCommands) {
  struct Case {
    Words words;
    // A word or count that breaks the grammar gives -1, while a refused database name gives the
    // code of the name check: 4 for a reserved word, 3 for a bad first character, 20 for another
    // bad character.
    int result;
    // Set once the sub-command is accepted, and kept when a later word fails: remove without an
    // extent type ends with -1 but leaves 113. With create and nothing after it the count is
    // refused first, so the code is still 0.
    int tableCode;
    std::vector<int> msgs;
    // Several option errors are printed as plain text without a number; for those rows msgs is
    // empty and this text is the proof of which error it was.
    const char* text;  // expected in the output, or null
    // Runs after failing rows as well, so a row can also check that a refused command left a field
    // untouched, as the cluster row with sideways does.
    std::function<void(const dbutlctx&, const dbctl&)> more = nullptr;
  };
  Case cases[] = {
      {{"dakstrct", "create"}, -1, 0, {6910}, nullptr},
      {{"dakstrct", "frob", "mydb"}, -1, 0, {6911}, nullptr},
      // An unknown word alone is named, not told it needs more words.
      {{"dakstrct", "frob"}, -1, 0, {6911}, "DAKSTRCT: frob is not a known sub-command (6911)."},
      {{"dakstrct"}, -1, 0, {6910}, nullptr},
      {{"dakstrct", "create", "mydb", "-validate", "-threads", "4"}, 0, 107, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         EXPECT_EQ(u.validate, 1);
         EXPECT_EQ(u.threads, 4);
         // An option directly after the database name is not taken for the description file, so
         // the default name is still made.
         EXPECT_EQ(str(u.operand3), "mydb.st");
       }},
      {{"dakstrct", "create", "mydb", "x.st", "-blocksize"}, -1, 107, {}, "Missing blocksize value"},
      {{"dakstrct", "create", "mydb", "x.st", "-blocksize", "big"}, -1, 107, {}, "Invalid -blocksize argument entered"},
      {{"dakstrct", "create", "mydb", "x.st", "-threads"}, -1, 107, {}, "Missing number of threads"},
      {{"dakstrct", "rbcreate", "mydb", "x.st", "-validate"}, -1, 108, {}, "Invalid argument \"-validate\" entered"},
      {{"dakstrct", "create", "mydb", "x.st", "-frob"}, -1, 107, {}, "Invalid argument \"-frob\" entered"},
      // Seven words are expected, so the counts draw the extra-words warning.
      {{"dakstrct", "add", "mydb", "x.st", "-Passphrase", "-threads", "3", "-maxAreas", "9"}, 0, 112, {6912}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         EXPECT_EQ(u.passPhraseFlag, 1);
         EXPECT_EQ(u.threads, 3);
         // -maxAreas and its value are the eighth and ninth words, past the seven expected, and
         // they are still read: 6912 is a warning and does not cut the parse short.
         EXPECT_EQ(u.maxAreas, 9);
         EXPECT_EQ(u.clusterUpdate, 1);
       }},
      {{"dakstrct", "addonline", "mydb", "x.st", "-Passphrase"}, 0, 121, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) { EXPECT_EQ(u.passPhraseFlag, 0); }},
      {{"dakstrct", "add", "mydb", "x.st", "-maxAreas"}, -1, 112, {13677, 13679}, nullptr},
      {{"dakstrct", "add", "mydb", "x.st", "-threads", "x"}, -1, 112, {13677, 13678}, nullptr},
      {{"dakstrct", "remove", "mydb", "d", "Area1", "-Passphrase"}, 0, 113, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         // The letter d becomes kind 3 and the word after it names the area; -Passphrase is looked
         // for behind both.
         EXPECT_EQ(u.extentKind, 3);
         EXPECT_EQ(str(u.operand1), "Area1");
         EXPECT_EQ(u.passPhraseFlag, 1);
         EXPECT_EQ(u.clusterUpdate, 1);
       }},
      {{"dakstrct", "remove", "mydb", "tl"}, 0, 113, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         EXPECT_EQ(u.extentKind, 5);
         // The kind tl is accepted with no area after it, and operand1 is then left unset rather
         // than empty.
         EXPECT_FALSE(u.operand1.has());
       }},
      {{"dakstrct", "remove", "mydb", "q"}, -1, 113, {}, "Unrecognized extent type q for dakstrct remove utility"},
      {{"dakstrct", "remove", "mydb"}, -1, 113, {6910}, nullptr},
      {{"dakstrct", "reorder", "ai", "mydb", "-Passphrase"}, 0, 114, {}, nullptr,
       [](const dbutlctx& u, const dbctl& b) {
         // In reorder the word ai stands before the database name, so the name comes from the
         // fourth word here and not from the third.
         EXPECT_EQ(str(u.databaseName), "mydb");
         EXPECT_STREQ(b.dbName, "mydb");
         EXPECT_EQ(u.passPhraseFlag, 1);
       }},
      {{"dakstrct", "reorder", "bi", "mydb"}, -1, 114, {12236}, nullptr},
      {{"dakstrct", "reorder", "ai"}, -1, 114, {6910}, nullptr},
      {{"dakstrct", "repair", "mydb", "-Passphrase"}, 0, 115, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         EXPECT_EQ(u.passPhraseFlag, 1);
         EXPECT_EQ(u.clusterUpdate, 1);
       }},
      {{"dakstrct", "cluster", "mydb", "clear", "-pf", "c.pf"}, 0, 116, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         // The action is optional: the row without one succeeds with kClusterNone. An unknown
         // action fails with 13961 instead of being passed over.
         EXPECT_EQ(u.clusterAction, kClusterClear);
         EXPECT_EQ(str(u.operand5), "c.pf");
         EXPECT_EQ(u.clusterCommand, 1);
       }},
      {{"dakstrct", "cluster", "mydb"}, 0, 116, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) { EXPECT_EQ(u.clusterAction, kClusterNone); }},
      {{"dakstrct", "cluster", "mydb", "disable"}, 0, 116, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) { EXPECT_EQ(u.clusterAction, kClusterDisable); }},
      {{"dakstrct", "cluster", "mydb", "sideways"}, -1, 116, {13961}, nullptr,
       [](const dbutlctx& u, const dbctl&) { EXPECT_EQ(u.clusterUpdate, 0); }},
      {{"dakstrct", "list", "mydb", "-Passphrase"}, 0, 109, {}, nullptr,
       [](const dbutlctx& u, const dbctl& b) {
         EXPECT_EQ(u.passPhraseFlag, 1);
         // list opens the database for reading alone, and the statistics row expects the same
         // mark.
         EXPECT_EQ(b.readOnly, 1);
       }},
      {{"dakstrct", "statistics", "mydb", "a", "b", "c"}, 0, 111, {6912}, nullptr,
       [](const dbutlctx&, const dbctl& b) { EXPECT_EQ(b.readOnly, 1); }},
      {{"dakstrct", "unlock", "mydb", "-extents"}, 0, 110, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) { EXPECT_EQ(u.unlockExtents, 1); }},
      {{"dakstrct", "builddb", "mydb", "-Passphrase"}, 0, 117, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) { EXPECT_EQ(u.passPhraseFlag, 1); }},
      // -relative after the words, where 17147 sends it; builddb's
      // -Passphrase stands first after the description file and any
      // -relative.
      {{"dakstrct", "rbcreate", "mydb", "x.st", "-relative", "-blocksize", "8192"}, 0, 108, {}, nullptr,
       [](const dbutlctx&, const dbctl&) { EXPECT_EQ(argrelative, 1); }},
      {{"dakstrct", "builddb", "mydb", "x.st", "-relative", "-Passphrase"}, 0, 117, {}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         EXPECT_EQ(argrelative, 1);
         EXPECT_EQ(u.passPhraseFlag, 1);
       }},
      {{"dakstrct", "builddb", "mydb", "x.st", "-Passphrase", "-relative", "-frob"}, 0, 117, {6912}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         EXPECT_EQ(argrelative, 1);
         // -Passphrase is found although -relative follows it; the unread -frob at the end costs a
         // warning and not the parse.
         EXPECT_EQ(u.passPhraseFlag, 1);
       }},
      {{"dakstrct", "builddb", "mydb", "x.st", "-frob", "-Passphrase"}, 0, 117, {6912}, nullptr,
       [](const dbutlctx& u, const dbctl&) {
         // -frob stands where -relative or -Passphrase would be looked for, so the words from
         // there on are not read. The -Passphrase behind it has no effect, yet the result is 0
         // with warning 6912.
         EXPECT_EQ(argrelative, 0);
         EXPECT_EQ(u.passPhraseFlag, 0);
       }},
      {{"dakstrct", "list", "mydb", "-F", "-z"}, 0, 109, {}, nullptr,
       [](const dbutlctx&, const dbctl& b) { EXPECT_EQ(b.force, 1); }},
      // Names: reserved words, bad first character, other bad characters.
      {{"dakstrct", "create", "create"}, 4, 107, {9127}, nullptr},
      {{"dakstrct", "create", "/db/1db"}, 3, 107, {257}, nullptr},
      {{"dakstrct", "create", "/db/my@db"}, 20, 107, {274}, nullptr},
  };
  for (Case& c : cases) {
    drresetparse();
    first = dradbctl();
    // One row passes -z, so the debug setting is cleared before each row and once more after the
    // loop.
    zdebug = 0;
    SCOPED_TRACE(c.words.join());
    EXPECT_EQ(run([&] { return dbusProstrctArgs(c.words.count(), c.words.argv()); }), c.result) << out;
    EXPECT_EQ(u().tableCode, c.tableCode);
    EXPECT_EQ(msgs, c.msgs) << out;
    if (c.text) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    if (c.more) c.more(u(), *first);
  }
  zdebug = 0;
}

TEST_F(ToolParse, StructurePathLongerThanItsBuffer) {
  // 301 characters. The leading slash makes it a full path, so its length does not depend on the
  // directory the test runs in.
  const std::string name = "/" + std::string(300, 'a');
  Words w{"dakstrct", "create", name};
  EXPECT_EQ(run([&] { return dbusProstrctArgs(w.count(), w.argv()); }), -1);
  EXPECT_EQ(msgs, (std::vector<int>{6914}));
}

TEST_F(ToolParse, Backup) {
  Words w{"zudoraz", "mydb.db", "dev.bak"};
  EXPECT_EQ(run([&] { return dbusProbkupArgs(w.count(), w.argv()); }), 0) << out;
  EXPECT_EQ(str(u().databaseName), "mydb");
  EXPECT_STREQ(first->dbName, "mydb");
  // The .db ending is taken off the database name, but the device name is kept as typed.
  EXPECT_STREQ(mvtDeviceName(), "dev.bak");
  EXPECT_EQ(u().toolOptions, 0);

  // "incremental" anywhere is rewritten into the option word.
  drresetparse();
  mvtResetDevices();
  first = dradbctl();
  Words inc{"zudoraz", "incremental", "mydb", "dev", "-com"};
  EXPECT_EQ(run([&] { return dbusProbkupArgs(inc.count(), inc.argv()); }), 0) << out;
  // Both words have eleven characters, so the rewrite fits in the storage of the old one: a dash
  // goes in front and the final l is lost. From then on the word reads as an option and not as a
  // database name.
  EXPECT_EQ(std::string(inc.argv()[1]), "-incrementa");
  EXPECT_EQ(argincremental, 1);
  // -com after the device is read as a startup option; it still counts.
  EXPECT_EQ(u().toolOptions, kBkIncremental | kBkCompress);

  struct Case {
    Words words;
    int result;
    std::vector<int> msgs;
    std::function<void(const dbutlctx&)> more = nullptr;
  };
  // The refused rows return 4 and give the specific message first, then 8563. The limits are
  // tested from both sides: -bf 1 is raised to 2, 1024 is the largest accepted and 1025 is
  // refused; -io takes 10 but not 11. With -bf 34, a -vs of 10 is refused and 35 passes. One name
  // without a device gives 4548, unless -estimate is present. For -Z, 4294967305 is 2^32 + 9 and
  // must not be stored as 9.
  Case cases[] = {
      {{"zudoraz", "-bf", "1", "mydb", "dev"}, 0, {}, [](const dbutlctx&) { EXPECT_EQ(argblocking, 2); }},
      {{"zudoraz", "-bf", "1024", "mydb", "dev"}, 0, {}, [](const dbutlctx&) { EXPECT_EQ(argblocking, 1024); }},
      {{"zudoraz", "-bf", "1025", "mydb", "dev"}, 4, {738, 8563}},
      {{"zudoraz", "-bf", "0", "mydb", "dev"}, 4, {4539, 8563}},
      {{"zudoraz", "-io", "11", "mydb", "dev"}, 4, {4543, 8563}},
      {{"zudoraz", "-io", "10", "mydb", "dev"}, 0, {}, [](const dbutlctx&) { EXPECT_EQ(argoverlap, 10); }},
      {{"zudoraz", "-red", "0", "mydb", "dev"}, 4, {4544, 8563}},
      // The crash tests' count is read, whole, not skipped.
      {{"zudoraz", "-Z", "9", "mydb", "dev"}, 0, {}, [](const dbutlctx&) { EXPECT_EQ(argcrashwrites, 9); }},
      {{"zudoraz", "-Z", "9x", "mydb", "dev"}, 4, {11996, 8563}},
      {{"zudoraz", "-Z", "4294967305", "mydb", "dev"}, 4, {17104, 8563},
       [](const dbutlctx&) { EXPECT_EQ(argcrashwrites, 0); }},
      {{"zudoraz", "-estimate", "mydb", "-red"}, 4, {11996, 8563}},
      {{"zudoraz", "-frob", "mydb", "dev"}, 4, {4546, 8563}},
      {{"zudoraz", "-com"}, 4, {4547, 8563}},
      {{"zudoraz", "mydb"}, 4, {4548, 8563}},
      {{"zudoraz", "-estimate", "mydb"}, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.toolOptions, kBkEstimate); }},
      {{"zudoraz", "-vs", "10", "-bf", "34", "mydb", "dev"}, 4, {4529, 8563}},
      {{"zudoraz", "-vs", "35", "-bf", "34", "mydb", "dev"}, 0, {}},
      {{"zudoraz", "-com", "-scan", "-norecover", "-verbose", "-incremental", "mydb", "dev"}, 0, {},
       [](const dbutlctx& u) {
         EXPECT_EQ(u.toolOptions, kBkCompress | kBkScan | kBkNoRecover | kBkVerbose | kBkIncremental);
       }},
  };
  for (Case& c : cases) {
    drresetparse();
    // One device is accepted per command, so without this reset the device left by the row before
    // would stand in the way of the next.
    mvtResetDevices();
    first = dradbctl();
    SCOPED_TRACE(c.words.join());
    EXPECT_EQ(run([&] { return dbusProbkupArgs(c.words.count(), c.words.argv()); }), c.result) << out;
    EXPECT_EQ(msgs, c.msgs) << out;
    if (c.more) c.more(u());
  }
}

TEST_F(ToolParse, BackupDeviceThatIsADirectory) {
  char tmpl[] = "/tmp/dakbk.XXXXXX";
  // mkdtemp writes the final name into tmpl, so the array must be writable and the words must be
  // built after this call.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  Words w{"zudoraz", "/db/sports", tmpl};
  EXPECT_EQ(run([&] { return dbusProbkupArgs(w.count(), w.argv()); }), 0) << out;
  // A directory cannot be the backup file itself, so the last part of the database path is added
  // to it: /db/sports gives a file named sports inside the directory.
  EXPECT_EQ(std::string(mvtDeviceName()), std::string(tmpl) + "/sports");
  EXPECT_EQ(mvVerifyDevices(), 0);
  ::rmdir(tmpl);
  // A device that cannot be created fails the check with message 3764.
  mvtResetDevices();
  // Storing the name succeeds although the directory does not exist. The device is tried in
  // mvVerifyDevices, which is where the failure shows.
  ASSERT_EQ(mvtPutDeviceName("/nonexistent-dir/x.bak", "db"), 0);
  EXPECT_EQ(mvtPutDeviceName("other", "db"), 1);  // one device per command
  EXPECT_EQ(run([] { return mvVerifyDevices(); }), -1);
  EXPECT_EQ(msgs, (std::vector<int>{3764}));
}

TEST_F(ToolParse, Restore) {
  struct Case {
    Words words;
    int result;
    // The parser is called without the search, so this starts at 0. Two options change it, -list
    // to 119 and -vp to 120; -vf and -verbose set their option bit and leave it alone.
    int tableCode;
    int options;
    std::vector<int> msgs;
  };
  // Refused words give 1 here, where the backup parser gives 4, and there is no closing 8563. A
  // reserved database name gives -1, not the 4 that create returns for the same message.
  Case cases[] = {
      {{"devorar", "mydb.db", "dev"}, 0, 0, 0, {}},
      {{"devorar", "-vp", "mydb", "dev"}, 0, 120, kRsPartialVerify, {}},
      {{"devorar", "-vf", "mydb", "dev"}, 0, 0, kRsFullVerify, {}},
      {{"devorar", "-list", "mydb", "dev"}, 0, 119, kRsList, {}},
      {{"devorar", "-verbose", "mydb", "dev"}, 0, 0, kRsVerbose, {}},
      {{"devorar", "-x", "mydb", "dev"}, 1, 0, 0, {4546}},
      {{"devorar", "-Z", "4294967297", "mydb", "dev"}, 1, 0, 0, {17104}},
      {{"devorar", "-Z"}, 1, 0, 0, {11996}},
      {{"devorar", "mydb"}, 1, 0, 0, {1370}},
      {{"devorar", "create", "dev"}, -1, 0, 0, {9127}},
  };
  for (Case& c : cases) {
    drresetparse();
    mvtResetDevices();
    first = dradbctl();
    SCOPED_TRACE(c.words.join());
    EXPECT_EQ(run([&] { return dbusProrestArgs(c.words.count(), c.words.argv()); }), c.result) << out;
    EXPECT_EQ(u().tableCode, c.tableCode);
    EXPECT_EQ(msgs, c.msgs) << out;
    // The names, device and options are compared for accepted rows alone; the result, tableCode
    // and messages are checked for the refused rows as well.
    if (c.result == 0) {
      EXPECT_EQ(u().toolOptions, c.options);
      EXPECT_STREQ(first->dbName, "mydb");
      EXPECT_EQ(str(u().operand4), cwd() + "/mydb.db");
      EXPECT_STREQ(mvtDeviceName(), "dev");
      EXPECT_EQ(first->pdbpub->raw, 0);
    }
  }
}

TEST_F(ToolParse, Copy) {
  secondBlock();
  // Set by hand, since the search that would have found the tool word is not run. The parser has
  // to carry it to the second block, which is checked below.
  u().tableCode = 101;
  Words w{"dakcopy", "-N", "/db/src", "/db/tgt", "-relative"};
  EXPECT_EQ(run([&] { return dbusProcopyArgs(w.count(), w.argv()); }), 0) << out;
  EXPECT_EQ(str(u().databaseName), "/db/src");
  EXPECT_STREQ(first->dbName, "/db/src");
  EXPECT_EQ(str(u().operand3), "/db/tgt");
  EXPECT_STREQ(second->dbName, "/db/tgt");
  EXPECT_EQ(u().toolMode, 1);
  EXPECT_EQ(second->utilityContext->tableCode, 101);
  // The mark is checked on the source block, which the copy reads from.
  EXPECT_EQ(first->readOnly, 1);
  // Source and target must both be set up for a single user, so the same values are expected in
  // the two blocks.
  for (dbctl* b : {first, second}) {
    EXPECT_EQ(b->singleUser, 1);
    EXPECT_EQ(b->userType, 32);
    EXPECT_EQ(b->pdbpub->users, 1);
    EXPECT_EQ(b->pdbpub->mnUsers, 1);
    EXPECT_EQ(b->pdbpub->raw, 0);
  }
  EXPECT_EQ(brverbose, 1);
  EXPECT_EQ(argrelative, 1);  // the target was typed as its full name

  struct Case {
    Words words;
    int result;
    // 1 for -N, 2 for -R, and 4 for -A, which is also the mode when none is given. When two are
    // present the later one counts: -N before the names and -A after them gives 4.
    int mode;
    std::vector<int> msgs;
  };
  // Before or between the names there is room for one option. In the row with -exact and -silent
  // the target is word 4, past the last place a name may stand, so it ends in 6707. Short forms
  // such as -ex and -rel are refused there too, while the whole words -Never and -Always are
  // taken. A refused target name returns the name check's code, 4 or 3.
  Case cases[] = {
      {{"dakcopy", "src", "tgt"}, 0, 4, {}},
      {{"dakcopy", "-R", "src", "tgt"}, 0, 2, {}},
      {{"dakcopy", "src", "-Always", "tgt"}, 0, 4, {}},
      // After the names too, where the other words are start-up options.
      {{"dakcopy", "src", "tgt", "-R"}, 0, 2, {}},
      {{"dakcopy", "-N", "src", "tgt", "-B", "100", "-A"}, 0, 4, {}},
      {{"dakcopy", "-R", "src", "tgt", "-B", "100"}, 0, 2, {}},
      {{"dakcopy", "-exact", "-silent", "src", "tgt"}, -1, 0, {6707}},  // names stand at 1 to 3
      {{"dakcopy", "-ex", "src", "tgt"}, -1, 0, {6707}},
      {{"dakcopy", "-q", "src", "tgt"}, -1, 0, {6707}},
      {{"dakcopy", "-Replace", "src", "tgt"}, -1, 0, {6707}},  // -R alone overwrites unasked
      {{"dakcopy", "-rel", "src", "tgt"}, -1, 0, {6707}},
      {{"dakcopy", "-s", "src", "tgt"}, -1, 0, {6707}},
      {{"dakcopy", "-Never", "src", "tgt"}, 0, 1, {}},
      {{"dakcopy", "src"}, -1, 0, {6712}},
      {{"dakcopy", "src", "src"}, -1, 0, {11024}},
      {{"dakcopy", "src", "create"}, 4, 0, {9127}},
      {{"dakcopy", "src", "1tgt"}, 3, 0, {257}},
  };
  for (Case& c : cases) {
    drresetparse();
    first = dradbctl();
    // Must follow the new first block, because secondBlock asserts that the chain starts with it.
    secondBlock();
    SCOPED_TRACE(c.words.join());
    EXPECT_EQ(run([&] { return dbusProcopyArgs(c.words.count(), c.words.argv()); }), c.result) << out;
    EXPECT_EQ(msgs, c.msgs) << out;
    if (c.result == 0) {
      EXPECT_EQ(u().toolMode, c.mode);
    }
  }
  // -relative stays only when the target was typed as its full name.
  drresetparse();
  first = dradbctl();
  secondBlock();
  Words rel{"dakcopy", "src", "tgt", "-relative"};
  EXPECT_EQ(run([&] { return dbusProcopyArgs(rel.count(), rel.argv()); }), 0) << out;
  // The target tgt is not a full path, so the setting is turned off again, unlike the /db/tgt case
  // at the top of this test, where it stays 1.
  EXPECT_EQ(argrelative, 0);
  drresetparse();
  first = dradbctl();
  secondBlock();
  // A single leading option puts the names at 2 and 3, which is still within the allowed places.
  Words exact{"dakcopy", "-exact", "src", "tgt"};
  EXPECT_EQ(run([&] { return dbusProcopyArgs(exact.count(), exact.argv()); }), 0) << out;
  EXPECT_EQ(argexact, 1);
}

TEST_F(ToolParse, Compare) {
  secondBlock();
  // As in the copy test, the code is set by hand so that its transfer to the second block can be
  // checked.
  u().tableCode = 104;
  Words w{"cmpdb", "a.db", "/db/b", "-l2"};
  EXPECT_EQ(run([&] { return dbusCmpdbArgs(w.count(), w.argv()); }), 0) << out;
  EXPECT_EQ(str(u().databaseName), "a");
  EXPECT_STREQ(second->dbName, "/db/b");
  // -t gives 1, -l gives 2 and -l2 gives 3; with no mode option it stays 0. The option is compared
  // as a whole word, or -l2 would be taken for -l.
  EXPECT_EQ(u().toolMode, 3);
  EXPECT_EQ(second->utilityContext->tableCode, 104);
  EXPECT_EQ(first->readOnly, 1);

  struct Case {
    Words words;
    int result;
    int mode;
    // Expected in the second block's context, not in the first. The row that sets it has one more
    // word after -Passphrase, which is accepted.
    int passPhrase;
    const char* text;
  };
  Case cases[] = {
      {{"cmpdb", "a", "b", "-t"}, 0, 1, 0, nullptr},
      {{"cmpdb", "a", "b", "-l"}, 0, 2, 0, nullptr},
      {{"cmpdb", "a", "b", "-Passphrase", "anything"}, 0, 0, 1, nullptr},
      {{"cmpdb", "a", "b", "-x"}, -1, 0, 0, "Invalid cmpdb option: -x"},
      {{"cmpdb", "a"}, -1, 0, 0, "usage: cmpdb <dbname1> <dbname2> [-t | -l | -l2] [-Passphrase]"},
  };
  for (Case& c : cases) {
    drresetparse();
    first = dradbctl();
    secondBlock();
    SCOPED_TRACE(c.words.join());
    EXPECT_EQ(run([&] { return dbusCmpdbArgs(c.words.count(), c.words.argv()); }), c.result) << out;
    if (c.text) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    if (c.result == 0) {
      EXPECT_EQ(u().toolMode, c.mode);
      EXPECT_EQ(second->utilityContext->passPhraseFlag, c.passPhrase);
    }
  }
}

TEST_F(ToolParse, Log) {
  struct Case {
    Words words;
    int result;
    // The expected lowest bit of toolMode; the check masks the rest, so other bits may be set
    // without failing the row.
    int online;
  };
  // One name is required and -online may stand on either side of it. -online alone therefore fails
  // for want of a name, and a second name fails with or without the option between.
  Case cases[] = {
      {{"daklog", "mydb.db"}, 0, 0},     {{"daklog", "mydb", "-online"}, 0, 1},
      {{"daklog", "-online", "mydb"}, 0, 1}, {{"daklog", "-online"}, -1, 0},
      {{"daklog", "a", "b"}, -1, 0},     {{"daklog", "a", "-online", "c"}, -1, 0},
      {{"daklog"}, -1, 0},
  };
  for (Case& c : cases) {
    drresetparse();
    first = dradbctl();
    SCOPED_TRACE(c.words.join());
    EXPECT_EQ(run([&] { return dbusPrologArgs(c.words.count(), c.words.argv()); }), c.result) << out;
    if (c.result == 0) {
      EXPECT_EQ(u().toolMode & 1, c.online);
      EXPECT_STREQ(first->dbName, "mydb");
      EXPECT_EQ(str(u().operand3), cwd() + "/mydb.lg");
    } else {
      // A wrong word count or order is answered with the usage line, so the refused rows share one
      // text.
      EXPECT_NE(out.find("Usage is [_dbutil] daklog <dbname> [-online]"), std::string::npos) << out;
    }
  }
  drresetparse();
  first = dradbctl();
  // The path built from this 301-character name does not fit, and the call gives the same message
  // 6914 as the structure parser does for a name of that length.
  Words longName{"daklog", "/" + std::string(300, 'l')};
  EXPECT_EQ(run([&] { return dbusPrologArgs(longName.count(), longName.argv()); }), -1);
  EXPECT_EQ(msgs, (std::vector<int>{6914}));
}

}  // namespace

}  // namespace toolparse_test
