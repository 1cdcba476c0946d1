// The command-word parser: word lists after -C and what they leave in the
// utility context (first code, final row, qualifier, operands), the
// messages of refused words, the refusal status of invalid or incomplete
// commands, the time syntax of roll forward, and the words that end the
// process.
#include "driver/commands/cmdparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/commands/cmdconv.h"
#include "driver/commands/cmdtable.h"
#include "driver/cmdtest.h"
#include "runtime/forkrun.h"
#include "support/oracle.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace cmdparse_test {

namespace {

using namespace dak;

// What a run of words leaves behind: the context, the message numbers oldest first, and the
// terminal output with standard output ahead of standard error. The numbers tell which messages
// came, the output their wording, and some refusals show in the output alone.
struct Parsed {
  dbutlctx u;
  std::vector<int> msgs;
  std::string out;
};

// Passes the words one at a time to druarg with a single new context, in the order they would
// follow -C. The meaning of a word depends on what earlier words left in that context, so the
// order matters. Database and delay are handed over again with each word.
Parsed parse(const std::vector<const char*>& words, const char* db = nullptr, int32_t delay = 0) {
  Parsed p;
  daktest::MsgMark mark;
  daktest::Captured cap;
  for (const char* w : words) druarg(p.u, w, db, delay);
  p.out = cap.take();
  // numbers() looks back at most 25 messages, far more than the short word lists here produce.
  p.msgs = mark.numbers();
  return p;
}

// Keeps an operand that was never set apart from one set to an empty text; a plain conversion
// would make the two compare equal.
std::string str(const UtText& t) { return t.has() ? std::string(t.view()) : "<null>"; }

class CmdParse : public ::testing::Test {
 protected:
  // Without the history the message lists of the cases could not be read back, since MsgMark takes
  // its numbers from there.
  void SetUp() override { daktest::useBuiltMessagesWithHistory(); }
};

// A word list and the state it must leave. commandCode stays with the first word while tableCode
// may move on to the row of the qualifier: "mark" gives 2 and 2, "mark backedup" gives 2 and 86. A
// refused word usually clears commandCode but can leave tableCode at the last row reached, as
// "idxbuild bogus" gives 0 and 7.
struct Case {
  std::vector<const char*> words;
  int commandCode;
  int tableCode;
  int qualifier;
  int status;                // druargStatus
  std::vector<int> msgs;     // numbered messages, in order
  std::function<void(const dbutlctx&)> more = nullptr;
};

// Runs each case in a context of its own, so no row depends on another. A row needs at least one
// word, because the first is read back for the name check.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string name;
    for (const char* w : c.words) name += std::string(w) + " ";
    // Adds the word list to any failure below, which would otherwise show only this shared line
    // and not the row that failed.
    SCOPED_TRACE("-C " + name);
    const Parsed p = parse(c.words);
    EXPECT_EQ(p.u.commandCode, c.commandCode);
    EXPECT_EQ(p.u.tableCode, c.tableCode);
    EXPECT_EQ(p.u.qualifier, c.qualifier);
    // Checked apart from commandCode because the two can disagree: a bare "aimage" keeps code 1
    // and "2phase bogus" keeps 28, yet both must be refused.
    EXPECT_EQ(druargStatus(p.u), c.status);
    EXPECT_EQ(p.msgs, c.msgs) << p.out;
    // The name is kept as it was typed, not as the table spells it, and also for a refused word:
    // "IDXBU" stays "IDXBU" and "frobnicate" is still recorded.
    EXPECT_EQ(str(p.u.commandName), c.words[0]);
    if (c.more) c.more(p.u);
  }
}

// The first word is matched without regard to case and may be shortened, as "IDXBU" for 7. "idx"
// is refused, being the start of several commands such as idxbuild and idxcheck. The generic
// qualifiers after a refusal are the bits that idxbuild gives the same words, 2048 for "all" and 2
// for "table".
TEST_F(CmdParse, FirstWord) {
  runCases({
      {{"idxbuild"}, 7, 7, 0, 0, {}},
      {{"IDXBU"}, 7, 7, 0, 0, {}, [](const dbutlctx& u) { EXPECT_EQ(str(u.commandWord), "IDXBU"); }},
      {{"busy"}, 6, 6, 0, 0, {}},
      {{"wbr"}, 31, 31, 0, 0, {}},
      {{"ixanalys"}, 12, 12, 0, 0, {}},
      {{"indexmove"}, 50, 50, 0, 0, {}},
      // Not a command word: 348, and the command is refused.
      {{"idx"}, 0, 0, 0, kCmdRefused, {348}},
      {{"frobnicate"}, 0, 0, 0, kCmdRefused, {348}},
      {{""}, 0, 0, 0, kCmdRefused, {348}},
      // After a refusal every word is a generic qualifier.
      {{"frob", "all", "table"}, 0, 0, 2048 | 2, kCmdRefused, {348}},
      {{"frob", "nonsense"}, 0, 0, 0, kCmdRefused, {348, 417}},
      // Bare words that need a qualifier run no command: incomplete.
      {{"aimage"}, 1, 1, 0, kCmdRefused, {}},
      {{"aiarchiver"}, 124, 124, 0, kCmdRefused, {}},
      {{"aiarchive"}, 123, 123, 0, kCmdRefused, {}},
      {{"aiverify"}, 148, 148, 0, kCmdRefused, {}},
      {{"2phase"}, 28, 28, 0, kCmdRefused, {}},
      {{"convchar"}, 33, 33, 0, kCmdRefused, {}},
      {{"cisamtodf"}, 29, 29, 0, kCmdRefused, {}},
  });
}

// Surplus words are treated differently from command to command: idxbuild and idxblockreport
// ignore words after the name, dbanalys lets the last one win, and bulkload refuses a second with
// 1523. "truncate areas data" shows the codes parting: the area name moves tableCode from 89 to 90
// while the qualifier stays 89.
TEST_F(CmdParse, IndexAreaTruncateAndMark) {
  runCases({
      {{"idxbuild", "all"}, 7, 7, 2048, 0, {}},
      {{"idxbuild", "table", "customer", "more", "words"}, 7, 7, 2, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.indexList), "customer"); }},
      {{"idxcheck", "schema"}, 10, 10, 1, 0, {}},
      {{"idxbuild", "bogus"}, 0, 7, 0, kCmdRefused, {417}},
      {{"idxcheck", "inactive"}, 0, 10, 0, kCmdRefused, {417}},
      {{"truncate"}, 5, 5, 0, 0, {}},
      {{"truncate", "areas"}, 5, 89, 89, 0, {}},
      {{"truncate", "areas", "data"}, 5, 90, 89, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand1), "data"); }},
      {{"truncate", "bi"}, 5, 91, 91, 0, {}},
      {{"truncate", "bogus"}, 0, 0, 0, kCmdRefused, {417}},
      {{"mark", "backedup"}, 2, 86, 86, 0, {}},
      {{"mark", "back"}, 2, 86, 86, 0, {}},
      {{"mark"}, 2, 2, 0, 0, {}},
      {{"mark", "list"}, 0, 2, 0, kCmdRefused, {417}},
      {{"dbanalys", "t1", "t2"}, 9, 9, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand1), "t2"); }},
      {{"idxactivate", "pub.ix", "useindex", "pub.ix2", "recs", "500", "refresh", "60"}, 132, 132, 0, 0,
       {},
       [](const dbutlctx& u) {
         // The index name comes first, then keywords that each take the word after them, so "recs
         // 500" sets one field and "refresh 60" another. A word in a keyword's place that is not
         // known is refused, as "sideways" is in the next case.
         EXPECT_EQ(str(u.operand3), "pub.ix");
         EXPECT_EQ(str(u.operand4), "pub.ix2");
         EXPECT_EQ(u.idxactRecs, 500);
         EXPECT_EQ(u.idxactRefresh, 60);
       }},
      {{"idxactivate", "pub.ix", "sideways"}, 0, 132, 0, kCmdRefused, {417}},
      {{"idxcompact", "pub.cust.ix", "80"}, 51, 51, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.idxcompactUtil, 80); }},
      {{"idxmove", "a", "b", "c"}, 50, 50, 0, 0, {},
       [](const dbutlctx& u) {
         // Three words for two places: the third replaces the second, so "b" is lost and "c"
         // remains.
         EXPECT_EQ(str(u.operand3), "a");
         EXPECT_EQ(str(u.operand4), "c");
       }},
      {{"idxblockreport", "pub.ix", "x"}, 52, 52, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.indexList), "pub.ix"); }},
      {{"bulkload", "a.fd"}, 21, 21, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.indexList), "a.fd"); }},
      {{"bulkload", "a.fd", "b.fd"}, 0, 21, 0, kCmdRefused, {1523}},
      {{"tablemove", "t", "a1", "a2", "ignored"}, 49, 49, 0, 0, {},
       [](const dbutlctx& u) {
         // Words fill the operands in order until the last is taken. The fourth one is dropped
         // without a message, unlike the third of idxmove, which overwrites.
         EXPECT_EQ(str(u.operand3), "t");
         EXPECT_EQ(str(u.operand4), "a1");
         EXPECT_EQ(str(u.operand5), "a2");
       }},
      {{"enableauditing", "area", "Audit_data", "indexarea", "Audit_idx", "deactivateidx"}, 73, 73,
       16384 | 256 | 512, 0, {},
       [](const dbutlctx& u) {
         // Each keyword decides where its following word goes, while "deactivateidx" takes none
         // and sets a flag. All three also leave a bit in the qualifier, together 16384 + 256 +
         // 512 = 17152.
         EXPECT_EQ(str(u.operand1), "Audit_data");
         EXPECT_EQ(str(u.operand3), "Audit_idx");
         EXPECT_EQ(u.auditDeactivate, 1);
       }},
      {{"biscan", "check", "display"}, 40, 40, 0, 0, {},
       [](const dbutlctx& u) {
         EXPECT_EQ(u.biscanCheck, 1);
         EXPECT_EQ(u.biscanDisplay, 1);
       }},
      {{"biscan", "loud"}, 0, 40, 0, kCmdRefused, {417}},
      {{"setareatosslimit", "Area1", "200", "x"}, 66, 66, 0, 0, {},
       [](const dbutlctx& u) {
         // The value is kept as text and not turned into a number here. In the next case
         // disptosscreatelimits is given the same two words but leaves operand4 unset.
         EXPECT_EQ(str(u.operand3), "Area1");
         EXPECT_EQ(str(u.operand4), "200");
       }},
      {{"disptosscreatelimits", "Area1", "200"}, 72, 72, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_FALSE(u.operand4.has()); }},
  });
}

// The word after aimage selects the operation and moves both tableCode and the qualifier, and
// later words are options to it. Two conflicting choices are told in different ways: "list new"
// gives 417, "begin end" gives 576 and "buffered unbuffered" gives 588. In each of them
// commandCode falls to 0 while the first choice stays in tableCode.
TEST_F(CmdParse, AfterImageWords) {
  runCases({
      {{"aimage", "begin"}, 1, 76, 76, 0, {}},
      {{"aimage", "list"}, 1, 81, 81, 0, {}},
      {{"aimage", "backedup"}, 1, 86, 86, 0, {}},
      {{"aimage", "blockdump", "7"}, 1, 161, 161, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.aiBlockdumpNumber, 7); }},
      // A second, different qualifier is junk; the same one again is not.
      {{"aimage", "list", "new"}, 0, 81, 81, kCmdRefused, {417}},
      {{"aimage", "list", "list"}, 1, 81, 81, 0, {}},
      {{"aimage", "begin", "end"}, 0, 76, 76, kCmdRefused, {576}},
      {{"aimage", "end", "begin"}, 0, 78, 78, kCmdRefused, {576}},
      {{"aimage", "buffered", "unbuffered"}, 0, 1, 0, kCmdRefused, {588}},
      {{"aimage", "new", "buffered", "verbose", "audit", "extent"}, 1, 82, 82, 0, {},
       [](const dbutlctx& u) {
         // Buffering, verbose and the words after them add to the operation already chosen, so
         // tableCode is still that of "new".
         EXPECT_EQ(u.aiBufferMode, kAiBuffered);
         EXPECT_EQ(u.aiVerbose, 1);
       }},
      {{"aimage", "empty", "3"}, 1, 77, 77, 0, {},
       [](const dbutlctx& u) {
         // A word made of digits alone is an extent number, and operand1 must then stay unset so
         // that the extent is not also given by name.
         EXPECT_EQ(u.aiExtentNumber, 3);
         EXPECT_FALSE(u.operand1.has());
       }},
      // Digits and more name a file: 2024.a3 was extent 2024.
      {{"aimage", "empty", "2024.a3"}, 1, 77, 77, 0, {},
       [](const dbutlctx& u) {
         EXPECT_EQ(u.aiExtentNumber, 0);
         EXPECT_EQ(str(u.operand1), "2024.a3");
       }},
      {{"aimage", "empty", "/db/x.a2"}, 1, 77, 77, 0, {},
       [](const dbutlctx& u) {
         // A path goes to operand1 and the number stays 0. Exactly one of the two is filled,
         // whichever way the extent is given.
         EXPECT_EQ(u.aiExtentNumber, 0);
         EXPECT_EQ(str(u.operand1), "/db/x.a2");
       }},
      {{"aimage", "list", "x.a1"}, 0, 81, 81, kCmdRefused, {417}},
      {{"aimage", "aioff", "keepaiw", "openfile"}, 1, 75, 75, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.aiOffOptions, 8 | 16); }},
      {{"aimage", "aioff", "verbose"}, 0, 75, 75, kCmdRefused, {417}},
      // aimage query: what, "by" (or "b"), search kind, value.
      {{"aimage", "query", "name", "by", "sequence", "12"}, 1, 83, 83, 0, {},
       [](const dbutlctx& u) {
         // Four words are read in turn, each with its own refusal: 12255 for what to show, 12252
         // for the "by", 12253 for the search kind and 12254 for a sequence that is zero or empty.
         // The numbers here are the codes stored for "name" and "sequence", followed by the value
         // itself.
         EXPECT_EQ(u.aiQuerySelection, 4);
         EXPECT_EQ(u.aiQueryBy, 1);
         EXPECT_EQ(u.aiQuerySearch, 2);
         EXPECT_EQ(u.aiQuerySequence, 12);
       }},
      {{"aimage", "query", "status", "B", "name", "/db/x.a1", "/db/x.a3"}, 1, 83, 83, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand1), "/db/x.a3"); }},
      {{"aimage", "query", "used", "by", "extnum", "2"}, 1, 83, 83, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.aiExtentNumber, 2); }},
      {{"aimage", "query", "name", "by", "sequence", "0"}, 0, 83, 83, kCmdRefused, {12254}},
      {{"aimage", "query", "name", "by", "sequence", ""}, 0, 83, 83, kCmdRefused, {12254}},
      {{"aimage", "query", "colour"}, 0, 83, 83, kCmdRefused, {12255}},
      {{"aimage", "query", "name", "bye"}, 0, 83, 83, kCmdRefused, {12252}},
      {{"aimage", "query", "name", "by", "size"}, 0, 83, 83, kCmdRefused, {12253}},
      {{"aiarchive", "extent", "/db/x.a1", "/bk/x.a1"}, 123, 130, 130, 0, {},
       [](const dbutlctx& u) {
         // The two paths keep their order, first in operand3 and second in operand4; swapping them
         // would exchange the roles of the two files. A file given without "extent" is refused
         // with 12613, as a case below shows.
         EXPECT_EQ(str(u.operand3), "/db/x.a1");
         EXPECT_EQ(str(u.operand4), "/bk/x.a1");
       }},
      {{"aiarchive", "nextextent"}, 123, 131, 131, 0, {}},
      {{"aiarchive", "x.a1"}, 0, 123, 0, kCmdRefused, {12613}},
      {{"aiarchiver", "setdir", "/arch"}, 124, 127, 127, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand6), "/arch"); }},
      {{"aiarchiver", "setinterval", "120"}, 124, 138, 138, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.aiarchiverInterval, 120); }},
      {{"aiarchiver", "end"}, 124, 126, 126, 0, {}},
      {{"aiarchiver", "later"}, 0, 124, 0, kCmdRefused, {12614}},
      {{"aiverify", "partial"}, 148, 149, 149, 0, {}},
      {{"aiverify", "full"}, 148, 151, 151, 0, {}},
      {{"aiverify", "half"}, 0, 148, 0, kCmdRefused, {417}},
  });
}

// These commands differ in whether a later word moves tableCode. convchar takes the action's own
// row, 99 for convert and 100 for analyze, whereas convfile stays at 34 and carries the same 99 or
// 100 in the qualifier, or 256 when no action is given. Numbers are range-checked while being
// read: bigrow takes 2147483647 and refuses one more.
TEST_F(CmdParse, TwoPhaseConversionAndDumps) {
  runCases({
      {{"2phase", "commit", "12"}, 28, 93, 93, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.number, 12); }},
      {{"2phase", "scan", "7"}, 28, 98, 98, 0, {}, [](const dbutlctx& u) { EXPECT_EQ(u.number, 7); }},
      {{"2phase", "commit", "-5"}, 0, 0, 93, kCmdRefused, {2012}},
      {{"2phase", "commit", "12", "13"}, 0, 93, 93, kCmdRefused, {417}},
      {{"2phase", "bogus"}, 28, 0, 0, kCmdRefused, {2020}},
      {{"2phase", "begin", "x"}, 0, 92, 92, kCmdRefused, {417}},
      {{"convchar", "analyze", "iso8859-1"}, 33, 100, 100, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand3), "iso8859-1"); }},
      {{"convchar", "charscan", "iso8859-1", "abc"}, 33, 100, 100, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand4), "abc"); }},
      {{"convchar", "convert", "utf-8", "abc"}, 0, 99, 99, kCmdRefused, {417}},
      {{"convchar", "transmute"}, 0, 0, 0, kCmdRefused, {3684}},
      {{"convfile", "f.txt", "convert", "using", "utf-8"}, 34, 34, 99, 0, {},
       [](const dbutlctx& u) {
         // "using" is a filler that is skipped, so the code page after it reaches operand4. It is
         // optional, as the next case gives the code page straight after "convert" and is refused
         // only for the word that follows.
         EXPECT_EQ(str(u.operand3), "f.txt");
         EXPECT_EQ(str(u.operand4), "utf-8");
       }},
      {{"convfile", "f.txt", "convert", "utf-8", "more"}, 0, 34, 99, kCmdRefused, {417}},
      {{"convfile", "f.txt"}, 34, 34, 256, 0, {}},
      {{"convfile", "f.txt", "analyze", "x"}, 0, 34, 100, kCmdRefused, {417}},
      {{"dump", "customer", "/d1", "/d2"}, 46, 46, 0, 0, {},
       [](const dbutlctx& u) {
         // The table goes to operand4 and the directory to operand3. A second directory replaces
         // the first.
         EXPECT_EQ(str(u.operand4), "customer");
         EXPECT_EQ(str(u.operand3), "/d2");
       }},
      {{"load", "customer.bd", "build"}, 47, 47, 1, 0, {}},
      {{"load", "customer.bd", "quickly"}, 0, 47, 0, kCmdRefused, {417}},
      {{"dumpspecified", "pub.t.f", "gt", "5", "/dir"}, 56, 56, 0, 0, {},
       [](const dbutlctx& u) {
         // Field, comparison and value fill operands 4 to 6, and the directory goes to operand3
         // although it is typed last.
         EXPECT_EQ(str(u.operand4), "pub.t.f");
         EXPECT_EQ(str(u.operand5), "gt");
         EXPECT_EQ(str(u.operand6), "5");
         EXPECT_EQ(str(u.operand3), "/dir");
       }},
      {{"dumpspecified", "pub.t.f", "gt", "5", "and", "lt", "9", "/dir"}, 56, 56, 0, 0, {},
       [](const dbutlctx& u) {
         // "and" in the place of the directory opens a second comparison, stored in operands 7 and
         // 8. The directory then follows that pair and still ends up in operand3, so later code
         // finds it in one place for both forms.
         EXPECT_EQ(str(u.operand7), "lt");
         EXPECT_EQ(str(u.operand8), "9");
         EXPECT_EQ(str(u.operand3), "/dir");
       }},
      {{"dumpspecified", "pub.t.f", "gt", "5", "/dir", "extra"}, 0, 56, 0, kCmdRefused, {417, 10056}},
      {{"dumpspecified", "pub.t.f", "gt", "5", "AND", "lt", "9", "/dir", "x"}, 0, 56, 0, kCmdRefused,
       {417, 10056}},
      {{"wbreak-compiler", "rules.src", "5", "calc"}, 31, 31, 0, 0, {},
       [](const dbutlctx& u) {
         // "calc" is optional and stored as 128; without it the field stays 0. A misspelt "clac"
         // must be refused and not dropped, since dropping it would run the command without the
         // option.
         EXPECT_EQ(str(u.operand3), "rules.src");
         EXPECT_EQ(u.number, 5);
         EXPECT_EQ(u.wbreakCalc, 128);
       }},
      {{"wbreak-compiler", "rules.src", "5"}, 31, 31, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.wbreakCalc, 0); }},
      // A word past what a compiler takes is refused with its usage.
      {{"wbreak-compiler", "rules.src", "5", "calc", "calc"}, 0, 31, 0, kCmdRefused, {417, 17704}},
      {{"wbreak-compiler", "rules.src", "5", "clac"}, 0, 31, 0, kCmdRefused, {417, 17704},
       [](const dbutlctx& u) { EXPECT_EQ(u.wbreakCalc, 0); }},
      {{"collation-compiler", "c.src"}, 24, 24, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand3), "c.src"); }},
      {{"collation-compiler", "c.src", "5"}, 0, 24, 0, kCmdRefused, {417, 17703},
       [](const dbutlctx& u) { EXPECT_EQ(u.number, -1); }},
      {{"word-rules", "3"}, 32, 32, 0, 0, {}, [](const dbutlctx& u) { EXPECT_EQ(u.number, 3); }},
      {{"bigrow", "4"}, 43, 43, 0, 0, {}, [](const dbutlctx& u) { EXPECT_EQ(u.number, 4); }},
      {{"bigrow", "2147483647"}, 43, 43, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.number, INT32_MAX); }},
      // One more would read as a negative count.
      {{"bigrow", "2147483648"}, 0, 43, 0, kCmdRefused, {417}},
      {{"codepage-compiler", "in", "out"}, 35, 35, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand4), "out"); }},
      {{"codepage-compiler", "in", "out", "x"}, 0, 35, 0, kCmdRefused, {417, 17702},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand4), "out"); }},
      {{"language", "english", "swiss"}, 11, 11, 1, 0, {}},
      {{"enablesitereplication", "source"}, 57, 57, 1, 0, {}},
      {{"disablejyrepl", "target"}, 58, 58, 2, 0, {}},
      {{"auditarchive", "a", "b"}, 135, 135, 0, 0, {},
       [](const dbutlctx& u) {
         // Both words are stored unchecked at this stage, in operands 5 and 6 and not in 3 and 4
         // as for many other commands.
         EXPECT_EQ(str(u.operand5), "a");
         EXPECT_EQ(str(u.operand6), "b");
       }},
      {{"enableencryption", "scan", "whatever"}, 152, 152, 1, 0, {}},
      {{"enableB2", "Area"}, 155, 155, 0, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand3), "Area"); }},
  });
}

// The second word sets the qualifier: manage 1, scan 2, view 4, info 256. The object's kind then
// decides which operand takes the name: area 4, table 5, index 6, lob 7. A refusal clears
// commandCode and tableCode together but leaves the qualifier, unlike the aimage refusals, where
// tableCode is kept.
TEST_F(CmdParse, EncryptionPolicy) {
  runCases({
      {{"epolicy", "manage", "table", "encrypt", "customer"}, 154, 154, 1, 0, {},
       [](const dbutlctx& u) {
         // 1024 is the bit for "table", the same value that "epolicy table" leaves as its
         // qualifier below. The last selection thus records the object's kind and the subcommand
         // what is to be done with it.
         EXPECT_EQ(u.epolicyLastSelection, 1024);
         EXPECT_EQ(u.epolicySubCommand, 3);
         EXPECT_EQ(str(u.operand5), "customer");
         // Holds the second word, while commandName, checked by runCases, still holds "epolicy".
         EXPECT_EQ(str(u.commandWord), "manage");
       }},
      {{"epolicy", "manage", "area", "rekey", "Data", "Data2"}, 154, 154, 1, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand4), "Data2"); }},
      {{"epolicy", "manage", "index", "update", "pub.ix"}, 154, 154, 1, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand6), "pub.ix"); }},
      {{"epolicy", "manage", "lob", "cipher", "pub.lob"}, 154, 154, 1, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand7), "pub.lob"); }},
      {{"epolicy", "manage", "keystore", "reconstruct"}, 154, 154, 1, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.epolicySubCommand, 6); }},
      {{"epolicy", "manage", "autostart", "admin"}, 154, 154, 1, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.epolicySubCommand, 11); }},
      {{"epolicy", "view", "table", "customer"}, 154, 154, 4, 0, {},
       [](const dbutlctx& u) {
         // Under view the name follows the object's kind directly, with no subcommand between, yet
         // lands in the same operand as under manage.
         EXPECT_EQ(str(u.operand5), "customer");
         EXPECT_EQ(str(u.commandWord), "view");
       }},
      {{"epolicy", "scan", "area", "Data"}, 154, 154, 2, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(str(u.operand4), "Data"); }},
      {{"epolicy", "info"}, 154, 154, 256, 0, {},
       [](const dbutlctx& u) { EXPECT_EQ(u.selectionBits & 256, 256); }},
      // Refusals.
      {{"epolicy", "manage", "keystore", "encrypt"}, 0, 0, 1, kCmdRefused, {}},
      {{"epolicy", "manage", "table", "decrypt"}, 0, 0, 1, kCmdRefused, {}},
      {{"epolicy", "manage", "autostart", "rekey"}, 0, 0, 1, kCmdRefused, {}},
      {{"epolicy", "manage", "table", "frobnicate"}, 0, 0, 1, kCmdRefused, {417}},
      {{"epolicy", "manage", "sideways"}, 0, 0, 1, kCmdRefused, {}},
      {{"epolicy", "table"}, 0, 0, 1024, kCmdRefused, {417}},
      {{"epolicy", "view", "keystore", "name"}, 0, 0, 4, kCmdRefused, {417}},
      {{"epolicy", "scan", "keystore"}, 0, 0, 2, kCmdRefused, {}},
      {{"epolicy", "info", "table"}, 0, 0, 256, kCmdRefused, {}},
  });
  // The delay option is kept with the first selection; the refusal texts.
  const Parsed d = parse({"epolicy", "manage"}, nullptr, 30);
  // The delay is an argument to druarg and not a word of the list, so it has to be copied into the
  // context while the words are read.
  EXPECT_EQ(d.u.delay, 30);
  const Parsed r = parse({"epolicy", "manage", "table", "decrypt"});
  // This refusal has no number in the history; the case above expects an empty list for the same
  // words. Its wording can therefore be checked only in the output.
  EXPECT_NE(r.out.find("decrypt not recognized following -C epolicy manage"), std::string::npos) << r.out;
  const Parsed s = parse({"epolicy", "bogus"});
  EXPECT_NE(s.out.find("Not a recognized epolicy command selection."), std::string::npos) << s.out;
  const Parsed t = parse({"epolicy", "manage", "table", "frobnicate"});
  // "frobnicate" is no subcommand at all, while "decrypt" above is known but not allowed for a
  // table. Only the unknown word also adds 417.
  EXPECT_NE(t.out.find("Not a recognized epolicy sub command selection."), std::string::npos) << t.out;
}

TEST_F(CmdParse, KeysAndIgnoredWords) {
  // The two keys are followed by two files. All four words count in wordCount, but only the keys
  // are kept as operands, since the files are dealt with as they are read.
  const Parsed k = parse({"rcodekey", "old", "new", "a.r", "b.r"}, "/db/sports");
  EXPECT_EQ(str(k.u.databaseName), "/db/sports");
  EXPECT_EQ(str(k.u.operand3), "old");
  EXPECT_EQ(str(k.u.operand4), "new");
  EXPECT_EQ(k.u.wordCount, 4);
  // The files are refused until compiled code can be re-keyed: never
  // reported as re-keyed.
  EXPECT_EQ(k.u.rcodekeyResult, 0);
  EXPECT_NE(k.out.find("a.r"), std::string::npos) << k.out;
  // Files that could not be re-keyed at all fail the command; files the
  // re-keying refused (it needed nothing, or could not) end it 0 with 1971,
  // and a file re-keyed ends it 0 without a word.
  EXPECT_EQ(k.u.rcodekeyUnavailable, 1);
  // Runs the command on a given context and returns its status with the messages it issued. The
  // output is captured only to keep it off the terminal.
  const auto report = [](dbutlctx& u) {
    daktest::MsgMark mark;
    daktest::Captured cap;
    const int rc = dbusRcodeKey(nullptr, &u);
    cap.take();
    return std::pair{rc, mark.numbers()};
  };
  // A copy, so that the two flags can be changed step by step: unavailable 1 and result 0 end with
  // 2, then 0 and 0 end with 0 and message 1971, then result 1 ends with 0 and no message.
  dbutlctx r = k.u;
  EXPECT_EQ(report(r), (std::pair{2, std::vector<int>{17008}}));
  r.rcodekeyUnavailable = 0;
  EXPECT_EQ(report(r), (std::pair{0, std::vector<int>{1971}}));
  r.rcodekeyResult = 1;
  EXPECT_EQ(report(r), (std::pair{0, std::vector<int>{}}));

  // No database is passed this time, so the name must stay unset. Only the two keys are counted,
  // and "extra" is ignored without making the command fail.
  const Parsed a = parse({"dbauthkey", "old", "new", "extra"});
  EXPECT_FALSE(a.u.databaseName.has());
  EXPECT_EQ(a.u.wordCount, 2);
  EXPECT_EQ(druargStatus(a.u), 0);

  // Commands that ignore whatever follows them. The words must neither cause a refusal nor leave a
  // message, or a harmless extra word would stop the command.
  for (const char* cmd : {"enablelargefiles", "dbdes", "zerostats", "increaseto", "viewB2"}) {
    const Parsed p = parse({cmd, "anything", "at", "all"});
    EXPECT_EQ(druargStatus(p.u), 0) << cmd;
    EXPECT_TRUE(p.msgs.empty()) << cmd;
  }
  const Parsed x = parse({"idxdeactivate", "pub.ix"});
  EXPECT_NE(x.out.find("Idxdeactivate option is not supported."), std::string::npos) << x.out;
  // A null word changes nothing.
  dbutlctx u;
  // -1 is the code of a context that has read no word yet. It differs from the 0 of a refused
  // word, so the two states can be told apart.
  druarg(u, nullptr);
  EXPECT_EQ(u.commandCode, -1);
}

// An index list is kept to 300 characters. A longer word is refused, never
// cut: its first 300 name another table, index or description file.
TEST_F(CmdParse, IndexListIsBounded) {
  const std::string at300(kIndexListMax, 'x');
  // One character past the limit, the smallest length that must be refused; the expected message
  // accordingly speaks of 301 bytes.
  const std::string longName = at300 + "y";
  // The rows hold two or three words, and a null fills the shorter ones. The copying loop below
  // leaves it out, so the parser is never given it here. The pointers stay valid because longName
  // outlives the loop.
  const char* const longer[][3] = {{"idxbuild", "table", longName.c_str()},
                                   {"idxcheck", "table", longName.c_str()},
                                   {"bulkload", longName.c_str(), nullptr},
                                   {"idxblockreport", longName.c_str(), nullptr}};
  for (const auto& words : longer) {
    std::vector<const char*> w;
    for (const char* x : words)
      if (x != nullptr) w.push_back(x);
    const Parsed p = parse(w);
    EXPECT_LE(p.u.indexList.view().size(), kIndexListMax) << words[0];
    // Nothing at all may be stored. The size check above would also accept a name cut to 300, and
    // this line rules that out.
    EXPECT_FALSE(p.u.indexList.has()) << words[0];
    EXPECT_EQ(druargStatus(p.u), kCmdRefused) << words[0];
    EXPECT_NE(p.out.find("The value of " + std::string(words[0]) + " is 301 bytes long; it may be at most 300 bytes (17725)."),
              std::string::npos)
        << p.out;
  }
  // Exactly 300 characters must still be taken whole, which pins the limit from the other side.
  const Parsed fits = parse({"idxbuild", "table", at300.c_str()});
  EXPECT_EQ(str(fits.u.indexList), at300);
  EXPECT_NE(fits.u.commandCode, 0);
}

// The time syntax of roll forward, against Python's local-time conversion
// in this process's time zone.
TEST_F(CmdParse, RollForwardTimes) {
  const char* zone = std::getenv("TZ");
  // The zone is sent on standard input and set before the conversion, so that both sides count
  // from the same local time. The final -1 lets mktime itself decide whether summer time applies
  // on that date.
  const std::string expect = daktest::python(
      "import os, sys, time\n"
      "zone = sys.stdin.read()\n"
      "if zone:\n"
      "    os.environ['TZ'] = zone\n"
      "    time.tzset()\n"
      "print(int(time.mktime((2020,1,2,3,4,5,0,0,-1))))\n",
      zone ? zone : "");
  const Parsed ok = parse({"roll", "forward", "endtime", "2020:01:02:03:04:05", "verbose"});
  EXPECT_EQ(ok.u.tableCode, 3);
  EXPECT_EQ(druargStatus(ok.u), 0);
  // The words collect bits, here 4 + 1 + 16 = 21. The endtrans case further down ends with 4 + 2 =
  // 6, so the two kinds of end point are marked by different bits.
  EXPECT_EQ(ok.u.selectionBits, 4 | 1 | 16);
  // The newline is added because Python's print ends its line with one.
  EXPECT_EQ(std::to_string(ok.u.rfEndTime) + "\n", expect);
  // Leading zeros are optional: the short form must give the same time as the padded one.
  EXPECT_EQ(stringToTime("2020:1:2:3:4:5"), ok.u.rfEndTime);

  // Hides the outer Case by name within this test. The runCases call further down still builds the
  // outer type, because its parameter declares it.
  struct Case {
    const char* text;
    int msg;  // 0 accepted
  };
  // Each part has its own number: year 6637, month 6639, day 6643, hour 6646, minute 6648, second
  // 6651. A part that is missing is told like a bad one, so "2020" alone gives the month's 6639.
  // Too many digits count as bad too, as in "001". The year 2999 passes the year check, but the
  // time as a whole is refused with 6654.
  const Case cases[] = {
      {"1990:01:01:00:00:00", 0},   {"2020:12:31:23:59:59", 0},
      {"1989:12:31:23:59:59", 6637}, {"3001:01:01:00:00:00", 6637},
      {"20:01:02:03:04:05", 6637},    {"02020:1:2:3:4:5", 6637},
      {"", 6637},                     {":01:02:03:04:05", 6637},
      {"2020:13:02:03:04:05", 6639},  {"2020:0:02:03:04:05", 6639},
      {"2020:001:2:3:4:5", 6639},     {"2020", 6639},
      {"2020:01:32:03:04:05", 6643},  {"2020:01:00:03:04:05", 6643},
      {"2020:01:02:24:04:05", 6646},  {"2020:01:02:03:60:05", 6648},
      {"2020:01:02:03:04:60", 6651},  {"2020:01:02:03:04", 6651},
      {"2020:1:2:3:4:5x", 6651},      {"2020:1:2:3:4:5:6", 6651},
      {"2020:a1:02:03:04:05", 6639},  {"2020:01:02:03:04:05x", 6636},
      {"2999:01:01:00:00:00", 6654},
  };
  for (const Case& c : cases) {
    daktest::MsgMark mark;
    daktest::Captured cap;
    // Zero is the answer for a refused text, so a caller must test for it before using the time.
    // The earliest year accepted, 1990, lies well clear of it.
    const time_t t = stringToTime(c.text);
    const std::string out = cap.take();
    if (c.msg == 0) {
      EXPECT_NE(t, 0) << c.text;
      EXPECT_TRUE(mark.numbers().empty()) << c.text << out;
    } else {
      EXPECT_EQ(t, 0) << c.text;
      // A list of exactly one number: reading stops at the first bad part, so a text with several
      // faults is told only once.
      EXPECT_EQ(mark.numbers(), std::vector<int>{c.msg}) << c.text << out;
    }
  }

  // A bad time gives two messages in order, first 6637 for the year and then 417 for the refused
  // word. oplock and opunlock exclude each other in either order, and a transaction number must be
  // above 0 and may be given once.
  runCases({
      {{"roll", "forward", "endtime", "1989:01:01:00:00:00"}, 0, 3, 0, kCmdRefused, {6637, 417}},
      {{"roll", "forward", "oplock", "opunlock"}, 0, 3, 0, kCmdRefused, {417}},
      {{"roll", "opunlock", "oplock"}, 0, 3, 0, kCmdRefused, {417}},
      {{"roll", "forward", "endtrans", "1234", "retry"}, 3, 3, 0, 0, {}},
      {{"roll", "forward", "endtrans", "0"}, 0, 3, 0, kCmdRefused, {417}},
      {{"roll", "forward", "endtrans", "12", "13"}, 0, 3, 0, kCmdRefused, {417}},
      {{"roll", "forward", "5"}, 0, 3, 0, kCmdRefused, {417}},
  });
  const Parsed tr = parse({"roll", "forward", "endtrans", "1234"});
  EXPECT_EQ(tr.u.rfEndTrans, 1234);
  EXPECT_EQ(tr.u.selectionBits, 4 | 2);

  char digits[8];
  bool atEnd = false;
  // The result is the length of the part up to the colon, and atEnd tells whether the text ended
  // there. Here 4 digits are read and more follows, while "59" below ends the text.
  EXPECT_EQ(nextTimeComponent(digits, sizeof digits, "2020:01", &atEnd), 4);
  EXPECT_STREQ(digits, "2020");
  EXPECT_FALSE(atEnd);
  EXPECT_EQ(nextTimeComponent(digits, sizeof digits, "59", &atEnd), 2);
  EXPECT_TRUE(atEnd);
  // A colon straight away gives a length of 0, which lets a caller recognise an empty part.
  EXPECT_EQ(nextTimeComponent(digits, sizeof digits, ":5", &atEnd), 0);
  // The full length of 6 is returned although a buffer of 3 holds just two digits and the
  // terminator. The caller can thus see that a part was too long and not take "12" for the whole.
  EXPECT_EQ(nextTimeComponent(digits, 3, "123456", &atEnd), 6);
  EXPECT_STREQ(digits, "12");  // the buffer's room bounds the copy
}

// A word a command cannot run without is asked for once the words are read
// (the dispatcher does so before the open): bigrow's count, 6588 and 2; a
// count of 0 is a count.
TEST_F(CmdParse, AMissingWordIsToldBeforeTheOpen) {
  struct Case {
    std::vector<const char*> words;
    int status;
    std::vector<int> msgs;
  };
  const Case cases[] = {
      {{"bigrow"}, 2, {6588}},
      {{"bigrow", "0"}, 0, {}},
      {{"bigrow", "7"}, 0, {}},
      {{"biscan"}, 0, {}},
      {{"truncate", "bi"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.words[0]) + " " + std::to_string(c.words.size()));
    // Parsed before the mark is set, so that only what druargMissing itself issues is counted
    // below.
    Parsed p = parse(c.words);
    daktest::MsgMark mark;
    // Run after the parse and separate from druargStatus. "bigrow" with 0 must pass and "bigrow"
    // alone must not, so the check cannot treat a count of zero as one that was never given.
    EXPECT_EQ(druargMissing(p.u), c.status);
    EXPECT_EQ(mark.numbers(), c.msgs);
  }
}

// Words that end the process: status 2 for a negative bigrow count and an
// idxcompact utilisation outside 50..100, 4 for a replication word other
// than source or target.
TEST_F(CmdParse, WordsThatEndTheProcess) {
  struct Case {
    std::vector<const char*> words;
    int status;
    const char* text;
  };
  // A null text means that only the exit status is checked. The values 30 and 101 lie on either
  // side of the allowed range and bring different wording.
  const Case cases[] = {
      {{"bigrow", "-3"}, 2, nullptr},
      {{"idxcompact", "pub.ix", "30"}, 2, "Index utilization parameter must be greater"},
      {{"idxcompact", "pub.ix", "101"}, 2, "to 100"},
      {{"enablesitereplication", "sideways"}, kCmdRefused, nullptr},
      {{"disablesitereplication", "both"}, kCmdRefused, nullptr},
  };
  for (const Case& c : cases) {
    // druarg ends the process on these words, so it has to run in a child; called directly it
    // would end the test program and the remaining tests with it.
    auto r = daktest::runForked([&] {
      daktest::useBuiltMessagesWithHistory();
      dbutlctx u;
      for (const char* w : c.words) druarg(u, w);
      // Reached only if druarg returned for every word. The check below looks for this line, so a
      // word that was let through is noticed whatever status the child ends with.
      std::printf("NOT ENDED\n");
    });
    EXPECT_EQ(r.status, c.status) << c.words[0] << r.out;
    EXPECT_EQ(r.out.find("NOT ENDED"), std::string::npos) << r.out;
    if (c.text) {
      EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
  }
}

}  // namespace

}  // namespace cmdparse_test
