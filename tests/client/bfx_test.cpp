// Field extraction from record images: the skip table, fields not fetched
// (one, or a counted run), the unknown and empty values, long values,
// vector elements (a missing one, an element overrunning its vector, the
// extent's high bit), the item's room, and the refusal of a character
// item while the current database converts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/bfx.h"
#include "driver/dbctl.h"
#include "runtime/ditem.h"

namespace dak {
namespace {

// Encodes one field. Up to 229 bytes, the length is a single byte before the data; from 230 (0xE6)
// on, the marker 0xE6 and a two-byte length, high byte first, take its place, so a short length
// can't be mistaken for a marker. 300 letters begin E6 01 2C.
std::string value(const std::string& v) {
  if (v.size() < 230) return std::string(1, static_cast<char>(v.size())) + v;
  return std::string("\xE6") + static_cast<char>(v.size() >> 8) + static_cast<char>(v.size() & 0xFF) + v;
}
// Unlike `value`, the two-byte length is written even for a short body: "AB" under 0xE7 becomes E7
// 00 02 and the two letters.
std::string lengthed(char kind, const std::string& body) {
  return std::string(1, kind) + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xFF) + body;
}
// `elements` must already be encoded, one after another; the length alone bounds them, with no end
// marker inside.
std::string vec(const std::string& elements) { return lengthed('\xFA', elements); }
// Each marker is a whole field by itself, standing where a length byte would be; kEnd closes the
// record.
const std::string kUnknown = "\xFD";
const std::string kEmpty = "\xFE";
const std::string kEnd = "\xFF";

// A typed item with `size` bytes of room.
struct BfxItem {
  // Whole 64-bit words keep the header aligned: two for the header, then `size` rounded up. A size
  // of 5 allocates three words, yet the item still declares 5, the limit under test.
  explicit BfxItem(uint8_t type, uint16_t size) : words(2 + (size + 7) / 8, 0) {
    item()->type = type;
    item()->size = size;
  }
  ditem* item() { return reinterpret_cast<ditem*>(words.data()); }
  std::string text() { return std::string(reinterpret_cast<char*>(item()->value()), size_t(item()->len)); }
  std::vector<uint64_t> words;
};

struct BfxCase {
  const char* what;
  std::string image;
  int field;
  // 0 asks for the field itself, 1 and up for an element of its vector.
  int extent;
  int rc;
  std::string text;  // the value when rc is BFX_OK and the value is known
  bool unknown;
};

TEST(Bfx, FieldsAndElements) {
  const std::string longValue(300, 'L');
  const std::string three = vec(value("x") + kUnknown + value("zz"));
  // The run E9 00 02 covers fields 2 and 3, so "d" is field 4; its string needs an explicit count
  // because it holds a zero byte. In the overrun case the element claims 5 bytes where its vector
  // has 2 left, and another field follows, so reading on would find bytes that aren't the
  // element's.
  const BfxCase cases[] = {
      {"plain field", value("a") + value("bc") + kEnd, 2, 0, BFX_OK, "bc", false},
      {"negative field number", value("a") + value("bc") + kEnd, -2, 0, BFX_OK, "bc", false},
      {"field 0", value("a") + kEnd, 0, 0, BFX_NOFIELD, "", false},
      {"past the end", value("a") + kEnd, 2, 0, BFX_NOFIELD, "", false},
      {"skip table first", lengthed('\xE7', "AB") + value("one") + value("two") + kEnd, 1, 0, BFX_OK, "one", false},
      {"after the skip table", lengthed('\xE7', "AB") + value("one") + value("two") + kEnd, 2, 0, BFX_OK, "two",
       false},
      {"one not fetched", value("a") + "\xE8" + value("c") + kEnd, 2, 0, BFX_NOFIELD, "", false},
      {"after one not fetched", value("a") + "\xE8" + value("c") + kEnd, 3, 0, BFX_OK, "c", false},
      {"first of a run not fetched", value("a") + "\xE9" + std::string("\x00\x02", 2) + value("d") + kEnd, 2, 0,
       BFX_NOFIELD, "", false},
      {"last of a run not fetched", value("a") + "\xE9" + std::string("\x00\x02", 2) + value("d") + kEnd, 3, 0,
       BFX_NOFIELD, "", false},
      {"after a run not fetched", value("a") + "\xE9" + std::string("\x00\x02", 2) + value("d") + kEnd, 4, 0,
       BFX_OK, "d", false},
      {"unknown", value("a") + kUnknown + kEnd, 2, 0, BFX_OK, "", true},
      {"empty", value("a") + kEmpty + kEnd, 2, 0, BFX_OK, "", false},
      {"long value", value(longValue) + kEnd, 1, 0, BFX_OK, longValue, false},
      {"element 1", value("a") + three + kEnd, 2, 1, BFX_OK, "x", false},
      {"element 2 unknown", value("a") + three + kEnd, 2, 2, BFX_OK, "", true},
      {"element 3", value("a") + three + kEnd, 2, 3, BFX_OK, "zz", false},
      {"extent's high bit ignored", value("a") + three + kEnd, 2, 0x8003, BFX_OK, "zz", false},
      {"no element 4", value("a") + three + kEnd, 2, 4, BFX_NOELEMENT, "", false},
      {"element of a plain field", value("a") + value("b") + kEnd, 2, 1, BFX_NOELEMENT, "", false},
      {"element overruns its vector", vec(std::string("\x05" "ab", 3)) + value("cdefg") + kEnd, 1, 1, BFX_NOELEMENT,
       "", false},
      {"whole vector", three + kEnd, 1, 0, BFX_TOOLONG, "", false},
  };
  for (const BfxCase& c : cases) {
    BfxItem it(DT_CHAR, 400);
    // A known value must clear this flag; a fresh item would hide a failure to do so.
    it.item()->state = DI_UNKNOWN;  // a value read before
    const int rc = bfx(reinterpret_cast<const uint8_t*>(c.image.data()), c.field, it.item(), c.extent);
    EXPECT_EQ(rc, c.rc) << c.what;
    // On a refusal the item's contents aren't checked.
    if (rc == BFX_OK && c.rc == BFX_OK) {
      EXPECT_EQ((it.item()->state & DI_UNKNOWN) != 0, c.unknown) << c.what;
      EXPECT_EQ(it.text(), c.text) << c.what;
      // The closing zero lies just past `len` and isn't counted in it.
      EXPECT_EQ(it.item()->value()[it.item()->len], 0) << c.what;
    }
  }
}

TEST(Bfx, ItemRoomAndConversion) {
  const std::string image = value("abcd") + kEnd;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
  {
    BfxItem room(DT_RAW, 5);  // the value and its closing zero
    EXPECT_EQ(bfx(p, 1, room.item(), 0), BFX_OK);
    EXPECT_EQ(room.text(), "abcd");
    // Four letters fit, but their closing zero doesn't.
    BfxItem tight(DT_RAW, 4);
    EXPECT_EQ(bfx(p, 1, tight.item(), 0), BFX_TOOLONG);
    // Room is ample here, so the refusal comes from the item's type.
    BfxItem number(DT_INTEGER, 16);
    EXPECT_EQ(bfx(p, 1, number.item(), 0), BFX_TOOLONG);
  }
  // A character value is not decoded while the current database converts;
  // raw bytes are.
  dbctl b;
  const char table = 0;
  b.convToInternal = &table;
  // `p_dbctl` is global and `b` is local: the results are kept and the pointer restored before
  // anything is checked.
  void* saved = p_dbctl;
  p_dbctl = &b;
  BfxItem text(DT_CHAR, 16), raw(DT_RAW, 16);
  const int textRc = bfx(p, 1, text.item(), 0);
  const int rawRc = bfx(p, 1, raw.item(), 0);
  b.convToInternal = nullptr;
  // Reuses the refused item: with the conversion gone, the same call must fill it.
  const int plainRc = bfx(p, 1, text.item(), 0);
  p_dbctl = saved;
  EXPECT_EQ(textRc, BFX_TOOLONG);
  EXPECT_EQ(rawRc, BFX_OK);
  EXPECT_EQ(plainRc, BFX_OK);
  EXPECT_EQ(text.text(), "abcd");
}

}  // namespace
}  // namespace dak
