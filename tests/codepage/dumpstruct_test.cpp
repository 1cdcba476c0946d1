// Record serialiser: a record with every kind dumped to the exact bytes of
// the layout and loaded back, null texts and blocks, every refusal code,
// and truncated input at every length (each copied to an exactly sized
// buffer, so the sanitizer build sees any read past it).
#include "codepage/dumpstruct.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "cptest.h"
#include "iconvtext.h"
#include "support/oracle.h"

namespace dak {
namespace {

struct Rec {
  char name[12];        // kind 1
  uint8_t raw[4];       // kind 2
  int16_t shorts[2];    // kind 3, two fields
  int32_t b;            // kind 4
  const char* text;     // kind 5
  const char* none;     // kind 5
  uint8_t c;            // kind 6
  uint8_t pad[7];       // filler
  const uint8_t* blk;   // kind 7, 5 bytes
  int64_t d;            // kind 8
};
static_assert(sizeof(Rec) == 64 && offsetof(Rec, text) == 24 && offsetof(Rec, blk) == 48);

const utStructField kFields[] = {
    {1, 1, 12, 0, 0}, {2, 1, 4, 0, 0}, {3, 2, 2, 0, 0}, {4, 1, 4, 0, 0}, {5, 2, 8, 0, 0},
    {6, 1, 1, 0, 0},  {126, 1, 7, 0, 0}, {7, 1, 8, 0, 5}, {8, 1, 8, 0, 0}, {127, 0, 0, 0, 0},
};
const utStructDesc kDesc = {-300, sizeof(Rec), kFields};

const uint8_t kBlock[5] = {9, 8, 7, 6, 5};

Rec sample() {
  Rec r{};
  std::memcpy(r.name, "customer\0\0\0\0", 12);
  std::memcpy(r.raw, "\x01\x02\x03\xFF", 4);
  r.shorts[0] = -2;
  r.shorts[1] = 0x1234;
  r.b = -0x789ABCDE;
  r.text = "hello";
  r.none = nullptr;
  r.c = 0xC3;
  r.blk = kBlock;
  r.d = 0x0102030405060708;
  return r;
}

// The dumped form, written out from the layout.
std::string expectedDump() {
  std::string body;
  body += std::string("customer\0\0\0\0", 12);
  body += "\x01\x02\x03\xFF";
  body += "\xFF\xFE\x12\x34";                   // -2, 0x1234
  body += "\x87\x65\x43\x22";                   // -0x789ABCDE
  body += std::string("\x00\x05hello", 7);      // text
  body += "\xFF\xFF";                           // null text
  body += "\xC3";                               // byte; the filler adds nothing
  body += std::string("\x00\x05\x09\x08\x07\x06\x05", 7);
  body += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string head = "\xFE\xD4";                // -300
  head += std::string("\x00\x06", 2);
  head += static_cast<char>(body.size() >> 8);
  head += static_cast<char>(body.size() & 0xFF);
  return head + body;
}

class DumpStruct : public ::testing::Test {
 protected:
  void SetUp() override { stInitPool(&pool_, 0); }
  void TearDown() override { st_free(&pool_, __FILE__, __LINE__); }
  int32_t load(const std::string& bytes, void** rec) {
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    return utLoadStruct(exact.data(), static_cast<int32_t>(exact.size()), rec, &kDesc, &pool_, nullptr);
  }
  stpool pool_;
};

TEST_F(DumpStruct, EveryKindDumpsToTheLayoutAndLoadsBack) {
  Rec r = sample();
  const std::string want = expectedDump();
  std::vector<uint8_t> buf(want.size());
  ASSERT_EQ(static_cast<int32_t>(want.size()),
            utDumpStruct(buf.data(), static_cast<int32_t>(buf.size()), &r, &kDesc));
  EXPECT_EQ(daktest::hexOf(want), daktest::hexOf(std::string(buf.begin(), buf.end())));

  // Into a record the loader takes from the pool.
  void* p = nullptr;
  ASSERT_EQ(static_cast<int32_t>(want.size()), load(want, &p));
  ASSERT_NE(nullptr, p);
  const Rec& back = *static_cast<Rec*>(p);
  EXPECT_EQ(0, std::memcmp(back.name, r.name, 12));
  EXPECT_EQ(0, std::memcmp(back.raw, r.raw, 4));
  EXPECT_EQ(-2, back.shorts[0]);
  EXPECT_EQ(0x1234, back.shorts[1]);
  EXPECT_EQ(r.b, back.b);
  ASSERT_NE(nullptr, back.text);
  EXPECT_STREQ("hello", back.text);
  EXPECT_NE(r.text, back.text);  // a fresh piece
  EXPECT_EQ(nullptr, back.none);
  EXPECT_EQ(0xC3, back.c);
  ASSERT_NE(nullptr, back.blk);
  EXPECT_EQ(0, std::memcmp(back.blk, kBlock, 5));
  EXPECT_EQ(r.d, back.d);

  // Into the caller's record: the same fields, the filler left alone.
  Rec mine{};
  std::memset(mine.pad, 0x5A, sizeof mine.pad);
  void* q = &mine;
  ASSERT_EQ(static_cast<int32_t>(want.size()), load(want, &q));
  EXPECT_EQ(&mine, q);
  EXPECT_EQ(r.d, mine.d);
  EXPECT_EQ(0x5A, mine.pad[6]);
}

TEST_F(DumpStruct, NullRecordAndEmptyBody) {
  uint8_t buf[6];
  ASSERT_EQ(6, utDumpStruct(buf, 6, nullptr, &kDesc));
  EXPECT_EQ("fed4" "0006" "0000", daktest::hexOf(std::string(reinterpret_cast<char*>(buf), 6)));
  Rec mine = sample();
  void* q = &mine;
  EXPECT_EQ(6, load(std::string(reinterpret_cast<char*>(buf), 6), &q));
  EXPECT_STREQ("hello", mine.text);  // left alone
  void* none = nullptr;
  EXPECT_EQ(6, load(std::string(reinterpret_cast<char*>(buf), 6), &none));
  EXPECT_EQ(nullptr, none);
}

TEST_F(DumpStruct, DumpRefusesEveryBufferTooShort) {
  Rec r = sample();
  const size_t total = expectedDump().size();
  for (size_t len = 0; len < total; ++len) {
    std::vector<uint8_t> buf(len);
    EXPECT_EQ(UT_DS_SHORT_BUFFER, utDumpStruct(buf.data(), static_cast<int32_t>(len), &r, &kDesc)) << len;
  }
}

TEST_F(DumpStruct, LoadRefusesTruncatedInputAtEveryLength) {
  const std::string whole = expectedDump();
  for (size_t len = 0; len < whole.size(); ++len) {
    void* p = nullptr;
    EXPECT_EQ(UT_DS_SHORT_INPUT, load(whole.substr(0, len), &p)) << len;
    EXPECT_EQ(nullptr, p);
  }
  // A header that states a shorter body than the fields need: the reads
  // stop at the stated body.
  for (size_t body = 1; body + 6 < whole.size(); ++body) {
    std::string cut = whole.substr(0, 6 + body);
    cut[4] = static_cast<char>(body >> 8);
    cut[5] = static_cast<char>(body & 0xFF);
    void* p = nullptr;
    EXPECT_EQ(UT_DS_SHORT_INPUT, load(cut, &p)) << body;
  }
}

TEST_F(DumpStruct, RefusalCodes) {
  const std::string whole = expectedDump();
  void* p = nullptr;
  std::string other = whole;
  other[1] = 0x00;
  EXPECT_EQ(UT_DS_WRONG_TABLE, load(other, &p));
  std::string badHead = whole;
  badHead[3] = 0x08;
  EXPECT_EQ(UT_DS_BAD_HEADER, load(badHead, &p));

  Rec r = sample();
  std::vector<uint8_t> buf(200);
  const utStructField unknown[] = {{9, 1, 64, 0, 0}, {127, 0, 0, 0, 0}};
  utStructDesc d = {-300, sizeof(Rec), unknown};
  EXPECT_EQ(UT_DS_BAD_KIND, utDumpStruct(buf.data(), 200, &r, &d));
  EXPECT_EQ(UT_DS_BAD_KIND, utLoadStruct(reinterpret_cast<const uint8_t*>(whole.data()),
                                         static_cast<int32_t>(whole.size()), &p, &d, &pool_, nullptr));
  const utStructField shortTable[] = {{2, 1, 60, 0, 0}, {127, 0, 0, 0, 0}};
  d.fields = shortTable;
  EXPECT_EQ(UT_DS_SIZE_MISMATCH, utDumpStruct(buf.data(), 200, &r, &d));
  EXPECT_EQ(UT_DS_SIZE_MISMATCH, utLoadStruct(reinterpret_cast<const uint8_t*>(whole.data()),
                                              static_cast<int32_t>(whole.size()), &p, &d, &pool_, nullptr));
  // A field too small for its kind's value would spill over its neighbour.
  const utStructField tooSmall[] = {{4, 1, 2, 0, 0}, {2, 1, 62, 0, 0}, {127, 0, 0, 0, 0}};
  d.fields = tooSmall;
  EXPECT_EQ(UT_DS_SIZE_MISMATCH, utDumpStruct(buf.data(), 200, &r, &d));
  EXPECT_EQ(nullptr, p);

  // No pool to take a record or a text from.
  EXPECT_EQ(UT_DS_NO_MEMORY, utLoadStruct(reinterpret_cast<const uint8_t*>(whole.data()),
                                          static_cast<int32_t>(whole.size()), &p, &kDesc, nullptr, nullptr));
}

TEST_F(DumpStruct, BlocksShorterThanTheirRowAreZeroFilled) {
  // A stored block of 2 bytes under a row that says 5: the record's block
  // is still 5 bytes long.
  std::string bytes = expectedDump();
  size_t at = bytes.find(std::string("\x00\x05\x09\x08\x07\x06\x05", 7));
  ASSERT_NE(std::string::npos, at);
  bytes.replace(at, 7, std::string("\x00\x02\x09\x08", 4));
  size_t body = bytes.size() - 6;
  bytes[4] = static_cast<char>(body >> 8);
  bytes[5] = static_cast<char>(body & 0xFF);
  void* p = nullptr;
  ASSERT_EQ(static_cast<int32_t>(bytes.size()), load(bytes, &p));
  const uint8_t zeroFilled[5] = {9, 8, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(static_cast<Rec*>(p)->blk, zeroFilled, 5));
}

// Only -1 stands for a null text or block: any other negative length is a
// damaged record, refused, never loaded as a null pointer.
TEST_F(DumpStruct, NegativeLengthsOtherThanNullAreRefused) {
  const std::string whole = expectedDump();
  struct Case {
    const char* what;
    size_t at;  // the 16-bit length in the dump
    uint16_t length;
  };
  const Case cases[] = {
      {"text -2", 6 + 24, 0xFFFE},     {"text -32768", 6 + 24, 0x8000},
      {"null text -2", 6 + 31, 0xFFFE}, {"block -2", 6 + 34, 0xFFFE},
      {"block -300", 6 + 34, 0xFED4},
  };
  for (const Case& c : cases) {
    std::string bytes = whole;
    bytes[c.at] = static_cast<char>(c.length >> 8);
    bytes[c.at + 1] = static_cast<char>(c.length & 0xFF);
    Rec mine = sample();
    void* q = &mine;
    EXPECT_EQ(UT_DS_BAD_LENGTH, load(bytes, &q)) << c.what;
    EXPECT_STREQ("hello", mine.text) << c.what;  // the caller's record as it was
    EXPECT_EQ(kBlock, mine.blk) << c.what;
    void* p = nullptr;
    EXPECT_EQ(UT_DS_BAD_LENGTH, load(bytes, &p)) << c.what;
    EXPECT_EQ(nullptr, p) << c.what;
  }
  // The null length itself still loads as null.
  std::string nullText = whole;
  nullText.replace(6 + 24, 7, "\xFF\xFF");
  const size_t body = nullText.size() - 6;
  nullText[4] = static_cast<char>(body >> 8);
  nullText[5] = static_cast<char>(body & 0xFF);
  void* p = nullptr;
  ASSERT_EQ(static_cast<int32_t>(nullText.size()), load(nullText, &p));
  EXPECT_EQ(nullptr, static_cast<Rec*>(p)->text);
}

// Texts stored in Latin-1 and loaded into a UTF-8 session grow: each must
// arrive whole (glibc iconv says what whole is) or the load must fail,
// never with characters cut off or half a character at the end; a failed
// load leaves the caller's record as it was.
class DumpStructConvert : public daktest::CpTest {
 protected:
  void SetUp() override {
    daktest::CpTest::SetUp();
    stInitPool(&pool_, 0);
    openBuiltMap();
    ASSERT_EQ(0, ccGetConvTablePtr("ISO8859-1", "UTF-8", 0, &toUtf8_));
    ASSERT_NE(nullptr, toUtf8_);
  }
  void TearDown() override {
    st_free(&pool_, __FILE__, __LINE__);
    daktest::CpTest::TearDown();
  }
  // The dump of sample() with its kind-1 name and kind-5 text replaced.
  std::string dumpOf(const std::string& name, const char* text) {
    Rec r = sample();
    std::memset(r.name, 0, sizeof r.name);
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
    r.text = text;
    std::vector<uint8_t> buf(400);
    const int32_t n = utDumpStruct(buf.data(), 400, &r, &kDesc);
    EXPECT_GT(n, 0);
    return std::string(buf.begin(), buf.begin() + std::max(n, 0));
  }
  int32_t load(const std::string& bytes, void** rec) {
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    return utLoadStruct(exact.data(), static_cast<int32_t>(exact.size()), rec, &kDesc, &pool_, toUtf8_);
  }
  stpool pool_;
  ccConvHandle toUtf8_ = nullptr;
};

TEST_F(DumpStructConvert, GrowingTextsArriveWholeOrTheLoadFails) {
  daktest::Iconv oracle("ISO-8859-1", "UTF-8");
  ASSERT_TRUE(oracle.ok());
  const std::string latin1Text = "caf\xE9 cr\xE8me br\xFBl\xE9" "e";
  // Kind-1 names of a 12-byte field whose UTF-8 forms take 5, 10, 11, 12
  // and 14 bytes: the field keeps 11 and the NUL.
  const std::string names[] = {"caf\xE9", "\xE9\xE9\xE9\xE9\xE9", "a\xE9\xE9\xE9\xE9\xE9",
                               "\xE9\xE9\xE9\xE9\xE9\xE9", "ab\xE9\xE9\xE9\xE9\xE9\xE9"};
  for (const std::string& name : names) {
    SCOPED_TRACE(daktest::hexOf(name));
    std::string wantName, wantText;
    ASSERT_TRUE(oracle.run(name, &wantName));
    ASSERT_TRUE(oracle.run(latin1Text, &wantText));
    const bool fits = wantName.size() < sizeof(Rec::name);

    // Into a record from the pool.
    void* p = nullptr;
    const std::string bytes = dumpOf(name, latin1Text.c_str());
    const int32_t rc = load(bytes, &p);
    if (fits) {
      ASSERT_EQ(static_cast<int32_t>(bytes.size()), rc);
      const Rec& back = *static_cast<Rec*>(p);
      EXPECT_EQ(wantName, std::string(back.name, strnlen(back.name, sizeof back.name)));
      ASSERT_NE(nullptr, back.text);
      EXPECT_EQ(wantText, back.text);
    } else {
      EXPECT_EQ(UT_DS_NOT_CONVERTED, rc);
      EXPECT_EQ(nullptr, p);
    }

    // Into the caller's record: on failure not one field has changed.
    Rec mine{};
    std::memset(&mine, 0x5A, sizeof mine);
    Rec before;
    std::memcpy(&before, &mine, sizeof mine);
    void* q = &mine;
    EXPECT_EQ(rc, load(bytes, &q));
    if (fits) {
      EXPECT_EQ(wantName, std::string(mine.name, strnlen(mine.name, sizeof mine.name)));
    } else {
      EXPECT_EQ(0, std::memcmp(&before, &mine, sizeof mine));
    }
  }
}

}  // namespace
}  // namespace dak
