// Fuzz target: arbitrary decimal texts and byte forms through the parsers,
// the arithmetic, rounding, the conversions and the sort keys; also raw
// value areas of every key type through fmsrt. Operands live in heap blocks
// of exactly their size, so any read past a value area is caught. Checks
// that must always hold: a parsed value's text parses back to the same key;
// the keys of two values compare as the sign of their difference; every
// result is a well-formed decimal of its stated limits; a routine that
// fails leaves its result item as it was.
//
// The values themselves are checked afterwards, over saved inputs, against
// Python's decimal module: with DECIMAL_FUZZ_EMIT set, each input's
// operands and results are printed one line each, and
//   DECIMAL_FUZZ_EMIT=1 decimal_fuzz -runs=0 DIR | python3 decimal_oracle.py
// (the script beside this file) checks every line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/msg/msgout.h"
#include "runtime/decimal.h"
#include "codepage/sortkey.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

// A typed item with exactly `room` bytes of value area.
struct Item {
  explicit Item(int room) : buf(16 + static_cast<size_t>(room)) {
    std::memset(buf.data(), 0, buf.size());
    item()->size = static_cast<uint16_t>(room);
  }
  dak::ditem* item() { return reinterpret_cast<dak::ditem*>(buf.data()); }
  std::vector<uint8_t> buf;  // operator new's alignment suits the header
};

// The key of a decimal item, or "" with ok false when it has none.
std::string keyOf(dak::ditem* d, bool* ok) {
  std::vector<uint8_t> k(8 + dak::kSortDecMax);
  auto* key = reinterpret_cast<dak::srtkey*>(k.data());
  key->capacity = dak::kSortDecMax;
  *ok = dak::fmsrt(key, d, nullptr, nullptr) == 0;
  return *ok ? std::string(reinterpret_cast<char*>(key->key()), key->len) : std::string();
}

int keycmp(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// One input's operands and results for the Python check, printed when the
// input is done: fields "name=rc:sign,digits,scale,state" ("_" for no
// digits), a step not reached left out.
class Emit {
 public:
  Emit() : on_(std::getenv("DECIMAL_FUZZ_EMIT") != nullptr) {}
  ~Emit() {
    if (on_ && !line_.empty()) std::printf("%s\n", line_.c_str());
  }
  void add(const char* name, int rc, dak::ditem* d) {
    if (!on_) return;
    const uint8_t* v = d->value();
    std::string digits;
    for (int i = 0; i < v[1]; ++i) digits += static_cast<char>('0' + v[dak::kDecHeader + i]);
    if (digits.empty()) digits = "_";
    char head[64];
    std::snprintf(head, sizeof head, "%s%s=%d:%d,", line_.empty() ? "" : " ", name, rc, v[0]);
    line_ += head;
    line_ += digits;
    std::snprintf(head, sizeof head, ",%d,%d", v[2], d->state);
    line_ += head;
  }
  void add(const char* name, int value) {
    if (!on_) return;
    char f[64];
    std::snprintf(f, sizeof f, "%s%s=%d", line_.empty() ? "" : " ", name, value);
    line_ += f;
  }
  void addText(const char* name, const char* text) {
    if (!on_) return;
    line_ += line_.empty() ? "" : " ";
    line_ += name;
    line_ += "=";
    line_ += text;
  }

 private:
  bool on_;
  std::string line_;
};

// The whole item, header and value area, for a check that it is unchanged.
std::vector<uint8_t> snapshot(dak::ditem* d) {
  const auto* p = reinterpret_cast<const uint8_t*>(d);
  return {p, p + sizeof(dak::ditem) + d->size};
}

// A well-formed decimal value area within the item.
void checkWellFormed(dak::ditem* d) {
  const uint8_t* v = d->value();
  check(v[0] <= 1);
  check(dak::kDecHeader + v[1] <= d->size);
  check(d->len == dak::kDecHeader + v[1]);
  for (int i = 0; i < v[1]; ++i) check(v[dak::kDecHeader + i] <= 9);
}

// Parses one operand as text or as a byte form into an exactly sized item.
bool parse(const uint8_t* p, size_t n, bool asBytes, std::unique_ptr<Item>* out) {
  auto scratch = std::make_unique<Item>(300);
  const int rc = asBytes ? dak::decFromBytes(scratch->item(), p, n)
                         : dak::decFromText(scratch->item(), reinterpret_cast<const char*>(p), n);
  if (rc != 0) return false;
  checkWellFormed(scratch->item());
  auto exact = std::make_unique<Item>(scratch->item()->len);
  check(dak::decFromBytes(exact->item(), scratch->item()->value(),
                          static_cast<size_t>(scratch->item()->len)) == 0);
  *out = std::move(exact);
  return true;
}

// A copy with room for any result.
std::unique_ptr<Item> widened(Item& src) {
  auto w = std::make_unique<Item>(300);
  check(dak::decFromBytes(w->item(), src.item()->value(), static_cast<size_t>(src.item()->len)) == 0);
  return w;
}

void decimals(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t mode = data[0];
  data += 1;
  size -= 1;
  const uint8_t* cut = static_cast<const uint8_t*>(std::memchr(data, '|', size));
  const size_t na = cut ? static_cast<size_t>(cut - data) : size;
  const uint8_t* pb = cut ? cut + 1 : data + size;
  const size_t nb = cut ? size - na - 1 : 0;

  std::unique_ptr<Item> a, b;
  if (!parse(data, na, mode & 1, &a)) return;
  bool haveB = parse(pb, nb, mode & 2, &b);
  Emit emit;
  emit.add("a", 0, a->item());
  if (haveB) emit.add("b", 0, b->item());

  // Text round trip: the same value, so the same key.
  char text[600];
  const int tl = dak::decToText(a->item(), text, sizeof text);
  check(tl > 0);
  emit.addText("text", text);
  Item back(300);
  const auto digits = std::count_if(text, text + tl, [](char c) { return c >= '0' && c <= '9'; });
  if (dak::decFromText(back.item(), text, static_cast<size_t>(tl)) != 0) {
    check(digits > 255);  // a "0" in front of 255 fraction digits is one too many
    return;
  }
  bool ka = false, kback = false;
  const std::string keyA = keyOf(a->item(), &ka);
  const std::string keyBack = keyOf(back.item(), &kback);
  check(ka == kback);
  if (ka) check(keyA == keyBack);

  // Floating point both ways (no check of the digits: doubles round).
  Item f(300);
  dak::ftod(f.item(), nullptr, dak::dtof(a->item()));

  // Rounding.
  auto r = widened(*a);
  const std::vector<uint8_t> unrounded = snapshot(r->item());
  const int rrc = dak::fmdrnd(r->item(), mode >> 4);
  if (rrc == 0) {
    checkWellFormed(r->item());
    check(r->item()->value()[1] <= dak::kDecMaxDigits);
  } else {
    check(snapshot(r->item()) == unrounded);
  }
  emit.add("places", mode >> 4);
  emit.add("round", rrc, r->item());
  Item normal(300);
  check(dak::decFromBytes(normal.item(), a->item()->value(), static_cast<size_t>(a->item()->len)) == 0);
  const int exponent = dak::fmdecnorm(normal.item());
  checkWellFormed(normal.item());
  emit.add("norm", exponent, normal.item());

  if (!haveB) return;
  // a - b: its sign must agree with the order of the keys.
  auto diff = widened(*a);
  auto negB = widened(*b);
  negB->item()->value()[0] ^= 1;
  const std::vector<uint8_t> minuend = snapshot(diff->item());
  const int drc = dak::fmplusd(diff->item(), negB->item());
  emit.add("diff", drc, diff->item());
  if (drc != 0) check(snapshot(diff->item()) == minuend);
  if (drc == 0) {
    checkWellFormed(diff->item());
    bool kb = false;
    const std::string keyB = keyOf(b->item(), &kb);
    if (ka && kb) {
      const uint8_t* v = diff->item()->value();
      bool zero = true;
      for (int i = 0; i < v[1]; ++i) zero = zero && v[dak::kDecHeader + i] == 0;
      const int sign = zero ? 0 : v[0] == 0 ? -1 : 1;
      check(keycmp(keyA, keyB) == sign);
    }
  }
  auto prod = widened(*a);
  const int mrc = dak::fmmultd(prod->item(), b->item());
  emit.add("prod", mrc, prod->item());
  if (mrc == 0) checkWellFormed(prod->item());
  else check(snapshot(prod->item()) == minuend);
  auto quot = widened(*a);
  const int qrc = dak::fmdivd(quot->item(), b->item());
  emit.add("quot", qrc, quot->item());
  if (qrc == 0 && (quot->item()->state & 0x7F) == 0) checkWellFormed(quot->item());
  else if (qrc != 0) check(snapshot(quot->item()) == minuend);
}

// Raw value areas of the key types that hold no address.
void rawKeys(const uint8_t* data, size_t size) {
  if (size < 2) return;
  static const uint8_t types[] = {1, 2, 3, 4, 5, 7, 8, 10, 13, 14, 22, 41, 42, 47};
  const uint8_t type = types[data[0] % sizeof types];
  const uint8_t flags = data[1];
  data += 2;
  size -= 2;
  const int room = static_cast<int>(std::max<size_t>(size + 1, 8));
  Item it(room);
  it.item()->type = type;
  it.item()->flags = flags;
  std::memcpy(it.item()->value(), data, size);
  it.item()->len = static_cast<int16_t>(size);
  for (int capacity : {0, 3, 64}) {
    std::vector<uint8_t> k(8 + static_cast<size_t>(capacity));
    auto* key = reinterpret_cast<dak::srtkey*>(k.data());
    key->capacity = static_cast<uint16_t>(capacity);
    if (dak::fmsrt(key, it.item(), nullptr, nullptr) == 0) check(key->len <= capacity);
  }
  check(std::memcmp(it.item()->value(), data, size) == 0);  // the text is restored
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The refusal messages need not be seen; a fatal one still aborts the run.
  dakfuzz::quietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  if (data[0] & 0x80) {
    rawKeys(data + 1, size - 1);
  } else {
    decimals(data, size);
  }
  return 0;
}
