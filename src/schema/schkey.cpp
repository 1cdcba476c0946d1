// Index entries of schema and user rows from their definition set: each
// component read from the row image at its field's position with its
// field's row type; character components become the collation's sort key
// (trailing blanks dropped, case by the field's case flag) before the key
// layer encodes them; one holding a NUL byte is refused.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codepage/collate.h"
#include "engine/api/dsmkey.h"
#include "engine/record/recfield.h"
#include "schema/schwrite.h"

namespace dak {

namespace {
// The key layer's answer for a text longer than a key takes.
constexpr int kTooLong = -5;
}  // namespace

int schIndexKey(dsmContext* ctx, const schDefSet& set, int index, const uint8_t* row,
                uint32_t length, const schWriteLanguage& lang, dsmKey* key) {
  if (ctx == nullptr || key == nullptr || row == nullptr || index < 0 ||
      size_t(index) >= set.indexes.size())
    return -1;
  const schIndexDef& x = set.indexes[size_t(index)];
  if (x.componentCount < 1 || x.componentCount > 16) return -1;
  // The component rows the index names lie inside the set.
  if (x.firstComponent < 0 ||
      size_t(x.firstComponent) + size_t(x.componentCount) > set.components.size())
    return -1;
  // STANDIN: a word index's entry is the key list of its text's words,
  // built once the word tables reach this layer; one key of the whole text
  // would be found by no word, so none is built.
  if (x.word) return -1;
  const uint8_t* end = row + length;
  struct Comp {
    recFieldValue v{};
    std::vector<uint8_t> raw;     // the field's bytes (text, raw, digits)
    std::vector<uint8_t> sorted;  // a character value's sort key
  };
  std::vector<Comp> comps(size_t(x.componentCount));
  std::vector<const recFieldValue*> ptrs;
  for (int i = 0; i < x.componentCount; ++i) {
    const schIndexCompDef& c = set.components[size_t(x.firstComponent + i)];
    const int f = set.findField(x.tableRow, c.fieldName);
    if (f < 0) return -1;
    const schFieldDef& d = set.fields[size_t(f)];
    Comp& k = comps[size_t(i)];
    k.v.type = schRecType(d.dataType);
    if (k.v.type == 0) return -1;
    if (k.v.type == REC_BYTES) {
      // Room for the whole value (no field is longer than its row): a value
      // read cut to the key's limit would be keyed as its first part, and
      // two that differ past it would share one entry.
      const size_t room = std::max(size_t(length), size_t(kKeyMaxText)) + 1;
      k.raw.assign(room, 0);
      k.v.value.text.pbytes = k.raw.data();
      k.v.value.text.size = uint32_t(room - 1);
    } else if (k.v.type == REC_DECIMAL) {
      k.raw.assign(REC_DECIMAL_MAX_DIGITS, 0);
      k.v.value.decimal.pdigits = k.raw.data();
    }
    const int rc = recGetField(row, uint32_t(d.position), 0, &k.v, end);
    if (rc != 0) return rc;
    const bool character = d.dataType == SCH_DT_CHARACTER || d.dataType == SCH_DT_FIXCHAR ||
                           d.dataType == SCH_DT_CLOB;
    if (k.v.type == REC_BYTES && !character && k.v.indicator == REC_VALUE &&
        k.v.value.text.length > uint32_t(kKeyMaxText))
      return kTooLong;
    if (character && k.v.indicator == REC_VALUE) {
      uint32_t n = k.v.value.text.length;
      // The sort key, like every reader of text, stops at a NUL byte: a
      // value holding one would be keyed as its part before it.
      if (std::memchr(k.raw.data(), 0, n) != nullptr) return -1;
      while (n > 0 && k.raw[n - 1] == ' ') --n;
      if (n > uint32_t(kKeyMaxText)) return kTooLong;
      k.raw[n] = 0;
      // One byte of room past the limit tells a sort key that would be cut.
      k.sorted.assign(size_t(kKeyMaxText) + 2, 0);
      const int sl = sortcop(k.sorted.data(), k.raw.data(), kKeyMaxText + 2, lang.coll, lang.attr,
                             d.caseSensitive ? 1u : 0u);
      if (sl > kKeyMaxText) return kTooLong;
      k.v.value.text.pbytes = k.sorted.data();
      k.v.value.text.size = uint32_t(sl);
      k.v.value.text.length = uint32_t(sl);
    }
    if (c.descending) k.v.indicator |= REC_DESCENDING;
    ptrs.push_back(&k.v);
  }
  std::memset(static_cast<void*>(key), 0, offsetof(dsmKey, keystr));
  key->index = x.number;
  key->area = x.area;
  key->unique = uint8_t(x.unique ? 1 : 0);
  return dsmKeyBuild(ctx, 1, ptrs.data(), int(ptrs.size()), key);
}

}  // namespace dak
