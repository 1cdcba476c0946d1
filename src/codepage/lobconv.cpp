// Large-object text and its storage code page (lobconv.h): the storage
// kind and name of a column, and the conversions into and out of it.
#include "codepage/lobconv.h"

#include <cstring>

#include "codepage/convert.h"
#include "codepage/cpreader.h"
#include "runtime/alloc.h"

namespace dak {

namespace {

constexpr int32_t kMaxOutput = 0x3FFFFFFF;

// The byte order an attribute record states: 1 big-endian, 0 little-endian,
// -1 none. Only UTF-16 and UCS-4 records state one (0x04 is the Japanese
// mark of a double-byte page).
int statedOrder(const cpAttrib* cp) {
  if (!(cp->flags & (CP_UTF16 | CP_UCS4))) return -1;
  if (cp->flags & CP_BIGENDIAN) return 1;
  if (cp->flags & CP_LITTLEENDIAN) return 0;
  return -1;
}

const char* utf16Name(int bigEndian) { return bigEndian ? "UTF-16BE" : "UTF-16LE"; }

// The engine's result mapped to the large-object codes.
int mapResult(int16_t rc) {
  switch (rc) {
    case 0: return 0;
    case -2: return -22;
    case -27: return -27;
    case 4: return -6;
    default: return -21;
  }
}

// A handle whose target units are put in a stated order. The conversion
// data stays shared; only the kind word is the caller's own, so the cached
// handle that other callers use is never changed.
class OrderedHandle {
 public:
  // Applies the order (1 or 0) to `h`, or to the second leg of a two-step
  // conversion, when that conversion writes 16- or 32-bit units.
  OrderedHandle(ccConvHandle h, int bigEndian) : handle_(h) {
    const uint64_t word = kindOf(h);
    if ((word & 0x7f) == 7) {
      const auto* legs = static_cast<const ccConvHandle*>(h);
      if (!legs[1] || !setUp(leg_, legs[1], bigEndian)) return;
      outer_.word = word;
      outer_.data[0] = legs[0];
      outer_.data[1] = &leg_.data[0];
      handle_ = &outer_.data[0];
    } else if (setUp(outer_, h, bigEndian)) {
      handle_ = &outer_.data[0];
    }
  }
  OrderedHandle(const OrderedHandle&) = delete;
  OrderedHandle& operator=(const OrderedHandle&) = delete;
  ccConvHandle get() const { return handle_; }

 private:
  struct Local {
    uint64_t word = 0;
    const void* data[2] = {};  // the pointers a handle of these kinds holds
  };
  static uint64_t kindOf(ccConvHandle h) { return static_cast<const uint64_t*>(h)[-1]; }
  static bool setUp(Local& l, ccConvHandle h, int bigEndian) {
    const uint64_t word = kindOf(h);
    switch (word & 0x7f) {
      case 6:  // one pointer: the ICU converter
        std::memcpy(&l.data[0], h, sizeof l.data[0]);
        break;
      case 22: case 24: case 26: case 27: case 28:  // no data
        break;
      default:
        return false;
    }
    l.word = (word & ~uint64_t{0x600}) | (bigEndian ? 0x200 : 0x400);
    return true;
  }
  ccConvHandle handle_;
  Local outer_;
  Local leg_;
};

// A handle that reads its source's UCS-4 units in a stated order (1
// big-endian, 0 little-endian): the swap bit 0x80 of its kind word, or of
// its first leg's in a two-step conversion, set or cleared on a private
// copy. Any other handle is used as it is.
class SourceOrderedHandle {
 public:
  SourceOrderedHandle(ccConvHandle h, int bigEndian) : handle_(h) {
    const uint64_t word = kindOf(h);
    if ((word & 0x7f) == 7) {
      const auto* legs = static_cast<const ccConvHandle*>(h);
      if (!legs[0] || !readsUcs4(legs[0])) return;
      leg_.word = ordered(kindOf(legs[0]), bigEndian);
      outer_.word = word;
      outer_.data[0] = &leg_.data[0];
      outer_.data[1] = legs[1];
      handle_ = &outer_.data[0];
    } else if (readsUcs4(h)) {
      outer_.word = ordered(word, bigEndian);
      handle_ = &outer_.data[0];
    }
  }
  SourceOrderedHandle(const SourceOrderedHandle&) = delete;
  SourceOrderedHandle& operator=(const SourceOrderedHandle&) = delete;
  ccConvHandle get() const { return handle_; }

 private:
  struct Local {
    uint64_t word = 0;
    const void* data[2] = {};
  };
  static uint64_t kindOf(ccConvHandle h) { return static_cast<const uint64_t*>(h)[-1]; }
  // The UCS-4 readers (to UTF-8, to UTF-16) hold no data.
  static bool readsUcs4(ccConvHandle h) {
    const uint64_t kind = kindOf(h) & 0x7f;
    return kind == 25 || kind == 28;
  }
  static uint64_t ordered(uint64_t word, int bigEndian) {
    return bigEndian ? word | 0x80 : word & ~uint64_t{0x80};
  }
  ccConvHandle handle_;
  Local outer_;
  Local leg_;
};

// The worst-case output of a conversion, allocated: null when short.
uint8_t* outputArea(int32_t length, ccConvHandle h, int32_t* size) {
  *size = ccLConversionExpansion(length, h, kMaxOutput);
  return static_cast<uint8_t*>(UT_MALLOC(static_cast<uint32_t>(*size > 0 ? *size : 1)));
}

}  // namespace

int ccStorageKind(const cpAttrib* column) {
  if (!(column->flags & CP_MULTIBYTE)) return 3;
  return (column->flags & CP_UTF8) ? 1 : 2;
}

const char* ccGetStorageCodepageName(const cpAttrib* column) {
  if (!column) return nullptr;
  if (ccStorageKind(column) != 2) return column->name;
  return std::strncmp(column->name, "UTF-16", 6) == 0 ? column->name : "UTF-16";
}

int ccConvertToStorageCodePage(const cpAttrib* valueCp, const uint8_t* text,
                               const cpAttrib* columnCp, int32_t length, int bigEndian,
                               int validate, uint8_t** newBuf, int32_t* outLen,
                               int32_t* outChars, int* byteOrder) {
  *newBuf = nullptr;
  *outLen = length;
  *outChars = 0;
  if (!valueCp || !columnCp) return -25;
  if (length < 0) return -21;
  bigEndian = bigEndian ? 1 : 0;
  // A UTF-16 value without a stated order is in the order asked for.
  const int valueOrder = statedOrder(valueCp);
  const bool utf16Value = (valueCp->flags & CP_UTF16) != 0;
  const char* source = utf16Value && valueOrder < 0 ? utf16Name(bigEndian) : valueCp->name;
  const int valueBigEndian = valueOrder >= 0 ? valueOrder : bigEndian;

  const char* target = columnCp->name;
  ccConvHandle h = nullptr;
  if (ccStorageKind(columnCp) == 2) {
    if (ccGetConvTablePtr(source, columnCp->name, CC_QUIET, &h) != 0) return -25;
    if (*byteOrder < 0) {
      const int columnOrder = statedOrder(columnCp);
      *byteOrder = columnOrder >= 0 ? columnOrder : bigEndian;
    } else {
      *byteOrder = *byteOrder ? 1 : 0;
    }
    target = utf16Name(*byteOrder);
  } else {
    *byteOrder = bigEndian;
  }
  if (ccGetConvTablePtr(source, target, CC_QUIET, &h) != 0) return -25;
  if (!h) {
    // Stored as it is; the count is wanted either way.
    const int rc = ccValidateString(text, length, valueCp, valueBigEndian, outChars);
    return validate ? rc : 0;
  }
  // A UCS-4 value is read in the order its validation reads it: the one
  // its page states, else the caller's.
  const SourceOrderedHandle ordered(h, valueBigEndian);
  if (valueCp->flags & CP_UCS4) h = ordered.get();
  int32_t size = 0;
  uint8_t* buf = outputArea(length, h, &size);
  if (!buf) return -13;
  int32_t n = 0, chars = 0;
  const int rc = mapResult(ccConvertBytesCount(buf, size, text, length, h, &n, &chars));
  if (rc != 0) {
    UT_FREE(buf);
    return rc;
  }
  *newBuf = buf;
  *outLen = n;
  *outChars = chars;
  return 0;
}

int ccConvertFromStorageCodePage(const cpAttrib* columnCp, uint8_t* text, int32_t length,
                                 int storedBigEndian, const cpAttrib* valueCp,
                                 uint8_t** newBuf, int32_t* outLen, int* byteOrder) {
  *newBuf = nullptr;
  *outLen = length;
  if (!valueCp || !columnCp) return -25;
  if (length < 0) return -21;
  const char* source = columnCp->name;
  ccConvHandle h = nullptr;
  if (ccStorageKind(columnCp) == 2) {
    if (ccGetConvTablePtr(columnCp->name, valueCp->name, CC_QUIET, &h) != 0) return -25;
    source = utf16Name(storedBigEndian);
  }
  if (ccGetConvTablePtr(source, valueCp->name, CC_QUIET, &h) != 0) return -25;
  if (!h) return 0;
  // A UTF-16 or UCS-4 value page with a stated order gets its units in it.
  const int order = statedOrder(valueCp);
  const OrderedHandle ordered(h, order == 1 ? 1 : 0);
  if (order >= 0) {
    h = ordered.get();
    *byteOrder = order;
  }
  // Converted in place when the text cannot grow (a failure may then leave
  // it partly converted).
  int32_t size = ccLConversionExpansion(length, h, kMaxOutput);
  uint8_t* out = text;
  uint8_t* buf = nullptr;
  if (size != length) {
    buf = outputArea(length, h, &size);
    if (!buf) return -13;
    out = buf;
  }
  int32_t n = 0, chars = 0;
  const int rc = mapResult(ccConvertBytesCount(out, size, text, length, h, &n, &chars));
  if (rc != 0) {
    UT_FREE(buf);
    return rc;
  }
  *newBuf = buf;
  *outLen = n;
  return 0;
}

}  // namespace dak
