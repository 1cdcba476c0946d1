// Installation and search paths: DUZ and -zduz, the invalid-directory texts
// printed before any message file is open, the search and library paths
// with and without DAKPATH, and the removal of repeated entries.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "runtime/msg/instpaths.h"
#include "msgtestutil.h"

namespace {

using namespace dak;

// Checks how the record behind instPaths() is filled from DUZ, DAKPATH and DUZDB, and how the
// comma-separated paths built from it are put together, freed of repeats and searched. The fixture
// keeps a copy of the record and of the three variables, starts each test with an empty record and
// none of them set, and puts both back afterwards. The table tests that call drdpath or drppath
// also empty the record before each case, because a directory found once stays in it.
class InstPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *instPaths();
    *instPaths() = InstPaths{};
    for (const char* v : {"DUZ", "DAKPATH", "DUZDB"}) {
      const char* e = std::getenv(v);
      // The value is copied before the variable is removed, since getenv's pointer need not
      // outlive the change. An empty optional marks a variable that was not set, so TearDown can
      // tell it from one set to an empty string.
      env_.emplace_back(v, e ? std::optional<std::string>(e) : std::nullopt);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    *instPaths() = saved_;
    for (auto& [k, v] : env_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  InstPaths saved_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(InstPathsTest, InstallationDirectory) {
  msgtest::TempDir t;
  struct Case {
    const char* what;
    std::string duz, zduz, expect;
  } cases[] = {
      {"unset", "", "", "/usr/duz"},
      {"trailing slash", t.dir() + "/", "", t.dir()},
      {"as given", t.dir(), "", t.dir()},
      {"-zduz first", "/nonexistent", t.dir() + "/", t.dir()},
      {"root", "/", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *instPaths() = InstPaths{};
    instPaths()->zduz = c.zduz;
    // An empty duz in the table means the variable is absent, so no case here covers DUZ set to an
    // empty string.
    if (c.duz.empty()) ::unsetenv("DUZ");
    else ::setenv("DUZ", c.duz.c_str(), 1);
    drdpath(nullptr);
    EXPECT_EQ(instPaths()->duz, c.expect);
    // Once set it stays.
    ::setenv("DUZ", "/elsewhere", 1);
    // A second reading of DUZ would show here as a changed directory or as the end of the process.
    drdpath(nullptr);
    EXPECT_EQ(instPaths()->duz, c.expect);
  }
}

TEST_F(InstPathsTest, InvalidInstallationDirectoryEndsTheProcess) {
  msgtest::TempDir t;
  // This path exists but is a regular file, so existence alone must not satisfy drdpath.
  msgtest::writeFile(t.path("plain"), "x");
  struct Case {
    std::string duz;
    std::string text;
  } cases[] = {
      {t.path("missing"),
       "The DUZ environment variable must contain a valid directory/path (11002).\n"},
      {t.path("plain"), "The DUZ environment variable must contain a valid directory/path (11002).\n"},
      {"/" + std::string(4100, 'd'),
       "The DUZ environment variable exceeds it's maximum length of 4096 bytes (11001).\n"},
  };
  for (const Case& c : cases) {
    // drdpath ends the process for these values, so it runs in a child. The last value is 1 + 4100
    // = 4101 bytes and names no directory either; the length text must win over the
    // invalid-directory one.
    auto r = msgtest::inChild([&] {
      ::setenv("DUZ", c.duz.c_str(), 1);
      ::unsetenv("DAKMSGS");
      drdpath(nullptr);
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.text);
  }
}

TEST_F(InstPathsTest, SearchAndLibraryPaths) {
  struct Case {
    const char* what;
    const char* dakpath;  // null: unset
    int wsys;
    // Kept apart from base because a base set to "" differs from none: it drops the tty or gui
    // entry altogether, while no base leaves that entry in.
    bool baseSet;
    std::string base;
    std::string search, lib, added;
  } cases[] = {
      {"DAKPATH a:b", "a:b", 0, false, "",
       "a,b,/usr/duz/tty,/usr/duz,/usr/duz/bin", ",/usr/duz/tty,/usr/duz,/usr/duz/bin",
       "/usr/duz/tty"},
      {"no DAKPATH", nullptr, 0, false, "",
       ",/usr/duz/tty,/usr/duz,/usr/duz/bin", ",/usr/duz/tty,/usr/duz,/usr/duz/bin",
       "/usr/duz/tty"},
      {"window system", nullptr, 1, false, "",
       ",/usr/duz/gui,/usr/duz,/usr/duz/bin", ",/usr/duz/gui,/usr/duz,/usr/duz/bin",
       "/usr/duz/gui"},
      {"DAKPATH names D", "/usr/duz/:x:/usr/duz", 0, false, "",
       "/usr/duz/,x,/usr/duz/tty,/usr/duz/bin", ",/usr/duz/tty,/usr/duz,/usr/duz/bin",
       "/usr/duz/tty"},
      {"base directory", "p", 0, true, "/base",
       "p,/base,/usr/duz,/usr/duz/bin", ",/base,/usr/duz,/usr/duz/bin", "/base"},
      {"empty base", "p", 0, true, "", "p,/usr/duz,/usr/duz/bin", ",/usr/duz,/usr/duz/bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *instPaths() = InstPaths{};
    instPaths()->baseADESet = c.baseSet;
    instPaths()->baseADE = c.base;
    if (c.dakpath) ::setenv("DAKPATH", c.dakpath, 1);
    else ::unsetenv("DAKPATH");
    // Nothing has called drdpath here, so drppath has to settle the installation directory itself.
    // For "/usr/duz/:x:/usr/duz" the first entry keeps its slash and its place, and both the later
    // DAKPATH entry and the appended /usr/duz are dropped as repeats of it.
    drppath(nullptr, c.wsys);
    EXPECT_EQ(instPaths()->ppath, c.search);
    EXPECT_EQ(instPaths()->libpath, c.lib);
    EXPECT_EQ(instPaths()->pAddedToBase_ppath, c.added);
  }
  // drsetpath: ":" read as ",", the library path appended, repeats removed.
  drsetpath(nullptr, "/q:/usr/duz");
  // This relies on the library path left by the last case, ",/usr/duz,/usr/duz/bin". A case added
  // after the empty base would change the expected text.
  EXPECT_EQ(instPaths()->ppath, "/q,/usr/duz,/usr/duz/bin");
}

TEST_F(InstPathsTest, DatabaseDirectoryAndAdders) {
  ::setenv("DUZDB", "/data", 1);
  drdbpath(nullptr);
  EXPECT_TRUE(instPaths()->dbdirSet);
  EXPECT_EQ(instPaths()->dbdir, "/data");
  *instPaths() = InstPaths{};
  ::setenv("DUZDB", "", 1);
  drdbpath(nullptr);
  // A DUZDB that is set but empty counts as no database directory.
  EXPECT_FALSE(instPaths()->dbdirSet);

  instPaths()->duz = "/opt/d";
  char buf[64];
  // The entry is written from the start of buf, replacing what was there, and the result points at
  // its closing NUL. A null name gives the installation directory alone.
  char* e = addpath(nullptr, buf, "bin");
  EXPECT_STREQ(buf, ":/opt/d/bin");
  EXPECT_EQ(e, buf + std::strlen(buf));
  addpath(nullptr, buf, nullptr);
  EXPECT_STREQ(buf, ":/opt/d");
  addlibpath(buf, "/lib");
  EXPECT_STREQ(buf, ":/lib");
}

TEST(DrPpRmDups, KeepsTheFirstOfEachEntry) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a,b,a", "a,b"},
      {"a/,a,b/,b", "a/,b/"},
      {",x,,y", ",x,y"},
      {"", ""},
      {"/,/", "/"},
      {"abc,ab,abc/", "abc,ab"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The string is edited in place and its size() is not updated, so the result is read up to the
    // NUL. Entries are compared whole: "ab" survives after "abc", while "abc/" counts as a repeat
    // of "abc". An empty entry is kept once.
    drpprmdups(s.data());
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

}  // namespace

// ---- the library-file scan --------------------------------------------------

namespace {

// A stand-in library test for the scan: files whose names end in ".pl".
int plFiles(const char* path) {
  const size_t n = std::strlen(path);
  // The length is tested first so that path + n - 3 cannot point before the string.
  return n > 3 && std::strcmp(path + n - 3, ".pl") == 0;
}

TEST_F(InstPathsTest, LibraryScanAddsNothingWhileTheFeatureIsAbsent) {
  msgtest::TempDir t;
  std::filesystem::create_directories(t.path("tty/sub.pl"));
  for (const char* f : {"a.pl", "b.pl", "notes.txt"}) msgtest::writeFile(t.path("tty/") + f, "x");
  ::setenv("DUZ", t.dir().c_str(), 1);
  drppath(nullptr, 0);
  const std::string d = t.dir();
  EXPECT_EQ(instPaths()->ppath, "," + d + "/tty," + d + "," + d + "/bin");
  std::string out = "x";
  // With no library test installed the scan must leave the text as it was, even though a.pl and
  // b.pl are there.
  EXPECT_EQ(drppathAddLibs(out, t.path("tty").c_str(), nullptr), 0);
  EXPECT_EQ(out, "x");
  EXPECT_EQ(drppathFindLib(t.path("tty").c_str(), "a.pl"), 0);
}

TEST_F(InstPathsTest, LibraryScanCollectsAcceptedFilesNotOnTheDakpath) {
  msgtest::TempDir t;
  std::filesystem::create_directories(t.path("tty/sub.pl"));  // a directory: never a library
  for (const char* f : {"c.pl", "a.pl", "b.pl", "notes.txt"}) msgtest::writeFile(t.path("tty/") + f, "x");
  std::filesystem::create_directories(t.path("base"));
  msgtest::writeFile(t.path("base/z.pl"), "x");
  const std::string d = t.dir();
  // The test function is held outside the record, so emptying the record for each case does not
  // remove it.
  drppathSetLibTest(&plFiles);
  struct Case {
    const char* what;
    const char* dakpath;  // null: unset
    bool baseSet;
    std::string base, search;
  } cases[] = {
      {"all accepted files, in name order", nullptr, false, "",
       "," + d + "/tty," + d + "/tty/a.pl," + d + "/tty/b.pl," + d + "/tty/c.pl," + d + "," + d +
           "/bin"},
      {"one already on the DAKPATH (trailing slash ignored)", "p:DIR/tty/b.pl/", false, "",
       "p," + d + "/tty/b.pl/," + d + "/tty," + d + "/tty/a.pl," + d + "/tty/c.pl," + d + "," +
           d + "/bin"},
      {"the base directory is scanned instead", nullptr, true, "BASE",
       "," + d + "/base," + d + "/base/z.pl," + d + "," + d + "/bin"},
      {"an empty base directory scans nothing", nullptr, true, "", "," + d + "," + d + "/bin"},
      {"a missing directory adds nothing", nullptr, true, "MISSING",
       "," + d + "/missing," + d + "," + d + "/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *instPaths() = InstPaths{};
    ::setenv("DUZ", d.c_str(), 1);
    // dakpath is a plain pointer so that null can mean unset, and so cannot hold a path built at
    // run time; the tokens are replaced here instead.
    auto expand = [&](std::string s) {
      for (const char* token : {"DIR", "BASE", "MISSING"}) {
        const std::string repl = std::string(token) == "DIR" ? d
                                 : std::string(token) == "BASE" ? d + "/base"
                                                                : d + "/missing";
        for (size_t at; (at = s.find(token)) != std::string::npos;) s.replace(at, std::strlen(token), repl);
      }
      return s;
    };
    if (c.dakpath) ::setenv("DAKPATH", expand(c.dakpath).c_str(), 1);
    else ::unsetenv("DAKPATH");
    instPaths()->baseADESet = c.baseSet;
    instPaths()->baseADE = expand(c.base);
    drppath(nullptr, 0);
    // Scanned files follow their directory in name order, though they were created as c, a, b. In
    // the second case b.pl stays only at its DAKPATH place.
    EXPECT_EQ(instPaths()->ppath, c.search);
    // The library path never takes the scanned files.
    EXPECT_EQ(instPaths()->libpath.find(".pl"), std::string::npos);
  }
  // TearDown restores only the record and the variables, so the library test must be cleared here
  // or later tests would scan with it.
  drppathSetLibTest(nullptr);
}

TEST(DrPpathFindDuz, EntriesComparedAsPaths) {
  struct Case {
    const char* dakpath;
    const char* path;
    int expect;
  } cases[] = {
      {"/a/b:/c", "/c", 1},   {"/a/b,/c", "/a/b", 1}, {"/a/b/:x", "/a/b", 1},
      {"/a/b", "/a/b/", 1},   {"/a/bc", "/a/b", 0},   {"/a/b", "/a/bc", 0},
      {"", "/a", 0},          {":/a", "", 1},         {nullptr, "/a", 0},
      {"/a::/b", "/b", 1},
  };
  // Both ":" and "," separate entries, and a trailing slash on either side is ignored. An empty
  // path matches an empty entry, as in ":/a", and a null DAKPATH gives 0.
  for (const Case& c : cases)
    EXPECT_EQ(drppathFindDUZ(c.dakpath, c.path), c.expect)
        << (c.dakpath ? c.dakpath : "(null)") << " / " << c.path;
}

}  // namespace
