// The keyword tables of command words and tool words: each holds the rows
// the command line's grammar gives (word, shortest abbreviation, code), in
// the order its case-insensitive search needs; every word is found by its
// full name, and the abbreviations behave as the search decides.
#include "driver/commands/cmdwords.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/keyword.h"
#include "support/oracle.h"

namespace {

using namespace dak;

// One keyword table next to the rows it should hold. The tests that loop over tables() check the
// live rows against this text, against the required sort order, and through the two lookup
// functions, so a table listed there gets all of those checks.
struct Table {
  // Not just a label for failure messages: ShortestAbbreviations matches it against the table
  // names in its exception list, so the two spellings must agree.
  const char* name;
  // A view that owns no rows. The full-name test relies on this when it compares the pointer
  // lookupp returns with the address of a row reached through the span.
  std::span<const kwtbl> rows;
  // The order in this text does not matter to the comparison, because both sides are put into sets
  // first.
  const char* expected;  // "word shortest code; ..." in the grammar's order
};

// A keyword table is covered by the looping tests only if it has an entry here.
const std::vector<Table>& tables() {
  // Built on the first call and then shared, so each test iterates over the same entries and the
  // returned reference stays valid.
  static const std::vector<Table> t = {
    {"utcmds", kwspan(utcmds), "2phase 4 28; disablejta 10 88; indexcompact 11 51; aiarchive 9 123; disablekeyevents 12 139; indexmove 9 50; aiarchiver 10 124; disablejyrepl 13 58; iostats 4 38; aimage 6 1; disablesitereplication 15 58; iotest 4 37; aiverify 8 148; disptosscreatelimits 7 72; ixanalys 4 12; auditarchive 12 135; dump 4 46; language 4 11; auditload 9 136; dumpspecified 13 56; load 4 47; bigrow 4 43; enableauditing 11 73; mark 4 2; biscan 4 40; enableB2 8 155; mvschema 5 55; bulkload 4 21; enableFXIE 10 145; netisamtodf 4 30; busy 4 6; enableFXRE 10 59; rcodekey 4 25; chanalys 4 13; enableencryption 13 152; replstatus 10 137; cisamtodf 4 29; enablejta 9 87; revert 5 144; codepage-compiler 4 35; enablekeyevents 11 140; roll 4 3; collation-compiler 4 24; enablelargefiles 12 53; sequence 8 4; conv910 4 61; enablelargekeys 12 143; setareacreatelimit 9 67; convchar 4 33; enablejyrepl 12 57; setareatosslimit 9 66; convfile 8 34; enableseq64 11 142; setblobcreatelimit 9 69; dbanalys 4 9; enablesitereplication 14 57; setblobtosslimit 9 68; dbauthkey 4 26; enablestoredproc 16 150; settablecreatelimit 10 71; dbdes 5 64; epolicy 7 154; settabletosslimit 10 70; dbinitcrc 4 27; holder 4 15; shdump 4 19; dbipcs 4 16; idxactivate 5 132; tabanalys 4 36; dbrpr 4 17; idxanalys 7 12; tablemove 6 49; dbscan 4 41; idxblockreport 5 52; tast 4 42; describe 8 64; idxbuild 5 7; truncate 5 5; disableauditing 13 74; idxcheck 5 10; updateschema 12 48; disableB2 9 156; idxcompact 9 51; updatevst 9 44; disableFXIE 10 146; idxdeactivate 8 133; viewB2 6 158; disableFXRE 10 60; idxfix 4 39; wbreak-compiler 3 31; disableencryption 13 153; idxmove 6 50; word-rules 4 32; disablefr 9 58; increaseto 8 147; zerostats 9 141"},
    {"utaiOptns", kwspan(utaiOptns), "aioff 5 75; audit 5 1004; backedup 4 86; begin 5 76; blockdump 9 161; buffered 3 1002; empty 3 77; end 3 78; extent 3 1005; extract 7 79; full 4 80; list 4 81; new 3 82; query 5 83; scan 4 84; truncate 5 85; unbuffered 5 1003; verbose 4 1001"},
    {"aioffOptions", kwspan(aioffOptions), "keepaiw 5 8; openfile 5 16"},
    {"utaiVerifyOptns", kwspan(utaiVerifyOptns), "full 4 151; partial 7 149"},
    {"utaiArchiveOptns", kwspan(utaiArchiveOptns), "extent 6 130; nextextent 10 131"},
    {"utaiArchiverOptns", kwspan(utaiArchiverOptns), "disable 7 128; enable 6 129; end 3 126; setdir 6 127; setinterval 11 138; start 5 125"},
    {"ut2phaseOptns", kwspan(ut2phaseOptns), "begin 4 92; commit 4 93; end 3 94; modify 4 95; new 3 96; recover 4 97; scan 4 98"},
    {"utTruncOptns", kwspan(utTruncOptns), "areas 4 89; bi 2 91"},
    {"utIdxRprOptns", kwspan(utIdxRprOptns), "activeindexes 13 4; all 3 2048; areas 4 16384; inactiveindexes 15 8; schema 6 1; table 5 2"},
    {"utConvCharOptns", kwspan(utConvCharOptns), "analyze 4 100; charscan 8 100; convert 4 99"},
    {"biscanOptions", kwspan(biscanOptions), "check 5 159; display 7 160"},
    {"indexOptions", kwspan(indexOptions), "recs 4 2; refresh 3 4; useindex 3 1"},
    {"rfOptions", kwspan(rfOptions), "endtime 5 1; endtrans 5 2; forward 4 4; oplock 4 32; opunlock 4 64; retry 5 8; verbose 4 16"},
    {"queryOptions", kwspan(queryOptions), "all 3 1; extnum 6 9; name 4 4; sequence 3 2; size 4 5; startdate 5 8; status 6 3; type 4 6; used 4 7"},
    {"searchOptions", kwspan(searchOptions), "extnum 6 9; name 4 4; sequence 3 2"},
    {"epolicyOptions", kwspan(epolicyOptions), "area 4 16; autostart 9 8; index 5 32; info 4 256; keystore 8 512; lob 3 64; manage 6 1; master 6 128; scan 4 2; table 5 1024; view 4 4"},
    {"epolicySubOptions", kwspan(epolicySubOptions), "admin 5 11; adminphrase 11 9; cipher 6 1; decrypt 6 2; disable 6 12; encrypt 6 3; rebind 5 7; reconstruct 11 6; rekey 5 4; update 6 5; user 4 10; userphrase 10 8"},
    {"prutoptns", kwspan(prutoptns), "activeindexes 13 4; all 3 2048; analyze 4 256; areas 4 16384; begin 4 8; bi 2 1024; build 4 1; canada 4 1; charscan 8 8448; commit 4 2; convert 4 512; danish 4 2; deactivateidx 13 512; dutch 4 1; end 3 32; english 4 1; finnish 4 3; french 4 1; german 4 1; ibm850 6 2048; inactiveindexes 15 8; indexarea 9 256; indexes 4 2; iso8859-1 9 1024; italian 4 1; modify 4 16; new 3 64; norwegian 4 2; recover 4 4; scan 4 1; schema 6 1; source 6 1; spanish 4 1; swedish 4 3; swiss 4 1; table 5 2; target 6 2; undefined 9 4096; user-defined 4 4"},
    {"mvdbcmds", kwspan(mvdbcmds), "cmpdb 5 104; dakbkup 7 102; dakcopy 7 101; dakdel 6 105; daklog 6 134; dakrest 7 103; dakstrct 7 106; zudoraz 7 102; devorar 7 103"},
    {"mvstrctcmds", kwspan(mvstrctcmds), "add 3 112; addonline 6 121; builddb 5 117; cluster 5 116; create 5 107; list 4 109; dakdel 6 105; rbcreate 5 108; remove 5 113; reorder 5 114; repaire 5 115; statistics 5 111; unlock 5 110"},
    {"extTypeOptions", kwspan(extTypeOptions), "ai 2 1; bi 2 2; d 1 3; e 1 4; tl 2 5"},
    {"cmpdbOptions", kwspan(cmpdbOptions), "-l 2 2; -l2 3 3; -t 2 1"},
  };
  return t;
}

using Row = std::tuple<std::string, int, int>;

// Cuts the text at semicolons, then reads three whitespace-separated fields from each piece, which
// also drops the blank after a semicolon. "ai 2 1; bi 2 2" gives {"ai", 2, 1} and {"bi", 2, 2}. A
// word therefore cannot contain a blank or a semicolon, and a row written twice collapses into
// one.
std::set<Row> parseRows(const std::string& text) {
  std::set<Row> out;
  std::stringstream ss(text);
  std::string cell;
  while (std::getline(ss, cell, ';')) {
    std::stringstream cs(cell);
    std::string w;
    // The zeros are what a cell with missing numbers ends up with, so a mistyped cell shows up as
    // a row that does not match instead of holding indeterminate values.
    int m = 0, c = 0;
    cs >> w >> m >> c;
    out.insert({w, m, c});
  }
  return out;
}

TEST(CmdWords, EveryTableHoldsItsRowsInSearchOrder) {
  for (const Table& t : tables()) {
    std::set<Row> have;
    for (const kwtbl& r : t.rows) {
      // The name is copied into a std::string, so rows compare by their characters and not by
      // pointer.
      have.insert({r.name, r.min_abbrev, r.code});
      // The expected text has no column for flags, so they are checked here on their own.
      EXPECT_EQ(r.flags, 0) << t.name << " " << r.name;
    }
    // The set silently drops an identical row, so without this check a repeat would pass the
    // comparison below: three rows with one repeated leave a set of two.
    EXPECT_EQ(have.size(), t.rows.size()) << t.name << ": a row is repeated";
    // Equality of the sets fails in both directions, on a row the table lacks and on one it has in
    // excess.
    EXPECT_EQ(have, parseRows(t.expected)) << t.name;
    // The set comparison has lost the table's order, so the order is checked on the span itself.
    // The binary search depends on it.
    EXPECT_TRUE(kwsorted(t.rows, KW_NOCASE)) << t.name;
  }
  // These literal counts do not come from the expected text, so a row removed from both the table
  // and the text is still noticed.
  EXPECT_EQ(std::size(utcmds), 96u);
  EXPECT_EQ(std::size(utaiOptns), 18u);
  EXPECT_EQ(std::size(prutoptns), 39u);
}

// A second opinion on the order that does not use kwsorted. The names go to Python one per line,
// each table closed by a line "--"; the script sorts each block by its upper-case bytes and writes
// it back in the same framing. The output equals the input only if each table was already sorted.
TEST(CmdWords, OrderAgreesWithPythonUpperCaseSort) {
  std::string names;
  for (const Table& t : tables()) {
    for (const kwtbl& r : t.rows) names += std::string(r.name) + "\n";
    // The script splits on this mark, so a keyword ending in "--" would break the framing. Words
    // such as "-l" and "-t" do not.
    names += "--\n";
  }
  const std::string sorted = daktest::python(
      "import sys\n"
      "out=[]\n"
      "for block in sys.stdin.read().split('--\\n')[:-1]:\n"
      "    n=block.split('\\n')[:-1]\n"
      "    out.append(''.join(x+'\\n' for x in sorted(n,key=lambda s:s.upper().encode('latin-1'))))\n"
      "sys.stdout.write(''.join(b+'--\\n' for b in out))\n",
      names);
  EXPECT_EQ(sorted, names);
}

TEST(CmdWords, EveryWordIsFoundByItsFullNameInAnyCase) {
  for (const Table& t : tables()) {
    for (const kwtbl& r : t.rows) {
      // Compares addresses, not codes, because synonyms share a code: dakbkup and zudoraz both
      // give 102, and a code check could not tell which row was found.
      EXPECT_EQ(lookupp(r.name, t.rows, KW_NOCASE), &r) << t.name << " " << r.name;
      std::string upper(r.name);
      // The cast to unsigned char is needed because std::toupper is undefined for negative values
      // other than EOF, which a plain char may hold.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(utlookup(upper, t.rows), r.code) << t.name << " " << upper;
    }
  }
}

// Each word cut to its shortest abbreviation finds its own row, except where
// the binary search meets another row that accepts the word first (or
// passes the row by): those are listed with what they find.
TEST(CmdWords, ShortestAbbreviations) {
  // Keyed by table as well as abbreviation, since the same abbreviation can occur in several
  // tables with different codes.
  struct Exception {
    const char* table;
    const char* abbrev;
    int code;  // what the search finds; 0 nothing
  };
  // Cut to four bytes, conv910 and convchar are both "conv", so the first entry leaves conv910's
  // own code 61 unchanged and replaces convchar's 33. In the second, indexes would accept "inde",
  // but indexarea needs all nine of its bytes and "inde" sorts before it, so the search moves
  // towards earlier rows while indexes lies after it.
  const std::vector<Exception> exceptions = {
      {"utcmds", "conv", 61},    // conv910 and convchar both accept "conv"
      {"prutoptns", "inde", 0},  // the search turns away at indexarea
  };
  for (const Table& t : tables()) {
    for (const kwtbl& r : t.rows) {
      // Takes the first min_abbrev bytes, "clust" for cluster with 5. The length must not exceed
      // the name's, or the constructor would read past its end.
      const std::string ab(r.name, r.min_abbrev);
      int expect = r.code;
      for (const Exception& e : exceptions)
        if (std::string(e.table) == t.name && ab == e.abbrev) expect = e.code;
      EXPECT_EQ(utlookup(ab, t.rows), expect) << t.name << " " << ab;
      // One byte shorter is not this row any more.
      if (r.min_abbrev > 1) {
        // The guard above keeps one-byte abbreviations, such as "d" in extTypeOptions, from being
        // cut to an empty word.
        const kwtbl* shorter = lookupp(std::string(r.name, r.min_abbrev - 1), t.rows, KW_NOCASE);
        // Finding another row is allowed, so the test is for a different row and not for null:
        // "-l2" cut to "-l" finds the row "-l".
        EXPECT_NE(shorter, &r) << t.name << " " << r.name;
      }
    }
  }
}

TEST(CmdWords, ExamplesOfTheCommandLine) {
  struct Case {
    std::span<const kwtbl> table;
    const char* word;
    // The code utlookup should return, with 0 for no match. No row in these tables has code 0, so
    // the two cannot be confused.
    int code;
  };
  // A word must be a prefix of the name and reach its shortest length: truncate needs 5 bytes, so
  // "trunc" gives 5 and "trun" gives 0. "dumpspec" fails twice, being longer than dump and short
  // of the 13 bytes dumpspecified needs, and "aimagex" runs past the end of aimage. "epolicy
  // extra" still gives 154, so a blank ends the word.
  const Case cases[] = {
      {kwspan(utcmds), "idxanalys", 12},   {kwspan(utcmds), "ixanalys", 12},
      {kwspan(utcmds), "idxmove", 50},     {kwspan(utcmds), "indexmove", 50},
      {kwspan(utcmds), "idxcompact", 51},  {kwspan(utcmds), "indexcompact", 51},
      {kwspan(utcmds), "dbdes", 64},       {kwspan(utcmds), "describe", 64},
      {kwspan(utcmds), "disablefr", 58},   {kwspan(utcmds), "disablejyrepl", 58},
      {kwspan(utcmds), "enableFXRE", 59},  {kwspan(utcmds), "ENABLEfxre", 59},
      {kwspan(utcmds), "truncate", 5},     {kwspan(utcmds), "trunc", 5},
      {kwspan(utcmds), "trun", 0},         {kwspan(utcmds), "wbr", 31},
      {kwspan(utcmds), "dump", 46},        {kwspan(utcmds), "dumpspec", 0},
      {kwspan(utcmds), "aimag", 0},        {kwspan(utcmds), "aimagex", 0},
      {kwspan(utcmds), "", 0},             {kwspan(utcmds), "epolicy extra", 154},
      // Tool words: zudoraz and devorar with the abbreviations of their
      // synonyms dakbkup and dakrest.
      {kwspan(mvdbcmds), "zudoraz", 102},  {kwspan(mvdbcmds), "devorar", 103},
      {kwspan(mvdbcmds), "dakbkup", 102},  {kwspan(mvdbcmds), "dakrest", 103},
      {kwspan(mvdbcmds), "ZUDORAZ", 102},  {kwspan(mvdbcmds), "zudora", 0},
      {kwspan(mvdbcmds), "devora", 0},     {kwspan(mvdbcmds), "dakstr", 0},
      {kwspan(mvdbcmds), "dakstrct", 106}, {kwspan(mvdbcmds), "cmpdb", 104},
      {kwspan(mvdbcmds), "-db", 0},
      // "repaire" accepts "repair"; "add" and "addonline" part at 6 bytes.
      {kwspan(mvstrctcmds), "repair", 115}, {kwspan(mvstrctcmds), "add", 112},
      {kwspan(mvstrctcmds), "addonl", 121}, {kwspan(mvstrctcmds), "addon", 0},
      {kwspan(extTypeOptions), "d", 3},     {kwspan(extTypeOptions), "a", 0},
      {kwspan(cmpdbOptions), "-l2", 3},     {kwspan(cmpdbOptions), "-L", 2},
      {kwspan(utaiOptns), "backedup", 86},  {kwspan(utaiOptns), "back", 86},
      {kwspan(utTruncOptns), "bi", 91},     {kwspan(utTruncOptns), "area", 89},
      {kwspan(prutoptns), "iso8859-1", 1024}, {kwspan(prutoptns), "charscan", 8448},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utlookup(c.word, c.table), c.code) << c.word;
  }
}

}  // namespace
