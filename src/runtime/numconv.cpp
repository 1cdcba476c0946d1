// Conversions between integers and decimal, hexadecimal and base-36 text.
#include "runtime/numconv.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "runtime/strcase.h"

namespace dak {

namespace {

using u8 = unsigned char;

// Narrower than std::isspace, which the hexadecimal readers use: a carriage return ends a decimal
// number instead of being skipped.
bool isBlankLfTab(char c) { return c == ' ' || c == '\n' || c == '\t'; }

// Shared decimal reader: value in unsigned arithmetic of T's width.
template <typename U>
U readDecimal(const char* s, int count, bool* negative, int* flag) {
  *negative = false;
  // Stays 1 when the count runs out, at a NUL and for a null text. "12a" gives 12 with flag 0 for
  // a count of 3, but flag 1 for a count of 2, because the "a" is then never looked at.
  int f = 1;
  U v = 0;
  if (s) {
    int i = 0;
    while (i < count && isBlankLfTab(s[i])) ++i;
    // One sign at most is taken: in "+-5" the "-" ends the number, giving 0 and flag 0.
    if (i < count && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
    while (i < count && s[i] >= '0' && s[i] <= '9')
      v = static_cast<U>(v * 10u + static_cast<U>(s[i++] - '0'));
    if (i < count && s[i] != '\0') f = 0;
  }
  if (flag) *flag = f;
  // Negating in unsigned arithmetic keeps the lowest signed value free of overflow.
  return *negative ? static_cast<U>(0u - v) : v;
}

// The result -1 is what ends the digit loops of atohex2 and atohex64, for a NUL as for any other
// byte that is no digit.
int hexDigit(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  const u8 u = GlobalUptable[c];
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Writes the decimal digits of magnitude m (and "-" when negative) and a
// NUL; returns the length.
int writeDecimal(uint64_t m, bool negative, char* b) {
  // Digits come out lowest first and the sign goes last, then reversen turns the whole text round:
  // -123 is built as "321-". The do loop runs at least once, so 0 gives "0". The longest results,
  // 20 digits or a sign and 19 digits, need 21 bytes with the NUL.
  int n = 0;
  do {
    b[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  if (negative) b[n++] = '-';
  b[n] = '\0';
  reversen(b, n);
  return n;
}

int writeSigned(int64_t v, char* b) {
  // The magnitude is formed in unsigned arithmetic because negating the lowest int64_t as a signed
  // value would overflow.
  const uint64_t m = v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return writeDecimal(m, v < 0, b);
}

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kB36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

// --- text to integer ---

int32_t atoin2(const char* s, int count, int* flag) {
  // Required by readDecimal, which has already applied the sign to the value it returns, so it is
  // not used here.
  bool neg;
  return static_cast<int32_t>(readDecimal<uint32_t>(s, count, &neg, flag));
}
int32_t atoin(const char* s, int count) { return atoin2(s, count, nullptr); }
int32_t dbut_atoin(const char* s, int count) { return atoin2(s, count, nullptr); }

int64_t dbut_atoll(const char* s, int count) {
  bool neg;
  return static_cast<int64_t>(readDecimal<uint64_t>(s, count, &neg, nullptr));
}

int atocnt(int16_t* out, const char* s, int count) {
  if (!s) return 1;
  int i = 0;
  while (i < count && isBlankLfTab(s[i])) ++i;
  bool neg = false;
  if (i < count && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint16_t v = 0;
  int digits = 0;
  for (; i < count && s[i] != '\0'; ++i, ++digits) {
    // Unlike readDecimal, one stray byte refuses the whole text, a trailing blank included: "12 "
    // with a count of 3 returns 1.
    if (s[i] < '0' || s[i] > '9') return 1;
    // Reduced to 16 bits at each step without a range check: "70000" succeeds and gives 4464.
    v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(s[i] - '0'));
  }
  // Refuses an empty text and a lone sign, which the loop above lets through.
  if (digits == 0) return 1;
  *out = static_cast<int16_t>(neg ? static_cast<uint16_t>(0u - v) : v);
  return 0;
}

uint32_t atohex2(const char* s, int count, int* flag) {
  int f = 1;
  uint32_t v = 0;
  if (s) {
    int i = 0;
    while (i < count && std::isspace(static_cast<u8>(s[i]))) ++i;
    // The count is checked first so that s[i + 1] is read only when it lies inside it. A bare "0x"
    // gives 0 with flag 1.
    if (count - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
      i += 2;
    int d;
    while (i < count && (d = hexDigit(static_cast<u8>(s[i]))) >= 0) {
      // Past eight digits the highest ones are shifted out: "123456789" gives 0x23456789.
      v = (v << 4) | static_cast<uint32_t>(d);
      ++i;
    }
    if (i < count && s[i] != '\0') f = 0;
  }
  if (flag) *flag = f;
  return v;
}

uint32_t atohex(const char* s, int count) { return atohex2(s, count, nullptr); }

// A null text returns 0 and leaves *count as it was.
uint64_t atohex64(const char* s, int* count) {
  if (!s) return 0;
  int n = *count;
  const char* p = s;
  // Stops while one byte is still left, so a text of blanks leaves its last byte to the digit
  // loop.
  while (n - 1 >= 1 && std::isspace(static_cast<u8>(*p))) {
    ++p;
    --n;
  }
  if (n > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    n -= 2;
  }
  uint64_t v = 0;
  for (;;) {
    // The count drops before the byte is read, so the byte that ends the digits is counted too.
    // "1F" with a count of 2 ends at -1; "1F" and a blank with a count of 3 ends at 0.
    if (--n < 0) break;  // the count is used up: nothing more is read
    const int d = hexDigit(static_cast<u8>(*p));
    if (d < 0) break;
    v = (v << 4) | static_cast<uint64_t>(d);
    ++p;
  }
  *count = n;
  return v;
}

int32_t b36_ascii2int(const char* s) {
  uint32_t v = 0;
  for (int i = 0; i < 5 && s[i] != '\0'; ++i) {
    const u8 c = static_cast<u8>(s[i]);
    // "0" to "9" give 0 to 9 and "A" to "Z" give 10 to 35, so "0001Z" is 36 + 35 = 71. Lower-case
    // letters are not folded: "a" counts as 42.
    v = v * 36u + static_cast<uint32_t>(c <= '@' ? c - 0x30 : c - 0x37);
  }
  return static_cast<int32_t>(v);
}

// --- integer to text ---

int intoal(int32_t v, char* b) { return writeSigned(v, b); }
int dbut_intoal(int32_t v, char* b) { return writeSigned(v, b); }
void itoa(int32_t v, char* b) { writeSigned(v, b); }
void utitoa(int32_t v, char* b) { writeSigned(v, b); }
void dbut_utitoa(int32_t v, char* b) { writeSigned(v, b); }
// The cast keeps the low 16 bits before writing: 70000 is written as "4464".
int intoan(int32_t v, char* b) { return writeSigned(static_cast<int16_t>(v), b); }
int ptoan(uint32_t v, char* b) { return writeDecimal(v, false, b); }

int utultoa(uint32_t v, char* b, int room) {
  char t[16];
  const int n = writeDecimal(v, false, t);
  // A number that fits exactly is still followed by its NUL, hence the extra byte the buffer
  // needs. The result 0 can only mean "did not fit", since every number has at least one digit.
  if (n > room) {
    if (room > 0) std::memcpy(b, t, static_cast<size_t>(room));
    return 0;
  }
  std::memcpy(b, t, static_cast<size_t>(n) + 1);
  return n;
}

int16_t utl64toa(int64_t v, char* b) { return static_cast<int16_t>(writeSigned(v, b)); }
int16_t dbut_utl64toa(int64_t v, char* b) {
  return static_cast<int16_t>(writeSigned(v, b));
}
void dbut_utlltoa(int64_t v, char* b) { writeSigned(v, b); }
int utul64toa(uint64_t v, char* b) { return writeDecimal(v, false, b); }
int dbut_utul64toa(uint64_t v, char* b) { return writeDecimal(v, false, b); }

int intohl2(uint32_t v, char* b) {
  b[0] = '0';
  b[1] = 'x';
  int n = 2;
  const int start = n;
  do {
    b[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v);
  b[n] = '\0';
  // Only the digits are turned round; the "0x" is already in its final place.
  reversen(b + start, n - start);
  return n;
}

int intohl(int32_t v, char* b) {
  b[0] = '0';
  b[1] = 'x';
  int n = 2;
  for (;;) {
    b[n++] = kUpperHex[v & 0xF];
    const int32_t next = v >> 4;  // arithmetic: keeps the sign
    // The shift settles at 0 or at -1, and that last digit is written too, so a leading "0" or "F"
    // shows the sign. 26 writes "A", "1", "0" and becomes "0x01A"; -2 becomes "0xFE". The longest
    // result has nine digits, 12 bytes with the prefix and NUL.
    if (next == v) break;
    v = next;
  }
  b[n] = '\0';
  reversen(b + 2, n - 2);
  return n;
}

// Needs 2 * count + 1 bytes in `b`; a count of 0 writes just the NUL. The bytes are shown in
// memory order.
void hextoa(char* b, const void* bytes, int count) {
  const u8* p = static_cast<const u8*>(bytes);
  int n = 0;
  for (int i = 0; i < count; ++i) {
    b[n++] = kUpperHex[p[i] >> 4];
    b[n++] = kUpperHex[p[i] & 0xF];
  }
  b[n] = '\0';
}
void dbut_hextoa(char* b, const void* bytes, int count) { hextoa(b, bytes, count); }

int b36_int2ascii(char* b, int32_t v) {
  // "55000" is also the text of a valid number, so only the result -1 tells the two apart.
  if (v < 0) {
    std::memcpy(b, "55000", 6);
    return -1;
  }
  char t[8];
  int n = 0;
  uint32_t m = static_cast<uint32_t>(v);
  do {
    t[n++] = kB36[m % 36];
    m /= 36;
  } while (m);
  while (n < 5) t[n++] = '0';
  // Values from 60466176 (36 to the fifth) up take six characters, so `b` needs 7 bytes.
  // b36_ascii2int reads five and does not restore those values.
  for (int i = 0; i < n; ++i) b[i] = t[n - 1 - i];
  b[n] = '\0';
  return n;
}

char* dbut_utintnn(char* b, int32_t v) {
  // The remainder of a negative number is negative in C++, so 100 is added and the remainder taken
  // again: -3 gives 97, and 105 gives "05".
  const int m = ((v % 100) + 100) % 100;
  b[0] = static_cast<char>('0' + m / 10);
  b[1] = static_cast<char>('0' + m % 10);
  return b + 2;
}

char* dbut_utintbbn(char* b, int32_t v) {
  const int m = ((v % 1000) + 1000) % 1000;
  // Blanks depend on `v` itself, not on the reduced value: 7 gives two blanks and "7", but 1005
  // gives "005".
  b[0] = v < 100 ? ' ' : static_cast<char>('0' + m / 100);
  b[1] = v < 10 ? ' ' : static_cast<char>('0' + m / 10 % 10);
  b[2] = static_cast<char>('0' + m % 10);
  return b + 3;
}

// --- other ---

void reverse(char* s) { reversen(s, static_cast<int>(std::strlen(s))); }

// Swaps from both ends inward; with n of 0 or 1 nothing moves. A NUL at b[n] stays where it is, as
// the writers above rely on.
void reversen(char* b, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const char t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}
void dbut_reversen(char* b, int n) { reversen(b, n); }

int16_t countl(int32_t v) { return static_cast<int16_t>(v); }
int16_t dbut_countl(int32_t v) { return static_cast<int16_t>(v); }

// Each limit belongs to the larger unit: 1024 gives 1.0 and "K", 1536 gives 1.5 and "K". `unit`
// receives a single character without a NUL.
void dbut_utConvertBytes(double* value, char* unit, double count) {
  constexpr double k = 1024.0;
  if (count < k) {
    *value = count;
    *unit = 'B';
  } else if (count < k * k) {
    *value = count / k;
    *unit = 'K';
  } else if (count < k * k * k) {
    *value = count / (k * k);
    *unit = 'M';
  } else if (count < k * k * k * k) {
    *value = count / (k * k * k);
    *unit = 'G';
  } else {
    *value = count / (k * k * k * k);
    *unit = 'T';
  }
}

// Both parts keep the sign of `v`: -2.75 gives -2 and -0.75.
float dbut_utmodff(float* whole, float v) { return std::modf(v, whole); }

}  // namespace dak
