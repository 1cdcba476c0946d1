// Word hashing: the 8-bit hash against the formula computed by Python,
// hash blocks handed out, found and reused, and sets of distinct words in a
// caller's buffer (new words linked at their chain's end, equal words
// getting the flags ORed in).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/wordtab.h"
#include "support/oracle.h"

namespace dak {
namespace {

std::string word(const std::string& w) { return std::string(1, static_cast<char>(w.size())) + w; }

TEST(WordHash, HashFunctionAgainstTheFormula) {
  std::mt19937 rng(11);
  std::vector<std::string> words = {word(""), word("a"), word("ab"), word("abc"), word("abcd"),
                                    word("abcde"), word("abcdefgh"), word("\xFF\xFF\xFF\xFF\xFF")};
  for (int n = 0; n < 300; ++n) {
    std::string w(static_cast<size_t>(rng() % 12), '\0');
    for (char& c : w) c = static_cast<char>(rng());
    words.push_back(word(w));
  }
  std::string input;
  for (const std::string& w : words) input += daktest::hexOf(w.substr(1)) + "\n";
  const std::string script = R"(
import sys
for line in sys.stdin:
    w = bytes.fromhex(line.strip())
    n = len(w)
    c = list(w) + [0] * 5
    if n == 0: h = 0
    elif n == 1: h = n ^ c[0]
    elif n == 2: h = n ^ 2 * c[0] ^ 4 * c[1]
    elif n == 3: h = n ^ 2 * c[0] ^ 4 * c[1] ^ 8 * c[2]
    elif n == 4: h = n ^ 2 * c[0] ^ 4 * c[1] ^ 8 * c[2] ^ 16 * c[3]
    else: h = c[0] ^ 4 * c[1] ^ 8 * c[2] ^ 16 * c[3] ^ 32 * c[4]
    print(h & 255)
)";
  std::istringstream want(daktest::python(script, input));
  for (const std::string& w : words) {
    int h = -1;
    want >> h;
    EXPECT_EQ(qwHashFunc(reinterpret_cast<const uint8_t*>(w.data())), h) << daktest::hexOf(w);
  }
}

TEST(WordHash, BlocksAreNumberedAndReused) {
  qwhashreset();
  const int a = qwgethash();
  const int b = qwgethash();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  uint16_t* ha = qwhashptr(a);
  ASSERT_NE(ha, nullptr);
  EXPECT_NE(qwhashptr(b), ha);
  EXPECT_EQ(qwhashptr(0), nullptr);
  EXPECT_EQ(qwhashptr(100000), nullptr);
  ha[7] = 99;
  // After a reset the first block comes back, cleared.
  qwhashreset();
  EXPECT_EQ(qwgethash(), 1);
  EXPECT_EQ(qwhashptr(1), ha);
  EXPECT_EQ(ha[7], 0);
}

// A word buffer with entries: next offset, flags, length byte, bytes.
struct Buffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0xEE);  // offset 0 is never an entry
  uint16_t add(const std::string& w) {
    const auto at = static_cast<uint16_t>(bytes.size());
    bytes.insert(bytes.end(), {0xAB, 0xCD, 0x00});
    bytes.push_back(static_cast<uint8_t>(w.size()));
    bytes.insert(bytes.end(), w.begin(), w.end());
    return at;
  }
  uint16_t next(uint16_t e) const {
    uint16_t v;
    std::memcpy(&v, bytes.data() + e, 2);
    return v;
  }
};

TEST(WordHash, DistinctWords) {
  qwhashreset();
  const int h = qwgethash();
  // Two different words of one bucket.
  std::string x = "alpha", y;
  const uint8_t hx = qwHashFunc(reinterpret_cast<const uint8_t*>(word(x).data()));
  for (int a = 0; a < 256 && y.empty(); ++a)
    for (int b = 0; b < 256 && y.empty(); ++b) {
      const std::string c = std::string{static_cast<char>(a), static_cast<char>(b)} + "pha";
      if (c != x && qwHashFunc(reinterpret_cast<const uint8_t*>(word(c).data())) == hx) y = c;
    }
  ASSERT_FALSE(y.empty());
  Buffer buf;
  const uint16_t ex = buf.add(x), ey = buf.add(y), ex2 = buf.add(x), eshort = buf.add("alph");
  EXPECT_EQ(qwhashwd(h, buf.bytes.data(), ex, 1), 0);
  EXPECT_EQ(qwhashptr(h)[hx], ex);
  EXPECT_EQ(buf.next(ex), 0);
  EXPECT_EQ(buf.bytes[ex + 2], 1);
  EXPECT_EQ(qwhashwd(h, buf.bytes.data(), ey, 2), 0);
  EXPECT_EQ(buf.next(ex), ey);  // linked at the chain's end
  EXPECT_EQ(buf.next(ey), 0);
  EXPECT_EQ(buf.bytes[ey + 2], 2);
  // An equal word: flags ORed into the first, the new entry left out.
  EXPECT_EQ(qwhashwd(h, buf.bytes.data(), ex2, 2), 1);
  EXPECT_EQ(buf.bytes[ex + 2], 3);
  EXPECT_EQ(buf.next(ey), 0);
  // A prefix is another word.
  EXPECT_EQ(qwhashwd(h, buf.bytes.data(), eshort, 4), 0);
  // Another block is another set.
  const int other = qwgethash();
  EXPECT_EQ(qwhashwd(other, buf.bytes.data(), ex2, 8), 0);
  // Refused: an unknown block, the offset that marks an empty bucket.
  EXPECT_EQ(qwhashwd(100000, buf.bytes.data(), ex, 1), -1);
  EXPECT_EQ(qwhashwd(h, buf.bytes.data(), 0, 1), -1);
}

}  // namespace
}  // namespace dak
