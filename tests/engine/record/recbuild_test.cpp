// The row builder against the plain writers: the same operations on two
// copies of a row, one through the builder and one through the writers that
// walk from the row's start, must leave the same codes, lengths and bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/record/recfield.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace recbuild_test {
namespace {

constexpr uint32_t kBuf = 2048;

// One write: field n, element m, of a kind chosen by `type`, with value `v`.
struct Write {
  uint32_t n;
  uint32_t m;
  int type;
  int64_t v;
  uint32_t ind;
};

std::string text(int64_t v) { return std::string(static_cast<size_t>(v % 300), static_cast<char>('a' + v % 26)); }

int putPlain(uint8_t* row, uint32_t size, uint32_t* len, const Write& w) {
  const std::string t = text(w.v);
  uint8_t digits[6] = {1, 2, 3, 4, 5, static_cast<uint8_t>(w.v % 10)};
  switch (w.type) {
    case 0: return recPutLONG(row, size, len, w.n, w.m, static_cast<int32_t>(w.v), w.ind);
    case 1: return recPutLONG64(row, size, len, w.n, w.m, w.v << 20, w.ind);
    case 2:
      return recPutBYTES(row, size, len, w.n, w.m,
                         recBytes{reinterpret_cast<uint8_t*>(const_cast<char*>(t.data())),
                                  static_cast<uint32_t>(t.size()), static_cast<uint32_t>(t.size())},
                         w.ind);
    case 3: return recPutDOUBLE(row, size, len, w.n, w.m, static_cast<double>(w.v) / 8, w.ind);
    case 4:
      return recPutDATE(row, size, len, w.n, w.m,
                        dbut_date{static_cast<int16_t>(w.v % 5000), static_cast<uint8_t>(w.v % 14),
                                  static_cast<uint8_t>(1 + w.v % 28), 'g'},
                        w.ind);
    case 5: return recPutDECIMAL(row, size, len, w.n, w.m, recDecimal{static_cast<uint8_t>(w.v & 1), 6, 2, digits}, w.ind);
    case 6: return recPutSMALL(row, size, len, w.n, w.m, static_cast<int16_t>(w.v), w.ind);
    default: return recPutBOOL(row, size, len, w.n, w.m, static_cast<uint8_t>(w.v & 1), w.ind);
  }
}

int putBuilt(recRowBuilder* b, const Write& w) {
  const std::string t = text(w.v);
  uint8_t digits[6] = {1, 2, 3, 4, 5, static_cast<uint8_t>(w.v % 10)};
  switch (w.type) {
    case 0: return recPutLONG(b, w.n, w.m, static_cast<int32_t>(w.v), w.ind);
    case 1: return recPutLONG64(b, w.n, w.m, w.v << 20, w.ind);
    case 2:
      return recPutBYTES(b, w.n, w.m,
                         recBytes{reinterpret_cast<uint8_t*>(const_cast<char*>(t.data())),
                                  static_cast<uint32_t>(t.size()), static_cast<uint32_t>(t.size())},
                         w.ind);
    case 3: return recPutDOUBLE(b, w.n, w.m, static_cast<double>(w.v) / 8, w.ind);
    case 4:
      return recPutDATE(b, w.n, w.m,
                        dbut_date{static_cast<int16_t>(w.v % 5000), static_cast<uint8_t>(w.v % 14),
                                  static_cast<uint8_t>(1 + w.v % 28), 'g'},
                        w.ind);
    case 5: return recPutDECIMAL(b, w.n, w.m, recDecimal{static_cast<uint8_t>(w.v & 1), 6, 2, digits}, w.ind);
    case 6: return recPutSMALL(b, w.n, w.m, static_cast<int16_t>(w.v), w.ind);
    default: return recPutBOOL(b, w.n, w.m, static_cast<uint8_t>(w.v & 1), w.ind);
  }
}

// Two copies of a row kept in step; `same` checks they agree.
struct Pair {
  uint32_t size;
  std::vector<uint8_t> plain = std::vector<uint8_t>(kBuf + 16, 0xAA);
  std::vector<uint8_t> built = std::vector<uint8_t>(kBuf + 16, 0xAA);
  uint32_t plainLen = 0;
  uint32_t builtLen = 0;
  recRowBuilder b{built.data(), 0, &builtLen};

  Pair(uint32_t bufSize, uint16_t fields) : size(bufSize) {
    b.bufSize = bufSize;
    const int r1 = recRecordInit(7, plain.data(), size, &plainLen, fields);
    const int r2 = recRecordInit(7, built.data(), size, &builtLen, fields);
    EXPECT_EQ(r1, r2);
  }
  // A write that does not fit leaves the row as it was and reports the
  // length it needs; the caller goes on with the length the row has.
  void write(const Write& w, const std::string& where) {
    const uint32_t before = plainLen;
    const int r1 = putPlain(plain.data(), size, &plainLen, w);
    const int r2 = putBuilt(&b, w);
    ASSERT_EQ(r1, r2) << where;
    ASSERT_NO_FATAL_FAILURE(same(where));
    if (r1 == REC_NOROOM) {
      ASSERT_GT(plainLen, size) << where;
      plainLen = builtLen = before;
      ++noroom;
    }
  }
  int noroom = 0;
  void same(const std::string& where) {
    ASSERT_EQ(plainLen, builtLen) << where;
    // The whole buffer: a write past the row would show too.
    ASSERT_EQ(0, std::memcmp(plain.data(), built.data(), plain.size())) << where;
  }
};

// Rows of many shapes, written mostly in ascending field order with back
// steps, repeated fields, vectors, missing fields and rows that outgrow the
// buffer.
TEST(RowBuilder, AgreesWithThePlainWritersOnRandomRows) {
  std::mt19937_64 rng(2718);
  int ascending = 0, back = 0, noroom = 0;
  for (int round = 0; round < 400; ++round) {
    const uint16_t fields = static_cast<uint16_t>(2 + rng() % 60);  // past 16 and 32: skip tables
    const uint32_t size = rng() % 4 == 0 ? 64 + static_cast<uint32_t>(rng() % 400) : kBuf;
    Pair p(size, fields);
    uint32_t n = 2;
    for (int step = 0; step < 80; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      const uint32_t pick = static_cast<uint32_t>(rng() % 16);
      if (pick == 0) {
        n = 1 + static_cast<uint32_t>(rng() % fields);  // anywhere, often backwards
        ++back;
      } else if (pick == 1 && n > 1) {
        // A vector in field n, made without the builder (the length changes).
        uint32_t l1 = p.plainLen;
        const uint16_t count = static_cast<uint16_t>(1 + rng() % 20);
        const int r1 = recInitArray(p.plain.data(), p.size, &l1, n, count);
        uint32_t l2 = p.builtLen;
        const int r2 = recInitArray(p.built.data(), p.size, &l2, n, count);
        ASSERT_EQ(r1, r2) << where;
        if (r1 == REC_OK) {
          p.plainLen = l1;
          p.builtLen = l2;
        }
        ASSERT_NO_FATAL_FAILURE(p.same(where));
        continue;
      } else if (pick < 12) {
        n += static_cast<uint32_t>(rng() % 3);  // the same field again, the next or one further
        ++ascending;
      }
      const uint32_t m = rng() % 5 == 0 ? static_cast<uint32_t>(rng() % 22) : 0;
      const uint32_t ind = rng() % 10 == 0 ? REC_UNKNOWN : 0;
      const Write w{n + (rng() % 30 == 0 ? 100u : 0u), m, static_cast<int>(rng() % 8),
                    static_cast<int64_t>(rng() % 100000), ind};
      ASSERT_NO_FATAL_FAILURE(p.write(w, where));
    }
    noroom += p.noroom;
  }
  // The random walk reached each road.
  EXPECT_GT(ascending, 1000);
  EXPECT_GT(back, 100);
  EXPECT_GT(noroom, 10);
}

// Cases the walk from the last write must get right, each against the
// plain writers.
TEST(RowBuilder, EdgeCasesAgreeWithThePlainWriters) {
  struct Case {
    const char* name;
    uint16_t fields;
    uint32_t size;
    std::vector<Write> writes;
  };
  const std::vector<Case> cases = {
      {"in order across two skip entries", 40, kBuf,
       {{2, 0, 2, 250, 0}, {15, 0, 2, 299, 0}, {16, 0, 1, 5, 0}, {17, 0, 2, 280, 0}, {33, 0, 0, 9, 0},
        {40, 0, 5, 3, 0}}},
      {"the same field grown then shrunk", 5, kBuf,
       {{3, 0, 2, 290, 0}, {3, 0, 2, 1, 0}, {3, 0, 0, 0, REC_UNKNOWN}, {4, 0, 1, 77, 0}}},
      {"backwards after forwards", 12, kBuf, {{10, 0, 2, 200, 0}, {2, 0, 2, 150, 0}, {11, 0, 0, 1, 0}}},
      {"past the last field, then a real one", 6, kBuf, {{5, 0, 0, 1, 0}, {7, 0, 0, 2, 0}, {6, 0, 3, 9, 0}}},
      {"element of the header vector, then fields", 6, kBuf,
       {{1, 4, 0, 5, 0}, {1, 9, 0, 5, 0}, {2, 0, 2, 40, 0}, {1, 2, 0, 3, 0}, {3, 0, 4, 2026, 0}}},
      {"no room, then a smaller value", 6, 64, {{2, 0, 2, 10, 0}, {3, 0, 2, 299, 0}, {3, 0, 0, 4, 0}, {4, 0, 0, 8, 0}}},
      {"a bad indicator changes nothing", 6, kBuf, {{2, 0, 0, 1, 0}, {3, 0, 0, 1, 77}, {4, 0, 6, 9, 0}}},
      {"a bad date changes nothing", 6, kBuf, {{2, 0, 0, 1, 0}, {3, 0, 4, 13, 0}, {4, 0, 6, 9, 0}}},
      {"in order over one-byte values, long fields and back", 9, kBuf,
       {{2, 0, 4, 1, REC_TODAY}, {3, 0, 0, 0, REC_NOW}, {4, 0, 2, 259, 0}, {5, 0, 0, 7, 0}, {6, 0, 2, 10, 0},
        {7, 0, 0, 0, REC_NOWUTC}, {8, 0, 2, 299, 0}, {9, 0, 3, 5, 0}, {10, 0, 0, 1, 0}}},
      {"in order from a grown field to the end", 4, kBuf,
       {{2, 0, 0, 1, 0}, {2, 0, 2, 100, 0}, {3, 0, 2, 50, 0}, {4, 0, 2, 0, 0}, {5, 0, 0, 3, 0}}},
      {"in order until no room, then on", 8, 48,
       {{2, 0, 2, 20, 0}, {3, 0, 2, 29, 0}, {4, 0, 0, 5, 0}, {5, 0, 1, 9, 0}, {6, 0, 6, 3, 0}}},
  };
  for (const Case& c : cases) {
    Pair p(c.size, c.fields);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const std::string where = std::string(c.name) + " write " + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(p.write(c.writes[i], where));
    }
    if (std::string(c.name).rfind("no room", 0) == 0) {
      EXPECT_EQ(p.noroom, 1) << c.name;
    }
  }
}

// A row read from outside whose skip table does not agree with its fields
// (an entry naming field 1, one past the row): the builder writes where the
// plain writers do, which is where the readers find the value again, not
// where its own walk from the last write would land.
TEST(RowBuilder, ASkipTableAtOddsWithTheFieldsIsFollowedAsThePlainWritersFollowIt) {
  const struct {
    const char* name;
    uint32_t entry;  // which entry is damaged (0-based)
    uint16_t offset;
  } cases[] = {{"the first entry names field 1", 0, 0},
               {"the second entry names field 1", 1, 0},
               {"the first entry points past the row", 0, 4000},
               {"the first entry names field 3", 0, 2}};
  for (const auto& c : cases) {
    Pair p(kBuf, 40);
    for (auto* r : {&p.plain, &p.built}) recSetU16(r->data() + REC_LONG_PREFIX + c.entry * REC_SKIP_ENTRY, c.offset);
    ASSERT_NO_FATAL_FAILURE(p.same(c.name));
    for (uint32_t n = 10; n <= 40; ++n) {
      ASSERT_NO_FATAL_FAILURE(p.write({n, 0, static_cast<int>(n % 3), 1000 + n, 0}, std::string(c.name) + " field " +
                                                                                     std::to_string(n)));
    }
  }
}

// A change of the row's length made without the builder sends its next
// write back to the row's start; the slow walk and the builder then agree.
TEST(RowBuilder, NoticesALengthChangedBehindItsBack) {
  Pair p(kBuf, 20);
  ASSERT_NO_FATAL_FAILURE(p.write({5, 0, 2, 100, 0}, "first"));
  // Field 3 grows by other means: field 5 and what follows move.
  for (auto* r : {&p.plain, &p.built}) {
    uint32_t* len = r == &p.plain ? &p.plainLen : &p.builtLen;
    ASSERT_EQ(recPutBYTES(r->data(), kBuf, len, 3, 0, recBytes{const_cast<uint8_t*>(
                                                                   reinterpret_cast<const uint8_t*>("grown")), 5, 5},
                          0),
              REC_OK);
  }
  ASSERT_NO_FATAL_FAILURE(p.same("after the outside change"));
  ASSERT_NO_FATAL_FAILURE(p.write({6, 0, 0, 42, 0}, "after"));
  ASSERT_NO_FATAL_FAILURE(p.write({5, 0, 0, 43, 0}, "field 5 where it now is"));
  int32_t got = 0;
  uint32_t ind = 1;
  ASSERT_EQ(recGetLONG(p.built.data(), 5, 0, &got, &ind, p.built.data() + p.builtLen), REC_OK);
  EXPECT_EQ(got, 43);
  EXPECT_EQ(ind, 0u);
}

}  // namespace
}  // namespace recbuild_test
}  // namespace dak
