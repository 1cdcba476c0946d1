// Validating large-object text and cutting it at character boundaries
// (lobconv.h). Every walk stays inside [text, text + length) or
// [start, last]; UTF-8 is read with the strict decoder of utf8.h.
#include <cstdint>

#include "codepage/lobconv.h"
#include "codepage/utf8.h"

namespace dak {

namespace {

int trailing(const cpAttrib* cp, uint8_t b) { return cp->leadByte[b] & LB_TRAILMASK; }

// UTF-16: the high-order byte of each unit decides; surrogates pair.
int validateUtf16(const uint8_t* t, int32_t length, int bigEndian, int32_t* count) {
  bool pending = false;  // a high surrogate waits for its low one
  const int hiAt = bigEndian ? 0 : 1;
  for (int32_t i = 0; i + 1 < length; i += 2) {
    const uint8_t hi = t[i + hiAt];
    const uint8_t lo = t[i + 1 - hiAt];
    if (hi == 0 && lo == 0) return pending ? -29 : -27;
    if (hi >= 0xDC && hi <= 0xDF) {
      if (!pending) return -28;
      pending = false;
      ++*count;
      continue;
    }
    if (pending) return -29;
    if (hi >= 0xD8 && hi <= 0xDB) {
      pending = true;
      continue;
    }
    ++*count;
  }
  // A pair or a unit cut by the end.
  return pending || (length & 1) ? -29 : 0;
}

// UCS-4: one character per 32-bit unit, none above U+10FFFF. Surrogates
// as the UCS-4 readers take them: a high and a low one in consecutive
// units are one character, any other is none (the codes as for UTF-16).
int validateUcs4(const uint8_t* t, int32_t length, int bigEndian, int32_t* count) {
  bool pending = false;  // a high surrogate waits for its low one
  for (int32_t i = 0; i + 3 < length; i += 4) {
    const uint8_t* u = t + i;
    const uint32_t v = bigEndian ? uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | u[2] << 8 | u[3]
                                 : uint32_t{u[3]} << 24 | uint32_t{u[2]} << 16 | u[1] << 8 | u[0];
    if (v == 0) return pending ? -29 : -27;
    if (v >= 0xDC00 && v <= 0xDFFF) {
      if (!pending) return -28;
      pending = false;
      ++*count;
      continue;
    }
    if (pending) return -29;
    if (v > 0x10FFFF) return -26;
    if (v >= 0xD800 && v <= 0xDBFF) {
      pending = true;
      continue;
    }
    ++*count;
  }
  return pending || (length & 3) ? -29 : 0;
}

// UTF-8, strictly: a bad form is -26 (counting goes on past its first
// byte), a form cut by the end -29, a zero byte -27.
int validateUtf8(const uint8_t* t, int32_t length, int32_t* count) {
  const uint8_t* end = t + length;
  uint32_t cp = 0;
  if (ccUtf8Decode(t, end, &cp) < 0) return -26;  // cannot start a character
  int rc = 0;
  for (const uint8_t* p = t; p < end;) {
    const int n = ccUtf8Decode(p, end, &cp);
    if (n == 0) return rc ? rc : -29;
    if (n < 0 || cp > 0x10FFFF) {
      if (!rc) rc = -26;
      ++p;
      continue;
    }
    if (cp == 0) return -27;
    ++*count;
    p += n;
  }
  return rc;
}

// Other multi-byte pages, by their lead-byte and trail-byte tables.
int validateTables(const cpAttrib* cp, const uint8_t* t, int32_t length, int32_t* count) {
  int rc = 0;
  for (int32_t i = 0; i < length;) {
    if (t[i] == 0) return -27;
    const int n = trailing(cp, t[i]);
    if (i + n >= length) {
      if (!rc) rc = -29;
      break;
    }
    int j = 1;
    while (j <= n && cp->trailByte[t[i + j]] != 0) ++j;
    ++*count;
    if (j <= n && !rc) rc = -26;
    i += j;  // past the character, or on to its first unmarked byte
  }
  return rc;
}

}  // namespace

int ccValidateString(const uint8_t* text, int32_t length, const cpAttrib* cp, int bigEndian,
                     int32_t* chars) {
  int32_t count = 0;
  int rc = 0;
  if (length > 0 && text) {
    const uint16_t flags = cp ? cp->flags : 0;
    if (flags & CP_UTF16) {
      rc = validateUtf16(text, length, bigEndian, &count);
    } else if (flags & CP_UCS4) {
      rc = validateUcs4(text, length, bigEndian, &count);
    } else if ((flags & CP_MULTIBYTE) && (flags & CP_UTF8)) {
      rc = validateUtf8(text, length, &count);
    } else if (flags & CP_MULTIBYTE) {
      rc = validateTables(cp, text, length, &count);
    } else {
      while (count < length && text[count] != 0) ++count;
      if (count < length) rc = -27;
    }
  }
  if (chars) *chars = count;
  return rc;
}

int ccLastCharacter(const cpAttrib* cp, const uint8_t* start, const uint8_t* last,
                    int bigEndian) {
  if (!cp || !start || !last || last < start) return 0;
  const int64_t n = last - start + 1;
  // A one-byte buffer is cut by the same rules: a lead byte alone is a
  // character cut short, half a unit cannot be cut.
  if (!(cp->flags & CP_MULTIBYTE)) return 0;
  int64_t answer = 0;
  if (cp->flags & CP_UTF16) {
    if (n & 1) return -1;
    const uint8_t firstHi = bigEndian ? start[0] : start[1];
    if (firstHi >= 0xDC && firstHi <= 0xDF) return -1;
    const uint8_t lastHi = bigEndian ? last[-1] : last[0];
    return lastHi >= 0xD8 && lastHi <= 0xDB ? 2 : 0;
  }
  if (cp->flags & CP_UCS4) {
    // Whole units, and a high surrogate unit waits for its low one, as in
    // UTF-16 (the UCS-4 readers take the two as one character).
    if (n < 4) return -1;
    auto unit = [&](const uint8_t* u) {
      return bigEndian ? uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | u[2] << 8 | u[3]
                       : uint32_t{u[3]} << 24 | uint32_t{u[2]} << 16 | u[1] << 8 | u[0];
    };
    const uint32_t first = unit(start);
    if (first >= 0xDC00 && first <= 0xDFFF) return -1;
    const int64_t partial = n % 4;
    const uint32_t lastWhole = unit(start + (n - partial - 4));
    return static_cast<int>(lastWhole >= 0xD800 && lastWhole <= 0xDBFF ? partial + 4 : partial);
  }
  if (cp->flags & CP_FOURBYTE) {
    // Back over bytes that may belong to a longer character, to a byte
    // that ends one; then forward by characters.
    int64_t from = n - 1;
    while (from >= 0 && (trailing(cp, start[from]) != 0 || cp->trailByte[start[from]] == 2))
      --from;
    for (int64_t i = from + 1; i < n;) {
      int len = 1;
      if (trailing(cp, start[i]) != 0) len = (i + 1 < n && cp->trailByte[start[i + 1]] == 2) ? 4 : 2;
      if (n - i < len) {
        answer = n - i;
        break;
      }
      i += len;
    }
  } else if (cp->flags & CP_UTF8) {
    // A form is at most six bytes: five continuation bytes back at most.
    const uint8_t* q = last;
    for (int k = 0; k < 5 && q > start && (*q & 0xC0) == 0x80; ++k) --q;
    const int64_t following = last - q;
    if ((*q & 0xC0) != 0x80 && following < ccUtf8Trailing(*q)) answer = following + 1;
  } else {
    // Forward from the start by the lead-byte table: exact for characters
    // of any length.
    for (const uint8_t* q = start; q <= last;) {
      const int len = 1 + trailing(cp, *q);
      if (last - q + 1 < len) {
        answer = last - q + 1;
        break;
      }
      q += len;
    }
  }
  return answer > n ? -1 : static_cast<int>(answer);
}

}  // namespace dak
