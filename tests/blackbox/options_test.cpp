// Start-up options as an administrator gives them to the installed
// executable, on the command line, in -pf files and in the installation's
// start-up file: a command line that names a second database or a second
// command, the structure tool's block size, and the warning switch and
// list (-sw, -swl). Each refusal leaves the
// databases byte for byte as they were; what a run changed is read from the
// master block by Python's struct.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace options_test {

namespace {

using daktest::has;

const std::string kProbe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";

// A database made by the probe's mkdb (1024-byte blocks) in `dir`: its
// path without ".db".
std::string makeDb(const std::string& dir, const std::string& name) {
  const RunResult r =
      daktest::run({kProbe}, {{"PATH", "/usr/bin:/bin"}}, "usedir " + dir + "\nmkdb " + name + "\n");
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(r.out, "mkdb " + name + " -> 0")) << all(r);
  return dir + "/" + name;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The before-image cluster size the master block holds, in 16 KB units.
int clusterUnits(const std::string& base) {
  const std::string out = daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read() + '.d1', 'rb').read()[1024:1024 + 688]\n"
      "print(struct.unpack_from('=H', b, 132)[0])\n",
      base);
  return std::stoi(out);
}

}  // namespace

// A command works on one database. A further -db, from the command line, a
// parameter file or the start-up file, is refused before anything is
// opened; it used to make a block of its own whose connect, after the
// first database's open, ended the run with status 2 and no word, the first
// database left open for recovery (or, before the command words, took them
// away from the first database: "wrong utility option: 0").
TEST(Options, ACommandLineNamesOneDatabase) {
  InstallTree t;
  const std::string dir = t.work();
  const std::string demo = makeDb(dir, "demo");
  const std::string second = makeDb(dir, "second");
  writeText(dir + "/db.pf", "-db second\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string startup;  // the installation's start-up file
    std::string named;    // the second database as the message names it
  };
  const std::vector<Case> cases = {
      {"after the command, a database that does not exist",
       {"demo", "-C", "truncate", "bi", "-db", "other"}, "", "other"},
      {"after the command, a database that exists",
       {"demo", "-C", "truncate", "bi", "-db", "second"}, "", "second"},
      {"before the command words", {"demo", "-db", "second", "-C", "describe"}, "", "second"},
      {"the same database twice", {"-db", "demo", "-db", "demo", "-C", "truncate", "bi"}, "",
       "demo"},
      {"an empty name", {"demo", "-db", "", "-C", "bigrow", "1"}, "", ""},
      {"in a parameter file", {"demo", "-pf", "db.pf", "-C", "truncate", "bi"}, "", "second"},
      {"in the start-up file", {"-db", "demo", "-C", "truncate", "bi"}, "-db second\n", "demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.writeFile("startup.pf", c.startup);
    const auto demoBefore = daktest::databaseFiles(demo);
    const auto secondBefore = daktest::databaseFiles(second);
    ASSERT_GE(demoBefore.size(), 3u);
    const RunResult r = t.dbutil(c.args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "-db " + c.named + " names a second one")) << all(r);
    EXPECT_TRUE(has(all(r), "(17136)")) << all(r);
    EXPECT_FALSE(has(all(r), "(451)")) << all(r);  // no database was opened
    EXPECT_TRUE(daktest::databaseFiles(demo) == demoBefore);
    EXPECT_TRUE(daktest::databaseFiles(second) == secondBefore);
    EXPECT_FALSE(fs::exists(demo + ".lk"));
    EXPECT_FALSE(fs::exists(second + ".lk"));
  }
  // One database, named once on the command line and once in a file read
  // before it, is still one: the command runs.
  t.writeFile("startup.pf", "");
  writeText(dir + "/one.pf", "-bi 32\n");
  const RunResult r = t.dbutil({"-pf", "one.pf", "-db", "demo", "-C", "truncate", "bi"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(r.out, "(123)")) << all(r);
  EXPECT_EQ(clusterUnits(demo), 2);
  EXPECT_FALSE(fs::exists(demo + ".lk"));
}

// One -C names the command. A second one after a command word was read as
// more words of the first command, which describe ignores: -C describe -C
// truncate bi described the database, truncated nothing and ended with
// status 0. It is refused before anything is opened.
TEST(Options, OneCommandWord) {
  InstallTree t;
  const std::string dir = t.work();
  const std::string demo = makeDb(dir, "demo");
  writeText(dir + "/c.pf", "-C truncate bi\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string first;  // the command named first
  };
  const std::vector<Case> cases = {
      {"a command whose later words are ignored",
       {"demo", "-C", "describe", "-C", "truncate", "bi"}, "describe"},
      {"a command that refuses a later word", {"demo", "-C", "truncate", "bi", "-C", "describe"},
       "truncate"},
      {"the second from a parameter file", {"demo", "-C", "bigrow", "1", "-pf", "c.pf"}, "bigrow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = daktest::databaseFiles(demo);
    ASSERT_GE(before.size(), 3u);
    const RunResult r = t.dbutil(c.args);
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "(" + c.first + ")")) << all(r);
    EXPECT_TRUE(has(all(r), "(17139)")) << all(r);
    EXPECT_FALSE(has(all(r), "(451)")) << all(r);
    EXPECT_TRUE(daktest::databaseFiles(demo) == before);
    EXPECT_FALSE(fs::exists(demo + ".lk"));
  }
  // -C with its words spread over a parameter file and the command line is
  // still one command.
  writeText(dir + "/t.pf", "-C truncate\n");
  const RunResult r = t.dbutil({"demo", "-bi", "48", "-pf", "t.pf", "bi"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(clusterUnits(demo), 3);
}

// The structure tool's -blocksize is a whole number of digits. Its first
// digits were taken and the rest dropped: -blocksize 0x2000 made a database
// of 1024-byte blocks (saying only that 0 is below 1024), 4096k, 8192x and
// 2048.5 passed for 4096, 8192 and 2048. Such a value is refused as one
// that is not a number, and nothing is made.
TEST(Options, StructureBlockSizeIsAWholeNumber) {
  InstallTree t;
  const std::string dir = t.work();
  writeText(dir + "/x.st", "b .\nd \"Schema Area\" .\n");
  for (const char* value : {"0x2000", "4096k", "8192x", "2048.5", "4096 "}) {
    SCOPED_TRACE(value);
    const RunResult r = t.dbutil({"dakstrct", "create", "x", "x.st", "-blocksize", value});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(has(all(r), "Invalid -blocksize argument entered")) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/x.db"));
    EXPECT_FALSE(fs::exists(dir + "/x.d1"));
  }
  // Digits alone still give the block size, rounded down to a power of two
  // and held to 1024 and 8192 (the block size bits of the master block's
  // version word).
  struct Good {
    const char* value;
    int blockSize;
  };
  for (const Good& g : {Good{"8192", 8192}, Good{"3000", 2048}, Good{"16384", 8192}}) {
    SCOPED_TRACE(g.value);
    for (const char* ext : {".db", ".d1", ".b1", ".lg"}) fs::remove(dir + "/x" + ext);
    const RunResult r = t.dbutil({"dakstrct", "create", "x", "x.st", "-blocksize", g.value});
    ASSERT_EQ(r.status, 0) << all(r);
    const std::string out = daktest::python(
        "import struct, sys\n"
        "data = open(sys.stdin.read(), 'rb').read()\n"
        "for bs in (1024, 2048, 4096, 8192):\n"
        "    v = struct.unpack_from('=H', data, bs + 16)[0]\n"
        "    if v & 0x1ff == 150 and v & ~0x1ff == bs: print(bs)\n",
        dir + "/x.d1");
    EXPECT_EQ(out, std::to_string(g.blockSize) + "\n");
  }
}

// -sw and -swl, given in the installation's start-up file (which the
// structure tool reads too) or on the command line: the warnings that
// making a database with a rounded extent size gives (6834, 6835) are
// shown, dropped all, or dropped by number; a list that cannot be read or
// names a message that is no warning ends the start-up with status 2 and
// makes nothing.
TEST(Options, TheWarningSwitchAndListDropWarnings) {
  InstallTree t;
  const std::string dir = t.work();
  writeText(dir + "/round.st", "b .\nd \"Schema Area\":6 .\nd \"Data\":7,64;8 . f 33\n");
  writeText(dir + "/one.lst", "# rounding\n6834\n");
  writeText(dir + "/both.lst", "6835, 6834 # both\n");
  writeText(dir + "/bad.lst", "6834,4763\n");
  struct Case {
    std::string startup;  // the start-up file's text
    int status;
    bool w6834, w6835;
    std::string says;  // a refusal's text, "" for none
  } cases[] = {
      {"", 0, true, true, ""},
      {"-sw\n", 0, false, false, ""},
      {"-swl " + dir + "/one.lst\n", 0, false, true, ""},
      {"-swl " + dir + "/both.lst\n", 0, false, false, ""},
      {"-swl " + dir + "/absent.lst\n", 2, false, false, "Couldn't open supress warning list file"},
      {"-swl " + dir + "/bad.lst\n", 2, false, false, "The entry 4763 in the warning list is invalid."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startup);
    writeText(t.path("startup.pf"), c.startup);
    const std::string name = "round" + std::to_string(++n);
    const RunResult r = daktest::run(
        {t.exe(), "dakstrct", "create", name, "round.st", "-blocksize", "1024"}, t.env(), "", 30000, dir);
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_EQ(has(all(r), "(6834)."), c.w6834) << all(r);
    EXPECT_EQ(has(all(r), "(6835)."), c.w6835) << all(r);
    if (!c.says.empty()) {
      EXPECT_TRUE(has(all(r), c.says)) << all(r);
      EXPECT_FALSE(fs::exists(dir + "/" + name + ".db"));
    } else {
      EXPECT_TRUE(fs::exists(dir + "/" + name + ".db"));
    }
  }
  // On the command line: the list is read before the command runs.
  writeText(t.path("startup.pf"), "");
  writeText(dir + "/data.txt", "abc\n");
  for (const auto& [list, status] :
       std::vector<std::pair<std::string, int>>{{"both.lst", 0}, {"bad.lst", 2}, {"absent.lst", 2}}) {
    const RunResult r = daktest::run({t.exe(), "-swl", list, "-C", "convfile", "data.txt"}, t.env(),
                                     "", 30000, dir);
    EXPECT_EQ(r.status, status) << list << ": " << all(r);
    EXPECT_EQ(has(all(r), "Byte value counts:"), status == 0)
        << list << ": " << all(r);
  }
}

// A value in a word of its own was taken at any length, though the same
// option with its value joined in one word is refused past 300 bytes:
// -T with a 5000-byte directory was cut to its first 253 bytes and the
// command ran with status 0, a number of 5000 bytes was read. Each such
// word is refused as any word is (5901), on the command line and in a
// parameter file, and -T and -directory, which keep 253 bytes, refuse a
// longer directory by name (17725); status 2 and nothing written. The
// largest values that fit still run the command.
TEST(Options, AValueWordIsHeldToTheWordLength) {
  InstallTree t;
  const std::string dir = t.work();
  writeText(dir + "/good.src",
            "CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n");
  const std::string dir253 = "/" + std::string(252, 'd');
  const std::string dir254 = "/" + std::string(253, 'd');
  struct Case {
    std::vector<std::string> options;
    std::string pf;  // a parameter file's text, given with -pf when not empty
    const char* says;  // "" when the command runs
  } cases[] = {
      {{"-T", std::string(5000, 't')}, "", "A word is longer than 300 bytes (5000) (5901)."},
      {{"-T", dir254}, "", "The value of -T is 254 bytes long; it may be at most 253 bytes (17725)."},
      {{"-directory", dir254}, "",
       "The value of -directory is 254 bytes long; it may be at most 253 bytes (17725)."},
      // It ended the run with status 2 and no word.
      {{"-ininame", "/" + std::string(270, 'i')}, "",
       "The value of -ininame is 271 bytes long; it may be at most 260 bytes (17725)."},
      {{"-B", std::string(4999, '0') + "7"}, "", "A word is longer than 300 bytes (5000) (5901)."},
      {{"-cpinternal", std::string(301, 'x')}, "", "A word is longer than 300 bytes (301) (5901)."},
      {{"-pf", dir + "/" + std::string(4000, 'p')}, "", "(5901)."},
      {{}, "-T " + std::string(5000, 't') + "\n", "A word is longer than 300 bytes (5000) (5901)."},
      {{}, "-T " + dir254 + "\n", "(17725)."},
      {{}, "-dumplist /" + std::string(300, 'l') + "\n", "(301) (5901)."},
      {{"-T", dir253, "-directory", dir253, "-dumplist", "/" + std::string(299, 'l')}, "", ""},
      {{}, "-T " + dir253 + " -B " + std::string(299, '0') + "7\n", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(++n) + ": " + c.says);
    fs::remove(dir + "/out.cp");
    std::vector<std::string> args = {t.exe()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (!c.pf.empty()) {
      writeText(dir + "/long.pf", c.pf);
      args.insert(args.end(), {"-pf", "long.pf"});
    }
    args.insert(args.end(), {"-C", "codepage-compiler", "good.src", "out.cp"});
    const RunResult r = daktest::run(args, t.env(), "", 30000, dir);
    if (*c.says) {
      EXPECT_EQ(r.status, 2) << all(r).substr(0, 2000);
      EXPECT_TRUE(has(all(r), c.says)) << all(r).substr(0, 2000);
      EXPECT_FALSE(fs::exists(dir + "/out.cp"));
    } else {
      EXPECT_EQ(r.status, 0) << all(r).substr(0, 2000);
      EXPECT_TRUE(fs::exists(dir + "/out.cp"));
    }
  }
}

// -T, the temporary-file folder, is a startup option the structure tool's
// forms do not take, but for dakdel, whose words after the database are
// startup options. Given to builddb it was dropped without a word (or with
// only "extra words are ignored"), and the command ran; given to dakdel it
// was used and still said to be ignored (6912). Each form that does not
// take it now refuses it by name (status 2, nothing made); create keeps its
// own refusal of the word; dakdel checks its length as every option does
// (17725) and no longer calls it ignored.
TEST(Options, TheStructureToolTakesTheTemporaryFolderOnlyWhereItUsesIt) {
  InstallTree t;
  const std::string dir = t.work();
  writeText(dir + "/x.st", "b .\nd \"Schema Area\" .\n");
  const std::string dir254 = "/" + std::string(253, 'd');
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* says;
    const char* never;
  } cases[] = {
      {{"builddb", "x", "x.st", "-T", "/tmp"}, 2, "DAKSTRCT builddb does not take the startup option -T", "(6912)"},
      {{"builddb", "x", "-T", "/tmp"}, 2, "(17719)", "(6912)"},
      {{"list", "x", "-T", "/tmp"}, 2, "DAKSTRCT list does not take the startup option -T", "(6912)"},
      {{"unlock", "x", "-T", "/tmp"}, 2, "(17719)", "(6912)"},
      {{"list", "-T", "/tmp"}, 2, "DAKSTRCT list does not take the startup option -T", "(6912)"},
      {{"create", "x", "x.st", "-T", "/tmp"}, 2, "Invalid argument \"-T\" entered", "(17719)"},
      {{"dakdel", "x", "-T", dir254}, 2, "The value of -T is 254 bytes long; it may be at most 253 bytes (17725).", "(6912)"},
      {{"dakdel", "x", "-T", "/tmp"}, 4, "(17001)", "(6912)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words.back());
    std::vector<std::string> args = {t.exe()};
    if (c.words[0] != "dakdel") args.push_back("dakstrct");
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult r = daktest::run(args, t.env(), "", 30000, dir);
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << all(r);
    EXPECT_FALSE(has(all(r), c.never)) << all(r);
    EXPECT_FALSE(fs::exists(dir + "/x.db"));
  }
}


// A parameter file of many options (a generated one, or one that includes
// the same settings again and again) costs memory in step with its length.
// The database options a run records were kept in a buffer grown by a fixed
// step, every step a new piece of the pool: 600 KB of "-B 10" lines took
// more than 256 MB and the run ended "Out of memory" (1450) where the same
// command without the file needs a few MB. Each file here runs describe
// under an address-space limit that the plain run fits in.
TEST(Options, AParameterFileOfManyOptionsRunsInBoundedMemory) {
  if (daktest::kSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit a limit";
  InstallTree t;
  const std::string dir = t.work();
  const std::string db = makeDb(dir, "db");
  std::string manyLines, wideLines;
  for (int i = 0; i < 100000; ++i) manyLines += "-B 10\n";
  for (int i = 0; i < 400; ++i) {
    for (int w = 0; w < 250; ++w) wideLines += "-i ";
    wideLines += "\n";
  }
  writeText(dir + "/many.pf", manyLines);
  writeText(dir + "/wide.pf", wideLines);
  const std::string limit = "ulimit -v 131072 && exec \"$0\" \"$@\"";
  const struct {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      {"no parameter file", {}},
      {"100000 lines of one option", {"-pf", "many.pf"}},
      {"400 lines of 250 options", {"-pf", "wide.pf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"/bin/sh", "-c", limit, t.exe(), "db"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-C", "describe"});
    const RunResult r = daktest::run(args, t.env(), "", 60000, dir);
    EXPECT_EQ(r.status, 0) << all(r).substr(0, 2000);
    EXPECT_FALSE(has(all(r), "(1450)")) << all(r).substr(0, 2000);
    EXPECT_TRUE(has(r.out, "Database Name")) << all(r).substr(0, 2000);
    EXPECT_FALSE(fs::exists(db + ".lk"));
  }
}

// -zduz names the installation directory as DUZ does, its value joined to
// it as any option's may be. The early scan for it took the word after the
// option instead: the database name became the installation directory
// (11002), and before -C the run was refused for a missing value (1403),
// status 2 both; with the value as its own word the command ran.
TEST(Options, TheInstallationDirectoryJoinedToItsOption) {
  InstallTree t;
  const std::string dir = t.work();
  const std::string demo = makeDb(dir, "demo");
  const std::vector<std::vector<std::string>> lines = {
      {"-zduz", t.duz(), "demo", "-C", "describe"},
      {"-zduz" + t.duz(), "demo", "-C", "describe"},
      {"demo", "-zduz" + t.duz(), "-C", "describe"},
      {"-1zduz" + t.duz(), "demo", "-C", "describe"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult r = t.dbutil(args, {{"DUZ", ""}});
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_FALSE(has(all(r), "(11002)")) << all(r);
    EXPECT_FALSE(has(all(r), "(1403)")) << all(r);
  }
}

// A parameter-file line may hold 32768 bytes, its newline aside. A line
// of exactly that many ended by a newline was refused as longer than the
// limit (17141, status 2), while the same line at the end of a file
// without a newline was read.
TEST(Options, AParameterFileLineOfTheLimitIsReadWithOrWithoutItsNewline) {
  InstallTree t;
  const std::string dir = t.work();
  const std::string demo = makeDb(dir, "demo");
  std::string line = "-B 10";
  line += std::string(32768 - line.size(), ' ');
  struct Case {
    std::string text;
    int status;
  } cases[] = {{line + "\n", 0}, {line, 0}, {line + " \n", 2}, {line + " ", 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    writeText(dir + "/line.pf", c.text);
    const RunResult r = t.dbutil({"demo", "-pf", "line.pf", "-C", "describe"});
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_EQ(has(all(r), "is longer than 32768 bytes"), c.status != 0) << all(r);
  }
}

// A set-user-id root install run by another user reads the parameter files
// that user may read, and refuses with the system's reason those only the
// owner may read; the file read is the one the user may read (the open is
// made with that user's rights, not checked by name before it).
TEST(Options, ASetUserIdRunReadsOnlyTheParameterFilesItsUserMayRead) {
  const std::vector<std::string> asOther = daktest::asOtherUser();
  if (asOther.empty()) GTEST_SKIP() << "this process may not run a command as another user";
  InstallTree t;
  t.openToOthers();
  const std::string suid = t.path("bin/suidutil");
  fs::copy_file(t.exe(), suid);
  fs::permissions(suid, fs::perms::set_uid | fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // A value the parse refuses (1404) shows that the file was read.
  const std::string own = t.work() + "/own.pf";
  const std::string theirs = t.work() + "/theirs.pf";
  writeText(own, "-B 0\n");
  writeText(theirs, "-B 0\n");
  fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string pf;
    bool read;
  } cases[] = {{own, true}, {theirs, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pf);
    std::vector<std::string> args = asOther;
    args.insert(args.end(), {suid, "demo", "-pf", c.pf, "-C", "describe"});
    const RunResult r = daktest::run(args, t.env(), "", daktest::kHangMs, t.work());
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_EQ(has(all(r), "(1404)"), c.read) << all(r);
    EXPECT_EQ(has(all(r), "Unable to open the parameter file " + c.pf + ", errno 13"), !c.read) << all(r);
  }
}

}  // namespace options_test
