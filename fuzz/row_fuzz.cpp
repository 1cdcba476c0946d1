// Fuzz target: arbitrary row images, their end known, through the walkers,
// finders, typed readers, locator readers and comparers, and then through
// the writers (plain and through a row builder), the table number and
// column changes with the row's length as its end; the changed row is then
// read and compared with the first again. The image sits in a heap block of
// exactly its size, so any read past the row is caught. Checks: every field
// found lies wholly inside the row; a writer's row length never passes its
// buffer; a refused change leaves the row as it was; a value written reads
// back as written, from the same field; a substring is the field's own
// bytes; a comparer finds a field equal to itself (a float aside), answers
// two rows in opposite orders with opposite signs, and two fields the
// byte-for-byte comparison finds the same equal.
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
      const uint32_t start = 1 + n % 300;
      recBytes sub{bytes.data(), static_cast<uint32_t>(bytes.size()), 50};
      const uint8_t* field = nullptr;
      uint32_t fieldInd = 0;
      const int found = recGetFieldIndicator(row, n, m, &fieldInd, &field, end);
      if (recGetSubstring(row, n, m, &sub, &ind, start, end) == REC_OK && ind == REC_VALUE) {
        // The field's own bytes from `start` on, as many as were wanted.
        check(found == REC_OK && field + recFieldSize(field) <= end);
        const uint32_t have = recFieldLength(field);
        const uint32_t want = have >= start ? std::min(have - start + 1, 50u) : 0;
        check(sub.length == want);
        if (want) check(std::memcmp(sub.pbytes, field + recFieldPrefix(field) + start - 1, want) == 0);
      }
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
  if (recFieldCompare(a, b, n, m, aend, bend) != REC_OK) return;
  // The same bytes: every comparer that reads them answers equal.
  for (Cmp cmp : {Cmp{recCmpBOOL}, Cmp{recCmpTINY}, Cmp{recCmpSMALL}, Cmp{recCmpLONG}, Cmp{recCmpLONG64},
                  Cmp{recCmpDATE}, Cmp{recCmpTIME}, Cmp{recCmpTimeStamp}, Cmp{recCmpTimeStampTZ}}) {
    int res = 9;
    if (cmp(a, b, n, m, &res, aend, bend) == REC_OK) check(res == 0);
  }
  int res = 9;
  if (recCmpDECIMAL(a, b, n, m, nullptr, nullptr, &res, aend, bend) == REC_OK) check(res == 0);
  res = 9;
  if (recCmpBYTES(a, b, n, m, nullptr, nullptr, ' ', &res, aend, bend) == REC_OK) check(res == 0);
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
  // After a put: field f (element e of a vector) is the field its formatter
  // builds, byte for byte, found where the row now stands.
  auto holds = [&](int rc, uint32_t f, uint32_t e, const uint8_t* want) {
    if (rc != REC_OK) return;
    const uint8_t* end = buf.data() + len;
    const uint8_t* got = nullptr;
    uint32_t ind = 0;
    check(recGetFieldIndicator(buf.data(), f, e, &ind, &got, end) == REC_OK);
    const uint32_t size = recFieldSize(want);
    check(got + size <= end && recFieldSize(got) == size && std::memcmp(got, want, size) == 0);
  };
  uint8_t formatted[64];
  std::vector<uint8_t> before(buf);
  uint32_t lenBefore = len;
  const recBytes text{payload, 40, static_cast<uint32_t>(mode % 41)};
  int rc = recPutBYTES(buf.data(), bufSize, &len, n, m, text, 0);
  refusedCleanly(rc, before, lenBefore);
  check(recFormatBYTES(formatted, sizeof formatted, text, 0) == REC_OK);
  holds(rc, n, m, formatted);
  if (rc == REC_OK) {
    uint8_t back[64];
    recBytes got{back, sizeof back, 0};
    uint32_t ind = 9;
    check(recGetBYTES(buf.data(), n, m, &got, &ind, buf.data() + len) == REC_OK && ind == REC_VALUE);
    check(got.length == text.length && std::memcmp(back, payload, text.length) == 0);
  }
  before = buf;
  lenBefore = len;
  const int64_t wide = -(static_cast<int64_t>(mode) << 40);
  rc = recPutLONG64(buf.data(), bufSize, &len, n + 1, m, wide, 0);
  refusedCleanly(rc, before, lenBefore);
  if (rc == REC_OK) {
    int64_t back = 0;
    uint32_t ind = 9;
    check(recGetLONG64(buf.data(), n + 1, m, &back, &ind, buf.data() + len) == REC_OK);
    check(ind == REC_VALUE && back == wide);
  }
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
      uint8_t want[REC_SCRATCH_DECIMAL];
      int frc = REC_OK, prc = REC_OK;
      // The same write through the plain writer, on a copy.
      std::vector<uint8_t> plain(buf);
      uint32_t plainLen = len;
      switch ((mode + k) % 6) {
        case 0: {
          const int32_t v = -static_cast<int32_t>(mode) << 20;
          frc = recFormatLONG(want, sizeof want, v, ind);
          rc = recPutLONG(&b, f, e, v, ind);
          prc = recPutLONG(plain.data(), bufSize, &plainLen, f, e, v, ind);
          break;
        }
        case 1: {
          const recBytes v{payload, 40, static_cast<uint32_t>(k * 7)};
          frc = recFormatBYTES(want, sizeof want, v, ind);
          rc = recPutBYTES(&b, f, e, v, ind);
          prc = recPutBYTES(plain.data(), bufSize, &plainLen, f, e, v, ind);
          break;
        }
        case 2: {
          const recDecimal v{static_cast<uint8_t>(k & 1), mode, 3, digits};
          frc = recFormatDECIMAL(want, sizeof want, v, ind);
          rc = recPutDECIMAL(&b, f, e, v, ind);
          prc = recPutDECIMAL(plain.data(), bufSize, &plainLen, f, e, v, ind);
          break;
        }
        case 3: {
          const dbut_date v{static_cast<int16_t>(mode * 100 - 9000), 2, 28, 'g'};
          frc = recFormatDATE(want, sizeof want, v, ind);
          rc = recPutDATE(&b, f, e, v, ind);
          prc = recPutDATE(plain.data(), bufSize, &plainLen, f, e, v, ind);
          break;
        }
        case 4: {
          const recTimeStampTZ v{mode, -1, 60};
          frc = recFormatTimeStampTZ(want, sizeof want, v, ind);
          rc = recPutTimeStampTZ(&b, f, e, v, ind);
          prc = recPutTimeStampTZ(plain.data(), bufSize, &plainLen, f, e, v, ind);
          break;
        }
        default: {
          const uint64_t v = ~uint64_t{0} >> (mode % 64);
          frc = recFormatULONG64(want, sizeof want, v, ind);
          rc = recPutULONG64(&b, f, e, v, ind);
          prc = recPutULONG64(plain.data(), bufSize, &plainLen, f, e, v, ind);
          break;
        }
      }
      // The builder's code, length and bytes are the plain writer's.
      check(rc == prc && len == plainLen && buf == plain);
      refusedCleanly(rc, before, lenBefore);
      // A formatter's refusal is the writer's, before the row is touched.
      if (frc != REC_OK) check(rc == frc);
      holds(rc, f, e, want);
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
  const int32_t table = static_cast<int32_t>(mode) * 300 - 30000;
  rc = recSetTableNum(buf.data(), bufSize, &len, table);
  refusedCleanly(rc, before, lenBefore);
  // Refused outside 16 bits, read back as the 16-bit number it is.
  check((rc == REC_BADTABLE) == (table < INT16_MIN || table > INT16_MAX));
  if (rc == REC_OK) check(recGetTableNum(buf.data(), buf.data() + len) == static_cast<int16_t>(table));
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
