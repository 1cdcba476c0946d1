// Initial values and type names for the metaschema writer (fminpt.h).
#include "client/fminpt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace dak {

namespace {

// Succeeds only when strtoll consumes the whole text and the value lies in lo..hi, and *v is
// written only then. Leading blanks and a plus sign pass because strtoll takes them, so " +12"
// reads as 12, while "12 " and "1.0" are refused.
bool integer(const char* s, int64_t lo, int64_t hi, int64_t* v) {
  if (s == nullptr || *s == '\0') return false;
  // strtoll sets errno on overflow but never clears it, so a leftover error would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// The word before or after the '/' of a logical format.
bool formatWord(const char* format, bool second, const char* text) {
  if (format == nullptr) return false;
  const char* slash = std::strchr(format, '/');
  if (slash == nullptr) return false;
  const std::string word = second ? std::string(slash + 1) : std::string(format, slash);
  // An empty word never matches, so an empty text is not taken for the blank side of a format such
  // as "yes/".
  return !word.empty() && strcasecmp(word.c_str(), text) == 0;
}

}  // namespace

// Callers must test the result before reading *out: a failure may leave it untouched, reset, or
// with only its type set.
int fminpt(int32_t dtype, const char* text, const char* format, int32_t decimals,
           recFieldValue* out, std::string* storage) {
  if (out == nullptr || storage == nullptr || text == nullptr) return 2;
  *out = recFieldValue{};
  // Tested ahead of the switch, so types the switch refuses still accept "?", and a character
  // value can never be a literal question mark.
  if (std::strcmp(text, "?") == 0) {
    // The row type does not matter for the unknown value; LONG stores it.
    out->type = REC_LONG;
    out->indicator = REC_UNKNOWN;
    return 0;
  }
  int64_t v = 0;
  switch (dtype) {
    case 1: case 8: case 31:  // character, raw, fixchar
      *storage = text;
      out->type = REC_BYTES;
      // This points into the string's own buffer, so changing *storage later would invalidate the
      // value.
      out->value.text.pbytes = reinterpret_cast<uint8_t*>(storage->data());
      out->value.text.size = uint32_t(storage->size());
      out->value.text.length = uint32_t(storage->size());
      return 0;
    case 3: {  // logical
      out->type = REC_BOOL;
      // With format "male/female", "Female" fails this test and matches the second word below,
      // giving 0.
      if (strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0 || formatWord(format, false, text))
        out->value.byteValue = 1;
      else if (strcasecmp(text, "no") == 0 || strcasecmp(text, "false") == 0 || formatWord(format, true, text))
        out->value.byteValue = 0;
      else
        return 2;
      return 0;
    }
    case 4:  // integer
      if (!integer(text, INT32_MIN, INT32_MAX, &v)) return 2;
      out->type = REC_LONG;
      out->value.longValue = int32_t(v);
      return 0;
    case 21:  // byte
      if (!integer(text, INT8_MIN, INT8_MAX, &v)) return 2;
      out->type = REC_TINY;
      out->value.tinyValue = int8_t(v);
      return 0;
    case 22:  // short
      if (!integer(text, INT16_MIN, INT16_MAX, &v)) return 2;
      out->type = REC_SMALL;
      out->value.shortValue = int16_t(v);
      return 0;
    case 7: case 41:  // recid, int64
      if (!integer(text, INT64_MIN, INT64_MAX, &v)) return 2;
      out->type = REC_LONG64;
      out->value.long64Value = v;
      return 0;
    case 32:  // bigint
      if (!integer(text, INT64_MIN, INT64_MAX, &v)) return 2;
      out->type = REC_BIG;
      // The two halves keep the 64-bit pattern: 4294967298 gives high 1 and low 2, and -1 gives -1
      // in both.
      out->value.big.low = int32_t(uint32_t(uint64_t(v)));
      out->value.big.high = int32_t(v >> 32);
      return 0;
    case 24: case 25: {  // float, double
      errno = 0;
      char* end = nullptr;
      const double d = std::strtod(text, &end);
      if (errno != 0 || end == text || *end != '\0') return 2;
      if (dtype == 24) {
        out->type = REC_FLOAT;
        out->value.floatValue = float(d);
      } else {
        out->type = REC_DOUBLE;
        out->value.doubleValue = d;
      }
      return 0;
    }
    case 5: {  // decimal: [-]digits[.digits]
      const char* p = text;
      bool negative = false;
      if (*p == '-') {
        negative = true;
        ++p;
      }
      // Holds digit values 0 to 9, not ASCII characters: "-12.50" becomes the bytes 1, 2, 5, 0
      // with scale 2 and sign 0.
      std::string digits;
      int scale = 0;
      bool point = false;
      for (; *p; ++p) {
        if (*p == '.' && !point) {
          point = true;
          continue;
        }
        if (*p < '0' || *p > '9') return 2;
        digits.push_back(char(*p - '0'));
        if (point) ++scale;
      }
      // Leading zeros count towards the 50, which also keeps both counts within uint8_t. A lone
      // "-" or "." ends here, while "5." passes with scale 0.
      if (digits.empty() || digits.size() > 50) return 2;
      // Excess places are refused, not rounded, even when they are zeros: "1.250" fails with
      // decimals 2.
      if (decimals >= 0 && scale > decimals) return 2;
      *storage = digits;
      out->type = REC_DECIMAL;
      out->value.decimal.sign = negative ? 0 : 1;
      out->value.decimal.digits = uint8_t(digits.size());
      out->value.decimal.scale = uint8_t(scale);
      out->value.decimal.pdigits = reinterpret_cast<uint8_t*>(storage->data());
      return 0;
    }
    default:
      // Dates, times and timestamps wait for the date reader of the client
      // layer; large objects have no initial value.
      return 2;
  }
}

// Returns string literals, so the result is never null and needs no freeing. Codes 21, 22, 24, 25,
// 31 and 32, which fminpt reads, have no name here and give the empty text.
const char* fmtype(int32_t code) {
  switch (code) {
    case 1: return "character";
    case 2: return "date";
    case 3: return "logical";
    case 4: return "integer";
    case 5: return "decimal";
    case 7: return "recid";
    case 8: return "raw";
    case 10: return "handle";
    case 11: return "memptr";
    case 13: return "rowid";
    case 14: return "com-handle";
    case 18: return "blob";
    case 19: return "clob";
    case 20: return "xlob";
    case 34: return "datetime";
    case 39: return "longchar";
    case 40: return "datetime-tz";
    case 41: return "int64";
    case 42: return "quorvane.lang.object";
    default: return "";
  }
}

}  // namespace dak
