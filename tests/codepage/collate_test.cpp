// Collated sort keys and comparisons: table collations (case-blind
// comparison, trailing blanks, weight 0, cut keys, double-byte units), the
// Thai cluster order, the Unicode and ICU kinds against ICU's own
// ucol_strcoll through the binding, the user-collation kind, the
// storage engine's key-sort callback, a Japanese internal page weighed as
// SHIFT-JIS, and a converted text cut at the work buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codepage/collate.h"
#include "codepage/icu.h"
#include "codepage/keysort.h"
#include "codepage/langtab.h"
#include "codepage/unicode.h"
#include "cptest.h"
#include "driver/dbctl.h"
#include "runtime/procglobals.h"
#include "runtime/strcase.h"
#include "support/oracle.h"

namespace dak {
namespace {

using daktest::MsgCapture;

const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

std::string keyOf(const char* s, const collMaps* c, uint32_t flags = 0, int size = 256,
                  const cpAttrib* attr = nullptr) {
  uint8_t out[256];
  const int n = sortcop(out, u(s), size, c, attr, flags);
  EXPECT_EQ(out[n], 0);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

int sign(int v) { return (v > 0) - (v < 0); }

// A kind-1 table: case-sensitive weights are the bytes, case-insensitive
// weights their upper case; `zero` gets weight 0 in both.
collMaps table(int minor = 1, int zero = -1) {
  collMaps t;
  t.kind = 1;
  t.minor = minor;
  for (int n = 0; n < 256; ++n) {
    t.caseSensitive[n] = static_cast<uint8_t>(n);
    t.caseInsensitive[n] = GlobalUptable[n];
  }
  if (zero >= 0) t.caseSensitive[zero] = t.caseInsensitive[zero] = 0;
  return t;
}

class Collate : public daktest::CpTest {
 protected:
  void TearDown() override {
    utlangiEnd();
    clientSwitchName = nullptr;
    daktest::CpTest::TearDown();
  }
};

TEST_F(Collate, TableCaseBlindBlanksAndCutKeys) {
  const collMaps t = table();
  struct Case {
    const char *a, *b;
    int caseFlag, want;
  } cases[] = {
      {"abc", "ABC", 0, 0},  {"abd", "ABC", 0, 1},    {"abc", "ABC", 1, 1},
      {"abc", "abc   ", 0, 0}, {"abc", "abc x", 0, -1}, {"abc x", "abc", 0, 1},
      {"", "   ", 1, 0},     {"", "a", 1, -1},        {"ab", "abc", 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stbcmpl(u(c.a), u(c.b), c.caseFlag, &t), c.want) << c.a << "|" << c.b;
    EXPECT_EQ(-stbcmpl(u(c.b), u(c.a), c.caseFlag, &t), c.want) << c.b << "|" << c.a;
  }
  // Without a collation the session's case table decides, by the same rules
  // of case and trailing blanks.
  ASSERT_EQ(pGlobCollMaps, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(stbcmpl(u(c.a), u(c.b), c.caseFlag, nullptr), c.want) << c.a << "|" << c.b;
    EXPECT_EQ(-stbcmpl(u(c.b), u(c.a), c.caseFlag, nullptr), c.want) << c.b << "|" << c.a;
  }
  EXPECT_EQ(keyOf("abc", &t), "ABC");
  EXPECT_EQ(keyOf("abc", &t, 1), "abc");
  // The trailing-blank and ICU bits alone do not ask for case.
  EXPECT_EQ(keyOf("abc", &t, SORT_TRAILSIG | SORT_ICUFLAG), "ABC");
  // Size 4 holds 3 key bytes and the NUL; size 0 writes nothing.
  EXPECT_EQ(keyOf("abcdef", &t, 0, 4), "ABC");
  uint8_t none = 0x77;
  EXPECT_EQ(sortcop(&none, u("abc"), 0, &t, nullptr, 0), 0);
  EXPECT_EQ(none, 0x77);
}

TEST_F(Collate, WeightZeroWeighsAsTwoEsses) {
  const collMaps t1 = table(1, 0xDF), t0 = table(0, 0xDF);
  EXPECT_EQ(keyOf("a\xDF" "b", &t1, 1), "ass" "b");
  EXPECT_EQ(keyOf("a\xDF" "b", &t0, 1), "aSSb");
  EXPECT_EQ(stbcmpl(u("\xDF"), u("ss"), 1, &t1), 0);
  EXPECT_EQ(stbcmpl(u("\xDF"), u("st"), 1, &t1), -1);
  EXPECT_EQ(stbcmpl(u("\xDF"), u("s"), 1, &t1), 1);
  // A blank of weight 0 weighs as two esses inside a text, so "s" is below
  // " a", as the keys are: half a unit compared is no end. A trailing one
  // weighs nothing: " " is "", below "s" (it was above, while " " = "").
  const collMaps tb = table(1, ' ');
  EXPECT_EQ(stbcmpl(u("s"), u(" a"), 1, &tb), -1);
  EXPECT_EQ(sign(keyOf("s", &tb, 1).compare(keyOf(" a", &tb, 1))), -1);
  EXPECT_EQ(stbcmpl(u(" "), u(""), 1, &tb), 0);
  EXPECT_EQ(stbcmpl(u("s"), u(" "), 1, &tb), 1);
  EXPECT_EQ(stbcmpl(u(""), u("s"), 1, &tb), -1);
  // A two-byte unit of which only the first byte fits is cut after it.
  EXPECT_EQ(keyOf("a\xDF", &t1, 1, 3), "as");
}

// Keys and comparisons agree for random strings over a table with ties,
// weight-0 bytes and blanks.
TEST_F(Collate, KeysOrderAsTheComparison) {
  collMaps t = table(1, 0xDF);
  t.caseInsensitive[static_cast<int>('e')] = t.caseInsensitive[0xE9] = 'E';  // e and é tie
  std::mt19937 rng(7);
  const char alphabet[] = "aAbBeE\xE9 s\xDFz";
  auto word = [&] {
    std::string w;
    for (int n = rng() % 6; n > 0; --n) w += alphabet[rng() % (sizeof alphabet - 1)];
    return w;
  };
  for (int i = 0; i < 4000; ++i) {
    std::string a = word(), b = word();
    while (!a.empty() && a.back() == ' ') a.pop_back();
    while (!b.empty() && b.back() == ' ') b.pop_back();
    for (int cf : {0, 1}) {
      const std::string ka = keyOf(a.c_str(), &t, cf), kb = keyOf(b.c_str(), &t, cf);
      ASSERT_EQ(sign(ka.compare(kb)), stbcmpl(u(a.c_str()), u(b.c_str()), cf, &t))
          << "[" << a << "] [" << b << "] " << cf;
    }
  }
}

// Random texts, trailing blanks and bytes that weigh less than a blank
// among them.
std::vector<std::string> randomTexts(const std::string& alphabet, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string t;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  return texts;
}

std::string withoutTrailingBlanks(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The comparison is a total order and the one the index keys give: a
// text's key is made without its trailing blanks (as the key callback
// makes it), so the comparison must order texts as those keys do. "abc"
// equals "abc " yet comes before "abc\t", which came before "abc " because
// its tab weighs less than the blank there; and under a blank of weight 0
// "s" came before " ", which equals "", which comes before "s".
void expectTotalOrderOfKeys(const collMaps* c, const std::vector<std::string>& texts,
                            const cpAttrib* attr = nullptr) {
  for (int caseFlag : {0, 1}) {
    std::vector<std::string> keys;
    for (const std::string& t : texts) keys.push_back(keyOf(withoutTrailingBlanks(t).c_str(), c, caseFlag, 256, attr));
    for (size_t i = 0; i < texts.size(); ++i)
      for (size_t j = 0; j < texts.size(); ++j)
        ASSERT_EQ(stbcmpl(u(texts[i].c_str()), u(texts[j].c_str()), caseFlag, c),
                  sign(keys[i].compare(keys[j])))
            << "[" << daktest::hexOf(texts[i]) << "] [" << daktest::hexOf(texts[j]) << "] " << caseFlag;
  }
}

TEST_F(Collate, ComparisonIsTheTotalOrderOfTheKeys) {
  const std::string alphabet = std::string("aAb \t\x01\xDF", 7) + "  ";
  const std::vector<std::string> texts = randomTexts(alphabet, 250, 4401);
  collMaps t = table(1, 0xDF);
  expectTotalOrderOfKeys(&t, texts);
  EXPECT_EQ(stbcmpl(u("abc "), u("abc\t"), 1, &t), -1);
  // A blank of weight 0 (it weighs as "ss" inside a text).
  const collMaps tb = table(1, ' ');
  expectTotalOrderOfKeys(&tb, texts);
  // Without a collation: the session's case table.
  ASSERT_EQ(pGlobCollMaps, nullptr);
  expectTotalOrderOfKeys(nullptr, texts);
  // Double-byte units: lead bytes 0x81-0x9F with a raw trail byte.
  const cpAttrib dbcs = cpMakeDbcs("TESTDBCS", 0x81, 0x9F, 0x40, 0xFC);
  cpSessionScope scope(&dbcs);
  expectTotalOrderOfKeys(&t, randomTexts(std::string("a \t\x82\x01", 5), 250, 4402), &dbcs);
}

// Thai clusters: the comparison alone is checked for a total order (its
// keys differ from it for tone marks against leading vowels).
TEST_F(Collate, ThaiComparisonIsATotalOrder) {
  collMaps t = table();
  t.kind = 4;
  std::memcpy(t.caseInsensitive, t.caseSensitive, 256);
  const std::vector<std::string> texts =
      randomTexts(std::string("a \t\x01\xA1\xA2\xE0\xD4", 8), 60, 4403);
  const size_t n = texts.size();
  std::vector<int> cmp(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) cmp[i * n + j] = stbcmpl(u(texts[i].c_str()), u(texts[j].c_str()), 0, &t);
  auto hex = [&](size_t i) { return "[" + daktest::hexOf(texts[i]) + "]"; };
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      ASSERT_EQ(cmp[i * n + j], -cmp[j * n + i]) << hex(i) << hex(j);
      for (size_t k = 0; k < n; ++k)
        if (cmp[i * n + j] <= 0 && cmp[j * n + k] <= 0) {
          ASSERT_LE(cmp[i * n + k], 0) << hex(i) << hex(j) << hex(k);
        }
    }
}

TEST_F(Collate, DoubleByteUnits) {
  // Lead bytes 0x81-0x9F take their weight, trail bytes stay raw even
  // where the table gives them weight 0 or another weight.
  collMaps t = table(1, 0x40);
  t.caseInsensitive[0x82] = t.caseSensitive[0x82] = 0x90;
  t.caseInsensitive[0x90] = t.caseSensitive[0x90] = 0x82;
  t.caseInsensitive[0x41] = t.caseSensitive[0x41] = 0xF0;
  const cpAttrib dbcs = cpMakeDbcs("TESTDBCS", 0x81, 0x9F, 0x40, 0xFC);
  EXPECT_EQ(keyOf("\x82\x40" "A", &t, 1, 256, &dbcs), "\x90\x40\xF0");
  EXPECT_EQ(keyOf("\x82\x40", &t, 1, 256, nullptr), "\x90ss");  // single-byte page
  EXPECT_EQ(keyOf("\x82\x41" "b", &t, 1, 3, &dbcs), "\x90\x41");
  EXPECT_EQ(keyOf("a\x82\x41", &t, 1, 3, &dbcs), "a\x90");  // pair cut after its lead
  // A lead byte at the end of the text is a byte of its own.
  EXPECT_EQ(keyOf("\x82", &t, 1, 256, &dbcs), "\x90");
  // The double-byte order: lead weight first (0x82 after 0x90), then raw trail.
  cpSessionScope scope(&dbcs);
  const char* ordered[] = {"\x90\x50", "\x82\x40", "\x82\x41", "\x82\x42\x61"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(stbcmpl(u(ordered[i]), u(ordered[i + 1]), 1, &t), -1) << i;
    EXPECT_LT(keyOf(ordered[i], &t, 1, 256, &dbcs), keyOf(ordered[i + 1], &t, 1, 256, &dbcs)) << i;
  }
}

TEST_F(Collate, ThaiClusters) {
  collMaps t = table();
  t.kind = 4;
  std::memcpy(t.caseInsensitive, t.caseSensitive, 256);  // weights are the codes
  EXPECT_EQ(thaiClass(0xA1), 1);
  EXPECT_EQ(thaiClass(0xE0), 3);
  EXPECT_EQ(thaiClass(0xD4), 2);
  EXPECT_EQ(thaiClass(0xE8), 4);
  EXPECT_EQ(thaiClass('a'), 0);
  // Leading vowel (0xE0) and consonant (0xA1): the consonant first.
  EXPECT_EQ(keyOf("\xE0\xA1", &t), "\xA1\x80\xE0\x02");
  EXPECT_EQ(keyOf("\xA1", &t), "\xA1\x02");
  EXPECT_EQ(keyOf("a", &t), "a");
  // A leading vowel not followed by a consonant.
  EXPECT_EQ(keyOf("\xE0" "a", &t), "\xE0\x02" "a");
  // A vowel mark above is OR-ed into the consonant unit's 2; a second one
  // finds 0x78 bits there and makes a unit of its own.
  EXPECT_EQ(keyOf("\xA1\xD4", &t), "\xA1\xD6");
  EXPECT_EQ(keyOf("\xA1\xD4\xD5", &t), "\xA1\xD6\x80\xD7");
  // A tone mark (0xE8) replaces the 2 of the consonant's unit.
  EXPECT_EQ(keyOf("\xA1\xE8", &t), "\xA1\xE8");
  // A mark at the start gets a placeholder unit first.
  EXPECT_EQ(keyOf("\xE8", &t), std::string("\x80\xE8", 2));
  // Size 3: output stops one byte before the end.
  EXPECT_EQ(keyOf("\xE0\xA1", &t, 0, 3), "\xA1\x80");

  // Cluster order: leading vowel plus consonant sorts by the consonant.
  const char* ordered[] = {"\xA1", "\xE0\xA1", "\xA2", "\xE0\xA2", "\xE0\xA2\xE8"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(stbcmpl(u(ordered[i]), u(ordered[i + 1]), 0, &t), -1) << i;
    EXPECT_EQ(stbcmpl(u(ordered[i + 1]), u(ordered[i]), 0, &t), 1) << i;
    EXPECT_LT(keyOf(ordered[i], &t), keyOf(ordered[i + 1], &t)) << i;
  }
  EXPECT_EQ(stbcmpl(u("\xE0\xA1"), u("\xE0\xA1  "), 0, &t), 0);
  EXPECT_EQ(stbcmpl(u("\xE0\xA1"), u("\xE0\xA1 x"), 0, &t), -1);
}

// A Thai key cut by its size is the head of the whole key: a mark whose
// placeholder unit only half fits, or that would have changed the key's
// last byte, made a last byte the whole key does not have ("\xD4" in a
// one-byte key came out D4, the whole key is 80 D6), so that the cut key
// ordered after texts it precedes.
TEST_F(Collate, ThaiCutKeysAreHeadsOfTheWholeKeys) {
  collMaps t = table();
  t.kind = 4;
  std::memcpy(t.caseInsensitive, t.caseSensitive, 256);
  EXPECT_EQ(keyOf("\xD4", &t, 0, 2), "\x80");
  EXPECT_EQ(keyOf("\xA1\xE8", &t, 0, 3), "\xA1\xE8");
  std::mt19937 rng(2323);
  const std::string alphabet = "a~ \xA1\xA2\xCE\xE0\xE4\xD4\xD1\xED\xE8\xEB";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 8);
    for (int j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
    const std::string whole = keyOf(text.c_str(), &t);
    for (int size = 1; size <= 14; ++size)
      ASSERT_EQ(keyOf(text.c_str(), &t, 0, size), whole.substr(0, static_cast<size_t>(size - 1)))
          << daktest::hexOf(text) << " " << size;
  }
}

// The map's Unicode and ICU collations.
class CollateMap : public Collate {
 protected:
  void SetUp() override {
    Collate::SetUp();
    ::setenv("BINPATHX", DAK_TEST_BINARY_DIR "/..", 1);
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  }
  void TearDown() override {
    ::unsetenv("BINPATHX");
    Collate::TearDown();
  }
};

std::u16string latin1To16(const char* s) {
  std::u16string r;
  for (; *s; ++s) r += static_cast<char16_t>(static_cast<uint8_t>(*s));
  return r;
}

TEST_F(CollateMap, IcuKindAgreesWithUcolStrcoll) {
  clientSwitchName = "iso8859-1";
  collMaps* r = nullptr;
  ASSERT_EQ(ccGetCollStructPtr("UTF-8", "ICU-sv", &r), 0);
  ASSERT_EQ(r->kind, 5);
  int err = 0;
  void* sv = UL_ucol_open("sv", &err);
  ASSERT_NE(sv, nullptr) << err;
  const char* words[] = {"a", "A", "\xE5", "\xC5", "\xE4", "\xF6", "z", "ab", "o", "\xFC", "y", "Ab"};
  for (int caseFlag : {0, 1}) {
    UL_ucol_setStrength(sv, caseFlag == 1 ? 2 : 1);  // tertiary / secondary
    for (const char* a : words)
      for (const char* b : words) {
        const int want = UL_ucol_strcoll(sv, latin1To16(a).c_str(), latin1To16(b).c_str());
        EXPECT_EQ(stbcmpl(u(a), u(b), caseFlag, r), want) << a << " " << b << " " << caseFlag;
        const int byKey = sign(keyOf(a, r, caseFlag).compare(keyOf(b, r, caseFlag)));
        EXPECT_EQ(byKey, want) << a << " " << b << " " << caseFlag;
      }
  }
}

TEST_F(CollateMap, UnicodeKind) {
  clientSwitchName = "utf-8";
  collMaps* r = nullptr;
  ASSERT_EQ(ccGetCollStructPtr("UTF-8", "BASIC", &r), 0);
  ASSERT_EQ(r->kind, 3);
  EXPECT_EQ(stbcmpl(u("abc"), u("ABC"), 0, r), 0);
  EXPECT_EQ(stbcmpl(u("abc"), u("abc  "), 1, r), 0);
  EXPECT_EQ(stbcmpl(u("a"), u("\xC3\xA9"), 1, r), -1);
  const std::string k1 = keyOf("abc", r), k2 = keyOf("ABC", r);
  EXPECT_EQ(k1, k2);
  EXPECT_NE(keyOf("abc", r, 1), keyOf("ABC", r, 1));
  EXPECT_LE(keyOf("abcdef", r, 1, 4).size(), 3u);
}

// The Unicode "BASIC" order over a UTF-8 internal page and over one that
// converts to UTF-8: a total order, the one of the keys.
TEST_F(CollateMap, UnicodeKindIsTheTotalOrderOfTheKeys) {
  for (const char* page : {"utf-8", "iso8859-1"}) {
    SCOPED_TRACE(page);
    ccResetUtf8Tables();
    clientSwitchName = page;
    collMaps* r = nullptr;
    ASSERT_EQ(ccGetCollStructPtr("UTF-8", "BASIC", &r), 0);
    const cpAttrib* attr = nullptr;
    ASSERT_EQ(ccGetAttribStructPtr(page, &attr), 0);
    cpSessionScope scope(attr);
    const std::string alphabet = std::string(page) == "utf-8" ? std::string("aA \t\x01\xC3\xA9\xC3\x89", 9)
                                                              : std::string("aA \t\x01\xE9\xC9", 7);
    std::vector<std::string> texts = randomTexts(alphabet, 200, 4404);
    if (std::string(page) == "utf-8")  // whole characters only
      for (std::string& t : texts) {
        for (size_t i = 0; i < t.size(); ++i) {
          if (t[i] == '\xC3' && (i + 1 == t.size() || (t[i + 1] != '\xA9' && t[i + 1] != '\x89')))
            t[i] = 'a';
          else if ((t[i] == '\xA9' || t[i] == '\x89') && (i == 0 || t[i - 1] != '\xC3'))
            t[i] = 'A';
        }
      }
    expectTotalOrderOfKeys(r, texts);
  }
  ccResetUtf8Tables();
}

TEST_F(Collate, UserKindRefusesToSortQuietly) {
  collMaps t = table();
  t.kind = 2;
  MsgCapture cap;
  uint8_t out[8];
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(sortcop(out, u("abc"), sizeof out, &t, nullptr, 0), 0);
  for (uint8_t c : out) EXPECT_EQ(c, 0x5A);  // left as it was
  EXPECT_EQ(cap.msgs.count(2365), 1);
  EXPECT_NE(cap.msgs.text(2365).find("usr_sortcop()"), std::string::npos);
  EXPECT_EQ(stbcmpl(u("abc"), u("xyz"), 0, &t), 0);
  EXPECT_EQ(stbcmpl(u("abc"), u("xyz"), 1, &t), 0);
  EXPECT_EQ(cap.msgs.count(2365), 3);  // once per comparison
  EXPECT_NE(cap.msgs.all.back().second.find("usr_stbcmpl()"), std::string::npos);
}

TEST_F(Collate, KeySortCallback) {
  collMaps t = table();
  dbctl b;
  b.collation = &t;
  void* savedCur = p_dbctl;
  p_dbctl = &b;
  char text[] = "ab  ";
  uint8_t key[16];
  int len = sizeof key;
  EXPECT_EQ(keySortCallback(key, reinterpret_cast<uint8_t*>(text), &len, nullptr, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), static_cast<size_t>(len)), "AB");
  EXPECT_STREQ(text, "ab  ");  // blanks put back
  // The oldest tables weigh the whole source and take blanks off the key.
  collMaps old = table(0);
  b.collation = &old;
  len = sizeof key;
  EXPECT_EQ(keySortCallback(key, reinterpret_cast<uint8_t*>(text), &len, nullptr, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), static_cast<size_t>(len)), "ab");
  // The capacity bounds the key.
  len = 2;
  EXPECT_EQ(keySortCallback(key, reinterpret_cast<uint8_t*>(text), &len, nullptr, 0), 0);
  EXPECT_EQ(len, 1);
  p_dbctl = savedCur;
}

// Under the oldest tables the callback takes blanks off the end of the key;
// a key its room cuts after blanks inside the text keeps them, or it would
// end where the text goes on and order before texts it follows: "ab   cd"
// cut to "AB  " came out "AB", before the "AB\x01" of "ab\x01", though a
// blank weighs more than \x01.
TEST_F(Collate, KeySortCallbackKeepsTheBlanksOfACutKey) {
  collMaps old = table(0);
  dbctl b;
  b.collation = &old;
  void* savedCur = p_dbctl;
  p_dbctl = &b;
  auto key = [](std::string text, int room, uint32_t flags) {
    std::vector<uint8_t> out(static_cast<size_t>(room) + 8, 0x77);
    int len = room;
    EXPECT_EQ(keySortCallback(out.data(), reinterpret_cast<uint8_t*>(text.data()), &len, nullptr, flags), 0);
    for (size_t i = static_cast<size_t>(room); i < out.size(); ++i) EXPECT_EQ(out[i], 0x77);
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
  };
  EXPECT_EQ(key("ab   cd", 5, 0), "AB  ");
  EXPECT_EQ(key("ab  ", 5, 0), "AB");  // a whole key loses its blanks
  EXPECT_EQ(stbcmpl(u("ab   cd"), u("ab\x01"), 0, &old), 1);
  EXPECT_GT(key("ab   cd", 5, 0), key("ab\x01", 5, 0));
  // A key larger than the callback's own area alike.
  EXPECT_EQ(key(std::string(1497, 'a') + "   cd", 1500, 0), std::string(1497, 'A') + "  ");
  EXPECT_EQ(key(std::string(1497, 'a') + "  ", 1500, 0), std::string(1497, 'A'));

  std::mt19937 rng(2331);
  const std::string alphabet = "aBz  \x01~";
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string t;
    const int len = static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) t += alphabet[rng() % alphabet.size()];
    // Trailing blanks weigh nothing, yet a blank inside a text weighs more
    // than \x01, so no key order can follow the comparison for those.
    while (!t.empty() && t.back() == ' ') t.pop_back();
    texts.push_back(t);
  }
  for (uint32_t flags : {0u, 1u})
    for (int room = 2; room <= 10; ++room) {
      std::vector<std::string> keys;
      for (const std::string& t : texts) keys.push_back(key(t, room, flags));
      for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = 0; j < texts.size(); ++j) {
          const int byKey = sign(keys[i].compare(keys[j]));
          const int byText = stbcmpl(u(texts[i].c_str()), u(texts[j].c_str()), static_cast<int>(flags), &old);
          if (byKey != 0) {
            ASSERT_EQ(byKey, byText) << room << " " << daktest::hexOf(texts[i]) << " " << daktest::hexOf(texts[j]) << " " << flags;
          }
        }
    }
  p_dbctl = savedCur;
}

// A Japanese double-byte internal page (flag word 6) that is not SHIFT-JIS
// itself: table collations weigh its text converted to SHIFT-JIS, with the
// SHIFT-JIS lead bytes. The oracle is Python's euc_jp and shift_jis codecs.
TEST_F(CollateMap, JapaneseInternalPageWeighsInShiftJisOrder) {
  clientSwitchName = "eucjis";
  const cpAttrib* euc = nullptr;
  ASSERT_EQ(ccGetAttribStructPtr("eucjis", &euc), 0);
  ASSERT_EQ(euc->flags, 6);
  cpSessionScope scope(euc);
  // Bytes above 0x7F weigh in reverse order, so a lead byte (weighed) and
  // a trail byte (kept raw) give different key bytes.
  collMaps t = table();
  for (int n = 0x80; n < 256; ++n) t.caseSensitive[n] = static_cast<uint8_t>(0x17F - n);
  auto sjisKey = [&t](const std::string& sjis) {
    std::string k;
    for (size_t i = 0; i < sjis.size(); ++i) {
      const auto b = static_cast<uint8_t>(sjis[i]);
      k += static_cast<char>(t.caseSensitive[b]);
      if (((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) && i + 1 < sjis.size()) k += sjis[++i];
    }
    return k;
  };
  // Half-width katakana A (EUC 8E B1, SHIFT-JIS B1), the kanji U+4E9C (EUC
  // B0 A1, SHIFT-JIS 88 9F), ASCII, and hiragana A (EUC A4 A2, SHIFT-JIS
  // 82 A0).
  const char* words[] = {"\xEF\xBD\xB1", "\xE4\xBA\x9C", "ab", "\xE3\x81\x82x"};
  for (const char* w : words) {
    const std::string script = "import sys; s = sys.stdin.buffer.read().decode('utf-8'); "
                               "print(s.encode('euc_jp').hex(), s.encode('shift_jis').hex())";
    const std::string out = daktest::python(script, w);
    const std::string eucHex = out.substr(0, out.find(' '));
    const std::string sjisHex = out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);
    std::string text, sjis;
    for (size_t i = 0; i + 1 < eucHex.size(); i += 2)
      text += static_cast<char>(std::stoi(eucHex.substr(i, 2), nullptr, 16));
    for (size_t i = 0; i + 1 < sjisHex.size(); i += 2)
      sjis += static_cast<char>(std::stoi(sjisHex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(daktest::hexOf(keyOf(text.c_str(), &t, 1, 256, euc)), daktest::hexOf(sjisKey(sjis)))
        << eucHex;
  }
  // Weighed as EUC, the kanji (B0: weight CF) would come before the
  // katakana (8E: weight F1); weighed as SHIFT-JIS the katakana (B1: CE)
  // comes before the kanji (88: F7), in the keys and in the comparison.
  const char* kana = "\x8E\xB1";
  const char* kanji = "\xB0\xA1";
  EXPECT_LT(keyOf(kana, &t, 1, 256, euc), keyOf(kanji, &t, 1, 256, euc));
  EXPECT_EQ(stbcmpl(u(kana), u(kanji), 1, &t), -1);
  EXPECT_EQ(stbcmpl(u(kanji), u(kana), 1, &t), 1);
  // Hiragana A and I (EUC A4 A2, A4 A4; SHIFT-JIS 82 A0, 82 A2) differ in
  // the trail byte, kept raw: A before I, though A0 weighs more than A2.
  const char* a = "\xA4\xA2";
  const char* i = "\xA4\xA4";
  EXPECT_LT(keyOf(a, &t, 1, 256, euc), keyOf(i, &t, 1, 256, euc));
  EXPECT_EQ(stbcmpl(u(a), u(i), 1, &t), -1);
  EXPECT_EQ(stbcmpl(u(i), u(a), 1, &t), 1);
}

// A collation whose conversion yields more than the 32,000-byte work buffer
// holds: the converted text is cut there (at most 31,999 bytes kept), the
// key is built from what was kept, and nothing is written past the key's
// terminator.
TEST_F(CollateMap, ConvertedTextLongerThanTheWorkBufferIsCut) {
  clientSwitchName = "iso8859-1";
  collMaps t = table();
  std::strcpy(t.codePage, "utf-8");
  ASSERT_EQ(ccGetConvTablePtr("iso8859-1", "utf-8", 0, &t.converter), 0);
  ASSERT_NE(t.converter, nullptr);
  const std::string text(20000, '\xE9');  // 40,000 bytes of UTF-8
  std::vector<uint8_t> key(40100, 0x77);
  const int n = sortcop(key.data(), u(text.c_str()), 40001, &t, nullptr, 1);
  EXPECT_GE(n, SORT_WORKSIZE - 2);
  EXPECT_LE(n, SORT_WORKSIZE - 1);
  EXPECT_EQ(key[static_cast<size_t>(n)], 0);
  for (size_t i = static_cast<size_t>(n) + 1; i < key.size(); ++i) ASSERT_EQ(key[i], 0x77) << i;
  // The UTF-8 text weighed (case-sensitive weights are the bytes), not the
  // Latin-1 source.
  std::string utf8;
  for (int i = 0; i < 20000; ++i) utf8 += "\xC3\xA9";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key.data()), static_cast<size_t>(n)),
            utf8.substr(0, static_cast<size_t>(n)));
  // A short text converts whole.
  EXPECT_EQ(keyOf("\xE9" "a", &t, 1), "\xC3\xA9" "a");
}

}  // namespace
}  // namespace dak
