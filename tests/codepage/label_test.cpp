// Tests of accelerator labels, the translation buffers and the terminal
// translation routines (with a terminal front end made up by the test).
#include "codepage/label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "runtime/ditem.h"
#include "driver/options/utilflags.h"
#include "runtime/globals.h"
#include "runtime/stpool.h"

#include "cptest.h"

namespace dak {
namespace {

// Runs each case with a general pool of its own and fresh translation
// buffers, so the process's general pool is left as it was.
class Label : public ::testing::Test {
 protected:
  // The process's pool pointer is saved before it is replaced, and the buffer globals are cleared
  // last, so each test starts with no translation buffer whatever ran before it.
  void SetUp() override {
    saved_ = pgstpool;
    stInitPool(&pool_, 0);
    pgstpool = &pool_;
    forget();
  }
  // The buffer globals are cleared before the pool goes, and the saved pool is put back last, so
  // no global is left pointing at pool_, which dies with the fixture.
  void TearDown() override {
    forget();
    st_free(&pool_, __FILE__, __LINE__);
    pgstpool = saved_;
  }
  // Only resets the globals and frees nothing. Both sets, ordinary and message, must go together
  // with their sizes and flags, or a null buffer would still carry an old size.
  static void forget() {
    pTransBuf = pTransBuf_message = nullptr;
    TransBufSize = TransBufSize_message = 0;
    TransBufFlag = TransBufFlag_message = 0;
    use_message_buffer = 0;
  }
  stpool pool_{};
  stpool* saved_ = nullptr;
};

// With flag 1 markers are removed and pos indexes the stripped text; with 0 the label stays and
// pos indexes the ampersand itself. In "A&&B&C" the doubled pair at 1 and 2 is skipped, giving 4.
// With several markers the last wins: "a&b&c" gives 2, the place of c in "abc".
TEST_F(Label, StripExamples) {
  struct Case {
    const char* label;
    int flags;
    const char* want;
    int pos;
    bool inBuffer;
  } cases[] = {
      {"&File", 1, "File", 0, true},
      {"Save &As", 1, "Save As", 5, true},
      {"A&&B", 1, "A&B", -1, true},
      {"a&b&c", 1, "abc", 2, true},
      {"Plain", 1, "Plain", -1, false},
      {"Save &As", 0, "Save &As", 5, false},
      {"A&&B&C", 0, "A&&B&C", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char label[32];
    std::strcpy(label, c.label);
    // No case expects 99, so a call that leaves pos unwritten fails.
    int pos = 99;
    char* out = umStripLabel(label, &pos, c.flags);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(pos, c.pos);
    // The result is either the translation buffer or the caller's own label. "Plain" has nothing
    // to strip, so it comes back as the label even with flag 1.
    EXPECT_EQ(out == pTransBuf, c.inBuffer);
    EXPECT_EQ(out == label, !c.inBuffer);
    EXPECT_STREQ(label, c.label);  // not changed unless in place
  }
  char inPlace[] = "Save &As";
  int pos = 0;
  EXPECT_EQ(umStripLabel(inPlace, &pos, UM_INPLACE | 1), inPlace);
  EXPECT_STREQ(inPlace, "Save As");
  EXPECT_EQ(pos, 5);
  // pos still holds 5 from the call above, so this also shows that a null label resets it to -1.
  EXPECT_EQ(umStripLabel(nullptr, &pos, 1), nullptr);
  EXPECT_EQ(pos, -1);
}

TEST_F(Label, StripOneMarkerAndCopy) {
  char t[] = "a&&b&c";
  umStripLabelDitem(t);
  EXPECT_STREQ(t, "a&&bc");
  char d[32];
  int pos = 0;
  char l1[] = "ab&cd";
  EXPECT_EQ(umStripLabel2(l1, d, &pos), d);
  EXPECT_STREQ(d, "abcd");
  EXPECT_EQ(pos, 2);
  EXPECT_STREQ(l1, "ab&cd");
  char l2[] = "abc";
  // The longer filler shows that the copy is made and terminated even though the return value is
  // null for a label without a marker.
  std::strcpy(d, "zzzzzz");
  EXPECT_EQ(umStripLabel2(l2, d, &pos), nullptr);
  EXPECT_STREQ(d, "abc");
  EXPECT_EQ(pos, -1);
  // A null destination means stripping in place. Here the doubled ampersand does set pos, to 1,
  // while umStripLabel reports -1 for "A&&B".
  char l3[] = "x&&y";
  EXPECT_EQ(umStripLabel2(l3, nullptr, &pos), l3);
  EXPECT_STREQ(l3, "x&y");
  EXPECT_EQ(pos, 1);
}

TEST_F(Label, TranslationBuffersAreSeparate) {
  use_message_buffer = 0;
  ASSERT_EQ(umReallocTransBuf(2000), 0);
  EXPECT_EQ(TransBufSize, 2000u);
  EXPECT_EQ(TransBufFlag, 1);
  char* ordinary = pTransBuf;
  // The flag picks which buffer umReallocTransBuf sizes. The ordinary pointer must survive the
  // second call unchanged.
  use_message_buffer = 1;
  ASSERT_EQ(umReallocTransBuf(1500), 0);
  use_message_buffer = 0;
  EXPECT_EQ(pTransBuf, ordinary);
  EXPECT_EQ(TransBufSize_message, 1500u);
  for (uint32_t i = 0; i < TransBufSize_message; ++i) ASSERT_EQ(pTransBuf_message[i], 0);
  char text[] = "hello";
  // The flag is 0 again for both calls, so the function called, not the flag, decides which buffer
  // receives the text.
  EXPECT_EQ(umAnsiToVTBufferMessage(text), pTransBuf_message);
  EXPECT_STREQ(pTransBuf_message, "hello");
  EXPECT_EQ(umAnsiToVTBuffer(text), pTransBuf);
  EXPECT_STREQ(pTransBuf, "hello");
}

// A terminal that upper-cases output and lower-cases input.
void outBuf(void*, const char* src, char* dst, const void*) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char above 127 may give.
  for (; *src; ++src, ++dst) *dst = static_cast<char>(std::toupper(static_cast<unsigned char>(*src)));
  *dst = 0;
}
// Writes one character and no terminator, so the destination may be a single char.
void outChar(void*, const char* src, char* dst, const void*) {
  *dst = static_cast<char>(*src == 'q' ? '?' : *src);
}
void inBuf(void*, const char* src, char* dst, const void*) {
  for (; *src; ++src, ++dst) *dst = static_cast<char>(std::tolower(static_cast<unsigned char>(*src)));
  *dst = 0;
}
const umXlateFn kOps[3] = {outBuf, outChar, inBuf};

class WithTerminal : public Label {
 protected:
  void SetUp() override {
    Label::SetUp();
    savedCtl_ = pumctl;
    pumctl = &ctl_;
  }
  // argbatch is cleared here because the test leaves it at 1, which would switch off output
  // translation for later tests.
  void TearDown() override {
    pumctl = savedCtl_;
    argbatch = 0;
    Label::TearDown();
  }
  umTermObj term_{kOps, nullptr};
  umctl ctl_{&term_, nullptr, nullptr};
  void* savedCtl_ = nullptr;
};

TEST_F(WithTerminal, OutputAndInputTranslation) {
  char a[] = "abc";
  char b[8] = {};
  umAnsiToVT(a, b);
  EXPECT_STREQ(b, "ABC");
  umAnsiToVTConvert(a);
  EXPECT_STREQ(a, "ABC");
  char c = 0;
  umAnsiToVTChar("q", &c);
  EXPECT_EQ(c, '?');
  char t[] = "mixed Text";
  EXPECT_STREQ(umAnsiToVTBuffer(t), "MIXED TEXT");
  EXPECT_STREQ(t, "mixed Text");

  // Raw storage for an item header with its value behind it, aligned because it is accessed as a
  // ditem.
  alignas(8) uint8_t mem[64] = {};
  auto* item = reinterpret_cast<ditem*>(mem);
  item->type = DT_CHAR;
  item->len = 3;
  item->size = 40;
  // Four bytes, so the terminator is copied too, although len counts only three.
  std::memcpy(item->value(), "AbC", 4);
  umVTToAnsiDitem(item);
  EXPECT_STREQ(reinterpret_cast<char*>(item->value()), "abc");
  umAnsiToVTDitem(item);
  EXPECT_STREQ(reinterpret_cast<char*>(item->value()), "ABC");
  item->type = DT_INTEGER;  // only character items are translated
  umVTToAnsiDitem(item);
  EXPECT_STREQ(reinterpret_cast<char*>(item->value()), "ABC");

  // Batch mode: no output translation at all.
  argbatch = 1;
  char d[] = "batch";
  EXPECT_EQ(umAnsiToVTBuffer(d), d);
  // The destination keeps "xx": in batch mode umAnsiToVT does not even copy the source.
  char e[8] = "xx";
  umAnsiToVT(d, e);
  EXPECT_STREQ(e, "xx");
  item->type = DT_CHAR;
  std::memcpy(item->value(), "low", 4);
  umAnsiToVTDitem(item);
  EXPECT_STREQ(reinterpret_cast<char*>(item->value()), "low");
}

TEST_F(Label, MultiCharacterSetTables) {
  uint8_t rot[256];
  for (int i = 0; i < 256; ++i) rot[i] = static_cast<uint8_t>(i);
  // The two entries are chained so that a table applied twice would show: "aab" becomes "bbc"
  // after one pass but "ccc" after two.
  rot[static_cast<uint8_t>('a')] = 'b';
  rot[static_cast<uint8_t>('b')] = 'c';
  const umMcsConv conv{nullptr, nullptr, rot, rot};
  char out[16] = {};
  // On entry len is the room in the destination; on return it is the number of bytes converted.
  int32_t len = sizeof out;
  EXPECT_EQ(umAnsiToMCS("aab", out, &conv, &len), 0);
  EXPECT_EQ(len, 3);  // the terminator is converted but not counted
  EXPECT_STREQ(out, "bbc");
  char in[] = "ab";
  char back[16] = {};
  EXPECT_EQ(umMCSToAnsi(in, back, &conv, sizeof back), 0);
  EXPECT_STREQ(in, "bc");  // the inbound table works in place first
  EXPECT_STREQ(back, "bc");
  // A destination too small is reported by the conversion.
  len = 2;
  EXPECT_EQ(umAnsiToMCS("abcdef", out, &conv, &len), 4);
}

class LabelMap : public daktest::CpTest {};

// A conversion cut by the room never reaches the terminator: every byte it
// wrote counts (and goes through the outbound table); one that reached it
// does not count it.
TEST_F(LabelMap, MultiCharacterSetCountOfACutConversion) {
  // A fatal failure inside a helper only returns from the helper, so this wrapper is what stops
  // the test when the map does not open.
  ASSERT_NO_FATAL_FAILURE(openBuiltMap());
  uint8_t rot[256];
  for (int i = 0; i < 256; ++i) rot[i] = static_cast<uint8_t>(i);
  rot[static_cast<uint8_t>('a')] = 'b';
  rot[static_cast<uint8_t>('b')] = 'c';
  umMcsConv conv{nullptr, nullptr, rot, nullptr};
  ASSERT_EQ(ccGetConvTablePtr("UTF-8", "ISO8859-1", 0, &conv.outbound), 0);
  // In the first case the two bytes C3 A9 become the single byte E9, so "ab" and it fill the room
  // of 3. The result is 4, yet all three bytes count, and a and b have gone through rot.
  struct Case {
    const char* in;
    int32_t room;
    int16_t rc;
    std::string out;
  } const cases[] = {
      {"ab\xC3\xA9xyz", 3, 4, "bc\xE9"},
      {"abcdef", 2, 4, "bc"},
      {"ab\xC3\xA9", 16, 0, "bc\xE9"},
      {"", 16, 0, ""},
  };
  for (const Case& c : cases) {
    char out[16] = {};
    int32_t len = c.room;
    EXPECT_EQ(umAnsiToMCS(c.in, out, &conv, &len), c.rc) << c.in;
    // The string is built from the count because a cut conversion need not leave a terminator. The
    // max keeps a negative count from turning into a huge size.
    EXPECT_EQ(std::string(out, static_cast<size_t>(std::max(len, 0))), c.out) << c.in;
  }
}

}  // namespace
}  // namespace dak
