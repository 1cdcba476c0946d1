// Converting the text of a typed item in place (ditemconv.h): single-byte
// tables byte by byte, every other kind through a working buffer whose
// result replaces the value once it is known to fit, so a failed
// conversion leaves the item as it was.
#include "codepage/ditemconv.h"

#include <cstring>

#include "runtime/ditem.h"
#include "codepage/cpsearch.h"
#include "runtime/msg/msg.h"
#include "runtime/alloc.h"
#include "runtime/stpool.h"

namespace dak {

namespace {

constexpr int64_t kMaxValue = 32767;
// Working buffers below this size are rented from the general pool.
constexpr int64_t kRentLimit = 32767;

uint64_t kindWordOf(ccConvHandle h) { return static_cast<const uint64_t*>(h)[-1]; }

// Kinds whose successful conversion of a non-empty value counts as a
// change in check mode (their output is in another encoding altogether).
bool encodingChanges(int k) {
  switch (k) {
    case 5: case 6: case 17: case 18: case 21: case 22: case 23: case 24: case 25: case 26:
    case 27: case 28: case 29: case 30: case 50: case 81: case 89:
      return true;
    default:
      return false;
  }
}

// Kinds whose check compares the converted text with the value.
bool comparedInCheck(int k) {
  return k == 3 || k == 4 || k == 7 || k == 19 || k == 20 || k == 51;
}

// The working area of one conversion: rented from the general pool when
// small, else allocated; given back when it goes out of scope.
class WorkArea {
 public:
  explicit WorkArea(int64_t size) : size_(size < 1 ? 1 : size) {
    const auto n = static_cast<uint32_t>(size_);
    if (size_ < kRentLimit) {
      rented_ = true;
      p_ = static_cast<uint8_t*>(st_rntdnf(pgstpool, n, __FILE__, __LINE__));
    } else {
      p_ = static_cast<uint8_t*>(UT_MALLOC(n));
    }
  }
  ~WorkArea() {
    if (!p_) return;
    if (rented_) st_vacate(pgstpool, p_, __FILE__, __LINE__);
    else UT_FREE(p_);
  }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  uint8_t* data() const { return p_; }
  int32_t size() const { return static_cast<int32_t>(size_); }

 private:
  int64_t size_;
  bool rented_ = false;
  uint8_t* p_ = nullptr;
};

// Which listed character the value holds, for ccMatch: the flags of a
// single-byte list over every byte, or the position of a multi-byte list's
// first character. The list is read in its own form, whatever the kind.
int16_t searchMatch(int k, const uint8_t* value, int32_t n) {
  switch (k) {
    case 1: case 3: case 4: case 5: case 6: case 7: case 17: case 18: case 19: case 20:
    case 29: case 30: case 50: case 51: case 81: case 89:
      break;
    default:
      return 0;
  }
  if (searchLen > 0) return charSearch(value, n);
  uint8_t m = 0;  // single-byte lists keep flags, no bytes
  for (int32_t i = 0; i < n; ++i) m |= pSearch[value[i]];
  return static_cast<int16_t>(m);
}

// The bytes of one input unit of a conversion: 2 or 4 for those that read
// UTF-16 or UCS-4 (an ICU conversion to its page unless it reads UTF-8, a
// two-step conversion by its first leg), else 1. A character item in those
// forms counts all but the last byte of its terminator, so only its whole
// units are text; the conversions refuse half a unit.
int64_t inputUnit(int k, ccConvHandle h) {
  switch (k) {
    case 5: return (kindWordOf(h) & 0x180) == 0x180 ? 1 : 2;
    case 21: case 23: case 27: case 30: return 2;
    case 25: case 28: return 4;
    case 7: {
      const ccConvHandle first = static_cast<const ccConvHandle*>(h)[0];
      return first ? inputUnit(static_cast<int>(kindWordOf(first) & 0x7f), first) : 1;
    }
    default: return 1;
  }
}

// The working size of a kind for n value bytes (c: 1 for a character
// item), and the number of value bytes converted; 0 for a kind without a
// conversion.
int64_t workingSize(int k, ccConvHandle h, int64_t n, int c, int64_t* inLen) {
  *inLen = n - n % inputUnit(k, h);
  switch (k) {
    case 3: return 2 * n;  // every half-width katakana byte doubles
    case 4: return n;
    case 5: case 6: return 2 * n + 2;
    case 7: {
      // The two legs can reach four bytes per input byte (to UCS-4).
      const int64_t worst = int64_t{ccLConversionExpansion(static_cast<int32_t>(n), h, 0x3FFFFFFF)} + 1;
      return worst > 3 * n + 1 ? worst : 3 * n + 1;
    }
    case 17: return 3 * n + 1;
    case 81: case 89: return 4 * n + 1;
    case 18: return 2 * n;
    case 50: return n;
    case 19: case 51: return 3 * n;
    case 20: return n;
    case 21: case 23: return (3 * n + 6) / 2;
    case 22: case 24: *inLen = n + c; return 2 * (n + c);
    case 25: return n;
    case 26: *inLen = n + c; return 4 * (n + c);
    case 27: return 2 * n;
    case 28: return n;
    case 29: {
      // Four bytes for a single byte mapped above U+FFFF (a leg of kind 89).
      const ccConvHandle leg = static_cast<const ccConvHandle*>(h)[0];
      return (leg && (kindWordOf(leg) & 0x7f) == 89 ? 4 * n : 2 * n) + 2;
    }
    case 30: return n;
    default: return 0;
  }
}

int16_t convertItem(ditem* item, ccConvHandle handle, int mayGrow, int32_t* delta) {
  *delta = 0;
  ccMatch = 0;
  if (handle && item->type == DT_LONGCHAR) return 3;
  if (!handle || item->len <= 0) return 0;
  if (item->flags & DI_NOGROW) mayGrow = 0;
  uint8_t* value = item->value();
  const int32_t n = item->len;
  const uint64_t word = kindWordOf(handle);
  const int k = static_cast<int>(word & 0x7f);
  const bool check = ccCheck != 0;
  if (check && pSearch) ccMatch = searchMatch(k, value, n);

  if (k == 1) {
    const auto* table = static_cast<const uint8_t*>(handle);
    int16_t rc = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t b = table[value[i]];
      if (check && b != value[i]) rc = -3;
      value[i] = b;
    }
    return rc;
  }

  int16_t rc = 0;
  if (k == 3 && int64_t{n} + ccSJISKanaBytes(value, n) > kMaxValue) {
    rc = 5;
  } else {
    // A character item's terminator is converted with it into UTF-16 and
    // UCS-4; it must be there to be read.
    const int c = item->type == DT_CHAR && item->size > n ? 1 : 0;
    int64_t inLen = 0;
    const int64_t size = workingSize(k, handle, n, c, &inLen);
    if (size == 0) return 3;  // a kind without a conversion converts nothing
    if (inLen > n) value[n] = 0;
    WorkArea work(size);
    if (!work.data()) {
      msgn(6058);
      msgn(1450);
      return 1;
    }
    int32_t outLen = 0;
    const int16_t savedCheck = ccCheck;
    ccCheck = 0;
    rc = ccConvertBytes(work.data(), work.size(), value, static_cast<int32_t>(inLen), handle,
                        &outLen);
    ccCheck = savedCheck;
    if (rc != 0 && rc != -2) return rc;

    // The new length: a converted terminator is not counted but for the
    // first byte of a 16-bit one; UTF-16 from a double-byte page or ICU
    // counts one zero byte after the text.
    int64_t newLen = outLen;
    bool countedZero = false;
    if (c && inLen > n && outLen > 0) newLen = outLen - 1;
    if (k == 29 || (k == 6 && (word & 0x600) != 0x600)) {
      newLen = int64_t{outLen} + 1;
      countedZero = true;
    }
    if (outLen > kMaxValue || newLen > kMaxValue) {
      rc = 5;
    } else {
      bool changed = false;
      if (check) {
        if (comparedInCheck(k))
          changed = outLen != n || std::memcmp(work.data(), value, static_cast<size_t>(n)) != 0;
        else if (encodingChanges(k))
          changed = true;
      }
      const auto change = static_cast<int32_t>(newLen - n);
      if (change != 0) {
        const int refused = change_ditem_len(item, change, mayGrow);
        if (refused) return static_cast<int16_t>(refused);
      }
      const int64_t copy = outLen < newLen ? outLen : newLen;
      std::memcpy(value, work.data(), static_cast<size_t>(copy));
      if (countedZero) value[outLen] = 0;
      if (item->type == DT_CHAR && newLen < item->size) value[newLen] = 0;
      *delta = change;
      if (changed) rc = -3;
    }
  }
  if (rc == 5) {
    msgn(9282);
    item->state = DI_TOOLONG;
  }
  return rc;
}

}  // namespace

int16_t ccConvertDitem(ditem* item, ccConvHandle handle, int mayGrow, int32_t* delta) {
  int32_t ignored = 0;
  return convertItem(item, handle, mayGrow, delta ? delta : &ignored);
}

int16_t ccConvertDitemCheck(ditem* item, ccConvHandle handle, int mayGrow, int32_t* delta,
                            int16_t* match) {
  const int16_t saved = ccCheck;
  ccCheck = 1;
  int32_t ignored = 0;
  const int16_t rc = convertItem(item, handle, mayGrow, delta ? delta : &ignored);
  ccCheck = saved;
  if (match) *match = ccMatch;
  return rc;
}

}  // namespace dak
