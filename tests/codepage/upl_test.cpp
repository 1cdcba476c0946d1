// Tests of the collation and word-rule compilers: the bytes of the
// collation file and of both word-rules forms (against layouts packed by
// Python's struct), the definition language (symbols, hexadecimal numbers,
// words with "-", characters, comments), the token and definition errors
// with their messages and lines, the completeness checks, classes taken
// from a code page, the safe write (no file after a failure, an old file
// left as it was), the lines printed for a word-rules file, and a compiled
// collation loaded by the V6 collation loader.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/collate.h"
#include "codepage/cptest.h"
#include "codepage/langtab.h"
#include "codepage/upl.h"
#include "codepage/upl_int.h"
#include "driver/options/argglobals.h"
#include "driver/dbctl.h"
#include "runtime/procglobals.h"
#include "runtime/fileio.h"
#include "runtime/itemstack.h"
#include "support/oracle.h"

namespace dak {
namespace {

using daktest::CapturedMsgs;
using daktest::MsgCapture;

using Table = std::array<int, 256>;

// Builds a table by calling f for each code 0 to 255; the lambdas passed in capture nothing, so
// they convert to a plain function pointer. Results must stay in 0..255, because the oracles pack
// them with Python's bytes(), which raises an error for anything larger or negative.
Table tableOf(int (*f)(int)) {
  Table t{};
  for (int n = 0; n < 256; ++n) t[static_cast<size_t>(n)] = f(n);
  return t;
}

// Decimal values with a blank after each, including the last. The oracles read them with split(),
// which ignores the trailing blank.
std::string numbers(const Table& t) {
  std::string s;
  for (int v : t) s += std::to_string(v) + " ";
  return s;
}

// "name { v0, v1, ... }" with every value in decimal.
std::string tableText(const std::string& name, const Table& t) {
  // One table takes exactly four lines: the name, "{", all 256 values on a single line, and "}".
  // The expected line numbers in the error tests rest on this.
  std::string s = name + "\n{\n";
  for (size_t n = 0; n < t.size(); ++n) s += std::to_string(t[n]) + (n == 255 ? "\n" : ", ");
  return s + "}\n";
}

// In the order of the file: the table at index i starts at byte 6 + 256 * i. sampleTables()
// returns its tables in the same order, so an index means the same table in both.
const char* const kCollNames[4] = {"user_uppercase", "user_lowercase", "user_weight",
                                   "user_cs_weight"};

std::array<Table, 4> sampleTables() {
  // The four tables differ from one another, so a compiler that swapped two of them would fail the
  // layout test. The third gives a letter one weight in both cases ('a' and 'A' both 66) and wraps
  // 255 to 0; the fourth reverses the code order.
  return {tableOf([](int n) { return n >= 'a' && n <= 'z' ? n - 32 : n; }),
          tableOf([](int n) { return n >= 'A' && n <= 'Z' ? n + 32 : n; }),
          tableOf([](int n) { return n >= 'a' && n <= 'z' ? n - 32 + 1 : (n + 1) & 0xFF; }),
          tableOf([](int n) { return 255 - n; })};
}

// Leaves out the table with index skip; the default of -1 matches no index and gives all four.
std::string collationText(const std::array<Table, 4>& t, int skip = -1) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    if (i != skip) s += tableText(kCollNames[i], t[static_cast<size_t>(i)]);
  return s;
}

// Python's print ends its output with a newline, so the hex of the file gets one too before they
// are compared.
std::string hexOfFile(const std::string& bytes) { return daktest::hexOf(bytes) + "\n"; }

// The file layouts, packed by Python from the tables alone.
std::string oracleCollation(const std::array<Table, 4>& t) {
  // One line per table, which the script turns into 256 bytes each. Its header ">HBBH" is
  // big-endian without padding: 2 + 1 + 1 + 2 = 6 bytes, so the whole is 6 + 4 * 256 = 1030 bytes.
  std::string in;
  for (const Table& x : t) in += numbers(x) + "\n";
  return daktest::python(R"(
import struct, sys
tables = [bytes(int(v) for v in line.split()) for line in sys.stdin.read().splitlines()]
print((struct.pack('>HBBH', 6, 7, 0, 0) + b''.join(tables)).hex())
)",
                         in);
}

// The values of a long-form word-rules file as a test expects them. The defaults are version 9,
// type 0, no classes and no multi-byte entries; oracleLong() packs it.
struct LongForm {
  std::string name, codePage;
  int version = 9, type = 0;
  Table attr{};
  std::vector<std::pair<int, int>> mbyte;  // in the order given
};

std::string oracleLong(const LongForm& f) {
  // The script picks its input by line number, so each field has its own line even when empty.
  // Without multi-byte entries the sixth line is blank and the script leaves the entry block out.
  std::string in = f.name + "\n" + f.codePage + "\n" + std::to_string(f.version) + "\n" +
                   std::to_string(f.type) + "\n" + numbers(f.attr) + "\n";
  for (const auto& e : f.mbyte) in += std::to_string(e.first) + ":" + std::to_string(e.second) + " ";
  // The fixed part is 6 + 20 + 20 + 2 + 10 + 256 = 314 bytes, with the class table at offset 58.
  // The length field leaves out the 6-byte header, hence 308. Entries add a 4-byte count block and
  // 4 bytes each, sorted by code. "20s" cuts a longer name and fills a shorter one with NULs.
  return daktest::python(R"(
import struct, sys
lines = sys.stdin.read().split('\n')
name, cp = lines[0].encode(), lines[1].encode()
version, typ = int(lines[2]), int(lines[3])
attr = bytes(int(v) for v in lines[4].split())
mb = [tuple(int(v) for v in p.split(':')) for p in lines[5].split()]
mb.sort(key=lambda e: (e[0] << 16) | e[1])
length = 308 + (4 * len(mb) + 4 if mb else 0)
out = struct.pack('>HBBH20s20sH10x256s', length, version, 0, 0, name, cp, typ, attr)
if mb:
    out += struct.pack('>HH', len(mb), 0) + b''.join(struct.pack('>HH', c, k) for c, k in mb)
print(out.hex())
)",
                         in);
}

std::string oracleShort(int format, const Table& attr, const std::string& name,
                        const std::string& codePage) {
  // The short form is 6 + 256 = 262 bytes, 282 with a name and 302 with a code page after it. The
  // code page is packed only when there is a name, so a code page alone still gives 262 bytes.
  return daktest::python(R"(
import struct, sys
lines = sys.stdin.read().split('\n')
out = struct.pack('>HBBH256s', 6, int(lines[0]), 0, 0, bytes(int(v) for v in lines[1].split()))
if lines[2]:
    out += struct.pack('20s', lines[2].encode())
    if lines[3]:
        out += struct.pack('20s', lines[3].encode())
print(out.hex())
)",
                         std::to_string(format) + "\n" + numbers(attr) + "\n" + name + "\n" +
                             codePage + "\n");
}

// The compilers write into the current directory: each test runs in its
// scratch directory.
class Upl : public daktest::CpTest {
 protected:
  void SetUp() override {
    // The base class comes first because dir is used just below. The old working directory is
    // saved before the change so that TearDown can go back to it.
    daktest::CpTest::SetUp();
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    // Goes back before the base class's TearDown runs, so that the process is no longer inside the
    // scratch directory by then.
    ASSERT_EQ(::chdir(cwd_), 0);
    daktest::CpTest::TearDown();
  }
  // Compiles text as a collation and returns the compiler's result, 0 for success. The capture
  // lasts only for this call and *msgs is overwritten, so one CapturedMsgs can serve several calls
  // and holds the messages of the latest.
  int coll(const std::string& text, CapturedMsgs* msgs = nullptr) {
    write("coll.def", text);
    MsgCapture cap;
    const int rc = uplang_compiler(nullptr, path("coll.def").c_str());
    if (msgs) *msgs = cap.msgs;
    return rc;
  }
  // The same for word rules: n becomes the suffix of the output, dakword.n, and format goes to the
  // compiler as given. The messages of a successful run include the lines printed for the file.
  int words(const std::string& text, int n = 3, int format = kWordRulesFormat,
            CapturedMsgs* msgs = nullptr) {
    write("words.def", text);
    MsgCapture cap;
    const int rc = upword(nullptr, path("words.def").c_str(), n, format);
    if (msgs) *msgs = cap.msgs;
    return rc;
  }
  // Names in the scratch directory other than the definitions.
  std::vector<std::string> outputs() const {
    std::vector<std::string> v;
    DIR* d = ::opendir(dir.c_str());
    // When the directory can't be opened the condition gives null at once, so readdir is never
    // called on a null handle.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      const std::string n = e->d_name;
      // The size test must come before substr: for a shorter name, size() - 4 would wrap round and
      // substr would throw. Everything else that isn't a definition is listed, so a temporary file
      // left behind by a compile shows up in the comparisons.
      if (n != "." && n != ".." && n.size() > 4 && n.substr(n.size() - 4) != ".def") v.push_back(n);
    }
    if (d) ::closedir(d);
    // readdir gives names in no fixed order; sorting lets tests compare with a literal list.
    std::sort(v.begin(), v.end());
    return v;
  }
  char cwd_[4096] = {};
};

// ---- the collation file ------------------------------------------------------------

TEST_F(Upl, CollationFileLayout) {
  // The tables are given in the order 3, 1, 0, 2, while the expected file has them as 0, 1, 2, 3.
  // For table 0 the name, some junk and "{" are written by hand, so substr(3) takes the leading
  // "\n{\n" off the text made for an empty name.
  const auto t = sampleTables();
  // Tables in another order than the file's, with tokens before "{" and
  // after the last value that are skipped.
  const std::string text = "/* user collation */ 17 'q' ;\n" + tableText(kCollNames[3], t[3]) +
                           tableText(kCollNames[1], t[1]) +
                           "user_uppercase ignored words ( {" +
                           tableText("", t[0]).substr(3) +
                           tableText(kCollNames[2], t[2]);
  CapturedMsgs msgs;
  ASSERT_EQ(coll(text, &msgs), 0) << ::testing::PrintToString(msgs.all);
  const std::string f = read("dakcoll.dat");
  ASSERT_EQ(f.size(), 1030u);
  EXPECT_EQ(hexOfFile(f), oracleCollation(t));
  EXPECT_TRUE(msgs.all.empty());
}

TEST_F(Upl, ValuesSymbolsAndSeparators) {
  // Every kind of value and separator in one table: hexadecimal, decimal,
  // characters, symbols (the first that equals or begins the word wins,
  // without regard to case), a word with "-" in it, and any punctuation
  // between values.
  std::string body = "#define A 0x41\n#define AB 7\n#define 1-2 0x12\n#define big 255\n";
  Table want{};
  std::string values;
  const char* const seps[] = {",", ";", "=", "[", "]", "(", ")", "#", "/", "{"};
  // n % 6 chooses the kind of value and n % 10 the separator, so the two cycles mix. For n = 92
  // the value is a quoted backslash, expected as 92: a backslash escapes nothing inside quotes.
  for (int n = 0; n < 256; ++n) {
    std::string v;
    switch (n % 6) {
      // The high digit is written in lower case and the low one in upper case, so both spellings
      // of hexadecimal digits are read: n = 0xAE gives 0xaE.
      case 0: v = "0x" + std::string(1, "0123456789abcdef"[n >> 4]) + "0123456789ABCDEF"[n & 15]; want[static_cast<size_t>(n)] = n; break;
      case 1: v = std::to_string(n); want[static_cast<size_t>(n)] = n; break;
      case 2: v = "'" + std::string(1, static_cast<char>(n)) + "'"; want[static_cast<size_t>(n)] = n; break;
      case 3: v = n % 12 == 3 ? "AB" : "ab_anything"; want[static_cast<size_t>(n)] = 0x41; break;
      case 4: v = "1-2"; want[static_cast<size_t>(n)] = 0x12; break;
      default: v = "BIGGER"; want[static_cast<size_t>(n)] = 255; break;
    }
    // A blank or a newline follows each separator, so "/" can't run into the next token. The 256th
    // value has no separator after it, only the closing brace.
    values += v + (n == 255 ? "" : std::string(" ") + seps[n % 10] + (n % 7 == 0 ? "\n" : " "));
  }
  const auto t = sampleTables();
  // user_weight is given here by hand, so collationText() leaves out index 2; a complete set is
  // needed for a file to be written.
  const std::string text = body + "user_weight {" + values + "}\n" + collationText(t, 2);
  CapturedMsgs msgs;
  ASSERT_EQ(coll(text, &msgs), 0) << ::testing::PrintToString(msgs.all);
  const std::string f = read("dakcoll.dat");
  ASSERT_EQ(f.size(), 1030u);
  for (int n = 0; n < 256; ++n)
    EXPECT_EQ(static_cast<uint8_t>(f[518 + static_cast<size_t>(n)]), want[static_cast<size_t>(n)])
        << "code " << n;
}

TEST_F(Upl, MissingTableNamesTheFirstOneAndWritesNothing) {
  const auto t = sampleTables();
  for (int skip = 0; skip < 4; ++skip) {
    CapturedMsgs msgs;
    // Each round leaves out one table and expects its name in message 8531. The empty definition
    // below lacks all four, and there the first in file order is the one named.
    EXPECT_EQ(coll(collationText(t, skip), &msgs), 1);
    ASSERT_TRUE(msgs.has(8531)) << skip;
    EXPECT_NE(msgs.text(8531).find(kCollNames[skip]), std::string::npos) << msgs.text(8531);
    EXPECT_FALSE(exists("dakcoll.dat"));
  }
  CapturedMsgs msgs;
  EXPECT_EQ(coll("", &msgs), 1);
  EXPECT_NE(msgs.text(8531).find("user_uppercase"), std::string::npos);
}

// ---- errors ---------------------------------------------------------------------------

struct ErrorCase {
  const char* what;
  std::string text;  // appended to a complete definition's first table
  int message;
  int line;          // expected line in the message, 0: not checked
};

TEST_F(Upl, DefinitionErrors) {
  const auto t = sampleTables();
  const std::string full = collationText(t);  // 4 tables of 258 lines
  auto cut = [&](int values) {               // user_uppercase with `values` values
    std::string s = "user_uppercase\n{\n";
    for (int n = 0; n < values; ++n) s += "1,\n";
    return s;
  };
  const ErrorCase cases[] = {
      {"end inside a comment", full + "/* open", 1852, 0},
      {"end inside a table", cut(10), 1852, 0},
      {"end before the opening brace", "user_uppercase junk", 1852, 0},
      {"end inside a quote", full + "'", 1852, 0},
      {"end after a quoted character", full + "'a", 1852, 0},
      {"character that begins no token", full + "\n\n@", 1854, 19},
      {"dollar sign inside a table", cut(3) + "$", 1854, 6},
      {"closing quote missing", full + "'ab'", 1855, 0},
      {"punctuation in place of a value", cut(5) + ",", 1856, 8},
      {"closing brace in place of the 256th value", cut(255) + "}", 1856, 0},
      {"closing brace after fewer values", "user_uppercase { 1, 2, 3 }", 1856, 1},
      {"value above 255", cut(1) + "256,", 1856, 0},
      {"word no symbol begins", cut(2) + "nosuch", 1853, 5},
      {"table name of the other list", "word_attr { }", 1853, 1},
      {"define without a number", "#define X Y", 1849, 1},
      {"define with a character", "\n#define X 'a'", 1849, 2},
      {"define misspelt", "#defin X 1", 1849, 1},
      {"define of a number", "#define 5 5", 1849, 1},
      {"define at the end of the file", "#define X", 1849, 0},
  };
  for (const ErrorCase& c : cases) {
    CapturedMsgs msgs;
    EXPECT_EQ(coll(c.text, &msgs), 1) << c.what;
    ASSERT_TRUE(msgs.has(c.message)) << c.what << ": " << ::testing::PrintToString(msgs.all);
    if (c.line) {
      EXPECT_NE(msgs.text(c.message).find(" " + std::to_string(c.line)), std::string::npos)
          << c.what << ": " << msgs.text(c.message);
    }
    EXPECT_FALSE(exists("dakcoll.dat")) << c.what;
    // Stronger than the check above: a temporary file left under another name would be listed as
    // well.
    EXPECT_EQ(outputs(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(Upl, CharacterErrorNamesCodeCharacterAndLine) {
  CapturedMsgs msgs;
  EXPECT_EQ(coll("\n\n  @", &msgs), 1);
  EXPECT_EQ(msgs.text(1854), "The character 64 (@) is not valid on line 3 (1854).");
  EXPECT_EQ(coll("user_weight { 1, 2, fred", &msgs), 1);
  EXPECT_EQ(msgs.text(1853), "The symbol fred is not defined (line 1) (1853).");
}

TEST_F(Upl, TokenErrorAfterCompleteTablesStillFails) {
  // What follows a bad token is never read, so the file is not written
  // even though every table was given before it.
  const auto t = sampleTables();
  CapturedMsgs msgs;
  EXPECT_EQ(coll(collationText(t) + "@ user_uppercase", &msgs), 1);
  EXPECT_TRUE(msgs.has(1854));
  EXPECT_FALSE(exists("dakcoll.dat"));
}

TEST_F(Upl, SymbolTableFull) {
  // Without an allocated item stack the capacity is that of a fresh stack
  // of the configured size: (9 KB - 16 - 1024) / 24 = 340 names.
  ASSERT_EQ(stackptr, nullptr);
  const int32_t saved = argstk;
  // 9 * 1024 - 16 - 1024 = 8176 bytes, and 8176 / 24 gives 340 whole entries. The definitions run
  // up to 339, above the 255 a table value may have: the range isn't checked when a symbol is
  // defined, and none of these is used in a table.
  argstk = 9;
  std::string defs;
  for (int n = 0; n < 340; ++n) defs += "#define S" + std::to_string(n) + " " + std::to_string(n) + "\n";
  const auto t = sampleTables();
  CapturedMsgs msgs;
  EXPECT_EQ(coll(defs + collationText(t), &msgs), 0) << ::testing::PrintToString(msgs.all);
  EXPECT_EQ(coll(defs + "#define S340 1\n" + collationText(t), &msgs), 1);
  EXPECT_TRUE(msgs.has(1850));
  EXPECT_NE(msgs.text(1850).find("line 341"), std::string::npos) << msgs.text(1850);
  // The setting is global, so it must be put back for later tests. Only EXPECT checks stand
  // between the change and this line, so a failed check can't return early and skip it.
  argstk = saved;
}

TEST_F(Upl, FailureLeavesTheOldFileAndNoTemporary) {
  // Both outputs start with text that no compile could produce, so any write to them would show.
  // The collation then fails on too few values and the word rules on a class given twice for 'a'.
  write("dakcoll.dat", "old collation");
  write("dakword.3", "old rules");
  CapturedMsgs msgs;
  EXPECT_EQ(coll("user_uppercase { 1, 2 }", &msgs), 1);
  EXPECT_EQ(read("dakcoll.dat"), "old collation");
  EXPECT_EQ(words("word_attr { 'a', LETTER, 'a', DIGIT }", 3, kWordRulesFormat, &msgs), 1);
  EXPECT_EQ(read("dakword.3"), "old rules");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"dakcoll.dat", "dakword.3"}));
  // A successful compile replaces it.
  ASSERT_EQ(coll(collationText(sampleTables())), 0);
  EXPECT_EQ(read("dakcoll.dat").size(), 1030u);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"dakcoll.dat", "dakword.3"}));
}

TEST_F(Upl, OutputPermissionsFollowTheUmask) {
  // With a mask of 027 a file asked for as 0666 comes out as 0640. An output that kept the 0600 of
  // a typical temporary file would fail here. The old mask is set back before the first ASSERT,
  // which could return from the test.
  const mode_t old = ::umask(027);
  const int rc = coll(collationText(sampleTables()));
  ::umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path("dakcoll.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Upl, UnreadableDefinitionOrOutput) {
  // One capture covers both compiles, so the compiler is called directly here; coll() would open a
  // capture of its own.
  MsgCapture cap;
  EXPECT_EQ(uplang_compiler(nullptr, path("missing.def").c_str()), 1);
  EXPECT_NE(cap.msgs.text(1846).find("missing.def"), std::string::npos);
  // A directory in the output's place cannot be replaced.
  ASSERT_EQ(::mkdir(path("dakcoll.dat").c_str(), 0755), 0);
  write("coll.def", collationText(sampleTables()));
  // Renaming a file onto a directory fails, so this compile gets as far as its output and then
  // reports 1295. The directory is the only name left: nothing temporary remains.
  EXPECT_EQ(uplang_compiler(nullptr, path("coll.def").c_str()), 1);
  EXPECT_TRUE(cap.msgs.has(1295));
  EXPECT_EQ(outputs(), std::vector<std::string>{"dakcoll.dat"});
}

// A definition kept under the output's own name, in any spelling, is
// refused before anything is written: the output would take its place and
// the source would be gone.
TEST_F(Upl, ADefinitionUnderTheOutputsNameIsRefusedAndKept) {
  const std::string collation = collationText(sampleTables());
  const std::string rules = "word_attr { 'a', LETTER }\n";
  struct Case {
    const char* file;    // the definition's name in the scratch folder
    std::string given;   // as the command names it
    bool words;
  };
  // Plain, "./", absolute and doubled-slash spellings all lead to the same file, so comparing the
  // names as text wouldn't be enough. The word-rules cases use the suffix 3 because the compiler
  // is called with that number below.
  const Case cases[] = {
      {"dakcoll.dat", "dakcoll.dat", false},
      {"dakcoll.dat", "./dakcoll.dat", false},
      {"dakcoll.dat", path("dakcoll.dat"), false},
      {"dakword.3", "dakword.3", true},
      {"dakword.3", path(".//dakword.3"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string text = c.words ? rules : collation;
    write(c.file, text);
    MsgCapture cap;
    const int rc = c.words ? upword(nullptr, c.given.c_str(), 3, kWordRulesFormat)
                           : uplang_compiler(nullptr, c.given.c_str());
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(cap.msgs.has(6047)) << ::testing::PrintToString(cap.msgs.all);
    // The definition must be unchanged byte for byte, and the next check shows that nothing else
    // was created.
    EXPECT_EQ(read(c.file), text);
    EXPECT_EQ(outputs(), std::vector<std::string>{c.file});
    // Each case needs an empty directory: a dakcoll.dat left here would appear in the list
    // expected for the dakword.3 cases.
    ASSERT_EQ(::unlink(c.file), 0);
  }
  // Under another name the same definitions compile.
  EXPECT_EQ(coll(collation), 0);
  EXPECT_EQ(words(rules), 0);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"dakcoll.dat", "dakword.3"}));
}

// Reads of a ".def" file fail with EIO after its first buffer.
int defReads = 0;
// Stands in for read() through utIo. It sees only a descriptor, so it finds the file's name
// through the link in /proc/self/fd and lets reads of other files go through.
ssize_t failingDefinitionRead(int fd, void* buf, size_t n) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = ::readlink(link, target, sizeof target - 1);
  // readlink doesn't end its result with a NUL, so the length it returns sets the size of the
  // string. If it fails the name is empty and the read goes through as usual.
  const std::string name(target, len > 0 ? static_cast<size_t>(len) : 0);
  // The counter is last in the condition, so it counts only reads of ".def" files. The first of
  // them succeeds; the second and later ones fail.
  if (name.size() > 4 && name.substr(name.size() - 4) == ".def" && ++defReads > 1) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, buf, n);
}

TEST_F(Upl, ReadErrorInTheDefinitionFailsTheCompile) {
  // The failed read comes between two groups: taking it for the end of the
  // file would write rules without the second group.
  const std::string text =
      "word_attr { 'a', LETTER }\n" + std::string(2000, ' ') + "\nwordrules-name = lost }\n";
  defReads = 0;
  utIo.read = failingDefinitionRead;
  CapturedMsgs msgs;
  const int rc = words(text, 3, kWordRulesFormat, &msgs);
  // The hook is removed before any check, so that neither the rest of this test nor a later one
  // reads through it.
  utIoReset();
  // Shows that the failing read was really reached; with a single read of the definition the test
  // would prove nothing.
  EXPECT_GT(defReads, 1);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(msgs.text(4773).find("words.def"), std::string::npos)
      << ::testing::PrintToString(msgs.all);
  EXPECT_NE(msgs.text(4773).find(std::to_string(EIO)), std::string::npos);
  // 1852 is the message for an unexpected end of the file. The read error must be reported as 4773
  // with the errno value and not be taken for such an end.
  EXPECT_FALSE(msgs.has(1852));
  EXPECT_EQ(outputs(), std::vector<std::string>{});
  // Read whole, the same definition compiles with its name.
  ASSERT_EQ(words(text), 0);
  // 282 is the short form's 262 bytes plus the 20-byte name, so the second group was read this
  // time.
  EXPECT_EQ(read("dakword.3").size(), 282u);
}

// ---- word rules --------------------------------------------------------------------------

TEST_F(Upl, ShortFormLayoutAndCalc) {
  // The expected numbers fix the class names: TERMINATOR 1, LETTER 2, DIGIT 3, USE_IT 4,
  // BEFORE_LETTER 5, BEFORE_DIGIT 6, BEFORE_LET_DIG 7 and IGNORE 8. Codes that aren't listed stay
  // 0.
  Table attr{};
  attr[' '] = 1;
  attr['\t'] = 1;
  attr['.'] = 6;
  attr['\''] = 8;
  attr['$'] = 4;
  attr[0xE9] = 2;
  attr['-'] = 7;
  attr['x'] = 5;
  attr['0'] = 3;
  // Codes come as characters, decimal and hexadecimal numbers (9 is the tab, 0x24 the "$", 233 is
  // 0xE9), and class names in any case. ''' is the quote character itself in quotes.
  const std::string list =
      "word_attr junk {\n ' ', TERMINATOR, 9 , terminator;\n '.', BEFORE_DIGIT,\n"
      "''', IGNORE, 0x24 = USE_IT / 233, Letter, '-', BEFORE_LET_DIG, 'x', BEFORE_LETTER,"
      " '0', DIGIT }\n";
  // Both formats give the same 262 bytes except for the third one, which holds the format.
  for (int format : {kWordRulesFormat, kWordRulesCalc}) {
    CapturedMsgs msgs;
    ASSERT_EQ(words(list, 3, format, &msgs), 0) << ::testing::PrintToString(msgs.all);
    const std::string f = read("dakword.3");
    ASSERT_EQ(f.size(), 262u);
    EXPECT_EQ(hexOfFile(f), oracleShort(format, attr, "", ""));
  }
  // A name, and a code page as well, follow the classes.
  ASSERT_EQ(words("wordrules-name = myrules codepage = iso8859-1 " + list, 4), 0);
  EXPECT_EQ(hexOfFile(read("dakword.4")), oracleShort(7, attr, "myrules", "iso8859-1"));
  ASSERT_EQ(words("wordrules-name = myrules }" + list, 5), 0);
  EXPECT_EQ(hexOfFile(read("dakword.5")), oracleShort(7, attr, "myrules", ""));
  ASSERT_EQ(words("codepage = iso8859-1 }" + list, 6), 0);
  // A code page without a name isn't written: the size stays 262.
  EXPECT_EQ(read("dakword.6").size(), 262u);
}

TEST_F(Upl, PrintedLines) {
  CapturedMsgs msgs;
  // The definition gives 46, 255 and 65, but the lines come out in code order, after a heading
  // with the file's name. Codes without a class have no line.
  ASSERT_EQ(words("word_attr { '.', BEFORE_DIGIT, 255, IGNORE, 'A', LETTER }", 12,
                  kWordRulesFormat, &msgs),
            0);
  std::vector<std::string> lines;
  for (const auto& m : msgs.all) lines.push_back(m.second);
  EXPECT_EQ(lines, (std::vector<std::string>{"Special rules defined in file dakword.12",
                                             " 46 . --  6", " 65 A --  2",
                                             "255 \xFF --  8"}));
}

TEST_F(Upl, WordRulesArguments) {
  // The capture spans all the calls, so the counts below are totals: two for the missing names and
  // three for the numbers outside 1..255.
  MsgCapture cap;
  EXPECT_EQ(upword(nullptr, nullptr, 1, kWordRulesFormat), 1);
  EXPECT_EQ(upword(nullptr, "", 1, kWordRulesFormat), 1);
  EXPECT_EQ(cap.msgs.count(3613), 2);
  write("words.def", "word_attr { 'a', LETTER }");
  for (int n : {0, 256, -1}) EXPECT_EQ(upword(nullptr, path("words.def").c_str(), n, 7), 1) << n;
  EXPECT_EQ(cap.msgs.count(3614), 3);
  EXPECT_EQ(upword(nullptr, path("words.def").c_str(), 255, 7), 0);
  EXPECT_EQ(upword(nullptr, path("words.def").c_str(), 1, 7), 0);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"dakword.1", "dakword.255"}));
}

TEST_F(Upl, LongFormWithoutMultiByteEntries) {
  LongForm f;
  f.name = "long-rules";
  f.codePage = "iso8859-1";
  f.type = 1;
  f.attr['.'] = 6;
  f.attr['a'] = 2;
  CapturedMsgs msgs;
  // Giving a version selects the long form. Calc is asked for on purpose: it changes the third
  // byte of a short file, but here that byte stays the version.
  ASSERT_EQ(words("version = 9 wordrules-name = long-rules codepage = iso8859-1 type = 1\n"
                  "word_attr { '.', BEFORE_DIGIT, 'a', LETTER }",
                  7, kWordRulesCalc, &msgs),
            0)
      << ::testing::PrintToString(msgs.all);
  const std::string file = read("dakword.7");
  ASSERT_EQ(file.size(), 314u);
  // The big-endian length leaves out the 6-byte header: 314 - 6 = 308.
  EXPECT_EQ(static_cast<uint8_t>(file[0]) * 256 + static_cast<uint8_t>(file[1]), 308);
  EXPECT_EQ(static_cast<uint8_t>(file[2]), 9);  // the version, "calc" or not
  EXPECT_EQ(hexOfFile(file), oracleLong(f));
}

TEST_F(Upl, LongFormMultiByteEntriesSorted) {
  LongForm f;
  f.name = "twenty-characters-xx";  // exactly 20: no NUL
  f.codePage = "utf-8";
  f.version = 8;
  f.type = 0;
  f.attr[' '] = 1;
  f.mbyte = {{0x8140, 1}, {0x30, 3}, {0x815B, 2}, {0x8143, 6}, {0x0101, 2}, {0xFFFF, 8}};
  // The name in the definition is longer than 20 characters and is cut to the field, leaving no
  // room for a NUL. SPACE is a symbol used as a code. The blank's class from the second group
  // survives the third version, which empties the multi-byte entries but not the class table.
  const std::string text =
      "#define SPACE 0x8140\n"
      "type = 0 version = 8 wordrules-name = twenty-characters-xx-and-more codepage = utf-8\n"
      "mbyte_attr = { SPACE, TERMINATOR, '0', DIGIT, 0x815B, LETTER, 33091, BEFORE_DIGIT }\n"
      "version = 8 word_attr { ' ', TERMINATOR, 0x0101, LETTER, 65535, IGNORE }\n"
      "version = 8 mbyte_attr = { 0x8140, TERMINATOR, '0', DIGIT, 0x815B, LETTER,"
      " 0x8143, BEFORE_DIGIT }";
  // Each version empties the entries given before it: only the third
  // group's are written.
  CapturedMsgs msgs;
  ASSERT_EQ(words(text, 8, kWordRulesFormat, &msgs), 0) << ::testing::PrintToString(msgs.all);
  LongForm last = f;
  // In the order given; the oracle sorts them to 0x30, 0x8140, 0x8143, 0x815B. A one-byte code
  // such as '0' given under mbyte_attr becomes an entry, not a place in the class table.
  last.mbyte = {{0x8140, 1}, {0x30, 3}, {0x815B, 2}, {0x8143, 6}};
  const std::string file = read("dakword.8");
  EXPECT_EQ(file.size(), 314u + 4 + 4 * 4);
  EXPECT_EQ(hexOfFile(file), oracleLong(last));

  // All of them in one group.
  ASSERT_EQ(words("version = 8 type = 0 wordrules-name = twenty-characters-xx codepage = utf-8 "
                  "word_attr { 0x8140, TERMINATOR, '0', DIGIT, 0x815B, LETTER, 0x8143, "
                  "BEFORE_DIGIT, 0x101, LETTER, ' ', TERMINATOR, 65535, IGNORE }",
                  9),
            0);
  LongForm all = f;
  all.attr['0'] = 3;
  all.mbyte = {{0x8140, 1}, {0x815B, 2}, {0x8143, 6}, {0x101, 2}, {0xFFFF, 8}};
  EXPECT_EQ(hexOfFile(read("dakword.9")), oracleLong(all));
}

TEST_F(Upl, WordRulesErrors) {
  // A long-form start that is complete except for word_attr, so each case below fails only for the
  // reason it names.
  const std::string head = "version = 9 wordrules-name = r codepage = iso8859-1 type = 1 ";
  std::string many;
  for (int n = 0; n < 500; ++n) many += std::to_string(0x1000 + n) + ", LETTER, ";
  // 97 is 'a' and 33088 is 0x8140, so duplicates are found by value, however the code is written.
  // A version counts only within its own group, as the mbyte_attr cases show. LETTERS is unknown:
  // a class name must match whole, unlike a defined symbol, which only has to begin the word.
  const ErrorCase cases[] = {
      {"same code twice", "word_attr { 'a', LETTER, 'a', DIGIT }", 3612, 1},
      {"code given a class in an earlier group", "word_attr { 'a', LETTER }\nword_attr { 97, DIGIT }", 3612, 2},
      {"multi-byte code twice in a row", head + "mbyte_attr = { 0x8140, LETTER, 0x8140, DIGIT }", 3612, 0},
      {"multi-byte code twice in word_attr", head + "word_attr { 0x8140, LETTER, 0x8141, IGNORE, 33088, DIGIT }", 3612, 0},
      {"500th multi-byte entry", head + "mbyte_attr = { " + many + "}", 1856, 0},
      {"mbyte_attr without a version", "mbyte_attr = { 0x8140, LETTER }", 1856, 1},
      {"mbyte_attr after a version of another group", "version = 9 }\nmbyte_attr = { 1, LETTER }", 1856, 2},
      {"multi-byte code in word_attr without a version", "word_attr { 0x8140, LETTER }", 1856, 1},
      {"code above 16 bits", head + "word_attr { 0x10000, LETTER }", 1856, 0},
      {"unknown class", "word_attr { 'a', LETTERS }", 1853, 1},
      {"number in place of a class", "word_attr { 'a', 2 }", 1856, 1},
      {"missing punctuation", "word_attr { 'a' LETTER }", 1856, 1},
      {"no = after a name", "wordrules-name myrules }", 1856, 1},
      {"version not a number", "version = nine }", 1856, 1},
      {"type above 16 bits", "type = 65536 }", 1856, 1},
      {"unknown table in a group", "version = 9 colour = 3 }", 1853, 1},
      {"number after a setting", "version = 9 3", 1856, 1},
      {"end inside a group", "version = 9", 1852, 0},
      {"no word_attr in the short form", "wordrules-name = x }", 1851, 0},
      {"long form without type", "version = 9 wordrules-name = r codepage = c word_attr { }", 8531, 0},
      {"long form without word_attr", head + "}", 8531, 0},
  };
  for (const ErrorCase& c : cases) {
    CapturedMsgs msgs;
    EXPECT_EQ(words(c.text, 3, kWordRulesFormat, &msgs), 1) << c.what;
    ASSERT_TRUE(msgs.has(c.message)) << c.what << ": " << ::testing::PrintToString(msgs.all);
    if (c.line) {
      EXPECT_NE(msgs.text(c.message).find(" " + std::to_string(c.line)), std::string::npos)
          << c.what << ": " << msgs.text(c.message);
    }
    EXPECT_FALSE(msgs.has(0)) << c.what;  // no "Special rules" lines
    EXPECT_EQ(outputs(), std::vector<std::string>{}) << c.what;
  }
  CapturedMsgs msgs;
  // Only the first missing item is reported. Here the name, the code page and the type are all
  // absent, and the message names wordrules-name.
  EXPECT_EQ(words("version = 9 word_attr { }", 3, kWordRulesFormat, &msgs), 1);
  EXPECT_NE(msgs.text(8531).find("wordrules-name"), std::string::npos);
  EXPECT_EQ(words(head + "}", 3, kWordRulesFormat, &msgs), 1);
  EXPECT_NE(msgs.text(8531).find("word_attr"), std::string::npos);
  EXPECT_EQ(words("version = 9 wordrules-name = r codepage = c word_attr { }", 3,
                  kWordRulesFormat, &msgs),
            1);
  EXPECT_NE(msgs.text(8531).find("type"), std::string::npos);
  EXPECT_EQ(words("word_attr { 'a', LETTER, 'a', DIGIT }", 3, kWordRulesFormat, &msgs), 1);
  EXPECT_EQ(msgs.text(3612), "The code a already has a class (line 1) (3612).");
}

TEST_F(Upl, MultiByteEntryLimit) {
  const std::string head = "version = 9 wordrules-name = r codepage = iso8859-1 type = 1 ";
  std::string list;
  // 499 entries here and one more from the tail make 500, which is refused; 498 and one make 499,
  // the most that compiles.
  for (int n = 0; n < 499; ++n) list += std::to_string(0x1000 + n) + ", LETTER, ";
  // 0x20 fits in one byte but still counts as an entry under mbyte_attr. The empty word_attr group
  // is there because the long form requires that table.
  const std::string tail = "0x20, TERMINATOR }\nword_attr { }";
  CapturedMsgs msgs;
  ASSERT_EQ(words(head + "mbyte_attr = { " + list + tail, 3, 7, &msgs), 1);
  EXPECT_TRUE(msgs.has(1856));
  list.clear();
  for (int n = 0; n < 498; ++n) list += std::to_string(0x1000 + n) + ", LETTER, ";
  ASSERT_EQ(words(head + "mbyte_attr = { " + list + tail, 3, 7, &msgs), 0)
      << ::testing::PrintToString(msgs.all);
  // 314 fixed bytes, the 4-byte count block and 4 bytes for each of the 499 entries.
  EXPECT_EQ(read("dakword.3").size(), 314u + 4 + 4 * 499);
}

// ---- classes from the code page ---------------------------------------------------------

class UplMap : public Upl {
 protected:
  void SetUp() override {
    Upl::SetUp();
    // An ASSERT inside a helper returns only from that helper; this wrapper also stops SetUp when
    // opening the map fails.
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  }
};

TEST_F(UplMap, TypeAboveOneFillsFromTheCodePage) {
  const std::string text =
      "version = 9 wordrules-name = r codepage = iso8859-1 type = 2 "
      "word_attr { '.', BEFORE_DIGIT, 'z', IGNORE }";
  CapturedMsgs msgs;
  ASSERT_EQ(words(text, 3, 7, &msgs), 0) << ::testing::PrintToString(msgs.all);
  const std::string f = read("dakword.3");
  ASSERT_EQ(f.size(), 314u);
  // The class table starts at byte 58 of the long form. The cast through uint8_t keeps large
  // values from turning negative.
  auto cls = [&](int code) { return static_cast<int>(static_cast<uint8_t>(f[58 + static_cast<size_t>(code)])); };
  EXPECT_EQ(cls('.'), 6);    // given
  EXPECT_EQ(cls('z'), 8);    // given, not replaced
  // In the code page 'z' is a letter, which would be 2. The 8 shows that a class from the
  // definition wins over the filled one.
  EXPECT_EQ(cls('a'), 2);
  EXPECT_EQ(cls('Q'), 2);
  EXPECT_EQ(cls(0xE9), 2);   // e acute: a letter of iso8859-1
  EXPECT_EQ(cls('5'), 3);
  EXPECT_EQ(cls(' '), 1);
  EXPECT_EQ(cls(0), 1);
  EXPECT_EQ(cls(0xD7), 1);   // multiplication sign
  // Every code now has a class, and the printed lines list them all.
  EXPECT_EQ(std::count_if(msgs.all.begin(), msgs.all.end(),
                          [](const auto& m) { return m.second.find(" -- ") != std::string::npos; }),
            256);
  // Type 1 takes nothing from the code page.
  ASSERT_EQ(words("version = 9 wordrules-name = r codepage = iso8859-1 type = 1 "
                  "word_attr { '.', BEFORE_DIGIT }", 4),
            0);
  // 'a' was a letter with type 2 above; with type 1 a code that the definition doesn't list keeps
  // 0.
  EXPECT_EQ(read("dakword.4")[58 + 'a'], 0);
}

TEST_F(UplMap, DoubleByteLeadBytes) {
  ASSERT_EQ(words("version = 9 wordrules-name = r codepage = SHIFT-JIS type = 3 "
                  "word_attr { 0x8140, TERMINATOR }", 3),
            0);
  const std::string f = read("dakword.3");
  // 314 bytes, the 4-byte count block and one 4-byte entry for 0x8140.
  ASSERT_EQ(f.size(), 322u);
  const cpAttrib* attr = nullptr;
  ASSERT_EQ(ccGetAttribStructPtr("shift-jis", &attr), 0);
  int leads = 0;
  for (int code = 0; code < 256; ++code) {
    const uint8_t lead = attr->leadByte[code];
    // The low three bits of leadByte are zero for a code that begins no multi-byte character.
    // Otherwise the class is 8 plus those bits, or 11 when the bit 8 is set: a value of 1 gives
    // class 9, as checked for 0x81 below.
    if (!(lead & 7)) continue;
    ++leads;
    EXPECT_EQ(static_cast<uint8_t>(f[58 + static_cast<size_t>(code)]),
              (lead & 8) ? 11 : 8 + (lead & 7))
        << code;
  }
  EXPECT_GT(leads, 50);  // 0x81-0x9F and 0xE0-0xFC
  EXPECT_EQ(static_cast<uint8_t>(f[58 + 0x81]), 9);
  EXPECT_EQ(static_cast<uint8_t>(f[58 + 'A']), 2);
}

TEST_F(UplMap, UnknownCodePage) {
  CapturedMsgs msgs;
  // The type must be above 1 here, so that the compile has to take classes from the code page it
  // can't find.
  EXPECT_EQ(words("version = 9 wordrules-name = r codepage = no-such-page type = 2 "
                  "word_attr { '.', BEFORE_DIGIT }",
                  3, 7, &msgs),
            1);
  EXPECT_EQ(msgs.text(8814), "The code page no-such-page is not known (8814).");
  EXPECT_EQ(outputs(), std::vector<std::string>{});
}

// ---- the collation file read back ---------------------------------------------------------

class UplLoad : public UplMap {
 protected:
  void SetUp() override {
    UplMap::SetUp();
    clientSwitchName = "iso8859-1";
    savedDefault_ = xcDefault;
    savedColl_ = xcCollationName;
    xcDefault = 1;
    b.dbName = "testdb";
    b.langCodePage = "iso8859-1";
  }
  void TearDown() override {
    // The loader is ended first, while the settings it ran with are still in place; the globals
    // are restored after that, and the base class closes down last.
    utlangiEnd();
    xcDefault = savedDefault_;
    xcCollationName = savedColl_;
    pGlobCollMaps = nullptr;
    clientSwitchName = nullptr;
    ::unsetenv("DAKCOLL");
    UplMap::TearDown();
  }
  int32_t savedDefault_ = 1;
  const char* savedColl_ = nullptr;
  dbctl b;
};

TEST_F(UplLoad, CompiledCollationLoadsAsTheUserDefinedV6Collation) {
  const auto t = sampleTables();
  ASSERT_EQ(coll(collationText(t)), 0);
  ::setenv("DAKCOLL", path("dakcoll.dat").c_str(), 1);
  MsgCapture cap;
  // 3 is the number that rptlang() prints as the user-defined group. DAKCOLL names the file to
  // load.
  ASSERT_EQ(utOldLangi(3, &b), 0) << ::testing::PrintToString(cap.msgs.all);
  ASSERT_NE(b.collation, nullptr);
  EXPECT_EQ(b.collation->kind, 1);
  for (int n = 0; n < 256; ++n) {
    // user_weight becomes the case-insensitive order and user_cs_weight the case-sensitive one.
    // Loading swapped tables would show at once, as the two samples differ.
    EXPECT_EQ(b.collation->caseInsensitive[n], t[2][static_cast<size_t>(n)]) << n;
    EXPECT_EQ(b.collation->caseSensitive[n], t[3][static_cast<size_t>(n)]) << n;
  }
}

TEST_F(UplLoad, TruncatedCollationFileIsRefused) {
  // Cut inside the header and inside the tables: message 1847, and the
  // process goes on.
  ASSERT_EQ(coll(collationText(sampleTables())), 0);
  const std::string whole = read("dakcoll.dat");
  ::setenv("DAKCOLL", path("cut.dat").c_str(), 1);
  // 0 and 3 end before the 6-byte header is complete, and 1029 is one byte short of the whole
  // 1030.
  for (size_t n : {size_t{0}, size_t{3}, size_t{1029}}) {
    write("cut.dat", whole.substr(0, n));
    MsgCapture cap;
    EXPECT_EQ(utOldLangi(3, &b), -1) << n;
    EXPECT_TRUE(cap.msgs.has(1847)) << n << ": " << ::testing::PrintToString(cap.msgs.all);
  }
}

TEST_F(UplLoad, SampleCollation) {
  // The sample the installation ships, compiled by this build.
  const std::string built = DAK_TEST_BINARY_DIR "/../langcomp/dakcoll.dat";
  ASSERT_EQ(::access(built.c_str(), R_OK), 0);
  // The sample source compiles here to the same bytes.
  const std::string src = DAK_TEST_SOURCE_DIR "/../tools/langcomp/samples/collation.def";
  MsgCapture cap;
  // The output goes to the scratch directory, not next to the sample, so the file made by the
  // build can be compared with it.
  ASSERT_EQ(uplang_compiler(nullptr, src.c_str()), 0) << ::testing::PrintToString(cap.msgs.all);
  std::ifstream in(built, std::ios::binary);
  EXPECT_EQ(read("dakcoll.dat"), std::string(std::istreambuf_iterator<char>(in), {}));

  ::setenv("DAKCOLL", built.c_str(), 1);
  ASSERT_EQ(utOldLangi(3, &b), 0) << ::testing::PrintToString(cap.msgs.all);
  const collMaps* c = b.collation;
  // cs chooses the order: 0 compares without case, 1 with it. The texts are passed as uint8_t so
  // that Latin-1 codes from 128 up index the weights as 128..255.
  auto cmp = [c](const char* x, const char* y, int cs) {
    return stbcmpl(reinterpret_cast<const uint8_t*>(x), reinterpret_cast<const uint8_t*>(y), cs, c);
  };
  // Latin-1 texts: sharp s weighs as "ss"; accents and case count only
  // in the case-sensitive order, where upper case comes first.
  EXPECT_EQ(cmp("stra\xDF" "e", "STRASSE", 0), 0);
  EXPECT_EQ(cmp("r\xE9sum\xE9", "RESUME", 0), 0);
  EXPECT_EQ(cmp("resume", "r\xE9sum\xE9", 1), -1);
  EXPECT_EQ(cmp("Zebra", "apple", 0), 1);
  EXPECT_EQ(cmp("Apple", "apple", 1), -1);
  EXPECT_EQ(cmp("\xE6on", "azure", 0), 1);   // ae after every a
  EXPECT_EQ(cmp("9 lives", "a life", 0), -1);  // digits before letters
  EXPECT_EQ(cmp("x y", "x-y", 0), -1);         // space before punctuation
}

}  // namespace
}  // namespace dak

namespace dak {
namespace {

TEST(Rptlang, LanguageGroups) {
  // The argument counts from 0 while the printed groups count from 1, so 3 gives group 4. Values
  // on either side of 0..3 get the "Illegal" text.
  const std::pair<int, const char*> cases[] = {
      {0, "\n\nLanguage Group 1: Non-Scandinavian\n-------- ----- -- ----------------\n"
          "such as: English, German, French, Spanish."},
      {1, "\n\nLanguage Group 2: Norwegian and Danish"},
      {2, "\n\nLanguage Group 3: Swedish And Finnish"},
      {3, "\n\nLanguage Group 4: User defined"},
      {4, "\n\nIllegal Language Type!!\n"},
      {-1, "\n\nIllegal Language Type!!\n"},
  };
  for (const auto& c : cases) {
    MsgCapture cap;
    rptlang(c.first);
    // Each text is one line of output: the message layer ends it.
    ASSERT_EQ(cap.msgs.all.size(), 1u) << c.first;
    EXPECT_EQ(cap.msgs.all[0].second, c.second) << c.first;
  }
}

}  // namespace
}  // namespace dak
