// The commands of the code-page layer that need no database, run through
// the installed executable: the byte census and the table translation of a
// plain file (-C convfile), with every refusal leaving the file as it was;
// the language notice; and the three compilers (code-page map, collation,
// word rules).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/iconvtext.h"
#include "support/child.h"
#include "support/oracle.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace convfile_test {

namespace {

// The catalogue text of message `number`, its class directive removed and
// its directives replaced by `args` in order.
std::string message(int number, const std::vector<std::string>& args = {}) {
  std::string text = "<message " + std::to_string(number) + " not in the catalogue>";
  for (const auto& entry : fs::directory_iterator(DAK_TEST_SOURCE_DIR "/../messages")) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    const std::string key = std::to_string(number) + "\t";
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) text = line.substr(key.size() + 2);
  }
  size_t pos = 0;
  for (const std::string& arg : args) {
    pos = text.find('%', pos);
    if (pos == std::string::npos) break;
    // %e: the error number with the system's text.
    const std::string a = text[pos + 1] == 'e'
                              ? "errno " + arg + " (" + std::strerror(std::stoi(arg)) + ")"
                              : arg;
    text.replace(pos, 2, a);
    pos += a.size();
  }
  return text;
}

bool says(const RunResult& r, const std::string& text) {
  return all(r).find(text) != std::string::npos;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Bytes with every value and an uneven distribution, longer than several
// 512-byte blocks and ending in a partial one.
std::string sampleBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::geometric_distribution<int> skew(0.02);
  std::string s;
  for (int v = 0; v < 256; ++v) s += static_cast<char>(v);
  while (s.size() < n) s += static_cast<char>(skew(gen) & 0xff);
  std::shuffle(s.begin(), s.end(), gen);
  return s;
}

// A table file with the given 256 row values (as written), the usual
// keyword lines and labelled rows.
std::string tableText(const std::vector<std::string>& values,
                      const std::string& head = "SOURCE ibm850\nDESTINATION iso8859-1\n") {
  std::string t = head;
  for (int r = 0; r < 16; ++r) {
    t += "row" + std::to_string(r);
    for (int c = 0; c < 16; ++c) t += " " + values[r * 16 + c];
    t += "\n";
  }
  return t;
}

std::vector<std::string> numbers(const std::vector<int>& v) {
  std::vector<std::string> s;
  for (int x : v) s.push_back(std::to_string(x));
  return s;
}

std::vector<int> identity() {
  std::vector<int> v(256);
  for (int i = 0; i < 256; ++i) v[i] = i;
  return v;
}

// The census lines of a run (value -> count), or empty when the heading is
// missing or a line does not read as one.
std::map<int, long long> census(const RunResult& r) {
  std::map<int, long long> counts;
  std::istringstream in(r.out);
  std::string line;
  if (!std::getline(in, line) || line != message(4764)) return {};
  while (std::getline(in, line)) {
    int v = -1;
    long long n = -1;
    char tail = 0;
    if (std::sscanf(line.c_str(), " %d: %lld%c", &v, &n, &tail) != 2) return {};
    counts[v] = n;
  }
  return counts;
}

// Python's own count of each byte value.
std::map<int, long long> pythonCensus(const std::string& bytes) {
  const std::string out = daktest::python(
      "import sys, collections\n"
      "c = collections.Counter(sys.stdin.buffer.read())\n"
      "print('\\n'.join('%d %d' % (v, c[v]) for v in range(256)))\n",
      bytes);
  std::map<int, long long> counts;
  std::istringstream in(out);
  int v;
  long long n;
  while (in >> v >> n) counts[v] = n;
  return counts;
}

// Python's translation of `bytes` through the row values (low 8 bits of
// each, as Python's modulo gives them).
std::string pythonTranslate(const std::string& bytes, const std::vector<std::string>& values) {
  std::string list;
  for (const std::string& v : values) list += "'" + v + "',";
  return daktest::python("import sys\nt = bytes(int(v) % 256 for v in [" + list +
                             "])\nsys.stdout.buffer.write(sys.stdin.buffer.read().translate(t))\n",
                         bytes);
}

// A table file that maps every byte value v to 255 - v.
std::string reversingTable() {
  std::vector<int> reversed(256);
  for (int i = 0; i < 256; ++i) reversed[i] = 255 - i;
  return tableText(numbers(reversed));
}

}  // namespace

TEST(Convfile, CensusCountsEveryByteValueAndChangesNothing) {
  InstallTree t;
  const std::string data = sampleBytes(3 * 512 + 77, 7);
  spit(t.work() + "/data.bin", data);
  spit(t.work() + "/empty.bin", "");
  const std::map<int, long long> want = pythonCensus(data);
  ASSERT_EQ(want.size(), 256u);
  for (const char* sub : {"", "analyze"}) {
    std::vector<std::string> args = {"-C", "convfile", "data.bin"};
    if (*sub) args.push_back(sub);
    RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 0) << sub << all(r);
    EXPECT_EQ(census(r), want) << sub << all(r);
    // The heading and 256 lines, nothing else.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 257) << sub;
    EXPECT_EQ(slurp(t.work() + "/data.bin"), data) << sub;
  }
  RunResult r = t.dbutil({"-C", "convfile", "empty.bin"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::map<int, long long> counts = census(r);
  ASSERT_EQ(counts.size(), 256u) << all(r);
  for (const auto& [v, n] : counts) EXPECT_EQ(n, 0) << v;
  EXPECT_EQ(slurp(t.work() + "/empty.bin"), "");
}

TEST(Convfile, IdentityTableLeavesTheBytesAndReportsTheLength) {
  InstallTree t;
  const std::string data = sampleBytes(1030, 11);
  spit(t.work() + "/data.txt", data);
  spit(t.work() + "/same.tbl", tableText(numbers(identity())));
  RunResult r = t.dbutil({"-C", "convfile", "data.txt", "convert", "using", "same.tbl"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(says(r, message(4771, {"data.txt", "ibm850", "iso8859-1"}))) << all(r);
  EXPECT_TRUE(says(r, message(4772, {std::to_string(data.size())}))) << all(r);
  EXPECT_EQ(slurp(t.work() + "/data.txt"), data);

  // An empty file converts to an empty file.
  spit(t.work() + "/empty.txt", "");
  r = t.dbutil({"-C", "convfile", "empty.txt", "convert", "same.tbl"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(says(r, message(4772, {"0"}))) << all(r);
  EXPECT_EQ(slurp(t.work() + "/empty.txt"), "");
}

TEST(Convfile, MappingTableRewritesEveryByteAsPythonTranslates) {
  InstallTree t;
  const std::string data = sampleBytes(2 * 512 + 300, 23);
  std::vector<int> perm = identity();
  std::shuffle(perm.begin(), perm.end(), std::mt19937(5));
  const std::vector<std::string> values = numbers(perm);
  const std::string want = pythonTranslate(data, values);
  ASSERT_EQ(want.size(), data.size());
  ASSERT_NE(want, data);

  spit(t.work() + "/data.txt", data);
  spit(t.work() + "/map.tbl", tableText(values));
  // The set-group-id bit too: a copy made without it would change who the
  // file's users act as.
  ASSERT_EQ(::chmod((t.work() + "/data.txt").c_str(), 02640), 0);
  const fs::perms mode = fs::status(t.work() + "/data.txt").permissions();
  ASSERT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::set_gid);
  const std::set<std::string> before = entries(t.work());
  RunResult r = t.dbutil({"-C", "convfile", "data.txt", "convert", "map.tbl"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(says(r, message(4772, {std::to_string(data.size())}))) << all(r);
  EXPECT_EQ(slurp(t.work() + "/data.txt"), want);
  // The converted file keeps its permission bits, and the new file it was
  // written into is gone under its own name.
  EXPECT_EQ(fs::status(t.work() + "/data.txt").permissions(), mode);
  EXPECT_EQ(entries(t.work()), before);

  // Through a symbolic link: the file it names is converted (back, with the
  // inverse table), the link stays a link.
  std::vector<std::string> inverse(256);
  for (int i = 0; i < 256; ++i) inverse[perm[i]] = std::to_string(i);
  spit(t.work() + "/inverse.tbl", tableText(inverse));
  fs::create_symlink("data.txt", t.work() + "/link.txt");
  r = t.dbutil({"-C", "convfile", "link.txt", "convert", "inverse.tbl"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(fs::is_symlink(t.work() + "/link.txt"));
  EXPECT_EQ(slurp(t.work() + "/data.txt"), data);
}

// What the table reader skips, ignores and how it reads numbers: comment
// lines and blank lines anywhere, words after a code-page name, anything
// after the 16th row, numbers outside 0..255 (their low 8 bits), signs and
// leading zeros.
TEST(Convfile, TableLayoutFreedomsAgreeWithPython) {
  InstallTree t;
  std::vector<std::string> values = numbers(identity());
  values[0] = "256";     // 0
  values[1] = "-1";      // 255
  values[2] = "+7";      // 7
  values[3] = "0000065"; // 65
  values[4] = "513";     // 1
  values[97] = "66";     // 'a' -> 'B'
  values[255] = "-256";  // 0
  std::string text = "# byte table\n\n#another comment\nSOURCE ibm850 and more words\n\n"
                     "DESTINATION \"iso 8859-1\"\n# the rows\n";
  const std::string rows = tableText(values, "");
  std::istringstream in(rows);
  int k = 0;
  for (std::string line; std::getline(in, line); ++k) text += line + (k % 3 == 0 ? "\n\n#x\n" : "\n");
  text += "this line and the next are not read\n1 2 3\n";
  const std::string data = sampleBytes(700, 3);
  spit(t.work() + "/data.txt", data);
  spit(t.work() + "/loose.tbl", text);
  RunResult r = t.dbutil({"-C", "convfile", "data.txt", "convert", "loose.tbl"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(says(r, message(4771, {"data.txt", "ibm850", "iso 8859-1"}))) << all(r);
  EXPECT_EQ(slurp(t.work() + "/data.txt"), pythonTranslate(data, values));
}

// Every fault of a table file is refused before anything is written: the
// file keeps its bytes, no other file appears, the conversion is never
// announced, and the status is 2.
TEST(Convfile, TableFaultsLeaveTheFileAlone) {
  InstallTree t;
  const std::string data = sampleBytes(900, 13);
  const std::string rows = tableText(numbers(identity()), "");
  const std::string head = "SOURCE a\nDESTINATION b\n";
  std::string fifteen = rows.substr(0, rows.rfind("row15"));
  std::string longRow;  // 17 words in more than 510 characters
  longRow = "row0";
  for (int c = 0; c < 16; ++c) longRow += " " + std::string(30, '0') + std::to_string(c);
  longRow += "\n";
  ASSERT_GT(longRow.size(), 510u);
  // The last row padded so that the 510th character is the first digit of
  // its last number, 255: the rest ("55") was never read and byte 255
  // became 2, with status 0.
  std::string cutLast = "row15";
  for (int c = 0; c < 15; ++c) cutLast += " " + std::to_string(240 + c);
  cutLast += std::string(509 - cutLast.size(), ' ') + "255\n";
  auto replaceRow = [&](int r, const std::string& line) {
    std::istringstream in(rows);
    std::string out, l;
    for (int k = 0; std::getline(in, l); ++k) out += (k == r ? line : l + "\n");
    return out;
  };
  struct Case {
    const char* what;
    std::string table;  // empty: the table file does not exist
    int msg;
    std::vector<std::string> args;
  } cases[] = {
      {"DESTINATION first", "DESTINATION b\nSOURCE a\n" + rows, 4767, {"SOURCE", "bad.tbl"}},
      {"lower-case keyword", "source a\nDESTINATION b\n" + rows, 4767, {"SOURCE", "bad.tbl"}},
      {"keyword without a name", "SOURCE\nDESTINATION b\n" + rows, 4767, {"SOURCE", "bad.tbl"}},
      {"second keyword wrong", "SOURCE a\nSOURCE b\n" + rows, 4767, {"DESTINATION", "bad.tbl"}},
      {"only comments", "# nothing\n\n#\n", 4766, {"SOURCE", "bad.tbl"}},
      {"end before DESTINATION", "SOURCE a\n", 4766, {"DESTINATION", "bad.tbl"}},
      {"15 rows", head + fifteen, 4768, {"bad.tbl"}},
      {"no rows", head, 4768, {"bad.tbl"}},
      {"a row of 16 words", head + replaceRow(4, "row4 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"),
       4769, {"bad.tbl"}},
      {"a row of 18 words", head + replaceRow(9, "row9 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"),
       4769, {"bad.tbl"}},
      {"a row of 21 words",
       head + replaceRow(0, "row0 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19\n"), 4769,
       {"bad.tbl"}},
      {"a row longer than 510 characters", head + replaceRow(0, longRow), 17994, {"bad.tbl", "510"}},
      {"the last row cut in its last number", head + replaceRow(15, cutLast), 17994, {"bad.tbl", "510"}},
      {"a keyword line longer than 126 characters",
       "SOURCE a " + std::string(200, 'x') + "\nDESTINATION b\n" + rows, 17994, {"bad.tbl", "126"}},
      {"a word that is no number",
       head + replaceRow(15, "row15 240 241 242 243 244 245 246 x47 248 249 250 251 252 253 254 255\n"),
       17004, {"bad.tbl", "x47"}},
      {"an empty sign", head + replaceRow(2, "row2 - 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47\n"),
       17004, {"bad.tbl", "-"}},
      {"missing table file", "", 98, {"bad.tbl"}},
  };
  for (const Case& c : cases) {
    spit(t.work() + "/data.txt", data);
    fs::remove(t.work() + "/bad.tbl");
    if (!c.table.empty()) spit(t.work() + "/bad.tbl", c.table);
    const std::set<std::string> before = entries(t.work());
    RunResult r = t.dbutil({"-C", "convfile", "data.txt", "convert", "bad.tbl"});
    EXPECT_EQ(r.status, 2) << c.what << ": " << all(r);
    EXPECT_TRUE(says(r, message(c.msg, c.args))) << c.what << ": " << all(r);
    EXPECT_FALSE(says(r, message(4771, {"data.txt", "a", "b"}))) << c.what;
    EXPECT_EQ(slurp(t.work() + "/data.txt"), data) << c.what;
    EXPECT_EQ(entries(t.work()), before) << c.what;
  }
}

// A conversion whose write passes the file-size limit part way fails
// there, naming the file, and leaves the file as it was and no partial
// copy beside it.
TEST(Convfile, AConversionEndedPartWayLeavesNoCopyBehind) {
  InstallTree t;
  const std::string data = sampleBytes(200000, 17);
  spit(t.work() + "/data.txt", data);
  spit(t.work() + "/rev.tbl", reversingTable());
  const std::set<std::string> before = entries(t.work());
  // 64 KB, the hard limit too: the utility raises its soft limit to the hard one.
  const RunResult r = daktest::run({"/bin/sh", "-c", "ulimit -f 128 && exec \"$0\" \"$@\"", t.exe(),
                                    "-C", "convfile", "data.txt", "convert", "rev.tbl"},
                                   t.env(), "", daktest::kHangMs, t.work());
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(says(r, "Unable to write data.txt, errno 27")) << all(r);
  EXPECT_TRUE(says(r, "(4775)")) << all(r);
  EXPECT_EQ(slurp(t.work() + "/data.txt"), data);
  EXPECT_EQ(entries(t.work()), before);
}

// A terminate signal or an interrupt that lands while the converted copy
// is being written removes the copy: the file keeps its bytes and nothing
// is left beside it.
TEST(Convfile, ASignalPartWayLeavesNoCopyBehind) {
  InstallTree t;
  const std::string data = sampleBytes(200000, 23);
  spit(t.work() + "/data.txt", data);
  spit(t.work() + "/rev.tbl", reversingTable());
  const std::set<std::string> before = entries(t.work());
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), "-C", "convfile", "data.txt", "convert", "rev.tbl"},
                        t.env({{"DAKTESTCONVHOLD", "2"}}), t.work()));
    ASSERT_TRUE(c.waitForOutput("held conv", daktest::kHangMs));
    // The copy exists, partly written, when the signal comes.
    EXPECT_EQ(entries(t.work()).size(), before.size() + 1);
    c.kill(sig);
    const RunResult r = c.wait();
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_FALSE(says(r, "(4772)")) << all(r);
    EXPECT_EQ(slurp(t.work() + "/data.txt"), data);
    EXPECT_EQ(entries(t.work()), before);
  }
}

// A conversion killed outright (SIGKILL: no handler runs) while writing
// leaves its partial copy beside the file; a later conversion of the same
// file removes it once it is old enough that no live maker on another host
// sharing the folder could own it, and keeps it while it is fresh.
TEST(Convfile, ALaterConversionRemovesTheCopyAKilledOneLeft) {
  InstallTree t;
  const std::string data = sampleBytes(200000, 31);
  spit(t.work() + "/data.txt", data);
  spit(t.work() + "/rev.tbl", reversingTable());
  const std::set<std::string> before = entries(t.work());
  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "-C", "convfile", "data.txt", "convert", "rev.tbl"},
                      t.env({{"DAKTESTCONVHOLD", "2"}}), t.work()));
  ASSERT_TRUE(c.waitForOutput("held conv", daktest::kHangMs));
  const pid_t pid = c.pid();
  c.kill(SIGKILL);
  const RunResult killed = c.wait();
  EXPECT_EQ(killed.signal, SIGKILL) << all(killed);
  std::set<std::string> left = entries(t.work());
  for (const auto& name : before) left.erase(name);
  ASSERT_EQ(left.size(), 1u);
  const std::string leftover = t.work() + "/" + *left.begin();
  EXPECT_EQ(*left.begin(), ".data.txt." + std::to_string(pid) + ".0.tmp");
  EXPECT_EQ(slurp(t.work() + "/data.txt"), data);

  std::string reversed = data;
  for (char& ch : reversed) ch = static_cast<char>(255 - static_cast<unsigned char>(ch));
  const std::vector<std::string> convert = {"-C", "convfile", "data.txt", "convert", "rev.tbl"};
  RunResult r = t.dbutil(convert);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(slurp(t.work() + "/data.txt"), reversed);
  EXPECT_TRUE(fs::exists(leftover));  // fresh: kept
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), hourAgo, 0), 0);
  r = t.dbutil(convert);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(slurp(t.work() + "/data.txt"), data);
  EXPECT_EQ(entries(t.work()), before);
}

// A terminate signal or an interrupt that lands once the new file has been
// renamed over the old (held there by a test seam) no longer ends the run
// with status 2 and message 298, which said the file was left as it was
// while it had been replaced: a script that retried on that status
// converted the file twice. The run goes on to its end, says which signal
// it kept (17696) and ends with status 0, the file replaced once and
// nothing left beside it; alike for the conversion and the three
// compilers that replace a file the same way. Each run's file is the one
// an undisturbed run writes (for the conversion, every byte reversed).
TEST(Convfile, ASignalAfterTheFileIsReplacedLetsTheRunEndWithItsOwnStatus) {
  InstallTree t;
  const std::string data = sampleBytes(20000, 29);
  std::string reversed = data;
  for (char& ch : reversed) ch = static_cast<char>(255 - static_cast<unsigned char>(ch));
  const std::string cpSource =
      "CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n";
  const std::string collation = slurp(t.path("samples/collation.def"));
  ASSERT_FALSE(collation.empty());
  const struct {
    std::vector<std::string> words;  // after -C
    std::map<std::string, std::string> inputs;
    std::string target;
  } runs[] = {
      {{"convfile", "data.txt", "convert", "using", "rev.tbl"},
       {{"data.txt", data}, {"rev.tbl", reversingTable()}}, "data.txt"},
      {{"codepage-compiler", "good.src", "out.cp"}, {{"good.src", cpSource}}, "out.cp"},
      {{"collation-compiler", "coll.def"}, {{"coll.def", collation}}, "dakcoll.dat"},
      {{"wbreak-compiler", "words.def", "5"},
       {{"words.def", "word_attr { '.', BEFORE_DIGIT, 'x', USE_IT }\n"}}, "dakword.5"},
  };
  int n = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.words[0]);
    auto fresh = [&](const std::string& name) {
      const std::string dir = t.work() + "/" + name + std::to_string(n++);
      fs::create_directories(dir);
      for (const auto& [file, bytes] : run.inputs) spit(dir + "/" + file, bytes);
      return dir;
    };
    std::vector<std::string> argv = {t.exe(), "-C"};
    argv.insert(argv.end(), run.words.begin(), run.words.end());
    const std::string plainDir = fresh("plain");
    const RunResult plain = daktest::run(argv, t.env(), "", daktest::kHangMs, plainDir);
    ASSERT_EQ(plain.status, 0) << all(plain);
    const std::string expected = run.target == "data.txt" ? reversed : slurp(plainDir + "/" + run.target);
    EXPECT_EQ(slurp(plainDir + "/" + run.target), expected);
    const std::set<std::string> after = entries(plainDir);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(strsignal(sig));
      const std::string dir = fresh("held");
      daktest::Child c;
      ASSERT_TRUE(c.start(argv, t.env({{"DAKTESTREPLACEDHOLD", "1"}}), dir));
      ASSERT_TRUE(c.waitForOutput("held replaced", daktest::kHangMs));
      c.kill(sig);
      const RunResult r = c.wait();
      ASSERT_FALSE(r.timedOut) << all(r);
      EXPECT_EQ(r.signal, 0) << all(r);
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_FALSE(says(r, "(298)")) << all(r);
      EXPECT_TRUE(says(r, message(17696, {std::to_string(sig)}))) << all(r);
      EXPECT_EQ(slurp(dir + "/" + run.target), expected);
      EXPECT_EQ(entries(dir), after);
    }
  }
}

TEST(Convfile, RefusalsOfTheFileAndTheWords) {
  InstallTree t;
  const std::string data = "some text\n";
  spit(t.work() + "/good.tbl", tableText(numbers(identity())));
  spit(t.work() + "/sales.db", data);
  spit(t.work() + "/.db", data);  // the suffix alone names a database file too
  spit(t.work() + "/data.txt", data);
  ASSERT_EQ(::mkfifo((t.work() + "/pipe").c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> words;  // after -C
    int msg;
    std::vector<std::string> args;
  } cases[] = {
      {{"convfile"}, 4763, {}},
      {{"convfile", "data.txt", "convert"}, 17655, {"data.txt"}},
      {{"convfile", "data.txt", "convert", "USING"}, 17655, {"data.txt"}},
      {{"convfile", "sales.db", "convert", "good.tbl"}, 4770, {}},
      {{"convfile", ".db", "convert", "good.tbl"}, 4770, {}},
      {{"convfile", "absent.txt"}, 43, {"absent.txt", "2"}},
      {{"convfile", "absent.txt", "convert", "good.tbl"}, 43, {"absent.txt", "2"}},
      {{"convfile", "pipe", "convert", "good.tbl"}, 17005, {"pipe"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-C"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 2) << c.words.size() << ": " << all(r);
    EXPECT_TRUE(says(r, message(c.msg, c.args))) << c.msg << ": " << all(r);
  }
  EXPECT_EQ(slurp(t.work() + "/sales.db"), data);
  EXPECT_EQ(slurp(t.work() + "/.db"), data);
  EXPECT_EQ(slurp(t.work() + "/data.txt"), data);
  EXPECT_TRUE(fs::is_fifo(t.work() + "/pipe"));
}

// A table file that does not open: 98 names it, and the line after it
// gives the system's reason, so that a missing file, a refused one and a
// path through a plain file are told apart. The file converted is left
// alone.
TEST(Convfile, ATableThatDoesNotOpenIsSaidWithItsReason) {
  InstallTree t;
  const std::string data = sampleBytes(700, 5);
  spit(t.work() + "/plain", "not a folder\n");
  spit(t.work() + "/refused.tbl", tableText(numbers(identity())));
  const std::string mark = t.work() + "/refused.mark";
  const struct {
    const char* table;
    int err;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"absent.tbl", ENOENT, {}},
      {"plain/x.tbl", ENOTDIR, {}},
      {"refused.tbl", EACCES,
       {{"LD_PRELOAD", DAK_REFUSEIO_LIB}, {"DAKTEST_REFUSE_CALL", "open"}, {"DAKTEST_REFUSE_ERRNO", "EACCES"},
        {"DAKTEST_REFUSE_PATH", "/refused.tbl"}, {"DAKTEST_REFUSE_MARK", mark}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    spit(t.work() + "/data.txt", data);
    const RunResult r = t.dbutil({"-C", "convfile", "data.txt", "convert", c.table}, c.env);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(says(r, message(98, {c.table}))) << all(r);
    EXPECT_TRUE(says(r, message(17733, {c.table, std::to_string(c.err)}))) << all(r);
    EXPECT_EQ(slurp(t.work() + "/data.txt"), data);
  }
  EXPECT_TRUE(fs::exists(mark)) << "the refusal was not met";
}

// Every single-byte pair the conversion map offers, both ways, through the
// table the map itself holds: the converted file is what glibc iconv makes
// of the whole file, at every size around the command's 512-byte block
// (empty, one byte, one block less one, one block, one more, two blocks
// and their neighbours). Bytes whose character the other page lacks are
// left out of the files: the map pairs them with free bytes, iconv refuses
// them.
TEST(Convfile, EveryMapPairAgreesWithIconvAroundTheBlockSize) {
  // The map's source, written by the build: CONVERT, the two names, the
  // type, then 16 rows that read as a table file's rows.
  std::ifstream src(DAK_TEST_BINARY_DIR "/../convmap.src");
  ASSERT_TRUE(src.good());
  struct Pair {
    std::string from, to;
    std::vector<int> table;
  };
  std::vector<Pair> pairs;
  std::vector<std::string> lines;
  for (std::string line; std::getline(src, line);) lines.push_back(line);
  for (size_t i = 0; i + 20 < lines.size(); ++i) {
    if (lines[i] != "CONVERT" || lines[i + 3] != "TYPE 1") continue;
    Pair p{lines[i + 1].substr(lines[i + 1].find(' ') + 1),
           lines[i + 2].substr(lines[i + 2].find(' ') + 1), {}};
    for (int r = 0; r < 16; ++r) {
      std::istringstream row(lines[i + 4 + r]);
      std::string label;
      row >> label;
      for (int v; row >> v;) p.table.push_back(v);
    }
    ASSERT_EQ(p.table.size(), 256u) << p.from << " -> " << p.to;
    std::vector<int> inverse(256, -1);
    for (int b = 0; b < 256; ++b) inverse[p.table[b]] = b;
    ASSERT_EQ(std::count(inverse.begin(), inverse.end(), -1), 0) << p.from << " -> " << p.to;
    pairs.push_back(p);
    pairs.push_back({p.to, p.from, inverse});
  }
  ASSERT_GE(pairs.size(), 40u);

  auto iconvName = [](std::string n) {
    std::transform(n.begin(), n.end(), n.begin(), ::toupper);
    if (n.rfind("ISO8859-", 0) == 0) return "ISO-8859-" + n.substr(8);
    if (n == "ROMAN-8") return std::string("HP-ROMAN8");
    if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0]))) return "CP" + n;
    return n;
  };
  const size_t sizes[] = {0, 1, 511, 512, 513, 1023, 1024, 1025, 1536};
  InstallTree t;
  std::mt19937 gen(29);
  int compared = 0;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const Pair& p = pairs[k];
    const std::string from = iconvName(p.from), to = iconvName(p.to);
    daktest::Iconv one(from.c_str(), to.c_str());
    if (!one.ok()) continue;  // a page iconv does not know
    std::string convertible;
    for (int b = 0; b < 256; ++b) {
      std::string out;
      if (one.run(std::string(1, static_cast<char>(b)), &out) && out.size() == 1)
        convertible += static_cast<char>(b);
    }
    ASSERT_GE(convertible.size(), 128u) << from << " -> " << to;
    std::string table = "SOURCE " + p.from + "\nDESTINATION " + p.to + "\n";
    for (int r = 0; r < 16; ++r) {
      table += "x" + std::to_string(r);
      for (int c = 0; c < 16; ++c) table += " " + std::to_string(p.table[16 * r + c]);
      table += "\n";
    }
    spit(t.work() + "/pair.tbl", table);
    // Every size for the first pair; one size in turn for each of the
    // others, so that every size meets several pairs.
    std::vector<size_t> these(std::begin(sizes), std::end(sizes));
    if (k > 0) these = {sizes[k % std::size(sizes)]};
    for (size_t n : these) {
      std::string data;
      std::uniform_int_distribution<size_t> pick(0, convertible.size() - 1);
      // The last convertible bytes first: the top of the page, where pages
      // differ most, is at the block edges too.
      for (size_t j = 0; j < n; ++j)
        data += j + 2 >= n || j % 512 >= 510 ? convertible[convertible.size() - 1 - j % 7]
                                             : convertible[pick(gen)];
      std::string want;
      ASSERT_TRUE(one.run(data, &want)) << from << " -> " << to;
      spit(t.work() + "/data.txt", data);
      const RunResult r = t.dbutil({"-C", "convfile", "data.txt", "convert", "pair.tbl"});
      EXPECT_EQ(r.status, 0) << from << " -> " << to << " " << n << ": " << all(r);
      EXPECT_TRUE(says(r, message(4772, {std::to_string(n)}))) << all(r);
      EXPECT_EQ(slurp(t.work() + "/data.txt"), want) << from << " -> " << to << " size " << n;
      ++compared;
    }
  }
  EXPECT_GE(compared, 40);
}

TEST(Language, PrintsItsNoticeWithADatabaseName) {
  InstallTree t;
  RunResult r = t.dbutil({"db", "-C", "language"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(says(r, message(4532))) << all(r);
  // The row is not one of those that run without a database name.
  r = t.dbutil({"-C", "language"});
  EXPECT_EQ(r.status, 4) << all(r);
  EXPECT_FALSE(says(r, message(4532))) << all(r);
}

TEST(Rcodekey, AsksForFilesAndFailsWhenNoneCouldBeRekeyed) {
  InstallTree t;
  // The two keys alone: no file named.
  RunResult r = t.dbutil({"sports", "-C", "rcodekey", "old", "new"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(says(r, message(1970))) << all(r);
  EXPECT_FALSE(says(r, "17001")) << all(r);
  // Files this version cannot re-key: the command did not do its work, so
  // it does not end as if no file needed it (1971, status 0): it says the
  // files were not re-keyed and why, and ends 2; each file is left as it
  // was.
  spit(t.work() + "/p.r", "not compiled code");
  spit(t.work() + "/q.r", "more code");
  r = t.dbutil({"sports", "-C", "rcodekey", "old", "new", "p.r", "q.r"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(says(r, message(17008, {"sports"}))) << all(r);
  EXPECT_FALSE(says(r, "(1971)")) << all(r);
  EXPECT_EQ(slurp(t.work() + "/p.r"), "not compiled code");
  EXPECT_EQ(slurp(t.work() + "/q.r"), "more code");
}

TEST(Compilers, CodePageCompilerWritesAMapOrNothing) {
  InstallTree t;
  spit(t.work() + "/good.src",
       "CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n");
  spit(t.work() + "/bad.src", "CONVERT BOGUS\n");
  RunResult r = t.dbutil({"-C", "codepage-compiler", "good.src", "out.cp"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(says(r, message(6054, {"good.src", "out.cp"}))) << all(r);
  const std::string map = slurp(t.work() + "/out.cp");
  EXPECT_EQ(map.substr(0, 8), std::string("42421650", 7) + '\0');
  EXPECT_EQ(map.substr(16, 2), std::string("a\0", 2));

  const std::set<std::string> before = entries(t.work());
  r = t.dbutil({"-C", "codepage-compiler", "bad.src", "bad.cp"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(says(r, message(6049))) << all(r);
  EXPECT_EQ(entries(t.work()), before);
  r = t.dbutil({"-C", "codepage-compiler", "good.src"});
  EXPECT_EQ(r.status, 2) << all(r);
}

// The three compilers put their file in the target's place only where that
// is a regular file or nothing: a named pipe there, or a link to a device,
// is refused with status 2 and stays what it was (a link to /dev/null was
// renamed over, and /dev/null itself, named as the map, was made a regular
// file), and nothing is left beside it.
TEST(Compilers, ATargetThatIsNotAFileIsRefusedAndKept) {
  InstallTree t;
  spit(t.work() + "/good.src",
       "CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n");
  spit(t.work() + "/coll.def", slurp(t.path("samples/collation.def")));
  spit(t.work() + "/words.def", "word_attr { '.', BEFORE_DIGIT, 'x', USE_IT }\n");
  const struct {
    std::vector<std::string> words;  // after -C
    std::string target;
  } runs[] = {
      {{"codepage-compiler", "good.src", "out.cp"}, "out.cp"},
      {{"collation-compiler", "coll.def"}, "dakcoll.dat"},
      {{"wbreak-compiler", "words.def", "5"}, "dakword.5"},
  };
  for (const auto& run : runs) {
    for (const bool pipe : {true, false}) {
      const std::string at = t.work() + "/" + run.target;
      if (pipe)
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      else
        fs::create_symlink("/dev/null", at);
      const std::set<std::string> before = entries(t.work());
      std::vector<std::string> args{"-C"};
      args.insert(args.end(), run.words.begin(), run.words.end());
      RunResult r = t.dbutil(args, {}, "", 20000);
      EXPECT_EQ(r.status, 2) << run.words[0] << ": " << all(r);
      EXPECT_NE(all(r).find("not a regular file"), std::string::npos) << run.words[0] << ": " << all(r);
      EXPECT_EQ(entries(t.work()), before) << run.words[0];
      const fs::file_status st = fs::symlink_status(at);
      EXPECT_EQ(st.type(), pipe ? fs::file_type::fifo : fs::file_type::symlink) << run.words[0];
      fs::remove(at);
    }
  }
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
}

// An included file that is a FIFO no one writes or a device that never
// ends is refused at its open: the compile ends at once, failed, naming it,
// and writes no map.
TEST(Compilers, CodePageCompilerRefusesAnIncludeThatIsNotARegularFile) {
  InstallTree t;
  ASSERT_EQ(::mkfifo((t.work() + "/in.fifo").c_str(), 0600), 0);
  fs::create_directory(t.work() + "/folder");
  for (const std::string inc : {"in.fifo", "/dev/zero", "folder"}) {
    SCOPED_TRACE(inc);
    spit(t.work() + "/main.src", "INCLUDE\nINCLUDE-FILE " + inc + "\n");
    const std::set<std::string> before = entries(t.work());
    const RunResult r =
        daktest::run({t.exe(), "-C", "codepage-compiler", "main.src", "out.cp"}, t.env(), "",
                     1000, t.work());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(says(r, message(17102, {inc}))) << all(r);
    EXPECT_EQ(entries(t.work()), before);
  }
}

TEST(Compilers, CollationCompilerWritesDakcoll) {
  InstallTree t;
  auto row = [](int (*f)(int)) {
    std::string s = "{ ";
    for (int b = 0; b < 256; ++b) s += std::to_string(f(b)) + (b < 255 ? ", " : " }\n");
    return s;
  };
  auto up = [](int b) { return b >= 'a' && b <= 'z' ? b - 32 : b; };
  auto lo = [](int b) { return b >= 'A' && b <= 'Z' ? b + 32 : b; };
  auto same = [](int b) { return b; };
  spit(t.work() + "/coll.def", "user_uppercase " + row(up) + "user_lowercase " + row(lo) +
                                   "user_weight " + row(up) + "user_cs_weight " + row(same));
  spit(t.work() + "/short.def", "user_uppercase " + row(up));
  RunResult r = t.dbutil({"-C", "collation-compiler", "short.def"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/dakcoll.dat"));

  r = t.dbutil({"-C", "collation-compiler", "coll.def"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::string file = slurp(t.work() + "/dakcoll.dat");
  ASSERT_EQ(file.size(), 1030u);
  EXPECT_EQ(file.substr(0, 6), std::string("\0\6\7\0\0\0", 6));
  EXPECT_EQ(file[6 + 'q'], 'Q');
  EXPECT_EQ(file[262 + 'Q'], 'q');
}

TEST(Compilers, WordBreakCompilerTakesTheNumberAndCalc) {
  InstallTree t;
  spit(t.work() + "/word.def", "word_attr = { '-', LETTER, '_', DIGIT }\n");
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* file;
    int format;
  } cases[] = {
      {{"word.def", "12"}, 0, "dakword.12", 7},
      {{"word.def", "13", "calc"}, 0, "dakword.13", 128},
      // A word that is not "calc" is refused, and nothing is written.
      {{"word.def", "14", "other"}, 4, nullptr, 0},
      {{"word.def"}, 2, nullptr, 0},
      {{"word.def", "256"}, 2, nullptr, 0},
      {{"absent.def", "15"}, 2, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-C", "wbreak-compiler"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const std::set<std::string> before = entries(t.work());
    RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, c.status) << args.back() << ": " << all(r);
    if (c.file == nullptr) {
      EXPECT_EQ(entries(t.work()), before) << args.back();
      continue;
    }
    const std::string file = slurp(t.work() + "/" + c.file);
    ASSERT_EQ(file.size(), 262u) << c.file;
    EXPECT_EQ(static_cast<uint8_t>(file[2]), c.format) << c.file;
    EXPECT_EQ(file[6 + '-'], 2) << c.file;  // LETTER
    EXPECT_EQ(file[6 + '_'], 3) << c.file;  // DIGIT
    EXPECT_EQ(file[6 + 'a'], 0) << c.file;
  }
}

}  // namespace convfile_test
