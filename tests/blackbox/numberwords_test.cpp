// Numbers typed as command words and as the backup tool's option values are
// read whole, as the startup options read theirs: a number past 32 bits
// wrapped onto another (4294967297 was 1) and a word with more than digits
// gave its digits (10x was 10), so a typo backed up with another volume
// size or blocking factor, or named another extent, than the one typed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"

using daktest::InstallTree;
using daktest::RunResult;

namespace numberwords_test {

namespace {

bool has(const RunResult& r, const std::string& text) {
  return all(r).find(text) != std::string::npos;
}

std::string range(const std::string& value, const std::string& of, long low, long high) {
  return "The value " + value + " of " + of + " is outside the range " + std::to_string(low) +
         " to " + std::to_string(high) + " (17104).";
}

std::string notANumber(const std::string& of) { return of + " needs a number (11996)."; }

}  // namespace

TEST(NumberWords, BackupOptionValuesAreReadWhole) {
  InstallTree t;
  const std::string dev = t.work() + "/db.bk";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"zudoraz", "-bf", "4294967297", "db", dev}, range("4294967297", "-bf", -2147483648, 2147483647)},
      {{"zudoraz", "-bf", "10x", "db", dev}, notANumber("-bf")},
      {{"zudoraz", "-vs", "4294967297", "db", dev}, range("4294967297", "-vs", -2147483648, 2147483647)},
      {{"zudoraz", "-vs", "10x", "db", dev}, notANumber("-vs")},
      // An option in the value's place was taken for 0 and dropped.
      {{"zudoraz", "-vs", "-com", "db", dev}, notANumber("-vs")},
      {{"zudoraz", "-io", "4294967297", "db", dev}, range("4294967297", "-io", -2147483648, 2147483647)},
      {{"zudoraz", "-io", "5k", "db", dev}, notANumber("-io")},
      {{"zudoraz", "-red", "4294967297", "db", dev}, range("4294967297", "-red", -2147483648, 2147483647)},
      {{"zudoraz", "-red", "10x", "db", dev}, notANumber("-red")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = t.dbutil(c.args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(r, c.says)) << all(r);
    EXPECT_TRUE(has(r, "(8563)")) << all(r);
    EXPECT_FALSE(has(r, "Zudoraz")) << all(r);  // the row was never reached
  }
  // Whole numbers in range still reach the backup's row.
  const RunResult ok = t.dbutil({"zudoraz", "-bf", "34", "-vs", "35", "-io", "10", "-red", "2", "db", dev});
  EXPECT_EQ(ok.status, 4) << all(ok);
  EXPECT_TRUE(has(ok, "Zudoraz")) << all(ok);
}

// The crash tests' write count -Z, before the tool word and among the
// backup's and the restore's options, is read whole too: read by its
// leading digits or skipped unread, 4294967297 crashed at write 1 and a
// missing value or an option in its place was taken for 0.
TEST(NumberWords, CrashWriteCountsAreReadWhole) {
  InstallTree t;
  const std::string dev = t.work() + "/db.bk";
  struct Case {
    std::vector<std::string> args;
    std::string says;
    bool backup;  // the backup's refusal follows
  };
  const Case cases[] = {
      {{"-Z", "4294967297", "daklog", "db"}, range("4294967297", "-Z", 0, 2147483647), false},
      {{"-Z", "5x", "dakstrct", "create", "db"}, notANumber("-Z"), false},
      {{"-Z", "-relative", "daklog", "db"}, notANumber("-Z"), false},
      {{"zudoraz", "-Z", "4294967297", "db", dev}, range("4294967297", "-Z", 0, 2147483647), true},
      {{"zudoraz", "-Z", "3x", "db", dev}, notANumber("-Z"), true},
      {{"zudoraz", "-estimate", "db", "-Z"}, notANumber("-Z"), true},
      {{"zudoraz", "-estimate", "db", "-vs"}, notANumber("-vs"), true},
      {{"devorar", "-Z", "4294967297", "db", dev}, range("4294967297", "-Z", 0, 2147483647), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const RunResult r = t.dbutil(c.args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(r, c.says)) << all(r);
    EXPECT_EQ(has(r, "(8563)"), c.backup) << all(r);
    EXPECT_FALSE(has(r, "is not available")) << all(r);  // no row was reached
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-Z", "3", "zudoraz", "db", dev}, {"zudoraz", "-Z", "3", "db", dev}}) {
    const RunResult ok = t.dbutil(args);
    EXPECT_EQ(ok.status, 4) << all(ok);
    EXPECT_TRUE(has(ok, "Zudoraz")) << all(ok);
  }
}

TEST(NumberWords, CommandWordNumbersAreReadWhole) {
  InstallTree t;
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  const Case cases[] = {
      {{"aimage", "empty", "4294967297"}, range("4294967297", "aimage", 0, 2147483647)},
      {{"aimage", "blockdump", "65543"}, range("65543", "aimage", 0, 32767)},
      {{"aimage", "blockdump", "7x"}, notANumber("aimage")},
      {{"2phase", "commit", "4294967308"}, range("4294967308", "2phase", -2147483648, 2147483647)},
      {{"2phase", "scan", "7x"}, notANumber("2phase")},
      {{"idxactivate", "pub.ix", "recs", "65536"}, range("65536", "idxactivate", 0, 32767)},
      {{"idxactivate", "pub.ix", "refresh", "60s"}, notANumber("idxactivate")},
      {{"aiarchiver", "setinterval", "120s"}, notANumber("aiarchiver")},
      {{"aiarchiver", "setinterval", "4294967416"}, range("4294967416", "aiarchiver", 0, 2147483647)},
      {{"word-rules", "3x"}, notANumber("word-rules")},
      {{"roll", "forward", "endtrans", "4294967297"}, range("4294967297", "roll", -2147483648, 2147483647)},
      {{"aimage", "query", "all", "by", "extnum", "3x"}, notANumber("aimage")},
      {{"aimage", "query", "all", "by", "sequence", "4294967297"},
       range("4294967297", "aimage", -2147483648, 2147483647)},
      {{"word-rules", "4294967299"}, range("4294967299", "word-rules", 0, 2147483647)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {"demo", "-C"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 4) << all(r);
    EXPECT_TRUE(has(r, c.says)) << all(r);
  }
  // idxcompact's utilisation ends the run, as one outside 50..100 does.
  const RunResult wrapped = t.dbutil({"demo", "-C", "idxcompact", "pub.ix", "4294967346"});
  EXPECT_EQ(wrapped.status, 2) << all(wrapped);
  EXPECT_TRUE(has(wrapped, range("4294967346", "idxcompact", -2147483648, 2147483647))) << all(wrapped);
  const RunResult junk = t.dbutil({"demo", "-C", "idxcompact", "pub.ix", "60%"});
  EXPECT_EQ(junk.status, 2) << all(junk);
  EXPECT_TRUE(has(junk, notANumber("idxcompact"))) << all(junk);
}

}  // namespace numberwords_test
