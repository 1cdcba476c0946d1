// Character counts, byte counts, display columns and boundary repair over
// text in the session code page, and the string-attribute parser.
#include "runtime/charmeasure.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace dak {

namespace {

using u8 = unsigned char;

// Converts between bytes, characters and display columns and finds where text can be cut without
// splitting a character. The encoding comes from one of three places: a cpAttrib record, either
// the session's or one passed in, for counts and byte totals; the globals isDbcs and isUtf8,
// together with the session record, for columns; and an explicit argument for utCharAdjust and the
// two offset functions that call it first. Columns of multibyte characters go through mbWidth,
// which uses utUtf8Width and the range tables for UTF-8 and the lead-byte table otherwise.
// utConvStrAttr stands apart and parses a short attribute text into a record.
inline u8 ub(char c) { return static_cast<u8>(c); }

// A null record counts as single-byte, which lets the functions below take pGlobCpAttrib without
// checking it first.
bool isMb(const cpAttrib* r) { return r && (r->flags & CP_MULTIBYTE); }
int lbOf(const cpAttrib* r, u8 c) {
  // The mask leaves only the trail-byte count; the same table entry carries other flags, such as
  // LB_NARROW.
  return isMb(r) ? (r->leadByte[c] & LB_TRAILMASK) : 0;
}

// Bytes of the character at s, stopping at a NUL inside it.
int charLen(const cpAttrib* r, const char* s) {
  int t = lbOf(r, ub(*s));
  int len = 1;
  while (t-- > 0 && s[len] != '\0') ++len;
  return len;
}

// Copied with memcpy because the text may start at an odd address. The unit is read in the byte
// order of the host, unlike in highByte, where the caller states the order.
uint16_t load16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool highSur(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool lowSur(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isCont(u8 c) { return (c & 0xC0) == 0x80; }

// Bytes before the NUL, reading no further than `limit` bytes.
int boundedLen(const char* s, int limit) {
  // The limit is tested before the byte is read, so a buffer without a NUL is fine as long as it
  // holds limit bytes.
  int i = 0;
  while (i < limit && s[i] != '\0') ++i;
  return i;
}

struct Range {
  uint32_t lo, hi;
};

constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x303E},
    {0x3041, 0x4DB5}, {0x4E00, 0xD7FF}, {0xF900, 0xFA64},
    {0xFE30, 0xFE6B}, {0xFF01, 0xFF60}, {0x20000, 0x3FFFD}};

constexpr Range kZeroWidth[] = {
    {0x0300, 0x034E}, {0x0360, 0x0362}, {0x0483, 0x0486}, {0x0488, 0x0489},
    {0x0591, 0x05A1}, {0x05A3, 0x05B9}, {0x05BB, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C4}, {0x064B, 0x0655}, {0x0670, 0x0670},
    {0x06D6, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F},
    {0x0711, 0x0711}, {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x0901, 0x0903},
    {0x093C, 0x093C}, {0x093E, 0x094D}, {0x0951, 0x0954}, {0x0962, 0x0963},
    {0x0981, 0x0983}, {0x09BC, 0x09BC}, {0x09BE, 0x09C4}, {0x09C7, 0x09C8},
    {0x09CB, 0x09CD}, {0x09D7, 0x09D7}, {0x09E2, 0x09E3}, {0x0A02, 0x0A02},
    {0x0A3C, 0x0A3C}, {0x0A3E, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D},
    {0x0A70, 0x0A71}, {0x0A81, 0x0A83}, {0x0ABC, 0x0ABC}, {0x0ABE, 0x0AC5},
    {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACD}, {0x0B01, 0x0B03}, {0x0B3C, 0x0B3C},
    {0x0B3E, 0x0B43}, {0x0B47, 0x0B48}, {0x0B4B, 0x0B4D}, {0x0B56, 0x0B57},
    {0x0B82, 0x0B83}, {0x0BBE, 0x0BC2}, {0x0BC0, 0x0BC0}, {0x0BC6, 0x0BC8},
    {0x0BCA, 0x0BCD}, {0x0BD7, 0x0BD7}, {0x0C01, 0x0C03}, {0x0C3E, 0x0C44},
    {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0C82, 0x0C83},
    {0x0CBE, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCD}, {0x0CD5, 0x0CD6},
    {0x0D02, 0x0D03}, {0x0D3E, 0x0D43}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4D},
    {0x0D57, 0x0D57}, {0x0D82, 0x0D83}, {0x0DCA, 0x0DCA}, {0x0DCF, 0x0DD4},
    {0x0DD6, 0x0DD6}, {0x0DD8, 0x0DDF}, {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9},
    {0x0EBB, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35},
    {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F3E, 0x0F3F}, {0x0F71, 0x0F7E},
    {0x0F71, 0x0F84}, {0x0F86, 0x0F87}, {0x0F90, 0x0F97}, {0x0F99, 0x0FBC},
    {0x0FC6, 0x0FC6}, {0x102C, 0x1032}, {0x1036, 0x1039}, {0x1056, 0x1059},
    {0x17B4, 0x17D3}, {0x180B, 0x180E}, {0x18A9, 0x18A9}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x206A, 0x206F}, {0x20D0, 0x20E3}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xF8F0, 0xF8FF}, {0xFB1E, 0xFB1E}, {0xFE20, 0xFE23},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}};
// Catches a row lost or added by accident when the table is edited; a deliberate change has to
// update the count.
static_assert(std::size(kZeroWidth) == 110);

// A plain linear search, so the tables need neither sorted nor disjoint ranges. Both ends of a
// range are included.
template <size_t N>
bool inRanges(const Range (&r)[N], uint32_t c) {
  for (const Range& x : r)
    if (c >= x.lo && c <= x.hi) return true;
  return false;
}

// These byte values take no column of their own; utColLengthEx2 subtracts one for each, and only
// when the session record is named 620-2533.
bool isThaiMark(u8 c) {
  return c == 0xD1 || (c >= 0xD4 && c <= 0xDA) || (c >= 0xE7 && c <= 0xEE);
}

// Display width of a multibyte character of the session (step 3).
int mbWidth(const char* p) {
  if (isUtf8) return utUtf8Width(p);
  const cpAttrib* r = pGlobCpAttrib;
  // Without the narrow flag a multibyte character takes two columns, whatever its length in bytes.
  return (r && (r->leadByte[ub(*p)] & LB_NARROW)) ? 1 : 2;
}

int charCount(const char* b, int nbytes, const cpAttrib* r) {
  // For single-byte text the byte count is the character count; a negative count is handed back
  // unchanged.
  if (!isMb(r) || nbytes < 0) return nbytes;
  if (r->flags & CP_UTF8) {
    int c = 0;
    for (int i = 0; i < nbytes; ++i)
      if (!isCont(ub(b[i]))) ++c;
    return c;
  }
  if (r->flags & CP_UTF16) {
    const int units = nbytes / 2;
    // Starts from the number of units and takes one off per surrogate pair: 0041 D83D DE00 is
    // three units and gives 2. A zero unit ends the search for pairs but not the count, which
    // already includes the units after it.
    int c = units;
    for (int k = 0; k < units; ++k) {
      const uint16_t u = load16(b + 2 * k);
      if (u == 0) break;
      // A high surrogate in the last unit is taken off too, as its other half lies outside the
      // buffer. Testing for the last unit first keeps the second load16 inside it.
      if (highSur(u) && (k == units - 1 || lowSur(load16(b + 2 * k + 2)))) --c;
    }
    return c;
  }
  if (r->flags & CP_UCS4) {
    const int units = nbytes / 4;
    int c = 0;
    while (c < units && load32(b + 4 * c) != 0) ++c;
    return c;
  }
  int c = 0;
  for (int i = 0; i < nbytes; ++c) {
    const u8 x = ub(b[i]);
    // Bytes below 0x80 advance by one without a look at the table. A character cut by the end
    // still counts once, as i then passes nbytes and the loop stops.
    i += (x & 0x80) ? 1 + (r->leadByte[x] & LB_TRAILMASK) : 1;
  }
  return c;
}

// pos is a byte offset, and it is the caller's task to place it on a character start. Except in
// single-byte text, characters asked for beyond the end of the text still add their minimum size
// to the result.
int totalBytes(const char* s, int pos, int n, const cpAttrib* r) {
  if (!s || n <= 0) return 0;
  const char* p = s + pos;
  if (!isMb(r)) return boundedLen(p, n);
  if (r->flags & CP_UTF16) {
    int extra = 0;
    for (int k = 0, chars = 0; chars < n; ++chars) {
      const uint16_t u = load16(p + 2 * k);
      if (u == 0) break;
      if (highSur(u) && lowSur(load16(p + 2 * k + 2))) {
        // Two extra bytes for the second half of the pair, on top of the two that 2 * n allows for
        // each character.
        extra += 2;
        k += 2;
      } else {
        ++k;
      }
    }
    return 2 * n + extra;
  }
  if (r->flags & CP_UCS4) return 4 * n;
  int sum = 0;
  for (int chars = 0; chars < n && *p != '\0'; ++chars) {
    const int len = charLen(r, p);
    // Sums only the bytes beyond the first of each character; n adds the first ones. One 3-byte
    // character before the NUL with n = 5 gives 2 + 5 = 7.
    sum += len - 1;
    p += len;
  }
  return sum + n;
}

// UTF-8: the start of the character that the last byte belongs to when that
// character is incomplete, per the repair rule; -1 when nothing to cut.
int utf8Cut(const u8* b, int len) {
  const int last = len - 1;
  if (!(b[last] & 0x80)) return -1;
  // A lead byte at the very end lacks all its trail bytes, so the cut is at that byte.
  if (bytesFromUTF8[b[last]]) return last;
  for (int k = 1; k <= 3 && last - k >= 0; ++k)
    if (bytesFromUTF8[b[last - k]] == k) return -1;  // complete
  // No lead byte matched its distance from the end, so the nearest one marks the cut. For 61 E2
  // 82, E2 wants two trail bytes but stands one from the end, and the result is 1.
  for (int k = 1; k <= 3 && last - k >= 0; ++k)
    if (bytesFromUTF8[b[last - k]]) return last - k;
  return -1;
}

// The high byte alone tells surrogates apart: D8 to DB is a first half, DC to DF a second half.
uint8_t highByte(const char* unit, int bigEndian) {
  return ub(bigEndian ? unit[0] : unit[1]);
}

}  // namespace

// Number of trail bytes by first byte. Zero also stands for bytes that lead nothing, so utf8Cut
// can use a nonzero entry as its test for a lead byte.
const uint8_t bytesFromUTF8[256] = {
    // 0x00-0xBF: 0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xC0-0xDF: 1
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1,
    // 0xE0-0xEF: 2
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    // 0xF0-0xF4: 3, 0xF5-0xFF: 0
    3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Indexed by trail count; utUtf8Width subtracts the entry to remove the marker bits that its plain
// sum leaves in. For one trail byte these are (0xC0 << 6) + 0x80 = 0x3080.
const uint32_t offsetsFromUTF8[4] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                     0x03C82080u};

// Returns how many bytes belong together and sets ok when they form a multibyte character. On
// failure the offending byte is not included, so the caller resumes with it: E2 41 gives 1 and 41
// is read next. An ASCII byte also gives 1 with ok false, so callers handle ASCII beforehand.
// avail must be at least 1, as the first byte is read unchecked.
size_t utUtf8Piece(const char* s, size_t avail, bool* ok) {
  const u8* p = reinterpret_cast<const u8*>(s);
  const u8 c = p[0];
  int more = 0;
  u8 lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong form
    if (c == 0xED) hi = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong form
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  }
  size_t n = 1;
  for (int k = 0; k < more; ++k, ++n) {
    if (n >= avail) {
      *ok = false;
      return n;
    }
    const u8 b = p[n];
    // Only the second byte has a narrowed range; the later ones may be any continuation byte.
    if (k == 0 ? (b < lo || b > hi) : !isCont(b)) {
      *ok = false;
      return n;
    }
  }
  *ok = more > 0;
  return n;
}

int utCharLength(const char* s) {
  int c = 0;
  // charLen stops at a NUL inside a character, so p cannot step over the terminator.
  for (const char* p = s; *p; ++c) p += charLen(pGlobCpAttrib, p);
  return c;
}

int utCharToByte(const char* s, int n) {
  // Without text each character is taken as one byte, so n comes back unchanged; utByteToChar does
  // the same in reverse.
  if (!s) return n;
  int i = 0;
  for (int c = 0; c < n && s[i] != '\0'; ++c) i += charLen(pGlobCpAttrib, s + i);
  return i;
}

int utByteToChar(const char* b, int nbytes) {
  if (!b) return nbytes;
  int c = 0;
  // Works on a counted buffer and does not stop at a NUL; a character cut by nbytes counts as a
  // whole one.
  for (int i = 0; i < nbytes; ++c) i += 1 + lbOf(pGlobCpAttrib, ub(b[i]));
  return c;
}

int utMinLength(const char* s, int n) { return n <= 0 ? 0 : boundedLen(s, n); }

int utCharCount(const char* b, int nbytes) {
  return charCount(b, nbytes, pGlobCpAttrib);
}

int utCpCharCount(const char* b, int nbytes, const cpAttrib* rec) {
  return charCount(b, nbytes, rec);
}

int utTotalBytes(const char* s, int pos, int n) {
  return totalBytes(s, pos, n, pGlobCpAttrib);
}

int utCpTotalBytes(const char* s, int pos, int n, const cpAttrib* rec) {
  return totalBytes(s, pos, n, rec);
}

int utColLength(const char* s) { return utColLengthEx2(s, 0, -1); }
int utColLengthEx(const char* s, int thai) { return utColLengthEx2(s, thai, -1); }

int utColLengthEx2(const char* s, int thai, int length) {
  if (!s) return 0;
  if (!isDbcs) {
    // In a single-byte session a given length is taken as the column count as it stands, even if a
    // NUL comes earlier.
    int cols = length < 0 ? static_cast<int>(std::strlen(s)) : length;
    if (thai && pGlobCpAttrib &&
        std::strcmp(pGlobCpAttrib->name, "620-2533") == 0) {
      // Only the marks the walk reaches: those after the length would
      // take columns off the text before them.
      const int end = cols;
      for (int i = 0; i < end && s[i] != '\0'; ++i)
        if (isThaiMark(ub(s[i]))) --cols;
    }
    return cols;
  }
  // The walk reads no further than the NUL nor, when one is given, the
  // length.
  const size_t end = length < 0 ? std::strlen(s) : static_cast<size_t>(boundedLen(s, length));
  const u8* x = reinterpret_cast<const u8*>(s);
  int cols = 0;
  if (isUtf8) {
    // A byte run that forms no character (a stray or overlong byte, a
    // surrogate, a character cut short) is one column, and the byte after
    // it is read for what it is: taken by the lead byte's length, it would
    // swallow the text after it.
    for (size_t i = 0; i < end;) {
      if (x[i] < 0x80) {
        ++cols;
        ++i;
        continue;
      }
      bool ok = false;
      const size_t n = utUtf8Piece(s + i, end - i, &ok);
      // A malformed run must not reach utUtf8Width, which trusts the lead byte for the number of
      // bytes to read.
      cols += ok ? utUtf8Width(s + i) : 1;
      i += n;
    }
    return cols;
  }
  for (size_t i = 0; i < end;) {
    // A character cut by the end still counts its columns; its bytes past
    // the end are not read.
    const int trail = lbOf(pGlobCpAttrib, x[i]);
    cols += trail == 0 ? 1 : mbWidth(s + i);
    // i is below end here, so end - i - 1 cannot wrap around; the minimum keeps i from passing
    // end.
    i += 1 + std::min<size_t>(static_cast<size_t>(trail), end - i - 1);
  }
  return cols;
}

int utColumnToBytes(const char* s, int pos, int columns) {
  return utColumnToBytesEx(s, pos, columns, 0);
}
int utColumnToBytes2(const char* s, int pos, int columns) {
  return utColumnToBytesEx(s, pos, columns, 1);
}

// Returns the bytes from pos whose characters fit whole into the given columns. With columns = 3
// and two double-width characters of two bytes each, the second would need column 4, so the result
// is 2.
int utColumnToBytesEx(const char* s, int pos, int columns, int pad) {
  if (columns <= 0) return 0;
  const char* p = s + pos;
  int u = 0, b = 0;
  const bool mb = isDbcs != 0;
  while (p[b] != '\0') {
    if (!mb || lbOf(pGlobCpAttrib, ub(p[b])) == 0) {
      if (u + 1 > columns) break;
      ++u;
      ++b;
      continue;
    }
    const int w = mbWidth(p + b);
    // A zero-width character passes this test even when all columns are used, so combining marks
    // stay with the character before them.
    if (u + w > columns) break;
    u += w;
    b += charLen(pGlobCpAttrib, p + b);
  }
  // Padding counts one byte per missing column, so the result can exceed the text: "ab" with
  // columns = 5 gives 5. It applies only when the text ran out, not when a wide character failed
  // to fit.
  if (pad && p[b] == '\0' && u < columns) b += columns - u;
  return b;
}

int utUtf8Width(const char* p) {
  const u8 first = ub(p[0]);
  if (first == 0) return 0;
  // Lead bytes up to 0xCB reach no further than U+02FF, below the first entry of both range
  // tables, so decoding can be skipped.
  if (first <= 0xCB) return 1;
  const int t = bytesFromUTF8[first];
  uint32_t ch = 0;
  for (int i = 0; i <= t; ++i) {
    if (i > 0 && p[i] == '\0') return 1;  // cut by the terminator
    ch += ub(p[i]);
    if (i < t) ch <<= 6;
  }
  // E4 B8 80 sums to 0xE6E80; less 0xE2080 that is U+4E00, which is in the double-width table and
  // takes 2 columns.
  ch -= offsetsFromUTF8[t];
  if (inRanges(kDoubleWidth, ch)) return 2;
  if (inRanges(kZeroWidth, ch)) return 0;
  return 1;
}

// Returns 1, with *len untouched, when the text starts inside a character; the caller then has to
// start elsewhere. Otherwise it shortens *len so that no split character is left at the end. For
// encodings other than the two handled here *len stays as it is.
int utCharAdjust(const char* b, int encoding, int bigEndian, int* len) {
  if (*len <= 0) return 0;
  const u8* x = reinterpret_cast<const u8*>(b);
  if (encoding == UT_ENC_UTF8) {
    if (isCont(x[0])) return 1;
    const int cut = utf8Cut(x, *len);
    if (cut >= 0) *len = cut;
    return 0;
  }
  if (encoding == UT_ENC_UTF16) {
    if (*len >= 2) {
      const u8 h = highByte(b, bigEndian);
      if (h >= 0xDC && h <= 0xDF) return 1;
    }
    // The odd byte goes first, so that the unit tested next is a whole one. A length of 5 becomes
    // 4, and then 2 if the second unit is the first half of a pair.
    if (*len % 2) --*len;
    if (*len >= 2) {
      const u8 h = highByte(b + *len - 2, bigEndian);
      if (h >= 0xD8 && h <= 0xDB) *len -= 2;
    }
  }
  return 0;
}

// *chars is both input and output: the character offset wanted, then the one reached, which is
// smaller when the text is too short. When the text starts inside a character, 1 is returned and
// neither output is written.
int utGetByteOffset(const char* b, int blen, int encoding, int bigEndian,
                    int* chars, int* offset) {
  int len = blen;
  if (utCharAdjust(b, encoding, bigEndian, &len)) return 1;
  const int want = *chars < 0 ? 0 : *chars;
  if (encoding == UT_ENC_UTF8) {
    int i = 0, c = 0;
    for (; i < len; ++i) {
      if (!isCont(ub(b[i]))) {
        // Stops at the start of the wanted character, so the trail bytes of the one before are
        // already passed. For C3 A9 61 and want = 1 the offset is 2.
        if (c == want) break;
        ++c;
      }
    }
    *chars = c;
    *offset = i;
  } else if (encoding == UT_ENC_UTF16) {
    int i = 0, c = 0;
    while (c < want && i + 1 < len) {
      const u8 h = highByte(b + i, bigEndian);
      i += 2;
      // A pair is counted at its second half, so the loop cannot stop between the halves: with
      // want = 1, D83D DE00 moves i to 4.
      if (!(h >= 0xD8 && h <= 0xDB)) ++c;
    }
    *chars = c;
    *offset = i;
  } else {
    const int v = want < blen ? want : blen;
    *chars = v;
    *offset = v;
  }
  return 0;
}

int utGetCharOffset(const char* b, int encoding, int bigEndian, int* len,
                    int* chars) {
  // Also shortens the caller's *len, so the count and the length agree on the same whole
  // characters.
  if (utCharAdjust(b, encoding, bigEndian, len)) return 1;
  int c = 0;
  if (encoding == UT_ENC_UTF8) {
    for (int i = 0; i < *len; ++i)
      if (!isCont(ub(b[i]))) ++c;
  } else if (encoding == UT_ENC_UTF16) {
    for (int i = 0; i + 1 < *len; i += 2) {
      const u8 h = highByte(b + i, bigEndian);
      if (!(h >= 0xD8 && h <= 0xDB)) ++c;
    }
  } else {
    c = *len;
  }
  *chars = c;
  return 0;
}

// Accepts one number and letters in any order, with at most one of L, R, C and T and at most one
// U, in either case. It returns -1 for anything else and writes to rec only once the whole text
// has been accepted.
int utConvStrAttr(utStrAttr* rec, const char* text) {
  uint32_t width = 0;
  bool haveNumber = false, letterAfterNumber = false, sawU = false;
  int code = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    const u8 c = ub(*p);
    if (c >= '0' && c <= '9') {
      // The digits must stand together: "L10" and "10L" pass, "1L0" does not.
      if (letterAfterNumber) return -1;
      width = width * 10 + (c - '0');
      // Checked after each digit, so width is at most 0xFFFF before the next multiplication and
      // cannot overflow 32 bits.
      if (width > 0xFFFF) return -1;  // would not fit the record
      haveNumber = true;
      continue;
    }
    int letter = 0;
    switch (c) {
      case 'L': case 'l': letter = 1; break;
      case 'R': case 'r': letter = 2; break;
      case 'C': case 'c': letter = 3; break;
      case 'T': case 't': letter = 4; break;
      case 'U': case 'u':
        if (sawU) return -1;
        sawU = true;
        break;
      default: return -1;
    }
    if (letter) {
      if (code) return -1;
      code = letter;
    }
    if (haveNumber) letterAfterNumber = true;
  }
  // Empty or null text is not an error, but the record is left without SA_VALID, and width2 is not
  // written.
  if (!haveNumber && !code && !sawU) {
    rec->flags = SA_NOT_U;
    rec->width = 0;
    return 0;
  }
  uint16_t flags = 0;
  rec->width = 0;
  if (haveNumber) {
    rec->width = static_cast<uint16_t>(width);
    rec->width2 = static_cast<uint16_t>(width);
    flags |= SA_WIDTH;
  }
  // The letter code sits one bit up, so L, R, C and T add 2, 4, 6 and 8 and no letter adds 0.
  flags |= static_cast<uint16_t>(code << 1);
  if (!sawU) flags |= SA_NOT_U;
  flags |= SA_VALID;
  rec->flags = flags;
  return 0;
}

}  // namespace dak
