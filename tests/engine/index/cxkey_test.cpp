// The index manager's small key operations: byte comparison against
// std::mismatch, the stored-against-Ix comparison and the bracket-bound
// comparison against a model of component lists (whose order is the order
// the key strings promise), bracket ends, unknown values, truncation,
// conversions, the find modes and the repair flag.
#include "engine/index/cxkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/index/keycomp.h"
#include "engine/index/keyformat.h"
#include "runtime/ditem.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace cxkey_test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- a model of keys: components as strings, nullopt the unknown value --------------

using Comp = std::optional<std::string>;
using Comps = std::vector<Comp>;

// Ix codes that the model lets a bound end with.
constexpr uint8_t kLow = KEY_IX_LOW, kHigh = KEY_IX_HIGH;

// The unknown value sorts above every value; values as unsigned bytes, a
// prefix first.
int compComp(const Comp& a, const Comp& b) {
  if (!a && !b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  const int c = a->compare(*b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// An Ix key: native u16 length, then each component (or a code byte).
Bytes ixKey(const Comps& comps, int tailCode = -1) {
  Bytes v(2);
  for (const Comp& c : comps) {
    if (!c) {
      v.push_back(KEY_IX_UNKNOWN);
      continue;
    }
    v.push_back(static_cast<uint8_t>(c->size()));
    v.insert(v.end(), c->begin(), c->end());
  }
  if (tailCode >= 0) v.push_back(static_cast<uint8_t>(tailCode));
  const uint16_t n = static_cast<uint16_t>(v.size());
  std::memcpy(v.data(), &n, 2);
  return v;
}

// The stored form of the components (kind 2, index 7), through the key
// layer's own conversion.
dsmKey stored(const Comps& comps) {
  dsmKey k{};
  EXPECT_EQ(keyInitStructure(KEY_KIND_ENTRY, 7, static_cast<int>(comps.size()), -1, 0, 0, &k), 0);
  const Bytes ix = ixKey(comps);
  EXPECT_EQ(keyConvertIxToCx(&k, 7, 0, 0, ix.data(), -1), 0);
  return k;
}

Comps randomComps(std::mt19937& rng, int maxCount, bool unknowns) {
  static const char alphabet[] = {'\0', '\x01', 'a', 'b', '\xFE', '\xFF'};
  Comps c(std::uniform_int_distribution<int>(1, maxCount)(rng));
  for (Comp& x : c) {
    if (unknowns && rng() % 8 == 0) continue;  // stays unknown
    std::string s(std::uniform_int_distribution<int>(1, 3)(rng), 'a');
    for (char& ch : s) ch = alphabet[rng() % sizeof alphabet];
    x = s;
  }
  return c;
}

// ---- comparisons ------------------------------------------------------------------------

TEST(CxKey, KeyCompareGivesTheMismatchAndTheOrder) {
  std::mt19937 rng(29);
  for (int i = 0; i < 3000; ++i) {
    Bytes a(rng() % 6), b(rng() % 6);
    for (auto& x : a) x = static_cast<uint8_t>(rng() % 3 + 0xFE * (rng() % 2));
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 3 + 0xFE * (rng() % 2));
    const int got = cxKeyCompare(a.data(), int(a.size()), b.data(), int(b.size()));
    const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    const int shared = static_cast<int>(m.first - a.begin());
    if (a == b) {
      EXPECT_EQ(got, 0);
    } else {
      const bool after = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
      EXPECT_EQ(got, after ? shared + 1 : -(shared + 1));
    }
  }
}

TEST(CxKey, StoredAgainstIxFollowsTheComponentOrder) {
  std::mt19937 rng(4104);
  int seen[4] = {};  // below, equal, above, prefix
  for (int i = 0; i < 4000; ++i) {
    const Comps s = randomComps(rng, 3, true);
    Comps x = rng() % 3 ? Comps(s.begin(), s.begin() + std::uniform_int_distribution<size_t>(
                                                               0, s.size())(rng))
                        : randomComps(rng, 3, true);
    if (!x.empty() && rng() % 2) x.back() = randomComps(rng, 1, true)[0];
    const int tail = rng() % 5 == 0 ? (rng() % 2 ? kLow : kHigh) : -1;
    // The model.
    int want = s.size() > x.size() ? CX_KEY_PREFIX : CX_KEY_EQUAL;
    for (size_t j = 0; j <= x.size(); ++j) {
      if (j == x.size()) {
        if (tail == kLow) want = CX_KEY_ABOVE;
        if (tail == kHigh) want = CX_KEY_BELOW;
        break;
      }
      if (j >= s.size()) {
        want = CX_KEY_BELOW;
        break;
      }
      const int c = compComp(s[j], x[j]);
      if (c != 0) {
        want = c;
        break;
      }
    }
    const dsmKey k = stored(s);
    const Bytes ix = ixKey(x, tail);
    EXPECT_EQ(cxIxKeyCompare(nullptr, k.keystr + 6, k.keyLength, ix.data(), int(ix.size())), want)
        << i;
    ++seen[want + 1];
  }
  for (int n : seen) EXPECT_GT(n, 50);  // every outcome was met
}

TEST(CxKey, BracketBoundsHoldEveryKeyThatBeginsWithThem) {
  std::mt19937 rng(1991);
  int prefixes = 0;
  for (int i = 0; i < 3000; ++i) {
    const Comps b = randomComps(rng, 3, false);
    Comps f = rng() % 2 ? b : randomComps(rng, 4, false);
    if (rng() % 2 && !f.empty() && f.size() <= b.size()) *f.back() += "a\xFF";
    const dsmKey bk = stored(b);
    dsmKey high{}, low{};
    ASSERT_EQ(cxKeyLimitNew(&high, &bk, bk.keystr, CX_LIMIT_HIGH), 0);
    ASSERT_EQ(cxKeyLimitNew(&low, &bk, bk.keystr, CX_LIMIT_LOW), 0);
    ASSERT_EQ(high.keyLength, bk.keyLength + 1);
    ASSERT_EQ(high.keystr[0] * 256 + high.keystr[1], high.keyLength);
    ASSERT_EQ(Bytes(low.keystr, low.keystr + 6 + low.keyLength),
              Bytes(bk.keystr, bk.keystr + 6 + bk.keyLength));
    // The model: components before the last equal and the last begins with
    // the bound's: inside the bracket.
    int want = 0;
    const size_t k = b.size();
    for (size_t j = 0; j < k; ++j) {
      if (j >= f.size()) {
        want = CX_KEY_BELOW;
        break;
      }
      if (j + 1 == k && f[j]->compare(0, b[j]->size(), *b[j]) == 0) {
        want = CX_KEY_PREFIX;
        break;
      }
      const int c = compComp(f[j], b[j]);
      if (c != 0) {
        want = c;
        break;
      }
    }
    const dsmKey fk = stored(f);
    EXPECT_EQ(cxNewKeyCompare(fk.keystr + 6, fk.keyLength, high.keystr + 6, high.keyLength), want)
        << i;
    prefixes += want == CX_KEY_PREFIX;
    // The low end is the key itself.
    const int c = cxKeyCompare(fk.keystr + 6, fk.keyLength, bk.keystr + 6, bk.keyLength);
    const int lowWant = c == 0 ? CX_KEY_EQUAL
                        : c - 1 == bk.keyLength ? CX_KEY_PREFIX
                        : c < 0 ? CX_KEY_BELOW : CX_KEY_ABOVE;
    EXPECT_EQ(cxNewKeyCompare(fk.keystr + 6, fk.keyLength, low.keystr + 6, low.keyLength), lowWant);
  }
  EXPECT_GT(prefixes, 300);
}

TEST(CxKey, OldFormLimitsAndRefusals) {
  dsmKey d{};
  d.keyLength = 5;
  d.index = 3;
  d.root = 99;
  const uint8_t old[] = {0, 3, 'x', 'y', 0};
  dsmKey l{};
  ASSERT_EQ(cxKeyLimit(&l, &d, old, CX_LIMIT_HIGH), 0);
  EXPECT_EQ(Bytes(l.keystr, l.keystr + l.keyLength), (Bytes{0, 3, 'x', 'y', 0xFF, 0xFF}));
  EXPECT_EQ(l.root, 99u);
  ASSERT_EQ(cxKeyLimit(&l, &d, old, 0), 0);
  EXPECT_EQ(Bytes(l.keystr, l.keystr + l.keyLength), (Bytes{0, 3, 'x', 'y', 0xFF}));
  EXPECT_EQ(cxKeyLimit(&l, nullptr, old, 0), KEY_BADARG);
  // A key string whose length leaves no component, or passes the buffer.
  const uint8_t none[] = {0, 4, 0, 4, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(cxKeyLimitNew(&l, &d, none, CX_LIMIT_LOW), KEY_BADARG);
  uint8_t huge[16] = {0x10, 0x0A};
  EXPECT_EQ(cxKeyLimitNew(&l, &d, huge, CX_LIMIT_LOW), KEY_BADARG);
}

TEST(CxKey, UnknownIxCodesAndTheBadCodeIsFatal) {
  const dsmKey k = stored({std::string("a"), std::nullopt});
  // 251 and 252 compare as their stored forms (the stored key is ascending).
  const Bytes asc = ixKey({std::string("a"), std::nullopt});
  EXPECT_EQ(cxIxKeyCompare(nullptr, k.keystr + 6, k.keyLength, asc.data(), int(asc.size())),
            CX_KEY_EQUAL);
  Bytes desc = asc;
  desc.back() = KEY_IX_UNKNOWN_DESC;
  EXPECT_EQ(cxIxKeyCompare(nullptr, k.keystr + 6, k.keyLength, desc.data(), int(desc.size())),
            CX_KEY_ABOVE);
  // A bad code byte ends the process (the death test runs without a context,
  // whose fatal path exits).
  Bytes bad = asc;
  bad.back() = 253;
  EXPECT_EXIT(cxIxKeyCompare(nullptr, k.keystr + 6, k.keyLength, bad.data(), int(bad.size())),
              ::testing::ExitedWithCode(2), "");
}

// ---- unknown values, truncation, conversion ----------------------------------------------

TEST(CxKey, UnknownComponentsAreFoundOnlyWhereTheBuilderPutThem) {
  std::mt19937 rng(421);
  for (int i = 0; i < 500; ++i) {
    // Text values full of the bytes the unknown forms are made of.
    const int n = std::uniform_int_distribution<int>(1, 4)(rng);
    recFieldValue v[4] = {};
    std::vector<std::string> texts(static_cast<size_t>(n));
    std::vector<const recFieldValue*> ptrs;
    for (int j = 0; j < n; ++j) {
      recFieldValue& c = v[size_t(j)];
      texts[size_t(j)] = std::string("\xFF\xFC\x01\xFB", 4).substr(rng() % 3, 2);
      c.type = REC_BYTES13;
      c.value.text.pbytes = reinterpret_cast<uint8_t*>(texts[size_t(j)].data());
      c.value.text.size = c.value.text.length = 2;
      if (rng() % 5 == 0) c.indicator |= REC_UNKNOWN;
      if (rng() % 2) c.indicator |= REC_DESCENDING;
      ptrs.push_back(&c);
    }
    dsmKey k{};
    ASSERT_EQ(keyBuild(KEY_KIND_ENTRY, nullptr, ptrs.data(), kKeyBufferRoom, &k), 0);
    k.count = static_cast<int16_t>(n);
    EXPECT_EQ(cxKeyUnknown(k.keystr), k.unknown) << i;
  }
}

// A key item (keycomp.h layout) holding an Ix key and a flag word.
struct IxItem {
  std::vector<uint64_t> mem = std::vector<uint64_t>(64, 0);
  uint8_t* b() { return reinterpret_cast<uint8_t*>(mem.data()); }
  const ditem* d() { return reinterpret_cast<const ditem*>(mem.data()); }
  IxItem(const Bytes& ix, uint16_t flags) {
    std::memcpy(b() + 6, &flags, 2);
    std::memcpy(b() + 14, ix.data(), ix.size());
  }
};

TEST(CxKey, IxUnknownFlagWordAndScan) {
  const Bytes plain = ixKey({std::string("ab"), std::string("\xFB\xFC")});  // value bytes, no code
  const Bytes unknown = ixKey({std::string("ab"), std::nullopt});
  Bytes longer = ixKey({std::string(250, 'x')});  // the 239 escape
  longer.erase(longer.begin() + 2);
  longer.insert(longer.begin() + 2, {KEY_IX_ESCAPE, 0, 250});
  longer.push_back(KEY_IX_UNKNOWN_DESC);
  const uint16_t n = static_cast<uint16_t>(longer.size());
  std::memcpy(longer.data(), &n, 2);
  struct Case {
    const Bytes* ix;
    uint16_t flags;
    int want;
  } cases[] = {
      {&plain, 0, 0},
      {&unknown, 0, 1},
      {&longer, 0, 1},
      {&unknown, KY_FLAG_UNKNOWN_KNOWN, 0},  // the flag word decides
      {&plain, KY_FLAG_UNKNOWN_KNOWN | KY_FLAG_UNKNOWN, 1},
      {&plain, KY_FLAG_UNKNOWN, 0},  // without the known bit it is ignored
  };
  for (const Case& c : cases) {
    IxItem it(*c.ix, c.flags);
    EXPECT_EQ(cxIxKeyUnknown(it.d()), c.want) << c.flags;
  }
  EXPECT_EQ(cxKeyFlag(plain.data()), 0);
  EXPECT_EQ(cxKeyFlag(longer.data()), 1);
  EXPECT_EQ(cxKeyFlag(ixKey({std::string("a")}, kHigh).data()), 1);
  EXPECT_EQ(cxKeyFlag(ixKey({std::nullopt, std::string("a")}).data()), 0);
}

TEST(CxKey, TruncationCountsEscapedBytesTwice) {
  // Ix bytes after the length word: 2 'a' 0x00 1 0xFF, costing 1 1 2 2 2
  // (the length byte 1 is escaped too).
  const Bytes ix = ixKey({std::string("a\0", 2), std::string("\xFF")});
  struct Case {
    int length, want;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {7, 4}, {8, 5}, {100, 5}};
  for (const Case& c : cases) EXPECT_EQ(cxKeyTruncate(ix.data(), c.length), c.want) << c.length;
}

TEST(CxKey, LongComponentsComeBackAsIntegers) {
  std::mt19937 rng(32);
  std::vector<int32_t> values = {0, 1, -1, 7, -8, INT32_MAX, INT32_MIN, 1 << 20, -(1 << 20)};
  for (int i = 0; i < 500; ++i) values.push_back(static_cast<int32_t>(rng()));
  for (int32_t v : values) {
    for (bool descending : {false}) {
      uint8_t buf[32];
      const int n = keyAppendLong(buf, 0, sizeof buf, v, descending);
      ASSERT_GT(n, 0);
      EXPECT_EQ(cxDsmKeyComponentToLong(buf, buf + n), v);
    }
  }
  const uint8_t unknown[] = {0xFF, 0xFC, 0x00}, high[] = {0xFF, 0xFF, 0x00}, empty[] = {0x01, 0xF0, 0x00};
  const uint8_t text[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x00};
  EXPECT_EQ(cxDsmKeyComponentToLong(unknown, unknown + 3), 0);
  EXPECT_EQ(cxDsmKeyComponentToLong(high, high + 3), 0);
  EXPECT_EQ(cxDsmKeyComponentToLong(empty, empty + 3), 0);
  EXPECT_EQ(cxDsmKeyComponentToLong(text, text + sizeof text), 0);  // no LONG form
  // cxConvertToIx gives the Ix component back.
  uint8_t ix[8];
  uint8_t buf[8];
  const int n = keyAppendLong(buf, 0, sizeof buf, 300, false);
  ASSERT_EQ(cxConvertToIx(ix, buf), n);  // length byte + the external bytes, no terminator
  EXPECT_EQ(ix[0], n - 1);
}

TEST(CxKey, StructuresFromStoredKeysAndKeyItems) {
  const dsmKey k = stored({std::string("one"), std::nullopt});
  dsmKey copy{};
  ASSERT_EQ(cxKeyToStruct(&copy, k.keystr), 0);
  EXPECT_EQ(copy.index, 7);
  EXPECT_EQ(copy.keyLength, k.keyLength);
  EXPECT_EQ(Bytes(copy.keystr, copy.keystr + 6 + copy.keyLength),
            Bytes(k.keystr, k.keystr + 6 + k.keyLength));
  const uint8_t tooLong[10] = {0xFF, 0xFF};
  EXPECT_EQ(cxKeyToStruct(&copy, tooLong), KEY_BADARG);

  // A client key item gives the same key as the key layer's own conversion.
  std::vector<uint64_t> mem(64, 0);
  ditem* item = reinterpret_cast<ditem*>(mem.data());
  item->size = 200;
  ASSERT_EQ(kyinit(item, 0x0102, 2, 1), 0);
  const Bytes ix = ixKey({std::string("k\x01"), std::nullopt});
  std::memcpy(reinterpret_cast<uint8_t*>(mem.data()) + 14, ix.data(), ix.size());
  dsmKey a{}, b{};
  ASSERT_EQ(cxDitemToStruct(item, &a), 0);
  ASSERT_EQ(utDitemToStruct(item, &b), 0);
  EXPECT_EQ(a.keyLength, b.keyLength);
  EXPECT_EQ(Bytes(a.keystr, a.keystr + 6 + a.keyLength), Bytes(b.keystr, b.keystr + 6 + b.keyLength));
  EXPECT_EQ(a.index, 0x0102);
  EXPECT_EQ(a.unknown, 1);
  EXPECT_EQ(cxDitemToStruct(nullptr, &a), KEY_BADARG);
}

// ---- find modes and the repair flag ----------------------------------------------------------

TEST(CxKey, FindModes) {
  struct Case {
    uint32_t flags;
    int lock, result;
  } cases[] = {
      {0, 2, 1},     {0x100, 3, 1},  {0x104, 3, 1}, {0x400, 2, 2}, {0x401, 2, 1},
      {0x408, 2, 1}, {0x420, 2, 1},  {0x402, 2, 2}, {0x8, 1, 1},   {0x20, 1, 1},
      {0x1, 1, 2},   {0x2, 1, 2},    {0x1000, 1, 2},
  };
  for (const Case& c : cases) {
    int lock = -1;
    EXPECT_EQ(cxConvertMode(c.flags, &lock), c.result) << std::hex << c.flags;
    EXPECT_EQ(lock, c.lock) << std::hex << c.flags;
  }
}

TEST(CxKey, RepairFlag) {
  EXPECT_EQ(cxIxrprGet(), 0);
  cxIxrprSet(1);
  EXPECT_EQ(cxIxrprGet(), 1);
  cxIxrprSet(0);
  EXPECT_EQ(cxIxrprGet(), 0);
}

}  // namespace
}  // namespace cxkey_test
}  // namespace dak
