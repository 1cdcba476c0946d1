// Word-index key lists: the keys of the words (and CONTAINS operators) of
// a character value, packed into one key component (wordtab.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/ditem.h"
#include "codepage/collate.h"
#include "codepage/convert.h"
#include "codepage/wordtab.h"
#include "codepage/wordtab_int.h"
#include "driver/dbctl.h"
#include "runtime/cpattrib.h"
#include "codepage/sortkey.h"

namespace dak {

namespace {

constexpr int32_t kConvBuffer = 2000;  // first room for a value converted into the database page
constexpr int kWordKeyMax = 2048;      // the sort key of one word, before it is placed

// Appends to the list, keeping room for its final NUL.
struct ListOut {
  uint8_t* key;
  uint32_t capacity;
  uint32_t pos = 0;
  bool put(const uint8_t* bytes, uint32_t n) {
    if (pos + n >= capacity) return false;
    std::memcpy(key + pos, bytes, n);
    pos += n;
    return true;
  }
  bool putPair(uint8_t a, uint8_t b) {
    const uint8_t two[2] = {a, b};
    return put(two, 2);
  }
};

}  // namespace

int qwSort(srtkey* out, ditem* item, const collMaps* coll, const cpAttrib* attr) {
  const uint8_t* table = nullptr;
  qwScanRules rules{};
  if (!wbCurrentRules(&table, &rules)) return fmsrt(out, item, coll, attr);
  const wbTable head = wbHead(table);
  if (head.classOffset == 0 || !(head.flags & WB_FLAG_TABLE)) return fmsrt(out, item, coll, attr);

  out->casesens = item->flags & DI_CASESENS;
  out->flags = SRT_WORDLIST;
  out->len = 0;
  ListOut list{out->key(), out->capacity};
  if (item->state & 0x7F) {  // the unknown value: an empty list
    if (list.capacity) list.key[0] = 0;
    return 0;
  }

  const dbctl* b = curdbctl();
  const ccConvHandle toInternal = b ? b->convToInternal : nullptr;
  const ccConvHandle fromInternal = b ? b->convFromInternal : nullptr;
  const cpAttrib* scanAttr = attr;
  if ((head.flags & WB_FLAG_RAW) && toInternal && (ccConversionType(toInternal) & 0x7F) == 3)
    scanAttr = pGlobCpAttrib;

  const uint8_t* text = item->value();
  int32_t textLen = std::clamp<int32_t>(item->len, 0, item->size);
  std::vector<uint8_t> converted;
  if ((head.flags & (WB_FLAG_DBUTF8 | WB_FLAG_CLIENTUTF8 | WB_FLAG_KIND4)) && fromInternal) {
    // The whole value is converted: cut to a buffer, the words past the
    // cut would be missing from the index and the word at it keyed short.
    // No conversion makes more than four bytes of one.
    const int32_t most = 4 * textLen + 16;
    int32_t room = std::min(kConvBuffer, most);
    for (;;) {
      converted.resize(static_cast<size_t>(room));
      int32_t n = 0;
      const int16_t rc = ccConvertBytes(converted.data(), room, text, textLen, fromInternal, &n);
      if (rc == 4 && room < most) {
        room = std::min(2 * room, most);
        continue;
      }
      if (rc != 0 && rc != -2) return -1;
      text = converted.data();
      textLen = std::clamp<int32_t>(n, 0, room);
      break;
    }
  }

  qwScanner s;
  qwScanInit(&s, text, static_cast<uint32_t>(textLen), 0);
  uint8_t token[kWbMaxWord + 1];
  bool afterWord = false;
  for (;;) {
    const int r = qwGetTok(&s, token, scanAttr);
    if (r == QW_TOK_END) break;
    const bool word = r == QW_TOK_WORD || (r == QW_TOK_STAR && s.wildcard);
    if (word) {
      // Rules may make NUL a letter, but a key is made of the text up to its
      // NUL and, raw, a NUL starts an operator pair: "a\0b" would be keyed
      // as "a", or read as "a" and an operator.
      if (std::memchr(token + 1, 0, token[0]) != nullptr) return -1;
      if (afterWord && !list.put(&head.terminator, 1)) return -1;
      if (head.flags & WB_FLAG_RAW) {
        if (!list.put(token + 1, token[0])) return -1;
      } else {
        uint8_t source[kWbMaxWord + 1];
        std::memcpy(source, token + 1, token[0]);
        source[token[0]] = 0;
        uint8_t key[kWordKeyMax];
        const int k = sortcop(key, source, kWordKeyMax, coll, attr,
                              (item->flags & DI_CASESENS) | SORT_ICUFLAG);
        if (k < 0 || k >= kWordKeyMax - 1) return -1;
        if (!list.put(key, static_cast<uint32_t>(k))) return -1;
      }
      afterWord = true;
      if (s.wildcard) {
        if (!list.putPair(0, '*')) return -1;
        // A wildcard followed directly by more text joins it without a separator.
        if (r == QW_TOK_STAR) afterWord = false;
      }
    } else if (r != QW_TOK_OTHER) {
      if (!list.putPair(0, token[1])) return -1;
      afterWord = false;
    }
  }
  if (list.pos >= list.capacity) return -1;
  list.key[list.pos] = 0;
  out->len = static_cast<uint16_t>(list.pos);
  return 0;
}

}  // namespace dak
