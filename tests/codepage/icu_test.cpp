// Tests of the ICU binding: loading (and the message naming what is
// missing), collations opened by the names offered to users, comparisons
// and sort keys against ICU's own ucol_strcoll (through Python's ctypes),
// strengths, failures that stay failures, converters of kinds 5 and 6
// against glibc iconv, and normalisation.
#include "codepage/icu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/cptest.h"
#include "codepage/iconvtext.h"
#include "codepage/icu_int.h"
#include "runtime/msg/instpaths.h"
#include "support/forked.h"
#include "support/oracle.h"

namespace dak {
namespace {

using daktest::MsgCapture;

// Every text issued, inline messages included.
std::string allText(const daktest::CapturedMsgs& m) {
  std::string s;
  for (const auto& e : m.all) s += e.second + "\n";
  return s;
}

class Icu : public daktest::CpTest {
 protected:
  void SetUp() override {
    daktest::CpTest::SetUp();
    ::setenv("BINPATHX", DAK_TEST_BINARY_DIR "/..", 1);
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  }
  void TearDown() override {
    clientSwitchName = nullptr;
    ::unsetenv("BINPATHX");
    daktest::CpTest::TearDown();
  }
  collMaps* coll(const char* name) {
    collMaps* r = nullptr;
    EXPECT_EQ(ccGetCollStructPtr("UTF-8", name, &r), 0) << name;
    return r;
  }
};

// Runs `body` in a child process with ICU not loaded yet; true when the
// child reports success.
template <class F>
bool inChild(F body) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    ulICUInited = 0;
    if (!body()) daktest::childExit(1);
  });
  return end.status == 0;
}

TEST_F(Icu, MissingLibrariesAreNamed) {
  // BINPATHX naming an empty directory.
  ::setenv("BINPATHX", dir.c_str(), 1);
  EXPECT_TRUE(inChild([&] {
    MsgCapture cap;
    if (UL_init_icu(2) != -1 || ulICUInited != 0) return false;
    const std::string want = dir + "/lib/libicudata-zrt.so";
    if (cap.msgs.text(14365).find(want) == std::string::npos) return false;
    // Every use fails softly and the next one tries again.
    collMaps* r = nullptr;
    if (ccGetCollStructPtr("UTF-8", "ICU-de", &r) != 1 || r->kind != -2) return false;
    uint8_t region[256] = {};
    if (ccIcuCompare("a", "b", region, 0) != -2) return false;
    // Each use tried again and named the library again.
    return cap.msgs.count(14365) == 3;
  }));
  // Neither BINPATHX nor DUZ (unset or empty): looked for in the
  // installation directory the process runs from, the default one when the
  // start-up has not set it, never under /lib, which the installation did
  // not ship the libraries into.
  ::unsetenv("BINPATHX");
  const char* duz = std::getenv("DUZ");
  const std::string savedDuz = duz ? duz : "";
  struct Case {
    const char* binpathx;  // null: unset
    const char* duz;
    const char* installed;  // the start-up's installation directory; null: not set
    std::string want;
  } const cases[] = {
      {nullptr, nullptr, nullptr, "/usr/duz/lib/libicudata-zrt.so"},
      {"", "", nullptr, "/usr/duz/lib/libicudata-zrt.so"},
      {nullptr, nullptr, dir.c_str(), dir + "/lib/libicudata-zrt.so"},
      {"", nullptr, dir.c_str(), dir + "/lib/libicudata-zrt.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_TRUE(inChild([&] {
      if (c.binpathx) ::setenv("BINPATHX", c.binpathx, 1);
      if (c.duz) ::setenv("DUZ", c.duz, 1); else ::unsetenv("DUZ");
      InstPaths* p = instPaths();
      p->duzSet = c.installed != nullptr;
      p->duz = c.installed ? c.installed : "";
      MsgCapture cap;
      return UL_init_icu(1) == -1 && cap.msgs.text(14365).find(" " + c.want) != std::string::npos &&
             cap.msgs.text(14365).find(" /lib/") == std::string::npos;
    }));
  }
  if (duz) ::setenv("DUZ", savedDuz.c_str(), 1);
  ::setenv("BINPATHX", DAK_TEST_BINARY_DIR "/..", 1);
  MsgCapture cap;
  EXPECT_EQ(UL_init_icu(2), 0);
  EXPECT_EQ(ulICUInited, 2);
}

// A directory that is not absolute (BINPATHX, DUZ, or the installation
// directory the start-up set) named the libraries relative to the working
// directory, so whatever "lib/libicuuc-zrt.so" the current directory held
// was loaded into the process and run. Such a directory is refused, the
// libraries named as they would have been looked for (14365), and nothing
// is loaded, even where the working directory holds the real ones.
TEST_F(Icu, LibrariesAreNeverLoadedFromTheWorkingDirectory) {
  ASSERT_EQ(::mkdir(path("plant").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("plant/lib").c_str(), 0755), 0);
  for (const char* lib : {"libicudata-zrt.so", "libicuuc-zrt.so", "libicui18n-zrt.so"}) {
    const std::string real = DAK_TEST_BINARY_DIR "/../lib/" + std::string(lib);
    ASSERT_EQ(::access(real.c_str(), R_OK), 0) << real;
    ASSERT_EQ(::symlink(real.c_str(), path("plant/lib/" + std::string(lib)).c_str()), 0);
  }
  struct Case {
    const char* binpathx;   // null: unset
    const char* duz;        // null: unset
    const char* installed;  // the start-up's installation directory; null: not set
    bool loads;
  } const cases[] = {
      {"plant", nullptr, nullptr, false},
      {"./plant", nullptr, nullptr, false},
      {nullptr, "plant", nullptr, false},
      {"", "plant", nullptr, false},
      {nullptr, nullptr, "plant", false},
      // The same libraries by the directory's absolute name load.
      {"", nullptr, nullptr, true},
  };
  const std::string absolute = path("plant");
  for (const Case& c : cases) {
    const char* binpathx = c.loads ? absolute.c_str() : c.binpathx;
    SCOPED_TRACE(std::string(binpathx ? binpathx : "-") + " " + (c.duz ? c.duz : "-") + " " +
                 (c.installed ? c.installed : "-"));
    daktest::ForkOptions in;
    in.cwd = dir;
    const daktest::ForkedEnd end = daktest::forkChild(
        [&] {
          ulICUInited = 0;
          if (binpathx) ::setenv("BINPATHX", binpathx, 1); else ::unsetenv("BINPATHX");
          if (c.duz) ::setenv("DUZ", c.duz, 1); else ::unsetenv("DUZ");
          InstPaths* p = instPaths();
          p->duzSet = c.installed != nullptr;
          p->duz = c.installed ? c.installed : "";
          MsgCapture cap;
          const int rc = UL_init_icu(2);
          CHILD_CHECK(rc == (c.loads ? 0 : -1));
          CHILD_CHECK(ulICUInited == (c.loads ? 2 : 0));
          CHILD_CHECK(cap.msgs.has(14365) != c.loads);
          if (!c.loads)
            CHILD_CHECK(cap.msgs.text(14365).find("plant/lib/libicudata-zrt.so") != std::string::npos);
        },
        in);
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

TEST_F(Icu, CollationsOpenByTheOfferedNames) {
  int32_t len = 0;
  const std::string list = ccICUCollationList(&len);
  EXPECT_EQ(static_cast<size_t>(len), list.size());
  std::istringstream names(list);
  std::string name;
  int n = 0;
  MsgCapture cap;
  while (std::getline(names, name, ',')) {
    ASSERT_EQ(name.rfind("ICU-", 0), 0u);
    collMaps* r = coll(name.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, 5) << name;
    const std::string stored(reinterpret_cast<const char*>(r->caseSensitive + 32));
    EXPECT_EQ(stored, name == "ICU-UCA" ? "" : name.substr(4)) << name;
    EXPECT_STREQ(reinterpret_cast<const char*>(r->caseSensitive + 48), "TERTIARY");
    EXPECT_STREQ(reinterpret_cast<const char*>(r->caseInsensitive + 48), "SECONDARY");
    EXPECT_EQ(r->caseSensitive[20], 3);
    ++n;
  }
  EXPECT_EQ(n, 55);
  EXPECT_TRUE(cap.msgs.all.empty()) << cap.msgs.all.front().second;
  // A locale ICU does not know is an error; an English one is not.
  collMaps* r = nullptr;
  EXPECT_EQ(ccGetCollStructPtr("UTF-8", "ICU-xx", &r), 1);
  EXPECT_NE(allText(cap.msgs).find("creating collator: xx."), std::string::npos);
  EXPECT_EQ(r->kind, -2);
  EXPECT_EQ(ccGetCollStructPtr("UTF-8", "ICU-en_ZZ", &r), 0);
}

// ICU's own answers: ucol_strcoll through ctypes on the machine's ICU, one
// Python run for every question (locale, ICU strength, a, b).
struct Question {
  std::string locale;
  int strength;
  std::string a, b;
};
std::vector<int> icuOracle(const std::vector<Question>& qs) {
  std::string input;
  for (const Question& q : qs)
    input += "'" + q.locale + "' " + std::to_string(q.strength) + " " + daktest::hexOf(q.a) + " " +
             daktest::hexOf(q.b) + "\n";
  const std::string out = daktest::python(R"(
import ctypes, sys
lib = ctypes.CDLL("libicui18n.so.72")
op = lib.ucol_open_72; op.restype = ctypes.c_void_p; op.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
st = lib.ucol_setStrength_72; st.argtypes = [ctypes.c_void_p, ctypes.c_int]
co = lib.ucol_strcoll_72; co.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
colls = {}
for line in sys.stdin:
    loc, strength, a, b = (line.split() + ["", ""])[:4]
    key = (loc, strength)
    if key not in colls:
        err = ctypes.c_int(0)
        colls[key] = op(loc.strip("'").encode(), ctypes.byref(err))
        st(colls[key], int(strength))
    a, b = (bytes.fromhex(x).decode("utf-8").rstrip(" ").encode("utf-16-le") for x in (a, b))
    print(co(colls[key], a, len(a) // 2, b, len(b) // 2))
)", input);
  std::vector<int> r;
  std::istringstream s(out);
  int v;
  while (s >> v) r.push_back(v);
  return r;
}

TEST_F(Icu, ComparisonsAgreeWithIcu) {
  const std::vector<std::string> words = {
      "a",    "A",       "b",     "ä",    "Äpfel", "Apfel", "ae",   "öl",     "oel",
      "z",    "ch",      "cz",    "ll",   "lz",    "é",     "e",    "résumé", "resume",
      "Ö",    "ß",       "ss",    "ø",    "å",     "aa",    "ñ",    "n",      "o",
      "日本", "にほん",  "ニホン", "中文", "abc  ", "abc",   "x y",  "x-y",    "1",
      "10",   "2",       "Z",     "ü",    "u",     "v",     "w"};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < words.size(); ++i)
    for (size_t j = 0; j < words.size(); j += 3) pairs.emplace_back(words[i], words[(i + j) % words.size()]);
  struct Case {
    const char* name;
    const char* locale;
  } const cases[] = {{"ICU-UCA", ""},
                     {"ICU-de__PHONEBOOK", "de@collation=phonebook"},
                     {"ICU-sv", "sv"},
                     {"ICU-es__TRADITIONAL", "es@collation=traditional"},
                     {"ICU-ja", "ja"},
                     {"ICU-hi__DIRECT", "hi"}};
  // Both regions of each collation: TERTIARY (2) and SECONDARY (1).
  std::vector<Question> qs;
  for (const Case& c : cases)
    for (int region = 0; region < 2; ++region)
      for (const auto& [a, b] : pairs) qs.push_back({c.locale, region ? 1 : 2, a, b});
  // An internal code page that needs a conversion to UTF-8: the Latin-1
  // forms of these, under German phone-book order.
  const std::vector<std::pair<std::string, std::string>> latin = {
      {"\xE4", "ae"}, {"\xE4", "af"}, {"\xC4pfel", "Apfel"}, {"\xDF", "ss"}, {"\xF6l", "oel"}};
  const std::vector<std::pair<std::string, std::string>> latinAsUtf8 = {
      {"ä", "ae"}, {"ä", "af"}, {"Äpfel", "Apfel"}, {"ß", "ss"}, {"öl", "oel"}};
  for (const auto& [a, b] : latinAsUtf8) qs.push_back({"de@collation=phonebook", 2, a, b});
  const std::vector<int> want = icuOracle(qs);
  ASSERT_EQ(want.size(), qs.size());
  clientSwitchName = "utf-8";
  size_t i = 0;
  for (const Case& c : cases) {
    collMaps* r = coll(c.name);
    ASSERT_NE(r, nullptr);
    for (int region = 0; region < 2; ++region) {
      uint8_t* reg = region ? r->caseInsensitive : r->caseSensitive;
      for (const auto& [a, b] : pairs) {
        EXPECT_EQ(ccIcuCompare(a.c_str(), b.c_str(), reg, 0), want[i])
            << c.name << " '" << a << "' '" << b << "' region " << region;
        ++i;
      }
    }
  }
  clientSwitchName = "iso8859-1";
  collMaps* de = coll("ICU-de__PHONEBOOK");
  for (const auto& [a, b] : latin) {
    EXPECT_EQ(ccIcuCompare(a.c_str(), b.c_str(), de->caseSensitive, 0), want[i]) << a << " " << b;
    ++i;
  }
}

// ICU names longer than the 19 characters a map name keeps are ICU's to
// read whole: two that agree in their first 19 characters are two
// collations, each sorting by its own rules, and each name asked again
// finds its own record.
TEST_F(Icu, LongNamesThatShareTheirHeadAreTwoCollations) {
  struct Case {
    const char* name;
    const char* locale;
  } const cases[] = {{"ICU-de_DE@collation=phonebook", "de_DE@collation=phonebook"},
                     {"ICU-de_DE@collation=standard", "de_DE@collation=standard"}};
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Ärger", "Affe"}, {"öl", "oz"}, {"Müller", "Muff"}, {"ä", "ae"}};
  std::vector<Question> qs;
  for (const Case& c : cases)
    for (const auto& [a, b] : pairs) qs.push_back({c.locale, 2, a, b});
  const std::vector<int> want = icuOracle(qs);
  ASSERT_EQ(want.size(), qs.size());
  // The oracle tells the first two apart, or the test shows nothing.
  ASSERT_NE(want[0], want[pairs.size()]);
  clientSwitchName = "utf-8";
  std::vector<collMaps*> records;
  size_t i = 0;
  for (const Case& c : cases) {
    collMaps* r = coll(c.name);
    ASSERT_NE(r, nullptr);
    records.push_back(r);
    for (const auto& [a, b] : pairs) {
      EXPECT_EQ(ccIcuCompare(a.c_str(), b.c_str(), r->caseSensitive, 0), want[i])
          << c.name << " '" << a << "' '" << b << "'";
      ++i;
    }
  }
  EXPECT_NE(records[0], records[1]);
  // Asked again, in another case: the same record.
  for (size_t n = 0; n < std::size(cases); ++n) {
    std::string other = cases[n].name;
    for (char& ch : other) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    collMaps* again = nullptr;
    EXPECT_EQ(ccGetCollStructPtr("utf-8", cases[n].name, &again), 0);
    EXPECT_EQ(again, records[n]) << cases[n].name;
    EXPECT_EQ(ccGetCollStructPtr("UTF-8", other.c_str(), &again), 0);
    EXPECT_EQ(again, records[n]) << other;
  }
}

// A region keeps 15 characters of a longer name: entered from stored
// tables, it opens the collator of the cut name, whose rules are not the
// region's, and is refused by the name it was entered under rather than
// sorting by another collation's rules.
TEST_F(Icu, AStoredRegionOfALongNameIsRefusedNotMisread) {
  clientSwitchName = "utf-8";
  collMaps* pb = coll("ICU-de_DE@collation=phonebook");
  ASSERT_NE(pb, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(pb->caseSensitive + 32), "de_DE@collation");
  const uint8_t version[2] = {5, 0};
  EXPECT_TRUE(inChild([&] {
    uint8_t cs[256], ci[256];
    std::memcpy(cs, pb->caseSensitive, 256);
    std::memcpy(ci, pb->caseInsensitive, 256);
    std::memset(cs, 0x41, 8);  // another process's address
    std::memset(ci, 0x42, 8);
    MsgCapture cap;
    collMaps* r = nullptr;
    return ccEnterCollTable(ci, cs, version, "UTF-8", "ICU-pb-stored", &r) == 1 && r &&
           r->kind == -2 && cap.msgs.text(14369).find("ICU-PB-STORED") != std::string::npos;
  }));
}

TEST_F(Icu, BlanksStrengthsAndFailures) {
  clientSwitchName = "utf-8";
  collMaps* r = coll("ICU-UCA");
  uint8_t* cs = r->caseSensitive;
  EXPECT_EQ(ccIcuCompare("abc", "abc   ", cs, 0), 0);
  EXPECT_EQ(ccIcuCompare("", "", cs, 0), 0);
  EXPECT_EQ(ccIcuCompare("  ", "", cs, 0), 0);
  EXPECT_EQ(ccIcuCompare("", "a", cs, 0), -1);
  EXPECT_EQ(ccIcuCompare("a", "", cs, 0), 1);
  // Selectors 4 to 8: PRIMARY ... ; "a" and "A" differ only at the third level.
  EXPECT_EQ(ccIcuCompare("a", "A", cs, 4), 0);
  EXPECT_EQ(ccIcuCompare("a", "A", cs, 5), 0);
  EXPECT_EQ(ccIcuCompare("a", "A", cs, 6), -1);
  EXPECT_EQ(ccIcuCompare("a", "A", r->caseInsensitive, 0), 0);
  {
    // An unknown selector: the message, and a failure rather than "equal".
    MsgCapture cap;
    EXPECT_EQ(ccIcuCompare("a", "b", cs, 2), -2);
    EXPECT_NE(allText(cap.msgs).find("Invalid ICU Collation strength: TERTIARY"), std::string::npos);
  }
  // A region whose collator is not open in this process and whose rules
  // changed since (another CRC): no collator, so no comparison and no key.
  uint8_t region[256];
  std::memcpy(region, r->caseSensitive, 256);
  std::memset(region, 0, 8);
  std::memcpy(region + 32, "sv", 3);  // tailored: another CRC than the root's
  MsgCapture cap;
  EXPECT_EQ(ccIcuCompare("a", "b", region, 0), -2);
  uint8_t key[32] = {1};
  EXPECT_EQ(ccIcuSortKey(key, "abc", sizeof key, region, 0, 0), 0);
  EXPECT_EQ(key[0], 0);
  // The same region with its own CRC opens again.
  collMaps* sv = coll("ICU-sv");
  std::memcpy(region, sv->caseSensitive, 256);
  std::memset(region, 0, 8);
  EXPECT_EQ(ccIcuCompare("a", "b", region, 0), -1);
  EXPECT_NE(*reinterpret_cast<void**>(region), nullptr);
  // A database collation whose ICU name cannot be opened is unusable.
  uint8_t bad[256] = {};
  std::memcpy(bad + 32, "xx", 3);
  std::memcpy(bad + 48, "TERTIARY", 9);
  const uint8_t version[2] = {5, 0};
  collMaps* entered = nullptr;
  EXPECT_EQ(ccEnterCollTable(bad, bad, version, "UTF-8", "ICU-xx", &entered), 1);
  EXPECT_TRUE(cap.msgs.has(14369));
  EXPECT_EQ(entered->kind, -2);
}

// An ICU collation entered from a database's stored tables: its regions
// were written by another process, so the collator address they hold is
// none of this process's, and the strength name may run to the region's
// end. The collator is opened again by the stored name, and a name without
// its end inside the region is an unknown strength, read no further.
TEST_F(Icu, StoredRegionsAreNotTrustedPastThemselves) {
  clientSwitchName = "utf-8";
  collMaps* sv = coll("ICU-sv");
  ASSERT_NE(sv, nullptr);
  const int want = ccIcuCompare("\xC3\xA4", "z", sv->caseSensitive, 0);  // a-umlaut after z
  ASSERT_EQ(want, 1);
  const uint8_t version[2] = {5, 0};
  EXPECT_TRUE(inChild([&] {
    uint8_t cs[256], ci[256];
    std::memcpy(cs, sv->caseSensitive, 256);
    std::memcpy(ci, sv->caseInsensitive, 256);
    std::memset(cs, 0x41, 8);  // another process's address
    std::memset(ci, 0x42, 8);
    collMaps* r = nullptr;
    if (ccEnterCollTable(ci, cs, version, "UTF-8", "ICU-sv-stored", &r) != 0 || !r) return false;
    return ccIcuCompare("\xC3\xA4", "z", r->caseSensitive, 0) == want &&
           ccIcuCompare("\xC3\xA4", "z", r->caseInsensitive, 0) == want;
  }));
  // A region followed by other bytes, as a record's first region is.
  uint8_t area[512];
  std::memcpy(area, sv->caseSensitive, 256);
  std::memset(area, 0, 8);
  std::memset(area + 48, 'A', 208);  // no end inside the region
  std::memset(area + 256, 'B', 255);
  area[511] = 0;
  MsgCapture cap;
  EXPECT_EQ(ccIcuCompare("a", "b", area, 0), -2);
  const std::string text = allText(cap.msgs);
  const std::string head = "Invalid ICU Collation strength: ";
  const size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string shown = text.substr(at + head.size(), text.find('\n', at) - at - head.size());
  EXPECT_LE(shown.size(), 208u) << "read past the region";
  EXPECT_EQ(shown.find_first_not_of('A'), std::string::npos) << daktest::hexOf(shown);
}

TEST_F(Icu, SortKeysOrderAsTheComparison) {
  clientSwitchName = "iso8859-1";
  collMaps* r = coll("ICU-sv");
  const char* words[] = {"a", "A", "\xE5", "\xE4", "\xF6", "z", "ab", "abc  ", "o", "\xC5"};
  for (const char* a : words)
    for (const char* b : words) {
      uint8_t ka[128], kb[128];
      ASSERT_GT(ccIcuSortKey(ka, a, sizeof ka, r->caseSensitive, 0, 0), 0) << a;
      ASSERT_GT(ccIcuSortKey(kb, b, sizeof kb, r->caseSensitive, 0, 0), 0) << b;
      const int byKey = std::strcmp(reinterpret_cast<char*>(ka), reinterpret_cast<char*>(kb));
      const int cmp = ccIcuCompare(a, b, r->caseSensitive, 0);
      EXPECT_EQ(byKey < 0 ? -1 : byKey > 0, cmp) << a << " " << b;
    }
  // Primary only: case and accents do not count.
  uint8_t k1[64], k2[64];
  ccIcuSortKey(k1, "a", sizeof k1, r->caseSensitive, 0, 1);
  ccIcuSortKey(k2, "A", sizeof k2, r->caseSensitive, 0, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(k1), reinterpret_cast<char*>(k2));
  // A key area smaller than the key: cut and terminated inside it.
  uint8_t small[5];
  std::memset(small, 0x7F, sizeof small);
  EXPECT_EQ(ccIcuSortKey(small, "abcdefgh", sizeof small, r->caseSensitive, 0, 0), 4);
  EXPECT_EQ(small[4], 0);
  // An unknown strength selector builds no key.
  MsgCapture cap;
  EXPECT_EQ(ccIcuSortKey(k1, "a", sizeof k1, r->caseSensitive, 3, 0), 0);
  EXPECT_NE(allText(cap.msgs).find("Invalid ICU Collation strength"), std::string::npos);
}

// ICU leaves the area's contents undefined when the key does not fit: a
// key cut to a short area is the whole key's head all the same, whatever
// ICU left there. The area was taken as ICU left it.
void* realGetSortKey = nullptr;
int32_t garblingGetSortKey(const void* coll, const char16_t* text, int32_t length, uint8_t* key,
                           int32_t size) {
  uint8_t whole[4096];
  const int32_t n = call<int32_t (*)(const void*, const char16_t*, int32_t, uint8_t*, int32_t)>(
      realGetSortKey)(coll, text, length, whole, sizeof whole);
  if (n > size) {
    std::memset(key, 0xEE, static_cast<size_t>(size));
  } else if (n > 0) {
    std::memcpy(key, whole, static_cast<size_t>(n));
  }
  return n;
}

TEST_F(Icu, AShortKeyAreaHoldsTheKeysHead) {
  clientSwitchName = "iso8859-1";
  collMaps* r = coll("ICU-sv");
  ASSERT_NE(r, nullptr);
  for (const int primary : {0, 1}) {
    for (const char* text : {"abcdefgh", "\xE5\xE4\xF6 z", "Zebra crossing"}) {
      SCOPED_TRACE(text);
      uint8_t full[256];
      const int whole = ccIcuSortKey(full, text, sizeof full, r->caseSensitive, 0, primary);
      ASSERT_GT(whole, 6);
      realGetSortKey = icu.ucol_getSortKey;
      icu.ucol_getSortKey = reinterpret_cast<void*>(&garblingGetSortKey);
      uint8_t small[7];
      std::memset(small, 0x7F, sizeof small);
      const int kept = ccIcuSortKey(small, text, sizeof small, r->caseSensitive, 0, primary);
      icu.ucol_getSortKey = realGetSortKey;
      EXPECT_EQ(kept, 6);
      EXPECT_EQ(small[6], 0);
      EXPECT_EQ(daktest::hexOf(std::string(reinterpret_cast<char*>(small), 6)),
                daktest::hexOf(std::string(reinterpret_cast<char*>(full), 6)));
    }
  }
}

// A text whose UTF-8 form outgrows the key's working area keys as the head
// that fits, whatever an earlier, longer text left behind in that area.
TEST_F(Icu, ALongTextKeysAsItsHeadWhateverCameBefore) {
  clientSwitchName = "iso8859-1";
  collMaps* r = coll("ICU-sv");
  ASSERT_NE(r, nullptr);
  const std::string accents(3000, '\xE9');  // two UTF-8 bytes each
  uint8_t first[64], after[64], other[64];
  MsgCapture cap;
  const int n1 = ccIcuSortKey(first, accents.c_str(), sizeof first, r->caseSensitive, 0, 0);
  ASSERT_GT(n1, 0);
  // One byte more in front: the area is filled to its last byte, which the
  // next, shorter conversion leaves as it is.
  const std::string shifted = "x" + accents;
  ASSERT_GT(ccIcuSortKey(other, shifted.c_str(), sizeof other, r->caseSensitive, 0, 0), 0);
  const int n2 = ccIcuSortKey(after, accents.c_str(), sizeof after, r->caseSensitive, 0, 0);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(daktest::hexOf(std::string(reinterpret_cast<char*>(first), static_cast<size_t>(n1))),
            daktest::hexOf(std::string(reinterpret_cast<char*>(after), static_cast<size_t>(std::max(n2, 0)))));
  EXPECT_EQ(allText(cap.msgs).find("ICU source string error"), std::string::npos);
}

// The same under a double-byte internal page, whose conversion stops after
// the last whole character without filling the area: the bytes behind it
// are the earlier text's and are no part of the key's text.
TEST_F(Icu, ALongDoubleByteTextKeysAsItsHead) {
  clientSwitchName = "shift-jis";
  collMaps* r = coll("ICU-ja");
  ASSERT_NE(r, nullptr);
  std::string hiragana;
  for (int i = 0; i < 2000; ++i) hiragana += "\x82\xA0";  // three UTF-8 bytes each
  MsgCapture cap;
  uint8_t first[64], after[64], other[64];
  const std::string shifted = "x" + hiragana;
  const int n1 = ccIcuSortKey(first, shifted.c_str(), sizeof first, r->caseSensitive, 0, 0);
  ASSERT_GT(n1, 0);
  // Fills the area to its last byte with the forms' middle and last bytes.
  ASSERT_GT(ccIcuSortKey(other, hiragana.c_str(), sizeof other, r->caseSensitive, 0, 0), 0);
  const int n2 = ccIcuSortKey(after, shifted.c_str(), sizeof after, r->caseSensitive, 0, 0);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(daktest::hexOf(std::string(reinterpret_cast<char*>(first), static_cast<size_t>(n1))),
            daktest::hexOf(std::string(reinterpret_cast<char*>(after), static_cast<size_t>(std::max(n2, 0)))));
  EXPECT_EQ(allText(cap.msgs).find("ICU source string error"), std::string::npos);
}

using daktest::iconvOrFail;

TEST_F(Icu, ConvertersOfKinds5And6) {
  void* cnv = nullptr;
  ASSERT_EQ(ccIcuGetConvPtr("ibm-1047", &cnv), 0);
  const std::string text = "Abc {x} \xC3\xA9\xC3\x9F";  // UTF-8
  const std::string ebcdic = iconvOrFail("UTF-8", "IBM1047", text);
  const std::string utf16 = iconvOrFail("UTF-8", "UTF-16LE", text);
  const std::string utf16be = iconvOrFail("UTF-8", "UTF-16BE", text);
  auto convert = [](uint64_t word, void* c, const std::string& in, int32_t room, std::string* out) {
    ccConvHandle h = ccNewHandle(word, &c, sizeof c);
    std::string buf(static_cast<size_t>(room), '\0');
    int32_t n = 0;
    const int16_t rc = ccConvertBytes(reinterpret_cast<uint8_t*>(buf.data()), room,
                                      reinterpret_cast<const uint8_t*>(in.data()),
                                      static_cast<int32_t>(in.size()), h, &n);
    *out = buf.substr(0, static_cast<size_t>(n));
    return rc;
  };
  std::string out;
  EXPECT_EQ(convert(5 | 0x180, cnv, text, 64, &out), 0);  // UTF-8 to the target
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(ebcdic));
  EXPECT_EQ(convert(5, cnv, utf16, 64, &out), 0);  // UTF-16 to the target
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(ebcdic));
  EXPECT_EQ(convert(5 | 0x80, cnv, utf16be, 64, &out), 0);  // swapped UTF-16
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(ebcdic));
  EXPECT_EQ(convert(6 | 0x600, cnv, ebcdic, 64, &out), 0);  // the source to UTF-8
  EXPECT_EQ(out, text);
  EXPECT_EQ(convert(6, cnv, ebcdic, 64, &out), 0);  // to UTF-16
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(utf16));
  EXPECT_EQ(convert(6 | 0x200, cnv, ebcdic, 64, &out), 0);  // to swapped UTF-16
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(utf16be));
  // Bad UTF-8, and an output area too small.
  EXPECT_EQ(convert(5 | 0x180, cnv, "A\xC3\x28", 64, &out), 3);
  EXPECT_EQ(convert(5 | 0x180, cnv, "\x80" "A", 64, &out), 3);
  EXPECT_EQ(convert(5 | 0x180, cnv, text, 3, &out), 4);
  EXPECT_EQ(convert(6 | 0x600, cnv, ebcdic, 3, &out), 4);
  // Half a unit at the end of UTF-16 input is no character: refused, as
  // the map's UTF-16 conversions refuse it, in either byte order.
  ccConvHandle table = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("utf-16", "utf-8", 0, &table), 0);
  const std::string odd = utf16 + std::string(1, '\0');
  const std::string oddBe = utf16be + std::string(1, 'A');
  uint8_t tableOut[64];
  int32_t tableLen = 0;
  const int16_t refused = ccConvertBytes(tableOut, sizeof tableOut,
                                         reinterpret_cast<const uint8_t*>(odd.data()),
                                         static_cast<int32_t>(odd.size()), table, &tableLen);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(convert(5, cnv, odd, 64, &out), refused);
  EXPECT_EQ(convert(5 | 0x80, cnv, oddBe, 64, &out), refused);
  EXPECT_EQ(convert(5, cnv, std::string(1, 'A'), 64, &out), refused);
  // Counting mode counts the characters.
  ccConvHandle h = ccNewHandle(6 | 0x600, &cnv, sizeof cnv);
  uint8_t buf[64];
  int32_t n = 0, chars = 0;
  EXPECT_EQ(ccConvertBytesCount(buf, 64, reinterpret_cast<const uint8_t*>(ebcdic.data()),
                                static_cast<int32_t>(ebcdic.size()), h, &n, &chars), 0);
  EXPECT_EQ(chars, static_cast<int32_t>(ebcdic.size()));
  // A converter ICU does not have.
  MsgCapture cap;
  EXPECT_EQ(ccIcuGetConvPtr("no-such-converter", &cnv), 1);
  EXPECT_NE(allText(cap.msgs).find("Error in creating converter for no-such-converter:"), std::string::npos);
}

// A character the target lacks, or input the source cannot read, is
// replaced by ICU's substitute: the conversion says so (-2), as the table
// conversions do, instead of answering a clean 0. What was written is
// ICU's own (glibc iconv's // SUBSTITUTE differs in its bytes, so the
// substitute is checked against the page's: EBCDIC 0x3F, the U+FFFD of
// UTF-8 and UTF-16).
TEST_F(Icu, ReplacedCharactersAreReported) {
  void* cnv = nullptr;
  ASSERT_EQ(ccIcuGetConvPtr("ibm-1047", &cnv), 0);
  auto convert = [](uint64_t word, void* c, const std::string& in, std::string* out) {
    ccConvHandle h = ccNewHandle(word, &c, sizeof c);
    std::string buf(64, '\0');
    int32_t n = 0;
    const int16_t rc = ccConvertBytes(reinterpret_cast<uint8_t*>(buf.data()), 64,
                                      reinterpret_cast<const uint8_t*>(in.data()),
                                      static_cast<int32_t>(in.size()), h, &n);
    *out = buf.substr(0, static_cast<size_t>(std::max(n, 0)));
    return rc;
  };
  const std::string clean = iconvOrFail("UTF-8", "IBM1047", "Ab");
  std::string out;
  // U+20AC is not in IBM1047: to the target from UTF-8 and from UTF-16.
  EXPECT_EQ(convert(5 | 0x180, cnv, "A\xE2\x82\xAC" "b", &out), -2);
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(clean.substr(0, 1) + "\x3F" + clean.substr(1)));
  EXPECT_EQ(convert(5, cnv, std::string("A\0\xAC\x20" "b\0", 6), &out), -2);
  EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(clean.substr(0, 1) + "\x3F" + clean.substr(1)));
  // A lone surrogate in UTF-16 input has no character to convert.
  EXPECT_EQ(convert(5, cnv, std::string("A\0\x00\xD8" "b\0", 6), &out), -2);
  // Every byte of IBM1047 is a character, so its side reads cleanly; the
  // same text without the missing character converts cleanly both ways.
  EXPECT_EQ(convert(5 | 0x180, cnv, "Ab", &out), 0);
  EXPECT_EQ(convert(6 | 0x600, cnv, clean, &out), 0);
  EXPECT_EQ(out, "Ab");
  // Shift-JIS: a lead byte with a trail byte the page has no character for.
  void* sjis = nullptr;
  ASSERT_EQ(ccIcuGetConvPtr("ibm-943_P15A-2003", &sjis), 0);
  EXPECT_EQ(convert(6 | 0x600, sjis, "A\x81\x7F" "b", &out), -2);
  EXPECT_EQ(convert(6 | 0x600, sjis, "A\x82\xA0" "b", &out), 0);
  EXPECT_EQ(out, iconvOrFail("SHIFT_JIS", "UTF-8", "A\x82\xA0" "b"));
}

// An output area too small holds whole characters only: for every room,
// what an ICU conversion leaves is what iconv makes of the longest prefix
// of the text's characters that fits, never part of a character.
TEST_F(Icu, ShortOutputsEndOnACharacter) {
  struct Page {
    const char* icuName;
    const char* iconvName;
    const char* text;  // UTF-8
  } const pages[] = {{"Shift_JIS", "SHIFT_JIS", "A\u3042\u3044\u6F22\u5B57b"},
                     {"gb18030", "GB18030", "A\u4E2D\U0001F600\u6587b\U0001F601"},
                     {"UTF-8", "UTF-8", "x\U0001F600\u00E9\U0001F601"}};
  auto prefixes = [](const std::string& text) {
    std::vector<std::string> v{""};
    for (size_t i = 1; i <= text.size(); ++i)
      if (i == text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) v.push_back(text.substr(0, i));
    return v;
  };
  auto convert = [](uint64_t word, void* c, const std::string& in, int32_t room, std::string* out) {
    ccConvHandle h = ccNewHandle(word, &c, sizeof c);
    std::string buf(static_cast<size_t>(room) + 8, '\x55');
    int32_t n = 0;
    const int16_t rc = ccConvertBytes(reinterpret_cast<uint8_t*>(buf.data()), room,
                                      reinterpret_cast<const uint8_t*>(in.data()),
                                      static_cast<int32_t>(in.size()), h, &n);
    EXPECT_EQ(buf.substr(static_cast<size_t>(room)), std::string(8, '\x55')) << "written past the area";
    *out = buf.substr(0, static_cast<size_t>(std::max(n, 0)));
    return rc;
  };
  for (const Page& pg : pages) {
    SCOPED_TRACE(pg.icuName);
    void* cnv = nullptr;
    ASSERT_EQ(ccIcuGetConvPtr(pg.icuName, &cnv), 0);
    const std::string source = daktest::iconvOrFail("UTF-8", pg.iconvName, pg.text);
    // Kind 5 from UTF-8 to the page; kind 6 from the page to UTF-8 and to
    // UTF-16 in the machine's order.
    struct Way {
      uint64_t word;
      std::string input;
      const char* to;
    } const ways[] = {{5 | 0x180, pg.text, pg.iconvName},
                      {6 | 0x600, source, "UTF-8"},
                      {6, source, "UTF-16LE"}};
    for (const Way& w : ways) {
      std::vector<std::string> fits;  // the oracle's form of each prefix
      for (const std::string& p : prefixes(pg.text)) fits.push_back(daktest::iconvOrFail("UTF-8", w.to, p));
      const std::string whole = fits.back();
      for (int32_t room = 0; room <= static_cast<int32_t>(whole.size()); ++room) {
        std::string want;
        for (const std::string& f : fits)
          if (f.size() <= static_cast<size_t>(room)) want = f;
        std::string out;
        const int16_t rc = convert(w.word, cnv, w.input, room, &out);
        EXPECT_EQ(rc, room < static_cast<int32_t>(whole.size()) ? 4 : 0)
            << "kind word " << w.word << " room " << room;
        EXPECT_EQ(daktest::hexOf(out), daktest::hexOf(want)) << "kind word " << w.word << " room " << room;
      }
    }
  }
}

TEST_F(Icu, Normalisation) {
  char16_t decomposed[] = {u'e', 0x0301, u'x', 0};
  char16_t composed[] = {0x00E9, u'x', 0};
  int32_t n = 0;
  char16_t* nfc = ccIcuNormalize(decomposed, 2, &n);
  ASSERT_NE(nfc, nullptr);
  EXPECT_NE(nfc, decomposed);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::u16string(nfc, 2), std::u16string(composed, 2));
  delete[] nfc;
  EXPECT_EQ(ccIcuNormalize(composed, 2, &n), composed);  // already NFC
  EXPECT_EQ(n, 2);
  char16_t* nfd = ccIcuNormalize(composed, 1, &n);
  ASSERT_NE(nfd, nullptr);
  EXPECT_EQ(std::u16string(nfd, static_cast<size_t>(n)), std::u16string(decomposed, 3));
  delete[] nfd;
  EXPECT_EQ(ccIcuNormalize(decomposed, 5, &n), decomposed);
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace dak
