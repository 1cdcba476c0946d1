// Dynamic libraries (a library compiled at run time, found along the search
// path, PATH and the installation's lib/) and per-instance data rings.
#include "runtime/dynlib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/msg/instpaths.h"
#include "support/forked.h"
#include "testlib.h"

namespace fs = std::filesystem;
using namespace dak;

namespace {

class DynLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daktest::testLib().ok) GTEST_SKIP() << daktest::testLib().why;
    saved_ = *instPaths();
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  void TearDown() override {
    if (!daktest::testLib().ok) return;
    *instPaths() = saved_;
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  // The file a loaded handle came from.
  static std::string fileOf(void* handle) {
    void* sym = ::dlsym(handle, "daktest_one");
    Dl_info info{};
    if (!sym || !::dladdr(sym, &info) || !info.dli_fname) return "";
    return info.dli_fname;
  }
  InstPaths saved_;
  std::string oldPath_;
};

TEST_F(DynLibTest, LoadAndResolveSymbols) {
  const std::string& path = daktest::testLib().path;
  int code = 1;
  char text[256] = "x";
  void* h = utLoadLibrary(path.c_str(), &code, text, sizeof text);
  ASSERT_NE(h, nullptr) << text;
  EXPECT_EQ(code, 0);
  auto one = reinterpret_cast<int (*)()>(utGetProcAddress(h, "daktest_one"));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one(), 1);
  EXPECT_EQ(utGetProcAddress(h, "daktest_none"), nullptr);

  void* a1 = nullptr;
  void* a2 = nullptr;
  const UtProcEntry both[] = {{"daktest_one", &a1}, {"daktest_two", &a2}, {nullptr, nullptr}};
  EXPECT_EQ(utGetProcAddresses(h, both), 0);
  EXPECT_EQ(reinterpret_cast<int (*)()>(a2)(), 2);
  EXPECT_EQ(a1, reinterpret_cast<void*>(one));

  void* b1 = nullptr;
  void* b2 = nullptr;
  void* b3 = nullptr;
  const UtProcEntry missing[] = {{"daktest_one", &b1}, {"daktest_none", &b2}, {"daktest_two", &b3}, {nullptr, nullptr}};
  EXPECT_EQ(utGetProcAddresses(h, missing), UT_NO_SYMBOL);
  EXPECT_EQ(b1, a1) << "the address before the missing one is filled";
  EXPECT_EQ(b2, nullptr);
  EXPECT_EQ(b3, nullptr) << "the walk stops at the first missing symbol";
  EXPECT_EQ(utFreeLibrary(h), 0);
}

TEST_F(DynLibTest, LoaderFailureGivesCodeAndText) {
  int code = 0;
  char text[512];
  EXPECT_EQ(utLoadLibrary("/nonexistent/libnothing.so", &code, text, sizeof text), nullptr);
  EXPECT_EQ(code, UT_LOADLIB_FAILED);
  EXPECT_NE(std::string(text).find("libnothing.so"), std::string::npos) << text;
  // A file that is not a library.
  fs::path notLib = fs::path(daktest::testLib().dir) / "notalib.so";
  FILE* f = std::fopen(notLib.c_str(), "w");
  std::fputs("plain text", f);
  std::fclose(f);
  EXPECT_EQ(utLoadLibrary(notLib.c_str(), &code, text, sizeof text), nullptr);
  EXPECT_EQ(code, UT_LOADLIB_FAILED);
  EXPECT_NE(std::string(text).find("notalib.so"), std::string::npos) << text;
}

// A name longer than the path buffer is refused whole: cut to the buffer,
// it would name another file, which could be any library put there.
TEST_F(DynLibTest, ANameLongerThanThePathBufferIsNotLoadedCut) {
  // The cut name (the buffer's bytes less its NUL) names the test library.
  fs::path dir = fs::path(daktest::testLib().dir) / std::string(200, 'd');
  fs::create_directories(dir);
  std::string cut = (dir / "lib").string();
  cut += std::string(kUtDllPathSize - 1 - cut.size(), 'x');
  ASSERT_EQ(cut.size(), kUtDllPathSize - 1);
  std::error_code ec;
  fs::remove(cut, ec);
  fs::create_symlink(daktest::testLib().path, cut);
  const std::string name = cut + "tail.so";
  int code = 0;
  char text[512] = "";
  void* h = utLoadLibrary(name.c_str(), &code, text, sizeof text);
  EXPECT_EQ(h, nullptr) << "loaded " << fileOf(h);
  EXPECT_EQ(code, UT_LOADLIB_FAILED);
  EXPECT_NE(std::string(text).find("longer than"), std::string::npos) << text;
  if (h) utFreeLibrary(h);
  testing::internal::CaptureStdout();
  void* d = utDllLoadLibrary(name.c_str());
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(d, nullptr) << "loaded " << fileOf(d);
  EXPECT_NE(said.find("(17911)"), std::string::npos) << said;
  if (d) utDllFreeLibrary(d);
  fs::remove(cut, ec);
}

TEST_F(DynLibTest, FoundAlongEachSearchPlace) {
  const std::string base = daktest::testLib().dir;
  struct Case {
    const char* what;
    std::string file;  // where the library copy lives
    void (*setup)(const std::string& dir);
  };
  const Case cases[] = {
      {"search path", base + "/sp/libdaksp.so",
       [](const std::string& dir) {
         instPaths()->ppath = "/nonexistent," + dir + "/sp";
         instPaths()->ppathSet = true;
       }},
      {"PATH", base + "/bin/libdakpath.so",
       [](const std::string& dir) { ::setenv("PATH", ("/nonexistent:" + dir + "/bin").c_str(), 1); }},
      {"installation lib/", base + "/duz/lib/libdakduz.so",
       [](const std::string& dir) {
         instPaths()->duz = dir + "/duz";
         instPaths()->duzSet = true;
       }},
  };
  for (const Case& c : cases) {
    *instPaths() = saved_;
    instPaths()->ppathSet = false;
    instPaths()->duzSet = false;
    ::setenv("PATH", "/nonexistent", 1);
    ASSERT_TRUE(daktest::copyTestLib(c.file)) << c.what;
    c.setup(base);
    std::string name = fs::path(c.file).filename();
    void* h = utDllLoadLibrary(name.c_str());
    ASSERT_NE(h, nullptr) << c.what;
    EXPECT_EQ(fs::canonical(fileOf(h)), fs::canonical(c.file)) << c.what;
    auto two = reinterpret_cast<int (*)()>(utDllGetProcAddress(h, "daktest_two"));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two(), 2);
    EXPECT_EQ(utDllFreeLibrary(h), 0);
  }
}

TEST_F(DynLibTest, NameFoundNowhereGoesToTheLoader) {
  instPaths()->ppathSet = false;
  instPaths()->duzSet = false;
  ::setenv("PATH", "/nonexistent", 1);
  // The loader's own search finds the C library by its bare name.
  void* h = utDllLoadLibrary("libc.so.6");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(utDllGetProcAddress(h, "strlen"), nullptr);
  utDllFreeLibrary(h);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(utDllLoadLibrary("libdak-nowhere.so"), nullptr);
  std::string err = ::testing::internal::GetCapturedStdout();
  err += ::testing::internal::GetCapturedStderr();
  // Message 8013 with the path, then 8014 with the loader's own text.
  size_t path = err.find("libdak-nowhere.so");
  size_t loader = err.find("libdak-nowhere.so: cannot open shared object file");
  EXPECT_NE(path, std::string::npos) << err;
  EXPECT_NE(loader, std::string::npos) << err;
  EXPECT_LT(path, loader) << err;
}

// A library is looked for only where a name can lead: an absolute name
// that is not there is not joined to PATH's folders or the installation's
// lib/ (which made another file of it, one anyone writing there could put),
// and a PATH element that is not absolute, the working folder among them,
// is no place to load a library from.
TEST_F(DynLibTest, NoLibraryFromAPlaceTheNameDoesNotLeadTo) {
  const std::string base = daktest::testLib().dir;
  const std::string absent = "/nonexistent-dak/lib/libdakabs.so";
  ASSERT_TRUE(daktest::copyTestLib(base + "/pp" + absent));
  ASSERT_TRUE(daktest::copyTestLib(base + "/duz/lib" + absent));
  ASSERT_TRUE(daktest::copyTestLib(base + "/cwd/libdakrel.so"));
  struct Case {
    const char* what;
    std::string name;
    std::string path;  // PATH
    std::string ppath = "/nonexistent";  // the search path
  };
  const Case cases[] = {
      {"absolute name under PATH", absent, base + "/pp"},
      {"absolute name under lib/", absent, "/nonexistent"},
      {"relative PATH element", "libdakrel.so", "/nonexistent:."},
      {"empty search-path element", "libdakrel.so", "/nonexistent", ",/nonexistent"},
      {"relative search-path element", "libdakrel.so", "/nonexistent", "/nonexistent,."},
  };
  for (const Case& c : cases) {
    const daktest::ForkedEnd end = daktest::forkChild(
        [&] {
          instPaths()->ppath = c.ppath;
          instPaths()->ppathSet = true;
          instPaths()->duz = base + "/duz";
          instPaths()->duzSet = true;
          ::setenv("PATH", c.path.c_str(), 1);
          void* h = utDllLoadLibrary(c.name.c_str());
          std::printf("loaded %s\n", h ? fileOf(h).c_str() : "nothing");
        },
        {base + "/cwd"});
    EXPECT_EQ(end.status, 0) << c.what;
    EXPECT_NE(end.out.find("loaded nothing"), std::string::npos) << c.what << "\n" << end.out;
  }
}

// An empty element before the library's folder does not end the search in
// the working folder, where a library of the same name lies.
TEST_F(DynLibTest, SearchPathGoesOnPastAnEmptyElement) {
  const std::string base = daktest::testLib().dir;
  ASSERT_TRUE(daktest::copyTestLib(base + "/cwd2/libdakboth.so"));
  ASSERT_TRUE(daktest::copyTestLib(base + "/sp2/libdakboth.so"));
  const daktest::ForkedEnd end = daktest::forkChild(
      [&] {
        instPaths()->ppath = "," + base + "/sp2";
        instPaths()->ppathSet = true;
        instPaths()->duzSet = false;
        ::setenv("PATH", "/nonexistent", 1);
        void* h = utDllLoadLibrary("libdakboth.so");
        std::printf("loaded %s\n", h ? fs::canonical(fileOf(h)).c_str() : "nothing");
      },
      {base + "/cwd2"});
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "loaded " + fs::canonical(base + "/sp2/libdakboth.so").string() + "\n");
}

TEST_F(DynLibTest, CheckPathTakesTheFirstReadableElement) {
  const std::string base = daktest::testLib().dir;
  ASSERT_TRUE(daktest::copyTestLib(base + "/p1/libdakcp.so"));
  ASSERT_TRUE(daktest::copyTestLib(base + "/p2/libdakcp.so"));
  ::setenv("PATH", (":/nonexistent::" + base + "/p1:" + base + "/p2").c_str(), 1);
  char path[kUtDllPathSize];
  EXPECT_EQ(utDllCheckPath("libdakcp.so", path), 0);
  EXPECT_EQ(std::string(path), base + "/p1/libdakcp.so");
  EXPECT_EQ(utDllCheckPath("libdak-absent.so", path), -1);
  EXPECT_STREQ(path, "");
  // An element too long for the buffer with the name is skipped.
  std::string longDir = "/" + std::string(300, 'd');
  ::setenv("PATH", (longDir + ":" + base + "/p2").c_str(), 1);
  EXPECT_EQ(utDllCheckPath("libdakcp.so", path), 0);
  EXPECT_EQ(std::string(path), base + "/p2/libdakcp.so");
  ::unsetenv("PATH");
  EXPECT_EQ(utDllCheckPath("libdakcp.so", path), -1);
}

// ---- per-instance data ------------------------------------------------------------

struct Data {
  int value;
  char name[12];
};

int terminated = 0;
int termSum = 0;
void term(void* data, void* datum) {
  ++terminated;
  termSum += static_cast<Data*>(data)->value + static_cast<int>(reinterpret_cast<intptr_t>(datum));
}

TEST(InstanceData, TwoComponentsFindTheirOwnDataAndTerminate) {
  ASSERT_EQ(pDLLAnchor, nullptr);
  utInstBlock* compA = nullptr;
  utInstBlock* compB = nullptr;
  terminated = termSum = 0;
  Data tmplA{7, "alpha"};
  auto* a = static_cast<Data*>(utAllocInstanceData(&tmplA, &compA, term, reinterpret_cast<void*>(100), sizeof(Data)));
  auto* b = static_cast<Data*>(utAllocInstanceData(nullptr, &compB, term, reinterpret_cast<void*>(1000), sizeof(Data)));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->value, 7);
  EXPECT_STREQ(a->name, "alpha");
  EXPECT_EQ(b->value, 0) << "without a template the data is cleared";
  EXPECT_NE(static_cast<void*>(a), static_cast<void*>(&tmplA));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(utFindInstanceData(&compA), a);
  EXPECT_EQ(utFindInstanceData(&compB), b);
  EXPECT_EQ(compA->instanceId, -1);
  EXPECT_EQ(utGetInstanceID(), -1);
  // A second block in A's ring: the anchor points at it, the ring holds both.
  auto* a2 = static_cast<Data*>(utAllocInstanceData(nullptr, &compA, term, nullptr, 3));
  EXPECT_EQ(compA->data, a2);
  EXPECT_EQ(compA->next->data, a);
  EXPECT_EQ(compA->next->next, compA);
  EXPECT_EQ(utFindInstanceData(&compA), a2);
  a2->value = 5;
  b->value = 20;

  utTerminateDLL();
  EXPECT_EQ(terminated, 3);
  EXPECT_EQ(termSum, 7 + 100 + 20 + 1000 + 5);
  EXPECT_EQ(compA, nullptr);
  EXPECT_EQ(compB, nullptr);
  EXPECT_EQ(pDLLAnchor, nullptr);
  utTerminateDLL();  // nothing left: nothing happens
  EXPECT_EQ(terminated, 3);
  utInstBlock* none = nullptr;
  EXPECT_EQ(utFindInstanceData(&none), nullptr);
}

}  // namespace
