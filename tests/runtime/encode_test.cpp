// Base64 and hexadecimal codecs against Python's base64 and binascii over
// batches of random inputs, plus the stated edge cases and the refusals of
// invalid text. Output areas are sized exactly so that the sanitizer build
// catches any write past them.
#include "runtime/encode.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/oracle.h"

namespace dak {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> randomInputs(uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> v;
  for (int i = 0; i < count; ++i) {
    Bytes b(i < 70 ? i + 1 : 1 + rng() % 700);  // every short length, then mixed
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    v.push_back(std::move(b));
  }
  return v;
}

// One Python call for the whole batch: each input as a hex line in, the
// Base64 and hex forms as "b64 hex" lines out. Python reads all its input
// before it writes, so neither side can block on a full pipe.
std::vector<std::pair<std::string, std::string>> pythonEncodings(const std::vector<Bytes>& in) {
  std::string lines;
  for (const Bytes& b : in) lines += daktest::hexOf(std::string(b.begin(), b.end())) + "\n";
  std::string out = daktest::python(
      "import sys, base64, binascii\n"
      "out = []\n"
      "for line in sys.stdin.read().split():\n"
      "    raw = bytes.fromhex(line)\n"
      "    out.append(base64.b64encode(raw).decode() + ' ' + binascii.hexlify(raw).decode())\n"
      "print('\\n'.join(out))\n",
      lines);
  std::vector<std::pair<std::string, std::string>> v;
  std::istringstream s(out);
  std::string b64, hex;
  while (s >> b64 >> hex) v.emplace_back(b64, hex);
  return v;
}

TEST(Base64, EncodeAndDecodeAgreeWithPython) {
  auto inputs = randomInputs(64, 400);
  auto py = pythonEncodings(inputs);
  ASSERT_EQ(inputs.size(), py.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Bytes& raw = inputs[i];
    const std::string& want = py[i].first;
    const int32_t n = static_cast<int32_t>(raw.size());

    ASSERT_EQ(static_cast<int32_t>(want.size()), utBase64Encode(raw.data(), n, nullptr));
    std::vector<char> text(want.size());
    ASSERT_EQ(static_cast<int32_t>(want.size()), utBase64Encode(raw.data(), n, text.data()));
    ASSERT_EQ(want, std::string(text.begin(), text.end())) << i;

    // Decoding Python's text gives the input back, through both decoders.
    int32_t bound = utBase64Decode(want.c_str(), nullptr);
    ASSERT_GE(bound, n);
    Bytes back(static_cast<size_t>(bound));
    ASSERT_EQ(n, utBase64Decode(want.c_str(), back.data())) << want;
    back.resize(raw.size());
    ASSERT_EQ(raw, back) << want;

    Bytes back2(want.size() / 4 * 3);
    ASSERT_EQ(n, fmBase64ToRaw(want.c_str(), back2.data(), -1)) << want;
    back2.resize(raw.size());
    ASSERT_EQ(raw, back2) << want;

    // With a limit: exactly n bytes, answer 0; a smaller limit writes only
    // a prefix, and nothing beyond it.
    Bytes exact(raw.size());
    ASSERT_EQ(0, fmBase64ToRaw(want.c_str(), exact.data(), n));
    ASSERT_EQ(raw, exact);
    int32_t part = n / 2;
    Bytes prefix(static_cast<size_t>(part));
    ASSERT_EQ(0, fmBase64ToRaw(want.c_str(), prefix.data(), part));
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), raw.begin())) << want << " " << part;
  }
}

TEST(Base64, PaddingOfShortInputs) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  const struct {
    int32_t n;
    const char* text;
  } cases[] = {{1, "YQ=="}, {2, "YWI="}, {3, "YWJj"}};
  for (const auto& c : cases) {
    char out[4];
    ASSERT_EQ(4, utBase64Encode(abc, c.n, out));
    EXPECT_EQ(c.text, std::string(out, 4));
  }
  EXPECT_EQ(24, utBase64Encode(abc, 16, nullptr));  // a 16-byte digest
  EXPECT_EQ(0, utBase64Encode(abc, 0, nullptr));
}

// The text of n bytes is (n-1)/3*4+4 long, which passes INT32_MAX from
// 1,610,612,734 bytes on: such a length is refused (-1, nothing written)
// rather than answered wrapped, which would size a buffer too small for
// the text written into it. Only the length is asked: no such buffer.
TEST(Base64, EncodeRefusesLengthsItsAnswerCannotHold) {
  const uint8_t any = 0;
  const int64_t last = 1610612733;  // the longest input whose text fits
  ASSERT_LE((last - 1) / 3 * 4 + 4, int64_t{INT32_MAX});
  ASSERT_GT(last / 3 * 4 + 4, int64_t{INT32_MAX});
  EXPECT_EQ((last - 1) / 3 * 4 + 4, utBase64Encode(&any, static_cast<int32_t>(last), nullptr));
  for (int32_t n : {1610612734, 1610612735, INT32_MAX - 2, INT32_MAX}) {
    EXPECT_EQ(-1, utBase64Encode(&any, n, nullptr)) << n;
    char untouched = 'x';
    EXPECT_EQ(-1, utBase64Encode(&any, n, &untouched)) << n;
    EXPECT_EQ('x', untouched);
  }
}

TEST(Base64, LenientDecoderSkipsForeignCharactersAndStopsAtPadding) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"YW\nJj", "abc"},        // a line break inside a group
      {"Y*W-J.j", "abc"},       // characters outside the alphabet
      {"YQ==YWJj", "a"},        // the first "=" ends the text
      {"YWJjYQ", "abca"},       // unpadded final group of 2
      {"YWJjYWI", "abcab"},     // unpadded final group of 3
      {"YWJjY", "abc"},         // a lone final character makes no byte
      {"", ""},
  };
  for (const auto& c : cases) {
    Bytes out(std::strlen(c.text) + 1);
    int32_t n = utBase64Decode(c.text, out.data());
    EXPECT_EQ(c.bytes, std::string(out.begin(), out.begin() + n)) << c.text;
    EXPECT_LE(n, utBase64Decode(c.text, nullptr)) << c.text;
  }
  EXPECT_EQ(0, utBase64Decode(nullptr, nullptr));
  EXPECT_EQ(7 / 4 * 3 + 7 % 4, utBase64Decode("YWJjYWI", nullptr));
}

// A text of `len` "A"s and a NUL, made of one small page run mapped again
// and again, so that gigabytes of text take little memory.
class HugeText {
 public:
  explicit HugeText(uint64_t len) : size_((len + 1 + kRun - 1) / kRun * kRun) {
    const int fd = memfd_create("b64text", 0);
    if (fd < 0 || ftruncate(fd, 2 * kRun) != 0) return;
    void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      close(fd);
      return;
    }
    base_ = static_cast<char*>(base);
    // The first run of the file is all "A"; the second is "A"s up to the
    // text's end and NULs after it, mapped last.
    std::vector<char> run(kRun, 'A');
    const uint64_t tail = len % kRun;
    bool ok = pwrite(fd, run.data(), kRun, 0) == static_cast<ssize_t>(kRun);
    std::memset(run.data() + tail, 0, kRun - tail);
    ok = ok && pwrite(fd, run.data(), kRun, kRun) == static_cast<ssize_t>(kRun);
    for (uint64_t at = 0; ok && at < size_; at += kRun) {
      const off_t from = at + kRun >= size_ ? static_cast<off_t>(kRun) : 0;
      ok = mmap(base_ + at, kRun, PROT_READ, MAP_SHARED | MAP_FIXED, fd, from) != MAP_FAILED;
    }
    close(fd);
    ok_ = ok;
  }
  ~HugeText() {
    if (base_) munmap(base_, size_);
  }
  const char* text() const { return ok_ ? base_ : nullptr; }

 private:
  static constexpr uint64_t kRun = 4 << 20;
  uint64_t size_;
  char* base_ = nullptr;
  bool ok_ = false;
};

// A text whose decoded bound passes INT32_MAX is refused by both decoders
// before anything is written (the null output would fault); the longest text
// whose bound fits still answers it.
TEST(Base64, DecodersRefuseTextsTheirCountsCannotHold) {
  // 2,863,311,529 characters: 715,827,882 groups of 3 bytes and 1 = INT32_MAX.
  const uint64_t fits = 2863311529ull;
  {
    HugeText t(fits);
    ASSERT_NE(t.text(), nullptr);
    EXPECT_EQ(utBase64Decode(t.text(), nullptr), INT32_MAX);
  }
  for (uint64_t len : {fits + 1, fits + 3, uint64_t{4} << 30}) {
    HugeText t(len);
    ASSERT_NE(t.text(), nullptr);
    EXPECT_EQ(utBase64Decode(t.text(), nullptr), -1) << len;
    EXPECT_EQ(utBase64Decode(t.text(), reinterpret_cast<uint8_t*>(8)), -1) << len;
    EXPECT_EQ(fmBase64ToRaw(t.text(), nullptr, -1), -1) << len;
  }
}

TEST(Base64, StrictDecoderSkipsWhiteSpaceAndRefusesInvalidText) {
  // Any white space anywhere decodes as if absent.
  std::mt19937_64 rng(4957);
  auto inputs = randomInputs(4958, 100);
  for (const Bytes& raw : inputs) {
    std::vector<char> text(static_cast<size_t>(utBase64Encode(raw.data(), static_cast<int32_t>(raw.size()), nullptr)));
    utBase64Encode(raw.data(), static_cast<int32_t>(raw.size()), text.data());
    std::string spaced;
    for (char c : text) {
      while (rng() % 4 == 0) spaced += " \t\n\r"[rng() % 4];
      spaced += c;
    }
    spaced += "\n";
    Bytes out(text.size() / 4 * 3);
    ASSERT_EQ(static_cast<int32_t>(raw.size()), fmBase64ToRaw(spaced.c_str(), out.data(), -1)) << spaced;
    out.resize(raw.size());
    ASSERT_EQ(raw, out);
  }

  const struct {
    const char* text;
    int32_t n;         // the limit passed
    int32_t result;    // the answer
    const char* bytes; // what was written (valid cases)
  } cases[] = {
      {"YW Jj", -1, 3, "abc"},
      {"YQ==YWJj", -1, 1, "a"},     // decoding stops after a padded group
      {"YWI=", -1, 2, "ab"},
      {"YWJjYWJj", 4, 0, "abca"},   // the limit cuts a group
      {"YWJj", 2, 0, "ab"},
      {"YWJj", 0, 0, ""},
      {"YWJjYQ", -1, 4, "abca"},    // unpadded end
      {"Y!Jj", -1, -1, ""},         // outside the alphabet
      {"Y!Jj", 3, 4957, ""},
      {"=WJj", -1, -1, ""},         // "=" in the first two places
      {"Y=Jj", 3, 4957, ""},
      {"YW=j", -1, -1, ""},         // a third-place "=" must be followed by "="
      {"YW=", -1, -1, ""},
      {"YWJjY", -1, -1, ""},        // a lone final character
  };
  for (const auto& c : cases) {
    Bytes out(8, 0xEE);
    int32_t r = fmBase64ToRaw(c.text, out.data(), c.n);
    EXPECT_EQ(c.result, r) << c.text << " n=" << c.n;
    size_t len = std::strlen(c.bytes);
    EXPECT_EQ(c.bytes, std::string(out.begin(), out.begin() + len)) << c.text;
    if (c.result >= 0 && c.result != 4957) {
      EXPECT_EQ(0xEE, out[len]) << c.text << ": wrote past its count";
    }
  }
  EXPECT_EQ(-1, fmBase64ToRaw(nullptr, nullptr, -1));
  EXPECT_EQ(4957, fmBase64ToRaw(nullptr, nullptr, 5));
}

// A line writer like the large-object dump: a 64-byte buffer full at 60.
struct Lines {
  Base64Line line;
  char buf[64];
  std::string out;
};
Lines* gLines = nullptr;
void flushLine(Base64Line* l) {
  gLines->out.append(l->start, l->cur);
  gLines->out += '\n';
  l->cur = l->start;
}

TEST(Base64, LineBufferedEncoderFlushesWholeLines) {
  auto inputs = randomInputs(60, 120);
  auto py = pythonEncodings(inputs);
  ASSERT_EQ(inputs.size(), py.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Lines w;
    gLines = &w;
    w.line = {w.buf, w.buf + 60, w.buf};
    // Feed the bytes in chunks that are multiples of 3, as the writer does.
    const Bytes& raw = inputs[i];
    char* pos = w.line.cur;
    for (size_t at = 0; at < raw.size(); at += 45) {
      int32_t k = static_cast<int32_t>(std::min<size_t>(45, raw.size() - at));
      pos = fmRawToBase64(raw.data() + at, k, pos, &w.line, flushLine);
      ASSERT_NE(nullptr, pos);
    }
    w.line.cur = pos;
    flushLine(&w.line);
    // Python's encodebytes breaks lines at 76; compare the joined text and
    // check our line lengths.
    std::string joined;
    std::istringstream s(w.out);
    std::string l;
    std::vector<size_t> lens;
    while (std::getline(s, l)) {
      joined += l;
      lens.push_back(l.size());
    }
    ASSERT_EQ(py[i].first, joined);
    for (size_t k = 0; k + 1 < lens.size(); ++k) ASSERT_EQ(60u, lens[k]);
  }
}

TEST(Base64, LineBufferedEncoderNeverWritesPastTheEnd) {
  const uint8_t raw[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Without a flush routine: null once the room runs out.
  std::vector<char> small(6);
  Base64Line line{small.data(), small.data() + small.size(), small.data()};
  EXPECT_EQ(nullptr, fmRawToBase64(raw, 9, line.cur, &line, nullptr));
  EXPECT_EQ(small.data() + 4, line.cur);  // the one group that fitted
  // A flush routine that makes no room: also null, nothing past the end.
  line.cur = small.data();
  EXPECT_EQ(nullptr, fmRawToBase64(raw, 9, line.cur, &line, [](Base64Line*) {}));
  // Room for everything: no flush needed.
  std::vector<char> big(12);
  Base64Line ok{big.data(), big.data() + big.size(), big.data()};
  EXPECT_EQ(big.data() + 12, fmRawToBase64(raw, 9, ok.cur, &ok, nullptr));
  EXPECT_EQ("AQIDBAUGBwgJ", std::string(big.begin(), big.end()));
}

TEST(Hex, EncodeAndDecodeAgreeWithPython) {
  auto inputs = randomInputs(16, 300);
  auto py = pythonEncodings(inputs);
  ASSERT_EQ(inputs.size(), py.size());
  std::mt19937_64 rng(17);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Bytes& raw = inputs[i];
    const std::string& want = py[i].second;
    const int32_t n = static_cast<int32_t>(raw.size());
    ASSERT_EQ(2 * n + 1, getEncodeBufferSize(n));
    std::vector<char> text(static_cast<size_t>(getEncodeBufferSize(n)), 'x');
    ASSERT_EQ(2 * n, utHexEncode(raw.data(), n, text.data(), static_cast<int32_t>(text.size())));
    ASSERT_EQ(want, std::string(text.data())) << i;  // terminated by the clearing

    // Decode with random letter case, into an exact-size area.
    std::string mixed = want;
    for (char& c : mixed)
      if (rng() & 1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(n, getDecodeBufferSize(mixed.c_str()));
    Bytes back(raw.size());
    ASSERT_EQ(n, utHexDecode(mixed.c_str(), back.data(), n)) << mixed;
    ASSERT_EQ(raw, back);
  }
}

TEST(Hex, EdgeCasesAndRefusals) {
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(2, utHexDecode("0aFf", out, 4));
  EXPECT_EQ(0x0A, out[0]);
  EXPECT_EQ(0xFF, out[1]);
  EXPECT_EQ(0, out[2]);  // cleared over the size
  EXPECT_EQ(-1, utHexDecode("0g", out, 4));
  EXPECT_EQ(-1, utHexDecode("abc", out, 4));
  EXPECT_EQ(-1, utHexDecode("aabbccdd00", out, 4));  // would not fit
  EXPECT_EQ(0, utHexDecode("", out, 4));
  EXPECT_EQ(-1, utHexDecode(nullptr, out, 4));
  EXPECT_EQ(-1, utHexDecode("00", nullptr, 4));
  EXPECT_EQ(-1, utHexDecode("00", out, 0));
  EXPECT_EQ(1, utHexDecode("7f", out, 1));

  const uint8_t raw[3] = {0x00, 0xAB, 0xFF};
  char text[7];
  EXPECT_EQ(6, utHexEncode(raw, 3, text, 7));
  EXPECT_STREQ("00abff", text);
  char tight[6];
  EXPECT_EQ(6, utHexEncode(raw, 3, tight, 6));  // no room for a terminator
  EXPECT_EQ("00abff", std::string(tight, 6));
  EXPECT_EQ(-1, utHexEncode(raw, 3, tight, 5));  // too small: refused
  EXPECT_EQ(0, utHexEncode(raw, 0, text, 7));
  EXPECT_EQ(-1, utHexEncode(nullptr, 3, text, 7));
  EXPECT_EQ(-1, utHexEncode(raw, 3, nullptr, 7));
  EXPECT_EQ(-1, utHexEncode(raw, 3, text, 0));

  EXPECT_EQ(0, getEncodeBufferSize(0));
  EXPECT_EQ(-1, getDecodeBufferSize(nullptr));
  EXPECT_EQ(0, getDecodeBufferSize(""));
  EXPECT_EQ(-1, getDecodeBufferSize("abc"));
  EXPECT_EQ(2, getDecodeBufferSize("abcd"));
}

TEST(Hex, NibvalOverEveryByteAgreesWithPython) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // Python's string.hexdigits is the judge of what is a digit.
  std::string py = daktest::python(
      "import sys, string\n"
      "data = sys.stdin.buffer.read()\n"
      "print(' '.join(str(int(chr(b), 16)) if chr(b) in string.hexdigits else '255' for b in data))\n",
      all);
  std::string ours;
  for (int c = 1; c < 256; ++c) ours += (c > 1 ? " " : "") + std::to_string(nibval(static_cast<char>(c)));
  EXPECT_EQ(ours + "\n", py);
  EXPECT_EQ(255, nibval('`'));
  EXPECT_EQ(255, nibval('\0'));
}

}  // namespace
}  // namespace dak
