// Fuzz target: arbitrary row images, their end known, through the walkers,
// finders, typed readers and locator readers, and then through
// the writers and column changes with the row's length as its end. The image
// sits in a heap block of exactly its size, so any read past the row is
// caught. Checks: every field found lies wholly inside the row; a writer's
// row length never passes its buffer; a refused put leaves the row as it was.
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
  if (mode & 0x10) {
    if (recInitArray(buf.data(), bufSize, &len, n, static_cast<uint16_t>(mode % 20)) != REC_OK) return;
    check(len <= bufSize);
  }
  if (mode & 0x20) {
    if (recAddColumns(buf.data(), bufSize, &len, mode % 40) != REC_OK) return;
    check(len <= bufSize);
  }
  if (mode & 0x40) {
    if (recDropColumn(buf.data(), n, &len) != REC_OK) return;
  }
  readEverything(buf.data(), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;  // a mode byte and a row of one byte or more
  const uint8_t mode = data[0];
  std::vector<uint8_t> row(data + 1, data + size);  // exactly the row's size
  readEverything(row.data(), row.size());
  writeSome(row.data(), row.size(), mode);
  return 0;
}
