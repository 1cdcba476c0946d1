// Tests of path texts (compression against Python's posixpath where the
// rules agree, suffixes, components), access checks, the file search along
// search lists, directory creation, attributes and temporary files.
#include "runtime/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/msg/instpaths.h"
#include "runtime/startopts.h"
#include "runtime/cpattrib.h"
#include "runtime/fileio.h"
#include "runtime/globals.h"
#include "runtime/stream.h"
#include "support/oracle.h"
#include "runtime/fiochild.h"
#include "support/child.h"
#include "support/forked.h"

namespace dak {
namespace {

std::string compressed(const char* in, bool lib = true) {
  char buf[kUtPathMax];
  std::strncpy(buf, in, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  const size_t n = lib ? utfCompressPath(buf) : dbut_utfCompressPath(buf);
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

TEST(PathText, CompressionExamples) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a/./b", "a/b"},       {"a/b/../c", "a/c"},   {"//x/", "/x"},
      {"../a/..", ".."},      {".x/..", ".x/.."},    {"/..", "/"},
      {"/../a", "/a"},        {"./a", "./a"},        {"a/.", "a"},
      {"/", "/"},             {"", ""},              {"a//b///c/", "a/b/c"},
      {"a/b/../../c", "c"},   {"../../x", "../../x"}, {"/a/./b/../../c/", "/c"},
      {"a/.hidden/../b", "a/.hidden/../b"},          {"x/", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(compressed(c.in), c.out);
    EXPECT_EQ(compressed(c.in, false), c.out);
  }
}

// Where no component before ".." begins with a dot, the result agrees with
// posixpath.normpath (its "." for an empty result and "//" root aside).
TEST(PathText, CompressionAgreesWithPosixpath) {
  const std::vector<std::string> inputs = {
      "a/b/c/../../d", "/usr//lib/./x/../y", "p/q/r/", "/a/b/..", "m/../../n",
      "/x/y/z/../../..", "k//l/./m/..", "../u/v/../w", "/../../t", "aa/bb/cc/./../dd/",
  };
  std::string script =
      "import sys, posixpath\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(posixpath.normpath(line))\n";
  std::string input;
  for (const auto& s : inputs) input += s + "\n";
  const std::string out = daktest::python(script, input);
  size_t pos = 0;
  for (const auto& s : inputs) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string expect = out.substr(pos, nl - pos);
    pos = nl + 1;
    SCOPED_TRACE(s);
    EXPECT_EQ(compressed(s.c_str()), expect);
  }
}

TEST(PathText, MultibyteSlashIsNotASeparator) {
  // A double-byte code page whose trail bytes include "/" and ".".
  const cpAttrib dbcs = cpMakeDbcs("DBCS-TEST", 0x81, 0x9F, 0x2E, 0xFC);
  cpSessionScope scope(&dbcs);
  // "\x81/" is one character: neither a separator nor removable.
  EXPECT_EQ(compressed("a\x81/"), "a\x81/");
  EXPECT_EQ(compressed("a\x81/", false), "a\x81") << "plain bytes see a slash";
  EXPECT_STREQ(utfcomp("d/x\x81/y"), "x\x81/y");
  EXPECT_STREQ(dbut_utfcomp("d/x\x81/y"), "y");
  char a[] = "n\x81.";
  utfdelsuffix(a);
  EXPECT_STREQ(a, "n\x81.") << "a dot inside a character is no suffix";
  // Nor does a suffix begin there: the name has none, so it gets one.
  char b[16] = "n\x81.db";
  EXPECT_EQ(utfsufix(b, sizeof b, ".db"), 1);
  EXPECT_STREQ(b, "n\x81.db.db");
  char c[] = "n\x81.db";
  EXPECT_EQ(utfstrip(c, ".db"), nullptr);
  EXPECT_STREQ(c, "n\x81.db");
}

TEST(PathText, KindsSeparatorsAndSuffixes) {
  EXPECT_EQ(abspath("/x"), 1);
  EXPECT_EQ(abspath("."), 2);
  EXPECT_EQ(abspath("./x"), 2);
  EXPECT_EQ(abspath(".."), 3);
  EXPECT_EQ(abspath("../x"), 3);
  EXPECT_EQ(abspath(".x"), 0);
  EXPECT_EQ(abspath("...x"), 0);
  EXPECT_EQ(dbut_utfabspath(".."), 1);
  EXPECT_EQ(dbut_utfabspath("x"), 0);

  char e[8] = "";
  EXPECT_EQ(utfpsep(e, sizeof e), 0);
  EXPECT_STREQ(e, "");
  char s[8] = "/";
  EXPECT_EQ(utfpsep(s, sizeof s), 0);
  EXPECT_STREQ(s, "/");
  char d[8] = "dir";
  EXPECT_EQ(utfpsep(d, sizeof d), 1);
  EXPECT_STREQ(d, "dir/");
  char full[4] = "abc";
  EXPECT_EQ(utfpsep(full, sizeof full), 0) << "no room: unchanged";
  EXPECT_STREQ(full, "abc");

  char x[16] = "x.ST";
  EXPECT_EQ(utfsufix(x, sizeof x, ".st"), 0);
  EXPECT_STREQ(x, "x.ST");
  char y[16] = "y";
  EXPECT_EQ(utfsufix(y, sizeof y, ".st"), 1);
  EXPECT_STREQ(y, "y.st");
  char z[4] = "zz";
  EXPECT_EQ(dbut_utfsufix(z, sizeof z, ".st"), 0);
  EXPECT_STREQ(z, "zz");

  char db[] = "db.db";
  EXPECT_STREQ(utfstrip(db, ".DB"), "db");
  char bare[] = "db";
  EXPECT_EQ(utfstrip(bare, ".db"), nullptr);
  EXPECT_STREQ(bare, "db");

  char p1[] = "dir/.profile";
  utfdelsuffix(p1);
  EXPECT_STREQ(p1, "dir/.profile");
  char p2[] = "a.b.c";
  utfdelsuffix(p2);
  EXPECT_STREQ(p2, "a.b");
  char p3[] = "d.x/file";
  utfdelsuffix(p3);
  EXPECT_STREQ(p3, "d.x/file");

  EXPECT_EQ(*utfendpr("name.ext"), 'e');
  EXPECT_EQ(*utfendpr(".profile"), 'e');
  EXPECT_EQ(utfendpr(""), nullptr);

  EXPECT_EQ(utcmpsuf("d/a.db", ".db"), 1);
  EXPECT_EQ(utcmpsuf("d/.db", ".db"), 0) << "the component must be longer";
  EXPECT_EQ(utcmpsuf("a.DB", ".db"), 0) << "exact comparison";
  EXPECT_EQ(utfcomplen("abc/def"), 3);

  char pth[] = "a\\b/c";
  EXPECT_STREQ(utfpath(pth), "a\\b");
  EXPECT_STREQ(utfpath(pth), "a");
  char none[] = "abc";
  EXPECT_STREQ(utfpath(none), "abc");

  EXPECT_EQ(utfcmpSlash("a\\b/", "a/b/"), 0);
  EXPECT_EQ(utfcmpSlash("a/b", "a/c"), -1);
  EXPECT_EQ(utfcmpSlash("a/b/", "a/b"), 1);
  EXPECT_EQ(utfcmp("a", "b"), -1);
  EXPECT_EQ(dbut_utfcmp("b", "a"), 1);
}

TEST(PathText, ListsAndPieces) {
  const char* list = "a,,bb";
  char el[8];
  EXPECT_EQ(utfgpth(el, &list, sizeof el), 1);
  EXPECT_STREQ(el, "a");
  EXPECT_EQ(utfgpth(el, &list, sizeof el), 0);
  EXPECT_STREQ(el, "");
  EXPECT_EQ(utfgpth(el, &list, sizeof el), 2);
  EXPECT_STREQ(el, "bb");
  EXPECT_EQ(list, nullptr);
  const char* longList = "abcdefghijkl,x";
  EXPECT_EQ(utfgpth(el, &longList, sizeof el), 7) << "bounded by the buffer";
  EXPECT_STREQ(longList, "x");

  char buf[8];
  EXPECT_EQ(dbut_utMakePathname(buf, sizeof buf, "abc", "defg"), 0);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(dbut_utMakePathname(buf, 7, "abc", "defg"), DBUT_NAME_TOO_LONG);

  EXPECT_EQ(dbut_utGetDriveFromPath("/vol/data/x", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/vol/");
  EXPECT_EQ(dbut_utGetDriveFromPath("/vol/data/x", buf, 3), 0);
  EXPECT_STREQ(buf, "/v");
  EXPECT_EQ(dbut_utGetDriveFromPath("/vol", buf, sizeof buf), -1);
  EXPECT_EQ(dbut_utGetDriveFromPath(nullptr, buf, sizeof buf), DBUT_NULL_ARG);
  EXPECT_EQ(dbut_utGetDriveFromPath("/a/", buf, 0), DBUT_BAD_SIZE);

  EXPECT_EQ(utfOsFilename(buf, "1234567", sizeof buf), 0);
  EXPECT_EQ(utfOsFilename(buf, "12345678", sizeof buf), 4);
}

TEST(PathText, AbsolutePaths) {
  char cwd[kUtPathMax + 1];
  ASSERT_GT(dbut_utpwd(cwd), 0u);
  char buf[kUtPathMax];
  char* end = dbut_utapath(nullptr, buf, sizeof buf, "x/../y", ".db");
  EXPECT_EQ(std::string(buf), std::string(cwd) + "/y.db");
  EXPECT_EQ(end, buf + std::strlen(buf));
  dbut_utapath(nullptr, buf, sizeof buf, "/abs//p", "");
  EXPECT_STREQ(buf, "/abs/p");
  // A path that does not fit is refused whole (null, empty buffer), never
  // cut: the cut text would name another file.
  char small[10];
  EXPECT_EQ(dbut_utapath(nullptr, small, sizeof small, "/0123456789abcdef", ""), nullptr);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(utapath(nullptr, small, sizeof small, "/012345678", ""), nullptr);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(utapath(nullptr, small, sizeof small, "/01234567", ""), small + 9);
  EXPECT_STREQ(small, "/01234567");
  // Cut inside a run of slashes, the compressed text named the folder in
  // front of them; compressed first, the whole name fits.
  const std::string slashes = "/tmp/target" + std::string(400, '/') + "other";
  for (bool lib : {true, false}) {
    char* got = lib ? utapath(nullptr, buf, sizeof buf, slashes.c_str(), "")
                    : dbut_utapath(nullptr, buf, sizeof buf, slashes.c_str(), "");
    EXPECT_STREQ(buf, "/tmp/target/other") << lib;
    EXPECT_EQ(got, buf + std::strlen(buf)) << lib;
  }
}

// In a working folder deeper than the buffers the current directory is
// read into, a relative name is still taken from that folder: it became
// "/" + name, a file at the root. Where the result does not fit it is
// refused.
TEST(PathText, AbsolutePathInADeepWorkingFolder) {
  char tmpl[] = "/tmp/dakdeep.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  std::string deep = top;
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep;
  }
  ASSERT_GT(deep.size(), 360u);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    CHILD_CHECK(::chdir(deep.c_str()) == 0);
    std::vector<char> big(4200);
    char buf[kUtPathMax];
    CHILD_CHECK(dbut_utapath(nullptr, big.data(), big.size(), "x", ".db") != nullptr);
    CHILD_CHECK(std::string(big.data()) == deep + "/x.db");
    CHILD_CHECK(utapath(nullptr, big.data(), big.size(), "x", "") != nullptr);
    CHILD_CHECK(std::string(big.data()) == deep + "/x");
    CHILD_CHECK(dbut_utapath(nullptr, buf, sizeof buf, "x", "") == nullptr);
    CHILD_CHECK(buf[0] == '\0');
    CHILD_CHECK(utapath(nullptr, buf, sizeof buf, "x", "") == nullptr);
  });
  const std::string cmd = "rm -rf '" + top + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
}

// ---- the file system ------------------------------------------------------------

class PathFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dakpath.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    daktest::useBuiltMessages();
    // The stream layer needs the process context.
    if (!pgc) {
      ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
    }
    saved_ = *instPaths();
  }
  void TearDown() override {
    *instPaths() = saved_;
    std::strcpy(tempdir, "");
    argnpred = 0;
    const std::string cmd = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  void touch(const std::string& rel) const {
    const int fd = ::open(p(rel).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void mkdir(const std::string& rel) const { ASSERT_EQ(::mkdir(p(rel).c_str(), 0755), 0); }
  void searchPath(const std::string& list) {
    instPaths()->ppathSet = true;
    instPaths()->ppath = list;
  }
  std::set<std::string> listing() const {
    std::set<std::string> names;
    UtDir* d = utDirOpendll(dir_.c_str(), nullptr);
    EXPECT_NE(d, nullptr);
    while (const char* n = utDirNext(d)) names.insert(n);
    utDirClose(d);
    names.erase(".");
    names.erase("..");
    return names;
  }

  std::string dir_;
  InstPaths saved_;
};

// A listing opened when no memory is left for its handle answers null with
// ENOMEM and closes the folder: the failure is a status like any other,
// never an exception out of the library. The child leaves the heap one free
// piece, exactly what the folder's own buffer takes, and forbids it to grow.
TEST_F(PathFs, DirListingWithoutMemoryIsANullAnswer) {
  if (daktest::kSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps memory of its own";
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    DIR* probe = ::opendir(dir_.c_str());
    if (!probe) daktest::childExit(10);
    const size_t bufferSize = malloc_usable_size(probe);
    ::closedir(probe);
    const int fd = ::open("/dev/null", O_RDONLY);  // the descriptor the folder will get
    ::close(fd);
    void* room = std::malloc(bufferSize);
    void* guard = std::malloc(64);  // keeps the room from joining the heap's top
    if (!room || !guard) daktest::childExit(11);
    malloc_trim(0);
    const rlimit none{4096, 4096};  // a soft limit of 0 would still allow up to the hard one
    if (::setrlimit(RLIMIT_DATA, &none) != 0) daktest::childExit(12);
    // Every free piece of every small size taken, chained through itself.
    void* held = nullptr;
    for (size_t size = 8; size <= 4096; size += 8)
      while (void* p = std::malloc(size)) {
        *static_cast<void**>(p) = held;
        held = p;
      }
    std::free(room);
    UtDir* d = nullptr;
    try {
      errno = 0;
      d = utDirOpendll(dir_.c_str(), nullptr);
    } catch (...) {
      daktest::childExit(2);
    }
    if (d) daktest::childExit(3);  // memory was found: the set-up did not hold
    if (errno != ENOMEM) daktest::childExit(4);
    if (::fcntl(fd, F_GETFD) != -1) daktest::childExit(5);  // the folder left open
    daktest::childExit(0);
  });
  EXPECT_EQ(end.status, 0) << "signal " << end.signal << "\n" << end.out;
  // With memory the same listing works.
  touch("f");
  EXPECT_EQ(listing(), std::set<std::string>{"f"});
}

TEST_F(PathFs, AccessCheckStatuses) {
  touch("f");
  mkdir("d");
  ASSERT_EQ(::symlink(p("nothing").c_str(), p("dangling").c_str()), 0);
  touch("locked");
  ASSERT_EQ(::chmod(p("locked").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string path;
    int mode;
    int status;
  };
  const Case cases[] = {
      {p("f"), 4, UTF_FOUND},
      {p("d"), 4, UTF_ISDIR},
      {p("missing"), 4, UTF_NOTFOUND},
      {p("dangling"), 4, UTF_NOTFOUND},
      {p("dangling"), 4 | UTF_DANGLINGOK, UTF_FOUND},
      {p("locked"), 4, root ? UTF_FOUND : UTF_NOPERM},
      // Execution of a file with no execute bit is refused to root too.
      {p("locked"), 1, UTF_NOPERM},
      {p("f/sub"), 4, UTF_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
    EXPECT_EQ(utfchk(c.path.c_str(), c.mode), c.status);
  }
  EXPECT_EQ(dbut_utfchk(p("dangling").c_str(), 4 | UTF_DANGLINGOK), UTF_NOTFOUND);
  time_t mt = 0;
  EXPECT_EQ(utfchk_modtime(p("f").c_str(), 0, &mt), UTF_FOUND);
  struct stat st {};
  ::stat(p("f").c_str(), &st);
  EXPECT_EQ(mt, st.st_mtime);
  EXPECT_EQ(utDirAccess(p("d").c_str(), 2), UTF_FOUND);
  EXPECT_EQ(utDirAccess(p("none").c_str(), 2), UTF_NOTFOUND);
}

TEST_F(PathFs, SearchAlongTheSearchPath) {
  mkdir("a");
  mkdir("b");
  mkdir("cwd");
  char home[kUtPathMax + 1];
  ASSERT_NE(::getcwd(home, sizeof home), nullptr);
  ASSERT_EQ(::chdir(p("cwd").c_str()), 0);
  touch("cwd/x");
  touch("b/x");
  searchPath(p("a") + ",," + p("b"));
  char found[kUtPathMax];
  int idx = 0;
  utfres res;
  // a/x is missing, so the bare name (the empty element) is found next.
  EXPECT_EQ(utffnd("x", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res), UTF_FOUND);
  EXPECT_STREQ(found, "x");
  EXPECT_EQ(res.w2, -1);
  touch("a/x");
  EXPECT_EQ(utffnd("x", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res), UTF_FOUND);
  EXPECT_EQ(std::string(found), p("a") + "/x");
  struct stat st {};
  ::stat(p("a/x").c_str(), &st);
  EXPECT_EQ(res.mtime, static_cast<int32_t>(st.st_mtime));
  ASSERT_EQ(::chdir(home), 0);

  // A directory in the first element and a file in the second: the file.
  mkdir("a/y");
  touch("b/y");
  EXPECT_EQ(utffnd("y", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res), UTF_FOUND);
  EXPECT_EQ(std::string(found), p("b") + "/y");
  // Only a directory anywhere: 463; with 0x20 the first hit is returned.
  mkdir("a/z");
  EXPECT_EQ(utffnd("z", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res), UTF_ISDIR);
  EXPECT_EQ(utffnd("z", 4 | UTF_FIRSTHIT, UTF_KIND_PATH, found, nullptr, 0, &idx, &res),
            UTF_ISDIR);
  EXPECT_EQ(std::string(found), p("a") + "/z");
  EXPECT_EQ(utffnd("nowhere", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res), UTF_NOTFOUND);
  // An element that is a file, not a folder, is passed over like a missing one.
  touch("plain");
  searchPath(p("plain") + "," + p("b"));
  EXPECT_EQ(utffnd("y", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res), UTF_FOUND);
  EXPECT_EQ(std::string(found), p("b") + "/y");
  // An element whose path to the name would fill the whole buffer is passed
  // over, though the file is there: that path would not fit the answer.
  const std::string mid = std::string(139, 'd');
  mkdir(mid);
  for (const size_t total : {size_t{kUtPathMax} - 3, size_t{kUtPathMax}}) {
    const std::string elem = mid + "/" + std::string(total - 3 - p(mid).size(), total < kUtPathMax ? 'e' : 'f');
    mkdir(elem);
    touch(elem + "/x");
    searchPath(p(elem));
    const int rc = utffnd("x", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res);
    if (total < kUtPathMax) {
      EXPECT_EQ(rc, UTF_FOUND);
      EXPECT_EQ(std::string(found), p(elem) + "/x");
    } else {
      EXPECT_EQ(rc, UTF_NOTFOUND);
    }
  }
  EXPECT_EQ(utffnd("", 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res), UTF_NOTFOUND);
  const std::string tooLong(kUtPathMax + 5, 'l');
  EXPECT_EQ(utffnd(tooLong.c_str(), 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res),
            UTF_NOTFOUND) << "does not fit the file-system name buffer";
  const std::string longName = "/" + std::string(kUtPathMax - 1, 'l');
  EXPECT_EQ(utffnd(longName.c_str(), 4, UTF_KIND_PATH, found, nullptr, 0, &idx, &res),
            UTF_NOTFOUND);
}

TEST_F(PathFs, SearchWithSuffixes) {
  touch("t.df");
  touch("u.st");
  const char suffixes[] = ".st\0.df";
  char found[kUtPathMax];
  int idx = 0;
  utfres res;
  // No list for the kind: checked in place, each suffix in turn.
  instPaths()->dbdirSet = false;
  EXPECT_EQ(utffnd(p("t").c_str(), 4, UTF_KIND_DBDIR, found, suffixes, 2, &idx, &res),
            UTF_FOUND);
  EXPECT_EQ(std::string(found), p("t.df"));
  EXPECT_EQ(idx, 2);
  // A name that already carries one of the suffixes is checked as is.
  EXPECT_EQ(utffnd(p("u.st").c_str(), 4, UTF_KIND_DBDIR, found, suffixes, 2, &idx, &res),
            UTF_FOUND);
  EXPECT_EQ(idx, 1);
  // With a suffix the name fills the buffer: too long; a byte less is looked for.
  for (const size_t total : {size_t{kUtPathMax} - 1, size_t{kUtPathMax}}) {
    const std::string name = p(std::string(130, 'a') + "/" + std::string(total - 3 - p("").size() - 131, 'b'));
    EXPECT_EQ(utffnd(name.c_str(), 4, UTF_KIND_DBDIR, found, suffixes, 2, &idx, &res),
              total < kUtPathMax ? UTF_NOTFOUND : UTF_TOOLONG) << total;
  }
  // Along a list.
  searchPath(p("nothing") + "," + dir_);
  EXPECT_EQ(utffnd("t", 4, UTF_KIND_PATH, found, suffixes, 2, &idx, &res), UTF_FOUND);
  EXPECT_EQ(std::string(found), p("t.df"));
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(utffnddir("nothing", nullptr), 0);
  mkdir("sub");
  EXPECT_EQ(utffnddir("sub", nullptr), 1);
  // The first hit along a list is a name too long with its suffix: the
  // status says so and no cut name (another file) is handed back.
  const std::string longDir = dir_ + "/" + std::string(295 - dir_.size() - 1, 'x');
  ASSERT_EQ(longDir.size(), 295u);
  searchPath(longDir + "," + dir_);
  std::memset(found, '?', sizeof found);
  EXPECT_EQ(utffnd("t", 4 | UTF_FIRSTHIT, UTF_KIND_PATH, found, suffixes, 2, &idx, &res),
            UTF_TOOLONG);
  EXPECT_STREQ(found, "");
}

// An empty name names no folder: making it fails as mkdir does (ENOENT),
// recursively or not, instead of answering that it was made.
TEST_F(PathFs, AnEmptyFolderNameIsNotMade) {
  for (const int recursive : {0, 1}) {
    int err = 0;
    EXPECT_NE(dbut_utMkDir("", nullptr, recursive, &err), 0) << "recursive " << recursive;
    EXPECT_EQ(err, ENOENT) << "recursive " << recursive;
  }
  int err = 0;
  EXPECT_EQ(utMkDirRecurs("", 0755, &err), DBUT_MKDIR_FAIL);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(PathFs, MakeDirectories) {
  int err = 0;
  EXPECT_EQ(dbut_utMkDir(nullptr, nullptr, 0, &err), DBUT_NULL_PATH);
  EXPECT_EQ(dbut_utMkDir(std::string(256, 'd').c_str(), nullptr, 0, &err), DBUT_NAME_TOO_LONG);
  EXPECT_EQ(dbut_utMkDir(p("one").c_str(), nullptr, 0, &err), 0);
  EXPECT_EQ(utIsDir(p("one").c_str()), 1);
  EXPECT_EQ(dbut_utMkDir(p("one").c_str(), nullptr, 0, &err), DBUT_MKDIR_FAIL);
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(dbut_utMkDir(p("no/two").c_str(), nullptr, 0, &err), DBUT_MKDIR_NOTDIR);
  EXPECT_EQ(err, ENOENT);

  const mode_t mode = 0750;
  const mode_t maskBefore = ::umask(022);
  EXPECT_EQ(dbut_utMkDir(p("r/s/t/").c_str(), &mode, 1, &err), 0);
  EXPECT_EQ(::umask(022), 022) << "the mask is restored";
  ::umask(maskBefore);
  struct stat st {};
  ASSERT_EQ(::stat(p("r/s/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(dbut_utMkDir(p("r/s/t").c_str(), &mode, 1, &err), 0) << "existing is fine";

  touch("r/file");
  EXPECT_EQ(dbut_utMkDir(p("r/file/c").c_str(), nullptr, 1, &err), DBUT_MKDIR_NOTDIR);
  EXPECT_EQ(err, ENOTDIR);
  EXPECT_EQ(dbut_utMkDir(p("r/file").c_str(), nullptr, 1, &err), DBUT_MKDIR_NOTDIR);
  EXPECT_EQ(err, EEXIST);
}

// The mode is set on the folder made, never through a link at its name to
// the folder the link names.
TEST_F(PathFs, MakeDirectorySetsTheModeOnlyOnItsOwnFolder) {
  mkdir("victim");
  ASSERT_EQ(::chmod(p("victim").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(p("victim").c_str(), p("ln").c_str()), 0);
  const mode_t open = 0777;
  for (const char* name : {"ln", "ln/"}) {
    SCOPED_TRACE(name);
    int err = 0;
    EXPECT_EQ(dbut_utMkDir(p(name).c_str(), &open, 1, &err), DBUT_MKDIR_CHMOD);
    EXPECT_NE(err, 0);
    struct stat st {};
    ASSERT_EQ(::stat(p("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // A folder made without read right for its owner still gets its mode.
  const mode_t writeOnly = 0300;
  int err = 0;
  EXPECT_EQ(dbut_utMkDir(p("wo").c_str(), &writeOnly, 0, &err), 0) << err;
  struct stat st {};
  ASSERT_EQ(::stat(p("wo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0300u);
}

// A named pipe has no writer to wait for: its size is asked without blocking.
TEST_F(PathFs, FileSizeOfANamedPipeDoesNotWait) {
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  const std::string pipe = p("pipe");
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    ::alarm(daktest::kHangMs / 1000);
    int64_t size = -1;
    const int rc = utFileSize(pipe.c_str(), &size);
    std::printf("rc %d size %lld\n", rc, static_cast<long long>(size));
  });
  EXPECT_EQ(end.signal, 0) << "blocked on the pipe";
  EXPECT_EQ(end.out, "rc 1 size 0\n");
}

TEST_F(PathFs, AttributesSizesAndTimes) {
  touch("f");
  mkdir("d");
  touch(".hid");
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(p("d").c_str(), p("ln").c_str()), 0);
  ASSERT_EQ(::symlink(p("none").c_str(), p("bad").c_str()), 0);
  struct Case {
    const char* rel;
    const char* letters;
  };
  const Case cases[] = {{"f", "F"}, {"d", "D"}, {".hid", "HF"}, {"pipe", "FP"},
                        {"ln", "LD"}, {"bad", "LX"}, {"missing", "X"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    char letters[8];
    char* end = utFileAttr(letters, p(c.rel).c_str());
    EXPECT_STREQ(letters, c.letters);
    EXPECT_EQ(end, letters + std::strlen(letters));
  }
  char rw[4];
  utRWAttr(rw, p("f").c_str());
  EXPECT_STREQ(rw, "RW");
  EXPECT_EQ(dbut_utfIsLink(p("ln").c_str()), -1);
  EXPECT_EQ(dbut_utfIsLink(p("f").c_str()), 0);
  EXPECT_EQ(utIsFile(p("f").c_str()), 1);
  EXPECT_EQ(utIsFile(p("d").c_str()), 0);

  const int fd = ::open(p("f").c_str(), O_WRONLY);
  ASSERT_EQ(::write(fd, "12345", 5), 5);
  ::close(fd);
  int64_t size = -1;
  EXPECT_EQ(utFileSize(p("f").c_str(), &size), 1);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(utFileSize(p("missing").c_str(), &size), 0);
  EXPECT_EQ(dbut_utflen(p("f").c_str(), &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_NE(dbut_utflen(p("missing").c_str(), &size), 0);
  EXPECT_EQ(size, 0);

  // 2001-09-09 01:46:40 UTC, in the local time of the process.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  ::tzset();
  const std::string cmd = "touch -m -d @1000000000 '" + p("f") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  int16_t t[6];
  ASSERT_EQ(utFileTime(p("f").c_str(), t, 2), 1);
  const int16_t expect[6] = {40, 46, 1, 9, 8, 101};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], expect[i]) << i;
  EXPECT_EQ(utFileTime(p("f").c_str(), t, 4), 0);
  EXPECT_EQ(utFileTime(p("missing").c_str(), t, 2), 0);
  if (oldTz)
    ::setenv("TZ", savedTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  const std::string statvfs = "import os\ns=os.statvfs('" + dir_ + "')\nprint(s.f_bavail*s.f_frsize)";
  // Other processes may write meanwhile: the answer must lie between
  // Python's readings just before and just after it, give or take a little.
  // A file made and removed between the readings can move the free space
  // by far more than that, so a few tries are allowed; a wrong answer
  // misses them all.
  const double slack = 8.0 * 1024 * 1024;
  int64_t free = -1;
  double before = 0, after = 0;
  bool within = false;
  for (int attempt = 0; attempt < 5 && !within; ++attempt) {
    before = std::stod(daktest::python(statvfs));
    ASSERT_EQ(dbut_utGetFreeDiskSpace(dir_.c_str(), &free), 0);
    after = std::stod(daktest::python(statvfs));
    const double got = static_cast<double>(free);
    within = got >= std::min(before, after) - slack && got <= std::max(before, after) + slack;
  }
  EXPECT_TRUE(within) << free << " bytes free, not between " << before << " and " << after;
  EXPECT_EQ(dbut_utGetFreeDiskSpace(p("missing").c_str(), &free), -1);
  EXPECT_EQ(free, 0);
}

TEST_F(PathFs, DuzDirectory) {
  EXPECT_EQ(utfDUZ(dir_.c_str()), nullptr);
  touch("dakmsgs");
  EXPECT_EQ(utfDUZ(dir_.c_str()), dir_.c_str());
}

// ---- temporary files -------------------------------------------------------------

TEST_F(PathFs, TemporaryFileVanishesUnlessKept) {
  std::strcpy(tempdir, (dir_ + "/").c_str());
  char name[] = "srtXXXXXX";
  const int fd = utftmpo(name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::strncmp(name, "srt", 3), 0);
  EXPECT_EQ(std::strstr(name, "XXXXXX"), nullptr);
  EXPECT_TRUE(listing().empty()) << "invisible while open";
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(::write(fd, "data", 4), 4);
  EXPECT_EQ(utftmpc(fd, name), 0);

  argnpred = 1;
  char kept[] = "rcdXXXXXX";
  const int k = utftmpo(kept);
  ASSERT_GE(k, 0);
  EXPECT_EQ(listing(), std::set<std::string>{kept});
  struct stat st {};
  ASSERT_EQ(::stat(p(kept).c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
  EXPECT_EQ(utftmpc(k, kept), 0);
  EXPECT_TRUE(listing().empty()) << "removed at close";

  // A template that cannot be made: fatal message 354.
  std::strcpy(tempdir, (dir_ + "/absent/").c_str());
  const auto end = daktest::forkChild([] {
    char bad[] = "srtXXXXXX";
    utftmpo(bad);
  });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("Unable to make the temporary file " + dir_ + "/absent/srtXXXXXX, errno 2"),
            std::string::npos) << end.out;
}

// Scratch files hold the rows and keys of the work that made them: whatever
// the file-creation mask, no other user may open one, neither while -t keeps
// its name nor in the moment before an unkept one is unlinked.
TEST_F(PathFs, TemporaryFilesAreTheOwnersAlone) {
  std::strcpy(tempdir, (dir_ + "/").c_str());
  argnpred = 1;
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const mode_t before = ::umask(mask);
    for (int kind = 0; kind < 3; ++kind) {
      char name[] = "srtXXXXXX";
      int fd = -1;
      filex* f = nullptr;
      if (kind == 0) {
        fd = utftmpo(name);
      } else if (kind == 1) {
        f = utfstmp(name, "w+b");
        ASSERT_NE(f, nullptr);
      } else {
        int err = -1;
        fd = dbut_utOsOpenTemp(name, tempdir, 0, 0, &err);
      }
      ASSERT_TRUE(fd >= 0 || f) << "kind " << kind;
      struct stat st {};
      ASSERT_EQ(::stat(p(name).c_str(), &st), 0) << "kind " << kind;
      EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask) << "kind " << kind << ", mask 0" << std::oct << mask;
      if (kind == 0) utftmpc(fd, name);
      if (kind == 1) utfstmc(f, name);
      if (kind == 2) {
        ::close(fd);
        ::unlink(p(name).c_str());
      }
    }
    ::umask(before);
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(PathFs, TemporaryStreams) {
  std::strcpy(tempdir, (dir_ + "/").c_str());
  argnpred = 1;
  // A name without a template has its last six bytes replaced.
  char name[] = "sortwork.tmp";
  filex* f = utfstmp(name, "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::strncmp(name, "sortwo", 6), 0);
  EXPECT_NE(std::strcmp(name + 6, "rk.tmp"), 0);
  EXPECT_EQ(listing(), std::set<std::string>{name});
  EXPECT_EQ(fputsx("line\n", f), 0);
  EXPECT_EQ(utfstmc(f, name), 0);
  EXPECT_TRUE(listing().empty());
  // With XXXXXX only those six are replaced.
  char t2[] = "abXXXXXXcd";
  f = utfstmp(t2, "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::strncmp(t2, "ab", 2), 0);
  EXPECT_EQ(std::strcmp(t2 + 8, "cd"), 0);
  EXPECT_EQ(std::strstr(t2, "XXXXXX"), nullptr);
  utfstmc(f, t2);
  char t4[] = "sortXXXXXX";
  f = utfstmp(t4, "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::strncmp(t4, "sort", 4), 0);
  EXPECT_EQ(std::strstr(t4, "XXXXXX"), nullptr);
  utfstmc(f, t4);
  argnpred = 0;
  char t3[] = "anonXXXXXX";
  f = utfstmp(t3, "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(listing().empty());
  fclosex(f);
}

// Someone who may write in the temporary directory puts a link to another
// file at the new file's name while it is being made (here: whenever the
// file is opened by its name). The file made stays the one written: the
// other file keeps its bytes and its permissions.
std::string swapDir;     // names in here are swapped for the link
std::string swapTarget;  // what the link names
int swaps = 0;
int swappingOpen(const char* path, int flags, mode_t mode) {
  const std::string name(path);
  if (!swapDir.empty() && name.compare(0, swapDir.size(), swapDir) == 0 &&
      name.find("victim") == std::string::npos) {
    ::unlink(path);
    if (::symlink(swapTarget.c_str(), path) == 0) ++swaps;
  }
  return ::open(path, flags, mode);
}

TEST_F(PathFs, TemporaryFilesAreNotRedirectedThroughALink) {
  const std::string victim = p("victim");
  for (int kind = 0; kind < 3; ++kind) {
    {
      const int v = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(v, 0);
      ASSERT_EQ(::write(v, "precious", 8), 8);
      ::close(v);
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    }
    std::strcpy(tempdir, (dir_ + "/").c_str());
    argnpred = 1;  // the names stay, as -t keeps them
    swapDir = dir_ + "/";
    swapTarget = victim;
    swaps = 0;
    utIo.open = swappingOpen;
    char name[] = "srtXXXXXX";
    if (kind == 0) {
      const int fd = utftmpo(name);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "scratch", 7), 7);
      utftmpc(fd, name);
    } else if (kind == 1) {
      filex* f = utfstmp(name, "w+b");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(fputsx("scratch", f), 0);
      utfstmc(f, name);
    } else {
      int err = -1;
      const int fd = dbut_utOsOpenTemp(name, swapDir.c_str(), 0, 0, &err);
      ASSERT_GE(fd, 0) << err;
      EXPECT_EQ(::write(fd, "scratch", 7), 7);
      ::close(fd);
      ::unlink(p(name).c_str());
    }
    utIoReset();
    swapDir.clear();
    std::string kept(16, '\0');
    const int v = ::open(victim.c_str(), O_RDONLY);
    ASSERT_GE(v, 0);
    kept.resize(static_cast<size_t>(std::max<ssize_t>(::read(v, kept.data(), kept.size()), 0)));
    ::close(v);
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(kept, "precious") << "kind " << kind << ", swaps " << swaps;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "kind " << kind;
  }
}

// The six X's are looked for in the file's name only: a temporary folder
// whose own name holds six X's is a folder like any other, and a name with
// fewer X's is refused (EINVAL), never made in another folder.
TEST_F(PathFs, TemplateLettersAreTakenFromTheNameOnly) {
  const std::string folder = dir_ + "/tmpXXXXXX/";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::strcpy(tempdir, folder.c_str());
  argnpred = 1;
  char name[] = "sortwork.tmp";
  filex* f = utfstmp(name, "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::strncmp(name, "sortwo", 6), 0);
  struct stat st {};
  EXPECT_EQ(::stat((folder + name).c_str(), &st), 0) << name;
  utfstmc(f, name);
  char kept[] = "srtXXXXXX";
  const int fd = utftmpo(kept);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::stat((folder + kept).c_str(), &st), 0) << kept;
  utftmpc(fd, kept);
  argnpred = 0;
  for (const char* bad : {"eng", "engXXXXX", "XXXXX"}) {
    char t[16];
    std::strcpy(t, bad);
    int err = -1;
    EXPECT_EQ(dbut_utOsOpenTemp(t, folder.c_str(), 1, 0, &err), -1) << bad;
    EXPECT_EQ(err, EINVAL) << bad;
    EXPECT_STREQ(t, bad);
  }
  ::rmdir(folder.c_str());
}

TEST_F(PathFs, EngineTemporaryFiles) {
  const std::string d = dir_ + "/";
  char tmpl[] = "engXXXXXX";
  int err = -1;
  const int fd = dbut_utOsOpenTemp(tmpl, d.c_str(), 0, 0, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(listing(), std::set<std::string>{tmpl});
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);
  char t2[] = "engXXXXXX";
  const int g = dbut_utOsOpenTempWithSize(t2, d.c_str(), 1, 0, 1 << 20, &err);
  ASSERT_GE(g, 0);
  EXPECT_EQ(listing(), std::set<std::string>{tmpl}) << "the unlinked one is gone";
  ::close(g);
  char t3[] = "engXXXXXX";
  EXPECT_EQ(dbut_utOsOpenTemp(t3, (dir_ + "/absent/").c_str(), 1, 0, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace dak
