// The code-page conversion engine: dispatch on the handle's kind, the
// single-byte table conversion, two-step conversions, SHIFT-JIS and EUC,
// check and counting modes, sizing, and the string and character wrappers.
#include "codepage/convert.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codepage/cpreader.h"
#include "codepage/icu.h"
#include "codepage/unicode.h"
#include "runtime/msg/msg.h"

namespace dak {

// Converts text between code pages by the kind word that sits before a handle's data.
// ccConvertBytes is the common entry: it copies when there is nothing to convert, saves the source
// when the output would overwrite it or a check needs it, and leaves the rest to dispatch, which
// picks a routine by base kind. A two-step handle re-enters ccConvertBytes once per leg through
// twoStep. The string and character wrappers shape their input and output around that entry, some
// of them reading single-byte tables directly. The mode globals are read deep inside these calls
// and nothing here locks CC_CONVERT_MUTEX, so holding it is up to the caller.
int16_t ccCheck = 0;
int32_t ccCharCount = 0;
std::mutex CC_CONVERT_MUTEX;

namespace {

// Reads the eight bytes before the handle's address, so neither a null handle nor
// ccUnknownHandle() may get here; callers test for both first where they can occur.
uint64_t kindWord(ccConvHandle h) { return static_cast<const uint64_t*>(h)[-1]; }
int baseKind(ccConvHandle h) { return static_cast<int>(kindWord(h) & 0x7f); }
const uint8_t* tableOf(ccConvHandle h) { return static_cast<const uint8_t*>(h); }
// The data of a kind 7 handle is an array of two handles. Kinds 29 and 30 keep a single inner
// handle at index 0.
ccConvHandle legOf(ccConvHandle h, int i) { return static_cast<const ccConvHandle*>(h)[i]; }

bool countingOn() { return ccCharCount != 0 || ccUniCharCount != 0; }

// The base kinds that read UTF-8; dispatch uses this to refuse text that starts in the middle of a
// character.
bool utf8Input(int k) {
  return k == 18 || k == 20 || k == 22 || k == 24 || k == 26 || k == 50;
}

// Kind 1: one table lookup per byte.
int16_t tableConvert(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                     const uint8_t* table, int32_t* outLen) {
  // One byte gives one byte, so the room is settled before the loop and a refusal leaves dst
  // untouched.
  if (dstSize < srcLen) {
    *outLen = 0;
    return 4;
  }
  int16_t rc = 0;
  if (ccCharCount) {
    int32_t i = 0;
    for (; i < srcLen && src[i]; ++i) {
      const uint8_t b = table[src[i]];
      // A change is noted but the loop goes on, so the output is complete even when the answer is
      // -3.
      if (ccCheck && b != src[i]) rc = -3;
      dst[i] = b;
      ++ccCharCount;
    }
    *outLen = i;
    // Stopping at a zero byte outranks a noted change. The zero is neither written nor counted in
    // *outLen.
    return i < srcLen ? -27 : rc;
  }
  for (int32_t i = 0; i < srcLen; ++i) {
    const uint8_t b = table[src[i]];
    if (ccCheck && b != src[i]) rc = -3;
    dst[i] = b;
  }
  *outLen = srcLen;
  return rc;
}

using Cursor = int16_t (*)(const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

int16_t cursorConvert(Cursor fn, uint8_t* dst, int32_t dstSize, const uint8_t* src,
                      int32_t srcLen, ccConvHandle h, int32_t* outLen) {
  const uint8_t* in = src;
  uint8_t* out = dst;
  // The swap setting comes from the handle and outlives the call to fn, so it is cleared right
  // after; otherwise the next conversion would inherit this handle's byte order.
  ccSetSwap(h);
  const int16_t rc = fn(&in, src + srcLen, &out, dst + dstSize);
  ccClearSwap();
  *outLen = static_cast<int32_t>(out - dst);
  return rc;
}

// Two steps through an intermediate buffer.
int16_t twoStep(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                ccConvHandle h, int32_t* outLen) {
  const ccConvHandle first = legOf(h, 0), second = legOf(h, 1);
  const int16_t savedCheck = ccCheck;
  // Check mode is off during both legs: a leg that answered -3 would be taken for a failure below.
  // The comparison is made once at the end, between the original input and the final output.
  ccCheck = 0;
  const int32_t savedCount = ccCount(0);
  *outLen = 0;
  // The intermediate buffer is sized for the first leg's worst case, so that leg normally cannot
  // run out of room.
  const int32_t mid = ccLConversionExpansion(srcLen, first, 0x3FFFFFFF);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(mid) + 1]);
  if (!buf) {
    msgn(6058);
    msgn(1450);
    ccCheck = savedCheck;
    ccCount(savedCount);
    return 1;
  }
  // The input as it was, for the check after both legs (dst may be src).
  std::vector<uint8_t> before;
  if (savedCheck) before.assign(src, src + srcLen);
  // A missing first leg is a plain copy; 2 stands for it because it matches none of the counting
  // kinds.
  const int firstKind = first ? baseKind(first) : 2;
  // Characters must be counted in one leg, or they would be counted twice. First legs of kind 1,
  // 19 or 51 count for themselves; for the others the second leg counts.
  const bool firstCounts = savedCount && (firstKind == 1 || firstKind == 19 || firstKind == 51);
  if (firstCounts) ccCount(savedCount);
  int32_t midLen = 0;
  const int16_t firstRc = ccConvertBytes(buf.get(), mid, src, srcLen, first, &midLen);
  // Counting mode's stop at a zero character is no failure: the part before
  // it goes through the second leg and the stop is reported.
  if (firstRc != 0 && firstRc != -2 && firstRc != -27) {
    ccCheck = savedCheck;
    // Even on failure the counter is put back: to what the first leg had reached if it counted,
    // else to its value on entry.
    ccCount(firstCounts ? ccCount(0) : savedCount);
    // Bad input (3, 6) is reported as such: callers report a bad value and
    // go on, where a failed conversion (1) stops them. A full intermediate
    // buffer is this conversion's own failure, not the caller's output.
    return firstRc == 4 ? 1 : firstRc;
  }
  // Reading the counter through ccCount(0) also switches counting off, which keeps the second leg
  // from adding to it.
  int32_t counted = firstCounts ? ccCount(0) : 0;
  if (!firstCounts && savedCount) ccCount(savedCount);
  int16_t rc = ccConvertBytes(dst, dstSize, buf.get(), midLen, second, outLen);
  // A failure of the second leg, such as 4, outranks the stop at a zero character.
  if (firstRc == -27 && (rc == 0 || rc == -2)) rc = -27;
  // The first leg's replacements stay reported: a clean second leg does
  // not make replaced text whole (callers that refuse it see -2 as they
  // would from a direct conversion).
  if (firstRc == -2 && rc == 0) rc = -2;
  if (!firstCounts) counted = ccCount(0);
  ccCheck = savedCheck;
  ccCount(counted);
  // The length test comes first, so memcmp runs only when both sides hold srcLen bytes. A
  // difference replaces -2 as well as 0.
  if (savedCheck && (rc == 0 || rc == -2) &&
      (*outLen != srcLen || std::memcmp(dst, before.data(), static_cast<size_t>(srcLen)) != 0))
    rc = -3;
  return rc;
}

int16_t dispatch(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                 ccConvHandle h, int32_t* outLen) {
  const int k = baseKind(h);
  // Bytes 0x80 to 0xBF only continue a UTF-8 character. Reading src[0] relies on ccConvertBytes
  // having dealt with empty input already.
  if (utf8Input(k) && src[0] >= 0x80 && src[0] <= 0xBF) {
    *outLen = 0;
    return 3;
  }
  switch (k) {
    case 1: return tableConvert(dst, dstSize, src, srcLen, tableOf(h), outLen);
    case 3: return ccSJIS2EUCBytes(dst, dstSize, src, srcLen, outLen);
    case 4: return ccEUC2SJISBytes(dst, dstSize, src, srcLen, outLen);
    case 5:
    case 6: return ccIcuConversion(dst, dstSize, src, srcLen, h, outLen, &ccCharCount);
    case 7: return twoStep(dst, dstSize, src, srcLen, h, outLen);
    case 17:
    case 81:
    case 89: return ccDbcsToUTF8(dst, dstSize, src, srcLen, h, outLen);
    case 18:
    case 50: return ccUTF8ToDbcs(dst, dstSize, src, srcLen, h, outLen);
    case 19:
    case 51: return ccToUTF8(dst, dstSize, src, srcLen, h, outLen);
    case 20: return ccFromUTF8(dst, dstSize, src, srcLen, h, outLen);
    case 21:
    case 23: return cursorConvert(ccConvertUCS2toUTF8, dst, dstSize, src, srcLen, h, outLen);
    case 22:
    case 24: return cursorConvert(ccConvertUTF8toUCS2, dst, dstSize, src, srcLen, h, outLen);
    case 25: return cursorConvert(ccConvertUCS4toUTF8, dst, dstSize, src, srcLen, h, outLen);
    case 26: return cursorConvert(ccConvertUTF8toUCS4, dst, dstSize, src, srcLen, h, outLen);
    case 27: return cursorConvert(ccConvertUTF16toUCS4, dst, dstSize, src, srcLen, h, outLen);
    case 28: return cursorConvert(ccConvertUCS4toUTF16, dst, dstSize, src, srcLen, h, outLen);
    case 29: return ccDbcsToUTF16(dst, dstSize, src, srcLen, legOf(h, 0), outLen);
    case 30: {
      // The converter takes a count of 16-bit units: 5 bytes are passed as 2 units, and the odd
      // byte then turns a success into 3. Another failure keeps its own code.
      const int16_t rc = ccUTF16ToDbcs(dst, dstSize, src, srcLen / 2, legOf(h, 0), outLen);
      // A last byte that is half a unit is no character: refused as the
      // other UTF-16 sources refuse it, not dropped.
      return srcLen % 2 != 0 && (rc == 0 || rc == -2) ? 3 : rc;
    }
    default:
      // A kind without a conversion is a failure, not an empty success.
      if (dstSize > 0) dst[0] = 0;
      *outLen = 0;
      return 3;
  }
}

}  // namespace

// ---- sizing -----------------------------------------------------------------------

int16_t ccConversionType(ccConvHandle handle) {
  if (!handle) return 2;
  const uint64_t w = kindWord(handle);
  if (w > 1599) return 1;
  // The mask drops bits 7 to 10, among them the swap marks: 0x215, kind 21 with swapped target
  // units, answers 21.
  return static_cast<int16_t>(w & 0xF87F);
}

namespace {

// Works in 64 bits so that 4 * n cannot overflow. The unknown handle is tested first because
// baseKind would read memory at a meaningless address.
int64_t worstCase(int64_t n, ccConvHandle h) {
  if (h == ccUnknownHandle()) return 3 * n;
  if (!h) return n;
  switch (baseKind(h)) {
    case 17: case 19: case 81: return 3 * n;
    // Kind 3 doubles because a half-width katakana byte becomes a pair starting with 0x8E.
    case 3: case 5: case 18: case 22: case 24: case 27: case 51: return 2 * n;
    case 29: {
      // A page whose single bytes map above U+FFFF (its leg is kind 89)
      // gives a surrogate pair, four bytes, for one byte.
      const ccConvHandle leg = legOf(h, 0);
      return leg && baseKind(leg) == 89 ? 4 * n : 2 * n;
    }
    // Two source bytes can become three, rounded up for an odd length: 4 bytes give 6, 5 bytes
    // give 8.
    case 6: case 21: case 23: return (3 * n + 1) / 2;
    case 26: case 89: return 4 * n;
    case 7: {
      const ccConvHandle a = legOf(h, 0), b = legOf(h, 1);
      const int ka = a ? baseKind(a) : 2, kb = b ? baseKind(b) : 2;
      // A single-byte table keeps the length, so the other leg alone decides the growth.
      if (ka == 1) return worstCase(n, b);
      if (kb == 1) return worstCase(n, a);
      // These first legs produce UTF-8, whose growth the second leg takes back. What remains is
      // the width of the final unit per input byte: 100 bytes need 200 for a second leg of kind 22
      // or 24, and 400 for kind 26.
      if (ka == 17 || ka == 19 || ka == 51 || ka == 81) {
        if (kb == 22 || kb == 24) return 2 * n;
        if (kb == 26) return 4 * n;
        return n;
      }
      if (ka == 89) return 4 * n;
      // UTF-16 through UTF-8 into UCS-4: a 2-byte unit becomes 4 bytes.
      if ((ka == 21 || ka == 23) && kb == 26) return 2 * n;
      return n;
    }
    default: return n;
  }
}

}  // namespace

int32_t ccLConversionExpansion(int32_t n, ccConvHandle handle, int32_t maximum) {
  const int64_t f = worstCase(n, handle);
  return f < maximum ? static_cast<int32_t>(f) : maximum - 1;
}

// The cap keeps the result inside 16 bits: 20000 bytes under kind 19 could need 60000, and the
// answer is 31999.
uint16_t ccConversionExpansion(uint16_t n, ccConvHandle handle) {
  return static_cast<uint16_t>(ccLConversionExpansion(n, handle, 32000));
}

int ccConversionShrinkage(ccConvHandle handle) {
  if (handle == ccUnknownHandle()) return 1;
  if (!handle) return 0;
  switch (baseKind(handle)) {
    case 1: case 3: case 17: case 19: case 26: case 27: case 29: case 51: case 81: case 89:
      return 0;
    case 7:
      // Two steps count as not shrinking only if neither leg can shrink; a missing leg counts as
      // not shrinking. This is cautious: growth in one leg is not set off against the other.
      return ccConversionShrinkage(legOf(handle, 0)) == 0 &&
                     ccConversionShrinkage(legOf(handle, 1)) == 0
                 ? 0
                 : 1;
    default: return 1;
  }
}

int ccBufferSizeAdjust(const char* from, const char* to, int32_t* size) {
  if (!to) return 0;
  ccConvHandle h = nullptr;
  if (ccGetConvTablePtr(from, to, CC_QUIET, &h) != 0) return -25;
  // Asking for 100 bytes yields the growth as a percentage, and dividing by it gives the input
  // size whose output fits. Under kind 19 that is 300, so 1000 becomes 333. The product is 64-bit
  // to avoid overflow.
  if (h) *size = static_cast<int32_t>(int64_t{*size} * 100 / ccLConversionExpansion(100, h, 0x7FFFFFFF));
  return 0;
}

// ---- conversions -------------------------------------------------------------------

int16_t ccConvertBytes(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                       ccConvHandle handle, int32_t* outLen) {
  int32_t ignored = 0;
  if (!outLen) outLen = &ignored;
  // Empty input and a null handle share the copy path, which also keeps kindWord away from a null
  // handle.
  if (srcLen <= 0 || !handle) {
    const int32_t len = std::max(srcLen, 0);
    if (dstSize < len) {
      *outLen = 0;
      return 4;
    }
    // memmove, because dst and src may overlap.
    if (len && dst != src) std::memmove(dst, src, static_cast<size_t>(len));
    *outLen = len;
    if (countingOn()) {
      if (ccCharCount) ccCharCount += len;
      if (ccUniCharCount) ccUniCharCount += len;
      // The bytes have been copied and *outLen is set even though the answer is 3.
      if (!handle) return 3;
    }
    return 0;
  }
  const int k = baseKind(handle);
  // Conversions that do not go byte for byte read from a copy when they
  // convert in place; the check compares with the input as it was.
  const bool inPlace = k != 1 && dst < src + srcLen && src < dst + dstSize;
  // The kinds compared here; kind 1 and kind 7 do their check inside tableConvert and twoStep.
  const bool compare = ccCheck && (k == 3 || k == 4 || k == 19 || k == 20 || k == 51);
  std::vector<uint8_t> copy;
  if (inPlace || compare) {
    copy.assign(src, src + srcLen);
    // From here on src is the saved input, for the conversion and for the comparison below.
    src = copy.data();
  }
  int16_t rc = dispatch(dst, dstSize, src, srcLen, handle, outLen);
  // Failures keep their code; only a finished conversion can turn into -3.
  if (ccCheck && (rc == 0 || rc == -2)) {
    // Compared over the output's length; a longer output has no input bytes
    // to match and counts as changed.
    if (compare && (*outLen > srcLen ||
                    (*outLen > 0 && std::memcmp(dst, src, static_cast<size_t>(*outLen)) != 0)))
      rc = -3;
    else if (k >= 21 && k <= 28 && *outLen > 0)
      rc = -3;
  }
  return rc;
}

// Check mode is off afterwards, whatever it was before the call.
int16_t ccConvertBytesCheck(uint8_t* dst, int32_t dstSize, const uint8_t* src,
                            int32_t srcLen, ccConvHandle handle, int32_t* outLen) {
  ccCheck = 1;
  const int16_t rc = ccConvertBytes(dst, dstSize, src, srcLen, handle, outLen);
  ccCheck = 0;
  return rc;
}

// Both counters start from the same value and a conversion may advance either one, so the larger
// is the one that counted.
int32_t ccCount(int32_t n) {
  const int32_t a = ccCharCount;
  const int32_t b = ccUniCount(n);
  ccCharCount = n;
  return std::max(a, b);
}

int16_t ccConvertBytesCount(uint8_t* dst, int32_t dstSize, const uint8_t* src,
                            int32_t srcLen, ccConvHandle handle, int32_t* outLen,
                            int32_t* chars) {
  // Counting starts at 1 because 0 means off. Three bytes through a table bring the counter to 4,
  // and *chars gets 3.
  ccCount(1);
  const int16_t rc = ccConvertBytes(dst, dstSize, src, srcLen, handle, outLen);
  const int32_t counted = ccCount(0);
  if (chars) *chars = counted - 1;
  return rc;
}

// ---- wrappers -----------------------------------------------------------------------

int16_t ccConvertString(char* buffer, ccConvHandle handle) {
  if (!handle || !buffer) return 0;
  const auto len = static_cast<int32_t>(std::strlen(buffer) + 1);
  auto* p = reinterpret_cast<uint8_t*>(buffer);
  int32_t out = 0;
  // The terminator is converted along with the text, and the room is the string's own length, so
  // text that would grow ends with result 4.
  const int16_t rc = ccConvertBytes(p, len, p, len, handle, &out);
  if (rc == 4) p[len - 1] = 0;
  return rc;
}

int16_t ccConvertCopy(char* dst, const char* src, ccConvHandle handle) {
  if (!handle) {
    std::strcpy(dst, src);
    return 0;
  }
  // The input length, terminator included, also serves as the room in dst for the kinds that go
  // through ccConvertBytes. Output that outgrows it is cut and terminated within len bytes.
  const auto len = static_cast<int32_t>(std::strlen(src) + 1);
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  auto* d = reinterpret_cast<uint8_t*>(dst);
  const int k = baseKind(handle);
  if (k == 1) {
    const uint8_t* t = tableOf(handle);
    // The terminator goes through the table too, so the copy ends properly only if the table maps
    // 0 to 0.
    for (int32_t i = 0; i < len; ++i) d[i] = t[s[i]];
    return 0;
  }
  if (k == 3 || k == 4 || k == 7 || (k >= 17 && k <= 24) || k == 50 || k == 51 || k == 81 ||
      k == 89) {
    int32_t out = 0;
    const int16_t rc = ccConvertBytes(d, len, s, len, handle, &out);
    if (rc == 4) d[std::min(out, len - 1)] = 0;
    return rc;
  }
  // A kind this copy cannot convert: empty, and 3 as ccConvertBytes answers
  // for a kind it does not know, so that the caller cannot take the empty
  // text for a converted one.
  dst[0] = '\0';
  return 3;
}

int16_t ccConvCopyLen(char* dst, const char* src, int32_t n, ccConvHandle handle) {
  if (n < 0) n = 0;
  if (!handle) {
    // Without a handle the copy stops at a zero byte and gets a terminator. The converting paths
    // below take all n bytes, zeros included, and append nothing.
    const size_t len = strnlen(src, static_cast<size_t>(n));
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return 0;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  auto* d = reinterpret_cast<uint8_t*>(dst);
  const int k = baseKind(handle);
  if (k == 1) {
    const uint8_t* t = tableOf(handle);
    for (int32_t i = 0; i < n; ++i) d[i] = t[s[i]];
    return 0;
  }
  if (k == 3 || k == 4 || k == 19 || k == 20 || k == 22 || k == 51) {
    int32_t out = 0;
    // The output length is not passed on, so the caller learns only the result code.
    return ccConvertBytes(d, n, s, n, handle, &out);
  }
  // As ccConvertCopy: an unconvertible kind answers 3, like ccConvertBytes.
  dst[0] = '\0';
  return 3;
}

int16_t ccConvBuf(char* buffer, ccConvHandle handle, int32_t n) {
  auto* p = reinterpret_cast<uint8_t*>(buffer);
  int32_t out = 0;
  // The room is n bytes, so a conversion that needs more answers 4. The new length is not
  // reported.
  return ccConvertBytes(p, n, p, n, handle, &out);
}

uint8_t ccConvertChar(uint8_t byte, ccConvHandle handle) {
  if (!handle) return byte;
  switch (baseKind(handle)) {
    case 1: return tableOf(handle)[byte];
    // Kinds 3 and 4 work on characters of up to two bytes, which one byte cannot carry, so a
    // message is issued and 0 returned.
    case 3: msgd("Conversion from SHIFT-JIS to EUCJIS"); return 0;
    case 4: msgd("Conversion from EUCJIS to SHIFT-JIS"); return 0;
    default: return byte;
  }
}

int16_t ccConvertWide(uint16_t* out, uint16_t character, ccConvHandle handle) {
  if (!handle) {
    *out = character;
    return 0;
  }
  uint8_t in[2];
  int32_t inLen = 0;
  // The high byte goes first, as in the text itself: 0x82A0 is sent as 82 A0, and under kind 3
  // comes back as A4 A2, giving 0xA4A2.
  if (character > 255) in[inLen++] = static_cast<uint8_t>(character >> 8);
  in[inLen++] = static_cast<uint8_t>(character);
  uint8_t area[3] = {};
  int32_t n = 0;
  const int16_t rc = ccConvertBytes(area, 3, in, inLen, handle, &n);
  // On failure *out keeps its old value.
  if (rc != 0 && rc != -2) return rc;
  if (n == 1) *out = area[0];
  else if (n == 2) *out = static_cast<uint16_t>(area[0] << 8 | area[1]);
  else return 3;
  return rc;
}

int16_t ccConvertLong(uint32_t* out, uint32_t character, ccConvHandle handle) {
  if (!handle) {
    *out = character;
    return 0;
  }
  const int k = baseKind(handle);
  // Two steps read what the first leg reads and write what the second leg writes, so the layout of
  // the value is taken from the legs. With a missing leg the kind stays 7, which is treated as
  // plain bytes.
  const int srcKind = k == 7 && legOf(handle, 0) ? baseKind(legOf(handle, 0)) : k;
  const int tgtKind = k == 7 && legOf(handle, 1) ? baseKind(legOf(handle, 1)) : k;
  uint8_t in[4];
  int32_t inLen = 0;
  if ((srcKind == 23 || srcKind == 27 || srcKind == 30) && character <= 0xFFFF) {
    const auto unit = static_cast<uint16_t>(character);
    std::memcpy(in, &unit, 2);
    inLen = 2;
  } else if (srcKind == 23 || srcKind == 27 || srcKind == 30 || srcKind == 25 || srcKind == 28) {
    std::memcpy(in, &character, 4);
    inLen = 4;
  } else {
    // Uses as few bytes as the value needs, highest first, but at least one, so that 0 is sent as
    // a single zero byte.
    int bytes = 1;
    while (bytes < 4 && (character >> (8 * bytes)) != 0) ++bytes;
    for (int i = 0; i < bytes; ++i) in[inLen++] = static_cast<uint8_t>(character >> (8 * (bytes - 1 - i)));
  }
  uint8_t area[16] = {};
  int32_t n = 0;
  const int16_t rc = ccConvertBytes(area, sizeof area, in, inLen, handle, &n);
  if (rc != 0 && rc != -2) return rc;
  // These targets write 16-bit units in memory order. A surrogate pair is packed with its first
  // unit on top: D83D and DE00 give 0xD83DDE00.
  if (tgtKind == 24 || tgtKind == 28 || tgtKind == 29) {
    uint16_t u0 = 0, u1 = 0;
    if (n != 2 && n != 4) return 3;
    std::memcpy(&u0, area, 2);
    if (n == 4) std::memcpy(&u1, area + 2, 2);
    *out = n == 4 ? (uint32_t{u0} << 16 | u1) : u0;
  } else if (tgtKind == 26 || tgtKind == 27) {
    if (n != 4) return 3;
    std::memcpy(out, area, 4);
  } else {
    // Byte-oriented output is packed first byte highest; more than four bytes would not fit in
    // *out.
    if (n < 1 || n > 4) return 3;
    uint32_t v = 0;
    for (int32_t i = 0; i < n; ++i) v = v << 8 | area[i];
    *out = v;
  }
  return rc;
}

// ---- SHIFT-JIS and EUC --------------------------------------------------------------

void sjis2jis(uint8_t s1, uint8_t s2, uint8_t* j1, uint8_t* j2) {
  // A lead byte covers two JIS rows, and a trail byte below 0x9F selects the lower, odd one. 82 A0
  // gives row 0x24 and cell 0x22. The two constants join the lead ranges: 9F ends at row 0x5E and
  // E0 starts at 0x5F.
  int a = s1 < 0xA0 ? 2 * s1 - 0xE0 : 2 * s1 - 0x160;
  if (s2 < 0x9F) --a;
  // Trail bytes skip 0x7F, hence the separate offsets: 7E gives 0x5F and 80 gives 0x60.
  const int b = s2 >= 0x9F ? s2 - 0x7E : (s2 >= 0x80 ? s2 - 0x20 : s2 - 0x1F);
  *j1 = static_cast<uint8_t>(a);
  *j2 = static_cast<uint8_t>(b);
}

// The inverse of sjis2jis: 24 22 gives 82 A0. Both bytes are expected in the range 0x21 to 0x7E.
void jis2sjis(uint8_t j1, uint8_t j2, uint8_t* s1, uint8_t* s2) {
  *s1 = static_cast<uint8_t>((j1 + 1) / 2 + (j1 < 0x5F ? 0x70 : 0xB0));
  // The step from 0x1F to 0x20 leaves out trail byte 0x7F.
  if (j1 & 1) *s2 = static_cast<uint8_t>(j2 + (j2 < 0x60 ? 0x1F : 0x20));
  else *s2 = static_cast<uint8_t>(j2 + 0x7E);
}

namespace {

// The gap between the two ranges holds the half-width katakana, which are single bytes.
bool sjisLead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); }

}  // namespace

int16_t ccSJIS2EUCBytes(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                        int32_t* outLen) {
  int32_t o = 0;
  for (int32_t i = 0; i < srcLen; ++i) {
    const uint8_t c = src[i];
    uint8_t out[2];
    int need = 1;
    if (sjisLead(c)) {
      // A lead byte at the very end has no partner: the answer is 3, and *outLen covers the
      // characters before it.
      if (i + 1 >= srcLen) {
        *outLen = o;
        return 3;
      }
      const uint8_t c2 = src[++i];
      need = 2;
      if (c2 >= 0x40 && c2 <= 0xFC) {
        sjis2jis(c, c2, &out[0], &out[1]);
        // EUC is the JIS pair with the top bit of both bytes set.
        out[0] = static_cast<uint8_t>(out[0] + 0x80);
        out[1] = static_cast<uint8_t>(out[1] + 0x80);
      } else {
        // A pair whose second byte is out of range is passed through unchanged, as two bytes.
        out[0] = c;
        out[1] = c2;
      }
    } else if (c >= 0xA1 && c <= 0xDF) {
      out[0] = 0x8E;
      out[1] = c;
      need = 2;
    } else {
      out[0] = c;
    }
    // Room is checked for the whole character, so the output never ends in half of one.
    if (dstSize - o < need) {
      *outLen = o;
      return 4;
    }
    for (int k = 0; k < need; ++k) dst[o++] = out[k];
  }
  *outLen = o;
  return 0;
}

int16_t ccEUC2SJISBytes(uint8_t* dst, int32_t dstSize, const uint8_t* src, int32_t srcLen,
                        int32_t* outLen) {
  int32_t o = 0;
  for (int32_t i = 0; i < srcLen; ++i) {
    const uint8_t c = src[i];
    uint8_t out[2];
    int need = 1;
    if ((c >= 0xA1 && c <= 0xFE) || c == 0x8E) {
      if (i + 1 >= srcLen) {
        *outLen = o;
        return 3;
      }
      const uint8_t c2 = src[++i];
      // A katakana pair loses its 0x8E prefix, so this direction can shorten the text: 8E B1
      // becomes B1.
      if (c == 0x8E && c2 >= 0xA1 && c2 <= 0xDF) {
        out[0] = c2;
      } else if (c != 0x8E && c2 >= 0xA1 && c2 <= 0xFE) {
        jis2sjis(static_cast<uint8_t>(c - 0x80), static_cast<uint8_t>(c2 - 0x80), &out[0], &out[1]);
        need = 2;
      } else {
        out[0] = c;
        out[1] = c2;
        need = 2;
      }
    } else {
      out[0] = c;
    }
    if (dstSize - o < need) {
      *outLen = o;
      return 4;
    }
    for (int k = 0; k < need; ++k) dst[o++] = out[k];
  }
  *outLen = o;
  return 0;
}

int32_t ccSJISKanaBytes(const uint8_t* text, int32_t n) {
  int32_t count = 0;
  for (int32_t i = 0; i < n && text[i]; ++i) {
    // The trail byte is skipped because it may itself lie in the katakana range: 82 A0 B1 counts
    // one, not two.
    if (sjisLead(text[i])) ++i;
    else if (text[i] >= 0xA1 && text[i] <= 0xDF) ++count;
  }
  return count;
}

int32_t ccEUCKanaBytes(const uint8_t* text, int32_t n) {
  int32_t count = 0;
  for (int32_t i = 0; i < n && text[i]; ++i) {
    if (text[i] == 0x8E) {
      if (i + 1 < n && text[i + 1] >= 0xA1 && text[i + 1] <= 0xDF) ++count;
      // The byte after 0x8E is passed over whether or not it was counted, which keeps the scan on
      // character boundaries.
      ++i;
    } else if (text[i] >= 0xA1 && text[i] <= 0xFE) {
      ++i;
    }
  }
  return count;
}

}  // namespace dak
