// Tests of the typed-item text conversion: every conversion kind of the
// installed map (and ICU's) against glibc iconv, terminators and lengths,
// growth on the item stack and its refusals, too-long results, check mode,
// and the search lists of the character-conversion utility.
#include "codepage/ditemconv.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/ditem.h"
#include "codepage/cpsearch.h"
#include "codepage/cptest.h"
#include "codepage/iconvtext.h"
#include "codepage/icu.h"
#include "runtime/procglobals.h"
#include "runtime/itemstack.h"
#include "runtime/timer.h"
#include "support/oracle.h"

namespace dak {
namespace {

using daktest::iconvOrFail;
using daktest::MsgCapture;

int kindOf(ccConvHandle h) { return static_cast<int>(static_cast<const uint64_t*>(h)[-1] & 0x7f); }

std::string valueOf(ditem* item, int32_t len) {
  return std::string(reinterpret_cast<const char*>(item->value()), static_cast<size_t>(len));
}

// An item in memory of its own (not on the stack), for the items that must
// not or cannot grow there.
struct HeapItem {
  HeapItem(const std::string& text, uint16_t size, uint8_t type = DT_CHAR)
      : mem((sizeof(ditem) + size + 8) / 8 + 1) {
    item = reinterpret_cast<ditem*>(mem.data());
    item->type = type;
    item->size = size;
    item->len = static_cast<int16_t>(text.size());
    std::memcpy(item->value(), text.data(), text.size());
    item->value()[text.size()] = 0;
  }
  std::vector<uint64_t> mem;
  ditem* item;
};

class DitemConv : public daktest::CpTest {
 protected:
  void SetUp() override {
    CpTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
    savedStk_ = argstk;
    argstk = 40;
    stkalc();
    ::setenv("BINPATHX", DAK_TEST_BINARY_DIR "/..", 1);
  }
  void TearDown() override {
    ccClearSearch();
    ccCheck = 0;
    stkfree();
    argstk = savedStk_;
    intflag = 0;
    ::unsetenv("BINPATHX");
    CpTest::TearDown();
  }
  ccConvHandle get(const char* a, const char* b) {
    ccConvHandle h = nullptr;
    EXPECT_EQ(ccGetConvTablePtr(a, b, 0, &h), 0) << a << " -> " << b;
    return h;
  }
  // An item at the top of the stack holding `text`, with its terminator.
  static ditem* stackItem(const std::string& text, uint8_t type = DT_CHAR) {
    ditem* item = stkditl(static_cast<uint32_t>(text.size() + 1));
    item->type = type;
    item->len = static_cast<int16_t>(text.size());
    std::memcpy(item->value(), text.data(), text.size());
    item->value()[text.size()] = 0;
    return item;
  }
  int32_t savedStk_ = 40;
};

// ---- conversions against iconv ------------------------------------------------------

struct KindCase {
  const char* from;       // map names
  const char* to;
  const char* iconvFrom;  // the same pages for iconv
  const char* iconvTo;
  int kind;               // base kind of the map's handle
  uint8_t type;
  int extra;              // zero bytes the item's length counts after the text
  const char* text;       // UTF-8
};

constexpr const char* kLatin = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, \xC2\xBFqu\xC3\xA9? \xC2\xBD";
constexpr const char* kJapanese = "\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85 and "
                                  "\xE6\xBC\xA2\xE5\xAD\x97 \xEF\xBD\xB1!";  // half-width kana, kanji
constexpr const char* kWide = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // 1- to 4-byte forms
constexpr const char* kBmp = "a\xC3\xA9\xE2\x82\xAC\xE6\xBC\xA2z";
constexpr const char* kCyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x94\x80\xE2\x94\x82";
constexpr const char* kChinese = "\xE4\xB8\xAD\xE6\x96\x87 text";

TEST_F(DitemConv, EveryKindAgreesWithIconv) {
  const KindCase cases[] = {
      {"iso8859-1", "ibm850", "ISO-8859-1", "IBM850", 1, DT_CHAR, 0, kLatin},
      {"shift-jis", "eucjis", "SHIFT_JIS", "EUC-JP", 3, DT_CHAR, 0, kJapanese},
      {"eucjis", "shift-jis", "EUC-JP", "SHIFT_JIS", 4, DT_CHAR, 0, kJapanese},
      {"iso8859-1", "utf-8", "ISO-8859-1", "UTF-8", 51, DT_CHAR, 0, kLatin},
      {"koi8-r", "utf-8", "KOI8-R", "UTF-8", 19, DT_CHAR, 0, kCyrillic},
      {"utf-8", "koi8-r", "UTF-8", "KOI8-R", 20, DT_CHAR, 0, kCyrillic},
      {"utf-8", "iso8859-1", "UTF-8", "ISO-8859-1", 20, DT_CHAR, 0, kLatin},
      {"shift-jis", "utf-8", "SHIFT_JIS", "UTF-8", 17, DT_CHAR, 0, kJapanese},
      {"utf-8", "shift-jis", "UTF-8", "SHIFT_JIS", 50, DT_CHAR, 0, kJapanese},
      {"big-5", "utf-8", "BIG5", "UTF-8", 17, DT_CHAR, 0, kChinese},
      {"utf-8", "big-5", "UTF-8", "BIG5", 50, DT_RAW, 0, kChinese},
      {"shift-jis", "utf-16", "SHIFT_JIS", "UTF-16LE", 29, DT_CHAR, 1, kJapanese},
      {"shift-jis", "utf-16", "SHIFT_JIS", "UTF-16LE", 29, DT_RAW, 1, kJapanese},
      {"utf-16", "shift-jis", "UTF-16LE", "SHIFT_JIS", 30, DT_CHAR, 0, kJapanese},
      {"ucs2", "utf-8", "UCS-2LE", "UTF-8", 21, DT_CHAR, 0, kBmp},
      {"utf-8", "ucs2", "UTF-8", "UCS-2LE", 22, DT_CHAR, 1, kBmp},
      {"utf-16", "utf-8", "UTF-16LE", "UTF-8", 23, DT_CHAR, 0, kWide},
      {"utf-8", "utf-16", "UTF-8", "UTF-16LE", 24, DT_CHAR, 1, kWide},
      {"utf-8", "utf-16", "UTF-8", "UTF-16LE", 24, DT_RAW, 0, kWide},
      {"utf-32", "utf-8", "UTF-32LE", "UTF-8", 25, DT_CHAR, 0, kWide},
      {"utf-8", "utf-32", "UTF-8", "UTF-32LE", 26, DT_CHAR, 3, kWide},
      {"utf-16", "utf-32", "UTF-16LE", "UTF-32LE", 27, DT_CHAR, 0, kWide},
      {"utf-32", "utf-16", "UTF-32LE", "UTF-16LE", 28, DT_CHAR, 0, kWide},
      {"utf-16be", "utf-8", "UTF-16BE", "UTF-8", 23, DT_CHAR, 0, kWide},
      {"utf-8", "utf-16be", "UTF-8", "UTF-16BE", 24, DT_CHAR, 1, kWide},
      {"utf-8", "utf-16le", "UTF-8", "UTF-16LE", 24, DT_CHAR, 1, kWide},
      {"iso8859-1", "utf-16", "ISO-8859-1", "UTF-16LE", 7, DT_CHAR, 0, kLatin},
      {"iso8859-1", "utf-32", "ISO-8859-1", "UTF-32LE", 7, DT_CHAR, 0, kLatin},
      {"utf-16", "iso8859-1", "UTF-16LE", "ISO-8859-1", 7, DT_CHAR, 0, kLatin},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + (c.type == DT_CHAR ? " char" : " raw"));
    void* saved = stkpsh(0);
    const ccConvHandle h = get(c.from, c.to);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kindOf(h), c.kind);
    const std::string in = iconvOrFail("UTF-8", c.iconvFrom, c.text);
    const std::string out = iconvOrFail("UTF-8", c.iconvTo, c.text);
    ditem* item = stackItem(in, c.type);
    int32_t delta = -1;
    ASSERT_EQ(ccConvertDitem(item, h, 1, &delta), 0);
    const auto len = static_cast<int32_t>(out.size()) + c.extra;
    EXPECT_EQ(item->len, len);
    EXPECT_EQ(delta, len - static_cast<int32_t>(in.size()));
    EXPECT_EQ(daktest::hexOf(valueOf(item, len)), daktest::hexOf(out + std::string(static_cast<size_t>(c.extra), '\0')));
    if (c.type == DT_CHAR) {
      EXPECT_EQ(item->value()[len], 0);
    }
    // The stack top follows a grown item, with room for its terminator.
    EXPECT_GE(item->size, len + 1);
    EXPECT_GE(ptos, item->value() + len + 1);
    EXPECT_EQ(item->state, 0);
    stkpop(saved);
  }
}

TEST_F(DitemConv, IcuKinds) {
  void* cnv = nullptr;
  ASSERT_EQ(ccIcuGetConvPtr("ibm-1047", &cnv), 0);
  struct Case {
    uint64_t word;
    const char* iconvFrom;
    const char* iconvTo;
    int extra;
  } const cases[] = {
      {6 | 0x600, "IBM1047", "UTF-8", 0},      // to UTF-8
      {6, "IBM1047", "UTF-16LE", 1},           // to UTF-16: one zero byte counted
      {6 | 0x200, "IBM1047", "UTF-16BE", 1},
      {5 | 0x180, "UTF-8", "IBM1047", 0},      // from UTF-8
      {5, "UTF-16LE", "IBM1047", 0},
  };
  const std::string text = "Abc {x} \xC3\xA9\xC3\x9F";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iconvTo);
    void* saved = stkpsh(0);
    const ccConvHandle h = ccNewHandle(c.word, &cnv, sizeof cnv);
    const std::string in = iconvOrFail("UTF-8", c.iconvFrom, text);
    const std::string out = iconvOrFail("UTF-8", c.iconvTo, text);
    ditem* item = stackItem(in);
    int32_t delta = 0;
    ASSERT_EQ(ccConvertDitem(item, h, 1, &delta), 0);
    const auto len = static_cast<int32_t>(out.size()) + c.extra;
    EXPECT_EQ(item->len, len);
    EXPECT_EQ(delta, len - static_cast<int32_t>(in.size()));
    EXPECT_EQ(daktest::hexOf(valueOf(item, len)),
              daktest::hexOf(out + std::string(static_cast<size_t>(c.extra), '\0')));
    EXPECT_EQ(item->value()[len], 0);
    stkpop(saved);
  }
}

// A value that is not text of its page, converted in two steps (UTF-16
// through UTF-8 to Latin-1), answers as the direct conversion would: 6 for
// an unpaired surrogate, the item untouched; the character-conversion scan
// reports such a value and goes on, where a failure of the conversion (1)
// would stop it. Check mode alike.
TEST_F(DitemConv, TwoStepRefusalOfTheValueIsReportedAsSuch) {
  const ccConvHandle h = get("utf-16", "iso8859-1");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ccConversionType(h) & 0x7f, 7);
  const std::string lone("a\0\x00\xDC", 4);  // "a", then a lone DC00 (machine order)
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "check mode" : "converting");
    void* saved = stkpsh(0);
    ditem* item = stackItem(lone, DT_RAW);
    int32_t delta = 7;
    int16_t match = 0;
    const int16_t rc = check ? ccConvertDitemCheck(item, h, 1, &delta, &match)
                             : ccConvertDitem(item, h, 1, &delta);
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(item->len, 4);
    EXPECT_EQ(daktest::hexOf(valueOf(item, item->len)), daktest::hexOf(lone));
    stkpop(saved);
  }
}

// A character item in UTF-16 counts the first byte of its zero unit; an
// ICU conversion from UTF-16, direct or as the first of two steps, reads
// its whole units only and leaves the item its terminator.
TEST_F(DitemConv, CharacterItemLeavesUtf16ThroughIcu) {
  void* cnv = nullptr;
  ASSERT_EQ(ccIcuGetConvPtr("ibm-1047", &cnv), 0);
  const ccConvHandle fromUtf16 = ccNewHandle(5, &cnv, sizeof cnv);
  const ccConvHandle fromUtf16Be = ccNewHandle(5 | 0x80, &cnv, sizeof cnv);
  const ccConvHandle toUtf8 = ccNewHandle(6 | 0x600, &cnv, sizeof cnv);
  const ccConvHandle legs[2] = {fromUtf16, toUtf8};
  const ccConvHandle twoSteps = ccNewHandle(7, legs, sizeof legs);
  struct Case {
    const char* mid;  // the map's page the item is made UTF-16 in
    ccConvHandle h;
    const char* iconvTo;
  } const cases[] = {{"utf-16", fromUtf16, "IBM1047"},
                     {"utf-16be", fromUtf16Be, "IBM1047"},
                     {"utf-16", twoSteps, "UTF-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mid) + " -> " + c.iconvTo);
    void* saved = stkpsh(0);
    ditem* item = stackItem(kLatin);
    int32_t delta = 0;
    ASSERT_EQ(ccConvertDitem(item, get("utf-8", c.mid), 1, &delta), 0);
    const int16_t before = item->len;
    ASSERT_NE(before % 2, 0);
    ASSERT_EQ(ccConvertDitem(item, c.h, 1, &delta), 0);
    const std::string out = iconvOrFail("UTF-8", c.iconvTo, kLatin);
    EXPECT_EQ(item->len, static_cast<int16_t>(out.size()));
    EXPECT_EQ(delta, item->len - before);
    EXPECT_EQ(daktest::hexOf(valueOf(item, item->len)), daktest::hexOf(out));
    EXPECT_EQ(item->value()[item->len], 0);
    stkpop(saved);
  }
  // Raw data of an odd length: its whole units, as the map's UTF-16
  // conversions read them.
  void* saved = stkpsh(0);
  const std::string units = iconvOrFail("UTF-8", "UTF-16LE", "Abc");
  ditem* raw = stackItem(units + "Z", DT_RAW);
  ASSERT_EQ(ccConvertDitem(raw, fromUtf16, 1, nullptr), 0);
  EXPECT_EQ(daktest::hexOf(valueOf(raw, raw->len)), daktest::hexOf(iconvOrFail("UTF-8", "IBM1047", "Abc")));
  stkpop(saved);
}

TEST_F(DitemConv, CharacterItemToUtf16KeepsA16BitZero) {
  const ccConvHandle h = get("utf-8", "utf-16");
  ditem* item = stackItem("ab\xC3\xA9");  // three characters
  int32_t delta = 0;
  ASSERT_EQ(ccConvertDitem(item, h, 1, &delta), 0);
  // 6 bytes of text, a 16-bit zero after them, the last byte not counted.
  EXPECT_EQ(item->len, 7);
  EXPECT_EQ(delta, 3);
  EXPECT_EQ(valueOf(item, 8), std::string("a\0b\0\xE9\0\0\0", 8));
  // And back: the whole units are converted, the zero unit is not text.
  ASSERT_EQ(ccConvertDitem(item, get("utf-16", "utf-8"), 1, &delta), 0);
  EXPECT_EQ(item->len, 4);
  EXPECT_EQ(delta, -3);
  EXPECT_STREQ(reinterpret_cast<char*>(item->value()), "ab\xC3\xA9");
}

// A character item made UTF-16 or UCS-4 above counts all but the last byte
// of its terminator, so its length is no whole number of units; every
// conversion out of that form reads the whole units only.
TEST_F(DitemConv, CharacterItemLeavesUnicodeFormWithAnyKind) {
  struct Case {
    const char* mid;
    const char* to;
    const char* iconvTo;
    int kind;
    const char* text;  // UTF-8
  } const cases[] = {
      {"utf-16", "utf-32", "UTF-32LE", 27, kWide},
      {"utf-32", "utf-16", "UTF-16LE", 28, kWide},
      {"utf-16", "iso8859-1", "ISO-8859-1", 7, kLatin},
      {"utf-16be", "shift-jis", "SHIFT_JIS", 7, kJapanese},
      {"utf-32", "ibm850", "IBM850", 7, kLatin},
      {"utf-16", "utf-8", "UTF-8", 23, kWide},
      {"utf-32", "utf-8", "UTF-8", 25, kWide},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    SCOPED_TRACE(std::string(c.mid) + " -> " + c.to);
    void* saved = stkpsh(0);
    ditem* item = stackItem(text);
    int32_t delta = 0;
    ASSERT_EQ(ccConvertDitem(item, get("utf-8", c.mid), 1, &delta), 0);
    const int16_t before = item->len;
    ASSERT_NE(before % 2, 0);  // the terminator's first bytes are counted
    const ccConvHandle h = get(c.mid, c.to);
    EXPECT_EQ(kindOf(h), c.kind);
    ASSERT_EQ(ccConvertDitem(item, h, 1, &delta), 0);
    const std::string out = iconvOrFail("UTF-8", c.iconvTo, text);
    EXPECT_EQ(item->len, static_cast<int16_t>(out.size()));
    EXPECT_EQ(delta, item->len - before);
    EXPECT_EQ(daktest::hexOf(valueOf(item, item->len)), daktest::hexOf(out));
    EXPECT_EQ(item->value()[item->len], 0);
    stkpop(saved);
  }
}

// ---- what is refused, and left as it was ------------------------------------------------

TEST_F(DitemConv, NothingToDoAndRefusedItems) {
  const ccConvHandle h = get("iso8859-1", "utf-8");
  int32_t delta = 7;
  HeapItem longchar("\xE9t\xE9", 64, DT_LONGCHAR);
  EXPECT_EQ(ccConvertDitem(longchar.item, h, 0, &delta), 3);
  EXPECT_EQ(delta, 0);
  EXPECT_EQ(longchar.item->len, 3);
  EXPECT_EQ(valueOf(longchar.item, 3), "\xE9t\xE9");
  // Without a handle, or without a value, there is nothing to do.
  EXPECT_EQ(ccConvertDitem(longchar.item, nullptr, 0, &delta), 0);
  HeapItem empty("", 16);
  EXPECT_EQ(ccConvertDitem(empty.item, h, 0, &delta), 0);
  EXPECT_EQ(empty.item->len, 0);
  HeapItem plain("\xE9", 16);
  EXPECT_EQ(ccConvertDitem(plain.item, nullptr, 0, &delta), 0);
  EXPECT_EQ(valueOf(plain.item, 1), "\xE9");
  // A kind without a conversion is a failure, not a silent success.
  const ccConvHandle odd = ccNewHandle(13, nullptr, 0);
  EXPECT_EQ(ccConvertDitem(plain.item, odd, 0, &delta), 3);
  EXPECT_EQ(valueOf(plain.item, 1), "\xE9");
}

TEST_F(DitemConv, FailedConversionLeavesTheItem) {
  struct Case {
    const char* from;
    const char* to;
    std::string text;
    int16_t rc;
  } const cases[] = {
      {"shift-jis", "eucjis", "ab\x82", 3},          // cut lead byte, the item would grow
      {"eucjis", "shift-jis", "ab\xA4", 3},          // cut EUC character
      {"utf-8", "utf-16", "a\xC3\x28", 3},           // bad UTF-8
      {"utf-16", "utf-8", std::string("a\0\0\xDC", 4), 6},  // lone low surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    void* saved = stkpsh(0);
    ditem* item = stackItem(c.text);
    const uint16_t size = item->size;
    uint8_t* top = ptos;
    int32_t delta = 9;
    EXPECT_EQ(ccConvertDitem(item, get(c.from, c.to), 1, &delta), c.rc);
    EXPECT_EQ(delta, 0);
    EXPECT_EQ(item->len, static_cast<int16_t>(c.text.size()));
    EXPECT_EQ(valueOf(item, item->len), c.text);
    EXPECT_EQ(item->size, size);
    EXPECT_EQ(ptos, top);
    stkpop(saved);
  }
}

TEST_F(DitemConv, TooLongResults) {
  const ccConvHandle sjisToEuc = get("shift-jis", "eucjis");
  // 32,760 bytes holding 10 half-width katakana: 32,770 in EUC.
  std::string text(32760, 'a');
  for (int i = 0; i < 10; ++i) text[static_cast<size_t>(i * 1000)] = '\xB1';
  HeapItem big(text, 40000);
  MsgCapture cap;
  int32_t delta = 1;
  EXPECT_EQ(ccConvertDitem(big.item, sjisToEuc, 0, &delta), 5);
  EXPECT_TRUE(cap.msgs.has(9282));
  EXPECT_EQ(big.item->state, DI_TOOLONG);
  EXPECT_EQ(big.item->len, 32760);
  EXPECT_EQ(delta, 0);
  EXPECT_EQ(valueOf(big.item, 32760), text);

  // Exactly 32,767 bytes are allowed.
  text.resize(32757);
  HeapItem fits(text, 40000);
  EXPECT_EQ(ccConvertDitem(fits.item, sjisToEuc, 0, &delta), 0);
  EXPECT_EQ(fits.item->len, 32767);
  EXPECT_EQ(delta, 10);
  EXPECT_EQ(fits.item->state, 0);
  EXPECT_EQ(valueOf(fits.item, 3), "\x8E\xB1" "a");

  // Through a working buffer too large for the pool: 20,000 bytes of
  // Latin-1 letters are 40,000 bytes of UTF-8.
  HeapItem latin(std::string(20000, '\xE9'), 40000);
  cap.msgs.all.clear();
  EXPECT_EQ(ccConvertDitem(latin.item, get("iso8859-1", "utf-8"), 0, &delta), 5);
  EXPECT_TRUE(cap.msgs.has(9282));
  EXPECT_EQ(latin.item->state, DI_TOOLONG);
  EXPECT_EQ(latin.item->len, 20000);
  EXPECT_EQ(latin.item->value()[0], 0xE9);
}

TEST_F(DitemConv, GrowthRefusedWhenTheAreaIsTooSmall) {
  const ccConvHandle h = get("iso8859-1", "utf-8");
  const std::string text(40, '\xE9');  // grows by 40 bytes
  // An item that may not grow: its own area of 64 bytes is too small (1).
  HeapItem fixed(text, 64);
  int32_t delta = 5;
  EXPECT_EQ(ccConvertDitem(fixed.item, h, 0, &delta), 1);
  EXPECT_EQ(delta, 0);
  EXPECT_EQ(fixed.item->len, 40);
  EXPECT_EQ(fixed.item->size, 64);
  EXPECT_EQ(valueOf(fixed.item, 40), text);
  // With 96 bytes it fits in place.
  HeapItem roomy(text, 96);
  EXPECT_EQ(ccConvertDitem(roomy.item, h, 0, &delta), 0);
  EXPECT_EQ(roomy.item->len, 80);
  EXPECT_EQ(roomy.item->value()[80], 0);

  // DI_NOGROW overrides the caller: the stack item may not grow (1).
  void* saved = stkpsh(0);
  ditem* nogrow = stackItem(text);
  nogrow->flags = DI_NOGROW;
  uint8_t* top = ptos;
  EXPECT_EQ(ccConvertDitem(nogrow, h, 1, &delta), 1);
  EXPECT_EQ(nogrow->len, 40);
  EXPECT_EQ(ptos, top);
  stkpop(saved);

  // An item that may grow, with too little stack left behind it (2).
  saved = stkpsh(0);
  stkpsh(static_cast<uint32_t>(peos - ptos) - 96);
  ditem* item = stackItem(text);  // 64 bytes on the stack, 32 left
  const uint16_t size = item->size;
  top = ptos;
  EXPECT_EQ(ccConvertDitem(item, h, 1, &delta), 2);
  EXPECT_EQ(delta, 0);
  EXPECT_EQ(item->len, 40);
  EXPECT_EQ(item->size, size);
  EXPECT_EQ(ptos, top);
  EXPECT_EQ(valueOf(item, 40), text);
  stkpop(saved);

  // An item with something pushed after it cannot grow over it (1).
  saved = stkpsh(0);
  item = stackItem(text);
  auto* after = static_cast<uint8_t*>(stkpsh(8));
  std::memcpy(after, "behind!", 8);
  EXPECT_EQ(ccConvertDitem(item, h, 1, &delta), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(after), "behind!");
  stkpop(saved);
}

TEST_F(DitemConv, ChangeItemLength) {
  void* saved = stkpsh(0);
  ditem* item = stackItem("abcdefgh");
  EXPECT_EQ(change_ditem_len(item, -3, 1), 0);
  EXPECT_EQ(item->len, 5);
  EXPECT_EQ(change_ditem_len(item, 0, 0), 0);
  EXPECT_EQ(item->len, 5);
  // Growth at the top: the area and the stack top follow.
  EXPECT_EQ(change_ditem_len(item, 100, 1), 0);
  EXPECT_EQ(item->len, 105);
  EXPECT_EQ(item->size, 128);  // 105 + 16, rounded up to 8
  EXPECT_EQ(ptos, item->value() + 128);
  // Growth in place up to the area, keeping 16 bytes of slack.
  EXPECT_EQ(change_ditem_len(item, 7, 0), 0);
  EXPECT_EQ(change_ditem_len(item, 17, 0), 1);
  EXPECT_EQ(item->len, 112);
  stkpop(saved);
}

// ---- check mode ---------------------------------------------------------------------------

TEST_F(DitemConv, CheckModeResults) {
  struct Case {
    const char* from;
    const char* to;
    const char* iconvFrom;
    const char* iconvTo;
    std::string text;
    int16_t rc;
  } const cases[] = {
      {"iso8859-1", "ibm850", "ISO-8859-1", "IBM850", "plain", 0},
      {"iso8859-1", "ibm850", "ISO-8859-1", "IBM850", "caf\xE9", -3},   // kind 1: a byte changes
      {"iso8859-1", "utf-8", "ISO-8859-1", "UTF-8", "plain", 0},        // kind 19: same bytes
      {"iso8859-1", "utf-8", "ISO-8859-1", "UTF-8", "caf\xE9", -3},
      {"utf-8", "iso8859-1", "UTF-8", "ISO-8859-1", "plain", 0},        // kind 20
      {"utf-8", "iso8859-1", "UTF-8", "ISO-8859-1", "caf\xC3\xA9", -3},
      {"shift-jis", "eucjis", "SHIFT_JIS", "EUC-JP", "plain", 0},       // kind 3
      {"shift-jis", "eucjis", "SHIFT_JIS", "EUC-JP", "\xB1", -3},       // grows
      {"eucjis", "shift-jis", "EUC-JP", "SHIFT_JIS", "\x8E\xB1", -3},   // kind 4: shrinks
      {"utf-16", "iso8859-1", "UTF-16LE", "ISO-8859-1", std::string("a\0", 2), -3},  // kind 7
      {"utf-8", "utf-16", "UTF-8", "UTF-16LE", "plain", -3},            // Unicode kinds always
      {"shift-jis", "utf-8", "SHIFT_JIS", "UTF-8", "plain", -3},        // double-byte kinds too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " " + daktest::hexOf(c.text));
    void* saved = stkpsh(0);
    ditem* item = stackItem(c.text);
    int32_t delta = 0;
    int16_t match = 7;
    EXPECT_EQ(ccConvertDitemCheck(item, get(c.from, c.to), 1, &delta, &match), c.rc);
    EXPECT_EQ(match, 0);  // no search list
    EXPECT_EQ(ccCheck, 0);
    // The item is converted all the same.
    const std::string conv = iconvOrFail(c.iconvFrom, c.iconvTo, c.text);
    EXPECT_EQ(daktest::hexOf(valueOf(item, static_cast<int32_t>(conv.size()))), daktest::hexOf(conv));
    stkpop(saved);
  }
  // Outside check mode the same changes are plain successes.
  ditem* item = stackItem("caf\xE9");
  EXPECT_EQ(ccConvertDitem(item, get("iso8859-1", "ibm850"), 1, nullptr), 0);
}

// ---- search lists --------------------------------------------------------------------------

TEST_F(DitemConv, SingleByteSearchLists) {
  MsgCapture cap;
  uint8_t* list = nullptr;
  // Decimal, hexadecimal when the decimal reading gives 0, and a range.
  EXPECT_EQ(ccSetSearch("65, 0x42 ,A0, 67-69", "iso8859-1", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list, pSearch);
  EXPECT_EQ(pAttr->flags & CP_MULTIBYTE, 0);
  for (int v = 0; v < 256; ++v) {
    const bool listed = v == 65 || v == 0x42 || v == 0xA0 || (v >= 67 && v <= 69);
    EXPECT_EQ(list[v], listed ? 1 : 0) << v;
  }
  EXPECT_EQ(cap.msgs.count(6570), 6);
  EXPECT_NE(cap.msgs.text(6570).find("ISO8859-1"), std::string::npos) << cap.msgs.text(6570);
  EXPECT_NE(cap.msgs.text(6570).find("65"), std::string::npos);

  // Values beyond the code page: 6571 and result 3; the rest stands.
  cap.msgs.all.clear();
  EXPECT_EQ(ccSetSearch("300,254-400", "iso8859-1", &list), 3);
  EXPECT_EQ(list, pSearch);
  EXPECT_EQ(list[254], 1);
  EXPECT_EQ(list[255], 1);
  EXPECT_EQ(cap.msgs.count(6571), 2);  // 300, and once for 256-400
  EXPECT_NE(cap.msgs.text(6571).find("300"), std::string::npos);
  EXPECT_EQ(ccSetSearch("99999999999", "iso8859-1", &list), 3);  // beyond 32 bits

  // Check mode reports whether a value holds a listed character.
  ASSERT_EQ(ccSetSearch("233", "iso8859-1", &list), 0);
  const ccConvHandle h = get("iso8859-1", "ibm850");
  int16_t match = 0;
  int32_t delta = 0;
  ditem* item = stackItem("caf\xE9");
  ccConvertDitemCheck(item, h, 1, &delta, &match);
  EXPECT_EQ(match, 1);
  item = stackItem("cafe");
  EXPECT_EQ(ccConvertDitemCheck(item, h, 1, &delta, &match), 0);
  EXPECT_EQ(match, 0);
  // Outside check mode the list is not consulted.
  item = stackItem("caf\xE9");
  ccConvertDitem(item, h, 1, &delta);
  EXPECT_EQ(ccMatch, 0);
}

TEST_F(DitemConv, MultiByteSearchLists) {
  MsgCapture cap;
  uint8_t* list = nullptr;
  // SHIFT-JIS: a double-byte character, an ASCII letter, and a range with a
  // code that is no character (0x817F: 0x7F is no trail byte) dropped.
  EXPECT_EQ(ccSetSearch("0x82A0,65,0x817E-0x8180", "shift-jis", &list), 0);
  ASSERT_EQ(searchLen, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), 7), "\x82\xA0" "A\x81\x7E\x81\x80");
  EXPECT_EQ(cap.msgs.count(6570), 4);
  EXPECT_EQ(cap.msgs.count(6571), 0);
  // A single value that is no character stays, with 6571 and result 3.
  cap.msgs.all.clear();
  EXPECT_EQ(ccSetSearch("0x8220,0x82", "shift-jis", &list), 3);
  EXPECT_EQ(searchLen, 3);
  EXPECT_EQ(cap.msgs.count(6571), 2);
  EXPECT_EQ(list, pSearch);

  // UTF-8: three- and four-byte characters; a lone continuation byte is none.
  cap.msgs.all.clear();
  EXPECT_EQ(ccSetSearch("0xE38182,0xF09F9880,0x80", "utf-8", &list), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), static_cast<size_t>(searchLen)),
            "\xE3\x81\x82\xF0\x9F\x98\x80\x80");
  EXPECT_EQ(cap.msgs.count(6570), 2);
  EXPECT_EQ(cap.msgs.count(6571), 1);
  // Values of 2^31 and above are reported as they were written.
  std::string accepted;
  for (const auto& m : cap.msgs.all)
    if (m.first == 6570) accepted += m.second;
  EXPECT_NE(accepted.find("4036991104"), std::string::npos) << accepted;
  cap.msgs.all.clear();
  EXPECT_EQ(ccSetSearch("0xFFFFFFFF", "utf-8", &list), 3);
  EXPECT_NE(cap.msgs.text(6571).find("4294967295"), std::string::npos) << cap.msgs.text(6571);
  // A range of four-byte values none of whose first bytes begins a
  // four-byte character adds nothing.
  EXPECT_EQ(ccSetSearch("0xF5000000-0xFFFFFFFF", "utf-8", &list), 0);
  EXPECT_EQ(searchLen, 0);

  // Too long: a text above 255 bytes, or a list above 252 bytes (10000, 4).
  cap.msgs.all.clear();
  EXPECT_EQ(ccSetSearch(std::string(256, '1').c_str(), "shift-jis", &list), 4);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(pSearch, nullptr);
  EXPECT_EQ(ccSetSearch("0x8140-0x81FC", "shift-jis", &list), 4);
  EXPECT_EQ(cap.msgs.count(10000), 2);
  EXPECT_EQ(pSearch, nullptr);
  // A code page without an attribute record (1).
  EXPECT_EQ(ccSetSearch("65", "no-such-page", &list), 1);
  EXPECT_EQ(pSearch, nullptr);
  EXPECT_EQ(pAttr, nullptr);
}

TEST_F(DitemConv, SearchFindsTheFirstListedCharacterOnBoundaries) {
  MsgCapture cap;
  ASSERT_EQ(ccSetSearch("0x82A0", "shift-jis", nullptr), 0);
  EXPECT_EQ(charSearch(reinterpret_cast<const uint8_t*>("ab\x82\xA0"), 4), 3);
  // 82 A0 straddling two characters (the trail byte 0x82 of 81 82, then
  // the one-byte A0) is no occurrence.
  EXPECT_EQ(charSearch(reinterpret_cast<const uint8_t*>("\x81\x82\xA0"), 3), 0);
  ASSERT_EQ(ccSetSearch("65", "shift-jis", nullptr), 0);
  // 0x41 as the trail byte of 83 41 is not the letter A.
  EXPECT_EQ(charSearch(reinterpret_cast<const uint8_t*>("\x83\x41"), 2), 0);
  EXPECT_EQ(charSearch(reinterpret_cast<const uint8_t*>("\x83\x41" "A"), 3), 3);

  // Through the check of a double-byte item conversion.
  ASSERT_EQ(ccSetSearch("0x82A0", "shift-jis", nullptr), 0);
  int16_t match = 0;
  int32_t delta = 0;
  ditem* item = stackItem("xy\x82\xA0");
  EXPECT_EQ(ccConvertDitemCheck(item, get("shift-jis", "utf-8"), 1, &delta, &match), -3);
  EXPECT_EQ(match, 3);
  item = stackItem("\xB1\x82\xA0");
  EXPECT_EQ(ccConvertDitemCheck(item, get("shift-jis", "eucjis"), 1, &delta, &match), -3);
  EXPECT_EQ(match, 2);

  ccClearSearch();
  EXPECT_EQ(pSearch, nullptr);
  EXPECT_EQ(pAttr, nullptr);
  EXPECT_EQ(charSearch(reinterpret_cast<const uint8_t*>("\x82\xA0"), 2), 0);
  item = stackItem("\x82\xA0");
  ccConvertDitemCheck(item, get("shift-jis", "utf-8"), 1, &delta, &match);
  EXPECT_EQ(match, 0);
}

// The edges of a search list's values: 255 is the last single byte and 256
// none; in UTF-8, 0xBF only continues a character and 0xC0 may start one.
TEST_F(DitemConv, SearchListValueEdges) {
  MsgCapture cap;
  uint8_t* list = nullptr;
  EXPECT_EQ(ccSetSearch("255", "iso8859-1", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[255], 1);
  EXPECT_EQ(ccSetSearch("256", "iso8859-1", &list), 3);
  EXPECT_TRUE(cap.msgs.has(6571));
  EXPECT_EQ(ccSetSearch("0xBF", "utf-8", &list), 3);
  EXPECT_EQ(ccSetSearch("0xC0", "utf-8", &list), 0);
}

// The limits themselves: a list text of exactly 255 bytes and a multi-byte
// list of exactly 252 bytes are taken; one byte more of either is refused
// with 10000 and 4, leaving no list.
TEST_F(DitemConv, SearchListLimitsAreInclusive) {
  MsgCapture cap;
  uint8_t* list = nullptr;
  const std::string text255 = std::string(252, ' ') + "65,";
  ASSERT_EQ(text255.size(), 255u);
  EXPECT_EQ(ccSetSearch(text255.c_str(), "iso8859-1", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[size_t{'A'}], 1);
  EXPECT_EQ(ccSetSearch((" " + text255).c_str(), "iso8859-1", &list), 4);
  EXPECT_EQ(list, nullptr);
  // 81 40 to 81 7E and 81 80 to 81 BE: 63 + 63 two-byte characters.
  cap.msgs.all.clear();
  EXPECT_EQ(ccSetSearch("0x8140-0x817E,0x8180-0x81BE", "shift-jis", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(searchLen, 252);
  EXPECT_EQ(list[250], 0x81);
  EXPECT_EQ(list[251], 0xBE);
  EXPECT_FALSE(cap.msgs.has(10000));
  EXPECT_EQ(ccSetSearch("0x8140-0x817E,0x8180-0x81BE,65", "shift-jis", &list), 4);
  EXPECT_TRUE(cap.msgs.has(10000));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(pSearch, nullptr);
}

// A double-byte page whose single bytes map above U+FFFF (conversion type
// 89) gives four bytes of UTF-16 per byte, where its conversion to UTF-16
// (kind 29) was sized for two: an item of three such bytes failed with 4
// (the output did not fit), and so did a conversion into the room
// ccLConversionExpansion answered. Both convert now, as Python's codec
// encodes the characters.
TEST_F(DitemConv, SingleBytesAboveUPlusFFFFFitTheirUtf16Output) {
  auto rows = [](auto value) { return daktest::rowsOf(value); };
  const std::string source =
      "CODEPAGE\nCODEPAGE-NAME dd\nTYPE 2\nISALPHA\n" + rows([](int) { return 0; }) +
      "ENDTABLE\nLEAD-BYTE\n" + rows([](int n) { return n == 0x81 ? 1 : 0; }) +
      "ENDTABLE\nTRAIL-BYTE\n" + rows([](int n) { return n >= 0x40 ? 1 : 0; }) +
      "ENDTABLE\nENDCODEPAGE\n"
      "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-8\nTYPE 17\n"
      "FIRST-CONSTANTS\n0 0 65535 0 0 19968 19968 4 0 0x3F\n0xFFFF 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "0x81 0x81 1 0\n0x40 0x40 1 0 1 0\nENDCONSTANTS\nFIRST-DATA\n8140 4E00\nENDTABLE\n"
      // A1-A3: U+20000-U+20002, compressed into 0xA000-0xA002.
      "THIRD-CONSTANTS\n0 0 65535 0 0 40960 40962 0 0 0x3F\n"
      "0x9FFF 0 0 0x20FFF 0x20000 0 0 0 0 0 0 0 0 0 0 0\n0 0 1 0\n0xA1 0xA3 1 0 1 0\nENDCONSTANTS\n"
      "THIRD-DATA\nA1 20000\nA2 20001\nA3 20002\nENDTABLE\nENDDATA\nENDCONVERT\n"
      "CONVERT\nSOURCE-NAME dd\nTARGET-NAME utf-16\nTYPE 29\nNOTABLE\nENDCONVERT\n"
      "CONVERT\nSOURCE-NAME utf-8\nTARGET-NAME utf-16\nTYPE 22\nNOTABLE\nENDCONVERT\n";
  ccResetReader();
  ASSERT_EQ(compile(source), 0);
  const std::string p = path("map.cp");
  convMapFileName = p.c_str();
  ASSERT_EQ(ccOpenConvMap(), 0);
  ccConvHandle to8 = get("dd", "utf-8"), h = get("dd", "utf-16");
  ASSERT_NE(to8, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kindOf(to8), 89) << "single bytes above U+FFFF";
  ASSERT_EQ(kindOf(h), 29);
  const std::string want = daktest::python(
      "import sys; sys.stdout.buffer.write('\\U00020000\\U00020001\\U00020002'.encode("
      "'utf-16-le' if sys.byteorder == 'little' else 'utf-16-be'))");
  ASSERT_EQ(want.size(), 12u);
  const std::string text = "\xA1\xA2\xA3";
  const int32_t room = ccLConversionExpansion(3, h, 1 << 20);
  std::vector<uint8_t> out(static_cast<size_t>(room));
  int32_t n = -1;
  EXPECT_EQ(ccConvertBytes(out.data(), room, reinterpret_cast<const uint8_t*>(text.data()), 3, h, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(std::max(n, 0))), want);
  ditem* item = stackItem(text);
  int32_t delta = 0;
  EXPECT_EQ(ccConvertDitem(item, h, 1, &delta), 0);
  EXPECT_EQ(item->len, 13);  // the text and one zero byte after it
  EXPECT_EQ(valueOf(item, 12), want);
}

}  // namespace
}  // namespace dak
