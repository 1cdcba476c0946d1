// Tests of integer and text conversions: the Part's examples, the C
// library's printf and Python as oracles over generated values, counted
// reads that never pass their count, and wrap-around on overflow.
#include "runtime/numconv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/oracle.h"

namespace dak {
namespace {

// The text, no NUL, at the very end of a readable page whose next page is
// not mapped: a counted read past the count faults in any build.
class PageEnd {
 public:
  // Maps whole pages, closes the last one and puts the text right in front of it. With 4096-byte
  // pages, a text of 6 bytes gets 8192 bytes and starts at offset 4090. An empty text starts on
  // the closed page itself, so reading even one byte of it faults.
  explicit PageEnd(const std::string& s) : text_(s.size()) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (s.size() / page + 2) * page;
    base_ = static_cast<char*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Without the closed page a read too far would go unnoticed, so a failed set-up ends the
    // program instead of letting the tests pass for nothing.
    if (base_ == MAP_FAILED || ::mprotect(base_ + size_ - page, page, PROT_NONE) != 0) std::abort();
    data_ = base_ + size_ - page - s.size();
    std::memcpy(data_, s.data(), s.size());
  }
  ~PageEnd() { ::munmap(base_, size_); }
  // A copy would unmap the same pages a second time, so copying is ruled out.
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  char* data() { return data_; }
  size_t size() const { return text_; }

 private:
  // The length of the text, while size_ is the length of the whole mapping, closed page included;
  // munmap needs the latter.
  size_t text_;
  size_t size_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

TEST(NumConv, DecimalReadingExamples) {
  struct Case {
    std::string s;
    int count;
    int32_t value;
    int flag;
  };
  // flag is 1 when the count or a NUL ended the reading and 0 when another character did: the "x"
  // in "  -42x" gives 0, "42" gives 1. Overflow keeps the low 32 bits, so 4294967297, which is
  // 2^32 + 1, reads as 1.
  const Case cases[] = {
      {"  -42x", 6, -42, 0},
      {"42", 1, 4, 1},
      {"", 0, 0, 1},
      {"42", 2, 42, 1},
      {"+7", 2, 7, 1},
      {"\t\n 9 ", 5, 9, 0},
      {"abc", 3, 0, 0},
      {"-", 1, 0, 1},
      {"2147483647", 10, INT32_MAX, 1},
      {"2147483648", 10, INT32_MIN, 1},  // wraps
      {"-2147483648", 11, INT32_MIN, 1},
      {"4294967297", 10, 1, 1},          // wraps
      {"12", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.s + "] count " + std::to_string(c.count));
    // The copy has no NUL behind it, so the count alone must stop the reader at the end of the
    // text.
    PageEnd b(c.s);
    int flag = -1;
    EXPECT_EQ(atoin2(b.data(), c.count, &flag), c.value);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(atoin(b.data(), c.count), c.value);
    EXPECT_EQ(dbut_atoin(b.data(), c.count), c.value);
  }
  // A NUL inside the count ends the text with flag 1.
  int flag = -1;
  // The literal is split because "\034" would be read as one octal escape. The count of 5 covers
  // the digits behind the NUL, which must not be read.
  EXPECT_EQ(atoin2("12\0" "34", 5, &flag), 12);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(dbut_atoll("-9223372036854775808", 20), INT64_MIN);
  EXPECT_EQ(dbut_atoll("9223372036854775808", 19), INT64_MIN);  // wraps
  EXPECT_EQ(dbut_atoll(" 123456789012", 13), 123456789012LL);
}

// Generated texts: the value is the leading signed decimal of the text,
// wrapped to the width, as Python computes it.
TEST(NumConv, DecimalReadingAgreesWithPython) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  const std::string pieces[] = {" ", "\t", "\n", "+", "-", "0", "7", "9",
                                "12345678901234567890", "x", ".", "5"};
  std::vector<std::string> texts;
  std::ostringstream in;
  for (int i = 0; i < 500; ++i) {
    std::string s;
    // Zero to five pieces are joined, so empty texts occur, as do runs of digits far too long for
    // 64 bits.
    for (int k = rng() % 6; k > 0; --k) s += pieces[rng() % std::size(pieces)];
    texts.push_back(s);
    in << daktest::hexOf(s) << "\n";
  }
  // The texts travel as hex because they may hold newlines, which separate the input lines. An
  // empty text is an empty line, and [:-1] drops just the piece after the last newline. Python's
  // integers do not overflow, so the wrap is done by hand: 2^31 plus 2^31 is 0 modulo 2^32, and
  // taking 2^31 off leaves -2^31.
  const std::string out = daktest::python(
      "import re, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    s = bytes.fromhex(line).decode()\n"
      "    m = re.match(r'[ \\t\\n]*([+-]?)(\\d*)', s)\n"
      "    v = int(m.group(2) or '0') * (-1 if m.group(1) == '-' else 1)\n"
      "    flag = 0 if m.end() < len(s) else 1\n"
      "    print((v + 2**31) % 2**32 - 2**31, (v + 2**63) % 2**64 - 2**63, flag)\n",
      in.str());
  std::istringstream res(out);
  for (const std::string& s : texts) {
    int64_t v32, v64;
    int flag;
    ASSERT_TRUE(res >> v32 >> v64 >> flag);
    SCOPED_TRACE("[" + s + "]");
    PageEnd b(s);
    int f = -1;
    EXPECT_EQ(atoin2(b.data(), static_cast<int>(b.size()), &f), v32);
    EXPECT_EQ(f, flag);
    EXPECT_EQ(dbut_atoll(b.data(), static_cast<int>(b.size())), v64);
  }
}

TEST(NumConv, StrictCounts) {
  // 99 is a mark: a refused text must return 1 and leave the target as it was.
  int16_t v = 99;
  EXPECT_EQ(atocnt(&v, "12a", 3), 1);
  EXPECT_EQ(v, 99);
  EXPECT_EQ(atocnt(&v, "-7", 2), 0);
  EXPECT_EQ(v, -7);
  EXPECT_EQ(atocnt(&v, " +15", 4), 0);
  EXPECT_EQ(v, 15);
  v = 99;
  EXPECT_EQ(atocnt(&v, "", 0), 1);
  EXPECT_EQ(atocnt(&v, "-", 1), 1);
  // A leading blank is accepted, as " +15" showed, but a trailing one is refused.
  EXPECT_EQ(atocnt(&v, "1 ", 2), 1);
  EXPECT_EQ(v, 99);
  EXPECT_EQ(atocnt(&v, "12x", 2), 0);  // the count ends before the "x"
  EXPECT_EQ(v, 12);
  // 65537 is 65536 + 1, so the low 16 bits hold 1; overflow is not refused.
  EXPECT_EQ(atocnt(&v, "65537", 5), 0);  // kept to 16 bits
  EXPECT_EQ(v, 1);
  EXPECT_EQ(atocnt(&v, "3\0" "x", 3), 0);  // the NUL ends the text
  EXPECT_EQ(v, 3);
}

TEST(NumConv, HexReading) {
  struct Case {
    std::string s;
    int count;
    uint32_t value;
    int flag;
  };
  // The prefix counts as part of the count: "0x1F" with a count of 1 reads only the "0". Nine f's
  // keep the low 32 bits, and a bare "0x" is 0 with flag 1.
  const Case cases[] = {
      {"0x1F", 4, 31, 1},     {"ff", 2, 255, 1},  {"1g", 2, 1, 0},
      {"  0XaB", 6, 171, 1},  {"0x", 2, 0, 1},    {"0", 1, 0, 1},
      {"0x1F", 1, 0, 1},      {"fffffffff", 9, 0xFFFFFFFF, 1},
      {"\xE6", 1, 0, 0},  // Latin-1 folding does not make letters of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    PageEnd b(c.s);
    int flag = -1;
    EXPECT_EQ(atohex2(b.data(), c.count, &flag), c.value);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(atohex(b.data(), c.count), c.value);
  }
  EXPECT_EQ(atohex2(nullptr, 4, nullptr), 0u);

  struct Case64 {
    std::string s;
    int count;
    uint64_t value;
    int left;
  };
  // left is what atohex64 leaves in the count. In "f " the f takes it from 2 to 1 and the blank
  // that ends the digits takes it to 0. When the count itself runs out it goes one further, to -1.
  const Case64 c64[] = {
      {"0x1F", 4, 31, -1},           // the count ran out
      {"ff", 2, 255, -1},
      {"f ", 2, 15, 0},              // the blank ended the digits
      {"  12", 4, 0x12, -1},
      {" ", 1, 0, 0},                // skipping stops before 0
      {"0x", 2, 0, -1},
      {"ffffffffffffffff", 16, UINT64_MAX, -1},
      {"1234", 2, 0x12, -1},
  };
  for (const Case64& c : c64) {
    SCOPED_TRACE(c.s);
    PageEnd b(c.s);
    // The count is passed by pointer and changed, so each case works on a copy.
    int n = c.count;
    EXPECT_EQ(atohex64(b.data(), &n), c.value);
    EXPECT_EQ(n, c.left);
  }
}

TEST(NumConv, DecimalWritingAgreesWithPrintf) {
  std::mt19937_64 rng(3);
  std::vector<int64_t> values = {0, 1, -1, 9, 10, -10, INT32_MAX, INT32_MIN,
                                 INT64_MAX, INT64_MIN, 65535, 32768, -32769};
  // The signed shift by 0 to 62 places keeps the sign and spreads the sizes, so short numbers turn
  // up as well as 19-digit ones.
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<int64_t>(rng()) >> (rng() % 63));
  for (int64_t v : values) {
    char b[32], want[32];
    // Each value serves all widths by being cut down: INT64_MAX becomes -1 here and 4294967295 as
    // unsigned 32 bits.
    const int32_t v32 = static_cast<int32_t>(v);
    std::snprintf(want, sizeof want, "%" PRId32, v32);
    EXPECT_EQ(intoal(v32, b), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(b, want);
    dbut_intoal(v32, b);
    EXPECT_STREQ(b, want);
    utitoa(v32, b);
    EXPECT_STREQ(b, want);
    itoa(v32, b);
    EXPECT_STREQ(b, want);
    dbut_utitoa(v32, b);
    EXPECT_STREQ(b, want);

    // intoan gets the 32-bit value but writes its low 16 bits as signed, so 32768 comes out as
    // "-32768".
    std::snprintf(want, sizeof want, "%d", static_cast<int16_t>(v));
    EXPECT_EQ(intoan(v32, b), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(b, want);

    std::snprintf(want, sizeof want, "%" PRIu32, static_cast<uint32_t>(v));
    EXPECT_EQ(ptoan(static_cast<uint32_t>(v), b), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(b, want);
    // The room of 10 is just enough for the longest value, 4294967295; the NUL is not counted in
    // it.
    EXPECT_EQ(utultoa(static_cast<uint32_t>(v), b, 10), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(b, want);

    std::snprintf(want, sizeof want, "%" PRId64, v);
    EXPECT_EQ(utl64toa(v, b), static_cast<int16_t>(std::strlen(want)));
    EXPECT_STREQ(b, want);
    dbut_utl64toa(v, b);
    EXPECT_STREQ(b, want);
    dbut_utlltoa(v, b);
    EXPECT_STREQ(b, want);

    std::snprintf(want, sizeof want, "%" PRIu64, static_cast<uint64_t>(v));
    EXPECT_EQ(utul64toa(static_cast<uint64_t>(v), b), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(b, want);
    dbut_utul64toa(static_cast<uint64_t>(v), b);
    EXPECT_STREQ(b, want);

    // This form is lower case and unpadded, and a negative value shows its full pattern: -1 gives
    // "0xffffffff". The shifted form of intohl is tested further down.
    std::snprintf(want, sizeof want, "0x%x", static_cast<uint32_t>(v));
    EXPECT_EQ(intohl2(static_cast<uint32_t>(v), b), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(b, want);
  }
  char b[32];
  // The lowest value has no positive counterpart in its own type, so a writer that simply negates
  // it would overflow. The length is the sign and ten digits.
  EXPECT_EQ(intoal(INT32_MIN, b), 11);
  EXPECT_STREQ(b, "-2147483648");
  EXPECT_EQ(utl64toa(INT64_MIN, b), 20);
  EXPECT_STREQ(b, "-9223372036854775808");
  EXPECT_EQ(intoan(65535, b), 2);
  EXPECT_STREQ(b, "-1");
}

TEST(NumConv, BoundedUnsignedWriting) {
  char b[8];
  std::memset(b, 'X', sizeof b);
  // Five digits do not fit a room of four, so the answer is 0. A room of five is enough, with the
  // NUL then written behind it at b[5].
  EXPECT_EQ(utultoa(12345, b, 4), 0);
  EXPECT_EQ(b[4], 'X');  // nothing written past the room
  EXPECT_EQ(utultoa(12345, b, 5), 5);
  EXPECT_STREQ(b, "12345");
  EXPECT_EQ(utultoa(0, b, 1), 1);
  EXPECT_STREQ(b, "0");
  std::memset(b, 'X', sizeof b);
  EXPECT_EQ(utultoa(7, b, 0), 0);
  EXPECT_EQ(b[0], 'X');
}

TEST(NumConv, ShiftedHexAndByteHex) {
  struct Case {
    int32_t v;
    const char* want;
  };
  // The first digit stands for the sign, 0 or F, and replaces the whole run of such digits at the
  // front. -26 is FFFFFFE6 in 32 bits and becomes F and E6; INT32_MIN has no leading F, so one is
  // put before its eight digits.
  const Case cases[] = {{0, "0x0"},      {26, "0x01A"},         {-1, "0xF"},
                        {-26, "0xFE6"},  {15, "0x0F"},          {16, "0x010"},
                        {-16, "0xF0"},   {INT32_MAX, "0x07FFFFFFF"},
                        {INT32_MIN, "0xF80000000"}};
  for (const Case& c : cases) {
    char b[16];
    EXPECT_EQ(intohl(c.v, b), static_cast<int>(std::strlen(c.want)));
    EXPECT_STREQ(b, c.want);
  }
  std::mt19937 rng(8);
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(rng());
  const std::string want =
      daktest::python("import sys\nsys.stdout.write(bytes.fromhex(sys.stdin.read()).hex().upper())\n",
                      daktest::hexOf(bytes));
  // Two digits a byte and the NUL: 129 characters for 64 bytes, with none to spare.
  std::vector<char> b(bytes.size() * 2 + 1, 'X');
  hextoa(b.data(), bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(std::string(b.data()), want);
  // Two bytes give four digits, and the new NUL must cut off the longer text left from the call
  // before.
  dbut_hextoa(b.data(), bytes.data(), 2);
  EXPECT_EQ(std::string(b.data()), want.substr(0, 4));
  hextoa(b.data(), bytes.data(), 0);
  EXPECT_STREQ(b.data(), "");
}

TEST(NumConv, Base36AgreesWithPython) {
  struct Case {
    int32_t v;
    const char* want;
  };
  // Texts are padded to five digits but not cut: 60466176 is 36^5, the first value that needs a
  // sixth.
  const Case cases[] = {{35, "0000Z"}, {36, "00010"}, {0, "00000"},
                        {60466175, "ZZZZZ"}, {60466176, "100000"}};
  for (const Case& c : cases) {
    char b[16];
    EXPECT_EQ(b36_int2ascii(b, c.v), static_cast<int>(std::strlen(c.want)));
    EXPECT_STREQ(b, c.want);
  }
  char b[16];
  EXPECT_EQ(b36_int2ascii(b, -5), -1);
  EXPECT_STREQ(b, "55000");
  EXPECT_EQ(b36_ascii2int("0000Z"), 35);
  EXPECT_EQ(b36_ascii2int("00010"), 36);
  EXPECT_EQ(b36_ascii2int("Z"), 35);  // a shorter text ends at its NUL

  std::mt19937 rng(36);
  std::ostringstream in;
  std::vector<int32_t> values;
  for (int i = 0; i < 200; ++i) {
    // The remainder keeps values below 36^5, so five digits are enough for each of them.
    values.push_back(static_cast<int32_t>(rng() % 60466176u));
    in << values.back() << "\n";
  }
  const std::string out = daktest::python(
      "import sys\n"
      "D = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'\n"
      "for v in map(int, sys.stdin.read().split()):\n"
      "    s = ''\n"
      "    while True:\n"
      "        s = D[v % 36] + s; v //= 36\n"
      "        if not v: break\n"
      "    print(s.rjust(5, '0'))\n",
      in.str());
  std::istringstream res(out);
  for (int32_t v : values) {
    std::string want;
    ASSERT_TRUE(res >> want);
    b36_int2ascii(b, v);
    EXPECT_EQ(std::string(b), want);
    EXPECT_EQ(b36_ascii2int(b), v);
  }
}

TEST(NumConv, FixedWidthDigits) {
  struct Case {
    int32_t v;
    const char* nn;
    const char* bbn;
  };
  // nn is the last two digits with zeros, bbn the last three with blanks in front of a short
  // number. 1005 gives "005", not "  5": its zeros are real digits of a longer number.
  const Case cases[] = {{7, "07", "  7"},   {123, "23", "123"}, {45, "45", " 45"},
                        {0, "00", "  0"},   {1005, "05", "005"}, {100, "00", "100"},
                        {-7, "93", "  3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    char b[8];
    std::memset(b, 'X', sizeof b);
    // The result points just behind the digits, and the X that must survive there shows that no
    // NUL is written.
    EXPECT_EQ(dbut_utintnn(b, c.v), b + 2);
    EXPECT_EQ(std::string(b, 3), std::string(c.nn) + "X");
    std::memset(b, 'X', sizeof b);
    EXPECT_EQ(dbut_utintbbn(b, c.v), b + 3);
    EXPECT_EQ(std::string(b, 4), std::string(c.bbn) + "X");
  }
}

TEST(NumConv, ReverseCountAndScale) {
  char s[] = "abcde";
  reverse(s);
  EXPECT_STREQ(s, "edcba");
  // Only the first two characters trade places: "edcba" becomes "decba".
  reversen(s, 2);
  EXPECT_STREQ(s, "decba");
  dbut_reversen(s, 0);
  EXPECT_STREQ(s, "decba");
  char e[] = "";
  reverse(e);
  EXPECT_STREQ(e, "");

  // The low 16 bits are kept and read as signed, so 0xFFFF is -1.
  EXPECT_EQ(countl(0x12345), 0x2345);
  EXPECT_EQ(countl(0xFFFF), -1);
  EXPECT_EQ(dbut_countl(-2), -2);

  struct Case {
    double count, value;
    char unit;
  };
  // T is the largest unit here, so 2048 of them stay 2048. One byte short of a unit stays in the
  // smaller one: 1048575 is K, just under 1024.
  const Case cases[] = {{1536, 1.5, 'K'},
                        {1023, 1023, 'B'},
                        {0, 0, 'B'},
                        {1024, 1, 'K'},
                        {3.0 * 1048576, 3, 'M'},
                        {1073741824.0 * 5, 5, 'G'},
                        {1099511627776.0 * 2048, 2048, 'T'},
                        // Each unit begins at its own power of 1024.
                        {1048575, 1048575 / 1024.0, 'K'},
                        {1048576, 1, 'M'},
                        {1073741824.0, 1, 'G'},
                        {1099511627776.0, 1, 'T'}};
  for (const Case& c : cases) {
    double v = -1;
    char u = '?';
    dbut_utConvertBytes(&v, &u, c.count);
    EXPECT_EQ(u, c.unit);
    EXPECT_DOUBLE_EQ(v, c.value);
  }
  float whole = 0;
  EXPECT_FLOAT_EQ(dbut_utmodff(&whole, 3.25f), 0.25f);
  EXPECT_FLOAT_EQ(whole, 3.0f);
  // The split goes toward zero and both parts keep the sign: -2.5 is -2 and -0.5, not -3 and 0.5.
  EXPECT_FLOAT_EQ(dbut_utmodff(&whole, -2.5f), -0.5f);
  EXPECT_FLOAT_EQ(whole, -2.0f);
}

}  // namespace
}  // namespace dak
