// Word extraction: the next word of a text under the classes of a word
// table, with pending BEFORE_* characters, the 184-byte word limit and the
// multi-byte rules of UTF-8 and Asian code pages (wordtab.h).
#include "codepage/wordtab.h"
#include "codepage/wordtab_int.h"
#include "driver/dbctl.h"
#include "runtime/cpattrib.h"

namespace dak {

namespace {

// The word being built: `len` counts every byte that belongs to it, the
// stored bytes stop at kWbMaxWord (a character that does not fit whole
// stops the storing, so a cut word never ends in half a character).
struct WordOut {
  uint8_t* word;
  int stored = 0;
  int len = 0;
  bool full = false;
  void add(const uint8_t* bytes, int n) {
    len += n;
    if (full || stored + n > kWbMaxWord) {
      full = true;
      return;
    }
    for (int i = 0; i < n; ++i) word[1 + stored++] = bytes[i];
  }
  int32_t finish(int32_t at) {
    word[0] = static_cast<uint8_t>(stored);
    return at;
  }
};

const uint8_t* currentTable() {
  const dbctl* b = curdbctl();
  return b ? b->wordTable : nullptr;
}

}  // namespace

qwScanRules wbRulesOf(const uint8_t* table, const cpAttrib* attr) {
  qwScanRules r{};
  r.classes = table + kWbClasses;
  const uint16_t f = attr ? attr->flags : 0;
  r.utf8 = (f & CP_UTF8) != 0;
  r.asian = table[0] == kWbLongFormat && (f & CP_MULTIBYTE) && !(f & CP_UTF8) && !(f & CP_UTF16);
  return r;
}

bool wbCurrentRules(const uint8_t** table, qwScanRules* rules) {
  // Derived on every call: three tests are cheaper than a cache that a
  // block freed and made again at the same address could leave stale.
  const dbctl* b = curdbctl();
  if (!b || !b->wordTable) return false;
  *table = b->wordTable;
  *rules = wbRulesOf(b->wordTable, b->cpAttributes);
  return true;
}

int32_t qwScanWord(const qwScanRules& rules, const uint8_t* text, const uint8_t* end,
                   uint8_t* word) {
  WordOut w{word};
  const uint8_t* p = text;
  uint8_t pending = 0, pendingByte = 0;
  while (p < end) {
    const uint8_t c = *p;
    const uint8_t d = rules.classes[c];
    if (pending) {
      const bool joins =
          (d == WB_DIGIT && (pending == WB_BEFORE_DIGIT || pending == WB_BEFORE_LET_DIG)) ||
          (d == WB_LETTER && (pending == WB_BEFORE_LETTER || pending == WB_BEFORE_LET_DIG));
      pending = 0;
      if (joins)
        w.add(&pendingByte, 1);
      else if (w.len > 0)
        return w.finish(static_cast<int32_t>(p - text));
    }
    switch (d) {
      case WB_TERMINATOR:
        if (w.len > 0) return w.finish(static_cast<int32_t>(p - text));
        ++p;
        break;
      case WB_BEFORE_LETTER:
      case WB_BEFORE_DIGIT:
      case WB_BEFORE_LET_DIG:
        pending = d;
        pendingByte = c;
        ++p;
        break;
      case WB_LETTER:
      case WB_DIGIT:
      case WB_USE_IT:
        w.add(p, 1);
        ++p;
        break;
      case 9:
      case 10:
      case 11: {
        const bool alone = (d == 9 && rules.asian) || d == 10 || (d == 11 && rules.utf8);
        const int32_t room = static_cast<int32_t>(end - p);
        if (alone) {
          // A character of its own: 2, 3 or 4 bytes, as far as the text goes.
          if (w.len > 0) return w.finish(static_cast<int32_t>(p - text));
          const int32_t n = d - 7 < room ? d - 7 : room;
          w.add(p, n);
          return w.finish(static_cast<int32_t>(p + n - text));
        }
        const int32_t n = room < 2 ? room : 2;  // lead byte and one trail byte
        w.add(p, n);
        p += n;
        break;
      }
      default:  // no rule, IGNORE and unknown classes: skipped
        ++p;
        break;
    }
  }
  if (w.len == 0) return -1;
  return w.finish(static_cast<int32_t>(p - text));
}

int32_t qwnxtwrd(const uint8_t* text, const uint8_t* end, uint8_t* word) {
  const uint8_t* table = nullptr;
  qwScanRules rules{};
  if (!wbCurrentRules(&table, &rules)) return -1;
  return qwScanWord(rules, text, end, word);
}

int qwisterm(uint8_t c) {
  const uint8_t* t = currentTable();
  return t && t[kWbClasses + c] == WB_TERMINATOR ? 1 : 0;
}

int qwgetterm() {
  const uint8_t* t = currentTable();
  if (!t) return 32;
  for (int c = 32; c < 256; ++c)
    if (t[kWbClasses + c] == WB_TERMINATOR) return c;
  for (int c = 0; c < 32; ++c)
    if (t[kWbClasses + c] == WB_TERMINATOR) return c;
  return 32;
}

}  // namespace dak
