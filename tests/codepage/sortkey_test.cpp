// Tests of the sort keys of typed values: the fixed key bytes of integers,
// dates, date-times and decimals; order preservation over random pairs
// (decimals and character values checked against Python); the collation
// stand-in's byte order; capacities, the unknown value and types without a
// key rule.
#include "codepage/sortkey.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/datetime.h"
#include "runtime/decimal.h"
#include "runtime/fiochild.h"
#include "runtime/strcase.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace sortkey_test {
namespace {

// A typed item with its own value area.
class Item {
 public:
  explicit Item(uint8_t type, uint16_t room = 256) : buf_((16 + room + 7) / 8 + 1) {
    item()->type = type;
    item()->size = room;
  }
  ditem* item() { return reinterpret_cast<ditem*>(buf_.data()); }
  template <typename T>
  Item& set(T v) {
    std::memcpy(item()->value(), &v, sizeof v);
    item()->len = sizeof v;
    return *this;
  }
  Item& text(const std::string& s, uint8_t flags = 0) {
    std::memcpy(item()->value(), s.data(), s.size());
    item()->value()[s.size()] = 0;
    item()->len = static_cast<int16_t>(s.size());
    item()->flags = flags;
    return *this;
  }
  Item& decimal(const std::string& s) {
    EXPECT_EQ(decFromText(item(), s.data(), s.size()), 0) << s;
    return *this;
  }

 private:
  std::vector<uint64_t> buf_;
};

// A key component with `capacity` bytes of room.
class Key {
 public:
  explicit Key(uint16_t capacity = 200) : buf_((8 + capacity + 7) / 8 + 1) {
    k()->capacity = capacity;
  }
  srtkey* k() { return reinterpret_cast<srtkey*>(buf_.data()); }
  std::string bytes() { return std::string(reinterpret_cast<char*>(k()->key()), k()->len); }
  std::string hex() { return daktest::hexOf(bytes()); }

 private:
  std::vector<uint64_t> buf_;
};

// memcmp over the common length, then the shorter first: -1, 0 or 1.
int keycmp(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

template <typename T>
int cmp(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// A table collation with the session's case order: each byte weighs itself
// case-sensitively and as its upper case otherwise.
collMaps caseOrderTable() {
  collMaps t;
  t.kind = 1;
  t.minor = 1;
  for (int n = 0; n < 256; ++n) {
    t.caseSensitive[n] = static_cast<uint8_t>(n);
    t.caseInsensitive[n] = GlobalUptable[n];
  }
  return t;
}

std::string keyOf(Item& it, const collMaps* coll = nullptr) {
  Key key;
  EXPECT_EQ(fmsrt(key.k(), it.item(), coll, nullptr), 0);
  return key.bytes();
}

// Values clustered around the places where the key forms change length.
int64_t edgyValue(std::mt19937_64& rng, int maxBits) {
  const int bits = static_cast<int>(rng() % static_cast<uint64_t>(maxBits));
  int64_t v = bits == 0 ? 0 : static_cast<int64_t>(uint64_t{1} << (bits - 1));
  v += static_cast<int64_t>(rng() % 5) - 2;
  if (rng() % 4 == 0) v = static_cast<int64_t>(rng() >> (64 - maxBits));
  if ((rng() & 1) && v != INT64_MIN) v = -v;
  return v;
}

class SortKey : public ::testing::Test {
 protected:
  void SetUp() override {
    daktest::useBuiltMessages();
    findLogmsgInstance()->historyOn = true;
    msgSave(-1, "");
  }
};

// ---- fixed key bytes -------------------------------------------------------------

TEST_F(SortKey, IntegerExamples) {
  struct Case {
    int32_t v;
    const char* hex;
  } cases[] = {{0, "50"}, {1, "51"}, {16, "6010"}, {-1, "4f"}, {-16, "40"}, {-17, "3fef"}};
  for (const Case& c : cases) {
    Item i4(DT_INTEGER), i7(7), i22(DT_INT16), date(DT_DATE);
    i4.set<int32_t>(c.v);
    i7.set<int64_t>(c.v);
    i22.set<int16_t>(static_cast<int16_t>(c.v));
    date.set<int32_t>(2433405 + c.v);  // dates key their distance from day 2433405
    EXPECT_EQ(daktest::hexOf(keyOf(i4)), c.hex) << c.v;
    EXPECT_EQ(daktest::hexOf(keyOf(i7)), c.hex) << c.v;
    EXPECT_EQ(daktest::hexOf(keyOf(i22)), c.hex) << c.v;
    EXPECT_EQ(daktest::hexOf(keyOf(date)), c.hex) << c.v;
  }
  // The 64-bit forms of the extremes and of the first values below -2^32.
  struct Case64 {
    int64_t v;
    const char* hex;
  } wide[] = {{INT64_MIN, "0b8000000000000000"},
              {-4294967297LL, "0efeffffffff"},
              {-4294967296LL, "0f00000000"},
              {INT32_MIN, "0f80000000"},
              {INT32_MAX, "907fffffff"},
              {int64_t{1} << 62, "cf4000000000000000"},
              {INT64_MAX, "cf7fffffffffffffff"}};
  for (const Case64& c : wide) {
    Item it(41);
    it.set<int64_t>(c.v);
    EXPECT_EQ(daktest::hexOf(keyOf(it)), c.hex) << c.v;
  }
}

TEST_F(SortKey, DecimalExamples) {
  struct Case {
    const char* in;
    const char* hex;
    bool noEndMark;
  } cases[] = {{"0", "80", true},        {"1.5", "a126", true},    {"10", "a220", false},
               {"-1.5", "5ed9ff", false}, {"-10", "5ddf", false},   {"1.50", "a126", true},
               {"001.500", "a126", true}, {"-0.000", "80", true},   {"1", "a120", false},
               {"0.05", "9f60", false},  {"-1.55", "5ed99f", false}};
  for (const Case& c : cases) {
    Item it(DT_DECIMAL);
    it.decimal(c.in);
    Key key;
    ASSERT_EQ(fmsrt(key.k(), it.item(), nullptr, nullptr), 0) << c.in;
    EXPECT_EQ(key.hex(), c.hex) << c.in;
    EXPECT_EQ((key.k()->flags & SRT_NOENDMARK) != 0, c.noEndMark) << c.in;
  }
}

TEST_F(SortKey, DateTimeExamples) {
  struct Case {
    int32_t day, msec;
    const char* hex;
  } cases[] = {{2433405, 0, "90"},            {2433405, 1, "91"},
               {2433405, 16, "a010"},         {2433405, 86399999, "c5265bff"},
               {2433406, 0, "d100000000"},    {2433404, 0, "4f00000000"},
               {2433404, -1, "8f"},           {2433421, 5, "e01000000005"}};
  for (const Case& c : cases) {
    ditemdt v{c.day, c.msec, 0};
    for (uint8_t type : {DT_DATETIME, DT_DATETIME_TZ}) {
      Item it(type);
      it.set<const ditemdt*>(&v);
      EXPECT_EQ(daktest::hexOf(keyOf(it)), c.hex) << c.day << " " << c.msec;
    }
  }
}

// ---- order preservation ----------------------------------------------------------------

TEST_F(SortKey, IntegerOrderIsKept) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 40000; ++i) {
    const auto a = static_cast<int32_t>(edgyValue(rng, 32));
    const auto b = static_cast<int32_t>(edgyValue(rng, 32));
    uint8_t ka[kSortIntMax], kb[kSortIntMax], k64[kSortIntMax];
    const int la = sortint(ka, a), lb = sortint(kb, b);
    ASSERT_EQ(keycmp({reinterpret_cast<char*>(ka), size_t(la)},
                     {reinterpret_cast<char*>(kb), size_t(lb)}),
              cmp(a, b))
        << a << " " << b;
    // Both rules agree on every 32-bit value.
    const int l64 = sortint64(k64, a);
    ASSERT_EQ(l64, la) << a;
    ASSERT_EQ(std::memcmp(k64, ka, size_t(la)), 0) << a;
  }
  for (int i = 0; i < 40000; ++i) {
    const int64_t a = edgyValue(rng, 64), b = edgyValue(rng, 64);
    Item ia(42), ib(42);
    ia.set(a);
    ib.set(b);
    ASSERT_EQ(keycmp(keyOf(ia), keyOf(ib)), cmp(a, b)) << a << " " << b;
  }
}

TEST_F(SortKey, DateAndDateTimeOrderIsKept) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int32_t> days(kMinDayNumber, kMaxDayNumber);
  std::uniform_int_distribution<int32_t> near(2433405 - 70000, 2433405 + 70000);
  std::uniform_int_distribution<int32_t> ms(0, kMsPerDay - 1);
  auto day = [&] { return rng() & 1 ? days(rng) : near(rng); };
  auto msec = [&] {
    switch (rng() % 4) {
      case 0: return static_cast<int32_t>(rng() % 300);
      case 1: return kMsPerDay - 1 - static_cast<int32_t>(rng() % 300);
      default: return ms(rng);
    }
  };
  for (int i = 0; i < 40000; ++i) {
    const int32_t da = day(), db = i % 5 == 0 ? da : day();
    Item a(DT_DATE), b(DT_DATE);
    a.set(da);
    b.set(db);
    ASSERT_EQ(keycmp(keyOf(a), keyOf(b)), cmp(da, db)) << da << " " << db;

    ditemdt va{da, msec(), 0}, vb{db, msec(), 0};
    if (i % 7 == 0) vb.msec = va.msec;
    if (i % 3 == 0) va.day = vb.day = 2433405 + static_cast<int32_t>(rng() % 3) - 1;
    Item ta(DT_DATETIME), tb(DT_DATETIME);
    ta.set<const ditemdt*>(&va);
    tb.set<const ditemdt*>(&vb);
    const int want = va.day != vb.day ? cmp(va.day, vb.day) : cmp(va.msec, vb.msec);
    ASSERT_EQ(keycmp(keyOf(ta), keyOf(tb)), want)
        << va.day << "," << va.msec << " " << vb.day << "," << vb.msec;
  }
}

std::string randomDecimalText(std::mt19937_64& rng) {
  const int n = 1 + static_cast<int>(rng() % 30);
  const int scale = static_cast<int>(rng() % static_cast<uint64_t>(n + 1));
  std::string digits;
  const bool sparse = rng() % 3 == 0;  // mostly zeros: equal and near values
  for (int i = 0; i < n; ++i)
    digits += static_cast<char>('0' + (sparse ? (rng() % 4 == 0 ? 1 + rng() % 2 : 0) : rng() % 10));
  std::string s = rng() % 2 ? "-" : "";
  s += digits.substr(0, size_t(n - scale));
  if (scale) s += "." + digits.substr(size_t(n - scale));
  return s;
}

TEST_F(SortKey, DecimalOrderAgreesWithPython) {
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::ostringstream in;
  for (int i = 0; i < 6000; ++i) {
    std::string a = randomDecimalText(rng), b = randomDecimalText(rng);
    if (i % 10 == 0) b = "00" + a.substr(a[0] == '-') + (a.find('.') == std::string::npos ? ".00" : "00");
    if (i % 10 == 0 && a[0] == '-') b = "-" + b;
    pairs.emplace_back(a, b);
    in << a << ' ' << b << '\n';
  }
  const std::string out = daktest::python(
      "import sys\nfrom decimal import Decimal\n"
      "for line in sys.stdin:\n"
      "    a, b = map(Decimal, line.split())\n"
      "    print((a > b) - (a < b))\n",
      in.str());
  std::istringstream expect(out);
  for (const auto& [a, b] : pairs) {
    int want = 2;
    ASSERT_TRUE(expect >> want);
    Item ia(DT_DECIMAL), ib(DT_DECIMAL);
    ia.decimal(a);
    ib.decimal(b);
    ASSERT_EQ(keycmp(keyOf(ia), keyOf(ib)), want) << a << " vs " << b;
  }
}

TEST_F(SortKey, CharacterOrderAgreesWithPython) {
  std::mt19937_64 rng(13);
  const std::string alphabet = "aAbBzZ09 -_~\x01";
  auto word = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    if (rng() % 3 == 0) s += std::string(rng() % 3 + 1, ' ');
    return s;
  };
  struct Pair {
    std::string a, b;
    uint8_t flags;
  };
  std::vector<Pair> pairs;
  std::ostringstream in;
  const uint8_t modes[] = {0, DI_CASESENS, DI_TRAILBLANKS, DI_CASESENS | DI_TRAILBLANKS};
  for (int i = 0; i < 8000; ++i) {
    Pair p{word(), word(), modes[i % 4]};
    if (i % 9 == 0) p.b = p.a + "  ";
    pairs.push_back(p);
    in << daktest::hexOf(p.a) << '.' << ' ' << daktest::hexOf(p.b) << '.' << ' '
       << int(p.flags) << '\n';
  }
  const std::string out = daktest::python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    a, b, f = line.split()\n"
      "    a, b, f = bytes.fromhex(a[:-1]), bytes.fromhex(b[:-1]), int(f)\n"
      "    if not f & 0x20: a, b = a.rstrip(b' '), b.rstrip(b' ')\n"
      "    if not f & 0x01: a, b = a.upper(), b.upper()\n"
      "    print((a > b) - (a < b))\n",
      in.str());
  std::istringstream expect(out);
  const collMaps table = caseOrderTable();  // the collated road, same order
  for (const Pair& p : pairs) {
    int want = 2;
    ASSERT_TRUE(expect >> want);
    Item ia(DT_CHAR), ib(DT_CHAR);
    ia.text(p.a, p.flags);
    ib.text(p.b, p.flags);
    ASSERT_EQ(keycmp(keyOf(ia), keyOf(ib)), want)
        << "[" << p.a << "] [" << p.b << "] flags " << int(p.flags);
    ASSERT_EQ(keycmp(keyOf(ia, &table), keyOf(ib, &table)), want)
        << "collated [" << p.a << "] [" << p.b << "] flags " << int(p.flags);
  }
}

// ---- the other types, capacities and refusals ---------------------------------------------

TEST_F(SortKey, LogicalRawAndFlags) {
  Item no(DT_LOGICAL), yes(DT_LOGICAL), other(DT_LOGICAL);
  no.set<int16_t>(0);
  yes.set<int16_t>(1);
  other.set<int16_t>(-7);
  EXPECT_EQ(daktest::hexOf(keyOf(no)), "00");
  EXPECT_EQ(daktest::hexOf(keyOf(yes)), "01");
  EXPECT_EQ(daktest::hexOf(keyOf(other)), "01");

  for (uint8_t type : {DT_RAW, DT_ROWID}) {
    Item raw(type);
    raw.text(std::string("\x00\xff\x10", 3));
    Key key(3);
    ASSERT_EQ(fmsrt(key.k(), raw.item(), nullptr, nullptr), 0);
    EXPECT_EQ(key.hex(), "00ff10");
    EXPECT_EQ(key.k()->flags, SRT_NOENDMARK);
    Key small(2);
    EXPECT_EQ(fmsrt(small.k(), raw.item(), nullptr, nullptr), -1);
  }

  // The case-sensitive bit is copied; character keys have no end mark.
  Item t(DT_CHAR);
  t.text("Ab", DI_CASESENS);
  Key key;
  ASSERT_EQ(fmsrt(key.k(), t.item(), nullptr, nullptr), 0);
  EXPECT_EQ(key.k()->casesens, 1);
  EXPECT_EQ(key.k()->flags, SRT_NOENDMARK);
  EXPECT_EQ(key.bytes(), "Ab");
}

TEST_F(SortKey, UnknownValueAndUnknownType) {
  Item u(DT_DECIMAL);
  u.decimal("12.5");
  u.item()->state = 0x0003;
  Key key;
  key.k()->len = 5;
  ASSERT_EQ(fmsrt(key.k(), u.item(), nullptr, nullptr), 0);
  EXPECT_EQ(key.k()->len, 0);
  EXPECT_EQ(key.k()->flags, 3);

  Item list(DT_LIST);
  Key other;
  other.k()->len = 2;
  std::memcpy(other.k()->key(), "xy", 2);
  EXPECT_EQ(fmsrt(other.k(), list.item(), nullptr, nullptr), 1);
  EXPECT_EQ(msgPrev(1), 60);
  EXPECT_EQ(other.bytes(), "xy") << "the key is left as it was";
}

TEST_F(SortKey, Capacities) {
  // Integer and decimal keys longer than the capacity.
  Item i(DT_INTEGER);
  i.set<int32_t>(16);
  Key one(1), two(2);
  EXPECT_EQ(fmsrt(one.k(), i.item(), nullptr, nullptr), -1);
  EXPECT_EQ(fmsrt(two.k(), i.item(), nullptr, nullptr), 0);
  Item d(DT_DECIMAL), neg(DT_DECIMAL);
  d.decimal("1.55");  // a1 26 61: three bytes
  neg.decimal("-1.5");  // 5e d9 ff: three bytes with its end byte
  Key d2(2), d3(3);
  EXPECT_EQ(fmsrt(d2.k(), d.item(), nullptr, nullptr), -1);
  EXPECT_EQ(fmsrt(d3.k(), d.item(), nullptr, nullptr), 0);
  EXPECT_EQ(fmsrt(d2.k(), neg.item(), nullptr, nullptr), -1);
  EXPECT_EQ(fmsrt(d3.k(), neg.item(), nullptr, nullptr), 0);

  // Decimals whose first significant digit the exponent byte cannot place.
  struct Range {
    std::string text;
    int rc;
  } ranges[] = {{"0." + std::string(31, '0') + "1", 0},
                {"0." + std::string(32, '0') + "1", -1},
                {std::string(95, '9'), 0},
                {std::string(96, '9'), -1}};
  for (const Range& r : ranges) {
    Item it(DT_DECIMAL);
    it.decimal(r.text);
    Key key;
    EXPECT_EQ(fmsrt(key.k(), it.item(), nullptr, nullptr), r.rc) << r.text;
  }

  // Character keys keep a byte for the collation's NUL; a collated key that
  // fills its room may have been cut and is refused.
  Item t(DT_CHAR);
  t.text("abcd");
  Key k4(4), k5(5), k6(6);
  EXPECT_EQ(fmsrt(k4.k(), t.item(), nullptr, nullptr), -1);
  EXPECT_EQ(fmsrt(k5.k(), t.item(), nullptr, nullptr), 0);
  const collMaps table = caseOrderTable();
  EXPECT_EQ(fmsrt(k5.k(), t.item(), &table, nullptr), -1);
  EXPECT_EQ(fmsrt(k6.k(), t.item(), &table, nullptr), 0);
  EXPECT_EQ(k6.bytes(), "ABCD");

  // The trailing blanks taken off for the collation are put back.
  Item b(DT_CHAR);
  b.text("ab  ");
  Key kb;
  ASSERT_EQ(fmsrt(kb.k(), b.item(), &table, nullptr), 0);
  EXPECT_EQ(kb.bytes(), "AB");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.item()->value()), 5),
            std::string("ab  \0", 5));

  // A character item without room for its NUL is refused.
  Item full(DT_CHAR, 4);
  full.item()->len = 4;
  std::memcpy(full.item()->value(), "wxyz", 4);
  Key kf;
  EXPECT_EQ(fmsrt(kf.k(), full.item(), nullptr, nullptr), -1);

  // A value holding a NUL has no key: keyed up to the NUL, "a\0b" and
  // "a\0c" would get one key (and sort as "a"), so it is refused with or
  // without a collation.
  for (const std::string& v : {std::string("a\0b", 3), std::string("a\0c", 3), std::string("\0", 1)}) {
    for (const collMaps* coll : {static_cast<const collMaps*>(nullptr), &table}) {
      Item z(DT_CHAR);
      z.item()->len = static_cast<int16_t>(v.size());
      std::memcpy(z.item()->value(), v.data(), v.size());
      z.item()->value()[v.size()] = 0;
      Key kz;
      EXPECT_EQ(fmsrt(kz.k(), z.item(), coll, nullptr), -1) << v.size() << (coll != nullptr);
    }
  }
}

// Without a collation of its own a character key takes the process
// collation, as sortcop does, and is made as a collated key: a key the
// collation makes longer than the text ("\xDF" weighs two bytes) that its
// room cuts is refused, and trailing blanks weigh nothing whatever a
// blank's weight. The key was taken for one byte a text byte: the cut key
// came back as whole, and a blank's weight stayed at the key's end.
TEST_F(SortKey, WithoutCollationTheProcessCollationKeys) {
  collMaps process = caseOrderTable();
  process.caseInsensitive[0xDF] = process.caseSensitive[0xDF] = 0;
  process.caseInsensitive[uint8_t(' ')] = process.caseSensitive[uint8_t(' ')] = 0x05;
  struct Restore {
    const collMaps* saved = pGlobCollMaps;
    ~Restore() { pGlobCollMaps = saved; }
  } restore;
  pGlobCollMaps = &process;
  Item t(DT_CHAR);
  t.text("a\xDF");
  // A collated key keeps a byte free, so that a cut one shows.
  Key k3(3), k4(4), k5(5);
  EXPECT_EQ(fmsrt(k3.k(), t.item(), nullptr, nullptr), -1);
  EXPECT_EQ(fmsrt(k4.k(), t.item(), nullptr, nullptr), -1);
  ASSERT_EQ(fmsrt(k5.k(), t.item(), nullptr, nullptr), 0);
  EXPECT_EQ(k5.bytes(), "ASS");
  Item b(DT_CHAR), plain(DT_CHAR);
  b.text("ab  ");
  plain.text("ab");
  EXPECT_EQ(keyOf(b), keyOf(plain));
  EXPECT_EQ(stbcmpl(b.item()->value(), plain.item()->value(), 0, nullptr), 0);
  // Trailing blanks that count weigh as blanks.
  b.text("ab  ", DI_TRAILBLANKS);
  EXPECT_EQ(keyOf(b), "AB\x05\x05");
}

TEST_F(SortKey, CollationStandInOrder) {
  const uint8_t src[] = "ab\xe9z";
  uint8_t out[8];
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(sortcop(out, src, 4, nullptr, nullptr, 0), 3);  // size 4: 3 bytes
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4),
            std::string({'A', 'B', static_cast<char>(GlobalUptable[0xe9]), '\0'}));
  EXPECT_EQ(sortcop(out, src, 8, nullptr, nullptr, 1), 4);  // case-sensitive
  EXPECT_STREQ(reinterpret_cast<char*>(out), "ab\xe9z");
  // The trailing-blank and ICU bits alone do not ask for case.
  EXPECT_EQ(sortcop(out, src, 8, nullptr, nullptr, SORT_TRAILSIG | SORT_ICUFLAG), 4);
  EXPECT_EQ(out[0], 'A');
  out[0] = 0x77;
  EXPECT_EQ(sortcop(out, src, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(out[0], 0x77);
}

}  // namespace
}  // namespace sortkey_test
}  // namespace dak
