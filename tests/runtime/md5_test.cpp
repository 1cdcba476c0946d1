// MD5 against OpenSSL's EVP MD5: the RFC 1321 test suite and random inputs
// of every length around the 64-byte block and 56-byte padding boundaries,
// fed whole and in random pieces, and random lengths up to 1 MiB.
#include "runtime/md5.h"

#include <gtest/gtest.h>
// The low-level context, whose bit count a test sets directly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/oracle.h"

namespace dak {
namespace {

std::string opensslMd5(const uint8_t* p, size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(p, n, d, &len, EVP_md5(), nullptr));
  return std::string(reinterpret_cast<char*>(d), len);
}

std::string ourMd5(const uint8_t* p, size_t n) {
  Md5Context c;
  utMd5Init(c);
  utMd5Update(c, p, static_cast<uint32_t>(n));
  uint8_t d[16];
  utMd5Final(c, d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

TEST(Md5, Rfc1321Suite) {
  // The RFC's inputs with its published digests; OpenSSL must agree too.
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.text);
    size_t n = std::strlen(c.text);
    std::string ours = ourMd5(p, n);
    EXPECT_EQ(c.digest, daktest::hexOf(ours)) << c.text;
    EXPECT_EQ(opensslMd5(p, n), ours) << c.text;
  }
}

TEST(Md5, RandomInputsAroundBlockBoundariesWholeAndInPieces) {
  std::mt19937_64 rng(1321);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 260; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 513u, 4095u, 4096u, 100001u}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string want = opensslMd5(data.data(), n);
    ASSERT_EQ(want, ourMd5(data.data(), n)) << n;

    // The same bytes through random-sized updates, with empty ones between.
    Md5Context c;
    utMd5Init(c);
    size_t at = 0;
    while (at < n) {
      size_t k = std::min<size_t>(n - at, rng() % 130);
      utMd5Update(c, data.data() + at, static_cast<uint32_t>(k));
      utMd5Update(c, nullptr, 0);
      at += k;
    }
    uint8_t d[16];
    utMd5Final(c, d);
    ASSERT_EQ(want, std::string(reinterpret_cast<char*>(d), 16)) << n;
  }
}

TEST(Md5, RandomLengthsUpToOneMebibyteInRandomSplits) {
  // Lengths anywhere up to 1 MiB (every second one odd), fed whole and then
  // in updates of random sizes from empty to several blocks, so the
  // multi-block path starts and ends at every offset within a block.
  std::mt19937_64 rng(20261214);
  std::vector<uint8_t> data(size_t{1} << 20);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (int round = 0; round < 48; ++round) {
    size_t n = rng() % (data.size() + 1);
    if (round % 2) n |= 1;
    if (n > data.size()) n -= 2;
    const uint8_t* p = data.data() + (rng() % 8);  // unaligned starts too
    if (p + n > data.data() + data.size()) p = data.data();
    const std::string want = opensslMd5(p, n);
    ASSERT_EQ(want, ourMd5(p, n)) << n;

    Md5Context c;
    utMd5Init(c);
    size_t at = 0;
    while (at < n) {
      const size_t limit = rng() % 2 ? 200 : 70000;
      const size_t k = std::min<size_t>(n - at, rng() % limit);
      utMd5Update(c, p + at, static_cast<uint32_t>(k));
      at += k;
    }
    uint8_t d[16];
    utMd5Final(c, d);
    ASSERT_EQ(want, std::string(reinterpret_cast<char*>(d), 16)) << n;
  }
}

TEST(Md5, ContextCopyForksAComputation) {
  const uint8_t text[] = "the same prefix, two endings";
  Md5Context a;
  utMd5Init(a);
  utMd5Update(a, text, 16);
  Md5Context b = a;
  utMd5Update(a, text + 16, 5);
  utMd5Update(b, text + 16, 12);
  uint8_t da[16], db[16];
  utMd5Final(a, da);
  utMd5Final(b, db);
  EXPECT_EQ(opensslMd5(text, 21), std::string(reinterpret_cast<char*>(da), 16));
  EXPECT_EQ(opensslMd5(text, 28), std::string(reinterpret_cast<char*>(db), 16));
}

// Past 512 MiB the bit count no longer fits in 32 bits: its high word comes
// from the byte count's top bits. 512 MiB and 100 bytes, fed a mebibyte at a
// time, against OpenSSL fed the same way.
TEST(Md5, TheBitCountPastThirtyTwoBits) {
  std::mt19937_64 rng(536871012);
  std::vector<uint8_t> data(size_t{1} << 20);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  Md5Context c;
  utMd5Init(c);
  EVP_MD_CTX* e = EVP_MD_CTX_new();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(1, EVP_DigestInit_ex(e, EVP_md5(), nullptr));
  for (int i = 0; i < 512; ++i) {
    utMd5Update(c, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(1, EVP_DigestUpdate(e, data.data(), data.size()));
  }
  utMd5Update(c, data.data(), 100);
  ASSERT_EQ(1, EVP_DigestUpdate(e, data.data(), 100));
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(1, EVP_DigestFinal_ex(e, want, &len));
  EVP_MD_CTX_free(e);
  uint8_t d[16];
  utMd5Final(c, d);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(want), len), std::string(reinterpret_cast<char*>(d), 16));
}

// Past 4 GiB the byte count carries into its high word. Both computations
// start from the same state after a whole number of blocks, set just below
// the carry (OpenSSL's low-level context counts bits), then take the same
// bytes in odd pieces across it.
TEST(Md5, TheByteCountPastFourGibibytes) {
  std::mt19937_64 rng(4294967296);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const uint32_t below : {64u, 128u, 960u}) {
    SCOPED_TRACE(below);
    const uint64_t bytes = (uint64_t{1} << 32) - below;  // a multiple of 64
    Md5Context c;
    utMd5Init(c);
    c.count[0] = static_cast<uint32_t>(bytes);
    c.count[1] = static_cast<uint32_t>(bytes >> 32);
    MD5_CTX o;
    ASSERT_EQ(1, MD5_Init(&o));
    o.Nl = static_cast<MD5_LONG>(bytes << 3);
    o.Nh = static_cast<MD5_LONG>(bytes >> 29);
    for (size_t at = 0, k = 1; at < data.size(); at += k, k = k * 3 % 97 + 1) {
      const size_t n = std::min(k, data.size() - at);
      utMd5Update(c, data.data() + at, static_cast<uint32_t>(n));
      ASSERT_EQ(1, MD5_Update(&o, data.data() + at, n));
    }
    EXPECT_EQ(c.count[1], 1u);
    uint8_t ours[16], theirs[MD5_DIGEST_LENGTH];
    utMd5Final(c, ours);
    ASSERT_EQ(1, MD5_Final(theirs, &o));
    EXPECT_EQ(daktest::hexOf(std::string(reinterpret_cast<char*>(theirs), 16)),
              daktest::hexOf(std::string(reinterpret_cast<char*>(ours), 16)));
  }
}

// A whole stream of 4 GiB and 1,000 bytes, through updates of every size up
// to a mebibyte (a uint32_t length a call), against Python's hashlib over
// the same bytes: the byte count's carry into its high word, the padding's
// bit count and every block between, with nothing set by hand. The bytes
// repeat with a period of 1 MiB, which both sides make by the same rule.
// A soak case (about 13 s).
TEST(Md5Soak, DISABLED_AStreamPastFourGibibytesAgainstHashlib) {
  constexpr size_t kPeriod = size_t{1} << 20;
  constexpr uint64_t kTotal = (uint64_t{1} << 32) + 1000;
  std::vector<uint8_t> data(2 * kPeriod);  // the period twice: any piece is contiguous
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(((i % kPeriod) * 131 + ((i % kPeriod) >> 9)) & 0xFF);
  Md5Context c;
  utMd5Init(c);
  std::mt19937_64 rng(4294968296);
  uint64_t at = 0;
  while (at < kTotal) {
    const uint64_t k = std::min<uint64_t>(kTotal - at, rng() % (kPeriod + 1));
    utMd5Update(c, data.data() + at % kPeriod, static_cast<uint32_t>(k));
    at += k;
  }
  EXPECT_EQ(c.count[1], 1u);
  EXPECT_EQ(c.count[0], 1000u);
  uint8_t d[16];
  utMd5Final(c, d);
  const std::string want = daktest::python(
      "import hashlib\n"
      "P = 1 << 20\n"
      "period = bytes(((i * 131) + (i >> 9)) & 0xFF for i in range(P))\n"
      "h = hashlib.md5()\n"
      "for _ in range(4096): h.update(period)\n"
      "h.update(period[:1000])\n"
      "print(h.hexdigest())\n");
  EXPECT_EQ(want, daktest::hexOf(std::string(reinterpret_cast<char*>(d), 16)) + "\n");
}

}  // namespace
}  // namespace dak
