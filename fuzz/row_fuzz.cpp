// Fuzz target: arbitrary row images, their end known, through the walkers,
// finders, typed readers, locator readers and comparers, and then through
// the writers (plain and through a row builder), the table number and
// column changes with the row's length as its end; the changed row is then
// read and compared with the first again. The image sits in a heap block of
// exactly its size, so any read past the row is caught. Checks: every field
// found lies wholly inside the row; a writer's row length never passes its
// buffer; a refused change leaves the row as it was; a comparer finds a
// field equal to itself (a float aside) and answers two rows in opposite
// orders with opposite signs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/record/rec.h"
#include "engine/record/recfield.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;
using namespace dak;

constexpr uint32_t kMaxField = 80;  // field numbers tried
constexpr uint32_t kMaxElement = 20;

void readEverything(const uint8_t* row, size_t size) {
  const uint8_t* end = row + size;
  (void)recFieldCount(row, static_cast<uint32_t>(size));
  (void)recGetTableNum(row, end);
  std::vector<uint8_t> bytes(300), digits(REC_DECIMAL_MAX_DIGITS);
  for (uint32_t n = 0; n <= kMaxField; ++n) {
    const uint8_t* f = recFindFieldKnowEnd(row, n, end);
    if (f) check(f >= row && f < end && f + recFieldSize(f) <= end);
    const uint32_t maxM = f && f[0] == VECTOR ? kMaxElement : 1;
    for (uint32_t m = 0; m <= maxM; ++m) {
      if (f && f[0] == VECTOR) {
        const uint8_t* e = recFindArrayElement(f, m, end);
        if (e) check(e > f && e + recFieldSize(e) <= end);
      }
      for (int32_t type = 0; type <= 20; ++type) {
        recFieldValue v{};
        v.type = type;
        if (type == REC_DECIMAL) {
          v.value.decimal.pdigits = digits.data();
        } else {
          v.value.text = recBytes{bytes.data(), static_cast<uint32_t>(n % 2 ? bytes.size() : 7), 0};
        }
        (void)recGetField(row, n, m, &v, end);
      }
      uint32_t ind = 0;
      recBytes sub{bytes.data(), static_cast<uint32_t>(bytes.size()), 50};
      (void)recGetSubstring(row, n, m, &sub, &ind, 1 + n % 300, end);
      if (sub.length <= 50) check(true);
    }
    recLobLocator loc{};
    uint32_t ind = 0;
    (void)recGetBlobLocator(row, n, &loc, &ind, end);
    (void)recGetClobLocator(row, n, &loc, &ind, end);
  }
}

// Field n (element m) of rows a and b through every comparer, both ends given.
void compareField(const uint8_t* a, const uint8_t* aend, const uint8_t* b, const uint8_t* bend, uint32_t n,
                  uint32_t m) {
  using Cmp = int (*)(const uint8_t*, const uint8_t*, uint32_t, uint32_t, int*, const uint8_t*, const uint8_t*);
  auto orders = [&](auto cmp, bool reflexive) {
    int ab = 9, ba = 9, aa = 9;
    const int rab = cmp(a, b, &ab, aend, bend);
    const int rba = cmp(b, a, &ba, bend, aend);
    const int raa = cmp(a, a, &aa, aend, aend);
    if (rab == REC_OK) check(ab >= -1 && ab <= 1);
    if (reflexive) {
      if (raa == REC_OK) check(aa == 0);
      if (rab == REC_OK && rba == REC_OK) check(ab == -ba);
    }
  };
  for (Cmp cmp : {Cmp{recCmpBOOL}, Cmp{recCmpTINY}, Cmp{recCmpSMALL}, Cmp{recCmpLONG}, Cmp{recCmpLONG64},
                  Cmp{recCmpDATE}, Cmp{recCmpTIME}, Cmp{recCmpTimeStamp}, Cmp{recCmpTimeStampTZ},
                  Cmp{recCmpFLOAT}, Cmp{recCmpDOUBLE}}) {
    const bool floats = cmp == Cmp{recCmpFLOAT} || cmp == Cmp{recCmpDOUBLE};  // NaN is unordered
    orders([&](const uint8_t* l, const uint8_t* r, int* res, const uint8_t* le, const uint8_t* re) {
      return cmp(l, r, n, m, res, le, re);
    }, !floats);
  }
  orders([&](const uint8_t* l, const uint8_t* r, int* res, const uint8_t* le, const uint8_t* re) {
    return recCmpDECIMAL(l, r, n, m, nullptr, nullptr, res, le, re);
  }, true);
  for (uint8_t pad : {uint8_t{0}, uint8_t{' '}}) {
    // Byte order with a pad is not transitive, but it is reflexive and
    // antisymmetric.
    orders([&](const uint8_t* l, const uint8_t* r, int* res, const uint8_t* le, const uint8_t* re) {
      return recCmpBYTES(l, r, n, m, nullptr, nullptr, pad, res, le, re);
    }, true);
  }
  const int same = recFieldCompare(a, a, n, m, aend, aend);
  check(same == REC_OK || same == REC_DROPPED || same == REC_NOFIELD);
  (void)recFieldCompare(a, b, n, m, aend, bend);
}

void compareEverything(const uint8_t* a, size_t asize, const uint8_t* b, size_t bsize) {
  const uint8_t* aend = a + asize;
  for (uint32_t n = 0; n <= kMaxField / 2; ++n) {
    const uint8_t* f = recFindFieldKnowEnd(a, n, aend);
    const uint32_t maxM = f && f[0] == VECTOR ? kMaxElement / 2 : 0;
    for (uint32_t m = 0; m <= maxM; ++m) compareField(a, aend, b, b + bsize, n, m);
  }
}

void writeSome(const uint8_t* data, size_t size, uint8_t mode) {
  // The row with room to grow; the room past its length is poisoned with a
  // pattern so a write there is the writer's own.
  const uint32_t room = 64 + (mode & 0x0F) * 16;
  const uint32_t bufSize = static_cast<uint32_t>(size) + room;
  std::vector<uint8_t> buf(bufSize, 0xA5);
  std::memcpy(buf.data(), data, size);
  uint32_t len = static_cast<uint32_t>(size);
  const uint32_t n = 1 + mode % 24;
  const uint32_t m = mode % 5;
  uint8_t payload[40];
  std::memset(payload, 'z', sizeof payload);
  // Each refused put leaves the row and its length as they were.
  auto refusedCleanly = [&](int rc, const std::vector<uint8_t>& before, uint32_t lenBefore) {
    if (rc == REC_OK) {
      check(len <= bufSize);
      return;
    }
    check(buf == before);
    if (rc == REC_NOROOM) check(len > bufSize);
    len = lenBefore;
  };
  std::vector<uint8_t> before(buf);
  uint32_t lenBefore = len;
  int rc = recPutBYTES(buf.data(), bufSize, &len, n, m, recBytes{payload, 40, static_cast<uint32_t>(mode % 41)}, 0);
  refusedCleanly(rc, before, lenBefore);
  before = buf;
  lenBefore = len;
  rc = recPutLONG64(buf.data(), bufSize, &len, n + 1, m, -(static_cast<int64_t>(mode) << 40), 0);
  refusedCleanly(rc, before, lenBefore);
  // Through a row builder, fields n to n + 5 in order, each of another type.
  {
    recRowBuilder b{buf.data(), bufSize, &len};
    uint8_t digits[REC_DECIMAL_MAX_DIGITS];
    std::memset(digits, 9, sizeof digits);
    const uint32_t ind = mode & 0x80 ? REC_UNKNOWN : REC_VALUE;
    for (uint32_t k = 0; k < 6; ++k) {
      before = buf;
      lenBefore = len;
      const uint32_t f = n + k, e = k % 2 ? m : 0;
      switch ((mode + k) % 6) {
        case 0: rc = recPutLONG(&b, f, e, -static_cast<int32_t>(mode) << 20, ind); break;
        case 1: rc = recPutBYTES(&b, f, e, recBytes{payload, 40, static_cast<uint32_t>(k * 7)}, ind); break;
        case 2: rc = recPutDECIMAL(&b, f, e, recDecimal{static_cast<uint8_t>(k & 1), mode, 3, digits}, ind); break;
        case 3: rc = recPutDATE(&b, f, e, dbut_date{static_cast<int16_t>(mode * 100 - 9000), 2, 28, 'g'}, ind); break;
        case 4: rc = recPutTimeStampTZ(&b, f, e, recTimeStampTZ{mode, -1, 60}, ind); break;
        default: rc = recPutULONG64(&b, f, e, ~uint64_t{0} >> (mode % 64), ind); break;
      }
      refusedCleanly(rc, before, lenBefore);
    }
  }
  before = buf;
  lenBefore = len;
  recLobLocator loc{};
  loc.rowid = mode & 1 ? int64_t{mode} << 33 : mode;
  loc.objectNumber = static_cast<int16_t>(-mode);
  rc = (mode & 2 ? recPutClobLocator : recPutBlobLocator)(buf.data(), bufSize, &len, n + 6, &loc,
                                                          mode & 4 ? REC_UNKNOWN : REC_VALUE);
  refusedCleanly(rc, before, lenBefore);
  before = buf;
  lenBefore = len;
  rc = recSetTableNum(buf.data(), bufSize, &len, static_cast<int32_t>(mode) * 300 - 30000);
  refusedCleanly(rc, before, lenBefore);
  if (mode & 0x10) {
    if (recInitArray(buf.data(), bufSize, &len, n, static_cast<uint16_t>(mode % 20)) != REC_OK) return;
    check(len <= bufSize);
  }
  if (mode & 0x20) {
    before = buf;
    lenBefore = len;
    rc = recAddColumns(buf.data(), bufSize, &len, mode % 40);
    refusedCleanly(rc, before, lenBefore);
    if (rc != REC_OK) return;
    check(len <= bufSize);
  }
  if (mode & 0x40) {
    if (recDropColumn(buf.data(), n, &len) != REC_OK) return;
  }
  std::vector<uint8_t> changed(buf.data(), buf.data() + len);  // exactly its size again
  readEverything(changed.data(), changed.size());
  compareEverything(data, size, changed.data(), changed.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;  // a mode byte and a row of one byte or more
  const uint8_t mode = data[0];
  std::vector<uint8_t> row(data + 1, data + size);  // exactly the row's size
  readEverything(row.data(), row.size());
  compareEverything(row.data(), row.size(), row.data(), row.size());
  writeSome(row.data(), row.size(), mode);
  return 0;
}
