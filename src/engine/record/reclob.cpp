// Large-object locators: the in-row reference of a BLOB or CLOB column,
// stored as a BYTES field of 17 or 21 bytes (layout in recfield.h). The BLOB
// reader also takes the legacy text form. The work buffers live on the stack:
// nothing here allocates, so no call fails for want of memory.
#include <cstdint>
#include <cstring>

#include "engine/record/recfield.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr char kLegacy[] = "lvarbinary";
constexpr uint32_t kLegacyObject = 21;  // 9 decimal characters each
constexpr uint32_t kLegacyRowid = 39;
constexpr uint32_t kLegacyDigits = 9;

// Decimal text of at most 9 characters from `off`, stopping at the value's
// end or the first character that is not a digit.
int64_t legacyNumber(const uint8_t* v, uint32_t len, uint32_t off) {
  int64_t x = 0;
  for (uint32_t i = off; i < len && i < off + kLegacyDigits && v[i] >= '0' && v[i] <= '9'; ++i)
    x = x * 10 + (v[i] - '0');
  return x;
}

int getLocator(const uint8_t* row, uint32_t n, recLobLocator* loc, uint32_t* ind, const uint8_t* end,
               bool clob) {
  uint8_t buf[REC_LOCATOR_READ];
  recBytes b{buf, sizeof buf, 0};
  uint32_t rind = 0;
  // A locator is never a vector element: element 0 of a vector is absent.
  const int rc = recGetBYTES(row, n, 0, &b, &rind, end);
  *ind = rind;
  if (rc != REC_OK) return rc;  // -2, or -3 with the locator untouched
  recInitBlobLocator(loc);
  if (rind != REC_VALUE) return REC_OK;
  const uint32_t len = b.length;
  if (!clob && len >= sizeof kLegacy - 1 && std::memcmp(buf, kLegacy, sizeof kLegacy - 1) == 0) {
    // Nine digits hold more than an object number's 16 bits: cut down, a
    // larger one would name another object.
    const int64_t object = legacyNumber(buf, len, kLegacyObject);
    if (object > INT16_MAX) return REC_BADLOCATOR;
    loc->version = 0;
    loc->objectNumber = static_cast<int16_t>(object);
    loc->rowid = legacyNumber(buf, len, kLegacyRowid);
    loc->length = -1;
    loc->second = 0;
    return REC_OK;
  }
  if (len == 0) return REC_BADLOCATOR;
  const uint8_t version = buf[0];
  const uint32_t rowidSize = version == 1 ? 4 : 8;
  if ((version != 1 && version != 2) || len < 5 + rowidSize + 8) return REC_BADLOCATOR;
  loc->version = version;
  if (clob) {
    loc->attr[0] = buf[1];
    loc->attr[1] = buf[2];
  }
  loc->objectNumber = static_cast<int16_t>(xct(buf + 3));
  loc->rowid = version == 1 ? xlng(buf + 5) : xlng64(buf + 5);
  loc->length = xlng(buf + 5 + rowidSize);
  loc->second = xlng(buf + 9 + rowidSize);
  return REC_OK;
}

int putLocator(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, recLobLocator* loc, uint32_t ind) {
  uint8_t img[REC_LOCATOR_V2];
  recBytes b{img, sizeof img, 0};
  if (ind == REC_VALUE) {
    loc->version = loc->rowid <= 2147483647 ? 1 : 2;
    const uint32_t rowidSize = loc->version == 1 ? 4 : 8;
    img[0] = loc->version;
    img[1] = loc->attr[0];
    img[2] = loc->attr[1];
    sct(img + 3, loc->objectNumber);
    if (loc->version == 1) slng(img + 5, static_cast<int32_t>(loc->rowid));
    else slng64(img + 5, loc->rowid);
    slng(img + 5 + rowidSize, loc->length);
    slng(img + 9 + rowidSize, loc->second);
    b.length = 13 + rowidSize;
  }
  return recPutBYTES(row, bufSize, rowLen, n, 0, b, ind);
}

}  // namespace

void recInitBlobLocator(recLobLocator* loc) { *loc = recLobLocator{}; }
void recInitClobLocator(recLobLocator* loc) { *loc = recLobLocator{}; }

int recGetBlobLocator(const uint8_t* row, uint32_t n, recLobLocator* loc, uint32_t* ind, const uint8_t* end) {
  return getLocator(row, n, loc, ind, end, false);
}

int recGetClobLocator(const uint8_t* row, uint32_t n, recLobLocator* loc, uint32_t* ind, const uint8_t* end) {
  return getLocator(row, n, loc, ind, end, true);
}

int recPutBlobLocator(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, recLobLocator* loc,
                      uint32_t ind) {
  return putLocator(row, bufSize, rowLen, n, loc, ind);
}

int recPutClobLocator(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, recLobLocator* loc,
                      uint32_t ind) {
  return putLocator(row, bufSize, rowLen, n, loc, ind);
}

}  // namespace dak
