// Base64 and hexadecimal codecs (contracts in encode.h).
#include "runtime/encode.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace dak {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotBase64 = 0xFF;

constexpr std::array<uint8_t, 256> makeDecode() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecode();

inline uint8_t b64value(char c) { return kDecode[static_cast<uint8_t>(c)]; }

// The longest text whose bound len/4*3 + len%4 fits an int32_t: 715,827,882
// groups and one character answer INT32_MAX.
constexpr size_t kLongestDecodable = size_t{INT32_MAX} / 3 * 4 + 1;
static_assert(kLongestDecodable / 4 * 3 + kLongestDecodable % 4 == size_t{INT32_MAX});

// The decoded bound of a terminated text, or -1 when the bound (and so the
// count a decoder answers) cannot be held; the text is read no further than
// one character past the longest it could be.
int32_t decodeBound(const char* text) {
  const size_t len = strnlen(text, kLongestDecodable + 1);
  if (len > kLongestDecodable) return -1;
  return static_cast<int32_t>(len / 4 * 3 + len % 4);
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes the 4 characters of the group of k (1 to 3) bytes at in.
inline void encodeGroup(const uint8_t* in, int k, char* out) {
  uint32_t v = static_cast<uint32_t>(in[0]) << 16;
  if (k > 1) v |= static_cast<uint32_t>(in[1]) << 8;
  if (k > 2) v |= in[2];
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = k > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = k > 2 ? kAlphabet[v & 63] : '=';
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

int32_t utBase64Encode(const uint8_t* bytes, int32_t n, char* text) {
  if (n <= 0) return 0;
  // Past 1,610,612,733 bytes the text's length does not fit the answer;
  // wrapped, it would size the caller's buffer too small for the text.
  const int64_t len = int64_t{n - 1} / 3 * 4 + 4;
  if (len > INT32_MAX) return -1;
  if (!text) return static_cast<int32_t>(len);
  for (int64_t i = 0; i < n; i += 3, text += 4)
    encodeGroup(bytes + i, n - i < 3 ? static_cast<int>(n - i) : 3, text);
  return static_cast<int32_t>(len);
}

int32_t utBase64Decode(const char* text, uint8_t* bytes) {
  if (!text) return 0;
  const int32_t bound = decodeBound(text);
  if (!bytes || bound < 0) return bound;
  uint32_t acc = 0;
  int k = 0;
  int32_t out = 0;
  for (const char* p = text; *p && *p != '='; ++p) {
    uint8_t v = b64value(*p);
    if (v == kNotBase64) continue;
    acc = acc << 6 | v;
    if (++k == 4) {
      bytes[out++] = static_cast<uint8_t>(acc >> 16);
      bytes[out++] = static_cast<uint8_t>(acc >> 8);
      bytes[out++] = static_cast<uint8_t>(acc);
      acc = 0;
      k = 0;
    }
  }
  if (k == 2) {
    bytes[out++] = static_cast<uint8_t>(acc >> 4);
  } else if (k == 3) {
    bytes[out++] = static_cast<uint8_t>(acc >> 10);
    bytes[out++] = static_cast<uint8_t>(acc >> 2);
  }
  return out;
}

char* fmRawToBase64(const uint8_t* bytes, int32_t n, char* position, Base64Line* line,
                    Base64Flush flush) {
  for (int64_t i = 0; i < n; i += 3) {  // 64 bits: i + 3 passes INT32_MAX near the top
    if (line->end - position < 4) {
      line->cur = position;
      if (!flush) return nullptr;
      flush(line);
      position = line->cur;
      if (line->end - position < 4) return nullptr;  // the flush made no room
    }
    encodeGroup(bytes + i, n - i < 3 ? static_cast<int>(n - i) : 3, position);
    position += 4;
  }
  line->cur = position;
  return position;
}

int32_t fmBase64ToRaw(const char* text, uint8_t* bytes, int32_t n) {
  const bool all = n < 0;
  const int32_t bad = all ? -1 : 4957;
  if (!text) return bad;
  // Decoding to the end answers the count, which must fit its int32_t.
  if (all && decodeBound(text) < 0) return bad;
  int32_t written = 0;
  const char* p = text;
  while (all || written < n) {
    char g[4];
    int k = 0;
    while (k < 4) {
      while (isBlank(*p)) ++p;
      if (!*p) break;
      g[k++] = *p++;
    }
    if (k == 0) break;
    if (k == 1) return bad;  // six bits make no byte
    uint32_t acc = 0;
    int carried = k - 1;  // bytes the group carries
    bool padded = false;
    for (int i = 0; i < k; ++i) {
      if (g[i] == '=') {
        if (i < 2) return bad;
        if (i == 2 && (k < 4 || g[3] != '=')) return bad;
        carried = i - 1;
        padded = true;
        break;
      }
      uint8_t v = b64value(g[i]);
      if (v == kNotBase64) return bad;
      acc |= static_cast<uint32_t>(v) << (18 - 6 * i);
    }
    if (!all && carried > n - written) carried = n - written;
    for (int i = 0; i < carried; ++i) bytes[written++] = static_cast<uint8_t>(acc >> (16 - 8 * i));
    if (padded) break;
  }
  return all ? written : 0;
}

int32_t utHexEncode(const uint8_t* bytes, int32_t n, char* text, int32_t size) {
  if (!bytes || !text || size <= 0 || n < 0) return -1;
  if (n == 0) return 0;
  if (size / 2 < n) return -1;  // 2n would not fit
  std::memset(text, 0, static_cast<size_t>(size));
  for (int32_t i = 0; i < n; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return 2 * n;
}

int32_t utHexDecode(const char* text, uint8_t* bytes, int32_t size) {
  if (!text || !bytes || size <= 0) return -1;
  std::memset(bytes, 0, static_cast<size_t>(size));
  size_t len = std::strlen(text);
  if (len == 0) return 0;
  if (len % 2 || len / 2 > static_cast<size_t>(size)) return -1;
  for (size_t i = 0; i < len / 2; ++i) {
    uint8_t hi = nibval(text[2 * i]);
    uint8_t lo = nibval(text[2 * i + 1]);
    if (hi > 15 || lo > 15) return -1;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return static_cast<int32_t>(len / 2);
}

int32_t getEncodeBufferSize(int32_t n) { return n <= 0 ? 0 : 2 * n + 1; }

int32_t getDecodeBufferSize(const char* text) {
  if (!text) return -1;
  size_t len = std::strlen(text);
  if (len % 2) return -1;
  return static_cast<int32_t>(len / 2);
}

uint8_t nibval(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 255;
}

}  // namespace dak
